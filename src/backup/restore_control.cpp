// The restore journal and the directory swap. Every step starts by reading the journal and the
// disk again (`bound`), writes its intent durably before it renames, and renames only the
// directories the journal names, so a crash at any point leaves a known arrangement.
#include "orvel/backup/restore_control.hpp"

#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>

#include "internal.hpp"
#include "orvel/backup/sys.hpp"

namespace orvel::backup {

// Serialises the journal operations of one control; an operation that ends abnormally leaves
// the control unusable (StateConflict), since what it did on disk is unknown.
class LockedOperation {
public:
    // Holds the mutex for the whole operation. The mutex is not recursive, so public methods that
    // construct this must call the private helpers and never one another. The exception count is
    // remembered so that the destructor can tell a new exception from one already in flight.
    explicit LockedOperation(RestoreControl& control)
        : control_(control), lock_(control.mutex_), exceptions_(std::uncaught_exceptions()) {}
    ~LockedOperation() {
        // A higher count means the operation is being left by unwinding. Ordinary error results do
        // not poison the control. The mutex is still held here, since members are destroyed after
        // this body, so the flag is written under it.
        if (std::uncaught_exceptions() > exceptions_) control_.poisoned_ = true;
    }
    LockedOperation(const LockedOperation&) = delete;
    LockedOperation& operator=(const LockedOperation&) = delete;
    bool usable() const noexcept { return !control_.poisoned_; }

private:
    RestoreControl& control_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
};

namespace {

using detail::fail;
using detail::fail_errno;

constexpr std::string_view kJournal = "restore.json";
constexpr std::string_view kLock = "control.lock";
constexpr std::size_t kJournalLimit = 16'384;
constexpr std::size_t kCompletionLimit = 65'536;

// Ignores case, so "Restore-x" is caught too, while "restore" is too short to match. The swap
// keeps its trees beside the data root under names with this prefix, and open() uses this to keep
// the root and control names apart from them.
bool starts_with_restore(std::string_view text) {
    constexpr std::string_view prefix = "restore-";
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        // The cast is needed because tolower is undefined for negative char values.
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
}

std::string completion_name(std::string_view operation) {
    return "completed-" + std::string(operation) + ".json";
}

// Context-free checks of a journal read back.
bool well_formed(const Journal& journal, Identity parent, std::string_view active) {
    // A rename cannot cross file systems, hence one device for the parent and both trees. The two
    // identities must differ, or slot_of could not tell the trees apart. Comparing parent and
    // active name ties the journal to this very data root.
    return operation_id(journal.operation).has_value() && journal.version == 1 &&
           journal.parent == parent && journal.active == active &&
           journal.old_tree != journal.new_tree && journal.old_tree.dev == journal.new_tree.dev &&
           journal.old_tree.dev == journal.parent.dev;
}

enum class Slot { Absent, Old, New, Other };

// Identity decides, not the name: a directory that merely sits at the expected name is Other, and
// no row of kRows accepts Other.
Slot slot_of(const std::optional<Identity>& found, const Journal& journal) {
    if (!found) return Slot::Absent;
    if (*found == journal.old_tree) return Slot::Old;
    if (*found == journal.new_tree) return Slot::New;
    return Slot::Other;
}

struct Row {
    Arrangement arrangement;
    // Same order as the entries array in inspect(), which compares slots by position.
    Slot root, staged, previous, failed;
    std::initializer_list<Phase> phases;
};

// Each phase appears in every row in which a crash between writing it and the next step can
// leave the disk.
const Row kRows[] = {
    {Arrangement::Staged,
     Slot::Old,
     Slot::New,
     Slot::Absent,
     Slot::Absent,
     {Phase::Prepared, Phase::MoveOldIntent, Phase::KeepNewIntent}},
    {Arrangement::OldAside,
     Slot::Absent,
     Slot::New,
     Slot::Old,
     Slot::Absent,
     {Phase::MoveOldIntent, Phase::OldMoved, Phase::MoveNewIntent, Phase::KeepNewIntent}},
    {Arrangement::NewInPlace,
     Slot::New,
     Slot::Absent,
     Slot::Old,
     Slot::Absent,
     {Phase::MoveNewIntent, Phase::NewActive, Phase::KeepNewIntent}},
    {Arrangement::BothAside,
     Slot::Absent,
     Slot::Absent,
     Slot::Old,
     Slot::New,
     {Phase::KeepNewIntent, Phase::NewRetained, Phase::RestoreOldIntent}},
    {Arrangement::OldInPlace,
     Slot::Old,
     Slot::Absent,
     Slot::Absent,
     Slot::New,
     {Phase::KeepNewIntent, Phase::RestoreOldIntent, Phase::RolledBack}},
};

}  // namespace

Result<std::unique_ptr<RestoreControl>> RestoreControl::open(std::string_view parent_path,
                                                             std::string_view root_name,
                                                             std::string_view control_name) {
    // Both names must be single components, differ from each other and stay clear of the
    // "restore-" names, all before the disk is touched.
    auto root = name(root_name);
    if (!root) return fail(root.error());
    auto control = name(control_name);
    if (!control) return fail(control.error());
    if (*root == *control || starts_with_restore(*root) || starts_with_restore(*control)) {
        return fail(Error::Unsafe);
    }
    auto parent = Dir::open(parent_path);
    if (!parent) return fail(parent.error());
    auto control_entry = parent->root(*control);
    if (!control_entry) return fail(control_entry.error());
    // A first start needs the data root to exist, so that no control directory is made beside a
    // mistyped or missing root. Once the control directory exists, a missing root is accepted,
    // because an interrupted swap can leave the root absent, as in OldAside and BothAside.
    if (!control_entry->has_value()) {
        auto root_entry = parent->root(*root);
        if (!root_entry) return fail(root_entry.error());
        if (!root_entry->has_value()) return fail(Error::RestoreRootChanged);
        if (auto r = create_private_directory(join_path(parent->path(), *control)); !r) {
            return fail(r.error());
        }
    }
    auto control_dir = Dir::open(join_path(parent->path(), *control));
    if (!control_dir) return fail(control_dir.error());
    auto root_entry = parent->root(*root);
    if (!root_entry) return fail(root_entry.error());
    // Compares identities as well as names, since two different spellings may lead to the same
    // directory.
    if (root_entry->has_value() && **root_entry == control_dir->identity()) {
        return fail(Error::Unsafe);
    }
    auto control_status = detail::status(control_dir->fd());
    if (!control_status) return fail(control_status.error());
    if (!detail::is_private_mode(*control_status) || !detail::owned_by_us(*control_status)) {
        return fail(Error::Unsafe);
    }
    auto lock = control_dir->open_file(kLock, OpenMode::ReadWrite);
    if (!lock) return fail(lock.error());
    // The lock does not wait, and it belongs to the open file, so a second open() conflicts even
    // within the same process. The descriptor moves into the object, which keeps the lock held for
    // its lifetime.
    if (sys::flock(lock->get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return fail(Error::OperationBusy);
        return fail_errno();
    }
    // make_unique cannot reach the private constructor.
    return std::unique_ptr<RestoreControl>(new RestoreControl(
        std::move(*parent), std::move(*control_dir), std::move(*root), std::move(*lock)));
}

// All three names derive from the operation id alone, so a restarted process finds the same trees
// from the journal. stage_path() builds the staged name separately and must stay in step with
// this.
RestoreControl::Names RestoreControl::names(const Journal& journal) {
    const std::string base = "restore-" + journal.operation;
    return {base + ".staged", base + ".previous", base + ".failed"};
}

// An empty optional means that no journal exists; a journal that exists but cannot be opened,
// decoded or matched to this root is RecoveryStateInvalid, so damage is never taken for "nothing
// pending".
Result<std::optional<Journal>> RestoreControl::read() {
    if (!control_.revalidate() || !parent_.revalidate()) return fail(Error::RestoreRootChanged);
    struct stat entry {};
    const std::string journal_name(kJournal);
    // Links are not followed, so a dangling link named "restore.json" counts as an entry that is
    // present and not as a missing journal.
    if (sys::fstatat(control_.fd(), journal_name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::optional<Journal>();
        return fail(Error::RecoveryStateInvalid);
    }
    auto fd = control_.open_file(kJournal, OpenMode::Read);
    if (!fd) return fail(Error::RecoveryStateInvalid);
    auto st = detail::status(fd->get());
    if (!st) return fail(st.error());
    if (static_cast<std::uint64_t>(st->st_size) > kJournalLimit) {
        return fail(Error::RecoveryStateInvalid);
    }
    std::string text;
    std::array<std::uint8_t, 4096> buffer{};
    for (;;) {
        auto n = read_some(fd->get(), buffer);
        if (!n) return fail(n.error());
        if (*n == 0) break;
        text.append(reinterpret_cast<const char*>(buffer.data()), *n);
        // The size is checked again while reading, because the file may grow after the status
        // call.
        if (text.size() > kJournalLimit) return fail(Error::RecoveryStateInvalid);
    }
    auto journal = decode_envelope(text);
    if (!journal || !well_formed(*journal, parent_.identity(), root_name_)) {
        return fail(Error::RecoveryStateInvalid);
    }
    return std::optional<Journal>(std::move(*journal));
}

// Replaces the journal as a whole: the text goes into a new file, is flushed, and only then takes
// the journal's name. A crash before the rename leaves the previous journal as it was.
Result<void> RestoreControl::write(const Journal& journal) {
    if (!control_.revalidate() || !parent_.revalidate()) return fail(Error::RestoreRootChanged);
    auto text = encode_envelope(journal);
    if (!text) return fail(text.error());
    struct timespec now {};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return fail(Error::Io);
    const auto nanos = static_cast<unsigned long long>(now.tv_sec) * 1'000'000'000ULL +
                       static_cast<unsigned long long>(now.tv_nsec);
    // Process id and nanoseconds keep this name clear of leftovers from earlier attempts, which
    // CreateNew would refuse to open.
    const std::string temporary = "journal-" + journal.operation + "-" +
                                  std::to_string(::getpid()) + "-" + std::to_string(nanos) +
                                  ".incomplete";
    auto fd = control_.open_file(temporary, OpenMode::CreateNew);
    if (!fd) return fail(fd.error());
    if (auto r = write_all(fd->get(), std::span(reinterpret_cast<const std::uint8_t*>(text->data()),
                                                text->size()));
        !r) {
        return r;
    }
    // Must precede the rename, or a power cut could leave the journal's name on a file whose
    // contents never reached the disk.
    if (auto r = flush(fd->get()); !r) return r;
    return control_.rename(temporary, kJournal, false);
}

// Looks up the four names, classifies what each holds and finds the row with that pattern. No two
// rows share a pattern, so the first match settles it. With the old tree at the root, the new one
// staged and phase OldMoved, the Staged row matches but does not list the phase: StateConflict. A
// pattern in no row is RestoreRootChanged.
Result<Arrangement> RestoreControl::inspect(const Journal& journal) {
    const Names n = names(journal);
    Slot slots[4];
    const std::string* entries[4] = {&root_name_, &n.staged, &n.previous, &n.failed};
    for (std::size_t i = 0; i < 4; ++i) {
        auto found = parent_.root(*entries[i]);
        if (!found) return fail(found.error());
        slots[i] = slot_of(*found, journal);
    }
    for (const Row& row : kRows) {
        if (row.root != slots[0] || row.staged != slots[1] || row.previous != slots[2] ||
            row.failed != slots[3]) {
            continue;
        }
        if (std::find(row.phases.begin(), row.phases.end(), journal.phase) == row.phases.end()) {
            return fail(Error::StateConflict);
        }
        return row.arrangement;
    }
    return fail(Error::RestoreRootChanged);
}

// The common gate for each step. No journal is StateConflict, and a journal for another binding is
// GenerationChanged; the binding is compared before the trees are looked at. On success the
// arrangement was judged from the disk just now, not remembered from an earlier step.
Result<RestoreControl::Bound> RestoreControl::bound(const Binding& binding) {
    auto journal = read();
    if (!journal) return fail(journal.error());
    if (!journal->has_value()) return fail(Error::StateConflict);
    if ((*journal)->binding != binding) return fail(Error::GenerationChanged);
    auto arrangement = inspect(**journal);
    if (!arrangement) return fail(arrangement.error());
    return Bound{std::move(**journal), *arrangement};
}

Result<Journal> RestoreControl::phase(const Binding& binding, Phase next) {
    auto current = bound(binding);
    if (!current) return fail(current.error());
    // Only the phase changes; the rest is what was just read back. Whether `next` suits the
    // arrangement is not checked here, but the following bound() fails if kRows does not list the
    // pair.
    current->journal.phase = next;
    if (auto r = write(current->journal); !r) return fail(r.error());
    return std::move(current->journal);
}

Result<void> RestoreControl::rename_root(const Binding& binding, const std::string& from,
                                         const std::string& to, Identity expected) {
    // Run again so that the rename happens only while the stored intent and the disk still agree.
    if (auto current = bound(binding); !current) return fail(current.error());
    auto source = parent_.root(from);
    if (!source) return fail(source.error());
    // The source must be the very directory the journal recorded, and the target name must be
    // free, so a tree placed there by something else is neither moved nor overwritten.
    if (!source->has_value() || **source != expected) return fail(Error::RestoreRootChanged);
    auto target = parent_.root(to);
    if (!target) return fail(target.error());
    if (target->has_value()) return fail(Error::RestoreRootChanged);
    return parent_.rename(from, to, true);
}

Result<std::optional<PendingRestore>> RestoreControl::pending() {
    LockedOperation op(*this);
    if (!op.usable()) return fail(Error::StateConflict);
    auto journal = read();
    if (!journal) return fail(journal.error());
    if (!journal->has_value()) return std::optional<PendingRestore>();
    auto arrangement = inspect(**journal);
    if (!arrangement) return fail(arrangement.error());
    return std::optional<PendingRestore>(PendingRestore{std::move(**journal), *arrangement});
}

// Looks for the record that finish_after_resume_reconcile leaves behind. A missing record is
// false, but one that exists and disagrees on operation, binding, parent or root name is an error.
// The phase is not compared, so a restore that ended in a rollback counts as completed too.
Result<bool> RestoreControl::completed(std::string_view operation, const Binding& binding) {
    if (auto r = operation_id(operation); !r) return fail(r.error());
    if (!control_.revalidate() || !parent_.revalidate()) return fail(Error::RestoreRootChanged);
    const std::string record = completion_name(operation);
    struct stat entry {};
    if (sys::fstatat(control_.fd(), record.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return false;
        return fail_errno();
    }
    auto bytes = read_private_bounded(join_path(control_.path(), record), kCompletionLimit);
    if (!bytes) return fail(bytes.error());
    auto journal = decode_envelope(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!journal) return fail(Error::RecoveryStateInvalid);
    if (journal->operation != operation || journal->binding != binding ||
        journal->parent != parent_.identity() || journal->active != root_name_) {
        return fail(Error::RecoveryStateInvalid);
    }
    return true;
}

Result<std::string> RestoreControl::stage_path(std::string_view operation) const {
    if (auto r = operation_id(operation); !r) return fail(r.error());
    return join_path(parent_.path(), "restore-" + std::string(operation) + ".staged");
}

Result<void> RestoreControl::begin(std::string_view operation, const Binding& binding) {
    LockedOperation op(*this);
    if (!op.usable()) return fail(Error::StateConflict);
    // Checked before the id becomes part of any file name.
    if (auto r = operation_id(operation); !r) return fail(r.error());
    auto existing = read();
    if (!existing) return fail(existing.error());
    // One restore at a time: the earlier journal has to be finished first, whatever its operation.
    if (existing->has_value()) return fail(Error::StateConflict);

    Journal journal;
    journal.operation = std::string(operation);
    const Names n = names(journal);
    auto old_tree = parent_.root(root_name_);
    if (!old_tree) return fail(old_tree.error());
    auto new_tree = parent_.root(n.staged);
    if (!new_tree) return fail(new_tree.error());
    if (!old_tree->has_value() || !new_tree->has_value()) return fail(Error::RestoreRootChanged);

    journal.version = 1;
    journal.binding = binding;
    journal.parent = parent_.identity();
    journal.active = root_name_;
    // These identities are what later steps recognise the trees by, once the names have changed.
    journal.old_tree = **old_tree;
    journal.new_tree = **new_tree;
    journal.phase = Phase::Prepared;
    // The same conditions as in well_formed, tested up front so that no journal is written that
    // read() would then refuse.
    if (journal.old_tree.dev != journal.parent.dev || journal.new_tree.dev != journal.parent.dev ||
        journal.old_tree == journal.new_tree) {
        return fail(Error::RestoreRootChanged);
    }
    auto arrangement = inspect(journal);
    // Beyond both trees being in place, the Staged row demands that the ".previous" and ".failed"
    // names are free, so the later renames have somewhere to go.
    if (!arrangement || *arrangement != Arrangement::Staged) return fail(Error::RestoreRootChanged);
    // The worker made the staged tree's name; a journal that names it must not outlive it in a
    // power cut, or the next start finds a journal whose tree is gone and cannot go on.
    if (auto r = parent_.sync(); !r) return r;
    return write(journal);
}

Result<void> RestoreControl::verify_staged_tree(const Journal& journal, bool honour_cancel,
                                                const Cancellation& cancel) {
    return check_tree(join_path(parent_.path(), names(journal).staged),
                      TreeWalk{.flush = true, .cancel = honour_cancel ? &cancel : nullptr});
}

// Moves forward from wherever the disk stands. A fresh restore goes Staged, OldAside, NewInPlace;
// after a crash between the two renames it enters at OldAside and does only the second; if the new
// tree is already at the root, only NewActive is written. From BothAside or OldInPlace it ends in
// StateConflict, since rollback has gone too far.
Result<void> RestoreControl::apply(const Binding& binding, const Cancellation& cancel) {
    LockedOperation op(*this);
    if (!op.usable()) return fail(Error::StateConflict);
    auto start = bound(binding);
    if (!start) return fail(start.error());
    // Stays the snapshot from the start. Its names and identities hold throughout, but its phase
    // goes stale with the first phase() call.
    const Journal& journal = start->journal;
    const Names n = names(journal);
    const Arrangement found = start->arrangement;

    if (found == Arrangement::Staged || found == Arrangement::OldAside) {
        // Cancellation counts only while nothing has moved. In OldAside the root is absent, so the
        // walk there runs without a cancel token.
        if (auto r = verify_staged_tree(journal, found == Arrangement::Staged, cancel); !r)
            return r;
    }
    // Checking the tree can take long, so journal and disk are compared once more before anything
    // moves.
    if (auto again = bound(binding); !again) return fail(again.error());
    if (found == Arrangement::Staged) {
        // Nothing has moved yet: the last moment a cancellation can be honoured.
        if (cancel.is_cancelled()) return fail(Error::Cancelled);
        // A crash after this write finds either Staged or OldAside, depending on whether the
        // rename happened, and kRows lists MoveOldIntent for both.
        if (auto r = phase(binding, Phase::MoveOldIntent); !r) return fail(r.error());
        if (auto r = rename_root(binding, root_name_, n.previous, journal.old_tree); !r) return r;
    }
    auto now = bound(binding);
    if (!now) return fail(now.error());
    if (now->arrangement == Arrangement::OldAside) {
        // OldMoved records that the first rename is done, and MoveNewIntent announces the second.
        // The intent must be stored first: NewInPlace does not list OldMoved, so a rename without
        // it would leave a state that inspect() refuses.
        if (auto r = phase(binding, Phase::OldMoved); !r) return fail(r.error());
        if (auto r = phase(binding, Phase::MoveNewIntent); !r) return fail(r.error());
        if (auto r = rename_root(binding, n.staged, root_name_, journal.new_tree); !r) return r;
    }
    now = bound(binding);
    if (!now) return fail(now.error());
    if (now->arrangement != Arrangement::NewInPlace) return fail(Error::StateConflict);
    if (auto r = phase(binding, Phase::NewActive); !r) return fail(r.error());
    return {};
}

// Works back to the old tree at the root and keeps the new one under ".failed" instead of deleting
// it. Staged needs one rename, OldAside two (staged to failed, previous to root), and NewInPlace
// also two (root to failed, previous to root). Each block looks at the disk afresh, so a repeated
// call after a crash skips the renames already done.
Result<void> RestoreControl::rollback(const Binding& binding) {
    LockedOperation op(*this);
    if (!op.usable()) return fail(Error::StateConflict);
    auto start = bound(binding);
    if (!start) return fail(start.error());
    const Journal& journal = start->journal;
    const Names n = names(journal);

    if (start->arrangement == Arrangement::Staged || start->arrangement == Arrangement::OldAside) {
        if (auto again = bound(binding); !again) return fail(again.error());
        // KeepNewIntent is listed in all five rows, because rollback may begin from Staged,
        // OldAside or NewInPlace and its first rename ends in OldInPlace or BothAside.
        if (auto r = phase(binding, Phase::KeepNewIntent); !r) return fail(r.error());
        if (auto r = rename_root(binding, n.staged, n.failed, journal.new_tree); !r) return r;
    }
    auto now = bound(binding);
    if (!now) return fail(now.error());
    // Not reached from the block above, whose rename leads to OldInPlace or BothAside; this is the
    // case where the new tree had already become the root.
    if (now->arrangement == Arrangement::NewInPlace) {
        if (auto r = phase(binding, Phase::KeepNewIntent); !r) return fail(r.error());
        if (auto r = rename_root(binding, root_name_, n.failed, journal.new_tree); !r) return r;
    }
    now = bound(binding);
    if (!now) return fail(now.error());
    if (now->arrangement == Arrangement::BothAside) {
        if (auto r = phase(binding, Phase::NewRetained); !r) return fail(r.error());
        // Stored before the old tree returns, since NewRetained is not valid once it is back at
        // the root.
        if (auto r = phase(binding, Phase::RestoreOldIntent); !r) return fail(r.error());
        if (auto r = rename_root(binding, n.previous, root_name_, journal.old_tree); !r) return r;
    }
    now = bound(binding);
    if (!now) return fail(now.error());
    // Reached directly when the old tree was already back, so a second rollback only writes
    // RolledBack again.
    if (now->arrangement != Arrangement::OldInPlace) return fail(Error::StateConflict);
    if (auto r = phase(binding, Phase::RolledBack); !r) return fail(r.error());
    return {};
}

Result<void> RestoreControl::finish_after_resume_reconcile(const Binding& binding) {
    LockedOperation op(*this);
    if (!op.usable()) return fail(Error::StateConflict);
    auto current = bound(binding);
    if (!current) return fail(current.error());
    // Only an arrangement with a tree at the root and the other set aside may be closed. Staged is
    // refused as well, because its restore has not been decided either way.
    if (current->arrangement != Arrangement::NewInPlace &&
        current->arrangement != Arrangement::OldInPlace) {
        return fail(Error::StateConflict);
    }
    // Renaming turns the journal itself into the completion record in one step. From then on
    // pending() finds nothing, completed() finds the record, and begin() can start another
    // restore.
    return control_.rename(kJournal, completion_name(current->journal.operation), false);
}

}  // namespace orvel::backup
