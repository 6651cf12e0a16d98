// Durable replacement, bounded reads, renames that never replace, opens that never follow a
// link, and SHA-256.
#include "orvel/platform/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "orvel/platform/fd.hpp"
#include "orvel/platform/sha256.hpp"
#include "orvel/platform/sys.hpp"

namespace {

namespace fs = std::filesystem;
namespace platform = orvel::platform;
namespace sys = orvel::platform::sys;

// Gives each test a folder of its own under the system's temporary directory and removes it with
// everything inside when the test's scope ends, so counts of its entries see only what that test
// made.
class Scratch {
public:
    Scratch() {
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // string and not a literal or a const path.
        std::string pattern = (fs::temp_directory_path() / "orvel-platform-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
    }
    ~Scratch() {
        // The overload with an error code keeps the removal from throwing out of a destructor.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    const fs::path& path() const { return dir_; }

private:
    fs::path dir_;
};

void write_text(const fs::path& path, const std::string& text) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // next read sees the whole text.
    std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::size_t entries(const fs::path& dir) {
    // Directory iteration skips the dot entries, so an untouched scratch folder counts 0 and a
    // forgotten temporary next to the file makes the count 2.
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
}

TEST(ReplaceFile, ReplacesTheContentPrivatelyAndLeavesNoTemporary) {
    Scratch s;
    const fs::path file = s.path() / "state.json";
    write_text(file, "old");
    ASSERT_TRUE(platform::replace_file(file, "new"));
    EXPECT_EQ(read_text(file), "new");
    // The mask keeps the nine permission bits, which must come out as 0600 whatever mode the old
    // file was created with.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(entries(s.path()), 1u);
}

TEST(ReplaceFile, FlushesTheFileAndItsFolder) {
    Scratch s;
    // With only the kind of call given, the seam serves as a counter here: the replacement still
    // succeeds and its sync calls are tallied.
    sys::ArmedFault counting({.calls = sys::Sync});
    ASSERT_TRUE(platform::replace_file(s.path() / "state.json", "new"));
    EXPECT_EQ(sys::counted(), 2u);
}

TEST(ReplaceFile, AFailedStepKeepsTheOldFileAndRemovesTheTemporary) {
    struct Case {
        const char* step;
        std::uint32_t call;
    };
    // Each row breaks the first call of one kind, so the replacement is stopped once at each stage
    // between creating the temporary and renaming it.
    for (const Case c : {Case{"create", sys::Create}, Case{"write", sys::Write},
                         Case{"flush", sys::Sync}, Case{"rename", sys::Rename}}) {
        SCOPED_TRACE(c.step);
        Scratch s;
        const fs::path file = s.path() / "state.json";
        write_text(file, "old");
        {
            sys::ArmedFault fault({.calls = c.call, .nth = 1, .error = ENOSPC});
            auto done = platform::replace_file(file, "new");
            ASSERT_FALSE(done);
            // The caller gets the errno of the failed step itself, not that of the cleanup after
            // it.
            EXPECT_EQ(done.error(), ENOSPC);
        }
        EXPECT_EQ(read_text(file), "old");
        // One entry means that only state.json is left; a temporary that outlived the failure
        // would make it two.
        EXPECT_EQ(entries(s.path()), 1u);
    }
}

// Forks a child for each step number, lets it die at that durable call and reads the file back in
// the parent. The number grows until the new content survives, so the loop walks through every
// step of the replacement without knowing them beforehand.
TEST(ReplaceFile, APowerCutAtAnyStepLeavesTheOldOrTheNewContent) {
    Scratch s;
    const fs::path file = s.path() / "state.json";
    write_text(file, "old");
    ::sync();
    for (std::uint64_t nth = 1;; ++nth) {
        SCOPED_TRACE(nth);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Armed after the fork, so the fault lives only in the child's memory and the parent's
            // own calls stay unaffected.
            sys::arm({.calls = sys::kDurableCalls, .nth = nth, .kill = true, .power_cut = true});
            const bool done = platform::replace_file(file, "new").has_value();
            // Reached when the replacement returned before the chosen call; the child must still
            // end by a signal, as the parent asserts. _Exit keeps a surviving child from returning
            // into the test and removing the scratch folder the parent still uses.
            sys::cut_power_now();
            std::_Exit(done ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
        const std::string now = read_text(file);
        EXPECT_TRUE(now == "old" || now == "new") << now;
        if (now == "new") {
            // Only a replacement that went through to the folder's flush survives.
            EXPECT_EQ(nth, 6u);
            break;
        }
        // Bounds the loop, so a replacement whose new content never survives fails the test
        // instead of forking forever.
        ASSERT_LT(nth, 20u);
    }
}

// The limit is inclusive: four bytes pass with a limit of 4 and are too large with 3.
TEST(ReadFileBounded, ReadsOnlyRegularFilesWithinTheLimit) {
    Scratch s;
    write_text(s.path() / "four", "1234");
    fs::create_symlink(s.path() / "four", s.path() / "link");
    fs::create_directory(s.path() / "folder");
    // Opening a fifo for reading normally blocks until a writer comes, so this case would also
    // hang if the file type were checked only after such an open.
    ASSERT_EQ(::mkfifo((s.path() / "fifo").c_str(), 0600), 0);
    using R = platform::ReadRefusal;
    struct Case {
        const char* name;
        std::uint64_t limit;
        std::optional<R> refusal;
    };
    // The link points to a regular file that would fit and is refused all the same, so it is not
    // followed. A missing name is a system error, distinct from the wrong kind of file.
    for (const Case c : {Case{"four", 4, std::nullopt}, Case{"four", 3, R::TooLarge},
                         Case{"link", 4, R::NotRegular}, Case{"folder", 4, R::NotRegular},
                         Case{"fifo", 4, R::NotRegular}, Case{"missing", 4, R::System}}) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.limit));
        auto read = platform::read_file_bounded(s.path() / c.name, c.limit);
        if (!c.refusal) {
            ASSERT_TRUE(read);
            EXPECT_EQ(*read, "1234");
            continue;
        }
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().refusal, *c.refusal);
    }
}

