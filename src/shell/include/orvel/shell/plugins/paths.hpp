#pragma once
// Per-user folders of the application, named after its identifier (XDG base directories), and the
// resource folder beside the program. Nothing here creates a folder.
#include <expected>
#include <filesystem>
#include <string_view>

#include "orvel/shell/shell.hpp"

namespace orvel::shell::plugins {

// $HOME when it is an absolute path, else the home folder of the user database.
std::expected<std::filesystem::path, Error> home_dir();

// $XDG_CONFIG_HOME (absolute only), else ~/.config; joined with `identifier`.
std::expected<std::filesystem::path, Error> config_dir(std::string_view identifier);
// $XDG_DATA_HOME (absolute only), else ~/.local/share; joined with `identifier`.
std::expected<std::filesystem::path, Error> local_data_dir(std::string_view identifier);
// $XDG_CACHE_HOME (absolute only), else ~/.cache; joined with `identifier`.
std::expected<std::filesystem::path, Error> cache_dir(std::string_view identifier);
// The default data root of the local service: the folder "Orvel" in the XDG data folder.
std::expected<std::filesystem::path, Error> data_root_default();
// The folder of the running executable, where the shipped programs and resources lie.
std::expected<std::filesystem::path, Error> resource_dir();

// The same, named after the application's identifier.
inline std::expected<std::filesystem::path, Error> config_dir(const AppHandle& app) {
    return config_dir(app.identifier());
}
inline std::expected<std::filesystem::path, Error> local_data_dir(const AppHandle& app) {
    return local_data_dir(app.identifier());
}
inline std::expected<std::filesystem::path, Error> cache_dir(const AppHandle& app) {
    return cache_dir(app.identifier());
}

}  // namespace orvel::shell::plugins
