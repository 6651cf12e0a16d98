#pragma once
// libcurl pieces shared by the readiness probe and the maintenance requests.
#include <curl/curl.h>

#include <cstring>

#include "orvel/common/secret.hpp"
#include "orvel/platform/curl.hpp"

namespace orvel::sidecar_curl {

// True once libcurl's global set-up succeeded (done when the program loads).
bool ready();

// A header list that holds a token: wiped before it is freed.
struct SecretHeaders {
    curl_slist* list = nullptr;
    SecretHeaders() = default;
    SecretHeaders(const SecretHeaders&) = delete;
    SecretHeaders& operator=(const SecretHeaders&) = delete;
    ~SecretHeaders() {
        for (auto* item = list; item != nullptr; item = item->next) {
            secure_wipe(item->data, std::strlen(item->data));
        }
        curl_slist_free_all(list);
    }
};

}  // namespace orvel::sidecar_curl
