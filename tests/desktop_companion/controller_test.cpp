// The controller and its commands behind the real bridge on the headless shell: who may call what,
// the handshake, showing and hiding by policy, tear-down, the Presence turn's recovery surface,
// the panel, moves and the placement remembered across starts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "orvel/command_dispatcher/command_dispatcher.hpp"
#include "orvel/desktop_companion/desktop_companion.hpp"
#include "orvel/presence_turn/presence_turn.hpp"
#include "orvel/shell/headless.hpp"

namespace cd = orvel::command_dispatcher;
namespace dc = orvel::desktop_companion;
namespace pt = orvel::presence_turn;
namespace shell = orvel::shell;
namespace fs = std::filesystem;
using shell::Json;
using shell::headless::Answer;
using shell::headless::Harness;
using namespace std::chrono_literals;

namespace {

// The build id that both pages register with by default. The handshake compares ids exactly, so
// tests that need a mismatch pass a variation of it, such as the same text with a trailing blank.
constexpr const char* kBuild = "web-0123456789abcdef";
constexpr const char* kCompanion = "desktop-companion";
// Handed to the controller as its second option, next to the config directory. It is kept far
// below the five seconds that wait_for_file allows for a state file to appear.
constexpr auto kQuiet = 30ms;

// Owns a fresh directory for one test, which serves as the controller's config directory. Declare
// it before the harness that uses it: locals are destroyed in reverse order, so the harness is
// gone before the directory is removed.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp replaces the six X characters inside the string's own buffer, hence the mutable
        // data() pointer. Only on success does path take the result; otherwise it stays empty.
        std::string pattern = (fs::temp_directory_path() / "orvel-dc-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    ~TempDir() {
        // The error_code overload keeps a failed clean-up from throwing out of the destructor.
        // remove_all deletes symbolic links themselves and not their targets, which matters for
        // the tests that plant links in the directory.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

struct StartOptions {
    bool main_visible = true;
    bool disabled = false;
};

// Builds a headless application with both the turn and the companion wired in: commands and state
// checks are collected first, then handed to the builder with the page-load and window-event
// handlers, and the controllers are put in place during setup. On failure it records a test
// failure and returns null, so callers check the result with ASSERT_TRUE before using it.
std::unique_ptr<Harness> start(const fs::path& config_dir, StartOptions options = {}) {
    auto ops = std::make_shared<cd::Operations>();
    pt::wire_commands(*ops);
    dc::wire_commands(*ops);
    auto states = std::make_shared<cd::StateChecks>();
    pt::add_state_checks(*states);
    dc::add_state_checks(*states);

    shell::Builder builder;
    // These two hooks are how the controller hears of reloads, focus changes, moves and closes.
    // The tests drive them through page_load, window_event and request_close on the harness.
    builder.on_page_load(dc::handle_global_page_load)
        .on_window_event(dc::handle_window_event)
        .invoke_handler(cd::command_handler(ops, states))
        .setup([config_dir, options](shell::AppHandle& app) -> std::expected<void, shell::Error> {
            pt::register_controller(app);
            if (options.disabled) {
                app.manage(std::make_shared<dc::DesktopCompanionController>(nullptr, std::nullopt));
            } else {
                app.manage(dc::DesktopCompanionController::create(
                    app, dc::DesktopCompanionController::Options{config_dir, kQuiet}));
            }
            return {};
        });
    // Only main is configured here. The companion window is made by the controller once main has
    // registered with a policy that wants it, so a fresh harness has no record of it.
    shell::Config config;
    config.product_name = "Orvel";
    config.windows.push_back(
        shell::WindowConfig{.label = "main", .url = "index.html", .visible = options.main_visible});
    auto harness = Harness::start(std::move(builder), std::move(config));
    EXPECT_TRUE(harness) << (harness ? "" : harness.error().message);
    return harness ? std::move(*harness) : nullptr;
}

// Calls the command as main, with defaults that form a valid registration. Tests override only
// what they examine: a policy mode, a different build id, or a protocol other than 2.
Answer register_main(Harness& h, const std::string& mode, bool ambient = true,
                     const std::string& build = kBuild, std::uint64_t protocol = 2) {
    return h.invoke("main", "desktop_companion_register_main",
                    Json{{"mode", mode},
                         {"ambientEnabled", ambient},
                         {"protocolVersion", protocol},
                         {"buildId", build}});
}

// The companion page's half of the handshake. It succeeds only after main has registered with the
// same build and protocol 2, so tests call register_main first.
Answer register_ready(Harness& h, const std::string& build = kBuild, std::uint64_t protocol = 2) {
    return h.invoke(kCompanion, "desktop_companion_register_ready",
                    Json{{"protocolVersion", protocol}, {"buildId", build}});
}

// A destroyed window keeps its record in the harness with the destroyed flag set, so finding a
// record is not enough to say that the window is there.
bool exists(const Harness& h) {
    auto w = h.window(kCompanion);
    return w && !w->destroyed;
}
bool visible(const Harness& h) {
    auto w = h.window(kCompanion);
    return w && !w->destroyed && w->visible;
}

std::shared_ptr<dc::DesktopCompanionController> controller(const Harness& h) {
    return h.handle().state<dc::DesktopCompanionController>();
}

// Returns the "visible" values of the visibility events delivered to one window, in order. Because
// the record outlives the window, this also works after the companion was destroyed. A label
// without a record gives an empty list.
std::vector<bool> visibility_events(const Harness& h, const char* label) {
    std::vector<bool> out;
    auto record = h.window(label);
    if (!record) return out;
    for (const auto& e : record->events)
        if (e.name == dc::kVisibilityChangedEvent) out.push_back(e.payload["visible"].get<bool>());
    return out;
}

// Both pages registered with the same build and the policy "always": the avatar is on screen.
void show_companion(Harness& h) {
    // The order matters: main's registration creates the hidden window and sets the build that the
    // companion must match. A failing ASSERT leaves only this helper and not the calling test,
    // which then carries on with the failure recorded.
    ASSERT_TRUE(register_main(h, "always"));
    auto ready = register_ready(h);
    ASSERT_TRUE(ready) << ready.error();
    ASSERT_TRUE(visible(h));
}

// Spells out the exact text with which a command turns away a window that may not call it. The
// tests compare the whole message, label included, so a change of wording in the commands has to
// be made here too.
std::string refusal(const std::string& label) {
    return "Fenster '" + label + "' darf diesen Desktop-Companion-Befehl nicht ausführen.";
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Polls until the file parses and also satisfies the predicate, since the controller writes it
// some time after the move that caused it. A missing file, unparsable text or an earlier state
// only leads to another try 5 ms later; after five seconds the result is empty and the caller's
// ASSERT prints the file.
std::optional<dc::PersistedState> wait_for_file(
    const fs::path& file, std::function<bool(const dc::PersistedState&)> done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto state = dc::parse_state(slurp(file)); state && done(*state)) return *state;
        std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
}

}  // namespace

TEST(DesktopCompanionCommands, CallerRulesAndSettingsTargets) {
    const Json policy_always{{"mode", "always"}, {"ambientEnabled", true}};
    // ambientEnabled is false in each policy built here. The companion's "when_hidden" is refused
    // all the same, so the mode alone decides whether it is trying to switch itself on.
    const auto policy = [](const char* mode) {
        return Json{{"mode", mode}, {"ambientEnabled", false}};
    };
    // Starts from a valid target and lets the given fields overwrite or extend it, so each case
    // differs from an accepted request in just the fields it names.
    const auto target = [](Json fields) {
        Json t{{"section", "models"}, {"modelsTab", "connections"}};
        t.update(fields);
        return Json{{"openPresence", false}, {"settingsTarget", t}};
    };
    // A malformed target gets a message of its own, distinct from the refusal of a caller. The
    // cases pin the limits: 128 characters pass and 129 do not, dots, underscores and inner
    // hyphens pass, while a leading hyphen, a blank or an empty identifier fails.
    const std::string invalid_target = "Invalid model settings target";
    struct Case {
        const char* name;
        std::string caller;
        std::string command;
        Json args;
        std::optional<std::string> error;  // none: accepted
    } cases[] = {
        {"register_main from the companion",
         kCompanion,
         "desktop_companion_register_main",
         {{"mode", "always"},
          {"ambientEnabled", true},
          {"protocolVersion", 2},
          {"buildId", kBuild}},
         refusal(kCompanion)},
        {"register_main from a stranger",
         "settings",
         "desktop_companion_register_main",
         {{"mode", "always"},
          {"ambientEnabled", true},
          {"protocolVersion", 2},
          {"buildId", kBuild}},
         refusal("settings")},
        {"policy from main", "main", "desktop_companion_set_policy", policy_always, std::nullopt},
        {"companion may not turn itself on", kCompanion, "desktop_companion_set_policy",
         policy("when_hidden"), refusal(kCompanion)},
        {"companion may turn itself off", kCompanion, "desktop_companion_set_policy", policy("off"),
         std::nullopt},
        {"any unknown mode is off", kCompanion, "desktop_companion_set_policy", policy("ALWAYS"),
         std::nullopt},
        {"policy from a stranger", "other", "desktop_companion_set_policy", policy("off"),
         refusal("other")},
        {"snapshot from main", "main", "desktop_companion_snapshot", Json::object(), std::nullopt},
        {"snapshot from the companion", kCompanion, "desktop_companion_snapshot", Json::object(),
         std::nullopt},
        {"snapshot from a stranger", "other", "desktop_companion_snapshot", Json::object(),
         refusal("other")},
        {"register_ready from main",
         "main",
         "desktop_companion_register_ready",
         {{"protocolVersion", 2}, {"buildId", kBuild}},
         refusal("main")},
        {"set_expanded from main",
         "main",
         "desktop_companion_set_expanded",
         {{"expanded", false}},
         refusal("main")},
        {"start_drag from main", "main", "desktop_companion_start_drag", Json::object(),
         refusal("main")},
        {"open_main from main",
         "main",
         "desktop_companion_open_main",
         {{"openPresence", false}},
         refusal("main")},
        {"open_main without a target",
         kCompanion,
         "desktop_companion_open_main",
         {{"openPresence", false}},
         std::nullopt},
        {"full target", kCompanion, "desktop_companion_open_main",
         target({{"connectionId", "openai.main_1-x"}, {"role", "chat"}, {"focus", "key"}}),
         std::nullopt},
        {"128-character identifier", kCompanion, "desktop_companion_open_main",
         target({{"connectionId", std::string(128, 'a')}}), std::nullopt},
        {"129-character identifier", kCompanion, "desktop_companion_open_main",
         target({{"connectionId", std::string(129, 'a')}}), invalid_target},
        {"identifier starting with a hyphen", kCompanion, "desktop_companion_open_main",
         target({{"connectionId", "-lead"}}), invalid_target},
        {"empty identifier", kCompanion, "desktop_companion_open_main", target({{"role", ""}}),
         invalid_target},
        {"identifier with a blank", kCompanion, "desktop_companion_open_main",
         target({{"role", "a b"}}), invalid_target},
        {"focus in capitals", kCompanion, "desktop_companion_open_main", target({{"focus", "KEY"}}),
         invalid_target},
        {"another section", kCompanion, "desktop_companion_open_main",
         target({{"section", "general"}}), invalid_target},
        {"another tab", kCompanion, "desktop_companion_open_main", target({{"modelsTab", "keys"}}),
         invalid_target},
        {"roles tab with local focus", kCompanion, "desktop_companion_open_main",
         target({{"modelsTab", "roles"}, {"focus", "local"}}), std::nullopt},
    };
    for (const auto& c : cases) {
        // Each case gets its own directory and application, so a policy set by one cannot affect
        // the next. Main starts hidden so that any command that brings it forward can be noticed.
        TempDir dir;
        auto h = start(dir.path, {.main_visible = false});
        ASSERT_TRUE(h);
        // No page has registered at this point. The accepted cases therefore also show that
        // open_main, set_policy and snapshot do not depend on the handshake.
        auto answer = h->invoke(c.caller, c.command, c.args);
        if (c.error) {
            ASSERT_FALSE(answer) << c.name;
            EXPECT_EQ(answer.error(), *c.error) << c.name;
            // A rejected open_main must fail before it touches the window: a bad settings target
            // may not leave main shown with nothing to open.
            EXPECT_FALSE(h->window("main")->visible) << c.name << ": main must be left alone";
            continue;
        }
        ASSERT_TRUE(answer) << c.name << ": " << answer.error();
        EXPECT_EQ((*answer)["protocolVersion"], 2) << c.name;
        if (c.command == "desktop_companion_open_main") {
            EXPECT_TRUE(h->window("main")->visible) << c.name;
            EXPECT_TRUE(h->window("main")->focused) << c.name;
        }
    }
}

TEST(DesktopCompanionCommands, OpenMainCarriesTheTargetAndThePresenceRequestToMain) {
    TempDir dir;
    auto h = start(dir.path, {.main_visible = false});
    ASSERT_TRUE(h);
    auto opened = h->invoke(
        kCompanion, "desktop_companion_open_main",
        Json{
            {"openPresence", true},
            {"settingsTarget", {{"section", "models"}, {"modelsTab", "roles"}, {"role", "chat"}}}});
    ASSERT_TRUE(opened) << opened.error();
    std::vector<std::pair<std::string, Json>> to_main;
    for (const auto& e : h->emitted()) {
        // The prefix picks out the two "open" events and leaves out other traffic such as
        // visibility changes. Both must be addressed to main and not broadcast.
        if (e.name.starts_with("desktop-companion://open")) {
            EXPECT_EQ(e.target, "main");
            to_main.emplace_back(e.name, e.payload);
        }
    }
    // One call yields two events, and their order is part of the contract: the Presence request
    // with a null payload first, then the settings target.
    ASSERT_EQ(to_main.size(), 2u);
    EXPECT_EQ(to_main[0].first, dc::kOpenPresenceEvent);
    EXPECT_TRUE(to_main[0].second.is_null());
    EXPECT_EQ(to_main[1].first, dc::kOpenSettingsEvent);
    // The payload carries all five keys, with null for the ones the caller left out, so the page
    // can read a field without testing whether it is present.
    EXPECT_EQ(to_main[1].second, (Json{{"section", "models"},
                                       {"modelsTab", "roles"},
                                       {"connectionId", nullptr},
                                       {"role", "chat"},
                                       {"focus", nullptr}}));
    // The target sets only section and modelsTab, and the other three keys must still appear in
    // their places. Walking items() checks the order itself; keys sorted by name would start with
    // connectionId.
    const auto keys = dc::settings_target_json(cd::ProviderSettingsTarget{"models", "roles"});
    std::vector<std::string> order;
    for (const auto& [key, value] : keys.items()) order.push_back(key);
    EXPECT_EQ(order,
              (std::vector<std::string>{"section", "modelsTab", "connectionId", "role", "focus"}));
}

TEST(DesktopCompanionPolicy, AlwaysShowsTheWindowOnlyOnceTheHandshakeHolds) {
    TempDir dir;
    auto h = start(dir.path);
    ASSERT_TRUE(h);
    // Main's registration alone creates the window but leaves it hidden. The answer therefore has
    // ready and visible false although the mode is already "always".
    auto registered = register_main(*h, "always");
    ASSERT_TRUE(registered) << registered.error();
    EXPECT_EQ(*registered, (Json{{"supported", true},
                                 {"mode", "always"},
                                 {"ambientEnabled", true},
                                 {"visible", false},
                                 {"expanded", false},
                                 {"ready", false},
                                 {"protocolVersion", 2},
                                 {"buildId", kBuild},
                                 {"horizontalAnchor", "right"},
                                 {"verticalAnchor", "bottom"}}));

    // Created hidden, with the floating window's attributes and the read-only surface global.
    auto window = h->window(kCompanion);
    ASSERT_TRUE(window);
    EXPECT_FALSE(window->visible);
    // The configuration describes a small floating window that stays above others on all
    // workspaces. It is created without focus so that it does not take the keyboard from the user,
    // yet it stays focusable because the expanded panel needs focus.
    const auto& config = window->config;
    EXPECT_EQ(config.url, "index.html");
    EXPECT_EQ(window->title, "Orvel Desktop Companion");
    EXPECT_EQ(window->inner_size, (shell::LogicalSize{168, 168}));
    EXPECT_FALSE(config.decorations);
    EXPECT_TRUE(config.transparent);
    EXPECT_FALSE(config.shadow);
    EXPECT_TRUE(config.always_on_top);
    EXPECT_TRUE(config.all_workspaces);
    EXPECT_TRUE(config.skip_taskbar);
    EXPECT_FALSE(config.resizable);
    EXPECT_FALSE(config.minimizable);
    EXPECT_FALSE(config.maximizable);
    EXPECT_FALSE(config.focused);
    EXPECT_TRUE(config.focusable);
    // The page learns which surface it is from a global that this script defines before the page's
    // own code runs. With writable and configurable both false, page code can neither reassign nor
    // redefine it.
    ASSERT_EQ(config.init_scripts.size(), 1u);
    EXPECT_NE(config.init_scripts[0].find("'__QEL_SURFACE__'"), std::string::npos);
    EXPECT_NE(config.init_scripts[0].find("writable: false"), std::string::npos);
    EXPECT_NE(config.init_scripts[0].find("configurable: false"), std::string::npos);
    EXPECT_NE(config.init_scripts[0].find("enumerable: true"), std::string::npos);

    // A companion of another protocol or build is refused and stays hidden.
    const std::string mismatch = "Desktop-Companion-Handshake passt nicht zum Main-Build.";
    // The cases are a wrong protocol with the right build, the right build with a trailing blank,
    // and another build of the same form. The second shows that ids are compared without trimming.
    // The first element names its pair type because the nested braces after it give the compiler
    // nothing to deduce from.
    for (auto [build, protocol] : {std::pair<std::string, int>{kBuild, 3},
                                   {std::string(kBuild) + " ", 2},
                                   {"web-ffffffffffffffff", 2}}) {
        auto refused = register_ready(*h, build, protocol);
        ASSERT_FALSE(refused) << build << " " << protocol;
        EXPECT_EQ(refused.error(), mismatch);
        EXPECT_FALSE(visible(*h));
    }

    // The earlier refusals leave main's registration intact, so a correct call still completes the
    // handshake and shows the window at once.
    auto ready = register_ready(*h);
    ASSERT_TRUE(ready) << ready.error();
    EXPECT_TRUE((*ready)["ready"]);
    EXPECT_TRUE((*ready)["visible"]);
    EXPECT_TRUE(visible(*h));
    // First start on 1280 x 800: the bottom-right corner, 24 pixels in.
    EXPECT_EQ(h->window(kCompanion)->position, (shell::PhysicalPosition{1088, 608}));
    // Exactly one event reaches each page. Creating the hidden window and refusing three
    // handshakes changed nothing on screen and so must not have been reported.
    EXPECT_EQ(visibility_events(*h, "main"), std::vector<bool>{true});
    EXPECT_EQ(visibility_events(*h, kCompanion), std::vector<bool>{true});
}

TEST(DesktopCompanionPolicy, WhenHiddenFollowsTheMainWindow) {
    TempDir dir;
    auto h = start(dir.path);
    ASSERT_TRUE(h);
    // The handshake completes while main is in front, which leaves a window that is ready but
    // hidden. From here on only main's state decides whether it is seen.
    ASSERT_TRUE(register_main(*h, "when_hidden"));
    ASSERT_TRUE(register_ready(*h));
    EXPECT_TRUE(exists(*h));
    EXPECT_FALSE(visible(*h)) << "main is in front";

    EXPECT_TRUE(h->request_close("main")) << "closing main only hides it";
    EXPECT_FALSE(h->window("main")->visible);
    EXPECT_TRUE(visible(*h));

    // A focus event on main is enough to count it as being in front again; nothing has to show the
    // window through a command first.
    h->window_event("main",
                    shell::WindowEvent{.kind = shell::WindowEvent::Kind::Focused, .focused = true});
    EXPECT_FALSE(visible(*h));
    EXPECT_TRUE(exists(*h)) << "wanted but not shown: hidden, not destroyed";

    // The tray's "show" path: main comes back and the companion hides.
    EXPECT_TRUE(h->request_close("main"));
    EXPECT_TRUE(visible(*h));
    auto activated = dc::activate_main_window(h->handle(), false);
    ASSERT_TRUE(activated) << activated.error();
    EXPECT_TRUE(h->window("main")->visible);
    EXPECT_FALSE(visible(*h));
    // The list holds one entry per change: shown by the first close, hidden by the focus event,
    // shown by the second close, hidden by the activation. The initial hidden state adds none.
    EXPECT_EQ(visibility_events(*h, "main"), (std::vector<bool>{true, false, true, false}));
}

// The supervisor shows main from its own thread while holding its lifecycle lock, which a command
// on the event loop may be waiting for at that moment.
TEST(DesktopCompanionPolicy, ActivatingMainOffTheLoopNeverWaitsForTheLoop) {
    TempDir dir;
    auto h = start(dir.path);
    ASSERT_TRUE(h);
    ASSERT_TRUE(register_main(*h, "when_hidden"));
    ASSERT_TRUE(register_ready(*h));
    ASSERT_TRUE(h->request_close("main"));
    ASSERT_TRUE(visible(*h));

    // Rebuilds the dangerous interleaving in a fixed order. The supervisor takes the lock and
    // reports it, the test posts a task that blocks the event loop on that same lock, and only
    // then does the supervisor activate main. If the activation waited for the loop, neither
    // thread could go on.
    std::mutex lifecycle;
    std::promise<void> locked, loop_waiting;
    // Shared ownership keeps the promise alive for the supervisor thread independently of this
    // scope, while the test holds only the future and can give up waiting after a time limit.
    auto answered = std::make_shared<std::promise<bool>>();
    auto answer = answered->get_future();
    std::thread supervisor([&, app = h->handle(), answered] {
        // The lock is held until activate_main_window has returned. Even if the posted task has
        // only signalled and not yet reached the lock, it cannot finish before that, so an
        // activation that depended on the loop would still hang.
        std::lock_guard hold(lifecycle);
        locked.set_value();
        loop_waiting.get_future().wait();
        answered->set_value(dc::activate_main_window(app, false).has_value());
    });
    locked.get_future().wait();
    // The task signals before it tries the lock, because afterwards it can no longer do so. It
    // runs on the event loop, which leaves this thread free to watch the clock.
    ASSERT_TRUE(h->handle().post([&] {
        loop_waiting.set_value();
        std::lock_guard wait_for_it(lifecycle);
    }));
    if (answer.wait_for(5s) != std::future_status::ready) {
        ADD_FAILURE() << "activate_main_window waited for the blocked event loop";
        std::_Exit(1);  // the two threads wait for each other for good
    }
    // Joining is possible only now that the answer has arrived, as the thread has nothing left to
    // wait for. Its exit releases the lock and with it the event loop.
    supervisor.join();
    EXPECT_TRUE(answer.get());
    // The activation returned while the loop was still blocked, so the companion's part was
    // queued. Its effects can be checked only after the loop has worked through the queue.
    h->settle();
    EXPECT_TRUE(h->window("main")->visible);
    EXPECT_FALSE(visible(*h)) << "the companion's share ran on the loop afterwards";
    EXPECT_FALSE(controller(*h)->state().main_hidden);
}

TEST(DesktopCompanionPolicy, OffOrAmbientOffDestroysTheWindow) {
    // Either switch is enough by itself: mode "off" with ambient on, and mode "always" with
    // ambient off, both have to remove the window. Each starts from a visible companion so that
    // there is something to tear down.
    for (auto [mode, ambient] : {std::pair<const char*, bool>{"off", true}, {"always", false}}) {
        TempDir dir;
        auto h = start(dir.path);
        ASSERT_TRUE(h);
        show_companion(*h);
        auto answer = h->invoke("main", "desktop_companion_set_policy",
                                Json{{"mode", mode}, {"ambientEnabled", ambient}});
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_FALSE(exists(*h)) << mode;
        EXPECT_FALSE((*answer)["visible"]);
        EXPECT_FALSE((*answer)["ready"]) << "the companion page must register again";
        // The companion is told that it is hidden before its window goes, so its record ends with
        // false. The record can still be read here although the window is destroyed.
        EXPECT_EQ(visibility_events(*h, kCompanion), (std::vector<bool>{true, false}));
    }
}

TEST(DesktopCompanionPolicy, AWindowDestroyedWhileVisibleIsReportedToMainAlone) {
    TempDir dir;
    auto h = start(dir.path);
    ASSERT_TRUE(h);
    show_companion(*h);
    // Destroys the window through the shell and not through a companion command, so the controller
    // can learn of it only from the window event.
    ASSERT_TRUE(h->handle().window(kCompanion)->destroy());
    h->settle();
    const auto emitted = h->emitted();
    ASSERT_FALSE(emitted.empty());
    // The last event of all must be the one to main. The page that would have received the
    // companion's copy no longer exists, so nothing may be sent to it afterwards.
    EXPECT_EQ(emitted.back().name, dc::kVisibilityChangedEvent);
    EXPECT_EQ(emitted.back().target, "main");
    EXPECT_FALSE(emitted.back().payload["visible"]);
    EXPECT_FALSE(controller(*h)->state().companion_registration);
}

TEST(DesktopCompanionPolicy, ANewMainBuildTearsTheOldWindowDownAndBuildsANewOne) {
    TempDir dir;
    auto h = start(dir.path);
    ASSERT_TRUE(h);
    show_companion(*h);
    // Only the build id differs from the first registration; the mode stays "always". That alone
    // invalidates the page that is running, since it was loaded by the old build.
    auto rebuilt = register_main(*h, "always", true, "web-1111111111111111");
    ASSERT_TRUE(rebuilt) << rebuilt.error();
    EXPECT_EQ((*rebuilt)["buildId"], "web-1111111111111111");
    EXPECT_FALSE((*rebuilt)["ready"]);
    EXPECT_TRUE(exists(*h)) << "a new window";
    EXPECT_FALSE(visible(*h));
    // The window exists again but the handshake starts from the beginning. The default id belongs
    // to the replaced build and is turned away, and the avatar appears only after a registration
    // with the new one.
    EXPECT_FALSE(register_ready(*h)) << "the old build no longer matches";
    ASSERT_TRUE(register_ready(*h, "web-1111111111111111"));
    EXPECT_TRUE(visible(*h));
}

TEST(DesktopCompanionPolicy, InvalidMainRegistrationsClearThePolicy) {
    const std::string invalid = "Desktop-Companion-Protokoll oder Build-ID ist ungültig.";
    // Protocols 3 and 1 lie on either side of the accepted 2, so neither newer nor older versions
    // pass. An id made only of blanks counts as missing, just like an empty one.
    for (auto [build, protocol] :
         {std::pair<std::string, int>{kBuild, 3}, {"   ", 2}, {"", 2}, {kBuild, 1}}) {
        TempDir dir;
        auto h = start(dir.path);
        ASSERT_TRUE(h);
        // A working companion is put up first, because a refused registration must do more than
        // return an error: it also has to withdraw the policy that was in force.
        show_companion(*h);
        auto refused = register_main(*h, "always", true, build, protocol);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), invalid);
        EXPECT_FALSE(exists(*h));
        auto snapshot = h->invoke("main", "desktop_companion_snapshot");
        ASSERT_TRUE(snapshot);
        // After the refusal the controller is back to mode "off" with an empty build id, and keeps
        // nothing of the earlier valid registration.
        EXPECT_EQ((*snapshot)["mode"], "off");
        EXPECT_EQ((*snapshot)["buildId"], "");
    }
}

