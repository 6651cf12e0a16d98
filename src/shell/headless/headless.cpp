// The headless backend: a loop thread with a queue, windows as records.
#include "orvel/shell/headless.hpp"

#include "../bridge_script.hpp"
#include "../core.hpp"

namespace orvel::shell::headless {

namespace {

// One worker thread runs the posted tasks one at a time, in the order they were posted. mutex_
// guards queue_, stopped_ and running_; it is not held while a task runs, so a task may itself
// call post() or idle().
class Loop {
public:
    Loop() : thread_([this] { run(); }) {}
    ~Loop() { stop(); }

    void post(Task task) {
        std::lock_guard lock(mutex_);
        if (stopped_) return;  // dropped work: promises waiting on it break
        queue_.push_back(std::move(task));
        cv_.notify_one();
    }
    // id_ is atomic because the new thread writes it while others may already be asking. Until
    // that store it holds the default id, which matches no running thread, so the answer is false.
    bool is_loop_thread() const { return std::this_thread::get_id() == id_.load(); }
    bool idle() const {
        std::lock_guard lock(mutex_);
        // running_ covers the task that has left the queue but has not finished. With the queue
        // test alone, the loop would look idle during its last task.
        return queue_.empty() && !running_;
    }
    // Tasks queued before the flag is set still run, since run() leaves only once the queue is
    // empty. Call it from another thread, because a thread cannot join itself. A second call
    // returns at once.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            if (stopped_) return;
            stopped_ = true;
            cv_.notify_one();
        }
        // The lock is released before this join: run() needs the mutex to see the flag and to take
        // the remaining tasks, so joining with it held would deadlock.
        if (thread_.joinable()) thread_.join();
    }

private:
    void run() {
        id_.store(std::this_thread::get_id());
        std::unique_lock lock(mutex_);
        for (;;) {
            // The condition is tested before sleeping, so a task posted before the thread got here
            // is not missed.
            cv_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
            if (queue_.empty()) return;  // stopped and drained
            Task task = std::move(queue_.front());
            queue_.pop_front();
            running_ = true;
            lock.unlock();
            task();
            // Destroys the task's captures while the mutex is free and running_ is still true. A
            // destructor may therefore post again, and idle() does not report true before the
            // captures are gone.
            task = nullptr;
            lock.lock();
            running_ = false;
        }
    }

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Task> queue_;
    bool stopped_ = false;
    bool running_ = false;
    std::atomic<std::thread::id> id_{};
    // Must stay the last member: members are initialised in declaration order, and run() uses all
    // the others as soon as the thread starts.
    std::thread thread_;
};

// Carries out each window operation by changing a WindowRecord. The loop thread writes the records
// while Harness methods read them from the caller's thread, so records_mutex guards them along
// with the event lists, the monitors and exit_code. Release it before calling event functions of
// the core: the run-event handler installed by Harness::start() takes the same mutex, which is not
// recursive.
class HeadlessBackend final : public Backend {
public:
    // A plain pointer, since an owning one back to the core would form a cycle and neither object
    // would be freed. Harness::start() sets it before the backend is attached.
    Core* core = nullptr;  // the owner
    Loop loop;

    mutable std::mutex records_mutex;
    // Destroyed windows keep their entry, marked destroyed, until the label is created again.
    // std::less<> lets Harness::window() search with a string_view without building a string.
    std::map<std::string, WindowRecord, std::less<>> records;
    std::vector<EmittedEvent> emitted_events;
    std::vector<RunEvent> run_events;
    std::vector<Monitor> monitors_list{
        Monitor{"Virtual-1", {0, 0}, {1280, 800}, {0, 0}, {1280, 800}, 1.0, true}};
    std::optional<int> exit_code;
    bool quit_done = false;

    template <class F>
    auto with_record(const std::string& label, F fn) {
        // fn runs with the mutex held, so it must not call another method that locks
        // records_mutex. The lookup result is used unchecked, so the label must have a record.
        std::lock_guard lock(records_mutex);
        return fn(records.find(label)->second);  // the core checked that the label is live
    }
    WindowRecord& record_locked(const std::string& label) { return records.find(label)->second; }

