// The whole start of a recording, the eight commands of the main window and the tray's start.
#include "orvel/capture/commands.hpp"

#include <future>

#include "internal.hpp"
#include "orvel/common/try.hpp"
#include "text.hpp"

namespace orvel::capture {

namespace fs = std::filesystem;

// The one path to a new recording for both the window command and the tray. Each check returns its
// own error and nothing is started before all have passed; the configuration is validated first
// because the later steps build on it.
std::expected<UlkoSnapshot, UlkoError> CaptureRuntime::start_orvel(const RuntimeConfig& config) {
    ORVEL_TRY(validate_runtime_config(config));
    auto refreshed = ORVEL_TRY(refresh_orvel_status(config));
    // Consent is tested before the model, so when both are lacking the user is asked for consent
    // first. That error is marked not retryable, while a model that isn't ready yet may be tried
    // again.
    if (refreshed.consent_required) {
        return std::unexpected(
            ulko_error("consent_required",
                       "Bitte bestätige vor der ersten Aufnahme den Aufnahmehinweis.", false));
    }
    if (refreshed.model.state != ModelState::ready) {
        return std::unexpected(
            ulko_error("model_not_ready", "Das Sprachmodell ist noch nicht bereit.", true));
    }
    // A recording that no program could ever transcribe is not started.
    auto program = ORVEL_TRY(speech_program(inner_->options));
    ORVEL_TRY(check_speech_program(program));
    SessionConfig session;
    session.model_path = config.model_dir / kModelFileName;
    session.inbox_path = config.inbox_path;
    session.vault_path = config.vault_path;
    session.allow_create_inbox = false;
    session.product_label = config.product_name;
    // A clock set before 1970 gives a negative count, which as an unsigned number would become
    // enormous: -1 would turn into 18446744073709551615. It is recorded as 0 instead. Otherwise
    // fractions of a second are cut off.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    session.started_at = now.count() < 0
                             ? 0
                             : static_cast<std::uint64_t>(
                                   std::chrono::duration_cast<std::chrono::seconds>(now).count());
    return start_session(std::move(session));
}

namespace {

namespace cd = command_dispatcher;

// Carries code, message and the retryable flag over unchanged into the dispatcher's own error
// type.
cd::Outcome command_error(const UlkoError& error) {
    return std::unexpected(
        cd::ErrorValue{cd::UlkoError{error.code, error.message, error.retryable}});
}

cd::Outcome answer(const UlkoSnapshot& snapshot) {
    return to_json(snapshot);
}

// Null both when the call has no app and when the app holds no runtime, so callers need a single
// check.
std::shared_ptr<CaptureRuntime> runtime_of(const cd::Invocation& call) {
    return call.app != nullptr ? call.app->state<CaptureRuntime>() : nullptr;
}

UlkoError runtime_missing() {
    return ulko_error("capture_unavailable", "Der Aufnahme-Worker ist nicht verfügbar.", true);
}

// Wraps an operation that needs the service's configuration. Only a wrong window or a missing
// runtime makes the command itself fail; later errors are recorded in the runtime and the command
// answers with a snapshot.
cd::Operation asynchronous(UlkoOperation operation) {
    return [operation](const cd::Invocation& call) -> cd::Outcome {
        if (auto caller = require_main_ulko_caller(call.caller.window_label); !caller)
            return command_error(caller.error());
        auto runtime = runtime_of(call);
        if (!runtime) return command_error(runtime_missing());
        // This error stands if there is no sidecar state. Otherwise the line below replaces it
        // with the endpoint or with the endpoint's own error, and ulko_blocking handles either.
        std::expected<SidecarEndpoint, UlkoError> endpoint = std::unexpected(ulko_error(
            "sidecar_unavailable", "Der lokale Orvel-Service ist noch nicht bereit.", true));
        if (auto sidecar = call.app->state<SidecarState>()) endpoint = ulko_endpoint(*sidecar);
        return answer(ulko_blocking(std::move(endpoint), runtime, operation));
    };
}

// For session commands that need no service endpoint. Unlike asynchronous, it hands a failed
// method back as the command's error and doesn't report it to the runtime.
cd::Operation on_session(
    std::expected<UlkoSnapshot, UlkoError> (CaptureRuntime::*method)(std::string_view)) {
    return [method](const cd::Invocation& call) -> cd::Outcome {
        if (auto caller = require_main_ulko_caller(call.caller.window_label); !caller)
            return command_error(caller.error());
        auto runtime = runtime_of(call);
        if (!runtime) return command_error(runtime_missing());
        auto done = ((*runtime).*method)(call.args.text("sessionId"));
        if (!done) return command_error(done.error());
        return answer(*done);
    };
}

}  // namespace

void wire_commands(cd::Operations& operations) {
    operations.wire("orvel_ulko_status",
                    asynchronous([](CaptureRuntime& r, const RuntimeConfig& c) {
                        return r.refresh_orvel_status(c);
                    }));
    operations.wire("orvel_ulko_prepare_model",
                    asynchronous([](CaptureRuntime& r, const RuntimeConfig& c) {
                        return r.prepare_orvel_model(c);
                    }));
    operations.wire("orvel_ulko_accept_consent",
                    asynchronous([](CaptureRuntime& r, const RuntimeConfig& c) {
                        return r.accept_consent(c);
                    }));
    operations.wire("orvel_ulko_start", asynchronous([](CaptureRuntime& r, const RuntimeConfig& c) {
                        return r.start_orvel(c);
                    }));
    // Works without the service, so a recording can be stopped while the sidecar is down. A failed
    // stop is reported to the runtime, and the answer is a snapshot either way.
    operations.wire("orvel_ulko_stop", [](const cd::Invocation& call) -> cd::Outcome {
        if (auto caller = require_main_ulko_caller(call.caller.window_label); !caller)
            return command_error(caller.error());
        auto runtime = runtime_of(call);
        if (!runtime) return command_error(runtime_missing());
        if (auto stopped = runtime->stop(); !stopped) runtime->report_error(stopped.error());
        return answer(runtime->snapshot_record());
    });
    operations.wire("orvel_ulko_retry_session", on_session(&CaptureRuntime::retry_session));
    operations.wire("orvel_ulko_discard_session", on_session(&CaptureRuntime::discard_session));
    operations.wire("orvel_ulko_complete_transcript",
                    on_session(&CaptureRuntime::complete_orvel_transcript));
}

}  // namespace orvel::capture

