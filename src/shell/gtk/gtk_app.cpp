// The GTK 3 + WebKitGTK 4.1 backend. Everything here runs on the main thread except Backend::post
// and the answer sinks, which only hand work to the loop.
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include "../bridge_script.hpp"
#include "../core.hpp"
#include "orvel/common/hex.hpp"
#include "orvel/common/random.hpp"
#include "orvel/common/secret.hpp"
#include "orvel/shell/gtk.hpp"

namespace orvel::shell::gtk {

namespace {

// Deleter for GObject references. A null object is skipped because g_object_unref reports a
// critical warning on null.
struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object) g_object_unref(object);
    }
};
// Takes over a reference the caller already owns and adds none. Wrap only the result of a call
// that hands over a reference; a borrowed pointer needs g_object_ref first, as the sinks below do.
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

// Deleter for memory that GLib allocated, such as the string from jsc_value_to_string, which must
// go back through g_free and not delete.
struct GFree {
    void operator()(gpointer p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFree>;

// 64 times 2^20, so 67108864 bytes, is the largest request body a custom scheme accepts.
// read_scheme_body enforces it while reading.
constexpr std::size_t kMaxSchemeBody = 64u << 20;
// How long a window manager may take to carry out a move we asked for (microseconds).
constexpr gint64 kPlacementGrace = 1000000;
// The name under which page scripts reach the native side. create_window repeats it as the detail
// of the signal "script-message-with-reply-received::orvel", so both must change together or no
// call arrives.
constexpr const char* kHandlerName = "orvel";

// Runs one boxed task on the loop. It does not free the box: GLib calls free_task once the source
// is gone.
gboolean run_task(gpointer data) {
    (*static_cast<Task*>(data))();
    // Removing the source makes the task run exactly once; continuing would call it again on every
    // turn of the loop.
    return G_SOURCE_REMOVE;
}
// Destroy notification of the source. GLib also calls it when a source is dropped without having
// run, so a task that never ran still releases what it captured.
void free_task(gpointer data) {
    std::unique_ptr<Task> owned(static_cast<Task*>(data));
}

// The one way from another thread to the loop. Adding a source is thread-safe in GLib, and even a
// call made on the loop itself only queues, so the task runs after the current handler has
// returned.
void post_to_loop(Task task) {
    // The task is boxed because GLib carries a single pointer. Ownership passes to the source with
    // release(), and free_task takes it back.
    auto boxed = std::make_unique<Task>(std::move(task));
    // The default priority puts tasks level with ordinary events. The usual idle priority would
    // let steady drawing or input delay them. Sources of equal priority run in the order they were
    // added, so posted tasks keep their order.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_task, boxed.release(), free_task);
}

// Makes the secret that proves a bridge call comes from the script this shell injected. 32 random
// bytes become 64 lowercase hex characters. Without random bytes the start fails, because a
// predictable token would let any frame pass the check in handle_message.
std::string new_token() {
    std::array<std::uint8_t, 32> bytes{};
    if (!orvel::random_fill(bytes)) fail_start("the system random source is unavailable");
    return orvel::hex_lower(bytes);
}

// The latest pointer press in a web view, kept because a page asks for a window drag only after
// the press event is over. Button, root coordinates and time are what gtk_window_begin_move_drag
// needs to hand the drag to the window manager.
struct PressRecord {
    guint button = 0;
    gint x_root = 0, y_root = 0;
    guint32 time = 0;
    bool valid = false;
};

// The state of one window, held by GtkBackend::windows under its label and used on the loop only.
// It owns the content manager but neither widget, so erasing it does not close the window;
// on_destroy erases it when GTK destroys the toplevel.
struct WebWindow {
    std::string label;
    GtkWindow* window = nullptr;    // owned by GTK's toplevel list
    WebKitWebView* view = nullptr;  // owned by the window
    GPtr<WebKitUserContentManager> ucm;
    // Made once per window and embedded in its page scripts. The content manager injects these
    // again at each load, so the token stays valid across reloads.
    std::string token;
    PressRecord last_press;
    // No window has reported a place yet. The start value differs from ordinary positions, so the
    // first configure event counts as a move; last_size works the same way for the first size.
    PhysicalPosition last_position{-1, -1};
    // A move we asked for that the window manager has not carried out yet: until it has (or gives
    // up, see kPlacementGrace), the positions it passes through on the way are no moves of the user.
    std::optional<PhysicalPosition> requested_position;
    // Monotonic microseconds, so a change of the system clock can neither shorten nor stretch the
    // grace period.
    gint64 requested_at = 0;
    PhysicalSize last_size{-1, -1};
    int last_scale = 0;
    bool transparent = false;
    // A window the user cannot resize keeps exactly the size it was given: the web view's natural
    // size would otherwise hold it at the largest size it ever had.
    bool fixed_size = false;
    bool minimizable = true, maximizable = true;
    // Where a hidden window stood: GTK forgets the place on unmap and the window manager would
    // place it anew (logical pixels).
    std::optional<std::pair<int, int>> hidden_at;
    // Scripts asked for before the first page committed would land in the initial blank document
    // and be lost when the page replaces it; they run once the page's document exists.
    bool committed = false;
    // Run in the order they were asked for, then wiped, by on_load_changed at the first commit.
    std::vector<std::string> early_scripts;
    // When the page was last loaded again after its web process ended (monotonic µs).
    gint64 last_recovery = 0;
};

// Starts a script in the page's main world without waiting. No callback is given, so neither its
// result nor an exception comes back to the caller. The explicit length lets the script contain
// any bytes.
void evaluate(WebWindow& window, const std::string& script) {
    webkit_web_view_evaluate_javascript(window.view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

}  // namespace

// The GTK side of Core. Core calls the overrides on the loop with a label, and each looks up its
// WebWindow and reports a missing one as an error. GTK and WebKit signals travel the other way: a
// static handler finds the window through its ViewBinding and passes an event, a page load or a
// call to Core. Sizes and positions cross this boundary in physical pixels except set_inner_size,
// while GTK works in logical ones, hence the scale arithmetic.
class GtkBackend final : public Backend {
public:
    // Not owned: the core owns this backend, so a shared pointer here would be a cycle that keeps
    // both alive.
    Core* core = nullptr;
    GtkApplication* application = nullptr;
    GPtr<WebKitWebContext> context;
    // Touched on the loop thread only, without a lock. The transparent comparator lets find() take
    // a string_view without building a string, and the unique_ptr keeps a WebWindow at one address
    // while other windows come and go.
    std::map<std::string, std::unique_ptr<WebWindow>, std::less<>> windows;
    // Captured at construction, so the backend must be built on the very thread that later runs
    // the loop; every is_loop_thread() answer depends on it.
    std::thread::id loop_thread = std::this_thread::get_id();
    int exit_code = 0;
    // Set at the first activation. Later ones mean that the program was started again and only
    // raise a Reopen event.
    bool activated = false;

    // ---- Backend ------------------------------------------------------------------------------
    void post(Task task) override { post_to_loop(std::move(task)); }
    bool is_loop_thread() const override { return std::this_thread::get_id() == loop_thread; }
    // Stores the code first, because App::run reads it after g_application_run has returned.
    // g_application_quit only asks the loop to end, so the dialogs below are still answered in
    // this same call.
    void quit(int code) override {
        exit_code = code;
        g_application_quit(G_APPLICATION(application));
        // A modal dialog turns a loop of its own inside the loop that just ended: dismissed, it
        // returns and the program can leave.
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* node = toplevels; node != nullptr; node = node->next) {
            auto* widget = static_cast<GtkWidget*>(node->data);
            // Only visible modal dialogs are answered, with the response that closing the dialog
            // by its window button would give, so the code that waits for them takes its cancel
            // path. Other windows are left to the tidy-up.
            if (GTK_IS_DIALOG(widget) && gtk_window_get_modal(GTK_WINDOW(widget)) &&
                gtk_widget_get_visible(widget))
                gtk_dialog_response(GTK_DIALOG(widget), GTK_RESPONSE_DELETE_EVENT);
        }
        // Frees the list nodes only; the widgets in it are borrowed.
        g_list_free(toplevels);
    }

    std::expected<void, Error> create_window(const WindowConfig& config) override;

    // Gives a borrowed pointer or null. It is valid until on_destroy erases the entry, so look the
    // window up again after running hooks that may destroy it.
    WebWindow* find(std::string_view label) {
        auto found = windows.find(label);
        return found == windows.end() ? nullptr : found->second.get();
    }
    // A linear search by view, for requests that bring only their web view; a program has few
    // windows.
    WebWindow* find_view(WebKitWebView* view) {
        for (auto& [label, window] : windows) {
            if (window->view == view) return window.get();
        }
        return nullptr;
    }

    static std::unexpected<Error> missing(std::string_view label) {
        return std::unexpected(Error{missing_window(label)});
    }

    // Brings the window back in two steps: the place goes to GTK before mapping and again
    // afterwards. The place is recorded as requested_position, so the positions passed on the way
    // are not reported as moves of the user.
    std::expected<void, Error> show(const std::string& label) override {
        auto* w = find(label);
        if (!w) return missing(label);
        // A window shown again goes back where it stood, unless a place was asked for meanwhile.
        if (!w->requested_position && w->hidden_at &&
            !gtk_widget_get_visible(GTK_WIDGET(w->window))) {
            // hidden_at is in logical pixels and requested_position in physical ones. Hidden at
            // (50, 30) with scale 2, the window is moved to (50, 30) and the request is stored as
            // (100, 60), the value on_configure will compute on arrival.
            const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w->window)));
            gtk_window_move(w->window, w->hidden_at->first, w->hidden_at->second);
            w->requested_position =
                PhysicalPosition{w->hidden_at->first * scale, w->hidden_at->second * scale};
            w->requested_at = g_get_monotonic_time();
        }
        // Dropped even when it was not used: a place asked for while hidden wins over the
        // remembered one, and a stale one must not return at a later show.
        w->hidden_at.reset();
        gtk_widget_show(GTK_WIDGET(w->window));
        // A position asked for while hidden is only a hint at the first mapping; once mapped it is
        // a request the window manager carries out.
        if (w->requested_position) {
            const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w->window)));
            gtk_window_move(w->window, w->requested_position->x / scale,
                            w->requested_position->y / scale);
            // The grace period starts anew, since the window manager can only act on the request
            // from now on.
            w->requested_at = g_get_monotonic_time();
        }
        return {};
    }
    std::expected<void, Error> hide(const std::string& label) override {
        auto* w = find(label);
        if (!w) return missing(label);
        // Only a mapped window has a place worth keeping. Hiding an already hidden window
        // therefore leaves the place remembered by the first hide untouched.
        if (gtk_widget_get_mapped(GTK_WIDGET(w->window))) {
            int x = 0, y = 0;
            gtk_window_get_position(w->window, &x, &y);
            w->hidden_at = std::pair{x, y};
        }
        gtk_widget_hide(GTK_WIDGET(w->window));
        return {};
    }
    std::expected<void, Error> focus(const std::string& label) override {
        auto* w = find(label);
        if (!w) return missing(label);
        // Window managers compare this time with the user's last action and may refuse focus to a
        // request that carries none. A fresh time from the X server makes the request count as
        // current; before the window is realized there is no X window to ask, and the plain
        // current-time value is used.
        guint32 time = GDK_CURRENT_TIME;
        if (auto* gdk_window = gtk_widget_get_window(GTK_WIDGET(w->window));
            gdk_window && GDK_IS_X11_WINDOW(gdk_window)) {
            time = gdk_x11_get_server_time(gdk_window);
        }
        gtk_window_present_with_time(w->window, time);
        return {};
    }
    std::expected<void, Error> set_title(const std::string& label,
                                         const std::string& title) override {
        auto* w = find(label);
        if (!w) return missing(label);
        gtk_window_set_title(w->window, title.c_str());
        return {};
    }
    std::expected<void, Error> set_inner_size(const std::string& label, LogicalSize size) override {
        auto* w = find(label);
        if (!w) return missing(label);
        // Rounds to the nearest whole pixel: 300.4 gives 300 and 300.5 gives 301. A size such as
        // 0.4 becomes 0 and is refused below, because GTK accepts only positive sizes.
        const int width = static_cast<int>(size.width + 0.5),
                  height = static_cast<int>(size.height + 0.5);
        if (width <= 0 || height <= 0)
            return std::unexpected(Error{"a window size must be positive"});
        // The hints must move first. With minimum and maximum still at the old size, the resize
        // would be held there.
        if (w->fixed_size) fix_size(w->window, width, height);
        gtk_window_resize(w->window, width, height);
        return {};
    }
    std::expected<void, Error> set_outer_position(const std::string& label,
                                                  PhysicalPosition position) override {
        auto* w = find(label);
        if (!w) return missing(label);
        // At least 1, since it is used as a divisor.
        const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w->window)));
        gtk_window_move(w->window, position.x / scale, position.y / scale);
        // Stores the place GTK can really reach, not the one asked for. With scale 2, x = 101 is
        // moved to logical 50 and stored as 100. on_configure multiplies logical values by the
        // scale, so it would never see 101 and would wait out the whole grace period.
        w->requested_position = PhysicalPosition{position.x / scale * scale,
                                                 position.y / scale * scale};
        w->requested_at = g_get_monotonic_time();
        return {};
    }
    std::expected<void, Error> set_focusable(const std::string& label, bool focusable) override {
        auto* w = find(label);
        if (!w) return missing(label);
        gtk_window_set_accept_focus(w->window, focusable);
        return {};
    }
    // Hands the drag to the window manager using the press recorded by on_button_press; before the
    // first press in this view there is nothing to start from.
    std::expected<void, Error> start_dragging(const std::string& label) override {
        auto* w = find(label);
        if (!w) return missing(label);
        if (!w->last_press.valid)
            return std::unexpected(Error{"no pointer press to start a drag from"});
        gtk_window_begin_move_drag(w->window, static_cast<gint>(w->last_press.button),
                                   w->last_press.x_root, w->last_press.y_root, w->last_press.time);
        return {};
    }
    std::expected<void, Error> destroy(const std::string& label) override {
        auto* w = find(label);
        if (!w) return missing(label);
        // GTK emits "destroy" within this call, which runs on_destroy and erases the WebWindow, so
        // w must not be used afterwards.
        gtk_widget_destroy(GTK_WIDGET(w->window));
        return {};
    }
    std::expected<bool, Error> is_visible(const std::string& label) override {
        auto* w = find(label);
        if (!w) return missing(label);
        return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w->window)));
    }
    std::expected<PhysicalPosition, Error> outer_position(const std::string& label) override {
        auto* w = find(label);
        if (!w) return missing(label);
        int x = 0, y = 0;
        gtk_window_get_position(w->window, &x, &y);
        // GTK answers in logical pixels: position (50, 30) at scale 2 is returned as (100, 60).
        const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->window));
        return PhysicalPosition{x * scale, y * scale};
    }
    std::expected<PhysicalSize, Error> inner_size(const std::string& label) override {
        auto* w = find(label);
        if (!w) return missing(label);
        int width = 0, height = 0;
        gtk_window_get_size(w->window, &width, &height);
        const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->window));
        return PhysicalSize{width * scale, height * scale};
    }
    std::expected<double, Error> scale_factor(const std::string& label) override {
        auto* w = find(label);
        if (!w) return missing(label);
        return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(w->window)));
    }
    std::expected<std::string, Error> url(const std::string& label) override {
        auto* w = find(label);
        if (!w) return missing(label);
        const char* uri = webkit_web_view_get_uri(w->view);
        // WebKit gives null as long as nothing was loaded; callers see an empty string.
        return std::string(uri ? uri : "");
    }
    std::expected<void, Error> eval(const std::string& label, const std::string& script) override {
        auto* w = find(label);
        if (!w) return missing(label);
        // Until the first commit the script is queued and success is returned, so success means
        // accepted, not executed.
        if (!w->committed) {
            w->early_scripts.push_back(script);
            return {};
        }
        evaluate(*w, script);
        return {};
    }

    // Lists the monitors in GDK's order. GDK reports logical geometry, so each rectangle is
    // multiplied by the scale of its own monitor: 1920 by 1080 at scale 2 becomes 3840 by 2160.
    // Without a display the list is empty.
    std::vector<Monitor> monitors() override {
        std::vector<Monitor> out;
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return out;
        // May be null when the system names no primary monitor; then no entry is flagged.
        GdkMonitor* primary = gdk_display_get_primary_monitor(display);
        const int count = gdk_display_get_n_monitors(display);
        for (int i = 0; i < count; ++i) {
            GdkMonitor* monitor = gdk_display_get_monitor(display, i);
            GdkRectangle geometry{}, work{};
            gdk_monitor_get_geometry(monitor, &geometry);
            gdk_monitor_get_workarea(monitor, &work);
            const int scale = gdk_monitor_get_scale_factor(monitor);
            const char* model = gdk_monitor_get_model(monitor);
            out.push_back(Monitor{model ? model : "",
                                  {geometry.x * scale, geometry.y * scale},
                                  {geometry.width * scale, geometry.height * scale},
                                  {work.x * scale, work.y * scale},
                                  {work.width * scale, work.height * scale},
                                  static_cast<double>(scale),
                                  monitor == primary});
        }
        return out;
    }

    // ---- signals ------------------------------------------------------------------------------
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer data);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*,
                                     WebKitPolicyDecisionType, gpointer);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);
    static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest*, gpointer);
    static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog*, gpointer);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                          gpointer);
    static gboolean on_button_press(GtkWidget*, GdkEventButton*, gpointer);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer);
    static void on_destroy(GtkWidget*, gpointer);
    static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer);
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer);
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer);
    static void on_scale_factor(GObject*, GParamSpec*, gpointer);
    static gboolean on_draw_transparent(GtkWidget*, cairo_t*, gpointer);
    static void on_realize(GtkWidget*, gpointer);
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer);

    // The window manager is told the one size the window has (minimum = maximum).
    static void fix_size(GtkWindow* window, int width, int height) {
        // Equal minimum and maximum leave the window manager no room to resize. The hints bind the
        // program as well, which is why set_inner_size renews them before it resizes.
        GdkGeometry geometry{};
        geometry.min_width = geometry.max_width = width;
        geometry.min_height = geometry.max_height = height;
        gtk_window_set_geometry_hints(window, nullptr, &geometry,
                                      static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE |
                                                                  GDK_HINT_MAX_SIZE));
    }

    void handle_message(WebWindow& window, JSCValue* value, WebKitScriptMessageReply* reply);
    // Sends an event whose answer does not matter: the hooks get this local copy and what they
    // change in it is dropped. on_delete calls the core directly because it has to read the
    // answer.
    void fire(WebWindow& window, WindowEvent event) {
        core->window_event(window.label, event);
    }
};

