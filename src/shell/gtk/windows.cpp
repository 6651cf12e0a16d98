// The windows of the GTK backend: their creation, what the core asks of them and the signals of
// their toplevels. Loop thread only.
#include <gdk/gdkx.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "internal.hpp"
#include "orvel/common/hex.hpp"
#include "orvel/common/random.hpp"

namespace orvel::shell::gtk {

namespace {

// How long a window manager may take to carry out a move we asked for (microseconds).
constexpr gint64 kPlacementGrace = 1000000;
// Must equal the detail after "::" in the script message signal that create_window connects; if
// only one of them changes, calls from the page no longer reach on_script_message.
constexpr const char* kHandlerName = "orvel";

// Makes the secret that page_scripts receives and handle_message compares with the token in every
// call. 32 random bytes become 64 hexadecimal digits.
std::string new_token() {
    std::array<std::uint8_t, 32> bytes{};
    if (!orvel::random_fill(bytes)) fail_start("the system random source is unavailable");
    return orvel::hex_lower(bytes);
}

}  // namespace

std::expected<void, Error> GtkBackend::show(const std::string& label) {
    auto* w = find(label);
    if (!w) return missing(label);
    // A window shown again goes back where it stood, unless a place was asked for meanwhile.
    if (!w->requested_position && w->hidden_at && !gtk_widget_get_visible(GTK_WIDGET(w->window))) {
        const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w->window)));
        gtk_window_move(w->window, w->hidden_at->first, w->hidden_at->second);
        w->requested_position =
            PhysicalPosition{w->hidden_at->first * scale, w->hidden_at->second * scale};
        w->requested_at = g_get_monotonic_time();
    }
    // Dropped even when it was not used, so that a later show does not return the window to an
    // outdated place.
    w->hidden_at.reset();
    gtk_widget_show(GTK_WIDGET(w->window));
    // A position asked for while hidden is only a hint at the first mapping; once mapped it is
    // a request the window manager carries out.
    if (w->requested_position) {
        // The lower bound of 1 keeps the divisions below from dividing by zero.
        const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w->window)));
        gtk_window_move(w->window, w->requested_position->x / scale,
                        w->requested_position->y / scale);
        // The grace period counts from this second move, not from the time the position was first
        // asked for.
        w->requested_at = g_get_monotonic_time();
    }
    return {};
}

std::expected<void, Error> GtkBackend::hide(const std::string& label) {
    auto* w = find(label);
    if (!w) return missing(label);
    // Only a mapped window has a place worth remembering; hiding an already hidden one keeps the
    // position saved earlier.
    if (gtk_widget_get_mapped(GTK_WIDGET(w->window))) {
        int x = 0, y = 0;
        gtk_window_get_position(w->window, &x, &y);
        w->hidden_at = std::pair{x, y};
    }
    gtk_widget_hide(GTK_WIDGET(w->window));
    return {};
}

std::expected<void, Error> GtkBackend::focus(const std::string& label) {
    auto* w = find(label);
    if (!w) return missing(label);
    // Window managers may refuse focus to a request without a real timestamp. On X11 the server is
    // asked for its current time; on other display systems the placeholder GDK_CURRENT_TIME is
    // passed.
    guint32 time = GDK_CURRENT_TIME;
    if (auto* gdk_window = gtk_widget_get_window(GTK_WIDGET(w->window));
        gdk_window && GDK_IS_X11_WINDOW(gdk_window)) {
        time = gdk_x11_get_server_time(gdk_window);
    }
    gtk_window_present_with_time(w->window, time);
    return {};
}

std::expected<void, Error> GtkBackend::set_title(const std::string& label,
                                                 const std::string& title) {
    auto* w = find(label);
    if (!w) return missing(label);
    gtk_window_set_title(w->window, title.c_str());
    return {};
}

std::expected<void, Error> GtkBackend::set_inner_size(const std::string& label, LogicalSize size) {
    auto* w = find(label);
    if (!w) return missing(label);
    // Rounds to the nearest whole unit before the check: 0.4 becomes 0 and is refused, 0.5 becomes
    // 1 and passes.
    const int width = static_cast<int>(size.width + 0.5),
              height = static_cast<int>(size.height + 0.5);
    if (width <= 0 || height <= 0) return std::unexpected(Error{"a window size must be positive"});
    // The old hints hold minimum and maximum at the previous size, so they have to move first or
    // the resize would be clamped back to it.
    if (w->fixed_size) fix_size(w->window, width, height);
    gtk_window_resize(w->window, width, height);
    return {};
}

