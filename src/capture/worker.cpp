// The capture worker: one thread per runtime that takes the commands in order, and the
// processing run that turns a stored session into a transcript.
#include "internal.hpp"
#include "text.hpp"

namespace orvel::capture {

namespace fs = std::filesystem;

Transcriber default_transcriber();

namespace {

class Worker {
public:
    explicit Worker(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

    void handle(CaptureCmd::Start& command) {
        (void)command;
        // Recording needs an audio source, which this build does not provide yet.
        const UlkoError failure = capture_unavailable_error();
        inner_->update([&](UlkoSnapshot& s) {
            s.task.phase = TaskPhase::error;
            s.error = failure;
        });
        inner_->release_lease();
    }

    void handle(CaptureCmd::Stop&) {
        inner_->update([](UlkoSnapshot& s) {
            s.error = ulko_error("not_recording", "Es läuft keine Aufnahme.", false);
        });
        inner_->release_lease();
    }

    void handle(CaptureCmd::Process& command) {
        if (recording()) {
            // Marked retryable: the session lost nothing and can run once the recording ends.
            PersistedSession& record = command.session;
            record.state = PersistedSessionState::failed;
            record.error = ulko_error("task_busy", "Eine Ulko-Aufgabe läuft bereits.", true);
            if (auto root = inner_->session_root()) (void)persist_session_in_root(*root, record);
            inner_->update([&](UlkoSnapshot& s) { upsert_recovery(s, record.status()); });
            return;
        }
        process_session(*inner_, std::move(command.session));
        inner_->release_lease();
    }

private:
    bool recording() const {
        std::lock_guard lock(inner_->snapshot_mutex);
        return inner_->recording_session.has_value();
    }

    std::shared_ptr<Inner> inner_;
};

}  // namespace

void controller(std::shared_ptr<Inner> inner, std::shared_ptr<CommandChannel> commands) {
    Worker worker(inner);
    while (auto command = commands->receive()) {
        std::visit([&](auto& variant) { worker.handle(variant); }, command->value);
    }
    // The channel closed with the runtime; the worker ends with it.
    commands->close();
}

bool apply_processing_result(PersistedSession& record, const std::expected<void, UlkoError>& result,
                             bool gated) {
    if (result) {
        record.state =
            gated ? PersistedSessionState::transcript_ready : PersistedSessionState::completed;
        record.error.reset();
        return true;
    }
    record.state = PersistedSessionState::failed;
    record.error = result.error();
    return false;
}

namespace {

std::expected<void, UlkoError> produce_transcript(const Inner& inner, const fs::path& root,
                                                  const PersistedSession& record) {
    std::error_code ec;
    if (!fs::is_regular_file(record.config.model_path, ec)) {
        return std::unexpected(
            ulko_error("model_missing", "Das Sprachmodell wurde nicht gefunden.", true));
    }
    auto dir = safe_session_dir_from_root(root, record.session_id);
    if (!dir) return std::unexpected(dir.error());
    auto system = regular_session_file(*dir, kSystemTrack);
    if (!system) return std::unexpected(system.error());
    auto microphone = regular_session_file(*dir, kMicrophoneTrack);
    if (!microphone) return std::unexpected(microphone.error());
    auto wav = safe_derived_file(*dir, kMixedWav);
    if (!wav) return std::unexpected(wav.error());

    const Transcriber& transcribe =
        inner.options.transcriber ? inner.options.transcriber : default_transcriber();
    auto recognised =
        transcribe(TranscriptionJob{record.config.model_path, *system, *microphone, *wav,
                                    record.system_first_pts, record.microphone_first_pts});
    if (!recognised) return std::unexpected(recognised.error());
    const std::string_view text_out = text::trim(*recognised);
    if (text_out.empty()) {
        return std::unexpected(
            ulko_error("empty_transcript", "Es wurde kein gesprochener Text erkannt.", true));
    }
    if (auto target = validate_transcript_target(record); !target)
        return std::unexpected(target.error());
    return atomic_write_new(record.transcript_path,
                            transcript_document(record.config.started_at, text_out));
}

}  // namespace

void process_session(Inner& inner, PersistedSession record) {
    record.state = PersistedSessionState::processing;
    record.error.reset();
    auto root = inner.session_root();
    std::expected<void, UlkoError> stored =
        root ? persist_session_in_root(*root, record) : std::unexpected(root.error());
    if (!stored) {
        // The entry shows the failure instead of a run that never began, so that it neither
        // blocks a start nor hides the session from retry and discard.
        record.state = PersistedSessionState::failed;
        record.error = stored.error();
        inner.update([&](UlkoSnapshot& s) {
            s.task.phase = TaskPhase::error;
            s.error = stored.error();
            upsert_recovery(s, record.status());
        });
        return;
    }
    inner.update([&](UlkoSnapshot& s) {
        s.task.phase = TaskPhase::transcribing;
        upsert_recovery(s, record.status());
    });

    apply_processing_result(record, produce_transcript(inner, *root, record), inner.gated);

    if (auto written = persist_session_in_root(*root, record); !written) {
        record.state = PersistedSessionState::failed;
        record.error = written.error();
    }
    inner.update([&](UlkoSnapshot& s) {
        s.task = TaskStatus{};
        s.error.reset();
        upsert_recovery(s, record.status());
    });
}

}  // namespace orvel::capture
