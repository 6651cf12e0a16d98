// The Ulko records in their JSON forms and the rules of a stored session record.
#include <cmath>
#include <limits>

#include "support.hpp"

namespace {

using namespace capture_test;
using capture::TaskPhase;
using nlohmann::json;

TEST(UlkoErrorReader, ReadsObjectsAndArraysAndRefusesIncompleteOnes) {
    struct Case {
        const char* text;
        bool readable;
        const char* code;
    };
    // The object form takes its keys in any order and ignores unknown ones. The array form goes by
    // position, with code, message and retryable, and must have exactly three elements. In both, a
    // value of the wrong type is refused and not converted.
    const Case cases[] = {
        {R"({"message":"x","code":"y","retryable":false,"extra":1})", true, "y"},
        {R"({"code":"y","message":"x","retryable":true})", true, "y"},
        {R"(["y","x",true])", true, "y"},
        {R"({"code":"y","message":"x"})", false, ""},
        {R"({"code":"y","message":"x","retryable":"yes"})", false, ""},
        {R"({"code":1,"message":"x","retryable":true})", false, ""},
        {R"(["y","x"])", false, ""},
        {R"(["y","x",true,1])", false, ""},
        {R"("y")", false, ""},
    };
    for (const auto& c : cases) {
        // All the texts are valid JSON, so a refusal comes from the reader and not from the
        // parser.
        auto read = capture::read_ulko_error(json::parse(c.text));
        EXPECT_EQ(read.has_value(), c.readable) << c.text;
        if (read && c.readable) {
            EXPECT_EQ(read->code, c.code) << c.text;
        }
    }
}

TEST(SnapshotJson, KeepsKeyOrderAndLeavesAbsentValuesOut) {
    capture::UlkoSnapshot fresh;
    fresh.model.total_bytes = capture::kModelTotalBytes;
    // The text is compared and not a parsed value, because nlohmann's default object sorts its
    // keys and would hide a changed order. The number in the text also pins the constant for the
    // model's size.
    EXPECT_EQ(capture::to_json(fresh).dump(),
              R"({"supported":true,"consent_required":true,"model":{"state":"checking",)"
              R"("total_bytes":1624555275},"task":{"phase":"idle"},"recovery_sessions":[]})");

    capture::UlkoSnapshot busy = fresh;
    busy.task = capture::TaskStatus{TaskPhase::recording, 1700000000, std::nullopt};
    busy.error = capture::ulko_error("y", "x", false);
    // This entry shows a started_at of 0, while the idle task above has no such key at all: what
    // is left out is an absent value, not a zero.
    busy.recovery_sessions.push_back(capture::recovery_corrupt_status("session-1"));
    capture::RecoverySessionStatus ready;
    ready.session_id = "session-2";
    ready.phase = TaskPhase::transcript_ready;
    ready.started_at = 5;
    ready.transcript_path = "/v/i/a.md";
    ready.retryable = false;
    // An entry with a transcript and no error, the reverse of the one before it, so both optional
    // keys are seen present and absent. Its discardable flag is left at the default, which the
    // text shows to be true.
    busy.recovery_sessions.push_back(ready);
    EXPECT_EQ(capture::to_json(busy).dump(),
              R"({"supported":true,"consent_required":true,"model":{"state":"checking",)"
              R"("total_bytes":1624555275},"task":{"phase":"recording","started_at":1700000000},)"
              R"("recovery_sessions":[{"session_id":"session-1","phase":"error","started_at":0,)"
              R"("error":{"code":"recovery_corrupt","message":"Die Aufnahme kann nicht )"
              R"(automatisch wiederhergestellt werden.","retryable":false},"retryable":false,)"
              R"("discardable":true},{"session_id":"session-2","phase":"transcript_ready",)"
              R"("started_at":5,"transcript_path":"/v/i/a.md","retryable":false,)"
              R"("discardable":true}],"error":{"code":"y","message":"x","retryable":false}})");
}

