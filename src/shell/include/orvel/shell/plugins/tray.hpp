#pragma once
// The tray: one icon with a menu of plain text items, kept until the process ends. Items, menu and
// icon may be made on any thread; the widgets are made on the loop. Item texts can be set from any
// thread and take effect at once; menu events arrive on the loop. A desktop without a
// StatusNotifier host is no error: the icon is then simply not shown.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "orvel/shell/shell.hpp"

namespace orvel::shell::plugins {

namespace detail {
struct TrayItemState;
}

// Handle of one menu item; cheap to copy, usable from any thread.
class TrayMenuItem {
public:
    const std::string& id() const;
    std::string text() const;
    // Shown at once where the menu exists (carried to the loop when called elsewhere).
    std::expected<void, Error> set_text(std::string text) const;

private:
    friend std::expected<TrayMenuItem, Error> make_tray_item(const AppHandle&, std::string,
                                                             std::string);
    friend struct TrayAccess;
    explicit TrayMenuItem(std::shared_ptr<detail::TrayItemState> state)
        : state_(std::move(state)) {}
    std::shared_ptr<detail::TrayItemState> state_;
};

// An item with a non-empty id and its first text.
std::expected<TrayMenuItem, Error> make_tray_item(const AppHandle& app, std::string id,
                                                  std::string text);

// The items in menu order; ids must be unique.
struct TrayMenu {
    std::vector<TrayMenuItem> items;
};
std::expected<TrayMenu, Error> make_tray_menu(std::vector<TrayMenuItem> items);

// A decoded PNG icon.
struct TrayImage {
    std::vector<std::uint8_t> png;
    std::uint32_t width = 0, height = 0;
};
std::expected<TrayImage, Error> decode_tray_png(std::span<const std::uint8_t> png);

struct TrayMenuEvent {
    std::string id;
};
using TrayMenuHandler = std::function<void(AppHandle&, const TrayMenuEvent&)>;

struct TrayOptions {
    TrayImage image;
    bool is_template = false;  // only the image's alpha counts; the desktop tints it
    TrayMenu menu;
    TrayMenuHandler on_menu_event;  // on the loop
};

// Builds the tray from any thread (the work runs on the loop; this waits for it). One tray per
// application: a second build is an error.
std::expected<void, Error> build_tray(const AppHandle& app, TrayOptions options);

// What makes the icon and menu widgets, on the loop. The application uses the AppIndicator host
// (plugins::gtk::install); without one the tray is a model only, as in headless tests.
class TrayHost {
public:
    struct ShownItem {
        std::string id;
        std::string label;
        friend bool operator==(const ShownItem&, const ShownItem&) = default;
    };
    virtual ~TrayHost() = default;
    virtual std::expected<void, Error> create(
        const TrayImage& image, bool is_template, const std::vector<ShownItem>& items,
        std::function<void(const std::string& id)> on_activate) = 0;
    virtual void set_label(const std::string& id, const std::string& label) = 0;
    virtual std::vector<ShownItem> shown() const = 0;
    // Plays a click on the item's widget; false when this host cannot.
    virtual bool click(const std::string& /*id*/) { return false; }
    // Whether the desktop shows the icon, so the user can reach the menu (on the loop). A host
    // without widgets stands for a tray that is shown.
    virtual bool shown_to_user() { return true; }
};
void install_tray_host(const AppHandle& app, std::shared_ptr<TrayHost> host);

// A tray was built and the desktop shows its icon. On the loop.
bool tray_shown(const AppHandle& app);

// Test accessors: the menu as the host shows it (read on the loop), and playing a click on an item.
std::expected<std::vector<TrayHost::ShownItem>, Error> shown_tray_menu(const AppHandle& app);
std::expected<void, Error> activate_tray_item(const AppHandle& app, std::string id);

}  // namespace orvel::shell::plugins
