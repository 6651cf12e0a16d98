// The capture worker with a synthetic capture source and the stand-in speech-to-text program
// beside the test: recording, stopping, the mix and the transcript, and how each step fails.
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <numbers>

#include "orvel/capture/audio.hpp"
#include "support.hpp"

namespace {

using namespace capture_test;
using capture::MediaTime;
using capture::OutputKind;
using capture::SampleBuffer;
using capture::TaskPhase;
namespace t = orvel::platform::sys;

// A capture source driven by the test: it keeps the handlers and plays the framework's threads.
struct FakeSource {
    // Guards the fields below, which the test thread and the worker both touch. The handlers are
    // filled in by open(), so a test waits for Rig::started() before it delivers anything.
    std::mutex mutex;
    capture::SampleHandler system, microphone;
    capture::FailureHandler failed;
    bool started = false;
    bool stopped = false;
    std::optional<capture::UlkoError> open_error, start_error, stop_error;

    // The handler is copied under the lock and called after it is released. If it led to start()
    // or stop() on the same thread, those would lock the mutex again and deadlock.
    void deliver(bool to_microphone, const SampleBuffer& buffer) {
        capture::SampleHandler handler;
        {
            std::lock_guard lock(mutex);
            handler = to_microphone ? microphone : system;
        }
        // The real source hands every output to both handlers; each takes only its own kind.
        handler(buffer);
    }
    // The device goes away under the running stream.
    void fail(capture::UlkoError error) {
        capture::FailureHandler handler;
        {
            std::lock_guard lock(mutex);
            handler = failed;
        }
        handler(std::move(error));
    }
};

class FakeStream final : public capture::CaptureStream {
public:
    explicit FakeStream(std::shared_ptr<FakeSource> source) : source_(std::move(source)) {}
    std::expected<void, capture::UlkoError> start() override {
        std::lock_guard lock(source_->mutex);
        // A refused start leaves started false, which lets tests compare it with stopped.
        if (source_->start_error) return std::unexpected(*source_->start_error);
        source_->started = true;
        return {};
    }
    std::expected<void, capture::UlkoError> stop() override {
        std::lock_guard lock(source_->mutex);
        // Set before the error is returned: a stop that fails still counts as having been asked
        // for.
        source_->stopped = true;
        if (source_->stop_error) return std::unexpected(*source_->stop_error);
        return {};
    }

private:
    std::shared_ptr<FakeSource> source_;
};

class FakeBackend final : public capture::CaptureBackend {
public:
    explicit FakeBackend(std::shared_ptr<FakeSource> source) : source_(std::move(source)) {}
    std::expected<std::unique_ptr<capture::CaptureStream>, capture::UlkoError> open(
        capture::SampleHandler system, capture::SampleHandler microphone,
        capture::FailureHandler failed) override {
        std::lock_guard lock(source_->mutex);
        // On an error the handlers are not stored, so the source stays without any.
        if (source_->open_error) return std::unexpected(*source_->open_error);
        source_->system = std::move(system);
        source_->microphone = std::move(microphone);
        source_->failed = std::move(failed);
        return std::make_unique<FakeStream>(source_);
    }

private:
    std::shared_ptr<FakeSource> source_;
};

// Makes interleaved 32-bit float samples at 48,000 per second. Samples are numbered from first, so
// consecutive calls continue one wave: (440, 0, 960) and (440, 960, 960) join without a click.
std::vector<std::uint8_t> tone_bytes(double frequency, std::size_t first, std::size_t count,
                                     std::uint32_t channels = 1, float amplitude = 0.4f) {
    std::vector<float> samples;
    for (std::size_t i = first; i < first + count; ++i) {
        const float v = amplitude * static_cast<float>(
                                        std::sin(2 * std::numbers::pi * frequency * i / 48000.0));
        samples.push_back(v);
        // Further channels carry the tone inverted at half strength. The mean of a stereo pair is
        // then (v - 0.5v) / 2 = 0.25v, so the tone gets weaker but does not cancel out.
        for (std::uint32_t c = 1; c < channels; ++c) samples.push_back(-v * 0.5f);
    }
    std::vector<std::uint8_t> bytes(samples.size() * 4);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

// Expresses the time in nanoseconds. Rounding matters because a value such as 100.02 has no exact
// binary form, and cutting it off could lose a nanosecond.
MediaTime at(double seconds) {
    return MediaTime{static_cast<std::int64_t>(std::llround(seconds * 1e9)), 1'000'000'000, true};
}

// Polls until the condition holds, for at most about 30 seconds, then returns false so that the
// caller's assertion reports it. The condition is tested before the clock, so one that already
// holds returns at once.
template <class Predicate>
bool eventually(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// One complete runtime on a fake source. Members are destroyed in reverse order, so the rig lets
// go of the runtime first, then of the source, the gate and the harness, and the folders are
// removed last.
struct Rig {
    World w;
    std::unique_ptr<orvel::shell::headless::Harness> h = harness();
    std::shared_ptr<orvel::backup_runtime::Admission> gate =
        orvel::backup_runtime::Admission::create();
    std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
    std::shared_ptr<capture::CaptureRuntime> runtime;

    explicit Rig(std::string model_text = "tones",
                 std::chrono::milliseconds limit = std::chrono::minutes(1),
                 std::optional<fs::path> speech_program = std::nullopt) {
        write_file(w.model, model_text);
        capture::RuntimeOptions o;
        o.local_data_dir = [d = w.data]() -> std::expected<fs::path, std::string> { return d; };
        o.admission = [g = gate] { return g; };
        o.consent_file = w.scratch.path() / "consent";
        o.backend = std::make_shared<FakeBackend>(source);
        // Ignores the length of the recording, so a test sets the limit directly.
        o.transcription_limit = [limit](double) { return limit; };
        o.speech_program = std::move(speech_program);
        runtime = capture::CaptureRuntime::create(h->handle(), true, std::move(o));
    }

    // start_session() returns before the worker has opened the source, so a test that wants to
    // deliver samples waits here first.
    bool started() {
        return eventually([&] {
            std::lock_guard lock(source->mutex);
            return source->started;
        });
    }
    // A recording holds a writer on the gate, and capture_test::settled() does not count the
    // recording phase as busy. Waiting for zero writers first makes sure the recording has ended.
    // Called during a recording that nobody stops, this fails after 30 seconds.
    capture::UlkoSnapshot settled() {
        EXPECT_TRUE(eventually([&] { return gate->writers() == 0; }));
        return capture_test::settled(*runtime);
    }
    // The order is whatever the file system gives, so callers take an element by index only when
    // there is a single session.
    std::vector<std::string> session_dirs() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(w.root))
            out.push_back(e.path().filename().string());
        return out;
    }
    // A stored failed session whose tracks hold a 440 Hz and a 1000 Hz tone.
    void store_tones(const std::string& id) {
        const auto system = tone_bytes(440, 0, 48000);
        const auto microphone = tone_bytes(1000, 0, 48000);
        // The tracks are left out here because store() would fill them with silence. Each one gets
        // a second of sound, 48,000 samples or 192,000 bytes.
        auto dir = w.store(w.record(id, PersistedSessionState::failed, 100), false);
        write_file(dir / "system.f32le", std::string(system.begin(), system.end()));
        write_file(dir / "microphone.f32le", std::string(microphone.begin(), microphone.end()));
    }
};

// A stop from another thread the moment the recording shows (a second window, the tray) must
// end that recording, never reach the worker ahead of its start.
TEST(Worker, AStopThatSeesTheRecordingAlwaysEndsIt) {
    // The outcome depends on how two threads interleave, so one round proves little; each round
    // gets a fresh runtime.
    for (int round = 0; round < 300; ++round) {
        Rig rig;
        std::atomic<bool> stopped{false};
        std::thread stopper([&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            // stop() returns an error as long as no recording shows, so the loop keeps trying and
            // hits the earliest moment at which it can succeed.
            while (!rig.runtime->stop().has_value())
                if (std::chrono::steady_clock::now() > deadline) return;
            stopped = true;
        });
        ASSERT_TRUE(rig.runtime->start_session(rig.w.config(1)).has_value());
        stopper.join();
        ASSERT_TRUE(stopped) << "round " << round;
        // A stop lost on the way would leave the recording running and its writer held, and this
        // wait would fail.
        const auto done = rig.settled();
        EXPECT_NE(done.task.phase, TaskPhase::transcribing) << "round " << round;
        EXPECT_NE(done.task.phase, TaskPhase::recording) << "round " << round;
        std::lock_guard lock(rig.source->mutex);
        // The stop may arrive before the stream was started or after. Both flags false or both
        // true are fine; started without stopped would be a stream left running.
        ASSERT_EQ(rig.source->started, rig.source->stopped) << "round " << round;
    }
}

TEST(Worker, RecordsBothTracksAndTheTranscriptHearsBothTones) {
    Rig rig;
    auto begun = rig.runtime->start_session(rig.w.config(1772352307));
    ASSERT_TRUE(begun.has_value()) << begun.error().message;
    EXPECT_EQ(begun->task.phase, TaskPhase::recording);
    EXPECT_EQ(begun->task.started_at, 1772352307u);
    ASSERT_TRUE(rig.started());
    // The recording holds exactly one writer for as long as it runs.
    EXPECT_EQ(rig.gate->writers(), 1u);

    // System audio in 20 ms buffers with a gap of 100 ms; the microphone in stereo, 250 ms later,
    // with one buffer that repeats the end of the one before; buffers of the other kind and
    // screen frames are ignored.
    for (std::size_t i = 0; i < 50; ++i) {
        // Leaving out buffer 20 makes a hole of 960 samples, 20 ms, from 100.40 to 100.42 s.
        if (i == 20) continue;
        rig.source->deliver(false,
                            SampleBuffer{OutputKind::audio, true, 1, tone_bytes(440, i * 960, 960),
                                         at(100.0 + i * 0.02)});
        // Sound of the wrong kind has its own tone of 3000 Hz, so that it would show up in the
        // transcript if a handler let it through.
        rig.source->deliver(
            true, SampleBuffer{OutputKind::audio, true, 1, tone_bytes(3000, 0, 960), at(100.0)});
    }
    for (std::size_t i = 0; i < 40; ++i) {
        // Buffer 10 starts at sample 9120 instead of 9600 and is 1440 long. It repeats 480 samples
        // and ends at 10560, just where buffer 11 begins. Its time is 100.25 + 9120 / 48000 =
        // 100.44 s.
        const std::size_t first = i == 10 ? i * 960 - 480 : i * 960;
        const std::size_t count = i == 10 ? 1440 : 960;
        rig.source->deliver(
            true, SampleBuffer{OutputKind::microphone, true, 2, tone_bytes(1000, first, count, 2),
                               at(100.25 + first / 48000.0)});
        rig.source->deliver(
            false, SampleBuffer{OutputKind::screen, true, 1, tone_bytes(3000, 0, 960), at(100.0)});
    }
    ASSERT_EQ(rig.session_dirs().size(), 1u);
    const std::string id = rig.session_dirs()[0];
    const fs::path dir = rig.w.root / id;
    // The record on disk already says captured while the recording is still running.
    EXPECT_EQ(rig.w.stored(id).state, PersistedSessionState::captured);

    auto stopping = rig.runtime->stop();
    ASSERT_TRUE(stopping.has_value());
    // stop() returns once the work is handed over; the mix and the transcript follow in the
    // background.
    EXPECT_EQ(stopping->task.phase, TaskPhase::transcribing);
    const auto done = rig.settled();
    // The task goes back to idle, and the result is found in the entry of the session.
    EXPECT_EQ(done.task.phase, TaskPhase::idle);
    const auto* entry = capture_test::entry(done, id);
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(entry->phase, TaskPhase::transcript_ready)
        << (entry->error ? entry->error->message : "");

    const auto record = rig.w.stored(id);
    EXPECT_EQ(record.system_first_pts, 100.0);
    EXPECT_EQ(record.microphone_first_pts, 100.25);
    // 50 buffers of 960 samples at 4 bytes make 192,000 bytes although only 49 were delivered.
    EXPECT_EQ(fs::file_size(dir / "system.f32le"), 50u * 960 * 4);      // the gap is filled
    // 38,400 samples of 4 bytes: the stereo input is stored as one channel, and the 480 repeated
    // samples are not stored twice.
    EXPECT_EQ(fs::file_size(dir / "microphone.f32le"), 40u * 960 * 4);  // the overlap dropped
    // Only the owner may read or write a track. For the size of the mix checked next: 38,400 +
    // 12,000 = 50,400 samples at 48 kHz become 16,800 at 16 kHz, and with 2 bytes each plus a
    // 44-byte header that is 33,644 bytes. The system track is shorter with its 48,000 samples.
    EXPECT_EQ(mode_of(dir / "system.f32le"), 0600u);
    // The microphone starts 12,000 samples later and ends last.
    EXPECT_EQ(fs::file_size(dir / "mixed-16k.wav"), 44u + 2 * ((40 * 960 + 12000) / 3));
    const std::string transcript = read_file(record.transcript_path);
    EXPECT_NE(transcript.find("Ton 440 Hz\nTon 1000 Hz\n"), std::string::npos) << transcript;
    // None of the buffers of the wrong kind got through.
    EXPECT_EQ(transcript.find("3000"), std::string::npos) << transcript;
    EXPECT_TRUE(record.transcript_path.filename().string().starts_with("Meeting "));
}

TEST(Worker, ASilentMicrophoneAndTimesTooFarApartStillGiveATranscript) {
    // The first round delivers no microphone sound at all; the second delivers one second of it
    // that begins 40.5 s after the system audio.
    for (double microphone_start : {-1.0, 140.5}) {
        Rig rig;
        ASSERT_TRUE(rig.runtime->start_session(rig.w.config(1)).has_value());
        ASSERT_TRUE(rig.started());
        for (std::size_t i = 0; i < 50; ++i)
            rig.source->deliver(
                false, SampleBuffer{OutputKind::audio, true, 1, tone_bytes(440, i * 960, 960),
                                    at(100.0 + i * 0.02)});
        if (microphone_start > 0) {
            rig.source->deliver(
                true, SampleBuffer{OutputKind::microphone, true, 1, tone_bytes(1000, 0, 48000),
                                   at(microphone_start)});
        }
        const std::string id = rig.session_dirs().at(0);
        ASSERT_TRUE(rig.runtime->stop().has_value());
        const auto done = rig.settled();
        ASSERT_EQ(capture_test::entry(done, id)->phase, TaskPhase::transcript_ready);
        const auto record = rig.w.stored(id);
        // 40.5 s apart: neither time is stored, so that the record stays readable.
        EXPECT_EQ(record.system_first_pts,
                  microphone_start > 0 ? std::nullopt : std::optional(100.0));
        // Empty in both rounds, once because nothing arrived and once because the times were
        // dropped.
        EXPECT_FALSE(record.microphone_first_pts.has_value());
        const std::string transcript = read_file(record.transcript_path);
        EXPECT_NE(transcript.find("Ton 440 Hz"), std::string::npos);
        // Dropping the times does not drop the sound: in the second round the microphone tone is
        // still in the transcript.
        EXPECT_EQ(transcript.find("Ton 1000 Hz") != std::string::npos, microphone_start > 0);
    }
}

// Start-up errors appear after start_session() has reported success, so they are read from the
// snapshot. A failed start must remove the session directory it may have made and give back its
// writer.
TEST(Worker, AStartThatFailsLeavesNoSessionAndNoLease) {
    struct Case {
        const char* what;
        std::function<void(Rig&)> arrange;
        const char* code;
        bool retryable;
    };
    // The four cases break different steps: opening the source, starting the stream, finding the
    // model, which is removed after the rig has written it, and creating a file, where the first
    // create call reports a full disk.
    const Case cases[] = {
        {"no sound server",
         [](Rig& r) {
             r.source->open_error = capture::ulko_error("screen_capture", "kein Tonserver", true);
         },
         "screen_capture", true},
        {"stream does not start",
         [](Rig& r) { r.source->start_error = capture::ulko_error("capture_start", "busy", true); },
         "capture_start", true},
        {"model gone", [](Rig& r) { fs::remove(r.w.model); }, "model_missing", true},
        {"track not creatable",
         [](Rig&) { t::arm(t::Fault{.calls = t::Create, .nth = 1, .error = ENOSPC}); },
         "capture_temp", true},
    };
    for (const auto& c : cases) {
        Rig rig;
        c.arrange(rig);
        ASSERT_TRUE(rig.runtime->start_session(rig.w.config(1)).has_value()) << c.what;
        // This waits for the error phase itself. settled() would not do yet, as it could look
        // before the worker has begun.
        ASSERT_TRUE(eventually([&] {
            return rig.runtime->snapshot_record().task.phase == TaskPhase::error;
        })) << c.what;
        // The fault may strike after start_session() has returned, so it stays armed until the
        // error shows. Left armed, it could hit a later test.
        t::disarm();
        // Returns without a failed check only if the gate has no writers left, which is the proof
        // that the lease was released.
        const auto snapshot = rig.settled();
        EXPECT_EQ(snapshot.error->code, c.code) << c.what;
        EXPECT_EQ(snapshot.error->retryable, c.retryable) << c.what;
        EXPECT_TRUE(rig.session_dirs().empty()) << c.what;
        EXPECT_TRUE(snapshot.recovery_sessions.empty()) << c.what;
    }
}

// Each case records one good second first. The error shows up both in the snapshot and in the
// entry, the stored record becomes failed, and a retry works from the tracks on disk.
TEST(Worker, AStopThatFailsKeepsTheSessionForARetry) {
    struct Case {
        const char* what;
        std::function<void(Rig&)> arrange;
        const char* code;
    };
    // In the second case the first buffer ends at 101.0 s and the next claims 110.0 s. A hole of
    // 20 ms is filled with samples, but one of 9 s ends in capture_timing.
    const Case cases[] = {
        {"stream does not stop",
         [](Rig& r) { r.source->stop_error = capture::ulko_error("capture_stop", "hängt", true); },
         "capture_stop"},
        {"a time jump",
         [](Rig& r) {
             r.source->deliver(false, SampleBuffer{OutputKind::audio, true, 1,
                                                   tone_bytes(440, 0, 960), at(110.0)});
         },
         "capture_timing"},
    };
    for (const auto& c : cases) {
        Rig rig;
        ASSERT_TRUE(rig.runtime->start_session(rig.w.config(1)).has_value());
        ASSERT_TRUE(rig.started());
        rig.source->deliver(
            false, SampleBuffer{OutputKind::audio, true, 1, tone_bytes(440, 0, 48000), at(100.0)});
        // Runs after the good second was delivered, so there is something to transcribe in the
        // retry.
        c.arrange(rig);
        const std::string id = rig.session_dirs().at(0);
        ASSERT_TRUE(rig.runtime->stop().has_value());
        const auto done = rig.settled();
        EXPECT_EQ(done.task.phase, TaskPhase::idle) << c.what;
        EXPECT_EQ(done.error->code, c.code) << c.what;
        const auto* failed = capture_test::entry(done, id);
        ASSERT_NE(failed, nullptr) << c.what;
        EXPECT_EQ(failed->error->code, c.code);
        EXPECT_TRUE(failed->retryable);
        EXPECT_EQ(rig.w.stored(id).state, PersistedSessionState::failed);

        // Takes the fault away before the retry; in the second case it was never set.
        rig.source->stop_error.reset();
        ASSERT_TRUE(rig.runtime->retry_session(id).has_value()) << c.what;
        EXPECT_EQ(capture_test::entry(rig.settled(), id)->phase, TaskPhase::transcript_ready)
            << c.what;
    }
}

// The sound device goes away mid-recording: the recording ends at once with the reason shown,
// and what was recorded until then stays for a retry.
TEST(Worker, AStreamThatEndsByItselfEndsTheRecordingWithItsReason) {
    Rig rig;
    ASSERT_TRUE(rig.runtime->start_session(rig.w.config(1)).has_value());
    ASSERT_TRUE(rig.started());
    rig.source->deliver(
        false, SampleBuffer{OutputKind::audio, true, 1, tone_bytes(440, 0, 48000), at(100.0)});
    const std::string id = rig.session_dirs().at(0);
    // Nobody calls stop() here: this report alone has to end the recording, and settled() below
    // would fail if it did not.
    rig.source->fail(capture::ulko_error("capture_interrupted",
                                         "Die Aufnahme wurde unterbrochen: Entity killed", true));
    const auto done = rig.settled();
    EXPECT_EQ(done.task.phase, TaskPhase::idle);
    ASSERT_TRUE(done.error.has_value());
    EXPECT_EQ(done.error->code, "capture_interrupted");
    const auto* failed = capture_test::entry(done, id);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->error->code, "capture_interrupted");
    EXPECT_TRUE(failed->retryable);
    EXPECT_EQ(rig.w.stored(id).state, PersistedSessionState::failed);
    {
        std::lock_guard lock(rig.source->mutex);
        // The worker stops the stream itself even though the stream reported its own end.
        EXPECT_TRUE(rig.source->stopped);
    }
    // A stop pressed afterwards finds nothing to stop; a late second report changes nothing.
    auto late = rig.runtime->stop();
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().code, "not_recording");
    // The fake still holds the handler of the finished recording, so this report comes from a
    // stream that no longer matters.
    rig.source->fail(capture::ulko_error("capture_interrupted", "noch einmal", true));
    EXPECT_EQ(rig.settled().error->code, "capture_interrupted");

