/*
 * Checks how two windows, main and desktop-companion, share one conversation turn that a single
 * owner holds by a lease. The state machine is tested first with fixed leases and times, then the
 * controller, which adds window checks, lease creation, a clock and outgoing events, then the
 * watchdog thread and the dispatcher commands. A turn goes from idle or completed to active, and
 * from there to completed, or to uncertain until its owner recovers it. Each such change raises
 * the generation by one, so the expected numbers follow from counting the changes. Time moves only
 * through a manual clock, and sent events gather in one log that the tests empty between steps.
 */
#include "orvel/presence_turn/presence_turn.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <regex>

#include "orvel/command_dispatcher/command_dispatcher.hpp"
#include "orvel/common/random.hpp"

namespace pt = orvel::presence_turn;
using namespace std::chrono_literals;
using pt::Owner;
using enum pt::PresenceTurnError;
using Reason = pt::PresenceTurnUncertainReason;

namespace {

// Starting 1000 seconds after the epoch leaves room for readings earlier than t0, such as t0 - 5s
// in the expiry test.
const pt::Instant t0 = pt::Instant{} + 1000s;
// The machine is handed its leases by the caller, so fixed ones do. The two differ but have the
// same length, so a mismatch between them cannot be found by length alone.
const std::string lease_a = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string lease_b = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Lets a test jump over the 30 second timeout without waiting. The value is atomic because the
// watchdog's thread reads it while the test advances it; advance itself is a load and then a
// store, so only one thread may call it.
class ManualClock : public pt::MonotonicClock {
public:
    pt::Instant now() const override { return current.load(); }
    void advance(pt::Duration d) { current = current.load() + d; }
    std::atomic<pt::Instant> current{t0};
};

// Holds both kinds of effect in one shape: an event with its window, name and payload, or a
// reconcile request with the label "reconcile", the reason as its event and a null payload.
// Sharing one list lets a test compare the order across the two kinds.
struct Recorded {
    std::string label, event;
    nlohmann::ordered_json payload;
    bool operator==(const Recorded&) const = default;
};

// Records instead of sending. The lock is needed because the watchdog calls it from its own thread
// while the test reads the log.
class RecordingEffects : public pt::Effects {
public:
    void emit_to(std::string_view label, std::string_view event,
                 const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(mutex);
        log.push_back({std::string(label), std::string(event), payload});
    }
    void request_companion_reconcile(std::string_view reason) override {
        std::lock_guard lock(mutex);
        log.push_back({"reconcile", std::string(reason), nullptr});
    }
    // Hands over what was recorded since the last call and leaves the log empty, so each check
    // sees only the events of the step before it. The clear makes the moved-from vector certainly
    // empty.
    std::vector<Recorded> take() {
        std::lock_guard lock(mutex);
        auto out = std::move(log);
        log.clear();
        return out;
    }
    // Public together with the log, so that a test can look for a first event without taking it
    // out.
    std::mutex mutex;
    std::vector<Recorded> log;
};

// The pair of events that a change of state sends: main first, then the companion, with equal
// payloads. The lease id is not in them, so the window that does not own the turn never learns it
// this way.
std::vector<Recorded> status_events(const std::string& state, std::uint64_t generation) {
    nlohmann::ordered_json p{{"state", state}, {"generation", generation}};
    return {{"main", "presence://turn-status-changed", p},
            {"desktop-companion", "presence://turn-status-changed", p}};
}

// Uses EXPECT because a fatal assertion needs a function returning void. After a failure the
// caller goes on with an empty lease and its later checks fail too.
std::string expect_lease(const pt::PresenceTurnController::Result& r) {
    EXPECT_TRUE(r.has_value());
    return r && r->lease_id ? *r->lease_id : "";
}

}  // namespace

TEST(PresenceTurnMachine, ANewMachineIsIdleAtGenerationZeroWithSevenNulls) {
    pt::PresenceTurnMachine m;
    // Comparing the dumped text pins the order of the keys and that unset values appear as null
    // instead of being left out.
    EXPECT_EQ(pt::to_json(m.status_for(Owner::main)).dump(),
              R"({"state":"idle","owner":null,"generation":0,"turnId":null,"baseRevision":null,)"
              R"("reconciledRevision":null,"uncertainReason":null,"leaseId":null})");
}