TEST(SessionRecord, IsWrittenCompactInKeyOrderAndReadBack) {
    PersistedSession session;
    session.session_id = "session-1-0";
    session.state = PersistedSessionState::failed;
    session.config = capture::SessionConfig{"/m/model.bin", "/v/Inbox", "/v", false, "Orvel", 42};
    session.system_first_pts = 10.0;
    // JSON has no infinity. The value is written as null and reads back as absent, so such a time
    // is lost on the way but the record stays readable.
    session.microphone_first_pts = std::numeric_limits<double>::infinity();
    session.transcript_path = "/v/Inbox/a.md";
    session.error = capture::ulko_error("whisper", "kaputt", true);
    auto text = capture::serialise_session(session);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text,
              R"({"schema_version":1,"session_id":"session-1-0","state":"failed","config":)"
              R"({"model_path":"/m/model.bin","inbox_path":"/v/Inbox","vault_path":"/v",)"
              R"("allow_create_inbox":false,"product_label":"Orvel","started_at":42},)"
              R"("system_first_pts":10.0,"microphone_first_pts":null,"transcript_path":)"
              R"("/v/Inbox/a.md","error":{"code":"whisper","message":"kaputt","retryable":true}})");
    auto read = capture::parse_session(*text);
    ASSERT_TRUE(read.has_value()) << read.error();
    // The whole configuration is compared at once, so a field lost on the way through the text
    // shows here.
    EXPECT_EQ(read->config, session.config);
    EXPECT_EQ(read->system_first_pts, 10.0);
    EXPECT_FALSE(read->microphone_first_pts.has_value());
    EXPECT_EQ(read->error->message, "kaputt");

    // The byte 0xff cannot occur in UTF-8, and JSON text must be valid Unicode. The record is
    // refused as a whole, since a replaced character would name a different file.
    session.transcript_path = std::string("/v/Inbox/\xff.md");
    auto refused = capture::serialise_session(session);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "path contains invalid UTF-8 characters");
}

