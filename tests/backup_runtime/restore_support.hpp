/*
 * Gives restore tests a temporary home, an encrypted archive and an application they can start,
 * stop and start again on the same data. `Home` only derives paths and writes files, while
 * `AppSite` owns one and runs the application in the test's own process, pointed at that home
 * through environment variables. Those variables belong to the whole process, so they have to be
 * set before the application is assembled and only one site can be current at a time. Tests then
 * drive the `BackupRuntime` directly: `claim` puts the operation slot in the state a command would
 * leave, and `current` and `lifecycle` read back the status in memory and the record on disk.
 */
#pragma once
// The whole application on the headless shell with the stand-in service, a backup archive made
// from a tree of our own (tar and the age writer), and the restore commands' claim.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "orvel/app/app.hpp"
#include "orvel/backup_archive/archive.hpp"
#include "orvel/backup_runtime/quiesce.hpp"
#include "orvel/backup_runtime/restore.hpp"
#include "orvel/common/hex.hpp"
#include "orvel/common/strict_json.hpp"
#include "runtime_support.hpp"

namespace orvel::backup_runtime::testing {

using namespace std::chrono_literals;
using backup::testing::snapshot;
using backup::testing::Snapshot;

// Polls on the calling thread about every 20 ms. The last call after the deadline counts a
// condition that became true during the final sleep, and it means that even a zero limit checks
// once. `done` may run many times, so it must be repeatable.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

inline constexpr const char* kPassphrase = "correct horse battery staple";

// A tar of `tree` encrypted with `passphrase` at a small work factor, written to `archive`.
inline bool make_archive(const std::string& tree, const std::string& archive,
                         std::string_view passphrase = kPassphrase) {
    // The plain tar sits beside the archive only until it has been read into memory. The paths go
    // into a shell command inside single quotes, so neither may contain a single quote.
    const std::string tar = archive + ".tar";
    const std::string command =
        "tar --create --sort=name --file '" + tar + "' --directory '" + tree + "' .";
    if (std::system(command.c_str()) != 0) return false;
    const std::string plain = read_file(tar);
    ::unlink(tar.c_str());
    // `O_EXCL` makes an existing archive a failure instead of overwriting it, so each archive
    // needs a fresh path.
    const int fd = ::open(archive.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const auto bytes =
        std::span(reinterpret_cast<const std::uint8_t*>(passphrase.data()), passphrase.size());
    auto writer = backup::age::Encryptor::create(fd, bytes, 10);
    bool ok = writer.has_value();
    // Each step runs only if the one before succeeded, and `finish` has to come last to complete
    // the encrypted stream. The descriptor is closed on either outcome, but a failed run leaves a
    // partial file at `archive`.
    if (ok)
        ok = writer
                 ->write(
                     std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()))
                 .has_value();
    if (ok) ok = writer->finish().has_value();
    ::close(fd);
    return ok;
}

// A file that cannot be digested gives an empty string, which differs from any real digest of 64
// characters.
inline std::string sha256_hex(const std::string& path) {
    auto d = backup::file_digest(path, backup::CIPHER_LIMIT, backup::Cancellation{});
    return d ? hex_lower(*d) : std::string();
}

// A user's home laid out as in the runtime's other tests, but without an application of its own,
// so that a process may be forked from it.
struct Home {
    // Copies of a `Home` share this folder through the pointer, so their path strings all name the
    // same place. The members below are built from one another in declaration order and must keep
    // that order.
    std::shared_ptr<Scratch> scratch = std::make_shared<Scratch>();
    std::string home = scratch->path();
    std::string parent = home + "/share";
    std::string root = parent + "/Orvel";
    std::string control = parent + "/.Orvel-backup-control";
    std::string caches = home + "/cache";
    std::string work_root = caches + "/app.orvel.orvel/backup";
    std::string resources = home + "/resources";

    Home() {
        make_dir(resources, 0755);
        make_dir(resources + "/orvel-sidecar", 0755);
        const std::string program = std::string(STANDIN_DIR) + "/orvel-sidecar";
        (void)::symlink(program.c_str(), (resources + "/orvel-sidecar/orvel-sidecar").c_str());
    }
    void use() const {
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("QEL_DATA_DIR", root.c_str(), 1);
        ::setenv("XDG_CACHE_HOME", caches.c_str(), 1);
        ::unsetenv("QEL_MEMORY_DB_PATH");
    }
    void scenario(std::string_view switches) const {
        // The switches lie beside the program link, outside the data root, so they never show up
        // in a snapshot of the user's data. Tests write them while the application is already
        // running.
        write_file(resources + "/orvel-sidecar/backup-worker-scenario", switches, 0644);
    }
    void make_root() const {
        make_dir(parent);
        make_dir(root);
        write_file(root + "/memory.db", "memory");
        make_dir(root + "/notes");
        write_file(root + "/notes/a.md", "# a");
    }
    std::string control_file(std::string_view name) const {
        return control + "/" + std::string(name);
    }
};

// The application as it starts for a user, on the home's data.
struct AppSite {
    Home site;
    // Built from `site.home`, so it must stay declared after `site`.
    std::string env_file = site.home + "/service-env.json";
    std::unique_ptr<shell::headless::Harness> harness;
    // Changes to the neighbours the application is started with (app lock, owner check).
    std::function<void(app::Services&)> customise;

