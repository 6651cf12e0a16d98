/*
 * Runs the helper against a scripted model and operating system and checks the events it writes,
 * read back as JSON. A test sets up the model, sends a request through runOn or runInput, then
 * looks at the events and at what the model recorded; a few call the helper's free functions
 * directly. Together the tests pin the order of model availability, locale and system version, and
 * show that schemas are refused before prompt tokens are counted and the budget before a session
 * opens. Table tests that run the helper build a new model for each case, so nothing recorded
 * carries over.
 */
#include "scripted.hpp"

using nlohmann::json;

namespace {

// These versions sit around two gates. 26.3 is below the first and is refused as os_unsupported,
// 26.4 is the first one served, 26.9.1 must still behave like 26.4, and 27 turns on the capability
// checks and the extra metadata.
constexpr mh::OsVersion kOld{26, 3, 0};
constexpr mh::OsVersion kServing{26, 4, 0};
constexpr mh::OsVersion kLate26{26, 9, 1};
constexpr mh::OsVersion kCapable{27, 0, 0};

ScriptedOs osAt(mh::OsVersion v) {
    ScriptedOs os;
    os.v = v;
    return os;
}

// The name must equal the one inside simpleSchema(), since a request whose two names differ is
// refused. The request is taken by value, so the caller's object stays as it was.
json withSchema(json r) {
    r["schema_name"] = "Answer";
    r["response_schema"] = simpleSchema();
    return r;
}

// The defaults lead to temporarily_unavailable: the domain and case say nothing of a refusal, and
// "boom" contains neither "guardrail" nor "safety", the words completionCode reacts to.
mh::ModelError failure(std::string description = "boom",
                       mh::ModelError::Domain domain = mh::ModelError::Domain::other,
                       mh::ModelError::Case c = mh::ModelError::Case::other) {
    return {.domain = domain, .errorCase = c, .description = std::move(description)};
}

// Needs at least one event, as back() on an empty vector is undefined. The reference points into
// the run, which has to outlive it.
const json& last(const Run& run) {
    return run.events.back();
}

}  // namespace

// A context of 8192 differs from the script's default of 4096, so the reported size must come from
// the model. Status answers without counting tokens or opening a session, hence the empty usage
// object.
TEST(ModelHelperRun, StatusOnASupportedSystemIsOneDoneLine) {
    ScriptedModel model;
    model.context = 8192;
    auto run = runOn(baseRequest("status"), model, osAt(kCapable));
    ASSERT_EQ(run.events.size(), 1u);
    const json& e = run.events[0];
    EXPECT_EQ(e["type"], "done");
    EXPECT_EQ(e["status"], "available");
    EXPECT_EQ(e["usage"], json::object());
    EXPECT_EQ(e["context_size"], 8192);
    EXPECT_EQ(e["request_id"], "req-1");
    EXPECT_FALSE(model.generated);
    EXPECT_TRUE(model.countedTexts.empty());
}

