// The settings item in a real Secret Service; run by with_keyring.sh on a private session bus.
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <string>

#include "orvel/app_lock/app_lock.hpp"

namespace {

using namespace orvel::app_lock;

// The process id keeps runs on one keyring apart. Within a process the name is constant, so tests
// that need an item of their own add a suffix.
std::string unique_service() {
    return "test.orvel." + std::to_string(getpid()) + ".app-lock";
}

// Reads the item by its attributes alone, as any other Secret Service client would.
std::string raw_item(const std::string& service) {
    // The flag leaves the schema name out of the match, so an item stored under a different schema
    // name is found by its two attributes.
    static const SecretSchema any = {"org.freedesktop.Secret.Generic",
                                     SECRET_SCHEMA_DONT_MATCH_NAME,
                                     {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                     0,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr};
    GError* error = nullptr;
    // The attribute list is variadic and ends with the null pointer. A missing item and a failed
    // lookup both return null; only `error` tells them apart.
    gchar* found = secret_password_lookup_sync(&any, nullptr, &error, "service", service.c_str(),
                                               "account", "configuration", nullptr);
    if (error) g_error_free(error);
    // Both cases become empty text here, which no expected JSON equals. The text is copied because
    // the library's buffer is released next.
    std::string out = found ? found : "";
    if (found) secret_password_free(found);
    return out;
}

// Puts arbitrary text where the settings belong, bypassing `save_settings_to`, which takes
// settings and not text. It returns false if the store refuses.
bool store_raw(const std::string& service, const std::string& text) {
    static const SecretSchema any = {"org.freedesktop.Secret.Generic",
                                     SECRET_SCHEMA_DONT_MATCH_NAME,
                                     {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                     0,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr};
    // "raw" is just the item's display label; lookups go by service and account.
    return secret_password_store_sync(&any, SECRET_COLLECTION_DEFAULT, "raw", text.c_str(), nullptr,
                                      nullptr, "service", service.c_str(), "account",
                                      "configuration", nullptr);
}

TEST(AppLockKeyring, MissingItemGivesTheDefaults) {
    // The suffix names an item that no test stores, so the result does not depend on the order of
    // the tests.
    auto loaded = platform::load_settings_from(unique_service() + ".none");
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    // A missing item is a normal first start: the lock is off with 5 minutes, and no error is
    // reported.
    EXPECT_EQ(*loaded, (AppLockSettings{1, false, 5}));
}

TEST(AppLockKeyring, StoresReadsBackAndReplaces) {
    const std::string service = unique_service();
    ASSERT_TRUE(platform::save_settings_to(service, {1, true, 15}).has_value());
    // Read without the code under test, so a matching mistake in saving and loading cannot hide.
    EXPECT_EQ(raw_item(service), R"({"version":1,"enabled":true,"autoLockMinutes":15})");
    auto loaded = platform::load_settings_from(service);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(*loaded, (AppLockSettings{1, true, 15}));
    // A second save replaces the one item.
    ASSERT_TRUE(platform::save_settings_to(service, {1, false, 0}).has_value());
    // Both values differ from the first save, so a leftover older item would show up here.
    EXPECT_EQ(platform::load_settings_from(service).value(), (AppLockSettings{1, false, 0}));
}

TEST(AppLockKeyring, ForeignDataIsInvalid) {
    // A separate name, so the foreign text does not replace the item of the test above.
    const std::string service = unique_service() + ".v2";
    ASSERT_TRUE(store_raw(service, R"({"version":2,"enabled":false,"autoLockMinutes":5})"));
    // The text is well-formed and only its version is unknown. It is refused instead of being read
    // as a lock that is off.
    EXPECT_EQ(platform::load_settings_from(service).error(), "app_lock_storage_invalid");
}

// Run with a session bus address that leads nowhere: no keyring service can run there.
TEST(AppLockNoKeyring, EveryAccessSaysTheKeyringServiceIsMissing) {
    // An absent service is kept apart from an absent item: the latter would give the defaults and
    // so an open lock.
    EXPECT_EQ(platform::load_settings_from(unique_service()).error(), "app_lock_keyring_missing");
    EXPECT_EQ(platform::save_settings_to(unique_service(), {1, true, 5}).error(),
              "app_lock_keyring_missing");
}

}  // namespace
