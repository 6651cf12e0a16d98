/*
 * Starts a thread with its own GLib main loop and runs functions on it while the caller waits. The
 * constructor returns once the context is the thread's default, and the destructor ends the loop
 * before it releases the context.
 */
#include "glib_thread.hpp"

#include <memory>

namespace orvel::shell::plugins::detail {

GlibThread::GlibThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    std::promise<void> started;
    auto ready = started.get_future();
    thread_ = std::thread([this, &started] {
        g_main_context_push_thread_default(context_);
        started.set_value();
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
    });
    ready.wait();
}

GlibThread::~GlibThread() {
    // Quit is queued into the loop because one issued before g_main_loop_run had begun would be
    // lost, leaving join waiting forever.
    run([this] { g_main_loop_quit(loop_); });
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

void GlibThread::run(std::function<void()> fn) {
    // Queueing from the loop's own thread would wait for itself.
    if (on_thread()) {
        fn();
        return;
    }
    struct Call {
        std::function<void()> fn;
        std::promise<void> done;
    };
    auto call = std::make_unique<Call>(Call{std::move(fn), {}});
    auto finished = call->done.get_future();
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
            auto* c = static_cast<Call*>(data);
            c->fn();
            c->done.set_value();
            return G_SOURCE_REMOVE;
        },
        call.get(), nullptr);
    finished.wait();
}

}  // namespace orvel::shell::plugins::detail
