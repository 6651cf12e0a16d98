// The application shell on the headless backend: the assembly, the built-in configuration, the two
// start paths of the setup hook, what a resumed restore adds, the tray and the asset scheme.
#include "orvel/shell/headless.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "orvel/app/app.hpp"
#include "orvel/capture/capture.hpp"
#include "orvel/desktop_companion/desktop_companion.hpp"
#include "orvel/presence_turn/presence_turn.hpp"
#include "orvel/shell/plugins/paths.hpp"
#include "private_bus.hpp"

namespace {

namespace app = orvel::app;
namespace shell = orvel::shell;
namespace plugins = orvel::shell::plugins;
namespace config = orvel::config;
using shell::Json;
using shell::headless::Harness;

// The test and the spawn stub share one Recorder through a shared_ptr, so the counts can still be
// read after the start. The members are atomic because the stub may run on another thread than the
// test that reads them.
struct Recorder {
    std::atomic<int> spawns{0};
    // The generation as the spawn stub sees it, read before the stub returns its own value. It
    // shows whether the recorded hint was already applied when the service was started.
    std::atomic<std::uint64_t> counter_at_spawn{0};
};

// The settings of one start; left at their defaults, they describe a start on which no stub fails.
// The service stubs copy this struct, so changing a plain field after launch has no effect on that
// start. The gate is a shared_ptr and stays common to the copies: blocking start.gate later does
// reach the running application.
struct Start {
    std::shared_ptr<orvel::backup_runtime::Admission> gate =
        orvel::backup_runtime::Admission::create();
    // 0 means that no operation is recorded at all, not an operation at generation 0; runtime_with
    // tests for it.
    std::uint64_t hint = 0;
    // An error here stands for settings that could not be read, which the app lock has to tell
    // apart from settings that switch it off.
    std::expected<orvel::app_lock::AppLockSettings, std::string> lock_settings =
        orvel::app_lock::AppLockSettings{};
    std::optional<std::string> backup_error;
    std::optional<std::string> companion_error;
    std::optional<std::string> spawn_error;
    // When set, these bytes are handed over as the tray's PNG. Tests put a few bytes here that are
    // no PNG to make the tray step fail.
    std::optional<std::vector<std::uint8_t>> tray_icon;
    // False removes the whole window list of the built-in configuration in shell_config, not just
    // the entry labelled main.
    bool with_main = true;
    // True installs BackupRuntime::open itself. The gate, hint and backup_error fields then do
    // nothing, because only the stub in services_for reads them.
    bool real_backup_runtime = false;
};

// A runtime without files whose gate is `gate` and whose current operation, when `hint` is not 0,
// was recorded at generation `hint`.
std::shared_ptr<orvel::backup_runtime::BackupRuntime> runtime_with(
    std::shared_ptr<orvel::backup_runtime::Admission> gate, std::uint64_t hint) {
    orvel::backup_runtime::BackupRuntime::Parts parts;
    parts.admission = std::move(gate);
    if (hint != 0) {
        orvel::backup_runtime::Operation operation;
        operation.durable.status.operation_id = "6f1c2a4e-3b5d-4c7e-9f8a-0b1c2d3e4f50";
        operation.durable.status.kind = orvel::backup_runtime::Kind::Restore;
        operation.durable.status.phase = orvel::backup_runtime::Phase::RecoveryHalt;
        // This is the number a start takes over as its counter: with 7 here the spawn stub reads 7
        // and returns 8.
        operation.durable.status.generation = hint;
        parts.operation = std::move(operation);
    }
    return std::make_shared<orvel::backup_runtime::BackupRuntime>(std::move(parts));
}

// An import state over an empty store of its own, for starts whose companions do not matter.
std::shared_ptr<orvel::CompanionImportState> empty_companion_state() {
    // The static Root is created by the first call and removed when the process ends, so the
    // starts that use this helper share one directory. The destructor takes the error_code
    // overload of remove_all, so a directory that cannot be removed does not throw during static
    // destruction.
    struct Root {
        std::filesystem::path path = orvel_test::make_temp("orvel-app-companions");
        ~Root() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    };
    static const Root root;
    auto state = orvel::CompanionImportState::create(root.path, root.path / "bundled-companions",
                                                     *semver::parse("1.0.1"),
                                                     companion_install::native_trust_store());
    // A fatal ASSERT needs a function that returns void, so a failure is recorded here without
    // stopping, and the caller gets a null pointer.
    EXPECT_TRUE(state.has_value());
    return state ? *state : nullptr;
}

// Builds the services that replace the real ones at a start. The lambdas hold copies of start and
// of the recorder pointer, because the application may call them after the caller's Start has gone
// out of scope, as happens in start_once below.
app::Services services_for(const Start& start, const std::shared_ptr<Recorder>& recorder) {
    app::Services services;
    if (start.real_backup_runtime) {
        services.open_backup_runtime = orvel::backup_runtime::BackupRuntime::open;
    } else {
        services.open_backup_runtime = [start](const shell::AppHandle&)
            -> std::expected<std::shared_ptr<orvel::backup_runtime::BackupRuntime>, std::string> {
            // The error is looked at first, so a Start with both a backup_error and a hint fails
            // and never builds a runtime.
            if (start.backup_error) return std::unexpected(*start.backup_error);
            return runtime_with(start.gate, start.hint);
        };
    }
    // A fixed answer keeps the lock tests independent of what the machine running them supports;
    // the settings alone then decide whether the lock is closed.
    services.app_lock_supported = [] { return true; };
    services.app_lock_settings = [start] { return start.lock_settings; };
    services.companion_import_state = [start](const shell::AppHandle&)
        -> std::expected<std::shared_ptr<orvel::CompanionImportState>, std::string> {
        if (start.companion_error) return std::unexpected(*start.companion_error);
        return empty_companion_state();
    };
    services.spawn_sidecar =
        [start,
         recorder](const shell::AppHandle& handle) -> std::expected<std::uint64_t, std::string> {
        // A failing spawn returns before the count, so spawns holds successful starts and not
        // attempts.
        if (start.spawn_error) return std::unexpected(*start.spawn_error);
        recorder->spawns++;
        recorder->counter_at_spawn = orvel::generation(handle);
        // The stub answers with the generation after the one it saw, 8 for a counter of 7, but
        // starts no process and leaves the counter itself alone.
        return recorder->counter_at_spawn + 1;
    };
    services.tray_icon_png = start.tray_icon;
    return services;
}

// Uses the real built-in configuration, so the harness opens the same windows the application
// declares. As in the helper above, the check cannot be fatal because the function returns a
// value.
shell::Config shell_config(bool with_main = true) {
    auto context = config::materialise_context();
    EXPECT_TRUE(context.has_value());
    auto result = context->shell_config();
    if (!with_main) result.windows.clear();
    return result;
}

// Assembles the application and starts it on the headless backend. The services are put under
// management before Harness::start, since the setup hook that runs there needs them. With custom
// given, the stubs of start are not built and only its with_main still counts; custom is copied,
// so the caller's object need not outlive the call. The default recorder is a new one for each
// call, not one shared between launches.
std::expected<std::unique_ptr<Harness>, shell::Error> launch(
    const Start& start, std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>(),
    app::Services* custom = nullptr) {
    auto builder = app::assemble();
    auto services = custom ? *custom : services_for(start, recorder);
    builder.manage(std::make_shared<app::Services>(std::move(services)));
    return Harness::start(std::move(builder), shell_config(start.with_main));
}

// Flattens the matching events to "target payload" strings, in the order the harness recorded
// them, so a test can compare whole lists. An event for main reads as main {"mode":"off"}; one
// without a target starts with a star.
std::vector<std::string> events_named(const Harness& harness, std::string_view name) {
    std::vector<std::string> found;
    for (const auto& event : harness.emitted()) {
        if (event.name == name)
            found.push_back(event.target.value_or("*") + " " + event.payload.dump());
    }
    return found;
}

// ---- Assembly and configuration ---------------------------------------------------------------

TEST(Assembly, RegistersTheTenItemsInOrderAndNothingElse) {
    // The comparison covers the whole list, so an added, missing or swapped registration fails
    // here. A new registration has to be entered at its place in this order.
    EXPECT_EQ(app::assemble().registrations(),
              (std::vector<std::string>{"plugin:opener", "plugin:notification", "plugin:dialog",
                                        "plugin:process", "state:orvel::SidecarState",
                                        "scheme:orvel-companion", "page_load_hook",
                                        "window_event_hook", "command_handler", "setup_hook"}));
}

TEST(BuiltinConfiguration, HoldsTheIdentityTheHiddenMainWindowAndTheIcon) {
    auto context = config::materialise_context_on_thread();
    ASSERT_TRUE(context.has_value()) << context.error();
    EXPECT_EQ(context->config.identifier, "app.orvel.orvel");
    EXPECT_EQ(context->package.name, "Orvel");
    EXPECT_EQ(context->package.package_name, "orvel-app");
    EXPECT_EQ(context->package.version, (config::SemanticVersion{1, 0, 1, "", ""}));
    ASSERT_EQ(context->config.windows.size(), 1u);
    const auto& main = context->config.windows.front();
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.title, "Orvel");
    EXPECT_EQ(main.inner_size, (shell::LogicalSize{1200, 800}));
    EXPECT_FALSE(main.visible);
    EXPECT_FALSE(main.position.has_value());
    EXPECT_TRUE(main.resizable && main.maximizable && main.minimizable && main.closable);
    EXPECT_EQ(context->config.dev_server.port, 1420);
    EXPECT_EQ(context->config.dev_server.path, "/");
    EXPECT_EQ(context->config.external_bins,
              (std::vector<std::string>{"binaries/whisper-cli", "binaries/llama-server"}));
    EXPECT_EQ(context->config.capabilities.front().identifier, "orvel-main");
    EXPECT_EQ(context->default_window_icon.size(), 4096u);
    EXPECT_FALSE(context->config.asset_protocol);
}