    ASSERT_TRUE(rig.runtime->retry_session(id).has_value());
    const auto retried = rig.settled();
    ASSERT_EQ(capture_test::entry(retried, id)->phase, TaskPhase::transcript_ready);
    // The second of sound delivered before the interruption reaches the transcript.
    EXPECT_NE(read_file(rig.w.stored(id).transcript_path).find("Ton 440 Hz"), std::string::npos);
}

TEST(Worker, ARunningRecordingIsNeitherDiscardedNorLostToARetryThatRacedIt) {
    Rig rig;
    rig.store_tones("session-old");
    // The retry passes its checks while the task is idle; a start slips in before its command.
    {
        // Declared before the fault because the fault's condition refers to it. It limits the
        // start to the first matching write.
        bool raced = false;
        // Used as a hook, not to make a write fail: the condition returns false each time. On the
        // first write into the directory of session-old it starts a recording, which places the
        // start in the middle of retry_session().
        t::ArmedFault race(
            t::Fault{.calls = t::Write, .nth = 0, .when = [&](const fs::path& p) {
                         if (!raced && p.parent_path().filename() == "session-old") {
                             raced = true;
                             EXPECT_TRUE(rig.runtime->start_session(rig.w.config(2)).has_value());
                         }
                         return false;
                     }});
        // The retry is accepted, since its checks passed before the recording began; the refusal
        // appears later in the entry.
        ASSERT_TRUE(rig.runtime->retry_session("session-old").has_value());
    }
    ASSERT_TRUE(rig.started());
    // settled() cannot be used here, because the running recording holds a writer until it is
    // stopped.
    ASSERT_TRUE(eventually([&] {
        const auto s = rig.runtime->snapshot_record();
        const auto* old = capture_test::entry(s, "session-old");
        return old && old->phase == TaskPhase::error;
    }));
    auto snapshot = rig.runtime->snapshot_record();
    const auto* waiting = capture_test::entry(snapshot, "session-old");
    EXPECT_EQ(waiting->error->code, "task_busy");
    EXPECT_TRUE(waiting->retryable);  // nothing was lost; it runs once the recording ends
    EXPECT_EQ(snapshot.task.phase, TaskPhase::recording);

    // The recording's id is generated, so it is found as the one directory that is not
    // session-old.
    std::string recording;
    for (const auto& name : rig.session_dirs())
        if (name != "session-old") recording = name;
    auto refused = rig.runtime->discard_session(recording);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, "task_busy");
    // The refused discard must leave the files alone, since the recording is still writing to
    // them.
    EXPECT_TRUE(fs::exists(rig.w.root / recording / "system.f32le"));

    // 4,800 samples, a tenth of a second, so that the recording has some sound before it is
    // stopped.
    rig.source->deliver(
        false, SampleBuffer{OutputKind::audio, true, 1, tone_bytes(440, 0, 4800), at(5.0)});
    ASSERT_TRUE(rig.runtime->stop().has_value());
    rig.settled();
    // The same retry that was refused as busy succeeds once the recording has ended.
    ASSERT_TRUE(rig.runtime->retry_session("session-old").has_value());
    EXPECT_EQ(capture_test::entry(rig.settled(), "session-old")->phase,
              TaskPhase::transcript_ready);
}

