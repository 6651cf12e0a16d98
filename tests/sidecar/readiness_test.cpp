/*
 * Checks when orvel::health_ok takes a service for ready, by letting it probe an HTTP stub whose
 * reply the test selects. Each test hands the probe a clock that skips the pauses, then compares
 * the result and the stub's request count, and in some cases the recorded pauses or the real time
 * spent. That way a whole 60 s deadline can pass without being waited for.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "http_stub.hpp"
#include "orvel/sidecar/sidecar.hpp"

namespace {

using namespace std::chrono_literals;
using orvel::testing::HttpStub;
using orvel::testing::Reply;

// Real time passes as usual, but sleeps pass at once: requests cost what they cost, waiting
// between them costs nothing.
class SkippingClock final : public orvel::Clock {
public:
    // After a sleep of 500 ms this is 500 ms further on although no real time was spent, so
    // deadlines computed from it still expire.
    std::chrono::steady_clock::time_point now() override {
        std::lock_guard lock(mutex_);
        return std::chrono::steady_clock::now() + skipped_;
    }
    void sleep_for(std::chrono::nanoseconds duration) override {
        std::lock_guard lock(mutex_);
        skipped_ += duration;
        // Cut to whole milliseconds. The tests read the list without the lock, after the probe has
        // returned.
        sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(duration));
    }
    std::vector<std::chrono::milliseconds> sleeps;

private:
    std::mutex mutex_;
    std::chrono::nanoseconds skipped_{0};
};

// The options hold only a pointer, so the clock must outlive them. The deadline keeps its default.
orvel::ProbeOptions with(SkippingClock& clock) {
    orvel::ProbeOptions options;
    options.clock = &clock;
    return options;
}

TEST(Readiness, UserAnswerOnTheFirstRequestIsReadyWithoutSleeping) {
    HttpStub stub(Reply::User, "tok");
    SkippingClock clock;
    EXPECT_TRUE(orvel::health_ok(stub.port(), "tok", with(clock)));
    EXPECT_EQ(stub.requests(), 1);
    EXPECT_EQ(stub.last_token(), "tok");
    EXPECT_TRUE(clock.sleeps.empty());
}

struct NotReadyCase {
    const char* name;
    Reply reply;
};

class NotReady : public ::testing::TestWithParam<NotReadyCase> {};

TEST_P(NotReady, IsProbedEveryHalfSecondUntilTheDeadline) {
    HttpStub stub(GetParam().reply, "tok");
    SkippingClock clock;
    EXPECT_FALSE(orvel::health_ok(stub.port(), "tok", with(clock)));
    // 60 s of 500 ms pauses: a request at 0, 0.5, ..., 59.5 and perhaps one just before 60 s;
    // the real time the requests take counts too.
    EXPECT_GE(stub.requests(), 100);
    // Requests at 0 to 59.5 s make 120, and a last one makes 121. The floor of 100 lets the
    // requests themselves use about 10 s.
    EXPECT_LE(stub.requests(), 121);
    ASSERT_FALSE(clock.sleeps.empty());
    // The last pause is not compared, as it is the one that may differ from 500 ms.
    for (std::size_t i = 0; i + 1 < clock.sleeps.size(); ++i) EXPECT_EQ(clock.sleeps[i], 500ms);
}

INSTANTIATE_TEST_SUITE_P(Answers, NotReady,
                         ::testing::Values(NotReadyCase{"unauthorized", Reply::Unauthorized},
                                           NotReadyCase{"other_user", Reply::Admin},
                                           NotReadyCase{"not_json", Reply::NotJson}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(Readiness, WrongTokenIsNotReady) {
    HttpStub stub(Reply::User, "right");
    SkippingClock clock;
    EXPECT_FALSE(orvel::health_ok(stub.port(), "wrong", with(clock)));
    EXPECT_GE(stub.requests(), 100);
    EXPECT_EQ(stub.last_token(), "wrong");
}

TEST(Readiness, BlankTokenFailsAtOnceWithoutARequest) {
    // This stub accepts any token, so a refusal can only come from the probe itself.
    HttpStub stub(Reply::User);
    SkippingClock clock;
    EXPECT_FALSE(orvel::health_ok(stub.port(), "  \t ", with(clock)));
    EXPECT_EQ(stub.requests(), 0);
}

TEST(Readiness, HangingRequestsAreCutAfterASecondAndAtTheDeadline) {
    HttpStub stub(Reply::Hang);
    SkippingClock clock;
    auto options = with(clock);
    // Hanging requests spend real time, which the clock does not skip, hence a short deadline.
    options.deadline = 2200ms;
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(orvel::health_ok(stub.port(), "tok", options));
    auto took = std::chrono::steady_clock::now() - started;
    // A hang cut at 1 s, a skipped pause of 0.5 s, then a hang cut at the deadline after 0.7 s.
    EXPECT_EQ(stub.requests(), 2);
    // Expected are 1 s + 0.7 s = 1.7 s. Really sleeping the pause would take 2.2 s and break the
    // upper bound.
    EXPECT_GE(took, 1650ms);
    EXPECT_LT(took, 2000ms);
}

TEST(Readiness, BecomesReadyWhenTheServiceStartsAnsweringAsUser) {
    HttpStub stub(Reply::Unauthorized);
    SkippingClock clock;
    // The stub counts a request before it reads its reply setting, so the third request may
    // already be answered as User; hence at least 3 below, not 4.
    std::thread flip([&] {
        while (stub.requests() < 3) std::this_thread::sleep_for(1ms);
        stub.set_reply(Reply::User);
    });
    EXPECT_TRUE(orvel::health_ok(stub.port(), "tok", with(clock)));
    flip.join();
    EXPECT_GE(stub.requests(), 3);
}

}  // namespace
