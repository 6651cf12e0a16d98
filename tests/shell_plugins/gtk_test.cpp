// The GTK parts under a virtual display: the AppIndicator tray built from a pool thread, its labels
// changed from other threads and read back from the widgets, a click routed to the loop; and the
// plug-ins' page scripts in a real page, where alert and confirm are refused by the access check.
#include "orvel/shell/gtk.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <mutex>
#include <thread>

#include "orvel/shell/plugins/child_process.hpp"
#include "orvel/shell/plugins/dialog.hpp"
#include "orvel/shell/plugins/gtk.hpp"
#include "orvel/shell/plugins/notification.hpp"
#include "orvel/shell/plugins/opener.hpp"
#include "orvel/shell/plugins/tray.hpp"

using namespace orvel::shell;
using namespace orvel::shell::plugins;

namespace {

// run() gives the loop this many seconds, so a page or panel that never answers ends as a failed
// assertion instead of a hung test.
constexpr guint kTimeoutSeconds = 30;

// The script gathers its findings in one object and sends it with a single invoke at the end,
// which is what ends the test. Filtering the globals for objects leaves out functions such as
// invoke. The outer catch reports an unexpected script error through the same command, so even a
// broken page ends the loop without waiting for the watchdog.
constexpr std::string_view kPage = R"(<!doctype html><html><body><script>
(async () => {
  const report = { alert: 'not called' };
  report.globals = Object.keys(window.__ORVEL__).filter((name) => typeof window.__ORVEL__[name] === 'object');
  try { report.alert = String(window.alert('hello')); } catch (error) { report.alert = 'threw ' + error; }
  const answer = window.confirm('Really?');
  report.confirmIsPromise = answer instanceof Promise;
  try { await answer; report.confirm = 'resolved'; } catch (error) { report.confirm = 'rejected: ' + error; }
  await window.__ORVEL__.invoke('test_report', report);
})().catch((error) => window.__ORVEL__.invoke('test_report', { error: String(error) }));
</script></body></html>)";

// Knows the one page and answers nothing for other paths. The asset is built from the pointer and
// length of kPage, which has static storage and so outlives the loop.
std::optional<Asset> serve(std::string_view path) {
    if (path != "/index.html") return std::nullopt;
    return Asset{{reinterpret_cast<const std::uint8_t*>(kPage.data()), kPage.size()},
                 "text/html; charset=utf-8"};
}

std::filesystem::path temp_dir() {
    std::string pattern = "/tmp/orvel-plugins-gtk-XXXXXX";
    // mkdtemp writes the final name over the X characters, so it needs a writable buffer, not a
    // literal. The path copies the name before the local string goes away.
    return ::mkdtemp(pattern.data());
}

