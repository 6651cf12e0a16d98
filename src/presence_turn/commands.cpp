// The seven commands as the dispatcher runs them: the binder has read the arguments, the access
// table has admitted the window; each command checks the caller's label once more itself.
#include "orvel/command_dispatcher/command_dispatcher.hpp"
#include "orvel/presence_turn/presence_turn.hpp"

namespace orvel::presence_turn {
namespace {

namespace cd = command_dispatcher;

// What one call works with. Either pointer may be empty, and the handlers answer that with the
// unavailable error when they need it.
struct Context {
    std::shared_ptr<PresenceTurnController> controller;
    std::shared_ptr<Effects> effects;
};
using ContextLookup = std::function<Context(const cd::Invocation&)>;

// Only the message text goes into the outcome; the enum value does not.
cd::Outcome failure(PresenceTurnError error) {
    return std::unexpected(cd::ErrorValue(std::string(message(error))));
}

cd::Outcome answer(const PresenceTurnController::Result& result) {
    if (!result) return failure(result.error());
    return to_json(*result);
}

using Body = std::function<PresenceTurnController::Result(PresenceTurnController&, Effects&,
                                                          const cd::Invocation&)>;

// Registers one handler per command name. Each handler holds its own copy of the lookup, because
// the reference given here need not outlive this function while the handlers run later.
void wire(cd::Operations& operations, const ContextLookup& lookup) {
    // The binder has found the controller registered; a lookup that still misses answers the
    // unavailable state rather than pretending success.
    auto with_controller = [&lookup](Body body) {
        // The shared path of the six controller commands: look up, check both pointers, run the
        // body, then turn its result into JSON or an error message.
        return [lookup, body](const cd::Invocation& inv) -> cd::Outcome {
            // Looked up on each call, so no handler keeps a controller from an earlier one; the
            // local copy holds both objects alive until the body returns.
            auto context = lookup(inv);
            if (!context.controller || !context.effects)
                return failure(PresenceTurnError::state_unavailable);
            return answer(body(*context.controller, *context.effects, inv));
        };
    };
    operations.wire("presence_turn_acquire",
                    with_controller([](auto& c, auto& e, const cd::Invocation& inv) {
                        // Here and in the other commands the label comes from the caller record
                        // and not from the arguments, so an argument cannot name another window.
                        return c.acquire(e, inv.caller.window_label, inv.args.text("turnId"),
                                         inv.args.number("baseRevision"));
                    }));
    operations.wire("presence_turn_heartbeat",
                    with_controller([](auto& c, auto& e, const cd::Invocation& inv) {
                        return c.heartbeat(e, inv.caller.window_label, inv.args.text("leaseId"));
                    }));
    operations.wire("presence_turn_complete",
                    with_controller([](auto& c, auto& e, const cd::Invocation& inv) {
                        // Names a lease where `acquire` names a turn; `heartbeat`,
                        // `mark_uncertain` and `recover` do the same, while `status` reads no
                        // argument at all.
                        return c.complete(e, inv.caller.window_label, inv.args.text("leaseId"),
                                          inv.args.number("reconciledRevision"));
                    }));
    operations.wire("presence_turn_mark_uncertain",
                    with_controller([](auto& c, auto& e, const cd::Invocation& inv) {
                        return c.mark_uncertain(e, inv.caller.window_label,
                                                inv.args.text("leaseId"), inv.args.text("reason"));
                    }));
    operations.wire("presence_turn_recover",
                    with_controller([](auto& c, auto& e, const cd::Invocation& inv) {
                        return c.recover(e, inv.caller.window_label, inv.args.text("leaseId"),
                                         inv.args.number("observedRevision"));
                    }));
    operations.wire("presence_turn_status",
                    with_controller([](auto& c, auto& e, const cd::Invocation& inv) {
                        return c.status(e, inv.caller.window_label);
                    }));
    // Binds no controller: it only tells both windows.
    operations.wire("presence_history_invalidate",
                    [lookup](const cd::Invocation& inv) -> cd::Outcome {
                        // Takes the effects alone, so it still runs where the lookup finds no
                        // controller.
                        auto effects = lookup(inv).effects;
                        if (!effects) return failure(PresenceTurnError::state_unavailable);
                        auto r = history_invalidate(*effects, inv.caller.window_label);
                        if (!r) return failure(r.error());
                        // There is nothing to report, so success answers null.
                        return nullptr;
                    });
}

}  // namespace

// Asks `controller` again on every invocation, so its answer may change between calls; the effects
// are fixed here and shared by all the commands.
void wire_commands(cd::Operations& operations, ControllerLookup controller,
                   std::shared_ptr<Effects> effects) {
    wire(operations, [controller, effects](const cd::Invocation&) {
        return Context{controller(), effects};
    });
}

void wire_commands(cd::Operations& operations) {
    wire(operations, [](const cd::Invocation& inv) {
        // An invocation without an app gives an empty context, which every command answers as
        // unavailable.
        if (!inv.app) return Context{};
        return Context{inv.app->state<PresenceTurnController>(), shell_effects(*inv.app)};
    });
}

}  // namespace orvel::presence_turn
