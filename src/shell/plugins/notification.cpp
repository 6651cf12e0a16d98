/*
 * Shows desktop notifications through the notification server on the D-Bus session bus, and offers
 * them to pages as a plugin. A page's command is checked in the plugin's handle, and work that may
 * block moves to another thread, where the service object calls the server and the responder
 * answers. The service keeps a list that ties server ids to the notifications they stand for, and
 * sending, cancelling and the server's signals change it under one mutex. A click travels the
 * other way: its server id is looked up in the list, then the result goes out as an app event and
 * to the registered listeners.
 */
#include "orvel/shell/plugins/notification.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "glib_thread.hpp"
#include "orvel/common/try.hpp"

namespace orvel::shell::plugins {

namespace {

using detail::GErrorPtr;
using detail::GVariantPtr;

constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// The limit holds for each call on its own, so cancelling 3 notifications can wait about 15
// seconds if the server stays silent.
constexpr int kCallTimeoutMs = 5000;
// Counted in bytes, for title and body separately, before any escaping: 65536 bytes pass, 65537 do
// not.
constexpr std::size_t kMaxText = 64 * 1024;

// An absent id or group is written as null, so the object has the same four keys whatever was set.
Json to_json(const Notification& n) {
    return Json{{"id", n.id ? Json(*n.id) : Json(nullptr)},
                {"group", n.group ? Json(*n.group) : Json(nullptr)},
                {"title", n.title},
                {"body", n.body}};
}

// mutex_ guards body_markup_, shown_ and listeners_. It is released before a D-Bus call or a
// listener runs: the signal handlers need it too, and a slow server would otherwise block active()
// and on_action() for the whole wait.
class DbusNotifications final : public Notifications {
public:
    DbusNotifications(std::weak_ptr<Core> core, std::string app_name, std::string desktop_entry)
        : core_(std::move(core)),
          app_name_(std::move(app_name)),
          desktop_entry_(std::move(desktop_entry)) {}

    ~DbusNotifications() override {
        // The signal handlers hold a raw pointer to this object, so they are unsubscribed before
        // its members are destroyed. This runs on the thread that subscribed, where the handlers
        // are served. If no connection was ever made, there is nothing to undo.
        thread_.run([this] {
            if (!connection_) return;
            g_dbus_connection_signal_unsubscribe(connection_, action_subscription_);
            g_dbus_connection_signal_unsubscribe(connection_, closed_subscription_);
            g_object_unref(connection_.exchange(nullptr));
        });
    }

    // The server is asked for its details only to see whether it answers. Any well-formed reply
    // counts as "granted"; no bus, no server or a timeout comes back as an error, not as another
    // state.
    std::expected<std::string, Error> permission_state() override {
        ORVEL_TRY(call("GetServerInformation", nullptr, G_VARIANT_TYPE("(ssss)")));
        return std::string("granted");
    }

