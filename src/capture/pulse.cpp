// The capture source on the desktop's sound server: two record streams from one threaded main
// loop, the default sink's monitor (system audio) and the default source (microphone), as 48 kHz
// mono float, stamped on the monotonic clock.
#include <pulse/pulseaudio.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "internal.hpp"
#include "orvel/capture/audio.hpp"

namespace orvel::capture {

namespace {

// Applies to each wait on its own, not to opening as a whole: connecting, each device query in
// query() and the wait for the streams in wait_ready() all start a fresh 5 seconds.
constexpr auto kServerWait = std::chrono::seconds(5);
constexpr double kStall = 0.5;  // seconds a fragment may come late before its time is moved

// Joins both parts of the clock into one double: 12 s and 500'000'000 ns give 12.5. Setting the
// wall clock does not make CLOCK_MONOTONIC jump, so on_read() can compare readings taken far
// apart.
double monotonic_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Reads the last error kept in the context, so it must run before the context is released.
std::string pulse_text(pa_context* context) {
    return pa_strerror(pa_context_errno(context));
}

// One record stream and the time line of its samples.
struct Recorder {
    SampleHandler handler;
    OutputKind kind = OutputKind::audio;
    pa_stream* stream = nullptr;
    // False until the first fragment with data has come; anchor has no meaning before that.
    bool anchored = false;
    double anchor = 0.0;        // monotonic time of sample 0
    std::uint64_t samples = 0;  // samples delivered or skipped so far
    pa_stream_state_t state = PA_STREAM_UNCONNECTED;
};

// Owns the loop and the context it is given. Callers work under the loop's lock, while the
// callbacks run on the loop's thread, which already holds it. start() connects the streams and
// waits for them, on_read() then passes samples to the handlers, and check_running() reports an
// unexpected end. The read callbacks hold pointers to the two Recorder members, so the object must
// stay at its address while streams exist.
class PulseStream final : public CaptureStream {
public:
    // Expects a loop that is already running and a context that is ready, as PulseBackend::open()
    // leaves them, with the lock not held. Without a microphone source, microphone_ keeps a null
    // stream, which the loops over both recorders skip.
    PulseStream(pa_threaded_mainloop* loop, pa_context* context, std::string system_source,
                std::optional<std::string> microphone_source, SampleHandler system,
                SampleHandler microphone, FailureHandler failed)
        : loop_(loop),
          context_(context),
          system_source_(std::move(system_source)),
          microphone_source_(std::move(microphone_source)),
          failed_(std::move(failed)) {
        system_.handler = std::move(system);
        system_.kind = OutputKind::audio;
        microphone_.handler = std::move(microphone);
        microphone_.kind = OutputKind::microphone;
    }

    // The order matters. stop() detaches the callbacks while the loop still runs, then the thread
    // is ended, and after that streams, context and loop can be released without the lock because
    // nothing else uses them.
    ~PulseStream() override {
        (void)stop();
        // Waits for the loop's thread to end, so the lock must not be held here: the thread needs
        // it to finish.
        pa_threaded_mainloop_stop(loop_);
        for (auto* recorder : {&system_, &microphone_}) {
            if (recorder->stream) pa_stream_unref(recorder->stream);
        }
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        pa_threaded_mainloop_free(loop_);
    }

    // Returns once the streams are ready or with the first error. After an error a stream may
    // already exist; it stays in its Recorder for stop() and the destructor to clear up. Samples
    // can reach the handlers before this returns, since the read callbacks are set in connect().
    std::expected<void, UlkoError> start() override {
        pa_threaded_mainloop_lock(loop_);
        auto started = connect(system_, system_source_);
        if (started && microphone_source_) started = connect(microphone_, *microphone_source_);
        if (started) started = wait_ready();
        if (started) {
            // From now on an end of a stream or of the connection is a failure to report.
            running_ = true;
            // Replaces the callback set in open(), which only signalled the loop.
            pa_context_set_state_callback(context_, &PulseStream::on_context, this);
            // State callbacks that ran before running_ was set reported nothing, so the states are
            // looked at once here; otherwise an end in that time would go unnoticed.
            check_running();
        }
        pa_threaded_mainloop_unlock(loop_);
        return started;
    }