namespace {

// Answers a page's promise; send() may run on any thread, the reply itself happens on the loop.
class ReplySink final : public Responder::Sink {
public:
    // Takes references of its own on the reply and the context, because the signal handler that
    // lent them returns long before a slow command answers.
    ReplySink(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)),
          context_(GPtr<JSCContext>(JSC_CONTEXT(g_object_ref(context)))) {}
    // Releases the reply only if send() never ran; send() leaves null here, so the reference is
    // not dropped twice.
    ~ReplySink() override {
        if (reply_) webkit_script_message_reply_unref(reply_);
    }
    // Builds the text on the calling thread and hands both references to a task on the loop, where
    // the JavaScript value is made and the promise settled. Works once, since the members are
    // empty afterwards.
    void send(bool ok, Json value) override {
        auto text = reply_envelope(ok, value);
        auto* reply = std::exchange(reply_, nullptr);
        auto* context = context_.release();
        post_to_loop([reply, context, text = std::move(text)]() mutable {
            GPtr<JSCContext> owned_context(context);
            GPtr<JSCValue> answer(jsc_value_new_string(context, text.c_str()));
            webkit_script_message_reply_return_value(reply, answer.get());
            webkit_script_message_reply_unref(reply);
            // The answer may hold a secret. The JavaScript string has its own copy by now, so ours
            // can be wiped.
            orvel::secure_wipe(text.data(), text.size());
        });
    }

private:
    WebKitScriptMessageReply* reply_;
    GPtr<JSCContext> context_;
};