    std::expected<void, Error> send(const Notification& notification) override {
        if (notification.title.size() > kMaxText || notification.body.size() > kMaxText) {
            return std::unexpected(Error{"the notification's text is too long"});
        }
        // Must come before body_markup_ is read, because the first successful connect() is what
        // fills it in.
        ORVEL_TRY(connect());
        // Zero asks the server for a new notification. A known server id makes it replace that one
        // in place.
        std::uint32_t replaces = 0;
        bool markup = false;
        {
            std::lock_guard lock(mutex_);
            markup = body_markup_;
            if (notification.id) {
                auto found = find_locked(*notification.id);
                if (found != shown_.end()) replaces = found->server_id;
            }
        }
        // Servers that read markup in the body must show the text as it is.
        std::string body = notification.body;
        // With markup on, "a < b" is sent as "a &lt; b" and is displayed as "a < b" again. Only
        // this copy is escaped; shown_ keeps the caller's text.
        if (markup) {
            std::unique_ptr<gchar, decltype(&g_free)> escaped(
                g_markup_escape_text(body.c_str(), -1), g_free);
            body = escaped.get();
        }
        // Actions are a flat list of pairs, key then label. The key "default" stands for a click
        // on the notification itself, and on_action_invoked turns it into "tap".
        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&actions, "s", "default");
        g_variant_builder_add(&actions, "s", "Open");
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                              g_variant_new_string(desktop_entry_.c_str()));
        // The values follow the order of Notify: app name, id to replace, icon (none), title,
        // body, actions, hints, and a timeout where -1 leaves the choice to the server.
        // g_variant_new uses up both builders, so they need no clearing. The result is a floating
        // reference that call() takes over.
        GVariant* parameters =
            g_variant_new("(susssasa{sv}i)", app_name_.c_str(), replaces, "",
                          notification.title.c_str(), body.c_str(), &actions, &hints, -1);
        const auto reply = ORVEL_TRY(call("Notify", parameters, G_VARIANT_TYPE("(u)")));
        std::uint32_t server_id = 0;
        g_variant_get(reply.get(), "(u)", &server_id);
        // The list may have changed while the lock was released for the call, so the entry is
        // looked up again instead of keeping the earlier iterator. Example: id 7 is listed with
        // server id 42 and is sent again. The call passes 42, the server answers 42, the old entry
        // goes and the new one is added, which leaves one entry for id 7.
        std::lock_guard lock(mutex_);
        if (notification.id) {
            if (auto found = find_locked(*notification.id); found != shown_.end())
                shown_.erase(found);
        }
        // Keeps server ids unique in the list, also when the server hands out a number that is
        // still listed under another id or under none.
        std::erase_if(shown_, [&](const Shown& s) { return s.server_id == server_id; });
        shown_.push_back(Shown{server_id, notification});
        return {};
    }

    // Entries leave the list under the lock, and the server is called afterwards without it. Ids
    // that are not listed are skipped without an error, and so is the second copy of a duplicate.
    // One failed call does not stop the rest; the messages are joined with "; ". An empty list
    // succeeds without touching the bus.
    std::expected<void, Error> cancel(std::span<const std::int64_t> ids) override {
        std::vector<std::uint32_t> server_ids;
        {
            std::lock_guard lock(mutex_);
            for (auto id : ids) {
                auto found = find_locked(id);
                if (found == shown_.end()) continue;
                server_ids.push_back(found->server_id);
                shown_.erase(found);
            }
        }
        std::string failures;
        for (auto server_id : server_ids) {
            auto closed = call("CloseNotification", g_variant_new("(u)", server_id), nullptr);
            if (!closed) failures += (failures.empty() ? "" : "; ") + closed.error().message;
        }
        if (!failures.empty()) return std::unexpected(Error{failures});
        return {};
    }

    // Returns copies, so the caller can use them without the lock. The order is that of sending,
    // and a replaced notification moves to the end.
    std::vector<Notification> active() const override {
        std::lock_guard lock(mutex_);
        std::vector<Notification> out;
        for (const auto& shown : shown_) out.push_back(shown.notification);
        return out;
    }

    void on_action(std::function<void(const NotificationAction&)> listener) override {
        std::lock_guard lock(mutex_);
        listeners_.push_back(std::move(listener));
    }

private:
    // Pairs the number chosen by the server, which its signals carry, with the notification as the
    // caller gave it.
    struct Shown {
        std::uint32_t server_id;
        Notification notification;
    };

    // The caller must hold mutex_, and the iterator is good only until the lock is released or
    // shown_ changes. A notification sent without an id never matches, because an empty optional
    // differs from every number.
    std::vector<Shown>::iterator find_locked(std::int64_t id) {
        return std::ranges::find_if(shown_,
                                    [&](const Shown& s) { return s.notification.id == id; });
    }