// Each row sets up a record, then one transition; the order of the checks decides which error wins.
TEST(PresenceTurnMachine, TransitionsAndWhichErrorWins) {
    // The state a row starts from. Each one except idle is reached through real transitions, not
    // by setting fields.
    enum class Setup { idle, active_main, active_companion, completed_main, uncertain_main };
    enum class Op { acquire, heartbeat, complete, mark_uncertain, recover };
    struct Case {
        const char* what;
        Setup setup;
        Op op;
        Owner caller;
        std::string lease;       // or turn id for acquire
        std::uint64_t revision;  // base, reconciled or observed
        bool shutting_down;
        std::optional<pt::PresenceTurnError> error;
        // Checked for refused operations as well, where it repeats the state of the setup: an
        // error must leave the record as it was.
        std::string state_after;
    };
    const std::string id = "turn-1";
    // Rows that break several rules at once fix the order of the checks. A companion acquire
    // during shutdown, with a bad id and over an active turn, reports the shutdown; a bad id over
    // an active turn reports the id; a wrong lease with revision 1 below base 10 reports the
    // lease.
    const std::vector<Case> cases = {
        {"acquire from idle", Setup::idle, Op::acquire, Owner::main, id, 5, false, {}, "active"},
        {"acquire over completed",
         Setup::completed_main,
         Op::acquire,
         Owner::desktop_companion,
         id,
         5,
         false,
         {},
         "active"},
        {"acquire over active, even own", Setup::active_main, Op::acquire, Owner::main, id, 5,
         false, already_active, "active"},
        {"acquire over active, other window", Setup::active_main, Op::acquire,
         Owner::desktop_companion, id, 5, false, already_active, "active"},
        {"acquire over uncertain", Setup::uncertain_main, Op::acquire, Owner::main, id, 5, false,
         uncertain_needs_owner, "uncertain"},
        {"shutdown wins over a bad id", Setup::active_main, Op::acquire, Owner::desktop_companion,
         "bad id", 5, true, companion_shutting_down, "active"},
        {"shutdown spares main", Setup::idle, Op::acquire, Owner::main, id, 5, true, {}, "active"},
        {"bad id wins over active", Setup::active_main, Op::acquire, Owner::main, "", 5, false,
         invalid_turn_id, "active"},
        {"id of 128 chars",
         Setup::idle,
         Op::acquire,
         Owner::main,
         std::string(128, 'a'),
         5,
         false,
         {},
         "active"},
        {"id of 129 chars", Setup::idle, Op::acquire, Owner::main, std::string(129, 'a'), 5, false,
         invalid_turn_id, "idle"},
        {"id with a space", Setup::idle, Op::acquire, Owner::main, "a b", 5, false, invalid_turn_id,
         "idle"},
        {"id with a slash", Setup::idle, Op::acquire, Owner::main, "a/b", 5, false, invalid_turn_id,
         "idle"},
        {"id with umlaut", Setup::idle, Op::acquire, Owner::main, "\xC3\xA4", 5, false,
         invalid_turn_id, "idle"},
        {"id of all allowed",
         Setup::idle,
         Op::acquire,
         Owner::main,
         "Az09-.:_",
         5,
         false,
         {},
         "active"},
        {"heartbeat idle", Setup::idle, Op::heartbeat, Owner::main, lease_a, 0, false,
         no_active_turn, "idle"},
        {"heartbeat completed", Setup::completed_main, Op::heartbeat, Owner::main, lease_a, 0,
         false, no_active_turn, "completed"},
        {"heartbeat uncertain", Setup::uncertain_main, Op::heartbeat, Owner::main, lease_a, 0,
         false, uncertain_needs_owner, "uncertain"},
        {"heartbeat non-owner, right lease", Setup::active_main, Op::heartbeat,
         Owner::desktop_companion, lease_a, 0, false, lease_not_valid, "active"},
        {"heartbeat lease one longer", Setup::active_main, Op::heartbeat, Owner::main,
         lease_a + "0", 0, false, lease_not_valid, "active"},
        {"heartbeat lease one shorter", Setup::active_main, Op::heartbeat, Owner::main,
         lease_a.substr(1), 0, false, lease_not_valid, "active"},
        {"heartbeat owner",
         Setup::active_main,
         Op::heartbeat,
         Owner::main,
         lease_a,
         0,
         false,
         {},
         "active"},
        {"complete uncertain", Setup::uncertain_main, Op::complete, Owner::main, lease_a, 20, false,
         uncertain_needs_owner, "uncertain"},
        {"complete idle", Setup::idle, Op::complete, Owner::main, lease_a, 20, false,
         no_active_turn, "idle"},
        {"complete non-owner", Setup::active_main, Op::complete, Owner::desktop_companion, lease_a,
         20, false, lease_not_valid, "active"},
        {"complete wrong lease wins over revision", Setup::active_main, Op::complete, Owner::main,
         lease_b, 1, false, lease_not_valid, "active"},
        {"complete below base", Setup::active_main, Op::complete, Owner::main, lease_a, 9, false,
         revision_before_base, "active"},
        {"complete at base",
         Setup::active_main,
         Op::complete,
         Owner::main,
         lease_a,
         10,
         false,
         {},
         "completed"},
        {"mark uncertain idle", Setup::idle, Op::mark_uncertain, Owner::main, lease_a, 0, false,
         no_active_turn, "idle"},
        {"mark uncertain twice", Setup::uncertain_main, Op::mark_uncertain, Owner::main, lease_a, 0,
         false, uncertain_needs_owner, "uncertain"},
        {"mark uncertain non-owner", Setup::active_companion, Op::mark_uncertain, Owner::main,
         lease_a, 0, false, lease_not_valid, "active"},
        {"mark uncertain owner",
         Setup::active_companion,
         Op::mark_uncertain,
         Owner::desktop_companion,
         lease_a,
         0,
         false,
         {},
         "uncertain"},
        {"recover active", Setup::active_main, Op::recover, Owner::main, lease_a, 20, false,
         no_uncertain_turn, "active"},
        {"recover idle", Setup::idle, Op::recover, Owner::main, lease_a, 20, false,
         no_uncertain_turn, "idle"},
        {"recover non-owner", Setup::uncertain_main, Op::recover, Owner::desktop_companion, lease_a,
         20, false, lease_not_valid, "uncertain"},
        {"recover wrong lease", Setup::uncertain_main, Op::recover, Owner::main, lease_b, 20, false,
         lease_not_valid, "uncertain"},
        {"recover below base", Setup::uncertain_main, Op::recover, Owner::main, lease_a, 9, false,
         revision_before_base, "uncertain"},
        {"recover owner",
         Setup::uncertain_main,
         Op::recover,
         Owner::main,
         lease_a,
         12,
         false,
         {},
         "completed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pt::PresenceTurnMachine m;
        // Only the active_companion setup belongs to the companion, so the completed and uncertain
        // setups below can act as main.
        auto setup_owner =
            c.setup == Setup::active_companion ? Owner::desktop_companion : Owner::main;
        if (c.setup != Setup::idle) {
            // The base revision is 10, which makes 9 the largest refused revision and 10 the
            // smallest accepted one in the complete and recover rows.
            ASSERT_TRUE(m.acquire(setup_owner, "setup", 10, lease_a, t0, false));
        }
        if (c.setup == Setup::completed_main) {
            ASSERT_TRUE(m.complete(Owner::main, lease_a, 11));
        }
        if (c.setup == Setup::uncertain_main) {
            // The reason differs from the client_interrupted used in the operation under test.
            ASSERT_TRUE(m.mark_uncertain(Owner::main, lease_a, Reason::transport_error));
        }
        // Read after the setup: 0 for idle, 1 for active, 2 for completed or uncertain. The checks
        // below compare with this and not with a fixed number.
        auto generation = m.generation();

        // Starts as an error that no row expects, so an operation the switch failed to run could
        // not pass for a success or for an expected refusal.
        std::expected<pt::MachineOutcome, pt::PresenceTurnError> r =
            std::unexpected(state_unavailable);
        switch (c.op) {
            case Op::acquire:
                // For an acquire the row's lease field carries the turn id. The new lease is
                // lease_b, unlike the lease_a of the setup.
                r = m.acquire(c.caller, c.lease, c.revision, lease_b, t0, c.shutting_down);
                break;
            case Op::heartbeat:
                // One second after the setup is well within the timeout, so these rows test the
                // lease and the state, not the expiry.
                r = m.heartbeat(c.caller, c.lease, t0 + 1s);
                break;
            case Op::complete:
                r = m.complete(c.caller, c.lease, c.revision);
                break;
            case Op::mark_uncertain:
                r = m.mark_uncertain(c.caller, c.lease, Reason::client_interrupted);
                break;
            case Op::recover:
                r = m.recover(c.caller, c.lease, c.revision);
                break;
        }
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *c.error);
            // A refusal uses up no generation, so a window watching the numbers sees no gap from
            // failed calls.
            EXPECT_EQ(m.generation(), generation);
        } else {
            ASSERT_TRUE(r) << pt::message(r.error());
            // A successful heartbeat only renews the time. It reports no change and keeps the
            // generation, so nothing is announced for it.
            bool changes = c.op != Op::heartbeat;
            EXPECT_EQ(m.generation(), generation + (changes ? 1 : 0));
            EXPECT_EQ(r->change.has_value(), changes);
            if (changes) {
                EXPECT_EQ(r->change->generation, m.generation());
                EXPECT_EQ(r->change->state, c.state_after);
                // Both ways of ending in completed, complete and recover, invalidate the history;
                // becoming active or uncertain does not.
                EXPECT_EQ(r->change->history_invalidated, c.state_after == "completed");
            }
        }
        // Asked as main even where the companion owns the turn, since the state is visible to both
        // windows and only the lease id is held back.
        EXPECT_EQ(m.status_for(Owner::main).state, c.state_after);
    }
}

