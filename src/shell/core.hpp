#pragma once
// The backend-independent centre of the shell: registrations, state, routing of calls, events and
// the pool. A backend (gtk/, headless/) supplies the loop and the windows through `Backend`.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <typeindex>

#include "orvel/common/try.hpp"
#include "orvel/shell/shell.hpp"

namespace orvel::shell {

// A growable pool: a few core threads kept, more started while every thread is busy, up to a cap;
// extra threads end after an idle while. Waiting on other pool work therefore never starves it.
class Pool {
public:
    explicit Pool(std::size_t core_threads = 4, std::size_t max_threads = 256,
                  std::chrono::milliseconds idle = std::chrono::seconds(30));
    ~Pool();  // runs what is queued, then joins
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    void submit(Task task);
    void wait_idle();
    std::size_t thread_count() const;

private:
    void worker();
    void join_finished_locked(std::vector<std::thread>& out);

    const std::size_t core_, max_;
    const std::chrono::milliseconds idle_timeout_;
    mutable std::mutex mutex_;
    std::condition_variable wake_, idle_cv_;
    std::deque<Task> queue_;
    std::map<std::thread::id, std::thread> threads_;
    std::vector<std::thread::id> finished_;
    std::size_t waiting_ = 0;
    std::size_t busy_ = 0;
    bool stopping_ = false;
};

// What the loop and the windows of a backend must do. Every method but post() and
// is_loop_thread() is called on the loop thread.
class Backend {
public:
    virtual ~Backend() = default;
    virtual void post(Task task) = 0;
    virtual bool is_loop_thread() const = 0;
    virtual void quit(int code) = 0;

    virtual std::expected<void, Error> create_window(const WindowConfig& config) = 0;
    virtual std::expected<void, Error> show(const std::string& label) = 0;
    virtual std::expected<void, Error> hide(const std::string& label) = 0;
    virtual std::expected<void, Error> focus(const std::string& label) = 0;
    virtual std::expected<void, Error> set_title(const std::string& label,
                                                 const std::string& title) = 0;
    virtual std::expected<void, Error> set_inner_size(const std::string& label,
                                                      LogicalSize size) = 0;
    virtual std::expected<void, Error> set_outer_position(const std::string& label,
                                                          PhysicalPosition position) = 0;
    virtual std::expected<void, Error> set_focusable(const std::string& label, bool focusable) = 0;
    virtual std::expected<void, Error> start_dragging(const std::string& label) = 0;
    virtual std::expected<void, Error> destroy(const std::string& label) = 0;
    virtual std::expected<bool, Error> is_visible(const std::string& label) = 0;
    virtual std::expected<PhysicalPosition, Error> outer_position(const std::string& label) = 0;
    virtual std::expected<PhysicalSize, Error> inner_size(const std::string& label) = 0;
    virtual std::expected<double, Error> scale_factor(const std::string& label) = 0;
    virtual std::expected<std::string, Error> url(const std::string& label) = 0;
    virtual std::expected<void, Error> eval(const std::string& label,
                                            const std::string& script) = 0;
    virtual std::vector<Monitor> monitors() = 0;  // in the system's order, primary flagged
    // Events: noted where they are emitted (any thread), then delivered to each page on the loop.
    virtual void emitted(const std::optional<std::string>& /*target*/, const std::string& /*event*/,
                         const Json& /*payload*/) {}
    virtual void deliver(const std::string& label, const std::string& event, const Json& payload);
};

struct Builder::Parts {
    struct Scheme {
        std::string name;
        SchemeHandler handler;
        SchemeOptions options;
    };
    std::vector<std::string> order;
    std::vector<std::unique_ptr<Plugin>> plugins;
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states;
    std::vector<Scheme> schemes;
    std::vector<PageLoadHook> page_load_hooks;
    std::vector<WindowEventHook> window_event_hooks;
    std::vector<CommandHandler> command_handlers;
    std::vector<SetupHook> setup_hooks;
};

class Core : public std::enable_shared_from_this<Core> {
public:
    Core(Config config, std::unique_ptr<Builder::Parts> parts);
    ~Core();
    // Drops states, plug-ins and hooks (which may hold handles of the app) once the loop has ended.
    void shutdown();