    std::expected<void, Error> connect() {
        // A failed connection returns before the once flag is used, so a later send can still ask
        // for the capabilities.
        if (auto connected = connect_connection(); !connected) return connected;
        // The server's capabilities decide whether the body must be escaped.
        std::call_once(capabilities_once_, [this] {
            bool markup =
                true;  // when unknown, escape: plain text shown as markup could change meaning
            // If this query fails, the cautious value stays for the life of the object, since the
            // block does not run again. That failure is not reported: connect() still succeeds.
            if (auto reply = call("GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"))) {
                markup = false;
                GVariantIter* iter = nullptr;
                const gchar* capability = nullptr;
                g_variant_get(reply->get(), "(as)", &iter);
                // With "&s" the string is borrowed from the reply and must not be freed. The
                // iterator was allocated by g_variant_get and must be.
                while (g_variant_iter_next(iter, "&s", &capability)) {
                    if (std::string_view(capability) == "body-markup") markup = true;
                }
                g_variant_iter_free(iter);
            }
            std::lock_guard lock(mutex_);
            body_markup_ = markup;
        });
        return {};
    }

    // Takes over a floating parameters value, so callers must not use or release it afterwards. A
    // reply whose type differs from reply_type is reported as an error; nullptr accepts any type.
    std::expected<GVariantPtr, Error> call(const char* method, GVariant* parameters,
                                           const GVariantType* reply_type) {
        // Uses connect_connection() and not connect(): the capability query runs inside call_once
        // and comes through here, and entering the same once flag again would deadlock.
        if (auto connected = connect_connection(); !connected) {
            // The D-Bus call would have consumed the floating value. Since it is not made, the
            // value is sunk and released here to avoid a leak.
            if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
            return std::unexpected(connected.error());
        }
        GError* raw = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, kBusName, kPath, kInterface, method, parameters, reply_type,
            G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &raw);
        GErrorPtr error(raw);
        if (!reply) {
            // Removes the D-Bus error name that GLib puts in front of the message, leaving the
            // server's own text.
            if (error && g_dbus_error_is_remote_error(error.get()))
                g_dbus_error_strip_remote_error(error.get());
            return std::unexpected(Error{std::string("no notification server answered ") + method +
                                         ": " + (error ? error->message : "no answer")});
        }
        return GVariantPtr(reply);
    }

    // The connection alone, without the capability query (which itself calls).
    std::expected<void, Error> connect_connection() {
        if (connection_) return {};
        std::expected<void, Error> result;
        // The lambda writes to the local result by reference, so this relies on run() returning
        // only after the lambda has finished.
        thread_.run([&] {
            // Two callers can both pass the check outside. The second one finds the connection
            // here and does not subscribe twice, which would deliver each signal twice.
            if (connection_) return;
            GError* raw = nullptr;
            GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
            GErrorPtr error(raw);
            if (!connection) {
                result = std::unexpected(Error{std::string("no session bus for notifications: ") +
                                               (error ? error->message : "unknown error")});
                return;
            }
            // Subscribed here so the signals are served on this thread.
            action_subscription_ = g_dbus_connection_signal_subscribe(
                connection, kBusName, kInterface, "ActionInvoked", kPath, nullptr,
                G_DBUS_SIGNAL_FLAGS_NONE, on_action_invoked, this, nullptr);
            closed_subscription_ = g_dbus_connection_signal_subscribe(
                connection, kBusName, kInterface, "NotificationClosed", kPath, nullptr,
                G_DBUS_SIGNAL_FLAGS_NONE, on_closed, this, nullptr);
            // Stored last: once it is non-null, other threads skip this block and the destructor
            // expects both subscription ids to be set.
            connection_ = connection;
        });
        return result;
    }

    // Finds the clicked notification, then tells the app and the listeners. Data is copied under
    // the lock and used after it, so a listener may call active() or on_action() without locking
    // the mutex a second time.
    static void on_action_invoked(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar*, GVariant* parameters, gpointer data) {
        auto* self = static_cast<DbusNotifications*>(data);
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
        std::uint32_t server_id = 0;
        const gchar* key = nullptr;
        // "&s" borrows the key from parameters, so it is valid only during this handler.
        g_variant_get(parameters, "(u&s)", &server_id, &key);
        NotificationAction action;
        std::vector<std::function<void(const NotificationAction&)>> listeners;
        {
            std::lock_guard lock(self->mutex_);
            auto found = std::ranges::find_if(
                self->shown_, [&](const Shown& s) { return s.server_id == server_id; });
            if (found == self->shown_.end()) return;  // not ours
            action.notification = found->notification;
            listeners = self->listeners_;
        }
        action.action = std::string_view(key) == "default" ? "tap" : key;
        // If the core is already gone, the app event is skipped, but the listeners still run.
        if (auto core = self->core_.lock()) {
            AppHandle app(core);
            (void)app.emit(
                std::string(kActionEvent),
                Json{{"actionId", action.action}, {"notification", to_json(action.notification)}});
        }
        for (auto& listener : listeners) listener(action);
    }

    // Forgets a notification once the server reports it closed, whatever the reason. Server ids
    // that are not in the list, such as those of other programs, change nothing.
    static void on_closed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer data) {
        auto* self = static_cast<DbusNotifications*>(data);
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) return;
        std::uint32_t server_id = 0, reason = 0;
        g_variant_get(parameters, "(uu)", &server_id, &reason);
        std::lock_guard lock(self->mutex_);
        std::erase_if(self->shown_, [&](const Shown& s) { return s.server_id == server_id; });
    }

    // Weak, so this object does not keep the core alive; it has to be locked before each use.
    std::weak_ptr<Core> core_;
    const std::string app_name_;
    const std::string desktop_entry_;
    detail::GlibThread thread_;
    std::atomic<GDBusConnection*> connection_{nullptr};  // set once, on the thread
    guint action_subscription_ = 0;
    guint closed_subscription_ = 0;
    std::once_flag capabilities_once_;
    mutable std::mutex mutex_;
    // Guarded by mutex_. True means the body is escaped before sending.
    bool body_markup_ = true;
    std::vector<Shown> shown_;
    std::vector<std::function<void(const NotificationAction&)>> listeners_;
};