// Follows one companion turn from active through uncertain to completed and asks as both windows:
// main is shown no lease in either open state, while the owner keeps seeing it because recovery
// needs it.
TEST(PresenceTurnMachine, OnlyTheOwnerSeesTheLeaseId) {
    pt::PresenceTurnMachine m;
    auto r = m.acquire(Owner::desktop_companion, "t", 3, lease_a, t0, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status.lease_id, lease_a);
    EXPECT_EQ(m.status_for(Owner::main).lease_id, std::nullopt);
    ASSERT_TRUE(
        m.mark_uncertain(Owner::desktop_companion, lease_a, Reason::reconciliation_required));
    EXPECT_EQ(m.status_for(Owner::desktop_companion).lease_id, lease_a);
    EXPECT_EQ(m.status_for(Owner::main).lease_id, std::nullopt);
    auto done = m.recover(Owner::desktop_companion, lease_a, 7);
    ASSERT_TRUE(done);
    // Generation 3 comes from acquire, mark_uncertain and recover. Completion clears the uncertain
    // reason and the lease, the latter even for the owner, but keeps the owner, the turn id and
    // both revisions.
    EXPECT_EQ(pt::to_json(done->status).dump(),
              R"({"state":"completed","owner":"desktop-companion","generation":3,"turnId":"t",)"
              R"("baseRevision":3,"reconciledRevision":7,"uncertainReason":null,"leaseId":null})");
}

