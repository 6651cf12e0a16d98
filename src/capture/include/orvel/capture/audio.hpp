#pragma once
// Where a recording's sound comes from and where it goes: the capture source as a small
// interface (the production one on the PulseAudio client library: the default sink's monitor and
// the default source), the track writer with its placement rules, and the mix to a 16 kHz WAV.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvel/capture/capture.hpp"
#include "orvel/platform/fd.hpp"

namespace orvel::capture {

// ---- Capture source ----------------------------------------------------------------------------

// A presentation time as value / timescale seconds; valid only when flagged and timescale != 0.
struct MediaTime {
    std::int64_t value = 0;
    std::int32_t timescale = 0;
    bool valid = false;
};

enum class OutputKind { screen, audio, microphone };

// One buffer the stream delivers: interleaved little-endian 32-bit floats of `channels` channels.
struct SampleBuffer {
    OutputKind kind = OutputKind::audio;
    bool has_buffer_list = true;  // false: the buffer carries no audio at all
    std::uint32_t channels = 1;   // of the first buffer of the list
    std::span<const std::uint8_t> bytes;
    MediaTime pts;
};

using SampleHandler = std::function<void(const SampleBuffer&)>;
// Told once when a started stream ends by itself (the device or the server went away):
// "capture_interrupted" with the reason. Runs on the source's thread.
using FailureHandler = std::function<void(UlkoError)>;

// A running capture of system audio and microphone. Handlers run on the source's threads.
class CaptureStream {
public:
    virtual ~CaptureStream() = default;
    virtual std::expected<void, UlkoError> start() = 0;  // failures: "capture_start"
    // After it returns no handler runs any more. Failures: "capture_stop".
    virtual std::expected<void, UlkoError> stop() = 0;
};

class CaptureBackend {
public:
    virtual ~CaptureBackend() = default;
    // Finds the sound server and its devices and prepares a stream that hands system audio to
    // `system` and the microphone to `microphone`, and an end it did not ask for to `failed`.
    // Failures: "screen_capture".
    virtual std::expected<std::unique_ptr<CaptureStream>, UlkoError> open(
        SampleHandler system, SampleHandler microphone, FailureHandler failed) = 0;
};

// The sound server of the desktop (PulseAudio or PipeWire's PulseAudio service): the monitor of
// the default sink as system audio and the default source as microphone, 48 kHz mono float, both
// stamped on the monotonic clock. A default source that is itself a monitor is no microphone: the
// microphone track then stays silent.
std::shared_ptr<CaptureBackend> pulse_backend();

// ---- Tracks ------------------------------------------------------------------------------------

inline constexpr std::uint32_t kTrackRate = 48'000;

// Where a buffer's first sample belongs in its track (sample index), or "capture_timing".
std::expected<std::uint64_t, UlkoError> track_target_sample(bool time_valid,
                                                            std::uint64_t samples_written,
                                                            double first_pts, double pts);

// One raw track file behind an 8 KiB write buffer.
class TrackWriter {
public:
    // Creates or truncates the file (mode 0600: recordings are private); "capture_temp".
    static std::expected<std::unique_ptr<TrackWriter>, UlkoError> create(
        const std::filesystem::path& path);
    ~TrackWriter();
    TrackWriter(const TrackWriter&) = delete;
    TrackWriter& operator=(const TrackWriter&) = delete;

    // The sample-buffer rules: first channel, placement by time, zero fill, overlap dropped; the
    // first failure silences the track until it is finished.
    void take(const SampleBuffer& buffer);
    // Writes out and flushes to disk; the first sample's time, or the stored failure.
    std::expected<std::optional<double>, UlkoError> finish();

    std::uint64_t samples_written() const { return samples_written_; }

private:
    TrackWriter(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    bool append(const std::uint8_t* bytes, std::size_t size);
    bool flush_buffer();

    platform::UniqueFd fd_;
    std::filesystem::path path_;
    std::vector<std::uint8_t> buffer_;
    std::optional<double> first_pts_;
    std::optional<UlkoError> error_;
    std::uint64_t samples_written_ = 0;
};

// ---- Mixing ------------------------------------------------------------------------------------

// Aligns the two tracks by their first times, sums them, low-passes with a 63-tap Blackman
// windowed sinc, keeps every third sample and writes 16 kHz mono 16-bit PCM; "audio_mix".
std::expected<void, UlkoError> mix_tracks_to_wav(const std::filesystem::path& system_track,
                                                 const std::filesystem::path& microphone_track,
                                                 std::optional<double> system_first_pts,
                                                 std::optional<double> microphone_first_pts,
                                                 const std::filesystem::path& output);

// The 63 taps, computed in double and rounded to float.
std::array<float, 63> mix_filter_taps();

}  // namespace orvel::capture