TEST(BuiltinConfiguration, RefusesEachValueThatFailsItsCheck) {
    // The inputs start from their valid defaults and a case changes one field, so a refusal can
    // only come from that field. The what text is used in the failure message alone.
    struct Case {
        const char* what;
        config::BuiltinInputs inputs;
    };
    std::vector<Case> cases;
    // In turn: a single label without a dot, an empty label in the middle, an empty one at the
    // end, a label that begins with a hyphen, a space inside a label, and nothing at all.
    for (auto id : {"orvel", "app..orvel", "app.orvel.", "-app.orvel", "app.or vel", ""}) {
        config::BuiltinInputs inputs;
        inputs.identifier = id;
        cases.push_back({"identifier", inputs});
    }
    // In turn: no scheme separator, an empty host, a port above 65535, an empty scheme, and a
    // space in the host.
    for (auto url :
         {"localhost:1420", "http://:1420/", "http://localhost:99999/", "://x/", "http:// a/"}) {
        config::BuiltinInputs inputs;
        inputs.dev_server_url = url;
        cases.push_back({"url", inputs});
    }
    // In turn: a missing third number, a leading zero, an empty pre-release, an empty build part,
    // a letter in place of a number, a v prefix, and a numeric pre-release identifier with a
    // leading zero. Semantic versioning forbids each of these.
    for (auto version : {"1.0", "01.0.1", "1.0.1-", "1.0.1+", "1.0.x", "v1.0.1", "1.0.1-01"}) {
        config::BuiltinInputs inputs;
        inputs.version = version;
        cases.push_back({"version", inputs});
    }
    {
        config::BuiltinInputs inputs;
        // The default inputs already hold a capability, so front() is valid here. The name breaks
        // the rule with its capitals and its space, where the built-in one is written orvel-main.
        inputs.capabilities.front().identifier = "Orvel Main";
        cases.push_back({"capability", inputs});
    }
    for (const auto& c : cases) {
        auto context = config::materialise_context(c.inputs);
        EXPECT_FALSE(context.has_value()) << c.what << ": " << c.inputs.identifier << " "
                                          << c.inputs.dev_server_url << " " << c.inputs.version;
    }
    // The counterpart to the refusals: a pre-release and a build part together are accepted, so
    // the parser does not simply turn down every suffix.
    EXPECT_TRUE(config::parse_semantic_version("2.0.0-rc.1+build.5").has_value());
}

