/*
 * Checks how request bytes are decoded into a run and how events are encoded as output lines. The
 * request tests start from a valid base request, alter it, and pass it with a scripted model and
 * system to runInput as text or to runOn as JSON; they then inspect the collected events. A
 * request that can't be decoded gives a single error event with an empty `request_id`, while a
 * decoded one keeps its id even if it is refused later. The standard input reader is tested on a
 * real pipe fed by a second thread, and the encoder is called directly.
 */
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "scripted.hpp"

using nlohmann::json;

namespace {

// Applies `change` to a fresh copy of the status request, so a case differs from a valid request
// only in what its lambda does.
json requestWith(const std::function<void(json&)>& change) {
    json r = baseRequest("status");
    change(r);
    return r;
}

}  // namespace

TEST(ModelHelperProtocol, UnreadableRequestsAreAnsweredWithOneProtocolError) {
    struct Case {
        const char* what;
        std::string input;
    };
    // Types are strict: the version 1.0 is refused although it equals 1, and 18446744073709551615
    // (2^64 - 1) doesn't fit a signed 64-bit integer. Text after the first JSON value and repeated
    // keys are refused too.
    const Case cases[] = {
        {"not JSON", "hello"},
        {"empty input", ""},
        {"an array", "[]"},
        {"trailing data", baseRequest().dump() + " {}"},
        {"duplicate key", R"({"version":1,"version":1})"},
        {"no history", requestWith([](json& r) { r["input"].erase("history"); }).dump()},
        {"request_id null", requestWith([](json& r) { r["request_id"] = nullptr; }).dump()},
        {"version as text", requestWith([](json& r) { r["version"] = "1"; }).dump()},
        {"version as float", requestWith([](json& r) { r["version"] = 1.0; }).dump()},
        {"version 2", requestWith([](json& r) { r["version"] = 2; }).dump()},
        {"max tokens as float", requestWith([](json& r) { r["max_output_tokens"] = 5.5; }).dump()},
        {"max tokens beyond 64 bits",
         requestWith([](json& r) { r["max_output_tokens"] = 18446744073709551615ull; }).dump()},
        {"history item without role", requestWith([](json& r) {
                                          r["input"]["history"] = {{{"content", "x"}}};
                                      }).dump()},
        {"schema property without optional",
         requestWith([](json& r) {
             // The name here matches the one inside the schema, which leaves the missing
             // `optional` on property "a" as the flaw under test.
             r["schema_name"] = "S";
             r["response_schema"] = {
                 {"name", "S"},
                 {"root",
                  {{"type", "object"},
                   {"properties", {{{"name", "a"}, {"schema", {{"type", "null"}}}}}}}}};
         }).dump()},
        {"schema enum holding a number",
         requestWith([](json& r) {
             r["schema_name"] = "S";
             r["response_schema"] = {{"name", "S"}, {"root", {{"type", "string"}, {"enum", {1}}}}};
         }).dump()},
    };
    for (const auto& c : cases) {
        ScriptedModel model;
        auto run = runInput(c.input, model, ScriptedOs{});
        ASSERT_EQ(run.events.size(), 1u) << c.what;
        const json& e = run.events[0];
        EXPECT_EQ(e["type"], "error") << c.what;
        EXPECT_EQ(e["status"], "bridge_unavailable") << c.what;
        EXPECT_EQ(e["code"], "bridge_protocol_error") << c.what;
        // The id stays empty even where the input held a readable one, as in "version 2": a
        // request is decoded as a whole or not at all.
        EXPECT_EQ(e["request_id"], "") << c.what;
        EXPECT_FALSE(e.contains("context_size")) << c.what;
        EXPECT_FALSE(e.contains("usage")) << c.what;
        EXPECT_TRUE(e.contains("metadata") && e.contains("elapsed_ms") && e["version"] == 1)
            << c.what;
    }
}

TEST(ModelHelperProtocol, ReadsWhatIsReadableAndIgnoresWhatIsUnknown) {
    struct Case {
        const char* what;
        json request;
    };
    const Case cases[] = {
        {"unknown keys everywhere", requestWith([](json& r) {
             r["extra"] = {1, 2};
             r["input"]["mood"] = "x";
             // The outer braces make an array and the next ones an object, so this is a single
             // history item with the unknown key `at`.
             r["input"]["history"] = {{{"role", "a"}, {"content", "b"}, {"at", 3}}};
         })},
        {"optional keys null", requestWith([](json& r) {
             // For these keys null means the same as leaving them out, whereas a null `request_id`
             // is a protocol error in the table above.
             r["schema_name"] = nullptr;
             r["response_schema"] = nullptr;
         })},
        {"empty history and instructions", requestWith([](json& r) { r["instructions"] = ""; })},
    };
    for (const auto& c : cases) {
        ScriptedModel model;
        auto run = runOn(c.request, model, ScriptedOs{});
        ASSERT_EQ(run.events.size(), 1u) << c.what;
        EXPECT_EQ(run.events[0]["type"], "done") << c.what;
        EXPECT_EQ(run.events[0]["request_id"], "req-1") << c.what;
    }
}

