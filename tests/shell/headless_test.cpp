// The shell's API on the headless backend: what every module's tests rely on.
#include "orvel/shell/headless.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

using namespace orvel::shell;
using orvel::shell::headless::Harness;

namespace {

// Drives the shell in process: a test fills a Builder, starts a harness over the configured
// windows, then acts as the page through invoke or as native code through an AppHandle. Answers
// come back as return values, while window records, emitted events and run events are read from
// the harness afterwards. Code posted to the loop runs on another thread than the test, so
// counters shared with handlers are atomic. The two labels set here, main and desktop-companion,
// are the ones that the routing, close and authority tests name.
Config two_windows() {
    Config config;
    config.windows.push_back(
        WindowConfig{.label = "main", .title = "Orvel", .inner_size = {1200, 800}});
    config.windows.push_back(
        WindowConfig{.label = "desktop-companion", .url = "index.html?surface=companion"});
    return config;
}

// Takes the builder by value because starting consumes it. A failed start is recorded as a test
// failure with its error text and gives back null, so the test that expects a failed start calls
// Harness::start itself.
std::unique_ptr<Harness> start(Builder builder, Config config = two_windows()) {
    auto harness = Harness::start(std::move(builder), std::move(config));
    EXPECT_TRUE(harness.has_value()) << (harness ? "" : harness.error().message);
    return harness ? std::move(*harness) : nullptr;
}

// State shared between commands, registered through manage and looked up by type. The type name is
// part of what tests expect, both in the error for missing state and in the builder's list of
// registrations.
struct Counter {
    std::atomic<int> value{0};
};

// Refuses a command whose name starts with "denied" and admits the rest. A request is noted before
// the decision, so seen holds refused calls too; an empty seen proves that a call was turned away
// earlier.
class DenyAuthority : public AccessAuthority {
public:
    std::expected<Grant, Error> admit(const AccessRequest& request) const override {
        seen.push_back(std::string(request.command) + "@" + std::string(request.window_label));
        if (request.command.starts_with("denied")) {
            return std::unexpected(
                Error{std::string(request.command) + " not allowed by the access list"});
        }
        // Each admitted call gets the same grant with exactly one scope: its first list holds a
        // URL pattern, its second is empty. The echo plugin reports this count as 1.
        return Grant{{Scope{{Json{{"url", "https://*"}}}, {}}}};
    }
    // Mutable because admit is const and still has to record the request.
    mutable std::vector<std::string> seen;
};

// Makes visible what reaches a plugin: initialize writes to the log, and say answers with the
// payload and the number of granted scopes. The log is borrowed and must outlive the harness, so
// tests declare it before the app.
class EchoPlugin : public Plugin {
public:
    explicit EchoPlugin(std::vector<std::string>* log) : log_(log) {}
    std::string name() const override { return "echo"; }
    std::expected<void, Error> initialize(AppHandle&) override {
        log_->push_back("initialize echo");
        return {};
    }
    bool handle(std::string_view command, Invocation& invocation) override {
        // The plugin prefix is gone by now: the page calls echo:say and only say arrives here.
        // False tells the shell that the command is not one of this plugin's.
        if (command != "say") return false;
        invocation.responder.resolve(
            Json{{"said", invocation.payload.json}, {"scopes", invocation.grant.scopes.size()}});
        return true;
    }

private:
    std::vector<std::string>* log_;
};

}  // namespace

TEST(ShellHeadless, AnswersACallOnceAndIgnoresALaterAnswer) {
    // Stays -1 if the handler never gets to its second answer, which keeps that case apart from a
    // refused answer (0) and an accepted one (1).
    std::atomic<int> second_answer_taken{-1};
    Builder builder;
    builder.invoke_handler([&](Invocation& call) {
        if (call.command != "twice") return false;
        call.responder.resolve("first");
        second_answer_taken = call.responder.resolve("second") ? 1 : 0;
        return true;
    });
    auto app = start(std::move(builder));
    auto answer = app->invoke("main", "twice");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, "first");
    // The first answer can release invoke while the handler is still on its next line, so the
    // shell has to settle before the outcome of the second answer is read.
    app->settle();
    EXPECT_EQ(second_answer_taken, 0);
}