TEST(DesktopCompanionPolicy, ReloadsOfEitherPageUndoTheHandshake) {
    TempDir dir;
    auto h = start(dir.path);
    ASSERT_TRUE(h);
    show_companion(*h);

    // The companion page reloads: hidden at once, the event goes out even without a change.
    h->page_load(kCompanion, shell::PageLoad::Phase::Started, "orvel-app://localhost/index.html");
    EXPECT_FALSE(visible(*h));
    // Main's registration is still good, so the window is only hidden and waits for its page to
    // register again.
    EXPECT_TRUE(exists(*h));
    h->page_load(kCompanion, shell::PageLoad::Phase::Started, "orvel-app://localhost/index.html");
    // The third entry comes from the second reload, when the window was already hidden. Main thus
    // hears of each reload, even one that changes nothing on screen.
    EXPECT_EQ(visibility_events(*h, "main"), (std::vector<bool>{true, false, false}));
    // One call from the companion restores the display. Main does not have to register again, as
    // its own page did not reload.
    ASSERT_TRUE(register_ready(*h));
    EXPECT_TRUE(visible(*h));

    // A finished load changes nothing; a main reload tears the window down.
    h->page_load("main", shell::PageLoad::Phase::Finished, "orvel-app://localhost/index.html");
    EXPECT_TRUE(visible(*h));
    h->page_load("main", shell::PageLoad::Phase::Started, "orvel-app://localhost/index.html");
    // Without main's registration there is no policy and no build to match, so the companion
    // cannot stay, unlike after a reload of its own page.
    EXPECT_FALSE(exists(*h));
    EXPECT_FALSE(controller(*h)->state().main_registration);
}

