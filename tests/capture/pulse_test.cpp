// Recording through a real sound server: a private PulseAudio with a null sink as the speakers and
// a pipe source as the microphone. A tone played into each must land in its own track and, through
// the mix and the stand-in speech-to-text program, in the transcript.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <thread>

#include "../prerequisite.hpp"
#include "orvel/capture/audio.hpp"
#include "orvel/process/process.hpp"
#include "support.hpp"

namespace {

using namespace capture_test;
using capture::TaskPhase;

// The peak of 0.4 lies well above the 0.2 at which onset() calls a track loud. 96000 samples last
// 2 s, which is 880 periods at 440 Hz.
std::vector<float> tone(double frequency, std::size_t count) {
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] =
            0.4f * static_cast<float>(std::sin(2 * std::numbers::pi * frequency * i / 48000.0));
    return out;
}

// The share of a 48 kHz float track's energy at `frequency`.
double share(const fs::path& track, double frequency) {
    const std::string bytes = read_file(track);
    // The division drops an incomplete sample at the end of the file.
    std::vector<float> x(bytes.size() / 4);
    std::memcpy(x.data(), bytes.data(), x.size() * 4);
    // Block by block, so that a tone whose phase jumps still counts in full.
    const double c = 2.0 * std::cos(2.0 * std::numbers::pi * frequency / 48000.0);
    double power = 0, energy = 0;
    // A block of 4800 samples is 0.1 s and holds 44 whole periods of 440 Hz or 100 of 1000 Hz.
    // With whole periods in a block, neither tone leaks into the share measured for the other.
    for (std::size_t begin = 0; begin < x.size(); begin += 4800) {
        const std::size_t end = std::min<std::size_t>(x.size(), begin + 4800);
        double s1 = 0, s2 = 0;
        // This is the Goertzel recurrence: it gives the strength at one frequency from two running
        // values, without a full Fourier transform. Both start at zero in each block.
        for (std::size_t i = begin; i < end; ++i) {
            const double s0 = x[i] + c * s1 - s2;
            s2 = s1;
            s1 = s0;
            energy += double(x[i]) * x[i];
        }
        // Scaled so that a pure tone gives a share of 1. At a peak of 0.4 over 4800 samples the
        // squared magnitude is 921600, times 2 / 4800 is 384, and the block's energy is 0.16 *
        // 4800 / 2 = 384 too. Dividing by end - begin also fits a shorter last block.
        power += 2.0 * (s1 * s1 + s2 * s2 - c * s1 * s2) / static_cast<double>(end - begin);
    }
    // An empty or silent track has no energy; it counts as 0 instead of giving NaN from 0 / 0.
    return energy > 0 ? power / energy : 0.0;
}

// Seconds into a track where it first gets loud.
double onset(const fs::path& track) {
    const std::string bytes = read_file(track);
    // at counts bytes, so byte 192000 is sample 48000 and gives 1.0 s. A 440 Hz tone with a peak
    // of 0.4 passes 0.2 after a twelfth of a period, about 0.2 ms, so the threshold adds next to
    // no delay.
    for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
        float v = 0;
        std::memcpy(&v, bytes.data() + at, 4);
        if (std::fabs(v) > 0.2f) return static_cast<double>(at / 4) / 48000.0;
    }
    // A track that stays quiet gives the same 0 as one that is loud at once, so the result means
    // something only where share() has shown a tone.
    return 0.0;
}

// Owns the server process for the length of a test. The constructor starts it and waits for it to
// become usable, but reports no failure itself: a test must check ready() before it goes on. The
// directory and the event queue are declared before the child and so outlive it.
class PrivateSoundServer {
public:
    enum class Devices { speakers_and_microphone, speakers_only, none };

