// The real application in process under the virtual display, with the stand-in local service and a
// notification server of the test's own on a private session bus. With the main window out of
// sight, a task reminder from the service's event socket becomes a system notification; a click on
// it brings the notes area up with that task opened.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../app/private_bus.hpp"
#include "orvel/app/app.hpp"
#include "orvel/shell/gtk.hpp"

namespace {

namespace fs = std::filesystem;
namespace shell = orvel::shell;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kPageDeadline = 45s;
constexpr auto kCallLimit = 10s;

using Text = std::expected<std::string, std::string>;

WebKitWebView* main_view(const shell::AppHandle& app) {
    return static_cast<WebKitWebView*>(shell::gtk::native_web_view(app, "main"));
}

void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::promise<Text>> promise(static_cast<std::promise<Text>*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, &error);
    if (value == nullptr) {
        promise->set_value(std::unexpected(std::string(error ? error->message : "no value")));
        if (error) g_error_free(error);
        return;
    }
    if (!jsc_value_is_string(value)) {
        g_object_unref(value);
        promise->set_value(std::unexpected(std::string("the script did not answer JSON text")));
        return;
    }
    char* text = jsc_value_to_string(value);
    promise->set_value(std::string(text));
    g_free(text);
    g_object_unref(value);
}

// Runs `body` as an async function in the main page; it answers JSON text.
std::expected<Json, std::string> call(const shell::AppHandle& app, std::string body) {
    auto promise = std::make_unique<std::promise<Text>>();
    auto future = promise->get_future();
    auto posted = app.post([app, body = std::move(body), promise = std::move(promise)]() mutable {
        WebKitWebView* view = main_view(app);
        if (view == nullptr) {
            promise->set_value(std::unexpected(std::string("there is no main web view")));
            return;
        }
        webkit_web_view_call_async_javascript_function(view, body.data(),
                                                       static_cast<gssize>(body.size()), nullptr,
                                                       nullptr, nullptr, nullptr, on_script_done,
                                                       promise.release());
    });
    if (!posted) return std::unexpected(std::string("the event loop has ended"));
    if (future.wait_for(kCallLimit) != std::future_status::ready)
        return std::unexpected(std::string("the page did not answer"));
    auto text = future.get();
    if (!text) return std::unexpected(text.error());
    auto json = Json::parse(*text, nullptr, false);
    if (json.is_discarded()) return std::unexpected("not JSON: " + *text);
    return json;
}

std::expected<Json, std::string> wait_for(const shell::AppHandle& app, const std::string& body,
                                          std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string last = "nothing yet";
    while (std::chrono::steady_clock::now() < deadline) {
        auto answer = call(app, body);
        if (answer && !answer->is_null()) return answer;
        if (!answer) last = answer.error();
        std::this_thread::sleep_for(100ms);
    }
    return std::unexpected("not in time; last: " + last);
}

// ---- a notification server on the private bus --------------------------------------------------

constexpr const char* kNotificationsXml = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
</interface></node>)";

struct Shown {
    std::string summary, body;
    guint id = 0;
};

class NotificationServer {
public:
    NotificationServer() {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        std::promise<void> ready;
        thread_ = std::thread([&] {
            g_main_context_push_thread_default(context_);
            gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
            connection_ = g_dbus_connection_new_for_address_sync(
                address,
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
            g_free(address);
            if (connection_ != nullptr) {
                info_ = g_dbus_node_info_new_for_xml(kNotificationsXml, nullptr);
                static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
                g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications",
                                                  info_->interfaces[0], &vtable, this, nullptr,
                                                  nullptr);
                GVariant* reply = g_dbus_connection_call_sync(
                    connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                    "org.freedesktop.DBus", "RequestName",
                    g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
                guint result = 0;
                if (reply) g_variant_get(reply, "(u)", &result), g_variant_unref(reply);
                owned_ = result == 1;
            }
            ready.set_value();
            g_main_loop_run(loop_);
            if (connection_ != nullptr) {
                g_dbus_connection_close_sync(connection_, nullptr, nullptr);
                g_object_unref(connection_);
                g_dbus_node_info_unref(info_);
            }
            g_main_context_pop_thread_default(context_);
        });
        ready.get_future().wait();
    }
    ~NotificationServer() {
        g_main_context_invoke(
            context_,
            +[](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    NotificationServer(const NotificationServer&) = delete;
    NotificationServer& operator=(const NotificationServer&) = delete;

    bool owned() const { return owned_; }
    std::vector<Shown> shown() {
        std::lock_guard lock(mutex_);
        return shown_;
    }
    // A click on the notification itself.
    void click(guint id) {
        g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/Notifications",
                                      "org.freedesktop.Notifications", "ActionInvoked",
                                      g_variant_new("(us)", id, "default"), nullptr);
        g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    }

private:
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<NotificationServer*>(data);
        std::lock_guard lock(self->mutex_);
        const std::string_view name(method);
        GVariant* answer = nullptr;
        if (name == "GetCapabilities") {
            const gchar* caps[] = {"body", "actions", nullptr};
            answer = g_variant_new("(^as)", caps);
        } else if (name == "GetServerInformation") {
            answer = g_variant_new("(ssss)", "test", "orvel", "1", "1.2");
        } else if (name == "Notify") {
            const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
            guint replaces = 0;
            GVariantIter* actions = nullptr;
            GVariant* hints = nullptr;
            gint timeout = 0;
            g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary,
                          &body, &actions, &hints, &timeout);
            g_variant_iter_free(actions);
            g_variant_unref(hints);
            Shown shown{summary, body, replaces ? replaces : ++self->next_id_};
            self->shown_.push_back(shown);
            answer = g_variant_new("(u)", shown.id);
        }
        g_dbus_method_invocation_return_value(invocation, answer);
    }

    GMainContext* context_;
    GMainLoop* loop_;
    GDBusConnection* connection_ = nullptr;
    GDBusNodeInfo* info_ = nullptr;
    bool owned_ = false;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Shown> shown_;
    guint next_id_ = 40;
};

// ---- the application ----------------------------------------------------------------------------

constexpr std::string_view kShellUp = R"JS(
document.querySelector('[data-testid="age-gate"] button')?.click();
const root = document.querySelector('[data-testid="shell-root"]');
if (!root || !window.__QEL_SIDECAR__) return JSON.stringify(null);
return JSON.stringify({ view: root.dataset.view });
)JS";

