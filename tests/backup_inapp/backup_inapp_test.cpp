// Backup and restore in the real application under the virtual display, with the stand-in local
// service and its backup worker: a backup made through the settings panel (the file panel answered
// by the test), restored through the panel, the process killed while the restore is halted, and the
// next start held by the recovery gate until the user resumes. Each start of the application is a
// process of its own; snapshots of the panel and the gate go to $ORVEL_ARTIFACTS.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>

#include "../app/real_app.hpp"
#include "orvel/app_lock/app_lock.hpp"
#include "orvel/backup_runtime/backup_runtime.hpp"
#include "orvel/shell/plugins/dialog.hpp"

namespace {

namespace fs = std::filesystem;
namespace plugins = orvel::shell::plugins;
using namespace orvel_test::real_app;
using namespace std::chrono_literals;

constexpr auto kPageDeadline = 45s;
constexpr auto kStepDeadline = 60s;
constexpr auto kSessionDeadline = 150s;
constexpr const char* kPassphrase = "correct horse battery staple";

// The one-time questions of a new profile are answered, and `q` and `type` are at hand.
constexpr std::string_view kPrelude = R"JS(
document.querySelector('[data-testid="age-gate"] button')?.click();
document.querySelector('[data-testid="area-intro"] button')?.click();
const q = (selector, root = document) => root.querySelector(selector);
const type = (input, value) => {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, value);
  input.dispatchEvent(new Event('input', { bubbles: true }));
};
const gate = q('[data-testid="backup-recovery-gate"]');
const panel = q('[data-testid="backup-panel"]');
// A page the gate holds stays in the document, hidden.
const visible = (element) => !!element && element.getClientRects().length > 0;
// Opens the settings section "data" one click at a time; true once the panel shows.
const openData = () => {
  if (visible(panel)) return true;
  if (gate) return false;
  const section = q('[data-testid="settings-page"] button[data-section="data"]');
  if (section) { section.click(); return false; }
  q('[data-testid="navigation-rail"] button[data-area="settings"]')?.click();
  return false;
};
)JS";

std::string script(std::string_view body) {
    return std::string(kPrelude) + std::string(body);
}

// The panel once its inventory has loaded (the create button is enabled).
const std::string kPanelReady = script(R"JS(
if (!openData()) return JSON.stringify(null);
const create = q('[data-testid="backup-create"]', panel);
if (!create || create.disabled) return JSON.stringify(null);
return JSON.stringify({ text: panel.innerText });
)JS");

// Opens the passphrase dialog of `which` ("create" or "restore"), types and submits.
std::string submit_passphrase(const std::string& which) {
    return script(R"JS(
const dialog = q('[data-testid="backup-passphrase-dialog"]');
if (!dialog) {
  const open = q('[data-testid="backup-)JS" +
                  which + R"JS("]');
  if (open && !open.disabled) open.click();
  return JSON.stringify(null);
}
type(q('[data-testid="backup-passphrase"]', dialog), )JS" +
                  Json(kPassphrase).dump() + R"JS();
const confirmation = q('[data-testid="backup-confirmation"]', dialog);
if (confirmation) type(confirmation, )JS" +
                  Json(kPassphrase).dump() + R"JS();
await new Promise((done) => setTimeout(done, 50));
const submit = q('[data-testid="backup-passphrase-submit"]', dialog);
if (submit.disabled) return JSON.stringify(null);
submit.click();
return JSON.stringify(true);
)JS");
}

// The panel showing the finished backup (the page was held by the gate meanwhile and comes back on
// the first section of the settings).
// The user stays in the Data section through the backup's hold and sees its result there.
const std::string kBackupDone = script(R"JS(
if (gate || !visible(panel)) return JSON.stringify(null);
const error = q('[data-testid="backup-error"]', panel);
if (error) return JSON.stringify({ error: error.innerText });
const success = q('[data-testid="backup-last-success"]', panel);
const create = q('[data-testid="backup-create"]', panel);
if (!success || !create || create.disabled) return JSON.stringify(null);
)JS") + std::string(kSettle) + R"JS(
return JSON.stringify({ text: success.innerText });
)JS";

