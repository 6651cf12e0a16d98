/*
 * Drives the command dispatcher through a fake environment and checks the command table, argument
 * binding, state lookup and the shape of answers. Most tests wire echoing operations into the
 * dispatcher, send one payload through a helper, and compare the answer with the expected echo or
 * error text. The helper drains the fake's task queue before it returns, so immediate and task
 * commands look alike to the caller. A test that must see the gap between dispatch and answer
 * calls the dispatcher itself. Tests withhold a state by shrinking the fake's set of registered
 * states.
 */
#include <gtest/gtest.h>

#include <set>

#include "orvel/command_dispatcher/command_dispatcher.hpp"

namespace cd = orvel::command_dispatcher;
using nlohmann::json;

namespace {

// Stands in for the host: state lookups are answered from a set the test can edit, and spawned
// tasks wait in a queue until the test runs them. Nothing here starts a thread, so the order of
// events is fixed.
class FakeEnvironment : public cd::Environment {
public:
    // Starts with these states present so that binding tests fail only on arguments; the
    // missing-state test replaces the set with a smaller one.
    std::set<cd::StateType> registered{
        cd::StateType::AppLockController,      cd::StateType::DesktopCompanionController,
        cd::StateType::PresenceTurnController, cd::StateType::SidecarState,
        cd::StateType::CompanionImportState,   cd::StateType::CaptureRuntime,
        cd::StateType::OrvelTrayMenu};
    std::vector<std::move_only_function<void()>> tasks;

    bool has_state(cd::StateType type) const override { return registered.contains(type); }
    // Only stores the task. A test can therefore look at the moment after dispatch and before the
    // work has run.
    void spawn_task(std::move_only_function<void()> task) override {
        tasks.push_back(std::move(task));
    }
    void run_tasks() {
        // The queue is moved aside before the loop, so a task that spawns another appends to the
        // emptied member instead of growing the vector being iterated. Such a new task waits for
        // the next call.
        auto pending = std::move(tasks);
        tasks.clear();
        for (auto& t : pending) t();
    }
};

// An operation that records what it was given and echoes the bound arguments back.
struct Recorder {
    int runs = 0;
    json last;
};

// Wires the same handler to every command in the table, so a test can send any known name without
// its own operation. The handlers hold the recorder by reference, which means it must outlive the
// returned operations.
cd::Operations echo_all(Recorder& recorder) {
    cd::Operations ops;
    for (const auto& command : cd::command_table()) {
        ops.wire(command.name, [&recorder](const cd::Invocation& inv) -> cd::Outcome {
            // Counted on entry, so a count of zero proves that the dispatcher refused the call
            // before reaching the operation.
            ++recorder.runs;
            json echo = json::object();
            for (const auto& arg : inv.command.arguments) {
                // Arguments from other sources, such as registered states, have no JSON value to
                // echo and are left out of the answer.
                if (arg.source != cd::ArgSource::json) continue;
                std::string key(arg.key);
                switch (arg.kind) {
                    case cd::ArgKind::text:
                        echo[key] = inv.args.text(key);
                        break;
                    case cd::ArgKind::boolean:
                        echo[key] = inv.args.boolean(key);
                        break;
                    case cd::ArgKind::u8:
                    case cd::ArgKind::u32:
                    case cd::ArgKind::u64:
                        // All three integer widths are read through one accessor. It has to carry
                        // the full 64-bit range, since one case expects 18446744073709551615 to
                        // come back unchanged.
                        echo[key] = inv.args.number(key);
                        break;
                    case cd::ArgKind::optional_text: {
                        auto v = inv.args.optional_text(key);
                        // An absent optional becomes the marker text rather than JSON null, so the
                        // expected echo shows plainly that the binder produced no value. An absent
                        // key and an explicit null both end up here.
                        echo[key] = v ? json(*v) : json("<none>");
                        break;
                    }
                    case cd::ArgKind::optional_json: {
                        auto v = inv.args.optional_json(key);
                        echo[key] = v ? *v : json("<none>");
                        break;
                    }
                    case cd::ArgKind::tray_labels:
                        // Echoes a single label only. The other six are checked for presence and
                        // type by the binder, but their bound values do not appear in the echo.
                        echo[key] = inv.args.tray_labels(key).quit;
                        break;
                    case cd::ArgKind::optional_settings_target: {
                        auto t = inv.args.settings_target(key);
                        // Shows the section and connection id but not the models tab, so an
                        // expected echo for a target must list just those two keys.
                        echo[key] =
                            !t ? json("<none>")
                               : json{{"section", t->section},
                                      {"connectionId", t->connection_id ? json(*t->connection_id)
                                                                        : json("<none>")}};
                        break;
                    }
                }
            }
            recorder.last = echo;
            return echo;
        });
    }
    return ops;
}

// Wraps a stack object in a shared pointer whose deleter does nothing, because the dispatcher
// takes shared ownership while the test keeps the real one. The environment must outlive every
// copy of the pointer, including any held by a queued task.
std::shared_ptr<cd::Environment> unowned(FakeEnvironment& env) {
    return std::shared_ptr<cd::Environment>(&env, [](cd::Environment*) {});
}

// Keeps two outcomes apart: whether the dispatcher accepted the name, and what it answered. An
// unknown name gives false and no answer, while a bad argument gives true and an answer that is
// not ok.
struct Result {
    bool handled = false;
    std::optional<cd::Answer> answer;
};

// Sends one call from a fixed caller and returns what happened, with queued tasks already run.
// Tests that need to see a task still waiting cannot use it.
Result call(const std::string& name, cd::Payload payload, const cd::Operations& ops,
            FakeEnvironment& env) {
    Result result;
    // The callback writes into the local result by reference, so it has to fire before this
    // function returns.
    cd::Call c{name, std::move(payload), {"main", "main", "orvel://app/"}, [&result](cd::Answer a) {
                   result.answer = std::move(a);
               }};
    result.handled = cd::command_dispatcher(c, ops, unowned(env));
    // Runs the operation of a task command now, while the result captured by the callback still
    // exists. Without this step such commands would come back handled but unanswered.
    env.run_tasks();
    return result;
}

// Builds a complete set of seven tray labels and then bends it. Changes may overwrite a key or add
// one: passing `eighth` gives eight keys, while dropping `quit` gives six.
json labels(std::initializer_list<std::pair<const std::string, json>> changes = {},
            std::optional<std::string> drop = std::nullopt) {
    json l = {{"show", "a"},
              {"recordStart", "b"},
              {"recordStop", "c"},
              {"desktopModeOff", "d"},
              {"desktopModeWhenHidden", "e"},
              {"desktopModeAlways", "f"},
              {"quit", "g"}};
    for (const auto& [k, v] : changes) l[k] = v;
    // Dropping comes last, so a key that is both changed and dropped ends up absent.
    if (drop) l.erase(*drop);
    return l;
}

}  // namespace

