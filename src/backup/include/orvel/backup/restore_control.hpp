#pragma once
// The restore journal and the directory swap: the data root is replaced by a staged tree beside it
// through two renames in its parent, each preceded by a durable intent in "restore.json", so that a
// crash anywhere can be driven forward to the new tree or back to the old one.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/backup/backup.hpp"

namespace orvel::backup {

struct Binding {
    std::uint64_t generation = 0;
    Digest archive_digest{};
    Digest prepared_digest{};

    friend bool operator==(const Binding&, const Binding&) = default;
};

enum class Phase : std::uint8_t {
    Prepared,
    MoveOldIntent,
    OldMoved,
    MoveNewIntent,
    NewActive,
    KeepNewIntent,
    NewRetained,
    RestoreOldIntent,
    RolledBack,
};
std::string_view phase_text(Phase phase);

struct Journal {
    std::uint8_t version = 1;
    std::string operation;
    Binding binding;
    Identity parent;
    std::string active;
    Identity old_tree;  // "old"
    Identity new_tree;  // "new"
    Phase phase = Phase::Prepared;

    friend bool operator==(const Journal&, const Journal&) = default;
};

// Where the trees are, judged against a journal.
enum class Arrangement : std::uint8_t {
    Staged = 0,      // root: old, staged: new
    OldAside = 1,    // previous: old, staged: new
    NewInPlace = 2,  // root: new, previous: old
    BothAside = 3,   // previous: old, failed: new
    OldInPlace = 4,  // root: old, failed: new
};

struct PendingRestore {
    Journal journal;
    Arrangement arrangement;
};

// The journal's envelope text and its reader, exposed for the tests and the fuzz target.
Result<std::string> encode_envelope(const Journal& journal);
Result<Journal> decode_envelope(std::string_view text);

class RestoreControl {
public:
    // Opens (creating if needed) the control directory beside the data root and locks it:
    // OperationBusy while another process holds it.
    static Result<std::unique_ptr<RestoreControl>> open(std::string_view parent_path,
                                                        std::string_view root_name,
                                                        std::string_view control_name);

    Result<std::optional<PendingRestore>> pending();
    Result<bool> completed(std::string_view operation, const Binding& binding);
    Result<std::string> stage_path(std::string_view operation) const;
    Result<void> begin(std::string_view operation, const Binding& binding);
    Result<void> apply(const Binding& binding, const Cancellation& cancel);
    Result<void> rollback(const Binding& binding);
    Result<void> finish_after_resume_reconcile(const Binding& binding);

    const Dir& parent() const noexcept { return parent_; }
    const Dir& control() const noexcept { return control_; }
    const std::string& root_name() const noexcept { return root_name_; }

    RestoreControl(const RestoreControl&) = delete;
    RestoreControl& operator=(const RestoreControl&) = delete;

private:
    struct Names {
        std::string staged;
        std::string previous;
        std::string failed;
    };
    struct Bound {
        Journal journal;
        Arrangement arrangement;
    };

    RestoreControl(Dir parent, Dir control, std::string root_name, UniqueFd lock)
        : parent_(std::move(parent)),
          control_(std::move(control)),
          root_name_(std::move(root_name)),
          lock_(std::move(lock)) {}

    Result<std::optional<Journal>> read();
    Result<void> write(const Journal& journal);
    Result<Arrangement> inspect(const Journal& journal);
    Result<Bound> bound(const Binding& binding);
    Result<Journal> phase(const Binding& binding, Phase next);
    Result<void> rename_root(const Binding& binding, const std::string& from, const std::string& to,
                             Identity expected);
    Result<void> verify_staged_tree(const Journal& journal, bool honour_cancel,
                                    const Cancellation& cancel);
    static Names names(const Journal& journal);

    Dir parent_;
    Dir control_;
    std::string root_name_;
    UniqueFd lock_;
    std::mutex mutex_;
    // Set when a locked operation ended abnormally; every later one is a StateConflict.
    bool poisoned_ = false;
    friend class LockedOperation;
};

}  // namespace orvel::backup