// A refusal at this stage carries the request id but neither context size nor usage, which sets it
// apart from the later refusals that do report a context size.
TEST(ModelHelperRun, RequestChecksAnswerWithTheRequestIdAndNoContextSize) {
    struct Case {
        const char* what;
        std::function<void(json&)> change;
        const char* code;  // nullptr: passes
    };
    // Each case makes one change to a status request that would pass. Operation and schema names
    // are compared with case, so "Status" fails and "answer" does not match "Answer". The output
    // limit runs from 1 to 4096 with both ends allowed: 0 and 4097 fail, 1 and 4096 pass.
    const Case cases[] = {
        {"unknown operation", [](json& r) { r["operation"] = "chat"; }, "bridge_protocol_error"},
        {"operation in other case", [](json& r) { r["operation"] = "Status"; },
         "bridge_protocol_error"},
        {"schema name without schema", [](json& r) { r["schema_name"] = "Answer"; },
         "apple_schema_unsupported"},
        {"schema without name", [](json& r) { r["response_schema"] = simpleSchema(); },
         "bridge_protocol_error"},
        {"names that differ",
         [](json& r) {
             r["response_schema"] = simpleSchema();
             r["schema_name"] = "answer";
         },
         "bridge_protocol_error"},
        {"names equal", [](json& r) { r = withSchema(r); }, nullptr},
        {"no max_output_tokens", [](json& r) { r.erase("max_output_tokens"); },
         "apple_output_limit_invalid"},
        {"max_output_tokens 0", [](json& r) { r["max_output_tokens"] = 0; },
         "apple_output_limit_invalid"},
        {"max_output_tokens 4097", [](json& r) { r["max_output_tokens"] = 4097; },
         "apple_output_limit_invalid"},
        {"max_output_tokens -1", [](json& r) { r["max_output_tokens"] = -1; },
         "apple_output_limit_invalid"},
        {"max_output_tokens 4096", [](json& r) { r["max_output_tokens"] = 4096; }, nullptr},
        {"max_output_tokens 1", [](json& r) { r["max_output_tokens"] = 1; }, nullptr},
    };
    for (const auto& c : cases) {
        json r = baseRequest("status");
        c.change(r);
        ScriptedModel model;
        // With 1048576 tokens even the largest output limit of 4096 leaves ample room, so the
        // context size cannot be the cause of a refusal here.
        model.context = 1 << 20;
        auto run = runOn(r, model, osAt(kCapable));
        ASSERT_EQ(run.events.size(), 1u) << c.what;
        const json& e = run.events[0];
        EXPECT_EQ(e["request_id"], "req-1") << c.what;
        // The null code has to be handled before the comparison below, which would otherwise read
        // a string through a null pointer.
        if (c.code == nullptr) {
            EXPECT_EQ(e["type"], "done") << c.what;
            continue;
        }
        EXPECT_EQ(e["type"], "error") << c.what;
        EXPECT_EQ(e["status"], "bridge_unavailable") << c.what;
        EXPECT_EQ(e["code"], c.code) << c.what;
        EXPECT_FALSE(e.contains("context_size")) << c.what;
        EXPECT_FALSE(e.contains("usage")) << c.what;
    }
}

// Several cases break more than one condition at once, so the reason reported shows which check
// comes first. An unready model with fr_FR on 26.3 gives model_not_ready; with the model available
// the same request gives locale_unsupported; with the locale fixed too, os_unsupported remains.
TEST(ModelHelperRun, ModelLocaleAndSystemChecksComeInOrderWithTheContextSize) {
    struct Case {
        const char* what;
        mh::Availability availability;
        std::string locale;
        mh::OsVersion os;
        const char* reason;
        // On 26.3 the expected size is the fallback of 4096, even though the model is scripted to
        // say 6000.
        std::int64_t contextSize;
    };
    const mh::Availability ok{true, ""};
    const Case cases[] = {
        {"device not eligible",
         {false, "deviceNotEligible"},
         "de_DE",
         kCapable,
         "device_not_eligible",
         6000},
        {"intelligence disabled",
         {false, "appleIntelligenceNotEnabled"},
         "de_DE",
         kCapable,
         "intelligence_disabled",
         6000},
        {"model not ready",
         {false, "UnavailableReason.modelNotReady"},
         "de_DE",
         kCapable,
         "model_not_ready",
         6000},
        {"unknown reason",
         {false, "somethingNew"},
         "de_DE",
         kCapable,
         "temporarily_unavailable",
         6000},
        {"empty reason", {false, ""}, "de_DE", kCapable, "temporarily_unavailable", 6000},
        {"unavailable before locale",
         {false, "modelNotReady"},
         "fr_FR",
         kOld,
         "model_not_ready",
         4096},
        {"locale unsupported", ok, "fr_FR", kCapable, "locale_unsupported", 6000},
        {"locale before system", ok, "fr_FR", kOld, "locale_unsupported", 4096},
        {"system older than 26.4", ok, "en_US", kOld, "os_unsupported", 4096},
    };
    for (const auto& c : cases) {
        json r = baseRequest("status");
        r["locale"] = c.locale;
        ScriptedModel model;
        model.avail = c.availability;
        // Chosen apart from 4096, so the expected sizes tell the model's answer from the fallback.
        model.context = 6000;
        auto run = runOn(r, model, osAt(c.os));
        ASSERT_EQ(run.events.size(), 1u) << c.what;
        const json& e = run.events[0];
        EXPECT_EQ(e["type"], "error") << c.what;
        // For these refusals status and code hold the same word, unlike request errors, where the
        // status is bridge_unavailable and the code is more specific.
        EXPECT_EQ(e["status"], c.reason) << c.what;
        EXPECT_EQ(e["code"], c.reason) << c.what;
        EXPECT_EQ(e["context_size"], c.contextSize) << c.what;
        EXPECT_EQ(e["request_id"], "req-1") << c.what;
    }
}