// Answers on the spot for calls refused before dispatch. It must run on the loop inside the signal
// handler, where the borrowed reply is still alive, so it takes no reference.
void reply_now(JSCValue* value, WebKitScriptMessageReply* reply, bool ok, const Json& body) {
    auto text = reply_envelope(ok, body);
    GPtr<JSCValue> answer(jsc_value_new_string(jsc_value_get_context(value), text.c_str()));
    webkit_script_message_reply_return_value(reply, answer.get());
}

// Answers a custom scheme request in the same manner as ReplySink: it holds a reference, gives it
// up in send() and finishes the request on the loop, so that a handler may answer from any thread.
class SchemeSink final : public SchemeResponder::Sink {
public:
    explicit SchemeSink(WebKitURISchemeRequest* request)
        : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
    ~SchemeSink() override {
        if (request_) g_object_unref(request_);
    }
    void send(SchemeResponse response) override {
        auto* request = std::exchange(request_, nullptr);
        post_to_loop([request, response = std::move(response)]() mutable {
            GPtr<WebKitURISchemeRequest> owned(request);
            // g_bytes_new copies the body, and the stream keeps its own reference to the bytes.
            // WebKit can thus read after this task and its response are gone.
            GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
            GPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
            g_bytes_unref(bytes);
            GPtr<WebKitURISchemeResponse> reply(webkit_uri_scheme_response_new(
                stream.get(), static_cast<gint64>(response.body.size())));
            webkit_uri_scheme_response_set_status(reply.get(), static_cast<guint>(response.status),
                                                  nullptr);
            SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
            for (const auto& [name, value] : response.headers) {
                // WebKit takes the MIME type from the response object, so a Content-Type header
                // has to be set there as well as in the header list. Header names ignore case,
                // hence the comparison.
                if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
                    webkit_uri_scheme_response_set_content_type(reply.get(), value.c_str());
                }
                soup_message_headers_append(headers, name.c_str(), value.c_str());
            }
            webkit_uri_scheme_response_set_http_headers(reply.get(), headers);  // takes ownership
            webkit_uri_scheme_request_finish_with_response(owned.get(), reply.get());
        });
    }

private:
    WebKitURISchemeRequest* request_;
};

// User data of one registered custom scheme. WebKit keeps the bare pointer, so the entry lives on
// the heap in App::Impl::scheme_entries, and `scheme` points into the core's list, which must not
// grow or move after registration.
struct SchemeEntry {
    GtkBackend* backend;
    const Builder::Parts::Scheme* scheme;
};

