// The plug-ins on the headless backend: paths, child processes, dialog plumbing with a faked
// chooser, the tray model and the opener's refusals.
#include "orvel/shell/headless.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "orvel/shell/plugins/child_process.hpp"
#include "orvel/shell/plugins/dialog.hpp"
#include "orvel/shell/plugins/notification.hpp"
#include "orvel/shell/plugins/opener.hpp"
#include "orvel/shell/plugins/paths.hpp"
#include "orvel/shell/plugins/tray.hpp"

using namespace orvel::shell;
using namespace orvel::shell::plugins;
using orvel::shell::headless::Harness;

namespace {

// The helper must be built into the same folder as the test executable, since the tests look it up
// by this bare name.
constexpr const char* kHelper = "plugins_child_helper";

// Starts a headless app with one window. A failed start is recorded as a test failure and gives
// null, because ASSERT cannot be used in a function that returns a value.
std::unique_ptr<Harness> start(Builder builder = {},
                               std::shared_ptr<const AccessAuthority> authority = nullptr) {
    Config config;
    config.windows.push_back(WindowConfig{.label = "main", .title = "Orvel"});
    config.authority = std::move(authority);
    auto harness = Harness::start(std::move(builder), std::move(config));
    EXPECT_TRUE(harness.has_value()) << (harness ? "" : harness.error().message);
    return harness ? std::move(*harness) : nullptr;
}

// Without options the opener has no URL check, and then pages may open no URL at all, as a test
// further down shows.
Builder all_plugins(OpenerOptions opener = {}) {
    Builder builder;
    builder.plugin(opener_plugin(std::move(opener)))
        .plugin(dialog_plugin())
        .plugin(child_process_plugin());
    return builder;
}

// ---- paths
// ----------------------------------------------------------------------------------------

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied, since the pointer from getenv may be invalid after the variable
        // is changed.
        if (const char* old = std::getenv(name)) old_ = old;
        // A null value removes the variable for the scope, which is different from setting it to
        // an empty string.
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    // A variable that did not exist before is removed again, so later tests see the environment as
    // it was.
    ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    // Only the pointer is kept, so the name has to outlive the object; the tests pass literals.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(PluginPaths, FollowTheXdgFoldersUnderATemporaryHome) {
    std::string pattern = "/tmp/orvel-paths-XXXXXX";
    const std::filesystem::path home = ::mkdtemp(pattern.data());
    ScopedEnv h("HOME", home.c_str());
    {
        // With the three XDG variables gone, the folders fall back to their places below HOME. The
        // inner block restores them before the next case sets its own.
        ScopedEnv c("XDG_CONFIG_HOME", nullptr), d("XDG_DATA_HOME", nullptr),
            k("XDG_CACHE_HOME", nullptr);
        EXPECT_EQ(home_dir().value(), home);
        EXPECT_EQ(config_dir("app.orvel.orvel").value(), home / ".config/app.orvel.orvel");
        EXPECT_EQ(local_data_dir("app.orvel.orvel").value(), home / ".local/share/app.orvel.orvel");
        EXPECT_EQ(cache_dir("app.orvel.orvel").value(), home / ".cache/app.orvel.orvel");
        // Takes no identifier: this folder has a fixed name, unlike the three above.
        EXPECT_EQ(data_root_default().value(), home / ".local/share/Orvel");
    }
    {
        // An absolute value is used as it stands, while a relative one is ignored and the default
        // below HOME applies.
        ScopedEnv c("XDG_CONFIG_HOME", (home / "cfg").c_str()),
            d("XDG_DATA_HOME", "relative/ignored");
        EXPECT_EQ(config_dir("app.orvel.orvel").value(), home / "cfg/app.orvel.orvel");
        EXPECT_EQ(local_data_dir("app.orvel.orvel").value(), home / ".local/share/app.orvel.orvel");
    }
    std::filesystem::remove_all(home);
}

TEST(PluginPaths, AnotherIdentifierGetsOtherFolders) {
    ScopedEnv h("HOME", "/tmp/orvel-home"), c("XDG_CONFIG_HOME", nullptr);
    // Nothing is created here; only the computed paths are compared, so the made-up home need not
    // exist.
    EXPECT_NE(config_dir("app.orvel.orvel").value(), config_dir("app.orvel.other").value());
}

