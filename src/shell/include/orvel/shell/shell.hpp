#pragma once
// The desktop shell: one event loop on the main thread, windows with web views, the command
// bridge, events, managed state and a task runtime. Two backends share this API: gtk.hpp (GTK 3 +
// WebKitGTK, the real program) and headless.hpp (in-process, windows as records, for tests).
//
// How a module plugs in
// - State: `app.manage(std::make_shared<MyState>())` from any thread at any time (a second value
//   of a type is ignored); `app.state<MyState>()` (null when missing); while binding a command,
//   `app.require_state<MyState>("state", command)`, whose error names key, command and type.
// - Commands: the Builder's CommandHandler gets every admitted call that is not a plug-in's
//   (Invocation: name, payload, caller, grant, app, responder). It returns false for a name it
//   does not know and leaves the call alone; otherwise it answers through `call.responder` exactly
//   once, now or later from any thread (move the whole Invocation into a task).
// - Plug-ins (class Plugin) own the names "<plugin>.<command>", may add page scripts and initialise
//   at build time. Built in: "event:listen", "event:unlisten", "event:emit", "event:emit_to",
//   "window:start_dragging", "app:name", "app:version", "app:identifier".
// - Access: Config::authority is asked before every command and plug-in call from a page; calls
//   from anything but a top-frame page of the application origin are refused before it.
// - Events: `app.emit(name, payload)` to every window, `app.emit_to(label, name, payload)` to one,
//   from any thread. Pages listen through web/src/lib/native.
// - Windows: `app.window("main")` gives a Window handle. Setters called off the loop are posted and
//   never wait; getters off the loop wait for it. `app.eval(label, script)` runs a page script.
// - Work: `app.post(fn)` runs fn on the loop; `app.spawn_task(fn)` / `app.spawn_blocking(fn)` on
// the
//   growable pool; `app.blocking(fn)` gives a std::future of fn's result.
//
// How tests use it: the same Builder and Config go to `headless::Harness::start(...)`; then
// `harness.invoke("main", "cmd", args)` plays a page, `harness.window("main")` and
// `harness.emitted()` show what happened, `request_close`, `window_event` and `page_load` play the
// system, and `harness.settle()` waits for the loop and the pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace orvel::shell {

class Core;                           // the backend-independent centre, private to the module
using Json = nlohmann::ordered_json;  // pages see keys in the order they were written
using Task = std::move_only_function<void()>;

struct Error {
    std::string message;
};

// The one origin of the front end. Only top-frame pages of it (or of the development server in a
// debug build) are "local" and can reach native code.
inline constexpr std::string_view kAppScheme = "orvel-app";
inline constexpr std::string_view kAppOrigin = "orvel-app://localhost";
bool is_app_url(std::string_view url);

// ---- geometry ----
struct PhysicalPosition {
    int x = 0, y = 0;
    auto operator<=>(const PhysicalPosition&) const = default;
};
struct PhysicalSize {
    int width = 0, height = 0;
    auto operator<=>(const PhysicalSize&) const = default;
};
struct LogicalSize {
    double width = 0, height = 0;
    auto operator<=>(const LogicalSize&) const = default;
};
struct Monitor {
    std::string name;  // empty when the system gives none
    PhysicalPosition position;
    PhysicalSize size;
    PhysicalPosition work_area_position;
    PhysicalSize work_area_size;
    double scale_factor = 1.0;
    bool primary = false;
};

// ---- windows ----
struct PageLoad {
    enum class Phase { Started, Finished };
    Phase phase;
    std::string url;
};

struct WindowEvent {
    enum class Kind { Moved, Resized, CloseRequested, Destroyed, Focused, ScaleFactorChanged };
    Kind kind;
    PhysicalPosition position;  // Moved
    PhysicalSize size;          // Resized
    bool focused = false;       // Focused
    double scale_factor = 1.0;  // ScaleFactorChanged
    // Only meaningful for CloseRequested: the window stays open.
    void prevent_close() { close_prevented = true; }
    bool close_prevented = false;
};

class Window;
class AppHandle;
using PageLoadHook = std::function<void(Window&, const PageLoad&)>;
using WindowEventHook = std::function<void(Window&, WindowEvent&)>;

