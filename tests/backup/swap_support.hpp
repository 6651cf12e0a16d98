#pragma once
// A data root, a staged tree beside it and their restore control, for the journal tests.
#include <unistd.h>

#include "orvel/backup/restore_control.hpp"
#include "test_support.hpp"

namespace orvel::backup::testing {

inline constexpr const char* kOperation = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
inline constexpr const char* kRoot = "data";
inline constexpr const char* kControl = ".data-backup-control";

inline Binding binding_for(std::uint64_t generation = 7) {
    Binding b;
    b.generation = generation;
    b.archive_digest.fill(0xA1);
    b.prepared_digest.fill(0x5E);
    return b;
}

// /dev/shm when usable: the swap flushes every file and directory, which costs real time on a disk
// and nothing on tmpfs, and these tests are about crashes of the process, not of the machine.
inline const char* fast_base() {
    return ::access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : nullptr;
}

inline void make_old_tree(const std::string& root) {
    make_dir(root);
    write_file(root + "/memory.db", "old memory");
    make_dir(root + "/companions");
    write_file(root + "/companions/a.json", "{\"old\":true}");
    make_dir(root + "/companions/empty");
}

inline void make_new_tree(const std::string& root) {
    make_dir(root);
    write_file(root + "/memory.db", "new memory, longer than the old one");
    make_dir(root + "/vault");
    make_dir(root + "/vault/notes");
    write_file(root + "/vault/notes/n1.md", "# one");
    write_file(root + "/vault/notes/n2.md", std::string(70'000, 'n'));
    write_file(root + "/settings.json", "{}");
}

struct SwapSite {
    Scratch scratch;
    std::string parent = scratch.path();
    std::string root = parent + "/" + kRoot;
    std::string staged = parent + "/restore-" + kOperation + ".staged";
    std::string previous = parent + "/restore-" + kOperation + ".previous";
    std::string failed = parent + "/restore-" + kOperation + ".failed";
    std::string control = parent + "/" + kControl;
    Snapshot old_tree;
    Snapshot new_tree;

    explicit SwapSite(const char* base = fast_base()) : scratch(base) {
        make_old_tree(root);
        make_new_tree(staged);
        old_tree = snapshot(root);
        new_tree = snapshot(staged);
    }

    Result<std::unique_ptr<RestoreControl>> open() const {
        return RestoreControl::open(parent, kRoot, kControl);
    }

    // Which tree each of the four names holds: "old", "new", "-" for nothing, "?" otherwise.
    std::string holder(const std::string& path) const {
        if (!exists(path)) return "-";
        const Snapshot now = snapshot(path);
        if (now == old_tree) return "old";
        if (now == new_tree) return "new";
        return "?";
    }
    std::string layout() const {
        return holder(root) + " " + holder(staged) + " " + holder(previous) + " " + holder(failed);
    }
};

}  // namespace orvel::backup::testing
