#pragma once
// The headless backend: the whole shell API in-process, without a display. Windows are records,
// the loop is a thread of the harness, pages are played by invoke().
#include <chrono>

#include "orvel/shell/shell.hpp"

namespace orvel::shell::headless {

using Answer = std::expected<Json, Json>;  // what the page's promise settles with

struct DeliveredEvent {
    std::string name;
    Json payload;
};

struct WindowRecord {
    WindowConfig config;
    bool visible = false;
    bool focused = false;
    bool destroyed = false;
    PhysicalPosition position;
    LogicalSize inner_size;
    double scale_factor = 1.0;
    std::string title;
    std::string url;
    int drag_starts = 0;
    std::vector<std::string> scripts;    // evaluated in the page, in order
    std::vector<DeliveredEvent> events;  // delivered to the page, in order
};

struct EmittedEvent {
    std::optional<std::string> target;  // none: every window
    std::string name;
    Json payload;
};

// How a played call looks to the shell; the defaults are the window's own top-frame app page.
struct CallerOptions {
    std::optional<std::string> url;
    bool local = true;
    bool top_frame = true;
};

class Harness {
public:
    // Applies the registrations, starts the loop thread and runs Ready: configured windows, then
    // the setup hook. A setup error comes back here instead of ending the process.
    static std::expected<std::unique_ptr<Harness>, Error> start(Builder builder, Config config);
    ~Harness();  // ends the loop (final exit) and joins the pool

    AppHandle handle() const;

    // Plays a call from the page of window `label`; waits up to `timeout` for the answer.
    Answer invoke(std::string_view label, std::string command, Json args = Json::object(),
                  CallerOptions caller = {},
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
    Answer invoke_raw(std::string_view label, std::string command, std::vector<std::uint8_t> bytes,
                      CallerOptions caller = {});

    std::optional<WindowRecord> window(std::string_view label) const;  // destroyed ones too
    std::vector<EmittedEvent> emitted() const;
    std::vector<RunEvent> run_events() const;
    std::optional<int> exit_code() const;  // set once request_exit has run

    // Plays the system: returns true when a hook prevented the close (otherwise the window is
    // gone).
    bool request_close(std::string_view label);
    void window_event(std::string_view label, WindowEvent event);
    void page_load(std::string_view label, PageLoad::Phase phase, std::string url);
    void reopen();
    void set_monitors(std::vector<Monitor> monitors);
    SchemeResponse scheme_request(std::string_view scheme, SchemeRequest request,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Waits until the loop queue and the pool are idle.
    void settle() const;

    struct Impl;

private:
    explicit Harness(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvel::shell::headless
