// The backup and restore commands as the main window's page reaches them: through the
// application's command handler on the headless shell, with the stand-in service and its backup
// worker as the real processes, a scripted file panel and a scripted owner check.
#include "orvel/backup_runtime/commands.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "../app/bus_service.hpp"
#include "../app/private_bus.hpp"
#include "orvel/app_lock/app_lock.hpp"
#include "orvel/shell/plugins/dialog.hpp"
#include "restore_support.hpp"

namespace orvel::backup_runtime::testing {
namespace {

namespace plugins = shell::plugins;
namespace cd = command_dispatcher;
using shell::headless::Answer;
using shell::headless::CallerOptions;

// The page whose calls are accepted. The refusal cases vary this address by host, port or user,
// and the panel test loads it again before each case.
constexpr const char* kPage = "orvel-app://localhost/index.html";

// A session bus of this program's own: the file manager of the reveal test lives on it, and no
// desktop of the machine is asked anything.
class BusEnvironment final : public ::testing::Environment {
    // The bus is created here and not in a constructor, so it starts when the test run begins and
    // not while the program's static objects are still being initialised.
    void SetUp() override { bus_ = std::make_unique<orvel_test::PrivateBus>(); }
    void TearDown() override { bus_.reset(); }
    std::unique_ptr<orvel_test::PrivateBus> bus_;
};
// The initialiser registers the environment before the tests run, which GoogleTest requires.
// GoogleTest owns the object from then on and deletes it, so nothing here may do so.
const auto* const kBus = ::testing::AddGlobalTestEnvironment(new BusEnvironment);

// org.freedesktop.FileManager1 on the session bus, served by a thread of its own; it records the
// items it was asked to show.
class FakeFileManager {
public:
    // Tells whether the bus name was obtained. A test has to check it before asking for a reveal,
    // or an empty `shown` would say nothing about the command.
    bool owned() const { return service_.owned(); }
    // Returns a copy made under the lock, because the handler appends from the bus service's
    // thread.
    std::vector<std::string> shown() {
        std::lock_guard lock(mutex_);
        return shown_;
    }

private:
    GVariant* handle(const gchar*, GVariant* parameters) {
        GVariantIter* uris = nullptr;
        const gchar* startup = nullptr;
        // The format hands over an iterator that must be freed below, while the `&s` strings are
        // borrowed from `parameters` and stay valid only as long as it does. That is why each
        // address is copied into `shown_`.
        g_variant_get(parameters, "(as&s)", &uris, &startup);
        const gchar* uri = nullptr;
        {
            std::lock_guard lock(mutex_);
            while (g_variant_iter_next(uris, "&s", &uri)) shown_.emplace_back(uri);
        }
        g_variant_iter_free(uris);
        // ShowItems declares no outgoing argument, so there is no value to hand back.
        return nullptr;
    }
    std::mutex mutex_;
    std::vector<std::string> shown_;
    // Last, so that it stops serving before what the handler touches is gone.
    orvel_test::BusService service_{
        "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        R"(<node><interface name="org.freedesktop.FileManager1"><method name="ShowItems">
           <arg type="as" direction="in"/><arg type="s" direction="in"/>
           </method></interface></node>)",
        [this](const gchar* method, GVariant* parameters) { return handle(method, parameters); }};
};

// The file panel: answers on a thread of its own after running `meanwhile` (the user doing
// something else while it is open); no answer at all drops the callback.
class ScriptedPanel final : public plugins::DialogBackend {
public:
    // Destroying a `std::thread` that is still joinable ends the program, so the last answer is
    // waited for here.
    ~ScriptedPanel() override { join(); }

    // Sets what the next panels do. The script stays in force until it is replaced; a panel that
    // is already open keeps the copy it was started with.
    void script(std::optional<plugins::DialogChoice> answer, std::function<void()> meanwhile = {}) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
        meanwhile_ = std::move(meanwhile);
    }
    // Counts file panels only; message dialogs are answered without being counted. It is atomic so
    // that a test can read it without the lock.
    int shown() const { return shown_.load(); }
    std::optional<plugins::FileDialog> last() {
        std::lock_guard lock(mutex_);
        return last_;
    }

    // Returns without waiting: the answer comes later, from a separate thread, as it would from a
    // real panel. A second panel first waits for the thread of the one before.
    void show_file_dialog(const plugins::FileDialog& dialog,
                          plugins::DialogCallback done) override {
        ++shown_;
        std::lock_guard lock(mutex_);
        last_ = dialog;
        // Assigning to a `std::thread` that is still joinable would end the program, so the
        // earlier one must be joined before the assignment below.
        join_locked();
        answering_ = std::thread(
            [answer = answer_, meanwhile = meanwhile_, done = std::move(done)]() mutable {
                // Runs before the answer, so whatever it changes is already in force when the
                // command receives the chosen path.
                if (meanwhile) meanwhile();
                // Without an answer `done` is never called and is destroyed with the lambda when
                // the thread ends. The command sees that as a panel that failed.
                if (answer) done(*answer);
            });
    }
    void show_message(const plugins::MessageDialog&,
                      std::move_only_function<void(std::expected<bool, shell::Error>)> done,
                      bool) override {
        // Every message dialog is confirmed at once, on the caller's own thread.
        done(true);
    }
    // Waits for the open panel to finish with its `meanwhile` and its callback. The wait holds the
    // lock, so a `meanwhile` that called `script`, `last` or `join` would deadlock.
    void join() {
        std::lock_guard lock(mutex_);
        join_locked();
    }

private:
    // The caller must hold `mutex_`. Joining makes the thread no longer joinable, so a repeated
    // call does nothing.
    void join_locked() {
        if (answering_.joinable()) answering_.join();
    }
    std::mutex mutex_;
    std::atomic<int> shown_{0};
    std::optional<plugins::DialogChoice> answer_;
    std::function<void()> meanwhile_;
    std::optional<plugins::FileDialog> last_;
    std::thread answering_;
};

plugins::DialogChoice picked(const std::string& path) {
    return plugins::Picked{path};
}

// The application of a user with the app lock on, whose owner check answers what the test says.
struct Commands {
    AppSite s;
    std::shared_ptr<ScriptedPanel> panel = std::make_shared<ScriptedPanel>();
    // Shared, because the owner check given to the application keeps its own copies of the counter
    // and of the answer. `s` is declared first and so destroyed last, when these members are
    // already gone.
    std::shared_ptr<std::atomic<int>> prompts = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::string> owner_answer = std::make_shared<std::string>();  // "": passes