const std::string kPrepared = script(R"JS(
if (!openData()) return JSON.stringify(null);
const error = q('[data-testid="backup-error"]', panel);
if (error) return JSON.stringify({ error: error.innerText });
const prepared = q('[data-testid="backup-prepared"]', panel);
if (!prepared || !q('[data-testid="backup-apply"]', prepared)) return JSON.stringify(null);
return JSON.stringify({ text: prepared.innerText });
)JS");

// Apply, and yes in the confirmation that follows.
const std::string kApply = script(R"JS(
const apply = q('[data-testid="backup-apply"]');
const confirm = q('[role="alertdialog"]');
if (!confirm) {
  if (apply && !apply.disabled) apply.click();
  return JSON.stringify(null);
}
const yes = [...confirm.querySelectorAll('button')].find((b) => b.innerText.trim() === apply?.innerText.trim());
if (!yes) return JSON.stringify(null);
yes.click();
return JSON.stringify(true);
)JS");

// The gate in `phase`, with what it offers.
std::string gate_in(const std::string& phase) {
    return script(R"JS(
if (!gate) return JSON.stringify(null);
const shown = q('[data-testid="backup-gate-phase"]', gate);
const wanted = )JS" +
                  Json(phase).dump() + R"JS(;
if (wanted === 'complete') {
  if (!q('[data-testid="backup-dismiss"]', gate)) return JSON.stringify(null);
} else if (shown?.getAttribute('data-phase') !== wanted || !q('[data-testid="backup-resume"]', gate)) {
  return JSON.stringify(null);
}
)JS") + std::string(kSettle) +
           R"JS(
return JSON.stringify({
  title: q('[data-testid="backup-gate-title"]', gate)?.innerText ?? null,
  text: gate.innerText,
  resume: !!q('[data-testid="backup-resume"]', gate),
  rollback: !!q('[data-testid="backup-rollback"]', gate),
  shell: visible(q('[data-testid="shell-root"]')),
});
)JS";
}

std::string click(const std::string& test_id) {
    return script(R"JS(
const button = q('[data-testid=")JS" +
                  test_id + R"JS("]');
if (!button || button.disabled) return JSON.stringify(null);
button.click();
return JSON.stringify(true);
)JS");
}

// The shell past every gate, and what the page keeps in its storage.
const std::string kReleased = script(R"JS(
if (gate || !q('[data-testid="shell-root"]')) return JSON.stringify(null);
return JSON.stringify({
  acknowledged: localStorage.getItem('qel.backup.acknowledged-operation'),
  applied: localStorage.getItem('qel.backup.applied-operation'),
  viewMode: localStorage.getItem('qel.bookmarks.view-mode'),
});
)JS");

std::string set_view_mode(const std::string& mode) {
    return "localStorage.setItem('qel.bookmarks.view-mode', " + Json(mode).dump() +
           "); return JSON.stringify(true);";
}

// The file panel: answers at once with the path the test put in.
class AnsweringPanel final : public plugins::DialogBackend {
public:
    void answer_with(std::string path) {
        std::lock_guard lock(mutex_);
        path_ = std::move(path);
    }
    Json shown() {
        std::lock_guard lock(mutex_);
        return shown_;
    }
    void show_file_dialog(const plugins::FileDialog& dialog,
                          plugins::DialogCallback done) override {
        std::string path;
        {
            std::lock_guard lock(mutex_);
            shown_.push_back({{"save", dialog.mode == plugins::FileDialog::Mode::SaveFile},
                              {"proposed", dialog.proposed_name},
                              {"filter", dialog.filter ? dialog.filter->name : ""},
                              {"extensions", dialog.filter ? dialog.filter->extensions
                                                           : std::vector<std::string>{}}});
            path = path_;
        }
        done(plugins::DialogChoice{plugins::Picked{path}});
    }
    void show_message(const plugins::MessageDialog&,
                      std::move_only_function<void(std::expected<bool, orvel::shell::Error>)> done,
                      bool) override {
        done(true);
    }

private:
    std::mutex mutex_;
    std::string path_;
    Json shown_ = Json::array();
};

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::optional<std::string> read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return std::move(out).str();
}