namespace orvel {

// The label must match exactly. Each wired command calls this before it touches the runtime, so
// another window can neither start nor stop anything.
std::expected<void, UlkoError> require_main_ulko_caller(std::string_view window_label) {
    if (window_label == "main") return {};
    return std::unexpected(capture::ulko_error(
        "invalid_caller",
        "Fenster '" + std::string(window_label) + "' darf diesen Orvel-Befehl nicht ausführen.",
        false));
}

namespace {

// The configuration is fetched anew for each call, so the operation works with what the service
// says now. An endpoint error passed in ends it before any request is made.
std::expected<capture::UlkoSnapshot, UlkoError> run_operation(
    const std::expected<SidecarEndpoint, UlkoError>& endpoint, capture::CaptureRuntime& runtime,
    const UlkoOperation& operation) {
    if (!endpoint) return std::unexpected(endpoint.error());
    auto contract = ORVEL_TRY(capture::fetch_runtime_config(*endpoint));
    return operation(runtime, contract);
}

}  // namespace

capture::UlkoSnapshot ulko_blocking(std::expected<SidecarEndpoint, UlkoError> endpoint,
                                    const std::shared_ptr<capture::CaptureRuntime>& runtime,
                                    UlkoOperation operation) {
    std::expected<capture::UlkoSnapshot, UlkoError> result;
    try {
        // The task holds its own shared pointer to the runtime, which keeps it alive for as long
        // as the task runs.
        auto task = runtime->inner()->app.blocking(
            [endpoint = std::move(endpoint), runtime, operation = std::move(operation)] {
                return run_operation(endpoint, *runtime, operation);
            });
        // Waits for the task; an exception thrown inside it comes out here and is turned into a
        // retryable ulko_worker error below.
        result = task.get();
    } catch (const std::exception& e) {
        result = std::unexpected(capture::ulko_error("ulko_worker", e.what(), true));
    } catch (...) {
        result =
            std::unexpected(capture::ulko_error("ulko_worker", "the blocking task failed", true));
    }
    if (result) return std::move(*result);
    // Reported before the snapshot is taken, so that the returned state is the one after the
    // error.
    runtime->report_error(result.error());
    return runtime->snapshot_record();
}

// No caller waits for an answer here, so failures go to report_error; without a runtime there is
// nowhere to report and the call does nothing. The missing sidecar and endpoint are dealt with
// before any task is started.
void start_ulko_from_tray(const shell::AppHandle& app) {
    auto runtime = app.state<capture::CaptureRuntime>();
    if (!runtime) return;
    auto sidecar = app.state<SidecarState>();
    if (!sidecar) {
        runtime->report_error(capture::ulko_error(
            "sidecar_unavailable", "Der lokale Orvel-Service ist noch nicht bereit.", true));
        return;
    }
    auto endpoint = ulko_endpoint(*sidecar);
    if (!endpoint) {
        runtime->report_error(endpoint.error());
        return;
    }
    // Fetching the configuration and starting may take time, so both run in a blocking task, away
    // from the tray's handler. The captured copies outlive this function, which returns at once.
    app.spawn_blocking([runtime, endpoint = std::move(*endpoint)] {
        auto contract = capture::fetch_runtime_config(endpoint);
        if (!contract) {
            runtime->report_error(contract.error());
            return;
        }
        if (auto started = runtime->start_orvel(*contract); !started)
            runtime->report_error(started.error());
    });
}

}  // namespace orvel
