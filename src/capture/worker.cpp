// The capture worker: one thread per runtime that takes the commands in order, and the
// processing run that turns a stored session into a transcript.
#include "internal.hpp"
#include "orvel/capture/audio.hpp"
#include "orvel/common/try.hpp"
#include "text.hpp"

namespace orvel::capture {

namespace fs = std::filesystem;

// Defined in transcribe.cpp; produce_transcript uses it when the options bring no transcriber.
Transcriber default_transcriber(const RuntimeOptions& options);

namespace {

// One track with the lock its collector and the worker share.
struct Track {
    // Guards the writer, which the stream's handler fills through take while the worker may be
    // closing it through finish.
    std::mutex mutex;
    std::unique_ptr<TrackWriter> writer;
};

// Everything that belongs to one running recording. The tracks are shared with the handlers given
// to the stream, so they live as long as either side needs them. The stream is declared last and
// is therefore destroyed first.
struct Recording {
    fs::path dir;
    std::string session_id;
    std::shared_ptr<Track> system;
    std::shared_ptr<Track> microphone;
    std::unique_ptr<CaptureStream> stream;
};

// The stream's output handler of one track.
SampleHandler collector(std::shared_ptr<Track> track, bool microphone) {
    return [track = std::move(track), microphone](const SampleBuffer& buffer) {
        // Both handlers go to the same backend call, so each drops buffers of the other kind
        // before it takes the lock.
        if (buffer.kind != (microphone ? OutputKind::microphone : OutputKind::audio)) return;
        std::lock_guard lock(track->mutex);
        track->writer->take(buffer);
    };
}

// Removes a half-made session directory unless the start went through.
struct RemoveUnlessKept {
    fs::path dir;
    bool keep = false;
    ~RemoveUnlessKept() {
        // Works on each early return of begin, including those hidden in ORVEL_TRY. The error code
        // overload of remove_all is used because a destructor must not throw.
        if (keep || dir.empty()) return;
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// Carries out the commands that controller passes in, one at a time on a single thread. That is
// why recording_ and pulse_ need no lock, while state shared with other threads goes through
// inner_. A recording moves from begin through finish to process_session.
class Worker {
public:
    explicit Worker(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

    // On success the lease is kept for the whole recording and is released by the Stop that ends
    // it. A failed begin releases it at once, since no Stop will follow.
    void handle(CaptureCmd::Start& command) {
        if (recording_) {
            inner_->update([](UlkoSnapshot& s) {
                s.error = ulko_error("already_recording", "Eine Aufnahme läuft bereits.", false);
            });
            return;  // the lease stays with the running recording
        }
        auto started = begin(command.config);
        if (!started) {
            inner_->update([&](UlkoSnapshot& s) {
                s.task.phase = TaskPhase::error;
                s.error = started.error();
            });
            inner_->release_lease();
            return;
        }
        recording_ = std::move(*started);
        // The session id is read by others under the same mutex that guards the snapshot, so it is
        // set only with that lock held.
        std::lock_guard lock(inner_->snapshot_mutex);
        inner_->recording_session = recording_->session_id;
    }

    void handle(CaptureCmd::Stop& command) {
        // A stream that ended by itself after its recording was stopped changes nothing.
        if (!recording_ && command.failure) return;
        // A user's stop without a recording reports an error and still gives the lease back.
        if (!recording_) {
            inner_->update([](UlkoSnapshot& s) {
                s.error = ulko_error("not_recording", "Es läuft keine Aufnahme.", false);
            });
            inner_->release_lease();
            return;
        }
        Recording recording = std::move(*recording_);
        recording_.reset();
        // Runs the whole ending, transcription included, before it returns. The stream is
        // destroyed next, then the session id is cleared, and the lease goes last, so it is not
        // free while parts of the old recording remain.
        finish(recording, std::move(command.failure));
        recording.stream.reset();
        {
            std::lock_guard lock(inner_->snapshot_mutex);
            inner_->recording_session.reset();
        }
        inner_->release_lease();
    }

    void handle(CaptureCmd::Process& command) {
        // The lease is not released on this path because the running recording holds it. The
        // session is stored as failed and listed for recovery instead.
        if (recording_) {
            // Marked retryable: the session lost nothing and can run once the recording ends.
            PersistedSession& record = command.session;
            record.state = PersistedSessionState::failed;
            record.error = ulko_error("task_busy", "Eine Ulko-Aufgabe läuft bereits.", true);
            if (auto root = inner_->session_root()) (void)persist_session_in_root(*root, record);
            inner_->update([&](UlkoSnapshot& s) { upsert_recovery(s, record.status()); });
            return;
        }
        // Blocks the worker until the transcript is done or has failed; further commands wait in
        // the channel meanwhile.
        process_session(*inner_, std::move(command.session));
        inner_->release_lease();
    }

    // The channel closed: a running recording is let go unfinished; its session stays
    // "captured" and the next start offers it again.
    void abandon() {
        if (recording_ && recording_->stream) (void)recording_->stream->stop();
        recording_.reset();
    }

private:
    // Prepares everything that can fail before sound is captured: the model, the session
    // directory, both track files, the stream and the stored record. Starting the stream is the
    // last step that can fail, and only after it is the directory kept.
    std::expected<Recording, UlkoError> begin(const SessionConfig& config) {
        std::error_code ec;
        if (!fs::is_regular_file(config.model_path, ec)) {
            return std::unexpected(
                ulko_error("model_missing", "Das Sprachmodell wurde nicht gefunden.", true));
        }
        const auto root = ORVEL_TRY(inner_->session_root());
        auto dir = ORVEL_TRY(create_session_dir_in(root));
        // Declared before the recording, so on an early return it is destroyed after it: the
        // stream and the track files are closed before their directory is removed.
        RemoveUnlessKept cleanup{dir};

        Recording recording;
        recording.dir = dir;
        recording.system = std::make_shared<Track>();
        recording.microphone = std::make_shared<Track>();
        auto system = ORVEL_TRY(TrackWriter::create(dir / kSystemTrack));
        recording.system->writer = std::move(system);
        auto microphone = ORVEL_TRY(TrackWriter::create(dir / kMicrophoneTrack));
        recording.microphone->writer = std::move(microphone);

        const auto& backend =
            inner_->options.backend ? inner_->options.backend : pulse_backend_once();
        // A weak pointer, so the failure callback does not keep the runtime state alive; a failure
        // that arrives after that state is gone is ignored.
        std::weak_ptr<Inner> weak = inner_;
        // The directory name doubles as the session id, which tells capture_failed which recording
        // the failure belongs to.
        auto failed = [weak, id = dir.filename().native()](UlkoError failure) {
            if (auto inner = weak.lock()) inner->capture_failed(id, std::move(failure));
        };
        auto stream =
            ORVEL_TRY(backend->open(collector(recording.system, false),
                                    collector(recording.microphone, true), std::move(failed)));
        recording.stream = std::move(stream);

        recording.session_id = dir.filename().native();
        if (!valid_session_id(recording.session_id)) {
            return std::unexpected(ulko_error(
                "recovery_storage", "Der Ulko-Sessionordner hat keine gültige ID.", false));
        }
        PersistedSession record;
        record.schema_version = 1;
        record.session_id = recording.session_id;
        record.state = PersistedSessionState::captured;
        record.config = config;
        // The target is fixed at the start and stored with the session, so a later run writes to
        // the same path.
        record.transcript_path =
            unique_transcript_target(config.inbox_path, transcript_filename(config.started_at));
        // Stored before the stream starts, so a session that is cut off during recording already
        // has its record. If the start fails, the cleanup removes the record together with the
        // directory.
        ORVEL_TRY(persist_session_in_root(root, record));
        ORVEL_TRY(recording.stream->start());
        cleanup.keep = true;
        return recording;
    }

    static std::expected<std::optional<double>, UlkoError> finish_track(Track& track) {
        // Shares the lock with the collector, so a late buffer cannot be written in the middle of
        // the final flush.
        std::lock_guard lock(track.mutex);
        return track.writer->finish();
    }

    // Ends the stream, closes both tracks and then either transcribes the session or stores it as
    // failed. Errors go into the snapshot and the record, not to the caller.
    void finish(Recording& recording, std::optional<UlkoError> interrupted) {
        // The stream's own end explains the session better than a stop of what has ended.
        std::optional<UlkoError> stop_failure = std::move(interrupted);
        // The stop is called even after an interruption; its error counts only when no earlier one
        // is known.
        if (auto stopped = recording.stream->stop(); !stopped && !stop_failure)
            stop_failure = stopped.error();
        // Both tracks are finished before either result is judged, so a failure in one does not
        // keep the other from being flushed to disk.
        auto system = finish_track(*recording.system);
        auto microphone = finish_track(*recording.microphone);

        const std::string& id = recording.session_id;
        auto root = inner_->session_root();
        // The record is read back from disk, as Recording holds only the id. A missing root is
        // turned into the same kind of error, so one check covers both cases.
        auto record =
            root ? load_session_in_root(*root, id)
                 : std::expected<PersistedSession, UlkoError>(std::unexpected(root.error()));
        if (!record) {
            inner_->update([&](UlkoSnapshot& s) {
                s.task.phase = TaskPhase::error;
                s.error = record.error();
                // Without a readable record there is no state to show, so the session is listed as
                // corrupt, provided its id is valid.
                if (valid_session_id(id)) upsert_recovery(s, recovery_corrupt_status(id));
            });
            return;
        }
        if (!stop_failure && system && microphone) {
            auto [system_pts, microphone_pts] = storable_first_times(*system, *microphone);
            record->system_first_pts = system_pts;
            record->microphone_first_pts = microphone_pts;
            process_session(*inner_, std::move(*record));
            return;
        }
        // The first cause wins: the stream, then the system track, then the microphone. At least
        // one has failed here, so the final branch is reached only when the microphone holds an
        // error.
        UlkoError failure = stop_failure ? *stop_failure
                            : !system    ? system.error()
                                         : microphone.error();
        record->state = PersistedSessionState::failed;
        record->error = failure;
        auto written = persist_session_in_root(*root, *record);
        inner_->update([&](UlkoSnapshot& s) {
            s.task = TaskStatus{};
            // If storing fails, the snapshot shows that error, while the recovery entry keeps the
            // capture failure.
            s.error = written ? failure : written.error();
            upsert_recovery(s, record->status());
        });
    }

    const std::shared_ptr<CaptureBackend>& pulse_backend_once() {
        // Created when a recording first needs it and reused by later ones; a backend from the
        // options makes it unnecessary.
        if (!pulse_) pulse_ = pulse_backend();
        return pulse_;
    }

    std::shared_ptr<Inner> inner_;
    std::optional<Recording> recording_;
    std::shared_ptr<CaptureBackend> pulse_;
};

}  // namespace

// Runs until receive yields nothing. The variant's type selects the matching handle overload, so a
// new kind of command needs an overload in Worker or the code does not compile.
void controller(std::shared_ptr<Inner> inner, std::shared_ptr<CommandChannel> commands) {
    Worker worker(inner);
    while (auto command = commands->receive()) {
        std::visit([&](auto& variant) { worker.handle(variant); }, command->value);
    }
    worker.abandon();
    // The channel closed with the runtime; the worker ends with it.
    commands->close();
}

// Writes the outcome into the record without storing it, which is left to the caller. A gated
// success becomes transcript_ready instead of completed, and an old error is cleared. Returns
// whether the run succeeded.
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

// Performs the steps from stored tracks to written transcript and stops at the first error. It
// does not change the record; process_session turns the result into a state.
std::expected<void, UlkoError> produce_transcript(const Inner& inner, const fs::path& root,
                                                  const PersistedSession& record) {
    std::error_code ec;
    // Checked again although begin did so, because a stored session can be processed long after
    // its recording, when the model may be gone.
    if (!fs::is_regular_file(record.config.model_path, ec)) {
        return std::unexpected(
            ulko_error("model_missing", "Das Sprachmodell wurde nicht gefunden.", true));
    }
    auto dir = ORVEL_TRY(safe_session_dir_from_root(root, record.session_id));
    auto system = ORVEL_TRY(regular_session_file(dir, kSystemTrack));
    auto microphone = ORVEL_TRY(regular_session_file(dir, kMicrophoneTrack));
    auto wav = ORVEL_TRY(safe_derived_file(dir, kMixedWav));

    const Transcriber transcribe =
        inner.options.transcriber ? inner.options.transcriber : default_transcriber(inner.options);
    const auto recognised = ORVEL_TRY(
        transcribe(TranscriptionJob{record.config.model_path, system, microphone, wav,
                                    record.system_first_pts, record.microphone_first_pts}));
    // This is a view into the recognised text, which has to stay alive until the document is
    // built.
    const std::string_view text_out = text::trim(recognised);
    if (text_out.empty()) {
        return std::unexpected(
            ulko_error("empty_transcript", "Es wurde kein gesprochener Text erkannt.", true));
    }
    // Checked after the transcription, right before the write, because the folders can change
    // during a long run.
    ORVEL_TRY(validate_transcript_target(record));
    return atomic_write_new(record.transcript_path,
                            transcript_document(record.config.started_at, text_out));
}

}  // namespace

// Stores the state "processing", announces it, produces the transcript, then stores and announces
// the outcome. The record is passed by value, so the caller's copy keeps its old state. Releasing
// the lease is up to the caller.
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

    // The root is known to be present here, since a missing one would have left through the branch
    // above.
    apply_processing_result(record, produce_transcript(inner, *root, record), inner.gated);

    // When the outcome cannot be stored, the entry shows this failure, even if the transcript
    // itself was written.
    if (auto written = persist_session_in_root(*root, record); !written) {
        record.state = PersistedSessionState::failed;
        record.error = written.error();
    }
    inner.update([&](UlkoSnapshot& s) {
        // The task returns to its default state after success and failure alike. A failed
        // transcription is therefore visible in the recovery entry, not in the general error
        // field.
        s.task = TaskStatus{};
        s.error.reset();
        upsert_recovery(s, record.status());
    });
}

}  // namespace orvel::capture