// The reason is searched for known names without regard to case, so extra text around a name does
// no harm. When two names occur, as in "deviceNotEligible(modelNotReady)", the device one wins.
// Spaces break the match: "device not eligible" falls through to temporarily_unavailable.
TEST(ModelHelperRun, UnavailableCodeMatchesReasonNamesInAnyCase) {
    struct Case {
        mh::Availability availability;
        const char* code;
    };
    const Case cases[] = {
        {{true, ""}, "available"},
        {{false, "DEVICENOTELIGIBLE"}, "device_not_eligible"},
        {{false, "deviceNotEligible(modelNotReady)"}, "device_not_eligible"},
        {{false, "appleIntelligenceNotEnabled"}, "intelligence_disabled"},
        {{false, "modelNotReady"}, "model_not_ready"},
        {{false, "device not eligible"}, "temporarily_unavailable"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mh::unavailableCode(c.availability), c.code) << c.availability.reason;
    }
}

// Neither the unsupported "number" root nor the missing guided generation matters here, because
// status does not translate the schema. The same request as count or generate would be refused.
TEST(ModelHelperRun, StatusIgnoresASchemaItCouldNotTranslate) {
    json r = baseRequest("status");
    r["schema_name"] = "Answer";
    r["response_schema"] = {{"name", "Answer"}, {"root", {{"type", "number"}}}};
    ScriptedModel model;
    // Clears guidedGeneration, which the script sets by default and which schemas need on 27.
    model.caps = {};
    auto run = runOn(r, model, osAt(kCapable));
    ASSERT_EQ(run.events.size(), 1u);
    EXPECT_EQ(run.events[0]["type"], "done");
}

// Count and generate go through the same schema checks, so each case runs with both operations. A
// schema can fail in translation, when the model builds it, or because a system from 27 on lacks
// guided generation.
TEST(ModelHelperRun, UnusableSchemasAreRefusedWithTheContextSize) {
    struct Case {
        const char* what;
        json schema;
        mh::OsVersion os;
        bool guidedGeneration;
        bool constructionFails;
        bool refused;
    };
    // An object without a properties list cannot be translated.
    const json bad = {{"name", "Answer"}, {"root", {{"type", "object"}}}};
    // Far deeper than the translation allows, yet well within what the reader accepts.
    json deep = {{"type", "null"}};
    // Each pass wraps the tree in one more array, leaving the null 60 levels down, where the
    // translation stops at 8.
    for (int i = 0; i < 60; ++i) deep = {{"type", "array"}, {"items", deep}};
    const json tooDeep = {{"name", "Answer"}, {"root", deep}};
    const Case cases[] = {
        {"not translatable", bad, kCapable, true, false, true},
        {"too deep", tooDeep, kCapable, true, false, true},
        {"construction fails", simpleSchema(), kCapable, true, true, true},
        {"27 without guided generation", simpleSchema(), kCapable, false, false, true},
        {"26.x needs no capability", simpleSchema(), kLate26, false, false, false},
        {"27 with guided generation", simpleSchema(), kCapable, true, false, false},
    };
    for (const char* op : {"count", "generate"}) {
        for (const auto& c : cases) {
            json r = baseRequest(op);
            r["schema_name"] = "Answer";
            r["response_schema"] = c.schema;
            ScriptedModel model;
            model.caps.guidedGeneration = c.guidedGeneration;
            model.refuseSchema = c.constructionFails;
            auto run = runOn(r, model, osAt(c.os));
            // A count writes one event, but a generate that passes writes a delta first, so the
            // verdict is taken from the last event.
            const json& e = last(run);
            if (!c.refused) {
                EXPECT_EQ(e["type"], "done") << op << ": " << c.what;
                continue;
            }
            ASSERT_EQ(run.events.size(), 1u) << op << ": " << c.what;
            EXPECT_EQ(e["status"], "bridge_unavailable") << op << ": " << c.what;
            EXPECT_EQ(e["code"], "apple_schema_unsupported") << op << ": " << c.what;
            EXPECT_EQ(e["context_size"], 4096) << op << ": " << c.what;
            // No text has been counted yet, which shows that the schema is settled before the
            // prompt is measured.
            EXPECT_TRUE(model.countedTexts.empty()) << op << ": " << c.what;
        }
    }
}

