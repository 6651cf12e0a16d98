#pragma once
// Owners for libcurl handles. Header-only: the user links libcurl.
#include <curl/curl.h>

#include <memory>

namespace orvel::platform {

struct CurlEasyCleanup {
    void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
using CurlHandle = std::unique_ptr<CURL, CurlEasyCleanup>;

struct CurlSlistFree {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using CurlHeaders = std::unique_ptr<curl_slist, CurlSlistFree>;

}  // namespace orvel::platform
