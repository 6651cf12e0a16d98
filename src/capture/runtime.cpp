// The Ulko runtime: construction with the start-up scan, the status and its updates, and the
// operations on stored sessions (stop, retry, discard, transcript take-over).
#include <algorithm>
#include <cstdlib>
#include <thread>

#include "internal.hpp"
#include "orvel/common/try.hpp"
#include "orvel/shell/plugins/paths.hpp"

namespace orvel::capture {

namespace fs = std::filesystem;

// ---- Channel -----------------------------------------------------------------------------------

bool CommandChannel::send(CaptureCmd command) {
    {
        // The closed flag is tested under the same lock as the push, so nothing enters the queue
        // after close(). True means the command was queued, not that it has been carried out.
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        queue_.push_back(std::move(command));
    }
    // Notified after the lock is released, so the woken receiver does not run straight into a held
    // mutex.
    ready_.notify_one();
    return true;
}

// Blocks until a command arrives or the channel closes. Closing does not drop what is queued: with
// two commands waiting, the next two calls return them and the third returns no value.
std::optional<CaptureCmd> CommandChannel::receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return closed_ || !queue_.empty(); });
    // The wait ends with an empty queue only if the channel is closed, so no value means the end
    // and not a spurious wake-up.
    if (queue_.empty()) return std::nullopt;
    CaptureCmd next = std::move(queue_.front());
    queue_.pop_front();
    return next;
}

void CommandChannel::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    // Every waiting receiver has to see the closing, hence all are woken and not just one.
    ready_.notify_all();
}

// ---- Inner -------------------------------------------------------------------------------------

void Inner::update(const std::function<void(UlkoSnapshot&)>& change) {
    // The change runs under the snapshot lock and must not call update() or copy(), which take the
    // same lock. A copy is emitted after the lock is released, so the status is turned into JSON
    // and sent without holding up other threads.
    UlkoSnapshot copied;
    {
        std::lock_guard lock(snapshot_mutex);
        change(snapshot);
        copied = snapshot;
    }
    emit(copied);
}

// Ends a recording that failed by itself, by sending the worker a Stop that carries the failure.
// CaptureRuntime::stop() sends one without.
void Inner::capture_failed(const std::string& session_id, UlkoError failure) {
    UlkoSnapshot copied;
    {
        std::lock_guard lock(snapshot_mutex);
        if (snapshot.task.phase != TaskPhase::recording) return;
        // A late report from another session must not stop the current recording. While no session
        // id has been set, the report is let through.
        if (recording_session && *recording_session != session_id) return;
        // As a stop does: a stop pressed now is refused instead of reaching the worker as well.
        snapshot.task.phase = TaskPhase::transcribing;
        copied = snapshot;
        // Queued with the snapshot lock held, so the lock order is snapshot first, then channel.
        // The channel's methods never take the snapshot lock, so the two cannot block each other.
        if (!commands->send(CaptureCmd{CaptureCmd::Stop{std::move(failure)}})) return;
    }
    emit(copied);
}

void Inner::emit(const UlkoSnapshot& copied) const {
    (void)app.emit(std::string(kUlkoStatusEvent), to_json(copied));
}

UlkoSnapshot Inner::copy() const {
    std::lock_guard lock(snapshot_mutex);
    return snapshot;
}

// A directory supplied through the options takes the place of the one derived from the app. If it
// cannot be determined, that is reported as a retryable storage error.
std::expected<fs::path, UlkoError> Inner::session_root() const {
    if (!options.local_data_dir) return capture::session_root(app);
    auto dir = options.local_data_dir();
    if (!dir) return std::unexpected(ulko_error("capture_storage", dir.error(), true));
    return session_root_in(*dir);
}

std::shared_ptr<backup_runtime::Admission> Inner::gate() const {
    return options.admission ? options.admission() : nullptr;
}

// The gate's refusal serves as both code and message of the error, which is always marked
// retryable.
std::expected<backup_runtime::WriterLease, UlkoError> Inner::admit() const {
    auto admitted = backup_runtime::admit(gate());
    if (!admitted) {
        const std::string refusal(admitted.error());
        return std::unexpected(ulko_error(refusal, refusal, true));
    }
    return std::move(*admitted);
}

// Without a value this empties the slot, which is what ungated callers do. The slot has its own
// mutex, and start_session() takes it while holding the snapshot lock, so the snapshot lock must
// not be taken while this one is held.
void Inner::put_lease(std::optional<backup_runtime::WriterLease> lease_in) {
    std::lock_guard lock(lease_mutex);
    lease = std::move(lease_in);  // a lease still in the slot is released here
}