    // Disconnects what is still connected and detaches the callbacks, but keeps the stream objects
    // for the destructor. It takes the lock, so it must not be called from a handler that runs on
    // the loop's thread; libpulse forbids locking there.
    std::expected<void, UlkoError> stop() override {
        pa_threaded_mainloop_lock(loop_);
        // Cleared before the disconnects, so that check_running() does not report an end that was
        // asked for.
        running_ = false;
        pa_context_set_state_callback(context_, nullptr, nullptr);
        std::optional<UlkoError> failure;
        for (auto* recorder : {&system_, &microphone_}) {
            if (!recorder->stream) continue;
            const auto state = pa_stream_get_state(recorder->stream);
            // Streams that failed, ended or were not connected are passed over, as disconnecting
            // them would only yield an error.
            if (state == PA_STREAM_READY || state == PA_STREAM_CREATING) {
                // A failed disconnect does not end the loop: the other stream still has to be
                // stopped and the callbacks detached. The first failure is the one returned.
                if (pa_stream_disconnect(recorder->stream) < 0 && !failure)
                    failure = ulko_error("capture_stop", pulse_text(context_), true);
            }
            // Callbacks run under the lock held here, so once it is released no new on_read() call
            // begins for this stream.
            pa_stream_set_read_callback(recorder->stream, nullptr, nullptr);
            pa_stream_set_state_callback(recorder->stream, nullptr, nullptr);
        }
        pa_threaded_mainloop_unlock(loop_);
        if (failure) return std::unexpected(*failure);
        return {};
    }

private:
    // Called with the loop locked. It only asks for the connection; success here does not mean
    // that the stream runs, which wait_ready() finds out.
    std::expected<void, UlkoError> connect(Recorder& recorder, const std::string& source) {
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kTrackRate, 1};
        recorder.stream = pa_stream_new(
            context_, recorder.kind == OutputKind::audio ? "Ulko system audio" : "Ulko microphone",
            &spec, nullptr);
        if (!recorder.stream)
            return std::unexpected(ulko_error("capture_start", pulse_text(context_), true));
        // The two callbacks get different user pointers: on_read() the Recorder, on_state() the
        // whole PulseStream. Each casts back without a check, so they must not be mixed up. They
        // are set before connecting so that no change of state is missed.
        pa_stream_set_read_callback(recorder.stream, &PulseStream::on_read, &recorder);
        pa_stream_set_state_callback(recorder.stream, &PulseStream::on_state, this);
        pa_buffer_attr attr{};
        // The value -1 leaves the maximum buffer length to the server.
        attr.maxlength = static_cast<std::uint32_t>(-1);
        // Bytes, not samples: at 48'000 samples per second, 48'000 / 50 = 960 samples of 4 bytes
        // make 3840.
        attr.fragsize = kTrackRate / 50 * 4;  // 20 ms
        const auto flags = static_cast<pa_stream_flags_t>(
            PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
        if (pa_stream_connect_record(recorder.stream, source.c_str(), &attr, flags) < 0)
            return std::unexpected(ulko_error("capture_start", pulse_text(context_), true));
        return {};
    }

    // Entered and left with the loop locked, on the error paths too. Both streams share one
    // deadline, and a single failed stream ends the wait at once.
    std::expected<void, UlkoError> wait_ready() {
        const auto deadline = std::chrono::steady_clock::now() + kServerWait;
        for (;;) {
            bool ready = true;
            for (auto* recorder : {&system_, &microphone_}) {
                if (!recorder->stream) continue;
                const auto state = pa_stream_get_state(recorder->stream);
                if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)
                    return std::unexpected(ulko_error("capture_start", pulse_text(context_), true));
                ready = ready && state == PA_STREAM_READY;
            }
            if (ready) return {};
            if (std::chrono::steady_clock::now() > deadline) {
                return std::unexpected(
                    ulko_error("capture_start",
                               "Der Tonserver hat die Aufnahme nicht rechtzeitig begonnen.", true));
            }
            // The loop's thread needs the lock to handle the server's answers; without this gap
            // the states would never change and the wait would run into its deadline.
            pa_threaded_mainloop_unlock(loop_);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            pa_threaded_mainloop_lock(loop_);
        }
    }

    static void on_state(pa_stream*, void* self) {
        auto* stream = static_cast<PulseStream*>(self);
        pa_threaded_mainloop_signal(stream->loop_, 0);
        stream->check_running();
    }

    static void on_context(pa_context*, void* self) {
        static_cast<PulseStream*>(self)->check_running();
    }

    // Runs with the loop locked: a recording whose stream or connection ended is reported once;
    // what was recorded until then stays in the tracks.
    void check_running() {
        // Before start() has finished, errors come back as its return value, and after stop() an
        // end is expected; neither goes to the failure handler.
        if (!running_ || reported_) return;
        bool ended = !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
        for (auto* recorder : {&system_, &microphone_}) {
            if (!recorder->stream) continue;
            const auto state = pa_stream_get_state(recorder->stream);
            ended = ended || state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED;
        }
        if (!ended) return;
        // Set before the handler runs and not cleared again. When the connection breaks, the
        // context and both streams can each trigger this check, yet one report goes out.
        reported_ = true;
        if (failed_) {
            // Runs with the lock held, on the loop's thread or, from start(), on the caller's. The
            // handler should be brief and must not call stop() itself.
            failed_(ulko_error("capture_interrupted",
                               "Die Aufnahme wurde unterbrochen: " + pulse_text(context_), true));
        }
    }