TEST(CommandTable, HoldsTheFortySixCommandsWithFourteenTasksAndEightUlkoCommands) {
    auto table = cd::command_table();
    ASSERT_EQ(table.size(), 46u);
    std::set<std::string_view> names, tasks;
    int ulko = 0;
    for (const auto& c : table) {
        names.insert(c.name);
        if (c.mode == cd::Mode::task) tasks.insert(c.name);
        bool is_ulko = c.name.starts_with("orvel_ulko_");
        // Compares two booleans, so it fails both for an Ulko command with the plain error style
        // and for any other command with the Ulko style.
        EXPECT_EQ(c.errors == cd::ErrorStyle::ulko_error, is_ulko) << c.name;
        ulko += is_ulko;
    }
    // The set discards repeats, so 46 distinct names in a table of 46 rows proves that no name
    // occurs twice.
    EXPECT_EQ(names.size(), 46u);
    EXPECT_EQ(ulko, 8);
    // Compares whole sets, so the test fails when a command gains task mode as well as when one
    // loses it. Four of the eight Ulko commands are expected here; the others must not be in task
    // mode.
    EXPECT_EQ(tasks,
              (std::set<std::string_view>{
                  "orvel_restart_sidecar", "orvel_pick_vault", "orvel_pick_companion",
                  "orvel_pick_memory_import", "orvel_confirm_companion_import",
                  "orvel_damaged_companions", "orvel_remove_damaged_companion", "orvel_ulko_status",
                  "orvel_ulko_prepare_model", "orvel_ulko_accept_consent", "orvel_ulko_start",
                  "orvel_backup_inventory", "orvel_backup_create", "orvel_restore_prepare"}));
}