// Finishes a request of the application's own scheme at once with a fixed set of headers. Must run
// on the loop.
void finish_static(WebKitURISchemeRequest* request, int status, std::span<const std::uint8_t> body,
                   std::string_view mime) {
    // The stream only points to the body and copies nothing, so the bytes must stay alive until
    // WebKit has read them. kNotFound is static and so outlives every request.
    GPtr<GInputStream> stream(g_memory_input_stream_new_from_data(
        body.data(), static_cast<gssize>(body.size()), nullptr));
    GPtr<WebKitURISchemeResponse> reply(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
    webkit_uri_scheme_response_set_status(reply.get(), static_cast<guint>(status), nullptr);
    const std::string content_type(mime);
    webkit_uri_scheme_response_set_content_type(reply.get(), content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    // Only our own top-frame pages may talk to native code: no frames at all in them.
    soup_message_headers_append(headers, "Content-Security-Policy", "frame-src 'none'");
    // Keeps WebKit from guessing another type from the content, so the MIME type of the asset has
    // to be right or scripts and styles are refused.
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // Vite marks module scripts and styles crossorigin; they are fetched from this same origin.
    soup_message_headers_append(headers, "Access-Control-Allow-Origin",
                                std::string(kAppOrigin).c_str());
    webkit_uri_scheme_response_set_http_headers(reply.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, reply.get());
}

// Serves the front end from the asset callback of the configuration. A URL that is not the
// application's, a missing callback and an unknown path each end in a plain 404; an unknown path
// does not fall back to the start page.
void serve_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* backend = static_cast<GtkBackend*>(data);
    static constexpr std::string_view kNotFound = "not found";
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (!is_app_url(uri) || !backend->core->config().assets) {
        finish_static(request, 404,
                      {reinterpret_cast<const std::uint8_t*>(kNotFound.data()), kNotFound.size()},
                      "text/plain");
        return;
    }
    // The root stands for the start page: a request for "/" looks up "/index.html".
    if (path.empty() || path == "/") path = "/index.html";
    auto asset = backend->core->config().assets(path);
    if (!asset) {
        finish_static(request, 404,
                      {reinterpret_cast<const std::uint8_t*>(kNotFound.data()), kNotFound.size()},
                      "text/plain");
        return;
    }
    finish_static(request, 200, asset->bytes, asset->mime);
}

// Why WebKit's bubblewrap sandbox cannot be used here, or nothing. WebKit runs the two tools from
// fixed paths, and its D-Bus proxy needs a session bus that answers: started against a bus that
// is not there, WebKit has left an empty /.flatpak-info on the host, which then makes every
// keyring client believe it runs in a portal sandbox.
std::optional<std::string> web_sandbox_refusal() {
    for (const char* tool : {"/usr/bin/bwrap", "/usr/bin/xdg-dbus-proxy"}) {
        if (!g_file_test(tool, G_FILE_TEST_IS_EXECUTABLE))
            return std::string(tool) + " is not installed";
    }
    // An unset and an empty variable are treated alike, because neither gives an address to
    // connect to.
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr || *address == '\0') return std::string("no session bus address");
    GError* error = nullptr;
    // Connecting synchronously with authentication and the bus greeting shows that a bus really
    // answers. An address whose socket is dead fails here, although the variable looks right. The
    // connection is private to this probe and is closed again below.
    GDBusConnection* bus =
        g_dbus_connection_new_for_address_sync(address,
                                               static_cast<GDBusConnectionFlags>(
                                                   G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, &error);
    if (bus == nullptr) {
        std::string reason = std::string("the session bus does not answer: ") +
                             (error != nullptr ? error->message : "unknown error");
        if (error != nullptr) g_error_free(error);
        return reason;
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    // Namespaces may be forbidden here (some containers): try one.
    const char* probe[] = {"/usr/bin/bwrap", "--unshare-all", "--die-with-parent", "--ro-bind",
                           "/", "/", "/bin/true", nullptr};
    gint status = -1;
    // Runs a harmless command in fresh namespaces with the host's root mounted read-only. Both
    // ways to fail count: bwrap could not be started, or it started and ended with a non-zero
    // status.
    if (!g_spawn_sync(nullptr, const_cast<gchar**>(probe), nullptr,
                      static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL |
                                               G_SPAWN_STDERR_TO_DEV_NULL),
                      nullptr, nullptr, nullptr, nullptr, &status, nullptr) ||
        !g_spawn_check_wait_status(status, nullptr)) {
        return std::string("bubblewrap cannot create its namespaces here");
    }
    return std::nullopt;
}

// Reads a request's body to its end; false when it is larger than a scheme accepts.
bool read_scheme_body(GInputStream* body, std::vector<std::uint8_t>& into) {
    std::array<std::uint8_t, 16384> chunk{};
    for (;;) {
        gssize read = g_input_stream_read(body, chunk.data(), chunk.size(), nullptr, nullptr);
        if (read <= 0) return true;
        // Checked before the chunk is added, so the buffer never passes the limit. With 67100000
        // bytes collected, a full chunk of 16384 would give 67116384, more than 67108864, and is
        // refused; a body of exactly the limit passes.
        if (into.size() + static_cast<std::size_t>(read) > kMaxSchemeBody) return false;
        into.insert(into.end(), chunk.begin(), chunk.begin() + read);
    }
}

// Turns a WebKit request into a SchemeRequest and gives it to the registered handler. Without a
// body the handler runs at once on the loop; with one it runs on a pool thread after the body was
// read. A handler must therefore cope with both threads and must not block in the first case.
void serve_custom_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* entry = static_cast<SchemeEntry*>(data);
    SchemeRequest out;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    out.method = method ? method : "GET";
    out.uri = webkit_uri_scheme_request_get_uri(request);
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        soup_message_headers_foreach(
            headers,
            [](const char* name, const char* value, gpointer target) {
                static_cast<SchemeRequest*>(target)->headers.emplace_back(name, value);
            },
            &out);
    }
    // A request need not belong to one of our windows; the label then stays empty.
    if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
        if (auto* window = entry->backend->find_view(view)) out.webview_label = window->label;
    }
    auto app = entry->backend->core->handle();
    GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
    if (body == nullptr) {
        entry->scheme->handler(app, std::move(out),
                               SchemeResponder(std::make_unique<SchemeSink>(request)));
        return;
    }
    // A body may be large or slow: it is read on the blocking pool, never on the loop, and the
    // handler gets the whole request there.
    auto sink = std::make_unique<SchemeSink>(request);
    // A second reference beside the sink's. The sink moves on to the handler, while this one lets
    // the task report an oversized body itself.
    auto* owned_request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
    app.spawn_blocking([entry, app, owned_request, body, out = std::move(out),
                        sink = std::move(sink)]() mutable {
        // WebKit hands over the body stream, so the pool task owns it and releases it at the end.
        GPtr<GInputStream> stream(body);
        if (!read_scheme_body(stream.get(), out.body)) {
            // The handler is not called for an oversized body. The page gets a network error,
            // raised on the loop because WebKit objects may only be finished there.
            post_to_loop([owned_request] {
                GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_MESSAGE_TOO_LARGE,
                                                    "request body too large");
                webkit_uri_scheme_request_finish_error(owned_request, error);
                g_error_free(error);
                g_object_unref(owned_request);
            });
            return;
        }
        // On the normal path the extra reference was not needed. It is dropped on the loop, so
        // that the last release of a WebKit object does not come from this task on the pool.
        post_to_loop([owned_request] { g_object_unref(owned_request); });
        auto handle = app;
        entry->scheme->handler(handle, std::move(out), SchemeResponder(std::move(sink)));
    });
}

}  // namespace

// ---- signal handlers
// -----------------------------------------------------------------------------

struct ViewBinding {
    GtkBackend* backend;
    std::string label;
};

namespace {
// The window of a signal's binding, or null once it is gone; each handler has to check.
WebWindow* bound(gpointer data) {
    auto* binding = static_cast<ViewBinding*>(data);
    return binding->backend->find(binding->label);
}
GtkBackend* backend_of(gpointer data) {
    return static_cast<ViewBinding*>(data)->backend;
}
// Called by GObject when a connection goes away, usually with its widget. Each connection has a
// binding of its own, so none is freed twice.
void free_binding(gpointer data, GClosure*) {
    std::unique_ptr<ViewBinding> owned(static_cast<ViewBinding*>(data));
}
}  // namespace

gboolean GtkBackend::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                       WebKitScriptMessageReply* reply, gpointer data) {
    auto* window = bound(data);
    if (!window) {
        // The page still waits on a promise, so even a call for a vanished window is answered.
        // TRUE tells WebKit that the message was handled.
        reply_now(value, reply, false, Json("the window is gone"));
        return TRUE;
    }
    backend_of(data)->handle_message(*window, value, reply);
    return TRUE;
}

