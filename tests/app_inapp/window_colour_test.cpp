// The main window's first colour at the next start is the one its page painted last: a user of a
// light theme does not see a dark frame before the page draws.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "../app/real_app.hpp"

namespace {

namespace fs = std::filesystem;
namespace shell = orvel::shell;
using namespace orvel_test::real_app;
using namespace std::chrono_literals;

// Links the two processes: the first test sets it for the child it starts. Its presence decides
// which of the two tests skips, and its value is the path where the child writes the colour it
// saw.
constexpr const char* kNextStart = "ORVEL_TEST_COLOUR_NEXT_START";  // the result file
constexpr const char* kConfigHome = "ORVEL_TEST_COLOUR_CONFIG_HOME";

// The reload is deferred with a zero timeout so the script can return its result before the
// document goes away.
constexpr std::string_view kChooseLight = R"JS(
if (document.readyState !== 'complete') return JSON.stringify(null);
localStorage.setItem('qel-theme', 'leuke');
setTimeout(() => location.reload(), 0);
return JSON.stringify(true);
)JS";

constexpr std::string_view kPaintedColour = R"JS(
return JSON.stringify(document.querySelector('meta[name="theme-color"]')?.content ?? null);
)JS";

// A file that can't be opened reads as an empty string, so callers can poll for one that does not
// exist yet.
std::string slurp(const fs::path& path) {
    std::string text;
    if (FILE* in = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, in)) text.append(buffer, n);
        std::fclose(in);
    }
    return text;
}

class WindowColour : public RealAppTest {
protected:
    void SetUp() override {
        ORVEL_NEED(std::getenv("DISPLAY") != nullptr) << "a display (DISPLAY)";
        ORVEL_NEED(standin_available(STANDIN_DIR)) << orvel_test::kStandinNeeds;
        prepare("orvel-window-colour");
    }
};

TEST_F(WindowColour, TheNextStartOpensInTheColourThePageShowedLast) {
    if (std::getenv(kNextStart) != nullptr) GTEST_SKIP() << "this run is the next start";
    const fs::path remembered = root_ / "config" / "app.orvel.orvel" / "main-window-colour";
    std::string painted, stored;
    const int code = run([&](const shell::AppHandle& app) {
        Page page(app);
        if (!page.wait_for(std::string(kChooseLight), 45s)) return;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        // The page's colour and the stored file change at separate moments, so both are read again
        // each round until they agree on the light colour. On timeout the last values read reach
        // the checks below.
        while (std::chrono::steady_clock::now() < deadline) {
            auto shown = page.call(std::string(kPaintedColour));
            painted = shown && shown->is_string() ? shown->get<std::string>() : "";
            stored = slurp(remembered);
            if (painted == "#f6f7f9" && stored == painted) break;
            std::this_thread::sleep_for(kPollInterval);
        }
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(painted, "#f6f7f9") << "the page did not take the light theme";
    EXPECT_EQ(stored, painted) << "the painted colour was not remembered";

    // The next start of the program, on the same configuration folder.
    const fs::path result = root_ / "next-start.txt";
    ::setenv(kNextStart, result.c_str(), 1);
    ::setenv(kConfigHome, (root_ / "config").c_str(), 1);
    // Resolved here because inside the shell command /proc/self/exe would name another program.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // The child inherits both variables, and system() waits for it to end, so they can be unset
    // straight afterwards.
    const int status =
        std::system(("'" + self + "' --gtest_filter=WindowColour.NextStartOfTheProgram >'" +
                     (root_ / "next-start.log").string() + "' 2>&1")
                        .c_str());
    ::unsetenv(kNextStart);
    ::unsetenv(kConfigHome);
    EXPECT_EQ(status, 0) << slurp(root_ / "next-start.log");
    // A skipped test also exits with 0, so the status alone does not prove that the child measured
    // anything; a missing result file reads as empty and fails here.
    EXPECT_EQ(slurp(result), "#f6f7f9") << "the window's first colour";
}

// Run by the test above as the program's next start: the colour main is created with.
TEST_F(WindowColour, NextStartOfTheProgram) {
    const char* result = std::getenv(kNextStart);
    if (result == nullptr) GTEST_SKIP() << "run as the next start of the test above";
    ::setenv("XDG_CONFIG_HOME", std::getenv(kConfigHome), 1);
    // Stays empty if the view is missing or the posted call yields nothing, and the parent's
    // comparison then fails.
    std::string first;
    const int code = run([&](const shell::AppHandle& app) {
        auto colour = app.post_and_wait([app]() -> std::string {
            auto* view = static_cast<WebKitWebView*>(shell::gtk::native_web_view(app, "main"));
            if (view == nullptr) return "";
            GdkRGBA rgba{};
            webkit_web_view_get_background_color(view, &rgba);
            char text[8];
            // Channels run from 0 to 1, and adding 0.5 rounds instead of truncating: 0.9647 * 255
            // is about 245.999, which gives 246, or f6. The text fills all 8 bytes: '#', six
            // digits and the terminator.
            std::snprintf(text, sizeof text, "#%02x%02x%02x",
                          static_cast<unsigned>(rgba.red * 255 + 0.5),
                          static_cast<unsigned>(rgba.green * 255 + 0.5),
                          static_cast<unsigned>(rgba.blue * 255 + 0.5));
            return text;
        });
        if (colour) first = *colour;
    });
    EXPECT_EQ(code, 0);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // process exits.
    std::ofstream(result) << first;
}

}  // namespace