void Inner::release_lease() {
    std::lock_guard lock(lease_mutex);
    lease.reset();
}

// ---- Construction ------------------------------------------------------------------------------

namespace {

// The consent marker below the default data root, as the local service would place it.
std::optional<fs::path> default_consent_file() {
    const char* home = std::getenv("HOME");
    // An unset and an empty HOME are treated alike, so the path never starts from an empty base.
    const fs::path base = home != nullptr && *home != '\0' ? fs::path(home) : fs::path("/tmp");
    auto root = orvel::data_root(base);
    if (!root) return std::nullopt;
    return *root / "state" / "ulko-recording-consent-v1";
}

// Only the marker's presence counts; its contents are not read. No path, or any error in looking
// it up, counts as missing consent, so doubt leads to asking again.
bool consent_missing(const std::optional<fs::path>& file) {
    if (!file) return true;
    std::error_code ec;
    (void)fs::status(*file, ec);
    return static_cast<bool>(ec);
}

}  // namespace

std::shared_ptr<CaptureRuntime> CaptureRuntime::create(const shell::AppHandle& app, bool gated,
                                                       Options options) {
    auto channel = std::make_shared<CommandChannel>();

    UlkoSnapshot initial;
    // Starts out as an error. If the supplied directory cannot be determined it stays one, the
    // scan is skipped, and the runtime is still created with an empty recovery list.
    std::expected<fs::path, UlkoError> root = std::unexpected(UlkoError{});
    if (options.local_data_dir) {
        auto dir = options.local_data_dir();
        if (dir) root = session_root_in(*dir);
    } else {
        root = session_root(app);
    }
    // The scan rewrites and removes stored sessions on the assumption that no run is using them,
    // so it has to come before the worker thread starts.
    if (root) initial.recovery_sessions = scan_recovery_sessions(*root);

    initial.consent_required =
        consent_missing(options.consent_file ? options.consent_file : default_consent_file());
    initial.supported = true;
    ModelSource model = options.model ? *options.model : model_source_from_environment();
    initial.model = ModelStatus{ModelState::checking, std::nullopt, model.size};
    initial.task = TaskStatus{};
    initial.error.reset();

    // Copied out now because the options are moved into Inner just below. The consent file and the
    // model are read above for the same reason.
    const bool start_worker = options.start_worker;
    auto inner =
        std::make_shared<Inner>(app, channel, std::move(initial), gated, std::move(options));
    inner->model = std::move(model);
    if (start_worker) {
        try {
            // The thread is never joined. It gets its own shared pointers to the state and the
            // channel, so both outlive the runtime object if the worker is still busy when that
            // goes.
            std::thread(controller, inner, channel).detach();
        } catch (const std::system_error&) {
            channel->close();  // no worker: every command to it fails as "capture_unavailable"
        }
    } else {
        // With no worker to take commands, the closed channel makes send() fail at once instead of
        // letting commands pile up.
        channel->close();
    }
    return std::make_shared<CaptureRuntime>(std::move(inner));
}

CaptureRuntime::~CaptureRuntime() {
    // Closing is the only signal to the detached worker: receive() hands out what is still queued
    // and then returns no value.
    if (inner_) inner_->commands->close();
}

nlohmann::ordered_json CaptureRuntime::snapshot() const {
    return to_json(inner_->copy());
}

UlkoSnapshot CaptureRuntime::snapshot_record() const {
    return inner_->copy();
}

void CaptureRuntime::report_error(UlkoError error) {
    inner_->update([&](UlkoSnapshot& s) { s.error = std::move(error); });
}

void CaptureRuntime::update(const std::function<void(UlkoSnapshot&)>& change) {
    inner_->update(change);
}

// ---- Start and stop ----------------------------------------------------------------------------