TEST(PluginPaths, RefuseAnIdentifierThatIsNoFolderName) {
    // An identifier becomes one folder below the base, so an empty name, the dot names and
    // anything with a separator would lead to the base itself or out of it.
    for (const char* bad : {"", ".", "..", "a/b", "../x"}) {
        EXPECT_FALSE(config_dir(bad).has_value()) << bad;
        EXPECT_FALSE(cache_dir(bad).has_value()) << bad;
    }
}

TEST(PluginPaths, ResourceFolderIsTheProgramsOwn) {
    auto dir = resource_dir();
    ASSERT_TRUE(dir.has_value());
    // The helper is known to lie beside the test executable, so finding it shows that the folder
    // is the right one.
    EXPECT_TRUE(std::filesystem::exists(*dir / kHelper));
}

TEST(PluginPaths, ThroughTheAppHandleUseItsIdentifier) {
    auto harness = start();
    // The variables change after the app has started and the result still follows them, so the
    // environment is read at the call. The identifier expected below is the default, as start()
    // sets none.
    ScopedEnv h("HOME", "/tmp/orvel-home"), c("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(config_dir(harness->handle()).value(),
              std::filesystem::path("/tmp/orvel-home/.config/app.orvel.orvel"));
}

// ---- child processes
// ----------------------------------------------------------------------------------

TEST(PluginChildProcess, CollectsBothStreamsOfAProgramBesideTheExecutable) {
    auto command = sidecar_command(kHelper, {"echo", "first", "second"});
    ASSERT_TRUE(command.has_value()) << command.error().message;
    auto done = collect_output(*command);
    ASSERT_TRUE(done.has_value()) << done.error().message;
    EXPECT_TRUE(done->status.success());
    // The helper prints a newline after each argument. The one between the lines is kept and the
    // last one is gone, on standard error too.
    EXPECT_EQ(done->stdout_text, "first\nsecond");
    EXPECT_EQ(done->stderr_text, "to stderr");
}

TEST(PluginChildProcess, ReportsAFailureWithItsCodeAndStandardError) {
    auto done = collect_output(sidecar_command(kHelper, {"fail", "3", "model not loaded"}).value());
    // A program that ran and failed is still a result with a status; the error side is for
    // programs that could not be run.
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->status.code, 3);
    EXPECT_EQ(done->stderr_text, "model not loaded");
}

TEST(PluginChildProcess, GetsExactlyTheGivenEnvironment) {
    ScopedEnv leak("ORVEL_PLUGIN_LEAK", "from parent");
    // The third argument is the child's whole environment as NAME=value entries.
    auto explicit_env = collect_output(
        sidecar_command(kHelper, {"env", "ORVEL_PLUGIN_VAR"}, {{"ORVEL_PLUGIN_VAR=42"}}).value());
    EXPECT_EQ(explicit_env.value().stdout_text, "42");
    // The list replaces the parent's environment instead of adding to it: with only A=1 passed,
    // the leaked variable is unknown to the child.
    auto not_passed =
        collect_output(sidecar_command(kHelper, {"env", "ORVEL_PLUGIN_LEAK"}, {{"A=1"}}).value());
    EXPECT_EQ(not_passed.value().stdout_text, "<unset>");
    // Leaving the third argument out, by contrast, hands the parent's environment on.
    auto inherited = collect_output(sidecar_command(kHelper, {"env", "ORVEL_PLUGIN_LEAK"}).value());
    EXPECT_EQ(inherited.value().stdout_text, "from parent");
}

TEST(PluginChildProcess, RefusesAProgramNameWithAPathSeparator) {
    for (const char* bad : {"../bin/sh", "/bin/sh", "sub/program", "", ".", ".."}) {
        // The name is judged while the command is put together, so a bad one is refused before
        // anything is started.
        auto command = sidecar_command(bad, {});
        ASSERT_FALSE(command.has_value()) << bad;
        EXPECT_NE(command.error().message.find("plain file name"), std::string::npos)
            << command.error().message;
    }
}