    // An ordinary method that each test calls itself, so a test can put files in place first. A
    // failed ASSERT leaves only this method; that is why the tests look at `HasFatalFailure` right
    // after the call.
    void SetUp(bool lock_enabled = false) {
        s.site.make_root();
        // The callback keeps `this`, so the object must not be copied or moved once this has run.
        // It has to be set before the launch, which is when the services are put together.
        s.customise = [this, lock_enabled](app::Services& services) {
            services.app_lock_supported = [] { return true; };
            services.app_lock_settings = [lock_enabled] {
                return app_lock::AppLockSettings{1, lock_enabled, 5};
            };
            services.owner_authentication =
                [prompts = prompts, answer = owner_answer](std::string_view) -> app_lock::Done {
                // Counted before the answer is looked at, so a refused prompt counts as much as a
                // passed one. The tests rely on this to show where in a command the owner is
                // asked.
                ++*prompts;
                if (answer->empty()) return {};
                return std::unexpected(*answer);
            };
        };
        auto launched = s.launch();
        ASSERT_TRUE(launched.has_value()) << launched.error();
        // The panel needs the running application's handle, so it can be installed only after the
        // launch. A later launch does not get it by itself.
        plugins::install_dialog_backend(s.app(), panel);
        ASSERT_TRUE(eventually([&] { return s.service_running(); }));
    }