// A window and its web view, which share the label. Created hidden unless `visible`.
struct WindowConfig {
    std::string label;
    std::string url = "index.html";  // a path of the front end, or a full URL of the app origin
    std::string title;
    LogicalSize inner_size{800, 600};
    std::optional<PhysicalPosition> position;  // none: the system places it
    bool create_at_start = true;               // for Config::windows
    bool visible = false;
    bool focused = true;  // take focus when first shown
    bool focusable = true;
    // On X11 the window manager decides maximising and minimising: those two are hints only.
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool decorations = true;
    bool transparent = false;  // RGBA window and a web view without background
    // 0xRRGGBB painted by the window and its web view until the page paints, so that a dark page
    // does not start with a light frame. None: the toolkit's own.
    std::optional<std::uint32_t> background;
    bool shadow = true;
    bool always_on_top = false;
    bool all_workspaces = false;
    bool skip_taskbar = false;
    // Run at document start in the top frame, after the shell's and the plug-ins' scripts.
    std::vector<std::string> init_scripts;
    PageLoadHook on_page_load;  // in addition to the global hook
};

// Handle of one window by label; cheap to copy, usable from any thread.
class Window {
public:
    const std::string& label() const { return label_; }
    std::expected<void, Error> show() const;
    std::expected<void, Error> hide() const;
    std::expected<void, Error> set_focus() const;
    std::expected<void, Error> set_title(std::string title) const;
    std::expected<void, Error> set_inner_size(LogicalSize size) const;
    std::expected<void, Error> set_outer_position(PhysicalPosition position) const;
    // Whether the window may take the keyboard focus.
    std::expected<void, Error> set_focusable(bool focusable) const;
    // A move drag from the last button press in the web view.
    std::expected<void, Error> start_dragging() const;
    std::expected<void, Error> destroy() const;
    std::expected<bool, Error> is_visible() const;
    std::expected<PhysicalPosition, Error> outer_position() const;
    std::expected<PhysicalSize, Error> inner_size() const;
    std::expected<double, Error> scale_factor() const;
    std::expected<std::string, Error> url() const;  // the web view's current page
    std::expected<void, Error> eval(std::string script) const;
    std::expected<void, Error> emit(std::string event, Json payload = nullptr) const;
    AppHandle app() const;  // the application the window belongs to

private:
    friend class AppHandle;
    friend class Core;
    Window(std::shared_ptr<Core> core, std::string label)
        : core_(std::move(core)), label_(std::move(label)) {}
    std::shared_ptr<Core> core_;
    std::string label_;
};

// ---- bridge ----
struct Caller {
    std::string window_label;
    std::string webview_label;
    std::string url;         // the calling page's current URL
    bool local = false;      // the page is the application's own front end
    bool top_frame = false;  // the call came from the web view's top frame
};

// A JSON value, or raw bytes when the page passed a Uint8Array or ArrayBuffer.
struct Payload {
    Json json = Json::object();
    std::optional<std::vector<std::uint8_t>> raw;
    bool is_raw() const { return raw.has_value(); }
};

// Answers one call exactly once, from any thread. A responder dropped unanswered fails the call.
class Responder {
public:
    struct Sink {
        virtual ~Sink() = default;
        virtual void send(bool ok, Json value) = 0;  // any thread
    };
    Responder() = default;
    explicit Responder(std::unique_ptr<Sink> sink) : sink_(std::move(sink)) {}
    Responder(Responder&&) noexcept = default;
    Responder& operator=(Responder&& other) noexcept;
    ~Responder();
    bool resolve(Json value);  // the call succeeds with value; false when already answered
    bool reject(Json error);   // the call fails with error (a string, or an object); likewise
    bool answered() const { return !sink_; }

private:
    std::unique_ptr<Sink> sink_;
};

// What the access authority hands an admitted call: the scopes of its matching entries (command
// scopes first, then the plug-in's global scope). A scope value is any JSON, for example
// {"url": "https://*"}.
struct Scope {
    std::vector<Json> allow;
    std::vector<Json> deny;
};
struct Grant {
    std::vector<Scope> scopes;
};

struct AccessRequest {
    std::string_view command;
    std::string_view window_label;
    std::string_view webview_label;
    std::string_view url;
    bool local = false;
    bool top_frame = false;
};

// Runs before every command and plug-in call from a page. Refusal: an Error whose message becomes
// the call's error value. Called on the loop thread; must not block.
class AccessAuthority {
public:
    virtual ~AccessAuthority() = default;
    virtual std::expected<Grant, Error> admit(const AccessRequest& request) const = 0;
};

struct Invocation;
using CommandHandler = std::function<bool(Invocation&)>;