TEST(PluginChildProcess, AMissingProgramFailsToStartWithAClearError) {
    auto command = sidecar_command("no-such-program-beside-us", {});
    ASSERT_TRUE(command.has_value());  // the name is fine; the file is looked at when it starts
    auto done = collect_output(*command);
    ASSERT_FALSE(done.has_value());
    // The message has to name the program, so that a user can tell which file is absent.
    EXPECT_NE(done.error().message.find("no-such-program-beside-us"), std::string::npos);
}

TEST(PluginChildProcess, StreamsAndIsKilledThroughItsHandle) {
    EventQueue events;
    // The helper's sleep mode does not end by itself, so an exit can only come from the kill
    // below.
    auto child = spawn_program(sidecar_command(kHelper, {"sleep"}).value(), events.sink());
    ASSERT_TRUE(child.has_value()) << child.error().message;
    ASSERT_TRUE(child->kill().has_value());
    std::optional<ExitStatus> status;
    // Reads events until none is left or ten seconds pass without one, and remembers the exit
    // status on the way.
    while (auto event = events.next_for(std::chrono::seconds(10))) {
        if (auto* end = std::get_if<orvel::process::Terminated>(&*event)) status = end->status;
    }
    ASSERT_TRUE(status.has_value());
    // The child was ended by a signal, so the status carries the signal number rather than an exit
    // code.
    EXPECT_EQ(status->signal, SIGKILL);
    // A second kill reaches nothing, not a recycled pid.
    EXPECT_FALSE(child->kill().has_value());
}

TEST(PluginChildProcess, LeavesNoChildBehindWhenTheParentIsKilled) {
    EventQueue events;
    // The helper starts a sleeping child of its own and prints that child's pid, which makes it
    // the grandchild of this test.
    auto parent = spawn_program(sidecar_command(kHelper, {"parent"}).value(), events.sink());
    ASSERT_TRUE(parent.has_value());
    // The helper prints nothing before the pid, so the first event has to be that line. The helper
    // flushes it, as output to a pipe would otherwise stay in its buffer.
    auto first = events.next_for(std::chrono::seconds(10));
    ASSERT_TRUE(first.has_value());
    auto* line = std::get_if<orvel::process::Line>(&*first);
    ASSERT_NE(line, nullptr);
    const pid_t grandchild = std::stoi(line->bytes);
    // A pidfd stands for this very process even if its number is used again later. It also works
    // for a process that is not our own child, which waitpid would refuse.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, grandchild, 0));
    ASSERT_GE(pidfd, 0) << "the grandchild is not running";
    ASSERT_TRUE(parent->kill().has_value());
    pollfd watch{pidfd, POLLIN, 0};
    // The pidfd becomes readable when the process ends. poll then returns 1; it returns 0 if ten
    // seconds pass with the process still alive.
    EXPECT_EQ(::poll(&watch, 1, 10000), 1) << "the grandchild outlived its parent";
    ::close(pidfd);
}

TEST(PluginChildProcess, PageCommandExecutesAProgramBesideTheExecutable) {
    auto harness = start(all_plugins());
    auto answer = harness->invoke("main", "process:execute",
                                  Json{{"program", kHelper}, {"args", {"echo", "hi"}}});
    ASSERT_TRUE(answer.has_value()) << answer.error().dump();
    // A normal exit has a code and a null signal, and both texts come without their last newline.
    EXPECT_EQ(*answer,
              (Json{{"code", 0}, {"signal", nullptr}, {"stdout", "hi"}, {"stderr", "to stderr"}}));
    auto refused = harness->invoke("main", "process:execute", Json{{"program", "../../bin/sh"}});
    ASSERT_FALSE(refused.has_value());
    // The error reaches the page as a plain JSON string, so the text is read from it directly.
    EXPECT_NE(refused.error().get<std::string>().find("path separator"), std::string::npos);
}

// ---- dialogs
// ------------------------------------------------------------------------------------------

// Answers panels as scripted and notes where and with what it was called.
class FakeChooser final : public DialogBackend {
public:
    // Pick, Cancel and NotLocal answer file panels, and Drop leaves one unanswered. The two
    // Confirm replies are for message dialogs.
    enum class Reply { Pick, Cancel, NotLocal, Drop, ConfirmYes, ConfirmNo };
    explicit FakeChooser(AppHandle app, Reply reply) : app_(std::move(app)), reply_(reply) {}

