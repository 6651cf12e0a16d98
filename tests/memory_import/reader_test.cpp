#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "orvel/memory_import/memory_import.hpp"

namespace {

namespace fs = std::filesystem;
namespace mi = orvel::memory_import;

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "orvel-memimport-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    fs::path put(const std::string& name, const std::string& bytes) const {
        std::ofstream(path_ / name, std::ios::binary) << bytes;
        return path_ / name;
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string outcome(const std::expected<mi::MemoryImportFile, std::string>& read) {
    return read ? "ok" : read.error();
}

TEST(Reader, ExtensionIsJudgedBeforeTheFileIsOpened) {
    TempDir dir;
    struct Case {
        std::string name;
        bool create;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"NOTES.MD", true, "ok"},
        {"a.Txt", true, "ok"},
        {"b.md", true, "ok"},
        {"c.markdown", true, "memory_import_unsupported_type"},
        {"noextension", true, "memory_import_unsupported_type"},
        {"e.md.gz", true, "memory_import_unsupported_type"},
        {".md", true, "memory_import_unsupported_type"},
        {"trailing.", true, "memory_import_unsupported_type"},
        // Missing files: the type still decides first.
        {"absent.markdown", false, "memory_import_unsupported_type"},
        {"absent.md", false, "memory_import_read_failed"},
    };
    for (const auto& c : cases) {
        if (c.create) dir.put(c.name, "hello");
        EXPECT_EQ(outcome(mi::read_file(dir.path() / c.name)), c.expected) << c.name;
    }
}