std::expected<UlkoSnapshot, UlkoError> CaptureRuntime::start_session(SessionConfig config) {
    // Validation and admission come before the snapshot lock, so neither runs while other threads
    // wait for the status. If a later check refuses the start, the local lease goes out of scope
    // with the return.
    Inner& inner = *inner_;
    ORVEL_TRY(validate_inbox_for_write(config));
    std::optional<backup_runtime::WriterLease> lease;
    if (inner.gated) {
        auto admitted = ORVEL_TRY(inner.admit());
        lease = std::move(admitted);
    }
    UlkoSnapshot copied;
    bool sent = false;
    {
        std::lock_guard lock(inner.snapshot_mutex);
        auto& s = inner.snapshot;
        // Reads the recovery list, so it may only be called while the snapshot lock is held, as it
        // is here.
        const auto any_entry = [&](TaskPhase phase) {
            return std::any_of(s.recovery_sessions.begin(), s.recovery_sessions.end(),
                               [&](const auto& e) { return e.phase == phase; });
        };
        if (s.task.phase == TaskPhase::recording || s.task.phase == TaskPhase::transcribing)
            return std::unexpected(task_busy_error());
        // When gated, a finished transcript must be taken over before a new recording may begin.
        // complete_orvel_transcript() or discard_session() clears its entry.
        if (inner.gated && any_entry(TaskPhase::transcript_ready)) {
            return std::unexpected(ulko_error(
                "transcript_pending", "Das letzte Transkript wird noch in Ulko übernommen.", true));
        }
        // A retry marks its list entry and not the task, so a transcription can be under way
        // although the task phase looks free.
        if (any_entry(TaskPhase::transcribing)) return std::unexpected(task_busy_error());
        // The start time is read here because the config is moved into the command further down.
        s.task = TaskStatus{TaskPhase::recording, config.started_at, std::nullopt};
        s.error.reset();
        copied = s;
        // Placed only after every refusal above. Done earlier, a refused start would replace the
        // lease of the run that is still going on.
        inner.put_lease(std::move(lease));
        // Queued while the state is held: a stop that sees this recording must reach the worker
        // after its start, or the worker would drop the stop and record on unstopped.
        sent = inner.commands->send(CaptureCmd{CaptureCmd::Start{std::move(config)}});
    }
    // The recording state goes out even if the command was not queued; the update below then
    // follows it with the error phase.
    inner.emit(copied);
    if (!sent) {
        inner.release_lease();
        inner.update([](UlkoSnapshot& s) { s.task.phase = TaskPhase::error; });
        return std::unexpected(capture_unavailable_error());
    }
    // Taken afresh, so it may already contain changes the worker has made since the command was
    // queued.
    return inner.copy();
}

std::expected<UlkoSnapshot, UlkoError> CaptureRuntime::stop() {
    UlkoSnapshot copied;
    bool sent = false;
    {
        std::lock_guard lock(inner_->snapshot_mutex);
        if (inner_->snapshot.task.phase != TaskPhase::recording)
            return std::unexpected(ulko_error("not_recording", "Es läuft keine Aufnahme.", false));
        // Changing the phase under the lock lets just one stop through: a second call no longer
        // finds a recording and gets "not_recording". The call returns without waiting for the
        // transcription.
        inner_->snapshot.task.phase = TaskPhase::transcribing;
        inner_->snapshot.error.reset();
        copied = inner_->snapshot;
        sent = inner_->commands->send(CaptureCmd{CaptureCmd::Stop{}});
    }
    inner_->emit(copied);
    if (!sent) {
        // The same error goes into the snapshot and back to the caller, so the status and the
        // return value agree.
        const UlkoError failure = capture_unavailable_error();
        inner_->update([&](UlkoSnapshot& s) {
            s.error = failure;
            s.task.phase = TaskPhase::error;
        });
        return std::unexpected(failure);
    }
    return inner_->copy();
}

// ---- Retry and discard -------------------------------------------------------------------------

namespace {

// Whether a run works on the session right now: it is being recorded, or its entry shows it
// being transcribed.
bool session_live(const Inner& inner, std::string_view id) {
    // Takes the snapshot lock itself, so it must not be called by code that already holds it.
    std::lock_guard lock(inner.snapshot_mutex);
    if (inner.recording_session && *inner.recording_session == id) return true;
    return std::any_of(inner.snapshot.recovery_sessions.begin(),
                       inner.snapshot.recovery_sessions.end(), [&](const auto& entry) {
                           return entry.session_id == id && entry.phase == TaskPhase::transcribing;
                       });
}

// A record stored as "processing" that no run works on any more (its run could not store its
// start) is an interrupted one, as the next start-up would find it.
void settle_interrupted(PersistedSession& record, bool live) {
    if (record.state != PersistedSessionState::processing || live) return;
    record.state = PersistedSessionState::failed;
    if (!record.error) {
        record.error = ulko_error("recovery_interrupted",
                                  "Die Verarbeitung wurde unterbrochen und kann erneut gestartet "
                                  "werden.",
                                  true);
    }
}

}  // namespace