    void show_file_dialog(const FileDialog& dialog, DialogCallback done) override {
        // note() takes and releases the lock by itself, so the callback below is run without it.
        note(dialog);
        switch (reply_) {
            case Reply::Pick:
                return done(Picked{"/home/user/Orvel-backup.age"});
            case Reply::Cancel:
                return done(Cancelled{});
            case Reply::NotLocal:
                return done(NotLocalPath{"sftp://host/file"});
            // Returning here destroys the callback without calling it, which the waiting caller
            // has to notice and report as an error.
            default:
                return;  // dropped unanswered
        }
    }
    void show_message(const MessageDialog& dialog,
                      std::move_only_function<void(std::expected<bool, Error>)> done,
                      bool ask) override {
        std::lock_guard lock(mutex_);
        on_loop_ = app_.is_loop_thread();
        last_message_ = dialog.message;
        asked_ = ask;
        // Only ConfirmYes answers true; with every other reply the message counts as declined.
        done(reply_ == Reply::ConfirmYes);
    }
    void note(const FileDialog& dialog) {
        // Called on the loop while the test may read from its own thread, so these fields are
        // written under the lock.
        std::lock_guard lock(mutex_);
        on_loop_ = app_.is_loop_thread();
        last_ = dialog;
    }

    // Public so that tests can hold it while reading what was noted.
    std::mutex mutex_;
    bool on_loop_ = false;
    bool asked_ = false;
    std::optional<FileDialog> last_;
    std::string last_message_;

private:
    AppHandle app_;
    Reply reply_;
};

// Installs a chooser and hands it back for inspection. A second call on the same harness replaces
// the first chooser, which one test uses to get two different replies.
std::shared_ptr<FakeChooser> fake(Harness& harness, FakeChooser::Reply reply) {
    auto chooser = std::make_shared<FakeChooser>(harness.handle(), reply);
    install_dialog_backend(harness.handle(), chooser);
    return chooser;
}

TEST(PluginDialogs, ShowOnTheLoopAndAnswerOnAPoolThread) {
    auto harness = start(all_plugins());
    auto app = harness->handle();
    auto chooser = fake(*harness, FakeChooser::Reply::Pick);
    // Carries the answer and the thread it came on back to the test, which waits on the future.
    std::promise<std::pair<bool, DialogResult>> answered;
    show_file_dialog(app,
                     {.mode = FileDialog::Mode::OpenFile,
                      .filter = FileFilter{"Text / Markdown", {"txt", "md"}}},
                     [&, app](DialogResult result) {
                         answered.set_value({app.is_loop_thread(), std::move(result)});
                     });
    auto [on_loop, result] = answered.get_future().get();
    // The fake answers on the loop straight away, yet the caller's callback runs elsewhere, so the
    // plug-in moves the answer off the loop and a slow callback cannot hold up the window.
    EXPECT_FALSE(on_loop);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(std::get<Picked>(*result).path, "/home/user/Orvel-backup.age");
    std::lock_guard lock(chooser->mutex_);
    EXPECT_TRUE(chooser->on_loop_);
    // The slash in the name has to reach the chooser unchanged; the name is a label, not a path.
    EXPECT_EQ(chooser->last_->filter->name, "Text / Markdown");
    EXPECT_EQ(chooser->last_->filter->extensions, (std::vector<std::string>{"txt", "md"}));
}

TEST(PluginDialogs, BlockingVariantServesTheBlockingPool) {
    auto harness = start();
    auto app = harness->handle();
    auto chooser = fake(*harness, FakeChooser::Reply::Pick);
    auto result =
        app.blocking([app] {
               return show_file_dialog_blocking(app, {.mode = FileDialog::Mode::SaveFile,
                                                      .filter = FileFilter{"Orvel Backup", {"age"}},
                                                      .proposed_name = "Orvel-backup.age"});
           })
            .get();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(std::holds_alternative<Picked>(*result));
    std::lock_guard lock(chooser->mutex_);
    EXPECT_EQ(chooser->last_->mode, FileDialog::Mode::SaveFile);
    EXPECT_EQ(chooser->last_->proposed_name, "Orvel-backup.age");
}

