// The Ulko runtime on the headless shell: the start-up scan over session directories in every
// state, retry, discard and the transcript take-over, with the writer gate and write failures.
#include <cerrno>

#include "support.hpp"

namespace {

using namespace capture_test;
using capture::TaskPhase;
namespace t = orvel::platform::sys;
using Admission = orvel::backup_runtime::Admission;
using Op = std::expected<capture::UlkoSnapshot, capture::UlkoError> (capture::CaptureRuntime::*)(
    std::string_view);

// Taken from the standard library rather than written out, so the expected text follows whatever
// wording the platform gives for ENOENT.
const std::string kEnoent = std::make_error_code(std::errc::no_such_file_or_directory).message();

// One isolated runtime with its own files, shell and gate. Members are destroyed in reverse order,
// so the rig's reference to the runtime goes before the gate, the shell and the directories it
// works on.
struct Rig {
    World w;
    std::unique_ptr<orvel::shell::headless::Harness> h = harness();
    std::shared_ptr<Admission> gate = Admission::create();
    std::shared_ptr<capture::CaptureRuntime> runtime;
    std::vector<std::string> transcribed;  // the tracks each run was given, on the worker thread

    // Builds the options without starting anything, so a test can change single fields and then
    // hand them to start(). An empty transcriber means the built-in one that returns "Hallo Welt".
    capture::RuntimeOptions options(capture::Transcriber transcriber = {}) {
        capture::RuntimeOptions o;
        // The path is copied into the callback, which therefore does not depend on the rig's
        // address or lifetime.
        o.local_data_dir = [d = w.data]() -> std::expected<fs::path, std::string> { return d; };
        o.admission = [g = gate] { return g; };
        // Nothing creates this file in a new rig, so a runtime started with these options reports
        // that consent is still required.
        o.consent_file = w.scratch.path() / "consent";
        o.transcriber = transcriber ? std::move(transcriber) : speech("Hallo Welt");
        return o;
    }
    // Builds a replacement for the speech model that still demands what a real run needs: both
    // tracks must be regular files, otherwise it fails with a retryable audio_mix error.
    static capture::Transcriber speech(std::string text) {
        return [text](const capture::TranscriptionJob& job)
                   -> std::expected<std::string, capture::UlkoError> {
            if (!fs::is_regular_file(job.system_track) ||
                !fs::is_regular_file(job.microphone_track))
                return std::unexpected(capture::ulko_error("audio_mix", "no tracks", true));
            // Leaves a mix behind, as a run is expected to do; the retry test later looks for it
            // as mixed-16k.wav in the session directory.
            write_file(job.mixed_wav, "RIFF");
            // The padding is deliberate. The finished document is compared with one built from the
            // bare text, so the runtime has to trim what the transcriber returns.
            return "  " + text + "\n";
        };
    }
    // Waits until no run works and the run's writer lease is back (it goes after the last event).
    capture::UlkoSnapshot settled() {
        // The limit keeps a stuck run from hanging the whole test program. Reaching it is not
        // reported here; the loop just ends and the caller's own expectations have to show the
        // problem.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (gate->writers() != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Called after the lease is back, so the snapshot returned belongs to a finished run and a
        // following check for zero writers does not race with the worker.
        return capture_test::settled(*runtime);
    }
    // create() performs the start-up scan before it returns, so session directories have to be on
    // disk before this call. Files changed afterwards are met only by later operations.
    void start(capture::RuntimeOptions o) {
        runtime = capture::CaptureRuntime::create(h->handle(), true, std::move(o));
    }
    void start() { start(options()); }
};

// ---- The scan ---------------------------------------------------------------------------------

struct ScanWorld {
    Rig rig;
    // An alias for the rig's world, so the directories laid out below are the very ones the
    // runtime will scan.
    World& w = rig.w;

