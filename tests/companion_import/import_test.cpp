// The application with its real companion import state on the headless shell: the three import
// commands as the main window calls them (the file panel played by a fake chooser), and the
// answers of the "orvel-companion" scheme for the pictures of the installed companions.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "orvel/app/app.hpp"
#include "orvel/config/builtin.hpp"
#include "orvel/platform/sys.hpp"
#include "orvel/shell/headless.hpp"
#include "orvel/shell/plugins/dialog.hpp"

namespace {

// The picker's thread gives its writer lease back just after the answer is out.
bool writers_drain(const std::shared_ptr<orvel::backup_runtime::Admission>& gate) {
    // Waits at most 200 times 10 ms, about two seconds. The count is read once more after the
    // loop, so a lease returned during the last pause still counts.
    for (int i = 0; i < 200 && gate->writers() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return gate->writers() == 0;
}

namespace fs = std::filesystem;
namespace app = orvel::app;
namespace shell = orvel::shell;
namespace plugins = orvel::shell::plugins;
namespace ci = companion_install;
using shell::Json;
using shell::headless::Harness;

// Ids of two shipped companions. They appear as the host of a picture address and as directory
// names in the store.
const std::string dorune = "9ae5445e-2e85-43fd-a766-13ad05846967";
const std::string borvanis = "0cdaeb18-3f6e-4908-a14a-339a5c715a32";

// A missing file gives an empty string, which build_upgrade then notices when it looks for the
// version.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Home of one App: the application's data directory lies below it and goes away with it.
class TempRoot {
public:
    TempRoot() {
        std::string pattern = (fs::temp_directory_path() / "orvel-import-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        // Resolves links in the temporary path itself, so paths built from here contain no link
        // that a test did not put there.
        path_ = fs::canonical(pattern);
    }
    // Entries of a directory without write permission cannot be deleted, so the permissions are
    // restored before the removal. Errors of both steps are dropped, as nothing may be thrown from
    // here.
    ~TempRoot() {
        (void)ci::make_directories_writable(path_);
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Builds a Dorune of another version with Borvanis' card, signed like the shipped packages, with
// the real builder: what a publisher would hand the user.
fs::path build_upgrade(const fs::path& dir, const std::string& version) {
    // The version is part of the name, so builds of several versions can share one directory.
    // Working on a copy leaves the shipped sources as they are.
    const fs::path source = dir / ("source-" + version);
    fs::copy(fs::path(SHIPPED_WORK_DIR) / "Dorune", source, fs::copy_options::recursive);
    // With the card swapped, the picture alone tells which Dorune is drawing: the shipped one or
    // the imported one.
    fs::copy_file(fs::path(SHIPPED_WORK_DIR) / "Borvanis/companion/presentation/card.webp",
                  source / "companion/presentation/card.webp",
                  fs::copy_options::overwrite_existing);
    std::string descriptor = slurp(source / "package.source.json");
    // Seven characters are 0.8.0 with its two quotation marks. When the text is not found, find
    // returns npos and replace throws, so no package is built under an unchanged version.
    descriptor.replace(descriptor.find("\"0.8.0\""), 7, "\"" + version + "\"");
    // The temporary stream closes at the end of this statement, so the descriptor is complete on
    // disk before the builder reads it.
    std::ofstream(source / "package.source.json", std::ios::trunc) << descriptor;
    const fs::path out = dir / ("Dorune-" + version + ".orvel-companion");
    // Trailing line ends and spaces are cut because the key is pasted into a shell command, where
    // a newline would end the command early.
    std::string key = slurp(SHIPPED_KEY_FILE);
    while (!key.empty() && (key.back() == '\n' || key.back() == ' ')) key.pop_back();
    // An assignment in front of the program name sets the variable for that one child and leaves
    // the test process alone. The quotes keep a path with spaces in one argument.
    const std::string command = "ORVEL_COMPANION_SIGNING_KEY_HEX=" + key + " '" +
                                ORVEL_COMPANION_TOOL + "' build --source '" + source.string() +
                                "' --output '" + out.string() + "' --app-version 1.0.1 >/dev/null";
    const int status = std::system(command.c_str());
    // system returns a wait status, not an exit code, so it has to be taken apart before it is
    // compared with 0.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("build failed");
    return out;
}

// The file panel: answers with the path it is given, or cancels.
class FakeChooser final : public plugins::DialogBackend {
public:
    // Left empty, the panel is cancelled. It keeps its value between calls, so the same file can
    // be picked repeatedly.
    std::optional<fs::path> pick;
    // Atomic because the panel may be opened from another thread than the one that reads the
    // count.
    std::atomic<int> shown{0};
    std::optional<plugins::FileDialog> last;
    void show_file_dialog(const plugins::FileDialog& dialog,
                          plugins::DialogCallback done) override {
        // The panel is counted and recorded before the answer goes out, so a test that has its
        // answer finds both up to date. The callback runs before this method returns.
        ++shown;
        last = dialog;
        if (pick)
            done(plugins::DialogChoice{plugins::Picked{*pick}});
        else
            done(plugins::DialogChoice{plugins::Cancelled{}});
    }
    // Any question put to the user is answered with yes at once.
    void show_message(const plugins::MessageDialog&,
                      std::move_only_function<void(std::expected<bool, shell::Error>)> done,
                      bool) override {
        done(true);
    }
};

// One running application with its own data directory. Members are destroyed in reverse order, so
// the harness goes before root deletes the directory it works in.
struct App {
    TempRoot root;
    // Shared with the application through the backup runtime below, which lets a test count the
    // writers or block them from outside.
    std::shared_ptr<orvel::backup_runtime::Admission> gate =
        orvel::backup_runtime::Admission::create();
    std::unique_ptr<Harness> harness;
    std::shared_ptr<FakeChooser> chooser = std::make_shared<FakeChooser>();

    // The environment variables apply to the whole process and are set before anything is
    // assembled, so the application finds its data directory below root. Each new App overwrites
    // those of the one before.
    App() {
        ::setenv("HOME", root.path().c_str(), 1);
        ::setenv("QEL_DATA_DIR", (root.path() / "data").c_str(), 1);
        app::Services services;
        // The runtime gets the test's own admission object; its other parts keep their default
        // values.
        services.open_backup_runtime = [gate = gate](const shell::AppHandle&) {
            orvel::backup_runtime::BackupRuntime::Parts parts;
            parts.admission = gate;
            return std::expected<std::shared_ptr<orvel::backup_runtime::BackupRuntime>,
                                 std::string>(
                std::make_shared<orvel::backup_runtime::BackupRuntime>(std::move(parts)));
        };
        services.app_lock_supported = [] { return true; };
        services.app_lock_settings = [] { return orvel::app_lock::AppLockSettings{}; };
        // Reports success without starting a process.
        services.spawn_sidecar =
            [](const shell::AppHandle&) -> std::expected<std::uint64_t, std::string> { return 1; };
        // The application is given the parent directory, because the companions form a
        // subdirectory of its resources.
        services.resource_dir = [] {
            return std::optional(fs::path(SHIPPED_COMPANIONS_DIR).parent_path());
        };
        auto builder = app::assemble();
        // The replaced services are handed over before the harness starts, so they are in place
        // during startup already.
        builder.manage(std::make_shared<app::Services>(std::move(services)));
        auto context = orvel::config::materialise_context();
        auto started = Harness::start(std::move(builder), context->shell_config());
        if (!started) throw std::runtime_error(started.error().message);
        harness = std::move(*started);
        // Needs the handle of a started application, so it cannot move up; from here on file
        // panels go to the chooser.
        plugins::install_dialog_backend(harness->handle(), chooser);
    }
    // The window is a parameter because commands look at their caller. A refusal comes back as a
    // JSON error, which the tests compare with plain strings.
    shell::headless::Answer call(std::string command, Json args = Json::object(),
                                 std::string window = "main") {
        // Verifying and installing a package takes seconds on a loaded machine.
        return harness->invoke(window, std::move(command), std::move(args), {},
                               std::chrono::seconds(60));
    }
    // Also sends other methods than GET, as the HEAD and PUT cases do.
    shell::SchemeResponse get(std::string uri, std::string method = "GET",
                              std::vector<std::pair<std::string, std::string>> headers = {}) {
        return harness->scheme_request(
            "orvel-companion", {std::move(method), std::move(uri), std::move(headers), {}, "main"},
            std::chrono::seconds(60));
    }
    // Working directory of the imports. The tests expect it empty after a confirmation, a discard
    // and a refusal; is_empty throws for a missing path, so the directory must exist as well.
    fs::path staging() const { return root.path() / "data" / "companions" / ".import-tmp"; }
};

// The short form of the address. The scheme puts "companion/" before a path that starts with
// "presentation/".
std::string card_uri(const std::string& id) {
    return "orvel-companion://" + id + "/presentation/card.webp";
}

std::string body(const shell::SchemeResponse& response) {
    return {response.body.begin(), response.body.end()};
}

// Follows an import of 0.9.0 over the shipped 0.8.0 from the panel to the drawn picture, then
// tries the spent handle, and finally picks the same file again and discards the preview.
TEST(ImportCommands, PickConfirmAndSwitchTheImportedPicturesIn) {
    // A release build signs with the publisher's key, which tests do not get.
    if (!fs::exists(SHIPPED_KEY_FILE))
        GTEST_SKIP() << "a release build: its publisher key is not given to tests";
    App a;
    const fs::path package = build_upgrade(a.root.path(), "0.9.0");
    // Fetched before the import, since this address gives other bytes afterwards.
    const std::string shipped_card = body(a.get(card_uri(dorune)));
    ASSERT_FALSE(shipped_card.empty());

    a.chooser->pick = package;
    auto preview = a.call("orvel_pick_companion");
    ASSERT_TRUE(preview.has_value()) << preview.error().dump();
    EXPECT_EQ(a.chooser->last->filter->name, "Orvel Companion");
    EXPECT_EQ(a.chooser->last->filter->extensions, std::vector<std::string>{"orvel-companion"});
    EXPECT_EQ((*preview)["companionId"], dorune);
    EXPECT_EQ((*preview)["version"], "0.9.0");
    EXPECT_EQ((*preview)["upgradeFromVersion"], "0.8.0");  // the shipped version it replaces
    EXPECT_EQ((*preview)["name"], "Dorune");
    // The preview is still open at this point, yet no writer may be counted: the lease covers the
    // picking, not the time a user takes to decide.
    EXPECT_TRUE(writers_drain(a.gate));

    // Installing never runs on the event loop.
    std::atomic<bool> on_loop{false};
    const auto handle = a.harness->handle();
    // The hook for failing steps serves as an observer here. It is told the name of each step and
    // returns false, so nothing fails, and it notes whether "extract" ran on the loop's thread.
    orvel::platform::sys::arm(orvel::platform::sys::failing_steps([&](std::string_view step) {
        if (step == "extract" && handle.is_loop_thread()) on_loop = true;
        return false;
    }));
    auto installed =
        a.call("orvel_confirm_companion_import", {{"previewHandle", (*preview)["handle"]}});
    // Comes before the next fatal assertion. The hook refers to local variables, and an early
    // return with the hook still armed would leave it pointing at dead ones.
    orvel::platform::sys::disarm();
    ASSERT_TRUE(installed.has_value()) << installed.error().dump();
    EXPECT_EQ(*installed, (Json{{"packageId", "studio.tamsu.orvel.companion." + dorune},
                                {"companionId", dorune},
                                {"version", "0.9.0"},
                                {"alreadyInstalled", false}}));
    EXPECT_FALSE(on_loop);
    EXPECT_TRUE(writers_drain(a.gate));
    EXPECT_TRUE(fs::is_empty(a.staging()));

    // The newer import now draws: Borvanis' card under Dorune's address.
    const auto card = a.get(card_uri(dorune));
    EXPECT_EQ(card.status, 200);
    // The first comparison rules out the shipped card, the second shows that the new bytes are the
    // ones build_upgrade put in.
    EXPECT_NE(body(card), shipped_card);
    EXPECT_EQ(body(card), body(a.get(card_uri(borvanis))));

    // The handle is used up.
    for (const char* command :
         {"orvel_confirm_companion_import", "orvel_discard_companion_preview"}) {
        // Confirming has consumed the handle, so discarding it fails in the same way. A handle
        // that was never given out gets this code too.
        auto again = a.call(command, {{"previewHandle", (*preview)["handle"]}});
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error(), "COMPANION_PREVIEW_NOT_FOUND") << command;
    }
    // Picking the same file again now names the installed version, and is already installed.
    auto second = a.call("orvel_pick_companion");
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ((*second)["upgradeFromVersion"], nullptr);  // same version: no upgrade
    // Ends the second preview without installing it. Success is answered with null, and staging
    // has to be empty again.
    auto discarded =
        a.call("orvel_discard_companion_preview", {{"previewHandle", (*second)["handle"]}});
    ASSERT_TRUE(discarded.has_value());
    EXPECT_EQ(*discarded, nullptr);
    EXPECT_TRUE(fs::is_empty(a.staging()));
}

// An imported companion whose installation was damaged is named by the native side, and either
// removed or repaired by importing its package again, whatever was swapped in for its pointer.
TEST(ImportCommands, ADamagedImportIsNamedAndRemovedOrImportedAgain) {
    if (!fs::exists(SHIPPED_KEY_FILE))
        GTEST_SKIP() << "a release build: its publisher key is not given to tests";
    App a;
    a.chooser->pick = build_upgrade(a.root.path(), "0.9.0");
    // Picks and confirms in one go. If the picking fails, its error is returned unchanged, so
    // callers see which refusal it was.
    const auto import = [&a] {
        auto preview = a.call("orvel_pick_companion");
        if (!preview) return preview;
        return a.call("orvel_confirm_companion_import", {{"previewHandle", (*preview)["handle"]}});
    };
    ASSERT_TRUE(import().has_value());
    // The store keeps one directory per companion id, holding the pointer current.json and a
    // directory for the installed version.
    const fs::path companion = a.root.path() / "data" / "companions" / dorune;
    EXPECT_EQ(a.call("orvel_damaged_companions").value(), Json::array());
    // An intact import is refused by this command, which removes damaged ones only.
    EXPECT_EQ(a.call("orvel_remove_damaged_companion", {{"companionId", dorune}}).error(),
              "companion_not_damaged");

    // The old pointer has to go first, because create_symlink and mkfifo fail when the name is
    // taken.
    const auto swap_pointer = [&](const std::function<void(const fs::path&)>& put) {
        fs::remove(companion / "current.json");
        put(companion / "current.json");
    };
    // Each entry damages the installation in one way. /dev/zero has no end and opening a FIFO for
    // reading blocks without a writer, so code that read the pointer before checking what kind of
    // file it is would hang here until the call times out.
    const std::pair<const char*, std::function<void()>> damages[] = {
        {"pointer: a link to /dev/zero",
         [&] { swap_pointer([](const fs::path& p) { fs::create_symlink("/dev/zero", p); }); }},
        {"pointer: a FIFO",
         [&] { swap_pointer([](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }); }},
        {"pointer: a directory",
         [&] { swap_pointer([](const fs::path& p) { fs::create_directory(p); }); }},
        {"pointer: an extra key",
         [&] {
             // Read before the swap, which deletes the file. Position 1 is just behind the opening
             // brace, so the text stays valid JSON with one key too many and is not merely broken
             // syntax.
             std::string text = slurp(companion / "current.json");
             text.insert(1, "\"extra\":1,");
             swap_pointer([&](const fs::path& p) { std::ofstream(p) << text; });
         }},
        {"the package file is missing",
         [&] {
             // Deleting a file needs write permission on its directory, which an installed version
             // does not grant by itself.
             ASSERT_TRUE(ci::make_directories_writable(companion).has_value());
             fs::remove(companion / "version-0.9.0" / "package.orvel-companion");
         }},
        {"the companion is a link",
         [&] {
             // Moving a directory to another parent changes its ".." entry, so the directory
             // itself must be writable as well. The link then takes the old name and leads out of
             // the store.
             ASSERT_TRUE(ci::make_directories_writable(companion).has_value());
             fs::rename(companion, a.root.path() / "moved");
             fs::create_directory_symlink(a.root.path() / "moved", companion);
         }},
    };
    // Flips after each round, so the six damages alternate. The link to /dev/zero, the directory
    // and the missing package file are removed before the new import; the FIFO, the extra key and
    // the linked companion are imported over as they are.
    bool remove = true;
    for (const auto& [name, damage] : damages) {
        SCOPED_TRACE(name);
        // Relies on an intact installation, which the first import or the import of the round
        // before has left.
        damage();
        EXPECT_EQ(a.call("orvel_damaged_companions").value(), Json::array({dorune}));
        // The shipped version lies in a separate store under bundled-companions, so it can take
        // over while the import is damaged.
        EXPECT_EQ(a.get(card_uri(dorune)).status, 200) << "the shipped Dorune still draws";
        if (remove) {
            EXPECT_EQ(a.call("orvel_remove_damaged_companion", {{"companionId", dorune}}).value(),
                      nullptr);
            // symlink_status looks at the entry itself. A plain exists would follow a link and
            // call one with a missing target absent.
            EXPECT_FALSE(fs::exists(fs::symlink_status(companion)));
        }
        auto repaired = import();
        ASSERT_TRUE(repaired.has_value()) << repaired.error().dump();
        // The version is again 0.9.0, but a damaged installation does not count as installed, so
        // the package is really written anew.
        EXPECT_EQ((*repaired)["alreadyInstalled"], false);
        EXPECT_EQ(a.call("orvel_damaged_companions").value(), Json::array());
        // Borvanis' card is back under Dorune's address, so the import draws again and not the
        // shipped version behind it.
        EXPECT_EQ(body(a.get(card_uri(dorune))), body(a.get(card_uri(borvanis))));
        remove = !remove;
        // Whatever a link in the store pointed at was never followed.
        if (fs::exists(a.root.path() / "moved"))
            EXPECT_TRUE(
                fs::exists(a.root.path() / "moved" / "version-0.9.0" / "package.orvel-companion"));
    }
    EXPECT_TRUE(writers_drain(a.gate));
}

// Builds no package, so it also runs where the publisher's key is absent.
TEST(ImportCommands, RefusalsCancellationsAndMaintenance) {
    App a;
    // Cancelled: null, and the lease is given back.
    auto cancelled = a.call("orvel_pick_companion");
    ASSERT_TRUE(cancelled.has_value());
    EXPECT_EQ(*cancelled, nullptr);
    EXPECT_TRUE(writers_drain(a.gate));

    // A file that is no package leaves no preview behind.
    std::ofstream(a.root.path() / "junk.orvel-companion") << "junk";
    a.chooser->pick = a.root.path() / "junk.orvel-companion";
    // The extension is right, so the refusal has to come from the content.
    auto junk = a.call("orvel_pick_companion");
    ASSERT_FALSE(junk.has_value());
    EXPECT_EQ(junk.error(), "PACKAGE_INVALID_ARCHIVE");
    EXPECT_TRUE(fs::is_empty(a.staging()));
    auto unknown = a.call("orvel_confirm_companion_import", {{"previewHandle", "preview-1-2-3"}});
    EXPECT_EQ(unknown.error(), "COMPANION_PREVIEW_NOT_FOUND");

    // During maintenance nothing is written and no panel opens.
    ASSERT_TRUE(a.gate->block().has_value());
    const int shown = a.chooser->shown;
    for (const char* command :
         {"orvel_pick_companion", "orvel_confirm_companion_import",
          "orvel_discard_companion_preview", "orvel_remove_damaged_companion"}) {
        // Every command gets the arguments it expects, so none can fail for lack of one. The
        // handle is unknown and Dorune is not damaged, yet the answer is maintenance_active: the
        // gate is asked before either is looked up.
        Json args = std::string(command) == "orvel_pick_companion" ? Json::object()
                    : std::string(command) == "orvel_remove_damaged_companion"
                        ? Json{{"companionId", dorune}}
                        : Json{{"previewHandle", "preview-1-2-3"}};
        auto refused = a.call(command, args);
        ASSERT_FALSE(refused.has_value()) << command;
        EXPECT_EQ(refused.error(), "maintenance_active") << command;
    }
    // An unchanged count shows that the pick command was refused before it reached the chooser.
    EXPECT_EQ(a.chooser->shown, shown);
    a.gate->unblock();

    // Another window reaching the commands is refused by them before the gate is asked.
    orvel::command_dispatcher::Operations operations;
    // Wires the commands into a separate table and calls them directly, without the shell in
    // between, so the refusal must come from the commands. The function that should supply the
    // gate fails the test as soon as it is called.
    orvel::wire_companion_import_commands(operations, [](const shell::AppHandle&) {
        ADD_FAILURE() << "the gate was asked";
        return std::shared_ptr<orvel::backup_runtime::Admission>();
    });
    orvel::command_dispatcher::Arguments args;
    // No command needs both values, but setting both lets one argument list serve all five.
    args.set("previewHandle", std::string("preview-1"));
    args.set("companionId", dorune);
    const orvel::command_dispatcher::Caller caller{"desktop-companion", "desktop-companion", ""};
    const auto handle = a.harness->handle();
    for (const char* name : {"orvel_pick_companion", "orvel_confirm_companion_import",
                             "orvel_discard_companion_preview", "orvel_damaged_companions",
                             "orvel_remove_damaged_companion"}) {
        const auto* command = orvel::command_dispatcher::find_command(name);
        auto outcome = (*operations.find(name))({*command, caller, args, &handle});
        ASSERT_FALSE(outcome.has_value());
        // std::get throws when the error holds something other than a string, so another kind of
        // error fails the test too. The text is compared word for word, window name included.
        EXPECT_EQ(std::get<std::string>(outcome.error()),
                  "Fenster 'desktop-companion' darf diesen Orvel-Befehl nicht ausführen.");
    }
}

// The scheme's own reading of an address, apart from the store, which refuses many of the same
// inputs again: each of these must already fail here.
TEST(CompanionScheme, ReadsOnlyExactAddresses) {
    const std::string id = dorune;
    using Address = orvel::CompanionAssetAddress;
    // An accepted address gives the id and a path inside the package. "presentation/" gets
    // "companion/" put in front, while "companion/", "themes/" and "x/" stay as they are. A query
    // or a port is refused even when empty, as are upper-case hex digits and a version digit of 1
    // where a random UUID has 4. Empty or dotted path steps, percent escapes, spaces, backslashes,
    // fragments and bytes outside ASCII are refused and not normalised.
    const std::pair<std::string, std::optional<Address>> cases[] = {
        {"orvel-companion://" + id + "/presentation/card.webp",
         Address{id, "companion/presentation/card.webp"}},
        {"orvel-companion://" + id + "/companion/presentation/card.webp",
         Address{id, "companion/presentation/card.webp"}},
        {"orvel-companion://" + id + "/themes/standard/chat/a_b-c.webp",
         Address{id, "themes/standard/chat/a_b-c.webp"}},
        {"orvel-companion://" + id + "/x/presentation/card.webp",
         Address{id, "x/presentation/card.webp"}},
        {"orvel-companion://" + id + "/presentation/card.webp?v=2", std::nullopt},
        {"orvel-companion://" + id + "/presentation/card.webp?", std::nullopt},
        {"orvel-companion://" + id + ":80/presentation/card.webp", std::nullopt},
        {"orvel-companion://" + id + ":/presentation/card.webp", std::nullopt},
        {"orvel-companion://9AE5445E-2E85-43FD-A766-13AD05846967/presentation/card.webp",
         std::nullopt},
        {"orvel-companion://9ae5445e-2e85-43fd-a766-13ad0584696F/presentation/card.webp",
         std::nullopt},
        {"orvel-companion://9ae5445e-2e85-13fd-a766-13ad05846967/presentation/card.webp",
         std::nullopt},
        {"orvel-companion:///presentation/card.webp", std::nullopt},
        {"ORVEL-COMPANION://" + id + "/presentation/card.webp", std::nullopt},
        {"orvel-companion:" + id + "/presentation/card.webp", std::nullopt},
        {"orvel-companion://" + id, std::nullopt},
        {"orvel-companion://" + id + "/", std::nullopt},
        {"orvel-companion://" + id + "/companion/presentation/", std::nullopt},
        {"orvel-companion://" + id + "//companion/presentation/card.webp", std::nullopt},
        {"orvel-companion://" + id + "/companion//card.webp", std::nullopt},
        {"orvel-companion://" + id + "/./card.webp", std::nullopt},
        {"orvel-companion://" + id + "/companion/../card.webp", std::nullopt},
        {"orvel-companion://" + id + "/card%2ewebp", std::nullopt},
        {"orvel-companion://" + id + "/ca rd.webp", std::nullopt},
        {"orvel-companion://" + id + "/companion\\card.webp", std::nullopt},
        {"orvel-companion://" + id + "/card.webp#top", std::nullopt},
        {"orvel-companion://" + id + "/k\xc3\xa4rt.webp", std::nullopt},
    };
    // Comparing whole optionals also catches an address that is accepted but mapped to a wrong
    // path.
    for (const auto& [uri, expected] : cases)
        EXPECT_EQ(orvel::companion_asset_address(uri), expected) << uri;
}

// Works on the shipped Dorune and needs no import. A good answer supplies the tag and headers that
// the table is checked against; the stored picture is altered only after the table has run.
TEST(CompanionScheme, AnswersOnlyWellFormedRequestsForIntactPictures) {
    App a;
    const auto good = a.get(card_uri(dorune));
    ASSERT_EQ(good.status, 200);
    // The tag is taken from the answer itself, as the third header; at throws if there are fewer.
    const std::string tag = good.headers.at(2).second;
    // Compared as an ordered list, so an additional header or another order fails as well.
    EXPECT_EQ(good.headers,
              (std::vector<std::pair<std::string, std::string>>{
                  {"Content-Type", "image/webp"},
                  {"Cache-Control", "private, max-age=0, must-revalidate"},
                  {"ETag", tag},
                  {"content-security-policy",
                   "default-src 'none'; img-src 'self'; script-src 'none'; style-src 'none'"}}));
    // Sixty-four characters between the two quotation marks that the ETag syntax requires.
    EXPECT_EQ(tag.size(), 66u);
    const std::string base = "orvel-companion://" + dorune + "/";
    struct Case {
        const char* name;
        std::string method;
        std::string uri;
        std::vector<std::pair<std::string, std::string>> headers;
        // A status of 200 comes both with and without a body, for GET and HEAD, so the body is
        // stated separately.
        int status;
        bool with_body;
    };
    // The method is judged before the address, so a POST to "nonsense" gives 405 and not 404. The
    // persona text and the metadata belong to a companion too, but only pictures are served.
    // If-None-Match is read as a list: the header name may be in either case, the weak prefix W/
    // is ignored and a star matches. A byte above 0x7e spoils the whole header, so the last case
    // gets a full 200 although the right tag is in it.
    const Case cases[] = {
        {"full card path", "GET", base + "companion/presentation/card.webp", {}, 200, true},
        {"a sprite", "GET", base + "themes/standard/chat/amused.webp", {}, 200, true},
        {"the background",
         "GET",
         base + "themes/standard/background/background.jpg",
         {},
         200,
         true},
        {"HEAD", "HEAD", card_uri(dorune), {}, 200, false},
        {"PUT", "PUT", card_uri(dorune), {}, 405, false},
        {"POST to a malformed address", "POST", "nonsense", {}, 405, false},
        {"query", "GET", card_uri(dorune) + "?v=2", {}, 404, false},
        {"empty query", "GET", card_uri(dorune) + "?", {}, 404, false},
        {"port",
         "GET",
         "orvel-companion://" + dorune + ":80/presentation/card.webp",
         {},
         404,
         false},
        {"upper-case host",
         "GET",
         "orvel-companion://9AE5445E-2E85-43FD-A766-13AD05846967/presentation/card.webp",
         {},
         404,
         false},
        {"no host", "GET", "orvel-companion:///presentation/card.webp", {}, 404, false},
        {"not a companion id",
         "GET",
         "orvel-companion://localhost/presentation/card.webp",
         {},
         404,
         false},
        {"other scheme",
         "GET",
         "orvel-companions://" + dorune + "/presentation/card.webp",
         {},
         404,
         false},
        {"empty path", "GET", base, {}, 404, false},
        {"trailing slash", "GET", base + "companion/presentation/", {}, 404, false},
        {"parent step",
         "GET",
         base + "companion/../companion/presentation/card.webp",
         {},
         404,
         false},
        {"escaped space", "GET", base + "companion/presentation/card%20.webp", {}, 404, false},
        {"space", "GET", base + "companion/presentation/ca rd.webp", {}, 404, false},
        {"a persona text", "GET", base + "companion/persona/core.md", {}, 404, false},
        {"metadata", "GET", base + "companion/meta.json", {}, 404, false},
        {"unknown companion",
         "GET",
         card_uri("3f2c9a1e-7b4d-4c2a-9e1f-0a1b2c3d4e5f"),
         {},
         404,
         false},
        {"matching tag", "GET", card_uri(dorune), {{"If-None-Match", tag}}, 304, false},
        {"weak tag", "GET", card_uri(dorune), {{"if-none-match", "W/" + tag}}, 304, false},
        {"star", "GET", card_uri(dorune), {{"If-None-Match", "*"}}, 304, false},
        {"tag second in a list",
         "GET",
         card_uri(dorune),
         {{"If-None-Match", "\"abc\" ,  " + tag}},
         304,
         false},
        {"another tag", "GET", card_uri(dorune), {{"If-None-Match", "\"abc\""}}, 200, true},
        {"a byte above 0x7e",
         "GET",
         card_uri(dorune),
         {{"If-None-Match", tag + ", \"\xc3\xa4\""}},
         200,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto response = a.get(c.uri, c.method, c.headers);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(!response.body.empty(), c.with_body);
        // A refusal carries no headers at all, not even the cache rule or the policy.
        if (c.status == 404 || c.status == 405) {
            EXPECT_TRUE(response.headers.empty());
        }
        // Leaves out Content-Type, as no body follows, but repeats the tag and the cache rule,
        // with which a client can refresh the copy it holds.
        if (c.status == 304) {
            EXPECT_EQ(
                response.headers,
                (std::vector<std::pair<std::string, std::string>>{
                    {"Cache-Control", "private, max-age=0, must-revalidate"},
                    {"ETag", tag},
                    {"content-security-policy",
                     "default-src 'none'; img-src 'self'; script-src 'none'; style-src 'none'"}}));
        }
        // HEAD has to describe exactly what GET would send, picture type and tag included.
        if (c.method == "HEAD") EXPECT_EQ(response.headers, good.headers);
    }
    // The short and the full form of the address lead to the same bytes.
    EXPECT_EQ(body(a.get(base + "companion/presentation/card.webp")), body(good));

    // A picture altered in the store is not served any more.
    const fs::path file = a.root.path() / "data" / "bundled-companions" / "companions" / dorune /
                          "version-0.8.0" / "extracted" / "themes" / "standard" / "chat" /
                          "sad.webp";
    // The picture is served before the change, so the later refusal comes from the altered byte,
    // and the earlier success must not carry over.
    ASSERT_EQ(a.get(base + "themes/standard/chat/sad.webp").status, 200);
    ASSERT_TRUE(ci::make_directories_writable(file.parent_path()).has_value());
    // Writing in place depends on the file's own permission bits; add keeps those already set.
    fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
    {
        // Opening for reading and writing does not truncate, so the length stays and one byte at
        // offset 64 is overwritten. The inner block closes the stream, which puts the byte on disk
        // before the next request.
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(64);
        f.put('\x33');
    }
    // Name and size are unchanged, so the refusal has to rest on the picture's content.
    EXPECT_EQ(a.get(base + "themes/standard/chat/sad.webp").status, 404);
}

}  // namespace