TEST(Dispatcher, NamesAreMatchedExactly) {
    FakeEnvironment env;
    Recorder rec;
    // With every table command wired, a refusal below can only come from the name itself and not
    // from a missing operation.
    auto ops = echo_all(rec);
    // Covers wrong case, a trailing space, the empty name, a foreign name and a name one letter
    // short, so trimming, case folding or prefix matching would each be caught.
    for (std::string name : {"App_lock_status", "app_lock_status ", "APP_LOCK_STATUS", "",
                             "plugin.open", "app_lock_statu"}) {
        auto r = call(name, json::object(), ops, env);
        EXPECT_FALSE(r.handled) << name;
        EXPECT_FALSE(r.answer) << name;
    }
    EXPECT_EQ(rec.runs, 0);
    // The control case: the same setup accepts the exact spelling, so the refusals above are not
    // caused by the fixture.
    EXPECT_TRUE(call("app_lock_status", json::object(), ops, env).handled);
}

TEST(Dispatcher, UnwiredCommandIsNotHandledSoTheShellAnswersNotFound) {
    FakeEnvironment env;
    // The command is in the table but has no operation. The dispatcher must then decline without
    // calling back, even though the payload is incomplete in no required key.
    cd::Operations none;
    auto r =
        call("orvel_backup_create", json{{"passphrase", "x"}, {"confirmation", "x"}}, none, env);
    EXPECT_FALSE(r.handled);
    EXPECT_FALSE(r.answer);
    EXPECT_TRUE(env.tasks.empty());
    EXPECT_NE(cd::not_found_error("orvel_backup_create").find("orvel_backup_create"),
              std::string::npos);
}

TEST(Operations, RefusesToWireANameOutsideTheTable) {
    cd::Operations ops;
    // Differs from a real name only in one capital letter. The refusal is reported through the
    // return value, so a misspelt name shows up when wiring rather than at the first call.
    EXPECT_FALSE(ops.wire("app_lock_Status", [](const cd::Invocation&) { return cd::Outcome{}; }));
    EXPECT_TRUE(ops.wire("app_lock_status", [](const cd::Invocation&) { return cd::Outcome{}; }));
}