TEST(ShellHeadless, AnswersFromAPoolThread) {
    Builder builder;
    builder.invoke_handler([](Invocation& call) {
        if (call.command != "slow_add") return false;
        // The whole invocation moves into the task because the handler returns before the answer
        // exists. Returning true only claims the command; the responder kept in the task answers
        // it later.
        call.app.spawn_task([call = std::move(call)]() mutable {
            const bool off_loop = !call.app.is_loop_thread();
            call.responder.resolve(
                Json{{"sum", call.payload.json["a"].get<int>() + 2}, {"offLoop", off_loop}});
        });
        return true;
    });
    auto app = start(std::move(builder));
    auto answer = app->invoke("main", "slow_add", {{"a", 40}});
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, (Json{{"sum", 42}, {"offLoop", true}}));
}

TEST(ShellHeadless, FailsACallWhoseAnswerWasDropped) {
    Builder builder;
    builder.invoke_handler([](Invocation& call) {
        // The responder moves into a task that does nothing and is destroyed with it, unanswered.
        // The handler has claimed the command by returning true, so the caller must get an error
        // about the drop and not wait forever.
        call.app.spawn_task([responder = std::move(call.responder)] {});
        return true;
    });
    auto app = start(std::move(builder));
    auto answer = app->invoke("main", "anything");
    ASSERT_FALSE(answer.has_value());
    EXPECT_NE(answer.error().get<std::string>().find("dropped"), std::string::npos);
}

TEST(ShellHeadless, UnknownCommandIsNotFoundNamingIt) {
    Builder builder;
    builder.invoke_handler([](Invocation&) { return false; });
    auto app = start(std::move(builder));
    // Mixed case and the trailing space must come back untouched, hence the two spaces before "not
    // found" in the expected text: one from the name, one from the message.
    auto answer = app->invoke("main", "App_Lock_Status ");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "command App_Lock_Status  not found");
}

TEST(ShellHeadless, MissingStateIsAnErrorNamingTypeKeyAndCommand) {
    Builder builder;
    builder.invoke_handler([](Invocation& call) {
        auto counter = call.app.require_state<Counter>("state", call.command);
        // The comma makes the result true whatever reject returns. A rejection is an answer too,
        // and false would have the command reported as not found.
        if (!counter) return call.responder.reject(counter.error().message), true;
        call.responder.resolve(++(*counter)->value);
        return true;
    });
    auto app = start(std::move(builder));
    auto refused = app->invoke("main", "count");
    ASSERT_FALSE(refused.has_value());
    const auto text = refused.error().get<std::string>();
    EXPECT_NE(text.find("Counter"), std::string::npos) << text;
    EXPECT_NE(text.find("`state`"), std::string::npos) << text;
    EXPECT_NE(text.find("`count`"), std::string::npos) << text;

    // Registered later from a pool thread, the same command now binds it.
    auto handle = app->handle();
    std::thread([handle] { EXPECT_TRUE(handle.manage(std::make_shared<Counter>())); }).join();
    EXPECT_FALSE(handle.manage(std::make_shared<Counter>()))
        << "a second value of a type is ignored";
    // Both calls must reach the Counter registered first: it counts 1 and then 2, which a
    // replacement by the refused second one would also have to explain away.
    EXPECT_EQ(*app->invoke("main", "count"), 1);
    EXPECT_EQ(*app->invoke("main", "count"), 2);
}

