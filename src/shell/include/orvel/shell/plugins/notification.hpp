#pragma once
// The notification plug-in: org.freedesktop.Notifications on the session bus. Permission reads
// "granted" while a server answers; a click on a notification (its default action) reaches the
// pages as the event kActionEvent with the action "tap".
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvel/shell/shell.hpp"

namespace orvel::shell::plugins {

struct Notification {
    std::optional<std::int64_t> id;  // the caller's id; a second send with a shown id replaces it
    std::optional<std::string> group;
    std::string title;
    std::string body;
};

struct NotificationAction {
    std::string action;  // "tap" for a click on the notification itself, else the action's key
    Notification notification;
};

// Event to every window: {"actionId": "tap", "notification": {"id", "group", "title", "body"}}.
inline constexpr std::string_view kActionEvent = "notification://action-performed";

// Managed state, registered by the plug-in. Thread-safe; the calls that talk to the server wait
// for it (a few seconds at most), so make them off the loop.
class Notifications {
public:
    static std::shared_ptr<Notifications> create(const AppHandle& app);
    virtual ~Notifications() = default;

    // "granted" when a notification server answers; an error names why none can be reached.
    virtual std::expected<std::string, Error> permission_state() = 0;
    virtual std::expected<void, Error> send(const Notification& notification) = 0;
    // Closes those shown with these ids; unknown ids are ignored.
    virtual std::expected<void, Error> cancel(std::span<const std::int64_t> ids) = 0;
    // Shown and not yet closed, oldest first.
    virtual std::vector<Notification> active() const = 0;
    // Scheduled for later: this shell schedules nothing, so always empty.
    virtual std::vector<Notification> pending() const { return {}; }
    // Native listeners, called on the plug-in's D-Bus thread besides the page event.
    virtual void on_action(std::function<void(const NotificationAction&)> listener) = 0;
};

// Plug-in "notification". Page commands: "is_permission_granted" -> bool, "request_permission"
// and "permission_state" -> "granted", "notify" {id?, group?, title, body}, "cancel" {ids},
// "get_active", "get_pending" -> [{id, group, title, body}]. Page script: __ORVEL__.notification.
std::unique_ptr<Plugin> notification_plugin();

}  // namespace orvel::shell::plugins
