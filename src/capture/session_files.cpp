// The session directory: names, the two write primitives, the record's writer and reader, and the
// safe lookups of a session's directory and files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include "internal.hpp"
#include "orvel/common/try.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/shell/plugins/paths.hpp"
#include "text.hpp"

namespace orvel::capture {

namespace fs = std::filesystem;

// Process-wide counter behind the names of session directories and temporary files. It starts at 0
// in each process, so names pair it with the clock.
std::atomic<std::uint64_t> SESSION_SEQUENCE{0};

namespace {

// The generic category lets callers compare an errno value with std::errc, as the file_exists
// checks in create_session_dir_in and atomic_write_new do.
std::error_code system_error(int code) {
    return {code, std::generic_category()};
}

// Reads errno, so it must run straight after the failed call, before anything else can overwrite
// it.
std::error_code last_error() {
    return system_error(errno);
}

}  // namespace

// ---- Names -------------------------------------------------------------------------------------

namespace {

// A clock set before 1970 gives a negative count; it is clamped to "0" so that the text holds
// digits only.
std::string unix_nanos() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return std::to_string(nanos < 0 ? 0 : nanos);
}

// Returns the value before the increment: the first caller gets 0, and two threads never get the
// same number.
std::uint64_t next_sequence() {
    return SESSION_SEQUENCE.fetch_add(1, std::memory_order_seq_cst);
}

UlkoError invalid_id() {
    return ulko_error("recovery_session_invalid", "Ungültige Ulko-Session-ID.", false);
}

}  // namespace