    // Lays out one directory entry for each case the scan must tell apart, but does not start the
    // runtime. The last argument of record() is the start time, which later fixes the order of the
    // entries.
    ScanWorld() {
        using S = PersistedSessionState;
        w.store(w.record("session-captured", S::captured, 100));
        // Stopped in the middle of processing with one of its two tracks gone, so there is nothing
        // complete left to process again.
        auto no_mic = w.store(w.record("session-processing", S::processing, 200));
        fs::remove(no_mic / "microphone.f32le");
        auto mic_dir = w.store(w.record("session-processing-dir", S::processing, 210));
        fs::remove(mic_dir / "microphone.f32le");
        // The track name exists but is a directory. That must be reported as an unreadable track
        // and not as a missing file, which is why the two processing cases expect different
        // messages.
        fs::create_directory(mic_dir / "microphone.f32le");

        // A retryable failure whose tracks are still there; the scan has to keep its stored
        // whisper error unchanged.
        auto failed = w.record("session-failed", S::failed, 300);
        failed.error = capture::ulko_error("whisper", "abgestürzt", true);
        w.store(failed);
        // Copied from the failed session with its retryable error, but expected to have lost its
        // source: the scan must replace "whisper" by a final recovery_source error.
        auto failed_lost = failed;
        failed_lost.session_id = "session-failed-lost";
        failed_lost.config.started_at = 310;
        // The copy would otherwise keep the transcript path of session-failed, and two sessions
        // would share one target.
        failed_lost.transcript_path = w.inbox / "lost.md";
        w.store(failed_lost, false);
        auto final_failure = failed;
        final_failure.session_id = "session-failed-final";
        final_failure.config.started_at = 320;
        final_failure.transcript_path = w.inbox / "final.md";
        // Already marked as not retryable. The message "weg" must survive the scan, which shows
        // that a final failure is not examined again and overwritten with the ENOENT text.
        final_failure.error = capture::ulko_error("recovery_source", "weg", false);
        w.store(final_failure, false);

        auto ready = w.record("session-ready", S::transcript_ready, 400);
        w.store(ready);
        write_file(ready.transcript_path, "---\ntext\n");
        // The record claims a finished transcript, but no file is written for it. The tracks are
        // still present, so the transcript can be produced again.
        w.store(w.record("session-ready-missing", S::transcript_ready, 410));
        auto empty = w.record("session-ready-empty", S::transcript_ready, 420);
        w.store(empty);
        // A transcript of zero bytes counts as lost work, not as a result, and is retryable like a
        // missing one.
        write_file(empty.transcript_path, "");
        auto linked = w.record("session-ready-linked", S::transcript_ready, 430);
        w.store(linked);
        // The link leads to a readable file with text in it, so only the link itself can be the
        // reason for refusing it.
        write_file(w.scratch.path() / "real.md", "text");
        fs::create_symlink(w.scratch.path() / "real.md", linked.transcript_path);

        // Both finished states must produce no entry, and their directories must be removed by the
        // scan.
        w.store(w.record("session-completed", S::completed, 500));
        w.store(w.record("session-discarded", S::discarded, 510));

        auto garbage = w.root / "session-garbage";
        fs::create_directory(garbage);
        write_file(garbage / "session.json", "{not json");
        auto big = w.store(w.record("session-big", S::failed, 600));
        // Trailing spaces are legal JSON and the record before them is valid, so the file can be
        // rejected only for its size of more than 70000 bytes.
        write_file(big / "session.json",
                   capture::serialise_session(w.record("session-big", S::failed, 600)).value() +
                       std::string(70000, ' '));
        // A directory with a session name but no session.json at all; it is listed as corrupt and
        // can still be discarded.
        fs::create_directory(w.root / "session-empty");
        // A plain file under a session name. It is listed, but since it is not a directory it must
        // not be offered for discarding.
        write_file(w.root / "session-file", "stray");
        // Creates a complete, valid session, moves it out of the root and links it back under
        // another name. The scan must neither read it through the link nor let it be discarded.
        auto target = w.store(w.record("session-target", S::failed, 700));
        fs::rename(target, w.scratch.path() / "session-target");
        fs::create_directory_symlink(w.scratch.path() / "session-target",
                                     w.root / "session-linked");
        // Does not carry a session name, so it has to be ignored: no entry, and no removal.
        fs::create_directory(w.root / "notes");

        // Creates a leftover of an unfinished removal: a directory with a track in it and a marker
        // whose exact content decides whether the scan may delete it.
        const auto cleanup = [&](const char* name, std::string marker) {
            fs::create_directory(w.root / name);
            write_file(w.root / name / "system.f32le", "x");
            write_file(w.root / name / ".cleanup-authorized-v1", marker);
        };
        // The one valid form: the version line, then a valid session id, each ended by a line
        // feed. Only this directory may be removed.
        cleanup(".ulko-cleanup-1-1", "v1\nsession-1\n");
        // The final line feed is absent, as after a marker write that was cut short, so the marker
        // does not authorise anything.
        cleanup(".ulko-cleanup-2-2", "v1\nsession-1");
        // The id has 8 + 130 = 138 characters and is expected to be refused for its length,
        // although each character in it is allowed.
        cleanup(".ulko-cleanup-3-3", "v1\nsession-" + std::string(130, '1') + "\n");
        // An underscore is not accepted in a session id; retry_session refuses the same id in a
        // test further down.
        cleanup(".ulko-cleanup-4-4", "v1\nsession_1\n");
        fs::create_directory(w.root / ".ulko-cleanup-5-5");
        write_file(w.scratch.path() / "marker", "v1\nsession-1\n");
        // The marker's text is valid, but it is reached through a link, so it must not count as
        // authorisation.
        fs::create_symlink(w.scratch.path() / "marker",
                           w.root / ".ulko-cleanup-5-5" / ".cleanup-authorized-v1");
        fs::create_directory(w.scratch.path() / "victim");
        write_file(w.scratch.path() / "victim" / ".cleanup-authorized-v1", "v1\nsession-1\n");
        // Here the clean-up directory itself is a link to a directory with a valid marker.
        // Following it would delete files outside the session root.
        fs::create_directory_symlink(w.scratch.path() / "victim", w.root / ".ulko-cleanup-6-6");
    }
};

// Compares the result of one scan from three sides: the entries offered to the user, the records
// written back to disk, and the directories removed or kept.
TEST(StartupScan, TurnsEverySessionDirectoryIntoItsEntry) {
    ScanWorld s;
    auto& w = s.w;
    s.rig.start();
    const auto snapshot = s.rig.runtime->snapshot_record();

    // One expected entry. The message is compared only where an error is present, so the ready
    // session leaves it empty.
    struct Want {
        const char* id;
        TaskPhase phase;
        const char* code;  // "" for no error
        std::string message;
        bool retryable;
        bool discardable;
    };
    // Used for a track that exists but is not a regular file; a track that is missing gives the
    // system's ENOENT text instead.
    const std::string unsafe_track = "Eine Ulko-Aufnahmespur ist nicht sicher lesbar.";
    const std::string interrupted =
        "Die Verarbeitung wurde unterbrochen und kann erneut gestartet werden.";
    // Shared by the five entries without a usable record. They differ only in discardable, which
    // is true for real directories and false for the stray file and the link.
    const std::string corrupt = "Die Aufnahme kann nicht automatisch wiederhergestellt werden.";
    const Want wants[] = {
        {"session-captured", TaskPhase::error, "recovery_interrupted", interrupted, true, true},
        {"session-processing", TaskPhase::error, "recovery_source", kEnoent, false, true},
        {"session-processing-dir", TaskPhase::error, "recovery_source", unsafe_track, false, true},
        {"session-failed", TaskPhase::error, "whisper", "abgestürzt", true, true},
        {"session-failed-lost", TaskPhase::error, "recovery_source", kEnoent, false, true},
        {"session-failed-final", TaskPhase::error, "recovery_source", "weg", false, true},
        {"session-ready", TaskPhase::transcript_ready, "", "", false, true},
        {"session-ready-missing", TaskPhase::error, "transcript_missing",
         "Das fertige Ulko-Transkript fehlt und muss erneut erzeugt werden.", true, true},
        {"session-ready-empty", TaskPhase::error, "transcript_missing",
         "Das fertige Ulko-Transkript ist leer und muss erneut erzeugt werden.", true, true},
        {"session-ready-linked", TaskPhase::error, "transcript_unsafe",
         "Das fertige Ulko-Transkript ist nicht sicher lesbar.", false, true},
        {"session-garbage", TaskPhase::error, "recovery_corrupt", corrupt, false, true},
        {"session-big", TaskPhase::error, "recovery_corrupt", corrupt, false, true},
        {"session-empty", TaskPhase::error, "recovery_corrupt", corrupt, false, true},
        {"session-file", TaskPhase::error, "recovery_corrupt", corrupt, false, false},
        {"session-linked", TaskPhase::error, "recovery_corrupt", corrupt, false, false},
    };
    // With 15 distinct ids looked up below, equal sizes also prove that nothing unexpected is
    // listed, such as "notes", a finished session or a clean-up directory.
    ASSERT_EQ(snapshot.recovery_sessions.size(), std::size(wants));
    for (const auto& want : wants) {
        const auto* found = entry(snapshot, want.id);
        ASSERT_NE(found, nullptr) << want.id;
        EXPECT_EQ(found->phase, want.phase) << want.id;
        EXPECT_EQ(found->error ? found->error->code : "", std::string(want.code)) << want.id;
        if (found->error) {
            EXPECT_EQ(found->error->message, want.message) << want.id;
        }
        EXPECT_EQ(found->retryable, want.retryable) << want.id;
        EXPECT_EQ(found->discardable, want.discardable) << want.id;
        // A path is handed out only together with the ready phase. An entry in error must not
        // carry one, even if its record names a target.
        EXPECT_EQ(found->transcript_path.has_value(), want.phase == TaskPhase::transcript_ready);
    }
    // Unreadable ones first (started_at 0), the rest by start time.
    std::uint64_t last = 0;
    // Equal start times are allowed because the five corrupt entries all have 0; after them come
    // 100, 200, 210 and so on.
    for (const auto& e : snapshot.recovery_sessions) {
        EXPECT_GE(e.started_at, last) << e.session_id;
        last = e.started_at;
    }
    EXPECT_EQ(entry(snapshot, "session-ready")->transcript_path,
              (w.inbox / "session-ready.md").string());

    // Rewritten records.
    const auto stored = [&](const char* id) { return w.stored(id); };
    // The scan does not only report an interruption, it stores it: "captured" becomes "failed" on
    // disk, which makes the session an ordinary retryable failure from then on.
    EXPECT_EQ(stored("session-captured").state, PersistedSessionState::failed);
    EXPECT_EQ(stored("session-captured").error->code, "recovery_interrupted");
    EXPECT_EQ(stored("session-processing").error->code, "recovery_source");
    EXPECT_EQ(stored("session-failed-lost").error->code, "recovery_source");
    // Unlike its neighbours this record had nothing to correct, so the original cause is still
    // stored.
    EXPECT_EQ(stored("session-failed").error->code, "whisper");
    EXPECT_EQ(stored("session-ready").state, PersistedSessionState::transcript_ready);
    EXPECT_EQ(stored("session-ready-missing").state, PersistedSessionState::failed);
    EXPECT_EQ(stored("session-ready-linked").error->code, "transcript_unsafe");
    // Refusing the linked transcript must not touch the file it points to.
    EXPECT_TRUE(fs::exists(w.scratch.path() / "real.md"));

    // Finished sessions and authorised removals are gone; everything else stays.
    EXPECT_FALSE(fs::exists(w.root / "session-completed"));
    EXPECT_FALSE(fs::exists(w.root / "session-discarded"));
    EXPECT_FALSE(fs::exists(w.root / ".ulko-cleanup-1-1"));
    for (const char* kept : {".ulko-cleanup-2-2", ".ulko-cleanup-3-3", ".ulko-cleanup-4-4",
                             ".ulko-cleanup-5-5", "notes", "session-file"})
        EXPECT_TRUE(fs::exists(w.root / kept)) << kept;
    // The link stays as it is, and the next line checks that its target was not emptied through
    // it.
    EXPECT_TRUE(fs::is_symlink(w.root / ".ulko-cleanup-6-6"));
    EXPECT_TRUE(fs::exists(w.scratch.path() / "victim" / ".cleanup-authorized-v1"));
    EXPECT_TRUE(fs::exists(w.scratch.path() / "session-target" / "session.json"));
    // The prepared names are 17 characters long, 14 for the prefix and 3 for the rest, as in
    // "1-1". A name of more than 18 is therefore none of them, but a directory the scan created
    // while removing a session and did not finish.
    for (const auto& e : fs::directory_iterator(w.root)) {
        EXPECT_FALSE(e.path().filename().string().starts_with(".ulko-cleanup-") &&
                     e.path().filename().string().size() > 18)
            << "a clean-up left behind: " << e.path();
    }

    // Construction announces nothing; the backup runtime counts every entry but the stray file
    // and the linked directory, which nobody could ever clear.
    EXPECT_TRUE(status_events(*s.rig.h).empty());
    // That leaves 13 of the 15 entries.
    EXPECT_EQ(capture::ulko_sessions(snapshot), std::size(wants) - 2);
}

// Covers a scan that recognises the session but cannot save its new state. The entry then falls
// back to corrupt, because the record on disk no longer matches what would be shown.
TEST(StartupScan, ARecordThatCannotBeRewrittenBecomesADiscardableCorruptEntry) {
    Rig rig;
    rig.w.store(rig.w.record("session-a", PersistedSessionState::captured, 100));
    {
        // Armed in a block of its own: it covers the scan inside start() and is gone before the
        // record is read and the session discarded.
        t::ArmedFault fault(t::Fault{.calls = t::Rename, .nth = 1, .error = EIO, .sticky = true});
        rig.start();
    }
    const auto snapshot = rig.runtime->snapshot_record();
    ASSERT_EQ(snapshot.recovery_sessions.size(), 1u);
    EXPECT_EQ(snapshot.recovery_sessions[0].error->code, "recovery_corrupt");
    // The record itself was readable and says 100, but a corrupt entry is listed without that
    // time.
    EXPECT_EQ(snapshot.recovery_sessions[0].started_at, 0u);
    EXPECT_TRUE(snapshot.recovery_sessions[0].discardable);
    // The failed replacement left the previous record whole, not half written or missing.
    EXPECT_EQ(rig.w.stored("session-a").state, PersistedSessionState::captured);
    // It can be discarded once the disk works again.
    ASSERT_TRUE(rig.runtime->discard_session("session-a").has_value());
    EXPECT_FALSE(fs::exists(rig.w.root / "session-a"));
}

// Uses three rigs: a plain start, a start with the consent marker present, and a start without a
// data directory.
TEST(Construction, StartsIdleWithTheModelUncheckedAndConsentFromTheMarker) {
    Rig rig;
    rig.start();
    auto fresh = rig.runtime->snapshot();
    // Comparing the whole dump also fixes the order of the keys and the absence of optional ones,
    // such as an error or a transcript path.
    EXPECT_EQ(fresh.dump(),
              R"({"supported":true,"consent_required":true,"model":{"state":"checking",)"
              R"("total_bytes":1624555275},"task":{"phase":"idle"},"recovery_sessions":[]})");

    fs::create_directory(rig.w.scratch.path() / "consent");  // any entry counts
    Rig consented;
    auto options = consented.options();
    // The second rig has its own scratch directory, so its marker path is pointed at the directory
    // just created in the first one.
    options.consent_file = rig.w.scratch.path() / "consent";
    consented.start(std::move(options));
    EXPECT_FALSE(consented.runtime->snapshot_record().consent_required);

    Rig no_data;
    // Stored so that an empty list below means the root could not be resolved, not that there was
    // nothing to find.
    no_data.w.store(no_data.w.record("session-a", PersistedSessionState::captured, 1));
    auto unresolved = no_data.options();
    // Failing to resolve the directory must not make construction fail. The runtime starts with an
    // empty list, and the reason appears when an operation needs the directory.
    unresolved.local_data_dir = []() -> std::expected<fs::path, std::string> {
        return std::unexpected("no data folder");
    };
    no_data.start(std::move(unresolved));
    EXPECT_TRUE(no_data.runtime->snapshot_record().recovery_sessions.empty());
    auto retried = no_data.runtime->retry_session("session-a");
    ASSERT_FALSE(retried.has_value());
    EXPECT_EQ(retried.error().code, "capture_storage");
    // The callback's own text is passed on as the message, under the code capture_storage.
    EXPECT_EQ(retried.error().message, "no data folder");
}

// Checks that an outside error is added to the state without disturbing the task or the many
// recovery entries, and is announced exactly once.
TEST(Construction, ReportErrorChangesOnlyTheErrorAndAStopWhileIdleIsRefused) {
    ScanWorld s;
    s.rig.start();
    const auto before = s.rig.runtime->snapshot_record();
    s.rig.runtime->report_error(capture::ulko_error("sidecar_unavailable", "x", true));
    auto after = s.rig.runtime->snapshot_record();
    EXPECT_EQ(after.error->code, "sidecar_unavailable");
    // With the error taken out again, both snapshots must serialise to the same JSON; any other
    // changed field would show up as a difference.
    after.error.reset();
    EXPECT_EQ(capture::to_json(after), capture::to_json(before));
    ASSERT_EQ(status_events(*s.rig.h).size(), 1u);

    auto stopped = s.rig.runtime->stop();
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().code, "not_recording");
    EXPECT_EQ(stopped.error().message, "Es läuft keine Aufnahme.");
    EXPECT_EQ(status_events(*s.rig.h).size(), 1u);  // a refused stop announces nothing
}

