// The URI schemes of the GTK backend: the shell's own, served from the built-in assets, and those
// registered by the builder, answered by their handlers. Requests arrive on the loop; the answer
// sink may be called from any thread and hands the reply to the loop.
#include <array>

#include "internal.hpp"

namespace orvel::shell::gtk {

namespace {

// 64u << 20 is 67,108,864 bytes. read_scheme_body stops at this cap, so one request cannot fill
// memory without limit.
constexpr std::size_t kMaxSchemeBody = 64u << 20;

// Holds one reference to the request from construction until send() passes it on. request_ is
// non-null exactly as long as the sink still owns that reference, and the destructor relies on
// this.
class SchemeSink final : public SchemeResponder::Sink {
public:
    explicit SchemeSink(WebKitURISchemeRequest* request)
        : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
    ~SchemeSink() override {
        // Non-null only if send() was never called; after a send the loop task owns the reference,
        // and a second unref here would free the request too early.
        if (request_) g_object_unref(request_);
    }
    void send(SchemeResponse response) override {
        // Taking the pointer out first moves ownership into the task, so the sink may be destroyed
        // before the loop gets to the reply.
        auto* request = std::exchange(request_, nullptr);
        post_to_loop([request, response = std::move(response)]() mutable {
            // Adopts the reference taken in the constructor and drops it when the task ends, after
            // the request has been finished.
            GPtr<WebKitURISchemeRequest> owned(request);
            // g_bytes_new copies the body and the stream keeps its own reference to the copy, so
            // WebKit can go on reading after this task and its response are gone.
            GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
            GPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
            g_bytes_unref(bytes);
            GPtr<WebKitURISchemeResponse> reply(webkit_uri_scheme_response_new(
                stream.get(), static_cast<gint64>(response.body.size())));
            webkit_uri_scheme_response_set_status(reply.get(), static_cast<guint>(response.status),
                                                  nullptr);
            SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
            for (const auto& [name, value] : response.headers) {
                // Header names compare without regard to case. The content type is set on the
                // response object as well as kept among the headers, since WebKit has a separate
                // setter for it.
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

void finish_static(WebKitURISchemeRequest* request, int status, std::span<const std::uint8_t> body,
                   std::string_view mime) {
    // Without a destroy function the stream only borrows the bytes: they must stay valid until
    // WebKit has read them, which may be after this function has returned.
    GPtr<GInputStream> stream(g_memory_input_stream_new_from_data(
        body.data(), static_cast<gssize>(body.size()), nullptr));
    GPtr<WebKitURISchemeResponse> reply(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
    webkit_uri_scheme_response_set_status(reply.get(), static_cast<guint>(status), nullptr);
    // A string_view need not end in a null byte, which the C calls below depend on, hence the
    // copy.
    const std::string content_type(mime);
    webkit_uri_scheme_response_set_content_type(reply.get(), content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    // Only our own top-frame pages may talk to native code: no frames at all in them.
    soup_message_headers_append(headers, "Content-Security-Policy", "frame-src 'none'");
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // Vite marks module scripts and styles crossorigin; they are fetched from this same origin.
    soup_message_headers_append(headers, "Access-Control-Allow-Origin",
                                std::string(kAppOrigin).c_str());
    webkit_uri_scheme_response_set_http_headers(reply.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, reply.get());
}

// Reads a request's body to its end; false when it is larger than a scheme accepts.
bool read_scheme_body(GInputStream* body, std::vector<std::uint8_t>& into) {
    std::array<std::uint8_t, 16384> chunk{};
    for (;;) {
        // This call blocks until data arrives, so the function belongs on a pool thread and not on
        // the loop.
        gssize read = g_input_stream_read(body, chunk.data(), chunk.size(), nullptr, nullptr);
        if (read <= 0) return true;
        // Checked before the chunk is appended, so the buffer never passes the cap: with
        // 67,100,000 bytes held, a chunk of 16,384 would make 67,116,384 and is refused. A body of
        // exactly 67,108,864 bytes is still accepted.
        if (into.size() + static_cast<std::size_t>(read) > kMaxSchemeBody) return false;
        into.insert(into.end(), chunk.begin(), chunk.begin() + read);
    }
}

}  // namespace

void serve_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* backend = static_cast<GtkBackend*>(data);
    static constexpr std::string_view kNotFound = "not found";
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    std::string path = webkit_uri_scheme_request_get_path(request);
    // A foreign address and a build without an asset source get the same 404 as an unknown path.
    if (!is_app_url(uri) || !backend->core->config().assets) {
        finish_static(request, 404,
                      {reinterpret_cast<const std::uint8_t*>(kNotFound.data()), kNotFound.size()},
                      "text/plain");
        return;
    }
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

// Copies what the handler needs out of the WebKit request while still on the loop. Without a body
// the handler runs right here; with one, it runs on the blocking pool once the body is read.
void serve_custom_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* entry = static_cast<SchemeEntry*>(data);
    SchemeRequest out;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    out.method = method ? method : "GET";
    out.uri = webkit_uri_scheme_request_get_uri(request);
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        // The callback is a plain C function pointer and cannot capture, so the request travels
        // through the user data. A repeated header name gives one entry per value.
        soup_message_headers_foreach(
            headers,
            [](const char* name, const char* value, gpointer target) {
                static_cast<SchemeRequest*>(target)->headers.emplace_back(name, value);
            },
            &out);
    }
    // The label keeps its default when the request has no view or the view belongs to none of our
    // windows.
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
    // A second reference beside the sink's, because the error path below has to finish the request
    // itself and cannot reach the sink's private one. Both branches release it on the loop.
    auto* owned_request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
    app.spawn_blocking(
        [entry, app, owned_request, body, out = std::move(out), sink = std::move(sink)]() mutable {
            GPtr<GInputStream> stream(body);
            if (!read_scheme_body(stream.get(), out.body)) {
                // The handler is not called for an oversized body; the request fails with an
                // error, and that too has to happen on the loop.
                post_to_loop([owned_request] {
                    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_MESSAGE_TOO_LARGE,
                                                        "request body too large");
                    webkit_uri_scheme_request_finish_error(owned_request, error);
                    g_error_free(error);
                    g_object_unref(owned_request);
                });
                return;
            }
            // The body is complete, so this reference is no longer needed; the sink's own keeps
            // the request alive until the answer.
            post_to_loop([owned_request] { g_object_unref(owned_request); });
            auto handle = app;
            entry->scheme->handler(handle, std::move(out), SchemeResponder(std::move(sink)));
        });
}

}  // namespace orvel::shell::gtk