// Starts from a stored session and retries it, which reaches the speech step without recording
// anything. Whatever the program does wrong, the session must stay retryable.
TEST(SpeechToText, FailuresOfTheProgramFailTheSessionRetryably) {
    struct Case {
        const char* mode;
        const char* code;
        std::string message;
    };
    // The first two messages come from the program's own output. The others are supplied by the
    // runtime, for a program that finds no text, writes too much or runs past the limit.
    const Case cases[] = {
        {"fail", "whisper", "whisper: failed to load model"},
        {"signal", "whisper", "about to crash"},
        {"empty", "empty_transcript", "Es wurde kein gesprochener Text erkannt."},
        {"huge", "whisper", "Die Ausgabe der Spracherkennung ist zu groß."},
        {"hang", "whisper",
         "Die Spracherkennung hat ihr Zeitlimit überschritten und wurde abgebrochen."},
    };
    for (const auto& c : cases) {
        // Only the hanging program meets the limit; the others end well before it.
        Rig rig(c.mode, c.mode == std::string("hang") ? std::chrono::milliseconds(300)
                                                      : std::chrono::milliseconds(60'000));
        rig.store_tones("session-a");
        ASSERT_TRUE(rig.runtime->retry_session("session-a").has_value()) << c.mode;
        const auto done = rig.settled();
        const auto* failed = capture_test::entry(done, "session-a");
        ASSERT_NE(failed, nullptr);
        EXPECT_EQ(failed->error->code, c.code) << c.mode;
        EXPECT_EQ(failed->error->message, c.message) << c.mode;
        EXPECT_TRUE(failed->retryable) << c.mode;
        // World::record() set this path as the transcript target; a failed run must not leave a
        // file in the inbox.
        EXPECT_FALSE(fs::exists(rig.w.inbox / "session-a.md")) << c.mode;
        // The mix was made before the program ran and is kept after the failure.
        EXPECT_TRUE(fs::exists(rig.w.root / "session-a" / "mixed-16k.wav")) << c.mode;
    }
}

// Installed after the recording: the session names the missing program and waits for a retry.
TEST(SpeechToText, AMissingProgramIsNamedAndTheSessionWaitsForIt) {
    Scratch bin;
    // Only a path so far: the folder is empty, so the first retry finds no program.
    const fs::path program = bin.path() / "whisper-cli";
    Rig rig("tones", std::chrono::minutes(1), program);
    rig.store_tones("session-a");
    ASSERT_TRUE(rig.runtime->retry_session("session-a").has_value());
    const auto done = rig.settled();
    const auto* failed = capture_test::entry(done, "session-a");
    EXPECT_EQ(failed->error->code, "whisper_missing");
    EXPECT_EQ(failed->error->message,
              "Das Spracherkennungsprogramm whisper-cli fehlt oder ist nicht ausführbar: " +
                  program.string());
    EXPECT_TRUE(failed->retryable);

    fs::create_symlink(fs::read_symlink("/proc/self/exe").parent_path() / "whisper-cli", program);
    ASSERT_TRUE(rig.runtime->retry_session("session-a").has_value());
    EXPECT_EQ(capture_test::entry(rig.settled(), "session-a")->phase, TaskPhase::transcript_ready);
}

// The default time limit of the speech-to-text program: four times the recording, never less
// than a quarter of an hour (the mechanism is the "hang" case above).
TEST(SpeechToText, TheDefaultTimeLimitGrowsWithTheRecording) {
    using std::chrono::minutes;
    // Four times 3600 s is 240 minutes and four times 900 s is 60. Four times 60 s would be only 4
    // minutes, so the floor of 15 applies, as it does to zero and to a negative length. The two
    // rules meet at 225 s.
    const std::pair<double, std::chrono::milliseconds> cases[] = {{0.0, minutes(15)},
                                                                  {-5.0, minutes(15)},
                                                                  {60.0, minutes(15)},
                                                                  {3600.0, minutes(240)},
                                                                  {900.0, minutes(60)}};
    for (const auto& [seconds, limit] : cases)
        EXPECT_EQ(capture::default_transcription_limit(seconds), limit) << seconds;
}

// A program that fails after pages of progress: the record keeps the end of what it said, in
// tidy lines, and stays readable, so that the session can be retried or discarded.
TEST(SpeechToText, ALongExplanationKeepsItsEndAndTheSessionStaysReadable) {
    Rig rig("noisy");
    rig.store_tones("session-a");
    rig.store_tones("session-b");
    // Both sessions fail the same way, so that one can be retried and the other discarded
    // afterwards. Each run is waited for before the next one begins.
    for (const char* id : {"session-a", "session-b"}) {
        ASSERT_TRUE(rig.runtime->retry_session(id).has_value()) << id;
        rig.settled();
    }
    const auto snapshot = rig.runtime->snapshot_record();
    const std::string message = capture_test::entry(snapshot, "session-a")->error->message;
    EXPECT_TRUE(message.ends_with("\nwhisper: Modell beschädigt, Abbruch")) << message;
    EXPECT_TRUE(message.starts_with("…")) << "the cut is marked";
    // At most 4096 bytes of text, plus 3 for the ellipsis, which takes three bytes in UTF-8.
    EXPECT_LE(message.size(), 4096u + 3);
    EXPECT_NE(message.find("Übergänge prüfen …\nFortschritt"), std::string::npos);
    // Carriage returns and escape characters, which programs use to redraw progress on a terminal,
    // must be gone.
    EXPECT_EQ(message.find_first_of("\r\x1b"), std::string::npos);
    // These bytes are the Unicode replacement character. It would appear if the cut fell inside a
    // character of several bytes and the rest was repaired.
    EXPECT_EQ(message.find("\xEF\xBF\xBD"), std::string::npos) << "a character was split";
    // The record on disk holds the same shortened text as the snapshot, so reading it back loses
    // nothing more.
    EXPECT_EQ(rig.w.stored("session-a").error->message, message);
    EXPECT_LE(fs::file_size(rig.w.root / "session-a" / "session.json"), capture::kSessionFileLimit);

    write_file(rig.w.model, "tones");
    ASSERT_TRUE(rig.runtime->retry_session("session-a").has_value());
    EXPECT_EQ(capture_test::entry(rig.settled(), "session-a")->phase, TaskPhase::transcript_ready);
    // This session still carries its long error and was never retried, so its record must be good
    // enough for a discard, which removes the whole directory.
    ASSERT_TRUE(rig.runtime->discard_session("session-b").has_value());
    EXPECT_FALSE(fs::exists(rig.w.root / "session-b"));
}

}  // namespace