// Takes a raw bridge message through its checks in order: it must be a string, parse, and carry
// the window's token. Only then is a call built and dispatched. Each refusal is answered at once,
// so the page's promise never hangs on a rejected call.
void GtkBackend::handle_message(WebWindow& window, JSCValue* value,
                                WebKitScriptMessageReply* reply) {
    if (!jsc_value_is_string(value)) {
        reply_now(value, reply, false, Json("malformed call"));
        return;
    }
    GString_ text(jsc_value_to_string(value));
    const std::size_t length = text ? std::strlen(text.get()) : 0;
    // The parsed message is used after the raw text is wiped, so it must hold copies and no views
    // into it.
    auto message = parse_bridge_message(std::string_view(text.get(), length));
    // The payload may hold a passphrase: wipe our copy of the raw text at once.
    if (text) orvel::secure_wipe(text.get(), length);
    if (!message) {
        reply_now(value, reply, false, Json(message.error().message));
        return;
    }
    const auto& token = message->token;
    // Compares in constant time, so the duration does not tell how many leading characters of a
    // guessed token were right.
    const bool genuine = orvel::constant_time_equal(
        {reinterpret_cast<const std::uint8_t*>(token.data()), token.size()},
        {reinterpret_cast<const std::uint8_t*>(window.token.data()), window.token.size()});
    if (!genuine) {
        // Not our top-frame script: a sub-frame or a foreign page. Nothing runs.
        reply_now(value, reply, false, Json("call refused"));
        return;
    }
    // The address is read from the web view and not from the message, so a page cannot claim to be
    // another. Without an address the caller is checked as an empty URL.
    const char* uri = webkit_web_view_get_uri(window.view);
    Caller caller{window.label, window.label, uri ? uri : "", core->is_local_url(uri ? uri : ""),
                  true};
    // The responder holds its own reference to the reply, so the command may answer long after
    // this handler has returned, and from any thread.
    Invocation invocation{
        .command = std::move(message->command),
        .payload = std::move(message->payload),
        .caller = std::move(caller),
        .grant = {},
        .app = core->handle(),
        .responder = Responder(std::make_unique<ReplySink>(reply, jsc_value_get_context(value)))};
    core->dispatch(std::move(invocation));
}

// Decides where a view may go. New windows are refused outright, navigations are checked against
// the application's own URLs, and FALSE leaves decisions about responses to WebKit's default. A
// refused navigation leaves the present page in place.
gboolean GtkBackend::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer data) {
    auto* backend = backend_of(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* raw_uri = webkit_uri_request_get_uri(request);
    // A null address becomes an empty one. For a blob URL the five characters of "blob:" are cut
    // off and the origin behind them is checked, so a blob made by a foreign origin is refused.
    const std::string_view uri = raw_uri ? raw_uri : "";
    // Our own pages, and the same-document placeholders of frames our pages make themselves.
    const bool allowed = backend->core->is_local_url(uri) || uri == "about:blank" ||
                         uri == "about:srcdoc" ||
                         (uri.starts_with("blob:") && backend->core->is_local_url(uri.substr(5)));
    if (allowed) {
        webkit_policy_decision_use(decision);
    } else {
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

// Reports the start and the end of each load to the core, and uses the first commit to release the
// scripts that eval() queued.
void GtkBackend::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_COMMITTED) {
        auto* window = bound(data);
        // Only the first commit matters; later loads find the flag set, and their scripts were
        // never queued.
        if (!window || window->committed) return;
        window->committed = true;
        // Moved out before running, so that each script runs once and its text can be wiped here.
        auto scripts = std::move(window->early_scripts);
        window->early_scripts.clear();
        for (auto& script : scripts) {
            evaluate(*window, script);
            orvel::secure_wipe(script.data(), script.size());
        }
        return;
    }
    // Redirects are not reported.
    if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
    auto* window = bound(data);
    if (!window) return;
    const char* uri = webkit_web_view_get_uri(view);
    backend_of(data)->core->page_load(
        window->label, PageLoad{event == WEBKIT_LOAD_STARTED ? PageLoad::Phase::Started
                                                             : PageLoad::Phase::Finished,
                                uri ? uri : ""});
}

// The microphone goes to our own pages, for dictation and voice; every other permission (camera,
// screen, location, notifications through the web interface) and every other page is refused.
gboolean GtkBackend::on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request,
                                           gpointer data) {
    const char* uri = webkit_web_view_get_uri(view);
    const bool own_page = uri != nullptr && backend_of(data)->core->is_local_url(uri);
    if (own_page && WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        // The request must be for sound alone. A page that asks for microphone and camera together
        // is refused both, since one request has only one answer.
        if (webkit_user_media_permission_is_for_audio_device(media) &&
            !webkit_user_media_permission_is_for_video_device(media) &&
            !webkit_user_media_permission_is_for_display_device(media)) {
            webkit_permission_request_allow(request);
            return TRUE;
        }
    }
    webkit_permission_request_deny(request);
    return TRUE;
}

namespace {

// What a right click may offer: editing the text under the pointer and copying a link's address.
// Navigation, downloads, new windows and media entries belong to a browser, not to our pages.
bool offered_in_context_menu(WebKitContextMenuAction action) {
    switch (action) {
        case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
        case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
        case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
        case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
        case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
        case WEBKIT_CONTEXT_MENU_ACTION_FONT_MENU:
        case WEBKIT_CONTEXT_MENU_ACTION_BOLD:
        case WEBKIT_CONTEXT_MENU_ACTION_ITALIC:
        case WEBKIT_CONTEXT_MENU_ACTION_UNDERLINE:
        case WEBKIT_CONTEXT_MENU_ACTION_OUTLINE:
        // Present only where the developer tools are switched on.
        case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
            return true;
        // Entries not named above stay hidden, including custom items and actions that a later
        // WebKit may add.
        default:
            return false;
    }
}

// Keeps the offered entries, with one separator between the groups that remain; an empty menu is
// not shown at all.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
    // Entries are collected first and put back later, because the menu's own list must not change
    // while it is walked.
    std::vector<WebKitContextMenuItem*> kept;
    bool separator_due = false;
    for (GList* node = webkit_context_menu_get_items(menu); node != nullptr; node = node->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(node->data);
        if (webkit_context_menu_item_is_separator(item)) {
            // A separator is only noted here and added when another offered entry follows. Back,
            // separator, Copy, separator, Reload, separator, Select All becomes Copy, separator,
            // Select All: the leading one is dropped, the two around Reload merge, and a trailing
            // one is never added.
            separator_due = !kept.empty();
        } else if (offered_in_context_menu(webkit_context_menu_item_get_stock_action(item))) {
            if (separator_due)
                kept.push_back(WEBKIT_CONTEXT_MENU_ITEM(
                    g_object_ref_sink(webkit_context_menu_item_new_separator())));
            separator_due = false;
            // Emptying the menu drops its references, so each item to keep needs one of ours
            // first.
            kept.push_back(WEBKIT_CONTEXT_MENU_ITEM(g_object_ref(item)));
        }
    }
    webkit_context_menu_remove_all(menu);
    // Each kept item holds a reference of ours; the menu takes its own.
    for (auto* item : kept) {
        webkit_context_menu_append(menu, item);
        g_object_unref(item);
    }
    // TRUE tells WebKit not to show the menu, FALSE to show it as changed.
    return kept.empty() ? TRUE : FALSE;
}

}  // namespace

gboolean GtkBackend::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
    // No WebKit dialogs: alert and confirm belong to the dialog plug-in; prompt and leave-page show
    // nothing.
    if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM ||
        webkit_script_dialog_get_dialog_type(dialog) ==
            WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
        // One comparison gives both answers: false for confirm(), as if the user had cancelled,
        // and true for leaving the page, so a page cannot hold the window with an unload handler.
        webkit_script_dialog_confirm_set_confirmed(dialog,
                                                   webkit_script_dialog_get_dialog_type(dialog) ==
                                                       WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM);
    }
    return TRUE;
}

