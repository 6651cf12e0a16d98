#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "orvel/model_helper/model_helper.hpp"

namespace {

// One write per line; a reader that has gone away only costs the line, never the run.
void writeLine(std::string_view line) {
    while (!line.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        line.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

int main() {
    using namespace orvel::model_helper;
    // A caller that closes its end early must not end the helper with a signal.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        auto model = makeLinuxLanguageModel();
        auto os = makeLinuxOperatingSystem();
        SystemModelHelper helper({.model = *model, .os = *os, .write = writeLine});
        helper.main(readStandardInput(STDIN_FILENO));
    } catch (...) {
        // Only allocation can throw here; the exit status stays 0 whatever happens.
    }
    return 0;
}
