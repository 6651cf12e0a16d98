// The settings as a generic password item of the Secret Service.
#include <libsecret/secret.h>

#include "orvel/app_lock/app_lock.hpp"

namespace orvel::app_lock::platform {
namespace {

// The struct is static because libsecret works with a pointer to it. Items are matched by the
// service and account attributes alone, not by the schema name, and the null entry ends the
// attribute list.
const SecretSchema* schema() {
    static const SecretSchema generic = {"app.orvel.orvel.GenericPassword",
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
    return &generic;
}

// What a failed keyring call means to the owner: without any Secret Service provider on the session
// bus (no keyring service runs, or there is no bus at all) the settings have nowhere to live.
std::string failure_code() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return "app_lock_keyring_missing";
    // Asks the bus itself whether the Secret Service name has an owner, waiting at most 5000 ms.
    // No owner gives app_lock_keyring_missing; an owner means the service is there but the call
    // failed, which gives app_lock_storage_unavailable.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    g_object_unref(bus);
    gboolean owned = TRUE;  // a bus that does not answer says nothing about the keyring
    if (reply != nullptr) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    return owned ? "app_lock_storage_unavailable" : "app_lock_keyring_missing";
}

}  // namespace

Loaded load_settings_from(std::string_view service) {
    const std::string service_name(service);
    const std::string account(kStorageAccount);
    GError* error = nullptr;
    gchar* found =
        secret_password_lookup_sync(schema(), nullptr, &error, "service", service_name.c_str(),
                                    "account", account.c_str(), nullptr);
    // A null result can mean a failure or simply no item, so the error is looked at first. Its
    // text is dropped because failure_code works out the cause from the bus.
    if (error != nullptr) {
        g_error_free(error);
        if (found != nullptr) secret_password_free(found);
        return std::unexpected(failure_code());
    }
    // Nothing stored yet counts as success with the defaults, lock off and 5 minutes, so a
    // controller built from it starts unlocked.
    if (found == nullptr) return AppLockSettings{};
    std::string text(found);
    // libsecret allocated this text and has to free it; the copy above is what gets parsed.
    secret_password_free(found);
    return settings_from_storage(text);
}

Done save_settings_to(std::string_view service, const AppLockSettings& settings) {
    const std::string service_name(service);
    const std::string account(kStorageAccount);
    const std::string text = settings_to_storage(settings);
    const std::string label = service_name + " " + account;
    GError* error = nullptr;
    // An item with the same service and account is replaced, so repeated saves keep one item. The
    // label is only for display, here the service name, a space and the account.
    const gboolean stored = secret_password_store_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(), nullptr, &error,
        "service", service_name.c_str(), "account", account.c_str(), nullptr);
    if (error != nullptr) g_error_free(error);
    // The return value decides the outcome; the error object is only released.
    if (!stored) return std::unexpected(failure_code());
    return {};
}

Loaded load_settings() {
    return load_settings_from(kStorageService);
}

// Uses the same service and account as load_settings, so the next load finds what was saved here.
Done save_settings(const AppLockSettings& settings) {
    return save_settings_to(kStorageService, settings);
}

}  // namespace orvel::app_lock::platform