// The deadline is the latest heartbeat plus 30 seconds, with the acquire counting as the first
// one. It is inclusive: one millisecond earlier nothing happens, at the deadline itself the turn
// expires.
TEST(PresenceTurnMachine, ExpiresExactlyThirtySecondsAfterTheLastHeartbeat) {
    pt::PresenceTurnMachine m;
    ASSERT_TRUE(m.acquire(Owner::main, "t", 1, lease_a, t0, false));
    // The result has two layers: the outer one holds an error, the inner optional is empty when
    // nothing was due. The star opens the outer one, so this expects success without a change.
    EXPECT_EQ(*m.expire(t0 + 30s - 1ms), std::nullopt);
    EXPECT_EQ(*m.expire(t0 - 5s), std::nullopt);  // a clock reading before the heartbeat
    // Moves the deadline from t0 + 30s to t0 + 40s.
    ASSERT_TRUE(m.heartbeat(Owner::main, lease_a, t0 + 10s));
    ASSERT_TRUE(m.heartbeat(Owner::main, lease_a, t0 + 2s));  // never moves back
    // Had the reading at t0 + 2s replaced the later one, the deadline would be t0 + 32s and this
    // check would already expire the turn.
    EXPECT_EQ(*m.expire(t0 + 40s - 1ms), std::nullopt);
    auto change = m.expire(t0 + 40s);
    ASSERT_TRUE(change && *change);
    EXPECT_EQ((*change)->state, "uncertain");
    // The acquire made generation 1 and the expiry made 2.
    EXPECT_EQ((*change)->generation, 2u);
    EXPECT_FALSE((*change)->history_invalidated);
    auto s = m.status_for(Owner::main);
    EXPECT_EQ(s.uncertain_reason, Reason::heartbeat_timeout);
    EXPECT_EQ(s.lease_id, lease_a);  // the lease survives for recovery

    // An uncertain turn never expires and blocks both windows.
    EXPECT_EQ(*m.expire(t0 + 10000s), std::nullopt);
    EXPECT_EQ(m.acquire(Owner::main, "u", 1, lease_b, t0 + 10000s, false).error(),
              uncertain_needs_owner);
    EXPECT_EQ(m.acquire(Owner::desktop_companion, "u", 1, lease_b, t0 + 10000s, false).error(),
              uncertain_needs_owner);
    EXPECT_EQ(m.heartbeat(Owner::main, lease_a, t0 + 10000s).error(), uncertain_needs_owner);
}

TEST(PresenceTurnMachine, AnExhaustedGenerationKeepsTheOldRecord) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    // Starts one below the largest value, so that the acquire takes the last generation and the
    // next change has none left.
    pt::PresenceTurnMachine m(30s, max - 1);
    ASSERT_TRUE(m.acquire(Owner::main, "t", 1, lease_a, t0, false));
    EXPECT_EQ(m.generation(), max);
    // A wrap back to 0 would make a new state look older than the ones before it, so the change is
    // refused and the record stays as it is.
    EXPECT_EQ(m.complete(Owner::main, lease_a, 2).error(), generation_exhausted);
    // The turn is overdue but cannot become uncertain, since that needs a generation too. The
    // failure comes back as an error and not as an empty change.
    EXPECT_EQ(m.expire(t0 + 31s).error(), generation_exhausted);
    EXPECT_EQ(m.expire(t0 + 32s).error(), generation_exhausted);  // again at every check
    EXPECT_EQ(m.mark_lifecycle_uncertain(Owner::main, Reason::page_reload).error(),
              generation_exhausted);
    EXPECT_EQ(m.status_for(Owner::main).state, "active");
    EXPECT_TRUE(m.heartbeat(Owner::main, lease_a, t0 + 1s));  // a heartbeat changes no generation
}

// Page reloads and destroyed windows come as events rather than requests, so one that concerns no
// active turn of that window is a success without a change, not an error.
TEST(PresenceTurnMachine, LifecycleEventsTouchOnlyTheOwnersActiveTurn) {
    pt::PresenceTurnMachine m;
    EXPECT_EQ(*m.mark_lifecycle_uncertain(Owner::main, Reason::page_reload), std::nullopt);
    ASSERT_TRUE(m.acquire(Owner::main, "t", 1, lease_a, t0, false));
    EXPECT_EQ(*m.mark_lifecycle_uncertain(Owner::desktop_companion, Reason::window_destroyed),
              std::nullopt);
    auto change = m.mark_lifecycle_uncertain(Owner::main, Reason::page_reload);
    ASSERT_TRUE(change && *change);
    EXPECT_EQ(m.status_for(Owner::main).uncertain_reason, Reason::page_reload);
    // The turn is already uncertain, so the second event finds no active turn to mark and the
    // generation stays at 2.
    EXPECT_EQ(*m.mark_lifecycle_uncertain(Owner::main, Reason::window_destroyed), std::nullopt);
    EXPECT_EQ(m.generation(), 2u);
}

