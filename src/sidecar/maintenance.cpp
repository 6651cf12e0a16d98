// The maintenance requests to the local service.
//
// | situation                                              | answer                       |
// |--------------------------------------------------------|------------------------------|
// | no published generation                                | "sidecar_unavailable"        |
// | client, connection, time-out or read error             | "maintenance_failed"         |
// | body longer than 4,096 bytes or not JSON               | "maintenance_invalid_result" |
// | non-2xx with "error_code" of at most 64 of [a-z_]      | that code                    |
// | non-2xx otherwise                                      | "maintenance_failed"         |
// | 2xx, but the counter moved during the request          | "generation_changed"         |
#include <curl/curl.h>

#include <algorithm>

#include "curl_support.hpp"
#include "orvel/common/secret.hpp"
#include "orvel/common/strict_json.hpp"
#include "orvel/sidecar/sidecar.hpp"

namespace orvel {
namespace {

constexpr std::size_t kMaxReply = 4096;
constexpr std::size_t kMaxErrorCode = 64;

struct Reply {
    std::string bytes;
    bool too_large = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
    auto* reply = static_cast<Reply*>(target);
    const std::size_t n = size * count;
    // The limit counts the whole body over all calls: with 4,000 bytes held, 96 more fit and 97 do
    // not. The flag is needed because libcurl reports the abort only as a write error.
    if (reply->bytes.size() + n > kMaxReply) {
        reply->too_large = true;
        return 0;  // aborts the transfer
    }
    reply->bytes.append(data, n);
    return n;
}

// Limits what the service can pass on as an error code: "not_ready" is accepted, "Not-ready" is
// not.
bool well_formed_code(const nlohmann::ordered_json& value) {
    if (!value.is_string()) return false;
    const auto& code = value.get_ref<const std::string&>();
    return code.size() <= kMaxErrorCode && std::all_of(code.begin(), code.end(), [](char c) {
               return c == '_' || (c >= 'a' && c <= 'z');
           });
}

}  // namespace

std::string maintenance_body(std::uint64_t generation, std::string_view operation_id,
                             std::string_view operation, std::uint64_t timeout_seconds) {
    // ordered_json keeps the order of insertion, which here is also the order of the names. A
    // drain of generation 3 with 120 seconds gives
    // {"generation":3,"operation_id":"op","timeout_seconds":120}; dump throws if operation_id is
    // not valid UTF-8.
    nlohmann::ordered_json body = {{"generation", generation},
                                   {"operation_id", std::string(operation_id)}};
    if (operation == "drain") body["timeout_seconds"] = timeout_seconds;
    return body.dump();
}

std::expected<nlohmann::ordered_json, std::string> maintenance(const SidecarApp& app,
                                                               std::string_view operation_id,
                                                               std::string_view operation,
                                                               std::uint64_t timeout_seconds) {
    SidecarState& state = app->sidecar_state();
    const SidecarHandle snapshot = current_handle_snapshot(state);
    if (snapshot.port == 0) return std::unexpected("sidecar_unavailable");
    // Sent in the body and compared with the counter again once a 2xx reply is in.
    const std::uint64_t g = state.generation.load(std::memory_order_acquire);

    sidecar_curl::SecretHeaders headers;
    {
        std::string header = "x-orvel-control-token: ";
        {
            std::lock_guard lock(state.control_token_lock);
            header += state.control_token.text();
        }
        headers.list = curl_slist_append(nullptr, header.c_str());
        // curl_slist_append copied the string, so this buffer can be wiped now; the copy in the
        // list is wiped by SecretHeaders on every return.
        secure_wipe(header.data(), header.size());
    }
    if (headers.list != nullptr) {
        // On failure curl_slist_append returns null and leaves the old list alone; going through a
        // second pointer keeps headers.list on it, so the token is still wiped and freed.
        curl_slist* more = curl_slist_append(headers.list, "Content-Type: application/json");
        if (more == nullptr) return std::unexpected("maintenance_failed");
        headers.list = more;
    }
    platform::CurlHandle easy(sidecar_curl::ready() ? curl_easy_init() : nullptr);
    if (!easy || headers.list == nullptr) return std::unexpected("maintenance_failed");

    const std::string url = "http://127.0.0.1:" + std::to_string(snapshot.port) +
                            "/_native/maintenance/" + std::string(operation);
    const std::string body = maintenance_body(g, operation_id, operation, timeout_seconds);
    // The whole request may take the service's own time-out plus a margin.
    const auto limit = std::chrono::milliseconds(std::chrono::seconds(timeout_seconds)) +
                       app->stop_timings().request_margin;
    Reply reply;
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps only the pointer, so body must live until the transfer ends; the same holds
    // for the header list.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // The control token goes to the service only, never to a proxy from the environment.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
    // A redirect is not followed: its 3xx status takes the non-2xx path below.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
    // A drain of 120 seconds with the default margin gives 120,000 + 5,000 = 125,000 ms, which
    // leaves the service time to report its own time-out before libcurl gives up.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));

    const CURLcode sent = curl_easy_perform(h);
    // Tested before the transfer's result, which is an error too after the abort in collect and
    // would hide the cause.
    if (reply.too_large) return std::unexpected("maintenance_invalid_result");
    if (sent != CURLE_OK) return std::unexpected("maintenance_failed");
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

    // Parsed before the status is looked at, so a 500 with a plain-text body gives
    // "maintenance_invalid_result", not "maintenance_failed".
    auto parsed = json::parse_strict_ordered(reply.bytes);
    if (!parsed) return std::unexpected("maintenance_invalid_result");
    if (status < 200 || status > 299) {
        if (parsed->is_object()) {
            auto code = parsed->find("error_code");
            if (code != parsed->end() && well_formed_code(*code))
                return std::unexpected(code->get<std::string>());
        }
        return std::unexpected("maintenance_failed");
    }
    // A start during the request means the reply came from an older generation: sent for 4 with
    // the counter now at 5, it is refused. Error replies above are passed on without this
    // comparison.
    if (state.generation.load(std::memory_order_acquire) != g)
        return std::unexpected("generation_changed");
    return std::move(*parsed);
}

}  // namespace orvel