// ---- custom URI schemes ----
struct SchemeRequest {
    std::string method;
    std::string uri;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::uint8_t> body;
    std::string webview_label;
};
struct SchemeResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // include Content-Type
    std::vector<std::uint8_t> body;
};
// Answers one scheme request exactly once, from any thread; dropped unanswered gives a 500.
class SchemeResponder {
public:
    struct Sink {
        virtual ~Sink() = default;
        virtual void send(SchemeResponse response) = 0;
    };
    SchemeResponder() = default;
    explicit SchemeResponder(std::unique_ptr<Sink> sink) : sink_(std::move(sink)) {}
    SchemeResponder(SchemeResponder&&) noexcept = default;
    SchemeResponder& operator=(SchemeResponder&& other) noexcept;
    ~SchemeResponder();
    bool respond(SchemeResponse response);

private:
    std::unique_ptr<Sink> sink_;
};
using SchemeHandler = std::function<void(AppHandle&, SchemeRequest, SchemeResponder)>;

// ---- the embedded front end ----
struct Asset {
    std::span<const std::uint8_t> bytes;
    std::string_view mime;
};
// Looks up "/index.html"-style paths; nullopt for a missing file.
using AssetResolver = std::function<std::optional<Asset>(std::string_view path)>;

// ---- run events ----
struct RunEvent {
    enum class Kind { Ready, Reopen, ExitRequested, Exit };
    Kind kind;
    int exit_code = 0;  // ExitRequested, Exit
};
using RunEventHandler = std::function<void(AppHandle&, const RunEvent&)>;

// ---- the application handle ----
class AppHandle {
public:
    // Event loop.
    bool is_loop_thread() const;
    std::expected<void, Error> post(Task task) const;  // never waits; error once the loop has ended
    template <class F>
    auto post_and_wait(F&& fn) const -> std::expected<std::invoke_result_t<F&>, Error>;
    void request_exit(int code) const;  // any thread; the final-exit path follows

    // Runtime: a growable pool. Tasks may wait for blocking work without starving the pool.
    void spawn_task(Task task) const;
    void spawn_blocking(Task task) const;
    template <class F>
    auto blocking(F&& fn) const -> std::future<std::invoke_result_t<F&>>;

    // Managed state, one value per type, from any thread.
    template <class T>
    bool manage(std::shared_ptr<T> value) const;  // false: a value of T exists, this one is ignored
    template <class T>
    std::shared_ptr<T> state() const;
    template <class T>
    bool has_state() const {
        return state<T>() != nullptr;
    }
    template <class T>
    std::expected<std::shared_ptr<T>, Error> require_state(std::string_view key,
                                                           std::string_view command) const;

    // Windows.
    std::optional<Window> window(std::string_view label) const;  // none when no such window
    std::vector<Window> windows() const;
    std::expected<Window, Error> create_window(WindowConfig config) const;  // waits for the loop
    std::expected<void, Error> eval(std::string_view label, std::string script) const;
    // The configured window record of Config::windows with that label, whether or not it exists.
    std::optional<WindowConfig> configured_window(std::string_view label) const;
    std::vector<Monitor> monitors() const;           // in the system's order
    std::optional<Monitor> primary_monitor() const;  // none when the system names none

    // Events to pages: name "scope://name", payload any JSON (null for none).
    std::expected<void, Error> emit(std::string event, Json payload = nullptr) const;
    std::expected<void, Error> emit_to(std::string_view label, std::string event,
                                       Json payload = nullptr) const;

    // Package information.
    const std::string& product_name() const;
    const std::string& version() const;
    const std::string& identifier() const;

    explicit AppHandle(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    // Copy only, so a handle moved from stays usable, as in
    // `call.app.spawn_task([call = std::move(call)] { ... })`.
    AppHandle(const AppHandle&) = default;
    AppHandle& operator=(const AppHandle&) = default;
    const std::shared_ptr<Core>& core() const { return core_; }

private:
    bool manage_erased(const std::type_info& type, std::shared_ptr<void> value) const;
    std::shared_ptr<void> state_erased(const std::type_info& type) const;
    std::shared_ptr<Core> core_;
};

// One call from a page.
struct Invocation {
    std::string command;
    Payload payload;
    Caller caller;
    Grant grant;
    AppHandle app;
    Responder responder;
};

// ---- plug-ins ----
class Plugin {
public:
    virtual ~Plugin() = default;
    virtual std::string name() const = 0;  // its commands are "<name>.<command>"
    // Scripts every page gets at document start, after the shell's own, in registration order.
    virtual std::vector<std::string> page_scripts() const { return {}; }
    // At build time, in registration order, before any window exists.
    virtual std::expected<void, Error> initialize(AppHandle&) { return {}; }
    // An admitted call of one of its commands (name without the prefix), on the loop. Return false
    // for an unknown command and leave the invocation untouched.
    virtual bool handle(std::string_view command, Invocation& invocation) = 0;
    virtual void on_run_event(AppHandle&, const RunEvent&) {}
};

// ---- configuration ----
struct Config {
    std::string product_name = "Orvel";
    std::string version = "0.0.0";
    std::string identifier = "app.orvel.orvel";  // application id and per-user folder names
    std::vector<WindowConfig> windows;           // those with create_at_start come up at Ready
    AssetResolver assets;                        // the embedded front end
    std::shared_ptr<const AccessAuthority> authority;  // none: every local top-frame call passes
    std::optional<std::string>
        dev_url;                  // e.g. "http://localhost:1420"; honoured in debug builds only
    bool single_instance = true;  // a second start activates the first (Reopen)
    std::optional<std::filesystem::path>
        data_directory;  // web storage; default per-user by identifier
    std::optional<std::vector<std::uint8_t>> default_icon_rgba;  // 32 x 32 RGBA
    // Web processes run in a bubblewrap sandbox where it can be set up (bubblewrap, the D-Bus
    // proxy and a working session bus); else one stderr line and they run without it.
    bool sandbox_web_processes = true;
};

using SetupHook = std::function<std::expected<void, Error>(AppHandle&)>;

// Records registrations in order; build() applies them in that order before the loop starts.
class Builder {
public:
    Builder();
    ~Builder();
    Builder(Builder&&) noexcept;
    Builder& operator=(Builder&&) noexcept;

