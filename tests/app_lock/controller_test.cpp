/*
 * Drives the lock controller directly, with a scripted platform in place of the real prompt and
 * store, and then checks the storage text and locale rules on their own. A table runs one command
 * per fresh controller and compares the answer, the number of prompts and the resulting lock
 * state. The later tests cover what a single command cannot show: repeated calls, recovery from a
 * storage error, and commands that arrive while a prompt is open. Those replace the authenticate
 * callback and reach the controller through a pointer that must be set before the first prompt.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "orvel/app_lock/app_lock.hpp"

namespace {

using namespace orvel::app_lock;

// Scripted answers and call records behind the platform callbacks. The callbacks hold `this`, so a
// Fake has to stay in place and outlive the controller built from it.
struct Fake {
    // A default `Done` is success, so a test that sets nothing has an owner who confirms and a
    // store that accepts.
    Done auth = {};
    Done save = {};
    // Returned by each later read of the store. It is looked up at call time, so a test can change
    // it between two commands to make the store recover.
    Loaded reload = AppLockSettings{};
    int prompts = 0;
    std::vector<std::string> locales;
    // Holds only the settings whose save succeeded; a refused save leaves no entry.
    std::vector<AppLockSettings> saved;
    // Counts reads made through the callback. The settings handed to the constructor are not among
    // them.
    int loads = 0;

    Platform platform() {
        Platform p;
        p.authenticate = [this](std::string_view locale) {
            ++prompts;
            locales.emplace_back(locale);
            return auth;
        };
        p.save_settings = [this](const AppLockSettings& s) {
            if (save) saved.push_back(s);
            return save;
        };
        p.load_settings = [this] {
            ++loads;
            return reload;
        };
        return p;
    }
};

// The fields are version, enabled and auto-lock minutes. The two settings differ in their minutes
// as well, so an answer built from the wrong one shows.
const AppLockSettings off{1, false, 5};
const AppLockSettings on{1, true, 15};
// Returns a bare `unexpected`, which converts to `Loaded` as well as to `Done`, so the same helper
// fills the start, auth and save columns.
const std::unexpected<std::string> fail(std::string code) {
    return std::unexpected(std::move(code));
}

enum class Op { status, lock, unlock, configure, require, restore };

// One row of the table: the starting state, the scripted platform, one command with its arguments,
// and what must hold afterwards. Arguments that a command does not take are filled with false, 0
// or empty text.
struct Case {
    std::string name;
    // Settings with the lock enabled start locked, and so does an error; only readable settings
    // with the lock off start open.
    Loaded start;
    bool supported;
    Done auth;
    Done save;
    Op op;
    std::string window;
    bool enabled;  // configure
    int minutes;   // configure
    std::string locale;
    // Expected
    std::string error;  // empty: success
    // Compared only for a successful status, lock, unlock or configure. In other rows it is left
    // empty and has no meaning.
    AppLockStatus answer;
    // Exact number of owner prompts. Zero in a failing row proves that the command was refused
    // before the owner was bothered.
    int prompts;
    // Checked in every row, failures included, since a refused command must not move the lock.
    bool locked_after;
};

TEST(AppLockController, CommandRules) {
    const Done ok = {};
    // Configure asks the owner for switching off as well as on, and a success leaves the lock
    // open: the owner has just confirmed. If the save fails after the prompt, the old state
    // stands, so a locked start remains locked. Restore asks even when the lock is off, yet a
    // closed lock refuses it without asking.
    const std::vector<Case> cases = {
        {"status of defaults",
         off,
         true,
         ok,
         ok,
         Op::status,
         "main",
         false,
         0,
         "",
         "",
         {true, false, false, 5},
         0,
         false},
        {"status from companion",
         on,
         true,
         ok,
         ok,
         Op::status,
         "desktop-companion",
         false,
         0,
         "",
         "",
         {true, true, true, 15},
         0,
         true},
        {"status from other window",
         on,
         true,
         ok,
         ok,
         Op::status,
         "settings",
         false,
         0,
         "",
         "app_lock_invalid_caller",
         {},
         0,
         true},
        {"lock while off changes nothing",
         off,
         true,
         ok,
         ok,
         Op::lock,
         "main",
         false,
         0,
         "",
         "",
         {true, false, false, 5},
         0,
         false},
        {"lock from companion",
         on,
         true,
         ok,
         ok,
         Op::lock,
         "desktop-companion",
         false,
         0,
         "",
         "app_lock_invalid_caller",
         {},
         0,
         true},
        {"lock with invalid storage",
         fail("app_lock_storage_invalid"),
         true,
         ok,
         ok,
         Op::lock,
         "main",
         false,
         0,
         "",
         "app_lock_storage_invalid",
         {},
         0,
         true},
        {"unlock",
         on,
         true,
         ok,
         ok,
         Op::unlock,
         "main",
         false,
         0,
         "de",
         "",
         {true, true, false, 15},
         1,
         false},
        {"unlock cancelled keeps the lock",
         on,
         true,
         fail("app_lock_cancelled"),
         ok,
         Op::unlock,
         "main",
         false,
         0,
         "en",
         "app_lock_cancelled",
         {},
         1,
         true},
        {"unlock while off",
         off,
         true,
         ok,
         ok,
         Op::unlock,
         "main",
         false,
         0,
         "en",
         "app_lock_not_enabled",
         {},
         0,
         false},
        {"unlock bad locale",
         on,
         true,
         ok,
         ok,
         Op::unlock,
         "main",
         false,
         0,
         "fr",
         "app_lock_invalid_locale",
         {},
         0,
         true},
        {"unlock unsupported",
         on,
         false,
         ok,
         ok,
         Op::unlock,
         "main",
         false,
         0,
         "en",
         "app_lock_unavailable",
         {},
         0,
         true},
        {"unlock from companion",
         on,
         true,
         ok,
         ok,
         Op::unlock,
         "desktop-companion",
         false,
         0,
         "en",
         "app_lock_invalid_caller",
         {},
         0,
         true},
        {"configure on",
         off,
         true,
         ok,
         ok,
         Op::configure,
         "main",
         true,
         1,
         "en",
         "",
         {true, true, false, 1},
         1,
         false},
        {"configure off also asks",
         on,
         true,
         ok,
         ok,
         Op::configure,
         "main",
         false,
         0,
         "de",
         "",
         {true, false, false, 0},
         1,
         false},
        {"configure ten minutes before any prompt",
         off,
         true,
         ok,
         ok,
         Op::configure,
         "main",
         true,
         10,
         "en",
         "app_lock_invalid_timeout",
         {},
         0,
         false},
        {"configure cancelled",
         off,
         true,
         fail("app_lock_cancelled"),
         ok,
         Op::configure,
         "main",
         true,
         5,
         "en",
         "app_lock_cancelled",
         {},
         1,
         false},
        {"configure save fails",
         on,
         true,
         ok,
         fail("app_lock_storage_unavailable"),
         Op::configure,
         "main",
         false,
         5,
         "en",
         "app_lock_storage_unavailable",
         {},
         1,
         true},
        {"configure unsupported",
         off,
         false,
         ok,
         ok,
         Op::configure,
         "main",
         true,
         5,
         "en",
         "app_lock_unavailable",
         {},
         0,
         false},
        {"configure with pending storage error",
         fail("app_lock_storage_unavailable"),
         true,
         ok,
         ok,
         Op::configure,
         "main",
         true,
         5,
         "en",
         "app_lock_storage_unavailable",
         {},
         0,
         true},
        {"require while locked",
         on,
         true,
         ok,
         ok,
         Op::require,
         "",
         false,
         0,
         "",
         "app_locked",
         {},
         0,
         true},
        {"require with invalid storage",
         fail("app_lock_storage_invalid"),
         true,
         ok,
         ok,
         Op::require,
         "",
         false,
         0,
         "",
         "app_lock_storage_invalid",
         {},
         0,
         true},
        {"require while open", off, true, ok, ok, Op::require, "", false, 0, "", "", {}, 0, false},
        {"restore asks even while off",
         off,
         true,
         ok,
         ok,
         Op::restore,
         "",
         false,
         0,
         "en",
         "",
         {},
         1,
         false},
        {"restore refused while locked",
         on,
         true,
         ok,
         ok,
         Op::restore,
         "",
         false,
         0,
         "en",
         "app_locked",
         {},
         0,
         true},
        {"restore bad locale",
         off,
         true,
         ok,
         ok,
         Op::restore,
         "",
         false,
         0,
         "it",
         "app_lock_invalid_locale",
         {},
         0,
         false},
        {"restore cancelled",
         off,
         true,
         fail("app_lock_cancelled"),
         ok,
         Op::restore,
         "",
         false,
         0,
         "en",
         "app_lock_cancelled",
         {},
         1,
         false},
        {"restore unsupported",
         off,
         false,
         ok,
         ok,
         Op::restore,
         "",
         false,
         0,
         "en",
         "app_lock_unavailable",
         {},
         0,
         false},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message, as the assertions below are shared by the whole
        // table.
        SCOPED_TRACE(c.name);
        Fake fake;
        fake.auth = c.auth;
        fake.save = c.save;
        // A reread of the store gives what the start gave, so a row that begins with a storage
        // error cannot recover from it midway.
        fake.reload = c.start;
        // Built anew for each row, so neither the lock state nor the counters carry over.
        AppLockController controller(c.supported, c.start, fake.platform());
        // Commands return one of two types. Both results begin as success, and the one the command
        // does not use stays that way, which lets the error check below look at both.
        std::expected<AppLockStatus, std::string> answer = AppLockStatus{};
        Done done = {};
        switch (c.op) {
            case Op::status:
                answer = controller.status(c.window);
                break;
            case Op::lock:
                answer = controller.lock(nullptr, c.window);
                break;
            case Op::unlock:
                answer = controller.unlock(nullptr, c.window, c.locale);
                break;
            case Op::configure:
                answer = controller.configure(nullptr, c.window, c.enabled, c.minutes, c.locale);
                break;
            case Op::require:
                done = controller.require_unlocked();
                break;
            case Op::restore:
                done = controller.authenticate_for_restore(c.locale);
                break;
        }
        // Success becomes empty text, matching the table's convention for `error`. At most one of
        // the two results can hold an error.
        const std::string got_error = !answer ? answer.error() : (!done ? done.error() : "");
        EXPECT_EQ(got_error, c.error);
        if (c.error.empty() && (c.op != Op::require && c.op != Op::restore)) {
            ASSERT_TRUE(answer.has_value());
            // Compares the text the page would get, so names and order of the fields count too.
            // {true, true, false, 15} reads as supported, enabled, not locked, 15 minutes.
            EXPECT_EQ(answer->to_json().dump(), c.answer.to_json().dump());
        }
        EXPECT_EQ(fake.prompts, c.prompts);
        EXPECT_EQ(controller.is_locked(), c.locked_after);
        // A successful configure writes exactly once, with version 1 and the requested values. For
        // "configure on" that is {1, true, 1}.
        if (c.op == Op::configure && c.error.empty()) {
            ASSERT_EQ(fake.saved.size(), 1u);
            EXPECT_EQ(fake.saved[0], (AppLockSettings{1, c.enabled, c.minutes}));
        }
    }
}

TEST(AppLockController, LockThenUnlockRoundTrip) {
    Fake fake;
    AppLockController controller(true, AppLockSettings{1, true, 5}, fake.platform());
    // The enabled lock starts closed, so this first unlock uses the one prompt that is counted
    // below.
    ASSERT_TRUE(controller.unlock(nullptr, "main", "en").has_value());
    // Unlocking an open lock answers without a prompt.
    auto again = controller.unlock(nullptr, "main", "en");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(fake.prompts, 1);
    // Locking needs no owner: the prompt count matters only on the way to open.
    auto locked = controller.lock(nullptr, "main");
    ASSERT_TRUE(locked.has_value());
    EXPECT_TRUE(locked->locked);
    // The gate other features ask must agree with the status just returned.
    EXPECT_EQ(controller.require_unlocked().error(), "app_locked");
}

TEST(AppLockController, StatusRetriesTheStoreWhileAnErrorIsPending) {
    Fake fake;
    // The store fails at the start and on the first reread, so the error stays pending.
    fake.reload = std::unexpected(std::string("app_lock_storage_unavailable"));
    AppLockController controller(true, fake.reload, fake.platform());
    EXPECT_EQ(controller.status("main").error(), "app_lock_storage_unavailable");
    // One status call, one read: the constructor worked from the value it was given.
    EXPECT_EQ(fake.loads, 1);
    // Readable again and switched off: open.
    fake.reload = AppLockSettings{1, false, 1};
    // This second read clears the error and takes over the stored settings, including the
    // one-minute timeout seen in the answer.
    auto open = controller.status("main");
    ASSERT_TRUE(open.has_value());
    EXPECT_EQ(open->to_json().dump(),
              R"({"supported":true,"enabled":false,"locked":false,"autoLockMinutes":1})");
    EXPECT_TRUE(controller.require_unlocked().has_value());
    // No error pending: no further reads.
    (void)controller.status("main");
    // Still two after three status calls, because the last one had no error to retry.
    EXPECT_EQ(fake.loads, 2);

    // Readable again and switched on: locked.
    Fake other;
    other.reload = std::unexpected(std::string("app_lock_storage_invalid"));
    AppLockController second(true, other.reload, other.platform());
    // Changed after construction: the controller still carries the error, while its next read
    // finds the enabled setting.
    other.reload = AppLockSettings{1, true, 5};
    auto locked = second.status("main");
    ASSERT_TRUE(locked.has_value());
    // Recovery of the store is no proof of the owner, so an enabled lock comes back closed.
    EXPECT_TRUE(locked->locked);
}

TEST(AppLockController, ARestoreThatLocksDuringThePromptIsRefused) {
    Fake fake;
    // The callback is written before the controller exists, so it goes through this pointer, which
    // is filled in ahead of the first command.
    AppLockController* self = nullptr;
    bool lock_during_prompt = false;
    // Only `authenticate` is replaced. The prompts therefore bypass the counters of `fake`.
    Platform p = fake.platform();
    p.authenticate = [&](std::string_view) -> Done {
        // The state is free during this prompt: the main window can lock meanwhile.
        if (lock_during_prompt) {
            EXPECT_TRUE(self->lock(nullptr, "main").has_value());
        }
        return {};
    };
    AppLockController controller(true, AppLockSettings{1, true, 5}, p);
    self = &controller;
    // The flag is still false, so this prompt just opens the lock, which a restore requires.
    ASSERT_TRUE(controller.unlock(nullptr, "main", "en").has_value());
    // The same call succeeds when nothing locks meanwhile, so the refusal below can only come from
    // the lock taken during the prompt.
    EXPECT_TRUE(controller.authenticate_for_restore("en").has_value());
    lock_during_prompt = true;
    // The owner did confirm, but the lock is looked at again after the prompt, and a lock closed
    // in between wins.
    EXPECT_EQ(controller.authenticate_for_restore("en").error(), "app_locked");
}

// The callback runs inside `unlock`, on the thread that called it. A command waiting there for the
// prompt to finish would wait for itself, so it has to be answered or refused at once.
TEST(AppLockController, ACommandReachingThePromptsThreadIsRefusedNotDeadlocked) {
    Fake fake;
    AppLockController* self = nullptr;
    // The nested results are stored and checked after the unlock. They begin as success, so the
    // expected refusals must really have been returned.
    std::expected<AppLockStatus, std::string> nested_status = AppLockStatus{};
    std::expected<AppLockStatus, std::string> nested_lock = AppLockStatus{};
    Done nested_require = {};
    Platform p = fake.platform();
    p.authenticate = [&](std::string_view) -> Done {
        nested_status = self->status("desktop-companion");
        nested_lock = self->lock(nullptr, "main");
        nested_require = self->require_unlocked();
        return {};
    };
    AppLockController controller(true, AppLockSettings{1, true, 5}, p);
    self = &controller;
    auto unlocked = controller.unlock(nullptr, "main", "en");
    // The refused nested commands do not disturb the unlock around them.
    ASSERT_TRUE(unlocked.has_value());
    EXPECT_FALSE(unlocked->locked);
    // The status read answers the state from before the prompt.
    ASSERT_TRUE(nested_status.has_value());
    EXPECT_TRUE(nested_status->locked);
    // The code is app_lock_unavailable and not app_locked: the command could not be decided now,
    // which says nothing about the lock's state.
    EXPECT_EQ(nested_lock.error(), "app_lock_unavailable");
    EXPECT_EQ(nested_require.error(), "app_lock_unavailable");
}

// Counterpart of the nested case: a request from another thread can wait for the owner, since the
// prompt's thread remains free to finish.
TEST(AppLockController, ABackupTaskAskingDuringAnUnlockPromptWaitsForItsAnswer) {
    Fake fake;
    AppLockController* self = nullptr;
    // Atomic because the prompt's thread reads it while the task may be writing it.
    std::atomic<bool> answered{false};
    // Starts as an error, so the success checked at the end has to come from the task's own call.
    Done seen = std::unexpected(std::string("not asked"));
    std::thread task;
    Platform p = fake.platform();
    p.authenticate = [&](std::string_view) -> Done {
        task = std::thread([&] {
            seen = self->require_unlocked();
            answered = true;
        });
        // The lock is still closed here. A task that did not wait would get app_locked and set
        // `answered` within these 50 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(answered.load()) << "the task did not wait for the prompt";
        return {};
    };
    AppLockController controller(true, AppLockSettings{1, true, 5}, p);
    self = &controller;
    ASSERT_TRUE(controller.unlock(nullptr, "main", "en").has_value());
    // Joining comes before `seen` is read: it is a plain variable, and the join makes the task's
    // write visible.
    task.join();
    // It saw the state after the owner's answer: open.
    EXPECT_TRUE(seen.has_value());
}

TEST(AppLockStorage, SettingsJson) {
    // The exact text matters, field order included, since it is what gets stored.
    EXPECT_EQ(settings_to_storage({1, true, 15}),
              R"({"version":1,"enabled":true,"autoLockMinutes":15})");
    struct Row {
        std::string text;
        bool valid;
    };
    // Reading accepts the keys in another order, but it needs version 1, all three keys, a boolean
    // and a permitted timeout. Zero and 5 pass; 10 and -1 do not.
    const Row rows[] = {
        {R"({"version":1,"enabled":false,"autoLockMinutes":0})", true},
        {R"({"autoLockMinutes":5,"enabled":true,"version":1})", true},
        {R"({"version":2,"enabled":false,"autoLockMinutes":5})", false},
        {R"({"version":1,"enabled":false,"autoLockMinutes":10})", false},
        {R"({"version":1,"enabled":"yes","autoLockMinutes":5})", false},
        {R"({"version":1,"enabled":true})", false},
        {R"({"version":1,"enabled":true,"autoLockMinutes":-1})", false},
        {R"([1,true,5])", false},
        // A key given twice or a byte-order mark: the stored value is not the one this program
        // wrote.
        {R"({"version":1,"enabled":true,"enabled":false,"autoLockMinutes":5})", false},
        {"\xEF\xBB\xBF"
         R"({"version":1,"enabled":false,"autoLockMinutes":5})",
         false},
        {"not json", false},
        {"", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        auto parsed = settings_from_storage(r.text);
        EXPECT_EQ(parsed.has_value(), r.valid);
        if (!r.valid) {
            // Every malformed text gives the same code, whatever is wrong with it, and never falls
            // back to the defaults.
            EXPECT_EQ(parsed.error(), "app_lock_storage_invalid");
        }
    }
    EXPECT_EQ(reason_text("de").value(), "geschützte Inhalte in dieser App öffnen");
    EXPECT_EQ(reason_text("en").value(), "open protected content in this app");
    // Locales match exactly: no case folding for "DE", no cutting "en-US" down to "en", and no
    // default for empty text. Both functions refuse with the same code.
    for (const char* bad : {"DE", "en-US", "", "fr"}) {
        EXPECT_EQ(validated_locale(bad).error(), "app_lock_invalid_locale");
        EXPECT_EQ(reason_text(bad).error(), "app_lock_invalid_locale");
    }
}

}  // namespace