    // Runs on the main loop's thread for every fragment the server delivers.
    static void on_read(pa_stream* stream, std::size_t, void* user) {
        auto& recorder = *static_cast<Recorder*>(user);
        // One callback may stand for several waiting fragments, so it reads until the buffer is
        // empty.
        for (;;) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            // With zero bytes there is no fragment to take, so this returns without
            // pa_stream_drop().
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
            // One channel of 32-bit floats, so 4 bytes are one sample.
            const std::uint64_t count = bytes / 4;
            if (data == nullptr) {
                recorder.samples += count;  // a hole: the next buffer's time leaves the gap
            } else {
                // The server's latency reports differ by device (a monitor's includes its sink's
                // buffer and changes as playback starts), so the time line runs on the sample count
                // from the first fragment, which arrived just now. Only data that comes much later
                // than the count says (the source stalled) moves it forward.
                const double measured =
                    monotonic_seconds() - static_cast<double>(count) / kTrackRate;
                // Example at 48 kHz: the first 960 samples arrive at 100.00, so measured is 99.98
                // and becomes the anchor. The next fragment gets 99.98 + 960 / 48'000 = 100.00,
                // even if it arrives at 100.03 instead of 100.02.
                double at = recorder.anchor + static_cast<double>(recorder.samples) / kTrackRate;
                // The test has one direction: a fragment that comes early gives a negative
                // difference and keeps the counted time, so stamps do not run backwards.
                if (!recorder.anchored || measured - at > kStall) {
                    // Takes off the samples counted so far, so that anchor plus count gives
                    // measured again. If the second fragment of 960 arrives at 102.00, measured is
                    // 101.98, the anchor becomes 101.96 and later fragments follow on from there.
                    recorder.anchor = measured - static_cast<double>(recorder.samples) / kTrackRate;
                    recorder.anchored = true;
                    at = measured;
                }
                SampleBuffer buffer;
                buffer.kind = recorder.kind;
                buffer.channels = 1;
                buffer.bytes = {static_cast<const std::uint8_t*>(data), bytes};
                // Nanoseconds in a scale of 1'000'000'000; 99.98 s becomes 99'980'000'000.
                buffer.pts = MediaTime{static_cast<std::int64_t>(std::llround(at * 1e9)),
                                       1'000'000'000, true};
                // Must come before pa_stream_drop(), because the peeked memory is valid only until
                // then. The handler runs on the loop's thread, so a slow one holds up both
                // streams.
                recorder.handler(buffer);
                recorder.samples += count;
            }
            // Needed for holes as well; without it the next peek would return the same fragment.
            pa_stream_drop(stream);
        }
    }

    pa_threaded_mainloop* loop_;
    pa_context* context_;
    std::string system_source_;
    std::optional<std::string> microphone_source_;
    FailureHandler failed_;
    bool running_ = false;   // under the loop's lock
    bool reported_ = false;  // under the loop's lock
    Recorder system_;
    Recorder microphone_;
};

// Filled by the callbacks in query(). An empty name means that the server gave none.
struct ServerDevices {
    std::string default_sink;
    std::string default_source;
    std::string monitor_of_sink;
    bool source_is_monitor = false;
    int pending = 0;
    bool failed = false;
};

class PulseBackend final : public CaptureBackend {
public:
    // Connects, looks up the devices and hands loop and context to a PulseStream; recording begins
    // with its start(). Until that handover every error path must release both itself.
    std::expected<std::unique_ptr<CaptureStream>, UlkoError> open(SampleHandler system,
                                                                  SampleHandler microphone,
                                                                  FailureHandler failed) override {
        const auto unreachable = [](const std::string& why) {
            return std::unexpected(
                ulko_error("screen_capture", "Der Tonserver ist nicht erreichbar: " + why, true));
        };
        pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
        if (!loop) return unreachable("kein Hauptschleifen-Objekt");
        pa_context* context = pa_context_new(pa_threaded_mainloop_get_api(loop), "Orvel Ulko");
        if (!context) {
            pa_threaded_mainloop_free(loop);
            return unreachable("kein Verbindungsobjekt");
        }
        // Call it without the lock, since stopping the loop waits for its thread. It also serves
        // when the thread was never started.
        const auto give_up = [&] {
            pa_threaded_mainloop_stop(loop);
            pa_context_disconnect(context);
            pa_context_unref(context);
            pa_threaded_mainloop_free(loop);
        };
        pa_context_set_state_callback(
            context,
            [](pa_context*, void* l) {
                pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0);
            },
            loop);
        // The loop's thread does not run yet, so no lock is needed. The flag keeps the library
        // from launching a server when none is running.
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            // Copied first, because give_up() releases the context that holds the error.
            const std::string why = pulse_text(context);
            give_up();
            return unreachable(why);
        }
        if (pa_threaded_mainloop_start(loop) < 0) {
            give_up();
            return unreachable("die Hauptschleife startet nicht");
        }
        pa_threaded_mainloop_lock(loop);
        const auto deadline = std::chrono::steady_clock::now() + kServerWait;
        pa_context_state_t state;
        while ((state = pa_context_get_state(context)) != PA_CONTEXT_READY) {
            // A context that failed or ended will not become ready, so it ends the wait without
            // using up the deadline.
            if (!PA_CONTEXT_IS_GOOD(state) || std::chrono::steady_clock::now() > deadline) {
                const std::string why = PA_CONTEXT_IS_GOOD(state)
                                            ? std::string("Zeitüberschreitung")
                                            : pulse_text(context);
                pa_threaded_mainloop_unlock(loop);
                give_up();
                return unreachable(why);
            }
            pa_threaded_mainloop_unlock(loop);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            pa_threaded_mainloop_lock(loop);
        }

