// End to end on the real GTK backend under a virtual display: pages in the window "main" and in a
// second window "desktop-companion" call through the bridge, the access table and the dispatcher.
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>

#include "orvel/command_dispatcher/command_dispatcher.hpp"
#include "orvel/config/shell_access.hpp"
#include "orvel/shell/gtk.hpp"

namespace cd = orvel::command_dispatcher;
namespace shell = orvel::shell;
using shell::Json;

namespace {

// Without two reports the handler never asks for the exit, so this bounds the run. It must leave
// room for both pages to load and make their calls.
constexpr guint kTimeoutSeconds = 30;

// Each page tries one admitted and one refused command, and the window drag, then reports.
constexpr std::string_view kProbe = R"(<!doctype html><html><body><script>
(async () => {
  const shell = window.__ORVEL__;
  const settle = (p) => p.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }));
  const results = {
    status: await settle(shell.invoke('app_lock_status')),
    unlock: await settle(shell.invoke('app_lock_unlock', { locale: 'de' })),
    history: await settle(shell.invoke('presence_history_invalidate')),
    drag: await settle(shell.invoke('window:start_dragging')),
    unknown: await settle(shell.invoke('no_such_command')),
  };
  await shell.invoke('test_report', results);
})().catch((error) => window.__ORVEL__.invoke('test_report', { error: String(error) }));
</script></body></html>)";

// Both paths give the same page, so a difference between the two reports comes from the calling
// window and not from the script. The bytes point straight into kProbe, which has static storage
// and so outlives the requests.
std::optional<shell::Asset> serve(std::string_view path) {
    if (path != "/main.html" && path != "/companion.html") return std::nullopt;
    return shell::Asset{{reinterpret_cast<const std::uint8_t*>(kProbe.data()), kProbe.size()},
                        "text/html; charset=utf-8"};
}

// The built-in table, plus the test's own report channel.
class TestAuthority final : public shell::AccessAuthority {
public:
    // The report channel is let through before the table is asked, and just for a local top frame.
    // Other requests go to the table unchanged, so the refusals the test sees are the table's own.
    std::expected<shell::Grant, shell::Error> admit(
        const shell::AccessRequest& request) const override {
        if (request.command == "test_report" && request.local && request.top_frame)
            return shell::Grant{};
        return table_->admit(request);
    }

private:
    std::shared_ptr<const shell::AccessAuthority> table_ = orvel::config::shell_access_authority();
};

struct AppLockController {};  // stands in for the app lock's managed state

// Shared by the command handlers and the test body. The handlers take the mutex for reports and
// ran; timed_out is set by the timer and read after run() has returned, without the lock.
struct Observed {
    std::mutex mutex;
    std::map<std::string, Json> reports;
    std::vector<std::string> ran;  // operations that actually ran, by caller
    bool timed_out = false;
};

}  // namespace