// The reminder the service sends when a task falls due.
constexpr std::string_view kSendReminder = R"JS(
const base = `http://127.0.0.1:${window.__QEL_SIDECAR__.port}`;
const response = await fetch(`${base}/_standin/emit`, {
  method: 'POST',
  headers: { 'Content-Type': 'application/json' },
  body: JSON.stringify({ type: 'task_reminder', task_id: 't1', list: 'active', content: 'Call the plumber', fire_at: '2026-03-01T09:00:00Z' }),
});
const answer = await response.json();
return JSON.stringify(answer.sent > 0 ? answer : null);
)JS";

constexpr std::string_view kOpenedTask = R"JS(
const root = document.querySelector('[data-testid="shell-root"]');
const current = document.querySelector('[data-testid="notes-tasks"] [aria-current="true"]');
if (root?.dataset.view !== 'notes' || !current) return JSON.stringify(null);
return JSON.stringify({ view: root.dataset.view, task: current.innerText });
)JS";

TEST(AppNotifications, ATaskReminderBecomesANotificationWhoseClickOpensTheTask) {
    if (!fs::exists(fs::path(STANDIN_DIR) / "node_modules" / "ws") ||
        std::system("command -v node >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "the stand-in local service needs node and its packages (npm ci)";
    }
    orvel_test::PrivateBus bus;
    ASSERT_TRUE(bus.up()) << "dbus-daemon could not start a session bus";
    NotificationServer server;
    ASSERT_TRUE(server.owned()) << "the notification name was not ours";
    const fs::path root = orvel_test::make_temp("orvel-app-notify");
    ASSERT_FALSE(root.empty());
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("QEL_DATA_DIR", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    ::setenv("ORVEL_STANDIN_CONTROL", "1", 1);
    ::unsetenv("ORVEL_DEV_SERVER");
    ::setenv("ORVEL_WEB_CONSOLE", "1", 1);

    std::expected<Json, std::string> up = std::unexpected("not run");
    std::expected<Json, std::string> sent = std::unexpected("not run");
    std::expected<Json, std::string> opened = std::unexpected("not run");
    std::vector<Shown> shown;
    std::thread driver;
    const int code = orvel::app::run_application([&](const shell::AppHandle& app) {
        driver = std::thread([&, app] {
            up = wait_for(app, std::string(kShellUp), kPageDeadline);
            if (up) {
                // The user looks elsewhere: the main window leaves the screen.
                std::promise<void> hidden;
                (void)app.post([app, &hidden] {
                    if (WebKitWebView* view = main_view(app))
                        gtk_widget_hide(gtk_widget_get_toplevel(GTK_WIDGET(view)));
                    hidden.set_value();
                });
                hidden.get_future().wait_for(kCallLimit);
                (void)wait_for(app, "return JSON.stringify(document.visibilityState === 'hidden' || null);", 10s);
                sent = wait_for(app, std::string(kSendReminder), 20s);
                const auto deadline = std::chrono::steady_clock::now() + 20s;
                while (server.shown().empty() && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(100ms);
                shown = server.shown();
                if (!shown.empty()) {
                    server.click(shown.front().id);
                    opened = wait_for(app, std::string(kOpenedTask), 20s);
                }
            }
            app.request_exit(0);
        });
    });
    if (driver.joinable()) driver.join();
    std::error_code ignored;
    fs::remove_all(root, ignored);

    EXPECT_EQ(code, 0);
    ASSERT_TRUE(up.has_value()) << up.error();
    EXPECT_EQ((*up)["view"], "chat");  // the task opens from the click, not by itself
    ASSERT_TRUE(sent.has_value()) << sent.error();
    ASSERT_EQ(shown.size(), 1u) << "one reminder, one notification";
    EXPECT_EQ(shown.front().summary, "Reminder");
    EXPECT_EQ(shown.front().body, "Call the plumber");
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ((*opened)["task"].get<std::string>().rfind("Call the plumber", 0), 0u) << *opened;
}

}  // namespace