    Builder& plugin(std::unique_ptr<Plugin> plugin);
    template <class T>
    Builder& manage(std::shared_ptr<T> value) {
        return manage_erased(typeid(T), std::move(value));
    }
    struct SchemeOptions {
        bool secure = true;
        bool cors_enabled = true;
    };
    Builder& uri_scheme(std::string scheme, SchemeHandler handler, SchemeOptions options);
    Builder& uri_scheme(std::string scheme, SchemeHandler handler) {
        return uri_scheme(std::move(scheme), std::move(handler), SchemeOptions{});
    }
    Builder& on_page_load(PageLoadHook hook);
    Builder& on_window_event(WindowEventHook hook);
    Builder& invoke_handler(CommandHandler handler);
    Builder& setup(SetupHook hook);

    // What was registered, in order: "plugin:<name>", "state:<type>", "scheme:<name>",
    // "page_load_hook", "window_event_hook", "command_handler", "setup_hook".
    std::vector<std::string> registrations() const;

    struct Parts;
    std::unique_ptr<Parts> take();  // for the backends

private:
    Builder& manage_erased(const std::type_info& type, std::shared_ptr<void> value);
    std::unique_ptr<Parts> parts_;
};

// Readable type name for errors ("orvel::SidecarState").
std::string type_name(const std::type_info& type);

// A fatal start-up failure: one line "[shell] <message>" on stderr, then exit code 101.
[[noreturn]] void fail_start(std::string_view message);

// ---- template definitions ----
template <class F>
auto AppHandle::post_and_wait(F&& fn) const -> std::expected<std::invoke_result_t<F&>, Error> {
    using R = std::invoke_result_t<F&>;
    if (is_loop_thread()) {
        if constexpr (std::is_void_v<R>) {
            fn();
            return {};
        } else {
            return fn();
        }
    }
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    auto posted = post([promise, fn = std::forward<F>(fn)]() mutable {
        if constexpr (std::is_void_v<R>) {
            fn();
            promise->set_value();
        } else {
            promise->set_value(fn());
        }
    });
    if (!posted) return std::unexpected(posted.error());
    // The loop may end before running it: a broken promise means "loop closed".
    try {
        if constexpr (std::is_void_v<R>) {
            future.get();
            return {};
        } else {
            return future.get();
        }
    } catch (const std::future_error&) {
        return std::unexpected(Error{"the event loop has ended"});
    }
}

template <class F>
auto AppHandle::blocking(F&& fn) const -> std::future<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    std::packaged_task<R()> task(std::forward<F>(fn));
    auto future = task.get_future();
    spawn_blocking([task = std::move(task)]() mutable { task(); });
    return future;
}

template <class T>
bool AppHandle::manage(std::shared_ptr<T> value) const {
    return manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(value)));
}

template <class T>
std::shared_ptr<T> AppHandle::state() const {
    return std::static_pointer_cast<T>(state_erased(typeid(T)));
}

template <class T>
std::expected<std::shared_ptr<T>, Error> AppHandle::require_state(std::string_view key,
                                                                  std::string_view command) const {
    if (auto value = state<T>()) return value;
    return std::unexpected(Error{"state not managed for field `" + std::string(key) +
                                 "` on command `" + std::string(command) +
                                 "`: " + type_name(typeid(T)) + " is not registered"});
}

}  // namespace orvel::shell