// ---- Retry, processing and take-over ----------------------------------------------------------

TEST(Retry, ProcessesAnInterruptedSessionIntoATranscriptThatTheTakeOverCloses) {
    // Follows one session all the way: scan, retry, run on the worker, finished transcript,
    // take-over and removal.
    ScanWorld s;
    auto& w = s.w;
    s.rig.start();
    // The scan has turned this session from "captured" into a retryable failure, which is the
    // state that a retry accepts.
    auto retried = s.rig.runtime->retry_session("session-captured");
    ASSERT_TRUE(retried.has_value()) << retried.error().message;
    // The returned snapshot already shows the entry as transcribing, whether or not the worker has
    // begun, so a caller can display it at once.
    EXPECT_EQ(entry(*retried, "session-captured")->phase, TaskPhase::transcribing);

    auto done = s.rig.settled();
    const auto* ready = entry(done, "session-captured");
    ASSERT_NE(ready, nullptr);
    EXPECT_EQ(ready->phase, TaskPhase::transcript_ready);
    EXPECT_FALSE(ready->error.has_value());
    // The run has ended, so the task is free again; the ready transcript lives on in the entry
    // alone.
    EXPECT_EQ(done.task.phase, TaskPhase::idle);
    EXPECT_EQ(s.rig.gate->writers(), 0u);
    const fs::path transcript = w.inbox / "session-captured.md";
    EXPECT_EQ(*ready->transcript_path, transcript.string());
    // The transcriber returned the text with spaces and a line feed around it; the document holds
    // it trimmed. 100 is the session's start time.
    EXPECT_EQ(read_file(transcript), capture::transcript_document(100, "Hallo Welt"));
    EXPECT_EQ(w.stored("session-captured").state, PersistedSessionState::transcript_ready);
    // The working files stay until the take-over, so up to then the session could still be
    // processed again.
    EXPECT_TRUE(fs::exists(w.root / "session-captured" / "mixed-16k.wav"));

    // The phases the page saw: transcribing with the entry, then idle with the ready entry.
    std::vector<std::string> phases;
    // Collects one string for each event that lists this session, as task phase and entry phase.
    // The comparison below therefore also fails on an additional or repeated announcement.
    for (const auto& e : status_events(*s.rig.h)) {
        for (const auto& item : e["recovery_sessions"]) {
            if (item["session_id"] == "session-captured")
                phases.push_back(e["task"]["phase"].get<std::string>() + "/" +
                                 item["phase"].get<std::string>());
        }
    }
    // The first event comes from the retry itself, while the task is still idle; the second from
    // the worker starting the run; the third reports both changes of the finish together.
    EXPECT_EQ(phases, (std::vector<std::string>{"idle/transcribing", "transcribing/transcribing",
                                                "idle/transcript_ready"}));

    // Closes the session: the entry and the session directory go, the transcript in the inbox
    // stays.
    auto taken = s.rig.runtime->complete_orvel_transcript("session-captured");
    ASSERT_TRUE(taken.has_value()) << taken.error().message;
    EXPECT_EQ(entry(*taken, "session-captured"), nullptr);
    EXPECT_FALSE(fs::exists(w.root / "session-captured"));
    EXPECT_TRUE(fs::exists(transcript));
    // Counted before the second call to show that a refused take-over announces nothing.
    const auto events = status_events(*s.rig.h).size();
    // The directory is gone by now, so the repeated call fails while looking up the session and
    // reports the system's ENOENT text.
    auto again = s.rig.runtime->complete_orvel_transcript("session-captured");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().code, "recovery_storage");
    EXPECT_EQ(again.error().message, kEnoent);
    EXPECT_EQ(status_events(*s.rig.h).size(), events);
}

