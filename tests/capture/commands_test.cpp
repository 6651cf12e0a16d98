// The Ulko commands of the main window behind the real bridge: the contract from the stand-in
// local service, consent, the model, a recording from a synthetic sound source with the stand-in
// speech program, the writer gate, and the tray's start.
#include "orvel/capture/commands.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "orvel/capture/audio.hpp"
#include "orvel/command_dispatcher/command_dispatcher.hpp"
#include "support.hpp"

namespace {

using namespace capture_test;
using capture::TaskPhase;
namespace cd = orvel::command_dispatcher;
namespace shell = orvel::shell;
using shell::Json;

// Mono samples at 48 kHz and amplitude 0.4, as the raw bytes a SampleBuffer carries. Two such
// tones together stay below full scale, so the mix is not clipped.
std::vector<std::uint8_t> tone(double frequency, std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i)
        samples[i] =
            0.4f * static_cast<float>(std::sin(2 * std::numbers::pi * frequency * i / 48000.0));
    std::vector<std::uint8_t> bytes(count * 4);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

// A sound source that plays half a second of a tone on each side as soon as it starts.
class ToneStream final : public capture::CaptureStream {
public:
    ToneStream(capture::SampleHandler system, capture::SampleHandler microphone)
        : system_(std::move(system)), microphone_(std::move(microphone)) {}
    // Returns at once and delivers from a thread of its own, so the handlers run on a thread other
    // than the one that called start. Both sides carry the same time, 100 s (10^11 at a scale of
    // 10^9), which leaves no offset between the tracks. 24000 samples are the half second.
    std::expected<void, capture::UlkoError> start() override {
        player_ = std::thread([this] {
            const auto a = tone(440, 24'000);
            const auto b = tone(1000, 24'000);
            const capture::MediaTime at{100'000'000'000, 1'000'000'000, true};
            system_(capture::SampleBuffer{capture::OutputKind::audio, true, 1, a, at});
            microphone_(capture::SampleBuffer{capture::OutputKind::microphone, true, 1, b, at});
            played_ = true;
        });
        return {};
    }
    // Waits for the player, so no handler is called after stop has returned and both tones are
    // delivered in full, even if the stop comes right after the start. A second call finds nothing
    // to join and does nothing.
    std::expected<void, capture::UlkoError> stop() override {
        if (player_.joinable()) player_.join();
        return {};
    }
    // Covers a stream dropped without a stop: the thread uses this object, and destroying a
    // joinable std::thread ends the program.
    ~ToneStream() override {
        if (player_.joinable()) player_.join();
    }
    std::atomic<bool> played_{false};

private:
    capture::SampleHandler system_, microphone_;
    std::thread player_;
};

// Passes both handlers on to the stream and leaves the failure handler unused, so this source does
// not report a failure in mid-recording.
class ToneBackend final : public capture::CaptureBackend {
public:
    std::expected<std::unique_ptr<capture::CaptureStream>, capture::UlkoError> open(
        capture::SampleHandler system, capture::SampleHandler microphone,
        capture::FailureHandler) override {
        return std::make_unique<ToneStream>(std::move(system), std::move(microphone));
    }
};

// The stand-in local service as a child, with its contract below `scratch`.
class StandinService {
public:
    // Writes the contract first, because the child is told its path in the environment, then
    // starts node and blocks until the child has printed its port on standard error.
    StandinService(const fs::path& scratch, const Json& contract) {
        const fs::path config = scratch / "ulko-config.json";
        write_file(config, contract.dump());
        int out[2];
        // Close-on-exec keeps both pipe ends out of the child. The copy that dup2 puts on
        // descriptor 2 does not inherit the flag, so the child holds the write end as its standard
        // error and nowhere else.
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        const std::string script = std::string(STANDIN_DIR) + "/standin.mjs";
        // The child gets these variables and nothing else from the test's environment, so settings
        // of the machine do not leak in. Port 0 asks for a free port, which is why the real one
        // has to be read back.
        std::vector<std::string> env_text = {
            "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
            "ORVEL_STANDIN_PORT=0", "ORVEL_STANDIN_TOKEN=" + token,
            "QEL_DATA_DIR=" + (scratch / "service").string(),
            "ORVEL_STANDIN_SCENARIO=ulko-config=" + config.string()};
        // These pointers lead into the strings of env_text, which must not be changed or destroyed
        // before the spawn. The null pointer ends the list.
        std::vector<char*> env;
        for (auto& e : env_text) env.push_back(e.data());
        env.push_back(nullptr);
        std::string node = "node";
        std::vector<char*> argv{node.data(), const_cast<char*>(script.c_str()), nullptr};
        EXPECT_EQ(::posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), env.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // "[standin] listening on 127.0.0.1:PORT"
        std::string seen;
        char buf[256];
        const std::string mark = "listening on 127.0.0.1:";
        // Waits for the space behind the port as well, since a read may end in the middle of the
        // number: "41" now and "873 " with the next read would otherwise give port 41.
        while (seen.find(mark) == std::string::npos ||
               seen.find(' ', seen.find(mark) + mark.size()) == std::string::npos) {
            const ssize_t got = ::read(out[0], buf, sizeof buf);
            // The parent has closed its own write end, so a child that dies early shows up here as
            // end of file instead of a test that hangs. The port then stays 0 and the check below
            // prints what was seen.
            if (got <= 0) break;
            seen.append(buf, static_cast<std::size_t>(got));
        }
        ::close(out[0]);
        const auto at = seen.find(mark);
        EXPECT_NE(at, std::string::npos) << seen;
        if (at != std::string::npos)
            port = static_cast<std::uint16_t>(std::stoi(seen.substr(at + mark.size())));
    }
    ~StandinService() {
        // The guard matters: kill with -1 would signal every process the user may signal. Waiting
        // afterwards reaps the child and makes sure it is gone before the scratch folder it works
        // in.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    std::string token = "service-token";
    std::uint16_t port = 0;

private:
    pid_t pid_ = -1;
};

// The order of the members counts. The service is started while the members are being built and
// calls contract_json, which reads w and service_data, so both must stand before it. Destruction
// runs backwards: the harness goes before the service, and the world with its folders goes last.
struct App {
    World w;
    fs::path service_data = w.scratch.path() / "service";
    std::shared_ptr<orvel::backup_runtime::Admission> gate =
        orvel::backup_runtime::Admission::create();
    StandinService service{w.scratch.path(), contract_json()};
    std::unique_ptr<shell::headless::Harness> h;
    std::shared_ptr<capture::CaptureRuntime> runtime;

    // What the service answers as its contract. The data folder is the same one from which the
    // runtime options build the consent file, so both sides agree on where consent is kept.
    Json contract_json() const {
        return Json{{"schema_version", 1},
                    {"data_dir", service_data.string()},
                    {"model_dir", w.model.parent_path().string()},
                    {"vault_path", w.vault.string()},
                    {"inbox_path", w.inbox.string()},
                    {"product_name", "Orvel"}};
    }

    // The model file is written before anything looks for it. Its content, "tones", is five bytes
    // long and has the digest given in the options, so it counts as ready and the unused address
    // is not needed. Without a speech program the option stays empty and the runtime's own choice
    // applies.
    explicit App(std::optional<fs::path> speech_program = std::nullopt) {
        write_file(w.model, "tones");
        auto ops = std::make_shared<cd::Operations>();
        capture::wire_commands(*ops);
        auto states = std::make_shared<cd::StateChecks>();
        states->add<orvel::SidecarState>(cd::StateType::SidecarState);
        states->add<capture::CaptureRuntime>(cd::StateType::CaptureRuntime);
        shell::Builder builder;
        builder.invoke_handler(cd::command_handler(ops, states));
        builder.manage(std::make_shared<orvel::SidecarState>());
        capture::RuntimeOptions o;
        o.local_data_dir = [d = w.data]() -> std::expected<fs::path, std::string> { return d; };
        // The runtime shares this gate with the test, which can therefore block it like a backup
        // and count the writers.
        o.admission = [g = gate] { return g; };
        o.consent_file = service_data / "state" / "ulko-recording-consent-v1";
        o.backend = std::make_shared<ToneBackend>();
        o.model = capture::ModelSource{"http://127.0.0.1:1/unused", 5, sha_of("tones")};
        o.speech_program = std::move(speech_program);
        // The setup keeps a pointer to this App to hand the runtime back, so an App has to stay
        // where it was built. The options are copied in.
        builder.setup([this, o](shell::AppHandle& app) -> std::expected<void, shell::Error> {
            runtime = capture::CaptureRuntime::create(app, true, o);
            app.manage(runtime);
            return {};
        });
        shell::Config config;
        // Two windows: the one that may call the commands, and another to show that its calls are
        // turned away.
        config.windows.push_back(shell::WindowConfig{.label = "main"});
        config.windows.push_back(shell::WindowConfig{.label = "desktop-companion"});
        auto started = shell::headless::Harness::start(std::move(builder), std::move(config));
        EXPECT_TRUE(started) << (started ? "" : started.error().message);
        h = std::move(*started);
    }

    // Goes through a file because the digest function takes a path. The file lies in the scratch
    // folder, outside the inbox and the sessions, and is overwritten by the next call.
    std::string sha_of(std::string_view text) {
        const fs::path file = w.scratch.path() / "digest-input";
        write_file(file, text);
        return capture::sha256_file(file).value();
    }

    // Makes the running service known to the app by filling in token and port, or unknown again
    // with an empty handle. A new App starts without one, so its commands see no service although
    // the process is up. The lock is needed because commands may read the handle on other threads.
    void service_ready(bool ready) {
        auto sidecar = h->handle().state<orvel::SidecarState>();
        std::lock_guard lock(sidecar->handle_lock);
        sidecar->handle =
            ready ? orvel::ManagedHandle{service.token, service.port, 0} : orvel::ManagedHandle{};
    }

    // For calls that have to be answered. A refused start is still an answer: the snapshot comes
    // back with its error field set. Calls that fail as a whole, such as one from the wrong
    // window, go to the harness directly.
    Json call(const std::string& command, Json args = Json::object(),
              std::string_view window = "main") {
        auto answered = h->invoke(window, command, std::move(args));
        EXPECT_TRUE(answered) << command << ": " << (answered ? "" : answered.error().dump());
        return answered ? *answered : Json{};
    }

    std::vector<std::string> sessions() const {
        std::vector<std::string> out;
        std::error_code ec;
        // The error code turns a missing sessions folder into an empty list instead of an
        // exception, as the folder need not exist before the first recording.
        for (const auto& e : fs::directory_iterator(w.root, ec)) out.push_back(e.path().filename());
        return out;
    }
    std::vector<fs::path> transcripts() const {
        std::vector<fs::path> out;
        // Throws if the inbox is gone, so this is not for the tests that remove it.
        for (const auto& e : fs::directory_iterator(w.inbox)) out.push_back(e.path());
        return out;
    }
};

template <class Predicate>
bool eventually(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(UlkoCommands, ConsentThenARecordingEndsAsATranscriptInTheInbox) {
    App app;
    app.service_ready(true);

    // Only the main window may call.
    auto foreign = app.h->invoke("desktop-companion", "orvel_ulko_status");
    // The window is checked before the command runs, so the call itself fails and there is no
    // snapshot to look at.
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error()["code"], "invalid_caller");
    EXPECT_EQ(foreign.error()["message"],
              "Fenster 'desktop-companion' darf diesen Orvel-Befehl nicht ausführen.");
    EXPECT_EQ(foreign.error()["retryable"], false);

    auto status = app.call("orvel_ulko_status");
    EXPECT_EQ(status["consent_required"], true);
    EXPECT_EQ(status["model"]["state"], "ready");

    // No recording before consent; the gate is not asked.
    auto refused = app.call("orvel_ulko_start");
    EXPECT_EQ(refused["error"]["code"], "consent_required");
    EXPECT_EQ(refused["task"]["phase"], "idle");
    EXPECT_TRUE(app.sessions().empty());

    auto accepted = app.call("orvel_ulko_accept_consent");
    EXPECT_EQ(accepted["consent_required"], false);
    // The error may be missing or null; both mean that there is none.
    EXPECT_FALSE(accepted.contains("error") && !accepted["error"].is_null());
    EXPECT_EQ(read_file(app.service_data / "state" / "ulko-recording-consent-v1"), "accepted\n");

    // A backup holding the gate: "maintenance_active", nothing written.
    ASSERT_TRUE(app.gate->block());
    auto held = app.call("orvel_ulko_start");
    EXPECT_EQ(held["error"]["code"], "maintenance_active");
    EXPECT_EQ(held["error"]["message"], "maintenance_active");
    EXPECT_EQ(held["error"]["retryable"], true);
    EXPECT_EQ(held["task"]["phase"], "idle");
    EXPECT_TRUE(app.sessions().empty());
    // Has to come before the next start, which would otherwise be refused with
    // "maintenance_active" again.
    app.gate->unblock();

    auto idle_stop = app.call("orvel_ulko_stop");
    EXPECT_EQ(idle_stop["error"]["code"], "not_recording");

    auto begun = app.call("orvel_ulko_start");
    ASSERT_EQ(begun["task"]["phase"], "recording") << begun.dump();
    // A running recording holds one writer lease. It is kept through transcription, so a backup
    // cannot start in between.
    EXPECT_EQ(app.gate->writers(), 1u);
    ASSERT_TRUE(eventually([&] {
        return app.sessions().size() == 1 &&
               fs::exists(app.w.root / app.sessions()[0] / "session.json");
    }));
    // Reading the first entry relies on the wait above: one session folder exists and its
    // session.json is in place, so stored can load it.
    const std::string id = app.sessions()[0];
    // The start time shown to the window is the one saved with the session, and the product name
    // comes from the service's contract.
    EXPECT_EQ(app.w.stored(id).config.started_at, begun["task"]["started_at"].get<std::uint64_t>());
    EXPECT_EQ(app.w.stored(id).config.product_label, "Orvel");

    auto again = app.call("orvel_ulko_start");
    // The refusal leaves the running recording alone: the answer carries the error next to a task
    // that is still recording.
    EXPECT_EQ(again["error"]["code"], "task_busy");
    EXPECT_EQ(again["task"]["phase"], "recording");

    auto stopping = app.call("orvel_ulko_stop");
    // The stop answers as soon as transcription begins. The rest happens in the background, so the
    // test first waits for the lease to be given back and then for the runtime to settle.
    EXPECT_EQ(stopping["task"]["phase"], "transcribing");
    ASSERT_TRUE(eventually([&] { return app.gate->writers() == 0; }));
    const auto done = settled(*app.runtime);
    EXPECT_EQ(done.task.phase, TaskPhase::idle);
    const auto* ready = entry(done, id);
    ASSERT_NE(ready, nullptr);
    ASSERT_EQ(ready->phase, TaskPhase::transcript_ready)
        << (ready->error ? ready->error->message : "");
    ASSERT_EQ(app.transcripts().size(), 1u);
    const std::string transcript = read_file(app.transcripts()[0]);
    // The 440 Hz tone was played on the system side. Finding it in the text shows that the sound
    // went through the track, the mix and the speech program.
    EXPECT_NE(transcript.find("Ton 440 Hz"), std::string::npos) << transcript;

    // An untaken transcript holds up the next start; the take-over frees it.
    auto pending = app.call("orvel_ulko_start");
    EXPECT_EQ(pending["error"]["code"], "transcript_pending");
    auto taken = app.call("orvel_ulko_complete_transcript", Json{{"sessionId", id}});
    // Completing removes the session folder as well as the entry, and takes no lease that stays
    // open.
    EXPECT_TRUE(taken["recovery_sessions"].empty());
    EXPECT_TRUE(app.sessions().empty());
    EXPECT_EQ(app.gate->writers(), 0u);

    // The id would lead out of the sessions folder. It is refused as a failed call, not as a
    // snapshot with an error.
    auto bad = app.h->invoke("main", "orvel_ulko_discard_session", Json{{"sessionId", "../x"}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error()["code"], "recovery_session_invalid") << bad.error().dump();
}

TEST(UlkoCommands, WithoutAServiceEveryContractCommandAnswersSidecarUnavailable) {
    App app;
    for (const char* command : {"orvel_ulko_status", "orvel_ulko_prepare_model",
                                "orvel_ulko_accept_consent", "orvel_ulko_start"}) {
        auto answer = app.call(command);
        EXPECT_EQ(answer["error"]["code"], "sidecar_unavailable") << command;
        EXPECT_EQ(answer["task"]["phase"], "idle");
    }
    // Every window hears the same snapshot.
    auto events = status_events(*app.h);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["error"]["code"], "sidecar_unavailable");
    // The consent file would lie below this folder. Its absence shows that accepting consent
    // without a contract wrote nothing.
    EXPECT_FALSE(fs::exists(app.service_data));
}

TEST(UlkoCommands, TheTrayStartsARecording) {
    App app;
    orvel::start_ulko_from_tray(app.h->handle());
    // The tray call returns no answer, so the outcome is read from the runtime's snapshot. Without
    // a service the refusal is already there when the call returns, and no waiting is needed.
    EXPECT_EQ(app.runtime->snapshot_record().error->code, "sidecar_unavailable");
    EXPECT_EQ(app.runtime->snapshot_record().task.phase, TaskPhase::idle);

    app.service_ready(true);
    orvel::start_ulko_from_tray(app.h->handle());
    // Without consent the start is refused and the refusal shown.
    ASSERT_TRUE(eventually([&] {
        // The error of the first attempt may still be showing, so the wait is for this particular
        // code and not just for some error.
        auto e = app.runtime->snapshot_record().error;
        return e && e->code == "consent_required";
    }));
    EXPECT_TRUE(app.sessions().empty());

    app.call("orvel_ulko_accept_consent");
    orvel::start_ulko_from_tray(app.h->handle());
    ASSERT_TRUE(eventually(
        [&] { return app.runtime->snapshot_record().task.phase == TaskPhase::recording; }));
    EXPECT_EQ(app.gate->writers(), 1u);
    // A recording begun from the tray is stopped by the window's command, as both act on the same
    // runtime.
    auto stopping = app.call("orvel_ulko_stop");
    EXPECT_EQ(stopping["task"]["phase"], "transcribing");
    ASSERT_TRUE(eventually([&] { return app.gate->writers() == 0; }));
    const auto done = settled(*app.runtime);
    EXPECT_EQ(done.task.phase, TaskPhase::idle) << to_json(done).dump();
    EXPECT_EQ(app.transcripts().size(), 1u);
}

// Starts that could only end in a lost recording are refused before anything records: no
// session, no writer lease, the task still idle, and the refusal shown.
TEST(UlkoCommands, AStartIsRefusedWhenItsTranscriptCouldNeverBeWritten) {
    struct Case {
        const char* what;
        // Runs after consent and before the start, so the app is otherwise ready and the change
        // made here is the sole reason for the refusal.
        std::function<void(App&)> arrange;
        const char* code;
        std::string message;  // "" to skip
    };
    // Lies outside the app's own folders and is shared by the cases. It has to outlive them, since
    // the last one captures it by reference.
    Scratch elsewhere;
    // Neither the program nor its bin folder is created, so the path leads nowhere.
    const fs::path missing_program = elsewhere.path() / "bin" / "whisper-cli";
    const Case cases[] = {
        {"no speech-to-text program", [](App&) {}, "whisper_missing",
         "Das Spracherkennungsprogramm whisper-cli fehlt oder ist nicht ausführbar: " +
             missing_program.string()},
        {"inbox gone", [](App& a) { fs::remove_all(a.w.inbox); }, "inbox", ""},
        {"inbox leads out of the vault",
         [&](App& a) {
             // The real folder has to go first, because a link cannot be created over an existing
             // path. The inbox path then reads the same as before but resolves to a place outside
             // the vault.
             fs::remove_all(a.w.inbox);
             fs::create_directory_symlink(elsewhere.path(), a.w.inbox);
         },
         "inbox_outside_vault", "Der Ulko-Inbox-Pfad liegt nicht mehr im gewählten Vault."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The code is a char pointer, so one side becomes a std::string to compare the text and
        // not the addresses. The other cases keep the default program, or they would be refused
        // for the missing program instead.
        App app(c.code == std::string("whisper_missing") ? std::optional(missing_program)
                                                         : std::nullopt);
        app.service_ready(true);
        app.call("orvel_ulko_accept_consent");
        c.arrange(app);
        auto refused = app.call("orvel_ulko_start");
        EXPECT_EQ(refused["error"]["code"], c.code) << refused.dump();
        if (!c.message.empty()) {
            EXPECT_EQ(refused["error"]["message"], c.message);
        }
        EXPECT_EQ(refused["task"]["phase"], "idle");
        EXPECT_TRUE(app.sessions().empty());
        EXPECT_EQ(app.gate->writers(), 0u);
        // Nothing was written through the linked inbox, and no folder was made for the missing
        // program.
        EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    }
}

}  // namespace
