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