TEST(BuiltinConfigurationDeathTest, AFailureEndsTheProcessWith101) {
    // In this style the child process runs the test binary again from its start and does not go on
    // from a bare fork. That matters because other cases in this program start threads, and a fork
    // copies only the calling thread while locks held by the others stay locked.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    config::BuiltinInputs inputs;
    inputs.version = "1.0";
    EXPECT_EXIT(app::materialise_or_exit(inputs), testing::ExitedWithCode(101),
                "invalid semantic version `1.0`");
    // The inputs go back to their defaults first. Otherwise the bad version would still be there
    // and could be reported in place of the identifier.
    inputs = {};
    inputs.identifier = "orvel";
    EXPECT_EXIT(app::materialise_or_exit(inputs), testing::ExitedWithCode(101),
                "invalid identifier `orvel`");
}

// ---- Setup -------------------------------------------------------------------------------------

TEST(Setup, NormalStartBuildsEveryStateAndStartsTheServiceAfterTheHint) {
    auto recorder = std::make_shared<Recorder>();
    Start start;
    start.hint = 7;
    auto harness = launch(start, recorder);
    ASSERT_TRUE(harness.has_value()) << harness.error().message;
    auto handle = (*harness)->handle();
    // Exactly one start of the service: neither skipped nor repeated by a later step of the setup.
    EXPECT_EQ(recorder->spawns, 1);
    EXPECT_EQ(recorder->counter_at_spawn, 7u);  // the first generation is 8
    EXPECT_TRUE(handle.has_state<orvel::backup_runtime::BackupRuntime>());
    EXPECT_TRUE(handle.has_state<orvel::app_lock::AppLockController>());
    EXPECT_TRUE(handle.has_state<orvel::CompanionImportState>());
    EXPECT_TRUE(handle.has_state<orvel::presence_turn::PresenceTurnController>());
    EXPECT_TRUE(handle.has_state<orvel::desktop_companion::DesktopCompanionController>());
    EXPECT_TRUE(handle.has_state<orvel::capture::CaptureRuntime>());
    EXPECT_TRUE(handle.has_state<app::OrvelTrayMenu>());
    // The supervisor shows main once the service is ready or has failed; setup does not.
    EXPECT_FALSE((*harness)->window("main")->visible);
    // With the companion controller, closing main only hides it.
    EXPECT_TRUE((*harness)->request_close("main"));
    // The close was handled by hiding, so no exit was requested. The held start further down shows
    // the opposite result for the same call.
    EXPECT_FALSE((*harness)->exit_code().has_value());
}

TEST(Setup, TheUlkoRuntimeOffersInterruptedRecordingsBehindTheBackupGate) {
    namespace capture = orvel::capture;
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/orvel-app-ulko-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path dir(pattern);
    ::setenv("XDG_DATA_HOME", pattern, 1);
    // Worked out after XDG_DATA_HOME is set, so that the test and the application's capture
    // runtime arrive at the same folder inside the temporary directory. The identifier has to be
    // the one in the built-in configuration.
    const auto root = capture::session_root_in(*plugins::local_data_dir("app.orvel.orvel"));
    capture::PersistedSession left;
    left.session_id = "session-1-0";
    // The directory made below carries this same id. A session still marked as processing, with no
    // application running, is what an interrupted recording leaves on disk.
    left.state = capture::PersistedSessionState::processing;
    left.config = {dir / "model.bin", dir / "vault" / "Inbox", dir / "vault", false, "Orvel", 9};
    left.transcript_path = dir / "vault" / "Inbox" / "a.md";
    std::filesystem::create_directories(root / left.session_id);
    ASSERT_TRUE(capture::atomic_write(root / left.session_id / "session.json",
                                      capture::serialise_session(left).value()));
    // Both track files exist but are empty; the test looks at the listing and the gate, never at
    // sound.
    for (const char* track : {"system.f32le", "microphone.f32le"})
        ASSERT_TRUE(capture::atomic_write(root / left.session_id / track, ""));
    // A stray file named like a session is listed, but can never be discarded.
    ASSERT_TRUE(capture::atomic_write(root / "session-2-0", "stray"));

    Start start;
    auto harness = launch(start);
    ASSERT_TRUE(harness.has_value()) << harness.error().message;
    auto handle = (*harness)->handle();
    auto runtime = handle.state<capture::CaptureRuntime>();
    ASSERT_TRUE(runtime);
    const auto snapshot = runtime->snapshot_record();
    // Two entries, the interrupted session and the stray file, while the blocker count below is 1:
    // being listed and holding up a backup are separate questions.
    ASSERT_EQ(snapshot.recovery_sessions.size(), 2u);
    EXPECT_EQ(snapshot.recovery_sessions[1].error->code, "recovery_interrupted");
    // A backup waits for the interrupted recording only: the stray file would hold it for ever.
    auto backups = handle.state<orvel::backup_runtime::BackupRuntime>();
    ASSERT_TRUE(backups);
    EXPECT_EQ(backups->native_blockers(handle)["ulko_sessions"], 1);

    // The gate is blocked only now, after a normal start. This works because the runtime was given
    // the same Admission object and not a copy of its state.
    ASSERT_TRUE(start.gate->block().has_value());
    auto refused = runtime->discard_session(left.session_id);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, "maintenance_active");
    start.gate->unblock();
    // The same call succeeds once the gate is open, which also shows that the refused one left the
    // session in place.
    ASSERT_TRUE(runtime->discard_session(left.session_id).has_value());
    EXPECT_FALSE(std::filesystem::exists(root / left.session_id));
    // Discarding passes through the gate as a writer. A writer still counted afterwards would mean
    // that the discard had not given its place back.
    EXPECT_EQ(start.gate->writers(), 0u);
    EXPECT_EQ(backups->native_blockers(handle)["ulko_sessions"], 0);
    // The application is torn down before the variable and the directory go, so nothing in it
    // still uses the folder while it is being removed.
    harness->reset();
    ::unsetenv("XDG_DATA_HOME");
    std::filesystem::remove_all(dir);
}

