// The baseline: one GtkWindow with one WebKitWebView showing the same embedded front end through a
// minimal scheme, no bridge, no policy, no runtime. Shown at once; ends on SIGTERM. With --sandbox
// its web processes run inside WebKit's bubblewrap sandbox, as the application's do.
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <string>
#include <string_view>

#include "orvel/web_assets/web_assets.hpp"

namespace {

// Answers one request of the bare scheme from the embedded assets. Each path ends in exactly one
// finish call: an error when the lookup finds nothing, otherwise a response carrying the bytes,
// their type and one header. An empty path or "/" becomes "/index.html".
void serve(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/index.html";
    auto entry = orvel::web_assets::find(path);
    if (!entry) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The stream borrows the asset's bytes: with a null destroy function nothing frees them, and
    // they must stay valid while WebKit reads, which can go on after this function returns.
    GInputStream* stream = g_memory_input_stream_new_from_data(
        entry->bytes.data(), static_cast<gssize>(entry->bytes.size()), nullptr);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(entry->bytes.size()));
    const std::string mime(entry->mime);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Must match the scheme and host that main loads, or the page's own CORS fetches, such as
    // module scripts, are refused.
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "bare://localhost");
    // The response takes ownership of the headers, so they are not freed here, unlike the response
    // and the stream below.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
    // Takes effect only before gtk_init opens the display.
    gdk_set_allowed_backends("x11");
    gtk_init(&argc, &argv);
    const bool sandbox = argc > 1 && std::string_view(argv[1]) == "--sandbox";
    WebKitWebContext* context = webkit_web_context_get_default();
    // Has to come before the first web view, since the setting cannot change once a web process
    // has started.
    if (sandbox) webkit_web_context_set_sandbox_enabled(context, TRUE);
    webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context), "bare");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(
        webkit_web_context_get_security_manager(context), "bare");
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare-webview");
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/index.html");
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    // GLib runs this callback from the main loop, not in signal context, so calling GTK here is
    // allowed.
    g_unix_signal_add(
        SIGTERM,
        +[](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