TEST(DesktopCompanionPolicy, AMainReloadOnlyHidesACompanionThatHoldsATurn) {
    TempDir dir;
    auto h = start(dir.path);
    ASSERT_TRUE(h);
    show_companion(*h);
    // The turn belongs to the companion page. Destroying its window now would take away the page
    // that has to finish it, so the reload below may hide the window but not remove it.
    auto turn = h->invoke(kCompanion, "presence_turn_acquire",
                          Json{{"turnId", "turn-1"}, {"baseRevision", 1}});
    ASSERT_TRUE(turn) << turn.error();
    h->page_load("main", shell::PageLoad::Phase::Started, "orvel-app://localhost/index.html");
    EXPECT_TRUE(exists(*h));
    EXPECT_FALSE(visible(*h));
    EXPECT_TRUE(controller(*h)->state().companion_registration) << "kept while it stays";
}

// Only the companion page can recover its own uncertain turn; switching the companion off must not
// strand that turn behind a hidden window.
TEST(DesktopCompanionPolicy, AnUncertainCompanionTurnKeepsItsRecoverySurfaceWhateverTheMode) {
    TempDir dir;
    auto h = start(dir.path);
    ASSERT_TRUE(h);
    show_companion(*h);
    auto turn = h->invoke(kCompanion, "presence_turn_acquire",
                          Json{{"turnId", "turn-1"}, {"baseRevision", 1}});
    ASSERT_TRUE(turn) << turn.error();
    // The lease id from the acquire call is the key to the turn: the same value is needed to mark
    // it uncertain and later to recover it.
    const std::string lease = (*turn)["leaseId"];
    ASSERT_TRUE(h->invoke(kCompanion, "presence_turn_mark_uncertain",
                          Json{{"leaseId", lease}, {"reason", "transport_error"}}));

    // Both policies would normally take the avatar off the screen: the first switches it off
    // altogether, and the second hides it because main is in front. The uncertain turn overrides
    // them both.
    for (auto [mode, ambient] :
         {std::pair<const char*, bool>{"off", false}, {"when_hidden", true}}) {
        auto answer = h->invoke("main", "desktop_companion_set_policy",
                                Json{{"mode", mode}, {"ambientEnabled", ambient}});
        ASSERT_TRUE(answer) << answer.error();
        h->settle();
        EXPECT_TRUE(visible(*h)) << mode << ": the recovery surface must stay on screen";
    }
    // The companion page reloads while its turn is uncertain: it is shown again once registered.
    h->page_load(kCompanion, shell::PageLoad::Phase::Started, "orvel-app://localhost/index.html");
    EXPECT_FALSE(visible(*h));
    // Sets "off" while the window is hidden by its reload, the moment at which a tear-down would
    // go unnoticed. The window must survive, or the registration below would have no page to come
    // from.
    ASSERT_TRUE(h->invoke("main", "desktop_companion_set_policy",
                          Json{{"mode", "off"}, {"ambientEnabled", false}}));
    // The handshake is accepted and the window shown although the mode is "off", because the turn
    // is still uncertain and needs its page.
    ASSERT_TRUE(register_ready(*h));
    EXPECT_TRUE(visible(*h));

    // Recovered: the policy "off" applies again and the window goes.
    auto recovered = h->invoke(kCompanion, "presence_turn_recover",
                               Json{{"leaseId", lease}, {"observedRevision", 2}});
    ASSERT_TRUE(recovered) << recovered.error();
    // The window's removal follows from the change of the turn and not from a companion command,
    // so the loop is left to settle before the window is looked for.
    h->settle();
    EXPECT_FALSE(exists(*h));
    auto status =
        h->invoke("main", "presence_turn_acquire", Json{{"turnId", "turn-2"}, {"baseRevision", 2}});
    EXPECT_TRUE(status) << "the main chat is free again";
}

