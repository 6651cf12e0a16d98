/*
 * Builds the tray menu, turns clicks on it into actions and changes its texts when the page asks.
 * initialize_tray creates the items, registers their handles as the OrvelTrayMenu state and gives
 * the shell a menu with on_tray_menu_event as its callback. set_tray_labels later reaches the same
 * items through that state, so it fails until the handles are registered. Clicks are told apart by
 * item id, never by label, which leaves the labels free to change.
 */
#include <array>
#include <map>

#include "orvel/app/app.hpp"
#include "orvel/capture/capture.hpp"
#include "orvel/common/try.hpp"
#include "orvel/desktop_companion/desktop_companion.hpp"

namespace orvel::app {
namespace {

namespace plugins = shell::plugins;

// 44 x 44 RGBA, 72 dpi, sRGB: two opposed crescent strokes in black on a transparent ground.
constexpr std::uint8_t kTrayIconPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52,
    0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x2c, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1e, 0x84, 0x5a,
    0x01, 0x00, 0x00, 0x00, 0x01, 0x73, 0x52, 0x47, 0x42, 0x00, 0xae, 0xce, 0x1c, 0xe9, 0x00, 0x00,
    0x00, 0x09, 0x70, 0x48, 0x59, 0x73, 0x00, 0x00, 0x0b, 0x13, 0x00, 0x00, 0x0b, 0x13, 0x01, 0x00,
    0x9a, 0x9c, 0x18, 0x00, 0x00, 0x00, 0x79, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0xed, 0x98, 0xc1,
    0x0d, 0x80, 0x30, 0x0c, 0xc4, 0xba, 0xff, 0xd2, 0xe1, 0xc3, 0x02, 0x40, 0xd2, 0x9e, 0x91, 0x2d,
    0xf5, 0x7b, 0xb1, 0x10, 0x55, 0x93, 0xac, 0x25, 0x22, 0x22, 0x37, 0xf5, 0xf1, 0x20, 0x24, 0xb7,
    0xca, 0xd7, 0xf0, 0x39, 0x22, 0x3a, 0x99, 0xd1, 0x2a, 0x7b, 0x2a, 0xef, 0x71, 0x78, 0x54, 0xf6,
    0xf4, 0x3f, 0xd7, 0x9a, 0xbf, 0xeb, 0x82, 0xb4, 0xd4, 0xa9, 0x20, 0xe1, 0x4a, 0xfa, 0xba, 0x6d,
    0xf5, 0x50, 0xc2, 0xa7, 0x9e, 0xd3, 0xd7, 0x75, 0x15, 0x56, 0x58, 0x61, 0x85, 0x7f, 0x26, 0xec,
    0x4b, 0x97, 0x20, 0x1c, 0xd7, 0xfc, 0xe0, 0xda, 0x4b, 0x64, 0x03, 0x8f, 0x1c, 0x91, 0x70, 0x43,
    0x28, 0x72, 0xcc, 0x47, 0x2e, 0x52, 0xb0, 0xab, 0x2a, 0xe4, 0x32, 0x50, 0x44, 0x24, 0x9c, 0x0b,
    0x10, 0x48, 0x16, 0x07, 0x05, 0x3c, 0xb0, 0x7c, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44,
    0xae, 0x42, 0x60, 0x82};

struct ItemSpec {
    // The id comes back in the menu event and is compared as literal text in on_tray_menu_event;
    // renaming one means changing it there and in the at() calls too.
    std::string_view id;
    std::string_view label;
};
// In the order of the handles.
constexpr std::array<ItemSpec, 7> kItems{{
    {"show", "Show Orvel"},
    {"rec_start", "Start recording"},
    {"rec_stop", "Stop recording"},
    {"desktop_mode_off", "Desktop Companion: Off"},
    {"desktop_mode_when_hidden", "Desktop Companion: When main window is hidden"},
    {"desktop_mode_always", "Desktop Companion: Always visible"},
    {"quit", "Quit"},
}};

// The tray does not switch the mode itself: it sends the wish to the main window as an event, and
// a failed send is dropped.
void request_mode(const shell::AppHandle& app, std::string_view mode) {
    (void)app.emit_to("main", std::string(kModeRequestedEvent), shell::Json{{"mode", mode}});
}

// Non-empty, no white space at either end, at most 96 scalar values, no control character.
bool valid_label(std::string_view text) {
    if (text.empty()) return false;
    const auto space = [](unsigned char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    std::size_t count = 0;
    std::size_t i = 0;
    std::uint32_t first = 0, last = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length of the UTF-8 sequence; a stray continuation byte or an
        // impossible lead gives 0.
        std::size_t length = lead < 0x80           ? 1
                             : (lead >> 5) == 0x6  ? 2
                             : (lead >> 4) == 0xe  ? 3
                             : (lead >> 3) == 0x1e ? 4
                                                   : 0;
        // Refusing a sequence cut off by the end of the text here keeps the reads of text[i + k]
        // below in range.
        if (length == 0 || i + length > text.size()) return false;
        // The mask keeps the payload bits of the lead byte. For "ü" (0xc3 0xbc) the length is 2,
        // 0xc3 & 0x1f is 3, and 3 << 6 | 0x3c gives 0xfc.
        std::uint32_t cp = length == 1 ? lead : lead & (0x7f >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (next & 0x3f);
        }
        // Indexed by length: the smallest code point that needs that many bytes. It rejects
        // overlong forms such as 0xc0 0x80, which would spell 0 in two bytes; surrogates and
        // values above 0x10ffff fail on the next line.
        static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[length] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return false;
        // Only the two ends are kept for the white space test, so spaces inside a label are
        // allowed.
        if (count == 0) first = cp;
        last = cp;
        ++count;
        i += length;
    }
    // The cp < 0x80 test must come before the cast: 0x120 cut to one byte would be 0x20 and pass
    // for a space.
    const auto white = [&](std::uint32_t cp) {
        return (cp < 0x80 && space(static_cast<unsigned char>(cp))) || cp == 0x85 || cp == 0xa0 ||
               cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 ||
               cp == 0x202f || cp == 0x205f || cp == 0x3000;
    };
    // The limit counts code points, not bytes: 96 times "ü" takes 192 bytes and still passes.
    return count <= 96 && !white(first) && !white(last);
}

}  // namespace

