// The GTK 3 + WebKitGTK 4.1 backend: the loop, the application and its web context. Everything
// here runs on the main thread except post_to_loop, which only hands work to the loop.
#include <glib-unix.h>

#include <csignal>
#include <cstdio>

#include "internal.hpp"
#include "orvel/shell/gtk.hpp"

namespace orvel::shell::gtk {

namespace {

gboolean run_task(gpointer data) {
    (*static_cast<Task*>(data))();
    return G_SOURCE_REMOVE;
}
void free_task(gpointer data) {
    std::unique_ptr<Task> owned(static_cast<Task*>(data));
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
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr || *address == '\0') return std::string("no session bus address");
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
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
    const char* probe[] = {
        "/usr/bin/bwrap", "--unshare-all", "--die-with-parent", "--ro-bind", "/", "/",
        "/bin/true",      nullptr};
    gint status = -1;
    if (!g_spawn_sync(
            nullptr, const_cast<gchar**>(probe), nullptr,
            static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
            nullptr, nullptr, nullptr, nullptr, &status, nullptr) ||
        !g_spawn_check_wait_status(status, nullptr)) {
        return std::string("bubblewrap cannot create its namespaces here");
    }
    return std::nullopt;
}

}  // namespace

void post_to_loop(Task task) {
    auto boxed = std::make_unique<Task>(std::move(task));
    g_idle_add_full(G_PRIORITY_DEFAULT, run_task, boxed.release(), free_task);
}

void GtkBackend::quit(int code) {
    exit_code = code;
    g_application_quit(G_APPLICATION(application));
    // A modal dialog turns a loop of its own inside the loop that just ended: dismissed, it
    // returns and the program can leave.
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* node = toplevels; node != nullptr; node = node->next) {
        auto* widget = static_cast<GtkWidget*>(node->data);
        if (GTK_IS_DIALOG(widget) && gtk_window_get_modal(GTK_WINDOW(widget)) &&
            gtk_widget_get_visible(widget))
            gtk_dialog_response(GTK_DIALOG(widget), GTK_RESPONSE_DELETE_EVENT);
    }
    g_list_free(toplevels);
}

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
        std::vector<GtkWidget*> remaining;
        for (auto& [label, window] : backend->windows)
            remaining.push_back(GTK_WIDGET(window->window));
        for (auto* widget : remaining) gtk_widget_destroy(widget);
    }
};

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;
App::~App() = default;

AppHandle App::handle() const {
    return impl_->core->handle();
}

std::expected<App, Error> App::build(Builder builder, Config config) {
    // The companion window is placed and kept on top by the window manager: X11 only.
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr))
        return std::unexpected(Error{"cannot open the X11 display"});

    auto impl = std::make_unique<Impl>();
    const bool single_instance = config.single_instance;
    const std::string identifier = config.identifier;
    std::optional<std::filesystem::path> data_directory = config.data_directory;
    auto icon = config.default_icon_rgba;
    const bool sandbox_web_processes = config.sandbox_web_processes;
    impl->core = std::make_shared<Core>(std::move(config), builder.take());
    auto backend = std::make_unique<GtkBackend>();
    backend->core = impl->core.get();
    impl->backend = backend.get();
    impl->core->attach(std::move(backend));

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
    const std::filesystem::path cache =
        data_directory ? *data_directory / "cache"
                       : std::filesystem::path(g_get_user_cache_dir()) / identifier / "webview";
    GPtr<WebKitWebsiteDataManager> manager(WEBKIT_WEBSITE_DATA_MANAGER(
        g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data.c_str(),
                     "base-cache-directory", cache.c_str(), nullptr)));
    impl->backend->context.reset(webkit_web_context_new_with_website_data_manager(manager.get()));
    WebKitWebContext* context = impl->backend->context.get();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);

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
    webkit_security_manager_register_uri_scheme_as_secure(security, app_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app_scheme.c_str());
    // Not a "local" scheme: WebKit makes every local page an origin of its own path, which blocks
    // the router's history.replaceState/pushState between paths. The navigation policy already
    // keeps every other page out of our views.
    for (const auto& scheme : impl->core->schemes()) {
        if (scheme.name == app_scheme)
            return std::unexpected(Error{"the scheme " + app_scheme + " is the shell's own"});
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

    if (icon && icon->size() == 32u * 32u * 4u) {
        GBytes* bytes = g_bytes_new(icon->data(), icon->size());
        GPtr<GdkPixbuf> pixbuf(
            gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4));
        g_bytes_unref(bytes);
        gtk_window_set_default_icon(pixbuf.get());
    }

    ORVEL_TRY(impl->core->initialize_plugins());
    return App(std::move(impl));
}

int App::run(RunEventHandler on_run_event) {
    auto* impl = impl_.get();
    impl->core->set_run_event_handler(std::move(on_run_event));
    auto on_activate = +[](GApplication*, gpointer data) {
        auto* self = static_cast<App::Impl*>(data);
        if (self->backend->activated) {
            self->core->run_event(RunEvent{RunEvent::Kind::Reopen});
            return;
        }
        self->backend->activated = true;
        // Hold the application while the configured windows come up.
        g_application_hold(G_APPLICATION(self->application.get()));
        auto ready = self->core->ready();
        g_application_release(G_APPLICATION(self->application.get()));
        if (!ready) fail_start("start-up failed: " + ready.error().message);
    };
    g_signal_connect(impl->application.get(), "activate", G_CALLBACK(on_activate), impl);

    // A termination signal takes the same way out as a quit from the tray.
    auto on_signal = +[](gpointer data) -> gboolean {
        static_cast<App::Impl*>(data)->core->request_exit(0);
        return G_SOURCE_CONTINUE;
    };
    const guint sources[] = {g_unix_signal_add(SIGTERM, on_signal, impl),
                             g_unix_signal_add(SIGINT, on_signal, impl),
                             g_unix_signal_add(SIGHUP, on_signal, impl)};

    // Without a session bus there is no single-instance activation; the program still starts.
    GApplication* application = G_APPLICATION(impl->application.get());
    if (!(g_application_get_flags(application) & G_APPLICATION_NON_UNIQUE)) {
        GError* error = nullptr;
        if (!g_application_register(application, nullptr, &error)) {
            std::fprintf(stderr, "[shell] running without single-instance activation: %s\n",
                         error ? error->message : "no session bus");
            if (error) g_error_free(error);
            g_application_set_flags(application, G_APPLICATION_NON_UNIQUE);
        }
    }
    const int status = g_application_run(application, 0, nullptr);
    for (guint source : sources) g_source_remove(source);
    const int code = impl->backend->exit_code != 0 ? impl->backend->exit_code : status;
    impl->core->run_event(RunEvent{RunEvent::Kind::Exit, code});
    return code;
}

}  // namespace orvel::shell::gtk