// A pipe has no size to look up in advance, so 100 bytes against a limit of 99 can be refused only
// while reading.
TEST(ReadBounded, StopsOneChunkPastTheLimitOfAStream) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    platform::UniqueFd reader(pipe_fds[0]);
    {
        // The inner block closes the write end, so the reader meets the end of the stream instead
        // of waiting for more. The 100 bytes fit into the pipe's buffer, so writing before anyone
        // reads does not block.
        platform::UniqueFd writer(pipe_fds[1]);
        ASSERT_TRUE(platform::write_all(writer.get(), std::string(100, 'x')));
    }
    auto read = platform::read_bounded(reader.get(), 99);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().refusal, platform::ReadRefusal::TooLarge);
}

TEST(RenameNoReplace, RefusesAnExistingNameAndKeepsBoth) {
    Scratch s;
    write_text(s.path() / "a", "a");
    write_text(s.path() / "b", "b");
    // Both names are resolved relative to this open directory, so they are passed as bare names.
    platform::UniqueFd dir(::open(s.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto refused = platform::rename_no_replace(dir.get(), "a", "b");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), EEXIST);
    EXPECT_EQ(read_text(s.path() / "a"), "a");
    EXPECT_EQ(read_text(s.path() / "b"), "b");
    // The refusal leaves the source usable: the same file then moves to a free name.
    ASSERT_TRUE(platform::rename_no_replace(dir.get(), "a", "c"));
    EXPECT_FALSE(fs::exists(s.path() / "a"));
    EXPECT_EQ(read_text(s.path() / "c"), "a");
}

TEST(OpenNoLinks, RefusesALinkInAnyComponentAndARelativePath) {
    Scratch s;
    fs::create_directory(s.path() / "real");
    write_text(s.path() / "real" / "file", "x");
    // The link sits in the middle of the path. O_NOFOLLOW alone checks just the last component and
    // would let via/file through.
    fs::create_directory_symlink(s.path() / "real", s.path() / "via");
    EXPECT_TRUE(platform::open_no_links(s.path() / "real" / "file", O_RDONLY));
    auto through_link = platform::open_no_links(s.path() / "via" / "file", O_RDONLY);
    ASSERT_FALSE(through_link);
    EXPECT_EQ(through_link.error(), ELOOP);
    // EINVAL instead of ENOENT shows that the path is refused for being relative, before anything
    // is looked up in the working directory.
    auto relative = platform::open_no_links("real/file", O_RDONLY);
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error(), EINVAL);
}

TEST(UniqueFd, ClosesWhenDroppedAndMovesOwnership) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    {
        platform::UniqueFd first(fd);
        platform::UniqueFd second(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_EQ(second.get(), fd);
    }
    // The number is asked for directly, since both owners are gone. Nothing may open a descriptor
    // between the block and this line, or the number could be in use again.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(Sha256, MatchesKnownDigestsWholeStreamedAndFromAFile) {
    EXPECT_EQ(platform::to_hex(*platform::sha256("")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(platform::to_hex(*platform::sha256("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const std::string text(200'000, 'q');
    platform::Sha256 streamed;
    // 7001 does not divide 200000: 28 full pieces make 196028 bytes and substr cuts the last one
    // to 3972. Nor is it a multiple of the 64-byte hash block, so the pieces leave partial blocks
    // to carry over.
    for (std::size_t at = 0; at < text.size(); at += 7'001)
        streamed.update(std::string_view(text).substr(at, 7'001));
    const auto whole = platform::sha256(text);
    EXPECT_EQ(streamed.finish(), whole);
    Scratch s;
    write_text(s.path() / "file", text);
    platform::UniqueFd fd(::open((s.path() / "file").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(platform::sha256_fd(fd.get()), *whole);
}

}  // namespace