// WebKit's helper processes may still be writing below the folder when the test ends; what they
// leave is not the test's concern.
void remove_quietly(const std::filesystem::path& dir) {
    // This overload stores a failure in the error code instead of throwing, so a folder that
    // cannot be emptied does not fail a test whose checks have passed.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

Config test_config(const std::filesystem::path& data) {
    Config config;
    // The tray test spells this identifier out in the icon path it looks for, as folder name and
    // as file name prefix. Change both together.
    config.identifier = "app.orvel.pluginstest";
    config.single_instance = false;
    config.windows.push_back(WindowConfig{.label = "main", .url = "index.html"});
    config.assets = serve;
    config.data_directory = data;
    return config;
}

class RefuseDialogs final : public AccessAuthority {
public:
    // Decides by the command's prefix alone. Everything outside "dialog:" is granted, which the
    // page test needs: its own test_report command has to get through to deliver the result.
    std::expected<Grant, Error> admit(const AccessRequest& request) const override {
        if (request.command.starts_with("dialog:")) {
            // The page test compares this text in full. For dialog:confirm the promise rejects
            // with "command dialog:confirm not allowed".
            return std::unexpected(
                Error{"command " + std::string(request.command) + " not allowed"});
        }
        return Grant{};
    }
};

// Counts each request and answers it at once. If a dialog did slip past the access check, the page
// would go on and report, and the count would show it, rather than the test stalling on an open
// panel.
class CountingDialogs final : public DialogBackend {
public:
    void show_file_dialog(const FileDialog&, DialogCallback done) override {
        ++shown;
        done(Cancelled{});
    }
    void show_message(const MessageDialog&,
                      std::move_only_function<void(std::expected<bool, Error>)> done,
                      bool) override {
        ++shown;
        done(true);
    }
    // Atomic, so the test can read the count without a lock whichever thread asked for the dialog.
    std::atomic<int> shown{0};
};

// A template image as the application has it: a black shape (a disc) on a transparent ground.
std::vector<std::uint8_t> tray_png() {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 44, 44);
    // Sets colour and alpha of every pixel to zero, so the loop below has to raise only the alpha
    // to get black.
    gdk_pixbuf_fill(pixbuf, 0x00000000);
    // A row may be padded beyond width times four bytes, so rows are addressed by the stride.
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    // A disc of radius 14 around (22, 22). Pixel (36, 22) gives 14 * 14 = 196 and becomes opaque;
    // (37, 22) gives 225 and stays transparent.
    for (int y = 0; y < 44; ++y)
        for (int x = 0; x < 44; ++x)
            if ((x - 22) * (x - 22) + (y - 22) * (y - 22) <= 14 * 14)
                pixels[y * stride + x * 4 + 3] = 255;
    gchar* buffer = nullptr;
    gsize size = 0;
    // The first null declines error details, the second ends the variable list of save options and
    // must stay.
    gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
    // The buffer belongs to GLib, so the bytes are copied before g_free releases it.
    std::vector<std::uint8_t> bytes(buffer, buffer + size);
    g_free(buffer);
    g_object_unref(pixbuf);
    return bytes;
}

// Runs the loop on the calling thread until someone requests an exit, and returns that exit code.
// The flag tells the caller whether the watchdog was the one who asked.
int run(orvel::shell::gtk::App& app, bool& timed_out) {
    struct Watchdog {
        AppHandle app;
        bool* timed_out;
    } watchdog{app.handle(), &timed_out};
    // The timer fires on the loop itself, so it can end a loop that is idle but not one that is
    // blocked inside a callback.
    g_timeout_add_seconds(
        kTimeoutSeconds,
        +[](gpointer data) -> gboolean {
            auto* dog = static_cast<Watchdog*>(data);
            *dog->timed_out = true;
            // The flag is set first, so it is already true when run() returns. Code 3 also differs
            // from the 0 and 1 that the tray job uses.
            dog->app.request_exit(3);
            return G_SOURCE_REMOVE;
        },
        &watchdog);
    return app.run();
}

// Shared between the pool job, the menu handler on the loop and the test body. The mutex guards
// all the other fields.
struct TrayRun {
    std::mutex mutex;
    std::optional<Error> failure;
    std::vector<TrayHost::ShownItem> first, relabelled;
    std::vector<std::pair<std::string, bool>> events;  // id, on the loop
};