TEST(Setup, HeldStartBringsUpOnlyTheAppLockAndShowsMain) {
    auto recorder = std::make_shared<Recorder>();
    Start start;
    start.hint = 7;
    // Blocking the gate before launch is what turns this into a held start; the hint alone does
    // not, as the normal start above has one too.
    ASSERT_TRUE(start.gate->block().has_value());
    auto harness = launch(start, recorder);
    ASSERT_TRUE(harness.has_value()) << harness.error().message;
    auto handle = (*harness)->handle();
    EXPECT_EQ(recorder->spawns, 0);
    // The hint is applied on a held start as well, although no service is started that would use
    // it yet.
    EXPECT_EQ(orvel::generation(handle), 7u);
    EXPECT_TRUE(handle.has_state<orvel::backup_runtime::BackupRuntime>());
    EXPECT_TRUE(handle.has_state<orvel::app_lock::AppLockController>());
    EXPECT_FALSE(handle.has_state<orvel::CompanionImportState>());
    EXPECT_FALSE(handle.has_state<orvel::presence_turn::PresenceTurnController>());
    EXPECT_FALSE(handle.has_state<orvel::desktop_companion::DesktopCompanionController>());
    EXPECT_FALSE(handle.has_state<orvel::capture::CaptureRuntime>());
    EXPECT_FALSE(handle.has_state<app::OrvelTrayMenu>());
    // The menu state being absent and the tray showing nothing are checked separately, because the
    // state can exist without a shown tray, as the failed icon case below demonstrates.
    EXPECT_FALSE(plugins::shown_tray_menu(handle).has_value());
    auto main = (*harness)->window("main");
    EXPECT_TRUE(main->visible);
    // Setup shows main itself here, since no service is starting whose supervisor would do it. It
    // is not focused yet, so the focus checked further down can only come from the reopen.
    EXPECT_FALSE(main->focused);

    // A reopen still shows and focuses main; the missing controller's error is discarded.
    // (The headless harness records run events without a handler: play the callback.)
    (void)handle.post_and_wait([handle]() mutable {
        app::on_run_event(handle, shell::RunEvent{shell::RunEvent::Kind::Reopen});
    });
    EXPECT_TRUE((*harness)->window("main")->focused);

    // Without the companion controller, closing main ends the application.
    EXPECT_FALSE((*harness)->request_close("main"));
    (*harness)->settle();
    // Read after settle, because the exit that follows the close may still be queued when
    // request_close returns.
    EXPECT_EQ((*harness)->exit_code(), 0);
}

TEST(Setup, AppLockStartsLockedWhenEnabledOrUnreadable) {
    // The third case holds an error instead of settings: when they cannot be read, the application
    // has to start locked, the same as when the lock is enabled.
    struct Case {
        std::expected<orvel::app_lock::AppLockSettings, std::string> settings;
        bool locked;
    };
    const Case cases[] = {
        {orvel::app_lock::AppLockSettings{1, false, 5}, false},
        {orvel::app_lock::AppLockSettings{1, true, 5}, true},
        {std::unexpected(std::string("app_lock_storage_unavailable")), true},
    };
    for (const auto& c : cases) {
        Start start;
        start.lock_settings = c.settings;
        auto harness = launch(start);
        ASSERT_TRUE(harness.has_value());
        auto lock = (*harness)->handle().state<orvel::app_lock::AppLockController>();
        EXPECT_EQ(lock->is_locked(), c.locked);
        EXPECT_TRUE(lock->is_supported());
    }
}

TEST(Setup, EachFatalStepEndsTheStartWithItsText) {
    struct Case {
        Start start;
        std::string text;
    };
    // The four elements are default constructed one by one, so every start gets a gate of its own
    // and its single error is the one thing that sets it apart.
    std::vector<Case> cases(4);
    cases[0].start.backup_error = "operation_busy";
    cases[0].text = "operation_busy";
    cases[1].start.companion_error = "Orvel-Ressourcen fehlen.";
    cases[1].text = "Orvel-Ressourcen fehlen.";
    cases[2].start.spawn_error = "sidecar_exit_unproven";
    cases[2].text = "sidecar_exit_unproven";
    // Three bytes are too few even for the eight-byte PNG signature, so decoding the icon must
    // fail.
    cases[3].start.tray_icon = std::vector<std::uint8_t>{1, 2, 3};
    cases[3].text = "PNG";
    for (const auto& c : cases) {
        auto recorder = std::make_shared<Recorder>();
        auto harness = launch(c.start, recorder);
        ASSERT_FALSE(harness.has_value()) << c.text;
        // A substring search and not an equality check, because the tray case names just a part of
        // its message.
        EXPECT_NE(harness.error().message.find(c.text), std::string::npos)
            << harness.error().message;
        // For the icon case the zero also fixes an order: the tray is built before the service
        // starts, so a tray failure leaves no running service behind.
        if (c.text != "sidecar_exit_unproven") {
            EXPECT_EQ(recorder->spawns, 0) << c.text;
        }
    }
}

TEST(Setup, ASecondInstanceFailsOnTheBackupControlLockBeforeAnythingOfItsOwn) {
    char pattern[] = "/tmp/orvel-app-lock-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path root(pattern);
    ::setenv("HOME", pattern, 1);
    ::setenv("QEL_DATA_DIR", (root / "data" / "Orvel").c_str(), 1);
    Start start;
    // The real runtime is needed here, since the stub takes no lock on disk and would let a second
    // instance through.
    start.real_backup_runtime = true;
    auto first_spawns = std::make_shared<Recorder>();
    auto first = launch(start, first_spawns);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    EXPECT_EQ(first_spawns->spawns, 1);
    EXPECT_TRUE(std::filesystem::is_directory(root / "data" / "Orvel"));
    // The lock file is kept in a folder beside the data folder and not inside it:
    // data/.Orvel-backup-control next to data/Orvel.
    EXPECT_TRUE(std::filesystem::exists(root / "data" / ".Orvel-backup-control" / "control.lock"));

    auto second_spawns = std::make_shared<Recorder>();
    // Both instances live in this one process, so the lock has to exclude a second open in the
    // same process too, not only one from another process.
    auto second = launch(start, second_spawns);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message, "operation_busy");
    // Opening the backup runtime comes before the service in the setup, so an instance that loses
    // the lock never gets as far as a spawn.
    EXPECT_EQ(second_spawns->spawns, 0);

    first->reset();  // the lock goes with the first instance
    auto third = launch(start, std::make_shared<Recorder>());
    EXPECT_TRUE(third.has_value());
    third->reset();
    std::filesystem::remove_all(root);
}

