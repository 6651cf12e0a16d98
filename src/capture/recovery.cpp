// Stored sessions as recovery entries: the start-up scan, the list order and the authorised
// removal of a session directory.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "internal.hpp"
#include "text.hpp"

namespace orvel::capture {

namespace fs = std::filesystem;

namespace {

// Directories moved aside for removal get this prefix. finish_authorised_removals() looks at no
// others, so a change here would leave directories already renamed under the old prefix
// unfinished.
constexpr std::string_view kCleanupPrefix = ".ulko-cleanup-";
constexpr std::uint64_t kMarkerLimit = 128;

// Orders by start time, oldest first. Directory listings come in no fixed order, so the scan needs
// this. Corrupt entries carry a start time of 0 and so come before any session with a later one;
// equal times keep their relative order.
void sort_entries(std::vector<RecoverySessionStatus>& entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.started_at < b.started_at; });
}

// Builds a name such as ".ulko-cleanup-1700-3" from the clock in nanoseconds and the shared
// counter. The counter tells apart two names made at the same clock reading, and a clock before
// the epoch counts as 0, so no minus sign gets into the name.
std::string cleanup_name() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    const std::uint64_t seq = SESSION_SEQUENCE.fetch_add(1, std::memory_order_seq_cst);
    return std::string(kCleanupPrefix) + std::to_string(nanos < 0 ? 0 : nanos) + "-" +
           std::to_string(seq);
}

// Returns true only when the whole tree went without an error. On false, part of it may already be
// gone.
bool remove_tree(const fs::path& path) {
    if (injected_fault(sys::RemoveTree, path)) return false;
    std::error_code ec;
    fs::remove_all(path, ec);
    return !ec;
}

UlkoError storage(const std::error_code& ec) {
    return io_error("recovery_storage", ec, true);
}

}  // namespace

RecoverySessionStatus recovery_corrupt_status(std::string session_id, bool discardable) {
    RecoverySessionStatus entry;
    entry.session_id = std::move(session_id);
    entry.phase = TaskPhase::error;
    entry.started_at = 0;
    entry.error = recovery_corrupt_error();
    entry.retryable = false;
    entry.discardable = discardable;
    return entry;
}

// Replaces the entry with the same id where it stands, or appends a new one and sorts. The list
// thus never gains a second entry for an id through here, and a replaced entry keeps its position.
// The snapshot is changed in place, so callers run this inside Inner::update(), which holds the
// lock.
void upsert_recovery(UlkoSnapshot& snapshot, RecoverySessionStatus entry) {
    auto& list = snapshot.recovery_sessions;
    auto found = std::find_if(list.begin(), list.end(), [&](const auto& existing) {
        return existing.session_id == entry.session_id;
    });
    if (found != list.end()) {
        *found = std::move(entry);
        return;
    }
    list.push_back(std::move(entry));
    sort_entries(list);
}

// Removes in two stages: the directory is marked and renamed out of the list of sessions, then its
// contents are deleted. Success means the rename has been made and synced; deletion of the
// contents may still be pending.
std::expected<void, UlkoError> remove_session_dir_from_root(const fs::path& root,
                                                            std::string_view session_id) {
    // The id becomes a path component below, so it has to pass this check before it is joined to
    // the root.
    if (!valid_session_id(session_id))
        return std::unexpected(
            ulko_error("recovery_session_invalid", "Ungültige Ulko-Session-ID.", false));
    std::error_code ec;
    const fs::path canonical_root = fs::canonical(root, ec);
    if (ec) return std::unexpected(storage(ec));
    const fs::path dir = root / std::string(session_id);
    // symlink_status does not follow links, so a symbolic link bearing a session's name is refused
    // by the type check instead of having its target removed.
    const auto status = fs::symlink_status(dir, ec);
    if (ec) return std::unexpected(storage(ec));
    if (status.type() != fs::file_type::directory) {
        return std::unexpected(ulko_error(
            "recovery_storage", "Der Ulko-Sessionordner darf nicht gelöscht werden.", false));
    }
    const fs::path canonical = fs::canonical(dir, ec);
    if (ec) return std::unexpected(storage(ec));
    // Both sides are resolved paths, so the comparison holds even if the root itself was given
    // through a link. The directory must be a direct child of the root.
    if (!same_components(canonical.parent_path(), canonical_root)) {
        return std::unexpected(
            ulko_error("recovery_storage",
                       "Der Ulko-Sessionordner liegt außerhalb des sicheren Bereichs.", false));
    }
    // finish_authorised_removals() takes exactly this layout apart again: a "v1" line, then the id
    // on a line of its own. Change both together.
    const std::string marker = "v1\n" + std::string(session_id) + "\n";
    // The marker is written and synced before the rename, so a directory found under a clean-up
    // name after a crash already carries its authorisation. A crash before the rename leaves the
    // session under its own name, and the scan treats it by its stored state.
    if (auto written = atomic_write(canonical / kCleanupMarker, marker); !written) return written;
    if (auto synced = sync_directory(canonical); synced) return std::unexpected(storage(synced));
    // The new name lies in the same root, so the rename only changes a directory entry and copies
    // no contents.
    const fs::path moved = canonical_root / cleanup_name();
    if (injected_fault(sys::Rename, moved) != 0) {
        return std::unexpected(storage(std::error_code(EIO, std::generic_category())));
    }
    fs::rename(canonical, moved, ec);
    if (ec) return std::unexpected(storage(ec));
    if (auto synced = sync_directory(canonical_root); synced)
        return std::unexpected(storage(synced));
    // From here on the session is gone under its own name; the next start finishes a removal
    // that does not.
    if (remove_tree(moved)) (void)sync_directory(canonical_root);
    return {};
}