// Each refusal must come before any change: no lease stays taken and no record is rewritten.
TEST(Retry, RefusesSessionsThatCannotBeRetried) {
    ScanWorld s;
    s.rig.start();
    // Four kinds of refusal: sessions in a state that allows no retry, a record that cannot be
    // read, an id with no directory, and ids with characters that are not allowed. The last kind
    // also stops "../x" from being used as a path.
    const std::pair<const char*, const char*> cases[] = {
        {"session-ready", "recovery_not_retryable"},
        {"session-failed-final", "recovery_not_retryable"},
        {"session-processing", "recovery_not_retryable"},
        {"session-garbage", "recovery_corrupt"},
        {"session-nothing", "recovery_storage"},
        {"session_1", "recovery_session_invalid"},
        {"../x", "recovery_session_invalid"},
    };
    for (const auto& [id, code] : cases) {
        auto refused = s.rig.runtime->retry_session(id);
        ASSERT_FALSE(refused.has_value()) << id;
        EXPECT_EQ(refused.error().code, code) << id;
    }
    // Checked after seven refusals in a row, so a single lease not given back would be visible
    // here.
    EXPECT_EQ(s.rig.gate->writers(), 0u);
    EXPECT_EQ(s.rig.w.stored("session-ready").state, PersistedSessionState::transcript_ready);
}