// The sum of prompt, output limit and reserve may equal the context size but not exceed it.
// Without a schema 100 + 512 + 256 = 868 fits in 868 and fails in 867; with one, 130 + 512 + 256 =
// 898 fails in 897. Both operations share the rule, so a count foretells whether a generate would
// fit.
TEST(ModelHelperRun, ContextBudgetPassesAtEqualityAndRefusesOneTokenMore) {
    // P = 100 prompt + 30 schema tokens (when a schema is used), max 512, reserve 256.
    struct Case {
        const char* op;
        bool schema;
        std::int64_t context;
        bool fits;
    };
    const Case cases[] = {
        {"count", false, 100 + 512 + 256, true}, {"count", false, 100 + 512 + 256 - 1, false},
        {"generate", false, 868, true},          {"generate", false, 867, false},
        {"count", true, 130 + 512 + 256, true},  {"count", true, 130 + 512 + 256 - 1, false},
        {"generate", true, 897, false},
    };
    for (const auto& c : cases) {
        json r = baseRequest(c.op);
        if (c.schema) r = withSchema(r);
        ScriptedModel model;
        model.context = c.context;
        // Read only by a generate without a schema; counts open no stream, and schema requests are
        // answered through respond().
        model.snapshots = {std::string("x")};
        auto run = runOn(r, model, osAt(kCapable));
        const json& e = last(run);
        const std::int64_t P = c.schema ? 130 : 100;
        const std::string what = std::string(c.op) + " context " + std::to_string(c.context);
        if (c.fits) {
            EXPECT_EQ(e["type"], "done") << what;
            EXPECT_EQ(e["usage"]["input_tokens"], P) << what;
            continue;
        }
        ASSERT_EQ(run.events.size(), 1u) << what;
        EXPECT_EQ(e["status"], "temporarily_unavailable") << what;
        EXPECT_EQ(e["code"], "apple_context_too_large") << what;
        // The refusal still reports the measured prompt. Total equals input because nothing was
        // generated.
        EXPECT_EQ(e["usage"], (json{{"input_tokens", P}, {"total_tokens", P}})) << what;
        EXPECT_EQ(e["context_size"], c.context) << what;
        EXPECT_FALSE(model.generated) << what;
    }
}

// The schema's 30 tokens are added to the prompt's 100, giving 130 in both input and total, as a
// count has no output.
TEST(ModelHelperRun, CountAnswersPromptTokensWithAndWithoutSchema) {
    for (bool schema : {false, true}) {
        json r = baseRequest("count");
        if (schema) r = withSchema(r);
        ScriptedModel model;
        auto run = runOn(r, model, osAt(kServing));
        ASSERT_EQ(run.events.size(), 1u);
        const std::int64_t P = schema ? 130 : 100;
        EXPECT_EQ(run.events[0]["type"], "done");
        EXPECT_EQ(run.events[0]["usage"], (json{{"input_tokens", P}, {"total_tokens", P}}));
        // One entry even when a schema is counted as well, because the model's schema overload
        // records no text. Instructions and prompt go in as two separate texts of a single call.
        ASSERT_EQ(model.countedTexts.size(), 1u);
        EXPECT_EQ(model.countedTexts[0], (std::vector<std::string>{"Be brief.", "[user]\nHallo"}));
        EXPECT_FALSE(model.generated);
    }
}

// A block is the role in brackets, a line feed and the content; a blank line separates blocks. The
// new message comes last under [user], with or without history.
TEST(ModelHelperRun, PromptJoinsHistoryBlocksAndTheUserBlock) {
    json r = baseRequest("generate");
    r["input"]["message"] = "Hello";
    EXPECT_EQ(mh::promptData(*mh::decodeRequest(r.dump())), "[user]\nHello");
    r["input"]["history"] = {{{"role", "assistant"}, {"content", "Hi"}}};
    EXPECT_EQ(mh::promptData(*mh::decodeRequest(r.dump())), "[assistant]\nHi\n\n[user]\nHello");
    // A role other than user or assistant is written as given. With empty content, the line feed
    // after its header meets the two of the separator, which makes three in a row.
    r["input"]["history"] = {{{"role", "user"}, {"content", "a"}},
                             {{"role", "Ada Lovelace"}, {"content", ""}}};
    EXPECT_EQ(mh::promptData(*mh::decodeRequest(r.dump())),
              "[user]\na\n\n[Ada Lovelace]\n\n\n[user]\nHello");
}