TEST(SessionRecord, ReaderRefusesWhatTheFormDoesNotAllow) {
    // The text closes the configuration's own brace; the brace of the record is added by whoever
    // uses it.
    const std::string config =
        R"("config":{"model_path":"/m","inbox_path":"/v/i","vault_path":"/v",)"
        R"("allow_create_inbox":false,"product_label":"O","started_at":1})";
    // Builds a record that lacks only its transcript path. middle is empty or starts with a comma,
    // as it is put straight behind the configuration.
    const auto doc = [&](const std::string& middle) {
        return R"({"schema_version":1,"session_id":"session-1","state":"captured",)" + config +
               middle + "}";
    };
    struct Case {
        std::string text;
        bool readable;
    };
    // A key given twice is refused, where a lenient parser would silently keep one of the two. The
    // case with an extra brace leaves text behind the finished object. A version of 1.0 is no
    // integer, and 4294967296 is 2^32, which would become 0 if cut to 32 bits. A state outside the
    // known ones, an empty configuration and an array in place of the record fail too.
    const Case cases[] = {
        {doc(R"(,"transcript_path":"/v/i/a.md")"), true},  // times and error may be missing
        {doc(R"(,"transcript_path":"/v/i/a.md","unknown":[1,2])"), true},
        {doc(R"(,"transcript_path":"/v/i/a.md","error":["c","m",false])"), true},
        {doc(R"(,"transcript_path":"/v/i/a.md","system_first_pts":3)"), true},
        {doc(""), false},  // transcript_path is required
        {doc(R"(,"transcript_path":"/v/i/a.md","transcript_path":"/v/i/b.md")"), false},
        {doc(R"(,"transcript_path":"/v/i/a.md"} )"), false},
        {doc(R"(,"transcript_path":"/v/i/a.md","error":{"code":"c","message":"m"})"), false},
        {doc(R"(,"transcript_path":"/v/i/a.md","system_first_pts":"3")"), false},
        {doc(R"(,"transcript_path":7)"), false},
        {R"({"schema_version":1.0,"session_id":"session-1","state":"captured",)" + config +
             R"(,"transcript_path":"/a"})",
         false},
        {R"({"schema_version":4294967296,"session_id":"session-1","state":"captured",)" + config +
             R"(,"transcript_path":"/a"})",
         false},
        {R"({"schema_version":1,"session_id":"session-1","state":"paused",)" + config +
             R"(,"transcript_path":"/a"})",
         false},
        {R"({"schema_version":1,"session_id":"session-1","state":"captured","config":{}, )"
         R"("transcript_path":"/a"})",
         false},
        {"[]", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(capture::parse_session(c.text).has_value(), c.readable) << c.text;
    }
}

TEST(SessionRecord, DescriptorRulesHold) {
    // Builds a valid descriptor anew for each case, so that the one change made to it is the only
    // possible ground for a refusal. The case "as built" proves that the starting point passes.
    const auto base = [] {
        PersistedSession s;
        s.session_id = "session-1";
        s.config = capture::SessionConfig{"/m/model.bin", "/v/inbox", "/v", false, "Orvel", 1};
        s.transcript_path = "/v/inbox/x.md";
        return s;
    };
    struct Case {
        const char* what;
        std::function<void(PersistedSession&)> change;
        bool valid;
    };
    // Limits are tried on both sides: the first times may lie exactly 30 s apart (10 and 40) but
    // not 30.5. Minus zero passes because it is not less than zero. The transcript must lie
    // directly in the inbox, and "/v/inbox/.." is refused although its parent path reads
    // "/v/inbox". The blank label includes U+3000, a space outside ASCII.
    const Case cases[] = {
        {"as built", [](auto&) {}, true},
        {"start 0", [](auto& s) { s.config.started_at = 0; }, false},
        {"last second of 9999", [](auto& s) { s.config.started_at = 253402300799ULL; }, true},
        {"year 10000", [](auto& s) { s.config.started_at = 253402300800ULL; }, false},
        {"blank label", [](auto& s) { s.config.product_label = " \t\u3000"; }, false},
        {"128 characters",
         [](auto& s) {
             // Characters are counted, not bytes: 64 letters of one byte and 64 of two bytes make
             // 128 characters in 192 bytes, and still pass.
             s.config.product_label = std::string(64, 'a') + [] {
                 std::string u;
                 for (int i = 0; i < 64; ++i) u += "\u00e4";
                 return u;
             }();
         },
         true},
        {"129 characters", [](auto& s) { s.config.product_label = std::string(129, 'a'); }, false},
        {"relative model", [](auto& s) { s.config.model_path = "m.bin"; }, false},
        {"relative vault", [](auto& s) { s.config.vault_path = "v"; }, false},
        {"inbox with trailing slash", [](auto& s) { s.config.inbox_path = "/v/inbox/"; }, true},
        {"inbox with a dot", [](auto& s) { s.config.inbox_path = "/v/./inbox"; }, true},
        {"transcript in a sub-folder", [](auto& s) { s.transcript_path = "/v/inbox/sub/x.md"; },
         false},
        {"transcript outside", [](auto& s) { s.transcript_path = "/w/x.md"; }, false},
        {"transcript is the inbox", [](auto& s) { s.transcript_path = "/v/inbox/.."; }, false},
        {"times 10 and 40",
         [](auto& s) { s.system_first_pts = 10.0, s.microphone_first_pts = 40.0; }, true},
        {"times 10 and 40.5",
         [](auto& s) { s.system_first_pts = 10.0, s.microphone_first_pts = 40.5; }, false},
        {"minus zero", [](auto& s) { s.system_first_pts = -0.0; }, true},
        {"negative", [](auto& s) { s.system_first_pts = -0.5; }, false},
        {"not finite", [](auto& s) { s.microphone_first_pts = std::nan(""); }, false},
        {"above 10^12", [](auto& s) { s.microphone_first_pts = 1e12 + 1; }, false},
    };
    for (const auto& c : cases) {
        auto session = base();
        c.change(session);
        auto result = capture::validate_session_descriptor(session);
        EXPECT_EQ(result.has_value(), c.valid) << c.what;
        // Any broken rule gives the same code and message, so a caller cannot learn which one it
        // was; the case's name is printed to tell them apart here.
        if (!result) {
            EXPECT_EQ(result.error().code, "recovery_corrupt") << c.what;
            EXPECT_EQ(result.error().message, "Die Ulko-Sessionbeschreibung ist beschädigt.");
            EXPECT_FALSE(result.error().retryable);
        }
    }
}

TEST(SessionRecord, StoppedRecordingsStoreOnlyTimesTheRecordCanHold) {
    using T = std::optional<double>;
    struct Case {
        T system, microphone, want_system, want_microphone;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // A time that is negative, infinite or above 10^12 is dropped alone and the other one stays.
    // Two good times more than 30 s apart are both dropped, as nothing tells which is wrong.
    // Exactly 30 s is kept, even at the upper limit with 10^12 and 10^12 - 30.
    const Case cases[] = {
        {10.0, 10.5, 10.0, 10.5},  {10.0, 40.0, 10.0, 40.0},
        {10.0, 40.5, {}, {}},  // too far apart: neither, so the record stays readable
        {40.5, 10.0, {}, {}},      {10.0, {}, 10.0, {}},
        {-1.0, 5.0, {}, 5.0},      {inf, 5.0, {}, 5.0},
        {-0.0, 1e12 + 1, 0.0, {}}, {1e12, 1e12 - 30, 1e12, 1e12 - 30},
    };
    for (const auto& c : cases) {
        auto [system, microphone] = capture::storable_first_times(c.system, c.microphone);
        EXPECT_EQ(system, c.want_system);
        EXPECT_EQ(microphone, c.want_microphone);
        // Puts the filtered pair into a record and asks the validator, which ties the two rules
        // together: if the filter let through a time that the validator refuses, a finished
        // recording could not be recovered.
        PersistedSession s;
        s.config = capture::SessionConfig{"/m", "/v/i", "/v", false, "O", 1};
        s.transcript_path = "/v/i/a.md";
        s.system_first_pts = system;
        s.microphone_first_pts = microphone;
        EXPECT_TRUE(capture::validate_session_descriptor(s).has_value());
    }
}

TEST(SessionIds, FollowTheIdentifierRule) {
    // The prefix has 8 characters and its case matters. 1 to 88 ASCII letters, digits or hyphens
    // follow, so 96 characters pass in all and 97 do not. Without slashes and dots an id cannot
    // lead out of the root when it is used as a directory name.
    const std::pair<std::string, bool> cases[] = {
        {"session-", false},
        {"session-1", true},
        {"session-" + std::string(88, 'a'), true},
        {"session-" + std::string(89, 'a'), false},
        {"session-1_2", false},
        {"session-1.2", false},
        {"session-1/2", false},
        {"session-\xc3\xa4", false},
        {"Session-1", false},
        {"session-A-b-9", true},
    };
    for (const auto& [id, valid] : cases) EXPECT_EQ(capture::valid_session_id(id), valid) << id;
}

TEST(StatusOfARecord, MapsStatesToPhasesAndRetryability) {
    struct Case {
        PersistedSessionState state;
        // Empty means that the record holds no error at all.
        std::optional<bool> error_retryable;
        TaskPhase phase;
        bool retryable;
        bool transcript;
    };
    // A captured record may be tried again as it stands, while a failed one takes the answer from
    // its stored error. The remaining states are not retryable.
    const Case cases[] = {
        {PersistedSessionState::captured, {}, TaskPhase::error, true, false},
        {PersistedSessionState::failed, true, TaskPhase::error, true, false},
        {PersistedSessionState::failed, false, TaskPhase::error, false, false},
        {PersistedSessionState::processing, {}, TaskPhase::transcribing, false, false},
        {PersistedSessionState::transcript_ready, {}, TaskPhase::transcript_ready, false, true},
        {PersistedSessionState::completed, {}, TaskPhase::idle, false, false},
        {PersistedSessionState::discarded, {}, TaskPhase::idle, false, false},
    };
    for (const auto& c : cases) {
        PersistedSession s;
        s.session_id = "session-9";
        s.state = c.state;
        s.config.started_at = 77;
        // Set in all the cases, so that the check below proves the status shows the path only for
        // a finished transcript and holds it back otherwise.
        s.transcript_path = "/v/i/a.md";
        if (c.error_retryable) s.error = capture::ulko_error("c", "m", *c.error_retryable);
        auto status = s.status();
        EXPECT_EQ(status.phase, c.phase) << capture::to_string(c.state);
        EXPECT_EQ(status.retryable, c.retryable) << capture::to_string(c.state);
        EXPECT_EQ(status.transcript_path.has_value(), c.transcript);
        EXPECT_EQ(status.started_at, 77u);
        EXPECT_TRUE(status.discardable);
    }
}

TEST(RecoveryList, UpsertReplacesInPlaceAndAppendsStablyByStartTime) {
    capture::UlkoSnapshot s;
    const auto make = [](const char* id, std::uint64_t at) {
        capture::RecoverySessionStatus e;
        e.session_id = id;
        e.started_at = at;
        return e;
    };
    // New entries go behind those with the same start time. After b, c, a and z the order is z(1),
    // b(5), c(5), a(9), and x(5) then lands after c and before a. Replacing a with a start of 0
    // leaves it last, although 0 would sort first.
    capture::upsert_recovery(s, make("session-b", 5));
    capture::upsert_recovery(s, make("session-c", 5));
    capture::upsert_recovery(s, make("session-a", 9));
    capture::upsert_recovery(s, make("session-z", 1));
    capture::upsert_recovery(s, make("session-x", 5));
    auto replaced = make("session-a", 0);  // replaced in place, not sorted again
    capture::upsert_recovery(s, replaced);
    std::vector<std::string> order;
    for (const auto& e : s.recovery_sessions) order.push_back(e.session_id);
    EXPECT_EQ(order, (std::vector<std::string>{"session-z", "session-b", "session-c", "session-x",
                                               "session-a"}));
}

TEST(BackupBlockers, CountDiscardableEntriesAndARunningTask) {
    capture::UlkoSnapshot s;
    EXPECT_EQ(capture::ulko_sessions(s), 0u);
    s.recovery_sessions.push_back(capture::recovery_corrupt_status("session-1"));
    s.task.phase = TaskPhase::recording;
    // One discardable entry and one running recording make 2. A task in the error phase no longer
    // counts as running, so the same entry alone gives 1 below.
    EXPECT_EQ(capture::ulko_sessions(s), 2u);
    s.task.phase = TaskPhase::error;
    EXPECT_EQ(capture::ulko_sessions(s), 1u);
    // A stray file named like a session can never be cleared; it must not hold backups for ever.
    s.recovery_sessions.push_back(capture::recovery_corrupt_status("session-2", false));
    EXPECT_EQ(capture::ulko_sessions(s), 1u);
}

TEST(PathComponents, IgnoreEmptyAndDotComponents) {
    EXPECT_TRUE(capture::same_components("/v/inbox/", "/v/inbox"));
    EXPECT_TRUE(capture::same_components("/v/./inbox", "/v/inbox"));
    // Dot components are skipped, but ".." is kept as a component and not resolved. If inbox were
    // a symbolic link, its parent on disk would not be "/v".
    EXPECT_FALSE(capture::same_components("/v/inbox/..", "/v"));
    EXPECT_TRUE(capture::starts_with_components("/a/vault/inbox", "/a/vault/"));
    // As plain text "/a/vault" is a prefix of "/a/vault2/inbox"; compared by component, vault2
    // differs from vault, so a neighbouring folder is not taken for part of the vault.
    EXPECT_FALSE(capture::starts_with_components("/a/vault2/inbox", "/a/vault"));
    // A path counts as beginning with itself, so the vault's own folder is accepted as lying in
    // the vault.
    EXPECT_TRUE(capture::starts_with_components("/a/vault", "/a/vault"));
}

}  // namespace
