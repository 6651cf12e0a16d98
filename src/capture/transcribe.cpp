// The transcription of a processing run: the mix, then the speech-to-text program beside the
// executable, run with an argument vector and an explicit environment, never through a shell.
#include <signal.h>

#include <algorithm>
#include <chrono>

#include "internal.hpp"
#include "orvel/capture/audio.hpp"
#include "orvel/process/process.hpp"
#include "orvel/shell/plugins/paths.hpp"
#include "text.hpp"

namespace orvel::capture {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxTranscriptBytes = 16u << 20;
constexpr std::size_t kMaxErrorBytes = 64u << 10;
constexpr auto kMinimumLimit = std::chrono::minutes(15);

// A program that hangs would hold the worker and the writer lease, and with them every backup,
// for ever: it gets several times the recording's length, never less than a quarter of an hour.
std::chrono::milliseconds default_limit(double recording_seconds) {
    const auto scaled = std::chrono::milliseconds(
        static_cast<std::int64_t>(std::max(0.0, recording_seconds) * 4.0 * 1000.0));
    return std::max<std::chrono::milliseconds>(scaled, kMinimumLimit);
}

double wav_seconds(const fs::path& wav) {
    std::error_code ec;
    const auto size = fs::file_size(wav, ec);
    if (ec || size < 44) return 0.0;
    return static_cast<double>(size - 44) / 2.0 / 16000.0;
}

UlkoError whisper(std::string message) {
    return ulko_error("whisper", std::move(message), true);
}

std::expected<std::string, UlkoError> run_whisper(const TranscriptionJob& job,
                                                  std::chrono::milliseconds limit) {
    auto dir = shell::plugins::resource_dir();
    if (!dir) return std::unexpected(ulko_error("whisper_binary", dir.error().message, false));
    process::Command command;
    command.program = *dir / "whisper-cli";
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
    const auto keep = [](std::string& into, const std::string& line, std::size_t cap) {
        if (into.size() + line.size() + 1 > cap) return false;
        into += line;
        into += '\n';
        return true;
    };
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
            status = events.wait_for_exit();
            break;
        }
        if (auto* line = std::get_if<process::Line>(&*event)) {
            if (line->stream == process::Stream::Stdout) {
                out_overflow = !keep(out, line->bytes, kMaxTranscriptBytes) || out_overflow;
            } else {
                (void)keep(err, line->bytes, kMaxErrorBytes);
            }
        } else if (auto* end = std::get_if<process::Terminated>(&*event)) {
            status = end->status;
        }
    }
    if (timed_out) {
        return std::unexpected(
            whisper("Die Spracherkennung hat ihr Zeitlimit überschritten und wurde abgebrochen."));
    }
    if (!status || !status->success())
        return std::unexpected(whisper(std::string(text::trim(text::lossy_utf8(err)))));
    if (out_overflow)
        return std::unexpected(whisper("Die Ausgabe der Spracherkennung ist zu groß."));
    return text::lossy_utf8(out);
}

}  // namespace

Transcriber default_transcriber(const RuntimeOptions& options) {
    auto limit = options.transcription_limit ? options.transcription_limit : default_limit;
    return [limit](const TranscriptionJob& job) -> std::expected<std::string, UlkoError> {
        if (auto mixed =
                mix_tracks_to_wav(job.system_track, job.microphone_track, job.system_first_pts,
                                  job.microphone_first_pts, job.mixed_wav);
            !mixed)
            return std::unexpected(mixed.error());
        return run_whisper(job, limit(wav_seconds(job.mixed_wav)));
    };
}

}  // namespace orvel::capture