    // Calls as the main window. The arguments pass through text to get from one JSON type to the
    // other, and a default `caller` leaves the page's address as the window has it.
    Answer call(const std::string& command, Json args = Json::object(), CallerOptions caller = {}) {
        return s.harness->invoke("main", command, shell::Json::parse(args.dump()), caller, 30s);
    }
    // The status of `id` once `done` holds for it and the operation's task has ended (a status
    // may show its last phase a moment before).
    Status until(const std::string& id, const std::function<bool(const Status&)>& done) {
        // Holds the newest status that was read. When the wait runs out it is returned as it is,
        // or as a default Status if none was read, and the caller's check of the phase then fails.
        Status last;
        eventually(
            [&] {
                // While the slot is marked as running, no status is read at all. Without this, a
                // test could claim the next step while the previous task is still ending, and be
                // told that the runtime is busy.
                if (s.runtime()->with_operation([](OperationSlot& slot) { return slot.running; }))
                    return false;
                auto answer = call("orvel_backup_status", {{"operationId", id}});
                if (!answer || answer->is_null()) return false;
                auto status = Status::from_json(nlohmann::json::parse(answer->dump()));
                if (!status) return false;
                last = *status;
                return done(last);
            },
            60s);
        return last;
    }
    // Prepared and RecoveryHalt count as ends because the task stops there and leaves the next
    // step to the user. RolledBack is not among them, so a wait for a rollback needs a condition
    // of its own.
    static bool ended(const Status& status) {
        return status.phase == Phase::Complete || status.phase == Phase::Failed ||
               status.phase == Phase::Cancelled || status.phase == Phase::RecoveryHalt ||
               status.phase == Phase::Prepared;
    }
};

// Gives an answer one text form to compare. A success without a value is `null`, and a refusal is
// `error "app_locked"`, with the quotes that JSON puts around the string.
std::string shown(const Answer& answer) {
    return answer ? answer->dump() : "error " + answer.error().dump();
}

// A call that reached the dispatcher from another window, as the access table would pass it on if
// it granted the command.
std::string from_window(const shell::AppHandle& app, const std::string& window,
                        const std::string& command, const shell::Json& args) {
    class Env final : public cd::Environment {
    public:
        explicit Env(shell::AppHandle app) : app_(std::move(app)) {}
        bool has_state(cd::StateType type) const override {
            // Asks the application's own checks, so a command finds the same state here as on its
            // usual way in.
            return app::state_checks()->has(type, app_);
        }
        void spawn_task(std::move_only_function<void()> task) override {
            app_.spawn_task(std::move(task));
        }

    private:
        shell::AppHandle app_;
    };
    // Shared between this function and the callback, so an answer that comes after the wait below
    // has given up still finds a live promise.
    auto done = std::make_shared<std::promise<cd::Answer>>();
    auto answer = done->get_future();
    // The page's address is the right one whatever the window, so a refusal can be put down to the
    // window alone.
    cd::Call call{command, cd::Payload(args), cd::Caller{window, window, kPage},
                  [done](cd::Answer a) { done->set_value(std::move(a)); }, app};
    auto operations = app::operations();
    const bool handled = cd::command_dispatcher(call, *operations, std::make_shared<Env>(app));
    // Must come before the wait: a command the dispatcher did not take has nobody to answer it,
    // and the wait would last its full 30 seconds.
    if (!handled) return "not handled";
    if (answer.wait_for(30s) != std::future_status::ready) return "no answer";
    auto a = answer.get();
    return a.ok ? a.value.dump() : "error " + a.value.dump();
}

TEST(BackupCommands, RefusalsComeBeforeAnyPanelOperationOrDataChange) {
    Commands t;
    t.SetUp(true);  // starts locked
    if (::testing::Test::HasFatalFailure()) return;
    auto runtime = t.s.runtime();
    const std::string destination = t.s.site.home + "/refused.age";
    const std::string good = "correct horse";

    // An operation that is running holds the runtime; its identifier is known to the page.
    struct Case {
        std::string label;
        // The state the app must be in for the case; the loop switches the lock when it differs
        // from the current one.
        bool locked = false;
        std::string owner;  // the owner check's refusal, "" when it passes
        // Replaces the address the call comes from. Unset, the call comes from the page that is
        // loaded.
        std::optional<std::string> url;
        std::string command;
        Json args;
        std::string expected;
    };
    // A valid pair, so a case that uses it is refused for its lock or its origin and not for its
    // passphrase.
    const Json create_args = {{"passphrase", good}, {"confirmation", good}};
    // The order matters. The locked cases come first, so the loop unlocks once, and that single
    // unlock is part of the prompt count checked at the end of the test.
    const std::vector<Case> cases = {
        {"locked: status",
         true,
         "",
         {},
         "orvel_backup_status",
         Json::object(),
         R"(error "app_locked")"},
        {"locked: create",
         true,
         "",
         {},
         "orvel_backup_create",
         create_args,
         R"(error "app_locked")"},
        {"locked: rollback",
         true,
         "",
         {},
         "orvel_restore_rollback",
         {{"operationId", "x"}, {"generation", 1}, {"locale", "en"}},
         R"(error "app_locked")"},
        {"foreign origin", false, "", "https://example.com/index.html", "orvel_backup_create",
         create_args, R"(error "invalid_caller")"},
        {"look-alike origin", false, "", "orvel-app://localhost.example.com/index.html",
         "orvel_backup_status", Json::object(), R"(error "invalid_caller")"},
        {"another port", false, "", "orvel-app://localhost:8080/index.html",
         "orvel_backup_inventory", Json::object(), R"(error "invalid_caller")"},
        {"user in the origin",
         false,
         "",
         "orvel-app://user@localhost/index.html",
         "orvel_restore_prepare",
         {{"passphrase", good}},
         R"(error "invalid_caller")"},
        {"no page", false, "", "", "orvel_backup_status", Json::object(),
         R"(error "invalid_caller")"},
        {"empty passphrase",
         false,
         "",
         {},
         "orvel_backup_create",
         {{"passphrase", ""}, {"confirmation", ""}},
         R"(error "passphrase_mismatch")"},
        {"1025 bytes",
         false,
         "",
         {},
         "orvel_backup_create",
         {{"passphrase", std::string(1025, 'p')}, {"confirmation", std::string(1025, 'p')}},
         R"(error "passphrase_mismatch")"},
        {"one byte differs",
         false,
         "",
         {},
         "orvel_backup_create",
         {{"passphrase", good}, {"confirmation", "correct horsf"}},
         R"(error "passphrase_mismatch")"},
        {"owner cancels apply",
         false,
         "app_lock_cancelled",
         {},
         "orvel_restore_apply",
         {{"operationId", "x"},
          {"cipherDigest", std::string(64, 'a')},
          {"generation", 1},
          {"locale", "de"}},
         R"(error "app_lock_cancelled")"},
        {"owner cancels resume",
         false,
         "app_lock_cancelled",
         {},
         "orvel_restore_resume",
         {{"operationId", "x"}, {"generation", 1}, {"locale", "en"}},
         R"(error "app_lock_cancelled")"},
        {"unknown locale",
         false,
         "",
         {},
         "orvel_restore_resume",
         {{"operationId", "x"}, {"generation", 1}, {"locale", "fr"}},
         R"(error "app_lock_invalid_locale")"},
        {"no such restore",
         false,
         "",
         {},
         "orvel_restore_rollback",
         {{"operationId", "x"}, {"generation", 1}, {"locale", "en"}},
         R"(error "operation_not_found")"},
    };
    // Matches `SetUp(true)`, after which the application starts locked.
    bool locked = true;
    for (const auto& c : cases) {
        if (c.locked != locked) {
            // Runs before the case's own owner answer is set, so the unlock gets the answer of the
            // previous case. A case that needs an unlock must therefore not follow one whose owner
            // check refuses.
            const auto toggled = t.call(c.locked ? "app_lock_lock" : "app_lock_unlock",
                                        c.locked ? Json::object() : Json{{"locale", "en"}});
            ASSERT_TRUE(toggled.has_value()) << c.label << ": " << shown(toggled);
            locked = c.locked;
        }
        *t.owner_answer = c.owner;
        // A usable path is ready for every case. If a refused call did open the panel, a backup
        // could really start, and the checks after the loop would notice it.
        t.panel->script(picked(destination));
        CallerOptions caller;
        caller.url = c.url;
        EXPECT_EQ(shown(t.call(c.command, c.args, caller)), c.expected) << c.label;
    }
    EXPECT_EQ(t.panel->shown(), 0) << "no refused call may open the panel";
    // Asked without an identifier, the status is `null` as long as there is no operation to
    // report.
    EXPECT_EQ(shown(t.call("orvel_backup_status")), "null") << "no operation was started";
    EXPECT_FALSE(exists(destination));

    // Another window is refused by the command itself, whatever the access table lets through.
    EXPECT_EQ(
        from_window(t.s.app(), "desktop-companion", "orvel_backup_status", shell::Json::object()),
        R"(error "invalid_caller")");
    // The counterpart of the call above: the same way in from the main window is answered, so it
    // was the window's name that caused the refusal.
    EXPECT_EQ(from_window(t.s.app(), "main", "orvel_backup_status", shell::Json::object()), "null");

    // Busy: a second backup while one runs, and a claim of a restore whose task still runs.
    auto running = runtime->start(Kind::Restore, orvel::generation(t.s.app()));
    ASSERT_TRUE(running.has_value()) << running.error();
    // Gives the claimed operation the binding of a restore at the current generation, so the calls
    // below find a restore to be measured against.
    runtime->with_operation([&](OperationSlot& slot) {
        slot.operation->durable.binding = binding_for(orvel::generation(t.s.app()));
    });
    t.panel->script(picked(destination));
    // The arguments are valid and the panel would give a free path, so the running operation is
    // what stands in the way.
    EXPECT_EQ(shown(t.call("orvel_backup_create", create_args)), R"(error "operation_busy")");
    EXPECT_EQ(shown(t.call("orvel_restore_apply", {{"operationId", running->operation_id},
                                                   {"cipherDigest", std::string(64, 'a')},
                                                   {"generation", orvel::generation(t.s.app())},
                                                   {"locale", "en"}})),
              R"(error "operation_busy")");
    runtime->terminal({});  // the task ends; the restore stays bound
    // The identifier is still known and nothing runs any more, so the generation, one too high, is
    // what decides.
    EXPECT_EQ(shown(t.call("orvel_restore_apply", {{"operationId", running->operation_id},
                                                   {"cipherDigest", std::string(64, 'a')},
                                                   {"generation", orvel::generation(t.s.app()) + 1},
                                                   {"locale", "en"}})),
              R"(error "generation_changed")");
    EXPECT_FALSE(exists(destination));
    // The owner was asked only where nothing refused earlier: one unlock, the two cancelled
    // prompts and the three claims that found no restore, a busy one and another generation.
    EXPECT_EQ(t.prompts->load(), 6);
}

TEST(BackupCommands, WhatHappensWhileThePanelIsOpenIsCheckedBeforeAnythingStarts) {
    Commands t;
    t.SetUp(true);
    if (::testing::Test::HasFatalFailure()) return;
    const std::string folder = t.s.site.home + "/Backups";
    make_dir(folder);
    const std::string existing = folder + "/Orvel-backup.age";
    write_file(existing, "an older backup");
    const Json create_args = {{"passphrase", "pass"}, {"confirmation", "pass"}};
    // Run as a `meanwhile`, this locks the app from the panel's thread while the first command is
    // still waiting for its path.
    const auto lock = [&] { ASSERT_TRUE(t.call("app_lock_lock").has_value()); };

    struct Case {
        std::string label;
        std::string command;
        // No value stands for a panel that drops its callback, which is different from one that
        // the user cancels.
        std::optional<plugins::DialogChoice> answer;
        std::function<void()> meanwhile;
        std::string expected;
    };
    // Where something changes while the panel is open, the chosen path is one that would otherwise
    // be accepted at that point: a free name to save to, an existing file to open. The expected
    // error can then come only from the check made after the panel.
    const std::vector<Case> cases = {
        {"cancelled save",
         "orvel_backup_create",
         plugins::DialogChoice{plugins::Cancelled{}},
         {},
         "null"},
        {"cancelled open",
         "orvel_restore_prepare",
         plugins::DialogChoice{plugins::Cancelled{}},
         {},
         "null"},
        {"the panel never answers",
         "orvel_backup_create",
         std::nullopt,
         {},
         R"(error "dialog_failed")"},
        {"not a local file",
         "orvel_restore_prepare",
         plugins::DialogChoice{plugins::NotLocalPath{"sftp://host/a.age"}},
         {},
         R"(error "dialog_failed")"},
        {"an existing destination",
         "orvel_backup_create",
         picked(existing),
         {},
         R"(error "destination_exists")"},
        {"the page went elsewhere", "orvel_backup_create", picked(folder + "/new.age"),
         [&] {
             // The call was made from the right page and passed its first check. The window then
             // moves to another address, so the origin has to be checked a second time before the
             // work starts.
             t.s.harness->page_load("main", shell::PageLoad::Phase::Finished,
                                    "https://example.com/");
         },
         R"(error "invalid_caller")"},
        {"the page went elsewhere (restore)", "orvel_restore_prepare", picked(existing),
         [&] {
             t.s.harness->page_load("main", shell::PageLoad::Phase::Finished,
                                    "https://example.com/");
         },
         R"(error "invalid_caller")"},
        {"the app locked meanwhile", "orvel_backup_create", picked(folder + "/new.age"), lock,
         R"(error "app_locked")"},
        {"the app locked meanwhile (restore)", "orvel_restore_prepare", picked(existing), lock,
         R"(error "app_locked")"},
    };
    for (const auto& c : cases) {
        // Undoes what the case before may have left: a foreign page or a locked app. The page
        // comes first because the unlock is itself a call made from it.
        t.s.harness->page_load("main", shell::PageLoad::Phase::Finished, kPage);
        if (t.s.app().state<app_lock::AppLockController>()->is_locked()) {
            ASSERT_TRUE(t.call("app_lock_unlock", {{"locale", "en"}}).has_value());
        }
        t.panel->script(c.answer, c.meanwhile);
        const Json args =
            c.command == "orvel_backup_create" ? create_args : Json{{"passphrase", "pass"}};
        EXPECT_EQ(shown(t.call(c.command, args)), c.expected) << c.label;
        // Waits for the panel's thread, so that nothing of this case still acts on the window when
        // the next one sets it up.
        t.panel->join();
    }
    // The last case left the app locked, and the status call below would be refused as
    // `app_locked`.
    ASSERT_TRUE(t.call("app_lock_unlock", {{"locale", "en"}}).has_value());
    // The file was chosen both as a destination and as an archive to open, and neither may change
    // it.
    EXPECT_EQ(read_file(existing), "an older backup");
    EXPECT_FALSE(exists(folder + "/new.age"));
    EXPECT_EQ(shown(t.call("orvel_backup_status")), "null") << "no operation was started";

    // The panel as the user sees it.
    t.panel->script(plugins::DialogChoice{plugins::Cancelled{}});
    ASSERT_EQ(shown(t.call("orvel_backup_create", create_args)), "null");
    auto save = t.panel->last();
    // The dialog and its filter are both optional, so they are checked before the fields are read.
    ASSERT_TRUE(save && save->filter);
    EXPECT_EQ(save->mode, plugins::FileDialog::Mode::SaveFile);
    EXPECT_EQ(save->proposed_name, "Orvel-backup.age");
    EXPECT_EQ(save->filter->name, "Orvel Backup");
    EXPECT_EQ(save->filter->extensions, std::vector<std::string>{"age"});
    t.panel->join();
    ASSERT_EQ(shown(t.call("orvel_restore_prepare", {{"passphrase", "pass"}})), "null");
    auto open = t.panel->last();
    ASSERT_TRUE(open && open->filter);
    EXPECT_EQ(open->mode, plugins::FileDialog::Mode::OpenFile);
    EXPECT_EQ(open->filter->name, "Orvel Backup");
}

// What operations left: the work folders in the caches and the restore trees beside the data.
std::vector<std::string> leftovers(const AppSite& s) {
    std::vector<std::string> out;
    // Everything in the work folder counts, listed with the prefix `work/`. The data's parent
    // folder also holds other things, so there an empty prefix lets through only names that begin
    // with `restore-`.
    for (const auto& [dir, prefix] :
         {std::pair{s.site.work_root, std::string("work/")}, {s.site.parent, std::string()}}) {
        // With an error code, a folder that cannot be opened gives an iterator already at its end,
        // so a missing work folder counts as empty instead of throwing.
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(dir, ignored)) {
            const std::string name = entry.path().filename().string();
            if (prefix.empty() && !name.starts_with("restore-")) continue;
            out.push_back(prefix + name);
        }
    }
    // Directory order is unspecified, and a test compares this list with a fixed one.
    std::sort(out.begin(), out.end());
    return out;
}

