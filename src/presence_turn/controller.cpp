// Puts the machine behind one mutex. Time and the lease identifier are read before the lock,
// events are sent after it: a critical section only ever holds the machine's own work.
#include <cstdio>
#include <exception>

#include "orvel/common/random.hpp"
#include "orvel/common/try.hpp"
#include "orvel/presence_turn/presence_turn.hpp"

namespace orvel::presence_turn {
namespace {

using enum PresenceTurnError;

// Default time source, used when the options carry no clock. The steady clock does not jump when
// the wall clock is set, so the silence measured between two heartbeats stays true.
class SteadyClock final : public MonotonicClock {
public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
};

void report(PresenceTurnError error) {
    auto text = message(error);
    // The text is a string_view, so its length is passed along with it instead of relying on a
    // terminating zero; the precision argument of printf has to be an int.
    std::fprintf(stderr, "[presence-turn] %.*s\n", static_cast<int>(text.size()), text.data());
}

// Does nothing without a change, so callers pass on whatever the machine gave them. Both windows
// get the same payload, whichever of them owns the turn. Because events go out after the lock is
// released, two threads may send theirs in either order; the generation in the payload tells which
// state is newer.
void emit(Effects& effects, const std::optional<Change>& change) {
    if (!change) return;
    nlohmann::ordered_json status{{"state", change->state}, {"generation", change->generation}};
    effects.emit_to("main", turn_status_changed_event, status);
    effects.emit_to("desktop-companion", turn_status_changed_event, status);
    if (change->history_invalidated) {
        nlohmann::ordered_json history{{"generation", change->generation}};
        effects.emit_to("main", history_invalidated_event, history);
        effects.emit_to("desktop-companion", history_invalidated_event, history);
    }
    // A companion turn in doubt also asks for a reconcile at once, whether a timeout, the client
    // or a lifecycle hook caused it. A main window turn in doubt sends the events alone.
    if (change->state == "uncertain" && change->owner == Owner::desktop_companion)
        effects.request_companion_reconcile(companion_recovery_reconcile);
}

// Accepts just the reasons a window may give for itself, matched exactly. "page_reload", for
// example, is a known reason but yields nullopt here, because it comes in through the lifecycle
// call, as the timeout reason comes from the machine.
std::optional<PresenceTurnUncertainReason> client_reason(std::string_view reason) {
    if (reason == "client_interrupted") return PresenceTurnUncertainReason::client_interrupted;
    if (reason == "transport_error") return PresenceTurnUncertainReason::transport_error;
    if (reason == "reconciliation_required")
        return PresenceTurnUncertainReason::reconciliation_required;
    return std::nullopt;
}

}  // namespace

std::shared_ptr<const MonotonicClock> system_clock() {
    // Built on first use and then shared; initialisation of a local static is thread-safe, and the
    // clock has no state to protect.
    static const auto clock = std::make_shared<const SteadyClock>();
    return clock;
}

// A null clock or an empty lease source is replaced here, so the other methods call both without
// checking. The timeout is kept twice: the machine's copy decides expiry, this one only answers
// timeout().
PresenceTurnController::PresenceTurnController(ControllerOptions options)
    : timeout_(options.timeout),
      clock_(options.clock ? std::move(options.clock) : system_clock()),
      lease_ids_(options.lease_ids ? std::move(options.lease_ids) : LeaseIdSource(random_uuid_v4)),
      machine_(options.timeout, options.initial_generation) {}

// Common path of the window commands: expire a silent turn, apply the transition, unlock, then
// send events. Expiry comes first, so no command acts on a lapsed lease: with a 30 s timeout, a
// heartbeat arriving 30 s after the last one finds the turn uncertain and is refused.
template <typename Transition>
PresenceTurnController::Result PresenceTurnController::run(Effects& effects, Owner owner,
                                                           Instant now, Transition transition) {
    std::optional<Change> expired;
    // Holds an error only because an expected needs some value before the locked block assigns the
    // real one.
    std::expected<MachineOutcome, PresenceTurnError> outcome = std::unexpected(state_unavailable);
    {
        std::lock_guard lock(mutex_);
        // Nothing in this class sets the flag back, so after one abandoned transition each later
        // command ends here.
        if (unavailable_) return std::unexpected(state_unavailable);
        try {
            expired = ORVEL_TRY(machine_.expire(now));
            outcome = transition(machine_, owner);
        } catch (const std::exception&) {
            // A transition abandoned half-way leaves the record in doubt for good.
            unavailable_ = true;
            return std::unexpected(state_unavailable);
        }
    }
    // Sent even if the transition was refused, since the expiry has already changed the record. It
    // also goes out before the transition's own event: a recover on a lapsed lease can report
    // generation 5 as uncertain and then 6 as completed.
    emit(effects, expired);
    if (!outcome) return std::unexpected(outcome.error());
    emit(effects, outcome->change);
    return outcome->status;
}

PresenceTurnController::Result PresenceTurnController::acquire(Effects& effects,
                                                               std::string_view window_label,
                                                               std::string_view turn_id,
                                                               std::uint64_t base_revision) {
    auto owner = owner_of_window(window_label);
    if (!owner) return std::unexpected(window_not_allowed);
    Instant now = clock_->now();
    // The identifier is drawn before the machine has agreed, so a refused acquire simply discards
    // it. A failing source ends the call before the record is touched.
    auto lease_id = lease_ids_();
    if (!lease_id) return std::unexpected(lease_unavailable);
    // Moving the identifier out of the capture is sound because run calls the transition at most
    // once. The shutdown flag is read inside the transition, under the mutex, which
    // begin_companion_window_shutdown relies on.
    return run(effects, *owner, now, [&](PresenceTurnMachine& m, Owner o) {
        return m.acquire(o, turn_id, base_revision, std::move(*lease_id), now,
                         companion_shutting_down_.load(std::memory_order_acquire));
    });
}

PresenceTurnController::Result PresenceTurnController::heartbeat(Effects& effects,
                                                                 std::string_view window_label,
                                                                 std::string_view lease_id) {
    auto owner = owner_of_window(window_label);
    if (!owner) return std::unexpected(window_not_allowed);
    Instant now = clock_->now();
    return run(effects, *owner, now,
               [&](PresenceTurnMachine& m, Owner o) { return m.heartbeat(o, lease_id, now); });
}

PresenceTurnController::Result PresenceTurnController::complete(Effects& effects,
                                                                std::string_view window_label,
                                                                std::string_view lease_id,
                                                                std::uint64_t reconciled_revision) {
    auto owner = owner_of_window(window_label);
    if (!owner) return std::unexpected(window_not_allowed);
    Instant now = clock_->now();
    // The time serves only the expiry check in run. A complete that comes too late is refused as
    // uncertain, and the owner has to go through recover instead.
    auto result = run(effects, *owner, now, [&](PresenceTurnMachine& m, Owner o) {
        return m.complete(o, lease_id, reconciled_revision);
    });
    // Requested for a turn of either window, but only after success and after the events of run.
    if (result) effects.request_companion_reconcile(completion_reconcile);
    return result;
}

PresenceTurnController::Result PresenceTurnController::mark_uncertain(Effects& effects,
                                                                      std::string_view window_label,
                                                                      std::string_view lease_id,
                                                                      std::string_view reason) {
    auto owner = owner_of_window(window_label);
    if (!owner) return std::unexpected(window_not_allowed);
    // Parsed before the lock, so a reason that is not allowed neither expires a turn nor sends an
    // event.
    auto parsed = client_reason(reason);
    if (!parsed) return std::unexpected(reason_not_allowed);
    Instant now = clock_->now();
    return run(effects, *owner, now, [&](PresenceTurnMachine& m, Owner o) {
        return m.mark_uncertain(o, lease_id, *parsed);
    });
}

PresenceTurnController::Result PresenceTurnController::recover(Effects& effects,
                                                               std::string_view window_label,
                                                               std::string_view lease_id,
                                                               std::uint64_t observed_revision) {
    auto owner = owner_of_window(window_label);
    if (!owner) return std::unexpected(window_not_allowed);
    Instant now = clock_->now();
    // Also works on a lease that is due but not yet expired: run first turns it into an uncertain
    // turn, which this transition then completes.
    auto result = run(effects, *owner, now, [&](PresenceTurnMachine& m, Owner o) {
        return m.recover(o, lease_id, observed_revision);
    });
    if (result) effects.request_companion_reconcile(completion_reconcile);
    return result;
}

PresenceTurnController::Result PresenceTurnController::status(Effects& effects,
                                                              std::string_view window_label) {
    auto owner = owner_of_window(window_label);
    if (!owner) return std::unexpected(window_not_allowed);
    Instant now = clock_->now();
    // Goes through run although it only reads, so a lapsed lease is shown as uncertain without
    // waiting for the watchdog. A status query can therefore change the generation and send
    // events.
    return run(
        effects, *owner, now,
        [](PresenceTurnMachine& m, Owner o) -> std::expected<MachineOutcome, PresenceTurnError> {
            return MachineOutcome{m.status_for(o), std::nullopt};
        });
}

void PresenceTurnController::expire_stale(Effects& effects) {
    // Runs on the watchdog's own thread, where an exception would end the process: a pass that
    // fails half-way leaves the record in doubt, so the state becomes unavailable instead.
    try {
        Instant now = clock_->now();
        std::optional<Change> expired;
        {
            std::lock_guard lock(mutex_);
            if (unavailable_) return report(state_unavailable);
            auto expiry = machine_.expire(now);
            if (!expiry) return report(expiry.error());
            expired = *expiry;
        }
        // Still inside the try block, so an exception while sending is kept from the thread as
        // well and takes the same path as a failed expiry.
        emit(effects, expired);
    } catch (...) {
        {
            // Unwinding has already released the lock taken in the try block; std::mutex is not
            // recursive, so locking again here depends on that inner scope.
            std::lock_guard lock(mutex_);
            unavailable_ = true;
        }
        report(state_unavailable);
    }
}

// Counterpart of mark_uncertain for window hooks, which have no lease identifier and take no
// answer. Unknown labels are ignored and failures are only reported.
void PresenceTurnController::mark_lifecycle_uncertain(Effects& effects,
                                                      std::string_view window_label,
                                                      PresenceTurnUncertainReason reason) {
    auto owner = owner_of_window(window_label);
    if (!owner) return;
    Instant now = clock_->now();
    std::optional<Change> expired, lifecycle;
    std::optional<PresenceTurnError> failure;
    {
        std::lock_guard lock(mutex_);
        if (unavailable_) return report(state_unavailable);
        auto expiry = machine_.expire(now);
        if (!expiry) return report(expiry.error());
        expired = *expiry;
        // A lease that has just expired is already uncertain, so this call leaves it alone and the
        // timeout stays as its reason. At most one of the two changes is therefore set.
        auto change = machine_.mark_lifecycle_uncertain(*owner, reason);
        if (change)
            lifecycle = *change;
        else
            failure = change.error();
    }
    if (failure) report(*failure);
    emit(effects, expired);
    emit(effects, lifecycle);
}

int PresenceTurnController::begin_companion_window_shutdown() {
    // The flag belongs to the shutdown that set it first, so a second caller leaves it standing.
    if (companion_shutting_down_.exchange(true, std::memory_order_acq_rel)) return 2;
    int answer = 0;
    {
        // The flag is set before this lock is taken. An acquire that held the mutex earlier has
        // left its lease for the check below; one that comes later sees the flag and is refused.
        // No companion turn can slip in between.
        std::lock_guard lock(mutex_);
        if (unavailable_) {
            answer = 2;
        } else if (auto* lease = std::get_if<Lease>(&machine_.record());
                   lease && lease->owner == Owner::desktop_companion) {
            answer = 1;
        } else if (auto* uncertain = std::get_if<Uncertain>(&machine_.record());
                   uncertain && uncertain->owner == Owner::desktop_companion) {
            answer = 2;
        }
    }
    // A refused shutdown lifts the block again so the companion can go on working. With answer 0
    // it stays until end_companion_window_shutdown.
    if (answer != 0) companion_shutting_down_.store(false, std::memory_order_release);
    return answer;
}

void PresenceTurnController::end_companion_window_shutdown() {
    companion_shutting_down_.store(false, std::memory_order_release);
}

bool PresenceTurnController::companion_requires_recovery_surface() {
    std::lock_guard lock(mutex_);
    // An unavailable state counts as needing recovery, since no record can be relied on to say
    // otherwise.
    if (unavailable_) return true;
    auto* uncertain = std::get_if<Uncertain>(&machine_.record());
    return uncertain && uncertain->owner == Owner::desktop_companion;
}

// Needs no controller and leaves the turn record alone. There is no new generation to announce, so
// the payload is null, unlike the history event sent by emit.
std::expected<void, PresenceTurnError> history_invalidate(Effects& effects,
                                                          std::string_view window_label) {
    if (window_label != "main") return std::unexpected(window_not_allowed);
    effects.emit_to("main", history_invalidated_event, nullptr);
    effects.emit_to("desktop-companion", history_invalidated_event, nullptr);
    return {};
}

}  // namespace orvel::presence_turn
