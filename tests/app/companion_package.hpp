#pragma once
// A companion package made the way a publisher makes one: the shipped Dorune's sources, copied and
// changed by the test, signed by the builder tool with the build tree's key; and a file panel that
// answers with it. Needs SHIPPED_WORK_DIR, SHIPPED_KEY_FILE and ORVEL_COMPANION_TOOL.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>

#include "orvel/shell/plugins/dialog.hpp"

namespace orvel_test::companion_package {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Applies `change` to the text of a file.
inline void edit(const fs::path& file, const std::function<void(std::string&)>& change) {
    std::string text = slurp(file);
    change(text);
    std::ofstream(file, std::ios::trunc) << text;
}

// Dorune's sources with Borvanis' card, in `dir`/`name`, for the test to change further.
inline fs::path dorune_source(const fs::path& dir, const std::string& name) {
    const fs::path source = dir / name;
    fs::copy(fs::path(SHIPPED_WORK_DIR) / "Dorune", source, fs::copy_options::recursive);
    fs::copy_file(fs::path(SHIPPED_WORK_DIR) / "Borvanis/companion/presentation/card.webp",
                  source / "companion/presentation/card.webp",
                  fs::copy_options::overwrite_existing);
    return source;
}

// Builds and signs `source` into `out`; answers `out`, or an empty path when the tool failed.
inline fs::path sign(const fs::path& source, const fs::path& out) {
    std::string key = slurp(SHIPPED_KEY_FILE);
    while (!key.empty() && (key.back() == '\n' || key.back() == ' ')) key.pop_back();
    const std::string command = "ORVEL_COMPANION_SIGNING_KEY_HEX=" + key + " '" +
                                ORVEL_COMPANION_TOOL + "' build --source '" + source.string() +
                                "' --output '" + out.string() + "' --app-version 1.0.1 >/dev/null";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : fs::path();
}

// The file panel: the user chooses the package.
class PickedFile final : public orvel::shell::plugins::DialogBackend {
public:
    explicit PickedFile(fs::path path) : path_(std::move(path)) {}
    void show_file_dialog(const orvel::shell::plugins::FileDialog&,
                          orvel::shell::plugins::DialogCallback done) override {
        done(orvel::shell::plugins::DialogChoice{orvel::shell::plugins::Picked{path_}});
    }
    void show_message(const orvel::shell::plugins::MessageDialog&,
                      std::move_only_function<void(std::expected<bool, orvel::shell::Error>)> done,
                      bool) override {
        done(true);
    }

private:
    fs::path path_;
};

}  // namespace orvel_test::companion_package
