// The real application under the virtual display, with the stand-in local service, a private sound
// server and the stand-in speech-to-text program: from the Ulko area's capture panel the user
// downloads the speech model, accepts the recording notice, starts a recording while a tone plays,
// stops it, and reads the transcript in the area. The panel and the transcript are snapshotted into
// $ORVEL_ARTIFACTS. A second run starts without speakers, is refused, and starts once they appear.
#include <cmath>
#include <cstdio>
#include <memory>
#include <numbers>
#include <optional>
#include <vector>

#include "../app/real_app.hpp"
#include "../capture/http_server.hpp"
#include "orvel/process/process.hpp"

namespace {

using namespace orvel_test::real_app;

// Limit for the first step of each run only; the later steps bring their own, from 5 to 60
// seconds.
constexpr auto kPageDeadline = 45s;
// The stand-in speech-to-text program answers the file "tones" by naming the tones it hears.
constexpr std::string_view kModel = "tones";
// Belongs to kModel: serve_model announces this value as the SHA-256 of the body it serves, so a
// change to the model's text needs a new digest here.
constexpr std::string_view kModelDigest =
    "3d6caa68e658970bc4a674a4bf5157e392f2f8572e64b374e5a620123d77c8cf";

// A sound server of the test's own with one null sink as the speakers; with no microphone the
// recording takes the speakers alone.
class SoundServer {
public:
    // Nothing is thrown or reported when the server cannot be started: child_ then stays empty,
    // and the caller has to ask ready() before using the socket.
    explicit SoundServer(const fs::path& dir, bool speakers = true) : dir_(dir) {
        fs::create_directories(dir_ / "run");
        auto environment = orvel::process::current_environment();
        // Inherited entries go first, so that neither the server nor the clients started below
        // reach the sound server, session bus or display of the person running the tests, and the
        // two added next have no duplicates.
        std::erase_if(environment, [](const std::string& entry) {
            return entry.starts_with("XDG_RUNTIME_DIR=") || entry.starts_with("PULSE_") ||
                   entry.starts_with("DBUS_SESSION_BUS_ADDRESS=") || entry.starts_with("DISPLAY=");
        });
        environment.push_back("DBUS_SESSION_BUS_ADDRESS=disabled:");
        environment.push_back("XDG_RUNTIME_DIR=" + (dir_ / "run").string());
        // Kept for pactl and pacat, which must run in the same closed-off environment as the
        // server.
        environment_ = environment;
        orvel::process::Command command;
        command.program = "/usr/bin/pulseaudio";
        // With "-n" the server skips its default script and loads just the modules given by "-L".
        // "--daemonize=no" keeps it a direct child, so the destructor's kill reaches it, and an
        // idle time of -1 stops it from exiting while no client is connected.
        command.args = {"-n",
                        "--daemonize=no",
                        "--exit-idle-time=-1",
                        "--use-pid-file=no",
                        "--disable-shm=yes",
                        "--system=no",
                        "--log-target=stderr",
                        "-L",
                        "module-native-protocol-unix auth-anonymous=1 socket=" + socket().string()};
        // Without this module the server runs but has no sink of the test's own, which is the
        // starting point of the second test.
        if (speakers) command.args.insert(command.args.end(), {"-L", std::string(kSpeakers)});
        command.environment = environment_;
        command.pipe_stdin = false;
        auto child = orvel::process::spawn(command, events_.sink());
        if (!child) return;
        child_.emplace(std::move(*child));
        // The socket appears some time after the spawn, so this polls for it, at most 500 times 10
        // ms, about 5 seconds. Running out of tries is not an error here; ready() tells.
        for (int i = 0; i < 500 && !fs::exists(socket()); ++i) std::this_thread::sleep_for(10ms);
    }
    // Without a child there is nothing to kill, and waiting for an exit would wait for an event
    // that no process sends.
    ~SoundServer() {
        if (!child_) return;
        (void)child_->kill();
        // Waits until the server is really gone, so it no longer uses the directory or the event
        // queue when the members are destroyed.
        events_.wait_for_exit();
    }
    // A successful spawn alone proves little, as the process may have stopped at once; the socket
    // shows that it got as far as opening its protocol module.
    bool ready() const { return child_.has_value() && fs::exists(socket()); }
    // The one path shared by the server's module argument, both client programs and PULSE_SERVER;
    // the clients put "unix:" in front of it.
    fs::path socket() const { return dir_ / "native"; }