// Checks the stored session, stores it as "processing", shows that in the list and then queues it
// for the worker. Refusals inside the locked part are collected in "failure", so they all leave
// through the one exit that refreshes the entry.
std::expected<UlkoSnapshot, UlkoError> CaptureRuntime::retry_session(std::string_view session_id) {
    Inner& inner = *inner_;
    std::optional<backup_runtime::WriterLease> lease;
    if (inner.gated) {
        auto admitted = ORVEL_TRY(inner.admit());
        lease = std::move(admitted);
    }
    auto root = ORVEL_TRY(inner.session_root());
    TaskPhase phase = TaskPhase::idle;
    bool transcribing = false;
    {
        std::lock_guard lock(inner.snapshot_mutex);
        phase = inner.snapshot.task.phase;
        for (const auto& entry : inner.snapshot.recovery_sessions)
            transcribing = transcribing || entry.phase == TaskPhase::transcribing;
    }

    // Serialises retry, discard and take-over, which each load a record, decide and write it back.
    // This mutex is taken before the snapshot mutex, and new code has to keep that order.
    std::unique_lock operations(inner.operations);
    std::optional<UlkoError> failure;
    std::optional<PersistedSession> handed;
    auto loaded = load_session_in_root(root, session_id);
    if (!loaded) {
        failure = loaded.error();
    } else {
        PersistedSession record = std::move(*loaded);
        settle_interrupted(record, session_live(inner, session_id));
        // Covers captured and failed sessions only. A record still "processing" here has a live
        // run, since settle_interrupted() has already turned an abandoned one into a failed one.
        const bool stored_retryable = (record.state == PersistedSessionState::captured ||
                                       record.state == PersistedSessionState::failed) &&
                                      record.status().retryable;
        if (!stored_retryable) {
            failure =
                ulko_error("recovery_not_retryable",
                           "Diese Aufnahme kann gerade nicht erneut verarbeitet werden.", false);
        } else if (auto sources = validate_recovery_sources_from_root(root, session_id); !sources) {
            // The lost sources are written to the record, so the session is no longer offered on
            // its old error. If that write fails, the caller gets the write error instead.
            record.state = PersistedSessionState::failed;
            record.error = sources.error();
            auto written = persist_session_in_root(root, record);
            failure = written ? sources.error() : written.error();
        } else if ((phase != TaskPhase::idle && phase != TaskPhase::error) || transcribing) {
            // A task in "error" (a start that failed) runs nothing; it must not block a retry.
            failure = task_busy_error();
        } else {
            // Stored before the command is queued. If the program ends in between, the next scan
            // finds "processing" and lists the session as interrupted.
            record.state = PersistedSessionState::processing;
            record.error.reset();
            if (auto written = persist_session_in_root(root, record); !written) {
                failure = written.error();
            } else {
                handed = std::move(record);
                // Shown as being transcribed before anyone else may look at the stored state.
                inner.update([&](UlkoSnapshot& s) { upsert_recovery(s, handed->status()); });
            }
        }
    }
    operations.unlock();

    if (failure) {
        // The record is loaded again so that the entry shows what is really stored, whichever step
        // failed. If loading fails, the list is left alone; the caller gets the first failure in
        // both cases.
        if (auto again = load_session_in_root(root, session_id)) {
            settle_interrupted(*again, session_live(inner, session_id));
            inner.update([&](UlkoSnapshot& s) { upsert_recovery(s, again->status()); });
        }
        return std::unexpected(*failure);
    }

    // The lease is in the slot before the worker can receive the command, so the run does not
    // begin without it.
    inner.put_lease(std::move(lease));
    // The command gets a copy of the record, because the original is needed below to undo the
    // change if the channel is closed.
    if (!inner.commands->send(CaptureCmd{CaptureCmd::Process{*handed}})) {
        const UlkoError unavailable = capture_unavailable_error();
        inner.release_lease();
        // Takes back the "processing" state on disk and in the list. Otherwise the entry would
        // stay in transcription and block further starts and retries.
        handed->state = PersistedSessionState::failed;
        handed->error = unavailable;
        (void)persist_session_in_root(root, *handed);
        inner.update([&](UlkoSnapshot& s) { upsert_recovery(s, handed->status()); });
        return std::unexpected(unavailable);
    }
    return inner.copy();
}

