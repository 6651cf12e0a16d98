#pragma once
// A user's home with its data root, control directory and caches, an application on the headless
// shell that finds the stand-in service (and so the stand-in backup worker) among its resources,
// and builders for the records and restore journals found at start-up.
#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>

#include "orvel/backup/restore_control.hpp"
#include "orvel/backup_runtime/backup_runtime.hpp"
#include "orvel/shell/headless.hpp"
#include "orvel/sidecar/sidecar.hpp"
#include "test_support.hpp"

namespace orvel::backup_runtime::testing {

using backup::testing::exists;
using backup::testing::make_dir;
using backup::testing::mode_of;
using backup::testing::read_file;
using backup::testing::Scratch;
using backup::testing::write_file;

inline constexpr const char* kRestoreId = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

inline backup::Binding binding_for(std::uint64_t generation = 7) {
    backup::Binding b;
    b.generation = generation;
    b.archive_digest.fill(0xA1);
    b.prepared_digest.fill(0x5E);
    return b;
}

// Home, data root "<home>/share/Orvel" and caches "<home>/cache", set in the environment the
// runtime reads (each test case runs in its own process).
struct Site {
    Scratch scratch;
    std::string home = scratch.path();
    std::string parent = home + "/share";
    std::string root = parent + "/Orvel";
    std::string control = parent + "/.Orvel-backup-control";
    std::string caches = home + "/cache";
    std::string work_root = caches + "/app.orvel.orvel/backup";
    std::string resources = home + "/resources";
    std::unique_ptr<shell::headless::Harness> harness;

    Site() {
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("QEL_DATA_DIR", root.c_str(), 1);
        ::setenv("XDG_CACHE_HOME", caches.c_str(), 1);
        ::unsetenv("QEL_MEMORY_DB_PATH");
        make_dir(resources, 0755);
        make_dir(resources + "/orvel-sidecar", 0755);
        const std::string program = std::string(STANDIN_DIR) + "/orvel-sidecar";
        (void)::symlink(program.c_str(), (resources + "/orvel-sidecar/orvel-sidecar").c_str());
        shell::Builder builder;
        auto neighbours = std::make_shared<SidecarNeighbours>();
        neighbours->resource_dir = [dir = resources]() -> std::optional<std::filesystem::path> {
            return std::filesystem::path(dir);
        };
        builder.manage(std::move(neighbours));
        auto started = shell::headless::Harness::start(std::move(builder), shell::Config{});
        if (started) harness = std::move(*started);
    }
    ~Site() { harness.reset(); }

    shell::AppHandle app() const { return harness->handle(); }
    Result<std::shared_ptr<BackupRuntime>> open() const { return BackupRuntime::open(app()); }

    // The stand-in worker's switches for the next requests.
    void scenario(std::string_view switches) const {
        write_file(resources + "/orvel-sidecar/backup-worker-scenario", switches, 0644);
    }

    // The data root with some files, and the control directory, as a previous run left them.
    void make_root() const {
        make_dir(parent);
        make_dir(root);
        write_file(root + "/memory.db", "memory");
        make_dir(root + "/notes");
        write_file(root + "/notes/a.md", "# a");
    }
    void make_control() const { make_dir(control); }
    std::string control_file(std::string_view name) const {
        return control + "/" + std::string(name);
    }
    // A restore of `kRestoreId` staged beside the data root and journaled.
    std::unique_ptr<backup::RestoreControl> journal(const backup::Binding& binding) const {
        const std::string staged = parent + "/restore-" + kRestoreId + ".staged";
        make_dir(staged);
        write_file(staged + "/memory.db", "restored memory");
        auto control_dir = backup::RestoreControl::open(parent, "Orvel", ".Orvel-backup-control");
        if (!control_dir) return nullptr;
        if (!(*control_dir)->begin(kRestoreId, binding)) return nullptr;
        return std::move(*control_dir);
    }
};

// A restore record as the flows persist it.
inline Durable restore_record(Phase phase, std::optional<backup::Binding> binding,
                              std::uint64_t generation = 7) {
    Durable d;
    d.status.operation_id = kRestoreId;
    d.status.kind = Kind::Restore;
    d.status.phase = phase;
    d.status.generation = generation;
    d.binding = binding;
    d.schema = 3;
    d.original_memory = "/elsewhere/memory.db";
    return d;
}

inline std::string receipt_text(std::string_view digest = std::string(64, 'c'),
                                std::string_view path = "/home/alex/backups/orvel.age",
                                std::string_view completed_at = "2026-05-01T10:00:00.250+00:00") {
    Json r = Json::object();
    r["operation_id"] = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
    r["cipher_digest"] = digest;
    r["completed_at"] = completed_at;
    r["completed_files"] = 12;
    r["completed_bytes"] = 3456;
    r["path"] = path;
    return r.dump();
}

}  // namespace orvel::backup_runtime::testing
