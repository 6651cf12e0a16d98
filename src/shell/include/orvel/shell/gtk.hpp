#pragma once
// The real backend: GTK 3 (X11) + WebKitGTK 4.1. Call on the main thread only.
#include "orvel/shell/shell.hpp"

namespace orvel::shell::gtk {

class App {
public:
    // Initialises GTK and WebKit, applies the builder's registrations in order and prepares the
    // web context (schemes, storage). Errors are start-up failures (exit 101 is the caller's).
    static std::expected<App, Error> build(Builder builder, Config config);

    AppHandle handle() const;
    // Runs the loop: at Ready the configured windows come up hidden-or-visible, then the setup hook
    // (an error there ends the process with 101). Returns the exit code after the final-exit event;
    // the program should then flush and _exit with it, so no managed state is torn down.
    int run(RunEventHandler on_run_event = {});

    App(App&&) noexcept;
    App& operator=(App&&) noexcept;
    ~App();

private:
    struct Impl;
    explicit App(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// For plug-ins that need the toolkit objects (a dialog's parent, a drag): the GtkWindow* and the
// WebKitWebView* of a window, or null. Loop thread only; valid until the window is destroyed.
void* native_window(const AppHandle& app, std::string_view label);
void* native_web_view(const AppHandle& app, std::string_view label);

}  // namespace orvel::shell::gtk
