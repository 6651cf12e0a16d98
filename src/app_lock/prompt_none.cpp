/*
 * Replaces the prompt where there is no dialog, so is_supported answers false and authenticate
 * fails before it would ask for a password.
 */
#include <chrono>
#include <thread>

#include "prompt.hpp"

namespace orvel::app_lock::platform {

bool prompt_available() {
    return false;
}

std::optional<Secret> show_password_prompt(const std::string&, std::string_view) {
    return std::nullopt;
}

void spin_loop_until(const std::atomic<bool>& finished) {
    while (!finished.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void wake_loop() {}

}  // namespace orvel::app_lock::platform
