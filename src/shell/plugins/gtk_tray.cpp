// The tray through libayatana-appindicator (StatusNotifierItem, with the XEmbed fallback of the
// library). Runs on the loop. Without a StatusNotifier host the library just shows nothing.
#include <fcntl.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "orvel/common/try.hpp"
#include "orvel/platform/files.hpp"
#include "orvel/shell/plugins/gtk.hpp"

namespace orvel::shell::plugins::gtk {

namespace {

// Each menu widget stores its item id under this key. The menu is the only record of the items, so
// lookup, listing and activation all read the id from there.
constexpr const char* kItemIdKey = "orvel-tray-item-id";

std::string errno_text(int error) {
    return std::strerror(error);
}

std::expected<void, Error> write_file_atomically(const std::filesystem::path& target,
                                                 std::span<const std::uint8_t> bytes) {
    // Views the bytes as text without copying them. Mode 0600 leaves the icon readable by its
    // owner alone.
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto replaced = orvel::platform::replace_file(target, text, 0600); !replaced)
        return std::unexpected(
            Error{"cannot write the tray icon: " + errno_text(replaced.error())});
    return {};
}

// Decodes only to learn whether it works; the picture is thrown away. This gives create a clear
// error before it writes a file or builds a widget.
std::expected<void, Error> check_decodes(const TrayImage& image) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return std::unexpected(Error{"no PNG decoder"});
    GError* error = nullptr;
    // Close is part of the check, because data that ends too early may only be noticed there.
    bool ok = gdk_pixbuf_loader_write(loader, image.png.data(), image.png.size(), &error) &&
              gdk_pixbuf_loader_close(loader, &error);
    // A loader must be closed before its last reference goes. Closing one that is closed already
    // does nothing, so this covers either call failing.
    if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
    std::string message = error ? error->message : "";
    if (error) g_error_free(error);
    g_object_unref(loader);
    if (!ok) return std::unexpected(Error{"the tray icon cannot be decoded: " + message});
    return {};
}

// A template image is a shape in its alpha channel only, drawn black; Linux panels do not tint
// it, so black would vanish on a dark panel. Drawn light with a dark rim around it, the shape
// stands out on dark and light panels alike.
std::expected<std::vector<std::uint8_t>, Error> panel_png(const TrayImage& image) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return std::unexpected(Error{"no PNG decoder"});
    const bool ok = gdk_pixbuf_loader_write(loader, image.png.data(), image.png.size(), nullptr) &&
                    gdk_pixbuf_loader_close(loader, nullptr);
    if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
    // The decoded picture belongs to the loader, while gdk_pixbuf_add_alpha returns a copy of our
    // own that outlives it. The copy also has four channels in every case, which the offset x * 4
    // + 3 below depends on.
    GdkPixbuf* decoded = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    GdkPixbuf* source = decoded ? gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0) : nullptr;
    g_object_unref(loader);
    if (!source) return std::unexpected(Error{"the tray icon cannot be decoded"});
    const int width = gdk_pixbuf_get_width(source), height = gdk_pixbuf_get_height(source);
    const int in_stride = gdk_pixbuf_get_rowstride(source);
    const guchar* in = gdk_pixbuf_get_pixels(source);
    const auto alpha = [&](int x, int y) -> double {
        // Outside the picture counts as transparent, so the rim search can run past the borders.
        if (x < 0 || y < 0 || x >= width || y >= height) return 0;
        // Rows may be padded, so a row is found by its stride and not by width * 4.
        return in[y * in_stride + x * 4 + 3] / 255.0;
    };
    // The rim grows with the icon: 22 pixels give 1 and 44 give 2, while 16 would give 0 and is
    // raised to 1.
    const int rim = std::max(1, std::min(width, height) / 22);
    // The new pixels are uninitialised; the loops below write each one.
    GdkPixbuf* out = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
    const int out_stride = gdk_pixbuf_get_rowstride(out);
    guchar* pixels = gdk_pixbuf_get_pixels(out);
    constexpr double kLight = 0xf4, kDark = 0x1c;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double shape = alpha(x, y);
            double edge = 0;
            // Takes the strongest alpha within a disc around the pixel. With a rim of 1 that is
            // the pixel and its four direct neighbours, as the diagonal has 1 + 1 > 1. The pixel
            // itself is included, so edge is at least shape.
            for (int dy = -rim; dy <= rim; ++dy)
                for (int dx = -rim; dx <= rim; ++dx)
                    if (dx * dx + dy * dy <= rim * rim)
                        edge = std::max(edge, alpha(x + dx, y + dy));
            // The light shape over its dark rim.
            const double a = shape + edge * (1 - shape);
            // Pixbuf colours are not premultiplied, hence the division by the joint alpha. With
            // shape 0.5 and edge 1, a is 1 and the colour is (244 * 0.5 + 28 * 0.5) / 1 = 136;
            // with shape 0 and edge 0.5, a is 0.5 and the colour is the plain dark 28. Where both
            // are 0 the test avoids dividing by zero.
            const double colour = a > 0 ? (kLight * shape + kDark * edge * (1 - shape)) / a : 0;
            guchar* p = pixels + y * out_stride + x * 4;
            // Adding 0.5 makes the cast round to nearest instead of down.
            p[0] = p[1] = p[2] = static_cast<guchar>(colour + 0.5);
            p[3] = static_cast<guchar>(a * 255 + 0.5);
        }
    }
    g_object_unref(source);
    gchar* buffer = nullptr;
    gsize size = 0;
    const bool saved = gdk_pixbuf_save_to_buffer(out, &buffer, &size, "png", nullptr, nullptr);
    g_object_unref(out);
    if (!saved) return std::unexpected(Error{"the tray icon cannot be encoded"});
    // Copied so that the GLib buffer can be freed with g_free and the caller owns an ordinary
    // vector.
    std::vector<std::uint8_t> png(buffer, buffer + size);
    g_free(buffer);
    return png;
}