    void post(Task task) override { loop.post(std::move(task)); }
    bool is_loop_thread() const override { return loop.is_loop_thread(); }
    // Only the first call counts: quit(3) followed by quit(0) leaves exit code 3 and sends a
    // single Exit event. The code is stored before the event goes out, and the lock is released in
    // between because the event handler locks too. The loop thread keeps running; ~Harness() stops
    // it.
    void quit(int code) override {
        if (quit_done) return;
        quit_done = true;
        {
            std::lock_guard lock(records_mutex);
            exit_code = code;
        }
        core->run_event(RunEvent{RunEvent::Kind::Exit, code});
    }

    std::expected<void, Error> create_window(const WindowConfig& config) override {
        WindowRecord record;
        record.config = config;
        record.visible = config.visible;
        // A window created hidden does not get the focus even if its configuration asks for it:
        // visible = false with focused = true is recorded as not focused.
        record.focused = config.visible && config.focused;
        record.position = config.position.value_or(PhysicalPosition{});
        record.inner_size = config.inner_size;
        record.title = config.title;
        // Resolved before the lock is taken, so the mutex is not held during a call into the core.
        record.url = core->resolve_page_url(config.url);
        std::lock_guard lock(records_mutex);
        // A reused label starts afresh: the old record goes, with its scripts, delivered events
        // and destroyed mark.
        records.insert_or_assign(config.label, std::move(record));
        return {};
    }
    std::expected<void, Error> show(const std::string& label) override {
        return with_record(label, [](WindowRecord& r) -> std::expected<void, Error> {
            r.visible = true;
            return {};
        });
    }
    // Hiding also takes the focus away. A later show() does not give it back; that needs focus().
    std::expected<void, Error> hide(const std::string& label) override {
        return with_record(label, [](WindowRecord& r) -> std::expected<void, Error> {
            r.visible = false;
            r.focused = false;
            return {};
        });
    }
    std::expected<void, Error> focus(const std::string& label) override {
        std::lock_guard lock(records_mutex);
        // One pass gives the focus to the named window and takes it from the others, so at most
        // one record is focused afterwards. A destroyed window stays unfocused.
        for (auto& [other, record] : records) record.focused = other == label && !record.destroyed;
        return {};
    }
    // Changes only the current title; config.title keeps the value the window was created with.
    // Size and position work the same way.
    std::expected<void, Error> set_title(const std::string& label,
                                         const std::string& title) override {
        return with_record(label, [&](WindowRecord& r) -> std::expected<void, Error> {
            r.title = title;
            return {};
        });
    }
    std::expected<void, Error> set_inner_size(const std::string& label, LogicalSize size) override {
        return with_record(label, [&](WindowRecord& r) -> std::expected<void, Error> {
            r.inner_size = size;
            return {};
        });
    }
    std::expected<void, Error> set_outer_position(const std::string& label,
                                                  PhysicalPosition position) override {
        return with_record(label, [&](WindowRecord& r) -> std::expected<void, Error> {
            r.position = position;
            return {};
        });
    }
    std::expected<void, Error> set_focusable(const std::string& label, bool focusable) override {
        return with_record(label, [focusable](WindowRecord& r) -> std::expected<void, Error> {
            // The record has no separate field for this, so the change goes into its copy of the
            // configuration.
            r.config.focusable = focusable;
            return {};
        });
    }
    std::expected<void, Error> start_dragging(const std::string& label) override {
        return with_record(label, [](WindowRecord& r) -> std::expected<void, Error> {
            // Nothing moves; the count lets a caller check that a drag was asked for.
            ++r.drag_starts;
            return {};
        });
    }
    // The record is marked first, so handlers of the Destroyed event already see the window as
    // gone. The core is then told to drop it, and only after that are the remaining labels
    // checked. The record itself stays readable through Harness::window().
    std::expected<void, Error> destroy(const std::string& label) override {
        with_record(label, [](WindowRecord& r) {
            r.destroyed = true;
            r.visible = false;
            r.focused = false;
        });
        WindowEvent event{WindowEvent::Kind::Destroyed};
        core->window_event(label, event);
        core->window_destroyed(label);
        if (core->window_labels().empty()) quit(0);  // the loop ends with the last window
        return {};
    }
    std::expected<bool, Error> is_visible(const std::string& label) override {
        return with_record(label,
                           [](WindowRecord& r) -> std::expected<bool, Error> { return r.visible; });
    }
    std::expected<PhysicalPosition, Error> outer_position(const std::string& label) override {
        return with_record(label, [](WindowRecord& r) -> std::expected<PhysicalPosition, Error> {
            return r.position;
        });
    }
    std::expected<PhysicalSize, Error> inner_size(const std::string& label) override {
        return with_record(label, [](WindowRecord& r) -> std::expected<PhysicalSize, Error> {
            // Converts logical to physical pixels and cuts off the fraction: 801 x 600 at scale
            // 1.5 gives 1201.5 x 900, returned as 1201 x 900.
            return PhysicalSize{static_cast<int>(r.inner_size.width * r.scale_factor),
                                static_cast<int>(r.inner_size.height * r.scale_factor)};
        });
    }
    std::expected<double, Error> scale_factor(const std::string& label) override {
        return with_record(
            label, [](WindowRecord& r) -> std::expected<double, Error> { return r.scale_factor; });
    }
    std::expected<std::string, Error> url(const std::string& label) override {
        return with_record(
            label, [](WindowRecord& r) -> std::expected<std::string, Error> { return r.url; });
    }
    // The script is stored, not executed, so success here says nothing about whether it would run.
    std::expected<void, Error> eval(const std::string& label, const std::string& script) override {
        return with_record(label, [&](WindowRecord& r) -> std::expected<void, Error> {
            r.scripts.push_back(script);
            return {};
        });
    }
    std::vector<Monitor> monitors() override {
        std::lock_guard lock(records_mutex);
        return monitors_list;
    }
    // Goes into one list for the whole harness, with its target; deliver() instead adds to the
    // record of the window that receives the event.
    void emitted(const std::optional<std::string>& target, const std::string& event,
                 const Json& payload) override {
        std::lock_guard lock(records_mutex);
        emitted_events.push_back(EmittedEvent{target, event, payload});
    }
    void deliver(const std::string& label, const std::string& event, const Json& payload) override {
        with_record(label, [&](WindowRecord& r) {
            r.events.push_back(DeliveredEvent{event, payload});
        });
    }
};