// Takes physical pixels, while GTK moves windows in logical units. The position is also recorded
// as pending, which makes on_configure hold back Moved events until the window arrives or the
// grace period runs out.
std::expected<void, Error> GtkBackend::set_outer_position(const std::string& label,
                                                          PhysicalPosition position) {
    auto* w = find(label);
    if (!w) return missing(label);
    const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w->window)));
    gtk_window_move(w->window, position.x / scale, position.y / scale);
    // Stores the position GTK can actually reach. With scale 2, x = 101 moves the window to 50 and
    // is recorded as 100; keeping 101 would never match the multiples of the scale that
    // on_configure computes.
    w->requested_position =
        PhysicalPosition{position.x / scale * scale, position.y / scale * scale};
    w->requested_at = g_get_monotonic_time();
    return {};
}

std::expected<void, Error> GtkBackend::set_focusable(const std::string& label, bool focusable) {
    auto* w = find(label);
    if (!w) return missing(label);
    gtk_window_set_accept_focus(w->window, focusable);
    return {};
}

std::expected<void, Error> GtkBackend::start_dragging(const std::string& label) {
    auto* w = find(label);
    if (!w) return missing(label);
    // The window manager takes over a drag only from a real press, so the button, root coordinates
    // and time come from the one on_button_press recorded last.
    if (!w->last_press.valid)
        return std::unexpected(Error{"no pointer press to start a drag from"});
    gtk_window_begin_move_drag(w->window, static_cast<gint>(w->last_press.button),
                               w->last_press.x_root, w->last_press.y_root, w->last_press.time);
    return {};
}

std::expected<void, Error> GtkBackend::destroy(const std::string& label) {
    auto* w = find(label);
    if (!w) return missing(label);
    // Emits "destroy", and on_destroy then informs the core and erases the map entry. The pointer
    // w must not be used after this call.
    gtk_widget_destroy(GTK_WIDGET(w->window));
    return {};
}

std::expected<bool, Error> GtkBackend::is_visible(const std::string& label) {
    auto* w = find(label);
    if (!w) return missing(label);
    return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w->window)));
}

std::expected<PhysicalPosition, Error> GtkBackend::outer_position(const std::string& label) {
    auto* w = find(label);
    if (!w) return missing(label);
    int x = 0, y = 0;
    gtk_window_get_position(w->window, &x, &y);
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->window));
    return PhysicalPosition{x * scale, y * scale};
}

std::expected<PhysicalSize, Error> GtkBackend::inner_size(const std::string& label) {
    auto* w = find(label);
    if (!w) return missing(label);
    int width = 0, height = 0;
    gtk_window_get_size(w->window, &width, &height);
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->window));
    return PhysicalSize{width * scale, height * scale};
}

std::expected<double, Error> GtkBackend::scale_factor(const std::string& label) {
    auto* w = find(label);
    if (!w) return missing(label);
    return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(w->window)));
}

std::expected<std::string, Error> GtkBackend::url(const std::string& label) {
    auto* w = find(label);
    if (!w) return missing(label);
    // WebKit returns null while the view has no address yet; callers get an empty string then, not
    // an error.
    const char* uri = webkit_web_view_get_uri(w->view);
    return std::string(uri ? uri : "");
}

// Success means that the script was queued or handed to WebKit, not that it ran: evaluate() passes
// no callback, so script errors do not come back here.
std::expected<void, Error> GtkBackend::eval(const std::string& label, const std::string& script) {
    auto* w = find(label);
    if (!w) return missing(label);
    // Before the first page commits, a script would run in the document that is about to be
    // replaced. It waits in early_scripts, and on_load_changed runs the queue in order at the
    // first commit; later calls go straight to the page.
    if (!w->committed) {
        w->early_scripts.push_back(script);
        return {};
    }
    evaluate(*w, script);
    return {};
}