    // Speakers plugged in while the application runs.
    bool plug_speakers() const {
        // Loads the same sink as kSpeakers into the running server. The name has to stay
        // "speakers", because play() addresses the sink by it.
        orvel::process::Command command;
        command.program = "/usr/bin/pactl";
        command.args = {"-s",
                        "unix:" + socket().string(),
                        "load-module",
                        "module-null-sink",
                        "sink_name=speakers",
                        "rate=48000"};
        command.environment = environment_;
        command.pipe_stdin = false;
        auto output = orvel::process::run(command);
        // False both when pactl could not be run and when it ended with an error.
        return output && output->status.success();
    }

    // Plays a tone into the speakers, as another program would.
    bool play(double frequency, double seconds) const {
        // One mono channel at 48000 samples a second: 1.5 seconds give 72000 samples. The rate
        // returns in the sine below and in pacat's "--rate", and the pitch would shift if the
        // three differed.
        const auto count = static_cast<std::size_t>(seconds * 48000);
        std::vector<float> samples(count);
        for (std::size_t i = 0; i < count; ++i)
            samples[i] = 0.4f * static_cast<float>(std::sin(2 * std::numbers::pi * frequency *
                                                            static_cast<double>(i) / 48000.0));
        // Bare samples without a header, so pacat learns format, rate and channel count from its
        // arguments alone; they must match what is written here.
        const fs::path file = dir_ / "tone.raw";
        if (FILE* out = std::fopen(file.c_str(), "wb")) {
            std::fwrite(samples.data(), sizeof(float), samples.size(), out);
            std::fclose(out);
        }
        orvel::process::Command command;
        command.program = "/usr/bin/pacat";
        command.args = {
            "-s",    "unix:" + socket().string(), "--playback",   "-d",           "speakers",
            "--raw", "--format=float32le",        "--rate=48000", "--channels=1", file.string()};
        command.environment = environment_;
        command.pipe_stdin = false;
        // Returns after pacat has ended, so a call lasts about as long as the tone, and a
        // recording running meanwhile has the tone in it when the caller goes on.
        auto output = orvel::process::run(command);
        return output && output->status.success();
    }

private:
    // The server's "-L" takes the module and its arguments as a single string, whereas pactl in
    // plug_speakers takes them as separate arguments.
    static constexpr std::string_view kSpeakers = "module-null-sink sink_name=speakers rate=48000";
    fs::path dir_;
    std::vector<std::string> environment_;
    // Declared before child_ and therefore destroyed after it: the child was spawned with this
    // queue's sink, which has to outlive it.
    orvel::process::EventQueue events_;
    std::optional<orvel::process::Child> child_;
};

// Helpers the scripts share: a button found by its test id or by its text in either language.
constexpr std::string_view kHelpers = R"JS(
const q = (s) => document.querySelector(s);
const byText = (root, ...texts) => [...(root ?? document).querySelectorAll('button')].find((b) => texts.includes(b.innerText.trim()));
document.querySelector('[data-testid="age-gate"] button')?.click();
document.querySelector('[data-testid="area-intro"] button')?.click();
)JS";

// The helpers run again in front of every step, so an age gate or introduction that appears late
// is still clicked away. A body must not declare `q` or `byText` itself, since both are constants
// in the same scope.
std::string script(std::string_view body) {
    return std::string(kHelpers) + std::string(body);
}

// Runs one step of a walk through the page; a step that does not come names itself in `failure`.
struct Steps {
    // Both are references, so a Steps object must not outlive the page and the string it was built
    // from.
    Page& page;
    std::string& failure;
    // An empty result means the step did not come within `limit`, and the caller is expected to
    // end its walk there. That way `failure` keeps the first step that failed; a successful step
    // leaves it untouched.
    std::optional<Json> operator()(std::string_view what, std::string_view body,
                                   std::chrono::milliseconds limit) const {
        auto answer = page.wait_for(script(body), limit);
        if (answer) return *answer;
        failure = std::string(what) + ": " + answer.error();
        return std::nullopt;
    }
};