// Holds one indicator and its menu for the life of the object. The menu keeps the state of the
// items, and the methods look widgets up in it by id.
class AppIndicatorHost final : public TrayHost {
public:
    explicit AppIndicatorHost(std::string identifier) : identifier_(std::move(identifier)) {}
    ~AppIndicatorHost() override {
        if (indicator_) g_object_unref(indicator_);
        if (menu_) g_object_unref(menu_);
    }

    std::expected<void, Error> create(
        const TrayImage& image, bool is_template, const std::vector<ShownItem>& items,
        std::function<void(const std::string&)> on_activate) override {
        // One host has one tray, so a second create is refused while an indicator exists.
        if (indicator_) return std::unexpected(Error{"the tray exists already"});
        if (auto decoded = check_decodes(image); !decoded) return decoded;
        // Ordinary images are written byte for byte; only a template is redrawn for the panel.
        std::vector<std::uint8_t> png = image.png;
        if (is_template) {
            png = ORVEL_TRY(panel_png(image));
        }
        // The indicator loads its icon by name from a folder: a private one under the runtime
        // folder.
        const std::filesystem::path folder =
            std::filesystem::path(g_get_user_runtime_dir()) / identifier_ / "tray";
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec)
            return std::unexpected(Error{"cannot create the tray icon folder: " + ec.message()});
        // Set explicitly because the mode would otherwise follow the umask or whatever an existing
        // folder already had.
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
        // The indicator gets the name without its suffix: for the identifier "demo" the name is
        // "demo-tray" and the file "demo-tray.png".
        const std::string icon_name = identifier_ + "-tray";
        if (auto written = write_file_atomically(folder / (icon_name + ".png"), png); !written)
            return written;