TEST(Retry, WaitsForARunningTaskButNotForAFailedStart) {
    ScanWorld s;
    s.rig.start();
    // Sets the phase directly, which imitates a running recording without needing an audio device.
    s.rig.runtime->update(
        [](capture::UlkoSnapshot& snap) { snap.task.phase = TaskPhase::recording; });
    auto busy = s.rig.runtime->retry_session("session-captured");
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error().code, "task_busy");
    EXPECT_EQ(busy.error().message, "Eine Ulko-Aufgabe läuft bereits.");
    // Still the error from the scan: the refused retry did not store "processing" first.
    EXPECT_EQ(s.rig.w.stored("session-captured").error->code, "recovery_interrupted");

    // A start that failed leaves the task in "error"; nothing runs, so a retry goes ahead.
    s.rig.runtime->update([](capture::UlkoSnapshot& snap) { snap.task.phase = TaskPhase::error; });
    ASSERT_TRUE(s.rig.runtime->retry_session("session-captured").has_value());
    EXPECT_EQ(entry(s.rig.settled(), "session-captured")->phase, TaskPhase::transcript_ready);
}

TEST(Retry, ASourceThatVanishedFailsTheSessionForGood) {
    ScanWorld s;
    s.rig.start();
    // Removed after the scan, so the entry still says retryable. The retry has to look at the
    // tracks again and cannot rely on the list.
    fs::remove(s.w.root / "session-failed" / "system.f32le");
    auto refused = s.rig.runtime->retry_session("session-failed");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, "recovery_source");
    const auto snap = s.rig.runtime->snapshot_record();
    const auto* now = entry(snap, "session-failed");
    // The refusal is also recorded, in the snapshot and on disk, and the session loses its retry
    // because the audio cannot come back.
    EXPECT_EQ(now->error->code, "recovery_source");
    EXPECT_FALSE(now->retryable);
    EXPECT_EQ(s.w.stored("session-failed").error->code, "recovery_source");
}

// Three runs of one session: the first fails in the transcriber, the second yields only
// whitespace, the third succeeds.
TEST(Retry, AFailedRunStaysRetryableAndReplacesTheMixOnTheNextRun) {
    Rig rig;
    rig.w.store(rig.w.record("session-a", PersistedSessionState::failed, 100));
    int runs = 0;
    rig.start(rig.options([&runs](const capture::TranscriptionJob& job)
                              -> std::expected<std::string, capture::UlkoError> {
        // Each run writes different content, so the final comparison with "run 3" proves that an
        // older mix neither blocks a new run nor is kept.
        write_file(job.mixed_wav, "run " + std::to_string(++runs));
        if (runs == 1)
            return std::unexpected(capture::ulko_error("whisper", "Modell kaputt", true));
        // Not empty as a string, but empty after trimming, so it must end as empty_transcript
        // instead of producing a document without text.
        if (runs == 2) return std::string(" \n\t ");
        return std::string("Text");
    }));
    const std::pair<const char*, const char*> wants[] = {
        {"whisper", "Modell kaputt"},
        {"empty_transcript", "Es wurde kein gesprochener Text erkannt."}};
    for (const auto& [code, message] : wants) {
        // The second and third retry work only because the failure before them left the session
        // retryable and the task free.
        ASSERT_TRUE(rig.runtime->retry_session("session-a").has_value());
        const auto snap = rig.settled();
        const auto* failed = entry(snap, "session-a");
        EXPECT_EQ(failed->error->code, code);
        EXPECT_EQ(failed->error->message, message);
        EXPECT_TRUE(failed->retryable);
        EXPECT_FALSE(fs::exists(rig.w.inbox / "session-a.md"));
    }
    ASSERT_TRUE(rig.runtime->retry_session("session-a").has_value());
    EXPECT_EQ(entry(rig.settled(), "session-a")->phase, TaskPhase::transcript_ready);
    EXPECT_EQ(read_file(rig.w.root / "session-a" / "mixed-16k.wav"), "run 3");
}

TEST(Retry, ATranscriptTargetTakenMeanwhileIsNeverOverwritten) {
    Rig rig;
    rig.w.store(rig.w.record("session-a", PersistedSessionState::failed, 100));
    // Occupies the session's transcript target before the run.
    write_file(rig.w.inbox / "session-a.md", "someone else's note");
    // Without a model the first run ends in model_missing although the target is taken as well:
    // the missing model is noticed before the collision is reported.
    fs::remove(rig.w.model);
    rig.w.store(rig.w.record("session-b", PersistedSessionState::failed, 200));
    rig.start();
    ASSERT_TRUE(rig.runtime->retry_session("session-a").has_value());
    EXPECT_EQ(entry(rig.settled(), "session-a")->error->code, "model_missing");
    write_file(rig.w.model, "model");
    ASSERT_TRUE(rig.runtime->retry_session("session-a").has_value());
    const auto snap = rig.settled();
    const auto* collided = entry(snap, "session-a");
    EXPECT_EQ(collided->error->code, "transcript_collision");
    // Another run would meet the same file, so the collision is final.
    EXPECT_FALSE(collided->retryable);
    EXPECT_EQ(read_file(rig.w.inbox / "session-a.md"), "someone else's note");
}