// The binder's cases: what binds, and what fails naming which key.
TEST(Binder, BindsOrFailsNamingTheFirstFaultyArgument) {
    // Separates the failures by wording: `missing` is a key that is not there, `invalid` is a key
    // whose value has the wrong type, range or fields, and `raw` is a byte payload where JSON was
    // needed.
    enum Expect { binds, missing, invalid, raw, no_state };
    struct Case {
        const char* what;
        std::string command;
        cd::Payload payload;
        Expect expect;
        std::string named;  // key or field that the error must name; or the echoed value
        // Null means the echo is not compared. It cannot clash with a real expectation because the
        // echoing handler always answers with an object.
        json echo_check = nullptr;
    };
    // Ranges are probed at their edges: u32 accepts 4294967295 and refuses 4294967296, and u8
    // refuses 300 and -1. Whole numbers are judged by how JSON stores them, so 5.0 and 1e3 are
    // refused as floating point. Those cases and the u64 maximum use parsed text to fix the stored
    // number type. In nested braces, pairs that start with a string become an object, while `{1,
    // "two"}` becomes an array.
    const std::vector<Case> cases = {
        {"an unnamed key is ignored", "app_lock_status", json{{"extra", 1}}, binds, ""},
        {"optional operationId absent", "orvel_backup_status", json::object(), binds, "",
         json{{"operationId", "<none>"}}},
        {"optional operationId null", "orvel_backup_status", json{{"operationId", nullptr}}, binds,
         "", json{{"operationId", "<none>"}}},
        {"operationId as number", "orvel_backup_status", json{{"operationId", 5}}, invalid,
         "operationId"},
        {"u8 300", "app_lock_configure",
         json{{"enabled", true}, {"autoLockMinutes", 300}, {"locale", "de"}}, invalid,
         "autoLockMinutes"},
        {"u8 -1", "app_lock_configure",
         json{{"enabled", true}, {"autoLockMinutes", -1}, {"locale", "de"}}, invalid,
         "autoLockMinutes"},
        {"u8 1.5", "app_lock_configure",
         json{{"enabled", true}, {"autoLockMinutes", 1.5}, {"locale", "de"}}, invalid,
         "autoLockMinutes"},
        {"u8 5.0 is not whole", "app_lock_configure",
         json::parse(R"({"enabled":true,"autoLockMinutes":5.0,"locale":"de"})"), invalid,
         "autoLockMinutes"},
        {"u8 7 binds; the command judges it", "app_lock_configure",
         json{{"enabled", true}, {"autoLockMinutes", 7}, {"locale", "xx"}}, binds, "",
         json{{"enabled", true}, {"autoLockMinutes", 7}, {"locale", "xx"}}},
        {"first faulty in order wins", "app_lock_configure",
         json{{"autoLockMinutes", "5"}, {"locale", "de"}}, missing, "enabled"},
        {"boolean given as 1", "app_lock_configure",
         json{{"enabled", 1}, {"autoLockMinutes", 5}, {"locale", "de"}}, invalid, "enabled"},
        {"u64 max binds", "orvel_restore_apply",
         json::parse(
             R"({"operationId":"o","cipherDigest":"d","generation":18446744073709551615,"locale":"de"})"),
         binds, "",
         json::parse(
             R"({"operationId":"o","cipherDigest":"d","generation":18446744073709551615,"locale":"de"})")},
        {"u64 -1", "orvel_restore_apply",
         json{{"operationId", "o"}, {"cipherDigest", "d"}, {"generation", -1}, {"locale", "de"}},
         invalid, "generation"},
        {"u64 2.5", "orvel_restore_apply",
         json{{"operationId", "o"}, {"cipherDigest", "d"}, {"generation", 2.5}, {"locale", "de"}},
         invalid, "generation"},
        {"u64 1e3", "orvel_restore_resume",
         json::parse(R"({"operationId":"o","generation":1e3,"locale":"de"})"), invalid,
         "generation"},
        {"u32 above range", "desktop_companion_register_ready",
         json{{"protocolVersion", 4294967296ULL}, {"buildId", "b"}}, invalid, "protocolVersion"},
        {"u32 max binds", "desktop_companion_register_ready",
         json{{"protocolVersion", 4294967295ULL}, {"buildId", ""}}, binds, ""},
        {"required text null", "orvel_backup_cancel", json{{"operationId", nullptr}}, invalid,
         "operationId"},
        {"empty text binds", "orvel_backup_cancel", json{{"operationId", ""}}, binds, ""},
        {"open_main without target", "desktop_companion_open_main", json{{"openPresence", true}},
         binds, "", json{{"openPresence", true}, {"settingsTarget", "<none>"}}},
        {"open_main target null", "desktop_companion_open_main",
         json{{"openPresence", false}, {"settingsTarget", nullptr}}, binds, "",
         json{{"openPresence", false}, {"settingsTarget", "<none>"}}},
        {"target with an extra key", "desktop_companion_open_main",
         json{{"openPresence", true},
              {"settingsTarget", {{"section", "models"}, {"modelsTab", "roles"}, {"x", "y"}}}},
         invalid, "x"},
        {"target with connectionId null", "desktop_companion_open_main",
         json{{"openPresence", true},
              {"settingsTarget",
               {{"section", "models"}, {"modelsTab", "roles"}, {"connectionId", nullptr}}}},
         binds, "",
         json{{"openPresence", true},
              {"settingsTarget", {{"section", "models"}, {"connectionId", "<none>"}}}}},
        {"target missing both: section named", "desktop_companion_open_main",
         json{{"openPresence", true}, {"settingsTarget", json::object()}}, invalid, "section"},
        {"target as a string", "desktop_companion_open_main",
         json{{"openPresence", true}, {"settingsTarget", "models"}}, invalid, "settingsTarget"},
        {"target with section as number", "desktop_companion_open_main",
         json{{"openPresence", true}, {"settingsTarget", {{"section", 1}, {"modelsTab", "roles"}}}},
         invalid, "section"},
        {"labels lacking quit", "orvel_set_tray_labels",
         json{{"locale", "de"}, {"labels", labels({}, "quit")}}, invalid, "quit"},
        {"labels lacking two: first in order", "orvel_set_tray_labels",
         json{{"locale", "de"},
              {"labels",
               [] {
                   // Leaves two labels out. The expected name is `recordStop`, although `quit`
                   // sorts before it in the JSON object, so the binder must check labels in its
                   // own order and not in key order.
                   auto l = labels({}, "quit");
                   l.erase("recordStop");
                   return l;
               }()}},
         invalid, "recordStop"},
        {"labels with an eighth key", "orvel_set_tray_labels",
         json{{"locale", "de"}, {"labels", labels({{"eighth", "h"}})}}, invalid, "eighth"},
        {"labels with a number", "orvel_set_tray_labels",
         json{{"locale", "de"}, {"labels", labels({{"show", 3}})}}, invalid, "show"},
        {"labels null", "orvel_set_tray_labels", json{{"locale", "de"}, {"labels", nullptr}},
         invalid, "labels"},
        {"seven empty labels bind", "orvel_set_tray_labels",
         json{{"locale", "en"},
              {"labels", labels({{"show", ""},
                                 {"recordStart", ""},
                                 {"recordStop", ""},
                                 {"desktopModeOff", ""},
                                 {"desktopModeWhenHidden", ""},
                                 {"desktopModeAlways", ""},
                                 {"quit", ""}})}},
         binds, ""},
        {"uiPreferences as array binds unchanged", "orvel_backup_create",
         json{{"passphrase", "p"}, {"confirmation", "p"}, {"uiPreferences", {1, "two"}}}, binds, "",
         json{{"passphrase", "p"}, {"confirmation", "p"}, {"uiPreferences", {1, "two"}}}},
        {"uiPreferences as a number", "orvel_backup_create",
         json{{"passphrase", "p"}, {"confirmation", "p"}, {"uiPreferences", 3}}, binds, "",
         json{{"passphrase", "p"}, {"confirmation", "p"}, {"uiPreferences", 3}}},
        {"uiPreferences null is none", "orvel_backup_create",
         json{{"passphrase", "p"}, {"confirmation", "p"}, {"uiPreferences", nullptr}}, binds, "",
         json{{"passphrase", "p"}, {"confirmation", "p"}, {"uiPreferences", "<none>"}}},
        {"passphrase absent fails from the task", "orvel_backup_create",
         json{{"confirmation", "p"}}, missing, "passphrase"},
        {"array payload, no JSON args", "orvel_backup_inventory", json::array({1}), binds, ""},
        {"array payload, required arg", "orvel_backup_cancel", json::array({"x"}), missing,
         "operationId"},
        {"array payload, optional arg", "orvel_backup_status", json::array(), binds, "",
         json{{"operationId", "<none>"}}},
        {"raw payload, no JSON args", "presence_turn_status", cd::RawPayload{{1, 2}}, binds, ""},
        {"raw payload, optional arg", "orvel_backup_status", cd::RawPayload{{1}}, raw,
         "operationId"},
        {"raw payload, required arg", "presence_turn_heartbeat", cd::RawPayload{}, raw, "leaseId"},
    };
    for (const auto& c : cases) {
        // Adds the case's description to every failure message, since all cases share the same
        // assertions.
        SCOPED_TRACE(c.what);
        // A new environment and recorder for each case keep the run count at exactly zero or one.
        FakeEnvironment env;
        Recorder rec;
        auto ops = echo_all(rec);
        auto r = call(c.command, c.payload, ops, env);
        // A binding failure still counts as handled, because the name was known. The assertion
        // ends the whole test, so cases after a failing one are not tried.
        ASSERT_TRUE(r.handled);
        ASSERT_TRUE(r.answer);
        if (c.expect == binds) {
            EXPECT_TRUE(r.answer->ok) << r.answer->value;
            EXPECT_EQ(rec.runs, 1);
            if (!c.echo_check.is_null()) {
                EXPECT_EQ(r.answer->value, c.echo_check);
            }
            continue;
        }
        EXPECT_FALSE(r.answer->ok);
        // The operation must not run at all when any argument is faulty, so it never sees a partly
        // bound call.
        EXPECT_EQ(rec.runs, 0);
        ASSERT_TRUE(r.answer->value.is_string());
        auto text = r.answer->value.get<std::string>();
        EXPECT_NE(text.find(c.command), std::string::npos) << text;
        // The backquotes are part of the match. Without them a short key such as `x` could be
        // found inside some other word of the message and the check would pass by accident.
        EXPECT_NE(text.find("`" + c.named + "`"), std::string::npos) << text;
        switch (c.expect) {
            case missing:
                EXPECT_NE(text.find("missing the required key"), std::string::npos) << text;
                break;
            case invalid:
                EXPECT_NE(text.find("invalid argument"), std::string::npos) << text;
                break;
            case raw:
                // Bytes are refused as soon as a JSON argument is bound, even an optional one, yet
                // a command without JSON arguments accepts them. An array payload is treated
                // differently: its keys simply count as absent, so an optional argument still
                // binds.
                EXPECT_NE(text.find("raw byte payload"), std::string::npos) << text;
                break;
            default:
                break;
        }
    }
}