// The real import state behind the setup hook: the shipped companions go into the data root at the
// first start, the next start finds them in place, and the service gets the folders it resolved.
TEST(Setup, TheFirstStartInstallsTheShippedCompanionsAndTheNextFindsThemInstalled) {
    const std::filesystem::path root = orvel_test::make_temp("orvel-app-shipped");
    ASSERT_FALSE(root.empty());
    // The environment goes back as it was for whatever runs after this case in the process.
    struct Restore {
        // An empty optional means the variable was not set, which differs from being set to an
        // empty string: the first is unset again, the second is put back.
        std::optional<std::string> home, data;
        Restore() {
            if (const char* v = std::getenv("HOME")) home = v;
            if (const char* v = std::getenv("QEL_DATA_DIR")) data = v;
        }
        // Runs on every way out of the test, including the early return of a failed ASSERT, so the
        // changed paths do not reach the cases that follow.
        ~Restore() {
            home ? (void)::setenv("HOME", home->c_str(), 1) : (void)::unsetenv("HOME");
            data ? (void)::setenv("QEL_DATA_DIR", data->c_str(), 1)
                 : (void)::unsetenv("QEL_DATA_DIR");
        }
    } restore;
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("QEL_DATA_DIR", (root / "data").c_str(), 1);
    // The parent folder is passed because the packages are looked for in a bundled-companions
    // folder below the resource directory, the layout the broken tree further down copies.
    const std::filesystem::path resources =
        std::filesystem::path(SHIPPED_COMPANIONS_DIR).parent_path();
    // Runs one start with the real import state in place of the stub; the other services stay
    // stubs. The lambda holds its own copy of the path, so it remains valid after start_once
    // returns.
    auto start_once = [&](std::filesystem::path resource_dir) {
        Start start;
        auto services = services_for(start, std::make_shared<Recorder>());
        services.companion_import_state = orvel::companion_import_state;
        services.resource_dir = [resource_dir] { return std::optional(resource_dir); };
        return launch(start, std::make_shared<Recorder>(), &services);
    };
    const std::filesystem::path shipped = root / "data" / "bundled-companions";
    // Write times of the pointer files after the first start, in the order of shipped_packages().
    // The second start is compared with them by position.
    std::vector<std::filesystem::file_time_type> first_pointers;
    {
        // The surrounding block ends this application before the next start begins, so the second
        // one works from what is on disk and not from state in memory.
        auto harness = start_once(resources);
        ASSERT_TRUE(harness.has_value()) << harness.error().message;
        auto state = (*harness)->handle().state<orvel::CompanionImportState>();
        ASSERT_TRUE(state);
        EXPECT_EQ(state->data_root(), root / "data");
        EXPECT_EQ(state->shipped_store(), shipped);
        // The folders are read again through the supervisor's host, the side that passes them to
        // the service, so that it and the import state cannot disagree.
        auto dirs = orvel::supervisor_host((*harness)->handle())->companion_dirs();
        EXPECT_EQ(dirs.data_root, root / "data");
        EXPECT_EQ(dirs.shipped_store, shipped);
        EXPECT_TRUE(std::filesystem::is_directory(root / "data" / "companions" / ".import-tmp"));
        for (const auto& row : companion_install::shipped_packages()) {
            const auto pointer =
                shipped / "companions" / std::string(row.companion_id) / "current.json";
            ASSERT_TRUE(std::filesystem::is_regular_file(pointer)) << row.file_name;
            first_pointers.push_back(std::filesystem::last_write_time(pointer));
        }
    }
    {
        auto harness = start_once(resources);
        ASSERT_TRUE(harness.has_value()) << harness.error().message;
        std::size_t i = 0;
        for (const auto& row : companion_install::shipped_packages()) {
            const auto pointer =
                shipped / "companions" / std::string(row.companion_id) / "current.json";
            // An unchanged write time means the pointer was not written again. The index is sound
            // because both loops walk the same package table in the same order.
            EXPECT_EQ(std::filesystem::last_write_time(pointer), first_pointers[i++])
                << row.file_name;
        }
    }
    // A start whose shipped files are not the ones this build made goes on without them.
    const std::filesystem::path broken = root / "broken";
    // The files keep their expected names and only the content differs, so they are found and must
    // be turned down by what is in them.
    std::filesystem::create_directories(broken / "bundled-companions");
    for (const auto& row : companion_install::shipped_packages())
        std::ofstream(broken / "bundled-companions" / std::string(row.file_name))
            << "not a package";
    (void)companion_install::make_directories_writable(shipped);
    // Deleting an entry needs write permission on its directory, hence the call before this one.
    // The store is emptied so that the next start cannot pass on packages left by the earlier
    // ones.
    std::filesystem::remove_all(shipped);
    {
        auto harness = start_once(broken);
        ASSERT_TRUE(harness.has_value()) << harness.error().message;
        // The import state is still there although no shipped package went in: a bad package costs
        // its companion, not the start.
        EXPECT_TRUE((*harness)->handle().has_state<orvel::CompanionImportState>());
        for (const auto& row : companion_install::shipped_packages())
            EXPECT_FALSE(
                std::filesystem::exists(shipped / "companions" / std::string(row.companion_id)));
    }
    ::setenv("QEL_DATA_DIR", "relative/data", 1);
    // Unlike bad packages, a relative data path is fatal and ends the start with its own message.
    auto failed = start_once(resources);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "Orvel-Datenpfad muss absolut sein.");
    std::error_code ec;
    (void)companion_install::make_directories_writable(root);
    std::filesystem::remove_all(root, ec);
}