// Installed only in the top window, and only if shell has no notification property yet, so a
// second run changes nothing. The object is frozen and its property cannot be replaced.
constexpr std::string_view kPageScript = R"JS((() => {
  'use strict';
  const shell = window.__ORVEL__;
  if (window.top !== window || !shell || Object.prototype.hasOwnProperty.call(shell, 'notification')) return;
  const call = (command, args) => shell.invoke('notification:' + command, args || {});
  Object.defineProperty(shell, 'notification', {
    value: Object.freeze({
      isPermissionGranted: () => call('is_permission_granted'),
      requestPermission: () => call('request_permission'),
      permissionState: () => call('permission_state'),
      sendNotification: (notification) => call('notify', notification),
      cancel: (ids) => call('cancel', { ids }),
      active: () => call('get_active'),
      pending: () => call('get_pending'),
      // The callback gets {actionId, notification}; actionId "tap" is a click on the notification.
      onAction: (callback) => shell.listen(__EVENT__, (message) => callback(message.payload)),
    }),
    writable: false, configurable: false, enumerable: true,
  });
})();
)JS";

// Accepts JSON integers only; 5.0 or "5" gives nullopt. JavaScript numbers lose whole-number
// precision beyond 2^53, so an unsigned 9007199254740992 passes and 9007199254740993 does not.
std::optional<std::int64_t> safe_integer(const Json& value) {
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > (1ull << 53))
            return std::nullopt;
        return n;
    }
    return std::nullopt;
}

class NotificationPlugin final : public Plugin {
public:
    std::string name() const override { return "notification"; }

    std::vector<std::string> page_scripts() const override {
        std::string script(kPageScript);
        // The 9 is the length of the placeholder, and dump() yields a quoted string that is valid
        // in JavaScript. The placeholder must stay in the script: without it find() returns npos
        // and replace() throws.
        script.replace(script.find("__EVENT__"), 9, Json(std::string(kActionEvent)).dump());
        return {script};
    }

    std::expected<void, Error> initialize(AppHandle& app) override {
        app.manage(Notifications::create(app));
        return {};
    }