namespace {

// Pass 1: directories moved to a clean-up name whose marker authorises their removal.
void finish_authorised_removals(const fs::path& root) {
    std::error_code ec;
    const fs::path canonical_root = fs::canonical(root, ec);
    if (ec) return;
    fs::directory_iterator entries(canonical_root, ec);
    if (ec) return;
    // Each directory has to pass every check below; one that fails is skipped and left as it is,
    // and the pass goes on with the next.
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().native();
        if (!text::valid_utf8(name) || !name.starts_with(kCleanupPrefix)) continue;
        std::error_code item_ec;
        if (entry.symlink_status(item_ec).type() != fs::file_type::directory || item_ec) continue;
        const fs::path canonical = fs::canonical(entry.path(), item_ec);
        if (item_ec || !same_components(canonical.parent_path(), canonical_root)) continue;
        // The prefix alone does not authorise a removal. Without a readable marker the directory
        // stays.
        auto marker = read_file_no_follow(canonical / kCleanupMarker, kMarkerLimit);
        if (!marker) continue;
        const std::string_view text_in = *marker;
        // "v1\n" alone both starts and ends as required, but has only 3 characters. The minimum of
        // 4 keeps the subtraction below from wrapping round.
        if (!text_in.starts_with("v1\n") || !text_in.ends_with("\n") || text_in.size() < 4)
            continue;
        // Drops the 3 leading characters and the final line break. For "v1\nabcde\n", 9 characters
        // long, this takes 9 - 4 = 5 characters from position 3, giving "abcde".
        const std::string_view id = text_in.substr(3, text_in.size() - 4);
        if (!valid_session_id(id)) continue;
        if (remove_tree(canonical)) (void)sync_directory(canonical_root);
    }
}

// Rewrites the record with a new state and error; the entry to show, or the corrupt one when
// the record cannot be stored.
RecoverySessionStatus store_failed(const fs::path& root, PersistedSession& record,
                                   UlkoError error) {
    // The caller's record is changed first and stored next, so the status returned on success
    // matches what is on disk.
    record.state = PersistedSessionState::failed;
    record.error = std::move(error);
    if (!persist_session_in_root(root, record)) return recovery_corrupt_status(record.session_id);
    return record.status();
}