        on_activate_ = std::move(on_activate);
        menu_ = gtk_menu_new();
        // A new widget has a floating reference. Sinking it makes this object an owner, and the
        // destructor gives that reference back.
        g_object_ref_sink(menu_);
        for (const auto& item : items) {
            GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
            // The widget owns a copy of the id, freed along with it, so the list of items need not
            // outlive this call.
            g_object_set_data_full(G_OBJECT(widget), kItemIdKey, g_strdup(item.id.c_str()), g_free);
            g_signal_connect(widget, "activate", G_CALLBACK(on_item_activate), this);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
        }
        // GTK 3 widgets start hidden, and the entries have to be visible to appear in the menu.
        gtk_widget_show_all(menu_);
        indicator_ =
            app_indicator_new_with_path(identifier_.c_str(), icon_name.c_str(),
                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder.c_str());
        if (!indicator_) return std::unexpected(Error{"the tray icon could not be created"});
        app_indicator_set_menu(indicator_, GTK_MENU(menu_));
        // A new indicator is passive and not displayed, so it is activated last, once its menu is
        // attached.
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        return {};
    }

    // An unknown id is ignored. The id on the widget stays as it was, so a renamed item is still
    // found and reports the same id.
    void set_label(const std::string& id, const std::string& label) override {
        if (GtkWidget* widget = find(id))
            gtk_menu_item_set_label(GTK_MENU_ITEM(widget), label.c_str());
    }

    // Reads the live menu, so labels changed since create show up here. Before create the list is
    // empty.
    std::vector<ShownItem> shown() const override {
        std::vector<ShownItem> out;
        if (!menu_) return out;
        GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
        for (GList* node = children; node; node = node->next) {
            auto* widget = static_cast<GtkWidget*>(node->data);
            const auto* id =
                static_cast<const char*>(g_object_get_data(G_OBJECT(widget), kItemIdKey));
            const char* label =
                GTK_IS_MENU_ITEM(widget) ? gtk_menu_item_get_label(GTK_MENU_ITEM(widget)) : nullptr;
            out.push_back({id ? id : "", label ? label : ""});
        }
        // The list belongs to the caller but the widgets in it do not, so only the list is freed.
        g_list_free(children);
        return out;
    }

    // An icon is seen where a StatusNotifier host is registered with the watcher, or, without a
    // watcher, where an XEmbed tray takes the library's fallback icon.
    bool shown_to_user() override {
        // Without a session bus this is null, and the question is settled by the XEmbed check
        // alone.
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        bool watcher = false;
        if (bus != nullptr) {
            // Asks without starting a watcher, since the answer should describe the desktop as it
            // is. The call blocks the loop for at most two seconds.
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                "org.freedesktop.DBus.Properties", "Get",
                g_variant_new("(ss)", "org.kde.StatusNotifierWatcher",
                              "IsStatusNotifierHostRegistered"),
                G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &error);
            if (reply != nullptr) {
                GVariant* value = nullptr;
                g_variant_get(reply, "(v)", &value);
                // A reply settles the matter either way: if it says that no host is registered,
                // the XEmbed tray is not considered.
                const bool registered = value != nullptr &&
                                        g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) &&
                                        g_variant_get_boolean(value);
                if (value != nullptr) g_variant_unref(value);
                g_variant_unref(reply);
                g_object_unref(bus);
                return registered;
            }
            // A watcher that answers with an error is still there, and the library uses it.
            watcher = !g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) &&
                      !g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
            g_error_free(error);
            g_object_unref(bus);
        }
        // Only the two errors saying that nobody owns the name count as no watcher. After any
        // other, a timeout included, a watcher is assumed, so the library would not use its
        // fallback icon.
        if (watcher) return false;
        GdkDisplay* display = gdk_display_get_default();
        // The test has to precede the X11 calls below, which are valid only for an X11 display; on
        // Wayland there is no XEmbed tray to look for.
        if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
        Display* x = GDK_DISPLAY_XDISPLAY(display);
        // An XEmbed tray owns one selection per screen, so screen 0 is asked about through
        // "_NET_SYSTEM_TRAY_S0". No owner means no tray.
        const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
        return XGetSelectionOwner(
                   x, gdk_x11_get_xatom_by_name_for_display(display, selection.c_str())) != None;
    }

    // Emits the same signal as a real click, so the callback has run by the time this returns
    // true. An unknown id returns false and runs nothing.
    bool click(const std::string& id) override {
        GtkWidget* widget = find(id);
        if (!widget) return false;
        gtk_menu_item_activate(GTK_MENU_ITEM(widget));
        return true;
    }

private:
    // Static because GTK calls it as a plain C function; the host comes back through the data
    // pointer given at connect.
    static void on_item_activate(GtkMenuItem* item, gpointer data) {
        auto* self = static_cast<AppIndicatorHost*>(data);
        const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
        if (id && self->on_activate_) self->on_activate_(id);
    }

    // The first match wins if an id occurs twice. The widget returned is borrowed from the menu
    // and must not be unreferenced.
    GtkWidget* find(const std::string& id) const {
        if (!menu_) return nullptr;
        GtkWidget* found = nullptr;
        GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
        for (GList* node = children; node && !found; node = node->next) {
            const auto* item_id =
                static_cast<const char*>(g_object_get_data(G_OBJECT(node->data), kItemIdKey));
            if (item_id && id == item_id) found = static_cast<GtkWidget*>(node->data);
        }
        g_list_free(children);
        return found;
    }

    std::string identifier_;
    AppIndicator* indicator_ = nullptr;
    GtkWidget* menu_ = nullptr;
    std::function<void(const std::string&)> on_activate_;
};

}  // namespace

std::shared_ptr<TrayHost> tray_host(std::string identifier) {
    return std::make_shared<AppIndicatorHost>(std::move(identifier));
}

}  // namespace orvel::shell::plugins::gtk
