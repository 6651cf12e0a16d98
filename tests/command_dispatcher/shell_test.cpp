// The access table and the dispatcher behind the shell's bridge, played on the headless backend.
#include <gtest/gtest.h>

#include "orvel/command_dispatcher/command_dispatcher.hpp"
#include "orvel/config/shell_access.hpp"
#include "orvel/shell/headless.hpp"

namespace cd = orvel::command_dispatcher;
namespace shell = orvel::shell;
using shell::Json;
using shell::headless::CallerOptions;
using shell::headless::Harness;

namespace {

struct AppLockController {};  // stands in for the app lock's managed state

// Builds a headless app with three windows, the real access table and a few wired operations. With
// with_app_lock false the state check is still registered but no object is managed, which is the
// case the binding test needs. Gives null when the harness does not start, so callers assert the
// pointer first.
std::unique_ptr<Harness> start(bool with_app_lock) {
    auto ops = std::make_shared<cd::Operations>();
    // Echoes what the dispatcher passed in: the label of the calling window, and whether an app
    // handle came with the call.
    auto caller = [](const cd::Invocation& inv) -> cd::Outcome {
        return nlohmann::ordered_json{{"caller", inv.caller.window_label},
                                      {"app", inv.app != nullptr}};
    };
    ops->wire("app_lock_status", caller);
    ops->wire("app_lock_unlock", caller);
    ops->wire("desktop_companion_open_main", caller);
    // Answers with the kind of thread it runs on, so a test can tell a pool task from a call made
    // on the loop.
    ops->wire("orvel_backup_create", [](const cd::Invocation& inv) -> cd::Outcome {
        return nlohmann::ordered_json{{"onLoop", inv.app->is_loop_thread()}};
    });
    auto states = std::make_shared<cd::StateChecks>();
    states->add<AppLockController>(cd::StateType::AppLockController);

    shell::Builder builder;
    builder.invoke_handler(cd::command_handler(ops, states));
    builder.setup([with_app_lock](shell::AppHandle& app) -> std::expected<void, shell::Error> {
        // Managed during setup and not on the builder, so the state arrives by way of the app
        // handle while the app starts.
        if (with_app_lock) app.manage(std::make_shared<AppLockController>());
        return {};
    });
    shell::Config config;
    config.windows.push_back(shell::WindowConfig{.label = "main"});
    config.windows.push_back(shell::WindowConfig{.label = "desktop-companion"});
    // A window that exists but is refused app_lock_status, which the other two may call; being a
    // known window is not enough.
    config.windows.push_back(shell::WindowConfig{.label = "settings"});
    config.authority = orvel::config::shell_access_authority();
    auto harness = Harness::start(std::move(builder), std::move(config));
    // An EXPECT and not an ASSERT, because a fatal assertion returns without a value and cannot
    // stand in a function that returns one.
    EXPECT_TRUE(harness) << (harness ? "" : harness.error().message);
    return harness ? std::move(*harness) : nullptr;
}

std::string refused(const std::string& command) {
    return orvel::config::access_refused_error(command);
}

}  // namespace