TEST(DesktopCompanionPolicy, ADisabledControllerNeverCreatesAWindow) {
    TempDir dir;
    auto h = start(dir.path, {.disabled = true});
    ASSERT_TRUE(h);
    // The single answer that a switched-off controller gives to whatever it is asked. It keeps
    // nothing from the calls: mode and buildId stay "off" and empty after a registration with
    // "always" and a valid build.
    const Json disabled{{"supported", false},          {"mode", "off"},
                        {"ambientEnabled", false},     {"visible", false},
                        {"expanded", false},           {"ready", false},
                        {"protocolVersion", 2},        {"buildId", ""},
                        {"horizontalAnchor", "right"}, {"verticalAnchor", "bottom"}};
    auto registered = register_main(*h, "always");
    ASSERT_TRUE(registered) << registered.error();
    EXPECT_EQ(*registered, disabled);
    // The commands succeed and return that same snapshot where a working controller might return
    // an error. Expanding is the clearest case, since elsewhere it is refused while the companion
    // is not visible and ready.
    for (auto [caller, command, args] :
         {std::tuple<const char*, const char*, Json>{
              "main",
              "desktop_companion_set_policy",
              {{"mode", "always"}, {"ambientEnabled", true}}},
          {kCompanion,
           "desktop_companion_register_ready",
           {{"protocolVersion", 2}, {"buildId", kBuild}}},
          {kCompanion, "desktop_companion_set_expanded", {{"expanded", true}}},
          {"main", "desktop_companion_snapshot", Json::object()}}) {
        auto answer = h->invoke(caller, command, args);
        ASSERT_TRUE(answer) << command << ": " << answer.error();
        EXPECT_EQ(*answer, disabled) << command;
    }
    // Checks for the absence of any record and not just of a live window: a window that had been
    // created and destroyed again would still have left one.
    EXPECT_FALSE(h->window(kCompanion));
}