TEST(LeaseComparison, MatchesOnlyEqualTexts) {
    EXPECT_TRUE(pt::lease_ids_equal(lease_a, lease_a));
    EXPECT_FALSE(pt::lease_ids_equal(lease_a, lease_b));
    // A comparison that stopped at a zero byte, as C string functions do, would take these for
    // equal.
    EXPECT_FALSE(pt::lease_ids_equal(lease_a, lease_a + std::string(1, '\0')));
    EXPECT_FALSE(pt::lease_ids_equal(lease_a, ""));
    // Two empty texts match, so equality alone does not say that a lease exists.
    EXPECT_TRUE(pt::lease_ids_equal("", ""));
}

// ---- The controller, its commands and events ----------------------------------------------------

struct Fixture {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    // How many of the coming lease requests fail; each failure lowers it by one until real ids are
    // made again.
    int lease_failures = 0;
    // The lease maker captures this fixture by its address, so the fixture must stay in place and
    // outlive any acquire on the controller, even though others may share the controller.
    std::shared_ptr<pt::PresenceTurnController> controller =
        std::make_shared<pt::PresenceTurnController>(
            pt::ControllerOptions{30s, clock, [this]() -> std::expected<std::string, int> {
                                      if (lease_failures > 0) {
                                          --lease_failures;
                                          return std::unexpected(5);
                                      }
                                      return orvel::random_uuid_v4();
                                  }});
    // Shared because the watchdog and the dispatcher commands take it as a shared pointer, beyond
    // a single call.
    std::shared_ptr<RecordingEffects> effects = std::make_shared<RecordingEffects>();
};