// Carries an answer from whichever thread responds to the thread waiting in invoke(). A promise
// takes one value, so a second send() would throw. If the sink is destroyed without an answer, the
// future becomes ready with a broken-promise error, which get() throws.
struct PromiseSink : Responder::Sink {
    std::shared_ptr<std::promise<Answer>> promise = std::make_shared<std::promise<Answer>>();
    void send(bool ok, Json value) override {
        if (ok) {
            promise->set_value(std::move(value));
        } else {
            // Both sides of Answer are Json, so only the std::unexpected wrapper marks a failure;
            // a bare value would count as success.
            promise->set_value(std::unexpected(std::move(value)));
        }
    }
};

struct SchemePromiseSink : SchemeResponder::Sink {
    std::shared_ptr<std::promise<SchemeResponse>> promise =
        std::make_shared<std::promise<SchemeResponse>>();
    void send(SchemeResponse response) override { promise->set_value(std::move(response)); }
};

}  // namespace

struct Harness::Impl {
    std::shared_ptr<Core> core;
    HeadlessBackend* backend = nullptr;  // owned by the core
};

std::expected<std::unique_ptr<Harness>, Error> Harness::start(Builder builder, Config config) {
    auto impl = std::make_unique<Impl>();
    auto core = std::make_shared<Core>(std::move(config), builder.take());
    auto backend = std::make_unique<HeadlessBackend>();
    backend->core = core.get();
    // Taken before the unique_ptr is moved into the core, after which the local pointer is empty.
    impl->backend = backend.get();
    impl->core = core;
    core->attach(std::move(backend));
    // Installed before the plug-ins and ready() run, so run events raised during start-up are
    // recorded too.
    core->set_run_event_handler([backend = impl->backend](AppHandle&, const RunEvent& event) {
        std::lock_guard lock(backend->records_mutex);
        backend->run_events.push_back(event);
    });
    // Built before the first step that can fail, so an early return runs ~Harness(), which stops
    // the loop thread. The constructor is private, hence new instead of make_unique.
    auto harness = std::unique_ptr<Harness>(new Harness(std::move(impl)));
    ORVEL_TRY(core->initialize_plugins());
    // Two results are nested here: whether the task could be run on the loop, and what ready()
    // returned. The macro handles the first, the next line the second.
    const auto ready = ORVEL_TRY(core->handle().post_and_wait([core] { return core->ready(); }));
    if (!ready) return std::unexpected(ready.error());
    return harness;
}

