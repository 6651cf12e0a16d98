// "desktop-companion-v1.json": strict reading, the exact written form and the debounced writer.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "orvel/desktop_companion/desktop_companion.hpp"
#include "orvel/platform/sys.hpp"

namespace dc = orvel::desktop_companion;
namespace fs = std::filesystem;
namespace sys = orvel::platform::sys;
using namespace std::chrono_literals;

namespace {

// mkdtemp fills in the six X's inside the string's own buffer, which is why the pattern is a
// mutable std::string and is itself the path returned. A failure gives an empty path.
fs::path make_temp() {
    std::string pattern = (fs::temp_directory_path() / "orvel-dc-state-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    return pattern;
}

// Binary mode keeps the bytes as they are on disk, so results can be compared with the exact
// serialised text. A file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces what the file held. The stream is a temporary that closes at the end of the statement,
// so the text has been handed to the system before the next call reads it. The parent folder must
// already exist.
void spit(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Owns one folder per test and removes it with its contents when the test leaves scope, also after
// a failed ASSERT. The error_code overload keeps the destructor from throwing.
struct TempDir {
    fs::path path = make_temp();
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Records made here differ only in last_physical_x, so that number tells which of several writes
// reached the file.
dc::PersistedState with_x(std::int32_t x) {
    return dc::PersistedState{1, dc::DesktopCompanionMode::always, true,
                              dc::PersistedPlacement{"DP-1", 0.25, 0.5, x, 300}};
}

}  // namespace

TEST(StateFile, WrittenPrettyInKeyOrderWithNullsAndNoFinalLineBreak) {
    // Covers the forms that are easy to lose: an absent monitor hint is written as null, a whole
    // anchor keeps its decimal as 1.0, and positions may be negative.
    const dc::PersistedState state{1, dc::DesktopCompanionMode::when_hidden, true,
                                   dc::PersistedPlacement{std::nullopt, 0.25, 1.0, -20, 1608}};
    EXPECT_EQ(dc::serialise_state(state),
              "{\n"
              "  \"version\": 1,\n"
              "  \"mode\": \"when_hidden\",\n"
              "  \"ambientEnabled\": true,\n"
              "  \"placement\": {\n"
              "    \"monitorHint\": null,\n"
              "    \"anchorXNormalized\": 0.25,\n"
              "    \"anchorYNormalized\": 1.0,\n"
              "    \"lastPhysicalX\": -20,\n"
              "    \"lastPhysicalY\": 1608\n"
              "  }\n"
              "}");
    EXPECT_EQ(dc::serialise_state(dc::PersistedState{}),
              "{\n  \"version\": 1,\n  \"mode\": \"off\",\n  \"ambientEnabled\": false,\n"
              "  \"placement\": null\n}");
    // The written text must also pass the strict reader and give back an equal state, so a change
    // to the format has to be made on both sides.
    auto back = dc::parse_state(dc::serialise_state(state));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, state);
}

TEST(StateFile, ReadingIsStrict) {
    // anchorYNormalized is the integer 1 here, so the valid cases also show that an anchor may be
    // written without a decimal. Positions are stricter: 1.5 is refused further down.
    const std::string placement =
        R"("placement":{"monitorHint":"DP-1","anchorXNormalized":0.5,"anchorYNormalized":1,"lastPhysicalX":10,"lastPhysicalY":-4})";
    struct Case {
        const char* name;
        std::string text;
        bool valid;
        // Defaults to false, so a case names it only when parsing should yield a placement; a
        // missing placement and a null one both count as none.
        bool has_placement = false;
    } cases[] = {
        {"complete", R"({"version":1,"mode":"always","ambientEnabled":true,)" + placement + "}",
         true, true},
        {"extra keys are ignored",
         R"({"version":1,"mode":"off","ambientEnabled":false,"theme":"x",)" + placement + "}", true,
         true},
        {"placement may be missing", R"({"version":1,"mode":"off","ambientEnabled":false})", true},
        {"placement may be null",
         R"({"version":1,"mode":"off","ambientEnabled":false,"placement":null})", true},
        {"monitorHint may be missing",
         R"({"version":1,"mode":"off","ambientEnabled":false,"placement":{"anchorXNormalized":0,"anchorYNormalized":0,"lastPhysicalX":0,"lastPhysicalY":0}})",
         true, true},
        {"a key twice", R"({"version":1,"version":1,"mode":"off","ambientEnabled":false})", false},
        {"an unknown mode", R"({"version":1,"mode":"sometimes","ambientEnabled":false})", false},
        {"mode in capitals", R"({"version":1,"mode":"Always","ambientEnabled":false})", false},
        {"version missing", R"({"mode":"off","ambientEnabled":false})", false},
        {"version above a byte", R"({"version":256,"mode":"off","ambientEnabled":false})", false},
        {"version negative", R"({"version":-1,"mode":"off","ambientEnabled":false})", false},
        {"ambient missing", R"({"version":1,"mode":"off"})", false},
        {"ambient as a number", R"({"version":1,"mode":"off","ambientEnabled":1})", false},
        {"an anchor missing",
         R"({"version":1,"mode":"off","ambientEnabled":false,"placement":{"anchorXNormalized":0,"lastPhysicalX":0,"lastPhysicalY":0}})",
         false},
        {"a position beyond 32 bits",
         R"({"version":1,"mode":"off","ambientEnabled":false,"placement":{"anchorXNormalized":0,"anchorYNormalized":0,"lastPhysicalX":2147483648,"lastPhysicalY":0}})",
         false},
        {"a fractional position",
         R"({"version":1,"mode":"off","ambientEnabled":false,"placement":{"anchorXNormalized":0,"anchorYNormalized":0,"lastPhysicalX":1.5,"lastPhysicalY":0}})",
         false},
        {"monitorHint as a number",
         R"({"version":1,"mode":"off","ambientEnabled":false,"placement":{"monitorHint":3,"anchorXNormalized":0,"anchorYNormalized":0,"lastPhysicalX":0,"lastPhysicalY":0}})",
         false},
        {"not JSON", "{version:1}", false},
        {"an array", "[]", false},
    };
    for (const auto& c : cases) {
        auto state = dc::parse_state(c.text);
        EXPECT_EQ(state.has_value(), c.valid) << c.name;
        // A refused text has no state to look into. EXPECT above does not stop the loop, so the
        // remaining cases still run after a mismatch.
        if (state) {
            EXPECT_EQ(state->placement.has_value(), c.has_placement) << c.name;
        }
    }
}

TEST(StateFile, OnlyAVersionOneFileGivesItsPlacement) {
    TempDir dir;
    const fs::path file = dir.path / std::string(dc::kStateFileName);
    EXPECT_FALSE(dc::read_placement(file)) << "missing file";

    // Complete apart from its version: 2 fits in a byte, unlike the 256 refused above, yet
    // read_placement must still give nothing. The next text has version 1 and an unknown key, and
    // its placement is returned.
    spit(
        file,
        R"({"version":2,"mode":"off","ambientEnabled":false,"placement":{"monitorHint":"X","anchorXNormalized":0.1,"anchorYNormalized":0.2,"lastPhysicalX":5,"lastPhysicalY":6}})");
    EXPECT_FALSE(dc::read_placement(file)) << "another version";

    spit(
        file,
        R"({"version":1,"mode":"off","ambientEnabled":false,"extra":[1],"placement":{"monitorHint":"X","anchorXNormalized":0.1,"anchorYNormalized":0.2,"lastPhysicalX":5,"lastPhysicalY":6}})");
    auto placement = dc::read_placement(file);
    ASSERT_TRUE(placement);
    EXPECT_EQ(*placement, (dc::PersistedPlacement{"X", 0.1, 0.2, 5, 6}));

    // The file has to go first, because a folder cannot be created under a name already taken. The
    // path then exists but cannot be read as a file, which must give no placement rather than an
    // exception.
    fs::remove(file);
    fs::create_directory(file);
    EXPECT_FALSE(dc::read_placement(file)) << "unreadable";
}

TEST(StateFile, WritingReplacesTheFileAndRecreatesItsFolder) {
    TempDir dir;
    const fs::path file = dir.path / "gone" / "deeper" / std::string(dc::kStateFileName);
    ASSERT_TRUE(dc::write_persisted_state(file, with_x(1)));
    EXPECT_EQ(slurp(file), dc::serialise_state(with_x(1)));
    // Counts the entries beside the state file, itself included: a temporary left behind would
    // make it 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), {}), 1)
        << "no temporary left";

    fs::remove_all(dir.path / "gone");
    ASSERT_TRUE(dc::write_persisted_state(file, with_x(2)));
    EXPECT_EQ(dc::parse_state(slurp(file))->placement->last_physical_x, 2);

    // A bare file name has an empty parent path, so the write is refused with this message instead
    // of landing in the working directory.
    auto no_parent = dc::write_persisted_state("desktop-companion-v1.json", with_x(3));
    ASSERT_FALSE(no_parent);
    EXPECT_EQ(no_parent.error(), "Companion-State-Pfad hat kein Elternverzeichnis.");

    // A file where the folder should be.
    spit(dir.path / "blocked", "x");
    // "blocked" is a regular file, so no folder can be made there. Only the fixed start of the
    // message is compared; the reason after the colon is left open.
    auto blocked = dc::write_persisted_state(dir.path / "blocked" / "state.json", with_x(4));
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(
        blocked.error().starts_with("Companion-State-Verzeichnis konnte nicht erstellt werden: "))
        << blocked.error();
}

TEST(StateFile, AWrittenStateSurvivesAPowerCut) {
    TempDir dir;
    const fs::path file = dir.path / std::string(dc::kStateFileName);
    spit(file, dc::serialise_state(with_x(1)));
    ::sync();
    // The power cut is armed after the fork, so it acts in the child while the parent stays able
    // to inspect the disk. Record 1 was synced beforehand, so finding record 2 afterwards proves
    // that the child's write was made durable.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // What the file and its folder were not flushed for is lost when the power goes.
        sys::arm({.calls = sys::kDurableCalls, .power_cut = true});
        const bool written = dc::write_persisted_state(file, with_x(2)).has_value();
        // _Exit skips destructors, so the child does not delete the folder the parent still reads.
        // It also counts as a normal exit, which the parent tells apart from the signal that ends
        // a child whose write succeeded.
        if (!written) std::_Exit(1);
        sys::cut_power_now();
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the write failed";
    EXPECT_EQ(slurp(file), dc::serialise_state(with_x(2)));
}

TEST(StateFile, TheWriterWritesOnlyTheNewestRecordAfterTheQuietPeriod) {
    TempDir dir;
    const fs::path file = dir.path / "config" / std::string(dc::kStateFileName);
    constexpr auto quiet = 400ms;
    auto writer = dc::spawn_persistence_worker(file, quiet);
    ASSERT_TRUE(writer) << writer.error();

    // A burst of records closer together than the quiet period: nothing on disk meanwhile.
    auto last_sent = std::chrono::steady_clock::now();
    for (int i = 1; i <= 8; ++i) {
        EXPECT_FALSE(fs::exists(file)) << "written during the burst, before record " << i;
        (*writer)->send(with_x(i));
        // Renewed after each send, since the quiet period counts from the newest record. Sends
        // fall at about 0, 20 up to 140 ms; a timer started by the first record would write at 400
        // ms, only 260 ms after the last send, and fail the check for at least 395 ms below.
        last_sent = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(20ms);
    }
    // Then one write, of the last record, a quiet period after it.
    while (!fs::exists(file) && std::chrono::steady_clock::now() - last_sent < 5s)
        std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(fs::exists(file));
    // The writer starts its quiet period when it receives the record, a moment before the test's
    // own clock reading after the send.
    EXPECT_GE(std::chrono::steady_clock::now() - last_sent, quiet - 5ms);
    auto state = dc::parse_state(slurp(file));
    ASSERT_TRUE(state);
    // Records 1 to 7 were superseded before the quiet period ran out, so only 8 may be found.
    EXPECT_EQ(state->placement->last_physical_x, 8);

    // Closing the channel writes what is pending at once.
    (*writer)->send(with_x(99));
    // Resets the pointer held inside the expected, which closes the channel. The file is read
    // right after with no wait, so the pending record 99 must be on disk by the time reset
    // returns, not 400 ms later.
    writer->reset();
    EXPECT_EQ(dc::parse_state(slurp(file))->placement->last_physical_x, 99);
}