TEST(PluginDialogs, AnswersCancelAndNotALocalPathApart) {
    auto harness = start();
    auto app = harness->handle();
    fake(*harness, FakeChooser::Reply::Cancel);
    auto cancelled =
        app.blocking([app] {
               return show_file_dialog_blocking(app, {.mode = FileDialog::Mode::PickFolder});
           })
            .get();
    EXPECT_TRUE(std::holds_alternative<Cancelled>(cancelled.value()));
    // The same app now gets another chooser, so the next panel is answered with an address that
    // has no local path.
    fake(*harness, FakeChooser::Reply::NotLocal);
    auto remote = app.blocking([app] { return show_file_dialog_blocking(app, {}); }).get();
    // The address is handed on as it is, so the caller can tell the user what was chosen instead
    // of treating it as a cancel.
    EXPECT_EQ(std::get<NotLocalPath>(remote.value()).uri, "sftp://host/file");
}

TEST(PluginDialogs, AnAnswerDroppedByTheChooserIsAnError) {
    auto harness = start();
    auto app = harness->handle();
    fake(*harness, FakeChooser::Reply::Drop);
    auto result = app.blocking([app] { return show_file_dialog_blocking(app, {}); }).get();
    ASSERT_FALSE(result.has_value());
    // Without this error the blocking call would wait for ever on a callback that no longer
    // exists.
    EXPECT_NE(result.error().message.find("without an answer"), std::string::npos);
}

TEST(PluginDialogs, BlockingVariantIsRefusedOnTheLoop) {
    auto harness = start();
    auto app = harness->handle();
    fake(*harness, FakeChooser::Reply::Pick);
    // The panel needs the loop, so waiting for it on the loop could not end. The outer result says
    // that the function ran there, the inner one that the dialog refused.
    auto result = app.post_and_wait([app] { return show_file_dialog_blocking(app, {}); });
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->has_value());
}

TEST(PluginDialogs, WithoutAChooserAnswerAnError) {
    auto harness = start();
    auto app = harness->handle();
    // No chooser was installed on this harness, so the call must come back with an error rather
    // than wait.
    auto result = app.blocking([app] { return show_file_dialog_blocking(app, {}); }).get();
    EXPECT_FALSE(result.has_value());
}

TEST(PluginDialogs, PageScriptReplacesAlertAndConfirm) {
    auto plugin = dialog_plugin();
    auto scripts = plugin->page_scripts();
    // Looks only at the script's text, since the headless backend has no page to run it in; the
    // GTK test runs it for real.
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_NE(scripts[0].find("window.alert ="), std::string::npos);
    EXPECT_NE(scripts[0].find("window.confirm ="), std::string::npos);
    EXPECT_NE(scripts[0].find("'dialog:confirm'"), std::string::npos);
}

class RefuseDialogs final : public AccessAuthority {
public:
    std::expected<Grant, Error> admit(const AccessRequest& request) const override {
        // Refuses dialog commands and grants the rest, so a refusal in the test comes from this
        // check and not from a missing plug-in.
        if (request.command.starts_with("dialog:"))
            return std::unexpected(Error{"dialog not allowed"});
        return Grant{};
    }
};

TEST(PluginDialogs, PageConfirmIsRefusedByTheAccessCheckAndShowsNothing) {
    auto harness = start(all_plugins(), std::make_shared<RefuseDialogs>());
    // The fake would say yes, so a check that was skipped would show as a successful answer and a
    // noted message.
    auto chooser = fake(*harness, FakeChooser::Reply::ConfirmYes);
    auto answer = harness->invoke("main", "dialog:confirm", Json{{"message", "Delete?"}});
    ASSERT_FALSE(answer.has_value());
    std::lock_guard lock(chooser->mutex_);
    EXPECT_TRUE(chooser->last_message_.empty());
}

