// The two 48 kHz float tracks mixed, low-passed and decimated into one 16 kHz 16-bit WAV,
// streaming in constant memory.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstring>
#include <numbers>

#include "internal.hpp"
#include "orvel/capture/audio.hpp"
#include "orvel/platform/files.hpp"

namespace orvel::capture {

namespace fs = std::filesystem;

namespace {

// Odd, so the filter has a middle tap at index 31. The 31.0 and 62.0 in mix_filter_taps and its
// return type of 63 floats depend on this number and must change with it.
constexpr std::size_t kTaps = 63;
// Must stay even: WavWriter adds two bytes at a time and flushes only when the buffer is exactly
// full, here after 4096 samples.
constexpr std::size_t kBufferBytes = 8192;

UlkoError mix_error(int code) {
    return io_error("audio_mix", std::error_code(code, std::generic_category()), true);
}

// A track with leading silence, behind an 8 KiB read buffer.
class FloatTrackReader {
public:
    // Takes ownership of fd; silence counts samples, not bytes.
    FloatTrackReader(int fd, std::uint64_t silence) : fd_(fd), silence_(silence) {}

    // A sample, nothing at the end (a trailing piece under 4 bytes included), or the errno.
    std::expected<std::optional<float>, int> next() {
        if (silence_ > 0) {
            --silence_;
            return 0.0f;
        }
        // Fewer than four unread bytes move to the front, so that a float split between two reads
        // is joined again. After a read of 8190 bytes, 2047 floats are taken and the last 2 bytes
        // wait there for the next read.
        if (end_ - at_ < 4) {
            // eof_ is never cleared, so the caller may go on asking while the other track still
            // has samples.
            if (eof_) return std::optional<float>{};
            std::memmove(buffer_.data(), buffer_.data() + at_, end_ - at_);
            end_ -= at_;
            at_ = 0;
            while (!eof_ && end_ < 4) {
                const ssize_t n = ::read(fd_.get(), buffer_.data() + end_, buffer_.size() - end_);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    return std::unexpected(errno);
                }
                if (n == 0) eof_ = true;
                end_ += static_cast<std::size_t>(n);
            }
            if (end_ < 4) return std::optional<float>{};
        }
        float value = 0;
        std::memcpy(&value, buffer_.data() + at_, 4);  // little-endian, as the host
        at_ += 4;
        return value;
    }

private:
    platform::UniqueFd fd_;
    std::uint64_t silence_;
    std::array<std::uint8_t, kBufferBytes> buffer_{};
    std::size_t at_ = 0;
    std::size_t end_ = 0;
    bool eof_ = false;
};

class WavWriter {
public:
    explicit WavWriter(int fd) : fd_(fd) {}