// GDK reports logical units, which are multiplied by each monitor's own scale: a geometry of 1920
// x 1080 at scale 2 is returned as 3840 x 2160. Without a display the list is empty.
std::vector<Monitor> GtkBackend::monitors() {
    std::vector<Monitor> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    // May be null where the display system names no primary monitor; then no entry is marked as
    // primary.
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

// Pins the size by making minimum and maximum equal. Any later change of size has to call this
// again before resizing, as set_inner_size does.
void GtkBackend::fix_size(GtkWindow* window, int width, int height) {
    GdkGeometry geometry{};
    geometry.min_width = geometry.max_width = width;
    geometry.min_height = geometry.max_height = height;
    gtk_window_set_geometry_hints(
        window, nullptr, &geometry,
        static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

// Signal handlers carry a label rather than a window pointer and look the window up each time. The
// result is null once on_destroy has erased the entry, and also for signals raised before
// create_window has stored it, so callers must check.
WebWindow* bound(gpointer data) {
    auto* binding = static_cast<ViewBinding*>(data);
    return binding->backend->find(binding->label);
}
GtkBackend* backend_of(gpointer data) {
    return static_cast<ViewBinding*>(data)->backend;
}
// GLib calls this when a connection's closure is finalized. Every connection has its own binding,
// so each one is deleted exactly once.
void free_binding(gpointer data, GClosure*) {
    std::unique_ptr<ViewBinding> owned(static_cast<ViewBinding*>(data));
}

// Connected to the web view, which covers the window and so receives the presses. Returning FALSE
// lets the page handle the press as usual.
gboolean GtkBackend::on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    if (auto* window = bound(data)) {
        window->last_press = PressRecord{event->button, static_cast<gint>(event->x_root),
                                         static_cast<gint>(event->y_root), event->time, true};
    }
    return FALSE;
}

// The core's listeners may set close_prevented on the event passed to them. TRUE then stops GTK
// here; FALSE lets it destroy the window, which leads on to on_destroy.
gboolean GtkBackend::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = bound(data);
    if (!window) return FALSE;
    WindowEvent event{WindowEvent::Kind::CloseRequested};
    backend_of(data)->core->window_event(window->label, event);
    return event.close_prevented ? TRUE : FALSE;
}

void GtkBackend::on_destroy(GtkWidget*, gpointer data) {
    auto* backend = backend_of(data);
    // A copy, so the label outlives both the binding and the map entry while it is still being
    // used.
    const std::string label = static_cast<ViewBinding*>(data)->label;
    auto found = backend->windows.find(label);
    // GTK may emit "destroy" more than once for a widget; a repeat finds no entry and the core is
    // told only once.
    if (found == backend->windows.end()) return;
    WindowEvent event{WindowEvent::Kind::Destroyed};
    // The core hears of the end while the entry is still in the map; erasing it comes last.
    backend->core->window_event(label, event);
    backend->core->window_destroyed(label);
    backend->windows.erase(found);
}

// GTK sends one signal for moves and resizes alike, so the handler compares with the last known
// values and fires only for what changed.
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
    if (window->requested_position) {
        // A request ends when the window reaches it or after 1,000,000 microseconds, so a window
        // manager that places windows as it likes cannot silence Moved events for good.
        if (position == *window->requested_position ||
            g_get_monotonic_time() - window->requested_at > kPlacementGrace) {
            window->requested_position.reset();
        } else {
            // Still on its way: the place is remembered but not reported. With (200, 100)
            // requested, a stop at (0, 0) stays silent, and the arrival then differs from the last
            // position and fires Moved once.
            window->last_position = position;
        }
    }
    if (!window->requested_position && position != window->last_position) {
        window->last_position = position;
        backend->fire(*window, WindowEvent{.kind = WindowEvent::Kind::Moved, .position = position});
    }
    // Looked up again because a listener of the Moved event may have destroyed the window, which
    // would leave the earlier pointer dangling.
    if (auto* again = bound(data); again && size != again->last_size) {
        again->last_size = size;
        backend->fire(*again, WindowEvent{.kind = WindowEvent::Kind::Resized, .size = size});
    }
    return FALSE;
}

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
    // last_scale starts with the value create_window read, so a notification that brings no new
    // scale fires nothing.
    if (scale == window->last_scale) return;
    window->last_scale = scale;
    backend_of(data)->fire(*window, WindowEvent{.kind = WindowEvent::Kind::ScaleFactorChanged,
                                                .scale_factor = static_cast<double>(scale)});
}

gboolean GtkBackend::on_draw_transparent(GtkWidget*, cairo_t* cr, gpointer) {
    cairo_save(cr);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    // SOURCE replaces the pixels with full transparency; with the default operator, painting a
    // colour of alpha 0 would leave the old content in place. FALSE lets GTK go on and draw the
    // web view on top.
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
    // Built up from single permissions. GDK_FUNC_ALL must not be added: with it GDK reads the
    // other bits as functions to take away.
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
gboolean GtkBackend::on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer data) {
    auto* window = bound(data);
    if (!window) return FALSE;
    const auto state = event->new_window_state;
    if (!window->minimizable && (state & GDK_WINDOW_STATE_ICONIFIED))
        gtk_window_deiconify(GTK_WINDOW(widget));
    if (!window->maximizable && (state & GDK_WINDOW_STATE_MAXIMIZED))
        gtk_window_unmaximize(GTK_WINDOW(widget));
    // There is no separate setting for full screen; it follows maximizable.
    if (!window->maximizable && (state & GDK_WINDOW_STATE_FULLSCREEN))
        gtk_window_unfullscreen(GTK_WINDOW(widget));
    return FALSE;
}