TEST(DesktopCompanionPlacement, ThePanelOpensFromTheAvatarAndFoldsBackWhenFocusIsLost) {
    TempDir dir;
    auto h = start(dir.path);
    ASSERT_TRUE(h);
    ASSERT_TRUE(register_main(*h, "always"));
    // Main has registered, so the window exists but is hidden. Expanding it now would open a panel
    // whose page has not completed the handshake.
    auto early = h->invoke(kCompanion, "desktop_companion_set_expanded", Json{{"expanded", true}});
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error(), "Der Desktop Companion ist noch nicht sichtbar und bereit.");
    ASSERT_TRUE(register_ready(*h));

    auto expanded =
        h->invoke(kCompanion, "desktop_companion_set_expanded", Json{{"expanded", true}});
    ASSERT_TRUE(expanded) << expanded.error();
    EXPECT_TRUE((*expanded)["expanded"]);
    EXPECT_EQ((*expanded)["horizontalAnchor"], "right");
    EXPECT_EQ((*expanded)["verticalAnchor"], "bottom");
    auto window = h->window(kCompanion);
    // The panel grows out of the avatar's bottom-right corner. That corner lies at 1088 + 168 =
    // 1256 and 608 + 168 = 776, so a panel of 380 by 480 starts at 1256 - 380 = 876 and 776 - 480
    // = 296.
    EXPECT_EQ(window->inner_size, (shell::LogicalSize{380, 480}));
    EXPECT_EQ(window->position, (shell::PhysicalPosition{876, 296}));
    EXPECT_TRUE(window->focused);
    auto drag = h->invoke(kCompanion, "desktop_companion_start_drag");
    ASSERT_FALSE(drag);
    EXPECT_EQ(drag.error(),
              "Der Desktop Companion kann in diesem Zustand nicht verschoben werden.");

    // Moving the panel leaves the avatar's place alone.
    h->window_event(kCompanion, shell::WindowEvent{.kind = shell::WindowEvent::Kind::Moved,
                                                   .position = {10, 10}});
    // The remembered centre is that of the collapsed avatar, 1088 + 84 = 1172 and 608 + 84 = 692.
    // Taking it from the panel's position would make the avatar jump when the panel folds.
    EXPECT_EQ(controller(*h)->state().last_center, (dc::Point{1172, 692}));

    h->window_event(kCompanion, shell::WindowEvent{.kind = shell::WindowEvent::Kind::Focused,
                                                   .focused = false});
    window = h->window(kCompanion);
    EXPECT_EQ(window->inner_size, (shell::LogicalSize{168, 168}));
    EXPECT_EQ(window->position, (shell::PhysicalPosition{1088, 608}));
    EXPECT_FALSE(controller(*h)->state().expanded);
    EXPECT_TRUE(visible(*h));

    // Closing the expanded companion folds it too, and keeps the window.
    ASSERT_TRUE(h->invoke(kCompanion, "desktop_companion_set_expanded", Json{{"expanded", true}}));
    // True means that the close was intercepted, as with main. The request ends the expanded state
    // and nothing more, so the avatar stays on screen.
    EXPECT_TRUE(h->request_close(kCompanion));
    EXPECT_FALSE(controller(*h)->state().expanded);
    EXPECT_TRUE(visible(*h));
}