// The counterpart to the collision above: a file of zero bytes is already at the target, but here
// it is the session's own failed transcript and must be replaced.
TEST(Retry, AnEmptyTranscriptFoundAtStartIsWrittenAgain) {
    Rig rig;
    const auto empty = rig.w.record("session-a", PersistedSessionState::transcript_ready, 100);
    rig.w.store(empty);
    write_file(empty.transcript_path, "");
    rig.start();
    const auto found = rig.runtime->snapshot_record();
    EXPECT_EQ(entry(found, "session-a")->error->code, "transcript_missing");
    ASSERT_TRUE(entry(found, "session-a")->retryable);
    auto retried = rig.runtime->retry_session("session-a");
    ASSERT_TRUE(retried.has_value()) << retried.error().message;
    const auto done = rig.settled();
    const auto* ready = entry(done, "session-a");
    ASSERT_EQ(ready->phase, TaskPhase::transcript_ready)
        << (ready->error ? ready->error->code : "");
    EXPECT_EQ(read_file(empty.transcript_path), capture::transcript_document(100, "Hallo Welt"));
}

// An inbox that now leads out of the vault (a folder replaced by a link) never receives a
// transcript, neither from a run nor as a ready one found at start.
TEST(TranscriptTarget, AnInboxThatLeftTheVaultIsCheckedAgainBeforeUse) {
    // Swaps the inbox directory for a link, so each stored transcript path keeps its spelling but
    // now ends in another place.
    const auto leave_vault = [](World& w, const fs::path& outside) {
        fs::create_directories(outside);
        fs::remove_all(w.inbox);
        fs::create_directory_symlink(outside, w.inbox);
    };
    {
        Rig rig;
        rig.w.store(rig.w.record("session-a", PersistedSessionState::failed, 100));
        // Started while the inbox is still in order. The link appears afterwards, so the check has
        // to happen in the run and not just in the scan.
        rig.start();
        const fs::path outside = rig.w.scratch.path() / "outside";
        leave_vault(rig.w, outside);
        ASSERT_TRUE(rig.runtime->retry_session("session-a").has_value());
        const auto done = rig.settled();
        const auto* failed = entry(done, "session-a");
        ASSERT_TRUE(failed->error.has_value()) << "a transcript was written outside the vault";
        EXPECT_EQ(failed->error->code, "inbox_outside_vault");
        EXPECT_FALSE(failed->retryable);
        // Checked in addition to the error, since a file could have been written before the
        // failure was noticed.
        EXPECT_TRUE(fs::is_empty(outside));
    }
    {
        Rig rig;
        const auto ready = rig.w.record("session-a", PersistedSessionState::transcript_ready, 100);
        rig.w.store(ready);
        const fs::path outside = rig.w.scratch.path() / "outside";
        leave_vault(rig.w, outside);
        // The transcript exists, has text and is reachable under the recorded path, so only its
        // real location can be the reason for the refusal.
        write_file(outside / "session-a.md", "text");
        rig.start();
        const auto found = rig.runtime->snapshot_record();
        const auto* failed = entry(found, "session-a");
        ASSERT_TRUE(failed->error.has_value()) << "offered for take-over";
        EXPECT_EQ(failed->phase, TaskPhase::error);
        EXPECT_EQ(failed->error->code, "inbox_outside_vault");
        EXPECT_FALSE(failed->transcript_path.has_value());
        // The scan stores the refusal, so the record no longer claims a transcript that is ready.
        EXPECT_EQ(rig.w.stored("session-a").state, PersistedSessionState::failed);
    }
}

TEST(Retry, AWorkerThatIsGoneFailsTheSessionRetryably) {
    Rig rig;
    rig.w.store(rig.w.record("session-a", PersistedSessionState::failed, 100));
    auto options = rig.options();
    // Leaves the runtime without a worker to take the job; everything before the hand-over still
    // works.
    options.start_worker = false;
    rig.start(std::move(options));
    auto refused = rig.runtime->retry_session("session-a");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, "capture_unavailable");
    EXPECT_EQ(refused.error().message, "Der Aufnahme-Worker ist nicht verfügbar.");
    // The retry had already taken its lease for the run when the hand-over failed, so it must give
    // it back itself.
    EXPECT_EQ(rig.gate->writers(), 0u);
    // The failure is stored as well. Otherwise the record would remain in "processing" for a run
    // that does not exist.
    EXPECT_EQ(rig.w.stored("session-a").error->code, "capture_unavailable");
    const auto snap = rig.runtime->snapshot_record();
    const auto* now = entry(snap, "session-a");
    EXPECT_EQ(now->phase, TaskPhase::error);
    EXPECT_TRUE(now->retryable);
}