TEST(PresenceTurnController, LeaseIdsAreVersionFourUuids) {
    // Built without options, so this exercises the controller's own lease maker and default
    // timeout instead of those of the fixture.
    pt::PresenceTurnController c;
    RecordingEffects e;
    auto r = c.acquire(e, "main", "t", 0);
    ASSERT_TRUE(r && r->lease_id);
    // The 4 that opens the third group is the version, and 8, 9, a or b at the start of the fourth
    // is the variant; the other digits are free.
    EXPECT_TRUE(std::regex_match(
        *r->lease_id,
        std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(c.timeout(), 30s);
}

TEST(PresenceTurnController, CallerChecksComeFirst) {
    Fixture f;
    auto& c = *f.controller;
    auto& e = *f.effects;
    // Labels must match exactly: a capital letter or an empty text is refused just like another
    // window's name.
    for (std::string label : {"settings", "Main", ""}) {
        EXPECT_EQ(c.status(e, label).error(), window_not_allowed) << label;
        EXPECT_EQ(c.acquire(e, label, "t", 0).error(), window_not_allowed) << label;
        // The reason is invalid too, so this also shows that the window is checked before the
        // reason.
        EXPECT_EQ(c.mark_uncertain(e, label, "x", "bogus").error(), window_not_allowed) << label;
    }
    // The companion may hold turns but may not invalidate the history by command; that is reserved
    // for main.
    EXPECT_EQ(pt::history_invalidate(e, "desktop-companion").error(), window_not_allowed);
    EXPECT_EQ(pt::history_invalidate(e, "other").error(), window_not_allowed);
    // Only the three client reasons pass, also with no turn active.
    for (std::string reason :
         {"heartbeat_timeout", "page_reload", "window_destroyed", "", "Transport_error"})
        EXPECT_EQ(c.mark_uncertain(e, "main", "lease", reason).error(), reason_not_allowed)
            << reason;
    // With an allowed reason the call gets as far as the state, which is idle, so the error
    // changes to no_active_turn.
    EXPECT_EQ(c.mark_uncertain(e, "main", "lease", "transport_error").error(), no_active_turn);
    // A lease id that cannot be made fails before the lock, even with another turn active.
    ASSERT_TRUE(c.acquire(e, "main", "t", 0));
    // Main's turn is active, so a check of the state before making the lease would have answered
    // already_active instead.
    f.lease_failures = 1;
    EXPECT_EQ(c.acquire(e, "desktop-companion", "u", 0).error(), lease_unavailable);
    EXPECT_EQ(pt::message(lease_unavailable),
              "Ein sicherer Presence-Turn-Lease konnte nicht erzeugt werden.");
}

// Runs a turn of main from acquire to completion at its base revision and compares the entire log,
// so an extra, missing or reordered effect fails the test.
TEST(PresenceTurnController, CompleteSendsStatusThenHistoryThenReconcile) {
    Fixture f;
    auto& c = *f.controller;
    auto lease = expect_lease(c.acquire(*f.effects, "main", "t", 4));
    // Also empties the log, so the acquire's events do not mix with those of the completion.
    EXPECT_EQ(f.effects->take(), status_events("active", 1));
    auto heartbeat = c.heartbeat(*f.effects, "main", lease);
    ASSERT_TRUE(heartbeat);
    EXPECT_TRUE(f.effects->take().empty());  // a heartbeat sends nothing
    auto done = c.complete(*f.effects, "main", lease, 4);
    ASSERT_TRUE(done);
    // The lease ends with the turn, so even the owner's own answer no longer carries it.
    EXPECT_EQ(done->lease_id, std::nullopt);
    // The list grows to five entries in sending order: two status events, two history events with
    // the same generation 2, then the reconcile request.
    auto expected = status_events("completed", 2);
    nlohmann::ordered_json history{{"generation", 2}};
    expected.push_back({"main", "presence://history-invalidated", history});
    expected.push_back({"desktop-companion", "presence://history-invalidated", history});
    expected.push_back({"reconcile", "Abschluss-Reconcile nach Presence-Turn", nullptr});
    EXPECT_EQ(f.effects->take(), expected);
}

TEST(PresenceTurnController, StatusAfterThirtyOneSecondsFirstSendsTheExpiry) {
    Fixture f;
    auto& c = *f.controller;
    auto lease = expect_lease(c.acquire(*f.effects, "desktop-companion", "t", 4));
    f.effects->take();
    // One second past the timeout, and no watchdog is running, so the expiry can only come from
    // the next call.
    f.clock->advance(31s);
    // Any allowed window's status call applies a due expiry, here main's for a turn of the
    // companion. The answer therefore already says uncertain, and the events are out before the
    // caller reads it.
    auto s = c.status(*f.effects, "main");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->state, "uncertain");
    EXPECT_EQ(s->uncertain_reason, Reason::heartbeat_timeout);
    auto expected = status_events("uncertain", 2);
    // A companion turn that becomes uncertain also asks for a reconcile, after both windows have
    // been told.
    expected.push_back({"reconcile", "Recovery-Reconcile nach unsicherem Companion-Turn", nullptr});
    EXPECT_EQ(f.effects->take(), expected);
    EXPECT_TRUE(c.companion_requires_recovery_surface());
}

TEST(PresenceTurnController, ALateHeartbeatSendsTheExpiryAndFails) {
    Fixture f;
    auto& c = *f.controller;
    auto lease = expect_lease(c.acquire(*f.effects, "main", "t", 4));
    f.effects->take();
    // Exactly the timeout, which already counts as expired.
    f.clock->advance(30s);
    // The expiry is applied before the heartbeat is judged, so a late heartbeat from the rightful
    // owner cannot revive the turn.
    EXPECT_EQ(c.heartbeat(*f.effects, "main", lease).error(), uncertain_needs_owner);
    EXPECT_EQ(f.effects->take(), status_events("uncertain", 2));  // no reconcile: main owns it
    EXPECT_EQ(c.mark_uncertain(*f.effects, "main", lease, "transport_error").error(),
              uncertain_needs_owner);
    // The lease outlives the expiry, so the owner can still close the turn with it; revision 9 is
    // not below the base of 4.
    auto recovered = c.recover(*f.effects, "main", lease, 9);
    ASSERT_TRUE(recovered);
    EXPECT_EQ(recovered->reconciled_revision, 9u);
}

TEST(PresenceTurnController, MarkUncertainRequestsAReconcileOnlyForTheCompanion) {
    Fixture f;
    auto& c = *f.controller;
    auto lease = expect_lease(c.acquire(*f.effects, "main", "t", 1));
    ASSERT_TRUE(c.mark_uncertain(*f.effects, "main", lease, "client_interrupted"));
    // An uncertain turn blocks both windows, so it has to be recovered before the companion can
    // acquire its own.
    ASSERT_TRUE(c.recover(*f.effects, "main", lease, 1));
    f.effects->take();
    lease = expect_lease(c.acquire(*f.effects, "desktop-companion", "t2", 1));
    f.effects->take();
    ASSERT_TRUE(c.mark_uncertain(*f.effects, "desktop-companion", lease, "transport_error"));
    auto log = f.effects->take();
    // Two status events and one reconcile request, which puts the request at index 2.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[2].event, "Recovery-Reconcile nach unsicherem Companion-Turn");
}

TEST(PresenceTurnController, ADestroyedCompanionWindowLeavesItsTurnUncertain) {
    Fixture f;
    auto& c = *f.controller;
    expect_lease(c.acquire(*f.effects, "desktop-companion", "t", 1));
    f.effects->take();
    c.mark_lifecycle_uncertain(*f.effects, "main", Reason::page_reload);  // not the owner
    // A label that belongs to neither window is ignored here without an error, unlike in the
    // commands, which refuse it.
    c.mark_lifecycle_uncertain(*f.effects, "elsewhere", Reason::window_destroyed);
    EXPECT_TRUE(f.effects->take().empty());
    c.mark_lifecycle_uncertain(*f.effects, "desktop-companion", Reason::window_destroyed);
    // Generation 2 directly after the acquire confirms that the two ignored events changed
    // nothing.
    auto expected = status_events("uncertain", 2);
    expected.push_back({"reconcile", "Recovery-Reconcile nach unsicherem Companion-Turn", nullptr});
    EXPECT_EQ(f.effects->take(), expected);
    EXPECT_EQ(c.status(*f.effects, "main")->uncertain_reason, Reason::window_destroyed);
    EXPECT_TRUE(c.companion_requires_recovery_surface());
}

// The answers seen here are 0 when the shutdown begins, 1 when an active companion turn stands in
// its way, and 2 when one is already under way or the companion's turn is uncertain.
TEST(PresenceTurnController, CompanionShutdownBlocksOnlyCompanionAcquires) {
    Fixture f;
    auto& c = *f.controller;
    EXPECT_EQ(c.begin_companion_window_shutdown(), 0);
    EXPECT_EQ(c.begin_companion_window_shutdown(), 2);  // already under way
    EXPECT_EQ(c.acquire(*f.effects, "desktop-companion", "t", 0).error(), companion_shutting_down);
    // Main can still take a turn while the companion's window is closing.
    auto lease = expect_lease(c.acquire(*f.effects, "main", "t", 0));
    // Lifts the block, without which the companion's acquire below would be refused.
    c.end_companion_window_shutdown();
    ASSERT_TRUE(c.complete(*f.effects, "main", lease, 0));

    lease = expect_lease(c.acquire(*f.effects, "desktop-companion", "t", 0));
    EXPECT_EQ(c.begin_companion_window_shutdown(), 1);
    // Asking twice matters: had the refused attempt left the shutdown marked as begun, this would
    // answer 2.
    EXPECT_EQ(c.begin_companion_window_shutdown(), 1);  // the flag went back to false
    ASSERT_TRUE(c.mark_uncertain(*f.effects, "desktop-companion", lease, "transport_error"));
    EXPECT_EQ(c.begin_companion_window_shutdown(), 2);
    EXPECT_FALSE(c.acquire(*f.effects, "main", "x", 0));  // uncertain blocks both windows
}

// The command's events carry null, whereas those of a completed turn carry its generation. No
// reconcile is requested either.
TEST(PresenceTurnController, HistoryInvalidateSendsNullToBothWindows) {
    RecordingEffects e;
    ASSERT_TRUE(pt::history_invalidate(e, "main"));
    EXPECT_EQ(e.take(), (std::vector<Recorded>{
                            {"main", "presence://history-invalidated", nullptr},
                            {"desktop-companion", "presence://history-invalidated", nullptr}}));
}

TEST(TimeoutWatchdog, ExpiresASilentTurnWithoutACommand) {
    Fixture f;
    auto lease = expect_lease(f.controller->acquire(*f.effects, "main", "t", 0));
    f.effects->take();
    // The watchdog gets a function that returns the controller and asks it again on its rounds,
    // every 5 ms of real time. The age of the turn is still measured by the manual clock.
    auto watchdog = pt::TimeoutWatchdog::start([c = f.controller] { return c; }, f.effects, 5ms);
    ASSERT_TRUE(watchdog);
    f.clock->advance(30s);
    // Waits at most 400 times 5 ms, about two seconds, and stops at the first event.
    for (int i = 0; i < 400; ++i) {
        {
            // Held only for the look at the log; keeping it during the sleep would block the
            // watchdog from recording.
            std::lock_guard lock(f.effects->mutex);
            if (!f.effects->log.empty()) break;
        }
        std::this_thread::sleep_for(5ms);
    }
    // The loop may have stopped between the two events of the pair, so the watchdog is ended first
    // and the log compared afterwards.
    watchdog.reset();
    EXPECT_EQ(f.effects->take(), status_events("uncertain", 2));
}

TEST(TimeoutWatchdog, AFailureOnItsThreadMakesTheStateUnavailableInsteadOfEndingTheProcess) {
    // Fails while sending, which for an expiry happens on the watchdog's thread, where an
    // exception that escaped would end the whole process.
    class FailingEffects : public RecordingEffects {
    public:
        void emit_to(std::string_view, std::string_view, const nlohmann::ordered_json&) override {
            // Counted before the throw, so the test can tell that the failure has really happened.
            // Atomic, as it is written and read on different threads.
            ++attempts;
            throw std::bad_alloc();
        }
        std::atomic<int> attempts{0};
    };
    Fixture f;
    // Acquired with the working effects, so the only sender that fails is the watchdog.
    auto lease = expect_lease(f.controller->acquire(*f.effects, "main", "t", 0));
    auto failing = std::make_shared<FailingEffects>();
    auto watchdog = pt::TimeoutWatchdog::start([c = f.controller] { return c; }, failing, 5ms);
    ASSERT_TRUE(watchdog);
    f.clock->advance(30s);
    for (int i = 0; i < 400 && failing->attempts == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_GT(failing->attempts, 0);
    auto status = f.controller->status(*f.effects, "main");
    // The attempt is counted before the exception has been handled, so a status call may still
    // succeed for a moment. It is repeated for up to about two seconds until the controller
    // reports its state as unavailable.
    for (int i = 0; i < 400 && status.has_value(); ++i) {
        std::this_thread::sleep_for(5ms);
        status = f.controller->status(*f.effects, "main");
    }
    watchdog.reset();
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), pt::PresenceTurnError::state_unavailable);
}

