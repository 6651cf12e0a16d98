/*
 * Exercises the file primitives under the backup code against real files in a scratch directory:
 * opening paths, private inputs and outputs, exclusive renames, hashing, copying, state files and
 * cancellation. Expected refusals form a table; each row prepares a scratch directory, runs one
 * operation and compares its outcome, and the table runs once per way of opening paths. Tests that
 * need a system call to fail, be counted or trigger a change halfway arm a hook in sys. That hook
 * is shared state which outlives a scope, so tests pair it with a DisarmOnExit guard, and setup
 * whose calls must not be affected comes before arming.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <functional>

#include "orvel/backup/backup.hpp"
#include "orvel/backup/sys.hpp"
#include "test_support.hpp"

namespace orvel::backup {
namespace {

using testing::exists;
using testing::make_dir;
using testing::mode_of;
using testing::read_file;
using testing::Scratch;
using testing::write_file;

// Only has to differ from the test's own uid, which is 0 whenever the chown rows run. It serves as
// the group id in those calls too.
constexpr uid_t kForeignUid = 65534;

// Outcome of an operation as one value: nullopt for success.
template <typename T>
std::optional<Error> outcome(const Result<T>& r) {
    // Dropping the value lets results of different types share one comparison. An unexpected
    // success also fails a check against an Error, because nullopt equals no Error.
    if (r) return std::nullopt;
    return r.error();
}

// A failed ASSERT returns from the test early, so disarming is left to the destructor. Where the
// guard is declared after the Scratch it is destroyed first, and the hook is gone before the
// scratch directory is cleaned up.
struct DisarmOnExit {
    ~DisarmOnExit() { sys::disarm(); }
};

// One table row. setup and run receive the same Scratch, and setup finishes before any hook is
// armed, so an injected failure can only hit the operation in run.
struct Refusal {
    // Doubles as a filter: rows whose text contains "foreign" are skipped without root, so a row
    // that calls chown must carry that word.
    const char* what;
    std::function<void(const Scratch&)> setup;
    std::function<std::optional<Error>(const Scratch&)> run;
    // nullopt means the operation has to succeed, which turns the row into a check that a rule is
    // not too strict.
    std::optional<Error> expected;
};

// The lambdas capture nothing and reach the disk through the Scratch they are given, so the same
// rows can run again under the other parameter.
std::vector<Refusal> refusals() {
    return {
        {"a symbolic link in a directory component cannot be opened",
         [](const Scratch& s) {
             make_dir(s / "real");
             // The target really exists, so ordinary path resolution would open link/sub. The
             // error therefore stems from the link and not from a missing entry.
             make_dir(s / "real/sub");
             ::symlink("real", (s / "link").c_str());
         },
         [](const Scratch& s) { return outcome(Dir::open(s / "link/sub")); }, Error::Io},
        {"a symbolic link as the directory itself cannot be opened",
         [](const Scratch& s) {
             make_dir(s / "real");
             ::symlink("real", (s / "link").c_str());
         },
         [](const Scratch& s) { return outcome(Dir::open(s / "link")); }, Error::Io},
        {"a symbolic link in a file's directory refuses the read",
         [](const Scratch& s) {
             make_dir(s / "real");
             write_file(s / "real/f", "x");
             ::symlink("real", (s / "link").c_str());
         },
         [](const Scratch& s) { return outcome(read_regular(s / "link/f")); }, Error::Io},
        {"a symbolic link as a file's final name refuses the read",
         [](const Scratch& s) {
             write_file(s / "f", "x");
             ::symlink("f", (s / "link").c_str());
         },
         [](const Scratch& s) { return outcome(read_regular(s / "link")); }, Error::Io},
        {"a symbolic link as a looked-up entry is a changed root",
         [](const Scratch& s) {
             // The same kind of link gives Io when opened by path, but RestoreRootChanged when
             // looked up with root() on an already open directory.
             make_dir(s / "real");
             ::symlink("real", (s / "link").c_str());
         },
         [](const Scratch& s) { return outcome(Dir::open(s.path())->root("link")); },
         Error::RestoreRootChanged},
        {"a file as a looked-up entry is a changed root",
         [](const Scratch& s) { write_file(s / "f", "x"); },
         [](const Scratch& s) { return outcome(Dir::open(s.path())->root("f")); },
         Error::RestoreRootChanged},
        {"a hard-linked file is refused even when only read",
         [](const Scratch& s) {
             // Both names are equal references to one inode, so even the name that was created
             // first is refused once a second one exists.
             write_file(s / "f", "x");
             ::link((s / "f").c_str(), (s / "g").c_str());
         },
         [](const Scratch& s) { return outcome(read_regular(s / "f")); }, Error::Unsafe},
        {"a hard-linked private input is refused",
         [](const Scratch& s) {
             write_file(s / "f", "x");
             ::link((s / "f").c_str(), (s / "g").c_str());
         },
         [](const Scratch& s) { return outcome(private_input(s / "f")); }, Error::Unsafe},
        {"a FIFO is refused without waiting for a writer",
         [](const Scratch& s) { ::mkfifo((s / "p").c_str(), 0600); },
         [](const Scratch& s) { return outcome(read_regular(s / "p")); }, Error::Unsafe},
        {"a directory opened as a file is refused", [](const Scratch& s) { make_dir(s / "d"); },
         [](const Scratch& s) { return outcome(read_regular(s / "d")); }, Error::Unsafe},
        {"a private input with group bits is refused",
         [](const Scratch& s) { write_file(s / "f", "x", 0640); },
         [](const Scratch& s) { return outcome(private_input(s / "f")); }, Error::Unsafe},
        {"a private input with other bits is refused",
         [](const Scratch& s) { write_file(s / "f", "x", 0604); },
         [](const Scratch& s) { return outcome(private_input(s / "f")); }, Error::Unsafe},
        {"a private input in a directory with group or other bits is refused",
         [](const Scratch& s) {
             // The open bits sit on the directory here: private_input judges the directory holding
             // the file as well as the file itself.
             make_dir(s / "d", 0755);
             write_file(s / "d/f", "x");
         },
         [](const Scratch& s) { return outcome(private_input(s / "d/f")); }, Error::Unsafe},
        {"a private input of a foreign owner is refused",
         [](const Scratch& s) {
             write_file(s / "f", "x");
             // ASSERT_EQ returns only from this lambda, so after a failed chown the row's run step
             // still executes and may report a second failure.
             ASSERT_EQ(::chown((s / "f").c_str(), kForeignUid, kForeignUid), 0);
         },
         [](const Scratch& s) { return outcome(private_input(s / "f")); }, Error::Unsafe},
        {"a foreign file may still be read as a regular file",
         [](const Scratch& s) {
             // The counterpart of the previous row: read_regular accepts a foreign owner and mode
             // 0644, although it refuses hard links, FIFOs and directories.
             write_file(s / "f", "x", 0644);
             ASSERT_EQ(::chown((s / "f").c_str(), kForeignUid, kForeignUid), 0);
         },
         [](const Scratch& s) { return outcome(read_regular(s / "f")); }, std::nullopt},
        {"a private output in a directory with mode 0755 is refused",
         [](const Scratch& s) { make_dir(s / "d", 0755); },
         [](const Scratch& s) { return outcome(private_output(s / "d/new")); }, Error::Unsafe},
        {"a private output in a foreign directory is refused",
         [](const Scratch& s) {
             make_dir(s / "d");
             ASSERT_EQ(::chown((s / "d").c_str(), kForeignUid, kForeignUid), 0);
         },
         [](const Scratch& s) { return outcome(private_output(s / "d/new")); }, Error::Unsafe},
        {"a private output never overwrites an existing name",
         [](const Scratch& s) { write_file(s / "f", "keep"); },
         [](const Scratch& s) { return outcome(private_output(s / "f")); },
         Error::DestinationExists},
        {"a private output never follows a dangling link",
         [](const Scratch& s) { ::symlink("elsewhere", (s / "f").c_str()); },
         [](const Scratch& s) { return outcome(private_output(s / "f")); },
         Error::DestinationExists},
        {"an existing directory is not created again", [](const Scratch& s) { make_dir(s / "d"); },
         [](const Scratch& s) { return outcome(create_private_directory(s / "d")); },
         Error::DestinationExists},
        {"an exclusive rename never replaces its target",
         [](const Scratch& s) {
             write_file(s / "a", "a");
             write_file(s / "b", "b");
         },
         [](const Scratch& s) { return outcome(Dir::open(s.path())->rename("a", "b", true)); },
         Error::DestinationExists},
        {"an exclusive rename never replaces an empty directory",
         [](const Scratch& s) {
             // A plain rename(2) silently replaces an empty directory with another directory, so
             // this row tells the exclusive form, chosen by the final true, from the ordinary one.
             make_dir(s / "a");
             make_dir(s / "b");
         },
         [](const Scratch& s) { return outcome(Dir::open(s.path())->rename("a", "b", true)); },
         Error::DestinationExists},
        {"a directory reached through a file cannot be ensured",
         [](const Scratch& s) { write_file(s / "f", "x"); },
         [](const Scratch& s) { return outcome(ensure_directory(s / "f/a/b", true)); }, Error::Io},
        {"a directory reached through a link cannot be ensured",
         [](const Scratch& s) {
             // Only the link's target exists and a is missing, so ensuring link/a would have to
             // create a directory through the link.
             make_dir(s / "real");
             ::symlink("real", (s / "link").c_str());
         },
         [](const Scratch& s) { return outcome(ensure_directory(s / "link/a", true)); }, Error::Io},
        {"a foreign directory is not ensured",
         [](const Scratch& s) {
             // Ownership is checked even with false as the second argument. The next row passes
             // true, where group bits such as 0750 are refused as well.
             make_dir(s / "d");
             ASSERT_EQ(::chown((s / "d").c_str(), kForeignUid, kForeignUid), 0);
         },
         [](const Scratch& s) { return outcome(ensure_directory(s / "d", false)); }, Error::Unsafe},
        {"a shared directory is not ensured as private",
         [](const Scratch& s) { make_dir(s / "d", 0750); },
         [](const Scratch& s) { return outcome(ensure_directory(s / "d", true)); }, Error::Unsafe},
        {"a relative path is refused", [](const Scratch&) {},
         [](const Scratch&) { return outcome(Dir::open("tmp")); }, Error::Unsafe},
        {"a path with a parent component is refused", [](const Scratch& s) { make_dir(s / "d"); },
         [](const Scratch& s) { return outcome(Dir::open(s / "d/..")); }, Error::Unsafe},
        {"a bad name is refused", [](const Scratch&) {},
         [](const Scratch& s) {
             // A name must be a single component, so the slash is refused for its form, whatever
             // the directory contains.
             return outcome(Dir::open(s.path())->open_file("a/b", OpenMode::Read));
         },
         Error::Unsafe},
        {"a path without a final name is refused", [](const Scratch&) {},
         [](const Scratch&) { return outcome(read_regular("/")); }, Error::Unsafe},
    };
}

// The parameter says whether opening paths through openat2 is made to fail, so each row has to
// give the same outcome either way.
class Refusals : public ::testing::TestWithParam<bool> {};

TEST_P(Refusals, RefuseLinksSharedOrForeignFilesAndExistingTargets) {
    const bool without_openat2 = GetParam();
    for (const auto& c : refusals()) {
        // Giving a file away needs root, as in CI.
        if (::geteuid() != 0 &&
            std::string_view(c.what).find("foreign") != std::string_view::npos) {
            continue;
        }
        // A fresh directory per row lets rows reuse names such as f, d and link without seeing
        // each other's leftovers.
        Scratch s;
        c.setup(s);
        DisarmOnExit disarm;
        if (without_openat2) {
            // ENOSYS is the answer of a kernel that lacks the call. It sends path opening to the
            // component-by-component walk, which must refuse the same links.
            sys::arm(testing::failing(sys::OpenPath, 1, ENOSYS, true));
        }
        EXPECT_EQ(c.run(s), c.expected) << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutOpenat2, Refusals, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             // The label names the way of opening that is exercised: true, where
                             // openat2 is made to fail, reads as ComponentWalk.
                             return param.param ? "ComponentWalk" : "Openat2";
                         });

TEST(Refusals, AnExistingOutputIsLeftUntouched) {
    Scratch s;
    // The table compares only the error. Known content here also shows that the refused call did
    // not truncate or rewrite the file.
    write_file(s / "f", "keep");
    EXPECT_EQ(outcome(private_output(s / "f")), Error::DestinationExists);
    EXPECT_EQ(read_file(s / "f"), "keep");
}

TEST(Names, OperationIdentifiersHaveTheLowerCaseUuidForm) {
    // The accepted form is 8-4-4-4-12 lower-case hex digits. The bad rows each break one thing:
    // upper case, 11 or 13 digits in the last group, a digit in place of the first hyphen at
    // unchanged length, the non-hex letter g, and no text at all.
    const struct {
        std::string text;
        bool ok;
    } cases[] = {
        {"0123abcd-4567-89ef-0123-456789abcdef", true},
        {"0123ABCD-4567-89ef-0123-456789abcdef", false},
        {"0123abcd-4567-89ef-0123-456789abcde", false},
        {"0123abcd-4567-89ef-0123-456789abcdef0", false},
        {"0123abcd04567-89ef-0123-456789abcdef", false},
        {"0123abcd-4567-89ef-0123-456789abcdeg", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(operation_id(c.text).has_value(), c.ok) << c.text;
}

TEST(Names, ComponentsAndPathsAreValidated) {
    // The explicit length 3 keeps the NUL inside the string. Built from the bare literal it would
    // end at the NUL and test the name "a" instead.
    for (const std::string& bad :
         std::vector<std::string>{"", ".", "..", "a/b", std::string("a\0b", 3)}) {
        EXPECT_EQ(outcome(name(bad)), Error::Unsafe) << bad;
    }
    // Only one or two dots have a special meaning in a path; three dots are an ordinary name.
    EXPECT_EQ(name("..."), "...");
    // Empty and "." components and the trailing slash are dropped, which leaves /a/b/c. A ".." is
    // refused instead of being folded away, because after a link it may not lead back to the
    // textual parent.
    EXPECT_EQ(absolute("/a/./b//c/"), "/a/b/c");
    EXPECT_EQ(outcome(absolute("/a/../b")), Error::Unsafe);
    EXPECT_EQ(outcome(absolute("a/b")), Error::Unsafe);
    auto split = split_path("/a/b/c");
    ASSERT_TRUE(split);
    EXPECT_EQ(split->parent, "/a/b");
    EXPECT_EQ(split->name, "c");
    // The parent of a top-level entry is the root itself, not an empty string.
    EXPECT_EQ(split_path("/a")->parent, "/");
}

TEST(Errors, CodesReadAsTheirStableTexts) {
    // Indexed by the numeric value of Error, so reordering the enumerators breaks this test. Codes
    // 0, 2 and 13 share one text, as do 7 and 8, so a text cannot be turned back into a single
    // code.
    const std::string_view texts[] = {
        "native_io_failed",
        "insufficient_space",
        "native_io_failed",
        "destination_exists",
        "operation_busy",
        "cancelled",
        "archive_limit",
        "archive_authentication_failed",
        "archive_authentication_failed",
        "archive_digest_changed",
        "recovery_state_invalid",
        "generation_changed",
        "restore_root_changed",
        "native_io_failed",
    };
    // The bound equals the number of texts above; a new code needs both extended.
    for (std::uint8_t code = 0; code < 14; ++code) {
        EXPECT_EQ(error_text(static_cast<Error>(code)), texts[code]) << int(code);
        EXPECT_EQ(error_text_for_code(code), texts[code]) << int(code);
    }
    // A number outside the known codes falls back to the general I/O text instead of indexing past
    // the end.
    EXPECT_EQ(error_text_for_code(200), "native_io_failed");
    EXPECT_EQ(error_from_errno(ENOSPC), Error::InsufficientSpace);
    EXPECT_EQ(error_from_errno(EDQUOT), Error::InsufficientSpace);
    EXPECT_EQ(error_from_errno(EEXIST), Error::DestinationExists);
    EXPECT_EQ(error_from_errno(EACCES), Error::Io);
}

TEST(BoundedRead, ReadsExactlyTheLimitAndRefusesOneByteMore) {
    Scratch s;
    write_file(s / "f", std::string(100, 'x'));
    // The limit is inclusive: 100 bytes pass with a limit of 100 and fail with 99. Too much data
    // is an error and is not cut to fit.
    auto ok = read_private_bounded(s / "f", 100);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->size(), 100u);
    EXPECT_EQ(outcome(read_private_bounded(s / "f", 99)), Error::ArchiveLimit);
}

TEST(StateFile, ReplacesDurablyUpToTheLimitAndCreatesNothingBeyond) {
    Scratch s;
    write_file(s / "state.json", "old");
    const std::vector<std::uint8_t> full(STATE_FILE_LIMIT, 'a');
    sys::arm(testing::counting(sys::Sync));
    DisarmOnExit disarm;
    ASSERT_TRUE(write_private_state(s / "state.json", "state.tmp", full));
    EXPECT_EQ(sys::counted(), 2u) << "the file and its directory are flushed";
    EXPECT_EQ(read_file(s / "state.json"), std::string(STATE_FILE_LIMIT, 'a'));
    EXPECT_EQ(mode_of(s / "state.json"), 0600u);
    EXPECT_FALSE(exists(s / "state.tmp"));

    // One byte above the limit. The write must fail without leaving the temporary file behind, and
    // the state written before must survive.
    const std::vector<std::uint8_t> over(STATE_FILE_LIMIT + 1, 'b');
    EXPECT_EQ(outcome(write_private_state(s / "state.json", "state.tmp", over)),
              Error::ArchiveLimit);
    EXPECT_FALSE(exists(s / "state.tmp"));
    EXPECT_EQ(read_file(s / "state.json").size(), STATE_FILE_LIMIT);
}

TEST(StateFile, AFailedFlushFailsTheWriteAndKeepsTheOldFile) {
    Scratch s;
    write_file(s / "state.json", "old");
    sys::arm(testing::failing(sys::Sync, 1, EIO));
    DisarmOnExit disarm;
    const std::vector<std::uint8_t> bytes{'n', 'e', 'w'};
    EXPECT_EQ(outcome(write_private_state(s / "state.json", "state.tmp", bytes)), Error::Io);
    // One flush also means the directory flush was never reached. Retrying would prove nothing:
    // after a failed fsync the kernel may already have marked the pages clean, so a second call
    // can succeed although the data was lost.
    EXPECT_EQ(sys::counted(), 1u) << "a failed flush is never retried";
    EXPECT_EQ(read_file(s / "state.json"), "old");
    // Unlike a write over the limit, which leaves no temporary file, this one fails after the file
    // has been created.
    EXPECT_TRUE(exists(s / "state.tmp")) << "the temporary file stays for inspection";
}

TEST(StateFile, NoSpaceAndNoQuotaReadAsInsufficientSpace) {
    // A full disk and an exhausted quota must look the same to the caller, so both errno values go
    // through the same write path.
    for (const int err : {ENOSPC, EDQUOT}) {
        Scratch s;
        sys::arm(testing::failing(sys::Write, 1, err));
        DisarmOnExit disarm;
        const std::vector<std::uint8_t> bytes{'x'};
        const auto r = write_private_state(s / "state.json", "state.tmp", bytes);
        ASSERT_FALSE(r);
        EXPECT_EQ(error_text(r.error()), "insufficient_space");
    }
}

TEST(Hashing, DigestsBoundsAndCancellation) {
    Scratch s;
    write_file(s / "abc", "abc");
    Cancellation cancel;
    // The limit equals the file's three bytes, so this is the largest input allowed; the call
    // below with limit 2 must fail.
    auto digest = file_digest(s / "abc", 3, cancel);
    ASSERT_TRUE(digest);
    const Digest expected{0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                          0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                          0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    EXPECT_EQ(*digest, expected);
    EXPECT_EQ(outcome(file_digest(s / "abc", 2, cancel)), Error::ArchiveLimit);

    cancel.cancel();
    // Opened before counting starts, so the count covers only reads made by hash_reader. Its limit
    // of 10 is above the file size, which leaves cancellation as the only reason to fail.
    auto fd = read_regular(s / "abc");
    ASSERT_TRUE(fd);
    sys::arm(testing::counting(sys::Read));
    DisarmOnExit disarm;
    EXPECT_EQ(outcome(hash_reader(fd->get(), 10, cancel)), Error::Cancelled);
    EXPECT_EQ(sys::counted(), 0u) << "cancelled before the first read";
}

TEST(Hashing, AReaderIsHashedChunkByChunk) {
    std::size_t calls = 0;
    const ChunkReader reader = [&](std::span<std::uint8_t> buffer) -> Result<std::size_t> {
        // The fourth call reports the end of input with 0. The three before it fill the whole
        // buffer, which adds up to 3 * CHUNK bytes when each buffer holds one chunk.
        if (calls++ == 3) return 0;
        std::fill(buffer.begin(), buffer.end(), std::uint8_t{7});
        return buffer.size();
    };
    Cancellation cancel;
    EXPECT_TRUE(hash_reader(reader, 3 * CHUNK, cancel));
    // The lambda shares this counter and the first pass leaves it at 4. Without the reset, calls++
    // would already be past 3 and the reader would not report its end.
    calls = 0;
    EXPECT_EQ(outcome(hash_reader(reader, 3 * CHUNK - 1, cancel)), Error::ArchiveLimit);
}

TEST(Copy, ASourceTouchedWhileReadIsRefusedAndThePartialCopyRemoved) {
    // The first pass changes only the timestamps, the second the content; either must count as a
    // changed source.
    for (const bool rewrite : {false, true}) {
        Scratch s;
        // Three chunks ensure that data is still outstanding when the hook fires at the second
        // read.
        write_file(s / "source", std::string(3 * CHUNK, 's'), 0644);
        make_dir(s / "work");
        const std::string source = s / "source";
        sys::arm(testing::hooking(sys::Read, 2, [&] {
            if (rewrite) {
                // Overwrites byte 0, which belongs to the first chunk, and keeps the size. Neither
                // a length check nor the bytes still to be read would reveal it.
                const int fd = ::open(source.c_str(), O_WRONLY);
                (void)::pwrite(fd, "t", 1, 0);
                ::close(fd);
            } else {
                const struct timespec times[2] = {{1, 0}, {1, 0}};
                ::utimensat(AT_FDCWD, source.c_str(), times, 0);
            }
        }));
        DisarmOnExit disarm;
        Cancellation cancel;
        EXPECT_EQ(outcome(private_copy(source, s / "work/copy", cancel)), Error::DigestChanged);
        EXPECT_FALSE(exists(s / "work/copy"));
        // file_digest must notice the change too. The time is now 2 instead of 1, so the
        // modification time really changes even when the first hook has already set it to 1.
        sys::arm(testing::hooking(sys::Read, 2, [&] {
            const struct timespec times[2] = {{2, 0}, {2, 0}};
            ::utimensat(AT_FDCWD, source.c_str(), times, 0);
        }));
        EXPECT_EQ(outcome(file_digest(source, CIPHER_LIMIT, cancel)), Error::DigestChanged);
    }
}

TEST(Copy, APrivateCopyIsExactPrivateAndProven) {
    Scratch s;
    // Seventeen bytes beyond a full chunk make the last read a short one, so a copy that handles
    // only whole chunks would show.
    const std::string content(CHUNK + 17, 'q');
    write_file(s / "source", content, 0644);
    make_dir(s / "work");
    Cancellation cancel;
    auto digest = private_copy(s / "source", s / "work/copy", cancel);
    ASSERT_TRUE(digest);
    EXPECT_EQ(read_file(s / "work/copy"), content);
    // The source is 0644, so the copy does not inherit its mode.
    EXPECT_EQ(mode_of(s / "work/copy"), 0600u);
    // Reads the copy back, so the digest returned by private_copy is checked against what is
    // actually on disk.
    EXPECT_EQ(digest, file_digest(s / "work/copy", CIPHER_LIMIT, cancel));
    EXPECT_EQ(outcome(private_copy(s / "source", s / "work/copy", cancel)),
              Error::DestinationExists);
    // Cleaning up after a failure must not reach a file that the failing call did not create; the
    // copy from the first call stays.
    EXPECT_EQ(read_file(s / "work/copy"), content);
}

TEST(Copy, ACancelledCopyLeavesNothing) {
    Scratch s;
    write_file(s / "source", "abc");
    make_dir(s / "work");
    Cancellation cancel;
    cancel.cancel();
    EXPECT_EQ(outcome(private_copy(s / "source", s / "work/copy", cancel)), Error::Cancelled);
    EXPECT_FALSE(exists(s / "work/copy"));
}

TEST(Removal, RemovesOnlyTheFileItCreated) {
    Scratch s;
    auto fd = private_output(s / "out");
    ASSERT_TRUE(fd);
    // A rename keeps the inode, so fd now refers to the file called moved, while the name out is
    // free for an unrelated file.
    ASSERT_EQ(::rename((s / "out").c_str(), (s / "moved").c_str()), 0);
    write_file(s / "out", "someone else's");
    // The name matches but the file behind it is not the one fd holds, so nothing may be deleted.
    // The call below names the right file and removes it.
    remove_created(s / "out", fd->get());
    EXPECT_EQ(read_file(s / "out"), "someone else's");
    remove_created(s / "moved", fd->get());
    EXPECT_FALSE(exists(s / "moved"));
}

TEST(CancelMarker, IsWrittenOnceAndFoundTheSecondTime) {
    Scratch s;
    ASSERT_TRUE(signal_cancel(s / "cancel"));
    // Finding the marker already there counts as success, so signalling twice is harmless to the
    // caller.
    ASSERT_TRUE(signal_cancel(s / "cancel"));
    EXPECT_EQ(read_file(s / "cancel"), "1");
    EXPECT_EQ(mode_of(s / "cancel"), 0600u);
    ::chmod((s / "cancel").c_str(), 0644);
    // An existing marker is accepted only while it is private; with 0644 it is refused although
    // its content is unchanged.
    EXPECT_EQ(outcome(signal_cancel(s / "cancel")), Error::Unsafe);
}

TEST(Directories, EnsureCreatesEachMissingLevelPrivateAndFlushed) {
    Scratch s;
    // The two kinds are counted together: three MakeDir plus three Sync calls give the 6 expected
    // below.
    sys::arm(testing::counting(sys::Sync | sys::MakeDir));
    DisarmOnExit disarm;
    ASSERT_TRUE(ensure_directory(s / "a/b/c", true));
    EXPECT_EQ(sys::counted(), 6u) << "three directories, each flushed into its parent";
    for (const char* dir : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(s / dir), 0700u) << dir;
    EXPECT_TRUE(ensure_directory(s / "a/b/c", true)) << "an existing directory is fine";
}

TEST(Directories, AHandleWhoseDirectoryWasReplacedRefusesEveryUse) {
    Scratch s;
    make_dir(s / "d");
    write_file(s / "d/f", "x");
    auto dir = Dir::open(s / "d");
    ASSERT_TRUE(dir);
    ASSERT_EQ(::rename((s / "d").c_str(), (s / "gone").c_str()), 0);
    // The new directory has the same name and a file f, while the handle still holds the one now
    // called gone, with its own f. Both path and handle would find f, so the refusal has to come
    // from noticing that they no longer lead to the same directory.
    make_dir(s / "d");
    write_file(s / "d/f", "x");
    EXPECT_EQ(outcome(dir->open_file("f", OpenMode::Read)), Error::RestoreRootChanged);
    EXPECT_EQ(outcome(dir->root("f")), Error::RestoreRootChanged);
    EXPECT_EQ(outcome(dir->rename("f", "g", true)), Error::RestoreRootChanged);
    // The refused rename must not have acted on the replacement directory either.
    EXPECT_TRUE(exists(s / "d/f"));
}

TEST(Rename, WithoutNoReplaceSupportStillNeverReplaces) {
    // Both are errors the first rename attempt may get where no-replace is not supported; they
    // must lead to another method and not be reported as the outcome.
    for (const int err : {EINVAL, EXDEV}) {
        Scratch s;
        make_dir(s / "dir");
        write_file(s / "dir/inside", "x");
        write_file(s / "file", "f");
        write_file(s / "taken", "t");
        auto parent = Dir::open(s.path());
        ASSERT_TRUE(parent);
        DisarmOnExit disarm;
        // The failure is set for the first Rename call after arming, so the hook is armed anew
        // before each rename under test.
        sys::arm(testing::failing(sys::Rename, 1, err));
        EXPECT_TRUE(parent->rename("dir", "dir2", true)) << err;
        sys::arm(testing::failing(sys::Rename, 1, err));
        EXPECT_TRUE(parent->rename("file", "file2", true)) << err;
        // Comparing the whole tree proves that the old names are gone, the directory moved with
        // its content, and no helper entry was left behind.
        EXPECT_EQ(testing::snapshot(s.path()),
                  (testing::Snapshot{
                      {"dir2", "d"}, {"dir2/inside", "f:x"}, {"file2", "f:f"}, {"taken", "f:t"}}));
        sys::arm(testing::failing(sys::Rename, 1, err));
        EXPECT_EQ(outcome(parent->rename("file2", "taken", true)), Error::DestinationExists);
        sys::arm(testing::failing(sys::Rename, 1, err));
        EXPECT_EQ(outcome(parent->rename("dir2", "taken", true)), Error::DestinationExists);
        // An empty directory is the risky target for a fallback, because a plain rename of a
        // directory would replace it without an error.
        make_dir(s / "empty");
        sys::arm(testing::failing(sys::Rename, 1, err));
        EXPECT_EQ(outcome(parent->rename("dir2", "empty", true)), Error::DestinationExists);
        EXPECT_EQ(read_file(s / "taken"), "t");
        EXPECT_EQ(read_file(s / "file2"), "f");
    }
}

TEST(Anchor, AHomeReachedThroughALinkIsResolvedOnceAndTheRuleHoldsBelowIt) {
    Scratch s;
    make_dir(s / "var");
    make_dir(s / "var/home");
    make_dir(s / "var/home/user");
    // Makes home a link to var/home, so a path through home meets a link before it reaches the
    // user's own directory.
    ASSERT_EQ(::symlink("var/home", (s / "home").c_str()), 0);
    const std::string data_root = s / "home/user/.local/share/Orvel";

    EXPECT_EQ(outcome(ensure_directory(data_root, true)), Error::Io) << "unresolved, refused";
    // Works although .local and everything below it do not exist yet: the existing part home/user
    // resolves to var/home/user and the missing rest is appended unchanged.
    auto anchored = resolve_anchor(data_root);
    ASSERT_TRUE(anchored);
    EXPECT_EQ(*anchored, s / "var/home/user/.local/share/Orvel");
    ASSERT_TRUE(ensure_directory(*anchored, true));
    EXPECT_EQ(resolve_anchor(data_root), anchored) << "stable once the folders exist";

    // Below the anchor nothing changes: a data root that is itself a link stays refused.
    ASSERT_EQ(::rename(anchored->c_str(), (s / "var/home/user/.local/share/elsewhere").c_str()), 0);
    // The link points at the directory just moved aside, so its target exists and the refusal at
    // the end is not caused by a dangling link.
    ASSERT_EQ(::symlink("elsewhere", anchored->c_str()), 0);
    auto again = resolve_anchor(data_root);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *anchored) << "the final name is never resolved";
    EXPECT_EQ(outcome(Dir::open(*again)), Error::Io);
}

TEST(Space, IsReportedForAnExistingFolder) {
    Scratch s;
    auto space = available_space(s.path());
    ASSERT_TRUE(space);
    EXPECT_GT(*space, 0u);
    // A failed query must surface as an error, so that it cannot be mistaken for a full or an
    // empty disk.
    sys::arm(testing::failing(sys::StatFs, 1, EIO));
    DisarmOnExit disarm;
    EXPECT_EQ(outcome(available_space(s.path())), Error::Io);
}

}  // namespace
}  // namespace orvel::backup