void GtkBackend::on_web_process_terminated(WebKitWebView* view,
                                           WebKitWebProcessTerminationReason reason,
                                           gpointer data) {
    auto* binding = static_cast<ViewBinding*>(data);
    std::fprintf(stderr, "[shell] the web process of window `%s` ended (%s)\n",
                 binding->label.c_str(),
                 reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory or terminated");
    auto* window = bound(data);
    // Nothing to do when the window is gone or when the program ended the process itself.
    if (!window || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    // Without its process the window stays blank; the page starts again in a new one. A page
    // that takes its new process down at once is left alone rather than reloaded in a loop.
    constexpr gint64 kRecoveryPause = 10 * G_USEC_PER_SEC;
    const gint64 now = g_get_monotonic_time();
    // Zero means that no reload happened yet. After a reload at 100 s, an end at 105 s is left
    // alone and one at 111 s is reloaded again. The skipped case does not move the mark, so the
    // pause counts from the last reload.
    if (window->last_recovery != 0 && now - window->last_recovery < kRecoveryPause) {
        std::fprintf(stderr, "[shell] window `%s` ended again at once; it is not reloaded\n",
                     binding->label.c_str());
        return;
    }
    window->last_recovery = now;
    webkit_web_view_reload(view);
}

gboolean GtkBackend::on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    if (auto* window = bound(data)) {
        // Kept for start_dragging. The press itself goes on to the page, since FALSE lets the
        // other handlers run.
        window->last_press = PressRecord{event->button, static_cast<gint>(event->x_root),
                                         static_cast<gint>(event->y_root), event->time, true};
    }
    return FALSE;
}

// Asks the hooks before the window manager's close request is carried out. A hook that sets
// close_prevented keeps the window, as TRUE stops GTK here; otherwise GTK destroys the toplevel
// and on_destroy follows.
gboolean GtkBackend::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = bound(data);
    if (!window) return FALSE;
    WindowEvent event{WindowEvent::Kind::CloseRequested};
    backend_of(data)->core->window_event(window->label, event);
    return event.close_prevented ? TRUE : FALSE;
}

// The single place where a window leaves the map, whether it was closed by the user, by destroy()
// or by the tidy-up.
void GtkBackend::on_destroy(GtkWidget*, gpointer data) {
    auto* backend = backend_of(data);
    // A copy, because it is still needed while the window's records are being taken apart.
    const std::string label = static_cast<ViewBinding*>(data)->label;
    auto found = backend->windows.find(label);
    // An entry already erased means the notification was given before, so hooks hear of it once.
    if (found == backend->windows.end()) return;
    WindowEvent event{WindowEvent::Kind::Destroyed};
    // The hooks run while the entry still exists; then the core forgets the label, and last the
    // WebWindow goes. Erasing earlier would leave the hooks with a label that no longer resolves
    // here.
    backend->core->window_event(label, event);
    backend->core->window_destroyed(label);
    backend->windows.erase(found);
}

// Turns GTK's configure events, which arrive for moves and resizes alike and also when nothing
// changed, into Moved and Resized events for real changes only.
gboolean GtkBackend::on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
    auto* window = bound(data);
    if (!window) return FALSE;
    const int scale = gtk_widget_get_scale_factor(widget);
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(window->window, &x, &y);
    gtk_window_get_size(window->window, &width, &height);
    const PhysicalPosition position{x * scale, y * scale};
    const PhysicalSize size{width * scale, height * scale};
    auto* backend = backend_of(data);
    // While a requested move is under way, positions are recorded but not reported. With (100, 60)
    // requested, (0, 0) passes in silence; at (100, 60) the request is cleared and one Moved event
    // follows below. After one second without arrival the request is given up and positions are
    // reported again.
    if (window->requested_position) {
        if (position == *window->requested_position ||
            g_get_monotonic_time() - window->requested_at > kPlacementGrace) {
            window->requested_position.reset();
        } else {
            window->last_position = position;
        }
    }
    if (!window->requested_position && position != window->last_position) {
        window->last_position = position;
        backend->fire(*window, WindowEvent{.kind = WindowEvent::Kind::Moved, .position = position});
    }
    // The window is looked up again because a hook that ran for the move may have destroyed it,
    // and `window` would then point to freed memory.
    if (auto* again = bound(data); again && size != again->last_size) {
        again->last_size = size;
        backend->fire(*again, WindowEvent{.kind = WindowEvent::Kind::Resized, .size = size});
    }
    return FALSE;
}

// This and on_focus_out return FALSE so that GTK's own handler still runs; it passes the focus on
// to the web view.
gboolean GtkBackend::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    if (auto* window = bound(data)) {
        backend_of(data)->fire(*window,
                               WindowEvent{.kind = WindowEvent::Kind::Focused, .focused = true});
    }
    return FALSE;
}

gboolean GtkBackend::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    if (auto* window = bound(data)) {
        backend_of(data)->fire(*window,
                               WindowEvent{.kind = WindowEvent::Kind::Focused, .focused = false});
    }
    return FALSE;
}

void GtkBackend::on_scale_factor(GObject* object, GParamSpec*, gpointer data) {
    auto* window = bound(data);
    if (!window) return;
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(object));
    // Compared with the scale noted when the window was created, so notifications without a change
    // raise no event.
    if (scale == window->last_scale) return;
    window->last_scale = scale;
    backend_of(data)->fire(*window, WindowEvent{.kind = WindowEvent::Kind::ScaleFactorChanged,
                                                .scale_factor = static_cast<double>(scale)});
}

gboolean GtkBackend::on_draw_transparent(GtkWidget*, cairo_t* cr, gpointer) {
    cairo_save(cr);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    // SOURCE replaces the pixels including their alpha. The usual OVER operator with a fully
    // transparent colour would leave whatever was there. FALSE then lets GTK draw the web view on
    // top.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_restore(cr);
    return FALSE;
}

// What the window manager may do to the window: only what its configuration allows. Set on the
// X window, so after GTK realized it.
void GtkBackend::on_realize(GtkWidget* widget, gpointer data) {
    auto* window = bound(data);
    GdkWindow* gdk_window = gtk_widget_get_window(widget);
    if (!window || !gdk_window) return;
    // Moving is always allowed; the other functions are added one by one, so a fixed window that
    // neither minimises nor maximises but may be closed gets move and close only.
    int functions = GDK_FUNC_MOVE;
    if (gtk_window_get_deletable(GTK_WINDOW(widget))) functions |= GDK_FUNC_CLOSE;
    if (!window->fixed_size) functions |= GDK_FUNC_RESIZE;
    if (window->minimizable) functions |= GDK_FUNC_MINIMIZE;
    if (window->maximizable) functions |= GDK_FUNC_MAXIMIZE;
    gdk_window_set_functions(gdk_window, static_cast<GdkWMFunction>(functions));
}

// A window manager that ignores the hints above may still minimise, maximise or fill the screen
// with the window; it is put back at once, or it would be lost (a window outside the task bar
// cannot be brought back from there).
gboolean GtkBackend::on_window_state(GtkWidget* widget, GdkEventWindowState* event,
                                     gpointer data) {
    auto* window = bound(data);
    if (!window) return FALSE;
    const auto state = event->new_window_state;
    if (!window->minimizable && (state & GDK_WINDOW_STATE_ICONIFIED))
        gtk_window_deiconify(GTK_WINDOW(widget));
    if (!window->maximizable && (state & GDK_WINDOW_STATE_MAXIMIZED))
        gtk_window_unmaximize(GTK_WINDOW(widget));
    // Full screen has no setting of its own and follows maximizable.
    if (!window->maximizable && (state & GDK_WINDOW_STATE_FULLSCREEN))
        gtk_window_unfullscreen(GTK_WINDOW(widget));
    return FALSE;
}

// ---- window creation
// -----------------------------------------------------------------------------

std::expected<void, Error> GtkBackend::create_window(const WindowConfig& config) {
    auto window = std::make_unique<WebWindow>();
    window->label = config.label;
    window->token = new_token();
    window->transparent = config.transparent;
    window->fixed_size = !config.resizable;
    window->minimizable = config.minimizable;
    window->maximizable = config.maximizable;
    window->ucm.reset(webkit_user_content_manager_new());

    // Injected into the top frame only and before any script of the page runs. Sub-frames
    // therefore never receive the token, and the bridge is ready when the page's first script
    // needs it.
    for (const auto& script : core->page_scripts(config.label, window->token)) {
        WebKitUserScript* user_script =
            webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(window->ucm.get(), user_script);
        webkit_user_script_unref(user_script);
    }
    // Connects a handler with a fresh binding that the connection owns and free_binding deletes.
    auto connect = [&](gpointer instance, const char* signal, GCallback callback) {
        g_signal_connect_data(
            instance, signal, callback,
            std::make_unique<ViewBinding>(ViewBinding{this, config.label}).release(), free_binding,
            GConnectFlags{});
    };
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            window->ucm.get(), kHandlerName, nullptr)) {
        return std::unexpected(Error{"the command bridge could not be registered"});
    }
    connect(window->ucm.get(), "script-message-with-reply-received::orvel",
            G_CALLBACK(on_script_message));

    WebKitSettings* settings = webkit_settings_new();
