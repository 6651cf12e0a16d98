// The store's file primitives: names, bounded reads, the limited copy, the pointer file and the
// tree operations, also against links, FIFOs and devices swapped into a store.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <future>

#include "orvel/platform/sys.hpp"
#include "support.hpp"

namespace companion_install {
namespace {

using namespace testing;
using Error = CompanionInstallError;

// Both predicates run on the same text, so the table shows where they part. The only row where
// they differ is companion/presentation/card.webp, which is a relative path but no single
// component. A text that passes as a component also passes as a relative path of one part.
TEST(Names, ComponentsAndRelativePathsFollowTheStoreRules) {
    struct Case {
        std::string_view text;
        bool component;
        bool relative;
    };
    const Case cases[] = {
        {"", false, false},
        {".", false, false},
        {"..", false, false},
        {".import-tmp", true, true},
        {"version-1.2.3+build.7", true, true},
        {"a b", false, false},
        {"caf\xc3\xa9", false, false},
        {"companion/presentation/card.webp", false, true},
        {"/etc/passwd", false, false},
        {"a//b", false, false},
        {"a/b/", false, false},
        {"a/./b", false, false},
        {"a/../b", false, false},
        {"a\\b", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(safe_component(c.text), c.component) << c.text;
        EXPECT_EQ(safe_relative_path(c.text), c.relative) << c.text;
    }
}

// A suffix begins with the process id, up to the first dash, which keeps processes apart. The part
// after the last dash must change from call to call, which keeps apart names made in one process.
TEST(Names, SuffixesMadeInOneProcessDiffer) {
    const std::string a = unique_suffix(), b = unique_suffix();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.substr(0, a.find('-')), std::to_string(::getpid()));
    EXPECT_NE(a.substr(a.rfind('-')), b.substr(b.rfind('-')));
}

// An error made from a PackageError keeps that error's text. The store's own codes follow on at
// value 16 in a fixed order, so inserting one in the middle would shift the later ones.
TEST(Errors, CodesFollowTheFixedOrder) {
    EXPECT_EQ(Error(PackageError::InvalidExtension).code(), "PACKAGE_INVALID_EXTENSION");
    EXPECT_EQ(Error(PackageError::IncompatibleAppVersion).code(),
              "PACKAGE_INCOMPATIBLE_APP_VERSION");
    const char* own[] = {"storage_unavailable",
                         "install_failed",
                         "companion_id_conflict",
                         "package_version_conflict",
                         "companion_theme_inventory_conflict",
                         "COMPANION_INSTALL_POINTER",
                         "COMPANION_PREVIEW_NOT_FOUND",
                         "COMPANION_ASSET_UNAVAILABLE"};
    // Value 16 maps to own[0] and 23 to own[7]. A new code needs a new entry in the array and a
    // higher bound here and in the check below, where 24 is the first value without a code.
    for (std::uint8_t v = 16; v < 24; ++v) EXPECT_EQ(Error::from_value(v)->code(), own[v - 16]);
    EXPECT_FALSE(Error::from_value(24).has_value());
}

TEST(Directories, ChildrenAreCreatedOnceAndNeverThroughALink) {
    TempDir dir;
    // Neither a nor b exists yet, so ensure_root has to create the parents as well.
    auto root = ensure_root(dir.path() / "a" / "b");
    ASSERT_TRUE(root.has_value());
    auto child = ensure_child_dir(*root, "companions");
    ASSERT_TRUE(child.has_value());
    EXPECT_EQ(*child, *root / "companions");
    // A second call finds the folder already there and returns the same path, not an error.
    EXPECT_EQ(ensure_child_dir(*root, "companions"), child);
    EXPECT_EQ(ensure_existing_child_dir(*root, "missing").error(),
              Error::CompanionAssetUnavailable);

    fs::create_directory(dir.path() / "elsewhere");
    // The link leads to a real folder, so a check that followed links would accept it. The refusal
    // has to come from looking at the link itself. The code returned depends on the function:
    // storage_unavailable where a folder may be created, COMPANION_ASSET_UNAVAILABLE where it must
    // already exist.
    fs::create_directory_symlink(dir.path() / "elsewhere", *root / "linked");
    EXPECT_EQ(ensure_child_dir(*root, "linked").error(), Error::StorageUnavailable);
    EXPECT_EQ(ensure_existing_child_dir(*root, "linked").error(), Error::CompanionAssetUnavailable);
    EXPECT_EQ(ensure_child_dir(*root, "..").error(), Error::StorageUnavailable);
    fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "root-link");
    EXPECT_EQ(ensure_root(dir.path() / "root-link").error(), Error::StorageUnavailable);
    // A relative root would depend on the working directory, so only an absolute one is accepted.
    EXPECT_EQ(ensure_root("relative/root").error(), Error::StorageUnavailable);
}

// The number passed to read_file_limited is the exact size wanted, not just an upper bound. For a
// file of 10 bytes, 9 and 11 both fail.
TEST(Reading, ContentFilesMustHaveExactlyTheExpectedSize) {
    TempDir dir;
    write_bytes(dir.path() / "f", Bytes(10, 'x'));
    EXPECT_EQ(read_file_limited(dir.path() / "f", 10)->size(), 10u);
    EXPECT_EQ(read_file_limited(dir.path() / "f", 9).error(), Error::CompanionAssetUnavailable);
    EXPECT_EQ(read_file_limited(dir.path() / "f", 11).error(), Error::CompanionAssetUnavailable);
    // The target has the right size, so the link alone is the reason for the refusal.
    fs::create_symlink(dir.path() / "f", dir.path() / "link");
    EXPECT_EQ(read_file_limited(dir.path() / "link", 10).error(), Error::CompanionAssetUnavailable);
    EXPECT_EQ(sha256_file(dir.path() / "f").value(), pkg::sha256_hex(Bytes(10, 'x')));
    // Hashing reports its failures as install_failed, while reading content reports an unavailable
    // asset. Callers can't treat the two alike.
    EXPECT_EQ(sha256_file(dir.path() / "missing").error(), Error::InstallFailed);
}

TEST(LimitedCopy, MakesAReadOnlyCopyAndDeletesOnlyWhatItCreated) {
    TempDir dir;
    const fs::path source = dir.path() / "p.orvel-companion";
    write_bytes(source, Bytes(1000, 7));
    ASSERT_TRUE(copy_regular_file_limited(source, dir.path() / "copy").has_value());
    EXPECT_EQ(read_text(dir.path() / "copy"), read_text(source));
    struct stat st {};
    ::stat((dir.path() / "copy").c_str(), &st);
    // The mask 0222 covers the write bits of owner, group and others. Looking at the mode also
    // works when the tests run as root, for whom a trial write would succeed in spite of the bits.
    EXPECT_EQ(st.st_mode & 0222, 0u);

    // Someone else's file at the destination stays as it was.
    write_bytes(dir.path() / "theirs", Bytes{1, 2, 3});
    // The copy must create its destination itself and fail if the name is taken. Its cleanup may
    // then remove only a file that this same call made.
    EXPECT_EQ(copy_regular_file_limited(source, dir.path() / "theirs").error(),
              Error::InstallFailed);
    EXPECT_EQ(read_text(dir.path() / "theirs"), std::string("\x01\x02\x03"));
    // A wrong extension touches nothing either.
    write_bytes(dir.path() / "P.ORVEL-COMPANION", Bytes(4, 1));
    // The destination is taken here too, yet the code is the one for the extension, so the name is
    // checked before the destination is tried. The comparison is case-sensitive.
    EXPECT_EQ(
        copy_regular_file_limited(dir.path() / "P.ORVEL-COMPANION", dir.path() / "theirs").error(),
        Error(PackageError::InvalidExtension));
    EXPECT_TRUE(fs::exists(dir.path() / "theirs"));

    // The link's own name has the right extension, so this gets past the name check and fails
    // because the source is a link.
    fs::create_symlink(source, dir.path() / "link.orvel-companion");
    EXPECT_EQ(
        copy_regular_file_limited(dir.path() / "link.orvel-companion", dir.path() / "c2").error(),
        Error::InstallFailed);
    EXPECT_FALSE(fs::exists(dir.path() / "c2"));

    // A write that fails half way removes the copy it had begun.
    orvel::platform::sys::arm(
        orvel::platform::sys::failing_steps([](std::string_view step) { return step == "copy"; }));
    EXPECT_EQ(copy_regular_file_limited(source, dir.path() / "c3").error(), Error::InstallFailed);
    // The injected failure has to be lifted before the test ends, or it could reach later file
    // work. The check above is an EXPECT, so control gets here even when it fails.
    orvel::platform::sys::disarm();
    EXPECT_FALSE(fs::exists(dir.path() / "c3"));
}

TEST(LimitedCopy, PackageDigestsStopAt256MiB) {
    TempDir dir;
    const fs::path file = dir.path() / "big.orvel-companion";
    std::ofstream(file).close();
    // Growing an empty file by resizing sets its length without writing 256 MiB of data from the
    // test. The limit is inclusive: this size still gets a digest, and one byte more is refused
    // below.
    fs::resize_file(file, max_package_bytes);
    auto digest = sha256_file(file);
    ASSERT_TRUE(digest.has_value());
    // A SHA-256 digest has 32 bytes, which makes 64 hexadecimal characters.
    EXPECT_EQ(digest->size(), 64u);
    fs::resize_file(file, max_package_bytes + 1);
    EXPECT_EQ(sha256_file(file).error(), Error::InstallFailed);
}

TEST(Trees, LockDownRefusesLinksAndRemovalNeverFollowsThem) {
    TempDir dir;
    const fs::path outside = dir.path() / "outside";
    write_bytes(outside / "precious", Bytes{9});
    // Mode 0740 is an unusual value, so a permission change that went through a link to this
    // folder would show up in the comparison further down.
    fs::permissions(outside, fs::perms::owner_all | fs::perms::group_read);
    const fs::path tree = dir.path() / "tree";
    write_bytes(tree / "a" / "file", Bytes{1});
    ASSERT_TRUE(lock_down_tree(tree).has_value());
    // No write bit is left anywhere, directories included. An ordinary user can't unlink entries
    // from such a directory, so the removal that follows must first make the directories writable
    // again.
    EXPECT_FALSE(writable_anywhere(tree));

    // A read-only tree goes away whole; a missing one is fine.
    ASSERT_TRUE(remove_dir_if_exists(tree).has_value());
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_TRUE(remove_dir_if_exists(tree).has_value());

    // An extracted file swapped for a link to something outside the store.
    write_bytes(tree / "a" / "file", Bytes{1});
    fs::remove(tree / "a" / "file");
    // The link stands where a file was and leads to a folder, so a walk that followed it would
    // descend into the outside tree.
    fs::create_directory_symlink(outside, tree / "a" / "file");
    EXPECT_EQ(lock_down_tree(tree).error(), Error::InstallFailed);
    // Unlike the lock-down, this step accepts a link inside the tree and passes it by. If it
    // failed here, a tree that had been tampered with could not be cleared away.
    ASSERT_TRUE(make_directories_writable(tree).has_value());
    ASSERT_TRUE(remove_dir_if_exists(tree).has_value());
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_TRUE(fs::exists(outside / "precious"));
    // The file still exists and the mode is still 0740, so neither the permission changes nor the
    // removal reached through the link.
    EXPECT_EQ(fs::status(outside).permissions(), fs::perms::owner_all | fs::perms::group_read);

    // The tree itself replaced by a link: the link goes, its target stays.
    fs::create_directory_symlink(outside, tree);
    EXPECT_EQ(lock_down_tree(tree).error(), Error::InstallFailed);
    // When the top of the tree is itself a link, making it writable is refused too, in contrast to
    // a link further down. Removal still succeeds, because it has only the link to unlink.
    EXPECT_EQ(make_directories_writable(tree).error(), Error::InstallFailed);
    ASSERT_TRUE(remove_dir_if_exists(tree).has_value());
    EXPECT_TRUE(fs::exists(outside / "precious"));
}

// A complete record that tests can write, spoil or change. The two files are added in reverse key
// order, so the test of the written order can't pass by keeping the order of insertion.
CurrentPointer sample_pointer() {
    CurrentPointer p;
    p.package_id = "studio.tamsu.orvel.companion." + std::string(pkg::test_companion_id);
    p.companion_id = pkg::test_companion_id;
    p.version = "1.2.3";
    p.package_sha256 = std::string(64, 'a');
    p.files["b/z.md"] = {"text/markdown", 3, std::string(64, 'b')};
    p.files["a.json"] = {"application/json", 9, std::string(64, 'c')};
    return p;
}

TEST(Pointer, IsWrittenCompactInKeyOrderAndReadBack) {
    TempDir dir;
    const CurrentPointer p = sample_pointer();
    bool replaced = false;
    ASSERT_TRUE(write_current_pointer(dir.path(), p, replaced).has_value());
    // The flag reports that the new pointer is in place. It is separate from the result, because a
    // write can still fail after the replacement.
    EXPECT_TRUE(replaced);
    const std::string text = read_text(dir.path() / "current.json");
    // Looking for a space is a fair test of compact output only while no value in the sample
    // contains one.
    EXPECT_EQ(text.find(' '), std::string::npos);
    EXPECT_TRUE(text.starts_with(R"({"schema_version":1,"package_id":)")) << text;
    EXPECT_LT(text.find("\"a.json\""), text.find("\"b/z.md\""));
    EXPECT_LT(text.find("\"mime\""), text.find("\"bytes\""));
    auto read = read_current_pointer(dir.path());
    // The result has two layers: the outer one holds a read error, the inner one is empty when
    // there is no pointer file.
    ASSERT_TRUE(read.has_value() && read->has_value());
    EXPECT_EQ(**read, p);
    // A single entry in the folder means that the write left no temporary file beside
    // current.json.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(Pointer, AnythingButTheExactRecordIsUnreadable) {
    TempDir dir;
    const std::string good = *sample_pointer().to_json();
    // Returns the good record with the first occurrence of one piece replaced. If the piece is not
    // found, replace throws out_of_range, so a change of format can't quietly turn a case back
    // into the good record.
    auto with = [&](std::string from, std::string to) {
        std::string t = good;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    // The reader must be strict about keys as well as types: added, missing and repeated keys all
    // fail. The version 1.0 is refused although it equals 1 as a number, because an integer is
    // required.
    const std::string cases[] = {
        "",
        good.substr(0, good.size() / 2),
        with("{\"schema_version\"", "{\"extra\":1,\"schema_version\""),
        good.substr(0, good.find(",\"files\"")) + "}",
        with("\"schema_version\":1", "\"schema_version\":\"1\""),
        with("\"schema_version\":1", "\"schema_version\":1.0"),
        with("\"schema_version\":1", "\"schema_version\":-1"),
        with("\"bytes\":3", "\"bytes\":\"3\""),
        with("\"package_id\"", "\"package_id\":\"x\",\"package_id\""),
    };
    for (const std::string& text : cases) {
        std::ofstream(dir.path() / "current.json", std::ios::trunc) << text;
        EXPECT_EQ(read_current_pointer(dir.path()).error(), Error::CompanionInstallPointer) << text;
    }
    fs::remove(dir.path() / "current.json");
    // A missing file is no error but an empty optional, which callers must keep apart from a
    // damaged pointer.
    EXPECT_FALSE(read_current_pointer(dir.path()).value().has_value());
}

// The pointer is read at every start: nothing swapped in for it may hang or exhaust the program.
TEST(Pointer, HostileFilesAreRefusedWithoutBlocking) {
    TempDir dir;
    const fs::path pointer = dir.path() / "current.json";
    const std::string good = *sample_pointer().to_json();
    using Setup = std::function<void()>;
    // Each setup puts one object at the pointer's path. The oversized case is the good record
    // followed by spaces, which JSON allows after a value, so only its size can get it refused.
    // Where devices can't be made, the last case falls back to the link of the first.
    const std::pair<const char*, Setup> cases[] = {
        {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", pointer); }},
        {"link to a good pointer",
         [&] {
             std::ofstream(dir.path() / "real.json") << good;
             fs::create_symlink(dir.path() / "real.json", pointer);
         }},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(pointer.c_str(), 0600), 0); }},
        {"oversized",
         [&] { std::ofstream(pointer) << good << std::string(max_pointer_bytes, ' '); }},
        {"directory", [&] { fs::create_directory(pointer); }},
        {"character device",
         [&] {
             if (::mknod(pointer.c_str(), S_IFCHR | 0600, makedev(1, 5)) != 0)
                 fs::create_symlink("/dev/zero", pointer);  // no right to make devices
         }},
    };
    for (const auto& [name, setup] : cases) {
        // remove_all deletes a link itself and not its target, and also handles the folder, FIFO
        // and device left by an earlier case.
        fs::remove_all(pointer);
        fs::remove_all(dir.path() / "real.json");
        setup();
        // The read runs on a thread of its own so that the wait can have a limit. A plain open of
        // a FIFO for reading waits for a writer, and a read of /dev/zero never reaches an end.
        auto read =
            std::async(std::launch::async, [&] { return read_current_pointer(dir.path()); });
        ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << name << " blocked the read";
        EXPECT_EQ(read.get().error(), Error::CompanionInstallPointer) << name;
    }
    // Just under the cap is still a pointer.
    fs::remove_all(pointer);
    // The padding fills the file to exactly max_pointer_bytes, so the cap is inclusive.
    std::ofstream(pointer) << good << std::string(max_pointer_bytes - good.size(), ' ');
    EXPECT_TRUE(read_current_pointer(dir.path()).value().has_value());
}

