// The app lock in the real application under the virtual display: an enabled lock starts locked,
// the page's content is inert and hidden, and the owner opens it through the password prompt,
// which this test answers over X. The password is checked by PAM against a throwaway user
// database (pam_wrapper with pam_matrix): the program re-runs itself with them loaded.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../app/own_display.hpp"
#include "../app/real_app.hpp"
#include "orvel/app_lock/app_lock.hpp"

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

// The words of an open prompt, read from its widgets on the loop: its buttons and its lines.
struct PromptWords {
    std::vector<std::string> buttons;
    std::vector<std::string> lines;
};

void collect_words(GtkWidget* widget, PromptWords& words) {
    if (GTK_IS_BUTTON(widget)) {
        if (const char* label = gtk_button_get_label(GTK_BUTTON(widget)))
            words.buttons.push_back(label);
        return;
    }
    if (GTK_IS_LABEL(widget)) words.lines.push_back(gtk_label_get_text(GTK_LABEL(widget)));
    if (GTK_IS_CONTAINER(widget)) {
        gtk_container_forall(
            GTK_CONTAINER(widget),
            [](GtkWidget* child, gpointer data) {
                collect_words(child, *static_cast<PromptWords*>(data));
            },
            &words);
    }
}

std::optional<PromptWords> prompt_words(const shell::AppHandle& app, const std::string& title) {
    auto words = app.post_and_wait([title]() -> std::optional<PromptWords> {
        std::optional<PromptWords> found;
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* node = toplevels; node != nullptr && !found; node = node->next) {
            auto* window = static_cast<GtkWidget*>(node->data);
            const char* shown = gtk_window_get_title(GTK_WINDOW(window));
            if (GTK_IS_DIALOG(window) && gtk_widget_get_visible(window) && shown != nullptr &&
                title == shown) {
                found.emplace();
                collect_words(window, *found);
            }
        }
        g_list_free(toplevels);
        return found;
    });
    return words ? *words : std::nullopt;
}

class AppLockInApp : public RealAppTest {
protected:
    void SetUp() override {
        ORVEL_NEED(std::getenv("DISPLAY") != nullptr) << "a display (DISPLAY)";
        ORVEL_NEED(standin_available(STANDIN_DIR)) << orvel_test::kStandinNeeds;
        if (!first_run_in_process()) GTEST_SKIP() << "one application run per process";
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

    ASSERT_TRUE(meanwhile.has_value())
        << "the page stood still behind the prompt: " << meanwhile.error();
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

// The page's stored language choice, then the page loaded again with it.
constexpr std::string_view kChooseGerman = R"JS(
localStorage.setItem('qel.ui_locale', 'de');
setTimeout(() => location.reload(), 0);
return JSON.stringify(true);
)JS";

// A German user: the prompt's buttons and its request for the account password are German. A
// termination signal while it is open ends the program the same way as the tray's Quit.
TEST_F(AppLockInApp,
       ThePromptSpeaksTheInterfaceLanguageAndATerminationSignalEndsThePromptAndTheProgram) {
    const std::string title = "geschützte Inhalte in dieser App öffnen";
    std::expected<Json, std::string> locked = std::unexpected("not run");
    std::optional<PromptWords> words;
    bool prompted = false, ended = false;
    const int code = run(
        [&](const shell::AppHandle& app) {
            Page page(app);
            if (!page.wait_for(gate_state("Authenticate with your device"), kPageDeadline) ||
                !page.call(std::string(kChooseGerman)))
                return;
            locked =
                page.wait_for(gate_state("Authentifiziere dich mit deinem Gerät"), kPageDeadline);
            if (!locked || page.call(std::string(kClickUnlock)).value_or(false) != true) return;
            prompted = std::system(("timeout 20 xdotool search --sync --onlyvisible --name '^" +
                                    title + "$' >/dev/null 2>&1")
                                       .c_str()) == 0;
            if (!prompted) return;
            words = prompt_words(app, title);
            ::kill(::getpid(), SIGTERM);
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            while (!ended && std::chrono::steady_clock::now() < deadline) {
                ended = !app.post([] {});
                if (!ended) std::this_thread::sleep_for(kPollInterval);
            }
            // Still running: the prompt is dismissed by hand so that the test can end.
            if (!ended)
                (void)std::system(("xdotool search --onlyvisible --name '^" + title +
                                   "$' windowfocus --sync key Escape >/dev/null 2>&1")
                                      .c_str());
        },
        [](const shell::AppHandle& app) {
            auto services = std::make_shared<orvel::app::Services>();
            services->app_lock_settings = [] {
                return orvel::app_lock::AppLockSettings{1, true, 5};
            };
            app.manage(services);
        });
    ASSERT_TRUE(locked.has_value()) << locked.error();
    EXPECT_EQ((*locked)["button"], "Entsperren");
    ASSERT_TRUE(prompted) << "the prompt did not appear";
    ASSERT_TRUE(words.has_value()) << "the prompt's widgets were not found";
    EXPECT_EQ(words->buttons, (std::vector<std::string>{"_Abbrechen", "_Bestätigen"}));
    const auto user = orvel::app_lock::platform::current_user();
    ASSERT_TRUE(user.has_value());
    EXPECT_NE(std::find(words->lines.begin(), words->lines.end(),
                        "Passwort des Benutzerkontos „" + *user + "“:"),
              words->lines.end())
        << testing::PrintToString(words->lines);
    EXPECT_TRUE(ended)
        << "the termination signal did not end the program while the prompt was open";
    EXPECT_EQ(code, 0);
}

// A session bus like the standard one, but with no service to start on demand: no keyring service
// runs on it, and none can be started.
constexpr const char* kBareBus = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// The lock was never switched on, but without a keyring service its settings cannot be read: the
// program stays locked and the gate names what is missing.
TEST_F(AppLockInApp, WithoutAKeyringServiceTheGateSaysWhatIsMissing) {
    const fs::path config = root_ / "bare-bus.conf";
    std::ofstream(config) << kBareBus;
    orvel_test::PrivateBus bare("--config-file=" + config.string());
    ASSERT_TRUE(bare.up()) << "dbus-daemon could not start a bus without services";
    std::expected<Json, std::string> locked = std::unexpected("not run");
    const int code = run([&](const shell::AppHandle& app) {
        locked = Page(app).wait_for(
            gate_state("No keyring service is running, such as GNOME Keyring or KWallet"),
            kPageDeadline);
    });
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(locked.has_value()) << locked.error();
    EXPECT_EQ((*locked)["contentInert"], true);
    EXPECT_EQ((*locked)["rootVisibility"], "hidden");
    EXPECT_EQ((*locked)["button"], "Check again");
}

// The settings page as the user left it: its app lock section and what it shows.
constexpr std::string_view kLockSettings = R"JS(
const page = document.querySelector('[data-testid="settings-page"]');
const toggle = page?.querySelector('input[role="switch"]');
return JSON.stringify(page && toggle ? {
  checked: toggle.checked,
  disabled: toggle.disabled,
  held: !!document.querySelector('[data-testid="backup-recovery-gate"]'),
} : null);
)JS";

