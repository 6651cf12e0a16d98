// The transcription of a processing run: the mix, then the speech-to-text program beside the
// executable, run with an argument vector and an explicit environment, never through a shell.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "internal.hpp"
#include "orvel/capture/audio.hpp"
#include "orvel/common/try.hpp"
#include "orvel/process/process.hpp"
#include "orvel/shell/plugins/paths.hpp"
#include "text.hpp"

namespace orvel::capture {

namespace fs = std::filesystem;

namespace {

// Caps what is held in memory from standard output; going past it fails the run rather than
// shortening the transcript.
constexpr std::size_t kMaxTranscriptBytes = 16u << 20;
// The program explains a failure at the end of what it writes to standard error, often after
// pages of progress: the end is kept, and only so much of it that the session record that stores
// it stays well within its size limit.
constexpr std::size_t kKeptErrorBytes = 64u << 10;
constexpr std::size_t kMaxErrorMessage = 4096;
constexpr auto kMinimumLimit = std::chrono::minutes(15);

// Derives the length from the size alone: 44 header bytes, then 2 bytes per sample at 16,000
// samples per second. A file of 960,044 bytes gives 30 seconds. An unreadable or shorter file
// gives 0.0, for which the default limit falls back to its minimum.
double wav_seconds(const fs::path& wav) {
    std::error_code ec;
    const auto size = fs::file_size(wav, ec);
    if (ec || size < 44) return 0.0;
    return static_cast<double>(size - 44) / 2.0 / 16000.0;
}

UlkoError whisper(std::string message) {
    return ulko_error("whisper", std::move(message), true);
}

// The end of standard error as the message: valid UTF-8, line ends tidied, bounded; "…" marks
// a cut.
std::string failure_text(std::string_view err, bool cut) {
    const std::string tidy = text::tidy_lines(text::lossy_utf8(err));
    const std::string_view trimmed = text::trim(tidy);
    const std::string_view tail = text::utf8_tail(trimmed, kMaxErrorMessage);
    // The text stands unmarked only if neither the collecting loop nor the tail step dropped
    // anything. Trimming again afterwards removes blanks that the cut left at the front.
    if (!cut && tail.size() == trimmed.size()) return std::string(trimmed);
    return "…" + std::string(text::trim(tail));
}

std::expected<std::string, UlkoError> run_whisper(const TranscriptionJob& job,
                                                  const RuntimeOptions& options,
                                                  std::chrono::milliseconds limit) {
    auto program = ORVEL_TRY(speech_program(options));
    // Checked before the spawn so that an absent or non-executable program gets its own error code
    // instead of a general start failure.
    ORVEL_TRY(check_speech_program(program));
    process::Command command;
    command.program = program;
    command.args = {"-m", text::lossy_utf8(job.model_path.native()),
                    "-f", text::lossy_utf8(job.mixed_wav.native()),
                    "-l", "de",
                    "-nt"};
    command.environment = process::current_environment();
    command.pipe_stdin = false;

    process::EventQueue events;
    auto child = process::spawn(command, events.sink());
    if (!child) return std::unexpected(whisper(child.error().message));

    std::string out;
    std::string err;
    bool out_overflow = false;
    bool err_cut = false;
    const auto keep = [](std::string& into, const std::string& line, std::size_t cap) {
        // The added 1 is the line end. A line that does not fit is dropped whole, and the caller
        // notes the overflow.
        if (into.size() + line.size() + 1 > cap) return false;
        into += line;
        into += '\n';
        return true;
    };
    const auto keep_end = [&](const std::string& line) {
        err += line;
        // A line cut into pieces is joined again, so that no character is split by a break.
        if (line.size() != process::kMaxLineBytes) err += '\n';
        // Trimming waits until twice the kept size is reached and then cuts back to 64 KiB, so the
        // text is not shifted for every further line.
        if (err.size() > 2 * kKeptErrorBytes) {
            err.erase(0, err.size() - kKeptErrorBytes);
            err_cut = true;
        }
    };
    // One deadline covers the whole run, so steady output does not extend it. The steady clock
    // keeps changes to the system time out of it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::optional<process::ExitStatus> status;
    bool timed_out = false;
    while (!status) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        auto event = left.count() > 0 ? events.next_for(left) : std::nullopt;
        if (!event) {
            timed_out = true;
            (void)child->kill();
            // The killed program's exit is still awaited before returning. Its status does not
            // matter, because the timeout is reported first.
            status = events.wait_for_exit();
            break;
        }
        if (auto* line = std::get_if<process::Line>(&*event)) {
            if (line->stream == process::Stream::Stdout) {
                // keep stands on the left so that it runs for each line; with the flag first,
                // short-circuiting would skip it after an overflow. Once set, the flag stays set.
                out_overflow = !keep(out, line->bytes, kMaxTranscriptBytes) || out_overflow;
            } else {
                keep_end(line->bytes);
            }
        } else if (auto* end = std::get_if<process::Terminated>(&*event)) {
            status = end->status;
        }
    }
    if (timed_out) {
        return std::unexpected(
            whisper("Die Spracherkennung hat ihr Zeitlimit überschritten und wurde abgebrochen."));
    }
    // The exit status is judged before the overflow, so a failing program is reported with its own
    // error text even if it also wrote too much.
    if (!status || !status->success()) return std::unexpected(whisper(failure_text(err, err_cut)));
    if (out_overflow)
        return std::unexpected(whisper("Die Ausgabe der Spracherkennung ist zu groß."));
    return text::lossy_utf8(out);
}

}  // namespace