TEST(DesktopCompanionPlacement, AScaleChangeLaysTheCurrentShapeOutAgain) {
    // Builds a single monitor of the same logical size at a given scale, with a work area that
    // fills it: scale 2 gives 2560 by 1600 physical pixels.
    const auto scaled = [](double scale) {
        const int w = static_cast<int>(1280 * scale), h = static_cast<int>(800 * scale);
        return std::vector<shell::Monitor>{
            shell::Monitor{"Virtual-1", {0, 0}, {w, h}, {0, 0}, {w, h}, scale, true}};
    };
    TempDir dir;
    auto h = start(dir.path);
    ASSERT_TRUE(h);
    show_companion(*h);
    const auto change = shell::WindowEvent{.kind = shell::WindowEvent::Kind::ScaleFactorChanged,
                                           .scale_factor = 2.0};
    // The monitors change before the event is sent, because the new layout is worked out from the
    // monitor list at the time the event is handled.
    h->set_monitors(scaled(2.0));
    h->window_event(kCompanion, change);
    // The same centre, now with a 336-pixel avatar.
    EXPECT_EQ(h->window(kCompanion)->position, (shell::PhysicalPosition{1172 - 168, 692 - 168}));
    EXPECT_EQ(h->window(kCompanion)->inner_size, (shell::LogicalSize{168, 168}));

    ASSERT_TRUE(h->invoke(kCompanion, "desktop_companion_set_expanded", Json{{"expanded", true}}));
    // The scale returns to 1 while the panel is open, yet the event sent next still says 2.0. The
    // expected position is that of scale 1, so the monitor's own scale has to win over the number
    // in the event.
    h->set_monitors(scaled(1.0));
    h->window_event(kCompanion, change);
    EXPECT_TRUE(controller(*h)->state().expanded);
    EXPECT_EQ(h->window(kCompanion)->inner_size, (shell::LogicalSize{380, 480}));
    EXPECT_EQ(h->window(kCompanion)->position, (shell::PhysicalPosition{1256 - 380, 776 - 480}));
}