// What one session reports: each step's answer, or the error that stopped it.
class Report {
public:
    // Records `answer` under `name`; false when it failed or the page showed an error (the session
    // stops there).
    bool step(const std::string& name, const std::expected<Json, std::string>& answer) {
        if (answer && answer->is_object() && answer->contains("error")) {
            json_["failed"] = name + ": the page shows " + (*answer)["error"].dump();
            return false;
        }
        if (answer) {
            json_[name] = *answer;
            return true;
        }
        json_["failed"] = name + ": " + answer.error();
        return false;
    }
    void set(const std::string& name, Json value) { json_[name] = std::move(value); }
    void write(const fs::path& path) const {
        write_text(fs::path(path.string() + ".tmp"), json_.dump());
        fs::rename(path.string() + ".tmp", path);
    }

private:
    Json json_ = Json::object();
};

class BackupInApp : public RealAppTest {
protected:
    // Resources of this test's own (the stand-in service and the shipped companions), beside which
    // the stand-in backup worker finds its switches.
    void own_resources() {
        resources_ = root_ / "resources";
        fs::create_directories(resources_ / "orvel-sidecar");
        fs::create_symlink(fs::path(STANDIN_DIR) / "orvel-sidecar",
                           resources_ / "orvel-sidecar" / "orvel-sidecar");
        const fs::path shipped =
            fs::read_symlink("/proc/self/exe").parent_path() / "bundled-companions";
        if (fs::exists(shipped)) fs::create_symlink(shipped, resources_ / "bundled-companions");
    }
    void worker_scenario(const std::string& switches) const {
        write_text(resources_ / "orvel-sidecar" / "backup-worker-scenario", switches);
    }
    fs::path resources_;

    void SetUp() override {
        ORVEL_NEED(standin_available(STANDIN_DIR)) << orvel_test::kStandinNeeds;
        prepare("orvel-backup-inapp");
        ::mkdir((root_ / "data").c_str(), 0700);
        write_text(root_ / "data" / "notes" / "diary.md", "as backed up");
        fs::create_directories(root_ / "Backups");
    }

    // One start of the application in a process of its own, driven by `drive`, which fills the
    // report. With `killed`, the process is killed once the report is written, as a crash would
    // end it; otherwise it quits. Answers the report.
    Json session(const std::string& name, bool killed,
                 const std::function<void(const orvel::shell::AppHandle&, AnsweringPanel&,
                                          Report&)>& drive) {
        const fs::path report_path = root_ / (name + ".json");
        const pid_t child = ::fork();
        if (child == 0) {
            auto panel = std::make_shared<AnsweringPanel>();
            Report report;
            std::thread driver;
            const int code = orvel::app::run_application([&](const orvel::shell::AppHandle& app) {
                auto services = std::make_shared<orvel::app::Services>();
                services->app_lock_supported = [] { return true; };
                services->app_lock_settings = [] {
                    return orvel::app_lock::AppLockSettings{1, false, 5};
                };
                // The owner check passes; the prompt itself is the app lock's own test.
                services->owner_authentication = [](std::string_view) -> orvel::app_lock::Done {
                    return {};
                };
                if (!resources_.empty())
                    services->resource_dir = [dir = resources_] { return std::optional(dir); };
                app.manage(services);
                plugins::install_dialog_backend(app, panel);
                driver = std::thread([&, app] {
                    drive(app, *panel, report);
                    report.set("dialogs", panel->shown());
                    report.write(report_path);
                    if (!killed) app.request_exit(0);
                });
            });
            if (driver.joinable()) driver.join();
            std::fflush(stderr);
            ::_exit(code);
        }
        if (child < 0) return {{"failed", "fork"}};
        const auto deadline = std::chrono::steady_clock::now() + kSessionDeadline;
        int status = 0;
        bool ended = false;
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(child, &status, WNOHANG) == child) {
                ended = true;
                break;
            }
            if (killed && fs::exists(report_path)) {
                ::kill(child, SIGKILL);
                ::waitpid(child, &status, 0);
                ended = true;
                break;
            }
            std::this_thread::sleep_for(100ms);
        }
        if (!ended) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        }
        auto text = read_text(report_path);
        Json report = text ? Json::parse(*text, nullptr, false) : Json(nullptr);
        if (!report.is_object()) report = {{"failed", "no report"}};
        report["exit"] = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        return report;
    }
};