// A snapshot holds the whole text so far, and the delta is what it adds to the one before: "Hal",
// "Hallo", "Hallo Welt" gives "Hal", "lo", " Welt". A snapshot that adds nothing writes no event.
// One that does not extend its predecessor ends the run with bridge_protocol_error, since text
// already sent cannot be taken back.
TEST(ModelHelperRun, StreamWritesOnlyWhatEachSnapshotAppends) {
    struct Case {
        const char* what;
        std::vector<std::string> snapshots;
        std::vector<std::string> deltas;
        bool protocolError;
    };
    // In the last case the first snapshot is a byte prefix of the second, yet the run fails: the
    // comparison goes by code points, and a lone lead byte is not the same code point as the
    // finished character. No delta appears either, as half a character cannot be written.
    const Case cases[] = {
        {"grows", {"Hal", "Hallo", "Hallo Welt"}, {"Hal", "lo", " Welt"}, false},
        {"repeats", {"Ha", "Ha", "Hal", "Hal"}, {"Ha", "l"}, false},
        {"starts empty", {"", "a"}, {"a"}, false},
        {"no snapshot", {}, {}, false},
        {"line break", {"a\nb"}, {"a\nb"}, false},
        // Code points, not user-perceived characters.
        {"combining mark", {"Cafe", "Cafe\u0301"}, {"Cafe", "\u0301"}, false},
        {"emoji modifier",
         {"\U0001F44D", "\U0001F44D\U0001F3FD"},
         {"\U0001F44D", "\U0001F3FD"},
         false},
        {"shortens", {"Hallo", "Hal"}, {"Hallo"}, true},
        {"rewrites", {"Hallo", "Hello Welt"}, {"Hallo"}, true},
        {"splits a code point", {"\xC3", "\xC3\xA9"}, {}, true},
    };
    for (const auto& c : cases) {
        ScriptedModel model;
        for (const auto& s : c.snapshots) model.snapshots.emplace_back(s);
        auto run = runOn(baseRequest("generate"), model, osAt(kCapable));
        ASSERT_FALSE(run.events.empty()) << c.what;
        std::vector<std::string> deltas;
        // Leaves out the closing event. Writing i + 1 < size() instead of i < size() - 1 avoids
        // wrapping around at zero.
        for (std::size_t i = 0; i + 1 < run.events.size(); ++i) {
            EXPECT_EQ(run.events[i]["type"], "delta") << c.what;
            EXPECT_EQ(run.events[i]["status"], "available") << c.what;
            EXPECT_EQ(run.events[i]["context_size"], 4096) << c.what;
            deltas.push_back(run.events[i]["text"]);
        }
        EXPECT_EQ(deltas, c.deltas) << c.what;
        const json& e = last(run);
        if (c.protocolError) {
            EXPECT_EQ(e["type"], "error") << c.what;
            EXPECT_EQ(e["status"], "bridge_unavailable") << c.what;
            EXPECT_EQ(e["code"], "bridge_protocol_error") << c.what;
            EXPECT_EQ(e["context_size"], 4096) << c.what;
            EXPECT_EQ(e["request_id"], "req-1") << c.what;
            continue;
        }
        EXPECT_EQ(e["type"], "done") << c.what;
        // The script would answer 7 for any single text, so an output count of 0 shows that an
        // empty answer is not given the model's figure.
        if (c.snapshots.empty() || c.snapshots.back().empty()) {
            EXPECT_EQ(e["usage"],
                      (json{{"input_tokens", 100}, {"output_tokens", 0}, {"total_tokens", 100}}))
                << c.what;
        } else {
            EXPECT_EQ(e["usage"],
                      (json{{"input_tokens", 100}, {"output_tokens", 7}, {"total_tokens", 107}}))
                << c.what;
            // The output is measured on the whole final snapshot, not on the last delta: after
            // "Ha", "Ha", "Hal", "Hal" the counted text is "Hal" and not "l".
            EXPECT_EQ(model.countedTexts.back(), std::vector<std::string>{c.snapshots.back()})
                << c.what;
        }
    }
}