TEST(DispatcherGui, AdmitsAndRefusesCallsFromTheRealWindows) {
    Observed seen;
    auto ops = std::make_shared<cd::Operations>();
    // The answer names the calling window, so the page's report shows which caller the dispatcher
    // saw.
    auto record = [&seen](const cd::Invocation& inv) -> cd::Outcome {
        std::lock_guard lock(seen.mutex);
        seen.ran.push_back(std::string(inv.command.name) + "@" + inv.caller.window_label);
        return nlohmann::ordered_json{{"caller", inv.caller.window_label}};
    };
    for (auto name : {"app_lock_status", "app_lock_unlock", "presence_history_invalidate"})
        ops->wire(name, record);

    shell::Builder builder;
    auto states = std::make_shared<cd::StateChecks>();
    // The check and the managed object belong together: app_lock_status binds this state and is
    // refused when no such object is managed.
    states->add<AppLockController>(cd::StateType::AppLockController);
    builder.manage(std::make_shared<AppLockController>());
    builder.invoke_handler(
        [&seen, dispatch = cd::command_handler(ops, states)](shell::Invocation& call) {
            // The report channel is taken out here, since no operation is wired under that name.
            if (call.command != "test_report") return dispatch(call);
            bool done = false;
            {
                std::lock_guard lock(seen.mutex);
                seen.reports[call.caller.window_label] = call.payload.json;
                // Reports are keyed by window label, so a second one from the same window replaces
                // the first and does not count towards the two.
                done = seen.reports.size() == 2;
            }
            call.responder.resolve(nullptr);
            if (done) {
                call.app.spawn_task([app = call.app] {
                    // The exit request comes at least 50 ms after the last reply was resolved. The
                    // wait sits in a task of its own, so the handler need not sleep.
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    app.request_exit(0);
                });
            }
            return true;
        });

    shell::Config config;
    config.identifier = "app.orvel.dispatchertest";
    config.single_instance = false;
    config.assets = serve;
    config.authority = std::make_shared<TestAuthority>();
    std::string data = "/tmp/orvel-dispatcher-gui-XXXXXX";
    // mkdtemp replaces the six X in place, so the path has to be a writable string and goes into
    // the config only afterwards.
    ASSERT_NE(mkdtemp(data.data()), nullptr);
    config.data_directory = data;
    config.windows.push_back(
        shell::WindowConfig{.label = "main", .url = "main.html", .visible = true});
    config.windows.push_back(shell::WindowConfig{
        .label = "desktop-companion", .url = "companion.html", .visible = true});

    auto app = shell::gtk::App::build(std::move(builder), std::move(config));
    ASSERT_TRUE(app) << "the app could not be built (is there a display?): " << app.error().message;
    // GLib keeps just a raw pointer to this object, so it has to stay alive on the stack until
    // run() has returned.
    struct Timeout {
        shell::AppHandle app;
        Observed* seen;
    } timeout{app->handle(), &seen};
    // The unary plus turns the lambda, which captures nothing, into the plain function pointer
    // GLib takes; its state therefore travels through user_data. Returning G_SOURCE_REMOVE makes
    // the timer fire once.
    g_timeout_add_seconds(
        kTimeoutSeconds,
        +[](gpointer user_data) -> gboolean {
            auto* t = static_cast<Timeout*>(user_data);
            t->seen->timed_out = true;
            t->app.request_exit(3);
            return G_SOURCE_REMOVE;
        },
        &timeout);
    const int code = app->run();
    // Checked before the reports are looked up, because operator[] on the map would add a null
    // entry for a window that did not report.
    ASSERT_FALSE(seen.timed_out) << "the pages did not report within " << kTimeoutSeconds << " s";
    EXPECT_EQ(code, 0);

    auto refused = [](const std::string& command) {
        // This is the shape that settle() in the page builds for a rejected promise, so whole
        // objects can be compared.
        return Json{{"ok", false}, {"error", orvel::config::access_refused_error(command)}};
    };
    const Json& main = seen.reports["main"];
    const Json& companion = seen.reports["desktop-companion"];
    // A top-level error key comes from the script's final catch and means that the probe itself
    // broke. A refused command sits under its own key instead.
    ASSERT_FALSE(main.contains("error")) << main.dump();
    ASSERT_FALSE(companion.contains("error")) << companion.dump();

    // The outer parentheses keep the commas in the braces from being split into macro arguments.
    EXPECT_EQ(main["status"], (Json{{"ok", true}, {"value", {{"caller", "main"}}}}));
    EXPECT_EQ(main["unlock"], (Json{{"ok", true}, {"value", {{"caller", "main"}}}}));
    EXPECT_EQ(main["history"], (Json{{"ok", true}, {"value", {{"caller", "main"}}}}));
    EXPECT_EQ(main["drag"], refused("window:start_dragging"));
    EXPECT_EQ(main["unknown"], refused("no_such_command"));

    EXPECT_EQ(companion["status"],
              (Json{{"ok", true}, {"value", {{"caller", "desktop-companion"}}}}));
    EXPECT_EQ(companion["unlock"], refused("app_lock_unlock"));
    EXPECT_EQ(companion["history"], refused("presence_history_invalidate"));
    // Admitted: whatever the drag itself answers without a pressed button, it is not the access
    // list.
    EXPECT_NE(companion["drag"], refused("window:start_dragging")) << companion["drag"].dump();
    EXPECT_EQ(companion["unknown"], refused("no_such_command"));

    std::lock_guard lock(seen.mutex);
    // The two pages call independently, so the order of arrival is not fixed and the list is
    // sorted before it is compared.
    std::sort(seen.ran.begin(), seen.ran.end());
    // Three calls from main and one from the companion. The refused calls are missing here, which
    // shows that they were stopped before an operation ran.
    EXPECT_EQ(seen.ran, (std::vector<std::string>{"app_lock_status@desktop-companion",
                                                  "app_lock_status@main", "app_lock_unlock@main",
                                                  "presence_history_invalidate@main"}));
}
