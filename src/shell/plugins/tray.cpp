/*
 * Gives an application a single tray whose items can be made and renamed before or after it
 * exists. build_tray claims the application's TrayService, creates the host on the event loop and
 * links the items to it; from then on set_text and activate_tray_item reach that host on the loop.
 * The service's mutex guards the claim and the host, while each item has its own mutex for its
 * text. Without an installed host, a model that only records the items is used.
 */
#include "orvel/shell/plugins/tray.hpp"

#include <algorithm>
#include <mutex>
#include <set>

namespace orvel::shell::plugins {

namespace detail {

// Shared between the item and the tasks posted for it. id and core are set before the item is
// handed out and not changed afterwards, so they are read without the mutex.
struct TrayItemState {
    std::string id;
    std::weak_ptr<Core> core;
    mutable std::mutex mutex;
    std::string text;                // guarded by mutex
    std::shared_ptr<TrayHost> host;  // guarded by mutex; set once the tray shows the item
};

}  // namespace detail

struct TrayAccess {
    static const std::shared_ptr<detail::TrayItemState>& state(const TrayMenuItem& item) {
        return item.state_;
    }
};

namespace {

constexpr std::size_t kMaxIconBytes = 1 << 20;
constexpr std::uint32_t kMaxIconSide = 1024;

// A tray without widgets: what it would show, for headless runs.
class ModelTrayHost final : public TrayHost {
public:
    std::expected<void, Error> create(const TrayImage&, bool, const std::vector<ShownItem>& items,
                                      std::function<void(const std::string&)>) override {
        items_ = items;
        return {};
    }
    void set_label(const std::string& id, const std::string& label) override {
        for (auto& item : items_) {
            if (item.id == id) item.label = label;
        }
    }
    std::vector<ShownItem> shown() const override { return items_; }

private:
    std::vector<ShownItem> items_;
};

// Managed state: the host and, once built, the tray's items and handler.
struct TrayService {
    std::mutex mutex;
    std::shared_ptr<TrayHost> host;
    // True from the moment build_tray claims the tray, so also while the build still runs.
    bool built = false;
    std::function<void(const std::string&)> activate;  // loop only, once built
};

std::shared_ptr<TrayService> service(const AppHandle& app) {
    if (auto found = app.state<TrayService>()) return found;
    app.manage(std::make_shared<TrayService>());
    return app.state<TrayService>();
}

// Needs at + 4 <= bytes.size(). Each byte is widened before the shift, since a high byte such as
// 0x89 shifted by 24 would not fit an int; the bytes 00 00 01 00 give 256.
std::uint32_t read_be32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
           (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

}  // namespace

const std::string& TrayMenuItem::id() const {
    return state_->id;
}

std::string TrayMenuItem::text() const {
    std::lock_guard lock(state_->mutex);
    return state_->text;
}

std::expected<void, Error> TrayMenuItem::set_text(std::string text) const {
    std::shared_ptr<TrayHost> host;
    {
        // The text is stored and the host read under one lock, which build_tray also takes to link
        // the item: either the build picks up this text, or the host is found here and gets it
        // below.
        std::lock_guard lock(state_->mutex);
        state_->text = std::move(text);
        host = state_->host;
    }
    if (!host) return {};  // not shown yet: the tray will show the new text when it is built
    auto core = state_->core.lock();
    if (!core) return std::unexpected(Error{"the application has ended"});
    AppHandle app(core);
    // Reads the text when it runs, not when it is posted: after quick calls with "A" and "B" both
    // tasks may set "B", and the label can't end on the older text.
    auto apply = [state = state_, host] {
        std::string current;
        {
            std::lock_guard lock(state->mutex);
            current = state->text;
        }
        host->set_label(state->id, current);
    };
    if (app.is_loop_thread()) {
        apply();
        return {};
    }
    return app.post(std::move(apply));
}

std::expected<TrayMenuItem, Error> make_tray_item(const AppHandle& app, std::string id,
                                                  std::string text) {
    if (id.empty()) return std::unexpected(Error{"a tray menu item needs an id"});
    auto state = std::make_shared<detail::TrayItemState>();
    state->id = std::move(id);
    state->core = app.core();
    state->text = std::move(text);
    return TrayMenuItem(std::move(state));
}

std::expected<TrayMenu, Error> make_tray_menu(std::vector<TrayMenuItem> items) {
    std::set<std::string> ids;
    for (const auto& item : items) {
        // Labels and clicks find an item by its id alone, so two items with the same id could not
        // be told apart.
        if (!ids.insert(item.id()).second) {
            return std::unexpected(
                Error{"the tray menu has the item id `" + item.id() + "` twice"});
        }
    }
    return TrayMenu{std::move(items)};
}

// Reads only the header and keeps the encoded bytes as they are. The chunk length is at offset 8,
// its type at 12, the width at 16 and the height at 20; the minimum of 8 + 8 + 13 + 4 = 33 bytes
// keeps these reads in range.
std::expected<TrayImage, Error> decode_tray_png(std::span<const std::uint8_t> png) {
    static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (png.size() > kMaxIconBytes) return std::unexpected(Error{"the tray icon is too large"});
    // Signature, then the IHDR chunk: length 13, type, width, height.
    if (png.size() < 8 + 8 + 13 + 4 ||
        !std::equal(std::begin(kSignature), std::end(kSignature), png.begin()) ||
        read_be32(png, 8) != 13 || !std::equal(png.begin() + 12, png.begin() + 16, "IHDR")) {
        return std::unexpected(Error{"the tray icon is not a PNG image"});
    }
    TrayImage image{{png.begin(), png.end()}, read_be32(png, 16), read_be32(png, 20)};
    if (image.width == 0 || image.height == 0 || image.width > kMaxIconSide ||
        image.height > kMaxIconSide) {
        return std::unexpected(Error{"the tray icon has an unusable size"});
    }
    return image;
}

std::expected<void, Error> build_tray(const AppHandle& app, TrayOptions options) {
    auto tray = service(app);
    std::shared_ptr<TrayHost> host;
    {
        // The claim is made before anything is posted, so of two simultaneous calls one fails here
        // at once and can't build a second tray.
        std::lock_guard lock(tray->mutex);
        if (tray->built) return std::unexpected(Error{"the tray exists already"});
        tray->built = true;  // claimed; released again when the build fails
        if (!tray->host) tray->host = std::make_shared<ModelTrayHost>();
        host = tray->host;
    }
    auto build = [app, tray, host,
                  options = std::move(options)]() mutable -> std::expected<void, Error> {
        std::vector<TrayHost::ShownItem> shown;
        for (const auto& item : options.menu.items) shown.push_back({item.id(), item.text()});
        std::weak_ptr<Core> core = app.core();
        // Holds the core weakly: this function is stored in the application's own managed state,
        // and a strong reference would keep the application alive through itself.
        auto activate = [core, handler = options.on_menu_event](const std::string& id) {
            auto alive = core.lock();
            if (!alive || !handler) return;
            AppHandle handle(alive);
            handler(handle, TrayMenuEvent{id});
        };
        // A failure returns before any item is linked, so set_text goes on storing texts for a
        // later attempt.
        if (auto created = host->create(options.image, options.is_template, shown, activate);
            !created) {
            return created;
        }
        // Texts set meanwhile are carried over; later ones go to the host directly.
        for (const auto& item : options.menu.items) {
            const auto& state = TrayAccess::state(item);
            std::lock_guard lock(state->mutex);
            state->host = host;
            host->set_label(state->id, state->text);
        }
        std::lock_guard lock(tray->mutex);
        tray->activate = std::move(activate);
        return {};
    };
    auto built = app.post_and_wait(std::move(build));
    // The outer result tells whether the loop ran the task, the inner one whether the build
    // succeeded; a failure of either gives the claim back.
    std::expected<void, Error> result = built ? *built : std::unexpected(built.error());
    if (!result) {
        std::lock_guard lock(tray->mutex);
        tray->built = false;
    }
    return result;
}

void install_tray_host(const AppHandle& app, std::shared_ptr<TrayHost> host) {
    auto tray = service(app);
    std::lock_guard lock(tray->mutex);
    // A host that comes after the claim is dropped; a null one leaves it to build_tray to make the
    // model.
    if (!tray->built) tray->host = std::move(host);
}

bool tray_shown(const AppHandle& app) {
    auto tray = service(app);
    std::shared_ptr<TrayHost> host;
    {
        std::lock_guard lock(tray->mutex);
        if (!tray->built || !tray->host) return false;
        host = tray->host;
    }
    return host->shown_to_user();
}

std::expected<std::vector<TrayHost::ShownItem>, Error> shown_tray_menu(const AppHandle& app) {
    auto tray = service(app);
    std::shared_ptr<TrayHost> host;
    {
        std::lock_guard lock(tray->mutex);
        if (!tray->built || !tray->host) return std::unexpected(Error{"there is no tray"});
        host = tray->host;
    }
    // Read on the loop because the model's item list has no lock and is changed there.
    return app.post_and_wait([host] { return host->shown(); });
}

std::expected<void, Error> activate_tray_item(const AppHandle& app, std::string id) {
    auto tray = service(app);
    auto done = app.post_and_wait([tray, id = std::move(id)]() -> std::expected<void, Error> {
        std::function<void(const std::string&)> activate;
        std::shared_ptr<TrayHost> host;
        {
            // Copies are taken so that neither the host nor the handler runs under the mutex; a
            // handler that calls tray_shown would otherwise lock it twice.
            std::lock_guard lock(tray->mutex);
            activate = tray->activate;
            host = tray->host;
        }
        if (!activate) return std::unexpected(Error{"there is no tray"});
        if (!host->click(id)) activate(id);
        return {};
    });
    return done ? *done : std::unexpected(done.error());
}

}  // namespace orvel::shell::plugins
