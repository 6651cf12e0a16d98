// Raw track files: where each delivered buffer belongs and how it is written.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "internal.hpp"
#include "orvel/capture/audio.hpp"
#include "orvel/platform/files.hpp"

namespace orvel::capture {

namespace fs = std::filesystem;

namespace {

// Samples collect in memory up to this many bytes. With 4-byte samples that is 2048 of them, and
// the 2049th makes append write the full buffer out first.
constexpr std::size_t kWriteBuffer = 8192;
// Bounds the silence a single buffer can ask for, since take writes every missing sample as zeros.
// A wild time stamp becomes an error instead of a huge file.
constexpr std::uint64_t kMaxGapSamples = 240'000;  // 5 s

UlkoError timing(const char* message) {
    return ulko_error("capture_timing", message, true);
}

// NaN and infinity fail here, before track_target_sample does arithmetic with them.
bool plausible(double value) {
    return std::isfinite(value) && value >= 0.0 && value <= 1e12;
}

std::error_code errno_code(int code) {
    return {code, std::generic_category()};
}

}  // namespace

// Gives the index in the track where a buffer begins, counted from the first buffer's time. A
// buffer without a valid time simply continues at the end. At 48,000 samples per second, a first
// time of 10.0 and a time of 10.5 give 24,000.
std::expected<std::uint64_t, UlkoError> track_target_sample(bool time_valid,
                                                            std::uint64_t samples_written,
                                                            double first_pts, double pts) {
    if (!time_valid) return samples_written;
    if (!plausible(first_pts) || !plausible(pts))
        return std::unexpected(timing("Die Zeitinformation der Audiospur ist ungültig."));
    const double d = pts - first_pts;
    // A buffer stamped at or before the first one maps to the start; take then drops whatever part
    // of it is already written.
    if (!(d > 0.0)) return std::uint64_t{0};
    const double target = std::round(d * kTrackRate);  // halves away from zero
    // The sum would wrap for counts close to the maximum, so the limit saturates there.
    const std::uint64_t limit =
        samples_written > std::numeric_limits<std::uint64_t>::max() - kMaxGapSamples
            ? std::numeric_limits<std::uint64_t>::max()
            : samples_written + kMaxGapSamples;
    // The comparison happens in floating point, before the cast, because converting a value the
    // integer type cannot hold is undefined.
    if (target > static_cast<double>(limit))
        return std::unexpected(timing("Die Audiospur enthält einen unplausiblen Zeitsprung."));
    return static_cast<std::uint64_t>(target);
}

std::expected<std::unique_ptr<TrackWriter>, UlkoError> TrackWriter::create(const fs::path& path) {
    // An existing track is emptied, a symbolic link as the last path component makes the open
    // fail, and only the owner gets access.
    const int fd = sys::openat(AT_FDCWD, path.c_str(),
                               O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(io_error("capture_temp", errno_code(errno), true));
    return std::unique_ptr<TrackWriter>(new TrackWriter(fd, path));
}

TrackWriter::~TrackWriter() = default;

// A failure is kept in error_, which makes take ignore later buffers and finish report it.
bool TrackWriter::flush_buffer() {
    const auto written = platform::write_all(
        fd_.get(), std::string_view(reinterpret_cast<const char*>(buffer_.data()), buffer_.size()));
    if (!written) {
        error_ = io_error("capture_temp", errno_code(written.error()), true);
        return false;
    }
    buffer_.clear();
    return true;
}

bool TrackWriter::append(const std::uint8_t* bytes, std::size_t size) {
    // Flushing happens before the insert, so the buffer stays within its limit for the 4-byte
    // pieces take passes. False means that error_ is already set.
    if (buffer_.size() + size > kWriteBuffer && !flush_buffer()) return false;
    buffer_.insert(buffer_.end(), bytes, bytes + size);
    return true;
}

void TrackWriter::take(const SampleBuffer& buffer) {
    if (error_ || !buffer.has_buffer_list || buffer.bytes.empty()) return;
    const std::uint32_t channels = std::max<std::uint32_t>(buffer.channels, 1);
    const bool valid = buffer.pts.valid && buffer.pts.timescale != 0;
    const double pts =
        valid ? static_cast<double>(buffer.pts.value) / static_cast<double>(buffer.pts.timescale)
              : 0.0;

    // Only the first channel of interleaved frames: every group of 4 bytes whose index is a
    // multiple of the channel count.
    const std::size_t groups = buffer.bytes.size() / 4;
    std::vector<std::uint8_t> samples;
    samples.reserve((groups / channels + 1) * 4);
    // With 2 channels and 7 groups this copies groups 0, 2, 4 and 6. The extra one in the
    // reservation covers such an incomplete last frame; bytes beyond the last full group are left
    // out.
    for (std::size_t group = 0; group < groups; group += channels)
        samples.insert(samples.end(), buffer.bytes.begin() + static_cast<std::ptrdiff_t>(group * 4),
                       buffer.bytes.begin() + static_cast<std::ptrdiff_t>(group * 4 + 4));
    if (samples.empty()) return;

    // The first buffer that yields a sample fixes the origin for the whole track.
    if (!first_pts_) first_pts_ = valid ? pts : 0.0;
    auto target = track_target_sample(valid, samples_written_, *first_pts_, pts);
    if (!target) {
        error_ = target.error();
        return;
    }
    static constexpr std::uint8_t zero[4] = {0, 0, 0, 0};
    while (samples_written_ < *target) {
        if (!append(zero, 4)) return;
        ++samples_written_;
    }
    std::size_t skip = 0;
    // Overlapping samples are dropped, not rewritten. With target 1000, 1200 samples written and
    // 480 arriving, 200 are skipped and 280 appended, which ends at 1480.
    if (*target < samples_written_) {
        const std::uint64_t overlap = samples_written_ - *target;
        skip =
            overlap >= samples.size() / 4 ? samples.size() / 4 : static_cast<std::size_t>(overlap);
    }
    for (std::size_t i = skip; i < samples.size() / 4; ++i) {
        if (!append(samples.data() + i * 4, 4)) return;
        ++samples_written_;
    }
}

// Flushes before the sync, since bytes still in memory would otherwise miss it. The result is
// empty when no buffer yielded a sample.
std::expected<std::optional<double>, UlkoError> TrackWriter::finish() {
    if (error_) return std::unexpected(*error_);
    if (!flush_buffer()) return std::unexpected(*error_);
    if (auto synced = platform::sync(fd_.get()); !synced)
        return std::unexpected(io_error("capture_temp", errno_code(synced.error()), true));
    return first_pts_;
}

}  // namespace orvel::capture
