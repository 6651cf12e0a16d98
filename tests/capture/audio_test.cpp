// Tracks and mixing: where delivered buffers land in a track file, and the 16 kHz mix checked
// against a second, independent computation of the filter.
#include "orvel/capture/audio.hpp"

#include <cmath>
#include <cstring>
#include <numbers>

#include "support.hpp"

namespace {

using namespace capture_test;
using capture::MediaTime;
using capture::OutputKind;
using capture::SampleBuffer;

// Copies the samples byte for byte, four bytes a float in the host's byte order, which is the form
// the track files and buffers here use. The empty case skips memcpy because data() may then be
// null, and memcpy must not be given a null pointer even for zero bytes.
std::vector<std::uint8_t> floats(const std::vector<float>& values) {
    std::vector<std::uint8_t> out(values.size() * 4);
    if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
    return out;
}

// The reverse of floats for a file on disk. The division drops a trailing piece shorter than four
// bytes, so a test that cares about a torn last sample has to check the file size itself.
std::vector<float> read_track(const fs::path& path) {
    const std::string bytes = read_file(path);
    std::vector<float> out(bytes.size() / 4);
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

// Rounds to whole microseconds, which is finer than a sample (about 20.8 µs) but not exact. 7
// samples are 145.83 µs and become 146 µs, which is 7.008 samples and still rounds to 7.
MediaTime at(double seconds) {
    return MediaTime{static_cast<std::int64_t>(std::llround(seconds * 1e6)), 1'000'000, true};
}

// The target is the time since the first buffer times 48000, rounded. It is a place in the track,
// not an amount to add: it may lie behind what is already written, and the writer then trims the
// overlap. A buffer without a valid time goes to the current end, so the absurd 1e30 in the first
// case is not looked at and 700 comes back.
TEST(TrackTarget, PlacesBuffersByTheirTime) {
    struct Case {
        bool valid;
        std::uint64_t written;
        double first, pts;
        std::optional<std::uint64_t> want;  // none: "capture_timing"
        const char* message;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // The limit of 5 s is 240000 samples past the written end. With 48000 written, a target of
    // 288000 is just allowed, while 16.00002 s gives 288000.96, rounds to 288001 and is one sample
    // too far. Negative zero passes as a first time, but -1.0, infinity and values beyond 1e12 are
    // refused as invalid before a jump is considered.
    const Case cases[] = {
        {false, 700, 0.0, 1e30, 700, ""},
        {true, 0, 10.0, 9.0, 0, ""},
        {true, 0, 10.0, 10.0, 0, ""},
        {true, 48000, 10.0, 11.0, 48000, ""},
        {true, 0, 10.0, 10.0 + 0.5 / 48000, 1, ""},  // halves away from zero
        {true, 48000, 10.0, 16.0, 288000, ""},       // exactly 5 s past the end
        {true, 48000, 10.0, 16.00002, {}, "Die Audiospur enthält einen unplausiblen Zeitsprung."},
        {true, 0, -0.0, 1.0, 48000, ""},
        {true, 0, -1.0, 1.0, {}, "Die Zeitinformation der Audiospur ist ungültig."},
        {true, 0, 0.0, inf, {}, "Die Zeitinformation der Audiospur ist ungültig."},
        {true, 0, 0.0, 1e12 + 1, {}, "Die Zeitinformation der Audiospur ist ungültig."},
        {true, UINT64_MAX - 5, 0.0, 1.0, 48000, ""},  // the limit saturates
    };
    for (const auto& c : cases) {
        auto target = capture::track_target_sample(c.valid, c.written, c.first, c.pts);
        // An empty want marks a case that has to fail. Both kinds of failure share one code and
        // are retryable, so the message alone tells an invalid time from a jump.
        if (c.want) {
            ASSERT_TRUE(target.has_value()) << c.pts;
            EXPECT_EQ(*target, *c.want) << c.pts;
        } else {
            ASSERT_FALSE(target.has_value()) << c.pts;
            EXPECT_EQ(target.error().code, "capture_timing");
            EXPECT_EQ(target.error().message, c.message);
            EXPECT_TRUE(target.error().retryable);
        }
    }
}

TEST(TrackWriter, KeepsTheFirstChannelFillsGapsAndDropsOverlaps) {
    Scratch s;
    const fs::path path = s.path() / "system.f32le";
    auto writer = capture::TrackWriter::create(path);
    ASSERT_TRUE(writer.has_value());
    EXPECT_EQ(mode_of(path), 0600u);  // recordings are private

    // Sends one buffer through the writer. The bytes live in this lambda until take has returned.
    // The count of channels defaults to mono, and interleaved input keeps the first value of each
    // frame.
    const auto take = [&](std::vector<float> samples, MediaTime pts, std::uint32_t channels = 1) {
        auto bytes = floats(samples);
        (*writer)->take(SampleBuffer{OutputKind::audio, true, channels, bytes, pts});
    };
    take({1, -1, 2, -2, 3}, at(100.0), 2);     // stereo: 1, 2, 3 (the trailing odd float too)
    take({4, 5}, MediaTime{});                 // no time: appended
    take({6}, at(100.0 + 7.0 / 48000));        // two samples late: two zeros first
    // At this point 8 samples are written and the buffer belongs at 6, so 7 and 8 fall on samples
    // already there and 9 alone is appended. What was written first stays.
    take({7, 8, 9}, at(100.0 + 6.0 / 48000));  // starts two samples too early: loses two
    // With samples in it, this buffer would be a jump of almost 100 s and fail the track. It
    // passes because emptiness is decided before the time is judged.
    take({}, at(200.0));                       // empty: nothing, no error
    auto first = (*writer)->finish();
    ASSERT_TRUE(first.has_value());
    // The result is the time of the first buffer, which the mix later needs to line up two tracks.
    // Later buffers do not move it.
    EXPECT_EQ(*first, 100.0);
    EXPECT_EQ(read_track(path), (std::vector<float>{1, 2, 3, 4, 5, 0, 0, 6, 9}));
}

TEST(TrackWriter, ZeroFillsUpToFiveSecondsAndFailsTheTrackBeyond) {
    Scratch s;
    auto writer = capture::TrackWriter::create(s.path() / "t.f32le");
    ASSERT_TRUE(writer.has_value());
    std::vector<float> one{0.5f};
    auto bytes = floats(one);
    (*writer)->take(SampleBuffer{OutputKind::audio, true, 1, bytes, at(10.0)});
    (*writer)->take(SampleBuffer{OutputKind::audio, true, 1, bytes, at(12.0)});
    // The first buffer fills sample 0. The second belongs at 2 s, sample 96000, so 95999 zeros go
    // in before it and the total is 96001.
    EXPECT_EQ((*writer)->samples_written(), 96001u);
    (*writer)->take(SampleBuffer{OutputKind::audio, true, 1, bytes, at(12.0 + 6.0)});
    (*writer)->take(
        SampleBuffer{OutputKind::audio, true, 1, bytes, at(12.0 + 1.0)});  // ignored now
    // 18 s is sample 384000, 287999 past the end and over the limit. 13 s would be a gap of under
    // one second and fine by itself, but a failed track takes nothing more, so the count stands
    // still.
    EXPECT_EQ((*writer)->samples_written(), 96001u);
    auto finished = (*writer)->finish();
    // take reports nothing to its caller, so finish is where the failure comes out.
    ASSERT_FALSE(finished.has_value());
    EXPECT_EQ(finished.error().message, "Die Audiospur enthält einen unplausiblen Zeitsprung.");

    // A first buffer without a time starts the track at 0 s: a later real time is a jump.
    auto untimed = capture::TrackWriter::create(s.path() / "u.f32le");
    (*untimed)->take(SampleBuffer{OutputKind::audio, true, 1, bytes, MediaTime{5, 0, true}});
    (*untimed)->take(SampleBuffer{OutputKind::audio, true, 1, bytes, at(1000.0)});
    // The time scale of 0 makes the first time unusable although its valid flag is set. The track
    // then counts from 0 s, and 1000 s lies far more than 5 s past its single sample.
    EXPECT_EQ((*untimed)->finish().error().code, "capture_timing");

    // Nothing delivered: no first time and an empty file.
    auto silent = capture::TrackWriter::create(s.path() / "m.f32le");
    auto none = (*silent)->finish();
    // Two layers are checked: the outer one says that finishing worked, the inner one that there
    // is no first time. A silent track is a success, not an error.
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    EXPECT_EQ(fs::file_size(s.path() / "m.f32le"), 0u);

    // A write that fails silences the track and surfaces at the end.
    auto failing = capture::TrackWriter::create(s.path() / "f.f32le");
    {
        // The fault object lives in this block alone and finish runs after it, so the writer has
        // to remember the failure from take.
        orvel::platform::sys::ArmedFault fault(
            {.calls = orvel::platform::sys::Write, .nth = 1, .error = ENOSPC});
        std::vector<float> many(5000, 0.1f);
        auto big = floats(many);
        (*failing)->take(SampleBuffer{OutputKind::audio, true, 1, big, at(1.0)});
    }
    auto failed = (*failing)->finish();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, "capture_temp");
}

// ---- Mixing ----------------------------------------------------------------------------------

// The mix computed the plain way: whole arrays, taps and convolution in double.
std::vector<std::int16_t> reference_mix(const std::vector<float>& system,
                                        const std::vector<float>& microphone,
                                        std::uint64_t system_offset,
                                        std::uint64_t microphone_offset) {
    // The longer track, counted with its offset, sets the length. The shorter one is padded by the
    // zeros already in x.
    const std::size_t length =
        std::max(system.size() + system_offset, microphone.size() + microphone_offset);
    std::vector<double> x(length, 0.0);
    for (std::size_t i = 0; i < system.size(); ++i) x[i + system_offset] += system[i];
    for (std::size_t i = 0; i < microphone.size(); ++i) x[i + microphone_offset] += microphone[i];
    // A low-pass of 63 taps with its cutoff at 0.3 of half the input rate, 7200 Hz at 48 kHz. That
    // lies below the 8 kHz a 16 kHz file can carry, so higher tones do not fold back when two of
    // three samples are dropped.
    std::vector<double> h(63);
    double sum = 0;
    for (int n = 0; n < 63; ++n) {
        const double d = n - 31;
        // At the centre tap, n = 31, the formula would divide zero by zero. 0.3 is its limit
        // there.
        const double sinc =
            d == 0 ? 0.3 : std::sin(0.3 * std::numbers::pi * d) / (std::numbers::pi * d);
        // A Blackman window over the 63 taps, which fades the cut-off ends of the sinc and so
        // damps the ripple they would cause.
        const double window = 0.42 - 0.5 * std::cos(std::numbers::pi * n / 31.0) +
                              0.08 * std::cos(2.0 * std::numbers::pi * n / 31.0);
        h[static_cast<std::size_t>(n)] = sinc * window;
        sum += sinc * window;
    }
    std::vector<std::int16_t> out;
    // Takes every third input starting at index 2, so the output holds length / 3 samples rounded
    // down: 4 or 3 inputs give one, 2 give none.
    for (std::size_t n = 2; n < length; n += 3) {
        double y = 0;
        // Inputs before the start count as silence, hence k <= n. Dividing by the sum gives the
        // filter a gain of 1 for a constant signal. The delay of 31 samples is left in, and no
        // tail is written after the last input.
        for (std::size_t k = 0; k < 63 && k <= n; ++k) y += h[k] / sum * x[n - k];
        // Clips after filtering, not before. Scaling by 32767 keeps the range symmetric, so -32768
        // cannot occur.
        y = std::clamp(y, -1.0, 1.0);
        out.push_back(static_cast<std::int16_t>(std::lround(y * 32767.0)));
    }
    return out;
}

struct Wav {
    std::string header;
    std::vector<std::int16_t> samples;
};

// Splits the file at byte 44, where the samples begin. The file must hold at least that header, as
// the subtraction is unsigned.
Wav read_wav(const fs::path& path) {
    const std::string bytes = read_file(path);
    Wav wav{bytes.substr(0, 44), {}};
    wav.samples.resize((bytes.size() - 44) / 2);
    if (!wav.samples.empty())
        std::memcpy(wav.samples.data(), bytes.data() + 44, wav.samples.size() * 2);
    return wav;
}

std::vector<float> tone(double frequency, std::size_t count, float amplitude, double phase = 0) {
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = amplitude * static_cast<float>(
                                 std::sin(2 * std::numbers::pi * frequency * i / 48000.0 + phase));
    return out;
}

TEST(Mixing, MatchesAnIndependentComputationOfTheFilter) {
    Scratch s;
    using T = std::optional<double>;
    // The two times are what the mixer gets; the two offsets are what it should make of them, in
    // 48 kHz samples. The track that started later is the one moved: 10.5 against 10.0 delays the
    // microphone by 24000.
    struct Case {
        const char* what;
        std::vector<float> system, microphone;
        T system_pts, microphone_pts;
        std::uint64_t system_offset, microphone_offset;
    };
    // The tracks differ in length and pitch, so a swapped or misplaced track changes the result.
    // In the first case the microphone ends at 24000 + 25000 = 49000, which makes 16333 output
    // samples.
    const auto a = tone(440, 30000, 0.4f), b = tone(1000, 25000, 0.3f, 1.0);
    const Case cases[] = {
        {"microphone half a second late", a, b, 10.0, 10.5, 0, 24000},
        {"system later", a, b, 12.25, 12.0, 12000, 0},
        {"40 s apart: no offsets", a, b, 10.0, 50.0, 0, 0},
        {"only one time", a, b, 10.0, {}, 0, 0},
        {"a negative time", a, b, -1.0, 0.5, 0, 0},
        {"silent microphone", a, {}, 3.0, {}, 0, 0},
        {"four samples", {0.1f, 0.2f, 0.3f, 0.4f}, {}, {}, {}, 0, 0},
        {"three samples", {0.1f, 0.2f, 0.3f}, {}, {}, {}, 0, 0},
        {"two samples", {0.1f, 0.2f}, {}, {}, {}, 0, 0},
        {"nothing", {}, {}, {}, {}, 0, 0},
    };
    for (const auto& c : cases) {
        const auto system = floats(c.system), microphone = floats(c.microphone);
        write_file(s.path() / "system.f32le", std::string(system.begin(), system.end()));
        write_file(s.path() / "microphone.f32le",
                   std::string(microphone.begin(), microphone.end()));
        const fs::path out = s.path() / "mixed-16k.wav";
        ASSERT_TRUE(capture::mix_tracks_to_wav(s.path() / "system.f32le",
                                               s.path() / "microphone.f32le", c.system_pts,
                                               c.microphone_pts, out)
                        .has_value())
            << c.what;
        const auto want =
            reference_mix(c.system, c.microphone, c.system_offset, c.microphone_offset);
        const auto got = read_wav(out);
        ASSERT_EQ(got.samples.size(), want.size()) << c.what;
        // One step of difference is allowed, since the two computations need not round alike at
        // the last digit.
        for (std::size_t i = 0; i < want.size(); ++i)
            ASSERT_LE(std::abs(got.samples[i] - want[i]), 1) << c.what << " at " << i;
        // The same output path serves the cases in turn, from long to empty. The exact size shows
        // that nothing of a longer earlier file is left behind.
        EXPECT_EQ(fs::file_size(out), 44 + 2 * want.size()) << c.what;
    }
}

TEST(Mixing, WritesTheCanonicalHeaderClipsAndSettlesOnAConstant) {
    Scratch s;
    const std::vector<float> full(3000, 1.0f), negative(3000, -1.0f), quarter(3000, 0.25f);
    const auto raw = [](const std::vector<float>& v) {
        return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 4);
    };
    const fs::path out = s.path() / "mixed-16k.wav";
    write_file(s.path() / "a", raw(full));
    write_file(s.path() / "b", raw(full));
    ASSERT_TRUE(capture::mix_tracks_to_wav(s.path() / "a", s.path() / "b", {}, {}, out));
    auto wav = read_wav(out);
    ASSERT_EQ(wav.samples.size(), 1000u);
    // Lengths are passed explicitly because the numbers contain zero bytes that would end a plain
    // literal. For 1000 samples the data size is 2000 (0x07d0) and the RIFF size 2036 (0x07f4), 36
    // more. Between them stand PCM, one channel, 16000 Hz, 32000 bytes a second, 2 bytes a frame
    // and 16 bits.
    const std::string expected_header =
        std::string("RIFF") + std::string("\xf4\x07\x00\x00", 4) + "WAVEfmt " +
        std::string(
            "\x10\x00\x00\x00\x01\x00\x01\x00\x80\x3e\x00\x00\x00\x7d\x00\x00\x02\x00\x10\x00",
            20) +
        "data" + std::string("\xd0\x07\x00\x00", 4);
    EXPECT_EQ(wav.header, expected_header);
    // The tracks add up to 2.0 and are clipped to 1.0. The last sample is used because the first
    // ones still contain the filter's rise from silence.
    EXPECT_EQ(wav.samples.back(), 32767);

    write_file(s.path() / "a", raw(negative));
    write_file(s.path() / "b", raw(negative));
    ASSERT_TRUE(capture::mix_tracks_to_wav(s.path() / "a", s.path() / "b", {}, {}, out));
    wav = read_wav(out);
    for (auto sample : wav.samples) EXPECT_NE(sample, -32768);
    EXPECT_EQ(wav.samples.back(), -32767);

    write_file(s.path() / "a", raw(quarter));
    write_file(s.path() / "b", "");
    ASSERT_TRUE(capture::mix_tracks_to_wav(s.path() / "a", s.path() / "b", {}, {}, out));
    wav = read_wav(out);
    // Output 20 stands at input 62, the first with real samples under all 63 taps, so from 21 on
    // the value has settled. 0.25 * 32767 is 8191.75 and rounds to 8192, which shows the gain of
    // 1.
    for (std::size_t i = 21; i < wav.samples.size(); ++i) EXPECT_EQ(wav.samples[i], 8192) << i;

    // An empty track file is accepted as silence, as b just was. A file that does not exist is an
    // error.
    auto missing = capture::mix_tracks_to_wav(s.path() / "none", s.path() / "b", {}, {}, out);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, "audio_mix");
    EXPECT_TRUE(missing.error().retryable);
}

}  // namespace
