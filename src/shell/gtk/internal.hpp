#pragma once
// What the files of the GTK backend share: the backend with its windows, the bindings its signal
// handlers are connected with, and small owners for GLib objects. Loop thread only, except
// post_to_loop.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "../core.hpp"

namespace orvel::shell::gtk {

struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object) g_object_unref(object);
    }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
    void operator()(gpointer p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFree>;

// Hands the task to the loop; any thread.
void post_to_loop(Task task);

struct PressRecord {
    guint button = 0;
    gint x_root = 0, y_root = 0;
    guint32 time = 0;
    bool valid = false;
};

struct WebWindow {
    std::string label;
    GtkWindow* window = nullptr;    // owned by GTK's toplevel list
    WebKitWebView* view = nullptr;  // owned by the window
    GPtr<WebKitUserContentManager> ucm;
    std::string token;
    PressRecord last_press;
    PhysicalPosition last_position{-1, -1};
    // A move we asked for that the window manager has not carried out yet: until it has (or gives
    // up, see kPlacementGrace), the positions it passes through on the way are no moves of the
    // user.
    std::optional<PhysicalPosition> requested_position;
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
    std::vector<std::string> early_scripts;
    // When the page was last loaded again after its web process ended (monotonic µs).
    gint64 last_recovery = 0;
};

void evaluate(WebWindow& window, const std::string& script);

class GtkBackend final : public Backend {
public:
    Core* core = nullptr;
    GtkApplication* application = nullptr;
    GPtr<WebKitWebContext> context;
    std::map<std::string, std::unique_ptr<WebWindow>, std::less<>> windows;
    std::thread::id loop_thread = std::this_thread::get_id();
    int exit_code = 0;
    bool activated = false;

    // ---- Backend (backend.cpp; the window operations in windows.cpp) ---------------------------
    void post(Task task) override { post_to_loop(std::move(task)); }
    bool is_loop_thread() const override { return std::this_thread::get_id() == loop_thread; }
    void quit(int code) override;

    std::expected<void, Error> create_window(const WindowConfig& config) override;

    WebWindow* find(std::string_view label) {
        auto found = windows.find(label);
        return found == windows.end() ? nullptr : found->second.get();
    }
    WebWindow* find_view(WebKitWebView* view) {
        for (auto& [label, window] : windows) {
            if (window->view == view) return window.get();
        }
        return nullptr;
    }

    static std::unexpected<Error> missing(std::string_view label) {
        return std::unexpected(Error{missing_window(label)});
    }

    std::expected<void, Error> show(const std::string& label) override;
    std::expected<void, Error> hide(const std::string& label) override;
    std::expected<void, Error> focus(const std::string& label) override;
    std::expected<void, Error> set_title(const std::string& label,
                                         const std::string& title) override;
    std::expected<void, Error> set_inner_size(const std::string& label, LogicalSize size) override;
    std::expected<void, Error> set_outer_position(const std::string& label,
                                                  PhysicalPosition position) override;
    std::expected<void, Error> set_focusable(const std::string& label, bool focusable) override;
    std::expected<void, Error> start_dragging(const std::string& label) override;
    std::expected<void, Error> destroy(const std::string& label) override;
    std::expected<bool, Error> is_visible(const std::string& label) override;
    std::expected<PhysicalPosition, Error> outer_position(const std::string& label) override;
    std::expected<PhysicalSize, Error> inner_size(const std::string& label) override;
    std::expected<double, Error> scale_factor(const std::string& label) override;
    std::expected<std::string, Error> url(const std::string& label) override;
    std::expected<void, Error> eval(const std::string& label, const std::string& script) override;
    std::vector<Monitor> monitors() override;

    // ---- web-view signals (web_view.cpp) -------------------------------------------------------
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer data);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*,
                                     WebKitPolicyDecisionType, gpointer);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);
    static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest*, gpointer);
    static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog*, gpointer);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                          gpointer);
    void handle_message(WebWindow& window, JSCValue* value, WebKitScriptMessageReply* reply);

    // ---- window signals (windows.cpp) ----------------------------------------------------------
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
    static void fix_size(GtkWindow* window, int width, int height);

    void fire(WebWindow& window, WindowEvent event) { core->window_event(window.label, event); }
};

// What a window's signal handlers are connected with: the window is looked up by its label at
// each signal, so a handler that runs after the window went finds nothing.
struct ViewBinding {
    GtkBackend* backend;
    std::string label;
};
WebWindow* bound(gpointer data);
GtkBackend* backend_of(gpointer data);
void free_binding(gpointer data, GClosure*);

// The right-click menu of a web view, pruned to what our pages offer (web_view.cpp).
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer);

// ---- URI schemes (schemes.cpp) -----------------------------------------------------------------

struct SchemeEntry {
    GtkBackend* backend;
    const Builder::Parts::Scheme* scheme;
};
// The shell's own scheme, served from the configured assets; `data` is the GtkBackend.
void serve_app_scheme(WebKitURISchemeRequest* request, gpointer data);
// A registered scheme, answered by its handler; `data` is its SchemeEntry.
void serve_custom_scheme(WebKitURISchemeRequest* request, gpointer data);

}  // namespace orvel::shell::gtk