// An error, a `null` and an object that is no status all give a default Status, so a refused call
// shows up as an unexpected phase or an empty identifier in the caller's next check.
Status parsed(const Answer& answer) {
    if (!answer || !answer->is_object()) return {};
    auto status = Status::from_json(nlohmann::json::parse(answer->dump()));
    return status ? *status : Status{};
}

TEST(BackupCommands, ABackupMadeAndRestoredThroughTheCommandsBringsItsDataBack) {
    Commands t;
    t.SetUp();
    if (::testing::Test::HasFatalFailure()) return;
    // The user's documents live on another disk and are reached through a link.
    const std::string disk = t.s.site.home + "/disk2";
    make_dir(disk);
    make_dir(disk + "/Documents");
    // The archive is chosen through this link but expected back under its real path, so `chosen`
    // and `archive` name the same file in two ways.
    ASSERT_EQ(::symlink((disk + "/Documents").c_str(), (t.s.site.home + "/Documents").c_str()), 0);
    const std::string chosen = t.s.site.home + "/Documents/Orvel-backup.age";
    const std::string archive = disk + "/Documents/Orvel-backup.age";
    // The longest passphrase that is accepted: 1024 bytes pass here, while 1025 are refused in the
    // first test.
    const std::string passphrase(1024, 'k');
    // These travel inside the archive. The preview of the prepared restore must show the same
    // values further down.
    const Json preferences = {{"version", 1}, {"values", {{"qel.bookmarks.view-mode", "grid"}}}};

    // Opening the data section takes an inventory: its list of every file name does not stay.
    ASSERT_TRUE(t.call("orvel_backup_inventory").has_value());
    EXPECT_TRUE(eventually([&] { return leftovers(t.s).empty(); }))
        << ::testing::PrintToString(leftovers(t.s));

    // Backup.
    t.panel->script(picked(chosen));
    Status started = parsed(t.call("orvel_backup_create", {{"passphrase", passphrase},
                                                           {"confirmation", passphrase},
                                                           {"uiPreferences", preferences}}));
    ASSERT_FALSE(started.operation_id.empty());
    EXPECT_EQ(started.kind, Kind::Backup);
    // The call answers as soon as the operation is claimed, in its first phase; the rest of the
    // work is followed through the status.
    EXPECT_EQ(started.phase, Phase::Inventory);
    Status done = t.until(started.operation_id, Commands::ended);
    ASSERT_EQ(done.phase, Phase::Complete) << done.error_code.value_or("");
    ASSERT_TRUE(exists(archive));
    EXPECT_EQ(done.cipher_digest, sha256_hex(archive));
    // The record keeps the path behind the link and not the one that was chosen.
    EXPECT_EQ(t.s.runtime()->last_success()->path, archive);
    // The operation is finished but still known, so the refusal is about its phase and not about
    // an unknown identifier.
    EXPECT_EQ(shown(t.call("orvel_backup_cancel", {{"operationId", started.operation_id}})),
              R"(error "operation_not_cancellable")");
    // A task sweeps as it ends, a moment after the page may have seen it end.
    EXPECT_TRUE(eventually([&] { return leftovers(t.s).empty(); }))
        << ::testing::PrintToString(leftovers(t.s));

    // The user works on; then restores the archive, first changing their mind once.
    write_file(t.s.site.root + "/notes/a.md", "# a, changed after the backup");
    // This file is not in the archive. It has to disappear with a restore and come back with a
    // rollback, so it shows which of the two trees is in service.
    write_file(t.s.site.root + "/notes/later.md", "written after the backup");
    auto prepare = [&] {
        t.panel->script(picked(chosen));
        Status claimed = parsed(t.call("orvel_restore_prepare", {{"passphrase", passphrase}}));
        // EXPECT and not ASSERT, because the lambda returns a value and ASSERT works only in
        // functions that return nothing.
        EXPECT_EQ(claimed.kind, Kind::Restore);
        return t.until(claimed.operation_id, Commands::ended);
    };
    Status prepared = prepare();
    ASSERT_EQ(prepared.phase, Phase::Prepared) << prepared.error_code.value_or("");
    EXPECT_EQ(prepared.cipher_digest, sha256_hex(archive));
    EXPECT_EQ(prepared.preview["ui_preferences"], nlohmann::json::parse(preferences.dump()));
    Status cancelled =
        parsed(t.call("orvel_backup_cancel", {{"operationId", prepared.operation_id}}));
    // No task runs for a prepared restore, so the cancel's own answer already shows the end and
    // there is nothing to wait for.
    EXPECT_EQ(cancelled.phase, Phase::Cancelled);
    // The discarded copy of the data goes.
    EXPECT_TRUE(eventually([&] { return leftovers(t.s).empty(); }))
        << ::testing::PrintToString(leftovers(t.s));
    EXPECT_FALSE(exists(t.s.site.control_file("staged-" + cancelled.operation_id)));
    prepared = prepare();
    ASSERT_EQ(prepared.phase, Phase::Prepared) << prepared.error_code.value_or("");

    // Apply ends halted: the service stopped, the gate blocked.
    auto apply = [&](const Status& ready) {
        // The digest and the generation are taken from the status of the prepared restore, so the
        // call names exactly the archive and the state that were prepared.
        Json args = {{"operationId", ready.operation_id},
                     {"cipherDigest", *ready.cipher_digest},
                     {"generation", ready.generation},
                     {"locale", "de"}};
        const Answer applied = t.call("orvel_restore_apply", args);
        EXPECT_EQ(parsed(applied).phase, Phase::Applying) << shown(applied);
        // Once the data is being exchanged a cancel is refused; the way back is the rollback after
        // the halt.
        EXPECT_EQ(shown(t.call("orvel_backup_cancel", {{"operationId", ready.operation_id}})),
                  R"(error "operation_not_cancellable")");
        return t.until(ready.operation_id,
                       [](const Status& s) { return s.phase != Phase::Applying; });
    };
    // Resume or rollback: the status they answer, and the one they end in.
    auto step = [&](const std::string& command, const Status& ready) {
        const Json args = {{"operationId", ready.operation_id},
                           {"generation", ready.generation},
                           {"locale", "en"}};
        const Status claimed = parsed(t.call(command, args));
        // Waits for the claimed phase to change rather than for a named one, because a rollback is
        // claimed as Applying and a resume as Resuming. `ended` would not do: it does not count
        // RolledBack.
        const Status ended =
            t.until(ready.operation_id, [&](const Status& s) { return s.phase != claimed.phase; });
        return std::pair{claimed.phase, ended};
    };

    Status halted = apply(prepared);
    ASSERT_EQ(halted.phase, Phase::RecoveryHalt) << halted.error_code.value_or("");
    // The service stays down while the restored files are already in place, until the user resumes
    // or rolls back.
    EXPECT_TRUE(t.s.service_stopped());
    EXPECT_EQ(read_file(t.s.site.root + "/notes/a.md"), "# a");

    // The user returns to the data they had, then goes on with it.
    auto [rolling, rolled] = step("orvel_restore_rollback", halted);
    EXPECT_EQ(rolling, Phase::Applying);
    ASSERT_EQ(rolled.phase, Phase::RolledBack) << rolled.error_code.value_or("");
    EXPECT_EQ(read_file(t.s.site.root + "/notes/a.md"), "# a, changed after the backup");
    // A rollback also ends halted, so the previous data goes back into service only through a
    // resume of its own.
    auto [going_on, kept] = step("orvel_restore_resume", rolled);
    EXPECT_EQ(going_on, Phase::Resuming);
    ASSERT_EQ(kept.phase, Phase::Complete) << kept.error_code.value_or("");
    // The phase is Complete for either ending; the outcome in the result tells a kept restore from
    // one that was undone.
    EXPECT_EQ(kept.result["restore_outcome"], "rolled_back");
    EXPECT_TRUE(eventually([&] { return t.s.service_running(); }));
    EXPECT_TRUE(exists(t.s.site.root + "/notes/later.md"));
    // The restored tree that was set aside serves nothing once the previous data is in service.
    EXPECT_TRUE(eventually([&] { return leftovers(t.s).empty(); }))
        << ::testing::PrintToString(leftovers(t.s));

    // Restored for good this time.
    prepared = prepare();
    ASSERT_EQ(prepared.phase, Phase::Prepared) << prepared.error_code.value_or("");
    halted = apply(prepared);
    ASSERT_EQ(halted.phase, Phase::RecoveryHalt) << halted.error_code.value_or("");
    // Halted, the previous data stays beside the restored one for a rollback.
    EXPECT_EQ(leftovers(t.s),
              (std::vector<std::string>{"restore-" + halted.operation_id + ".previous",
                                        "work/" + halted.operation_id}));
    auto [resuming, restored] = step("orvel_restore_resume", halted);
    EXPECT_EQ(resuming, Phase::Resuming);
    ASSERT_EQ(restored.phase, Phase::Complete) << restored.error_code.value_or("");
    EXPECT_EQ(restored.result["restore_outcome"], "restored");
    EXPECT_TRUE(eventually([&] { return t.s.service_running(); }));
    EXPECT_EQ(read_file(t.s.site.root + "/notes/a.md"), "# a");
    // The file came back with the rollback, so its absence now shows that this second restore
    // stayed in force.
    EXPECT_FALSE(exists(t.s.site.root + "/notes/later.md"));
    EXPECT_EQ(read_file(t.s.site.root + "/memory.db"), "memory");
    EXPECT_TRUE(eventually([&] { return leftovers(t.s).empty(); }))
        << ::testing::PrintToString(leftovers(t.s));
    // The owner was asked once for each step that changes the data: two applies, a rollback and
    // two resumes.
    EXPECT_EQ(t.prompts->load(), 5);
}