// Instructions reach the session on their own and are not mixed into the prompt. The limit of 333
// differs from the base request's 512 and from the script's initial -1, so a match proves it was
// passed on.
TEST(ModelHelperRun, GenerationOpensASessionWithTheRequestsInstructionsAndBudget) {
    json r = baseRequest("generate");
    r["max_output_tokens"] = 333;
    r["input"]["history"] = {{{"role", "assistant"}, {"content", "Hi"}}};
    ScriptedModel model;
    model.snapshots = {std::string("ok")};
    runOn(r, model, osAt(kCapable));
    EXPECT_EQ(model.sessionInstructions, "Be brief.");
    EXPECT_EQ(model.prompt, "[assistant]\nHi\n\n[user]\nHallo");
    EXPECT_EQ(model.maximumResponseTokens, 333);
}

// With a schema the answer arrives whole and goes out unchanged as a single delta. An empty answer
// still gets its delta, unlike an empty snapshot in a stream, and counts as 0 output tokens.
TEST(ModelHelperRun, StructuredAnswerIsOneDeltaThenDone) {
    struct Case {
        std::string answer;
        json usage;
    };
    // In the raw string, \n is a backslash and a letter, part of the JSON text of the answer. It
    // must come back as those two characters, not as a line break.
    const Case cases[] = {
        {R"({"a":1,"b":"x\ny"})",
         {{"input_tokens", 130}, {"output_tokens", 7}, {"total_tokens", 137}}},
        {"", {{"input_tokens", 130}, {"output_tokens", 0}, {"total_tokens", 130}}},
    };
    for (const auto& c : cases) {
        ScriptedModel model;
        model.structured = c.answer;
        auto run = runOn(withSchema(baseRequest("generate")), model, osAt(kCapable));
        ASSERT_EQ(run.events.size(), 2u) << c.answer;
        EXPECT_EQ(run.events[0]["type"], "delta");
        EXPECT_EQ(run.events[0]["text"], c.answer);
        EXPECT_EQ(run.events[1]["type"], "done");
        EXPECT_EQ(run.events[1]["usage"], c.usage);
        EXPECT_TRUE(model.includeSchemaInPrompt);
        // Checked with ASSERT because the next line reads through the optional. The root takes its
        // name from the request's schema.
        ASSERT_TRUE(model.builtSchema.has_value());
        EXPECT_EQ(model.builtSchema->root.name, "Answer");
    }
}

// The answer has been delivered by then, so a failed count does not turn the run into an error.
// Usage drops both output and total, as a total without the output would mislead.
TEST(ModelHelperRun, AFailedOutputCountLeavesOnlyTheInputTokens) {
    ScriptedModel model;
    model.snapshots = {std::string("Hallo")};
    model.outputTokens = std::unexpected(failure());
    auto run = runOn(baseRequest("generate"), model, osAt(kCapable));
    ASSERT_EQ(run.events.size(), 2u);
    EXPECT_EQ(run.events[1]["type"], "done");
    EXPECT_EQ(run.events[1]["usage"], (json{{"input_tokens", 100}}));
}

// A failure adds one error event after the deltas already written. For the stream case, "Hal" goes
// out first and the error follows, two events in all.
TEST(ModelHelperRun, FailuresOfCountingAndGenerationAreReportedAfterDeltasAlreadyWritten) {
    enum class Where { prompt, schema, stream, structured };
    struct Case {
        const char* what;
        Where where;
        // The schema count and the structured answer are reached only with a schema in the
        // request, so their failures need this set.
        bool schema;
        std::size_t deltasBefore;
    };
    const Case cases[] = {
        {"prompt count", Where::prompt, false, 0},
        {"schema count", Where::schema, true, 0},
        {"stream midway", Where::stream, false, 1},
        {"structured answer", Where::structured, true, 0},
    };
    for (const auto& c : cases) {
        ScriptedModel model;
        json r = baseRequest("generate");
        if (c.schema) r = withSchema(r);
        switch (c.where) {
            case Where::prompt:
                model.promptTokens = std::unexpected(failure());
                break;
            case Where::schema:
                model.schemaTokens = std::unexpected(failure());
                break;
            case Where::stream:
                model.snapshots = {std::string("Hal"), std::unexpected(failure())};
                break;
            case Where::structured:
                model.structured = std::unexpected(failure());
                break;
        }
        auto run = runOn(r, model, osAt(kCapable));
        ASSERT_EQ(run.events.size(), c.deltasBefore + 1) << c.what;
        const json& e = last(run);
        EXPECT_EQ(e["type"], "error") << c.what;
        EXPECT_EQ(e["status"], "temporarily_unavailable") << c.what;
        EXPECT_EQ(e["code"], "temporarily_unavailable") << c.what;
        EXPECT_EQ(e["context_size"], 4096) << c.what;
        // Usage is left out even where the prompt had been counted before the failure, as in the
        // stream and structured cases.
        EXPECT_FALSE(e.contains("usage")) << c.what;
    }
}