TEST(PluginGtkTray, BuiltOffTheLoopRelabelledFromAnyThreadAndClickedOnTheLoop) {
    const auto data = temp_dir();
    ::setenv("XDG_RUNTIME_DIR", data.c_str(), 1);
    TrayRun seen;
    Builder builder;
    builder.setup([&seen](AppHandle& app) -> std::expected<void, Error> {
        // The job runs beside the loop because its calls need the loop to do their work while they
        // wait. The handle is captured by value since the setup function returns long before the
        // job ends; seen is captured by reference because the test stays in run() meanwhile.
        app.spawn_blocking([&seen, app]() mutable {
            // Every failing step returns through here, so the first error is the one kept, and the
            // loop ends with code 1 at once instead of running into the watchdog.
            auto fail = [&](Error error) {
                std::lock_guard lock(seen.mutex);
                seen.failure = std::move(error);
                app.request_exit(1);
            };
            std::vector<TrayMenuItem> items;
            // The first element fixes the type as a pair of C strings; the braced ones after it
            // convert to that type.
            for (auto [id, text] : {std::pair{"show", "Show Orvel"},
                                    {"desktop_mode_off", "Desktop Companion: Off"},
                                    {"quit", "Quit"}}) {
                items.push_back(make_tray_item(app, id, text).value());
            }
            auto built = build_tray(
                app, {.image = decode_tray_png(tray_png()).value(),
                      .is_template = true,
                      .menu = make_tray_menu(items).value(),
                      .on_menu_event = [&seen](AppHandle& a, const TrayMenuEvent& event) {
                          // The handler runs on the loop while the job is still on its pool
                          // thread, hence the lock. Storing is_loop_thread() here records where
                          // the click arrived, to be checked after the run.
                          std::lock_guard lock(seen.mutex);
                          seen.events.push_back({event.id, a.is_loop_thread()});
                      }});
            if (!built) return fail(built.error());
            auto first = shown_tray_menu(app);
            if (!first) return fail(first.error());
            // Each thread is joined before the next step, so both labels are set before the menu
            // is read again. The results are dropped because the second reading shows whether the
            // texts arrived.
            std::thread([&] { (void)items[0].set_text("Orvel anzeigen"); }).join();
            std::thread([&] { (void)items[2].set_text("Beenden"); }).join();
            auto relabelled = shown_tray_menu(app);
            if (!relabelled) return fail(relabelled.error());
            if (auto clicked = activate_tray_item(app, "desktop_mode_off"); !clicked)
                return fail(clicked.error());
            {
                // Both readings are stored together after all steps have succeeded. The inner
                // block releases the lock before the exit is requested.
                std::lock_guard lock(seen.mutex);
                seen.first = std::move(*first);
                seen.relabelled = std::move(*relabelled);
            }
            app.request_exit(0);
        });
        return {};
    });
    auto app = orvel::shell::gtk::App::build(std::move(builder), test_config(data));
    ASSERT_TRUE(app.has_value()) << "no display? " << app.error().message;
    // The GTK tray and dialogs are attached after the app is built and before the loop runs.
    orvel::shell::plugins::gtk::install(app->handle());
    bool timed_out = false;
    const int code = run(*app, timed_out);
    // Checked before the rest, since after a timeout the other values may be half filled and their
    // failures would mislead.
    ASSERT_FALSE(timed_out);
    std::lock_guard lock(seen.mutex);
    ASSERT_FALSE(seen.failure.has_value()) << seen.failure->message;
    EXPECT_EQ(code, 0);
    EXPECT_EQ(seen.first,
              (std::vector<TrayHost::ShownItem>{{"show", "Show Orvel"},
                                                {"desktop_mode_off", "Desktop Companion: Off"},
                                                {"quit", "Quit"}}));
    // The middle entry was not relabelled and has to keep its text and place.
    EXPECT_EQ(seen.relabelled,
              (std::vector<TrayHost::ShownItem>{{"show", "Orvel anzeigen"},
                                                {"desktop_mode_off", "Desktop Companion: Off"},
                                                {"quit", "Beenden"}}));
    // Exactly one event: changing labels must not count as a click, and true means the handler ran
    // on the loop.
    EXPECT_EQ(seen.events, (std::vector<std::pair<std::string, bool>>{{"desktop_mode_off", true}}));
    const auto icon = data / "app.orvel.pluginstest/tray/app.orvel.pluginstest-tray.png";
    EXPECT_TRUE(std::filesystem::is_regular_file(icon));
    // The icon the panel shows stands out on a dark and on a light panel: some of its pixels,
    // laid over the panel's colour, differ from it clearly.
    GdkPixbuf* shown = gdk_pixbuf_new_from_file(icon.c_str(), nullptr);
    ASSERT_NE(shown, nullptr);
    // The loop below reads four bytes per pixel and takes the fourth as alpha, which holds only
    // for an image with an alpha channel.
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(shown));
    // Two dark and two light panels, so an icon in a single shade cannot pass. Plain black on grey
    // 40 differs by at most 40, plain white on 215 also by 40; an icon holding both reaches 215
    // each time.
    for (const double panel : {0.0, 40.0, 215.0, 255.0}) {
        double strongest = 0;
        const int stride = gdk_pixbuf_get_rowstride(shown);
        const guchar* pixels = gdk_pixbuf_get_pixels(shown);
        for (int y = 0; y < gdk_pixbuf_get_height(shown); ++y) {
            for (int x = 0; x < gdk_pixbuf_get_width(shown); ++x) {
                const guchar* p = pixels + y * stride + x * 4;
                const double a = p[3] / 255.0;
                // The weights turn red, green and blue into one brightness and add up to 1. Alpha
                // then mixes it with the panel: a fully transparent pixel yields the panel's own
                // grey, a difference of 0.
                const double grey =
                    (0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2]) * a + panel * (1 - a);
                // One clearly visible pixel is enough; the test asks for contrast, not for a
                // shape.
                strongest = std::max(strongest, std::abs(grey - panel));
            }
        }
        EXPECT_GT(strongest, 150) << "invisible on a panel of grey " << panel;
    }
    g_object_unref(shown);
    remove_quietly(data);
}