    void attach(std::unique_ptr<Backend> backend) { backend_ = std::move(backend); }
    Backend& backend() { return *backend_; }
    AppHandle handle() { return AppHandle(shared_from_this()); }
    const Config& config() const { return config_; }
    Pool& pool() { return *pool_; }

    // Build: plug-ins initialise in registration order.
    std::expected<void, Error> initialize_plugins();
    const std::vector<Builder::Parts::Scheme>& schemes() const { return parts_->schemes; }

    // Loop.
    std::expected<void, Error> post(Task task);
    bool is_loop_thread() const { return backend_->is_loop_thread(); }
    bool loop_closed() const { return closed_.load(); }
    void request_exit(int code);

    // Ready: configured windows, then the setup hook. On the loop.
    std::expected<void, Error> ready();
    // Run events, on the loop. Exit closes the loop for posting.
    void run_event(const RunEvent& event);
    void set_run_event_handler(RunEventHandler handler) { run_event_handler_ = std::move(handler); }

    // Windows.
    std::expected<void, Error> create_window(WindowConfig config);  // on the loop
    bool has_window(std::string_view label) const;
    std::vector<std::string> window_labels() const;
    void window_destroyed(const std::string& label);  // from the backend, on the loop
    Window window_handle(std::string label) { return Window(shared_from_this(), std::move(label)); }
    const WindowConfig* window_config(const std::string& label) const;  // on the loop

    // Where a window's page lives, and whether a page URL is the application's own front end.
    std::string resolve_page_url(std::string_view page) const;
    bool is_local_url(std::string_view url) const;
    std::vector<std::string> local_origins() const;

    // The document-start scripts of one web view, in order: bridge, plug-ins, the window's own.
    std::vector<std::string> page_scripts(const std::string& label, std::string_view token) const;

    // Hooks, on the loop.
    void page_load(const std::string& label, const PageLoad& load);
    void window_event(const std::string& label, WindowEvent& event);

    // A call from a page, on the loop: transport check, authority, plug-in or command handler.
    void dispatch(Invocation invocation);

    // Events: delivered by evaluating a script in the target pages.
    std::expected<void, Error> emit(std::optional<std::string> label, std::string event,
                                    Json payload);

    // Managed state.
    bool manage(std::type_index type, std::shared_ptr<void> value);
    std::shared_ptr<void> state(std::type_index type) const;

    // Windows through handles: setters never wait off the loop, getters do.
    template <class F>
    std::expected<void, Error> window_set(const std::string& label, F op);
    template <class R, class F>
    std::expected<R, Error> window_get(const std::string& label, F op);

private:
    bool handle_builtin(std::string_view plugin, std::string_view command, Invocation& invocation);

    Config config_;
    std::unique_ptr<Builder::Parts> parts_;
    std::unique_ptr<Backend> backend_;
    std::unique_ptr<Pool> pool_;
    std::atomic<bool> closed_{false};
    RunEventHandler run_event_handler_;

    mutable std::mutex state_mutex_;
    std::map<std::type_index, std::shared_ptr<void>> states_;

    mutable std::mutex window_mutex_;
    std::vector<std::string> labels_;                     // live windows, creation order
    std::map<std::string, WindowConfig> window_configs_;  // loop only
};

std::string missing_window(std::string_view label);

template <class F>
std::expected<void, Error> Core::window_set(const std::string& label, F op) {
    if (is_loop_thread()) {
        if (!has_window(label)) return std::unexpected(Error{missing_window(label)});
        return op(*backend_, label);
    }
    if (!has_window(label)) return std::unexpected(Error{missing_window(label)});
    return post([self = shared_from_this(), label, op = std::move(op)]() mutable {
        if (!self->has_window(label)) return;
        (void)op(*self->backend_, label);
    });
}

template <class R, class F>
std::expected<R, Error> Core::window_get(const std::string& label, F op) {
    auto run = [self = shared_from_this(), label,
                op = std::move(op)]() mutable -> std::expected<R, Error> {
        if (!self->has_window(label)) return std::unexpected(Error{missing_window(label)});
        return op(*self->backend_, label);
    };
    return ORVEL_TRY(handle().post_and_wait(std::move(run)));
}

}  // namespace orvel::shell