TEST(TimeoutWatchdog, WaitsWhileNoControllerIsRegistered) {
    auto effects = std::make_shared<RecordingEffects>();
    // The watchdog's function holds a reference to this counter, so it must be declared before the
    // watchdog and outlive it.
    std::atomic<int> asked{0};
    auto watchdog = pt::TimeoutWatchdog::start(
        [&]() -> std::shared_ptr<pt::PresenceTurnController> {
            ++asked;
            return nullptr;
        },
        effects, 1ms);
    while (asked < 3) std::this_thread::sleep_for(1ms);
    watchdog.reset();
    EXPECT_TRUE(effects->take().empty());
}

// ---- Through the dispatcher
// ----------------------------------------------------------------------

namespace cd = orvel::command_dispatcher;

namespace {
// Reports every kind of state as present except the turn controller, which follows the flag, so a
// test can take away just that one.
class Env : public cd::Environment {
public:
    bool presence = true;
    bool has_state(cd::StateType t) const override {
        return t != cd::StateType::PresenceTurnController || presence;
    }
    // Runs the task at once on the calling thread, so a command has finished by the time the
    // dispatcher returns.
    void spawn_task(std::move_only_function<void()> task) override { task(); }
};

// Sends one command through the dispatcher as the given window and returns its answer directly,
// which works because the environment runs tasks without delay.
cd::Answer invoke(const cd::Operations& ops, Env& env, std::string name, nlohmann::json args,
                  std::string window) {
    std::optional<cd::Answer> answer;
    cd::Call c{
        std::move(name), std::move(args), {window, window, "orvel://app/"}, [&](cd::Answer a) {
            answer = std::move(a);
        }};
    // The environment lives on the test's stack, so the shared pointer gets a deleter that does
    // nothing.
    EXPECT_TRUE(cd::command_dispatcher(
        c, ops, std::shared_ptr<cd::Environment>(&env, [](cd::Environment*) {})));
    // A command that never answered becomes a failed answer with a readable text, instead of
    // reading an empty optional.
    return answer.value_or(cd::Answer{false, "no answer"});
}
}  // namespace

