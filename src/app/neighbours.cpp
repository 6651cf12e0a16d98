#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "orvel/app/app.hpp"
#include "orvel/presence_turn.hpp"
#include "orvel/shell/plugins/paths.hpp"

namespace orvel {
namespace app_lock::platform {

bool is_supported() {
    return false;
}

std::expected<AppLockSettings, std::string> load_settings() {
    return std::unexpected("app_lock_storage_unavailable");
}

}  // namespace app_lock::platform

namespace capture {

std::shared_ptr<CaptureRuntime> CaptureRuntime::create(const shell::AppHandle& app, bool) {
    return std::make_shared<CaptureRuntime>(app);
}

std::expected<nlohmann::ordered_json, UlkoError> CaptureRuntime::stop() {
    return std::unexpected(
        UlkoError{"capture_unavailable", "Der Aufnahme-Worker ist nicht verfügbar.", true});
}

void CaptureRuntime::report_error(UlkoError error) {
    {
        std::lock_guard lock(mutex_);
        error_ = std::move(error);
    }
    (void)app_.emit(std::string(kUlkoStatusEvent), snapshot());
}

nlohmann::ordered_json CaptureRuntime::snapshot() const {
    nlohmann::ordered_json snapshot = {
        {"supported", false},
        {"consent_required", false},
        {"model", {{"state", "missing"}}},
        {"task", {{"phase", "idle"}}},
        {"recovery_sessions", nlohmann::ordered_json::array()},
    };
    std::lock_guard lock(mutex_);
    if (error_) {
        snapshot["error"] = {
            {"code", error_->code}, {"message", error_->message}, {"retryable", error_->retryable}};
    }
    return snapshot;
}

}  // namespace capture

std::expected<std::shared_ptr<CompanionImportState>, std::string> companion_import_state(
    const shell::AppHandle& app) {
    auto home = shell::plugins::home_dir();
    if (!home) return std::unexpected("Orvel-Home-Pfad fehlt.");
    if (auto root = data_root(*home); !root) return std::unexpected(root.error());
    if (!config::parse_semantic_version(app.version()))
        return std::unexpected("Orvel-App-Version ist ungültig.");
    if (!shell::plugins::resource_dir()) return std::unexpected("Orvel-Ressourcen fehlen.");
    return std::make_shared<CompanionImportState>();
}

shell::SchemeResponse companion_asset_response(const shell::AppHandle& app,
                                               const shell::SchemeRequest& request) {
    const auto text = [](int status, std::string_view body) {
        return shell::SchemeResponse{status,
                                     {{"Content-Type", "text/plain; charset=utf-8"}},
                                     std::vector<std::uint8_t>(body.begin(), body.end())};
    };
    if (request.method != "GET" || !request.uri.starts_with("orvel-companion://"))
        return text(404, "not found");
    if (!app.has_state<CompanionImportState>()) return text(503, "COMPANION_ASSET_UNAVAILABLE");
    return text(503, "storage_unavailable");
}

void start_ulko_from_tray(const shell::AppHandle& app) {
    auto runtime = app.state<capture::CaptureRuntime>();
    auto sidecar = app.state<SidecarState>();
    if (!runtime) return;
    if (!sidecar) {
        runtime->report_error(
            {"sidecar_unavailable", "Der lokale Orvel-Service ist noch nicht bereit.", true});
        return;
    }
    if (auto endpoint = ulko_endpoint(*sidecar); !endpoint) {
        runtime->report_error(endpoint.error());
        return;
    }
    runtime->report_error(
        UlkoError{"capture_unavailable", "Der Aufnahme-Worker ist nicht verfügbar.", true});
}

}  // namespace orvel