TEST(Setup, InitializeAfterRestoreAddsWhatAHeldStartSkippedOnce) {
    auto recorder = std::make_shared<Recorder>();
    Start start;
    ASSERT_TRUE(start.gate->block().has_value());
    auto harness = launch(start, recorder);
    ASSERT_TRUE(harness.has_value());
    auto handle = (*harness)->handle();

    // Called from the resumed restore's pool thread.
    auto first = handle.blocking([handle] { return app::initialize_after_restore(handle); }).get();
    // The gate is still blocked at this point and is never opened in this test, so the added
    // states do not depend on it being open.
    ASSERT_TRUE(first.has_value()) << first.error();
    // These pointers are kept to compare identity later: the second call must find the same
    // objects and not replace them with equal ones.
    const auto companions = handle.state<orvel::CompanionImportState>();
    const auto capture = handle.state<orvel::capture::CaptureRuntime>();
    const auto tray = handle.state<app::OrvelTrayMenu>();
    ASSERT_TRUE(companions && capture && tray);
    EXPECT_TRUE(handle.has_state<orvel::presence_turn::PresenceTurnController>());
    EXPECT_TRUE(handle.has_state<orvel::desktop_companion::DesktopCompanionController>());
    EXPECT_TRUE(plugins::shown_tray_menu(handle).has_value());
    // The states are added without a spawn; starting the service is not part of this call.
    EXPECT_EQ(recorder->spawns, 0);

    // A repeated call must succeed and change nothing, since the states it would add are already
    // there.
    auto second = handle.blocking([handle] { return app::initialize_after_restore(handle); }).get();
    EXPECT_TRUE(second.has_value());
    EXPECT_EQ(handle.state<orvel::CompanionImportState>(), companions);
    EXPECT_EQ(handle.state<orvel::capture::CaptureRuntime>(), capture);
    EXPECT_EQ(handle.state<app::OrvelTrayMenu>(), tray);
}

TEST(Setup, InitializeAfterRestoreReportsAFailedTrayOnceAndThenGoesOnWithout) {
    Start start;
    ASSERT_TRUE(start.gate->block().has_value());
    // The bad icon does not stop the launch, because a held start builds no tray. It first matters
    // in initialize_after_restore.
    start.tray_icon = std::vector<std::uint8_t>{0, 1};
    auto harness = launch(start);
    ASSERT_TRUE(harness.has_value());
    auto handle = (*harness)->handle();
    EXPECT_EQ(app::initialize_after_restore(handle).error(), "native_initialization_failed");
    EXPECT_TRUE(handle.has_state<app::OrvelTrayMenu>());  // the handles came before the icon
    // The menu handles from the failed try are already managed, so the second call leaves the tray
    // alone and succeeds even though the icon is as bad as before. The price is that no tray is
    // shown, which the next line checks.
    EXPECT_TRUE(app::initialize_after_restore(handle).has_value());
    EXPECT_FALSE(plugins::shown_tray_menu(handle).has_value());
}

TEST(Setup, InitializeAfterRestorePassesTheCompanionStoreErrorOn) {
    Start start;
    ASSERT_TRUE(start.gate->block().has_value());
    start.companion_error = "storage_unavailable";
    auto harness = launch(start);
    ASSERT_TRUE(harness.has_value());
    EXPECT_EQ(app::initialize_after_restore((*harness)->handle()).error(), "storage_unavailable");
    // The companion store comes before the capture runtime, so its failure leaves the later states
    // unmade.
    EXPECT_FALSE((*harness)->handle().has_state<orvel::capture::CaptureRuntime>());
}

TEST(Setup, ShowAndFocusWithoutAMainWindowSaysSo) {
    Start start;
    start.with_main = false;
    ASSERT_TRUE(start.gate->block().has_value());
    auto harness = launch(start);
    // A held start shows main by itself, yet it still comes up when there is no window to show;
    // the lack is reported only when the function is called directly.
    ASSERT_TRUE(harness.has_value());
    EXPECT_EQ(app::show_and_focus_main_window((*harness)->handle()).error(),
              "Main-Fenster ist nicht verfügbar.");
}

// ---- Run events --------------------------------------------------------------------------------

TEST(RunEvents, FinalExitWithoutAChildStillRaisesTheGenerationAndClearsTheHandle) {
    Start start;
    start.hint = 3;
    auto harness = launch(start);
    ASSERT_TRUE(harness.has_value());
    auto handle = (*harness)->handle();
    auto sidecar = handle.state<orvel::SidecarState>();
    (void)handle.post_and_wait([handle]() mutable {
        app::on_run_event(handle, shell::RunEvent{shell::RunEvent::Kind::Exit, 0});
    });
    // The spawn stub does not move the counter, so it still stands at the hint of 3 when the exit
    // arrives, and the exit raises it to 4.
    EXPECT_EQ(sidecar->generation.load(), 4u);
    EXPECT_EQ(sidecar->handle.generation, 4u);
    EXPECT_TRUE(sidecar->handle.empty());
}

// ---- Tray --------------------------------------------------------------------------------------

TEST(Tray, ShowsSevenItemsInMenuOrderWithEnglishLabelsAndHandlesInTheirOrder) {
    auto harness = launch(Start{});
    ASSERT_TRUE(harness.has_value());
    auto handle = (*harness)->handle();
    auto shown = plugins::shown_tray_menu(handle);
    ASSERT_TRUE(shown.has_value()) << shown.error().message;
    using Item = plugins::TrayHost::ShownItem;
    // The whole menu is compared, so order, ids and labels are fixed together. The labels are
    // English until the front end sends others.
    EXPECT_EQ(*shown,
              (std::vector<Item>{
                  {"show", "Show Orvel"},
                  {"desktop_mode_off", "Desktop Companion: Off"},
                  {"desktop_mode_when_hidden", "Desktop Companion: When main window is hidden"},
                  {"desktop_mode_always", "Desktop Companion: Always visible"},
                  {"rec_start", "Start recording"},
                  {"rec_stop", "Stop recording"},
                  {"quit", "Quit"},
              }));
    auto menu = handle.state<app::OrvelTrayMenu>();
    ASSERT_TRUE(menu);
    // The members are looked up by name, so two of them bound to each other's items would be
    // noticed here. Their order differs from the menu's: rec_start comes second here and fifth in
    // the menu.
    EXPECT_EQ(
        (std::vector<std::string>{menu->show.id(), menu->rec_start.id(), menu->rec_stop.id(),
                                  menu->desktop_mode_off.id(), menu->desktop_mode_when_hidden.id(),
                                  menu->desktop_mode_always.id(), menu->quit.id()}),
        (std::vector<std::string>{"show", "rec_start", "rec_stop", "desktop_mode_off",
                                  "desktop_mode_when_hidden", "desktop_mode_always", "quit"}));
}

