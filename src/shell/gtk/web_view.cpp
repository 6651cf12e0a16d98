// The signals of the GTK backend's web views: calls from the page, navigation, loads,
// permissions, dialogs, menus and the web process's end. Loop thread only, except the answer
// sinks, which only hand work to the loop.
#include <cstdio>
#include <cstring>

#include "../bridge_script.hpp"
#include "internal.hpp"
#include "orvel/common/random.hpp"
#include "orvel/common/secret.hpp"

namespace orvel::shell::gtk {

namespace {

// Answers a page's promise; send() may run on any thread, the reply itself happens on the loop.
class ReplySink final : public Responder::Sink {
public:
    ReplySink(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)),
          context_(GPtr<JSCContext>(JSC_CONTEXT(g_object_ref(context)))) {}
    ~ReplySink() override {
        if (reply_) webkit_script_message_reply_unref(reply_);
    }
    void send(bool ok, Json value) override {
        auto text = reply_envelope(ok, value);
        auto* reply = std::exchange(reply_, nullptr);
        auto* context = context_.release();
        post_to_loop([reply, context, text = std::move(text)]() mutable {
            GPtr<JSCContext> owned_context(context);
            GPtr<JSCValue> answer(jsc_value_new_string(context, text.c_str()));
            webkit_script_message_reply_return_value(reply, answer.get());
            webkit_script_message_reply_unref(reply);
            orvel::secure_wipe(text.data(), text.size());
        });
    }

private:
    WebKitScriptMessageReply* reply_;
    GPtr<JSCContext> context_;
};

void reply_now(JSCValue* value, WebKitScriptMessageReply* reply, bool ok, const Json& body) {
    auto text = reply_envelope(ok, body);
    GPtr<JSCValue> answer(jsc_value_new_string(jsc_value_get_context(value), text.c_str()));
    webkit_script_message_reply_return_value(reply, answer.get());
}

}  // namespace

void evaluate(WebWindow& window, const std::string& script) {
    webkit_web_view_evaluate_javascript(window.view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

gboolean GtkBackend::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                       WebKitScriptMessageReply* reply, gpointer data) {
    auto* window = bound(data);
    if (!window) {
        reply_now(value, reply, false, Json("the window is gone"));
        return TRUE;
    }
    backend_of(data)->handle_message(*window, value, reply);
    return TRUE;
}

void GtkBackend::handle_message(WebWindow& window, JSCValue* value,
                                WebKitScriptMessageReply* reply) {
    if (!jsc_value_is_string(value)) {
        reply_now(value, reply, false, Json("malformed call"));
        return;
    }
    GString_ text(jsc_value_to_string(value));
    const std::size_t length = text ? std::strlen(text.get()) : 0;
    auto message = parse_bridge_message(std::string_view(text.get(), length));
    // The payload may hold a passphrase: wipe our copy of the raw text at once.
    if (text) orvel::secure_wipe(text.get(), length);
    if (!message) {
        reply_now(value, reply, false, Json(message.error().message));
        return;
    }
    const auto& token = message->token;
    const bool genuine = orvel::constant_time_equal(
        {reinterpret_cast<const std::uint8_t*>(token.data()), token.size()},
        {reinterpret_cast<const std::uint8_t*>(window.token.data()), window.token.size()});
    if (!genuine) {
        // Not our top-frame script: a sub-frame or a foreign page. Nothing runs.
        reply_now(value, reply, false, Json("call refused"));
        return;
    }
    const char* uri = webkit_web_view_get_uri(window.view);
    Caller caller{window.label, window.label, uri ? uri : "", core->is_local_url(uri ? uri : ""),
                  true};
    Invocation invocation{
        .command = std::move(message->command),
        .payload = std::move(message->payload),
        .caller = std::move(caller),
        .grant = {},
        .app = core->handle(),
        .responder = Responder(std::make_unique<ReplySink>(reply, jsc_value_get_context(value)))};
    core->dispatch(std::move(invocation));
}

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

void GtkBackend::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_COMMITTED) {
        auto* window = bound(data);
        if (!window || window->committed) return;
        window->committed = true;
        auto scripts = std::move(window->early_scripts);
        window->early_scripts.clear();
        for (auto& script : scripts) {
            evaluate(*window, script);
            orvel::secure_wipe(script.data(), script.size());
        }
        return;
    }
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
        default:
            return false;
    }
}

}  // namespace

// Keeps the offered entries, with one separator between the groups that remain; an empty menu is
// not shown at all.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
    std::vector<WebKitContextMenuItem*> kept;
    bool separator_due = false;
    for (GList* node = webkit_context_menu_get_items(menu); node != nullptr; node = node->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(node->data);
        if (webkit_context_menu_item_is_separator(item)) {
            separator_due = !kept.empty();
        } else if (offered_in_context_menu(webkit_context_menu_item_get_stock_action(item))) {
            if (separator_due)
                kept.push_back(WEBKIT_CONTEXT_MENU_ITEM(
                    g_object_ref_sink(webkit_context_menu_item_new_separator())));
            separator_due = false;
            kept.push_back(WEBKIT_CONTEXT_MENU_ITEM(g_object_ref(item)));
        }
    }
    webkit_context_menu_remove_all(menu);
    // Each kept item holds a reference of ours; the menu takes its own.
    for (auto* item : kept) {
        webkit_context_menu_append(menu, item);
        g_object_unref(item);
    }
    return kept.empty() ? TRUE : FALSE;
}

gboolean GtkBackend::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
    // No WebKit dialogs: alert and confirm belong to the dialog plug-in; prompt and leave-page show
    // nothing.
    if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM ||
        webkit_script_dialog_get_dialog_type(dialog) ==
            WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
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
    if (!window || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    // Without its process the window stays blank; the page starts again in a new one. A page
    // that takes its new process down at once is left alone rather than reloaded in a loop.
    constexpr gint64 kRecoveryPause = 10 * G_USEC_PER_SEC;
    const gint64 now = g_get_monotonic_time();
    if (window->last_recovery != 0 && now - window->last_recovery < kRecoveryPause) {
        std::fprintf(stderr, "[shell] window `%s` ended again at once; it is not reloaded\n",
                     binding->label.c_str());
        return;
    }
    window->last_recovery = now;
    webkit_web_view_reload(view);
}

}  // namespace orvel::shell::gtk