TEST(PluginGtkPage, AlertAndConfirmAreRefusedByTheAccessCheckAndShowNothing) {
    const auto data = temp_dir();
    std::mutex mutex;
    std::optional<Json> report;
    Builder builder;
    builder.plugin(opener_plugin())
        .plugin(notification_plugin())
        .plugin(dialog_plugin())
        .plugin(child_process_plugin());
    // Returning false leaves other commands to the rest of the dispatch, so the plug-ins still get
    // theirs. The captured locals outlive the loop because the test blocks in run().
    builder.invoke_handler([&](Invocation& call) {
        if (call.command != "test_report") return false;
        {
            std::lock_guard lock(mutex);
            report = call.payload.json;
        }
        // The report is stored and the page answered before the exit is requested, so the loop
        // does not stop with the result still missing.
        call.responder.resolve(nullptr);
        call.app.request_exit(0);
        return true;
    });
    auto config = test_config(data);
    config.authority = std::make_shared<RefuseDialogs>();
    auto app = orvel::shell::gtk::App::build(std::move(builder), std::move(config));
    ASSERT_TRUE(app.has_value()) << "no display? " << app.error().message;
    // The test keeps its own reference so that it can read the count after the run.
    auto dialogs = std::make_shared<CountingDialogs>();
    install_dialog_backend(app->handle(), dialogs);
    bool timed_out = false;
    run(*app, timed_out);
    ASSERT_FALSE(timed_out);
    std::lock_guard lock(mutex);
    ASSERT_TRUE(report.has_value());
    // Attached in registration order.
    EXPECT_EQ((*report)["globals"], (Json{"opener", "notification", "dialog", "process"}));
    // alert returned normally and gave undefined, which String() turns into this word. "not
    // called" or "threw ..." would mean the replacement failed.
    EXPECT_EQ((*report)["alert"], "undefined");
    EXPECT_EQ((*report)["confirmIsPromise"], true);
    EXPECT_EQ((*report)["confirm"], "rejected: command dialog:confirm not allowed");
    EXPECT_EQ(dialogs->shown.load(), 0);
    remove_quietly(data);
}

// Plays the user at GTK's own chooser window: notes what it shows, then accepts or cancels.
struct ChooserDriver {
    std::vector<gint> responses;  // one per panel, in order
    std::mutex mutex;
    std::vector<std::string> filters, names;
    // Counts the ticks on which a chooser was visible, not all ticks, so the wait starts when a
    // panel appears.
    int polls_seen = 0;

