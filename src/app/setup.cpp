#include "orvel/app/app.hpp"
#include "orvel/backup_runtime/restore.hpp"
#include "orvel/capture/capture.hpp"
#include "orvel/common/try.hpp"
#include "orvel/desktop_companion/desktop_companion.hpp"
#include "orvel/presence_turn/presence_turn.hpp"
#include "orvel/shell/plugins/paths.hpp"

namespace orvel::app {

namespace {

const Services& services(const shell::AppHandle& app) {
    static const Services defaults;
    auto registered = app.state<Services>();
    return registered ? *registered : defaults;
}

std::optional<std::filesystem::path> resource_dir(const shell::AppHandle& app) {
    if (const auto& custom = services(app).resource_dir) return custom();
    auto dir = shell::plugins::resource_dir();
    if (!dir) return std::nullopt;
    return *dir;
}

// What the supervisor asks of its neighbours; registered before the first start.
void register_sidecar_neighbours(const shell::AppHandle& app,
                                 const std::shared_ptr<backup_runtime::BackupRuntime>& runtime) {
    auto neighbours = std::make_shared<SidecarNeighbours>();
    std::weak_ptr<shell::Core> weak = app.core();
    neighbours->resource_dir = [weak]() -> std::optional<std::filesystem::path> {
        auto core = weak.lock();
        if (!core) return std::nullopt;
        return resource_dir(shell::AppHandle(core));
    };
    // The service gets the folders the companion import state resolved and installed into.
    neighbours->companion_dirs = [weak]() -> CompanionDirs {
        auto core = weak.lock();
        if (!core) return {};
        auto companions = shell::AppHandle(core).state<CompanionImportState>();
        if (!companions) return {};
        return {companions->data_root(), companions->shipped_store()};
    };
    std::weak_ptr<backup_runtime::Admission> gate = runtime->admission();
    neighbours->admission_blocked = [gate] {
        auto held = gate.lock();
        return held && held->blocked();
    };
    // A restored memory database lives inside the data root; the service must be told so.
    std::weak_ptr<backup_runtime::BackupRuntime> weak_runtime = runtime;
    neighbours->restored_memory_db = [weak_runtime]() -> std::optional<std::filesystem::path> {
        auto held = weak_runtime.lock();
        if (!held) return std::nullopt;
        return held->service_memory_db();
    };
    neighbours->activate_main_window = [weak]() -> std::expected<void, std::string> {
        auto core = weak.lock();
        if (!core) return std::unexpected("the application has ended");
        ORVEL_TRY(desktop_companion::activate_main_window(shell::AppHandle(core), false));
        return {};
    };
    app.manage(std::move(neighbours));
}

bool register_companion_controller(const shell::AppHandle& app) {
    if (app.has_state<desktop_companion::DesktopCompanionController>()) return false;
    return app.manage(desktop_companion::DesktopCompanionController::create(app));
}

bool register_capture_runtime(const shell::AppHandle& app) {
    if (app.has_state<capture::CaptureRuntime>()) return false;
    capture::CaptureRuntime::Options options;
    std::weak_ptr<shell::Core> weak = app.core();
    options.admission = [weak]() -> std::shared_ptr<backup_runtime::Admission> {
        auto core = weak.lock();
        if (!core) return nullptr;
        auto runtime = shell::AppHandle(core).state<backup_runtime::BackupRuntime>();
        return runtime ? runtime->admission() : nullptr;
    };
    return app.manage(capture::CaptureRuntime::create(app, true, std::move(options)));
}

}  // namespace

namespace allow_foreground_notification_banners {
bool should_present() {
    return true;
}
}  // namespace allow_foreground_notification_banners

std::expected<void, shell::Error> setup_app(shell::AppHandle& app) {
    const Services& use = services(app);

    // Foreground notification banners need nothing here: the desktop's notification server presents
    // every notification whatever window is in front; there is no delegate class to extend.

    // The backup runtime comes first: it says whether this start is held.
    auto runtime = use.open_backup_runtime(app);
    if (!runtime) return std::unexpected(shell::Error{runtime.error()});

    // Read both before anything else happens to the runtime.
    const bool held = (*runtime)->admission()->blocked();
    const std::uint64_t hint = (*runtime)->generation_hint();

    // The first service generation of this process is hint + 1.
    auto sidecar = app.state<SidecarState>();
    if (!sidecar) return std::unexpected(shell::Error{"SidecarState is not registered"});
    sidecar->generation.store(hint, std::memory_order_release);
    register_sidecar_neighbours(app, *runtime);

    // What every start needs, held or not: the runtime, its restore hooks, the voice snapshot
    // source and the app lock.
    app.manage(*runtime);
    app.manage(std::make_shared<backup_runtime::RestoreHooks>(
        backup_runtime::RestoreHooks{initialize_after_restore}));
    register_voice_snapshot_source(app);
    app_lock::Platform lock_platform;
    lock_platform.authenticate = use.owner_authentication;
    lock_platform.save_settings = use.app_lock_save;
    app.manage(std::make_shared<app_lock::AppLockController>(
        use.app_lock_supported(), use.app_lock_settings(), std::move(lock_platform)));

    // A start held by an interrupted restore: only the main window, shown but not focused.
    if (held) {
        if (auto main = app.window("main")) {
            ORVEL_TRY(main->show());
        }
        return {};
    }

    // A normal start.
    auto companions = use.companion_import_state(app);
    if (!companions) return std::unexpected(shell::Error{companions.error()});
    app.manage(*companions);
    presence_turn::register_controller(app);  // with its watchdog
    register_companion_controller(app);
    register_capture_runtime(app);
    ORVEL_TRY(initialize_tray(app));
    if (auto started = use.spawn_sidecar(app); !started)
        return std::unexpected(shell::Error{started.error()});
    return {};
}

std::expected<void, std::string> initialize_after_restore(const shell::AppHandle& app) {
    const Services& use = services(app);
    if (!app.has_state<CompanionImportState>()) {
        auto companions = ORVEL_TRY(use.companion_import_state(app));
        app.manage(companions);
    }
    register_capture_runtime(app);
    presence_turn::register_controller(app);  // the watchdog only with a new controller
    register_companion_controller(app);
    if (!app.has_state<OrvelTrayMenu>()) {
        if (!initialize_tray(app)) return std::unexpected("native_initialization_failed");
    }
    return {};
}

std::expected<void, std::string> show_and_focus_main_window(const shell::AppHandle& app) {
    auto main = app.window("main");
    if (!main) return std::unexpected("Main-Fenster ist nicht verfügbar.");
    std::string errors;
    if (auto shown = main->show(); !shown)
        errors = "Main-Fenster konnte nicht gezeigt werden: " + shown.error().message;
    if (auto focused = main->set_focus(); !focused) {
        if (!errors.empty()) errors += ' ';
        errors += "Main-Fenster konnte nicht fokussiert werden: " + focused.error().message;
    }
    if (!errors.empty()) return std::unexpected(errors);
    return {};
}

}  // namespace orvel::app
