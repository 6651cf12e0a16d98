#pragma once
// The entry points of the subsystems that the start-up, the tray and the hooks call and that are
// not part of this program yet: the desktop companion and app lock, the backup runtime and the
// companion import state. Each is declared as its caller uses it and refuses what
// it cannot do with the error of an absent runtime; the modules of those subsystems replace them.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "orvel/backup/admission.hpp"
#include "orvel/backup/restore_control.hpp"
#include "orvel/capture/capture.hpp"
#include "orvel/shell/shell.hpp"
#include "orvel/sidecar/sidecar.hpp"

namespace orvel::backup_runtime {

// The backup and restore runtime, as far as start-up needs it: `open` resolves the data root and
// its control directory, holds "control.lock" for the life of the process ("operation_busy" in a
// second instance) and blocks the gate when a restore journal is pending. Operations, the
// lifecycle record and the generation hint are not read by this build (the hint is 0), and every
// backup or restore is "native_unavailable".
class BackupRuntime {
public:
    static std::expected<std::shared_ptr<BackupRuntime>, std::string> open(
        const shell::AppHandle& app);
    BackupRuntime(std::shared_ptr<Admission> gate, std::uint64_t generation_hint,
                  std::unique_ptr<backup::RestoreControl> control = nullptr)
        : gate_(std::move(gate)), generation_hint_(generation_hint), control_(std::move(control)) {}
    const std::shared_ptr<Admission>& admission() const { return gate_; }
    std::uint64_t generation_hint() const { return generation_hint_; }

private:
    std::shared_ptr<Admission> gate_;
    std::uint64_t generation_hint_ = 0;
    std::unique_ptr<backup::RestoreControl> control_;  // holds the control lock
};

}  // namespace orvel::backup_runtime

namespace orvel::app_lock {

struct AppLockSettings {
    int version = 1;
    bool enabled = false;
    int auto_lock_minutes = 5;
};

namespace platform {
// No owner authentication is available to this build.
bool is_supported();
// No settings store is available to this build: "app_lock_storage_unavailable".
std::expected<AppLockSettings, std::string> load_settings();
}  // namespace platform

struct AppLockController {
    // Locked when the settings cannot be read or the lock is enabled.
    AppLockController(bool is_supported, std::expected<AppLockSettings, std::string> loaded)
        : supported(is_supported), settings(std::move(loaded)), locked(starts_locked(settings)) {}
    static bool starts_locked(const std::expected<AppLockSettings, std::string>& loaded) {
        return loaded.has_value() ? loaded->enabled : true;
    }
    mutable std::mutex mutex;
    bool supported = false;
    std::expected<AppLockSettings, std::string> settings;  // or the storage error code
    bool locked = true;
};

}  // namespace orvel::app_lock

namespace orvel::desktop_companion {

// The floating companion window's state. This build has no companion window: the controller is
// the disabled one, whose snapshot reads "supported": false.
class DesktopCompanionController {
public:
    static std::shared_ptr<DesktopCompanionController> create(const shell::AppHandle& app);
    nlohmann::ordered_json snapshot() const;
};

// Shows and focuses "main", optionally asks it for the Presence chat, then answers the companion
// snapshot; "Desktop-Companion-Controller ist nicht initialisiert." without a controller.
std::expected<nlohmann::ordered_json, std::string> activate_main_window(const shell::AppHandle& app,
                                                                        bool open_presence);
// With a controller a close of "main" only hides it; a destroyed window marks its Presence turn.
void handle_window_event(shell::Window& window, shell::WindowEvent& event);
// A load starting in "main" marks a Presence turn uncertain ("page_reload").
void handle_global_page_load(shell::Window& window, const shell::PageLoad& load);

}  // namespace orvel::desktop_companion

namespace orvel {

// The companion store and pending previews. This build installs no package and stages none:
// every import and asset lookup is "storage_unavailable".
struct CompanionImportState {};

// Checks home, data root, version and resources as the real state does; installs nothing.
std::expected<std::shared_ptr<CompanionImportState>, std::string> companion_import_state(
    const shell::AppHandle& app);
// Always a complete answer: 404 for a malformed request, 503 while no store can serve it.
shell::SchemeResponse companion_asset_response(const shell::AppHandle& app,
                                               const shell::SchemeRequest& request);
// Reports "sidecar_unavailable" without a ready service, else "capture_unavailable".
void start_ulko_from_tray(const shell::AppHandle& app);

}  // namespace orvel