// The page offers resume and rollback as soon as it reads a halted phase; the click that follows
// at once must be taken, not refused because the step that halted is still at work.
TEST(BackupCommands, AHaltedPhaseIsShownOnlyOnceItsNextStepCanBeClaimed) {
    Commands t;
    t.SetUp();
    if (::testing::Test::HasFatalFailure()) return;
    const std::string archive = t.s.site.home + "/Orvel-backup.age";
    t.panel->script(picked(archive));
    Status backup =
        parsed(t.call("orvel_backup_create", {{"passphrase", "pass"}, {"confirmation", "pass"}}));
    ASSERT_EQ(t.until(backup.operation_id, Commands::ended).phase, Phase::Complete);
    t.panel->script(picked(archive));
    Status claimed = parsed(t.call("orvel_restore_prepare", {{"passphrase", "pass"}}));
    const Status prepared = t.until(claimed.operation_id, Commands::ended);
    ASSERT_EQ(prepared.phase, Phase::Prepared) << prepared.error_code.value_or("");
    const std::string id = prepared.operation_id;
    // The folder that the runtime and the worker share for this operation. The marker files by
    // which the test holds and releases the worker lie in it.
    const std::string work = t.s.site.work_root + "/" + id;
    // Resume and rollback take these as they are; apply needs the archive's digest as well, which
    // is added to a copy.
    const Json step_args = {
        {"operationId", id}, {"generation", prepared.generation}, {"locale", "en"}};

    struct Step {
        std::string command;
        std::string last_worker_action;  // the step's last call to the backup worker
        Phase halted;                    // what the page then shows
        std::string next;                // the button the page offers for it
        Phase next_claimed;
    };
    // The rows form a chain: the `next` of the first row is the command of the second. The loop
    // relies on this, since it only clicks the following step and never starts a row by itself.
    const std::vector<Step> steps = {
        {"orvel_restore_apply", "recovery_check", Phase::RecoveryHalt, "orvel_restore_rollback",
         Phase::Applying},
        {"orvel_restore_rollback", "prepare_recovery", Phase::RolledBack, "orvel_restore_resume",
         Phase::Resuming},
    };
    // The first step is clicked here; each later one is the click of the step before.
    t.s.site.scenario("until-cancel,only=" + steps[0].last_worker_action);
    Json apply_args = step_args;
    apply_args["cipherDigest"] = *prepared.cipher_digest;
    ASSERT_EQ(parsed(t.call(steps[0].command, apply_args)).phase, Phase::Applying);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        SCOPED_TRACE(step.command);
        ASSERT_TRUE(eventually(
            [&] {
                // The content is compared as well as the file's existence, because the marker of
                // the step before may still be there. In the second round it must say
                // `prepare_recovery` and no longer `recovery_check`.
                return exists(work + "/worker-waiting") &&
                       read_file(work + "/worker-waiting") == step.last_worker_action;
            },
            60s))
            << "the worker's last call of the step was not reached";
        // Reads the status directly and not through `until`, which would wait for the task to end
        // and so hide a halt that is shown too early.
        auto status = [&] { return parsed(t.call("orvel_backup_status", {{"operationId", id}})); };
        EXPECT_EQ(phase_text(status().phase), "applying")
            << "the halt was shown while the step still ran";

        // The worker answers; the page clicks as soon as it sees the halt.
        t.s.site.scenario(
            i + 1 < steps.size() ? "until-cancel,only=" + steps[i + 1].last_worker_action : "");
        // Lets the waiting worker go on. The scenario for the next step is set before this,
        // because the click that starts that step follows as soon as the halt is seen.
        write_file(work + "/cancel", "");
        Status seen;
        ASSERT_TRUE(eventually(
            [&] {
                seen = status();
                return seen.phase != Phase::Applying;
            },
            60s));
        ASSERT_EQ(phase_text(seen.phase), phase_text(step.halted)) << seen.error_code.value_or("");
        // The file has to be gone before the next click, or the next step's worker would find it
        // and not wait.
        ASSERT_EQ(::unlink((work + "/cancel").c_str()), 0);
        // There is deliberately no pause between seeing the halt and this call. If the phase were
        // shown before the slot is free, the answer would be a refusal instead of the next claimed
        // phase.
        const Answer next = t.call(step.next, step_args);
        ASSERT_EQ(phase_text(parsed(next).phase), phase_text(step.next_claimed)) << shown(next);
    }
    // The scenario was cleared in the last round, so the resume runs through without being held.
    const Status done = t.until(id, [](const Status& s) { return s.phase != Phase::Resuming; });
    EXPECT_EQ(phase_text(done.phase), "complete") << done.error_code.value_or("");
}

