// Notifications and the opener against real D-Bus peers: a private session bus for this test
// program, a notification server and a file manager of our own on it, and URL handlers from
// desktop files under a temporary HOME.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "../app/bus_service.hpp"
#include "orvel/shell/headless.hpp"
#include "orvel/shell/plugins/notification.hpp"
#include "orvel/shell/plugins/opener.hpp"

using namespace orvel::shell;
using namespace orvel::shell::plugins;
using orvel::shell::headless::Harness;

namespace {

// Runs the notification plugin and the opener end to end over a real bus: fake peers record what
// they are asked, and a handler script leaves the URL it was given in a file. A test sets its
// scene by creating a fake peer or leaving it out. Method calls are checked as soon as they
// return, but signals and started programs take effect later and are polled for about five
// seconds. SetUp creates this folder before the first test, and the opener tests share it.
std::filesystem::path g_home;

// One private bus and one temporary HOME for the whole program; the connection must outlive every
// test, so the bus is stopped without waiting for it.
class BusEnvironment : public ::testing::Environment {
public:
    // The order matters: the variables are set before GLib is first used here, because it
    // remembers the user's directories once it has read them, and the bus is up before the session
    // connection is opened.
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer and not a
        // literal.
        std::string pattern = "/tmp/orvel-plugins-bus-XXXXXX";
        g_home = ::mkdtemp(pattern.data());
        ::setenv("HOME", g_home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (g_home / ".config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (g_home / ".local/share").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (g_home / "system-share").c_str(),
                 1);  // no handlers of the machine
        install_handler();
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus_);
        // Starting the test bus puts its address into the environment, so this connects to the
        // private bus. GLib shares one session connection within the process, which is why a
        // setting made here also holds for the code under test.
        GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        ASSERT_NE(session, nullptr);
        // By default GLib ends the process when the session bus closes; stopping the bus in
        // TearDown would then kill the test program before it reports.
        g_dbus_connection_set_exit_on_close(session, FALSE);
        g_object_unref(session);
    }
    void TearDown() override {
        g_test_dbus_stop(bus_);
        g_object_unref(bus_);
        std::filesystem::remove_all(g_home);
    }

private:
    // A handler for the scheme "x-orvel-test" and for folders: it writes what it was given.
    static void install_handler() {
        auto apps = g_home / ".local/share/applications";
        std::filesystem::create_directories(apps);
        std::filesystem::create_directories(g_home / ".config");
        const auto script = g_home / "handler.sh";
        // The script writes to a temporary name and then renames it within the same folder, so a
        // polling test sees either no file or the complete text. The stream is a temporary and
        // closes at the end of the statement, before anything can run the script.
        std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > \""
                              << (g_home / "opened.tmp").string() << "\"\nmv \""
                              << (g_home / "opened.tmp").string() << "\" \""
                              << (g_home / "opened").string() << "\"\n";
        // The owner needs the execute bit, since the desktop entry starts the script directly.
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        // The entry claims both the test scheme and folders, so one script serves the URL test and
        // the parent folder test. %u passes a single argument, which the script reads as $1.
        std::ofstream(apps / "orvel-test-handler.desktop")
            << "[Desktop Entry]\nType=Application\nName=Orvel test handler\nExec="
            << script.string()
            << " %u\nMimeType=x-scheme-handler/x-orvel-test;inode/directory;\nNoDisplay=true\n";
        // Makes the entry the default for both types in the user's own configuration, where
        // XDG_CONFIG_HOME now points.
        std::ofstream(g_home / ".config/mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/x-orvel-test=orvel-test-handler.desktop\n"
               "inode/directory=orvel-test-handler.desktop\n";
    }
    GTestDBus* bus_ = nullptr;
};

// Registered during static initialization, because an environment must be known before the tests
// are run. GoogleTest takes ownership and deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new BusEnvironment);

// Tries 100 times with 50 ms pauses, so it gives up after about five seconds with nullopt. Only
// the first line is returned; an empty file gives an empty string, which is not the same as a
// timeout.
std::optional<std::string> wait_for_file(const std::filesystem::path& path) {
    for (int i = 0; i < 100; ++i) {
        if (std::ifstream in(path); in) {
            std::string text;
            std::getline(in, text);
            return text;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

// The argument types here must match the format strings used in handle and in the signals: the
// eight inputs of Notify are read there as s, u, s, s, s, as, a{sv} and i.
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

// One Notify call as the server received it. replaces is 0 for a new notification and otherwise
// the server's id of the one to replace.
struct Notified {
    std::string app_name;
    guint replaces = 0;
    std::string summary, body;
    std::vector<std::string> actions;
    std::string desktop_entry;
    guint id = 0;
};

// Records calls and sends signals on demand. The lists are filled while serving the bus and read
// by the test, so both sides take the mutex and the getters return copies.
class FakeNotificationServer {
public:
    bool owned() const { return service_.owned(); }
    std::vector<Notified> notified() {
        std::lock_guard lock(mutex_);
        return notified_;
    }
    std::vector<guint> closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    // Sends the key "default", which the plugin lists as its first action when it sends a
    // notification.
    void click(guint id) {
        service_.emit("org.freedesktop.Notifications", "ActionInvoked",
                      g_variant_new("(us)", id, "default"));
    }
    // Only sends the signal and leaves closed_ alone, so closed() lists just the notifications
    // that the plugin itself asked to close.
    void dismiss(guint id) {
        service_.emit("org.freedesktop.Notifications", "NotificationClosed",
                      g_variant_new("(uu)", id, 2u));
    }

private:
    // Returns the reply as a tuple, or null for a method without output. What is not matched by
    // name is read as Notify, so a new method in the XML needs its own branch before that point.
    GVariant* handle(const gchar* method, GVariant* parameters) {
        std::lock_guard lock(mutex_);
        const std::string_view name(method);
        if (name == "GetCapabilities") {
            // Announcing body-markup means that the server reads a body as markup, which is why a
            // test expects angle brackets and ampersands to arrive escaped. The null ends the
            // array for the ^as format.
            const gchar* caps[] = {"body", "body-markup", "actions", nullptr};
            return g_variant_new("(^as)", caps);
        }
        if (name == "GetServerInformation")
            return g_variant_new("(ssss)", "fake", "orvel", "1", "1.2");
        if (name == "CloseNotification") {
            guint id = 0;
            g_variant_get(parameters, "(u)", &id);
            closed_.push_back(id);
            return nullptr;
        }
        Notified n;
        const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        GVariantIter* actions = nullptr;
        GVariant* hints = nullptr;
        gint timeout = 0;
        // The &s strings point into parameters and are valid only as long as it is, so they are
        // copied into n. The iterator and the hints are owned here and have to be released below.
        g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &n.replaces, &icon, &summary, &body,
                      &actions, &hints, &timeout);
        n.app_name = app;
        n.summary = summary;
        n.body = body;
        const gchar* action = nullptr;
        while (g_variant_iter_next(actions, "&s", &action)) n.actions.emplace_back(action);
        g_variant_iter_free(actions);
        const gchar* entry = nullptr;
        // The entry string is borrowed from hints and must be copied before hints is released.
        // Without the hint, desktop_entry stays empty.
        if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) n.desktop_entry = entry;
        g_variant_unref(hints);
        // A replacement keeps its id and a new notification gets the next one: the first call gets
        // 101, and a second with replaces 101 is answered with 101 again.
        n.id = n.replaces ? n.replaces : ++next_id_;
        notified_.push_back(n);
        return g_variant_new("(u)", n.id);
    }

    std::mutex mutex_;
    std::vector<Notified> notified_;
    std::vector<guint> closed_;
    // Ids begin at 101, well away from the ids 1, 2, 7 and 42 that tests give the plugin, so
    // mixing up the two kinds shows at once.
    guint next_id_ = 100;
    // Last, so that it stops serving before what the handler touches is gone.
    orvel_test::BusService service_{
        "org.freedesktop.Notifications", "/org/freedesktop/Notifications", kNotificationsXml,
        [this](const gchar* method, GVariant* parameters) { return handle(method, parameters); }};
};

constexpr const char* kFileManagerXml = R"(<node><interface name="org.freedesktop.FileManager1">
  <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
</interface></node>)";

// Records the URIs it is asked to show. As with the notification server, the mutex covers both the
// serving side and the test's reads.
class FakeFileManager {
public:
    bool owned() const { return service_.owned(); }
    std::vector<std::string> shown() {
        std::lock_guard lock(mutex_);
        return shown_;
    }

private:
    GVariant* handle(const gchar*, GVariant* parameters) {
        std::lock_guard lock(mutex_);
        GVariantIter* uris = nullptr;
        const gchar* startup = nullptr;
        // Takes the URI list as an iterator, which must be freed, and borrows the startup string,
        // which is read only because the format has to cover the whole tuple.
        g_variant_get(parameters, "(as&s)", &uris, &startup);
        const gchar* uri = nullptr;
        while (g_variant_iter_next(uris, "&s", &uri)) shown_.emplace_back(uri);
        g_variant_iter_free(uris);
        return nullptr;
    }
    std::mutex mutex_;
    std::vector<std::string> shown_;
    // Last, so that it stops serving before what the handler touches is gone.
    orvel_test::BusService service_{
        "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", kFileManagerXml,
        [this](const gchar* method, GVariant* parameters) { return handle(method, parameters); }};
};

std::unique_ptr<Harness> start_with_notifications() {
    Config config;
    config.windows.push_back(WindowConfig{.label = "main"});
    Builder builder;
    builder.plugin(notification_plugin());
    auto harness = Harness::start(std::move(builder), std::move(config));
    EXPECT_TRUE(harness.has_value());
    return harness ? std::move(*harness) : nullptr;
}

// Polls like wait_for_file and returns a copy of the first event with that name, so a test waiting
// for a repeated event would get the oldest one.
std::optional<headless::EmittedEvent> wait_for_event(Harness& harness, std::string_view name) {
    for (int i = 0; i < 100; ++i) {
        for (auto& event : harness.emitted()) {
            if (event.name == name) return event;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

TEST(PluginNotifications, WithoutAServerEveryCallIsAClearError) {
    auto harness = start_with_notifications();
    auto notifications = harness->handle().state<Notifications>();
    ASSERT_NE(notifications, nullptr);
    auto state = notifications->permission_state();
    ASSERT_FALSE(state.has_value());
    EXPECT_NE(state.error().message.find("no notification server"), std::string::npos)
        << state.error().message;
    EXPECT_FALSE(notifications->send({.id = 1, .title = "t", .body = "b"}).has_value());
    // The page's yes or no question is answered with false where the native permission_state
    // reports an error.
    EXPECT_EQ(harness->invoke("main", "notification:is_permission_granted"),
              headless::Answer(false));
    EXPECT_FALSE(harness->invoke("main", "notification:notify", Json{{"title", "t"}, {"body", "b"}})
                     .has_value());
    // A notification that could not be sent must not be remembered as active.
    EXPECT_TRUE(notifications->active().empty());
}

TEST(PluginNotifications, PermissionIsGrantedWhileAServerAnswers) {
    FakeNotificationServer server;
    // The server's name has to be on the bus before the plugin is used, or the test would see the
    // behaviour without a server.
    ASSERT_TRUE(server.owned());
    auto harness = start_with_notifications();
    EXPECT_EQ(harness->invoke("main", "notification:permission_state"),
              headless::Answer("granted"));
    EXPECT_EQ(harness->invoke("main", "notification:request_permission"),
              headless::Answer("granted"));
    EXPECT_EQ(harness->invoke("main", "notification:is_permission_granted"),
              headless::Answer(true));
}

TEST(PluginNotifications, SendsTitleAndBodyAsTextAndReplacesTheSameId) {
    FakeNotificationServer server;
    ASSERT_TRUE(server.owned());
    auto harness = start_with_notifications();
    auto sent = harness->invoke(
        "main", "notification:notify",
        Json{{"id", 7}, {"group", "presence"}, {"title", "Orvel"}, {"body", "a <b> & c"}});
    ASSERT_TRUE(sent.has_value()) << sent.error().dump();
    ASSERT_TRUE(harness->invoke("main", "notification:notify",
                                Json{{"id", 7}, {"title", "Orvel"}, {"body", "again"}}));
    auto notified = server.notified();
    ASSERT_EQ(notified.size(), 2u);
    EXPECT_EQ(notified[0].app_name, "Orvel");
    EXPECT_EQ(notified[0].summary, "Orvel");
    EXPECT_EQ(notified[0].body,
              "a &lt;b&gt; &amp; c");  // the server reads markup: the text stays text
    EXPECT_EQ(notified[0].desktop_entry, "app.orvel.orvel");
    EXPECT_EQ(notified[0].actions.front(), "default");
    // The page only repeats its own id 7. The plugin has to remember which server id that became
    // and send it as replaces.
    EXPECT_EQ(notified[1].replaces, notified[0].id);
    auto active = harness->invoke("main", "notification:get_active");
    // One entry is left for id 7, and it holds the latest send: the new body, and a null group
    // because the second call gave none.
    EXPECT_EQ(active.value(),
              (Json::array(
                  {Json{{"id", 7}, {"group", nullptr}, {"title", "Orvel"}, {"body", "again"}}})));
    EXPECT_EQ(harness->invoke("main", "notification:get_pending"), headless::Answer(Json::array()));
}

TEST(PluginNotifications, AClickReachesThePagesAsATap) {
    FakeNotificationServer server;
    ASSERT_TRUE(server.owned());
    auto harness = start_with_notifications();
    std::promise<NotificationAction> native;
    harness->handle().state<Notifications>()->on_action(
        [&](const NotificationAction& a) { native.set_value(a); });
    ASSERT_TRUE(harness->invoke(
        "main", "notification:notify",
        Json{{"id", 42}, {"group", "presence"}, {"title", "Reply"}, {"body", "Done"}}));
    // The click carries the server's id, 101 here, and the plugin has to translate it back to 42
    // for the payload.
    server.click(server.notified().at(0).id);
    auto event = wait_for_event(*harness, kActionEvent);
    ASSERT_TRUE(event.has_value());
    // No target means that the tap goes to all windows.
    EXPECT_FALSE(event->target.has_value());
    EXPECT_EQ(event->payload,
              (Json{{"actionId", "tap"},
                    {"notification",
                     {{"id", 42}, {"group", "presence"}, {"title", "Reply"}, {"body", "Done"}}}}));
    auto future = native.get_future();
    // The page event does not prove that the native callback has run, so it gets its own wait; the
    // limit turns a missing callback into a failure, not a hang.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(future.get().action, "tap");
}

TEST(PluginNotifications, CancelClosesAndTheServerClosingForgets) {
    FakeNotificationServer server;
    ASSERT_TRUE(server.owned());
    auto harness = start_with_notifications();
    ASSERT_TRUE(harness->invoke("main", "notification:notify",
                                Json{{"id", 1}, {"title", "a"}, {"body", "1"}}));
    ASSERT_TRUE(harness->invoke("main", "notification:notify",
                                Json{{"id", 2}, {"title", "b"}, {"body", "2"}}));
    const auto ids = server.notified();
    // Of the two ids only 1 was sent. The unknown 99 neither fails the call nor reaches the
    // server, so closed() holds one entry.
    ASSERT_TRUE(harness->invoke("main", "notification:cancel", Json{{"ids", {1, 99}}}));
    EXPECT_EQ(server.closed(), (std::vector<guint>{ids[0].id}));
    server.dismiss(ids[1].id);
    auto notifications = harness->handle().state<Notifications>();
    // The closing signal arrives some time after dismiss returns, so the list is polled. It only
    // empties if cancel has already forgotten id 1 and the signal removes id 2.
    for (int i = 0; i < 100 && !notifications->active().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(notifications->active().empty());
    EXPECT_FALSE(harness->invoke("main", "notification:notify", Json{{"title", 5}}).has_value());
}

TEST(PluginOpener, RevealsAFileThroughTheFileManager) {
    FakeFileManager manager;
    ASSERT_TRUE(manager.owned());
    const auto file = g_home / "Orvel backup.age";
    std::ofstream(file) << "x";
    ASSERT_TRUE(reveal_item_in_dir(file).has_value());
    // The space in the file name must arrive as %20. The list is read without waiting, so the call
    // has to have reached the file manager by the time reveal_item_in_dir returns.
    EXPECT_EQ(manager.shown(),
              (std::vector<std::string>{"file://" + g_home.string() + "/Orvel%20backup.age"}));
}

TEST(PluginOpener, WithoutAFileManagerOpensTheParentFolder) {
    // The tests share one result file; a leftover from another test would be taken for this one's
    // answer.
    std::filesystem::remove(g_home / "opened");
    const auto folder = g_home / "backups";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "archive.age") << "x";
    auto revealed = reveal_item_in_dir(folder / "archive.age");
    ASSERT_TRUE(revealed.has_value()) << revealed.error().message;
    auto opened = wait_for_file(g_home / "opened");
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, folder.string());  // a handler without URI support gets the local path
}

TEST(PluginOpener, OpensAUrlWithItsDefaultHandler) {
    std::filesystem::remove(g_home / "opened");
    // Success only means that the handler was started, so the file it writes still has to be
    // waited for. The query part must come through unchanged.
    ASSERT_TRUE(open_url("x-orvel-test:hello?x=1").has_value());
    EXPECT_EQ(wait_for_file(g_home / "opened"), "x-orvel-test:hello?x=1");
}

TEST(PluginOpener, AUrlNobodyHandlesIsAClearError) {
    // No desktop entry here claims this scheme, and XDG_DATA_DIRS keeps out those of the machine,
    // so the result does not depend on what is installed.
    auto opened = open_url("x-orvel-nobody:here");
    ASSERT_FALSE(opened.has_value());
    EXPECT_NE(opened.error().message.find("cannot open the URL"), std::string::npos);
}

}  // namespace
