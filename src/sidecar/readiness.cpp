/*
 * Polls a freshly started service until it answers, then publishes its port and token to the page,
 * or retires the generation if it stays silent. spawn_health_waiter runs the poll on a blocking
 * thread and ends in publish_handle_if_current or fail_sidecar_generation. Both take the lifecycle
 * lock and check the generation again under it, because a kill or another failure can move the
 * counter while the probe runs. Readers get the result through current_handle_snapshot, which
 * hides a handle of an older generation.
 */
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "curl_support.hpp"
#include "orvel/common/secret.hpp"
#include "orvel/common/strict_json.hpp"
#include "orvel/sidecar/sidecar.hpp"
#include "text.hpp"

namespace orvel {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// A body of exactly 65536 bytes is still accepted; one byte more aborts the transfer.
constexpr std::size_t kMaxProbeBody = 64 * 1024;
constexpr std::string_view kNotReady =
    "Sidecar antwortet nicht innerhalb der Cold-Start-Frist auf /api/auth/me";

class SteadyClock final : public Clock {
public:
    std::chrono::steady_clock::time_point now() override {
        return std::chrono::steady_clock::now();
    }
    void sleep_for(std::chrono::nanoseconds duration) override {
        std::this_thread::sleep_for(duration);
    }
};

// libcurl wants its global set-up once, before other threads use it, on the main thread: done
// when the program loads, so that no pool thread is left owning the TLS library's per-thread state.
const bool curl_initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;

using sidecar_curl::SecretHeaders;

struct Body {
    std::string bytes;
    bool too_large = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
    auto* body = static_cast<Body*>(target);
    std::size_t n = size * count;
    // Checked before the append, so the buffer never grows past the limit. Returning fewer bytes
    // than were offered is how a write callback makes libcurl fail the request.
    if (body->bytes.size() + n > kMaxProbeBody) {
        body->too_large = true;
        return 0;  // aborts the transfer
    }
    body->bytes.append(data, n);
    return n;
}

// A 2xx status alone does not prove the service is up. The body must be a JSON object whose id is
// the string "user", so [] and {"id":1} both fail.
bool answers_as_user(const Body& body) {
    if (body.too_large) return false;
    auto parsed = json::parse_strict(body.bytes);
    if (!parsed || !parsed->is_object()) return false;
    auto id = parsed->find("id");
    return id != parsed->end() && id->is_string() && id->get<std::string>() == "user";
}

// Quotes and escapes the text, so a token containing a quote or backslash cannot end the string
// inside the script. Invalid UTF-8 is replaced instead of making dump throw.
std::string json_string_literal(std::string_view text) {
    return nlohmann::json(std::string(text))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

bool sidecar_curl::ready() {
    return curl_initialised;
}

Clock& steady_clock() {
    static SteadyClock clock;
    return clock;
}

void SupervisorHost::log_line(std::string_view line) {
    std::string text(line);
    text += '\n';
    // One write, so lines of concurrent writers never interleave.
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
}

// Blocks until the service answers or options.deadline has passed. A blank token returns false
// without any request. Time is read through the Clock, so a substitute clock in the options
// controls both the deadline and the pauses.
bool health_ok(std::uint16_t port, std::string_view token, const ProbeOptions& options) {
    if (sidecar_text::trim(token).empty()) return false;
    Clock& clock = options.clock != nullptr ? *options.clock : steady_clock();
    const auto deadline = clock.now() + options.deadline;

    platform::CurlHandle easy(curl_initialised ? curl_easy_init() : nullptr);
    SecretHeaders headers;
    std::string header = "X-Qel-Token: " + std::string(token);
    headers.list = curl_slist_append(nullptr, header.c_str());
    // curl_slist_append has made its own copy of the header, so this one can be wiped at once.
    secure_wipe(header.data(), header.size());
    if (!easy || headers.list == nullptr) {
        std::fprintf(stderr, "[orvel] HTTP-Client für Health-Check fehlgeschlagen: %s\n",
                     curl_easy_strerror(CURLE_FAILED_INIT));
        return false;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/auth/me";
    Body body;
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
    // Keeps libcurl from using signals for its timeouts, which is required when transfers run on
    // threads other than the main one.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // The token goes to the service only, never to a proxy from the environment.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
    // A redirect is not followed: its 3xx status fails the check below and the poll goes on.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_timeout.count()));

    while (clock.now() < deadline) {
        auto remaining = duration_cast<milliseconds>(deadline - clock.now());
        // No request may outlast the overall deadline: with 300 ms left and a limit of 1000 ms it
        // gets 300. The floor of 1 ms matters because a remainder below a millisecond is cut to 0,
        // which libcurl reads as no timeout.
        auto limit = std::max(milliseconds(1), std::min(remaining, options.request_limit));
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
        // collect appends, so bytes or the too_large flag of a failed attempt would otherwise
        // spoil the next one.
        body = Body{};
        if (curl_easy_perform(h) == CURLE_OK) {
            long status = 0;
            curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
            if (status >= 200 && status <= 299 && answers_as_user(body)) return true;
        }
        auto now = clock.now();
        if (now >= deadline) break;
        // The pause is cut to the time left, so 50 ms before the deadline an interval of 200 ms
        // sleeps only 50.
        clock.sleep_for(std::min<std::chrono::nanoseconds>(deadline - now, options.interval));
    }
    return false;
}

void spawn_health_waiter(const SidecarApp& app, std::uint64_t generation, std::uint16_t port,
                         std::string token) {
    // The lambda is mutable so that it can wipe its own token, and it holds app by value so that
    // the host outlives the caller.
    app->spawn_blocking([app, generation, port, token = std::move(token)]() mutable {
        bool ready = false;
        try {
            ready = health_ok(port, token, app->probe_options());
        } catch (...) {
            ready = false;  // a probe that breaks counts as not ready
        }
        SidecarState& state = app->sidecar_state();
        // A superseded probe ends quietly. This is only an early exit: the binding check is
        // repeated under the lifecycle lock by whichever function is called next.
        if (state.generation.load(std::memory_order_acquire) != generation) {
            secure_wipe(token.data(), token.size());
            return;
        }
        if (ready) {
            publish_handle_if_current(state, generation, SidecarHandle{port, token}, app);
        } else {
            fail_sidecar_generation(app, generation, kNotReady);
        }
        secure_wipe(token.data(), token.size());
    });
}

// Returns false and changes nothing if the generation has moved on. The lifecycle lock stays held
// through the script and the event, so a new start cannot slip its own page update in between.
bool publish_handle_if_current(SidecarState& state, std::uint64_t generation, SidecarHandle handle,
                               const SidecarApp& app) {
    std::lock_guard lifecycle(state.lifecycle);
    {
        std::lock_guard lock(state.handle_lock);
        if (state.generation.load(std::memory_order_acquire) != generation) return false;
        state.handle = ManagedHandle{handle.token, handle.port, generation};
    }
    // The guard keeps a late publication from overwriting a newer start the page already knows.
    const std::string g = std::to_string(generation);
    // For generation 3 the script acts if the page has no generation yet or already shows 3; a
    // page at 4 is left alone.
    std::string script =
        "if (typeof window.__QEL_SIDECAR_GENERATION__ === \"undefined\" || "
        "window.__QEL_SIDECAR_GENERATION__ === " +
        g + ") { window.__QEL_SIDECAR_GENERATION__ = " + g +
        "; delete window.__QEL_SIDECAR_FAILED__; window.__QEL_SIDECAR__ = { port: " +
        std::to_string(handle.port) + ", token: " + json_string_literal(handle.token) + " }; }";
    app->eval_script("main", std::move(script));
    app->emit_all(kSidecarReadyEvent, handle.to_json());
    show_main_window(app);
    return true;
}

void fail_sidecar_generation(const SidecarApp& app, std::uint64_t generation,
                             std::string_view message) {
    SidecarState& state = app->sidecar_state();
    std::lock_guard lifecycle(state.lifecycle);
    std::uint64_t expected = generation;
    // Only the first report of a failure gets through. With the counter at 5 it becomes 6, and a
    // second caller still passing 5 returns here, so several sources may report the same
    // generation.
    if (!state.generation.compare_exchange_strong(expected, generation + 1)) return;
    // Without this, a start that failed before its child was installed would make later
    // spawn_sidecar calls return "sidecar_starting".
    state.starting.store(false);
    {
        std::lock_guard lock(state.handle_lock);
        if (state.handle.generation == generation) {
            state.handle = ManagedHandle{"", 0, generation + 1};
        }
    }
    // The child is taken out under child_lock but killed after the lock is released.
    std::optional<ManagedChild> failed;
    {
        std::lock_guard lock(state.child_lock);
        if (state.child && state.child->generation == generation) {
            failed = std::move(state.child);
            state.child.reset();
        }
    }
    // The reader of that generation still records the termination that follows.
    if (failed) (void)failed->child.kill();
    failed.reset();
    app->eval_script("main",
                     "window.__QEL_SIDECAR_GENERATION__ = " + std::to_string(generation + 1) +
                         "; delete window.__QEL_SIDECAR__; window.__QEL_SIDECAR_FAILED__ = true;");
    show_main_window(app);
    app->log_line("[orvel] " + std::string(message));
}

// Port and token are copied under one lock, so they belong together. If the stored generation lags
// behind the counter, the caller gets a default handle instead of a stale one.
SidecarHandle current_handle_snapshot(SidecarState& state) {
    std::lock_guard lifecycle(state.lifecycle);
    std::lock_guard lock(state.handle_lock);
    if (state.handle.generation != state.generation.load(std::memory_order_acquire)) return {};
    return SidecarHandle{state.handle.port, state.handle.token};
}

void show_main_window(const SidecarApp& app) {
    // An error from the activation, including a missing hook, leads to the plain show and focus.
    if (app->activate_main_window()) return;
    app->show_and_focus_main_window();
}

std::expected<SidecarHandle, std::string> orvel_sidecar_info(const SidecarApp& app,
                                                             std::string_view window_label) {
    if (window_label != "main" && window_label != "desktop-companion") {
        return std::unexpected("Fenster '" + std::string(window_label) +
                               "' darf die Orvel-Sidecar-Verbindung nicht lesen.");
    }
    // An allowed window gets an empty handle, not an error, while the service is not ready.
    return current_handle_snapshot(app->sidecar_state());
}

}  // namespace orvel