TEST(DesktopCompanionPlacement, MovesAreClampedRememberedAndRestoredAtTheNextStart) {
    TempDir dir;
    const fs::path file = dir.path / std::string(dc::kStateFileName);
    {
        // The inner block ends the first run before the second one starts, so the later harness
        // can know the avatar's place only from the file.
        auto h = start(dir.path);
        ASSERT_TRUE(h);
        // Set before the companion is shown, so that its first placement already sees both
        // monitors. The right one is primary and has twice the scale, which makes the avatar 336
        // physical pixels wide there and 168 on the left one.
        h->set_monitors(
            {shell::Monitor{"DP-1", {0, 0}, {1920, 1080}, {0, 0}, {1920, 1080}, 1.0, false},
             shell::Monitor{
                 "eDP-1", {1920, 0}, {2880, 1800}, {1920, 50}, {2880, 1750}, 2.0, true}});
        show_companion(*h);
        // First start: the primary 2x monitor's bottom-right corner.
        EXPECT_EQ(h->window(kCompanion)->position, (shell::PhysicalPosition{1920 + 2520, 1440}));

        // A drag onto the left monitor, partly outside its work area, is pulled back inside.
        h->window_event(kCompanion, shell::WindowEvent{.kind = shell::WindowEvent::Kind::Moved,
                                                       .position = {-40, 300}});
        // Only the axis that leaves the work area is corrected: x goes from -40 to 0, while y
        // keeps its 300.
        EXPECT_EQ(h->window(kCompanion)->position, (shell::PhysicalPosition{0, 300}));
        h->window_event(kCompanion, shell::WindowEvent{.kind = shell::WindowEvent::Kind::Moved,
                                                       .position = {400, 300}});
        // Waits for the second move in particular: position 400 plus half of 168 gives 484. The
        // clamped position before it would be stored as 84, and a file that still holds that value
        // must not end the wait.
        auto saved = wait_for_file(file, [](const dc::PersistedState& s) {
            return s.placement && s.placement->last_physical_x == 484;
        });
        ASSERT_TRUE(saved) << slurp(file);
        EXPECT_EQ(saved->placement->monitor_hint, "DP-1");
        EXPECT_EQ(saved->placement->last_physical_y, 384);
        EXPECT_EQ(saved->mode, dc::DesktopCompanionMode::always);
        EXPECT_TRUE(saved->ambient_enabled);

        // A drag through the command: the anchor follows the window's position.
        auto dragged = h->invoke(kCompanion, "desktop_companion_start_drag");
        ASSERT_TRUE(dragged) << dragged.error();
        // The drag itself is left to the shell, and the test counts only that it was started once.
        // No move follows, so the saved place is still that of the last Moved event.
        EXPECT_EQ(h->window(kCompanion)->drag_starts, 1);
    }
    // The next start puts the avatar where it was left.
    auto h = start(dir.path);
    ASSERT_TRUE(h);
    h->set_monitors(
        {shell::Monitor{"DP-1", {0, 0}, {1920, 1080}, {0, 0}, {1920, 1080}, 1.0, false},
         shell::Monitor{"eDP-1", {1920, 0}, {2880, 1800}, {1920, 50}, {2880, 1750}, 2.0, true}});
    show_companion(*h);
    // The stored centre 484, 384 less half of the avatar's 168 pixels gives 400, 300 again. The
    // hinted monitor DP-1 is present, so the physical position can be used as it stands.
    EXPECT_EQ(h->window(kCompanion)->position, (shell::PhysicalPosition{400, 300}));

    // Without that monitor it goes to the same relative place on the primary one.
    TempDir other;
    // Works on a copy in a directory of its own, because the application started above is still
    // running on the first one and may write there.
    fs::copy_file(file, other.path / std::string(dc::kStateFileName));
    auto unplugged = start(other.path);
    ASSERT_TRUE(unplugged);
    unplugged->set_monitors(
        {shell::Monitor{"eDP-1", {0, 0}, {2880, 1800}, {0, 50}, {2880, 1750}, 2.0, true}});
    show_companion(*unplugged);
    // Read from the first directory and not from the copy, as the unplugged run may save its new
    // place over its own file. The expected centre comes from the normalised anchor, and 168 is
    // half of the 336-pixel avatar at scale 2.
    const auto placement = dc::parse_state(slurp(file))->placement;
    const auto expected = dc::geometry::anchor_from_normalized(
        dc::MonitorArea{"eDP-1", 2.0, 0, 50, 2880, 1750}, placement->anchor_x_normalized,
        placement->anchor_y_normalized);
    EXPECT_EQ(unplugged->window(kCompanion)->position,
              (shell::PhysicalPosition{expected.x - 168, expected.y - 168}));
}