// Lists the keys in the order the object stores them. Sorting here would defeat the tests that use
// it.
std::vector<std::string> keys_of(const shell::Json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
}

// What the worker wrote and what the runtime keeps on disk reach the page with their keys in the
// order they were written, also after the application started again.
TEST(BackupCommands, RecordsReachThePageInTheOrderTheyWereWritten) {
    Commands t;
    t.SetUp();
    if (::testing::Test::HasFatalFailure()) return;
    const auto inventory = t.call("orvel_backup_inventory");
    ASSERT_TRUE(inventory.has_value()) << shown(inventory);
    // The expected order is not alphabetical: `exclusions` stands after `scope`, where a sorting
    // container on the way would have moved it before `format_version`.
    EXPECT_EQ(
        keys_of((*inventory)["preview"]),
        (std::vector<std::string>{"app_version", "build_revision", "format_version", "scope",
                                  "exclusions", "reacquire_categories", "counts", "estimated_bytes",
                                  "vault_display", "available_work_bytes"}));

    // A restore to its end, then the next start.
    const std::string tree = t.s.site.home + "/backup-tree";
    make_dir(tree);
    write_file(tree + "/memory.db", "backed up");
    const std::string archive = t.s.site.home + "/orvel-backup.age";
    // The archive is made directly, with `kPassphrase`, so this test does not depend on the backup
    // command; the prepare below must give the same passphrase.
    ASSERT_TRUE(make_archive(tree, archive));
    t.panel->script(picked(archive));
    const Status claimed = parsed(t.call("orvel_restore_prepare", {{"passphrase", kPassphrase}}));
    const Status prepared = t.until(claimed.operation_id, Commands::ended);
    ASSERT_EQ(prepared.phase, Phase::Prepared) << prepared.error_code.value_or("");
    const Json step = {{"operationId", prepared.operation_id},
                       {"generation", prepared.generation},
                       {"locale", "en"}};
    Json apply = step;
    apply["cipherDigest"] = *prepared.cipher_digest;
    ASSERT_TRUE(t.call("orvel_restore_apply", apply).has_value());
    // `ended` fits both waits: the apply stops at RecoveryHalt and the resume at Complete.
    ASSERT_EQ(t.until(prepared.operation_id, Commands::ended).phase, Phase::RecoveryHalt);
    ASSERT_TRUE(t.call("orvel_restore_resume", step).has_value());
    ASSERT_EQ(t.until(prepared.operation_id, Commands::ended).phase, Phase::Complete);
    // Taken before the application quits, to be compared with what the next run reads back from
    // disk.
    const auto before = t.call("orvel_backup_status");
    ASSERT_TRUE(before.has_value());
    t.s.quit();
    ASSERT_TRUE(t.s.launch().has_value());

    const auto after = t.call("orvel_backup_status");
    ASSERT_TRUE(after.has_value()) << shown(after);
    // Here too the order tells: sorted, `completed_bytes` would stand before `completed_files`.
    EXPECT_EQ(keys_of((*after)["result"]),
              (std::vector<std::string>{"completed_at", "completed_files", "completed_bytes",
                                        "restore_outcome"}));
    EXPECT_EQ(keys_of((*after)["preview"]), keys_of((*before)["preview"]));
    // Comparing the text covers the values and the order at every depth, while the line above
    // gives a more readable failure when only the top keys differ.
    EXPECT_EQ((*after)["preview"].dump(), (*before)["preview"].dump());
}

