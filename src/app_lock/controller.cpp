/*
 * Keeps the enabled and locked state of the app lock and answers the commands that read or change
 * it. A wired command fetches the controller from the app handle; the controller checks the
 * calling window, takes the state through Guard and answers a status that becomes JSON. One mutex
 * covers the real state and stays held while unlock or configure prompts; a second covers a
 * published copy, which can be read without waiting for the prompt. Guard refreshes that copy on
 * release, so a change is visible there only once the command lets go of the state.
 */
#include <utility>

#include "orvel/app_lock/app_lock.hpp"
#include "orvel/common/strict_json.hpp"
#include "orvel/common/try.hpp"

namespace orvel::app_lock {

namespace cd = command_dispatcher;

namespace {

// This window may call all four commands; the companion window may only read the status.
constexpr std::string_view kMain = "main";
constexpr std::string_view kCompanion = "desktop-companion";

}  // namespace

nlohmann::ordered_json AppLockStatus::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["supported"] = supported;
    out["enabled"] = enabled;
    out["locked"] = locked;
    out["autoLockMinutes"] = auto_lock_minutes;
    return out;
}

// Both the configure command and stored settings are checked here, so 10 is refused from either
// side. The small upper bound also makes the later casts to int lossless.
bool valid_minutes(std::uint64_t minutes) {
    return minutes == 0 || minutes == 1 || minutes == 5 || minutes == 15;
}

std::expected<std::string, std::string> validated_locale(std::string_view locale) {
    if (locale == "de" || locale == "en") return std::string(locale);
    return std::unexpected("app_lock_invalid_locale");
}

std::expected<std::string, std::string> reason_text(std::string_view locale) {
    static const std::string de = "geschützte Inhalte in dieser App öffnen";
    static const std::string en = "open protected content in this app";
    if (locale == "de") return de;
    if (locale == "en") return en;
    return std::unexpected("app_lock_invalid_locale");
}

// The version is written as 1 whatever settings.version holds, matching the one version
// settings_from_storage accepts. Enabled with 5 minutes gives
// {"version":1,"enabled":true,"autoLockMinutes":5}.
std::string settings_to_storage(const AppLockSettings& settings) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["version"] = 1;
    out["enabled"] = settings.enabled;
    out["autoLockMinutes"] = settings.auto_lock_minutes;
    return out.dump();
}

// All three keys must be present with the right type; there are no defaults for a partial object.
// An autoLockMinutes of 10 therefore fails the whole load, and a controller built from that result
// starts locked.
Loaded settings_from_storage(std::string_view text) {
    const std::unexpected<std::string> invalid("app_lock_storage_invalid");
    const auto read = orvel::json::parse_strict(text);
    if (!read || !read->is_object()) return invalid;
    const nlohmann::json& parsed = *read;
    const auto version = parsed.find("version");
    const auto enabled = parsed.find("enabled");
    const auto minutes = parsed.find("autoLockMinutes");
    if (version == parsed.end() || enabled == parsed.end() || minutes == parsed.end())
        return invalid;
    // The type is tested before get, which would otherwise convert: a value held as 1.0 or -1 is
    // not an unsigned number and is refused.
    if (!version->is_number_unsigned() || version->get<std::uint64_t>() != 1) return invalid;
    if (!enabled->is_boolean()) return invalid;
    if (!minutes->is_number_unsigned() || !valid_minutes(minutes->get<std::uint64_t>()))
        return invalid;
    return AppLockSettings{1, enabled->get<bool>(),
                           static_cast<int>(minutes->get<std::uint64_t>())};
}

Done emit_status(const shell::AppHandle& app, const AppLockStatus& status) {
    if (!app.emit(std::string(kStatusEvent), status.to_json()))
        return std::unexpected("app_lock_unavailable");
    return {};
}

// ---- the state -------------------------------------------------------------------------------

// Holds the state mutex and remembers the holding thread, so that a command reaching the same
// thread through the prompt's nested loop is refused instead of deadlocking.
class AppLockController::Guard {
public:
    // The mutex is taken in the initializer list, before the holder is stored, so holder_ is
    // written only by the thread that owns the mutex.
    explicit Guard(AppLockController& owner) : owner_(&owner), lock_(owner.mutex_) {
        owner.holder_.store(std::this_thread::get_id());
    }
    // The source loses its owner, so its destructor publishes and unlocks nothing. state() relies
    // on this to hand the guard to its caller.
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() { release(); }
    void release() {
        // The order matters. Publishing reads settings_ and locked_ and so needs the mutex, and
        // the holder is cleared before unlocking because a later store could erase the id of the
        // next thread to get in. A second release, such as the destructor after an explicit one,
        // does nothing.
        if (owner_ != nullptr && lock_.owns_lock()) {
            owner_->publish_locked();
            owner_->holder_.store(std::thread::id{});
            lock_.unlock();
        }
        owner_ = nullptr;
    }

private:
    AppLockController* owner_;
    std::unique_lock<std::mutex> lock_;
};