TEST(Binder, MissingStateIsRefusedNamingKeyAndCommand) {
    FakeEnvironment env;
    env.registered = {cd::StateType::AppLockController, cd::StateType::SidecarState};  // held start
    Recorder rec;
    auto ops = echo_all(rec);

    auto r = call("presence_turn_status", json::object(), ops, env);
    ASSERT_TRUE(r.answer);
    EXPECT_FALSE(r.answer->ok);
    // Compares the complete message, which names the key the state is bound under and not the
    // state's type.
    EXPECT_EQ(r.answer->value, cd::missing_state_error("presence_turn_status", "state"));

    // These three commands succeed with only the two states above registered, so none of them may
    // depend on a state that is still absent.
    EXPECT_TRUE(call("app_lock_status", json::object(), ops, env).answer->ok);
    EXPECT_TRUE(call("presence_history_invalidate", json::object(), ops, env).answer->ok);
    EXPECT_TRUE(
        call("desktop_companion_open_main", json{{"openPresence", false}}, ops, env).answer->ok);

    // The tray is bound after the JSON arguments: a missing `labels` is reported first.
    auto tray = call("orvel_set_tray_labels", json{{"locale", "de"}}, ops, env);
    EXPECT_EQ(tray.answer->value, cd::missing_key_error("orvel_set_tray_labels", "labels"));
    // With the labels supplied, the same call gets past its JSON arguments and the missing tray
    // becomes the reported fault.
    tray = call("orvel_set_tray_labels", json{{"locale", "de"}, {"labels", labels()}}, ops, env);
    EXPECT_EQ(tray.answer->value, cd::missing_state_error("orvel_set_tray_labels", "tray"));

    // The Ulko tasks bind SidecarState under `sidecar` after CaptureRuntime under `state`.
    auto ulko = call("orvel_ulko_start", json::object(), ops, env);
    EXPECT_EQ(ulko.answer->value, cd::missing_state_error("orvel_ulko_start", "state"));
    // Swaps which of the two states is absent, so the same command must now name the other key.
    env.registered.insert(cd::StateType::CaptureRuntime);
    env.registered.erase(cd::StateType::SidecarState);
    ulko = call("orvel_ulko_start", json::object(), ops, env);
    EXPECT_EQ(ulko.answer->value, cd::missing_state_error("orvel_ulko_start", "sidecar"));
    // Counts the three successful calls; the five refused ones must not have reached an operation.
    EXPECT_EQ(rec.runs, 3);
}