    static gboolean poll(gpointer data) {
        auto* self = static_cast<ChooserDriver*>(data);
        // The caller owns the list but not the windows in it, so only the list is freed at the
        // end.
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* node = toplevels; node; node = node->next) {
            auto* window = static_cast<GtkWidget*>(node->data);
            if (!GTK_IS_FILE_CHOOSER_DIALOG(window) || !gtk_widget_get_visible(window)) continue;
            // Like a user, answer once the window has settled (its folder loads in the background).
            if (++self->polls_seen < 6) break;
            // Five ticks pass and the sixth answers, about a quarter of a second after the first
            // sight at 50 ms per tick. Starting again from zero gives the next panel the same
            // wait.
            self->polls_seen = 0;
            auto* chooser = GTK_FILE_CHOOSER(window);
            std::lock_guard lock(self->mutex);
            GSList* filters = gtk_file_chooser_list_filters(chooser);
            std::string names;
            // Joins the names of all filters; a panel without filters leaves an empty string.
            for (GSList* f = filters; f; f = f->next)
                names += gtk_file_filter_get_name(GTK_FILE_FILTER(f->data));
            g_slist_free(filters);
            self->filters.push_back(names);
            // Only a save panel has a name field to ask for; the others are noted as an empty
            // name.
            gchar* current = gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE
                                 ? gtk_file_chooser_get_current_name(chooser)
                                 : nullptr;
            self->names.push_back(current ? current : "");
            g_free(current);
            // Once the script runs out, further panels are cancelled, so an unexpected one cannot
            // block the waiting job.
            const gint response =
                self->responses.empty() ? GTK_RESPONSE_CANCEL : self->responses.front();
            if (!self->responses.empty()) self->responses.erase(self->responses.begin());
            gtk_dialog_response(GTK_DIALOG(window), response);
            // One answer per tick. The response can close the window, so the walk over the list
            // stops here.
            break;
        }
        g_list_free(toplevels);
        return G_SOURCE_CONTINUE;
    }
};

// With the portal variable unset, GTK shows its own window in this process, which the driver can
// find. The loop polls for it while the pool job waits in the blocking call.
TEST(PluginGtkDialogs, NativeChooserAnswersOffTheLoopWithPathOrCancel) {
    const auto data = temp_dir();
    ::unsetenv("GTK_USE_PORTAL");
    ChooserDriver driver;
    driver.responses = {GTK_RESPONSE_ACCEPT, GTK_RESPONSE_CANCEL};
    std::mutex mutex;
    std::optional<DialogResult> saved, picked;
    Builder builder;
    builder.setup([&](AppHandle& app) -> std::expected<void, Error> {
        g_timeout_add(50, ChooserDriver::poll, &driver);
        app.spawn_blocking([&, app] {
            auto save =
                show_file_dialog_blocking(app, {.mode = FileDialog::Mode::SaveFile,
                                                .start_folder = data,
                                                .filter = FileFilter{"Orvel Backup", {"age"}},
                                                .proposed_name = "Orvel-backup.age"});
            // Starts only after the save panel has been answered, so the first scripted response
            // goes to saving and the second to picking.
            auto folder = show_file_dialog_blocking(app, {.mode = FileDialog::Mode::PickFolder});
            {
                std::lock_guard lock(mutex);
                saved = std::move(save);
                picked = std::move(folder);
            }
            app.request_exit(0);
        });
        return {};
    });
    auto app = orvel::shell::gtk::App::build(std::move(builder), test_config(data));
    ASSERT_TRUE(app.has_value()) << "no display? " << app.error().message;
    orvel::shell::plugins::gtk::install(app->handle());
    bool timed_out = false;
    run(*app, timed_out);
    ASSERT_FALSE(timed_out);
    std::lock_guard lock(mutex);
    // Two layers: the optional says the job got this far, the expected inside says the dialog
    // worked. The message is printed only for the second kind of failure.
    ASSERT_TRUE(saved.has_value() && saved->has_value())
        << (saved && !saved->has_value() ? saved->error().message : "");
    ASSERT_TRUE(std::holds_alternative<Picked>(**saved)) << "choice " << (**saved).index();
    // Accepting without typing yields the start folder joined with the proposed name.
    EXPECT_EQ(std::get<Picked>(**saved).path, data / "Orvel-backup.age");
    ASSERT_TRUE(picked.has_value() && picked->has_value());
    EXPECT_TRUE(std::holds_alternative<Cancelled>(**picked));
    std::lock_guard driven(driver.mutex);
    EXPECT_EQ(driver.filters, (std::vector<std::string>{"Orvel Backup", ""}));
    EXPECT_EQ(driver.names, (std::vector<std::string>{"Orvel-backup.age", ""}));
    remove_quietly(data);
}

}  // namespace
