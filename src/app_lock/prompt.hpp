#pragma once
// The owner's password prompt of this build: a modal GTK dialog, or none without the GUI.
#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/app_lock/app_lock.hpp"

namespace orvel::app_lock::platform {

bool prompt_available();
// Shows the reason and asks for the account password in the locale ("de" or "en"); waits for the
// owner's answer; nothing when cancelled or closed.
std::optional<Secret> show_password_prompt(const std::string& reason, std::string_view locale);
// Turns the event loop (when this thread runs it) until `finished` is set.
void spin_loop_until(const std::atomic<bool>& finished);
void wake_loop();

}  // namespace orvel::app_lock::platform
