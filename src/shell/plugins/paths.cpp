/*
 * Works out the per-user folders for settings, data and cache, and the folder of the running
 * program. The XDG variables come first, then a fixed folder below the home folder, which is taken
 * from HOME or the user database. Paths are only computed: no folder is created or checked for
 * existence.
 */
#include "orvel/shell/plugins/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "orvel/common/try.hpp"

namespace orvel::shell::plugins {

namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    // An empty variable counts as unset.
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::filesystem::path path(value);
    if (!path.is_absolute()) return std::nullopt;  // the XDG rules ignore relative values
    return path;
}

// An identifier names one folder: nothing that could climb out of the base folder.
std::expected<void, Error> check_identifier(std::string_view identifier) {
    // Only the whole names "." and ".." are refused, so "a..b" passes, while "../x" fails because
    // of its slash.
    if (identifier.empty() || identifier == "." || identifier == ".." ||
        identifier.find('/') != std::string_view::npos ||
        identifier.find('\0') != std::string_view::npos) {
        return std::unexpected(
            Error{"invalid application identifier `" + std::string(identifier) + "`"});
    }
    return {};
}

// With XDG_CONFIG_HOME=/cfg and leaf "demo" the result is /cfg/demo. Without it and with
// HOME=/home/u it is /home/u/.config/demo. The fallback must be relative, since appending an
// absolute path would replace the home folder.
std::expected<std::filesystem::path, Error> xdg_dir(const char* variable, const char* fallback,
                                                    std::string_view leaf) {
    ORVEL_TRY(check_identifier(leaf));
    if (auto base = absolute_env(variable)) return *base / std::string(leaf);
    const auto home = ORVEL_TRY(home_dir());
    return home / fallback / std::string(leaf);
}

}  // namespace

std::expected<std::filesystem::path, Error> home_dir() {
    if (auto home = absolute_env("HOME")) return *home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no fixed size to suggest; 16384 bytes are used then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0] == '/') {
        // pw_dir points into buffer, so it is copied into a path before the buffer is freed.
        return std::filesystem::path(found->pw_dir);
    }
    return std::unexpected(
        Error{"the home folder is unknown: HOME is not set and the user has no home"});
}

std::expected<std::filesystem::path, Error> config_dir(std::string_view identifier) {
    return xdg_dir("XDG_CONFIG_HOME", ".config", identifier);
}

std::expected<std::filesystem::path, Error> local_data_dir(std::string_view identifier) {
    return xdg_dir("XDG_DATA_HOME", ".local/share", identifier);
}

std::expected<std::filesystem::path, Error> cache_dir(std::string_view identifier) {
    return xdg_dir("XDG_CACHE_HOME", ".cache", identifier);
}

// Shares its base with local_data_dir, so an application with the identifier "Orvel" would get
// this same folder.
std::expected<std::filesystem::path, Error> data_root_default() {
    return xdg_dir("XDG_DATA_HOME", ".local/share", "Orvel");
}

std::expected<std::filesystem::path, Error> resource_dir() {
    std::error_code ec;
    // The link names the running executable, so the result does not depend on the current folder
    // or on how the program was started.
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(Error{"the program's own folder is unknown: " + ec.message()});
    return self.parent_path();
}

}  // namespace orvel::shell::plugins