std::span<const std::uint8_t> tray_icon_png() {
    return kTrayIconPng;
}

std::expected<void, shell::Error> initialize_tray(const shell::AppHandle& app) {
    // The items, created show, rec_start, rec_stop, quit, then the three modes.
    std::map<std::string_view, plugins::TrayMenuItem> made;
    // These are indices into kItems, with quit (6) made before the modes. Later steps look items
    // up by id, so neither the menu nor the handles depend on this order.
    for (auto index : {0, 1, 2, 6, 3, 4, 5}) {
        const auto& spec = kItems[static_cast<std::size_t>(index)];
        auto item =
            ORVEL_TRY(plugins::make_tray_item(app, std::string(spec.id), std::string(spec.label)));
        made.emplace(spec.id, item);
    }
    // The map keys view the string literals in kItems and so stay valid. An id that was not
    // created above makes at() throw.
    const auto at = [&made](std::string_view id) { return made.at(id); };

    // The menu in its shown order.
    auto menu = ORVEL_TRY(plugins::make_tray_menu(
        {at("show"), at("desktop_mode_off"), at("desktop_mode_when_hidden"),
         at("desktop_mode_always"), at("rec_start"), at("rec_stop"), at("quit")}));

    // The handles, before the icon: a failed icon leaves them registered without a tray.
    app.manage(std::make_shared<OrvelTrayMenu>(
        OrvelTrayMenu{at("show"), at("rec_start"), at("rec_stop"), at("desktop_mode_off"),
                      at("desktop_mode_when_hidden"), at("desktop_mode_always"), at("quit")}));

    // The icon.
    auto services = app.state<Services>();
    std::span<const std::uint8_t> png = tray_icon_png();
    // An icon supplied by the registered Services replaces the built-in one; both go through the
    // same decoding.
    if (services && services->tray_icon_png) png = *services->tray_icon_png;
    auto image = ORVEL_TRY(plugins::decode_tray_png(png));

    // The tray, kept by the shell.
    plugins::TrayOptions options;
    options.image = std::move(image);
    options.is_template = true;
    options.menu = std::move(menu);
    options.on_menu_event = on_tray_menu_event;
    return plugins::build_tray(app, std::move(options));
}

