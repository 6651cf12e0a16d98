#pragma once
// orvel-app's application shell: the entry `run`, the run events and hooks, the companion asset
// scheme, the setup hook with the start-up order, the tray and its menu.
//
//   run()                 builder (ten registrations) -> built-in context on its own thread ->
//                         GTK application -> event loop; never returns. Fatal failures: exit 101.
//   assemble()            the builder with the ten registrations in order (also for tests).
//   setup_app()           once at Ready: backup runtime, held or normal start, tray, local service.
//   initialize_after_restore()  what a held start skipped, after a resumed restore.
//   initialize_tray() / on_tray_menu_event() / OrvelTrayMenu   the tray of seven items.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/app_lock/app_lock.hpp"
#include "orvel/backup_runtime/backup_runtime.hpp"
#include "orvel/command_dispatcher/command_dispatcher.hpp"
#include "orvel/companion_import/companion_import.hpp"
#include "orvel/config/builtin.hpp"
#include "orvel/shell/plugins/tray.hpp"
#include "orvel/shell/shell.hpp"
#include "orvel/sidecar/sidecar.hpp"

namespace orvel::app {

// ---- Entry -----------------------------------------------------------------------------------

// The program: assembles, materialises the context, builds and runs; ends the process.
[[noreturn]] void run();
// The same, returning the exit code to the caller; `on_built` runs once the application is built,
// before its loop (the GUI test plays the user through it).
int run_application(const std::function<void(const shell::AppHandle&)>& on_built = {});

// The builder with, in order: opener, notification, dialog and child-process plug-ins, the empty
// `SidecarState`, the scheme "orvel-companion", the page-load and window-event hooks, the command
// dispatcher and the setup hook.
shell::Builder assemble();
// The context, or the process ends with 101 after one line on standard error.
config::Context materialise_or_exit(const config::BuiltinInputs& inputs = {});

void on_run_event(shell::AppHandle& app, const shell::RunEvent& event);
void on_page_load(shell::Window& window, const shell::PageLoad& load);
void on_window_event(shell::Window& window, shell::WindowEvent& event);
// Moves the request to the blocking pool and answers it with orvel::companion_asset_response.
void serve_companion_scheme(shell::AppHandle& app, shell::SchemeRequest request,
                            shell::SchemeResponder responder);

// The application commands this program can carry out, and how the dispatcher finds their states.
std::shared_ptr<const command_dispatcher::Operations> operations();
std::shared_ptr<const command_dispatcher::StateChecks> state_checks();
// orvel_restart_sidecar.
void wire_service_commands(command_dispatcher::Operations& table);
// Lets the backup runtime read the voice runtime's snapshot, whenever one is registered.
void register_voice_snapshot_source(const shell::AppHandle& app);

// ---- Setup -----------------------------------------------------------------------------------

std::expected<void, shell::Error> setup_app(shell::AppHandle& app);
std::expected<void, std::string> initialize_after_restore(const shell::AppHandle& app);
// Shows, then focuses "main"; failures are joined by one blank.
std::expected<void, std::string> show_and_focus_main_window(const shell::AppHandle& app);

namespace allow_foreground_notification_banners {
// The notification-centre delegate answer: always present. Notifications here go through the
// desktop's notification server, which shows them whatever window is in front, so the setup hook
// has no delegate class to add it to.
bool should_present();
}  // namespace allow_foreground_notification_banners

// The neighbours that setup and the tray call, by default the real entry points; tests register
// their own as managed state before the application starts.
struct Services {
    std::function<std::expected<std::shared_ptr<backup_runtime::BackupRuntime>, std::string>(
        const shell::AppHandle&)>
        open_backup_runtime = backup_runtime::BackupRuntime::open;
    std::function<bool()> app_lock_supported = app_lock::platform::is_supported;
    std::function<std::expected<app_lock::AppLockSettings, std::string>()> app_lock_settings =
        app_lock::platform::load_settings;
    std::function<app_lock::Done(const app_lock::AppLockSettings&)> app_lock_save =
        app_lock::platform::save_settings;
    // The owner's authentication that the app lock asks for.
    std::function<app_lock::Done(std::string_view locale)> owner_authentication =
        app_lock::platform::authenticate;
    std::function<std::expected<std::shared_ptr<CompanionImportState>, std::string>(
        const shell::AppHandle&)>
        companion_import_state = orvel::companion_import_state;
    std::function<std::expected<std::uint64_t, std::string>(const shell::AppHandle&)>
        spawn_sidecar = [](const shell::AppHandle& app) { return orvel::spawn_sidecar(app); };
    std::function<shell::SchemeResponse(const shell::AppHandle&, const shell::SchemeRequest&)>
        companion_asset_response = orvel::companion_asset_response;
    // The program's resource folder (the local service lies in "orvel-sidecar" there).
    std::function<std::optional<std::filesystem::path>()> resource_dir;
    // Tray icon bytes; tests break the icon with bad ones.
    std::optional<std::vector<std::uint8_t>> tray_icon_png;
};

// ---- Tray ------------------------------------------------------------------------------------

// The seven item handles, in this order.
struct OrvelTrayMenu {
    shell::plugins::TrayMenuItem show, rec_start, rec_stop, desktop_mode_off,
        desktop_mode_when_hidden, desktop_mode_always, quit;
};

std::expected<void, shell::Error> initialize_tray(const shell::AppHandle& app);
void on_tray_menu_event(shell::AppHandle& app, const shell::plugins::TrayMenuEvent& event);
// The 44 x 44 template glyph as PNG.
std::span<const std::uint8_t> tray_icon_png();

inline constexpr std::string_view kModeRequestedEvent = "desktop-companion://mode-requested";
inline constexpr std::string_view kUiLocaleChangedEvent = "orvel://ui-locale-changed";

// The command orvel_set_tray_labels.
std::expected<void, std::string> set_tray_labels(
    const shell::AppHandle& app, std::string_view caller, std::string_view locale,
    const command_dispatcher::TrayLabelSnapshot& labels);

}  // namespace orvel::app
