// The command that restarts the local service, and the voice runtime's snapshot as the backup
// runtime reads it.
#include <future>

#include "orvel/app/app.hpp"
#include "orvel/backup_runtime/quiesce.hpp"
#include "orvel/capture/capture.hpp"

namespace orvel::app {
namespace {

namespace cd = command_dispatcher;

cd::Outcome refuse(std::string text) {
    return std::unexpected(cd::ErrorValue{std::move(text)});
}

cd::Outcome restart_sidecar(const cd::Invocation& call) {
    if (call.app == nullptr) return refuse("sidecar_restart_failed");
    if (call.caller.window_label != "main") {
        return refuse("Fenster '" + call.caller.window_label +
                      "' darf diesen Orvel-Befehl nicht ausführen.");
    }
    // The long wait (writers, drain, stop, start) belongs on the blocking pool.
    auto done = std::make_shared<std::promise<backup_runtime::Result<void>>>();
    auto answer = done->get_future();
    call.app->spawn_blocking([app = *call.app, done] {
        try {
            done->set_value(backup_runtime::restart_normal(app));
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    try {
        auto restarted = answer.get();
        if (!restarted) return refuse(restarted.error());
        return nullptr;
    } catch (...) {
        // The blocking task broke or never ran.
        return refuse("sidecar_restart_failed");
    }
}

}  // namespace

void wire_service_commands(cd::Operations& table) {
    table.wire("orvel_restart_sidecar", restart_sidecar);
}

void register_voice_snapshot_source(const shell::AppHandle& app) {
    std::weak_ptr<shell::Core> weak = app.core();
    auto source = std::make_shared<backup_runtime::VoiceSnapshotSource>();
    source->snapshot = [weak]() -> std::optional<nlohmann::ordered_json> {
        auto core = weak.lock();
        if (!core) return std::nullopt;
        auto runtime = shell::AppHandle(core).state<capture::CaptureRuntime>();
        if (!runtime) return std::nullopt;
        return runtime->snapshot();
    };
    app.manage(std::move(source));
}

}  // namespace orvel::app