        ServerDevices devices;
        const bool found = query(loop, context, devices);
        pa_threaded_mainloop_unlock(loop);
        // This error is marked as not retryable, unlike the ones from unreachable(). A missing
        // default source is no error: recording then has system audio alone.
        if (!found || devices.default_sink.empty() || devices.monitor_of_sink.empty()) {
            give_up();
            return std::unexpected(ulko_error(
                "screen_capture", "Kein Audioausgabegerät für die System-Audioaufnahme verfügbar.",
                false));
        }
        std::optional<std::string> microphone_source;
        // A monitor as default source carries playback rather than a microphone, so it is left
        // out.
        if (!devices.default_source.empty() && !devices.source_is_monitor)
            microphone_source = devices.default_source;
        // From here the PulseStream owns loop and context, and its destructor does the work of
        // give_up().
        return std::make_unique<PulseStream>(loop, context, devices.monitor_of_sink,
                                             std::move(microphone_source), std::move(system),
                                             std::move(microphone), std::move(failed));
    }

private:
    // The default sink with its monitor and the default source; called with the loop locked.
    static bool query(pa_threaded_mainloop* loop, pa_context* context, ServerDevices& devices) {
        struct Call {
            pa_threaded_mainloop* loop;
            ServerDevices* devices;
        } call{loop, &devices};
        // True means that the operation has ended, not that it found anything; the callers judge
        // that by the fields filled in. Like wait_ready(), it gives up the lock between looks so
        // that the answer can come in.
        const auto wait = [&](pa_operation* operation) {
            if (!operation) return false;
            const auto deadline = std::chrono::steady_clock::now() + kServerWait;
            while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
                if (std::chrono::steady_clock::now() > deadline) {
                    // The callback writes to call and devices, which live on the callers' stacks;
                    // cancelling keeps a late answer from reaching them after the return.
                    pa_operation_cancel(operation);
                    pa_operation_unref(operation);
                    return false;
                }
                pa_threaded_mainloop_unlock(loop);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                pa_threaded_mainloop_lock(loop);
            }
            pa_operation_unref(operation);
            return true;
        };
        if (!wait(pa_context_get_server_info(
                context,
                [](pa_context*, const pa_server_info* info, void* user) {
                    auto& c = *static_cast<Call*>(user);
                    if (info && info->default_sink_name)
                        c.devices->default_sink = info->default_sink_name;
                    if (info && info->default_source_name)
                        c.devices->default_source = info->default_source_name;
                },
                &call)))
            return false;
        // Still true, as the query itself worked; open() finds the empty name and reports the
        // missing device.
        if (devices.default_sink.empty()) return true;
        if (!wait(pa_context_get_sink_info_by_name(
                context, devices.default_sink.c_str(),
                [](pa_context*, const pa_sink_info* info, int eol, void* user) {
                    auto& c = *static_cast<Call*>(user);
                    // The library calls this once per entry with eol 0 and then again with eol set
                    // and no info, so info may be read only in the first case. For an unknown sink
                    // the monitor's name stays empty.
                    if (eol == 0 && info && info->monitor_source_name)
                        c.devices->monitor_of_sink = info->monitor_source_name;
                },
                &call)))
            return false;
        if (devices.default_source.empty()) return true;
        return wait(pa_context_get_source_info_by_name(
            context, devices.default_source.c_str(),
            [](pa_context*, const pa_source_info* info, int eol, void* user) {
                auto& c = *static_cast<Call*>(user);
                if (eol == 0 && info)
                    c.devices->source_is_monitor = info->monitor_of_sink != PA_INVALID_INDEX;
            },
            &call));
    }
};

}  // namespace

std::shared_ptr<CaptureBackend> pulse_backend() {
    return std::make_shared<PulseBackend>();
}

}  // namespace orvel::capture