TEST(ShellHeadless, RoutesEventsByLabel) {
    auto app = start(Builder{});
    auto handle = app->handle();
    std::thread([handle] {
        // Three ways to send: emit_to reaches the named window, emit reaches both, and emit on a
        // window handle reaches that window alone. Three sends therefore leave two events in each
        // window.
        ASSERT_TRUE(handle.emit_to("desktop-companion", "orvel://ui-locale-changed", "de"));
        ASSERT_TRUE(handle.emit("app-lock://status", {{"locked", false}}));
        ASSERT_TRUE(handle.window("main")->emit("desktop-companion://mode-requested",
                                                {{"mode", "always"}}));
    }).join();
    // An unknown label is an error and leaves no trace: the harness still lists just three emitted
    // events below.
    EXPECT_FALSE(handle.emit_to("nobody", "orvel://x").has_value());

    auto main = app->window("main");
    auto companion = app->window("desktop-companion");
    ASSERT_TRUE(main && companion);
    ASSERT_EQ(main->events.size(), 2u);
    EXPECT_EQ(main->events[0].name, "app-lock://status");
    EXPECT_EQ(main->events[1].name, "desktop-companion://mode-requested");
    ASSERT_EQ(companion->events.size(), 2u);
    EXPECT_EQ(companion->events[0].name, "orvel://ui-locale-changed");
    EXPECT_EQ(companion->events[0].payload, "de");
    EXPECT_EQ(companion->events[1].name, "app-lock://status");
    auto all = app->emitted();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].target, "desktop-companion");
    // A broadcast is listed once without a target, not once for each window it reached.
    EXPECT_EQ(all[1].target, std::nullopt);
}

TEST(ShellHeadless, PageEmitsGoThroughTheEventPlugin) {
    auto app = start(Builder{});
    // The sender, main, is not the target, so its own event list must stay empty while the
    // companion receives one event.
    ASSERT_TRUE(
        app->invoke("main", "event:emit_to",
                    {{"target", "desktop-companion"}, {"event", "presence://x"}, {"payload", 7}}));
    ASSERT_TRUE(app->invoke("main", "event:listen", {{"event", "presence://x"}}));
    EXPECT_FALSE(app->invoke("main", "event:listen", {{"event", 5}}).has_value());
    ASSERT_EQ(app->window("desktop-companion")->events.size(), 1u);
    EXPECT_TRUE(app->window("main")->events.empty());
}

TEST(ShellHeadless, AppliesRegistrationsInOrderBeforeTheSetupHook) {
    std::vector<std::string> log;
    Builder builder;
    builder.plugin(std::make_unique<EchoPlugin>(&log))
        .manage(std::make_shared<Counter>())
        .uri_scheme("orvel-companion",
                    [](AppHandle&, SchemeRequest, SchemeResponder responder) {
                        responder.respond(SchemeResponse{.status = 204});
                    })
        .on_page_load([&](Window& window, const PageLoad& load) {
            log.push_back("page " + window.label() +
                          (load.phase == PageLoad::Phase::Finished ? " finished" : " started"));
        })
        .on_window_event([&](Window& window, WindowEvent& event) {
            // Vetoes the close for main only, so that one run shows both outcomes: main stays and
            // the companion is destroyed.
            if (event.kind == WindowEvent::Kind::CloseRequested && window.label() == "main")
                event.prevent_close();
        })
        .invoke_handler([](Invocation&) { return false; })
        .setup([&](AppHandle& app) -> std::expected<void, Error> {
            // Writes down what a setup hook can rely on: managed state and configured windows
            // already exist, but main is not visible yet.
            log.push_back(std::string("setup: state ") +
                          (app.has_state<Counter>() ? "present" : "missing") + ", main " +
                          (app.window("main") ? "exists" : "missing") + ", visible " +
                          (*app.window("main")->is_visible() ? "yes" : "no"));
            return {};
        });
    // Has to be read before start, which moves the builder away.
    EXPECT_EQ(builder.registrations(),
              (std::vector<std::string>{"plugin:echo", "state:(anonymous namespace)::Counter",
                                        "scheme:orvel-companion", "page_load_hook",
                                        "window_event_hook", "command_handler", "setup_hook"}));
    auto app = start(std::move(builder));
    // The exact comparison shows two things: plugins are initialized before the setup hook, and
    // starting the harness reports no page load. The test triggers one itself further down.
    EXPECT_EQ(log, (std::vector<std::string>{"initialize echo",
                                             "setup: state present, main exists, visible no"}));
    EXPECT_EQ(
        app->scheme_request("orvel-companion",
                            SchemeRequest{.method = "GET", .uri = "orvel-companion://x/a.png"})
            .status,
        204);

    app->page_load("main", PageLoad::Phase::Finished, std::string(kAppOrigin) + "/index.html");
    EXPECT_EQ(log.back(), "page main finished");
    // True means that a hook prevented the close, false that the window went away. A destroyed
    // window keeps its record in the harness but can no longer be reached through a handle.
    EXPECT_TRUE(app->request_close("main"));
    EXPECT_FALSE(app->window("main")->destroyed);
    EXPECT_FALSE(app->request_close("desktop-companion"));
    EXPECT_TRUE(app->window("desktop-companion")->destroyed);
    EXPECT_FALSE(app->handle().window("desktop-companion").has_value());
}