TEST(DispatcherOnTheShell, AdmitsByWindowAndRefusesBeforeAnyCommandRuns) {
    auto h = start(true);
    ASSERT_TRUE(h);
    struct Case {
        const char* window;
        std::string command;
        Json args;
        // An empty optional and Json(nullptr) differ: the first expects a refusal, the second an
        // admitted call whose reply is null, as for event:listen.
        std::optional<Json> answer;  // none: refused by the access list
    };
    // Several refused names, such as presence_history_invalidate, have no operation wired in
    // start(). They must still give the access refusal and not a "not found" error, so the table
    // has to decide before the operation is looked up. App_lock_status differs from an admitted
    // name by one capital, so names are matched by case.
    const std::vector<Case> cases = {
        {"main", "app_lock_status", Json::object(), Json{{"caller", "main"}, {"app", true}}},
        {"desktop-companion", "app_lock_status", Json::object(),
         Json{{"caller", "desktop-companion"}, {"app", true}}},
        {"settings", "app_lock_status", Json::object(), std::nullopt},
        {"main", "app_lock_unlock", Json{{"locale", "de"}},
         Json{{"caller", "main"}, {"app", true}}},
        {"desktop-companion", "app_lock_unlock", Json{{"locale", "de"}}, std::nullopt},
        {"desktop-companion", "desktop_companion_open_main", Json{{"openPresence", true}},
         Json{{"caller", "desktop-companion"}, {"app", true}}},
        {"main", "desktop_companion_open_main", Json{{"openPresence", true}}, std::nullopt},
        {"desktop-companion", "presence_history_invalidate", Json::object(), std::nullopt},
        {"desktop-companion", "desktop_companion_register_main", Json::object(), std::nullopt},
        {"main", "no_such_command", Json::object(), std::nullopt},
        {"main", "App_lock_status", Json::object(), std::nullopt},
        {"desktop-companion", "event:listen", Json{{"event", "x://y"}}, Json(nullptr)},
        {"desktop-companion", "event:unlisten", Json{{"event", "x://y"}}, Json(nullptr)},
        {"desktop-companion", "event:emit", Json{{"event", "x://y"}}, std::nullopt},
        {"main", "event:emit", Json{{"event", "x://y"}}, Json(nullptr)},
        {"main", "window:start_dragging", Json::object(), std::nullopt},
        {"desktop-companion", "app:name", Json::object(), std::nullopt},
        {"main", "app:name", Json::object(), Json("Orvel")},
        {"main", "dialog:open", Json::object(), std::nullopt},
        {"main", "process:spawn", Json::object(), std::nullopt},
    };
    for (const auto& c : cases) {
        auto answer = h->invoke(c.window, c.command, c.args);
        if (c.answer) {
            ASSERT_TRUE(answer) << c.command << " from " << c.window << ": " << answer.error();
            EXPECT_EQ(*answer, *c.answer) << c.command << " from " << c.window;
        } else {
            ASSERT_FALSE(answer) << c.command << " from " << c.window;
            // The whole error text is compared, so a failure from a later stage, such as argument
            // binding, would not pass as a refusal.
            EXPECT_EQ(answer.error(), Json(refused(c.command))) << c.window;
        }
    }
    // The companion may drag its window; the drag reached the window.
    EXPECT_TRUE(h->invoke("desktop-companion", "window:start_dragging"));
    EXPECT_EQ(h->window("desktop-companion")->drag_starts, 1);
    // The table above already tried the drag from main, so this also shows that the refused call
    // did not reach the window.
    EXPECT_EQ(h->window("main")->drag_starts, 0);
}

TEST(DispatcherOnTheShell, RefusesForeignPagesAndSubFrames) {
    auto h = start(true);
    ASSERT_TRUE(h);
    // The first test admits this command from this window, so the refusals here must come from the
    // caller options alone: a foreign address in one case, a sub frame in the other.
    for (const auto& caller : {CallerOptions{"https://example.com/index.html", false, true},
                               CallerOptions{std::nullopt, true, false}}) {
        auto answer = h->invoke("main", "app_lock_status", Json::object(), caller);
        ASSERT_FALSE(answer);
        // Looks just for the command's name in the message and leaves the rest of the wording
        // open.
        EXPECT_NE(answer.error().get<std::string>().find("app_lock_status"), std::string::npos);
    }
}

TEST(DispatcherOnTheShell, UnwiredCommandsFailNotFoundAndTasksAnswerFromThePool) {
    auto h = start(true);
    ASSERT_TRUE(h);
    // The access list lets main make this call, but start() wires no operation for it. The failure
    // therefore comes from the dispatcher and reads differently from a refusal.
    auto unwired = h->invoke("main", "orvel_pick_vault");
    ASSERT_FALSE(unwired);
    EXPECT_NE(unwired.error().get<std::string>().find("not found"), std::string::npos);

    auto task =
        h->invoke("main", "orvel_backup_create", Json{{"passphrase", "p"}, {"confirmation", "p"}});
    ASSERT_TRUE(task) << task.error();
    // False means that the operation ran off the loop thread, although the call itself came in
    // through the bridge.
    EXPECT_EQ(*task, Json({{"onLoop", false}}));
    // The passphrase key is left out, so binding fails and the error names both the command and
    // the missing key.
    auto missing = h->invoke("main", "orvel_backup_create", Json{{"confirmation", "p"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), Json(cd::missing_key_error("orvel_backup_create", "passphrase")));

    // A raw body has no keys to bind from, so a command that takes locale cannot be served with
    // these three bytes.
    auto raw = h->invoke_raw("main", "app_lock_unlock", {1, 2, 3});
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error(), Json(cd::raw_payload_error("app_lock_unlock", "locale")));
}

TEST(DispatcherOnTheShell, AMissingManagedStateIsRefusedAtBinding) {
    // The command is admitted by the table, so the missing object is what stops it. The state
    // check answers with an error instead of running the operation.
    auto h = start(false);
    ASSERT_TRUE(h);
    auto answer = h->invoke("main", "app_lock_status");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), Json(cd::missing_state_error("app_lock_status", "state")));
    // A command that binds no managed state still runs.
    EXPECT_TRUE(h->invoke("desktop-companion", "desktop_companion_open_main",
                          Json{{"openPresence", false}}));
}
