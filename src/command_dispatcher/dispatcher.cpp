/*
 * Carries one web view call from the shell to its operation and back. The handler made by
 * command_handler turns the shell's invocation into a Call, command_dispatcher looks up the table
 * row and the wired operation, and run binds the arguments, executes the operation and sends the
 * answer, either directly or inside a task. Lookups come before any move, so a refused call is
 * still whole. Text arguments live in Arguments, which wipes them when it is destroyed at the end
 * of run.
 */
#include <cstdio>
#include <exception>

#include "orvel/command_dispatcher/command_dispatcher.hpp"
#include "orvel/common/secret.hpp"

namespace orvel::command_dispatcher {
namespace {

using nlohmann::json;

// A missing key and a value of another kind both give nullptr, so the accessors built on this
// cannot tell them apart. The transparent comparator lets a string_view search the map without
// building a std::string.
template <typename T>
const T* bound(const std::map<std::string, BoundValue, std::less<>>& values, std::string_view key) {
    auto it = values.find(key);
    return it == values.end() ? nullptr : std::get_if<T>(&it->second);
}

// Payloads may carry passphrases; nothing of them outlives the call.
void wipe_strings(json& value) {
    if (value.is_string()) {
        // get_ref reaches the buffer the JSON value itself owns; get would return a copy and leave
        // the original text in place.
        auto& s = value.get_ref<std::string&>();
        secure_wipe(s.data(), s.size());
    } else if (value.is_structured()) {
        for (auto& item : value) wipe_strings(item);
    }
}

void run(const Command& command, Call& call, const Operation& operation,
         const Environment& environment) {
    Answer answer{false, nullptr};
    using ordered = nlohmann::ordered_json;
    // Binding must come before the wipe below, or the operation would receive wiped texts.
    auto args = bind_arguments(command, call.payload,
                               [&](StateType type) { return environment.has_state(type); });
    // The bound arguments hold their own copies; a passphrase must not wait in the payload while
    // the command runs (a dialog may stay open for minutes).
    if (auto* payload = std::get_if<json>(&call.payload)) wipe_strings(*payload);
    if (!args) {
        answer = {false, ordered(args.error())};
    } else {
        try {
            // The Invocation only refers to the call and the bound arguments, so an operation must
            // not keep it, or references from it, beyond its return.
            answer = serialise(operation(
                Invocation{command, call.caller, *args, call.app ? &*call.app : nullptr}));
        } catch (const std::exception&) {
            // A command never throws by design; keep the loop alive and fail the call.
            std::fprintf(stderr, "[orvel] Befehl %.*s ist unerwartet abgebrochen.\n",
                         static_cast<int>(command.name.size()), command.name.data());
            answer = {false, ordered("command `" + std::string(command.name) + "` failed")};
        }
    }
    // Calling an empty move_only_function is undefined, hence the test.
    if (call.answer) call.answer(std::move(answer));
}

}  // namespace

Arguments::~Arguments() {
    for (auto& [key, value] : values_)
        if (auto* s = std::get_if<std::string>(&value)) secure_wipe(s->data(), s->size());
}

void Arguments::set(std::string_view key, BoundValue value) {
    values_.insert_or_assign(std::string(key), std::move(value));
}
// The key stays bound: afterwards contains is still true, text gives "" and optional_text an empty
// string, not nullopt. Wiping precedes clear, which sets the size to 0 and would leave nothing to
// wipe.
void Arguments::wipe(std::string_view key) {
    auto it = values_.find(key);
    if (it == values_.end()) return;
    if (auto* s = std::get_if<std::string>(&it->second)) {
        secure_wipe(s->data(), s->size());
        s->clear();
    }
}
bool Arguments::contains(std::string_view key) const {
    return values_.contains(key);
}

const std::string& Arguments::text(std::string_view key) const {
    static const std::string empty;
    auto* v = bound<std::string>(values_, key);
    return v ? *v : empty;
}
bool Arguments::boolean(std::string_view key) const {
    auto* v = bound<bool>(values_, key);
    return v && *v;
}
// A 0 may be a real value or an absent one; contains tells whether the key was bound.
std::uint64_t Arguments::number(std::string_view key) const {
    auto* v = bound<std::uint64_t>(values_, key);
    return v ? *v : 0;
}
// Returns a copy, which the wiping in Arguments no longer reaches.
std::optional<std::string> Arguments::optional_text(std::string_view key) const {
    auto* v = bound<std::string>(values_, key);
    return v ? std::optional(*v) : std::nullopt;
}
std::optional<json> Arguments::optional_json(std::string_view key) const {
    auto* v = bound<json>(values_, key);
    return v ? std::optional(*v) : std::nullopt;
}
const TrayLabelSnapshot& Arguments::tray_labels(std::string_view key) const {
    static const TrayLabelSnapshot empty;
    auto* v = bound<TrayLabelSnapshot>(values_, key);
    return v ? *v : empty;
}
std::optional<ProviderSettingsTarget> Arguments::settings_target(std::string_view key) const {
    auto* v = bound<ProviderSettingsTarget>(values_, key);
    return v ? std::optional(*v) : std::nullopt;
}

// Refuses an empty operation as well as an unknown name. Wiring a name again replaces its earlier
// operation.
bool Operations::wire(std::string_view name, Operation operation) {
    const Command* command = find_command(name);
    if (!command || !operation) return false;
    operations_.insert_or_assign(std::string(command->name), std::move(operation));
    return true;
}

const Operation* Operations::find(std::string_view name) const {
    auto it = operations_.find(name);
    return it == operations_.end() ? nullptr : &it->second;
}

// The held error type picks the form: a string becomes a JSON string, an UlkoError an object with
// code, message and retryable in that order.
Answer serialise(const Outcome& outcome) {
    if (outcome) return {true, *outcome};
    using ordered = nlohmann::ordered_json;
    if (auto* text = std::get_if<std::string>(&outcome.error())) return {false, ordered(*text)};
    const auto& ulko = std::get<UlkoError>(outcome.error());
    return {false,
            ordered{{"code", ulko.code}, {"message", ulko.message}, {"retryable", ulko.retryable}}};
}

bool command_dispatcher(Call& call, const Operations& operations,
                        std::shared_ptr<Environment> environment) {
    const Command* command = find_command(call.command);
    if (!command) return false;
    const Operation* operation = operations.find(command->name);
    if (!operation) return false;
    if (command->mode == Mode::task) {
        // The task owns the whole call from here on; the dispatcher keeps no handle to it.
        auto& runtime = *environment;
        // The task may start after this function has returned, so it owns the call, a copy of the
        // operation and a share of the environment. Only the row stays a pointer, as the table is
        // static.
        runtime.spawn_task([command, owned = std::move(call), op = *operation,
                            environment]() mutable { run(*command, owned, op, *environment); });
        return true;
    }
    run(*command, call, *operation, *environment);
    return true;
}

void StateChecks::set(StateType type, Check check) {
    checks_.insert_or_assign(type, std::move(check));
}

bool StateChecks::has(StateType type, const shell::AppHandle& app) const {
    auto it = checks_.find(type);
    return it != checks_.end() && it->second(app);
}

namespace {

// Holds its own application handle and a share of the checks, so a task can use it after the
// shell's invocation is gone.
class ShellEnvironment final : public Environment {
public:
    ShellEnvironment(shell::AppHandle app, std::shared_ptr<const StateChecks> states)
        : app_(std::move(app)), states_(std::move(states)) {}
    bool has_state(StateType type) const override { return states_->has(type, app_); }
    void spawn_task(std::move_only_function<void()> task) override {
        app_.spawn_task(std::move(task));
    }

private:
    shell::AppHandle app_;
    std::shared_ptr<const StateChecks> states_;
};

}  // namespace

shell::CommandHandler command_handler(std::shared_ptr<const Operations> operations,
                                      std::shared_ptr<const StateChecks> states) {
    return [operations, states](shell::Invocation& inv) -> bool {
        // Decide before touching the invocation: a name we do not handle goes back untouched.
        const Command* command = find_command(inv.command);
        if (!command || !operations->find(command->name)) return false;
        Payload payload = inv.payload.is_raw() ? Payload(RawPayload{std::move(*inv.payload.raw)})
                                               : Payload(std::move(inv.payload.json));
        Call call{std::move(inv.command), std::move(payload),
                  Caller{inv.caller.window_label, inv.caller.webview_label, inv.caller.url},
                  [responder = std::move(inv.responder)](Answer answer) mutable {
                      shell::Json value(std::move(answer.value));
                      if (answer.ok) {
                          responder.resolve(std::move(value));
                      } else {
                          responder.reject(std::move(value));
                      }
                  },
                  inv.app};
        // The invocation has been moved from by now, so a false here would hand back an empty one.
        // The same two lookups succeeded above, and they give the same result as long as the
        // operations stay unchanged.
        return command_dispatcher(call, *operations,
                                  std::make_shared<ShellEnvironment>(inv.app, states));
    };
}

}  // namespace orvel::command_dispatcher
