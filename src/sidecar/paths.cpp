/*
 * Resolves the data folder and the service executable, and reports the address of the running
 * service. data_root hands two environment variables to orvel_data_root_from, which works purely
 * from its arguments. ulko_endpoint goes through current_handle_snapshot, so it succeeds only once
 * a handle of the current generation has been published.
 */
#include <sys/stat.h>

#include <cstdlib>

#include "orvel/sidecar/sidecar.hpp"
#include "text.hpp"

namespace orvel {
namespace {

std::optional<std::string_view> environment_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
}

}  // namespace

std::expected<std::filesystem::path, std::string> orvel_data_root_from(
    std::optional<std::string_view> value, const std::filesystem::path& home,
    std::optional<std::string_view> xdg_data_home) {
    // A value that is blank after trimming counts as unset and falls through to the next rule. A
    // relative one is an error, not a fallback: "data" fails, while "/srv/q" is returned as it
    // stands.
    if (value) {
        auto trimmed = sidecar_text::trim(*value);
        if (!trimmed.empty()) {
            std::filesystem::path path(trimmed);
            if (!path.is_absolute()) return std::unexpected("Orvel-Datenpfad muss absolut sein.");
            return path;
        }
    }
    // The user's data folder on this platform: $XDG_DATA_HOME, ignored unless absolute.
    if (xdg_data_home) {
        std::filesystem::path xdg(*xdg_data_home);
        if (!xdg_data_home->empty() && xdg.is_absolute()) return xdg / "Orvel";
    }
    return home / ".local" / "share" / "Orvel";
}

std::expected<std::filesystem::path, std::string> data_root(const std::filesystem::path& home) {
    return orvel_data_root_from(environment_value("QEL_DATA_DIR"), home,
                                environment_value("XDG_DATA_HOME"));
}

std::expected<std::filesystem::path, std::string> sidecar_binary(const SidecarApp& app) {
    auto resources = app->resource_dir();
    if (!resources) return std::unexpected("native_path_unavailable");
    auto path = *resources / "orvel-sidecar" / "orvel-sidecar";
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file passes, while a directory of that
    // name is refused.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::unexpected("worker_unavailable");
    }
    return path;
}

std::expected<SidecarEndpoint, UlkoError> ulko_endpoint(SidecarState& state) {
    auto snapshot = current_handle_snapshot(state);
    if (snapshot.port != 0 && !sidecar_text::trim(snapshot.token).empty()) {
        return SidecarEndpoint{snapshot.port, std::move(snapshot.token)};
    }
    return std::unexpected(
        UlkoError{"sidecar_unavailable", "Der lokale Orvel-Service ist noch nicht bereit.", true});
}

}  // namespace orvel