Harness::Harness(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// quit() runs on the loop thread, as quit_done has no lock of its own, and does nothing if an exit
// already happened. The loop thread is joined last, so it can still take tasks during shutdown().
// Do not destroy the harness on the loop thread.
Harness::~Harness() {
    auto core = impl_->core;
    if (!core->loop_closed()) {
        (void)core->handle().post_and_wait([this] { impl_->backend->quit(0); });
    }
    core->shutdown();
    impl_->backend->loop.stop();
}

AppHandle Harness::handle() const {
    return impl_->core->handle();
}

Answer Harness::invoke(std::string_view label, std::string command, Json args, CallerOptions caller,
                       std::chrono::milliseconds timeout) {
    auto sink = std::make_unique<PromiseSink>();
    // The future must be fetched now, because the sink is moved into the responder below.
    auto future = sink->promise->get_future();
    Invocation invocation{.command = std::move(command),
                          .payload = Payload{.json = std::move(args)},
                          .caller = Caller{.window_label = std::string(label),
                                           .webview_label = std::string(label),
                                           .url = {},
                                           .local = caller.local,
                                           .top_frame = caller.top_frame},
                          .grant = {},
                          .app = handle(),
                          .responder = Responder(std::move(sink))};
    auto core = impl_->core;
    (void)core->post(
        [core, invocation = std::move(invocation), url = std::move(caller.url)]() mutable {
            // A URL given by the caller wins. Otherwise the window's URL is read when the task
            // runs, so a page_load() queued earlier counts. For an unknown label the URL stays
            // empty and the call is still dispatched.
            if (url) {
                invocation.caller.url = *url;
            } else if (core->has_window(invocation.caller.window_label)) {
                invocation.caller.url =
                    core->backend().url(invocation.caller.window_label).value_or("");
            }
            core->dispatch(std::move(invocation));
        });
    // Running out of time does not cancel the call; a late answer goes into the promise with
    // nobody reading it.
    if (future.wait_for(timeout) != std::future_status::ready) {
        return std::unexpected(Json("headless: no answer within the time limit"));
    }
    return future.get();
}

// Unlike invoke(), a missing URL becomes the app's index page, whatever page the window shows, and
// the wait is fixed at ten seconds.
Answer Harness::invoke_raw(std::string_view label, std::string command,
                           std::vector<std::uint8_t> bytes, CallerOptions caller) {
    auto sink = std::make_unique<PromiseSink>();
    auto future = sink->promise->get_future();
    Invocation invocation{
        .command = std::move(command),
        .payload = Payload{.json = nullptr, .raw = std::move(bytes)},
        .caller = Caller{.window_label = std::string(label),
                         .webview_label = std::string(label),
                         .url = caller.url.value_or(std::string(kAppOrigin) + "/index.html"),
                         .local = caller.local,
                         .top_frame = caller.top_frame},
        .grant = {},
        .app = handle(),
        .responder = Responder(std::move(sink))};
    auto core = impl_->core;
    (void)core->post([core, invocation = std::move(invocation)]() mutable {
        core->dispatch(std::move(invocation));
    });
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        return std::unexpected(Json("headless: no answer within the time limit"));
    }
    return future.get();
}

std::optional<WindowRecord> Harness::window(std::string_view label) const {
    // Lets earlier work finish so that its effects show in the copy returned. It must come before
    // the lock: tasks on the loop need records_mutex, and waiting for them while holding it would
    // deadlock.
    settle();
    std::lock_guard lock(impl_->backend->records_mutex);
    auto found = impl_->backend->records.find(label);
    if (found == impl_->backend->records.end()) return std::nullopt;
    return found->second;
}

std::vector<EmittedEvent> Harness::emitted() const {
    settle();
    std::lock_guard lock(impl_->backend->records_mutex);
    return impl_->backend->emitted_events;
}

std::vector<RunEvent> Harness::run_events() const {
    settle();
    std::lock_guard lock(impl_->backend->records_mutex);
    return impl_->backend->run_events;
}

std::optional<int> Harness::exit_code() const {
    settle();
    std::lock_guard lock(impl_->backend->records_mutex);
    return impl_->backend->exit_code;
}