TEST(Tray, IconIsA44PixelRgbaPngWithoutInterlace) {
    auto png = app::tray_icon_png();
    auto image = plugins::decode_tray_png(png);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->width, 44u);
    EXPECT_EQ(image->height, 44u);
    // The offsets follow from the PNG layout: 8 bytes of signature, 4 of chunk length and 4 of
    // chunk type put the header data at 16. Width takes 16 to 19, height 20 to 23, then come depth
    // at 24, colour type at 25, compression, filter, and interlace at 28.
    EXPECT_EQ(png[24], 8);  // bit depth
    EXPECT_EQ(png[25], 6);  // colour type RGBA
    EXPECT_EQ(png[28], 0);  // no interlace
    const std::string bytes(png.begin(), png.end());
    // Chunk types are stored as plain ASCII, so searching the raw bytes is enough to show that the
    // colour space and the pixel size are given.
    EXPECT_NE(bytes.find("sRGB"), std::string::npos);
    EXPECT_NE(bytes.find("pHYs"), std::string::npos);
}

TEST(Tray, ModeItemsEachAskMainOnceAndStopReportsThroughTheUlkoStatus) {
    auto harness = launch(Start{});
    ASSERT_TRUE(harness.has_value());
    auto handle = (*harness)->handle();
    for (auto id : {"desktop_mode_off", "desktop_mode_when_hidden", "desktop_mode_always",
                    "rec_stop", "no_such_item"}) {
        // The unknown id is accepted too: activating it reports success and has no effect, as the
        // event counts below confirm.
        ASSERT_TRUE(plugins::activate_tray_item(handle, id).has_value()) << id;
    }
    (*harness)->settle();
    // Three events for five activations: the mode items send a request to main, while rec_stop and
    // the unknown id add nothing to this list.
    EXPECT_EQ(events_named(**harness, app::kModeRequestedEvent),
              (std::vector<std::string>{R"(main {"mode":"off"})", R"(main {"mode":"when_hidden"})",
                                        R"(main {"mode":"always"})"}));
    auto status = events_named(**harness, orvel::capture::kUlkoStatusEvent);
    ASSERT_EQ(status.size(), 1u);
    // With no recording running, the stop has nothing to end and is reported as a status with an
    // error code, not as a failure of the menu click.
    EXPECT_NE(status[0].find(R"("code":"not_recording")"), std::string::npos) << status[0];
    EXPECT_FALSE((*harness)->window("main")->visible);  // no item but "show" shows it

    ASSERT_TRUE(plugins::activate_tray_item(handle, "show").has_value());
    (*harness)->settle();
    EXPECT_TRUE((*harness)->window("main")->visible);
    EXPECT_TRUE((*harness)->window("main")->focused);
}

TEST(Tray, StartRecordingWithoutAReadyServiceReportsSidecarUnavailable) {
    auto harness = launch(Start{});
    ASSERT_TRUE(harness.has_value());
    ASSERT_TRUE(plugins::activate_tray_item((*harness)->handle(), "rec_start").has_value());
    (*harness)->settle();
    // The spawn stub returned a generation but no service ever became ready, so the click is
    // accepted and the reason arrives in the status event.
    auto status = events_named(**harness, orvel::capture::kUlkoStatusEvent);
    ASSERT_EQ(status.size(), 1u);
    EXPECT_NE(status[0].find(R"("code":"sidecar_unavailable")"), std::string::npos) << status[0];
}

TEST(UlkoCommands, AnswerTheMainWindowOnlyAndReportThroughTheStatus) {
    auto harness = launch(Start{});
    ASSERT_TRUE(harness.has_value());
    auto foreign = (*harness)->invoke("desktop-companion", "orvel_ulko_stop");
    // The access list stops it before the command's own check.
    ASSERT_FALSE(foreign.has_value());
    EXPECT_EQ(foreign.error(), "command `orvel_ulko_stop` is not allowed by the access list");
    for (const char* command : {"orvel_ulko_status", "orvel_ulko_start"}) {
        auto answer = (*harness)->invoke("main", command);
        ASSERT_TRUE(answer.has_value()) << command;
        // The call itself succeeds and the trouble is in the answer's error field, so a caller has
        // to look there. A refused call, as from the other window above, has no answer at all.
        EXPECT_EQ((*answer)["error"]["code"], "sidecar_unavailable") << command;
    }
    auto stop = (*harness)->invoke("main", "orvel_ulko_stop");
    ASSERT_TRUE(stop.has_value());
    EXPECT_EQ((*stop)["error"]["code"], "not_recording");
    // A slash would make the id more than one path component, so it cannot name a session folder.
    // This is refused as an error of the call and not reported in a status.
    auto retry = (*harness)->invoke("main", "orvel_ulko_retry_session", {{"sessionId", "x/y"}});
    ASSERT_FALSE(retry.has_value());
    EXPECT_EQ(retry.error()["code"], "recovery_session_invalid");
}

TEST(Tray, QuitEndsWithCodeZeroThroughTheFinalExit) {
    Start start;
    start.hint = 5;
    auto harness = launch(start);
    ASSERT_TRUE(harness.has_value());
    auto handle = (*harness)->handle();
    auto sidecar = handle.state<orvel::SidecarState>();
    ASSERT_TRUE(plugins::activate_tray_item(handle, "quit").has_value());
    (*harness)->settle();
    EXPECT_EQ((*harness)->exit_code(), 0);
    auto events = (*harness)->run_events();
    ASSERT_FALSE(events.empty());
    // Exit has to be the last event of the run, because the next step replays exactly this one.
    EXPECT_EQ(events.back().kind, shell::RunEvent::Kind::Exit);
    // The shell hands that final exit to on_run_event, which kills the service.
    app::on_run_event(handle, events.back());
    // From the hint of 5 to 6, the same single step as for a final exit without the tray.
    EXPECT_EQ(sidecar->generation.load(), 6u);
}