    // Returns true once the command has been taken on, even if the answer is still to come or is a
    // rejection. False means the command is unknown or initialize() has not stored the service.
    bool handle(std::string_view command, Invocation& invocation) override {
        auto notifications = invocation.app.state<Notifications>();
        if (!notifications) return false;
        const Json& args = invocation.payload.json;
        auto reject_arg = [&](const char* key, const char* expected) {
            invocation.responder.reject(Json("invalid args `" + std::string(key) +
                                             "` for command " + invocation.command + ": expected " +
                                             expected));
            return true;
        };
        // Moves the responder out of the invocation, so nothing may answer through
        // invocation.responder afterwards. The captured shared pointer keeps the service alive
        // until the work is done.
        auto off_loop = [&](auto work) {
            invocation.app.spawn_blocking([notifications, work = std::move(work),
                                           responder = std::move(invocation.responder)]() mutable {
                work(*notifications, responder);
            });
            return true;
        };
        if (command == "is_permission_granted") {
            return off_loop([](Notifications& n, Responder& r) {
                // An unreachable server resolves to false here, while permission_state rejects
                // with the message.
                r.resolve(n.permission_state().has_value());
            });
        }
        if (command == "request_permission" || command == "permission_state") {
            return off_loop([](Notifications& n, Responder& r) {
                auto state = n.permission_state();
                state ? (void)r.resolve(*state) : (void)r.reject(Json(state.error().message));
            });
        }
        if (command == "notify") {
            if (!args.is_object()) return reject_arg("title", "a string");
            Notification notification;
            auto title = args.find("title");
            if (title == args.end() || !title->is_string()) return reject_arg("title", "a string");
            notification.title = title->get<std::string>();
            // For body, id and group, null means the same as leaving the key out; any other wrong
            // type is rejected.
            if (auto body = args.find("body"); body != args.end() && !body->is_null()) {
                if (!body->is_string()) return reject_arg("body", "a string");
                notification.body = body->get<std::string>();
            }
            if (auto id = args.find("id"); id != args.end() && !id->is_null()) {
                notification.id = safe_integer(*id);
                if (!notification.id) return reject_arg("id", "an integer");
            }
            if (auto group = args.find("group"); group != args.end() && !group->is_null()) {
                if (!group->is_string()) return reject_arg("group", "a string");
                notification.group = group->get<std::string>();
            }
            return off_loop(
                [notification = std::move(notification)](Notifications& n, Responder& r) {
                    auto sent = n.send(notification);
                    sent ? (void)r.resolve(nullptr) : (void)r.reject(Json(sent.error().message));
                });
        }
        if (command == "cancel") {
            auto ids = args.is_object() ? args.find("ids") : Json::const_iterator{};
            // When args is not an object, ids is an empty iterator that must not be compared. The
            // first test stops the evaluation before that happens.
            if (!args.is_object() || ids == args.end() || !ids->is_array())
                return reject_arg("ids", "a list of integers");
            std::vector<std::int64_t> list;
            for (const auto& id : *ids) {
                auto value = safe_integer(id);
                // One bad entry rejects the whole request before anything is cancelled.
                if (!value) return reject_arg("ids", "a list of integers");
                list.push_back(*value);
            }
            return off_loop([list = std::move(list)](Notifications& n, Responder& r) {
                auto done = n.cancel(list);
                done ? (void)r.resolve(nullptr) : (void)r.reject(Json(done.error().message));
            });
        }
        // Answered directly, without off_loop: active() only copies the list and makes no D-Bus
        // call.
        if (command == "get_active" || command == "get_pending") {
            auto list =
                command == "get_active" ? notifications->active() : notifications->pending();
            Json out = Json::array();
            for (const auto& n : list) out.push_back(to_json(n));
            invocation.responder.resolve(std::move(out));
            return true;
        }
        return false;
    }
};

}  // namespace

std::shared_ptr<Notifications> Notifications::create(const AppHandle& app) {
    return std::make_shared<DbusNotifications>(app.core(), app.product_name(), app.identifier());
}

std::unique_ptr<Plugin> notification_plugin() {
    return std::make_unique<NotificationPlugin>();
}

}  // namespace orvel::shell::plugins
