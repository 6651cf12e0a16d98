// What an operation leaves behind once it no longer serves a recovery: its work folder (payload,
// decrypted archive, inventory of every file name) and, for a restore, the trees beside the data
// root. Trees are removed only for restores this control directory knows as its own: one whose
// preparation marked it ("staged-<id>", written before the worker builds the tree) or one that
// completed ("completed-<id>.json"), so a tree of another data root in the same folder is never
// touched. The tree of a restore whose journal is pending always stays.
#include <dirent.h>
#include <unistd.h>

#include <vector>

#include "internal.hpp"
#include "orvel/backup/sys.hpp"

namespace orvel::backup_runtime {
namespace {

constexpr std::string_view kMarkerPrefix = "staged-";
constexpr std::string_view kCompletedPrefix = "completed-";
constexpr std::string_view kCompletedSuffix = ".json";
// Plaintext a halted restore's work folder may still hold after a crash.
constexpr std::string_view kPlaintext[] = {"payload.tar", "decrypted.tar"};

std::vector<std::string> names_in(const backup::Dir& dir) {
    std::vector<std::string> out;
    const int fd = ::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return out;
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        ::close(fd);
        return out;
    }
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") out.emplace_back(name);
    }
    ::closedir(listing);
    return out;
}

bool is_operation_id(std::string_view text) {
    return backup::operation_id(text).has_value();
}

void remove_file(const backup::Dir& dir, std::string_view name) {
    auto file = dir.open_file(name, backup::OpenMode::Read);
    if (!file) return;
    auto identity = backup::Identity::file(file->get());
    file->reset();
    if (identity) dir.unlink_owned(name, *identity);
}

// The staged, previous and failed trees of `id`; true when none is left.
bool remove_trees(const backup::RestoreControl& control, const std::string& id) {
    bool gone = true;
    for (const char* suffix : {".staged", ".previous", ".failed"}) {
        gone = backup::remove_tree(control.parent(), "restore-" + id + suffix) && gone;
    }
    return gone;
}

std::optional<std::string> pending_operation(backup::RestoreControl& control) {
    auto pending = control.pending();
    if (!pending) return std::string();  // unknown: nothing of any restore is touched
    if (!pending->has_value()) return std::nullopt;
    return (*pending)->journal.operation;
}

}  // namespace

namespace detail {

Result<void> mark_staged(const std::string& control_dir, const std::string& id) {
    static constexpr std::uint8_t kOne[] = {'1'};
    const std::string marker = std::string(kMarkerPrefix) + id;
    if (auto written = backup::write_private_state(backup::join_path(control_dir, marker),
                                                   marker + ".pending", kOne);
        !written) {
        return std::unexpected(storage_text(written.error()));
    }
    return {};
}

void sweep_operation(const std::string& work_root, backup::RestoreControl* control,
                     const std::string& id, bool trees) noexcept {
    try {
        if (!is_operation_id(id)) return;
        if (auto root = backup::Dir::open(work_root)) (void)backup::remove_tree(*root, id);
        if (!trees || control == nullptr) return;
        const auto pending = pending_operation(*control);
        if (pending && (pending->empty() || *pending == id)) return;
        const std::string marker = std::string(kMarkerPrefix) + id;
        const bool marked = entry_exists(backup::join_path(control->control().path(), marker));
        const bool completed = entry_exists(
            backup::join_path(control->control().path(),
                              std::string(kCompletedPrefix) + id + std::string(kCompletedSuffix)));
        if (!marked && !completed) return;
        if (remove_trees(*control, id) && marked) remove_file(control->control(), marker);
    } catch (...) {
    }
}

void sweep_at_start(const std::string& work_root, backup::RestoreControl* control) noexcept {
    try {
        std::optional<std::string> keep;
        if (control != nullptr) {
            keep = pending_operation(*control);
            if (keep && keep->empty()) return;  // the journal cannot be read: leave everything
        }
        if (auto root = backup::Dir::open(work_root)) {
            for (const auto& entry : names_in(*root)) {
                if (!is_operation_id(entry)) continue;
                if (keep && entry == *keep) {
                    // The halted restore still needs its folder, never a plaintext copy.
                    if (auto kept = backup::Dir::open(backup::join_path(work_root, entry))) {
                        for (const auto name : kPlaintext) remove_file(*kept, name);
                    }
                    continue;
                }
                (void)backup::remove_tree(*root, entry);
            }
        }
        if (control == nullptr) return;
        for (const auto& entry : names_in(control->control())) {
            std::string id;
            bool marker = false;
            if (entry.starts_with(kMarkerPrefix)) {
                id = entry.substr(kMarkerPrefix.size());
                marker = true;
            } else if (entry.starts_with(kCompletedPrefix) && entry.ends_with(kCompletedSuffix)) {
                id = entry.substr(kCompletedPrefix.size(),
                                  entry.size() - kCompletedPrefix.size() - kCompletedSuffix.size());
            }
            if (!is_operation_id(id) || (keep && id == *keep)) continue;
            if (remove_trees(*control, id) && marker) remove_file(control->control(), entry);
        }
    } catch (...) {
    }
}

}  // namespace detail
}  // namespace orvel::backup_runtime