// The state file may be anything a careless tool or another user's mischief left in its place: the
// start must neither stall nor take it as the avatar's place.
TEST(DesktopCompanionPlacement, AStateFileThatIsNoPlainSmallFileIsIgnoredAtTheStart) {
    TempDir source;
    const fs::path valid = source.path / "valid.json";
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // case copies it or links to it. The stored centre 300, 300 is far from the default corner,
    // which makes a restored place easy to tell apart.
    std::ofstream(valid) << dc::serialise_state(
        dc::PersistedState{1, dc::DesktopCompanionMode::always, true,
                           dc::PersistedPlacement{"Virtual-1", 0.0, 0.0, 300, 300}});
    std::string padded = dc::serialise_state(
        dc::PersistedState{1, dc::DesktopCompanionMode::always, true,
                           dc::PersistedPlacement{"Virtual-1", 0.0, 0.0, 300, 300}});
    padded.insert(1, 70 * 1024, ' ');  // still valid JSON, but no state file is this large
    struct Case {
        const char* name;
        // Puts the object under test at the state file's path before the application starts. The
        // ASSERT inside the FIFO case ends only that lambda.
        std::function<void(const fs::path&)> plant;
        bool restored;
    };
    const Case cases[] = {
        {"a plain file", [&](const fs::path& file) { fs::copy_file(valid, file); }, true},
        {"a link to a plain file", [&](const fs::path& file) { fs::create_symlink(valid, file); },
         false},
        {"a FIFO", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, false},
        {"an oversized file", [&](const fs::path& file) { std::ofstream(file) << padded; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path file = dir.path / std::string(dc::kStateFileName);
        c.plant(file);
        // Opening a FIFO for reading normally blocks until a writer appears, so the start runs on
        // another thread where a stall can be timed. The future's destructor waits for that thread
        // too, which is why a stalled start has to be released before the loop can go on.
        auto started = std::async(std::launch::async, [&] { return start(dir.path); });
        if (started.wait_for(20s) != std::future_status::ready) {
            ADD_FAILURE() << "the start stalls on the state file";
            // A writer releases an open that waits on the FIFO, so the test can end.
            const int writer = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
            // The non-blocking open fails at once if nobody is reading, so there may be no
            // descriptor to close. When there is one, closing it gives the waiting reader an end
            // of file.
            if (writer >= 0) ::close(writer);
            (void)started.get();
            continue;
        }
        auto h = started.get();
        ASSERT_TRUE(h);
        show_companion(*h);
        // A restored avatar sits at 300 - 84 = 216 on both axes. Any ignored file must lead to the
        // same corner as a first start, not to an error.
        const auto expected =
            c.restored ? shell::PhysicalPosition{216, 216} : shell::PhysicalPosition{1088, 608};
        EXPECT_EQ(h->window(kCompanion)->position, expected);
    }
}

TEST(DesktopCompanionPlacement, WritingTheStateFileNeverFollowsAPlantedTemporaryName) {
    TempDir dir;
    const fs::path file = dir.path / std::string(dc::kStateFileName);
    const fs::path victim = dir.path / "victim.txt";
    std::ofstream(victim) << "keep me";
    // The link occupies a likely name for the temporary file and points at a file with known
    // content. Writing through it would replace that content, which the check on the victim would
    // show.
    fs::create_symlink(victim, dir.path / "desktop-companion-v1.json.tmp");
    auto h = start(dir.path);
    ASSERT_TRUE(h);
    show_companion(*h);
    h->window_event(kCompanion, shell::WindowEvent{.kind = shell::WindowEvent::Kind::Moved,
                                                   .position = {400, 300}});
    auto saved = wait_for_file(file, [](const dc::PersistedState& s) {
        return s.placement && s.placement->last_physical_x == 484;
    });
    ASSERT_TRUE(saved) << slurp(file);
    EXPECT_EQ(slurp(victim), "keep me");
    // symlink_status looks at the entry itself and not at what it points to. The state file must
    // be a regular file, not the planted link moved into its place.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    // Only the file and the planted names: no temporary is left behind.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path))
        names.push_back(entry.path().filename().string());
    // directory_iterator returns entries in no particular order, so the names are sorted before
    // they are compared.
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"desktop-companion-v1.json",
                                               "desktop-companion-v1.json.tmp", "victim.txt"}));
}

// A work area that shrinks under the avatar (a panel added, a smaller resolution) pulls it back
// inside at its next layout, although its remembered centre still lies in the area.
TEST(DesktopCompanionPlacement, TheCollapsedAvatarIsKeptInsideAWorkAreaThatShrank) {
    TempDir dir;
    auto h = start(dir.path);
    ASSERT_TRUE(h);
    ASSERT_TRUE(register_main(*h, "when_hidden"));
    ASSERT_TRUE(register_ready(*h));
    ASSERT_TRUE(h->request_close("main"));
    // The starting corner is 1280 - 24 - 168 = 1088 and 800 - 24 - 168 = 608. The work area
    // changes only after the companion is hidden again, so the next showing is the layout that has
    // to notice it.
    ASSERT_EQ(h->window(kCompanion)->position, (shell::PhysicalPosition{1088, 608}));
    h->window_event("main",
                    shell::WindowEvent{.kind = shell::WindowEvent::Kind::Focused, .focused = true});
    h->set_monitors(
        {shell::Monitor{"Virtual-1", {0, 0}, {1280, 800}, {0, 0}, {1200, 760}, 1.0, true}});
    ASSERT_TRUE(h->request_close("main"));
    EXPECT_TRUE(visible(*h));
    // In the area of 1200 by 760 the avatar can start no further than 1200 - 168 = 1032 and 760 -
    // 168 = 592, which puts its centre at 1116, 676. The 24-pixel inset applies to the first
    // placement and not to this correction, and the remembered centre moves along with the window.
    EXPECT_EQ(controller(*h)->state().last_center, (dc::Point{1116, 676}));
    EXPECT_EQ(h->window(kCompanion)->position, (shell::PhysicalPosition{1032, 592}));
}

TEST(DesktopCompanionSnapshot, KeysInOrder) {
    // A default snapshot is enough, since each key is written whatever its value. The order is
    // checked by iteration; keys sorted by name would begin with ambientEnabled.
    const auto snapshot = dc::DesktopCompanionSnapshot{}.to_json();
    std::vector<std::string> order;
    for (const auto& [key, value] : snapshot.items()) order.push_back(key);
    EXPECT_EQ(order, (std::vector<std::string>{"supported", "mode", "ambientEnabled", "visible",
                                               "expanded", "ready", "protocolVersion", "buildId",
                                               "horizontalAnchor", "verticalAnchor"}));
}