// Cancellation outranks the error itself. Refusals in the languageModelError domain count from 27
// on, while those in generationError count on 26.4 as well. Failing that, the description is
// searched for "guardrail" or "safety" in any case, and the rest is temporarily_unavailable.
TEST(ModelHelperRun, CompletionCodeTellsCancellationAndRefusals) {
    using D = mh::ModelError::Domain;
    using C = mh::ModelError::Case;
    struct Case {
        const char* what;
        mh::ModelError error;
        bool cancelled;
        mh::OsVersion os;
        const char* code;
    };
    // The first error would be safety_refused by its case and by its text, which shows that
    // cancellation is tested first. The "x" descriptions match no word, so domain, case and
    // version decide there; the later cases use the default domain, so the text decides.
    const Case cases[] = {
        {"cancelled wins", failure("guardrail", D::generationError, C::refusal), true, kCapable,
         "cancelled"},
        {"framework refusal on 27", failure("x", D::languageModelError, C::refusal), false,
         kCapable, "safety_refused"},
        {"framework guardrail on 27", failure("x", D::languageModelError, C::guardrailViolation),
         false, kCapable, "safety_refused"},
        {"framework refusal before 27", failure("x", D::languageModelError, C::refusal), false,
         kLate26, "temporarily_unavailable"},
        {"session refusal before 27", failure("x", D::generationError, C::refusal), false, kServing,
         "safety_refused"},
        {"session guardrail", failure("x", D::generationError, C::guardrailViolation), false,
         kCapable, "safety_refused"},
        {"session other case", failure("x", D::generationError, C::other), false, kCapable,
         "temporarily_unavailable"},
        {"description says guardrail", failure("Blocked by GuardRail"), false, kServing,
         "safety_refused"},
        {"description says safety", failure("SAFETY filter"), false, kServing, "safety_refused"},
        {"anything else", failure("context exceeded"), false, kCapable, "temporarily_unavailable"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mh::completionCode(c.error, c.cancelled, osAt(c.os)), c.code) << c.what;
    }
}

// The stop is requested when the session opens, after the checks and token counts have passed, and
// the stream then fails. The code becomes cancelled while the status stays
// temporarily_unavailable.
TEST(ModelHelperRun, ACancelledGenerationEndsWithCancelled) {
    std::stop_source cancel;
    ScriptedModel model;
    model.cancelOnGenerate = &cancel;
    model.snapshots = {std::unexpected(failure())};
    auto run = runOn(baseRequest("generate"), model, osAt(kCapable), cancel.get_token());
    ASSERT_EQ(run.events.size(), 1u);
    EXPECT_EQ(run.events[0]["code"], "cancelled");
    EXPECT_EQ(run.events[0]["status"], "temporarily_unavailable");
}

