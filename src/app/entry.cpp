/*
 * Puts the application together and passes its events on. assemble registers plug-ins, state, the
 * companion scheme, the hooks and the command handler on one builder; the handler works from the
 * two tables that operations and state_checks fill. The hooks mostly forward to desktop_companion
 * or the sidecar, with the closing of the main window as a special case.
 */
#include <cstdio>

#include "orvel/app/app.hpp"
#include "orvel/backup_runtime/commands.hpp"
#include "orvel/capture/capture.hpp"
#include "orvel/capture/commands.hpp"
#include "orvel/config/shell_access.hpp"
#include "orvel/desktop_companion/desktop_companion.hpp"
#include "orvel/memory_import/memory_import.hpp"
#include "orvel/presence_turn/presence_turn.hpp"
#include "orvel/shell/plugins/child_process.hpp"
#include "orvel/shell/plugins/dialog.hpp"
#include "orvel/shell/plugins/notification.hpp"
#include "orvel/shell/plugins/opener.hpp"
#include "orvel/shell/plugins/tray.hpp"

namespace orvel::app {
namespace {

namespace cd = command_dispatcher;

// Adapts the plain function to the dispatcher: the application must be present before it is
// dereferenced, and an error text is wrapped as an ErrorValue. tray_labels follows the same
// pattern.
cd::Outcome sidecar_info(const cd::Invocation& call) {
    if (call.app == nullptr) return std::unexpected(cd::ErrorValue{std::string("no application")});
    auto info = orvel::orvel_sidecar_info(*call.app, call.caller.window_label);
    if (!info) return std::unexpected(cd::ErrorValue{info.error()});
    return info->to_json();
}

cd::Outcome tray_labels(const cd::Invocation& call) {
    if (call.app == nullptr) return std::unexpected(cd::ErrorValue{std::string("no application")});
    auto done = set_tray_labels(*call.app, call.caller.window_label, call.args.text("locale"),
                                call.args.tray_labels("labels"));
    if (!done) return std::unexpected(cd::ErrorValue{done.error()});
    // Success has no value to hand back, so the answer is null.
    return nullptr;
}

}  // namespace

// The table is filled while still mutable and handed out as pointer to const, so commands have to
// be wired before the return.
std::shared_ptr<const cd::Operations> operations() {
    auto table = std::make_shared<cd::Operations>();
    table->wire("orvel_sidecar_info", sidecar_info);
    table->wire("orvel_set_tray_labels", tray_labels);
    wire_service_commands(*table);
    backup_runtime::wire_commands(*table);
    capture::wire_commands(*table);
    app_lock::wire_commands(*table);
    wire_picker_commands(*table);
    presence_turn::wire_commands(*table);
    desktop_companion::wire_commands(*table);
    // The runtime is looked up when the function is called, not while wiring: assemble builds this
    // table before the setup hook has run. Without a runtime the result is null.
    wire_companion_import_commands(*table, [](const shell::AppHandle& app) {
        auto runtime = app.state<backup_runtime::BackupRuntime>();
        return runtime ? runtime->admission() : nullptr;
    });
    return table;
}

// Pairs each state's C++ type with the StateType value that stands for it; the two in a line must
// name the same state.
std::shared_ptr<const cd::StateChecks> state_checks() {
    auto checks = std::make_shared<cd::StateChecks>();
    checks->add<SidecarState>(cd::StateType::SidecarState);
    checks->add<OrvelTrayMenu>(cd::StateType::OrvelTrayMenu);
    app_lock::add_state_checks(*checks);
    desktop_companion::add_state_checks(*checks);
    checks->add<CompanionImportState>(cd::StateType::CompanionImportState);
    checks->add<capture::CaptureRuntime>(cd::StateType::CaptureRuntime);
    presence_turn::add_state_checks(*checks);
    return checks;
}

shell::Builder assemble() {
    shell::Builder builder;
    shell::plugins::OpenerOptions opener;
    // The decision rests on the grant carried by the call itself, so the same address can be
    // allowed for one caller and refused for another.
    opener.url_allowed = [](const shell::Invocation& call, std::string_view url) {
        return config::url_allowed(call.grant, url);
    };
    // SidecarState is managed here, empty, so it already exists when the setup hook runs.
    builder.plugin(shell::plugins::opener_plugin(std::move(opener)))
        .plugin(shell::plugins::notification_plugin())
        .plugin(shell::plugins::dialog_plugin())
        .plugin(shell::plugins::child_process_plugin())
        .manage(std::make_shared<SidecarState>())
        .uri_scheme("orvel-companion", serve_companion_scheme)
        .on_page_load(on_page_load)
        .on_window_event(on_window_event)
        .invoke_handler(cd::command_handler(operations(), state_checks()))
        .setup(setup_app);
    return builder;
}

config::Context materialise_or_exit(const config::BuiltinInputs& inputs) {
    auto context = config::materialise_context_on_thread(inputs);
    if (!context)
        shell::fail_start("the built-in context failed during creation: " + context.error());
    // Reached only with a value, because fail_start ends the process; dereferencing a failed
    // result would be undefined.
    return std::move(*context);
}

void on_run_event(shell::AppHandle& app, const shell::RunEvent& event) {
    switch (event.kind) {
        // Stops the local service as the application exits. Reopen instead brings the main window
        // forward and ignores whether that worked, and other events need nothing.
        case shell::RunEvent::Kind::Exit:
            orvel::kill_sidecar(app);
            return;
        case shell::RunEvent::Kind::Reopen:
            (void)desktop_companion::activate_main_window(app, false);
            return;
        default:
            return;
    }
}

void on_page_load(shell::Window& window, const shell::PageLoad& load) {
    desktop_companion::handle_global_page_load(window, load);
}

void on_window_event(shell::Window& window, shell::WindowEvent& event) {
    // Closing main hides it to the tray. Where the desktop shows no tray, a hidden main could
    // neither be brought back nor the program ended: closing it ends the program as the tray's
    // Quit does.
    if (window.label() == "main" && event.kind == shell::WindowEvent::Kind::CloseRequested) {
        const auto app = window.app();
        // Without the tray menu's state the desktop is not asked about its tray, and the event
        // goes on to desktop_companion like any other.
        if (app.has_state<OrvelTrayMenu>() && !shell::plugins::tray_shown(app)) {
            // The close itself is held back because the exit request ends the program instead;
            // returning keeps desktop_companion from handling the same event too.
            event.prevent_close();
            app.request_exit(0);
            return;
        }
    }
    desktop_companion::handle_window_event(window, event);
}

void serve_companion_scheme(shell::AppHandle& app, shell::SchemeRequest request,
                            shell::SchemeResponder responder) {
    // The answer's builder is chosen here, so the task holds only the handle, the request and the
    // responder and takes no lock of the shell's.
    auto services = app.state<Services>();
    // Falls back to the real function in two cases: no Services registered, or one whose function
    // is empty. The choice is stored as a copy, so the task does not depend on Services.
    std::function<shell::SchemeResponse(const shell::AppHandle&, const shell::SchemeRequest&)>
        answer = services && services->companion_asset_response ? services->companion_asset_response
                                                                : orvel::companion_asset_response;
    // The handle is captured by value because the reference may be gone when the task runs.
    // Request and responder are moved in, so the task alone gives the answer.
    app.spawn_blocking(
        [app, answer = std::move(answer), request = std::move(request),
         responder = std::move(responder)]() mutable { responder.respond(answer(app, request)); });
}

}  // namespace orvel::app
