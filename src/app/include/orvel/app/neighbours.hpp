#pragma once
// The entry points of the subsystems that the start-up, the tray and the hooks call and that are
// not part of this program yet: the app lock.
// Each is declared as its caller uses it and refuses what
// it cannot do with the error of an absent runtime; the modules of those subsystems replace them.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "orvel/backup_runtime/backup_runtime.hpp"
#include "orvel/capture/capture.hpp"
#include "orvel/companion_import.hpp"
#include "orvel/desktop_companion.hpp"
#include "orvel/shell/shell.hpp"
#include "orvel/sidecar/sidecar.hpp"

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