TEST(PresenceTurnCommands, RunThroughTheDispatcherWithTheirCallerChecks) {
    Fixture f;
    cd::Operations ops;
    pt::wire_commands(
        ops, [c = f.controller] { return c; }, f.effects);
    Env env;

    auto acquired = invoke(ops, env, "presence_turn_acquire",
                           {{"turnId", "t-1"}, {"baseRevision", 3}}, "desktop-companion");
    ASSERT_TRUE(acquired.ok) << acquired.value;
    // Gathered in the order of the answer, so the comparison pins the sequence of the fields as
    // well as their names.
    auto keys = std::vector<std::string>{};
    for (auto& [k, v] : acquired.value.items()) keys.push_back(k);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"state", "owner", "generation", "turnId", "baseRevision",
                                        "reconciledRevision", "uncertainReason", "leaseId"}));
    std::string lease = acquired.value["leaseId"];

    auto refused = invoke(ops, env, "presence_turn_status", nlohmann::json::object(), "settings");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "Presence-Turn-Befehle sind für dieses Fenster nicht freigegeben.");
    // The lease is the right one but main does not own the turn, so knowing the lease is not
    // enough.
    auto wrong = invoke(ops, env, "presence_turn_heartbeat", {{"leaseId", lease}}, "main");
    EXPECT_EQ(wrong.value, "Der Presence-Turn-Lease ist für diesen Aufruf nicht gültig.");
    auto done = invoke(ops, env, "presence_turn_complete",
                       {{"leaseId", lease}, {"reconciledRevision", 3}}, "desktop-companion");
    ASSERT_TRUE(done.ok);
    EXPECT_EQ(done.value["state"], "completed");
    EXPECT_TRUE(done.value["leaseId"].is_null());

    // The companion, just allowed to complete its turn, gets the same refusal as an unknown window
    // here.
    auto history = invoke(ops, env, "presence_history_invalidate", nlohmann::json::object(),
                          "desktop-companion");
    EXPECT_EQ(history.value, "Presence-Turn-Befehle sind für dieses Fenster nicht freigegeben.");
    history = invoke(ops, env, "presence_history_invalidate", nlohmann::json::object(), "main");
    EXPECT_TRUE(history.ok);
    EXPECT_TRUE(history.value.is_null());

    // Without a registered controller the binder refuses; history invalidation needs none.
    env.presence = false;
    auto missing = invoke(ops, env, "presence_turn_status", nlohmann::json::object(), "main");
    // The refusal comes from the binding of the command's state argument, so its text names the
    // command and that argument and is none of the controller's own messages.
    EXPECT_EQ(missing.value, cd::missing_state_error("presence_turn_status", "state"));
    EXPECT_TRUE(
        invoke(ops, env, "presence_history_invalidate", nlohmann::json::object(), "main").ok);
}