TEST(Reader, SizeBomAndEncoding) {
    TempDir dir;
    const std::string bom = "\xEF\xBB\xBF";
    struct Case {
        std::string label;
        std::string bytes;
        std::string expected;
        std::size_t text_size;
    };
    const std::vector<Case> cases = {
        {"empty", "", "ok", 0},
        {"exactly the limit", std::string(mi::kMaxBytes, 'a'), "ok", mi::kMaxBytes},
        {"one over", std::string(mi::kMaxBytes + 1, 'a'), "memory_import_too_large", 0},
        {"limit with BOM counts the BOM", bom + std::string(mi::kMaxBytes - 3, 'a'), "ok",
         mi::kMaxBytes - 3},
        {"over with BOM", bom + std::string(mi::kMaxBytes - 2, 'a'), "memory_import_too_large", 0},
        {"BOM alone", bom, "ok", 0},
        {"half a BOM is not removed and is invalid", "\xEF\xBB", "memory_import_invalid_utf8", 0},
        {"Latin-1 umlauts",
         "Gr\xFC\xDF"
         "e",
         "memory_import_invalid_utf8", 0},
        {"UTF-8 umlauts",
         "Gr\xC3\xBC\xC3\x9F"
         "e",
         "ok", 7},
        {"overlong slash", "\xC0\xAF", "memory_import_invalid_utf8", 0},
        {"surrogate", "\xED\xA0\x80", "memory_import_invalid_utf8", 0},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", "memory_import_invalid_utf8", 0},
        {"cut sequence at end", "ok \xE2\x82", "memory_import_invalid_utf8", 0},
        {"emoji", "\xF0\x9F\x98\x80", "ok", 4},
        {"second BOM stays", bom + bom, "ok", 3},
    };
    for (const auto& c : cases) {
        const auto path = dir.put("note.txt", c.bytes);
        auto read = mi::read_file(path);
        ASSERT_EQ(outcome(read), c.expected) << c.label;
        if (read) {
            EXPECT_EQ(read->name, "note.txt") << c.label;
            EXPECT_EQ(read->text.size(), c.text_size) << c.label;
        }
    }
    // The answer the front end receives.
    auto read = mi::read_file(dir.put("Ideen.md", bom + "# Liste\n"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->to_json().dump(), R"({"name":"Ideen.md","text":"# Liste\n"})");
}

// Reads on a thread of its own; a read that hangs (on a FIFO) fails the test instead of the suite,
// and is released by opening the FIFO's other end.
std::string read_with_watchdog(const fs::path& path, const fs::path& fifo) {
    auto read = std::async(std::launch::async, [path] { return outcome(mi::read_file(path)); });
    if (read.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return read.get();
    ADD_FAILURE() << "reading " << path << " hangs";
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    return read.get();
}

// /proc reports a process's environment as an empty regular file whose content only shows when
// read: a file that grows between its metadata and its read.
TEST(Reader, AFileThatGrowsWhileReadIsTooLarge) {
    const std::string big(100'000, 'x');
    std::vector<std::string> env = {"A=" + big, "B=" + big, "C=" + big};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char sleep_path[] = "/bin/sleep";
    char seconds[] = "60";
    char* argv[] = {sleep_path, seconds, nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, sleep_path, nullptr, nullptr, argv, envp.data()), 0);
    // The spawn returns while the new program is still being set up; its environment shows only
    // once that is done.
    const std::string environ_path = "/proc/" + std::to_string(child) + "/environ";
    for (int i = 0; i < 2000; ++i) {
        std::ifstream in(environ_path, std::ios::binary);
        if (in.get() != std::char_traits<char>::eof()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    TempDir dir;
    const fs::path grown = dir.path() / "grown.txt";
    fs::create_symlink("/proc/" + std::to_string(child) + "/environ", grown);
    struct stat st {};
    ASSERT_EQ(::stat(grown.c_str(), &st), 0);
    ASSERT_TRUE(S_ISREG(st.st_mode));
    ASSERT_EQ(st.st_size, 0);
    EXPECT_EQ(outcome(mi::read_file(grown)), "memory_import_too_large");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST(Reader, HostileEntries) {
    TempDir dir;
    // A FIFO would block a plain open forever; it must be refused at once.
    ASSERT_EQ(::mkfifo((dir.path() / "pipe.md").c_str(), 0600), 0);
    EXPECT_EQ(read_with_watchdog(dir.path() / "pipe.md", dir.path() / "pipe.md"),
              "memory_import_read_failed");
    fs::create_directory(dir.path() / "folder.md");
    EXPECT_EQ(outcome(mi::read_file(dir.path() / "folder.md")), "memory_import_read_failed");

    // Links are followed and the target judged: to a regular file it reads, to the FIFO, a
    // directory or nothing it fails, to a big file it is too large.
    dir.put("real.txt", "inhalt");
    dir.put("big.bin", std::string(mi::kMaxBytes + 1, 'x'));
    struct Case {
        std::string link;
        std::string target;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"to-real.md", "real.txt", "ok"},
        {"to-pipe.md", "pipe.md", "memory_import_read_failed"},
        {"to-folder.md", "folder.md", "memory_import_read_failed"},
        {"dangling.md", "nowhere.txt", "memory_import_read_failed"},
        {"to-zero.md", "/dev/zero", "memory_import_read_failed"},
        {"to-big.txt", "big.bin", "memory_import_too_large"},
        // The link's own name decides the type, not the target's.
        {"to-real.doc", "real.txt", "memory_import_unsupported_type"},
    };
    for (const auto& c : cases) {
        fs::create_symlink(dir.path() / c.target, dir.path() / c.link);
        const std::string got = read_with_watchdog(dir.path() / c.link, dir.path() / "pipe.md");
        EXPECT_EQ(got, c.expected) << c.link;
        if (got == "ok") EXPECT_EQ(mi::read_file(dir.path() / c.link)->name, c.link);
    }
    if (::geteuid() != 0) {
        const auto locked = dir.put("locked.md", "x");
        fs::permissions(locked, fs::perms::none);
        EXPECT_EQ(outcome(mi::read_file(locked)), "memory_import_read_failed");
    }
    // A file name that is not UTF-8.
    const auto odd = dir.put("caf\xE9.md", "x");
    EXPECT_EQ(outcome(mi::read_file(odd)), "memory_import_read_failed");
}

}  // namespace
