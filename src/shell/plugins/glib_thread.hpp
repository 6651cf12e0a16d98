#pragma once
// A thread that runs a GLib main context of its own, so D-Bus signal subscriptions are served
// whether or not the application's loop is a GLib loop (the headless backend's is not).
#include <gio/gio.h>

#include <functional>
#include <future>
#include <thread>

#include "orvel/platform/gobject.hpp"

namespace orvel::shell::plugins::detail {

class GlibThread {
public:
    GlibThread();
    ~GlibThread();  // quits the loop and joins
    GlibThread(const GlibThread&) = delete;
    GlibThread& operator=(const GlibThread&) = delete;

    bool on_thread() const { return std::this_thread::get_id() == thread_.get_id(); }
    // Runs `fn` on the thread (at once when already there) and waits for it.
    void run(std::function<void()> fn);

private:
    GMainContext* context_;
    GMainLoop* loop_;
    std::thread thread_;
};

using orvel::platform::GErrorPtr;
using orvel::platform::GVariantPtr;

}  // namespace orvel::shell::plugins::detail