constexpr std::string_view kOpenLockSettings = R"JS(
// A new profile is asked for the age confirmation once; the user answers it.
document.querySelector('[data-testid="age-gate"] button')?.click();
if (!document.querySelector('[data-testid="shell-root"]')) return JSON.stringify(null);
document.querySelector('[data-testid="navigation-rail"] button[data-area="settings"]')?.click();
await new Promise((done) => requestAnimationFrame(done));
const section = document.querySelector('[data-testid="settings-page"] button[data-section="security"]');
if (!section) return JSON.stringify(null);
section.click();
return JSON.stringify(true);
)JS";

constexpr std::string_view kSwitchOn = R"JS(
const toggle = document.querySelector('[data-testid="settings-page"] input[role="switch"]');
if (!toggle || toggle.checked || toggle.disabled) return JSON.stringify(false);
toggle.click();
return JSON.stringify(true);
)JS";

// While the owner prompt is open every status read is refused; the recovery gate reads every
// 750 ms, so a dozen refusals 100 ms apart span more than one of its reads.
constexpr std::string_view kReadsWhilePrompting = R"JS(
let refused = 0;
for (let i = 0; i < 300 && refused < 12; ++i) {
  try {
    await window.__ORVEL__.invoke('orvel_backup_status');
  } catch (failure) {
    if (JSON.stringify(failure ?? null).includes('app_lock_unavailable') ||
        String(failure).includes('app_lock_unavailable')) ++refused;
  }
  await new Promise((done) => setTimeout(done, 100));
}
return JSON.stringify(refused);
)JS";

TEST_F(AppLockInApp, TurningTheLockOnKeepsTheSettingsPageWhileThePromptIsOpen) {
    std::expected<Json, std::string> before = std::unexpected("not run");
    std::expected<Json, std::string> refused = std::unexpected("not run");
    std::expected<Json, std::string> during = std::unexpected("not run");
    std::expected<Json, std::string> after = std::unexpected("not run");
    bool switched = false, typed = false;
    const int code = run(
        [&](const shell::AppHandle& app) {
            Page page(app);
            before = page.wait_for(std::string(kOpenLockSettings), kPageDeadline);
            if (!before) return;
            before = page.wait_for(std::string(kLockSettings), 20s);
            if (!before) return;
            switched = page.call(std::string(kSwitchOn)).value_or(false) == true;
            if (!switched || !focus_prompt()) return;
            refused = page.call(std::string(kReadsWhilePrompting));
            during = page.call(std::string(kLockSettings));
            typed = answer_prompt(kPassword);
            after = page.wait_for(
                "const seen = (() => {" + std::string(kLockSettings) +
                    "})(); return JSON.parse(seen)?.checked ? seen : JSON.stringify(null);",
                20s);
        },
        [](const shell::AppHandle& app) {
            auto services = std::make_shared<orvel::app::Services>();
            services->app_lock_settings = [] {
                return orvel::app_lock::AppLockSettings{1, false, 5};
            };
            // This session has no secret store; the settings are kept in memory.
            services->app_lock_save = [](const orvel::app_lock::AppLockSettings&) {
                return orvel::app_lock::Done{};
            };
            app.manage(services);
        });
    EXPECT_EQ(code, 0);

    ASSERT_TRUE(before.has_value()) << before.error();
    EXPECT_EQ((*before)["checked"], false);
    ASSERT_TRUE(switched);
    ASSERT_TRUE(refused.has_value()) << refused.error();
    EXPECT_EQ(*refused, 12) << "the prompt was not open over the reads";
    ASSERT_TRUE(during.has_value()) << during.error();
    ASSERT_FALSE(during->is_null()) << "the settings page was replaced while the prompt was open";
    EXPECT_EQ((*during)["held"], false);
    EXPECT_TRUE(typed);
    ASSERT_TRUE(after.has_value()) << after.error();
    EXPECT_EQ((*after)["held"], false);
    EXPECT_EQ((*after)["disabled"], false);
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