// The capture view, opened from the area's header.
constexpr std::string_view kOpenCapture = R"JS(
const area = q('[data-testid="area-ulko"]');
if (!area) {
  q('[data-testid="navigation-rail"] button[data-area="ulko"]')?.click();
  return JSON.stringify(null);
}
if (area.dataset.view === 'capture' && q('[data-testid="ulko-model"]')) return JSON.stringify(q('[data-testid="ulko-model"]').dataset.state);
byText(area.querySelector('header'), 'New recording', 'Neue Aufnahme')?.click();
return JSON.stringify(null);
)JS";

// Polled until the state is "ready". The button is clicked only while the model is "missing", so
// polls during a running download just wait and do not click again.
constexpr std::string_view kDownload = R"JS(
const model = q('[data-testid="ulko-model"]');
if (model?.dataset.state === 'ready') return JSON.stringify('ready');
if (model?.dataset.state === 'missing') model.querySelector('button:not([disabled])')?.click();
return JSON.stringify(null);
)JS";

// Each poll takes one action at most and answers null, leaving the page time to react. The notice
// comes first, and a running recording is looked for before the start button, so that it is
// reported and not started anew.
constexpr std::string_view kConsentAndStart = R"JS(
const consent = q('[data-testid="ulko-consent"] button:not([disabled])');
if (consent) { consent.click(); return JSON.stringify(null); }
const task = q('[data-testid="ulko-task"]');
if (task?.dataset.phase === 'recording') return JSON.stringify({ task: task.innerText, stop: !!q('[data-testid="ulko-stop"]') });
const start = q('[data-testid="ulko-start"]');
if (start && !start.disabled) start.click();
return JSON.stringify(null);
)JS";

// Tries to go to the chat area and gives the page 300 ms to react. Both halves count: the notice
// has to show, and `still` tells whether the Ulko area is there after the click.
constexpr std::string_view kLeaveRefused = R"JS(
q('[data-testid="navigation-rail"] button[data-area="chat"]')?.click();
await new Promise((done) => setTimeout(done, 300));
const blocked = q('[data-testid="ulko-navigation-blocked"]');
if (!blocked) return JSON.stringify(null);
return JSON.stringify({ blocked: blocked.innerText, still: !!q('[data-testid="area-ulko"]') });
)JS";

// Answers true at once, even if there was no button to click; whether the stop had an effect shows
// only in the next step, kTakenOver.
constexpr std::string_view kStop = R"JS(
q('[data-testid="ulko-stop"]')?.click();
return JSON.stringify(true);
)JS";

// Done once the transcript was taken over: no task line, no recovery entry, start offered again.
constexpr std::string_view kTakenOver = R"JS(
const error = q('[data-testid="ulko-capture-error"]');
if (error) return JSON.stringify({ error: error.innerText });
const start = q('[data-testid="ulko-start"]');
if (q('[data-testid="ulko-task"]') || q('[data-testid="ulko-recovery"]') || !start || start.disabled) return JSON.stringify(null);
return JSON.stringify({ ok: true });
)JS";

// Takes one poll to leave the capture view and a later one to click the first entry below
// "Inbox/", which may need a moment to be listed.
constexpr std::string_view kOpenTranscript = R"JS(
const area = q('[data-testid="area-ulko"]');
if (area?.dataset.view === 'capture') { area.querySelector('header button')?.click(); return JSON.stringify(null); }
const item = q('[data-testid="ulko-item"][data-path^="Inbox/"]');
if (!item) { return JSON.stringify(null); }
item.click();
return JSON.stringify(item.dataset.path);
)JS";

const std::string kTranscript = std::string(R"JS(
const doc = q('[data-testid="ulko-document"]');
if (!doc || !doc.innerText.includes('Ton 440 Hz')) return JSON.stringify(null);
)JS") + std::string(kSettle) + R"JS(
return JSON.stringify({
  text: doc.innerText,
  speakers: [...doc.querySelectorAll('[data-testid="ulko-speaker"]')].map((s) => s.innerText),
});
)JS";