// Null gets through decoding and is refused only by the later check of the limit, so the answer
// still carries "req-1". A value of 5.5 fails in decoding and loses the id.
TEST(ModelHelperProtocol, MaxOutputTokensNullReadsAsAbsent) {
    ScriptedModel model;
    auto run =
        runOn(requestWith([](json& r) { r["max_output_tokens"] = nullptr; }), model, ScriptedOs{});
    ASSERT_EQ(run.events.size(), 1u);
    EXPECT_EQ(run.events[0]["code"], "apple_output_limit_invalid");
    EXPECT_EQ(run.events[0]["request_id"], "req-1");
}

TEST(ModelHelperProtocol, DecodesExactlyTheInputLimitAndRefusesOneByteMore) {
    std::string exact = baseRequest("status").dump();
    // JSON allows trailing spaces, so the padding changes the length and not the meaning. The
    // extra space in `over` is equally valid, which leaves its size as the only reason for
    // refusal.
    exact.resize(mh::kInputLimit, ' ');
    std::string over = exact + " ";
    ScriptedModel model;
    auto ok = runInput(exact, model, ScriptedOs{});
    ASSERT_EQ(ok.events.size(), 1u);
    EXPECT_EQ(ok.events[0]["type"], "done");
    auto refused = runInput(over, model, ScriptedOs{});
    ASSERT_EQ(refused.events.size(), 1u);
    EXPECT_EQ(refused.events[0]["code"], "bridge_protocol_error");
    EXPECT_EQ(refused.events[0]["request_id"], "");
}

TEST(ModelHelperProtocol, StandardInputReaderStopsPastTheLimit) {
    for (std::size_t size : {mh::kInputLimit, mh::kInputLimit + 1}) {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        // A pipe may hold less than `size` bytes. Writing from this thread could block before the
        // reader had even started.
        std::thread writer([fd = fds[1], size] {
            std::string data(size, 'x');
            std::string_view rest = data;
            while (!rest.empty()) {
                const ssize_t n = ::write(fd, rest.data(), rest.size());
                if (n <= 0) break;  // the reader stopped early
                rest.remove_prefix(static_cast<std::size_t>(n));
            }
            ::close(fd);
        });
        auto read = mh::readStandardInput(fds[0]);
        ::close(fds[0]);
        // The read end is already closed at this point. If it were still open, a writer blocked on
        // a full pipe would never return and the join would hang.
        writer.join();
        if (size == mh::kInputLimit) {
            ASSERT_TRUE(read.has_value());
            EXPECT_EQ(read->size(), size);
        } else {
            EXPECT_FALSE(read.has_value());
        }
    }
}

TEST(ModelHelperProtocol, EventsAreCompactSingleLinesWithoutAbsentKeys) {
    // `code`, `usage` and the optional metadata stay unset, and must then be missing from the line
    // instead of appearing as null.
    mh::Event e;
    e.type = "delta";
    e.status = "available";
    // The line break inside the text has to leave the encoder as an escape, since a raw one would
    // split the event into two lines.
    e.text = "eins\nzwei \"drei\"";
    e.requestID = "r";
    e.contextSize = 4096;
    e.elapsedMS = 12;
    e.metadata.osBuild = "Version 27.0";
    auto line = mh::encodeEvent(e);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->find('\n'), std::string::npos);
    // ordered_json keeps the key order of the input, so parsing and dumping gives back the same
    // bytes only if the line has no extra whitespace.
    EXPECT_EQ(nlohmann::ordered_json::parse(*line).dump(), *line) << "compact";
    const json parsed = json::parse(*line);
    EXPECT_EQ(parsed["text"], "eins\nzwei \"drei\"");
    for (const char* absent : {"code", "usage"}) EXPECT_FALSE(parsed.contains(absent));
    for (const char* absent :
         {"variant", "capabilities", "variant_display_name", "helper_features"}) {
        EXPECT_FALSE(parsed["metadata"].contains(absent));
    }
    EXPECT_EQ(parsed["metadata"]["model_id"], "system-default");
}

TEST(ModelHelperProtocol, AnEventThatIsNotUtf8IsNotSerialised) {
    mh::Event e;
    e.type = "delta";
    e.status = "available";
    // C3 opens a two-byte sequence and needs a byte from 80 to BF next, but "(" is 28. The encoder
    // must return no value, neither throwing nor replacing the bad byte.
    e.text = std::string("\xC3(");
    EXPECT_FALSE(mh::encodeEvent(e).has_value());
}