// The members are initialized in the order they are declared, so settings_ is ready when locked_
// and the published copies are derived from it. The argument has been moved from by then, which is
// why starts_locked is given settings_.
AppLockController::AppLockController(bool is_supported, Loaded loaded, Platform platform)
    : platform_(std::move(platform)),
      supported_(is_supported),
      settings_(std::move(loaded)),
      locked_(starts_locked(settings_)),
      published_(settings_),
      published_locked_(locked_) {}

// Only the thread that already holds the state is refused. Another thread blocks in the Guard
// constructor until the holder is done, even if that means waiting for a prompt.
std::expected<AppLockController::Guard, std::string> AppLockController::state() {
    if (holder_.load() == std::this_thread::get_id())
        return std::unexpected("app_lock_unavailable");
    return Guard(*this);
}

// Call this with the state held; it reads settings_ and locked_ without locking.
AppLockStatus AppLockController::status_locked() const {
    AppLockStatus out;
    out.supported = supported_;
    out.locked = locked_;
    if (settings_) {
        out.enabled = settings_->enabled;
        out.auto_lock_minutes = settings_->auto_lock_minutes;
    }
    return out;
}

// Runs with the state mutex held and takes the published mutex second. Keep that order: taking the
// state while holding published_mutex_ could deadlock.
void AppLockController::publish_locked() {
    std::lock_guard held(published_mutex_);
    published_ = settings_;
    published_locked_ = locked_;
}

// Reads the published copy, so it does not wait for a prompt. While unlock is asking for the
// password, this still answers true.
bool AppLockController::is_locked() {
    std::lock_guard held(published_mutex_);
    return published_locked_;
}

// ---- the commands ----------------------------------------------------------------------------

std::expected<AppLockStatus, std::string> AppLockController::status(std::string_view window) {
    if (window != kMain && window != kCompanion) return std::unexpected("app_lock_invalid_caller");
    auto guard = state();
    if (!guard) {
        // A read while this thread's prompt holds the state: the status as it was before.
        std::lock_guard held(published_mutex_);
        if (!published_) return std::unexpected(published_.error());
        return AppLockStatus{supported_, published_->enabled, published_locked_,
                             published_->auto_lock_minutes};
    }
    // Settings that failed to load are tried again here and in no other command, so lock, unlock
    // and configure keep answering the stored error until a status call succeeds. The lock follows
    // the new result: still unreadable or enabled means locked, disabled means unlocked.
    if (!settings_) {
        settings_ = platform_.load_settings();
        locked_ = !settings_ || settings_->enabled;
        if (!settings_) return std::unexpected(settings_.error());
    }
    return status_locked();
}

std::expected<AppLockStatus, std::string> AppLockController::lock(const shell::AppHandle* app,
                                                                  std::string_view window) {
    if (window != kMain) return std::unexpected("app_lock_invalid_caller");
    auto guard = ORVEL_TRY(state());
    if (!settings_) return std::unexpected(settings_.error());
    // With the lock turned off the call still succeeds and answers the unchanged status.
    if (settings_->enabled) locked_ = true;
    const AppLockStatus out = status_locked();
    // Releasing first publishes the new value and lets the event go out without the state mutex.
    // The change stays in effect even if the emit then fails.
    guard.release();
    if (app != nullptr) {
        ORVEL_TRY(emit_status(*app, out));
    }
    return out;
}

std::expected<AppLockStatus, std::string> AppLockController::unlock(const shell::AppHandle* app,
                                                                    std::string_view window,
                                                                    std::string_view locale) {
    if (window != kMain) return std::unexpected("app_lock_invalid_caller");
    auto guard = ORVEL_TRY(state());
    if (!settings_) return std::unexpected(settings_.error());
    if (!settings_->enabled) return std::unexpected("app_lock_not_enabled");
    // Already unlocked: the status is answered without a prompt or an event.
    if (!locked_) return status_locked();
    if (!supported_) return std::unexpected("app_lock_unavailable");
    const auto valid = ORVEL_TRY(validated_locale(locale));
    // The state stays held through the prompt: backup and restore tasks wait for the answer.
    ORVEL_TRY(platform_.authenticate(valid));
    // Reached only after the password was accepted; a refusal returns above and leaves the app
    // locked.
    locked_ = false;
    const AppLockStatus out = status_locked();
    guard.release();
    if (app != nullptr) {
        ORVEL_TRY(emit_status(*app, out));
    }
    return out;
}

