// The owner check through PAM, against a throwaway user database: the program re-runs itself
// under pam_wrapper with a service whose only module is pam_matrix, so no real account is read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "orvel/app_lock/app_lock.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvel::app_lock;

// Also the name of the file in the service directory, and the third field of the user database, so
// all three have to agree.
constexpr const char* kService = "orvel-app-lock-test";
constexpr const char* kBrokenService = "orvel-app-lock-broken";
constexpr const char* kUser = "owner";
constexpr const char* kPassword = "correct horse";

// One owner check. An empty `typed` string is still an answer and goes to PAM, unlike a missing
// one.
struct Row {
    std::string name;
    std::optional<std::string> typed;  // nothing: the prompt was cancelled
    std::string locale;
    std::string user;
    std::string error;
    bool prompted;
};

TEST(AppLockPam, OwnerAnswers) {
    const Row rows[] = {
        {"right password", kPassword, "en", kUser, "", true},
        {"wrong password", "correct horsf", "de", kUser, "app_lock_cancelled", true},
        {"empty password", "", "en", kUser, "app_lock_cancelled", true},
        {"cancelled prompt", std::nullopt, "en", kUser, "app_lock_cancelled", true},
        {"unknown user", kPassword, "en", "stranger", "app_lock_cancelled", true},
        {"bad locale never prompts", kPassword, "fr", kUser, "app_lock_invalid_locale", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::string shown;
        bool waited = false;
        platform::OwnerCheck check;
        check.pam_service = kService;
        check.user = r.user;
        // Recording the reason doubles as proof that the prompt was opened, since a valid locale's
        // text is not empty.
        check.prompt = [&](const std::string& reason) -> std::optional<platform::Secret> {
            shown = reason;
            if (!r.typed) return std::nullopt;
            return platform::Secret(*r.typed);
        };
        // Stands in for the caller's waiting: it polls each millisecond and returns only when the
        // check reports that it has finished.
        check.wait = [&](const std::atomic<bool>& finished) {
            waited = true;
            while (!finished.load()) usleep(1000);
        };
        auto done = platform::authenticate_owner(r.locale, check);
        // A wrong password, an unknown user and a cancelled prompt share one code, so the answer
        // does not reveal which it was.
        EXPECT_EQ(done ? std::string() : done.error(), r.error);
        EXPECT_EQ(!shown.empty(), r.prompted);
        if (r.prompted) {
            EXPECT_EQ(shown, reason_text(r.locale).value());
        }
        // Only an answered prompt reaches PAM, and PAM runs while the caller keeps waiting.
        EXPECT_EQ(waited, r.prompted && r.typed.has_value());
    }
}

TEST(AppLockPam, ABrokenServiceIsUnavailable) {
    // The service's module cannot be loaded: PAM cannot check at all.
    EXPECT_EQ(platform::check_password(kBrokenService, kUser, platform::Secret(kPassword)).error(),
              "app_lock_unavailable");
}

}  // namespace

int main(int argc, char** argv) {
    // Also what stops the re-run from repeating: the variable is set below, so the second pass
    // goes straight to the tests.
    if (std::getenv("PAM_WRAPPER") == nullptr) {
        // Set up the service and the user database, then run again with pam_wrapper loaded.
        char pattern[] = "/tmp/orvel-pam-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (made == nullptr) return 2;
        const fs::path dir(made);
        fs::create_directories(dir / "services");
        {
            // The inner scope closes the file before `execv`, which replaces the process without
            // running destructors and would lose buffered text.
            std::ofstream passdb(dir / "passdb");
            passdb << kUser << ":" << kPassword << ":" << kService << "\n";
        }
        {
            std::ofstream service(dir / "services" / kService);
            service << "auth required " PAM_MATRIX_MODULE " passdb=" << (dir / "passdb").string()
                    << "\naccount required " PAM_MATRIX_MODULE " passdb="
                    << (dir / "passdb").string() << "\n";
        }
        {
            std::ofstream broken(dir / "services" / kBrokenService);
            // Nothing creates this module file, so loading it has to fail.
            broken << "auth required " << (dir / "pam_absent.so").string() << "\n";
        }
        setenv("PAM_WRAPPER", "1", 1);
        setenv("PAM_WRAPPER_SERVICE_DIR", (dir / "services").c_str(), 1);
        // The dynamic loader reads this at program start, hence the re-run instead of a plain
        // call.
        setenv("LD_PRELOAD", PAM_WRAPPER_LIBRARY, 1);
        setenv("ORVEL_PAM_TEST_DIR", dir.c_str(), 1);
        // Returns only on failure, so the line after it is reached just then.
        execv("/proc/self/exe", argv);
        return 2;
    }
    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    if (const char* dir = std::getenv("ORVEL_PAM_TEST_DIR")) {
        // A failed cleanup must not change the tests' result.
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    return result;
}