// If a run fails before it has properly begun, neither the task nor the entry may stay in a busy
// phase, since that would block all later work.
TEST(Retry, AFailedStartOfProcessingLeavesNoPhantomRun) {
    Rig rig;
    rig.w.store(rig.w.record("session-a", PersistedSessionState::failed, 100));
    rig.w.store(rig.w.record("session-b", PersistedSessionState::failed, 200));
    rig.start();
    {
        // The retry stores "processing" (first write); the run's own first write fails.
        t::ArmedFault fault(t::Fault{.calls = t::Write,
                                     .nth = 2,
                                     .error = ENOSPC,
                                     .when = [dir = rig.w.root / "session-a"](const fs::path& p) {
                                         // Limits the fault to files directly in this session's
                                         // directory, so writes elsewhere are not hit.
                                         return p.parent_path() == dir;
                                     }});
        // The retry itself reports success; the failure happens later on the worker and can only
        // be seen in the snapshot.
        ASSERT_TRUE(rig.runtime->retry_session("session-a").has_value());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Waits inside the block, so the fault remains armed until the worker has run into it.
        // After ten seconds it gives up, and the checks below fail instead.
        while (rig.runtime->snapshot_record().task.phase != TaskPhase::error &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto after = rig.settled();
    EXPECT_EQ(after.task.phase, TaskPhase::error);
    // The error is reported twice, for the task as a whole and on the session's entry, which stays
    // retryable.
    EXPECT_EQ(after.error->code, "atomic_write");
    const auto* failed = entry(after, "session-a");
    EXPECT_EQ(failed->phase, TaskPhase::error);
    EXPECT_EQ(failed->error->code, "atomic_write");
    EXPECT_TRUE(failed->retryable);
    EXPECT_EQ(rig.gate->writers(), 0u);

    // Nothing blocks the other session, nor a new run of this one.
    ASSERT_TRUE(rig.runtime->retry_session("session-b").has_value());
    // Session-b runs although the task phase is still "error": that phase marks a failed start and
    // does not count as busy.
    EXPECT_EQ(entry(rig.settled(), "session-b")->phase, TaskPhase::transcript_ready);
    ASSERT_TRUE(rig.runtime->retry_session("session-a").has_value());
    EXPECT_EQ(entry(rig.settled(), "session-a")->phase, TaskPhase::transcript_ready);
}

TEST(Retry, AFailedStartOfProcessingCanBeDiscarded) {
    Rig rig;
    rig.w.store(rig.w.record("session-a", PersistedSessionState::failed, 100));
    rig.start();
    {
        t::ArmedFault fault(t::Fault{.calls = t::Write, .nth = 2, .error = ENOSPC});
        ASSERT_TRUE(rig.runtime->retry_session("session-a").has_value());
        // The result is not needed. The call keeps the fault armed until the run has ended.
        rig.settled();
    }
    // The run's failure could not be stored, so the disk still says "processing" while nothing
    // runs. Discard must judge by the actual run and not by this state.
    EXPECT_EQ(rig.w.stored("session-a").state, PersistedSessionState::processing);
    ASSERT_TRUE(rig.runtime->discard_session("session-a").has_value());
    EXPECT_FALSE(fs::exists(rig.w.root / "session-a"));
}

// ---- Discard -----------------------------------------------------------------------------------

TEST(Discard, RemovesSessionsAndUnreadableDirectoriesButNotStrayFiles) {
    // Tries discard on readable and unreadable directories first, then on names it has to refuse.
    ScanWorld s;
    s.rig.start();
    // A final failure, a broken record, a directory without any record and a ready session:
    // discarding must not depend on session.json being readable.
    for (const char* id :
         {"session-failed-final", "session-garbage", "session-empty", "session-ready"}) {
        auto discarded = s.rig.runtime->discard_session(id);
        ASSERT_TRUE(discarded.has_value()) << id << ": " << discarded.error().message;
        EXPECT_EQ(entry(*discarded, id), nullptr);
        EXPECT_FALSE(fs::exists(s.w.root / id)) << id;
    }
    EXPECT_TRUE(fs::exists(s.w.inbox / "session-ready.md"));  // the transcript itself stays
    // Taken after the four removals, so the comparison at the end shows that the refused calls
    // removed no entry.
    const auto size = s.rig.runtime->snapshot_record().recovery_sessions.size();

    struct Case {
        const char* id;
        const char* code;
        std::string message;
    };
    // The first id was discarded a moment ago, so repeating the call is an ordinary ENOENT. The
    // file and the link do exist, but are not real directories; the last id fails on its dot.
    const Case cases[] = {
        {"session-failed-final", "recovery_storage", kEnoent},
        {"session-file", "recovery_storage", "Der Ulko-Sessionordner ist kein regulärer Ordner."},
        {"session-linked", "recovery_storage", "Der Ulko-Sessionordner ist kein regulärer Ordner."},
        {"session-a.b", "recovery_session_invalid", "Ungültige Ulko-Session-ID."},
    };
    for (const auto& c : cases) {
        auto refused = s.rig.runtime->discard_session(c.id);
        ASSERT_FALSE(refused.has_value()) << c.id;
        EXPECT_EQ(refused.error().code, c.code) << c.id;
        EXPECT_EQ(refused.error().message, c.message) << c.id;
    }
    EXPECT_EQ(s.rig.runtime->snapshot_record().recovery_sessions.size(), size);
    // The refusal did not reach through the link to the session outside the root.
    EXPECT_TRUE(fs::exists(s.w.scratch.path() / "session-target" / "session.json"));
    EXPECT_EQ(s.rig.gate->writers(), 0u);
}

TEST(Discard, ARemovalThatDoesNotFinishIsCompletedAtTheNextStart) {
    Rig rig;
    rig.w.store(rig.w.record("session-a", PersistedSessionState::failed, 100));
    rig.start();
    {
        // Makes the deletion of the tree fail. Discard still reports success, because the session
        // has by then left its name and the rest can be finished later.
        t::ArmedFault fault(t::Fault{.calls = t::RemoveTree, .nth = 1});
        ASSERT_TRUE(rig.runtime->discard_session("session-a").has_value());
    }
    EXPECT_FALSE(fs::exists(rig.w.root / "session-a"));
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(rig.w.root)) left.push_back(e.path());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].filename().string().starts_with(".ulko-cleanup-"));
    // This is exactly the form the scan accepts as authorisation: version line, session id,
    // closing line feed.
    EXPECT_EQ(read_file(left[0] / ".cleanup-authorized-v1"), "v1\nsession-a\n");

    // A second runtime on the same directories plays the next program start; its scan finds the
    // marker and finishes the removal.
    auto next = capture::CaptureRuntime::create(rig.h->handle(), true, rig.options());
    EXPECT_FALSE(fs::exists(left[0]));
    EXPECT_TRUE(next->snapshot_record().recovery_sessions.empty());
}