// Builds the content manager first, then the view, then the toplevel, because the first two are
// needed when the next is constructed. The window enters the map only near the end, just before
// its page loads.
std::expected<void, Error> GtkBackend::create_window(const WindowConfig& config) {
    auto window = std::make_unique<WebWindow>();
    window->label = config.label;
    window->token = new_token();
    window->transparent = config.transparent;
    window->fixed_size = !config.resizable;
    window->minimizable = config.minimizable;
    window->maximizable = config.maximizable;
    window->ucm.reset(webkit_user_content_manager_new());

    // Added before any page loads, so they run ahead of the page's own scripts. They go into the
    // top frame only, which keeps the token out of sub-frames.
    for (const auto& script : core->page_scripts(config.label, window->token)) {
        WebKitUserScript* user_script =
            webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(window->ucm.get(), user_script);
        webkit_user_script_unref(user_script);
    }
    // Gives every connection a binding of its own; release() hands it to the closure, and
    // free_binding deletes it with the connection.
    auto connect = [&](gpointer instance, const char* signal, GCallback callback) {
        g_signal_connect_data(
            instance, signal, callback,
            std::make_unique<ViewBinding>(ViewBinding{this, config.label}).release(), free_binding,
            GConnectFlags{});
    };
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            window->ucm.get(), kHandlerName, nullptr)) {
        // No view or toplevel exists yet, so leaving here only discards the half-built record.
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
    webkit_settings_set_enable_media_stream(settings, TRUE);
    // Only the presence of the variable counts; even an empty value switches the output on.
    if (g_getenv("ORVEL_WEB_CONSOLE"))
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

    // The context and the content manager can only be given at construction, so a view made first
    // could not be tied to them afterwards.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                              "user-content-manager", window->ucm.get(), "settings",
                                              settings, nullptr));
    // The view holds its own reference to the settings.
    g_object_unref(settings);
    window->view = view;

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
        // The visual has to be chosen before the toplevel is realized. A screen without an alpha
        // visual gives null, and the window keeps its default one.
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen))
            gtk_widget_set_visual(toplevel, visual);
        // Keeps GTK from painting the theme's background; on_draw_transparent clears the window
        // instead, and the web view needs a clear background of its own as well.
        gtk_widget_set_app_paintable(toplevel, TRUE);
        connect(toplevel, "draw", G_CALLBACK(on_draw_transparent));
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
    }
    // Transparency wins when both are configured. The colour is set on the view and on the
    // toplevel, so the same one shows wherever the page has not painted yet.
    if (config.background && !config.transparent) {
        // Drops everything above the lower 24 bits, so the CSS below has exactly six digits:
        // 0xFF336699 becomes 0x336699, which gives 0.2, 0.4 and 0.6 for red, green and blue and
        // "#336699" in the style.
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
    // The container takes over the view's floating reference; window->view stays a plain pointer
    // that is valid as long as the toplevel holds the view.
    gtk_container_add(GTK_CONTAINER(toplevel), GTK_WIDGET(view));
    // Only the view is shown here, so that a later show of the toplevel brings up both.
    gtk_widget_show(GTK_WIDGET(view));

    connect(view, "decide-policy", G_CALLBACK(on_decide_policy));
    connect(view, "load-changed", G_CALLBACK(on_load_changed));
    connect(view, "script-dialog", G_CALLBACK(on_script_dialog));
    // This handler uses no window state and so gets no binding.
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
    // Runs after GTK's own handler, which creates the GdkWindow that on_realize needs.
    g_signal_connect_data(toplevel, "realize", G_CALLBACK(on_realize),
                          std::make_unique<ViewBinding>(ViewBinding{this, config.label}).release(),
                          free_binding, G_CONNECT_AFTER);
    window->last_scale = gtk_widget_get_scale_factor(toplevel);

    const std::string url = core->resolve_page_url(config.url);
    // Stored before the load and the show, because their signals find the window through the map:
    // a load that started earlier would reach handlers for which bound() is still null. From here
    // on the local pointer is empty, so the code uses view and toplevel.
    windows.insert_or_assign(config.label, std::move(window));
    webkit_web_view_load_uri(view, url.c_str());
    // A window configured as invisible still loads its page and appears only when show() is
    // called.
    if (config.visible) gtk_widget_show(toplevel);
    return {};
}

}  // namespace orvel::shell::gtk