TEST(BackupCommands, ACancelWhileTheWorkerRunsEndsTheBackupCancelledWithNothingPublished) {
    Commands t;
    t.SetUp();
    if (::testing::Test::HasFatalFailure()) return;
    t.s.site.scenario("until-cancel,only=inventory");  // the inventory waits for the cancel
    const std::string destination = t.s.site.home + "/Orvel-backup.age";
    t.panel->script(picked(destination));
    Status started =
        parsed(t.call("orvel_backup_create", {{"passphrase", "pass"}, {"confirmation", "pass"}}));
    ASSERT_FALSE(started.operation_id.empty());
    const Json id = {{"operationId", started.operation_id}};
    // Which phase this answer shows is left open, since the task still has to wind down; only the
    // identifier is checked, and the end is waited for below.
    Status answered = parsed(t.call("orvel_backup_cancel", id));
    EXPECT_EQ(answered.operation_id, started.operation_id);
    Status ended = t.until(started.operation_id, Commands::ended);
    EXPECT_EQ(ended.phase, Phase::Cancelled);
    EXPECT_EQ(ended.error_code, "cancelled");
    // The destination was chosen before the inventory began, yet no file may appear there when the
    // backup does not finish.
    EXPECT_FALSE(exists(destination));
    EXPECT_EQ(shown(t.call("orvel_backup_cancel", id)), R"(error "operation_not_cancellable")");
    // A cancelled backup must not leave the gate closed for the rest of the application.
    EXPECT_FALSE(t.s.runtime()->admission()->blocked());
}

