#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "orvel/app/app.hpp"
#include "orvel/presence_turn.hpp"
#include "orvel/shell/plugins/paths.hpp"

namespace orvel {
namespace backup_runtime {

std::expected<std::shared_ptr<BackupRuntime>, std::string> BackupRuntime::open(
    const shell::AppHandle&) {
    namespace fs = std::filesystem;
    auto home = shell::plugins::home_dir();
    if (!home) return std::unexpected("native_path_unavailable");
    auto root = orvel::data_root(*home);
    if (!root) return std::unexpected(root.error());
    const fs::path parent = root->parent_path();
    const std::string name = root->filename().string();
    if (parent.empty() || name.empty() || name == "." || name == "..")
        return std::unexpected("invalid_root");
    const std::string control_name = "." + name + "-backup-control";

    // Both missing: a first start. Only the data root missing: a swap may have moved it aside.
    std::error_code ec;
    const bool root_present = fs::symlink_status(*root, ec).type() != fs::file_type::not_found;
    const bool control_present =
        fs::symlink_status(parent / control_name, ec).type() != fs::file_type::not_found;
    if (!root_present && !control_present) {
        if (auto made = backup::ensure_directory(parent.string(), false); !made)
            return std::unexpected(std::string(backup::error_text(made.error())));
        if (auto made = backup::create_private_directory(root->string()); !made)
            return std::unexpected(std::string(backup::error_text(made.error())));
    }
    auto control = backup::RestoreControl::open(parent.string(), name, control_name);
    if (!control) return std::unexpected(std::string(backup::error_text(control.error())));

    auto gate = Admission::create();
    auto pending = (*control)->pending();
    if (!pending) return std::unexpected(std::string(backup::error_text(pending.error())));
    // An interrupted restore is never replayed: it holds the start until resumed or rolled back.
    if (pending->has_value()) (void)gate->block();
    return std::make_shared<BackupRuntime>(std::move(gate), 0, std::move(*control));
}

}  // namespace backup_runtime

namespace app_lock::platform {

bool is_supported() {
    return false;
}

std::expected<AppLockSettings, std::string> load_settings() {
    return std::unexpected("app_lock_storage_unavailable");
}

}  // namespace app_lock::platform

namespace desktop_companion {

std::shared_ptr<DesktopCompanionController> DesktopCompanionController::create(
    const shell::AppHandle&) {
    std::fputs(
        "[desktop-companion] Initialisierung deaktiviert: Companion-Fenster ist nicht "
        "verfügbar.\n",
        stderr);
    return std::make_shared<DesktopCompanionController>();
}

nlohmann::ordered_json DesktopCompanionController::snapshot() const {
    return {{"supported", false},        {"mode", "off"},     {"ambientEnabled", false},
            {"visible", false},          {"expanded", false}, {"ready", false},
            {"protocolVersion", 2},      {"buildId", ""},     {"horizontalAnchor", "right"},
            {"verticalAnchor", "bottom"}};
}

std::expected<nlohmann::ordered_json, std::string> activate_main_window(const shell::AppHandle& app,
                                                                        bool open_presence) {
    std::string errors;
    const auto note = [&errors](const std::string& message) {
        if (!errors.empty()) errors += ' ';
        errors += message;
    };
    if (auto shown = app::show_and_focus_main_window(app); !shown) note(shown.error());
    if (open_presence) {
        if (auto sent = app.emit_to("main", "desktop-companion://open-presence"); !sent)
            note("Presence-Open-Event konnte nicht gesendet werden: " + sent.error().message);
    }
    auto controller = app.state<DesktopCompanionController>();
    if (!controller) note("Desktop-Companion-Controller ist nicht initialisiert.");
    if (!errors.empty()) return std::unexpected(errors);
    return controller->snapshot();
}

void handle_window_event(shell::Window& window, shell::WindowEvent& event) {
    auto bound = app::application_of(window);
    if (!bound) return;
    const shell::AppHandle& app = *bound;
    if (event.kind == shell::WindowEvent::Kind::Destroyed) {
        presence_turn::mark_lifecycle_uncertain(
            app, window.label(), presence_turn::PresenceTurnUncertainReason::window_destroyed);
    }
    if (!app.has_state<DesktopCompanionController>()) return;
    if (window.label() == "main" && event.kind == shell::WindowEvent::Kind::CloseRequested) {
        event.prevent_close();
        (void)window.hide();
    }
}

void handle_global_page_load(shell::Window& window, const shell::PageLoad& load) {
    if (window.label() != "main" || load.phase != shell::PageLoad::Phase::Started) return;
    auto app = app::application_of(window);
    if (!app) return;
    presence_turn::mark_lifecycle_uncertain(
        *app, "main", presence_turn::PresenceTurnUncertainReason::page_reload);
}

}  // namespace desktop_companion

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