// An id that matches no branch is ignored. A click has no caller waiting for a result, so a failed
// "show" is dropped.
void on_tray_menu_event(shell::AppHandle& app, const plugins::TrayMenuEvent& event) {
    const std::string_view id = event.id;
    if (id == "show") {
        (void)desktop_companion::activate_main_window(app, false);
    } else if (id == "quit") {
        app.request_exit(0);
    } else if (id == "rec_start") {
        orvel::start_ulko_from_tray(app);
    } else if (id == "rec_stop") {
        auto runtime = app.state<capture::CaptureRuntime>();
        if (!runtime) return;
        // A failed stop can only be made known through the runtime that refused it.
        if (auto stopped = runtime->stop(); !stopped) runtime->report_error(stopped.error());
    } else if (id == "desktop_mode_off") {
        request_mode(app, "off");
    } else if (id == "desktop_mode_when_hidden") {
        request_mode(app, "when_hidden");
    } else if (id == "desktop_mode_always") {
        request_mode(app, "always");
    }
}

// Caller, locale and all texts are checked before any item is touched, so a refused snapshot
// leaves the menu as it was.
std::expected<void, std::string> set_tray_labels(
    const shell::AppHandle& app, std::string_view caller, std::string_view locale,
    const command_dispatcher::TrayLabelSnapshot& labels) {
    if (caller != "main")
        return std::unexpected("Fenster '" + std::string(caller) +
                               "' darf diesen Orvel-Befehl nicht ausführen.");
    if (locale != "de" && locale != "en")
        return std::unexpected("Ungültige UI-Locale für native Labels.");
    // This array and the items array below are paired by index and must keep the same order, or a
    // text lands on the wrong item.
    const std::array<const std::string*, 7> texts{&labels.show,
                                                  &labels.record_start,
                                                  &labels.record_stop,
                                                  &labels.desktop_mode_off,
                                                  &labels.desktop_mode_when_hidden,
                                                  &labels.desktop_mode_always,
                                                  &labels.quit};
    for (const auto* text : texts) {
        if (!valid_label(*text))
            return std::unexpected("Unvollständiger oder ungültiger nativer Label-Snapshot.");
    }
    auto menu = app.state<OrvelTrayMenu>();
    // This is the answer during a start held by a restore, because setup_app then returns before
    // it creates the tray.
    if (!menu) return std::unexpected("Tray-Menü ist nicht verfügbar.");
    const std::array<const plugins::TrayMenuItem*, 7> items{&menu->show,
                                                            &menu->rec_start,
                                                            &menu->rec_stop,
                                                            &menu->desktop_mode_off,
                                                            &menu->desktop_mode_when_hidden,
                                                            &menu->desktop_mode_always,
                                                            &menu->quit};
    // The first failing set_text ends the loop: items before it keep their new text, and the
    // locale event is not sent.
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (auto set = items[i]->set_text(*texts[i]); !set)
            return std::unexpected(set.error().message);
    }
    (void)app.emit_to("desktop-companion", std::string(kUiLocaleChangedEvent), std::string(locale));
    return {};
}

}  // namespace orvel::app