    AppSite() = default;
    explicit AppSite(Home home) : site(std::move(home)) {}

    std::expected<void, std::string> launch() {
        // The environment comes first, because assembling and configuring the application follow
        // in this same process. After `quit`, a second call starts again on the same home, which
        // is how a test imitates a restart.
        site.use();
        ::setenv("ORVEL_STANDIN_ENV_FILE", env_file.c_str(), 1);
        ::unsetenv("ORVEL_STANDIN_SCENARIO");
        auto builder = app::assemble();
        app::Services services;
        // The closure keeps its own copy of the path, so it does not depend on this object's
        // lifetime.
        services.resource_dir = [dir = site.resources]() -> std::optional<std::filesystem::path> {
            return std::filesystem::path(dir);
        };
        services.companion_import_state = [store = std::filesystem::path(site.home) /
                                                   "companions"](const shell::AppHandle&)
            -> std::expected<std::shared_ptr<CompanionImportState>, std::string> {
            std::filesystem::create_directories(store);
            auto state = CompanionImportState::create(store, store / "bundled-companions",
                                                      *semver::parse("1.0.1"),
                                                      companion_install::native_trust_store());
            if (!state) return std::unexpected(std::string("companion store"));
            return *state;
        };
        // Runs after the defaults are filled in, so a test can replace any of them, and before
        // `services` is moved into the builder.
        if (customise) customise(services);
        builder.manage(std::make_shared<app::Services>(std::move(services)));
        builder.manage(std::make_shared<QuiesceTimings>(QuiesceTimings{5s, 20ms}));
        auto context = config::materialise_context();
        if (!context) return std::unexpected(std::string("no configuration"));
        auto started = shell::headless::Harness::start(std::move(builder), context->shell_config());
        if (!started) return std::unexpected(started.error().message);
        harness = std::move(*started);
        return {};
    }

    // The application ends as a quit ends it: the service is stopped and its end awaited.
    void quit() {
        // Does nothing without a harness, so the destructor may call it after a test has already
        // quit.
        if (!harness) return;
        auto app = harness->handle();
        orvel::kill_sidecar(app);
        auto state = app.state<SidecarState>();
        eventually([&] {
            // Both locks are held so that the two values belong to the same moment.
            // `service_stopped` takes them in the same order, which must stay so to rule out a
            // deadlock.
            std::lock_guard a(state->last_spawned_lock);
            std::lock_guard b(state->last_exit_lock);
            return state->last_spawned == state->last_exit;
        });
        harness.reset();
    }
    ~AppSite() {
        if (harness) {
            // A started service is let through its readiness first, so no probe outlives the test.
            auto app = harness->handle();
            // A test that ends with no service running, such as one left halted, spends the full
            // three seconds here before quitting.
            eventually([&] { return service_running(); }, 3s);
        }
        quit();
        ::unsetenv("ORVEL_STANDIN_ENV_FILE");
    }

    // Needs a successful `launch`; the harness is dereferenced unchecked, also by the helpers
    // below that go through `app()`.
    shell::AppHandle app() const { return harness->handle(); }
    std::shared_ptr<BackupRuntime> runtime() const { return app().state<BackupRuntime>(); }
    bool service_running() const {
        auto info = orvel::orvel_sidecar_info(app(), "main");
        // A service without a port yet counts as not running, so waiting on this means waiting
        // until it can be reached.
        return info && info->port != 0;
    }
    // True also when no service was ever spawned. It is not the opposite of `service_running`: a
    // service that has been spawned but has no port yet satisfies neither.
    bool service_stopped() const {
        auto state = app().state<SidecarState>();
        std::lock_guard a(state->last_spawned_lock);
        std::lock_guard b(state->last_exit_lock);
        return !state->last_spawned || state->last_spawned == state->last_exit;
    }
    std::string staged(std::string_view id) const {
        return site.parent + "/restore-" + std::string(id) + ".staged";
    }
    // A missing file, invalid JSON and a record that does not parse all give nullopt, so a test
    // that asserts a value rules out all three at once.
    std::optional<Durable> lifecycle() const {
        if (!exists(site.control_file("lifecycle.json"))) return std::nullopt;
        auto parsed = json::parse_strict(read_file(site.control_file("lifecycle.json")));
        if (!parsed) return std::nullopt;
        auto record = Durable::from_json(*parsed);
        if (!record) return std::nullopt;
        return *record;
    }
};

// What a restore command's claim does before its flow runs.
inline void claim(BackupRuntime& runtime, Phase phase) {
    // The flows are called directly in these tests, so this stands in for the command. With no
    // operation in the slot only `running` is set.
    runtime.with_operation([&](OperationSlot& slot) {
        slot.running = true;
        if (slot.operation) slot.operation->durable.status.phase = phase;
    });
}

// An error and the absence of an operation both collapse into a default `Status`, so a test should
// compare with a phase it expects and not rely on an error showing.
inline Status current(BackupRuntime& runtime) {
    auto status = runtime.status(std::nullopt);
    return status && status->has_value() ? **status : Status{};
}

}  // namespace orvel::backup_runtime::testing
