#pragma once
// The one handler for application commands called from the two web views: the table of the 46
// commands, the binder of their arguments, the task dispatch and the answer's serialisation.
// The dispatcher checks no caller and holds no state; the access authority (orvel::config) has
// admitted the call before it arrives, and each command checks its caller itself.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvel/shell/shell.hpp"

namespace orvel::command_dispatcher {

// ---- The command table -------------------------------------------------------------------------

enum class Mode { sync, task };

enum class ArgKind {
    text,
    boolean,
    u8,
    u32,
    u64,
    optional_text,
    optional_json,
    tray_labels,               // TrayLabelSnapshot, required
    optional_settings_target,  // ProviderSettingsTarget, optional
};

// The managed states that commands bind by type.
enum class StateType {
    AppLockController,
    DesktopCompanionController,
    PresenceTurnController,
    SidecarState,
    CompanionImportState,
    CaptureRuntime,
    OrvelTrayMenu,
};

enum class ArgSource { app, window, state, json };

struct Argument {
    ArgSource source;
    std::string_view key;
    ArgKind kind = ArgKind::text;               // json arguments only
    StateType state = StateType::SidecarState;  // state arguments only
};

enum class ErrorStyle { text, ulko_error };

struct Command {
    std::string_view name;
    Mode mode;
    std::span<const Argument> arguments;  // in binding order
    ErrorStyle errors;
};

// All 46 commands, in the table's order.
std::span<const Command> command_table();
// Exact, case-sensitive lookup; nullptr for any other name.
const Command* find_command(std::string_view name);

// ---- Calls -------------------------------------------------------------------------------------

// The records that two arguments are read into.
struct TrayLabelSnapshot {
    std::string show, record_start, record_stop, desktop_mode_off, desktop_mode_when_hidden,
        desktop_mode_always, quit;
};
struct ProviderSettingsTarget {
    std::string section, models_tab;
    std::optional<std::string> connection_id, role, focus;
};

struct RawPayload {
    std::vector<std::uint8_t> bytes;
};
using Payload = std::variant<nlohmann::json, RawPayload>;

// The calling web view as the shell reports it.
struct Caller {
    std::string window_label;
    std::string webview_label;
    std::string page_url;
};

// The error record of the Ulko commands.
struct UlkoError {
    std::string code;
    std::string message;
    bool retryable = false;
};
using ErrorValue = std::variant<std::string, UlkoError>;
// A success value is the JSON the command answers (null for nothing or an absent result);
// records keep their keys in the order the command wrote them.
using Outcome = std::expected<nlohmann::ordered_json, ErrorValue>;

// What goes back over the answer channel.
struct Answer {
    bool ok;
    nlohmann::ordered_json value;
};
using AnswerChannel = std::move_only_function<void(Answer)>;

struct Call {
    std::string command;
    Payload payload;
    Caller caller;
    AnswerChannel answer;                 // used exactly once by whoever handles the call
    std::optional<shell::AppHandle> app;  // the application; none in tests without a shell
};

// ---- Bound arguments ---------------------------------------------------------------------------

using BoundValue = std::variant<std::monostate, std::string, bool, std::uint64_t, nlohmann::json,
                                TrayLabelSnapshot, ProviderSettingsTarget>;

class Arguments {
public:
    Arguments() = default;
    ~Arguments();  // wipes bound texts: some are passphrases
    Arguments(Arguments&&) = default;
    Arguments& operator=(Arguments&&) = default;
    Arguments(const Arguments&) = delete;
    Arguments& operator=(const Arguments&) = delete;

    void set(std::string_view key, BoundValue value);
    bool contains(std::string_view key) const;
    // Accessors for keys the command table guarantees; a wrong key or kind is a programming error
    // and yields the empty value of the requested type.
    const std::string& text(std::string_view key) const;
    bool boolean(std::string_view key) const;
    std::uint64_t number(std::string_view key) const;
    std::optional<std::string> optional_text(std::string_view key) const;
    std::optional<nlohmann::json> optional_json(std::string_view key) const;
    const TrayLabelSnapshot& tray_labels(std::string_view key) const;
    std::optional<ProviderSettingsTarget> settings_target(std::string_view key) const;
    // Wipes and empties a bound text once the command has taken it into a buffer of its own.
    void wipe(std::string_view key);

private:
    std::map<std::string, BoundValue, std::less<>> values_;
};

// ---- Binding and answering ---------------------------------------------------------------------

using StatePresence = std::function<bool(StateType)>;

// Binds in table order and stops at the first argument that cannot be bound, with its error text.
std::expected<Arguments, std::string> bind_arguments(const Command& command, const Payload& payload,
                                                     const StatePresence& has_state);

Answer serialise(const Outcome& outcome);

// Error texts of the bridge that name the command (and key).
std::string not_found_error(std::string_view command);
std::string missing_key_error(std::string_view command, std::string_view key);
std::string invalid_argument_error(std::string_view command, std::string_view key,
                                   std::string_view description);
std::string raw_payload_error(std::string_view command, std::string_view key);
std::string missing_state_error(std::string_view command, std::string_view key);

// ---- Dispatch ----------------------------------------------------------------------------------

struct Invocation {
    const Command& command;
    const Caller& caller;
    Arguments& args;                        // commands holding secrets wipe what they took
    const shell::AppHandle* app = nullptr;  // the implicit `app`; null without a shell
};
using Operation = std::function<Outcome(const Invocation&)>;

// The operations that carry the commands out, wired by the subsystems that implement them.
// A command without an operation is not handled, so its calls fail with the not-found error.
class Operations {
public:
    // False for a name that is not in the command table.
    bool wire(std::string_view name, Operation operation);
    const Operation* find(std::string_view name) const;

private:
    std::map<std::string, Operation, std::less<>> operations_;
};

// What the dispatcher needs of the shell.
class Environment {
public:
    virtual ~Environment() = default;
    virtual bool has_state(StateType type) const = 0;
    virtual void spawn_task(std::move_only_function<void()> task) = 0;
};

// Handles one admitted call: true when it answered the call or handed it to a task, false when
// the name is unknown or unwired (then `call` is untouched and the shell answers not-found).
// A task keeps the environment alive until it has answered.
bool command_dispatcher(Call& call, const Operations& operations,
                        std::shared_ptr<Environment> environment);

// ---- On the shell ------------------------------------------------------------------------------

// How to tell whether a managed state is registered, per state type; filled in by the subsystems
// that wire the commands binding that state. A type without a check counts as not registered.
class StateChecks {
public:
    using Check = std::function<bool(const shell::AppHandle&)>;
    template <class T>
    void add(StateType type) {
        set(type, [](const shell::AppHandle& app) { return app.has_state<T>(); });
    }
    void set(StateType type, Check check);
    bool has(StateType type, const shell::AppHandle& app) const;

private:
    std::map<StateType, Check> checks_;
};

// The shell's command handler (shell::Builder::invoke_handler). Wire the operations and state
// checks before the application is built; both are read-only afterwards.
shell::CommandHandler command_handler(std::shared_ptr<const Operations> operations,
                                      std::shared_ptr<const StateChecks> states);

}  // namespace orvel::command_dispatcher