TEST_F(BackupInApp, ARestoreHaltedByACrashIsResumedThroughTheGateAfterTheNextStart) {
    const fs::path archive = root_ / "Backups" / "Orvel-backup.age";
    const fs::path panel_png = artifacts() / "backup-panel.png";
    const fs::path gate_png = artifacts() / "backup-recovery-gate.png";
    std::error_code ignored;
    fs::remove(panel_png, ignored);
    fs::remove(gate_png, ignored);

    // 1. Back up, work on, restore the backup; the process ends while the restore is halted.
    Json first = session("first", true, [&](const auto& app, AnsweringPanel& files, Report& r) {
        Page page(app);
        if (!r.step("ready", page.wait_for(kPanelReady, kPageDeadline))) return;
        if (!r.step("preference", page.call(set_view_mode("list")))) return;
        files.answer_with(archive.string());
        if (!r.step("create", page.wait_for(submit_passphrase("create"), kStepDeadline))) return;
        if (!r.step("backed up", page.wait_for(kBackupDone, kStepDeadline))) return;
        auto shot = page.snapshot(panel_png);
        r.set("panel shot", shot ? Json(shot->colours) : Json(shot.error()));

        write_text(root_ / "data" / "notes" / "diary.md", "changed after the backup");
        write_text(root_ / "data" / "notes" / "later.md", "written after the backup");
        if (!r.step("preference changed", page.call(set_view_mode("grid")))) return;

        if (!r.step("restore", page.wait_for(submit_passphrase("restore"), kStepDeadline))) return;
        if (!r.step("prepared", page.wait_for(kPrepared, kStepDeadline))) return;
        if (!r.step("apply", page.wait_for(kApply, kStepDeadline))) return;
        r.step("halted", page.wait_for(gate_in("recovery_halt"), kStepDeadline));
    });
    ASSERT_FALSE(first.contains("failed")) << first.dump(2);
    EXPECT_EQ(first["exit"], -SIGKILL);
    EXPECT_EQ(first["dialogs"],
              Json::parse(R"([{"save":true,"proposed":"Orvel-backup.age","filter":"Orvel Backup",
                                "extensions":["age"]},
                               {"save":false,"proposed":"","filter":"Orvel Backup",
                                "extensions":["age"]}])"));
    EXPECT_TRUE(fs::exists(archive));
    EXPECT_FALSE(first["halted"]["shell"].get<bool>()) << "the gate holds the whole page";
    EXPECT_EQ(read_text(root_ / "data" / "notes" / "diary.md"), "as backed up");
    EXPECT_TRUE(first["panel shot"].is_number() && first["panel shot"].get<int>() > 2)
        << first["panel shot"];

    // 2. The next start is held by the gate, which offers to resume; resumed, the data is the
    // backup's, and the user goes on into the application.
    Json second = session("second", false, [&](const auto& app, AnsweringPanel&, Report& r) {
        Page page(app);
        if (!r.step("held", page.wait_for(gate_in("recovery_halt"), kPageDeadline))) return;
        auto shot = page.snapshot(gate_png);
        r.set("gate shot", shot ? Json(shot->colours) : Json(shot.error()));
        // Whatever the page kept meanwhile, the restored preferences win once acknowledged.
        if (!r.step("preference changed", page.call(set_view_mode("grid")))) return;
        if (!r.step("resume", page.wait_for(click("backup-resume"), kStepDeadline))) return;
        if (!r.step("restored", page.wait_for(gate_in("complete"), kStepDeadline))) return;
        if (!r.step("dismiss", page.wait_for(click("backup-dismiss"), kStepDeadline))) return;
        r.step("released", page.wait_for(kReleased, kStepDeadline));
    });
    ASSERT_FALSE(second.contains("failed")) << second.dump(2);
    EXPECT_EQ(second["exit"], 0);
    EXPECT_TRUE(second["held"]["resume"].get<bool>());
    EXPECT_TRUE(second["held"]["rollback"].get<bool>());
    EXPECT_FALSE(second["held"]["shell"].get<bool>());
    EXPECT_TRUE(second["held"]["title"] == "Restore paused" ||
                second["held"]["title"] == "Wiederherstellung angehalten")
        << second["held"]["title"];
    EXPECT_TRUE(second["gate shot"].is_number() && second["gate shot"].get<int>() > 2)
        << second["gate shot"];
    EXPECT_FALSE(second["restored"]["rollback"].get<bool>());
    EXPECT_EQ(read_text(root_ / "data" / "notes" / "diary.md"), "as backed up");
    EXPECT_FALSE(fs::exists(root_ / "data" / "notes" / "later.md"));
    const Json released = second["released"];
    ASSERT_TRUE(released["acknowledged"].is_string()) << released;
    EXPECT_EQ(released["applied"], released["acknowledged"]);
    EXPECT_EQ(released["viewMode"], "list") << "the restored interface preferences";

    // 3. The page's storage keeps the acknowledgement across a restart: the finished restore no
    // longer holds the page.
    Json third = session("third", false, [&](const auto& app, AnsweringPanel&, Report& r) {
        r.step("released", Page(app).wait_for(kReleased, kPageDeadline));
    });
    ASSERT_FALSE(third.contains("failed")) << third.dump(2);
    EXPECT_EQ(third["released"], released);
    std::printf("[backup_inapp] snapshots: %s %s\n", panel_png.c_str(), gate_png.c_str());
}