// False covers three cases: the window was closed, there was no such window, or the task could not
// be run on the loop. Only a hook that sets close_prevented on the event gives true, and then the
// window stays.
bool Harness::request_close(std::string_view label) {
    auto core = impl_->core;
    auto prevented = core->handle().post_and_wait([core, this, label = std::string(label)] {
        if (!core->has_window(label)) return false;
        WindowEvent event{WindowEvent::Kind::CloseRequested};
        core->window_event(label, event);
        if (event.close_prevented) return true;
        (void)impl_->backend->destroy(label);
        return false;
    });
    return prevented && *prevented;
}

void Harness::window_event(std::string_view label, WindowEvent event) {
    auto core = impl_->core;
    (void)core->handle().post_and_wait([core, this, label = std::string(label), event]() mutable {
        if (!core->has_window(label)) return;
        {
            // The record changes before the core is told, so a hook that asks for the position or
            // scale gets the new value. The lock ends with this block because such a query locks
            // again. Other kinds of event leave the record as it is.
            std::lock_guard lock(impl_->backend->records_mutex);
            auto& record = impl_->backend->records.find(label)->second;
            if (event.kind == WindowEvent::Kind::Moved) record.position = event.position;
            if (event.kind == WindowEvent::Kind::Focused) record.focused = event.focused;
            if (event.kind == WindowEvent::Kind::ScaleFactorChanged)
                record.scale_factor = event.scale_factor;
        }
        core->window_event(label, event);
    });
}

void Harness::page_load(std::string_view label, PageLoad::Phase phase, std::string url) {
    auto core = impl_->core;
    (void)core->handle().post_and_wait(
        [core, this, label = std::string(label), phase, url = std::move(url)] {
            if (!core->has_window(label)) return;
            {
                std::lock_guard lock(impl_->backend->records_mutex);
                // Stored for every phase and before the hooks run; later invoke() calls without a
                // URL use it as the caller's.
                impl_->backend->records.find(label)->second.url = url;
            }
            core->page_load(label, PageLoad{phase, url});
        });
}

void Harness::reopen() {
    auto core = impl_->core;
    (void)core->handle().post_and_wait(
        [core] { core->run_event(RunEvent{RunEvent::Kind::Reopen}); });
}

// Takes effect at once on the calling thread, without passing through the loop, and sends no
// event.
void Harness::set_monitors(std::vector<Monitor> monitors) {
    std::lock_guard lock(impl_->backend->records_mutex);
    impl_->backend->monitors_list = std::move(monitors);
}

SchemeResponse Harness::scheme_request(std::string_view scheme, SchemeRequest request,
                                       std::chrono::milliseconds timeout) {
    auto sink = std::make_unique<SchemePromiseSink>();
    auto future = sink->promise->get_future();
    auto core = impl_->core;
    (void)core->post([core, scheme = std::string(scheme), request = std::move(request),
                      responder = SchemeResponder(std::move(sink))]() mutable {
        // The first entry with a matching name gets the request. Request and responder are moved
        // into its handler, so the search has to end there. An unknown scheme answers 404, and a
        // handler that is too slow gives 504 below.
        for (const auto& entry : core->schemes()) {
            if (entry.name != scheme) continue;
            auto app = core->handle();
            entry.handler(app, std::move(request), std::move(responder));
            return;
        }
        responder.respond(SchemeResponse{.status = 404});
    });
    if (future.wait_for(timeout) != std::future_status::ready) return SchemeResponse{.status = 504};
    return future.get();
}

// Call from a thread other than the loop's, where running_ would be true throughout. If work never
// calms down, it returns quietly after 1000 rounds.
void Harness::settle() const {
    auto core = impl_->core;
    // Work on the loop can start pool work and the other way round: repeat until both stay quiet.
    for (int round = 0; round < 1000; ++round) {
        // Tasks run in order, so when this empty one is done, everything queued before it is done
        // as well.
        if (!core->loop_closed()) (void)core->handle().post_and_wait([] {});
        core->pool().wait_idle();
        // A pool job may have posted a task while wait_idle() waited; then this is false and the
        // next round runs that task. It can also be false just after the empty task, before run()
        // clears running_, which merely costs another round.
        if (impl_->backend->loop.idle()) {
            if (core->loop_closed()) return;
            (void)core->handle().post_and_wait([] {});
            // The second pass catches work that started between the pool check and the loop check;
            // only when both are quiet again does the wait end.
            if (impl_->backend->loop.idle()) {
                core->pool().wait_idle();
                if (impl_->backend->loop.idle()) return;
            }
        }
    }
}

}  // namespace orvel::shell::headless
