// The real application in process under the virtual display, with the stand-in local service and a
// notification server of the test's own on a private session bus. With the main window out of
// sight, a task reminder from the service's event socket becomes a system notification; a click on
// it brings the notes area up with that task opened. The settings show that notifications are
// allowed, and their test button sends one.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "../app/bus_service.hpp"
#include "../app/real_app.hpp"

namespace {

namespace fs = std::filesystem;
namespace shell = orvel::shell;
using namespace orvel_test::real_app;
using namespace std::chrono_literals;

// The first wait of each run also covers the application's start, so it gets longer than the 10
// and 20 seconds used once the page is up.
constexpr auto kPageDeadline = 45s;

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

// One Notify call as the server recorded it, with the id that was returned to the sender.
struct Shown {
    std::string summary, body;
    guint id = 0;
};

// Records what the application sends and plays the user's click back to it. The bus handler writes
// while the test body reads, so mutex_ guards shown_ and next_id_. Each test creates the server
// before starting the application and keeps it until the run has ended.
class NotificationServer {
public:
    bool owned() const { return service_.owned(); }
    std::vector<Shown> shown() {
        std::lock_guard lock(mutex_);
        return shown_;
    }
    // A click on the notification itself.
    void click(guint id) {
        // In the freedesktop protocol the action key "default" means the notification itself
        // rather than one of its buttons. The id must be one that Notify returned, or the sender
        // cannot match the signal.
        service_.emit("org.freedesktop.Notifications", "ActionInvoked",
                      g_variant_new("(us)", id, "default"));
    }

private:
    // Answers a method call with a reply tuple that matches the XML above. CloseNotification has
    // no branch and ends in nullptr. The lock is held for the whole call, so a new id and its
    // entry appear together.
    GVariant* handle(const gchar* method, GVariant* parameters) {
        std::lock_guard lock(mutex_);
        const std::string_view name(method);
        if (name == "GetCapabilities") {
            // Declaring "actions" tells clients that clicks can be reported back. "^as" needs the
            // trailing nullptr to find the end of the array.
            const gchar* caps[] = {"body", "actions", nullptr};
            return g_variant_new("(^as)", caps);
        }
        if (name == "GetServerInformation")
            return g_variant_new("(ssss)", "test", "orvel", "1", "1.2");
        if (name == "Notify") {
            const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
            guint replaces = 0;
            GVariantIter* actions = nullptr;
            GVariant* hints = nullptr;
            gint timeout = 0;
            // The "&s" strings are borrowed from parameters and must not be freed, while "as" and
            // "@a{sv}" hand over an iterator and a reference that are released below. app, icon
            // and timeout are read only because the format has to match the whole tuple.
            g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary,
                          &body, &actions, &hints, &timeout);
            g_variant_iter_free(actions);
            g_variant_unref(hints);
            // A nonzero replaces keeps its id; otherwise a new one is drawn, 41 first, since
            // next_id_ starts at 40 and is raised before use. A replacement is appended too, so
            // shown_ counts calls, not notifications on screen. The borrowed strings are copied
            // here.
            Shown shown{summary, body, replaces ? replaces : ++next_id_};
            shown_.push_back(shown);
            return g_variant_new("(u)", shown.id);
        }
        return nullptr;
    }

    std::mutex mutex_;
    std::vector<Shown> shown_;
    guint next_id_ = 40;
    // Last, so that it stops serving before what the handler touches is gone.
    orvel_test::BusService service_{
        "org.freedesktop.Notifications", "/org/freedesktop/Notifications", kNotificationsXml,
        [this](const gchar* method, GVariant* parameters) { return handle(method, parameters); }};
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

// Gives null until the notes view is active and one of its tasks is marked current, so a change of
// view alone does not pass for an opened task.
constexpr std::string_view kOpenedTask = R"JS(
const root = document.querySelector('[data-testid="shell-root"]');
const current = document.querySelector('[data-testid="notes-tasks"] [aria-current="true"]');
if (root?.dataset.view !== 'notes' || !current) return JSON.stringify(null);
return JSON.stringify({ view: root.dataset.view, task: current.innerText });
)JS";

// Sets the control variable before a test starts the application and removes it afterwards. gtest
// runs TearDown after a skipped SetUp as well, where unsetting an absent variable does nothing.
class AppNotifications : public RealAppTest {
protected:
    void SetUp() override {
        if (!first_run_in_process()) GTEST_SKIP() << "one application run per process";
        ORVEL_NEED(standin_available(STANDIN_DIR)) << orvel_test::kStandinNeeds;
        prepare("orvel-app-notify");
        ::setenv("ORVEL_STANDIN_CONTROL", "1", 1);
    }
    void TearDown() override {
        ::unsetenv("ORVEL_STANDIN_CONTROL");
        RealAppTest::TearDown();
    }
};