TEST(Tray, LabelsFromTheFrontEndChangeInPlace) {
    auto harness = launch(Start{});
    ASSERT_TRUE(harness.has_value());
    auto handle = (*harness)->handle();
    // The keys are the front end's names, such as recordStart, which differ from the menu ids such
    // as rec_start; the command maps one to the other.
    Json labels = {{"show", "Orvel zeigen"},
                   {"recordStart", "Aufnahme starten"},
                   {"recordStop", "Aufnahme stoppen"},
                   {"desktopModeOff", "Desktop-Companion: Aus"},
                   {"desktopModeWhenHidden", "Desktop-Companion: Wenn verborgen"},
                   {"desktopModeAlways", "Desktop-Companion: Immer"},
                   {"quit", "Beenden"}};
    auto answer =
        (*harness)->invoke("main", "orvel_set_tray_labels", {{"locale", "de"}, {"labels", labels}});
    ASSERT_TRUE(answer.has_value()) << answer.error().dump();
    EXPECT_EQ(*answer, nullptr);
    auto shown = plugins::shown_tray_menu(handle);
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->front().id, "show");
    EXPECT_EQ(shown->front().label, "Orvel zeigen");
    EXPECT_EQ(shown->back().label, "Beenden");
    // Index 4 because the show item and the three mode items come first.
    EXPECT_EQ(shown->at(4).label, "Aufnahme starten");
    // No companion window exists here: the locale event fails and is ignored.

    // Refusals change nothing.
    const app::OrvelTrayMenu& menu = *handle.state<app::OrvelTrayMenu>();
    // Seven valid labels; each refusal below changes one argument or one label, so the expected
    // message can have only one cause.
    orvel::command_dispatcher::TrayLabelSnapshot snapshot{"A", "B", "C", "D", "E", "F", "G"};
    EXPECT_EQ(app::set_tray_labels(handle, "desktop-companion", "de", snapshot).error(),
              "Fenster 'desktop-companion' darf diesen Orvel-Befehl nicht ausführen.");
    EXPECT_EQ(app::set_tray_labels(handle, "main", "fr", snapshot).error(),
              "Ungültige UI-Locale für native Labels.");
    // In turn: a leading space, a trailing space, empty, 97 characters against a limit of 96, the
    // control character U+007F, the control character U+0085 in UTF-8, and a byte that is not
    // valid UTF-8.
    for (std::string bad :
         {std::string(" A"), std::string("A "), std::string(""), std::string(97, 'x'),
          std::string("A\x7f"), std::string("A\xc2\x85"), std::string("\xff")}) {
        auto broken = snapshot;
        // Only the last label is spoiled, so the check has to cover the whole snapshot and one bad
        // label refuses all seven.
        broken.quit = bad;
        EXPECT_EQ(app::set_tray_labels(handle, "main", "en", broken).error(),
                  "Unvollständiger oder ungültiger nativer Label-Snapshot.");
    }
    auto ninety_six = snapshot;
    ninety_six.quit.clear();
    // The limit counts characters and not bytes: 96 two-byte letters pass, while 97 plain ones
    // were refused above.
    for (int i = 0; i < 96; ++i) ninety_six.quit += "\xc3\xa4";  // 96 scalar values, 192 bytes
    EXPECT_TRUE(app::set_tray_labels(handle, "main", "en", ninety_six).has_value());
    // Read through the menu object fetched before the call, so the text was changed on the
    // existing items and no new menu was put in their place.
    EXPECT_EQ(menu.show.text(), "A");
}

// ---- Companion assets --------------------------------------------------------------------------

TEST(CompanionScheme, TwentyRequestsAreAnsweredIndependently) {
    std::mutex mutex;
    std::condition_variable released_cv;
    bool released = false;
    auto recorder = std::make_shared<Recorder>();
    auto services = services_for(Start{}, recorder);
    // The lambda refers to the mutex, the condition variable and the flag by reference. They are
    // declared before the harness and so are destroyed after it. It sends the request's address
    // back as the body, which lets a mixed-up answer be noticed.
    services.companion_asset_response = [&](const shell::AppHandle&,
                                            const shell::SchemeRequest& request) {
        if (request.uri.ends_with("/slow")) {
            std::unique_lock lock(mutex);
            // Waiting with a predicate also covers a release that happens before this thread gets
            // here, and ignores spurious wake-ups.
            released_cv.wait(lock, [&] { return released; });
        }
        return shell::SchemeResponse{
            200,
            {{"Content-Type", "text/plain"}},
            std::vector<std::uint8_t>(request.uri.begin(), request.uri.end())};
    };
    auto harness = launch(Start{}, recorder, &services);
    ASSERT_TRUE(harness.has_value());
    Harness& h = **harness;

    // launch::async forces a thread of its own; a deferred task would not run until get() and the
    // slow request would never be pending next to the others.
    auto slow = std::async(std::launch::async, [&h] {
        return h.scheme_request("orvel-companion",
                                {"GET", "orvel-companion://localhost/slow", {}, {}, "main"});
    });
    std::vector<std::future<shell::SchemeResponse>> fast;
    for (int i = 0; i < 19; ++i) {
        // The index is copied into the task, because the loop changes it while earlier tasks may
        // still be starting.
        fast.push_back(std::async(std::launch::async, [&h, i] {
            return h.scheme_request(
                "orvel-companion",
                {"GET", "orvel-companion://localhost/a" + std::to_string(i), {}, {}, "main"});
        }));
    }
    for (int i = 0; i < 19; ++i) {
        // These answers are collected before the slow request is released, so if it held up the
        // others this loop would not get past them.
        auto response = fast[static_cast<std::size_t>(i)].get();
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(std::string(response.body.begin(), response.body.end()),
                  "orvel-companion://localhost/a" + std::to_string(i));
    }
    // A wait of zero only asks for the state: timeout means that the slow request is still open
    // after the 19 others were answered.
    EXPECT_EQ(slow.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    {
        // The flag changes under the mutex so that the waiting thread cannot miss it between
        // testing the predicate and going to sleep.
        std::lock_guard lock(mutex);
        released = true;
    }
    released_cv.notify_all();
    EXPECT_EQ(slow.get().status, 200);
}

TEST(CompanionScheme, WithoutAStoreTheAnswerIsAnErrorStatus) {
    Start start;
    // A held start leaves out the companion import state, so the scheme handler is registered but
    // has no store to read from.
    ASSERT_TRUE(start.gate->block().has_value());
    auto harness = launch(start);
    ASSERT_TRUE(harness.has_value());
    auto response = (*harness)->scheme_request(
        "orvel-companion",
        {"GET",
         "orvel-companion://9ae5445e-2e85-43fd-a766-13ad05846967/presentation/card.webp",
         {},
         {},
         "main"});
    // The request still gets a proper response, with the HTTP status for a service that is
    // unavailable, and not a missing file's 404.
    EXPECT_EQ(response.status, 503);
}

}  // namespace