TEST(PluginDialogs, AdmittedConfirmAsksTheNativeDialog) {
    auto harness = start(all_plugins());
    auto chooser = fake(*harness, FakeChooser::Reply::ConfirmYes);
    EXPECT_EQ(harness->invoke("main", "dialog:confirm", Json{{"message", "Delete?"}}),
              headless::Answer(true));
    // The fake's true is not passed on: a plain message answers null. As the second call it also
    // overwrites what the fake noted, so the checks below speak of this one.
    EXPECT_EQ(harness->invoke("main", "dialog:message", Json{{"message", "Done"}}),
              headless::Answer(nullptr));
    std::lock_guard lock(chooser->mutex_);
    EXPECT_EQ(chooser->last_message_, "Done");
    EXPECT_FALSE(chooser->asked_);
}

// ---- tray
// --------------------------------------------------------------------------------------------

std::vector<std::uint8_t> png_header(std::uint32_t side) {
    // Builds just the start of a PNG, without image data. That is enough for the tests here, which
    // ask for the size and for refusals.
    std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A,
                                  0,    0,   0,   13,  'I',  'H',  'D',  'R'};
    // Width and then height are written with the highest byte first, as PNG stores numbers: 44
    // becomes 0, 0, 0, 44.
    for (int shift = 24; shift >= 0; shift -= 8)
        png.push_back(static_cast<std::uint8_t>(side >> shift));
    for (int shift = 24; shift >= 0; shift -= 8)
        png.push_back(static_cast<std::uint8_t>(side >> shift));
    for (std::uint8_t b : {8, 6, 0, 0, 0, 0, 0, 0, 0}) png.push_back(b);
    return png;
}

// A running app with a three-item tray. build() is separate from construction so that a test can
// check its result, or use the app before any tray exists.
struct TrayFixture {
    std::unique_ptr<Harness> harness = start();
    std::mutex mutex;
    std::vector<std::pair<std::string, bool>> events;  // id, on the loop
    // Kept after the menu is built, because tests change labels through these items and expect the
    // shown menu to follow.
    std::vector<TrayMenuItem> items;

    std::expected<void, Error> build() {
        auto app = harness->handle();
        for (auto [id, text] : {std::pair{"show", "Show Orvel"},
                                {"rec_start", "Start recording"},
                                {"quit", "Quit"}}) {
            items.push_back(make_tray_item(app, id, text).value());
        }
        auto menu = make_tray_menu(items);
        if (!menu) return std::unexpected(menu.error());
        auto image = decode_tray_png(png_header(44));
        if (!image) return std::unexpected(image.error());
        // Built from a pool thread: the work is carried to the loop.
        return app
            .blocking([&, app, menu = std::move(*menu), image = std::move(*image)]() mutable {
                return build_tray(
                    app, {.image = std::move(image),
                          .is_template = true,
                          .menu = std::move(menu),
                          .on_menu_event = [this](AppHandle& a, const TrayMenuEvent& event) {
                              // The handler runs on the loop and the test reads from its own
                              // thread, so both take this lock.
                              std::lock_guard lock(mutex);
                              events.push_back({event.id, a.is_loop_thread()});
                          }});
            })
            .get();
    }
};

TEST(PluginTray, ShowsTheItemsInOrderWithTheirTexts) {
    TrayFixture tray;
    ASSERT_TRUE(tray.build().has_value());
    auto shown = shown_tray_menu(tray.harness->handle());
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(*shown,
              (std::vector<TrayHost::ShownItem>{
                  {"show", "Show Orvel"}, {"rec_start", "Start recording"}, {"quit", "Quit"}}));
}

TEST(PluginTray, TextsSetFromAnyThreadTakeEffectAtOnce) {
    TrayFixture tray;
    ASSERT_TRUE(tray.build().has_value());
    // The thread is joined first, so the checks after it see a finished call. There is no further
    // waiting: the new text must be in place when set_text returns.
    std::thread([&] { ASSERT_TRUE(tray.items[0].set_text("Orvel anzeigen").has_value()); }).join();
    EXPECT_EQ(tray.items[0].text(), "Orvel anzeigen");
    auto shown = shown_tray_menu(tray.harness->handle()).value();
    EXPECT_EQ(shown[0], (TrayHost::ShownItem{"show", "Orvel anzeigen"}));
    EXPECT_EQ(shown[2], (TrayHost::ShownItem{"quit", "Quit"}));
}

