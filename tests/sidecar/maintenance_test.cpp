// The maintenance requests against a recording HTTP stub standing in for a published service: what
// is sent (address, control token, body and its key order, time limit) and how every kind of
// reply is answered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "fake_host.hpp"
#include "orvel/sidecar/sidecar.hpp"
#include "request_stub.hpp"

namespace {

using namespace std::chrono_literals;
using orvel::testing::FakeHost;
using orvel::testing::RequestStub;
using orvel::testing::StubRequest;
using orvel::testing::StubResponse;

constexpr const char* kControlToken =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// GoogleTest builds a new fixture for each test, so host_ starts afresh and a test may change its
// generation freely.
class Maintenance : public ::testing::Test {
protected:
    // Publishes generation 7 on the stub's port, as a ready service would be.
    void publish(std::uint16_t port) {
        auto& s = host_->state;
        // The state and the handle carry the same number. They have to agree for the handle to
        // count as current; a test below breaks this by setting 8.
        s.generation = 7;
        s.handle = orvel::ManagedHandle{"service-token", port, 7};
        s.control_token = orvel::SecretBuffer::from_text(kControlToken);
        // Small, so that a request that is never answered costs a test only about 400 ms.
        host_->stop.request_margin = 400ms;
    }
    std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
};

// The reply's keys are deliberately not in name order: a round trip through a sorted map would
// dump a, b, state and fail the comparison. The request body is the opposite case, with its keys
// expected sorted.
TEST_F(Maintenance, SendsTheControlTokenAndTheBodyInNameOrder) {
    RequestStub stub([](const StubRequest&) {
        return StubResponse{200, R"({"state":"maintenance","b":1,"a":[true]})"};
    });
    publish(stub.port());

    auto begun = orvel::maintenance(host_, "op-1", "begin", 0);
    auto drained = orvel::maintenance(host_, "op-1", "drain", 0);
    auto long_drain = orvel::maintenance(host_, "op-1", "drain", 120);

    ASSERT_TRUE(begun.has_value()) << begun.error();
    // The reply reaches the caller unchanged, its key order included.
    EXPECT_EQ(begun->dump(), R"({"state":"maintenance","b":1,"a":[true]})");
    ASSERT_TRUE(drained.has_value());
    ASSERT_TRUE(long_drain.has_value());
    // This is a copy and not const, which the lookups with [] on the headers need. The check for
    // an absent header uses count(), because [] would insert the name.
    auto sent = stub.requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].path, "/_native/maintenance/begin");
    EXPECT_EQ(sent[0].headers["x-orvel-control-token"], kControlToken);
    EXPECT_EQ(sent[0].headers.count("x-qel-token"), 0u) << "the service token is not sent";
    // The begin call passes 0 as its time-out, yet the body has no timeout_seconds; drain sends
    // the field even when it is 0.
    EXPECT_EQ(sent[0].body, R"({"generation":7,"operation_id":"op-1"})");
    EXPECT_EQ(sent[1].path, "/_native/maintenance/drain");
    EXPECT_EQ(sent[1].body, R"({"generation":7,"operation_id":"op-1","timeout_seconds":0})");
    EXPECT_EQ(sent[2].body, R"({"generation":7,"operation_id":"op-1","timeout_seconds":120})");
}

// The name becomes part of the test's name, where GoogleTest accepts only letters, digits and
// underscores, without duplicates.
struct ReplyCase {
    const char* name;
    int status;
    std::string body;
    std::string expected;  // "" with ok: success; else the error code
    // Needed beside expected, because an empty string there is ambiguous: empty_code expects a
    // failure whose error is "".
    bool ok = false;
};

// Taking the parameter through the interface class keeps host_ and publish() of the base fixture
// usable in TEST_P.
class MaintenanceReply : public Maintenance, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(MaintenanceReply, IsAnsweredByTheRules) {
    const ReplyCase& c = GetParam();
    // The responder runs on the stub's thread and refers to c. The stub is destroyed, and its
    // thread joined, while the parameter still exists.
    RequestStub stub([&](const StubRequest&) { return StubResponse{c.status, c.body}; });
    publish(stub.port());
    auto answer = orvel::maintenance(host_, "op-1", "seal", 0);
    if (c.ok) {
        ASSERT_TRUE(answer.has_value()) << answer.error();
    } else {
        // The message is evaluated only if the assertion fails, which is exactly when there is a
        // value to dump.
        ASSERT_FALSE(answer.has_value()) << answer->dump();
        EXPECT_EQ(answer.error(), c.expected);
    }
}

// The text around the filler takes 6 + 2 = 8 bytes, so 4096 needs 4088 times x. A total below 8
// would wrap the unsigned subtraction.
std::string padded_object(std::size_t total) {
    // {"p":"xxx…"} of exactly `total` bytes
    return R"({"p":")" + std::string(total - 8, 'x') + R"("})";
}