TEST(Dispatcher, TaskCommandsAreHandedOverAndAnsweredFromTheTask) {
    FakeEnvironment env;
    Recorder rec;
    auto ops = echo_all(rec);
    std::optional<cd::Answer> answer;
    // The payload lacks its passphrase on purpose, which shows when binding takes place. The
    // dispatcher is called directly because the helper would drain the queue at once.
    cd::Call c{"orvel_backup_create",
               json{{"confirmation", "x"}},
               {"main", "main", ""},
               [&](cd::Answer a) { answer = std::move(a); }};
    // True only means the call was accepted. The missing passphrase is not known yet and is
    // reported later through the callback.
    EXPECT_TRUE(cd::command_dispatcher(c, ops, unowned(env)));
    EXPECT_FALSE(answer);  // nothing happens until the task runs
    ASSERT_EQ(env.tasks.size(), 1u);
    env.run_tasks();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->value, cd::missing_key_error("orvel_backup_create", "passphrase"));

    // A sync command runs at once, on the calling thread.
    auto r = call("orvel_backup_wait", json{{"operationId", "x"}}, ops, env);
    EXPECT_TRUE(env.tasks.empty());
    EXPECT_TRUE(r.answer->ok);
}

TEST(Dispatcher, AnswersTextErrorsAsStringsAndUlkoErrorsAsRecords) {
    FakeEnvironment env;
    cd::Operations ops;
    ops.wire("orvel_ulko_stop", [](const cd::Invocation&) -> cd::Outcome {
        // A structured error must arrive as a JSON record with its code, message and retry flag,
        // while the plain string error wired below stays a bare JSON string.
        return std::unexpected(cd::UlkoError{"capture_failed", "Aufnahme fehlgeschlagen", true});
    });
    ops.wire("app_lock_lock", [](const cd::Invocation&) -> cd::Outcome {
        return std::unexpected(std::string("app_lock_invalid_caller"));
    });
    // Success without a value. The caller must still get an answer that is ok and holds null,
    // which differs from getting no answer at all.
    ops.wire("orvel_backup_reveal", [](const cd::Invocation&) -> cd::Outcome { return nullptr; });
    ops.wire("app_lock_status", [](const cd::Invocation& inv) -> cd::Outcome {
        // Echoes the caller's window label to show that the caller given with the call reaches the
        // operation unchanged.
        return json{{"caller", inv.caller.window_label}};
    });

    auto ulko = call("orvel_ulko_stop", json::object(), ops, env);
    EXPECT_FALSE(ulko.answer->ok);
    EXPECT_EQ(ulko.answer->value.dump(),
              R"({"code":"capture_failed","message":"Aufnahme fehlgeschlagen","retryable":true})");
    auto text = call("app_lock_lock", json::object(), ops, env);
    EXPECT_FALSE(text.answer->ok);
    EXPECT_EQ(text.answer->value, json("app_lock_invalid_caller"));
    auto nothing = call("orvel_backup_reveal", json{{"operationId", "o"}}, ops, env);
    EXPECT_TRUE(nothing.answer->ok);
    EXPECT_TRUE(nothing.answer->value.is_null());
    auto status = call("app_lock_status", json::object(), ops, env);
    EXPECT_EQ(status.answer->value, json({{"caller", "main"}}));
}