    // Reserves the 44 header bytes with zeros, since the sizes are known only at the end. Call it
    // once before the first sample; finish overwrites them.
    std::expected<void, int> begin() {
        std::array<std::uint8_t, 44> header{};
        return write_raw(header.data(), header.size());
    }
    std::expected<void, int> sample(std::int16_t value) {
        const auto bits = static_cast<std::uint16_t>(value);
        buffer_[used_++] = static_cast<std::uint8_t>(bits & 0xFF);
        buffer_[used_++] = static_cast<std::uint8_t>(bits >> 8);
        ++samples_;
        if (used_ == buffer_.size()) return flush();
        return {};
    }
    // The header with its chunk sizes, then everything flushed to disk.
    std::expected<void, int> finish() {
        if (auto flushed = flush(); !flushed) return flushed;
        const std::uint64_t data = samples_ * 2;
        // The RIFF size field holds 36 + data in 32 bits, so data may reach 4294967259 bytes,
        // about 37 hours at 32000 bytes per second.
        if (data > 0xFFFFFFFFull - 36) return std::unexpected(EFBIG);
        std::array<std::uint8_t, 44> h{};
        const auto put32 = [&](std::size_t at, std::uint32_t v) {
            for (int i = 0; i < 4; ++i) h[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
        };
        const auto put16 = [&](std::size_t at, std::uint16_t v) {
            h[at] = static_cast<std::uint8_t>(v & 0xFF);
            h[at + 1] = static_cast<std::uint8_t>(v >> 8);
        };
        std::memcpy(h.data(), "RIFF", 4);
        put32(4, static_cast<std::uint32_t>(36 + data));
        std::memcpy(h.data() + 8, "WAVEfmt ", 8);
        put32(16, 16);
        put16(20, 1);      // PCM
        put16(22, 1);      // mono
        put32(24, 16000);  // samples per second
        put32(28, 32000);  // bytes per second
        put16(32, 2);      // block align
        put16(34, 16);     // bits per sample
        std::memcpy(h.data() + 36, "data", 4);
        put32(40, static_cast<std::uint32_t>(data));
        if (::pwrite(fd_.get(), h.data(), h.size(), 0) != static_cast<ssize_t>(h.size()))
            return std::unexpected(errno != 0 ? errno : EIO);
        return platform::sync(fd_.get());
    }

private:
    std::expected<void, int> flush() {
        auto written = write_raw(buffer_.data(), used_);
        used_ = 0;
        return written;
    }
    std::expected<void, int> write_raw(const std::uint8_t* bytes, std::size_t size) {
        return platform::write_all(fd_.get(),
                                   std::string_view(reinterpret_cast<const char*>(bytes), size));
    }

    platform::UniqueFd fd_;
    std::array<std::uint8_t, kBufferBytes> buffer_{};
    std::size_t used_ = 0;
    std::uint64_t samples_ = 0;
};

bool plausible(const std::optional<double>& value) {
    return value && std::isfinite(*value) && *value >= 0.0 && *value <= 1e12;
}

// The sum of two tracks can exceed 1.0 and is clipped here. 1.0 gives 32767, -1.0 gives -32767 and
// 0.5 gives 16384, from 16383.5. NaN needs its own case because clamp would pass it on to an
// integer conversion with no defined result.
std::int16_t to_pcm(float y) {
    if (std::isnan(y)) return 0;
    y = std::clamp(y, -1.0f, 1.0f);
    const float scaled = std::round(y * 32767.0f);  // halves away from zero
    return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

}  // namespace

// A windowed sinc low-pass. Its cutoff, 0.15 of the input rate, is 7200 Hz at 48 kHz, below the 8
// kHz limit of the 16 kHz output; this dampens tones that would fold back when two of three
// samples are dropped.
std::array<float, 63> mix_filter_taps() {
    std::array<double, kTaps> h{};
    double sum = 0;
    for (std::size_t n = 0; n < kTaps; ++n) {
        const double d = static_cast<double>(n) - 31.0;
        // At the middle tap the quotient is 0/0; its limit is 2 * 0.15 = 0.3.
        const double s =
            d == 0.0 ? 0.3 : std::sin(2.0 * std::numbers::pi * 0.15 * d) / (std::numbers::pi * d);
        const double w = 0.42 -
                         0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / 62.0) +
                         0.08 * std::cos(4.0 * std::numbers::pi * static_cast<double>(n) / 62.0);
        h[n] = s * w;
        sum += h[n];
    }
    std::array<float, kTaps> out{};
    // Dividing by the sum makes the taps add up to 1, so a constant input keeps its level.
    for (std::size_t n = 0; n < kTaps; ++n) out[n] = static_cast<float>(h[n] / sum);
    return out;
}

std::expected<void, UlkoError> mix_tracks_to_wav(const fs::path& system_track,
                                                 const fs::path& microphone_track,
                                                 std::optional<double> system_first_pts,
                                                 std::optional<double> microphone_first_pts,
                                                 const fs::path& output) {
    std::uint64_t system_offset = 0;
    std::uint64_t microphone_offset = 0;
    // The track that began later gets leading silence. With 10.0 and 10.25 seconds, the system
    // track gets 0 samples and the microphone 12000. If either time is unusable or they lie over
    // 30 seconds apart, both start together.
    if (plausible(system_first_pts) && plausible(microphone_first_pts) &&
        std::fabs(*system_first_pts - *microphone_first_pts) <= 30.0) {
        const double m = std::min(*system_first_pts, *microphone_first_pts);
        system_offset =
            static_cast<std::uint64_t>(std::round((*system_first_pts - m) * kTrackRate));
        microphone_offset =
            static_cast<std::uint64_t>(std::round((*microphone_first_pts - m) * kTrackRate));
    }

    const int system_fd = ::open(system_track.c_str(), O_RDONLY | O_CLOEXEC);
    if (system_fd < 0) return std::unexpected(mix_error(errno));
    FloatTrackReader system(system_fd, system_offset);
    const int microphone_fd = ::open(microphone_track.c_str(), O_RDONLY | O_CLOEXEC);
    if (microphone_fd < 0) return std::unexpected(mix_error(errno));
    FloatTrackReader microphone(microphone_fd, microphone_offset);
    // Opened after both inputs, so that a track that cannot be opened leaves an existing output
    // untouched. A later failure leaves a partial file behind.
    const int out_fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out_fd < 0) return std::unexpected(mix_error(errno));
    WavWriter wav(out_fd);
    if (auto begun = wav.begin(); !begun) return std::unexpected(mix_error(begun.error()));

    const auto taps = mix_filter_taps();
    // The ring holds each input twice, so the 63 most recent ones are always one contiguous run.
    std::array<float, 2 * kTaps> ring{};
    std::size_t position = 0;
    std::uint64_t count = 0;
    for (;;) {
        auto a = system.next();
        if (!a) return std::unexpected(mix_error(a.error()));
        // Both readers advance on each pass, or the tracks would drift apart. The shorter one adds
        // zeros until the longer one ends as well.
        auto b = microphone.next();
        if (!b) return std::unexpected(mix_error(b.error()));
        if (!*a && !*b) break;
        const float x = a->value_or(0.0f) + b->value_or(0.0f);
        ring[position] = x;
        ring[position + kTaps] = x;
        ++count;
        // One output for every third input turns 48000 samples into 16000. One or two inputs left
        // over at the end produce none.
        if (count % 3 == 0) {
            // x[n - k] for k = 0..62 lies at ring[position + kTaps - k].
            const float* newest = ring.data() + position + kTaps;
            // With position 0, newest is ring[63] and k = 62 reads ring[1]; with position 62 they
            // are ring[125] and ring[63], so the reads stay inside the ring. Slots not yet written
            // hold zeros, as if silence came before.
            float y = 0.0f;
            for (std::size_t k = 0; k < kTaps; ++k)
                y += taps[k] * newest[-static_cast<std::ptrdiff_t>(k)];
            if (auto written = wav.sample(to_pcm(y)); !written)
                return std::unexpected(mix_error(written.error()));
        }
        position = position + 1 == kTaps ? 0 : position + 1;
    }
    // Needed even for two empty tracks, which give a 44-byte WAV without samples; until this call
    // the header is all zeros.
    if (auto finished = wav.finish(); !finished)
        return std::unexpected(mix_error(finished.error()));
    return {};
}

}  // namespace orvel::capture