TEST(Pointer, FailedStepsLeaveTheOldPointerOrReportTheNewOne) {
    TempDir dir;
    CurrentPointer old = sample_pointer();
    bool replaced = false;
    ASSERT_TRUE(write_current_pointer(dir.path(), old, replaced).has_value());
    // Only the version differs, so reading it back tells which of the two pointers is in place.
    CurrentPointer next = old;
    next.version = "2.0.0";
    for (const char* step : {"pointer-write", "pointer-rename"}) {
        orvel::platform::sys::arm(
            orvel::platform::sys::failing_steps([step](std::string_view s) { return s == step; }));
        // The first write set the flag to true. It is cleared so that the check below shows what
        // this call did.
        replaced = false;
        EXPECT_EQ(write_current_pointer(dir.path(), next, replaced).error(),
                  Error::CompanionInstallPointer);
        EXPECT_FALSE(replaced);
        EXPECT_EQ(read_current_pointer(dir.path()).value()->version, "1.2.3") << step;
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
            << step;
    }
    // Arming again takes the place of the earlier failure: the rename has to succeed now for the
    // sync after it to be reached.
    orvel::platform::sys::arm(orvel::platform::sys::failing_steps(
        [](std::string_view s) { return s == "pointer-sync"; }));
    replaced = false;
    // The sync comes after the rename, so the call fails with the new pointer already visible. The
    // different code and the flag tell the caller that the old pointer is gone and must not be
    // assumed.
    EXPECT_EQ(write_current_pointer(dir.path(), next, replaced).error(), Error::InstallFailed);
    orvel::platform::sys::disarm();
    EXPECT_TRUE(replaced);
    EXPECT_EQ(read_current_pointer(dir.path()).value()->version, "2.0.0");
}

}  // namespace
}  // namespace companion_install