// Below 26.4 the metadata holds just the build and the model id. From 26.4 json_schema is listed
// whatever the capabilities say; from 27 it depends on guided generation, and variant, display
// name and capabilities join in. Without capabilities that list is an empty array, whereas
// helper_features is missing altogether.
TEST(ModelHelperRun, MetadataFollowsTheSystemGates) {
    struct Case {
        const char* what;
        mh::OsVersion os;
        mh::ModelCapabilities caps;
        mh::ModelVariant::Kind kind;
        json expected;  // besides os_build and model_id
    };
    using K = mh::ModelVariant::Kind;
    const Case cases[] = {
        {"before 26.4", kOld, {.vision = true, .guidedGeneration = true}, K::core3, json::object()},
        {"26.4", kServing, {}, K::core3, {{"helper_features", {"json_schema"}}}},
        {"26.x", kLate26, {}, K::coreAdvanced3, {{"helper_features", {"json_schema"}}}},
        {"27 all capabilities",
         kCapable,
         {true, true, true, true},
         K::core3,
         {{"variant", "core3"},
          {"variant_display_name", "Shown"},
          {"capabilities", {"vision", "guided_generation", "tool_calling", "reasoning"}},
          {"helper_features", {"json_schema"}}}},
        {"27 without guided generation",
         {27, 1, 0},
         {.vision = true, .reasoning = true},
         K::coreAdvanced3,
         {{"variant", "core_advanced3"},
          {"variant_display_name", "Shown"},
          {"capabilities", {"vision", "reasoning"}}}},
        {"28 with nothing",
         {28, 0, 0},
         {},
         K::other,
         {{"variant", "unknown"},
          {"variant_display_name", "Shown"},
          {"capabilities", json::array()}}},
    };
    for (const auto& c : cases) {
        ScriptedModel model;
        model.caps = c.caps;
        model.var = {.kind = c.kind, .displayName = "Shown"};
        // An unreadable request too carries the metadata.
        auto run = runInput(std::string("{"), model, osAt(c.os));
        ASSERT_EQ(run.events.size(), 1u) << c.what;
        json expected = c.expected;
        // ScriptedOs gives the same text whatever its version, so this stays "27.0" in the cases
        // for other systems.
        expected["os_build"] = "Version 27.0 (Build 27A1)";
        expected["model_id"] = "system-default";
        // Compares the whole object, so a key that should be absent fails the test as well.
        EXPECT_EQ(run.events[0]["metadata"], expected) << c.what;
    }
}

// The model's 12345 must not show up: below 26.4 the fallback of 4096 is reported, for generate as
// for status.
TEST(ModelHelperRun, OldSystemWithAvailableModelIsOsUnsupportedWithFallbackContext) {
    ScriptedModel model;
    model.context = 12345;
    auto run = runOn(baseRequest("generate"), model, osAt(kOld));
    ASSERT_EQ(run.events.size(), 1u);
    EXPECT_EQ(run.events[0]["code"], "os_unsupported");
    EXPECT_EQ(run.events[0]["context_size"], 4096);
}

// Fractions of a millisecond are cut off, not rounded: 0.0129 s is 12.9 ms and gives 12. A clock
// that jumps back by 5 s gives 0.
TEST(ModelHelperRun, ElapsedTimeIsWholeMillisecondsAndNeverNegative) {
    using namespace std::chrono;
    struct Case {
        duration<double> after;
        std::int64_t ms;
    };
    const Case cases[] = {
        {duration<double>(0.0129), 12}, {duration<double>(2.0), 2000}, {duration<double>(-5.0), 0}};
    for (const auto& c : cases) {
        ScriptedModel model;
        ScriptedOs os;
        std::string out;
        const auto start = system_clock::time_point{} + hours(1000);
        int calls = 0;
        // Built by hand because runInput does not set the clock.
        mh::SystemModelHelper helper(
            {.model = model,
             .os = os,
             .write = [&](std::string_view line) { out += line; },
             .now =
                 [&] {
                     // The first reading is the start and later ones return the end time, so the
                     // result does not depend on how often the clock is read. The cast is needed
                     // because a duration in double does not convert to the clock's integer ticks
                     // by itself.
                     return calls++ == 0 ? start
                                         : start + duration_cast<system_clock::duration>(c.after);
                 }});
        helper.main(std::string("{"));
        // The unreadable input yields a single event, so the whole output parses as one JSON
        // value; a second line would make parse throw.
        EXPECT_EQ(json::parse(out)["elapsed_ms"], c.ms);
    }
}

// The byte 0xFF is not valid UTF-8, so "a\xFF" cannot go out as JSON. The dropped snapshot still
// serves as the base for the next one, so the second delta is " b" and the "a" does not reach the
// reader.
TEST(ModelHelperRun, ASnapshotThatCannotBeWrittenIsDroppedAndTheRunGoesOn) {
    ScriptedModel model;
    model.snapshots = {std::string("a\xFF"), std::string("a\xFF b")};
    auto run = runOn(baseRequest("generate"), model, osAt(kCapable));
    ASSERT_EQ(run.events.size(), 2u);
    EXPECT_EQ(run.events[0]["text"], " b");
    EXPECT_EQ(run.events[1]["type"], "done");
}
