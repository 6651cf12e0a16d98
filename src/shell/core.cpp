/*
 * Builder collects registrations, Core takes them over and runs the application, and AppHandle and
 * Window forward to Core. A page's call enters at dispatch, which checks the caller and the
 * authority before it routes to a built-in command, a plug-in or the application's handlers; the
 * answer leaves through a Responder. Events go the other way, from emit to Backend::deliver, which
 * evaluates a script in the target window. Window labels and states each have a mutex, while the
 * window configurations have none.
 */
#include "core.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "bridge_script.hpp"

namespace orvel::shell {

// ---- free helpers
// ---------------------------------------------------------------------------------

bool is_app_url(std::string_view url) {
    // The slash after the origin is required. Without it a longer host that merely begins with the
    // same text would match; the bare origin without a slash does not match either.
    return url.size() > kAppOrigin.size() && url.starts_with(kAppOrigin) &&
           url[kAppOrigin.size()] == '/';
}

// __cxa_demangle allocates its result with malloc, hence std::free as the deleter. If demangling
// fails, the raw type name is returned.
std::string type_name(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

void fail_start(std::string_view message) {
    // A string_view need not end in a null byte, so its length is passed as the precision.
    std::fprintf(stderr, "[shell] %.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::fflush(stdout);
    // _exit skips static destructors and exit handlers, and does not flush stdio, which is why
    // both streams are flushed by hand first.
    _exit(101);
}

std::string missing_window(std::string_view label) {
    return "no window with label `" + std::string(label) + "`";
}

// ---- answers
// ----------------------------------------------------------------------------------------

Responder& Responder::operator=(Responder&& other) noexcept {
    if (this != &other) {
        // The call held until now would lose its last chance of an answer when overwritten, so it
        // is rejected first and the page's promise settles.
        if (sink_) sink_->send(false, Json("the command's answer was dropped"));
        sink_ = std::move(other.sink_);
    }
    return *this;
}

Responder::~Responder() {
    // After resolve or reject the sink is empty, so this fires only for a call that nobody
    // answered.
    if (sink_) sink_->send(false, Json("the command's answer was dropped"));
}

bool Responder::resolve(Json value) {
    if (!sink_) return false;
    // Taking the sink out before sending leaves the responder empty, so a second resolve or reject
    // returns false and the destructor stays silent.
    auto sink = std::move(sink_);
    sink->send(true, std::move(value));
    return true;
}

bool Responder::reject(Json error) {
    if (!sink_) return false;
    auto sink = std::move(sink_);
    sink->send(false, std::move(error));
    return true;
}

SchemeResponder& SchemeResponder::operator=(SchemeResponder&& other) noexcept {
    if (this != &other) {
        // An overwritten request that is still open is answered with status 500, the general
        // server error, so that it does not stay pending.
        if (sink_) sink_->send(SchemeResponse{.status = 500});
        sink_ = std::move(other.sink_);
    }
    return *this;
}

SchemeResponder::~SchemeResponder() {
    if (sink_) sink_->send(SchemeResponse{.status = 500});
}

bool SchemeResponder::respond(SchemeResponse response) {
    if (!sink_) return false;
    // As with Responder, emptying the member first limits a request to one response.
    auto sink = std::move(sink_);
    sink->send(std::move(response));
    return true;
}

// ---- builder
// ----------------------------------------------------------------------------------------

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
Builder::~Builder() = default;
// A moved-from builder has no parts, so nothing may be registered on it until another builder is
// assigned to it.
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
    // The name has to be read before the pointer is moved away on the next line.
    parts_->order.push_back("plugin:" + plugin->name());
    parts_->plugins.push_back(std::move(plugin));
    return *this;
}

Builder& Builder::manage_erased(const std::type_info& type, std::shared_ptr<void> value) {
    parts_->order.push_back("state:" + type_name(type));
    parts_->states.emplace_back(std::type_index(type), std::move(value));
    return *this;
}

Builder& Builder::uri_scheme(std::string scheme, SchemeHandler handler, SchemeOptions options) {
    // `scheme` is copied into the record before it is moved into the list.
    parts_->order.push_back("scheme:" + scheme);
    parts_->schemes.push_back({std::move(scheme), std::move(handler), options});
    return *this;
}

Builder& Builder::on_page_load(PageLoadHook hook) {
    parts_->order.push_back("page_load_hook");
    parts_->page_load_hooks.push_back(std::move(hook));
    return *this;
}

Builder& Builder::on_window_event(WindowEventHook hook) {
    parts_->order.push_back("window_event_hook");
    parts_->window_event_hooks.push_back(std::move(hook));
    return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
    parts_->order.push_back("command_handler");
    parts_->command_handlers.push_back(std::move(handler));
    return *this;
}

Builder& Builder::setup(SetupHook hook) {
    parts_->order.push_back("setup_hook");
    parts_->setup_hooks.push_back(std::move(hook));
    return *this;
}

// Lists the registrations of all kinds in the order they were made, which the separate vectors
// cannot show. The list is empty again after take().
std::vector<std::string> Builder::registrations() const {
    return parts_->order;
}

std::unique_ptr<Builder::Parts> Builder::take() {
    auto parts = std::move(parts_);
    // A fresh set of parts replaces the one handed out, because the registration methods use
    // parts_ without a null check.
    parts_ = std::make_unique<Parts>();
    return parts;
}

// ---- core
// -------------------------------------------------------------------------------------------

Core::Core(Config config, std::unique_ptr<Builder::Parts> parts)
    : config_(std::move(config)), parts_(std::move(parts)), pool_(std::make_unique<Pool>()) {
    // States registered on the builder are in place before anything else runs.
    for (auto& [type, value] : parts_->states) manage(type, value);
}

Core::~Core() = default;

// The order matters. Posting is closed first, then the pool drains while states, plug-ins and
// configurations still exist for its tasks to use, and only then are these released. A state that
// someone else still holds lives on until they let go of it.
void Core::shutdown() {
    closed_.store(true);
    pool_->wait_idle();
    // States are released outside the lock: a state whose end joins a thread that still looks
    // up another state would otherwise wait on itself.
    std::map<std::type_index, std::shared_ptr<void>> released;
    {
        std::lock_guard lock(state_mutex_);
        released.swap(states_);
    }
    released.clear();
    // An empty set instead of null lets later loops over plug-ins and hooks find nothing, with no
    // check needed.
    parts_ = std::make_unique<Builder::Parts>();
    run_event_handler_ = nullptr;
    window_configs_.clear();
}

// The result of the evaluation is dropped, so a failed delivery to one window neither stops the
// others nor reaches the sender.
void Backend::deliver(const std::string& label, const std::string& event, const Json& payload) {
    (void)eval(label, event_script(event, payload));
}

// Plug-ins start in registration order and the first failure ends the loop, with the plug-in's
// name put before its message. Those already started are not undone.
std::expected<void, Error> Core::initialize_plugins() {
    auto app = handle();
    for (auto& plugin : parts_->plugins) {
        if (auto done = plugin->initialize(app); !done) {
            return std::unexpected(
                Error{"plug-in " + plugin->name() + ": " + done.error().message});
        }
    }
    return {};
}

std::expected<void, Error> Core::post(Task task) {
    if (closed_.load()) return std::unexpected(Error{"the event loop has ended"});
    backend_->post(std::move(task));
    return {};
}

// The exit runs as a task on the event loop, so a caller gets control back before the application
// quits. The task holds a shared pointer to keep Core alive until then. Once the loop has ended
// the call has no effect.
void Core::request_exit(int code) {
    (void)post([self = shared_from_this(), code] {
        // Plug-ins and the run-event handler hear of the exit before the backend is told to quit.
        self->run_event(RunEvent{RunEvent::Kind::ExitRequested, code});
        self->backend_->quit(code);
    });
}

// Windows are created first, then Ready is announced, then the setup hooks run, so a hook can
// already look up the start windows. If a window fails, neither the event nor the hooks follow.
std::expected<void, Error> Core::ready() {
    for (const auto& window : config_.windows) {
        // Windows not marked for the start stay in the configuration, where
        // AppHandle::configured_window can still find them.
        if (!window.create_at_start) continue;
        if (auto created = create_window(window); !created) {
            return std::unexpected(Error{"window `" + window.label +
                                         "` could not be created: " + created.error().message});
        }
    }
    run_event(RunEvent{RunEvent::Kind::Ready});
    auto app = handle();
    for (auto& hook : parts_->setup_hooks) {
        ORVEL_TRY(hook(app));
    }
    return {};
}

void Core::run_event(const RunEvent& event) {
    auto app = handle();
    for (auto& plugin : parts_->plugins) plugin->on_run_event(app, event);
    if (run_event_handler_) run_event_handler_(app, event);
    // Posting is closed only after the plug-ins and the handler have seen Exit, so a post made
    // while they handle it is still accepted.
    if (event.kind == RunEvent::Kind::Exit) closed_.store(true);
}

// The label must be non-empty and unused. The check and the insertion lock separately, and
// window_configs_ is changed with no lock, so creation has to stay on one thread.
std::expected<void, Error> Core::create_window(WindowConfig config) {
    if (config.label.empty()) return std::unexpected(Error{"a window needs a label"});
    if (has_window(config.label)) {
        return std::unexpected(Error{"a window with label `" + config.label + "` already exists"});
    }
    {
        std::lock_guard lock(window_mutex_);
        labels_.push_back(config.label);
    }
    // The label and the configuration are stored before the backend is called, so that
    // page_scripts and other lookups made during creation already find them.
    window_configs_[config.label] = config;
    if (auto created = backend_->create_window(config); !created) {
        // A failed creation takes back both entries, which leaves the label free for another try.
        window_destroyed(config.label);
        return created;
    }
    return {};
}

bool Core::has_window(std::string_view label) const {
    std::lock_guard lock(window_mutex_);
    return std::find(labels_.begin(), labels_.end(), label) != labels_.end();
}

// Returns a copy, so the caller can walk the list without the lock while windows come and go.
std::vector<std::string> Core::window_labels() const {
    std::lock_guard lock(window_mutex_);
    return labels_;
}

// Removing a label that is already gone does nothing, so this may run twice for one window.
void Core::window_destroyed(const std::string& label) {
    {
        std::lock_guard lock(window_mutex_);
        std::erase(labels_, label);
    }
    window_configs_.erase(label);
}

// The pointer leads into the map and stays valid until the window is destroyed or shutdown clears
// the map. It is null for an unknown label.
const WindowConfig* Core::window_config(const std::string& label) const {
    auto found = window_configs_.find(label);
    return found == window_configs_.end() ? nullptr : &found->second;
}

namespace {

std::string origin_of(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return {};
    auto path = url.find('/', scheme_end + 3);
    return std::string(url.substr(0, path));
}

// With NDEBUG defined, dev_url is ignored: its origin is not local, and pages are not loaded from
// it.
bool dev_server_trusted() {
#ifdef NDEBUG
    return false;
#else
    return true;
#endif
}

}  // namespace

// This one list feeds both the origin check inside the page script and is_local_url, so page and
// native side agree on what is local.
std::vector<std::string> Core::local_origins() const {
    std::vector<std::string> origins{std::string(kAppOrigin)};
    if (dev_server_trusted() && config_.dev_url) origins.push_back(origin_of(*config_.dev_url));
    return origins;
}

std::string Core::resolve_page_url(std::string_view page) const {
    // A complete URL is returned unchanged.
    if (page.find("://") != std::string_view::npos) return std::string(page);
    while (page.starts_with('/')) page.remove_prefix(1);
    // Only the origin of dev_url is used and its path is dropped. Leading slashes are already
    // stripped from the page, so "/a.html" and "a.html" give the same address with a single slash.
    if (dev_server_trusted() && config_.dev_url)
        return origin_of(*config_.dev_url) + "/" + std::string(page);
    return std::string(kAppOrigin) + "/" + std::string(page);
}

bool Core::is_local_url(std::string_view url) const {
    for (const auto& origin : local_origins()) {
        if (url.size() > origin.size() && url.starts_with(origin) && url[origin.size()] == '/')
            return true;
    }
    return false;
}

std::vector<std::string> Core::page_scripts(const std::string& label,
                                            std::string_view token) const {
    // The bridge script comes first because it defines the global that plug-in scripts attach to.
    // The window's own scripts come last and can use both.
    std::vector<std::string> scripts{bridge_script(token, local_origins())};
    for (const auto& plugin : parts_->plugins) {
        for (auto& script : plugin->page_scripts()) scripts.push_back(std::move(script));
    }
    if (const auto* config = window_config(label)) {
        for (const auto& script : config->init_scripts) scripts.push_back(script);
    }
    return scripts;
}

void Core::page_load(const std::string& label, const PageLoad& load) {
    auto window = window_handle(label);
    if (const auto* config = window_config(label); config && config->on_page_load) {
        // A copy is called, because the hook may destroy its own window, and that erases the
        // configuration the function is stored in.
        auto hook = config->on_page_load;
        hook(window, load);
    }
    for (auto& hook : parts_->page_load_hooks) hook(window, load);
}

// The hooks share one mutable event, so a change made by one is seen by the hooks after it.
void Core::window_event(const std::string& label, WindowEvent& event) {
    auto window = window_handle(label);
    for (auto& hook : parts_->window_event_hooks) hook(window, event);
}

// A handler returns true when it has taken the call. One that returns false must leave the
// invocation usable, since the next handler or the final rejection still needs its command and
// responder.
void Core::dispatch(Invocation invocation) {
    const auto& command = invocation.command;
    // This comes before the authority, so a foreign page or an inner frame is turned away whatever
    // the authority would say.
    if (!invocation.caller.local || !invocation.caller.top_frame) {
        invocation.responder.reject(Json(
            "command " + command + " not allowed: the calling page is not the application's own"));
        return;
    }
    // If no authority is configured, the caller check above is the only condition before routing.
    if (config_.authority) {
        AccessRequest request{command,
                              invocation.caller.window_label,
                              invocation.caller.webview_label,
                              invocation.caller.url,
                              invocation.caller.local,
                              invocation.caller.top_frame};
        auto grant = config_.authority->admit(request);
        if (!grant) {
            invocation.responder.reject(Json(grant.error().message));
            return;
        }
        // The grant travels with the invocation, so the code that handles the command can consult
        // it.
        invocation.grant = std::move(*grant);
    }
    // The application's commands contain no colon; "<plugin>:<command>" belongs to a plug-in.
    if (auto dot = command.find(':'); dot != std::string::npos) {
        const std::string plugin_name = command.substr(0, dot);
        const std::string name = command.substr(dot + 1);
        // Built-ins go first. A plug-in named "event", "window" or "app" sees only the commands
        // that are not answered here.
        if (handle_builtin(plugin_name, name, invocation)) return;
        for (auto& plugin : parts_->plugins) {
            if (plugin->name() != plugin_name) continue;
            if (plugin->handle(name, invocation)) return;
            // Only the first plug-in with the name is asked; a later one of the same name is not
            // tried.
            break;
        }
        invocation.responder.reject(Json("plug-in command " + command + " not found"));
        return;
    }
    for (auto& handler : parts_->command_handlers) {
        if (handler(invocation)) return;
    }
    invocation.responder.reject(Json("command " + command + " not found"));
}

// Returns true once the call has been answered, even with a rejection. On false nothing has been
// sent, so dispatch can go on to the plug-ins.
bool Core::handle_builtin(std::string_view plugin, std::string_view command,
                          Invocation& invocation) {
    const Json& args = invocation.payload.json;
    // Gives nothing for a raw payload, for arguments that are not an object, and for a missing key
    // or a value that is not a string.
    auto text_arg = [&](const char* key) -> std::optional<std::string> {
        if (invocation.payload.is_raw() || !args.is_object()) return std::nullopt;
        auto found = args.find(key);
        if (found == args.end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    };
    auto bad_args = [&](const char* key) {
        invocation.responder.reject(Json("invalid args `" + std::string(key) + "` for command " +
                                         invocation.command + ": expected a string"));
    };
    // A missing payload becomes null, so an event may be sent without one.
    auto payload_arg = [&]() -> Json {
        if (!args.is_object()) return nullptr;
        auto found = args.find("payload");
        return found == args.end() ? Json(nullptr) : *found;
    };
    auto answer = [&](const std::expected<void, Error>& done) {
        if (done) {
            invocation.responder.resolve(nullptr);
        } else {
            invocation.responder.reject(Json(done.error().message));
        }
    };
    if (plugin == "event") {
        if (command == "listen" || command == "unlisten") {
            // No subscription is recorded. Events go to their target windows either way, and the
            // page's `deliver` ignores those without a listener, so only the argument is checked.
            if (!text_arg("event")) return bad_args("event"), true;
            invocation.responder.resolve(nullptr);
            return true;
        }
        if (command == "emit") {
            auto event = text_arg("event");
            if (!event) return bad_args("event"), true;
            answer(emit(std::nullopt, *event, payload_arg()));
            return true;
        }
        if (command == "emit_to") {
            auto target = text_arg("target");
            auto event = text_arg("event");
            if (!target) return bad_args("target"), true;
            if (!event) return bad_args("event"), true;
            answer(emit(*target, *event, payload_arg()));
            return true;
        }
        return false;
    }
    if (plugin == "window" && command == "start_dragging") {
        // The window is taken from the caller and not from the arguments, so a page can drag only
        // its own window.
        answer(window_handle(invocation.caller.window_label).start_dragging());
        return true;
    }
    if (plugin == "app") {
        if (command == "name") return invocation.responder.resolve(config_.product_name), true;
        if (command == "version") return invocation.responder.resolve(config_.version), true;
        if (command == "identifier") return invocation.responder.resolve(config_.identifier), true;
    }
    return false;
}

// With a label the event goes to that window, and an unknown label fails at once; without one it
// goes to all windows.
std::expected<void, Error> Core::emit(std::optional<std::string> label, std::string event,
                                      Json payload) {
    if (label && !has_window(*label)) return std::unexpected(Error{missing_window(*label)});
    if (closed_.load()) return std::unexpected(Error{"the event loop has ended"});
    // The backend is told before the next statement moves label, event and payload into the
    // closure.
    backend_->emitted(label, event, payload);
    auto deliver = [self = shared_from_this(), label = std::move(label), event = std::move(event),
                    payload = std::move(payload)] {
        // For a broadcast the windows are listed when the task runs, not when emit is called, so
        // one opened in between also gets the event.
        auto labels = label ? std::vector<std::string>{*label} : self->window_labels();
        for (const auto& target : labels) {
            // Checked again for each target, because the window may have closed since emit was
            // called or during an earlier delivery.
            if (self->has_window(target)) self->backend_->deliver(target, event, payload);
        }
    };
    // On the loop thread the event is delivered before emit returns. From another thread success
    // only means that the delivery was queued.
    if (is_loop_thread()) {
        deliver();
        return {};
    }
    return post(std::move(deliver));
}

// The first value registered for a type stays: a second one is refused with false, as is a null
// pointer.
bool Core::manage(std::type_index type, std::shared_ptr<void> value) {
    if (!value) return false;
    std::lock_guard lock(state_mutex_);
    return states_.emplace(type, std::move(value)).second;
}

// The caller shares ownership, so a value already fetched outlives its release in shutdown.
std::shared_ptr<void> Core::state(std::type_index type) const {
    std::lock_guard lock(state_mutex_);
    auto found = states_.find(type);
    return found == states_.end() ? nullptr : found->second;
}

// ---- app handle
// -------------------------------------------------------------------------------------

bool AppHandle::is_loop_thread() const {
    return core_->is_loop_thread();
}
std::expected<void, Error> AppHandle::post(Task task) const {
    return core_->post(std::move(task));
}
void AppHandle::request_exit(int code) const {
    core_->request_exit(code);
}
void AppHandle::spawn_task(Task task) const {
    core_->pool().submit(std::move(task));
}
// Uses the same pool as spawn_task, so blocking and ordinary tasks share it.
void AppHandle::spawn_blocking(Task task) const {
    core_->pool().submit(std::move(task));
}

// The type is the only record of what the void pointer holds, so it must be the type the value
// really has; a lookup with state_erased needs the same one.
bool AppHandle::manage_erased(const std::type_info& type, std::shared_ptr<void> value) const {
    return core_->manage(std::type_index(type), std::move(value));
}

std::shared_ptr<void> AppHandle::state_erased(const std::type_info& type) const {
    return core_->state(std::type_index(type));
}

// The handle works through the label, so holding it does not keep the window open.
std::optional<Window> AppHandle::window(std::string_view label) const {
    if (!core_->has_window(label)) return std::nullopt;
    return core_->window_handle(std::string(label));
}

std::vector<Window> AppHandle::windows() const {
    std::vector<Window> out;
    for (auto& label : core_->window_labels())
        out.push_back(core_->window_handle(std::move(label)));
    return out;
}

std::expected<Window, Error> AppHandle::create_window(WindowConfig config) const {
    // Copied now, because the configuration is moved into the task and the label is needed
    // afterwards for the handle.
    auto label = config.label;
    const auto created =
        ORVEL_TRY(post_and_wait([core = core_, config = std::move(config)]() mutable {
            return core->create_window(std::move(config));
        }));
    // Two results are nested here: the outer one tells whether the task could run, this inner one
    // whether the window was created.
    if (!created) return std::unexpected(created.error());
    return core_->window_handle(std::move(label));
}

std::expected<void, Error> AppHandle::eval(std::string_view label, std::string script) const {
    // The closure owns copies of the label and the script, so it does not depend on the caller's
    // storage.
    return core_->window_set(std::string(label),
                             [script = std::move(script)](Backend& backend, const std::string& l) {
                                 return backend.eval(l, script);
                             });
}

std::vector<Monitor> AppHandle::monitors() const {
    auto result = post_and_wait([core = core_] { return core->backend().monitors(); });
    // If the backend could not be asked, the list is empty, so primary_monitor gives no value in
    // that case too.
    return result ? std::move(*result) : std::vector<Monitor>{};
}

std::optional<Monitor> AppHandle::primary_monitor() const {
    for (auto& monitor : monitors())
        if (monitor.primary) return monitor;
    return std::nullopt;
}

// Searches the application's configuration and not the open windows, so it finds a window that has
// not been created yet but not one made at run time with a new label.
std::optional<WindowConfig> AppHandle::configured_window(std::string_view label) const {
    for (const auto& window : core_->config().windows)
        if (window.label == label) return window;
    return std::nullopt;
}

std::expected<void, Error> AppHandle::emit(std::string event, Json payload) const {
    return core_->emit(std::nullopt, std::move(event), std::move(payload));
}

std::expected<void, Error> AppHandle::emit_to(std::string_view label, std::string event,
                                              Json payload) const {
    return core_->emit(std::string(label), std::move(event), std::move(payload));
}

// The reference points into Core's configuration and is valid only as long as Core lives.
const std::string& AppHandle::product_name() const {
    return core_->config().product_name;
}
const std::string& AppHandle::version() const {
    return core_->config().version;
}
const std::string& AppHandle::identifier() const {
    return core_->config().identifier;
}

// ---- window handle
// ----------------------------------------------------------------------------------

std::expected<void, Error> Window::show() const {
    // The window calls below share one shape: the closure receives the backend and the label as
    // parameters and captures only the value to set.
    return core_->window_set(label_, [](Backend& b, const std::string& l) { return b.show(l); });
}
std::expected<void, Error> Window::hide() const {
    return core_->window_set(label_, [](Backend& b, const std::string& l) { return b.hide(l); });
}
std::expected<void, Error> Window::set_focus() const {
    return core_->window_set(label_, [](Backend& b, const std::string& l) { return b.focus(l); });
}
std::expected<void, Error> Window::set_title(std::string title) const {
    return core_->window_set(label_, [title = std::move(title)](Backend& b, const std::string& l) {
        return b.set_title(l, title);
    });
}
// Takes a logical size while inner_size() reports a physical one, so a size read there cannot be
// passed back as it is.
std::expected<void, Error> Window::set_inner_size(LogicalSize size) const {
    return core_->window_set(
        label_, [size](Backend& b, const std::string& l) { return b.set_inner_size(l, size); });
}
std::expected<void, Error> Window::set_outer_position(PhysicalPosition position) const {
    return core_->window_set(label_, [position](Backend& b, const std::string& l) {
        return b.set_outer_position(l, position);
    });
}
std::expected<void, Error> Window::set_focusable(bool focusable) const {
    return core_->window_set(label_, [focusable](Backend& b, const std::string& l) {
        return b.set_focusable(l, focusable);
    });
}
std::expected<void, Error> Window::start_dragging() const {
    return core_->window_set(label_,
                             [](Backend& b, const std::string& l) { return b.start_dragging(l); });
}
std::expected<void, Error> Window::destroy() const {
    return core_->window_set(label_, [](Backend& b, const std::string& l) { return b.destroy(l); });
}
std::expected<bool, Error> Window::is_visible() const {
    // The template argument names the value type, which window_get wraps in an expected so that a
    // failure can be told from false.
    return core_->window_get<bool>(
        label_, [](Backend& b, const std::string& l) { return b.is_visible(l); });
}
std::expected<PhysicalPosition, Error> Window::outer_position() const {
    return core_->window_get<PhysicalPosition>(
        label_, [](Backend& b, const std::string& l) { return b.outer_position(l); });
}
std::expected<PhysicalSize, Error> Window::inner_size() const {
    return core_->window_get<PhysicalSize>(
        label_, [](Backend& b, const std::string& l) { return b.inner_size(l); });
}
std::expected<double, Error> Window::scale_factor() const {
    return core_->window_get<double>(
        label_, [](Backend& b, const std::string& l) { return b.scale_factor(l); });
}
std::expected<std::string, Error> Window::url() const {
    return core_->window_get<std::string>(
        label_, [](Backend& b, const std::string& l) { return b.url(l); });
}
std::expected<void, Error> Window::eval(std::string script) const {
    return core_->window_set(label_,
                             [script = std::move(script)](Backend& b, const std::string& l) {
                                 return b.eval(l, script);
                             });
}
std::expected<void, Error> Window::emit(std::string event, Json payload) const {
    // The label limits the event to this window, and the call fails if the window is already gone.
    // To reach all windows, use app().emit().
    return core_->emit(label_, std::move(event), std::move(payload));
}
AppHandle Window::app() const {
    return AppHandle(core_);
}

}  // namespace orvel::shell