// The start fails for want of speakers: the error shows and the start stays offered.
constexpr std::string_view kStartWithoutSpeakers = R"JS(
const consent = q('[data-testid="ulko-consent"] button:not([disabled])');
if (consent) { consent.click(); return JSON.stringify(null); }
const error = q('[data-testid="ulko-capture-error"]');
const start = q('[data-testid="ulko-start"]');
if (window.__ulkoStarted && error && !q('[data-testid="ulko-task"]')) {
  return JSON.stringify({ error: error.querySelector('p').innerText, start: !!start && !start.disabled });
}
if (!window.__ulkoStarted && start && !start.disabled) { window.__ulkoStarted = true; start.click(); }
return JSON.stringify(null);
)JS";

// Ignores the error of the earlier attempt, which may still be on the page, and clicks start on
// every poll until a recording runs. kStartWithoutSpeakers, in contrast, clicks once and remembers
// it in a window mark.
constexpr std::string_view kStartAgain = R"JS(
const task = q('[data-testid="ulko-task"]');
if (task?.dataset.phase === 'recording') return JSON.stringify({ task: task.innerText });
const start = q('[data-testid="ulko-start"]');
if (start && !start.disabled) start.click();
return JSON.stringify(null);
)JS";

class UlkoInApp : public RealAppTest {
protected:
    void SetUp() override {
        ORVEL_NEED(standin_available(STANDIN_DIR)) << orvel_test::kStandinNeeds;
        ORVEL_NEED(fs::exists("/usr/bin/pulseaudio") && fs::exists("/usr/bin/pacat"))
            << "PulseAudio (pulseaudio, pacat)";
        prepare("orvel-ulko-inapp");
        ::setenv("ORVEL_STANDIN_SCENARIO", "ulko-empty", 1);
    }
    // Environment variables belong to the whole process. Left in place, they would point a
    // following test at a sound socket and a download port that are gone.
    void TearDown() override {
        ::unsetenv("PULSE_SERVER");
        ::unsetenv("ORVEL_ULKO_MODEL_URL");
        ::unsetenv("ORVEL_ULKO_MODEL_SIZE");
        ::unsetenv("ORVEL_ULKO_MODEL_SHA256");
        RealAppTest::TearDown();
    }
    // Serves the model download and points the application at it.
    static std::unique_ptr<capture_test::HttpServer> serve_model() {
        // Every request gets the same body, whatever its path. The caller must keep the returned
        // server until run() has ended, because the address given to the application leads to its
        // port.
        auto models = std::make_unique<capture_test::HttpServer>([](const capture_test::Request&) {
            capture_test::Reply reply;
            reply.body = std::string(kModel);
            return reply;
        });
        const std::string url = "http://127.0.0.1:" + std::to_string(models->port()) + "/model.bin";
        ::setenv("ORVEL_ULKO_MODEL_URL", url.c_str(), 1);
        ::setenv("ORVEL_ULKO_MODEL_SIZE", std::to_string(kModel.size()).c_str(), 1);
        ::setenv("ORVEL_ULKO_MODEL_SHA256", std::string(kModelDigest).c_str(), 1);
        return models;
    }
};

