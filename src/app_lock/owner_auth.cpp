// The owner's authentication: a password prompt whose answer PAM checks for the current user.
#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "orvel/app_lock/app_lock.hpp"
#include "orvel/common/try.hpp"
#include "prompt.hpp"

namespace orvel::app_lock::platform {

// A moved-from string has unspecified content, so it is cleared explicitly and the source's
// destructor finds nothing to wipe.
Secret::Secret(Secret&& other) noexcept : text_(std::move(other.text_)) {
    other.text_.clear();
}

Secret::~Secret() {
    // explicit_bzero is used because a compiler may drop a plain memset on memory that is about to
    // be freed.
    if (!text_.empty()) explicit_bzero(text_.data(), text_.size());
}

namespace {

// Answers PAM's messages with the password that check_password passed as data. The array and its
// strings come from malloc-style calls because PAM frees them, and *responses is set only on
// success. For an information text followed by a hidden prompt, the first reply stays null and the
// second holds a copy of the password.
int converse(int count, const pam_message** messages, pam_response** responses, void* data) {
    if (count <= 0 || responses == nullptr) return PAM_CONV_ERR;
    const auto* password = static_cast<const std::string*>(data);
    // Zeroed memory leaves resp null for messages that need no answer, which also lets the cleanup
    // below call free on each earlier entry.
    auto* out = static_cast<pam_response*>(
        std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
    if (out == nullptr) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF) {
            out[i].resp = strdup(password->c_str());
            if (out[i].resp == nullptr) {
                for (int j = 0; j < i; ++j) std::free(out[j].resp);
                std::free(out);
                return PAM_BUF_ERR;
            }
        } else if (messages[i]->msg_style == PAM_PROMPT_ECHO_ON) {
            // Only the password is asked of the owner.
            for (int j = 0; j < i; ++j) {
                // Earlier messages in the same batch may already hold password copies, so these
                // are wiped before they are freed.
                if (out[j].resp) explicit_bzero(out[j].resp, std::strlen(out[j].resp));
                std::free(out[j].resp);
            }
            std::free(out);
            return PAM_CONV_ERR;
        }
    }
    *responses = out;
    return PAM_SUCCESS;
}

}  // namespace

std::optional<std::string> current_user() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested. The
    // name points into buffer and is copied out before that goes away.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    return std::string(found->pw_name);
}

Done check_password(const std::string& pam_service, const std::string& user,
                    const Secret& password) {
    // PAM takes a non-const pointer, hence the cast; converse only reads through it.
    const pam_conv conversation{converse,
                                const_cast<void*>(static_cast<const void*>(&password.text()))};
    pam_handle_t* handle = nullptr;
    if (pam_start(pam_service.c_str(), user.c_str(), &conversation, &handle) != PAM_SUCCESS ||
        handle == nullptr)
        return std::unexpected("app_lock_unavailable");
    int result = pam_authenticate(handle, PAM_SILENT);
    // A correct password is not enough: the account itself must also be allowed, so an expired one
    // is refused here.
    if (result == PAM_SUCCESS) result = pam_acct_mgmt(handle, PAM_SILENT);
    // PAM passes the last result on to its modules' cleanup, so pam_end gets result and not a
    // fixed value.
    pam_end(handle, result);
    switch (result) {
        case PAM_SUCCESS:
            return {};
        // PAM itself cannot check: no modules for the service, a broken module or system.
        case PAM_ABORT:
        case PAM_SYSTEM_ERR:
        case PAM_BUF_ERR:
        case PAM_SERVICE_ERR:
        case PAM_MODULE_UNKNOWN:
        case PAM_SYMBOL_ERR:
        case PAM_AUTHINFO_UNAVAIL:
            return std::unexpected("app_lock_unavailable");
        // A wrong password and a refused account end here, with the same code as a closed prompt.
        default:
            return std::unexpected("app_lock_cancelled");
    }
}

Done authenticate_owner(std::string_view locale, const OwnerCheck& check) {
    const auto reason = ORVEL_TRY(reason_text(locale));
    if (!check.prompt) return std::unexpected("app_lock_unavailable");
    std::optional<Secret> answer = check.prompt(reason);
    if (!answer) return std::unexpected("app_lock_cancelled");
    // PAM may take seconds (its fail delay); the loop keeps turning meanwhile.
    std::atomic<bool> finished{false};
    Done result = std::unexpected(std::string("app_lock_unavailable"));
    // The worker uses this function's locals by reference, so the join below must come before any
    // return. The result is written before finished is set, and wake comes last, so a woken loop
    // sees the flag as true.
    std::thread worker([&] {
        result = check_password(check.pam_service, check.user, *answer);
        finished.store(true);
        if (check.wake) check.wake();
    });
    if (check.wait) check.wait(finished);
    // Also covers a missing wait function, and makes the worker's result visible to this thread.
    worker.join();
    return result;
}

bool is_supported() {
    if (!prompt_available()) return false;
    auto user = current_user();
    if (!user) return false;
    // PAM is only started and ended here, so no password is requested; the callback would refuse
    // if it were called.
    const pam_conv none{
        [](int, const pam_message**, pam_response**, void*) { return PAM_CONV_ERR; }, nullptr};
    pam_handle_t* handle = nullptr;
    const std::string service(kPamService);
    if (pam_start(service.c_str(), user->c_str(), &none, &handle) != PAM_SUCCESS || !handle)
        return false;
    pam_end(handle, PAM_SUCCESS);
    return true;
}

Done authenticate(std::string_view locale) {
    auto user = current_user();
    if (!user) return std::unexpected("app_lock_unavailable");
    // Tested up front because show_password_prompt returns nothing without a display, which
    // authenticate_owner would report as cancelled.
    if (!prompt_available()) return std::unexpected("app_lock_unavailable");
    OwnerCheck check;
    check.pam_service = std::string(kPamService);
    check.user = *user;
    check.prompt = [language = std::string(locale)](const std::string& reason) {
        return show_password_prompt(reason, language);
    };
    check.wait = spin_loop_until;
    check.wake = wake_loop;
    return authenticate_owner(locale, check);
}

}  // namespace orvel::app_lock::platform