// An accepted id is one plain path component: with neither '/' nor '.' allowed it cannot name
// another directory. The minimum of 9 is the 8 characters of "session-" plus at least one more.
// The names made by create_session_dir_in pass, as they add only digits and one hyphen.
bool valid_session_id(std::string_view id) {
    if (id.size() < 9 || id.size() > 96 || !id.starts_with("session-")) return false;
    for (char c : id) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

fs::path session_root_in(const fs::path& local_data_dir) {
    return local_data_dir / "ulko-capture";
}

std::expected<fs::path, UlkoError> session_root(const shell::AppHandle& app) {
    auto dir = shell::plugins::local_data_dir(app);
    if (!dir) return std::unexpected(ulko_error("capture_storage", dir.error().message, true));
    return session_root_in(*dir);
}

// Only builds a name and creates nothing. It stays in the directory of `path`, because
// atomic_write_new hard-links the temporary file to its target and a hard link cannot cross file
// systems. For "/a/notes.txt" the result is "/a/.notes.txt.<nanos>.<sequence>.tmp".
fs::path unique_sibling(const fs::path& path) {
    const std::uint64_t seq = next_sequence();
    std::string name = path.filename().native();
    if (name.empty() || name == "." || name == ".." || !text::valid_utf8(name)) name = "ulko";
    return path.parent_path() /
           ("." + name + "." + unix_nanos() + "." + std::to_string(seq) + ".tmp");
}

// ---- Low-level calls ---------------------------------------------------------------------------

namespace {

using Fd = platform::UniqueFd;

std::error_code make_dir(const fs::path& path, mode_t mode) {
    if (sys::mkdirat(AT_FDCWD, path.c_str(), mode) != 0) return last_error();
    return {};
}

// O_CREAT with O_EXCL fails if the name exists, even as a symbolic link, so a returned descriptor
// belongs to a file this call has made.
std::expected<Fd, std::error_code> create_exclusive(const fs::path& path, mode_t mode) {
    Fd fd(sys::openat(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                      mode));
    if (!fd) return std::unexpected(last_error());
    return fd;
}

// Success becomes an empty error_code, which tests as false; hence the callers' form "if (auto
// failed = code_of(...)); failed".
std::error_code code_of(const std::expected<void, int>& done) {
    return done ? std::error_code() : system_error(done.error());
}

// Unlike a rename, a hard link fails when `to` already exists. atomic_write_new relies on this to
// leave an existing target untouched.
std::error_code link_path(const fs::path& from, const fs::path& to) {
    if (sys::linkat(AT_FDCWD, from.c_str(), to.c_str()) != 0) return last_error();
    return {};
}

// Asks for a final file name and something in front of it. "/a" gives {"/", "a"} and passes; "a"
// and "./a" both give {"a"} and fail, and "a/.." fails on its last component.
bool has_parent(const fs::path& path) {
    const auto parts = text::components(path);
    return parts.size() >= 2 && text::is_normal(parts.back());
}

// The directory that holds `path`, as written.
fs::path parent_of(const fs::path& path) {
    // A bare file name has an empty parent path, which cannot be opened as a directory; "." names
    // the same place.
    auto parent = path.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

}  // namespace

std::error_code sync_directory(const fs::path& path) {
    return code_of(platform::sync_directory(path));
}

// Creates missing parents, then the root, then a directory for one new session, and returns its
// path. The parents get default permissions; the root and the session directory are made with
// 0700.
std::expected<fs::path, UlkoError> create_session_dir_in(const fs::path& root) {
    const auto fail = [](const std::error_code& ec) {
        return std::unexpected(io_error("capture_storage", ec, true));
    };
    std::error_code ec;
    if (root.has_parent_path()) {
        fs::create_directories(root.parent_path(), ec);
        if (ec) return fail(ec);
    }
    // Recordings are private: the root is readable by its owner only.
    if (auto made = make_dir(root, 0700); made) {
        // From the second session on the root already exists, which is fine as long as it is a
        // directory. In other cases the error of the mkdir call is reported, not the one from
        // is_directory.
        if (made != std::errc::file_exists || !fs::is_directory(root, ec)) return fail(made);
    }
    // Two calls in the same nanosecond still differ in the sequence number.
    const fs::path dir = root / ("session-" + unix_nanos() + "-" + std::to_string(next_sequence()));
    // Here an existing directory is an error, unlike for the root, so two sessions never share
    // one.
    if (auto made = make_dir(dir, 0700); made) return fail(made);
    // The root is synced after the new entry is in it; syncing earlier would not cover that entry.
    if (auto synced = sync_directory(root); synced) return fail(synced);
    return dir;
}

// Replaces whatever file is at `path`, whereas atomic_write_new keeps an existing one. The record
// uses this one because it is written again under the same name.
std::expected<void, UlkoError> atomic_write(const fs::path& path, std::string_view bytes) {
    if (!has_parent(path))
        return std::unexpected(ulko_error("atomic_write", "Ungültiger Zielpfad.", false));
    if (auto replaced = platform::replace_file(path, bytes, 0600); !replaced)
        return std::unexpected(io_error("atomic_write", system_error(replaced.error()), true));
    return {};
}

// Writes the bytes to a temporary sibling, syncs it, then links it to `path`, so the target
// appears complete or not at all. An existing target is never changed: if it is a regular file
// with exactly these bytes the call succeeds, which makes repeating it harmless; otherwise it is
// an error.
std::expected<void, UlkoError> atomic_write_new(const fs::path& path, std::string_view bytes) {
    if (!has_parent(path))
        return std::unexpected(ulko_error("atomic_write", "Ungültiger Zielpfad.", false));
    const fs::path temp = unique_sibling(path);
    // The umask narrows 0666 as for an ordinary new file. The link shares the inode, so the target
    // ends up with this mode and not with the 0600 of atomic_write.
    auto fd = create_exclusive(temp, 0666);
    if (!fd) return std::unexpected(io_error("atomic_write", fd.error(), true));
    // Runs on each return below. After a successful link it removes only the temporary name; the
    // data lives on under `path`. It holds a reference, so `temp` must be declared before it.
    struct RemoveTemp {
        const fs::path& path;
        ~RemoveTemp() { ::unlink(path.c_str()); }
    } remove_temp{temp};
    if (auto failed = code_of(platform::write_all(fd->get(), bytes)); failed)
        return std::unexpected(io_error("atomic_write", failed, true));
    // The contents must reach the disk before the link is made, or a crash could leave the final
    // name on an incomplete file.
    if (auto failed = code_of(platform::sync(fd->get())); failed)
        return std::unexpected(io_error("atomic_write", failed, true));

    const std::error_code linked = link_path(temp, path);
    if (!linked) {
        // If this sync fails, the target is already in place. A repeated call then finds its own
        // bytes there and syncs the directory again.
        if (auto synced = sync_directory(parent_of(path)); synced)
            return std::unexpected(io_error("atomic_write", synced, true));
        return {};
    }
    // Only "already exists" leads on to the comparison below; other link errors end here.
    if (linked != std::errc::file_exists) {
        return std::unexpected(ulko_error(
            "transcript_collision",
            "Das Transkriptziel konnte nicht angelegt werden: " + linked.message(), true));
    }
    std::error_code ec;
    // Looks at the entry itself, so a symbolic link counts as not regular even if it points to a
    // regular file.
    const auto status = fs::symlink_status(path, ec);
    if (ec) return std::unexpected(io_error("atomic_write", ec, true));
    const auto not_regular = [] {
        return std::unexpected(ulko_error("transcript_collision",
                                          "Das Transkriptziel ist keine reguläre Datei.", false));
    };
    if (status.type() != fs::file_type::regular) return not_regular();
    // Larger than ours means different: the read stops one byte past our length.
    auto existing = read_file_no_follow(path, bytes.size());
    if (!existing) {
        if (auto* code = std::get_if<std::error_code>(&existing.error()))
            return std::unexpected(io_error("atomic_write", *code, true));
        // A too_large refusal is not returned here: it falls through to the next check, where a
        // missing result counts as different data.
        if (std::get<ReadRefusal>(existing.error()) == ReadRefusal::not_regular)
            return not_regular();
    }
    if (!existing || *existing != bytes) {
        return std::unexpected(ulko_error(
            "transcript_collision", "Das Transkriptziel enthält bereits andere Daten.", false));
    }
    // The equal file may come from a call that failed between link and directory sync, so the sync
    // is made up for here.
    if (auto synced = sync_directory(parent_of(path)); synced)
        return std::unexpected(io_error("atomic_write", synced, true));
    return {};
}

// Reads at most `limit` bytes and keeps two kinds of failure apart: an error_code when a system
// call failed, a ReadRefusal when the file broke a rule. Callers handle them separately, as
// atomic_write_new does when it takes too_large for a difference.
std::expected<std::string, std::variant<std::error_code, ReadRefusal>> read_file_no_follow(
    const fs::path& path, std::uint64_t limit) {
    using Failure = std::variant<std::error_code, ReadRefusal>;
    auto read = platform::read_file_bounded(path, limit);
    if (read) return std::move(*read);
    switch (read.error().refusal) {
        case platform::ReadRefusal::NotRegular:
            return std::unexpected(Failure(ReadRefusal::not_regular));
        case platform::ReadRefusal::TooLarge:
            return std::unexpected(Failure(ReadRefusal::too_large));
        case platform::ReadRefusal::System:
            break;
    }
    return std::unexpected(Failure(system_error(read.error().error)));
}

// ---- The record --------------------------------------------------------------------------------

std::expected<void, UlkoError> persist_session_in_root(const fs::path& root,
                                                       const PersistedSession& session) {
    // Checked before the id becomes part of a path.
    if (!valid_session_id(session.session_id)) return std::unexpected(invalid_id());
    const fs::path dir = root / session.session_id;
    std::error_code ec;
    // The session directory must exist already; this function does not create it. A symbolic link
    // in its place is refused, as its own type is tested.
    const auto status = fs::symlink_status(dir, ec);
    if (ec) return std::unexpected(io_error("recovery_storage", ec, true));
    if (status.type() != fs::file_type::directory) {
        return std::unexpected(ulko_error(
            "recovery_storage", "Der Ulko-Sessionordner ist nicht sicher lesbar.", false));
    }
    auto json = serialise_session(session);
    if (!json) return std::unexpected(ulko_error("recovery_storage", json.error(), true));
    if (json->size() > kSessionFileLimit) {
        // Never a record the reader would refuse: a long error message gives up its beginning
        // (the end says what went wrong).
        PersistedSession shorter = session;
        // Each round cuts at least the excess from the message and measures the JSON again, since
        // escaping can make its length differ from the message's. The loop ends when the record
        // fits or the message is empty. It works on a copy, so the caller's session keeps its full
        // text.
        while (json->size() > kSessionFileLimit && shorter.error &&
               !shorter.error->message.empty()) {
            std::string& message = shorter.error->message;
            const std::size_t excess = json->size() - kSessionFileLimit;
            // The 3 is the UTF-8 length of "…". With 100 bytes too many and a message of 500, 397
            // are kept and the new message has at most 400. The comparison keeps the unsigned
            // subtraction from wrapping when the message is shorter than the cut.
            const std::size_t keep = message.size() > excess + 3 ? message.size() - excess - 3 : 0;
            // utf8_tail returns a view into `message`, so the tail is copied into a new string
            // before the assignment overwrites it.
            message = "…" + std::string(text::utf8_tail(message, keep));
            // With no text kept, the ellipsis goes too; the empty message then stops the loop.
            if (keep == 0) message.clear();
            json = serialise_session(shorter);
            if (!json) return std::unexpected(ulko_error("recovery_storage", json.error(), true));
        }
        // Something other than the message is too long. Nothing has been written yet, so an
        // earlier record stays as it was.
        if (json->size() > kSessionFileLimit) {
            return std::unexpected(ulko_error("recovery_storage",
                                              "Die Ulko-Sessionbeschreibung wäre zu groß.", false));
        }
    }
    return atomic_write(dir / kSessionFile, *json);
}

std::expected<PersistedSession, UlkoError> load_session_in_root(const fs::path& root,
                                                                std::string_view id) {
    // The id both picks the directory and is later compared with the one inside the record.
    if (!valid_session_id(id)) return std::unexpected(invalid_id());
    return load_session_from_dir(root / std::string(id), id);
}

// Goes from cheap checks to costly ones: directory type, file type, size, bounded read, parsing,
// version and id, then the descriptor's own rules. `id` is not checked for its form here; it only
// has to equal the record's session_id.
std::expected<PersistedSession, UlkoError> load_session_from_dir(const fs::path& directory,
                                                                 std::string_view id) {
    std::error_code ec;
    const auto dir_status = fs::symlink_status(directory, ec);
    if (ec) return std::unexpected(io_error("recovery_storage", ec, true));
    if (dir_status.type() != fs::file_type::directory) {
        return std::unexpected(ulko_error(
            "recovery_storage", "Der Ulko-Sessionordner ist kein regulärer Ordner.", false));
    }
    const auto damaged = [] {
        return std::unexpected(
            ulko_error("recovery_corrupt", "Die Ulko-Sessionbeschreibung ist beschädigt.", false));
    };
    const fs::path file = directory / kSessionFile;
    const auto file_status = fs::symlink_status(file, ec);
    if (ec) return std::unexpected(io_error("recovery_corrupt", ec, false));
    if (file_status.type() != fs::file_type::regular) return damaged();
    const auto size = fs::file_size(file, ec);
    if (ec) return std::unexpected(io_error("recovery_corrupt", ec, false));
    // A record of exactly the limit is accepted, matching the writer, which shortens only above
    // it.
    if (size > kSessionFileLimit) return damaged();

    // Type and size are enforced again during the read, because the file can change after the
    // checks above.
    auto bytes = read_file_no_follow(file, kSessionFileLimit);
    if (!bytes) {
        if (auto* code = std::get_if<std::error_code>(&bytes.error()))
            return std::unexpected(io_error("recovery_corrupt", *code, false));
        return damaged();
    }
    auto session = parse_session(*bytes);
    if (!session) return std::unexpected(ulko_error("recovery_corrupt", session.error(), false));
    // Only schema version 1 is read. The id comparison catches a record that was copied into
    // another session's directory.
    if (session->schema_version != 1 || session->session_id != id) {
        return std::unexpected(ulko_error(
            "recovery_corrupt", "Die Ulko-Sessionbeschreibung ist nicht kompatibel.", false));
    }
    ORVEL_TRY(validate_session_descriptor(*session));
    return std::move(*session);
}

// ---- Safe lookups ------------------------------------------------------------------------------

std::expected<fs::path, UlkoError> safe_session_dir_from_root(const fs::path& root,
                                                              std::string_view id) {
    if (!valid_session_id(id)) return std::unexpected(invalid_id());
    std::error_code ec;
    // The root may itself be reached through a symbolic link. Resolving both sides makes the
    // comparison below work: if the root resolves to "/data/r", a session resolves to
    // "/data/r/session-1", whose parent matches.
    const fs::path canonical_root = fs::canonical(root, ec);
    if (ec) return std::unexpected(io_error("recovery_storage", ec, true));
    const fs::path dir = root / std::string(id);
    // Has to come before canonical(), which would follow a link and hide that the entry is one.
    const auto status = fs::symlink_status(dir, ec);
    if (ec) return std::unexpected(io_error("recovery_storage", ec, true));
    if (status.type() != fs::file_type::directory) {
        return std::unexpected(ulko_error(
            "recovery_storage", "Der Ulko-Sessionordner ist nicht sicher lesbar.", false));
    }
    const fs::path canonical = fs::canonical(dir, ec);
    if (ec) return std::unexpected(io_error("recovery_storage", ec, true));
    if (!same_components(canonical.parent_path(), canonical_root)) {
        return std::unexpected(
            ulko_error("recovery_storage",
                       "Der Ulko-Sessionordner liegt außerhalb des sicheren Bereichs.", false));
    }
    // Callers get the resolved path, not root / id.
    return canonical;
}

// For files that must already exist: a missing one is an error here, while safe_derived_file
// accepts it.
std::expected<fs::path, UlkoError> regular_session_file(const fs::path& directory,
                                                        std::string_view name) {
    const fs::path path = directory / std::string(name);
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec) return std::unexpected(io_error("recovery_source", ec, false));
    if (status.type() != fs::file_type::regular) {
        return std::unexpected(ulko_error(
            "recovery_source", "Eine Ulko-Aufnahmespur ist nicht sicher lesbar.", false));
    }
    return path;
}

std::expected<fs::path, UlkoError> safe_derived_file(const fs::path& directory,
                                                     std::string_view name) {
    const fs::path path = directory / std::string(name);
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    // Tested before `ec`, because a missing file can set the error code as well, and a file still
    // to be written is a valid answer.
    if (status.type() == fs::file_type::not_found) return path;
    if (ec) return std::unexpected(io_error("recovery_source", ec, true));
    if (status.type() == fs::file_type::regular) return path;
    return std::unexpected(ulko_error(
        "recovery_source", "Eine abgeleitete Ulko-Datei ist nicht sicher beschreibbar.", false));
}

// Succeeds only if both tracks are regular files in the resolved session directory. The first
// failure is returned, and the contents of the tracks are not read.
std::expected<void, UlkoError> validate_recovery_sources_from_root(const fs::path& root,
                                                                   std::string_view id) {
    auto dir = ORVEL_TRY(safe_session_dir_from_root(root, id));
    ORVEL_TRY(regular_session_file(dir, kSystemTrack));
    ORVEL_TRY(regular_session_file(dir, kMicrophoneTrack));
    return {};
}

}  // namespace orvel::capture