TEST(BackupCommands, RevealShowsTheLastBackupInTheFileManagerAfterARestart) {
    Commands t;
    // No program of the machine may open a folder: only the file manager below can show it.
    const std::string nothing = t.s.site.home + "/no-handlers";
    make_dir(nothing);
    ::setenv("XDG_DATA_DIRS", nothing.c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", nothing.c_str(), 1);
    // The receipt a backup of an earlier run left, with its archive where it was published.
    const std::string archive = t.s.site.home + "/Backups/Orvel backup.age";
    make_dir(t.s.site.home + "/Backups");
    write_file(archive, "archive bytes");
    make_dir(t.s.site.parent);
    make_dir(t.s.site.control);
    // Written before `SetUp`, so that the receipt is already there when the application starts and
    // no backup has to be made in this run.
    write_file(t.s.site.control_file("backup-success.json"),
               receipt_text(std::string(64, 'c'), archive));
    const std::string id = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
    t.SetUp();
    if (::testing::Test::HasFatalFailure()) return;

    // The receipt is found, since the error is not `operation_not_found`; only the showing fails,
    // as nothing on the bus or in the empty folders can do it.
    EXPECT_EQ(shown(t.call("orvel_backup_reveal", {{"operationId", id}})),
              R"(error "finder_failed")")
        << "no file manager and no folder handler";
    EXPECT_EQ(shown(t.call("orvel_backup_reveal", {{"operationId", "another"}})),
              R"(error "operation_not_found")");

    // Created only now, because the call above needs a bus without a file manager.
    FakeFileManager files;
    ASSERT_TRUE(files.owned());
    EXPECT_EQ(shown(t.call("orvel_backup_reveal", {{"operationId", id}})), "null");
    // The path goes out as a file address, so the space in the name must arrive as `%20`.
    EXPECT_EQ(files.shown(),
              std::vector<std::string>{"file://" + t.s.site.home + "/Backups/Orvel%20backup.age"});
    EXPECT_EQ(read_file(archive), "archive bytes");
}

}  // namespace
}  // namespace orvel::backup_runtime::testing