// On an error status, a code of at most 64 lower-case letters and underscores is passed on; any
// other JSON becomes maintenance_failed. A body that does not parse gives
// maintenance_invalid_result whatever the status, and a duplicate key counts as such. On 200, 4096
// bytes are accepted and 4097 are not, and an error_code in the body does not turn success into
// failure.
INSTANTIATE_TEST_SUITE_P(
    Replies, MaintenanceReply,
    ::testing::Values(
        ReplyCase{"service_code", 409, R"({"error_code":"maintenance_busy"})", "maintenance_busy"},
        ReplyCase{"empty_code", 409, R"({"error_code":""})", ""},
        ReplyCase{"code_of_64", 409, R"({"error_code":")" + std::string(64, 'a') + R"("})",
                  std::string(64, 'a')},
        ReplyCase{"code_of_65", 409, R"({"error_code":")" + std::string(65, 'a') + R"("})",
                  "maintenance_failed"},
        ReplyCase{"upper_case", 409, R"({"error_code":"Busy"})", "maintenance_failed"},
        ReplyCase{"digit", 409, R"({"error_code":"busy1"})", "maintenance_failed"},
        ReplyCase{"hyphen", 409, R"({"error_code":"not-ready"})", "maintenance_failed"},
        ReplyCase{"not_a_string", 409, R"({"error_code":12})", "maintenance_failed"},
        ReplyCase{"no_code", 503, R"({"detail":"x"})", "maintenance_failed"},
        ReplyCase{"not_an_object", 500, R"(["maintenance_busy"])", "maintenance_failed"},
        ReplyCase{"error_not_json", 500, "oops", "maintenance_invalid_result"},
        ReplyCase{"ok_empty", 200, "", "maintenance_invalid_result"},
        ReplyCase{"ok_not_json", 200, "sealed", "maintenance_invalid_result"},
        ReplyCase{"ok_duplicate_key", 200, R"({"drained":false,"drained":true})",
                  "maintenance_invalid_result"},
        ReplyCase{"ok_4096_bytes", 200, padded_object(4096), "", true},
        ReplyCase{"ok_4097_bytes", 200, padded_object(4097), "maintenance_invalid_result"},
        ReplyCase{"ok_with_code", 200, R"({"error_code":"maintenance_quiesce_failed"})", "", true}),
    [](const auto& c) { return std::string(c.param.name); });

TEST_F(Maintenance, WithoutAPublishedGenerationNothingIsSent) {
    // The stub would answer with success, so the error can only come from the check made before
    // sending.
    RequestStub stub([](const StubRequest&) { return StubResponse{200, "{}"}; });
    publish(stub.port());
    host_->state.generation = 8;  // generation 7's handle is no longer current
    auto answer = orvel::maintenance(host_, "op-1", "begin", 0);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "sidecar_unavailable");
    EXPECT_TRUE(stub.requests().empty());
}

TEST_F(Maintenance, AReplyOfAnOlderGenerationIsRefused) {
    std::shared_ptr<FakeHost> host = host_;
    RequestStub stub([host](const StubRequest&) {
        // Runs before the reply is written, so the caller, which started at generation 7, finds 8
        // when the answer arrives. The good status and body must not hide that.
        host->state.generation.fetch_add(1);  // a restart while the request is under way
        return StubResponse{200, R"({"drained":true})"};
    });
    publish(stub.port());
    auto answer = orvel::maintenance(host_, "op-1", "drain", 0);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "generation_changed");
}

TEST_F(Maintenance, TheTimeLimitIsTheRequestedTimeOutPlusTheMargin) {
    // The path selects the behaviour: seal is never answered, anything else after 800 ms.
    RequestStub stub([](const StubRequest& r) {
        if (r.path.ends_with("/seal")) return StubResponse{.hang = true};
        return StubResponse{.status = 200, .body = R"({"drained":true})", .delay = 800ms};
    });
    publish(stub.port());  // margin 400 ms

    auto started = std::chrono::steady_clock::now();
    auto hung = orvel::maintenance(host_, "op-1", "seal", 0);
    auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(hung.has_value());
    EXPECT_EQ(hung.error(), "maintenance_failed");
    // The limit here is 0 s + 400 ms. The lower bound catches a call that gives up at once, the
    // upper one a call that ignores the margin.
    EXPECT_GE(waited, 350ms);
    EXPECT_LT(waited, 3s);

    // 800 ms is too slow for 0 s + 400 ms, in time for 2 s + 400 ms.
    auto too_slow = orvel::maintenance(host_, "op-1", "drain", 0);
    ASSERT_FALSE(too_slow.has_value());
    EXPECT_EQ(too_slow.error(), "maintenance_failed");
    // The stub serves one connection at a time and is still sitting out the delay of the abandoned
    // request. This answer therefore comes after roughly 400 + 800 = 1200 ms, which is still
    // within 2400 ms.
    auto in_time = orvel::maintenance(host_, "op-1", "drain", 2);
    EXPECT_TRUE(in_time.has_value()) << in_time.error();
}

TEST_F(Maintenance, AServiceThatIsNotListeningFails) {
    std::uint16_t port = 0;
    {
        // Lives only for this block: it obtains a free port number, and its destructor closes the
        // listener, so the stub no longer accepts anything there when the request is made.
        RequestStub gone([](const StubRequest&) { return StubResponse{}; });
        port = gone.port();
    }
    publish(port);
    auto answer = orvel::maintenance(host_, "op-1", "begin", 0);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "maintenance_failed");
}

}  // namespace