TEST(Discard, RefusesASessionBeingProcessedAndAFailedRecordWrite) {
    Rig rig;
    rig.w.store(rig.w.record("session-a", PersistedSessionState::failed, 100));
    // Two signals make the timing certain: "entered" tells the test that the worker is inside the
    // transcriber, "release" holds it there until the refusals have been checked.
    std::promise<void> release;
    auto gate_open = release.get_future().share();
    std::promise<void> entered;
    rig.start(rig.options([&, gate_open](const capture::TranscriptionJob&)
                              -> std::expected<std::string, capture::UlkoError> {
        // A promise can be set only once, so this transcriber is good for a single run.
        entered.set_value();
        gate_open.wait();
        return std::string("Text");
    }));
    ASSERT_TRUE(rig.runtime->retry_session("session-a").has_value());
    // Without this wait the discard could arrive before the transcriber has been entered, and the
    // test would depend on thread timing.
    entered.get_future().wait();
    auto busy = rig.runtime->discard_session("session-a");
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error().code, "task_busy");
    EXPECT_EQ(busy.error().message, "Die Aufnahme wird gerade verarbeitet.");
    EXPECT_EQ(rig.gate->writers(), 1u);  // the run's lease
    release.set_value();
    EXPECT_EQ(entry(rig.settled(), "session-a")->phase, TaskPhase::transcript_ready);
    EXPECT_EQ(rig.gate->writers(), 0u);

    // Stays armed to the end of the test. Discard first replaces the session's record, and this
    // makes that step fail.
    t::ArmedFault fault(t::Fault{.calls = t::Rename, .nth = 1, .error = EIO});
    auto failed = rig.runtime->discard_session("session-a");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, "atomic_write");
    // Since the record could not be stored, nothing was removed and the session is still offered.
    EXPECT_NE(entry(rig.runtime->snapshot_record(), "session-a"), nullptr);
}

// ---- The writer gate ---------------------------------------------------------------------------

TEST(WriterGate, RetryAndDiscardAskTheGateAndTheTakeOverCountsItselfEvenWhenBlocked) {
    // A blocked gate stands for maintenance: new work is refused, but a take-over is let through
    // and counted.
    ScanWorld s;
    s.rig.start();
    ASSERT_TRUE(s.rig.gate->block().has_value());
    // Both calls have the same signature, so one loop checks them through a member pointer.
    for (Op op :
         {&capture::CaptureRuntime::retry_session, &capture::CaptureRuntime::discard_session}) {
        auto refused = ((*s.rig.runtime).*op)("session-captured");
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code, "maintenance_active");
        EXPECT_EQ(refused.error().message, "maintenance_active");
        // The block is temporary, so the refusal invites another attempt later.
        EXPECT_TRUE(refused.error().retryable);
    }
    EXPECT_EQ(s.w.stored("session-captured").state, PersistedSessionState::failed);

    // While the take-over stores its record, the blocked gate counts it as a writer.
    std::uint64_t writers_during = 0;
    {
        // No fault is injected here. The condition is used as a probe that notes the number of
        // writers on each write it sees and returns false so that the write proceeds.
        t::ArmedFault watch(t::Fault{.calls = t::Write, .nth = 0, .when = [&](const fs::path&) {
                                         writers_during = s.rig.gate->writers();
                                         return false;
                                     }});
        auto taken = s.rig.runtime->complete_orvel_transcript("session-ready");
        ASSERT_TRUE(taken.has_value()) << taken.error().message;
    }
    EXPECT_EQ(writers_during, 1u);
    // The take-over also gives its count back under a blocked gate; otherwise maintenance would
    // wait for a writer that has finished.
    EXPECT_EQ(s.rig.gate->writers(), 0u);
    EXPECT_FALSE(fs::exists(s.w.root / "session-ready"));

    // Without a backup runtime there is no gate.
    Rig alone;
    // A ready session with its transcript in place, so the refused take-over below can only be due
    // to the missing gate.
    alone.w.store(alone.w.record("session-a", PersistedSessionState::transcript_ready, 1));
    write_file(alone.w.inbox / "session-a.md", "x");
    auto options = alone.options();
    options.admission = nullptr;
    alone.start(std::move(options));
    for (Op op :
         {&capture::CaptureRuntime::retry_session, &capture::CaptureRuntime::discard_session,
          &capture::CaptureRuntime::complete_orvel_transcript}) {
        // All three operations refuse when there is no gate, instead of going ahead without one.
        auto refused = ((*alone.runtime).*op)("session-a");
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code, "native_unavailable");
    }
    EXPECT_EQ(alone.w.stored("session-a").state, PersistedSessionState::transcript_ready);
}

// A take-over needs both a ready record on disk and an entry in the list; the first two parts
// remove one condition at a time.
TEST(TakeOver, NeedsAReadyTranscriptThatIsStillListed) {
    ScanWorld s;
    s.rig.start();
    auto not_ready = s.rig.runtime->complete_orvel_transcript("session-failed");
    ASSERT_FALSE(not_ready.has_value());
    EXPECT_EQ(not_ready.error().message,
              "Es gibt kein abgeschlossenes Ulko-Transkript zum Übernehmen.");

    // Drops only the entry. The record on disk stays ready, which is not enough by itself.
    s.rig.runtime->update([](capture::UlkoSnapshot& snap) {
        std::erase_if(snap.recovery_sessions,
                      [](const auto& e) { return e.session_id == "session-ready"; });
    });
    auto unlisted = s.rig.runtime->complete_orvel_transcript("session-ready");
    ASSERT_FALSE(unlisted.has_value());
    EXPECT_EQ(unlisted.error().code, "transcript_not_ready");
    EXPECT_EQ(unlisted.error().message, "Das Transkript ist nicht mehr zur Übernahme vorgemerkt.");

    // A record that cannot be stored leaves everything as it was.
    s.rig.runtime->update([&](capture::UlkoSnapshot& snap) {
        // Rebuilds the entry from the stored record, so the third attempt fails for no reason
        // other than the fault.
        capture::upsert_recovery(snap, s.w.stored("session-ready").status());
    });
    {
        // Fails the first sync while the record is being stored. The new state is then not certain
        // to be on disk, so the take-over must stop before it removes anything.
        t::ArmedFault fault(t::Fault{.calls = t::Sync, .nth = 1, .error = EIO});
        auto failed = s.rig.runtime->complete_orvel_transcript("session-ready");
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().code, "atomic_write");
    }
    EXPECT_EQ(s.w.stored("session-ready").state, PersistedSessionState::transcript_ready);
    EXPECT_NE(entry(s.rig.runtime->snapshot_record(), "session-ready"), nullptr);
    EXPECT_EQ(s.rig.gate->writers(), 0u);
}

}  // namespace
