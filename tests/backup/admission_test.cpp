/*
 * Exercises the gate that admits writers through leases and closes for maintenance. A lease counts
 * as a writer until it is destroyed; block refuses new leases at once but returns while old ones
 * are still out, so its caller has to watch drained before relying on there being no writers.
 * unblock lets writers in again.
 */
#include "orvel/backup/admission.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace orvel::backup_runtime {
namespace {

TEST(Admission, WithoutARuntimeEveryWriterIsRefused) {
    auto lease = admit(nullptr);
    ASSERT_FALSE(lease);
    EXPECT_EQ(lease.error(), "native_unavailable");
}

TEST(Admission, BlockWaitsForLeasesAlreadyOutAndRefusesNewOnes) {
    auto gate = Admission::create();
    auto first = admit(gate);
    auto second = admit(gate);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(gate->writers(), 2u);

    ASSERT_TRUE(gate->block());
    EXPECT_TRUE(gate->blocked());
    EXPECT_FALSE(gate->drained());
    auto third = admit(gate);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error(), "maintenance_active");
    EXPECT_EQ(gate->writers(), 2u) << "a refusal does not count";

    { auto gone = std::move(*first); }
    EXPECT_FALSE(gate->drained());
    { auto gone = std::move(*second); }
    EXPECT_TRUE(gate->drained());

    gate->unblock();
    EXPECT_FALSE(gate->blocked());
    // The lease is a temporary and is given back at the end of this statement.
    EXPECT_TRUE(admit(gate));
}

TEST(Admission, ASecondBlockIsBusyAndOneUnblockReopens) {
    auto gate = Admission::create();
    ASSERT_TRUE(gate->block());
    auto again = gate->block();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "operation_busy");
    EXPECT_TRUE(gate->blocked());
    gate->unblock();
    EXPECT_FALSE(gate->blocked());
    gate->unblock();
    EXPECT_FALSE(gate->blocked()) << "unblocking an open gate leaves it open";
}

TEST(Admission, ALeaseMovedToAnotherThreadIsReleasedExactlyOnce) {
    auto gate = Admission::create();
    auto lease = admit(gate);
    ASSERT_TRUE(lease);
    // The lease passes from the expected value to the capture and then to last; only last may
    // lower the count. The lambda is mutable because a const capture could not be moved from.
    std::thread holder([moved = std::move(*lease)]() mutable { auto last = std::move(moved); });
    holder.join();
    EXPECT_EQ(gate->writers(), 0u);
    EXPECT_TRUE(gate->drained());
}

TEST(Admission, ALeaseOutlivesTheRuntimesReference) {
    auto gate = Admission::create();
    auto lease = admit(gate);
    ASSERT_TRUE(lease);
    std::weak_ptr<Admission> weak = gate;
    // The lease now holds the only strong reference, so the gate lives exactly as long as it does.
    gate.reset();
    EXPECT_FALSE(weak.expired());
    { auto gone = std::move(*lease); }
    EXPECT_TRUE(weak.expired());
}

TEST(Admission, BlockAndAdmitRaceWithoutLosingAWriter) {
    for (int round = 0; round < 200; ++round) {
        auto gate = Admission::create();
        std::optional<WriterLease> held;
        std::thread writer([&] {
            if (auto lease = admit(gate)) held.emplace(std::move(*lease));
        });
        ASSERT_TRUE(gate->block());
        // Joining first makes held readable here without a lock.
        writer.join();
        // Either the writer passed before the block and is counted, or it was refused.
        EXPECT_EQ(gate->drained(), !held.has_value());
        held.reset();
        EXPECT_TRUE(gate->drained());
    }
}

}  // namespace
}  // namespace orvel::backup_runtime
