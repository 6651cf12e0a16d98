// The app lock in the real application under the virtual display: an enabled lock starts locked,
// the page's content is inert and hidden, and the owner opens it through the password prompt,
// which this test answers over X. The password is checked by PAM against a throwaway user
// database (pam_wrapper with pam_matrix): the program re-runs itself with them loaded.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "../app/own_display.hpp"
#include "../app/real_app.hpp"
#include "orvel/app_lock.hpp"

namespace {

namespace fs = std::filesystem;
namespace shell = orvel::shell;
using namespace orvel_test::real_app;
using namespace std::chrono_literals;

constexpr auto kPageDeadline = 45s;
constexpr const char* kPassword = "owner-pass-1";

// The gate and what it did to the page, once its dialog shows `wanted` text.
std::string gate_state(const std::string& wanted) {
    return R"JS(
const dialog = document.querySelector('[data-app-lock-gate] [role="dialog"]');
if (!dialog || !dialog.innerText.includes()JS" +
           Json(wanted).dump() + R"JS()) return JSON.stringify(null);
// The gate moves focus to its button once it has painted.
await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
await new Promise((done) => setTimeout(done, 50));
const content = document.querySelector('[data-app-lock-content]');
const root = document.getElementById('root');
return JSON.stringify({
  text: dialog.innerText,
  contentInert: content?.inert ?? null,
  contentHidden: content?.getAttribute('aria-hidden') ?? null,
  rootInert: root.inert,
  rootHidden: root.getAttribute('aria-hidden'),
  rootVisibility: root.style.getPropertyValue('visibility'),
  button: dialog.querySelector('button')?.innerText ?? null,
  focused: document.activeElement === dialog.querySelector('button'),
});
)JS";
}

constexpr std::string_view kOpened = R"JS(
if (document.querySelector('[data-app-lock-gate] [role="dialog"]')) return JSON.stringify(null);
const content = document.querySelector('[data-app-lock-content]');
const root = document.getElementById('root');
return JSON.stringify({
  contentInert: content.inert,
  contentHidden: content.getAttribute('aria-hidden'),
  rootInert: root.inert,
  rootHidden: root.getAttribute('aria-hidden'),
  rootVisibility: root.style.getPropertyValue('visibility'),
});
)JS";

constexpr std::string_view kClickUnlock = R"JS(
const button = document.querySelector('[data-app-lock-gate] [role="dialog"] button');
if (!button) return JSON.stringify(false);
button.click();
return JSON.stringify(true);
)JS";

// Waits for the prompt and gives it the keyboard.
bool focus_prompt() {
    const std::string find =
        "timeout 20 xdotool search --sync --onlyvisible --name '^open protected content in this "
        "app$' windowfocus --sync >/dev/null 2>&1";
    return std::system(find.c_str()) == 0;
}

// Types into the prompt like its owner: focus it, type, press Return.
bool answer_prompt(const std::string& password) {
    if (!focus_prompt()) return false;
    const std::string type = "xdotool type --delay 5 '" + password + "' && xdotool key Return";
    return std::system(type.c_str()) == 0;
}

// While the prompt is open the page still runs and the shell still answers it.
constexpr std::string_view kWhilePrompting = R"JS(
const status = await window.__ORVEL__.invoke('app_lock_status');
return JSON.stringify({ status, dialog: !!document.querySelector('[data-app-lock-gate] [role="dialog"]') });
)JS";

class AppLockInApp : public RealAppTest {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display";
        if (!standin_available(STANDIN_DIR))
            GTEST_SKIP() << "the stand-in local service needs node and its packages (npm ci)";
        // The prompt is typed into through X: a display of its own keeps other GUI tests' windows
        // from taking the keyboard meanwhile.
        ASSERT_TRUE(display_.up()) << "Xvfb did not come up";
        display_.use();
        prepare("orvel-app-lock-inapp");
    }

    orvel_test::OwnDisplay display_;
};