TEST_F(AppNotifications, ATaskReminderBecomesANotificationWhoseClickOpensTheTask) {
    NotificationServer server;
    ASSERT_TRUE(server.owned()) << "the notification name was not ours";

    std::expected<Json, std::string> up = std::unexpected("not run");
    std::expected<Json, std::string> sent = std::unexpected("not run");
    std::expected<Json, std::string> opened = std::unexpected("not run");
    std::vector<Shown> shown;
    // The lambda only gathers results, and the checks follow once run has returned: an ASSERT in
    // here would leave the lambda, not the test. Steps that are not reached keep their "not run"
    // error.
    const int code = run([&](const shell::AppHandle& app) {
        Page page(app);
        up = page.wait_for(std::string(kShellUp), kPageDeadline);
        if (!up) return;
        // The user looks elsewhere: the main window leaves the screen.
        std::promise<void> hidden;
        (void)app.post([app, &hidden] {
            // GTK widgets may be touched only on the main loop's thread, hence the posted call.
            // Hiding the toplevel takes away the whole window, not just the web view.
            if (WebKitWebView* view = Page::web_view(app, "main"))
                gtk_widget_hide(gtk_widget_get_toplevel(GTK_WIDGET(view)));
            hidden.set_value();
        });
        hidden.get_future().wait_for(kCallLimit);
        (void)page.wait_for("return JSON.stringify(document.visibilityState === 'hidden' || null);",
                            10s);
        sent = page.wait_for(std::string(kSendReminder), 20s);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        // The notification travels over the bus separately from the service's answer, so the list
        // is polled every 100 ms for up to 20 seconds.
        while (server.shown().empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(100ms);
        shown = server.shown();
        if (!shown.empty()) {
            server.click(shown.front().id);
            opened = page.wait_for(std::string(kOpenedTask), 20s);
        }
    });

    EXPECT_EQ(code, 0);
    ASSERT_TRUE(up.has_value()) << up.error();
    EXPECT_EQ((*up)["view"], "chat");  // the task opens from the click, not by itself
    ASSERT_TRUE(sent.has_value()) << sent.error();
    ASSERT_EQ(shown.size(), 1u) << "one reminder, one notification";
    EXPECT_EQ(shown.front().summary, "Reminder");
    EXPECT_EQ(shown.front().body, "Call the plumber");
    ASSERT_TRUE(opened.has_value()) << opened.error();
    // rfind with position 0 tests for a prefix: it gives 0 when the text starts with the task's
    // content, whatever follows it in the row, and npos otherwise.
    EXPECT_EQ((*opened)["task"].get<std::string>().rfind("Call the plumber", 0), 0u) << *opened;
}

// The notifications section of the settings, opened from the rail; null until its permission is
// known.
constexpr std::string_view kPermissionShown = R"JS(
document.querySelector('[data-testid="age-gate"] button')?.click();
document.querySelector('[data-testid="navigation-rail"] button[data-area="settings"]')?.click();
document.querySelector('[data-testid="settings-page"] button[data-section="notifications"]')?.click();
const line = document.querySelector('[data-testid="settings-section-notifications"] [data-testid="notification-permission"]');
if (!line) return JSON.stringify(null);
return JSON.stringify({ permission: line.dataset.permission, text: line.innerText.trim(), buttons: line.querySelectorAll('button').length });
)JS";

// Written to be evaluated repeatedly but to click only once: the first pass sets
// window.__testSent, clicks and gives null, and later passes give null until the status line
// appears, then its text. Without the flag each pass would send another notification and the count
// of one would fail.
constexpr std::string_view kSendTest = R"JS(
const section = document.querySelector('[data-testid="settings-section-notifications"]');
const status = section.querySelector('[role="status"]');
if (status) return JSON.stringify(status.innerText);
if (!window.__testSent) {
  window.__testSent = true;
  [...section.querySelectorAll('button')].find((b) => b.innerText === 'Send a test notification').click();
}
return JSON.stringify(null);
)JS";

TEST_F(AppNotifications, TheSettingsShowTheNotificationPermissionAndSendATest) {
    NotificationServer server;
    ASSERT_TRUE(server.owned()) << "the notification name was not ours";

    std::expected<Json, std::string> permission = std::unexpected("not run");
    std::expected<Json, std::string> result = std::unexpected("not run");
    std::vector<Shown> shown;
    const int code = run([&](const shell::AppHandle& app) {
        Page page(app);
        // This has to come first: it opens the notifications section, which kSendTest then uses
        // without checking that it exists.
        permission = page.wait_for(std::string(kPermissionShown), kPageDeadline);
        if (!permission) return;
        result = page.wait_for(std::string(kSendTest), 10s);
        // Read once, without polling: the check relies on Notify having been handled by the time
        // the status text appears.
        shown = server.shown();
    });

    EXPECT_EQ(code, 0);
    ASSERT_TRUE(permission.has_value()) << permission.error();
    EXPECT_EQ((*permission)["permission"], "granted") << permission->dump();
    EXPECT_EQ((*permission)["text"], "Permission: allowed") << permission->dump();
    EXPECT_EQ((*permission)["buttons"], 0) << "nothing left to ask for";
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, "Sent.");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown.front().summary, "Orvel");
    EXPECT_EQ(shown.front().body, "Notifications work.");
}

}  // namespace
