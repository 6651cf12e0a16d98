// The two pickers through the application's own command handler, with a scripted file panel.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "orvel/app/app.hpp"
#include "orvel/config/builtin.hpp"
#include "orvel/shell/headless.hpp"
#include "orvel/shell/plugins/dialog.hpp"

namespace {

namespace fs = std::filesystem;
namespace app = orvel::app;
namespace shell = orvel::shell;
namespace plugins = orvel::shell::plugins;
using shell::Json;
using shell::headless::Harness;

// Owns a fresh directory for as long as the object lives. The constructor throws if the directory
// can't be made, so a test never runs against a missing root.
class TempRoot {
public:
    TempRoot() {
        // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and
        // `pattern` holds the real name afterwards.
        std::string pattern = (fs::temp_directory_path() / "orvel-pickers-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        // Links in the temporary path are resolved here, so expected strings built from path()
        // contain none.
        path_ = fs::canonical(pattern);
    }
    ~TempRoot() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The panel answers with whatever the test put in `answer`; an empty optional means it never
// answers at all (the callback is dropped).
class ScriptedPanel final : public plugins::DialogBackend {
public:
    std::optional<plugins::DialogChoice> answer;
    // Counts every request to show a file dialog, answered or not, because it goes up before
    // `answer` is looked at.
    std::atomic<int> shown{0};
    std::optional<plugins::FileDialog> last;
    void show_file_dialog(const plugins::FileDialog& dialog,
                          plugins::DialogCallback done) override {
        ++shown;
        // Recorded before `done` runs, so whatever the answer sets going already finds the request
        // here.
        last = dialog;
        // With no answer, `done` is destroyed uncalled when this function returns. That is the
        // "panel never answers" case in both tests below.
        if (answer) done(*answer);
    }
    void show_message(const plugins::MessageDialog&,
                      std::move_only_function<void(std::expected<bool, shell::Error>)> done,
                      bool) override {
        done(true);
    }
};

// A running application on a scratch directory. `root` is declared first and so destroyed last,
// which keeps the directory in place until the harness has gone.
struct App {
    TempRoot root;
    std::unique_ptr<Harness> harness;
    std::shared_ptr<ScriptedPanel> panel = std::make_shared<ScriptedPanel>();

    // The environment is set before anything is assembled, so code that looks up these variables
    // during startup finds the scratch directory. The final argument 1 overwrites the values left
    // by an earlier App in the same process.
    App() {
        ::setenv("HOME", root.path().c_str(), 1);
        ::setenv("QEL_DATA_DIR", (root.path() / "data").c_str(), 1);
        app::Services services;
        // Builds the runtime in memory from an admission alone; the other parts keep their
        // defaults.
        services.open_backup_runtime = [](const shell::AppHandle&) {
            orvel::backup_runtime::BackupRuntime::Parts parts;
            parts.admission = orvel::backup_runtime::Admission::create();
            return std::expected<std::shared_ptr<orvel::backup_runtime::BackupRuntime>,
                                 std::string>(
                std::make_shared<orvel::backup_runtime::BackupRuntime>(std::move(parts)));
        };
        services.app_lock_supported = [] { return true; };
        services.app_lock_settings = [] { return orvel::app_lock::AppLockSettings{}; };
        // Reports a started sidecar with the value 1 without launching a process.
        services.spawn_sidecar =
            [](const shell::AppHandle&) -> std::expected<std::uint64_t, std::string> { return 1; };
        services.resource_dir = [] {
            return std::optional(fs::path(SHIPPED_COMPANIONS_DIR).parent_path());
        };
        auto builder = app::assemble();
        builder.manage(std::make_shared<app::Services>(std::move(services)));
        auto context = orvel::config::materialise_context();
        auto started = Harness::start(std::move(builder), context->shell_config());
        if (!started) throw std::runtime_error(started.error().message);
        harness = std::move(*started);
        // Installing the panel needs the application's handle, so it can only follow a successful
        // start. It must still come before the first call that opens a dialog.
        plugins::install_dialog_backend(harness->handle(), panel);
    }
    // Sends a command with an empty argument object through the harness. The 30 second limit is
    // passed along with each call.
    shell::headless::Answer call(std::string command, std::string window = "main") {
        return harness->invoke(window, std::move(command), Json::object(), {},
                               std::chrono::seconds(30));
    }
    fs::path put(const std::string& name, const std::string& bytes) const {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the path is handed to a picker.
        std::ofstream(root.path() / name, std::ios::binary) << bytes;
        return root.path() / name;
    }
};

// Folds success and failure into one comparable string. A cancelled pick gives `null`; a refusal
// gives `error "memory_import_too_large"`, where the quotes come from dumping a JSON string.
std::string shown(const shell::headless::Answer& answer) {
    return answer ? answer->dump() : "error " + answer.error().dump();
}

TEST(Pickers, MemoryImportAnswers) {
    App a;
    // Starts with a three-byte BOM that the expected text lacks, and has an upper-case extension
    // that must be accepted while the name comes back unchanged.
    const auto note = a.put("Notizen.MD", "\xEF\xBB\xBFTee kaufen\n");
    // 262145 is 256 * 1024 + 1.
    const auto big = a.put("big.txt", std::string(262145, 'a'));
    // The byte FC is a Latin-1 "ü" but can't occur in UTF-8.
    const auto latin = a.put("latin.txt",
                             "M\xFC"
                             "ll");
    struct Case {
        std::string label;
        std::optional<plugins::DialogChoice> answer;
        std::string expected;
    };
    // `x.pdf` is never created. Its case still expects the type error and not the read error, so
    // the extension has to be judged before the file is opened.
    const std::vector<Case> cases = {
        {"picked file", plugins::DialogChoice{plugins::Picked{note}},
         R"({"name":"Notizen.MD","text":"Tee kaufen\n"})"},
        {"cancelled", plugins::DialogChoice{plugins::Cancelled{}}, "null"},
        {"not a local path", plugins::DialogChoice{plugins::NotLocalPath{"sftp://host/a.md"}},
         R"(error "memory_import_read_failed")"},
        {"too large", plugins::DialogChoice{plugins::Picked{big}},
         R"(error "memory_import_too_large")"},
        {"invalid UTF-8", plugins::DialogChoice{plugins::Picked{latin}},
         R"(error "memory_import_invalid_utf8")"},
        {"wrong type", plugins::DialogChoice{plugins::Picked{a.root.path() / "x.pdf"}},
         R"(error "memory_import_unsupported_type")"},
        {"panel never answers", std::nullopt, R"(error "memory_import_read_failed")"},
    };
    for (const auto& c : cases) {
        a.panel->answer = c.answer;
        EXPECT_EQ(shown(a.call("orvel_pick_memory_import")), c.expected) << c.label;
    }
    // Stops the test before the dereferences below. `last` holds the request made by the final
    // case in the table.
    ASSERT_TRUE(a.panel->last.has_value());
    EXPECT_EQ(a.panel->last->mode, plugins::FileDialog::Mode::OpenFile);
    EXPECT_EQ(a.panel->last->filter->name, "Text / Markdown");
    EXPECT_EQ(a.panel->last->filter->extensions, (std::vector<std::string>{"txt", "md"}));
}

TEST(Pickers, VaultAnswers) {
    App a;
    const fs::path vault = a.root.path() / "Tresor";
    fs::create_directory(vault);
    struct Case {
        std::string label;
        std::optional<plugins::DialogChoice> answer;
        std::string expected;
    };
    // The expected path goes through Json so that it is quoted and escaped as the answer is. A
    // panel that never answers counts as a cancel here, while the memory import reports it as an
    // error.
    const std::vector<Case> cases = {
        {"picked folder", plugins::DialogChoice{plugins::Picked{vault}},
         Json(vault.string()).dump()},
        {"cancelled", plugins::DialogChoice{plugins::Cancelled{}}, "null"},
        {"panel never answers", std::nullopt, "null"},
    };
    for (const auto& c : cases) {
        a.panel->answer = c.answer;
        EXPECT_EQ(shown(a.call("orvel_pick_vault")), c.expected) << c.label;
    }
    EXPECT_EQ(a.panel->last->mode, plugins::FileDialog::Mode::PickFolder);
    EXPECT_FALSE(a.panel->last->title.has_value());
    EXPECT_FALSE(a.panel->last->start_folder.has_value());
    EXPECT_FALSE(a.panel->last->filter.has_value());
}

TEST(Pickers, OnlyTheMainWindowGetsAPanel) {
    App a;
    // With a cancel ready, a panel opened by mistake would answer at once and the vault command
    // would return null, which the check for an error below catches.
    a.panel->answer = plugins::DialogChoice{plugins::Cancelled{}};
    // Straight to the operations, past the capability that normally refuses the companion first.
    const auto operations = app::operations();
    const auto handle = a.harness->handle();
    orvel::command_dispatcher::Caller caller;
    caller.window_label = "desktop-companion";
    orvel::command_dispatcher::Arguments args;
    // The two refusals differ in form: the import gives a code, the vault a German sentence that
    // contains the caller's window label.
    for (const auto& [command, expected] : std::vector<std::pair<std::string, std::string>>{
             {"orvel_pick_memory_import", "memory_import_forbidden"},
             {"orvel_pick_vault",
              "Fenster 'desktop-companion' darf diesen Orvel-Befehl nicht ausführen."}}) {
        const auto* entry = orvel::command_dispatcher::find_command(command);
        ASSERT_NE(entry, nullptr);
        const orvel::command_dispatcher::Invocation call{*entry, caller, args, &handle};
        auto outcome = (*operations->find(command))(call);
        ASSERT_FALSE(outcome.has_value()) << command;
        EXPECT_EQ(std::get<std::string>(outcome.error()), expected) << command;
    }
    // A correct error isn't enough: the refusal must come before any panel is opened.
    EXPECT_EQ(a.panel->shown.load(), 0);
}

}  // namespace