TEST(ShellHeadless, SetupErrorComesBackFromStart) {
    Builder builder;
    builder.setup([](AppHandle&) -> std::expected<void, Error> {
        return std::unexpected(Error{"operation_busy"});
    });
    auto app = Harness::start(std::move(builder), two_windows());
    ASSERT_FALSE(app.has_value());
    EXPECT_EQ(app.error().message, "operation_busy");
}

TEST(ShellHeadless, AuthorityRunsBeforeCommandsAndPluginsAndHandsOverScopes) {
    std::vector<std::string> log;
    std::atomic<int> ran{0};
    auto authority = std::make_shared<DenyAuthority>();
    Config config = two_windows();
    // The test keeps its own shared pointer so that it can read seen after the calls.
    config.authority = authority;
    Builder builder;
    builder.plugin(std::make_unique<EchoPlugin>(&log)).invoke_handler([&](Invocation& call) {
        ++ran;
        call.responder.resolve(nullptr);
        return true;
    });
    auto app = start(std::move(builder), config);
    auto refused = app->invoke("desktop-companion", "denied_command");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "denied_command not allowed by the access list");
    // No plugin named "denied" is registered, yet the call appears in seen: the authority is asked
    // whether or not a plugin answers to the prefix.
    EXPECT_FALSE(app->invoke("main", "denied:say").has_value());
    EXPECT_EQ(ran, 0);
    auto said = app->invoke("main", "echo:say", "hi");
    ASSERT_TRUE(said.has_value());
    EXPECT_EQ(*said, (Json{{"said", "hi"}, {"scopes", 1}}));
    EXPECT_EQ(authority->seen, (std::vector<std::string>{"denied_command@desktop-companion",
                                                         "denied:say@main", "echo:say@main"}));
}

TEST(ShellHeadless, RefusesRemoteAndSubFrameCallersBeforeTheAuthority) {
    auto authority = std::make_shared<DenyAuthority>();
    Config config = two_windows();
    config.authority = authority;
    std::atomic<int> ran{0};
    Builder builder;
    builder.invoke_handler([&](Invocation& call) {
        ++ran;
        call.responder.resolve(nullptr);
        return true;
    });
    auto app = start(std::move(builder), config);
    // Either reason alone is enough for a refusal: the first call comes from a remote page, the
    // second from a sub-frame.
    EXPECT_FALSE(
        app->invoke("main", "x", {}, {.url = "https://example.org/", .local = false}).has_value());
    EXPECT_FALSE(app->invoke("main", "x", {}, {.top_frame = false}).has_value());
    EXPECT_EQ(ran, 0);
    EXPECT_TRUE(authority->seen.empty());
    // The same command from the default caller succeeds, so the refusals above were due to the
    // caller and not to the handler.
    EXPECT_TRUE(app->invoke("main", "x").has_value());
}

TEST(ShellHeadless, RawPayloadReachesTheCommandAsBytes) {
    Builder builder;
    builder.invoke_handler([](Invocation& call) {
        // Answers with the byte count, 3 for the bytes 1, 2, 3. Bytes that had become JSON on the
        // way would give the text "json" and fail the comparison.
        call.responder.resolve(call.payload.is_raw() ? Json(call.payload.raw->size())
                                                     : Json("json"));
        return true;
    });
    auto app = start(std::move(builder));
    EXPECT_EQ(*app->invoke_raw("main", "upload", {1, 2, 3}), 3);
}

