#pragma once
// The app lock: its settings in the Secret Service, the owner's authentication through a password
// prompt checked by PAM, the locked flag in memory and the four commands the pages call.
// The native side keeps no timer; the pages ask to lock.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "orvel/command_dispatcher/command_dispatcher.hpp"
#include "orvel/shell/shell.hpp"

namespace orvel::app_lock {

inline constexpr std::string_view kStatusEvent = "app-lock://status";
// The keyring item: service "<identifier>.app-lock", account "configuration".
inline constexpr std::string_view kStorageService = "app.orvel.orvel.app-lock";
inline constexpr std::string_view kStorageAccount = "configuration";
// The PAM service the owner's password is checked with (falls back to "other" when absent).
inline constexpr std::string_view kPamService = "orvel-app-lock";

struct AppLockSettings {
    int version = 1;
    bool enabled = false;
    int auto_lock_minutes = 5;
    bool operator==(const AppLockSettings&) const = default;
};

struct AppLockStatus {
    bool supported = false;
    bool enabled = false;
    bool locked = false;
    int auto_lock_minutes = 5;
    nlohmann::ordered_json to_json() const;
    bool operator==(const AppLockStatus&) const = default;
};

using Loaded = std::expected<AppLockSettings, std::string>;
using Done = std::expected<void, std::string>;

bool valid_minutes(std::uint64_t minutes);
// Exactly "de" and "en" pass; anything else is "app_lock_invalid_locale".
std::expected<std::string, std::string> validated_locale(std::string_view locale);
// The compact JSON stored in the keyring, keys in the order version, enabled, autoLockMinutes.
std::string settings_to_storage(const AppLockSettings& settings);
// Invalid JSON, another version or other minutes: "app_lock_storage_invalid".
Loaded settings_from_storage(std::string_view text);
// The prompt's reason in the locale; other locales are "app_lock_invalid_locale".
std::expected<std::string, std::string> reason_text(std::string_view locale);

namespace platform {
// A display for the prompt and a PAM library that starts for the current user.
bool is_supported();
// Prompts for the current user's password and checks it through PAM.
Done authenticate(std::string_view locale);
Loaded load_settings();
Done save_settings(const AppLockSettings& settings);

// The parts the entries above are built from, for other services and users.
Loaded load_settings_from(std::string_view service);
Done save_settings_to(std::string_view service, const AppLockSettings& settings);

// A password the prompt answered; wiped when dropped.
class Secret {
public:
    explicit Secret(std::string text) : text_(std::move(text)) {}
    Secret(Secret&& other) noexcept;
    Secret& operator=(Secret&&) = delete;
    Secret(const Secret&) = delete;
    ~Secret();
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

struct OwnerCheck {
    std::string pam_service;
    std::string user;
    // Shows the reason and answers the password, or nothing when the owner cancelled.
    std::function<std::optional<Secret>(const std::string& reason)> prompt;
    // Waits until `finished` is set, keeping the caller's event loop turning; `wake` is called
    // from the checking thread once it is set. Null: a plain wait.
    std::function<void(const std::atomic<bool>& finished)> wait;
    std::function<void()> wake;
};
// Validates the locale, prompts and checks the answer with PAM off the calling thread.
// Wrong or cancelled: "app_lock_cancelled"; PAM does not start: "app_lock_unavailable".
Done authenticate_owner(std::string_view locale, const OwnerCheck& check);
// The PAM conversation alone: "app_lock_cancelled" on any refusal.
Done check_password(const std::string& pam_service, const std::string& user,
                    const Secret& password);
std::optional<std::string> current_user();
}  // namespace platform

// What the controller needs of the system; the real one is `platform`.
struct Platform {
    std::function<Done(std::string_view locale)> authenticate = platform::authenticate;
    std::function<Loaded()> load_settings = platform::load_settings;
    std::function<Done(const AppLockSettings&)> save_settings = platform::save_settings;
};

class AppLockController {
public:
    // Locked when the settings cannot be read or the lock is enabled.
    AppLockController(bool is_supported, Loaded loaded, Platform platform = {});
    static bool starts_locked(const Loaded& loaded) { return loaded ? loaded->enabled : true; }

    // The commands; `window` is the calling window's label. Each answers the status or a code.
    std::expected<AppLockStatus, std::string> status(std::string_view window);
    std::expected<AppLockStatus, std::string> lock(const shell::AppHandle* app,
                                                   std::string_view window);
    std::expected<AppLockStatus, std::string> unlock(const shell::AppHandle* app,
                                                     std::string_view window,
                                                     std::string_view locale);
    std::expected<AppLockStatus, std::string> configure(const shell::AppHandle* app,
                                                        std::string_view window, bool enabled,
                                                        std::uint64_t auto_lock_minutes,
                                                        std::string_view locale);

    // For operations that need the application unlocked (backup and restore).
    Done require_unlocked();
    // Asks the owner again with the state released, whether or not the lock is on.
    Done authenticate_for_restore(std::string_view locale);

    bool is_locked();
    bool is_supported() const { return supported_; }

private:
    class Guard;
    std::expected<Guard, std::string> state();
    AppLockStatus status_locked() const;
    void publish_locked();

    Platform platform_;
    const bool supported_;
    std::mutex mutex_;
    std::atomic<std::thread::id> holder_{};
    Loaded settings_;
    bool locked_ = true;
    // The last status, answered to a status read that arrives on the loop while a prompt holds
    // the state.
    std::mutex published_mutex_;
    Loaded published_;
    bool published_locked_ = true;
};

// Sends "app-lock://status" to every window; a failure is "app_lock_unavailable".
Done emit_status(const shell::AppHandle& app, const AppLockStatus& status);

void wire_commands(command_dispatcher::Operations& operations);
void add_state_checks(command_dispatcher::StateChecks& states);

}  // namespace orvel::app_lock