// The walk runs inside the callback and only collects answers in locals; the checks follow once
// the application has ended. Sound server and model server are set up before run(), so their
// variables are in place when the application starts, and both live until the test returns.
TEST_F(UlkoInApp, ARecordingStartedAndStoppedInThePanelIsReadInTheArea) {
    SoundServer sound(root_ / "pulse");
    ASSERT_TRUE(sound.ready()) << "the private sound server did not start";
    ::setenv("PULSE_SERVER", ("unix:" + sound.socket().string()).c_str(), 1);
    const auto models = serve_model();

    const fs::path panel_png = artifacts() / "ulko-capture-panel.png";
    const fs::path transcript_png = artifacts() / "ulko-transcript.png";
    // Old snapshots are removed so that a picture of an earlier run cannot be taken for one of
    // this run; a file that does not exist is no error.
    std::error_code ignored;
    fs::remove(panel_png, ignored);
    fs::remove(transcript_png, ignored);

    std::string failure;
    Json recording, refused, taken, transcript;
    bool played = false;
    ShotResult panel_shot = std::unexpected("not run");
    ShotResult transcript_shot = std::unexpected("not run");
    const int code = run([&](const orvel::shell::AppHandle& app) {
        Page page(app);
        const Steps step{page, failure};
        if (!step("open the capture view", kOpenCapture, kPageDeadline)) return;
        if (!step("download the model", kDownload, 30s)) return;
        auto started = step("accept the notice and start", kConsentAndStart, 30s);
        if (!started) return;
        recording = *started;
        played = sound.play(440, 1.5);
        panel_shot = page.snapshot(panel_png);
        auto held = step("leave while recording", kLeaveRefused, 10s);
        if (!held) return;
        refused = *held;
        if (!step("stop", kStop, 5s)) return;
        auto done = step("take the transcript over", kTakenOver, 60s);
        if (!done) return;
        taken = *done;
        // An error shown by the page counts as an answer to the step, so `failure` stays empty and
        // the check on `taken` below reports it.
        if (taken.contains("error")) return;
        if (!step("open the transcript", kOpenTranscript, 15s)) return;
        auto shown = step("read the transcript", kTranscript, 15s);
        if (!shown) return;
        transcript = *shown;
        transcript_shot = page.snapshot(transcript_png);
    });

    EXPECT_EQ(code, 0);
    // Has to come before the answers are read: after a broken-off walk some of them are still
    // null, and get<>() on a null value throws.
    ASSERT_TRUE(failure.empty()) << failure;
    EXPECT_TRUE(recording["stop"].get<bool>());
    EXPECT_TRUE(played) << "the tone could not be played";
    EXPECT_TRUE(refused["still"].get<bool>());
    ASSERT_FALSE(taken.contains("error")) << taken.dump();
    const std::string text = transcript["text"].get<std::string>();
    EXPECT_NE(text.find("Ton 440 Hz"), std::string::npos) << text;
    // The text is read from the rendered document, where the file's header fields must not appear.
    EXPECT_EQ(text.find("title:"), std::string::npos) << "the frontmatter shows: " << text;
    ASSERT_TRUE(panel_shot.has_value()) << panel_shot.error();
    EXPECT_GT(panel_shot->colours, 2u) << "the panel snapshot looks blank";
    ASSERT_TRUE(transcript_shot.has_value()) << transcript_shot.error();
    EXPECT_GT(transcript_shot->colours, 2u) << "the transcript snapshot looks blank";
    std::printf("[ulko_inapp] snapshots: %s %s\n", panel_png.c_str(), transcript_png.c_str());
}

// Runs refusal and second attempt within one application run, so it shows that the failed start
// leaves the panel usable and that speakers added later are found without a restart.
TEST_F(UlkoInApp, AStartRefusedForWantOfSpeakersIsOfferedAgainOnceTheyArePlugged) {
    SoundServer sound(root_ / "pulse", false);
    ASSERT_TRUE(sound.ready()) << "the private sound server did not start";
    ::setenv("PULSE_SERVER", ("unix:" + sound.socket().string()).c_str(), 1);
    const auto models = serve_model();

    std::string failure;
    Json refused, recording;
    bool plugged = false;
    const int code = run([&](const orvel::shell::AppHandle& app) {
        Page page(app);
        const Steps step{page, failure};
        if (!step("open the capture view", kOpenCapture, kPageDeadline)) return;
        if (!step("download the model", kDownload, 30s)) return;
        auto shown = step("start without speakers", kStartWithoutSpeakers, 30s);
        if (!shown) return;
        refused = *shown;
        plugged = sound.plug_speakers();
        // Ends the walk without filling `failure`; the check on `plugged` reports it, and stands
        // before `recording` is read, which is still null in that case.
        if (!plugged) return;
        auto again = step("start once the speakers are there", kStartAgain, 30s);
        if (!again) return;
        recording = *again;
    });

    EXPECT_EQ(code, 0);
    ASSERT_TRUE(failure.empty()) << failure;
    const std::string shown = refused["error"].get<std::string>();
    EXPECT_TRUE(shown == "Local recording could not be started. Please try again." ||
                shown ==
                    "Die lokale Aufnahme konnte nicht gestartet werden. Bitte erneut versuchen.")
        << shown;
    EXPECT_TRUE(refused["start"].get<bool>()) << "no way on after the failed start";
    ASSERT_TRUE(plugged) << "the speakers could not be plugged in";
    // Only the beginning is compared, in either language, as the element's text may go on after
    // it.
    const std::string task = recording["task"].get<std::string>();
    EXPECT_TRUE(task.starts_with("Recording in progress.") || task.starts_with("Aufnahme läuft."))
        << task;
}

}  // namespace
