// The session directory on disk: the two write primitives, the record's reader and writer, and the
// safe lookups of a session's files.
#include <cerrno>
#include <set>

#include "support.hpp"

namespace {

using namespace capture_test;
namespace t = orvel::platform::sys;

// A directory is iterated in no defined order, so the names are sorted before a test compares them
// with a literal list. A leftover temporary file shows up as one name too many.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(AtomicWrite, ReplacesPrivatelyAndLeavesNoTemporaryFile) {
    Scratch s;
    const fs::path target = s.path() / "session.json";
    ASSERT_TRUE(capture::atomic_write(target, "one").has_value());
    // The second write goes over an existing file, so the content, mode and listing checked below
    // are those after a replacement, not just after a first creation.
    ASSERT_TRUE(capture::atomic_write(target, "two").has_value());
    EXPECT_EQ(read_file(target), "two");
    EXPECT_EQ(mode_of(target), 0600u);  // records of recordings are private
    EXPECT_EQ(names_in(s.path()), std::vector<std::string>{"session.json"});

    // A bare file name has an empty parent path. It is refused instead of being written into the
    // current directory, and not as retryable, because the same call would meet the same path
    // again.
    auto no_parent = capture::atomic_write("session.json", "x");
    ASSERT_FALSE(no_parent.has_value());
    EXPECT_EQ(no_parent.error().code, "atomic_write");
    EXPECT_EQ(no_parent.error().message, "Ungültiger Zielpfad.");
    EXPECT_FALSE(no_parent.error().retryable);
}

TEST(AtomicWrite, AFailedStepKeepsThePreviousFileAndRemovesTheTemporaryOne) {
    for (auto call : {t::Write, t::Sync, t::Rename}) {
        // A fresh directory for each failing step, so that the listing at the end shows only what
        // this step left behind.
        Scratch s;
        const fs::path target = s.path() / "session.json";
        ASSERT_TRUE(capture::atomic_write(target, "old").has_value());
        // Armed only once "old" is on disk: with nth = 1 the first matching call fails, and armed
        // earlier that call would belong to the setup write.
        t::ArmedFault fault(
            t::Fault{.calls = static_cast<std::uint32_t>(call), .nth = 1, .error = ENOSPC});
        auto written = capture::atomic_write(target, "new");
        ASSERT_FALSE(written.has_value()) << call;
        EXPECT_EQ(written.error().code, "atomic_write");
        EXPECT_EQ(written.error().message,
                  std::make_error_code(std::errc::no_space_on_device).message());
        // A full disk can be cleared, so this failure may be tried again, unlike the refused path
        // in the test above.
        EXPECT_TRUE(written.error().retryable);
        EXPECT_EQ(read_file(target), "old");
        EXPECT_EQ(names_in(s.path()), std::vector<std::string>{"session.json"});
    }
}

TEST(AtomicWriteNew, CreatesOnceAndNeverReplaces) {
    Scratch s;
    const fs::path target = s.path() / "Meeting.md";
    ASSERT_TRUE(capture::atomic_write_new(target, "text").has_value());
    ASSERT_TRUE(capture::atomic_write_new(target, "text").has_value());  // the same bytes again
    // "tex" is a prefix of the stored "text", and "text and more" begins with it. A comparison
    // that stopped at the shorter length would take both for the same content, so the lengths have
    // to count as well.
    for (const char* other : {"other", "tex", "text and more"}) {
        auto refused = capture::atomic_write_new(target, other);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code, "transcript_collision");
        EXPECT_EQ(refused.error().message, "Das Transkriptziel enthält bereits andere Daten.");
        EXPECT_FALSE(refused.error().retryable);
    }
    EXPECT_EQ(read_file(target), "text");

    // The link's target does not exist. A plain create through the link would make "nowhere"
    // outside the intended name, which the exists() check below would then find, since it follows
    // links.
    const fs::path dangling = s.path() / "dangling.md";
    fs::create_symlink(s.path() / "nowhere", dangling);
    auto onto_link = capture::atomic_write_new(dangling, "text");
    ASSERT_FALSE(onto_link.has_value());
    EXPECT_EQ(onto_link.error().message, "Das Transkriptziel ist keine reguläre Datei.");
    EXPECT_FALSE(fs::exists(s.path() / "nowhere"));

    {
        // A failed link step carries the same code as a real collision. Only the message and the
        // retryable flag tell the two apart, so a caller must not read "other data is there" from
        // the code alone.
        t::ArmedFault fault(t::Fault{.calls = t::Link, .nth = 1, .error = EACCES});
        auto failed = capture::atomic_write_new(s.path() / "new.md", "text");
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().code, "transcript_collision");
        EXPECT_EQ(failed.error().message,
                  "Das Transkriptziel konnte nicht angelegt werden: " +
                      std::make_error_code(std::errc::permission_denied).message());
        EXPECT_TRUE(failed.error().retryable);
    }
    // Neither "new.md" nor a temporary file may remain after the failed link. The capital M sorts
    // before the small d because names are compared by byte value.
    EXPECT_EQ(names_in(s.path()), (std::vector<std::string>{"Meeting.md", "dangling.md"}));
}

TEST(SessionDirectory, RootIsPrivateAndNamesNeverRepeat) {
    Scratch s;
    const fs::path root = capture::session_root_in(s.path() / "data");
    std::set<std::string> names;
    // The directories are made as fast as the loop runs, so names taken from a clock in whole
    // seconds would repeat. The set swallows duplicates: 50 names in it mean 50 different ones.
    for (int i = 0; i < 50; ++i) {
        auto dir = capture::create_session_dir_in(root);
        ASSERT_TRUE(dir.has_value());
        const std::string name = dir->filename().string();
        EXPECT_TRUE(capture::valid_session_id(name)) << name;
        names.insert(name);
    }
    EXPECT_EQ(names.size(), 50u);
    EXPECT_EQ(mode_of(root), 0700u);

    // Armed after the loop, so that the fifty creations above run undisturbed.
    t::ArmedFault fault(t::Fault{.calls = t::MakeDir, .nth = 1, .error = ENOSPC});
    auto failed = capture::create_session_dir_in(root);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, "capture_storage");
    EXPECT_TRUE(failed.error().retryable);
}