// Everything a backup or restore keeps in the caches (its work folders, with any plaintext) and
// every restore tree beside the data, as paths below the test's folder.
Json leftovers(const fs::path& root) {
    std::vector<std::string> found;
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(root / "cache", ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        const std::string relative = fs::relative(it->path(), root).string();
        if (relative.find("/backup/") != std::string::npos) found.push_back(relative);
    }
    for (const auto& entry : fs::directory_iterator(root, ignored)) {
        if (entry.path().filename().string().starts_with("restore-"))
            found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return Json(found);
}

bool holds(const Json& paths, std::string_view name) {
    for (const auto& path : paths)
        if (path.get<std::string>().ends_with(name)) return true;
    return false;
}

TEST_F(BackupInApp, AKillWhilePlaintextExistsLeavesNoneAfterTheNextStart) {
    own_resources();
    const fs::path archive = root_ / "Backups" / "Orvel-backup.age";
    // Ends the application as a crash would, once the report holds what was there.
    const auto killed_now = [&](const std::string& name, Report& r) {
        r.set("at kill", leftovers(root_));
        r.write(root_ / (name + ".json"));
        ::kill(::getpid(), SIGKILL);
    };
    // Until `done` holds, with the runtime's status at hand.
    const auto until = [](const orvel::shell::AppHandle& app,
                          const std::function<bool(const orvel::backup_runtime::Status&)>& done) {
        const auto deadline = std::chrono::steady_clock::now() + kStepDeadline;
        while (std::chrono::steady_clock::now() < deadline) {
            auto runtime = app.state<orvel::backup_runtime::BackupRuntime>();
            auto status = runtime ? runtime->status(std::nullopt) : std::unexpected(std::string());
            if (status && status->has_value() && done(**status)) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    };
    using orvel::backup_runtime::Phase;

    // 1. Killed while the worker holds the snapshot it has written.
    Json snapshot =
        session("snapshot", true, [&](const auto& app, AnsweringPanel& files, Report& r) {
            Page page(app);
            if (!r.step("ready", page.wait_for(kPanelReady, kPageDeadline))) return;
            worker_scenario("hang-after,only=snapshot");
            files.answer_with(archive.string());
            if (!r.step("create", page.wait_for(submit_passphrase("create"), kStepDeadline)))
                return;
            if (!until(app, [&](const auto&) { return holds(leftovers(root_), "payload.tar"); }))
                return r.set("failed", "no snapshot appeared");
            killed_now("snapshot", r);
        });
    // 2. The next start finds none of it; then killed while the snapshot is being encrypted.
    Json encrypting =
        session("encrypting", true, [&](const auto& app, AnsweringPanel& files, Report& r) {
            Page page(app);
            if (!r.step("ready", page.wait_for(kPanelReady, kPageDeadline))) return;
            r.set("at start", leftovers(root_));
            worker_scenario("");
            files.answer_with(archive.string());
            if (!r.step("create", page.wait_for(submit_passphrase("create"), kStepDeadline)))
                return;
            if (!until(app, [](const auto& s) { return s.phase == Phase::Encrypting; }))
                return r.set("failed", "the backup never encrypted");
            killed_now("encrypting", r);
        });
    // 3. Again none of it; a backup made, then killed while its restore's decrypted copy exists.
    Json decrypted =
        session("decrypted", true, [&](const auto& app, AnsweringPanel& files, Report& r) {
            Page page(app);
            if (!r.step("ready", page.wait_for(kPanelReady, kPageDeadline))) return;
            r.set("at start", leftovers(root_));
            files.answer_with(archive.string());
            if (!r.step("create", page.wait_for(submit_passphrase("create"), kStepDeadline)))
                return;
            if (!r.step("backed up", page.wait_for(kBackupDone, kStepDeadline))) return;
            worker_scenario("hang-after,only=verify");
            if (!r.step("restore", page.wait_for(submit_passphrase("restore"), kStepDeadline)))
                return;
            if (!until(app, [&](const auto&) { return holds(leftovers(root_), "decrypted.tar"); }))
                return r.set("failed", "no decrypted copy appeared");
            killed_now("decrypted", r);
        });
    // 4. And the start after that.
    Json last = session("last", false, [&](const auto& app, AnsweringPanel&, Report& r) {
        if (!r.step("ready", Page(app).wait_for(kPanelReady, kPageDeadline))) return;
        r.set("at start", leftovers(root_));
    });

    for (const Json* report : {&snapshot, &encrypting, &decrypted, &last}) {
        ASSERT_FALSE(report->contains("failed")) << report->dump(2);
    }
    EXPECT_EQ(snapshot["exit"], -SIGKILL);
    EXPECT_TRUE(holds(snapshot["at kill"], "payload.tar")) << snapshot["at kill"];
    EXPECT_TRUE(holds(encrypting["at kill"], "payload.tar")) << encrypting["at kill"];
    EXPECT_TRUE(holds(decrypted["at kill"], "decrypted.tar")) << decrypted["at kill"];
    for (const Json* report : {&encrypting, &decrypted, &last}) {
        EXPECT_EQ((*report)["at start"], Json::array()) << report->dump(2);
    }
    EXPECT_TRUE(fs::exists(archive));
}

}  // namespace