#ifdef NDEBUG
    webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // Without it pages have no microphone access at all, and on_permission_request would never be
    // asked.
    webkit_settings_set_enable_media_stream(settings, TRUE);
    if (g_getenv("ORVEL_WEB_CONSOLE"))
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

    // Context and content manager can be given only at construction, hence g_object_new. The view
    // starts with a floating reference, which the toplevel takes over when the view is added to
    // it.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                              "user-content-manager", window->ucm.get(), "settings",
                                              settings, nullptr));
    g_object_unref(settings);
    window->view = view;

    // A window made for the application keeps it running, even hidden; when the last one is
    // destroyed and nothing else holds the application, the loop ends.
    GtkWidget* toplevel = gtk_application_window_new(application);
    window->window = GTK_WINDOW(toplevel);
    gtk_window_set_title(window->window, config.title.c_str());
    gtk_window_set_default_size(window->window, static_cast<int>(config.inner_size.width),
                                static_cast<int>(config.inner_size.height));
    // GTK sizes a window it may not resize by its content's natural size, which a web view keeps
    // at the largest size it had; a fixed size is kept by the size hints instead.
    if (!config.resizable) {
        fix_size(window->window, static_cast<int>(config.inner_size.width),
                 static_cast<int>(config.inner_size.height));
    }
    // A floating window that neither minimises nor maximises and stays out of the task bar: as a
    // toolbar, window managers offer neither, nor a full screen.
    if (!config.minimizable && !config.maximizable && config.skip_taskbar)
        gtk_window_set_type_hint(window->window, GDK_WINDOW_TYPE_HINT_UTILITY);
    gtk_window_set_decorated(window->window, config.decorations);
    gtk_window_set_deletable(window->window, config.closable);
    gtk_window_set_keep_above(window->window, config.always_on_top);
    gtk_window_set_skip_taskbar_hint(window->window, config.skip_taskbar);
    gtk_window_set_skip_pager_hint(window->window, config.skip_taskbar);
    gtk_window_set_focus_on_map(window->window, config.focused);
    gtk_window_set_accept_focus(window->window, config.focusable);
    if (config.all_workspaces) gtk_window_stick(window->window);
    if (config.position) {
        const int scale = std::max(1, gtk_widget_get_scale_factor(toplevel));
        gtk_window_move(window->window, config.position->x / scale, config.position->y / scale);
    }
    if (config.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(toplevel);
        // The visual needs an alpha channel and must be set before the window is realized. If the
        // screen has none, the window keeps its normal visual and the code goes on.
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen))
            gtk_widget_set_visual(toplevel, visual);
        // Stops GTK from painting the theme's background. Transparency needs each layer cleared:
        // the toplevel through the draw handler and the web view through its own background
        // colour.
        gtk_widget_set_app_paintable(toplevel, TRUE);
        connect(toplevel, "draw", G_CALLBACK(on_draw_transparent));
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
    }
    if (config.background && !config.transparent) {
        // The mask keeps the low 24 bits, so %06x prints exactly six digits. 0x1E2A3B gives
        // 30/255, 42/255 and 59/255 for the view and #1e2a3b for the style sheet. View and
        // toplevel both get the colour, so it shows until the page has painted.
        const std::uint32_t rgb = *config.background & 0xFFFFFFu;
        const GdkRGBA colour{((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0,
                             (rgb & 0xFF) / 255.0, 1.0};
        webkit_web_view_set_background_color(view, &colour);
        char css[64];
        std::snprintf(css, sizeof css, "window { background-color: #%06x; }", rgb);
        GPtr<GtkCssProvider> provider(gtk_css_provider_new());
        gtk_css_provider_load_from_data(provider.get(), css, -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(toplevel),
                                       GTK_STYLE_PROVIDER(provider.get()),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    gtk_container_add(GTK_CONTAINER(toplevel), GTK_WIDGET(view));
    // Shown now although the toplevel may stay hidden: showing a toplevel does not show its
    // children, so a later show() needs to deal with the toplevel only.
    gtk_widget_show(GTK_WIDGET(view));

    connect(view, "decide-policy", G_CALLBACK(on_decide_policy));
    connect(view, "load-changed", G_CALLBACK(on_load_changed));
    connect(view, "script-dialog", G_CALLBACK(on_script_dialog));
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    connect(view, "permission-request", G_CALLBACK(on_permission_request));
    connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated));
    connect(view, "button-press-event", G_CALLBACK(on_button_press));
    connect(toplevel, "delete-event", G_CALLBACK(on_delete));
    connect(toplevel, "destroy", G_CALLBACK(on_destroy));
    connect(toplevel, "configure-event", G_CALLBACK(on_configure));
    connect(toplevel, "focus-in-event", G_CALLBACK(on_focus_in));
    connect(toplevel, "focus-out-event", G_CALLBACK(on_focus_out));
    connect(toplevel, "notify::scale-factor", G_CALLBACK(on_scale_factor));
    connect(toplevel, "window-state-event", G_CALLBACK(on_window_state));
    // Connected after GTK's own handler, because on_realize needs the X window which that handler
    // creates.
    g_signal_connect_data(
        toplevel, "realize", G_CALLBACK(on_realize),
        std::make_unique<ViewBinding>(ViewBinding{this, config.label}).release(), free_binding,
        G_CONNECT_AFTER);
    window->last_scale = gtk_widget_get_scale_factor(toplevel);

    const std::string url = core->resolve_page_url(config.url);
    // Ownership moves into the map, so only the raw `view` and `toplevel` pointers may be used
    // from here on.
    windows.insert_or_assign(config.label, std::move(window));
    webkit_web_view_load_uri(view, url.c_str());
    if (config.visible) gtk_widget_show(toplevel);
    return {};
}

// Gives the GtkWindow, or null when the backend is not this one, the call is off the loop or the
// label is unknown. The thread is checked before the lookup, since the map has no lock. The
// pointer is borrowed and ends with the window.
void* native_window(const AppHandle& app, std::string_view label) {
    auto* backend = dynamic_cast<GtkBackend*>(&app.core()->backend());
    if (!backend || !backend->is_loop_thread()) return nullptr;
    auto* window = backend->find(label);
    return window ? window->window : nullptr;
}

void* native_web_view(const AppHandle& app, std::string_view label) {
    auto* backend = dynamic_cast<GtkBackend*>(&app.core()->backend());
    if (!backend || !backend->is_loop_thread()) return nullptr;
    auto* window = backend->find(label);
    return window ? window->view : nullptr;
}

// ---- the application
// -----------------------------------------------------------------------------

struct App::Impl {
    std::shared_ptr<Core> core;
    GtkBackend* backend = nullptr;  // owned by the core
    GPtr<GtkApplication> application;
    std::vector<std::unique_ptr<SchemeEntry>> scheme_entries;

    // The program itself ends with _exit; this tidy-up is for tests that run several apps in turn.
    // Windows point into the backend, so they go first, after the hooks.
    ~Impl() {
        if (!core) return;
        core->shutdown();
        // Collected first, because destroying a widget runs on_destroy, which erases from
        // backend->windows and would break a loop over that map.
        std::vector<GtkWidget*> remaining;
        for (auto& [label, window] : backend->windows)
            remaining.push_back(GTK_WIDGET(window->window));
        for (auto* widget : remaining) gtk_widget_destroy(widget);
    }
};

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete Impl to
// delete it.
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;
App::~App() = default;

AppHandle App::handle() const {
    return impl_->core->handle();
}

// Prepares everything up to the loop: display, core and backend, application, web context,
// schemes, icon and plug-ins. Windows are only created later, when run() is activated. Must be
// called on the thread that will run the loop.
std::expected<App, Error> App::build(Builder builder, Config config) {
    // The companion window is placed and kept on top by the window manager: X11 only.
    gdk_set_allowed_backends("x11");
    // With only X11 allowed, this fails in a session that offers no X server instead of falling
    // back to another display system.
    if (!gtk_init_check(nullptr, nullptr))
        return std::unexpected(Error{"cannot open the X11 display"});

    auto impl = std::make_unique<Impl>();
    // These settings are copied out because the configuration is moved into the core a few lines
    // below and must not be read afterwards.
    const bool single_instance = config.single_instance;
    const std::string identifier = config.identifier;
    std::optional<std::filesystem::path> data_directory = config.data_directory;
    auto icon = config.default_icon_rgba;
    const bool sandbox_web_processes = config.sandbox_web_processes;
    impl->core = std::make_shared<Core>(std::move(config), builder.take());
    auto backend = std::make_unique<GtkBackend>();
    // Core and backend are linked both ways, the raw pointer being taken before ownership moves.
    // From here on a failed return runs ~Impl, which shuts the core down and needs both pointers
    // set.
    backend->core = impl->core.get();
    impl->backend = backend.get();
    impl->core->attach(std::move(backend));

    // Checked first, because gtk_application_new rejects a malformed identifier and returns null,
    // which the following code could not use.
    if (!g_application_id_is_valid(identifier.c_str())) {
        return std::unexpected(Error{"invalid application identifier `" + identifier + "`"});
    }
    impl->application.reset(
        gtk_application_new(identifier.c_str(), single_instance ? G_APPLICATION_DEFAULT_FLAGS
                                                                : G_APPLICATION_NON_UNIQUE));
    impl->backend->application = impl->application.get();

    // One web context for every window, with persistent storage named after the identifier.
    const std::filesystem::path data = data_directory.value_or(
        std::filesystem::path(g_get_user_data_dir()) / identifier / "webview");
    // With a data directory of /srv/app, data goes to /srv/app itself and the cache to
    // /srv/app/cache. Without one, both follow the user's base directories, under the identifier
    // and "webview".
    const std::filesystem::path cache =
        data_directory ? *data_directory / "cache"
                       : std::filesystem::path(g_get_user_cache_dir()) / identifier / "webview";
    GPtr<WebKitWebsiteDataManager> manager(WEBKIT_WEBSITE_DATA_MANAGER(
        g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data.c_str(),
                     "base-cache-directory", cache.c_str(), nullptr)));
    impl->backend->context.reset(webkit_web_context_new_with_website_data_manager(manager.get()));
    WebKitWebContext* context = impl->backend->context.get();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);

    // A refused sandbox is not fatal: the reason goes to stderr and the program runs on without
    // it.
    if (sandbox_web_processes) {
        // Only before the first web process starts.
        if (auto refused = web_sandbox_refusal())
            std::fprintf(stderr, "[shell] web processes run without their sandbox: %s\n",
                         refused->c_str());
        else
            webkit_web_context_set_sandbox_enabled(context, TRUE);
    }

    const std::string app_scheme(kAppScheme);
    webkit_web_context_register_uri_scheme(context, app_scheme.c_str(), serve_app_scheme,
                                           impl->backend, nullptr);
    // Pages of a secure scheme count as a secure context, which WebKit demands for interfaces such
    // as microphone capture.
    webkit_security_manager_register_uri_scheme_as_secure(security, app_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app_scheme.c_str());
    // Not a "local" scheme: WebKit makes every local page an origin of its own path, which blocks
    // the router's history.replaceState/pushState between paths. The navigation policy already
    // keeps every other page out of our views.
    for (const auto& scheme : impl->core->schemes()) {
        // Refused, because a second handler for the same scheme would compete with the one that
        // serves the front end.
        if (scheme.name == app_scheme)
            return std::unexpected(Error{"the scheme " + app_scheme + " is the shell's own"});
        // Allocated on its own so that its address stays the same when scheme_entries grows;
        // WebKit keeps the raw pointer.
        auto entry = std::make_unique<SchemeEntry>(SchemeEntry{impl->backend, &scheme});
        webkit_web_context_register_uri_scheme(context, scheme.name.c_str(), serve_custom_scheme,
                                               entry.get(), nullptr);
        if (scheme.options.secure)
            webkit_security_manager_register_uri_scheme_as_secure(security, scheme.name.c_str());
        if (scheme.options.cors_enabled) {
            webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                                        scheme.name.c_str());
        }
        impl->scheme_entries.push_back(std::move(entry));
    }

    // Only 32 by 32 pixels with four bytes each, 4096 bytes in all, is accepted; data of another
    // size is ignored without an error. The last argument of the pixbuf call is the row length,
    // 128 bytes.
    if (icon && icon->size() == 32u * 32u * 4u) {
        GBytes* bytes = g_bytes_new(icon->data(), icon->size());
        GPtr<GdkPixbuf> pixbuf(
            gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4));
        g_bytes_unref(bytes);
        gtk_window_set_default_icon(pixbuf.get());
    }

    // Comes last, so that plug-ins start with the backend, the application and the web context in
    // place.
    if (auto initialized = impl->core->initialize_plugins(); !initialized) {
        return std::unexpected(initialized.error());
    }
    return App(std::move(impl));
}