TEST(SessionRecordOnDisk, RefusesLinkedDirectoriesAndOversizedOrForeignRecords) {
    World w;
    auto session = w.record("session-5", PersistedSessionState::captured, 100);
    const fs::path real = w.store(session);

    // A symbolic link in place of the directory.
    const fs::path elsewhere = w.scratch.path() / "elsewhere";
    // The directory is moved with its valid record inside. The link therefore leads to data that
    // would load, and the link itself is the only ground for refusing it.
    fs::rename(real, elsewhere);
    fs::create_directory_symlink(elsewhere, real);
    auto write = capture::persist_session_in_root(w.root, session);
    ASSERT_FALSE(write.has_value());
    EXPECT_EQ(write.error().message, "Der Ulko-Sessionordner ist nicht sicher lesbar.");
    auto read = capture::load_session_in_root(w.root, "session-5");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().code, "recovery_storage");
    EXPECT_EQ(read.error().message, "Der Ulko-Sessionordner ist kein regulärer Ordner.");
    // remove() takes away the link and not what it points to; the rename then puts the real
    // directory back for the steps below.
    fs::remove(real);
    fs::rename(elsewhere, real);

    // Padded with white space to the limit, and one byte past it.
    auto json = capture::serialise_session(session).value();
    // White space after the object is still valid JSON, so the size alone decides. A record of 400
    // bytes gets 65136 spaces here and loads; with 65137 it is refused.
    write_file(real / "session.json", json + std::string(65536 - json.size(), ' '));
    EXPECT_TRUE(capture::load_session_in_root(w.root, "session-5").has_value());
    write_file(real / "session.json", json + std::string(65537 - json.size(), ' '));
    auto big = capture::load_session_in_root(w.root, "session-5");
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error().message, "Die Ulko-Sessionbeschreibung ist beschädigt.");

    // A record of another session, and one of another version.
    auto other = session;
    // The record is well formed in itself; only its id disagrees with the directory it lies in.
    other.session_id = "session-6";
    write_file(real / "session.json", capture::serialise_session(other).value());
    auto foreign = capture::load_session_in_root(w.root, "session-5");
    ASSERT_FALSE(foreign.has_value());
    EXPECT_EQ(foreign.error().message, "Die Ulko-Sessionbeschreibung ist nicht kompatibel.");
    // Starting from the original again restores the matching id, which leaves the version as the
    // only difference.
    other = session;
    other.schema_version = 2;
    write_file(real / "session.json", capture::serialise_session(other).value());
    EXPECT_EQ(capture::load_session_in_root(w.root, "session-5").error().message,
              "Die Ulko-Sessionbeschreibung ist nicht kompatibel.");

    // A record linked from elsewhere.
    fs::remove(real / "session.json");
    // The name "elsewhere" is free again since the directory moved back, and now becomes a plain
    // file with a valid record.
    write_file(elsewhere, capture::serialise_session(session).value());
    fs::create_symlink(elsewhere, real / "session.json");
    EXPECT_EQ(capture::load_session_in_root(w.root, "session-5").error().message,
              "Die Ulko-Sessionbeschreibung ist beschädigt.");

    // The separate code shows that the form of the id is what is refused, not a look-up that
    // failed on disk.
    auto invalid = capture::load_session_in_root(w.root, "session-5/../x");
    ASSERT_FALSE(invalid.has_value());
    EXPECT_EQ(invalid.error().code, "recovery_session_invalid");
}

TEST(SessionFiles, TracksMustBeRegularFilesAndDerivedFilesSafeToWrite) {
    World w;
    auto session = w.record("session-7", PersistedSessionState::failed, 100);
    const fs::path dir = w.store(session, false);
    write_file(dir / "system.f32le", "");
    auto missing = capture::validate_recovery_sources_from_root(w.root, "session-7");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, "recovery_source");
    EXPECT_EQ(missing.error().message,
              std::make_error_code(std::errc::no_such_file_or_directory).message());
    EXPECT_FALSE(missing.error().retryable);
    // A directory of the right name passes a test for existence and fails only the one for a
    // regular file.
    fs::create_directory(dir / "microphone.f32le");
    EXPECT_EQ(capture::validate_recovery_sources_from_root(w.root, "session-7").error().message,
              "Eine Ulko-Aufnahmespur ist nicht sicher lesbar.");
    fs::remove(dir / "microphone.f32le");
    // Empty tracks are enough here: this check accepts a track of no length.
    write_file(dir / "microphone.f32le", "");
    EXPECT_TRUE(capture::validate_recovery_sources_from_root(w.root, "session-7").has_value());

    // The file does not exist yet, and that is fine for a file still to be written. The link made
    // next also points at nothing, so its refusal is about being a link.
    EXPECT_EQ(capture::safe_derived_file(dir, "mixed-16k.wav").value(), dir / "mixed-16k.wav");
    fs::create_symlink(w.scratch.path() / "x", dir / "mixed-16k.wav");
    auto linked = capture::safe_derived_file(dir, "mixed-16k.wav");
    ASSERT_FALSE(linked.has_value());
    EXPECT_EQ(linked.error().message, "Eine abgeleitete Ulko-Datei ist nicht sicher beschreibbar.");
}

}  // namespace