TEST(PluginTray, ATextSetBeforeTheTrayExistsIsShown) {
    TrayFixture tray;
    auto early = make_tray_item(tray.harness->handle(), "early", "Before").value();
    // Changed while no menu holds the item, so the tray has to take the item's current text and
    // not the one it was made with.
    ASSERT_TRUE(early.set_text("After").has_value());
    ASSERT_TRUE(
        build_tray(tray.harness->handle(), {.image = decode_tray_png(png_header(44)).value(),
                                            .menu = make_tray_menu({early}).value()})
            .has_value());
    EXPECT_EQ(shown_tray_menu(tray.harness->handle()).value()[0].label, "After");
}

TEST(PluginTray, MenuEventsArriveOnTheLoopWithTheItemId) {
    TrayFixture tray;
    ASSERT_TRUE(tray.build().has_value());
    // The event is checked right after this call without any wait, so the handler must have run by
    // the time it returns.
    ASSERT_TRUE(activate_tray_item(tray.harness->handle(), "rec_start").has_value());
    std::lock_guard lock(tray.mutex);
    ASSERT_EQ(tray.events.size(), 1u);
    EXPECT_EQ(tray.events[0], (std::pair<std::string, bool>{"rec_start", true}));
}

TEST(PluginTray, IsBuiltOnlyOnce) {
    TrayFixture tray;
    ASSERT_TRUE(tray.build().has_value());
    // The second attempt has a good image and differs from the first only in coming later, so the
    // refusal is due to the tray that already exists.
    auto again =
        build_tray(tray.harness->handle(), {.image = decode_tray_png(png_header(44)).value()});
    EXPECT_FALSE(again.has_value());
}

TEST(PluginTray, RefusesBadMenusAndImages) {
    auto harness = start();
    auto app = harness->handle();
    // Clicks are reported by id, so an empty id or one used twice could not be told apart by the
    // handler.
    EXPECT_FALSE(make_tray_item(app, "", "x").has_value());
    EXPECT_FALSE(make_tray_menu(
                     {make_tray_item(app, "a", "1").value(), make_tray_item(app, "a", "2").value()})
                     .has_value());
    // Wrong at the first byte and also shorter than a PNG header, so the decoder must not read
    // past its end.
    const std::vector<std::uint8_t> not_png{'G', 'I', 'F', '8', '9', 'a'};
    EXPECT_FALSE(decode_tray_png(not_png).has_value());
    // The header is well formed but describes an image without pixels, which is refused like a
    // wrong format.
    EXPECT_FALSE(decode_tray_png(png_header(0)).has_value());
    auto image = decode_tray_png(png_header(44));
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->width, 44u);
    EXPECT_EQ(image->height, 44u);
}

// ---- opener
// -------------------------------------------------------------------------------------------

TEST(PluginOpener, RefusesToOpenAFilePathFromAPage) {
    auto harness = start(all_plugins());
    // The path is absolute and the command exists, yet the page is turned down.
    auto answer = harness->invoke("main", "opener:open_path", Json{{"path", "/etc/passwd"}});
    EXPECT_FALSE(answer.has_value());
}

