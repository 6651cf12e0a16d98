/*
 * Keeps a single turn record and a generation counter, and decides which window may move the
 * record on. A command checks the caller against the current record, builds the next record and
 * hands it to store, which raises the generation and describes the change for the caller to
 * announce. A heartbeat is the exception: it renews the lease in place. A turn runs from lease to
 * completed, directly or by way of uncertain, and only a completed or idle record admits a new
 * one. The remaining functions turn windows, reasons, errors and statuses into text or JSON.
 */
#include <limits>

#include "orvel/common/try.hpp"
#include "orvel/presence_turn/presence_turn.hpp"

namespace orvel::presence_turn {
namespace {

using enum PresenceTurnError;

// Null when the record holds another alternative. The pointer leads into the record itself, so it
// must not be used after store has replaced it.
template <typename T>
const T* as(const TurnRecord& record) {
    return std::get_if<T>(&record);
}

// The lease commands share their first checks: an active turn, owned by the caller, proven by
// its lease identifier.
std::expected<const Lease*, PresenceTurnError> owned_active(const TurnRecord& record, Owner owner,
                                                            std::string_view lease_id) {
    const Lease* lease = as<Lease>(record);
    if (!lease)
        return std::unexpected(as<Uncertain>(record) ? uncertain_needs_owner : no_active_turn);
    // A foreign window and a wrong identifier get the same error, so the answer does not show
    // which check failed.
    if (lease->owner != owner) return std::unexpected(lease_not_valid);
    if (!lease_ids_equal(lease->lease_id, lease_id)) return std::unexpected(lease_not_valid);
    return lease;
}

}  // namespace

std::string_view owner_name(Owner owner) {
    return owner == Owner::main ? "main" : "desktop-companion";
}

// Matches exactly and is the inverse of owner_name; the two have to change together. The
// controller answers window_not_allowed for other labels.
std::optional<Owner> owner_of_window(std::string_view label) {
    if (label == "main") return Owner::main;
    if (label == "desktop-companion") return Owner::desktop_companion;
    return std::nullopt;
}

// The first three names are also the words client_reason accepts from a window, so a renamed one
// has to change there too.
std::string_view reason_name(PresenceTurnUncertainReason reason) {
    switch (reason) {
        case PresenceTurnUncertainReason::client_interrupted:
            return "client_interrupted";
        case PresenceTurnUncertainReason::transport_error:
            return "transport_error";
        case PresenceTurnUncertainReason::reconciliation_required:
            return "reconciliation_required";
        case PresenceTurnUncertainReason::heartbeat_timeout:
            return "heartbeat_timeout";
        case PresenceTurnUncertainReason::page_reload:
            return "page_reload";
        case PresenceTurnUncertainReason::window_destroyed:
            return "window_destroyed";
    }
    return "";
}

std::string_view message(PresenceTurnError error) {
    switch (error) {
        case window_not_allowed:
            return "Presence-Turn-Befehle sind für dieses Fenster nicht freigegeben.";
        case invalid_turn_id:
            return "Die Presence-Turn-ID ist ungültig.";
        case reason_not_allowed:
            return "Der Unsicherheitsgrund ist nicht freigegeben.";
        case revision_before_base:
            return "Die abgeglichene Presence-Revision darf nicht vor der Basisrevision liegen.";
        case already_active:
            return "Ein Presence-Turn ist bereits aktiv.";
        case uncertain_needs_owner:
            return "Der Presence-Turn ist unsicher und muss vom Besitzer abgeglichen werden.";
        case no_active_turn:
            return "Es gibt keinen aktiven Presence-Turn.";
        case no_uncertain_turn:
            return "Es gibt keinen unsicheren Presence-Turn.";
        case lease_not_valid:
            return "Der Presence-Turn-Lease ist für diesen Aufruf nicht gültig.";
        case generation_exhausted:
            return "Die Presence-Turn-Generation ist ausgeschöpft.";
        case lease_unavailable:
            return "Ein sicherer Presence-Turn-Lease konnte nicht erzeugt werden.";
        case companion_shutting_down:
            return "Der Desktop-Companion wird gerade kontrolliert beendet.";
        case state_unavailable:
            return "Der Presence-Turn-Zustand ist nicht verfügbar.";
    }
    return "";
}

nlohmann::ordered_json to_json(const PresenceTurnStatus& s) {
    using J = nlohmann::ordered_json;
    // Writes null for an absent value, so the key stays in the object. Owner and reason are
    // handled separately below because their enums must first become names.
    auto opt = [](const auto& v) { return v ? J(*v) : J(nullptr); };
    return J{
        {"state", s.state},
        {"owner", s.owner ? J(owner_name(*s.owner)) : J(nullptr)},
        {"generation", s.generation},
        {"turnId", opt(s.turn_id)},
        {"baseRevision", opt(s.base_revision)},
        {"reconciledRevision", opt(s.reconciled_revision)},
        {"uncertainReason", s.uncertain_reason ? J(reason_name(*s.uncertain_reason)) : J(nullptr)},
        {"leaseId", opt(s.lease_id)}};
}

bool lease_ids_equal(std::string_view stored, std::string_view given) {
    std::size_t n = std::max(stored.size(), given.size());
    // Starting from the length difference matters because missing bytes count as 0 below: without
    // it, a text and the same text with a zero byte appended would be equal. Volatile keeps the
    // compiler from cutting the loop short once a difference is found.
    volatile std::size_t d = stored.size() ^ given.size();
    for (std::size_t i = 0; i < n; ++i) {
        auto a = i < stored.size() ? static_cast<unsigned char>(stored[i]) : 0u;
        auto b = i < given.size() ? static_cast<unsigned char>(given[i]) : 0u;
        // Differences are only collected, never acted on: for "abc" and "abd" the last pair gives
        // 0x63 ^ 0x64 = 0x07, so the result is not 0 and the texts differ.
        d = d | static_cast<std::size_t>(a ^ b);
    }
    return d == 0;
}

bool valid_turn_id(std::string_view turn_id) {
    // Lengths 1 to 128 pass, counted in bytes.
    if (turn_id.empty() || turn_id.size() > 128) return false;
    for (char c : turn_id) {
        // Plain ASCII ranges, independent of the locale: "turn-7:a" passes, while "turn 7" or an
        // umlaut is refused.
        bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                  c == '-' || c == '.' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

PresenceTurnMachine::PresenceTurnMachine(Duration timeout, std::uint64_t generation)
    : timeout_(timeout), record_(Idle{}), generation_(generation) {}

// Single way to a new record. The counter is checked before anything is changed, so a refused
// store leaves record and generation as they were. Starting at generation 0, the first acquire
// reports 1.
std::expected<Change, PresenceTurnError> PresenceTurnMachine::store(TurnRecord record,
                                                                    bool history_invalidated) {
    if (generation_ == std::numeric_limits<std::uint64_t>::max())
        return std::unexpected(generation_exhausted);
    ++generation_;
    // Pointers into the old record end here, which is why callers finish building the next record
    // first.
    record_ = std::move(record);
    auto view = status_for(Owner::main);
    // Dereferencing the owner requires a record other than Idle, and the callers in this class
    // keep to that. The window passed to status_for does not matter, since it affects only the
    // lease identifier, which a Change does not carry.
    return Change{generation_, view.state, *view.owner, history_invalidated};
}

std::expected<std::optional<Change>, PresenceTurnError> PresenceTurnMachine::expire(Instant now) {
    const Lease* lease = as<Lease>(record_);
    // The controller reads the time before it waits for the lock, so another thread's heartbeat
    // may be newer than now. That is no silence and must not expire the turn.
    if (!lease || now < lease->last_heartbeat) return std::nullopt;
    // The limit itself counts as expired: with 30 s and a last heartbeat at second 100, second 129
    // changes nothing and second 130 makes the turn uncertain.
    if (now - lease->last_heartbeat < timeout_) return std::nullopt;
    // The lease identifier moves on with the turn, because recover asks the owner for it again.
    Uncertain next{lease->turn_id, lease->lease_id, lease->base_revision, lease->owner,
                   PresenceTurnUncertainReason::heartbeat_timeout};
    auto change = ORVEL_TRY(store(std::move(next), false));
    return change;
}

PresenceTurnStatus PresenceTurnMachine::status_for(Owner owner) const {
    PresenceTurnStatus s;
    s.generation = generation_;
    // The visitor is compiled once for each alternative, so the constexpr branches may name fields
    // that only that record type has.
    std::visit(
        [&](const auto& r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, Idle>) {
                s.state = "idle";
            } else {
                s.owner = r.owner;
                s.turn_id = r.turn_id;
                s.base_revision = r.base_revision;
                if constexpr (std::is_same_v<T, Lease>) {
                    s.state = "active";
                    // Only the owner is shown its identifier. The other window still sees the turn
                    // and who holds it, but not what it would need to finish it.
                    if (owner == r.owner) s.lease_id = r.lease_id;
                } else if constexpr (std::is_same_v<T, Completed>) {
                    s.state = "completed";
                    s.reconciled_revision = r.reconciled_revision;
                } else {
                    s.state = "uncertain";
                    s.uncertain_reason = r.reason;
                    if (owner == r.owner) s.lease_id = r.lease_id;
                }
            }
        },
        record_);
    return s;
}

std::expected<MachineOutcome, PresenceTurnError> PresenceTurnMachine::acquire(
    Owner owner, std::string_view turn_id, std::uint64_t base_revision, std::string lease_id,
    Instant now, bool shutting_down) {
    // Blocks the companion alone; the main window can start a turn during that shutdown.
    if (shutting_down && owner == Owner::desktop_companion)
        return std::unexpected(companion_shutting_down);
    if (!valid_turn_id(turn_id)) return std::unexpected(invalid_turn_id);
    // Idle and Completed both pass these two checks, so a finished turn needs no reset before the
    // next one.
    if (as<Lease>(record_)) return std::unexpected(already_active);
    if (as<Uncertain>(record_)) return std::unexpected(uncertain_needs_owner);
    auto change = ORVEL_TRY(
        store(Lease{std::string(turn_id), std::move(lease_id), base_revision, owner, now}, false));
    // Taken after store, so the caller's status already holds the new generation and its lease
    // identifier.
    return MachineOutcome{status_for(owner), change};
}

std::expected<MachineOutcome, PresenceTurnError> PresenceTurnMachine::heartbeat(
    Owner owner, std::string_view lease_id, Instant now) {
    ORVEL_TRY(owned_active(record_, owner, lease_id));
    // The check hands out a pointer to const, so the lease is fetched again for writing. The get
    // cannot throw, as the check has just found a Lease.
    auto& stored = std::get<Lease>(record_);
    // Moves forward only; a heartbeat that waited long for the lock must not shorten the lease.
    if (now > stored.last_heartbeat) stored.last_heartbeat = now;
    // No change is reported, so a heartbeat neither raises the generation nor causes an event.
    return MachineOutcome{status_for(owner), std::nullopt};
}

std::expected<MachineOutcome, PresenceTurnError> PresenceTurnMachine::complete(
    Owner owner, std::string_view lease_id, std::uint64_t reconciled_revision) {
    const auto lease = ORVEL_TRY(owned_active(record_, owner, lease_id));
    // An equal revision is accepted: with base 7, a value of 7 completes the turn and 6 is
    // refused, leaving the lease active.
    if (reconciled_revision < lease->base_revision) return std::unexpected(revision_before_base);
    // The completed record drops the lease identifier, so repeating the call answers
    // no_active_turn.
    Completed next{lease->turn_id, lease->base_revision, reconciled_revision, owner};
    auto change = ORVEL_TRY(store(std::move(next), true));
    return MachineOutcome{status_for(owner), change};
}

std::expected<MachineOutcome, PresenceTurnError> PresenceTurnMachine::mark_uncertain(
    Owner owner, std::string_view lease_id, PresenceTurnUncertainReason reason) {
    const auto lease = ORVEL_TRY(owned_active(record_, owner, lease_id));
    Uncertain next{lease->turn_id, lease->lease_id, lease->base_revision, owner, reason};
    // The history is not announced as changed yet; that follows when recover completes the turn.
    auto change = ORVEL_TRY(store(std::move(next), false));
    return MachineOutcome{status_for(owner), change};
}

std::expected<MachineOutcome, PresenceTurnError> PresenceTurnMachine::recover(
    Owner owner, std::string_view lease_id, std::uint64_t observed_revision) {
    // An active lease is refused here too, since this path is only for a turn already in doubt.
    // Owner and identifier are then checked as for a lease.
    const Uncertain* uncertain = as<Uncertain>(record_);
    if (!uncertain) return std::unexpected(no_uncertain_turn);
    if (uncertain->owner != owner) return std::unexpected(lease_not_valid);
    if (!lease_ids_equal(uncertain->lease_id, lease_id)) return std::unexpected(lease_not_valid);
    if (observed_revision < uncertain->base_revision) return std::unexpected(revision_before_base);
    Completed next{uncertain->turn_id, uncertain->base_revision, observed_revision, owner};
    auto change = ORVEL_TRY(store(std::move(next), true));
    return MachineOutcome{status_for(owner), change};
}

std::expected<std::optional<Change>, PresenceTurnError>
PresenceTurnMachine::mark_lifecycle_uncertain(Owner owner, PresenceTurnUncertainReason reason) {
    const Lease* lease = as<Lease>(record_);
    // Idle, completed and already uncertain records stay untouched, so the first reason for doubt
    // is kept. No identifier is asked for, since the call comes from a window's lifecycle; the
    // owner must still match.
    if (!lease || lease->owner != owner) return std::nullopt;
    Uncertain next{lease->turn_id, lease->lease_id, lease->base_revision, owner, reason};
    auto change = ORVEL_TRY(store(std::move(next), false));
    return change;
}

}  // namespace orvel::presence_turn