TEST_F(AppLockInApp, AnEnabledLockHidesThePageUntilTheOwnerTypesTheirPassword) {
    std::expected<Json, std::string> locked = std::unexpected("not run");
    std::expected<Json, std::string> refused = std::unexpected("not run");
    std::expected<Json, std::string> opened = std::unexpected("not run");
    std::expected<Json, std::string> meanwhile = std::unexpected("not run");
    bool typed_wrong = false, typed_right = false;
    const int code = run(
        [&](const shell::AppHandle& app) {
            Page page(app);
            locked = page.wait_for(gate_state("Authenticate with your device"), kPageDeadline);
            if (locked && page.call(std::string(kClickUnlock)).value_or(false) == true) {
                if (focus_prompt()) meanwhile = page.call(std::string(kWhilePrompting));
                typed_wrong = answer_prompt("not-the-password");
                refused = page.wait_for(gate_state("Authentication was cancelled"), 20s);
            }
            if (refused && page.call(std::string(kClickUnlock)).value_or(false) == true) {
                typed_right = answer_prompt(kPassword);
                opened = page.wait_for(std::string(kOpened), 20s);
            }
        },
        [](const shell::AppHandle& app) {
            // The stored settings say the lock is on: the application starts locked.
            auto services = std::make_shared<orvel::app::Services>();
            services->app_lock_settings = [] {
                return orvel::app_lock::AppLockSettings{1, true, 5};
            };
            app.manage(services);
        });
    EXPECT_EQ(code, 0);

    ASSERT_TRUE(locked.has_value()) << locked.error();
    EXPECT_EQ((*locked)["contentInert"], true);
    EXPECT_EQ((*locked)["contentHidden"], "true");
    EXPECT_EQ((*locked)["rootInert"], true);
    EXPECT_EQ((*locked)["rootHidden"], "true");
    EXPECT_EQ((*locked)["rootVisibility"], "hidden");
    EXPECT_EQ((*locked)["button"], "Unlock");
    EXPECT_EQ((*locked)["focused"], true);

    ASSERT_TRUE(meanwhile.has_value()) << "the page stood still behind the prompt: " << meanwhile.error();
    EXPECT_EQ((*meanwhile)["status"]["locked"], true);
    EXPECT_EQ((*meanwhile)["dialog"], true);
    EXPECT_TRUE(typed_wrong) << "the prompt did not appear";
    ASSERT_TRUE(refused.has_value()) << refused.error();
    EXPECT_EQ((*refused)["contentInert"], true);
    EXPECT_EQ((*refused)["button"], "Unlock");

    EXPECT_TRUE(typed_right);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ((*opened)["contentInert"], false);
    EXPECT_TRUE((*opened)["contentHidden"].is_null());
    EXPECT_EQ((*opened)["rootInert"], false);
    EXPECT_TRUE((*opened)["rootHidden"].is_null());
    EXPECT_EQ((*opened)["rootVisibility"], "");
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("PAM_WRAPPER") == nullptr) {
        const fs::path dir = orvel_test::make_temp("orvel-app-lock-pam");
        if (dir.empty()) return 2;
        const auto user = orvel::app_lock::platform::current_user();
        if (!user) return 2;
        const std::string service(orvel::app_lock::kPamService);
        fs::create_directories(dir / "services");
        std::ofstream(dir / "passdb") << *user << ":" << kPassword << ":" << service << "\n";
        std::ofstream(dir / "services" / service)
            << "auth required " PAM_MATRIX_MODULE " passdb=" << (dir / "passdb").string()
            << "\naccount required " PAM_MATRIX_MODULE " passdb=" << (dir / "passdb").string()
            << "\n";
        ::setenv("PAM_WRAPPER", "1", 1);
        ::setenv("PAM_WRAPPER_SERVICE_DIR", (dir / "services").c_str(), 1);
        ::setenv("LD_PRELOAD", PAM_WRAPPER_LIBRARY, 1);
        ::setenv("ORVEL_PAM_TEST_DIR", dir.c_str(), 1);
        execv("/proc/self/exe", argv);
        return 2;
    }
    // The wrapper is loaded in this process; the web processes need none of it.
    ::unsetenv("LD_PRELOAD");
    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    if (const char* dir = std::getenv("ORVEL_PAM_TEST_DIR")) {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    return result;
}