TEST(PluginOpener, PageUrlsPassTheScopeCheckFirst) {
    // The check is supplied by the application and sees the call as well as the URL; here it looks
    // only at the scheme.
    auto harness = start(all_plugins({.url_allowed = [](const Invocation&, std::string_view url) {
        return url.starts_with("https://");
    }}));
    auto refused = harness->invoke("main", "opener:open_url", Json{{"url", "javascript:alert(1)"}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().get<std::string>().find("not allowed"), std::string::npos);
    // The key is "link" instead of "url", so the call fails although the address itself would pass
    // the check.
    auto bad = harness->invoke("main", "opener:open_url", Json{{"link", "https://x"}});
    EXPECT_FALSE(bad.has_value());
}

// Grants https pages and mail, but denies one host, as the access table would hand them over.
class ScopedGrant final : public AccessAuthority {
public:
    std::expected<Grant, Error> admit(const AccessRequest&) const override {
        // Each scope holds an allow list and then a deny list. The first allows all https pages
        // but denies one host, the second allows mail. The plain string among the mail entries has
        // no url member and must be passed over without upsetting the others.
        return Grant{
            {Scope{{Json{{"url", "https://*"}}}, {Json{{"url", "https://blocked.example/*"}}}},
             Scope{{Json{{"url", "mailto:*"}}, Json("not a scope value")}, {}}}};
    }
};

bool prefix_match(std::string_view pattern, std::string_view url) {
    // Enough of the access table's matching for these patterns: a trailing "*".
    return pattern.ends_with('*') ? url.starts_with(pattern.substr(0, pattern.size() - 1))
                                  : url == pattern;
}

TEST(PluginOpener, ScopeCheckDeniesFirstThenAllows) {
    auto check = url_scope_check(prefix_match);
    // The check works from the grant and the URL, so a handle without an app behind it will do.
    Invocation call{.grant = ScopedGrant().admit({}).value(), .app = AppHandle(nullptr)};
    EXPECT_TRUE(check(call, "https://example.org/a"));
    EXPECT_TRUE(check(call, "mailto:someone@example.org"));
    EXPECT_FALSE(check(call, "https://blocked.example/x"));
    // Matches no pattern in either scope, and what is not allowed by name is refused.
    EXPECT_FALSE(check(call, "http://example.org/"));
    EXPECT_FALSE(check(call, "file:///etc/passwd"));
    // An empty grant allows nothing, so a call that carries no scopes cannot open a URL.
    Invocation ungranted{.app = AppHandle(nullptr)};
    EXPECT_FALSE(check(ungranted, "https://example.org/"));
}

TEST(PluginOpener, WithoutAScopeCheckPagesOpenNoUrl) {
    auto harness = start(all_plugins());
    // A harmless address is used on purpose: the refusal comes from the absent check, not from the
    // URL.
    EXPECT_FALSE(harness->invoke("main", "opener:open_url", Json{{"url", "https://example.org/"}})
                     .has_value());
}

TEST(PluginOpener, RevealOfAMissingPathIsAClearError) {
    // The path is looked at before any file manager is asked, so the caller learns the real
    // reason. The page command below has to fail in the same way.
    auto missing = reveal_item_in_dir("/nonexistent/orvel/Orvel-backup.age");
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().message.find("no such file or folder"), std::string::npos);
    auto harness = start(all_plugins());
    auto answer =
        harness->invoke("main", "opener:reveal_item_in_dir", Json{{"path", "/nonexistent/x"}});
    EXPECT_FALSE(answer.has_value());
}

TEST(PluginOpener, AUrlWithoutSchemeIsRefused) {
    EXPECT_FALSE(open_url("").has_value());
    // Words without a scheme could be taken for a file name by the desktop's opener, so they are
    // turned away beforehand.
    EXPECT_FALSE(open_url("just words").has_value());
}

// ---- notifications without a session bus
// ---------------------------------------------------------

TEST(PluginNotificationsNoBus, EveryCallIsAClearErrorNeverACrash) {
    // DISPLAY is removed too, since D-Bus can otherwise find or start a session bus through the X
    // display. Both are cleared before the app starts and restored at the end.
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr), display("DISPLAY", nullptr);
    Builder builder;
    builder.plugin(notification_plugin());
    auto harness = start(std::move(builder));
    auto state = harness->invoke("main", "notification:permission_state");
    ASSERT_FALSE(state.has_value());
    EXPECT_NE(state.error().get<std::string>().find("session bus"), std::string::npos)
        << state.error().dump();
    // The yes-or-no question answers false where the detailed state above is an error, so a page
    // can ask it without handling a failure.
    EXPECT_EQ(harness->invoke("main", "notification:is_permission_granted"),
              headless::Answer(false));
    EXPECT_FALSE(
        harness
            ->invoke("main", "notification:notify", Json{{"id", 1}, {"title", "t"}, {"body", "b"}})
            .has_value());
    // With no bus there are no notifications to list, so this is an empty list and not an error.
    EXPECT_EQ(harness->invoke("main", "notification:get_active"), headless::Answer(Json::array()));
}

}  // namespace