    explicit PrivateSoundServer(Devices devices = Devices::speakers_and_microphone)
        : devices_(devices) {
        // Both directories must exist before the start, since the environment below points the
        // server at them.
        fs::create_directories(dir_.path() / "run");
        fs::create_directories(dir_.path() / "home");
        auto environment = orvel::process::current_environment();
        // Off the session bus and the display: a server there claims a bus name that a second
        // private server (a test running in parallel) could not get.
        std::erase_if(environment, [](const std::string& entry) {
            return entry.starts_with("HOME=") || entry.starts_with("XDG_RUNTIME_DIR=") ||
                   entry.starts_with("PULSE_") || entry.starts_with("DBUS_SESSION_BUS_ADDRESS=") ||
                   entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=");
        });
        environment.push_back("DBUS_SESSION_BUS_ADDRESS=disabled:");
        environment.push_back("HOME=" + (dir_.path() / "home").string());
        environment.push_back("XDG_RUNTIME_DIR=" + (dir_.path() / "run").string());
        // Kept for pacat and pactl, so that they run with the same private home and runtime
        // directories as the server.
        environment_ = environment;
        orvel::process::Command command;
        command.program = "/usr/bin/pulseaudio";
        // -n leaves out the default start script, so just the modules named here are loaded.
        // Without a daemon the server stays a direct child that kill() reaches, and the idle time
        // of -1 keeps it alive while no client is connected.
        command.args = {"-n",
                        "--daemonize=no",
                        "--exit-idle-time=-1",
                        "--use-pid-file=no",
                        "--disable-shm=yes",
                        "--system=no",
                        "--log-target=stderr",
                        "-L",
                        "module-native-protocol-unix auth-anonymous=1 socket=" + socket().string()};
        // A null sink discards what is played but offers it again on its monitor source, which
        // lets the speakers be recorded without any sound hardware.
        if (devices != Devices::none)
            command.args.insert(command.args.end(),
                                {"-L", "module-null-sink sink_name=speakers rate=48000"});
        if (devices == Devices::speakers_and_microphone) {
            // The format, rate and channel count must match the raw floats that speak() writes,
            // because a pipe carries no description of its content.
            command.args.insert(
                command.args.end(),
                {"-L", "module-pipe-source source_name=microphone file=" + fifo().string() +
                           " format=float32le rate=48000 channels=1"});
        }
        command.environment = environment;
        command.pipe_stdin = false;
        auto child = orvel::process::spawn(command, events_.sink());
        // child_ stays empty, so the destructor has nothing to kill, and ready() stays false
        // because no socket appears.
        if (!child) return;
        child_.emplace(std::move(*child));
        // Up to 500 waits of 10 ms, about 5 s. The server creates its socket and pipe some time
        // after the process has started.
        for (int i = 0; i < 500 && !ready(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~PrivateSoundServer() {
        if (!child_) return;
        (void)child_->kill();
        // Waits for the real end of the process before the members go, as the server uses the
        // directory and reports into the queue until then.
        events_.wait_for_exit();
    }

    // Only the choice with a microphone loads the pipe source, so the pipe is asked for in that
    // case alone.
    bool ready() const {
        return fs::exists(socket()) &&
               (devices_ != Devices::speakers_and_microphone || fs::exists(fifo()));
    }
    fs::path socket() const { return dir_.path() / "native"; }
    fs::path fifo() const { return dir_.path() / "mic.fifo"; }

    // Plays raw 48 kHz mono floats into the speakers, as another program would.
    bool play(const std::vector<float>& samples) {
        const fs::path file = dir_.path() / "tone.raw";
        write_file(file,
                   std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * 4));
        orvel::process::Command command;
        command.program = "/usr/bin/pacat";
        command.args = {
            "-s",    "unix:" + socket().string(), "--playback",   "-d",           "speakers",
            "--raw", "--format=float32le",        "--rate=48000", "--channels=1", file.string()};
        command.environment = environment_;
        command.pipe_stdin = false;
        // Waits until pacat has finished, which for 96000 samples takes about 2 s. A test that
        // feeds the microphone meanwhile has to call play() from a second thread.
        auto output = orvel::process::run(command);
        return output && output->status.success();
    }

    // Takes the speakers away, as unplugging them would.
    bool unplug_speakers() {
        orvel::process::Command command;
        command.program = "/usr/bin/pactl";
        // Unloading by name removes all modules of that name; this server has loaded just one.
        command.args = {"-s", "unix:" + socket().string(), "unload-module", "module-null-sink"};
        command.environment = environment_;
        command.pipe_stdin = false;
        auto output = orvel::process::run(command);
        return output && output->status.success();
    }

    // Feeds the microphone in real time, 20 ms at a time.
    void speak(const std::vector<float>& samples) {
        // Opening a pipe for writing blocks until a reader has it open; the server's pipe source
        // is that reader.
        const int fd = ::open(fifo().c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        const auto begin = std::chrono::steady_clock::now();
        for (std::size_t at = 0, chunk = 0; at < samples.size(); at += 960, ++chunk) {
            // The times are counted from the beginning and not from the last wake-up, so small
            // delays do not add up: chunk 50 is due at 1000 ms whatever happened before it.
            std::this_thread::sleep_until(begin + std::chrono::milliseconds(20 * chunk));
            // 960 samples are 20 ms at 48 kHz, or 3840 bytes. The last chunk may be shorter: of
            // 1000 samples, 40 remain and 160 bytes are written.
            const std::size_t n = std::min<std::size_t>(960, samples.size() - at) * 4;
            if (::write(fd, samples.data() + at, n) < 0) break;
        }
        ::close(fd);
    }

private:
    Devices devices_;
    Scratch dir_;
    std::vector<std::string> environment_;
    orvel::process::EventQueue events_;
    std::optional<orvel::process::Child> child_;
};

// A runtime with its surroundings for one test. The runtime is declared last and so released
// first, while the harness and the directories it was given still exist. Tests set PULSE_SERVER
// before they build a rig.
struct Rig {
    World w;
    std::unique_ptr<orvel::shell::headless::Harness> h = harness();
    std::shared_ptr<orvel::backup_runtime::Admission> gate =
        orvel::backup_runtime::Admission::create();
    std::shared_ptr<capture::CaptureRuntime> runtime;

    Rig() {
        write_file(w.model, "tones");
        capture::RuntimeOptions o;
        o.local_data_dir = [d = w.data]() -> std::expected<fs::path, std::string> { return d; };
        // The options hold copies of the path and the shared pointer, so they stay valid without
        // referring back to the rig.
        o.admission = [g = gate] { return g; };
        o.consent_file = w.scratch.path() / "consent";
        runtime = capture::CaptureRuntime::create(h->handle(), true, std::move(o));
    }
    // The order is that of the directory and thus undefined; taking the first name is sound
    // because a test here makes no more than one session.
    std::vector<std::string> sessions() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(w.root))
            out.push_back(e.path().filename().string());
        return out;
    }
    // Waits (at most 10 s) until the first session's record is written.
    void wait_for_record() const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            auto names = sessions();
            if (!names.empty() && fs::exists(w.root / names[0] / "session.json")) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    capture::UlkoSnapshot settled() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The work goes on after stop() or a failed start, and the writer count at the gate tells
        // when it has let go. The shared helper is called with its namespace because this member
        // hides it.
        while (gate->writers() != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return capture_test::settled(*runtime);
    }
};

TEST(SoundServer, ARecordingOfSpeakersAndMicrophoneBecomesATranscript) {
    ORVEL_NEED(fs::exists("/usr/bin/pulseaudio") && fs::exists("/usr/bin/pacat"))
        << "PulseAudio (pulseaudio, pacat)";
    PrivateSoundServer server;
    ASSERT_TRUE(server.ready());
    ::setenv("PULSE_SERVER", ("unix:" + server.socket().string()).c_str(), 1);

    Rig rig;
    ASSERT_TRUE(rig.runtime->start_session(rig.w.config(1772352307)).has_value());
    // The recording runs once its record is written and the streams have started.
    rig.wait_for_record();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(rig.runtime->snapshot_record().task.phase, TaskPhase::recording)
        << rig.runtime->snapshot().dump();

    // The speakers first; the microphone as soon as the system track shows the sound arriving.
    const fs::path system_track = rig.w.root / rig.sessions().at(0) / "system.f32le";
    bool played = false;
    // play() blocks for the length of the tone, so it gets a thread. played is read only after the
    // join, which makes a plain bool enough.
    std::thread speakers([&] { played = server.play(tone(440, 96000)); });
    const auto heard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (fs::file_size(system_track) == 0 && std::chrono::steady_clock::now() < heard)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    server.speak(tone(1000, 96000));
    // No fatal assertion may stand between the thread's start and this join: it would leave the
    // test early, and destroying a thread not yet joined ends the program.
    speakers.join();
    EXPECT_TRUE(played);
    // Leaves time for the last sound to pass through the server into the tracks before they are
    // closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(rig.runtime->stop().has_value());
    const auto done = rig.settled();
    ::unsetenv("PULSE_SERVER");

    ASSERT_EQ(rig.sessions().size(), 1u);
    const std::string id = rig.sessions()[0];
    const auto* entry = capture_test::entry(done, id);
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(entry->phase, TaskPhase::transcript_ready)
        << (entry->error ? entry->error->message : "");
    const fs::path dir = rig.w.root / id;
    // Silence before and after a tone adds no energy, so a clean tone comes close to 1 and 0.2
    // leaves ample room. The limits of 0.01 show that neither tone has got into the other's track.
    EXPECT_GT(share(dir / "system.f32le", 440), 0.2);
    EXPECT_LT(share(dir / "system.f32le", 1000), 0.01);
    EXPECT_GT(share(dir / "microphone.f32le", 1000), 0.2);
    EXPECT_LT(share(dir / "microphone.f32le", 440), 0.01);
    const auto record = rig.w.stored(id);
    ASSERT_TRUE(record.system_first_pts && record.microphone_first_pts);
    // Both tracks run on one clock: the two tones, started together, begin together.
    const double system_onset = *record.system_first_pts + onset(dir / "system.f32le");
    const double microphone_onset = *record.microphone_first_pts + onset(dir / "microphone.f32le");
    EXPECT_LT(std::fabs(system_onset - microphone_onset), 0.5)
        << system_onset << " " << microphone_onset;
    const std::string transcript = read_file(record.transcript_path);
    EXPECT_NE(transcript.find("Ton 440 Hz"), std::string::npos) << transcript;
    EXPECT_NE(transcript.find("Ton 1000 Hz"), std::string::npos) << transcript;
}

TEST(SoundServer, WithoutAMicrophoneOnlyTheSpeakersAreRecorded) {
    ORVEL_NEED(fs::exists("/usr/bin/pulseaudio") && fs::exists("/usr/bin/pacat"))
        << "PulseAudio (pulseaudio, pacat)";
    // The default source is then the speakers' monitor, which is no microphone.
    PrivateSoundServer server(PrivateSoundServer::Devices::speakers_only);
    ASSERT_TRUE(server.ready());
    ::setenv("PULSE_SERVER", ("unix:" + server.socket().string()).c_str(), 1);
    Rig rig;
    ASSERT_TRUE(rig.runtime->start_session(rig.w.config(1)).has_value());
    rig.wait_for_record();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Played on this thread, since there is no microphone to feed at the same time.
    EXPECT_TRUE(server.play(tone(440, 48000)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(rig.runtime->stop().has_value());
    const auto done = rig.settled();
    ::unsetenv("PULSE_SERVER");
    const std::string id = rig.sessions().at(0);
    ASSERT_EQ(capture_test::entry(done, id)->phase, TaskPhase::transcript_ready);
    // The track file is there even without a microphone, but empty, and the record holds no first
    // time for it. The mix still has to lead to a finished transcript.
    EXPECT_EQ(fs::file_size(rig.w.root / id / "microphone.f32le"), 0u);
    EXPECT_GT(share(rig.w.root / id / "system.f32le", 440), 0.2);
    const auto record = rig.w.stored(id);
    EXPECT_FALSE(record.microphone_first_pts.has_value());
    EXPECT_EQ(read_file(record.transcript_path).find("Ton 1000 Hz"), std::string::npos);
}

TEST(SoundServer, SpeakersThatGoAwayEndTheRecordingWithTheReason) {
    ORVEL_NEED(fs::exists("/usr/bin/pulseaudio") && fs::exists("/usr/bin/pactl"))
        << "PulseAudio (pulseaudio, pactl)";
    PrivateSoundServer server(PrivateSoundServer::Devices::speakers_only);
    ASSERT_TRUE(server.ready());
    ::setenv("PULSE_SERVER", ("unix:" + server.socket().string()).c_str(), 1);
    Rig rig;
    ASSERT_TRUE(rig.runtime->start_session(rig.w.config(1)).has_value());
    rig.wait_for_record();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Checked before the speakers go, so that a start that failed cannot pass for an interrupted
    // recording.
    ASSERT_EQ(rig.runtime->snapshot_record().task.phase, TaskPhase::recording);
    ASSERT_TRUE(server.unplug_speakers());
    // Ends by itself: nobody stops it.
    const auto ended = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (rig.runtime->snapshot_record().task.phase != TaskPhase::idle &&
           std::chrono::steady_clock::now() < ended)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto done = rig.settled();
    ::unsetenv("PULSE_SERVER");
    EXPECT_EQ(done.task.phase, TaskPhase::idle);
    // The error stays in the snapshot although the task is back to idle, so the idle phase alone
    // does not mean that all went well.
    ASSERT_TRUE(done.error.has_value()) << capture::to_json(done).dump();
    EXPECT_EQ(done.error->code, "capture_interrupted");
    EXPECT_TRUE(done.error->message.starts_with("Die Aufnahme wurde unterbrochen: "))
        << done.error->message;
    const std::string id = rig.sessions().at(0);
    const auto* failed = capture_test::entry(done, id);
    ASSERT_NE(failed, nullptr);
    // What was recorded before the interruption is kept as a session that can be tried again, and
    // its state on disk is failed rather than captured.
    EXPECT_TRUE(failed->retryable);
    EXPECT_EQ(rig.w.stored(id).state, PersistedSessionState::failed);
    EXPECT_EQ(rig.gate->writers(), 0u);
}

TEST(SoundServer, AServerWithoutSpeakersRefusesTheStartForGood) {
    ORVEL_NEED(fs::exists("/usr/bin/pulseaudio")) << "PulseAudio (pulseaudio)";
    PrivateSoundServer server(PrivateSoundServer::Devices::none);
    ASSERT_TRUE(server.ready());
    ::setenv("PULSE_SERVER", ("unix:" + server.socket().string()).c_str(), 1);
    Rig rig;
    // The start is accepted even though it cannot succeed: the sound server is reached later, and
    // the failure appears in the snapshot.
    ASSERT_TRUE(rig.runtime->start_session(rig.w.config(1)).has_value());
    const auto done = rig.settled();
    ::unsetenv("PULSE_SERVER");
    ASSERT_TRUE(done.error.has_value());
    EXPECT_EQ(done.error->code, "screen_capture");
    EXPECT_EQ(done.error->message,
              "Kein Audioausgabegerät für die System-Audioaufnahme verfügbar.");
    // Not retryable, in contrast to the unreachable server in the next test. No session directory
    // may be left behind by either.
    EXPECT_FALSE(done.error->retryable);
    EXPECT_TRUE(rig.sessions().empty());
}

TEST(SoundServer, NoSoundServerFailsTheStartRetryably) {
    // A fresh directory in which nothing listens, so the connection fails whether or not the
    // machine runs a sound server. No installed program is needed here.
    Scratch nowhere;
    ::setenv("PULSE_SERVER", ("unix:" + (nowhere.path() / "none").string()).c_str(), 1);
    Rig rig;
    ASSERT_TRUE(rig.runtime->start_session(rig.w.config(1)).has_value());
    const auto done = rig.settled();
    ::unsetenv("PULSE_SERVER");
    ASSERT_TRUE(done.error.has_value());
    EXPECT_EQ(done.task.phase, TaskPhase::error);
    EXPECT_EQ(done.error->code, "screen_capture");
    // Only the beginning is compared, because the rest of the message is not fixed by this test.
    EXPECT_TRUE(done.error->message.starts_with("Der Tonserver ist nicht erreichbar"))
        << done.error->message;
    EXPECT_TRUE(done.error->retryable);
    EXPECT_TRUE(rig.sessions().empty());
}

}  // namespace