// Runs the loop until the application quits, then reports Exit and returns the code. impl is
// passed to the callbacks as a raw pointer, so this App must stay alive and in charge of it until
// the call returns.
int App::run(RunEventHandler on_run_event) {
    auto* impl = impl_.get();
    impl->core->set_run_event_handler(std::move(on_run_event));
    auto on_activate = +[](GApplication*, gpointer data) {
        auto* self = static_cast<App::Impl*>(data);
        // A second start of a single-instance program activates this process again. The windows
        // already exist, so only Reopen is raised.
        if (self->backend->activated) {
            self->core->run_event(RunEvent{RunEvent::Kind::Reopen});
            return;
        }
        self->backend->activated = true;
        // Hold the application while the configured windows come up.
        g_application_hold(G_APPLICATION(self->application.get()));
        auto ready = self->core->ready();
        // Released only after ready(), when the new windows hold the application themselves.
        // Without the hold it could count as unused while none exists yet.
        g_application_release(G_APPLICATION(self->application.get()));
        if (!ready) fail_start("start-up failed: " + ready.error().message);
    };
    g_signal_connect(impl->application.get(), "activate", G_CALLBACK(on_activate), impl);

    // A termination signal takes the same way out as a quit from the tray.
    auto on_signal = +[](gpointer data) -> gboolean {
        // GLib calls this from the loop and not in the signal's own context, so ordinary code is
        // allowed here.
        static_cast<App::Impl*>(data)->core->request_exit(0);
        // The source stays installed, so a repeated signal is still caught and the identifiers
        // remain valid for g_source_remove after the loop.
        return G_SOURCE_CONTINUE;
    };
    const guint sources[] = {g_unix_signal_add(SIGTERM, on_signal, impl),
                             g_unix_signal_add(SIGINT, on_signal, impl),
                             g_unix_signal_add(SIGHUP, on_signal, impl)};

    // Without a session bus there is no single-instance activation; the program still starts.
    GApplication* application = G_APPLICATION(impl->application.get());
    if (!(g_application_get_flags(application) & G_APPLICATION_NON_UNIQUE)) {
        GError* error = nullptr;
        // Registered by hand before the run: a failure inside g_application_run would end the
        // program with an error status, whereas here it can still switch to non-unique mode.
        if (!g_application_register(application, nullptr, &error)) {
            std::fprintf(stderr, "[shell] running without single-instance activation: %s\n",
                         error ? error->message : "no session bus");
            if (error) g_error_free(error);
            g_application_set_flags(application, G_APPLICATION_NON_UNIQUE);
        }
    }
    // When another instance already owns the identifier, the activation goes to that process,
    // on_activate does not run here, and the call returns.
    const int status = g_application_run(application, 0, nullptr);
    for (guint source : sources) g_source_remove(source);
    // A code given to quit() wins; zero falls back to the status of the loop. quit(3) returns 3,
    // and quit(0) returns whatever g_application_run gave.
    const int code = impl->backend->exit_code != 0 ? impl->backend->exit_code : status;
    // Sent after the loop has ended, so a handler must not wait for work posted to it.
    impl->core->run_event(RunEvent{RunEvent::Kind::Exit, code});
    return code;
}

}  // namespace orvel::shell::gtk