// Turns one stored record into the entry to list, and corrects the stored state where it no longer
// fits the files. No value means there is nothing to show.
std::optional<RecoverySessionStatus> entry_for(const fs::path& root, PersistedSession record) {
    switch (record.state) {
        // These sessions are finished and only their directory is left over, for instance after a
        // failed removal. The result is ignored because the stored state stays as it is, so a
        // later scan tries again.
        case PersistedSessionState::completed:
        case PersistedSessionState::discarded:
            (void)remove_session_dir_from_root(root, record.session_id);
            return std::nullopt;
        case PersistedSessionState::transcript_ready: {
            std::optional<UlkoError> problem;
            if (auto target = validate_transcript_target(record); !target) {
                problem = target.error();
            } else {
                std::error_code ec;
                // The type is examined before ec, because a missing file can set ec as well and
                // has its own branch below.
                const auto status = fs::symlink_status(record.transcript_path, ec);
                if (status.type() == fs::file_type::regular) {
                    const auto size = fs::file_size(record.transcript_path, ec);
                    if (!ec && size > 0) return record.status();
                    if (ec) {
                        problem = io_error("transcript_recovery", ec, true);
                    } else {
                        problem = ulko_error(
                            "transcript_missing",
                            "Das fertige Ulko-Transkript ist leer und muss erneut erzeugt werden.",
                            true);
                        // The empty file holds nothing, but would stand in the way of the
                        // transcript that a retry writes there (it never replaces a file).
                        fs::remove(record.transcript_path, ec);
                    }
                } else if (status.type() == fs::file_type::not_found) {
                    problem = ulko_error(
                        "transcript_missing",
                        "Das fertige Ulko-Transkript fehlt und muss erneut erzeugt werden.", true);
                } else if (ec) {
                    problem = io_error("transcript_recovery", ec, true);
                } else {
                    problem =
                        ulko_error("transcript_unsafe",
                                   "Das fertige Ulko-Transkript ist nicht sicher lesbar.", false);
                }
            }
            // A retry needs the recorded sources. If they no longer validate, their error replaces
            // the transcript's, so that no retry is offered on the strength of the transcript
            // problem alone.
            if (problem->retryable) {
                if (auto sources = validate_recovery_sources_from_root(root, record.session_id);
                    !sources)
                    problem = sources.error();
            }
            return store_failed(root, record, std::move(*problem));
        }
        case PersistedSessionState::failed:
            // A failure that was retryable when stored may have lost its sources since, so they
            // are checked again. One that is not retryable is listed unchanged.
            if (record.status().retryable) {
                if (auto sources = validate_recovery_sources_from_root(root, record.session_id);
                    !sources)
                    return store_failed(root, record, sources.error());
            }
            return record.status();
        case PersistedSessionState::captured:
        // CaptureRuntime::create() scans before it starts the worker, so a record in either state
        // belongs to a run that ended early. It becomes a failed one, retryable if its sources
        // validate.
        case PersistedSessionState::processing: {
            auto sources = validate_recovery_sources_from_root(root, record.session_id);
            UlkoError error = sources ? ulko_error("recovery_interrupted",
                                                   "Die Verarbeitung wurde unterbrochen und kann "
                                                   "erneut gestartet werden.",
                                                   true)
                                      : sources.error();
            return store_failed(root, record, std::move(error));
        }
    }
    return std::nullopt;
}

}  // namespace

std::vector<RecoverySessionStatus> scan_recovery_sessions(const fs::path& root) {
    std::vector<RecoverySessionStatus> entries;
    std::error_code ec;
    // Serves only as a probe: a root that cannot be opened yields an empty list before anything is
    // removed.
    fs::directory_iterator listing(root, ec);
    if (ec) return entries;
    finish_authorised_removals(root);

    // Listed first, handled after: handling removes and renames entries of the same folder.
    std::vector<std::pair<std::string, bool>> found;  // name, whether it is a real directory
    // Opened anew after the removals, so the listing reflects what they left behind.
    fs::directory_iterator sessions(root, ec);
    if (ec) return entries;
    for (const auto& entry : sessions) {
        std::string name = entry.path().filename().native();
        if (!text::valid_utf8(name) || !valid_session_id(name)) continue;
        std::error_code item_ec;
        const auto type = entry.symlink_status(item_ec).type();
        found.emplace_back(std::move(name), !item_ec && type == fs::file_type::directory);
    }
    for (auto& [name, is_directory] : found) {
        // A file or link with a session's name is shown but cannot be discarded, since
        // remove_session_dir_from_root() refuses anything but a real directory.
        if (!is_directory) {
            entries.push_back(recovery_corrupt_status(name, false));
            continue;
        }
        auto record = load_session_from_dir(root / name, name);
        if (!record) {
            // Marked discardable, which lets discard_session() delete a directory whose record
            // cannot be loaded.
            entries.push_back(recovery_corrupt_status(name, true));
            continue;
        }
        if (auto made = entry_for(root, std::move(*record))) entries.push_back(std::move(*made));
    }
    sort_entries(entries);
    return entries;
}

}  // namespace orvel::capture