TEST(Dispatcher, RecordsKeepTheKeyOrderTheCommandWrote) {
    FakeEnvironment env;
    cd::Operations ops;
    ops.wire("presence_turn_status", [](const cd::Invocation&) -> cd::Outcome {
        return nlohmann::ordered_json{{"state", "idle"}, {"owner", nullptr}, {"generation", 0}};
    });
    auto r = call("presence_turn_status", json::object(), ops, env);
    // Compares the dumped text because key order is the point here. A sorted JSON object would
    // print `generation`, `owner`, `state`, so converting the record to the sorting type on the
    // way would fail this check.
    EXPECT_EQ(r.answer->value.dump(), R"({"state":"idle","owner":null,"generation":0})");
}

TEST(Dispatcher, APassphraseLeavesThePayloadBeforeTheCommandRunsAndTheArgumentsWhenTaken) {
    FakeEnvironment env;
    const std::string secret(64, 's');  // long enough to live outside the string object
    json payload = {{"passphrase", secret}};
    // Remembers where the passphrase characters lie in memory. Moving the JSON object keeps that
    // buffer in place, so the address still refers to the payload's own text once the dispatcher
    // holds it.
    const char* in_payload = payload["passphrase"].get_ref<std::string&>().data();
    std::string seen_in_payload, bound, after_wipe;
    cd::Operations ops;
    ops.wire("orvel_restore_prepare", [&](const cd::Invocation& inv) -> cd::Outcome {
        // Read inside the operation, because the payload's buffer cannot be relied on after the
        // call. Finding 64 zero bytes means the text was overwritten in place and not just
        // detached from the payload.
        seen_in_payload.assign(in_payload, secret.size());
        // Copies the bound value before the wipe, so the test can show that clearing the payload
        // did not damage the argument.
        bound = inv.args.text("passphrase");
        inv.args.wipe("passphrase");
        // Reading a wiped argument gives an empty string and does not fail, so an operation has to
        // take its copy first.
        after_wipe = inv.args.text("passphrase");
        return nullptr;
    });
    // The payload must be moved, not copied: a copy would leave the original buffer untouched, and
    // the remembered address would still show the passphrase.
    auto r = call("orvel_restore_prepare", std::move(payload), ops, env);
    ASSERT_TRUE(r.answer && r.answer->ok);
    EXPECT_EQ(seen_in_payload, std::string(secret.size(), '\0'));
    EXPECT_EQ(bound, secret);
    EXPECT_EQ(after_wipe, "");
}