TEST(ShellHeadless, WindowSettersOffTheLoopNeverWait) {
    auto app = start(Builder{});
    auto handle = app->handle();
    // loop_blocked tells the test that the loop is held inside the posted task, and release lets
    // it go. Without waiting for the first, the setters could run on an idle loop and prove
    // nothing.
    std::latch loop_blocked(1), release(1);
    ASSERT_TRUE(handle.post([&] {
        loop_blocked.count_down();
        release.wait();
    }));
    loop_blocked.wait();
    // The loop is busy: setters return at once, and a missing window is still reported.
    auto main = handle.window("main");
    ASSERT_TRUE(main.has_value());
    // release is counted down below on this same thread, so a setter that waited for the loop
    // would hang the test here.
    EXPECT_TRUE(main->show());
    EXPECT_TRUE(main->set_focus());
    EXPECT_TRUE(main->set_outer_position({30, 40}));
    EXPECT_TRUE(main->set_inner_size({300, 200}));
    EXPECT_FALSE(handle.eval("nobody", "1").has_value());
    release.count_down();
    // The loop was held while the setters were called, and nothing settles in between, so reading
    // the record has to take their queued changes into account.
    auto record = app->window("main");
    EXPECT_TRUE(record->visible);
    EXPECT_TRUE(record->focused);
    EXPECT_EQ(record->position, (PhysicalPosition{30, 40}));
    EXPECT_EQ(record->inner_size, (LogicalSize{300, 200}));
    EXPECT_EQ(*main->outer_position(), (PhysicalPosition{30, 40}));
    EXPECT_TRUE(*main->is_visible());
}

TEST(ShellHeadless, CreatesAWindowAtRunTimeWithItsAttributes) {
    auto app = start(Builder{});
    auto handle = app->handle();
    WindowConfig config{.label = "overlay",
                        .title = "Orvel Desktop Companion",
                        .inner_size = {160, 160},
                        .focused = false,
                        .resizable = false,
                        .maximizable = false,
                        .minimizable = false,
                        .decorations = false,
                        .transparent = true,
                        .shadow = false,
                        .always_on_top = true,
                        .all_workspaces = true,
                        .init_scripts = {"window.__X__ = 1;"}};
    auto window = handle.create_window(config);
    ASSERT_TRUE(window.has_value());
    EXPECT_FALSE(handle.create_window(config).has_value()) << "labels are unique";
    auto record = app->window("overlay");
    // The config sets neither visibility nor URL: such a window starts hidden and loads the index
    // page of the app's own origin.
    EXPECT_FALSE(record->visible);
    EXPECT_TRUE(record->config.always_on_top);
    EXPECT_EQ(record->url, std::string(kAppOrigin) + "/index.html");
    // The refused duplicate adds nothing: two configured windows and the overlay make three.
    EXPECT_EQ(handle.windows().size(), 3u);
}

TEST(ShellHeadless, TasksWaitingOnBlockingWorkDoNotStarveThePool) {
    auto app = start(Builder{});
    auto handle = app->handle();
    constexpr int kTasks = 40;  // far more than the core threads, each waiting on blocking work
    // Opens only when all 40 tasks have started. A pool with a fixed, smaller number of threads
    // would be full of waiting tasks and never start the rest, so it has to grow.
    std::latch all_started(kTasks);
    std::atomic<int> done{0};
    for (int i = 0; i < kTasks; ++i) {
        handle.spawn_task([&, handle] {
            all_started.count_down();
            all_started.wait();  // every task holds its thread until all of them run at once
            auto value = handle.blocking([] { return 1; });
            done += value.get();
        });
    }
    // The tasks use the latch and the counter by reference, so they must be finished before this
    // function returns; settle waits for them.
    app->settle();
    EXPECT_EQ(done, kTasks);
}

TEST(ShellHeadless, ExitRequestRunsTheFinalExitWithItsCode) {
    auto app = start(Builder{});
    std::thread([handle = app->handle()] { handle.request_exit(0); }).join();
    EXPECT_EQ(app->exit_code(), 0);
    auto events = app->run_events();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0].kind, RunEvent::Kind::Ready);
    // Counted from the back because other events may follow Ready; the final exit must come
    // directly after the request.
    EXPECT_EQ(events[events.size() - 2].kind, RunEvent::Kind::ExitRequested);
    EXPECT_EQ(events.back().kind, RunEvent::Kind::Exit);
    EXPECT_FALSE(app->handle().post([] {}).has_value()) << "the loop has ended";
}