// Allows four times the recording's length, but at least 15 minutes: 10 minutes of audio give 40,
// while 3 minutes would give 12 and are raised to 15. Negative lengths count as zero.
std::chrono::milliseconds default_transcription_limit(double recording_seconds) {
    const auto scaled = std::chrono::milliseconds(
        static_cast<std::int64_t>(std::max(0.0, recording_seconds) * 4.0 * 1000.0));
    return std::max<std::chrono::milliseconds>(scaled, kMinimumLimit);
}

std::expected<fs::path, UlkoError> speech_program(const RuntimeOptions& options) {
    // A path from the options wins and is returned unchecked; run_whisper checks either result.
    if (options.speech_program) return *options.speech_program;
    auto dir = shell::plugins::resource_dir();
    if (!dir) return std::unexpected(ulko_error("whisper_binary", dir.error().message, false));
    return *dir / std::string(kSpeechProgramName);
}

std::expected<void, UlkoError> check_speech_program(const fs::path& program) {
    struct stat st {};
    // stat follows links, so a link to an executable file passes. The regular-file test is needed
    // because a directory can also carry the execute permission.
    if (::stat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(program.c_str(), X_OK) == 0)
        return {};
    return std::unexpected(
        ulko_error("whisper_missing",
                   "Das Spracherkennungsprogramm whisper-cli fehlt oder ist nicht ausführbar: " +
                       text::lossy_utf8(program.native()),
                   true));
}

Transcriber default_transcriber(const RuntimeOptions& options) {
    auto limit =
        options.transcription_limit ? options.transcription_limit : default_transcription_limit;
    // The returned function holds its own copies of the limit and the options, so it does not
    // depend on the caller's object. Mixing has to come first: the program reads the mixed file,
    // and that file's length sets the time limit.
    return [limit, options](const TranscriptionJob& job) -> std::expected<std::string, UlkoError> {
        ORVEL_TRY(mix_tracks_to_wav(job.system_track, job.microphone_track, job.system_first_pts,
                                    job.microphone_first_pts, job.mixed_wav));
        return run_whisper(job, options, limit(wav_seconds(job.mixed_wav)));
    };
}

}  // namespace orvel::capture