std::expected<AppLockStatus, std::string> AppLockController::configure(
    const shell::AppHandle* app, std::string_view window, bool enabled,
    std::uint64_t auto_lock_minutes, std::string_view locale) {
    if (window != kMain) return std::unexpected("app_lock_invalid_caller");
    // Checked before the state is taken, so a bad number never brings up the prompt.
    if (!valid_minutes(auto_lock_minutes)) return std::unexpected("app_lock_invalid_timeout");
    auto guard = ORVEL_TRY(state());
    if (!settings_) return std::unexpected(settings_.error());
    if (!supported_) return std::unexpected("app_lock_unavailable");
    const auto valid = ORVEL_TRY(validated_locale(locale));
    // The owner is asked for every change, including turning the lock off or altering only the
    // minutes.
    ORVEL_TRY(platform_.authenticate(valid));
    const AppLockSettings next{1, enabled, static_cast<int>(auto_lock_minutes)};
    // Saved before memory changes, so a failed save leaves settings_ and locked_ as they were.
    // After a successful call with enabled and 15 minutes, the answer is enabled, unlocked, 15:
    // the password just given also unlocks the app.
    ORVEL_TRY(platform_.save_settings(next));
    settings_ = next;
    locked_ = false;
    const AppLockStatus out = status_locked();
    guard.release();
    if (app != nullptr) {
        ORVEL_TRY(emit_status(*app, out));
    }
    return out;
}

// The guard is dropped on return, so success describes the moment of the check and does not keep
// the app unlocked afterwards.
Done AppLockController::require_unlocked() {
    auto guard = ORVEL_TRY(state());
    if (!settings_) return std::unexpected(settings_.error());
    if (locked_) return std::unexpected("app_locked");
    return {};
}

Done AppLockController::authenticate_for_restore(std::string_view locale) {
    if (auto open = require_unlocked(); !open) return open;
    const auto valid = ORVEL_TRY(validated_locale(locale));
    if (!supported_) return std::unexpected("app_lock_unavailable");
    if (auto passed = platform_.authenticate(valid); !passed) return passed;
    // The state was free during the prompt, so the main window may have locked the app meanwhile;
    // the first check no longer counts.
    return require_unlocked();
}

// ---- wiring ----------------------------------------------------------------------------------

namespace {

using Body = std::function<std::expected<AppLockStatus, std::string>(AppLockController&,
                                                                     const cd::Invocation&)>;

// Adapts a controller call to the dispatcher. A missing app handle or controller gives the same
// code as an unavailable lock, and a body's error code is passed on unchanged.
cd::Operation with_controller(Body body) {
    return [body = std::move(body)](const cd::Invocation& call) -> cd::Outcome {
        if (call.app == nullptr)
            return std::unexpected(cd::ErrorValue(std::string("app_lock_unavailable")));
        auto controller = call.app->state<AppLockController>();
        if (!controller)
            return std::unexpected(cd::ErrorValue(std::string("app_lock_unavailable")));
        auto answer = body(*controller, call);
        if (!answer) return std::unexpected(cd::ErrorValue(answer.error()));
        return answer->to_json();
    };
}

}  // namespace

// The window label comes from the caller record, not from the arguments, and the controller bases
// its window checks on it.
void wire_commands(cd::Operations& operations) {
    operations.wire("app_lock_status", with_controller([](auto& c, const cd::Invocation& call) {
                        return c.status(call.caller.window_label);
                    }));
    operations.wire("app_lock_lock", with_controller([](auto& c, const cd::Invocation& call) {
                        return c.lock(call.app, call.caller.window_label);
                    }));
    operations.wire("app_lock_unlock", with_controller([](auto& c, const cd::Invocation& call) {
                        return c.unlock(call.app, call.caller.window_label,
                                        call.args.text("locale"));
                    }));
    operations.wire("app_lock_configure", with_controller([](auto& c, const cd::Invocation& call) {
                        return c.configure(
                            call.app, call.caller.window_label, call.args.boolean("enabled"),
                            call.args.number("autoLockMinutes"), call.args.text("locale"));
                    }));
}

void add_state_checks(cd::StateChecks& states) {
    states.add<AppLockController>(cd::StateType::AppLockController);
}

}  // namespace orvel::app_lock
