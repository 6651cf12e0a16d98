#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "orvel/companion_builder/companion_builder.hpp"

namespace {

bool write_all(std::FILE* stream, const std::string& text) {
    if (text.empty()) return true;
    return std::fwrite(text.data(), 1, text.size(), stream) == text.size() &&
           std::fflush(stream) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    const auto output = companion_builder::run(args);
    // A report that cannot be delivered is not a success.
    if (!write_all(stdout, output.out)) {
        // The command failed, so the package it made does not stay behind.
        if (output.made) ::unlink(output.made->c_str());
        write_all(stderr, "OUTPUT_ERROR\n");
        return 1;
    }
    write_all(stderr, output.err);
    return output.exit_code;
}
