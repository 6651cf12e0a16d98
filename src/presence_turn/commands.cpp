// The seven commands as the dispatcher runs them: the binder has read the arguments, the access
// table has admitted the window; each command checks the caller's label once more itself.
#include "orvel/command_dispatcher.hpp"
#include "orvel/presence_turn.hpp"

namespace orvel::presence_turn {
namespace {

namespace cd = command_dispatcher;

cd::Outcome answer(const PresenceTurnController::Result& result) {
    if (!result) return std::unexpected(cd::ErrorValue(std::string(message(result.error()))));
    return to_json(*result);
}

}  // namespace

void wire_commands(cd::Operations& operations, ControllerLookup controller,
                   std::shared_ptr<Effects> effects) {
    // The dispatcher binds the controller's presence first; a lookup that still misses answers
    // the unavailable state rather than pretending success.
    auto with_controller = [controller, effects](auto body) {
        return [controller, effects, body](const cd::Invocation& inv) -> cd::Outcome {
            auto c = controller();
            if (!c)
                return std::unexpected(
                    cd::ErrorValue(std::string(message(PresenceTurnError::state_unavailable))));
            return answer(body(*c, *effects, inv));
        };
    };
    operations.wire(
        "presence_turn_acquire",
        with_controller([](PresenceTurnController& c, Effects& e, const cd::Invocation& inv) {
            return c.acquire(e, inv.caller.window_label, inv.args.text("turnId"),
                             inv.args.number("baseRevision"));
        }));
    operations.wire(
        "presence_turn_heartbeat",
        with_controller([](PresenceTurnController& c, Effects& e, const cd::Invocation& inv) {
            return c.heartbeat(e, inv.caller.window_label, inv.args.text("leaseId"));
        }));
    operations.wire(
        "presence_turn_complete",
        with_controller([](PresenceTurnController& c, Effects& e, const cd::Invocation& inv) {
            return c.complete(e, inv.caller.window_label, inv.args.text("leaseId"),
                              inv.args.number("reconciledRevision"));
        }));
    operations.wire(
        "presence_turn_mark_uncertain",
        with_controller([](PresenceTurnController& c, Effects& e, const cd::Invocation& inv) {
            return c.mark_uncertain(e, inv.caller.window_label, inv.args.text("leaseId"),
                                    inv.args.text("reason"));
        }));
    operations.wire(
        "presence_turn_recover",
        with_controller([](PresenceTurnController& c, Effects& e, const cd::Invocation& inv) {
            return c.recover(e, inv.caller.window_label, inv.args.text("leaseId"),
                             inv.args.number("observedRevision"));
        }));
    operations.wire(
        "presence_turn_status",
        with_controller([](PresenceTurnController& c, Effects& e, const cd::Invocation& inv) {
            return c.status(e, inv.caller.window_label);
        }));
    operations.wire("presence_history_invalidate",
                    [effects](const cd::Invocation& inv) -> cd::Outcome {
                        auto r = history_invalidate(*effects, inv.caller.window_label);
                        if (!r)
                            return std::unexpected(cd::ErrorValue(std::string(message(r.error()))));
                        return nullptr;
                    });
}

}  // namespace orvel::presence_turn