std::expected<UlkoSnapshot, UlkoError> CaptureRuntime::discard_session(
    std::string_view session_id) {
    Inner& inner = *inner_;
    std::optional<backup_runtime::WriterLease> lease;
    if (inner.gated) {
        auto admitted = ORVEL_TRY(inner.admit());
        lease = std::move(admitted);
    }
    // Held to the end of the call, so no retry can pick up the session between the checks and the
    // removal of its directory.
    std::lock_guard operations(inner.operations);
    auto root = ORVEL_TRY(inner.session_root());
    auto record = load_session_in_root(root, session_id);
    if (record) {
        settle_interrupted(*record, session_live(inner, session_id));
        if (record->state == PersistedSessionState::processing) {
            return std::unexpected(
                ulko_error("task_busy", "Die Aufnahme wird gerade verarbeitet.", false));
        }
        {
            // The recording's own directory is never taken from under it.
            std::lock_guard lock(inner.snapshot_mutex);
            if (inner.recording_session && *inner.recording_session == session_id)
                return std::unexpected(task_busy_error());
        }
        // The decision is stored before anything is deleted. If the removal fails, the next scan
        // finds "discarded" and removes the directory then.
        record->state = PersistedSessionState::discarded;
        record->error.reset();
        ORVEL_TRY(persist_session_in_root(root, *record));
    } else {
        // A record that cannot be loaded gives no state to check. Removal then needs an entry
        // already listed as corrupt and discardable under this id; otherwise the load error is
        // returned and nothing is deleted.
        bool listed_corrupt = false;
        if (record.error().code == "recovery_corrupt") {
            std::lock_guard lock(inner.snapshot_mutex);
            for (const auto& entry : inner.snapshot.recovery_sessions) {
                listed_corrupt =
                    listed_corrupt || (entry.session_id == session_id && entry.discardable &&
                                       entry.error && entry.error->code == "recovery_corrupt");
            }
        }
        if (!listed_corrupt) return std::unexpected(record.error());
    }
    // A failure returns here, before the list is touched, so the entry stays visible and the
    // discard can be tried again.
    ORVEL_TRY(remove_session_dir_from_root(root, session_id));
    inner.update([&](UlkoSnapshot& s) {
        std::erase_if(s.recovery_sessions,
                      [&](const auto& entry) { return entry.session_id == session_id; });
        s.error.reset();
    });
    return inner.copy();
}

// ---- Take-over ---------------------------------------------------------------------------------

std::expected<UlkoSnapshot, UlkoError> CaptureRuntime::complete_orvel_transcript(
    std::string_view session_id) {
    Inner& inner = *inner_;
    std::lock_guard operations(inner.operations);
    auto root = ORVEL_TRY(inner.session_root());
    auto record = ORVEL_TRY(load_session_in_root(root, session_id));
    // A second take-over of the same session is refused here if its directory still exists,
    // because the record then says "completed".
    if (record.state != PersistedSessionState::transcript_ready) {
        return std::unexpected(
            ulko_error("transcript_not_ready",
                       "Es gibt kein abgeschlossenes Ulko-Transkript zum Übernehmen.", false));
    }
    std::optional<backup_runtime::WriterLease> lease;
    if (inner.gated) {
        // The list check and the counting share one hold of the snapshot lock, so the entry cannot
        // vanish between them. The lock ends with this block, as update() below takes it again.
        std::lock_guard lock(inner.snapshot_mutex);
        const auto& list = inner.snapshot.recovery_sessions;
        const bool listed = std::any_of(list.begin(), list.end(), [&](const auto& entry) {
            return entry.session_id == session_id;
        });
        if (!listed) {
            return std::unexpected(
                ulko_error("transcript_not_ready",
                           "Das Transkript ist nicht mehr zur Übernahme vorgemerkt.", false));
        }
        // Counted as a writer even while the gate is blocked: the blocker waits for it.
        auto counted = backup_runtime::count_writer(inner.gate());
        if (!counted) {
            const std::string refusal(counted.error());
            return std::unexpected(ulko_error(refusal, refusal, true));
        }
        // Kept in a local variable and not in the shared slot, so it covers the write and the
        // removal below and ends with this call, without disturbing a running session's lease.
        lease = std::move(*counted);
    }
    // Stored before the entry disappears. If the write fails, the session stays listed and the
    // take-over can be repeated; once it is stored, a failed removal does not matter to the
    // caller, since the next scan deletes completed sessions.
    record.state = PersistedSessionState::completed;
    record.error.reset();
    ORVEL_TRY(persist_session_in_root(root, record));
    inner.update([&](UlkoSnapshot& s) {
        std::erase_if(s.recovery_sessions,
                      [&](const auto& entry) { return entry.session_id == session_id; });
        s.error.reset();
    });
    (void)remove_session_dir_from_root(root, session_id);
    return inner.copy();
}

}  // namespace orvel::capture
