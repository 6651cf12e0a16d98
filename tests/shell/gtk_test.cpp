// The real GTK backend under a virtual display: pages call native commands, receive events by
// label, and nothing but a top-frame page of the application origin ever reaches native code.
#include "orvel/shell/gtk.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "../app/web_processes.hpp"
#include "orvel/web_assets/web_assets.hpp"

using namespace orvel::shell;

namespace {

// Limit for one run of the application, not for one test: a test that loops over cases gets it
// anew for each case.
constexpr guint kTimeoutSeconds = 30;

// Pages served by the app scheme in these tests.
const std::map<std::string, std::string, std::less<>>& pages() {
    // Keys carry the leading slash that the lookup path has, and std::less<> lets find take a
    // string_view without building a string. A page normally ends its run by invoking test_report;
    // menu.html ends it through test_right_clicks instead, and other.html only listens. Where a
    // script has a catch, it reports the error as well, so a failure shows at once and not as a
    // timeout.
    static const std::map<std::string, std::string, std::less<>> table{
        {"/index.html", R"(<!doctype html><html><body><script>
(async () => {
  const shell = window.__ORVEL__;
  const results = { hasBridge: !!shell };
  results.sum = await shell.invoke('test_add', { a: 40, b: 2 });
  results.pooled = await shell.invoke('test_pooled', { value: 'x' });
  results.answerKeys = Object.keys(results.pooled);
  try { await shell.invoke('test_missing'); } catch (error) { results.missing = error; }
  try { await shell.invoke('test_refuse'); } catch (error) { results.refused = error; }
  results.raw = await shell.invoke('test_raw', new Uint8Array([1, 2, 3, 250]));
  results.plugin = await shell.probe.ping();
  shell.invoke = null;
  results.invokeKept = typeof shell.invoke === 'function';
  let gotEvent;
  const event = new Promise((resolve) => { gotEvent = resolve; });
  const unlisten = await shell.listen('test://ping', (e) => gotEvent(e.payload));
  let gotOrdered;
  const ordered = new Promise((resolve) => { gotOrdered = resolve; });
  await shell.listen('test://ordered', (e) => gotOrdered(Object.keys(e.payload)));
  await shell.invoke('test_emit_me');
  results.event = await event;
  results.eventKeys = await ordered;
  unlisten();
  await shell.invoke('test_report', results);
})().catch((error) => window.__ORVEL__.invoke('test_report', { error: String(error) }));
</script></body></html>)"},
        {"/blank.html", R"(<!doctype html><html><body><script>
requestAnimationFrame(() => requestAnimationFrame(async () => {
  const colour = await window.__ORVEL__.invoke('test_view_colour');
  await window.__ORVEL__.invoke('test_report', { colour });
}));
</script></body></html>)"},
        {"/upload.html", R"(<!doctype html><html><body><script>
(async () => {
  const body = 'a'.repeat(3 * 1024 * 1024 - 1) + 'z';
  const answer = await fetch('orvel-test-echo://host/upload', {
    method: 'POST', headers: { 'Content-Type': 'text/plain' }, body });
  await window.__ORVEL__.invoke('test_report', { status: answer.status, echo: await answer.json() });
})().catch((error) => window.__ORVEL__.invoke('test_report', { error: String(error) }));
</script></body></html>)"},
        {"/other.html", R"(<!doctype html><html><body><script>
window.__ORVEL__.listen('test://ping', (e) => window.__ORVEL__.invoke('test_wrong_window', { payload: e.payload }));
</script></body></html>)"},
        {"/frames.html", R"(<!doctype html><html><body>
<iframe src="orvel-test-foreign://evil/frame.html"></iframe>
<iframe srcdoc="<script>window.webkit.messageHandlers.orvel.postMessage(JSON.stringify({t: 'guess', c: 'test_forbidden', a: {}}));</script>"></iframe>
<script>
(async () => {
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  // A message without the view's token, from the top frame itself.
  const forged = JSON.parse(await window.webkit.messageHandlers.orvel.postMessage(
      JSON.stringify({ t: '', c: 'test_forbidden', a: {} })));
  window.open('orvel-test-foreign://evil/popup.html');
  location.href = 'orvel-test-foreign://evil/top.html';
  await sleep(500);
  await window.__ORVEL__.invoke('test_report', { forged, url: location.href });
})().catch((error) => window.__ORVEL__.invoke('test_report', { error: String(error) }));
</script></body></html>)"},
        {"/crash.html", R"(<!doctype html><html><body><script>
(async () => {
  const load = await window.__ORVEL__.invoke('test_crash_load');
  if (load > 1) await window.__ORVEL__.invoke('test_report', { load });
})().catch((error) => window.__ORVEL__.invoke('test_report', { error: String(error) }));
</script></body></html>)"},
        {"/menu.html", R"(<!doctype html><html><body style="margin:0;min-height:300px">
<div style="height:40px"></div>
<a href="https://example.com/" style="display:block;height:40px">A link</a>
<input value="some text" style="display:block;box-sizing:border-box;height:40px;width:200px">
<script>
requestAnimationFrame(() => requestAnimationFrame(() => window.__ORVEL__.invoke('test_right_clicks')));
</script></body></html>)"},
        {"/companion.html", R"(<!doctype html><html><body><script>
const descriptor = Object.getOwnPropertyDescriptor(window, '__TEST_SURFACE__');
window.__ORVEL__.invoke('test_report', {
  surface: window.__TEST_SURFACE__, writable: descriptor ? descriptor.writable : null,
  scriptsBeforePage: window.__TEST_ORDER__ });
</script></body></html>)"},
    };
    return table;
}

// Hands out the address and length of text in the static table, which outlives the runs, so
// nothing is copied here. An unknown path yields nullopt.
std::optional<Asset> serve_test_page(std::string_view path) {
    auto found = pages().find(path);
    if (found == pages().end()) return std::nullopt;
    return Asset{
        {reinterpret_cast<const std::uint8_t*>(found->second.data()), found->second.size()},
        "text/html; charset=utf-8"};
}

// Collects what the native side saw during one run of the application.
struct Observed {
    // Guards report, run_events and page_loads while the application runs, since they can be
    // written from different callbacks. The tests read them without the lock, but only after
    // run_app has returned.
    std::mutex mutex;
    std::optional<Json> report;
    std::atomic<int> forbidden_calls{0};
    std::atomic<int> foreign_requests{0};
    std::atomic<int> wrong_window_events{0};
    std::vector<RunEvent::Kind> run_events;
    std::vector<std::string> page_loads;
    // Numbers the loads of crash.html across the crash, which the page cannot do itself because
    // its script state dies with the web process.
    std::atomic<int> crash_loads{0};
    std::atomic<int> killed{0};
    // Per right click, the entries of the context menu shown (separators left out); none when
    // nothing came up.
    std::vector<std::vector<WebKitContextMenuAction>> menus;
    // Menu of the click in progress: record_menu fills it and next_right_click takes it out. It
    // stays empty when record_menu was not reached.
    std::optional<std::vector<WebKitContextMenuAction>> shown;
    // Clicks given so far, which is also the index of the next target in kMenuTargets.
    std::size_t clicks = 0;
    // Kept here because the GLib callbacks receive just one pointer, the one to this struct.
    std::optional<AppHandle> app;
    gulong menu_hook = 0;
    // Set by the watchdog in run_app; it also tells run_app that the timer source no longer
    // exists.
    bool timed_out = false;
};

// Right clicks on the empty page, the link and the field of menu.html, in page pixels.
constexpr std::array<std::pair<int, int>, 3> kMenuTargets{{{20, 200}, {20, 60}, {20, 100}}};

// A right click as the pointer gives it, pressed and released at a point of the main page.
void right_click(WebKitWebView* view, int x, int y) {
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(view));
    GdkDevice* pointer =
        gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(window)));
    int root_x = 0, root_y = 0;
    // The event carries both window and screen coordinates, so the page point is converted once
    // and used for press and release alike.
    gdk_window_get_root_coords(window, x, y, &root_x, &root_y);
    for (const GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        // gdk_event_free drops a reference to the window, so the event needs one of its own;
        // without it the view would lose a reference with every click.
        event->button.window = GDK_WINDOW(g_object_ref(window));
        event->button.time = GDK_CURRENT_TIME;
        event->button.x = x;
        event->button.y = y;
        event->button.x_root = root_x;
        event->button.y_root = root_y;
        event->button.button = GDK_BUTTON_SECONDARY;
        // gdk_event_new leaves the device unset, while a real button event names the pointer it
        // came from.
        gdk_event_set_device(event, pointer);
        // Hands the event straight to GTK, as if it had just been taken from the display's queue.
        gtk_main_do_event(event);
        gdk_event_free(event);
    }
}

// Runs after the application's own handlers: what is about to be shown.
gboolean record_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                     gpointer data) {
    // Reads the menu without changing it. Returning FALSE lets WebKit go on and show it. If an
    // earlier handler returns TRUE, the emission stops before this one, and the click is later
    // noted as having no menu.
    std::vector<WebKitContextMenuAction> actions;
    for (GList* node = webkit_context_menu_get_items(menu); node != nullptr; node = node->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(node->data);
        if (!webkit_context_menu_item_is_separator(item))
            actions.push_back(webkit_context_menu_item_get_stock_action(item));
    }
    static_cast<Observed*>(data)->shown = std::move(actions);
    return FALSE;
}

// Once WebKit has decided about a click's menu (the emission is over): note it, close what came up
// as Escape would, and give the next right click.
gboolean next_right_click(gpointer data) {
    auto& seen = *static_cast<Observed*>(data);
    auto* view = static_cast<WebKitWebView*>(gtk::native_web_view(*seen.app, "main"));
    // The first call comes straight from test_right_clicks, when there is no earlier click to
    // note. After that, each call first records the click before it. The exchange empties shown,
    // so the menu of one click cannot be counted again for the next, and a click without a menu
    // adds an empty list.
    if (seen.clicks > 0) {
        seen.menus.push_back(std::exchange(seen.shown, std::nullopt)
                                 .value_or(std::vector<WebKitContextMenuAction>{}));
        // The list belongs to GTK and is only walked here, not freed.
        for (GList* menu = gtk_menu_get_for_attach_widget(GTK_WIDGET(view)); menu;
             menu = menu->next)
            gtk_menu_popdown(GTK_MENU(menu->data));
    }
    // The third click has been noted, so the run ends. An emission hook belongs to the signal and
    // not to one view, so if it stayed it would also fire for views of later runs, with a pointer
    // to an Observed that is gone.
    if (seen.clicks == kMenuTargets.size()) {
        g_signal_remove_emission_hook(g_signal_lookup("context-menu", WEBKIT_TYPE_WEB_VIEW),
                                      seen.menu_hook);
        seen.app->request_exit(0);
        return G_SOURCE_REMOVE;
    }
    // The targets follow the layout of menu.html: the link fills y 40 to 80 and the field 80 to
    // 120, so y 60 and 100 hit their middles and y 200 lies on the empty page below. The counter
    // moves on before the click is sent, so the next call already sees it as given.
    const auto [x, y] = kMenuTargets[seen.clicks++];
    right_click(view, x, y);
    return G_SOURCE_REMOVE;
}

gboolean on_menu_emission(GSignalInvocationHint*, guint, const GValue*, gpointer data) {
    // The hook runs before the connected handlers, when the menu is still undecided, so the work
    // is put off to an idle callback. A hook also sees emissions that a handler cuts short, which
    // an ordinary handler connected last would miss.
    g_idle_add(next_right_click, data);
    // TRUE keeps the hook installed for the next click; FALSE would remove it after the first.
    return TRUE;
}

Config test_config(std::vector<WindowConfig> windows) {
    Config config;
    config.identifier = "app.orvel.shelltest";
    config.single_instance = false;
    config.windows = std::move(windows);
    // Tests that need other content replace this function after the call, as the one for the
    // embedded front end does.
    config.assets = serve_test_page;
    // Web storage of these runs lives in one scratch folder per process, removed at exit.
    struct Scratch {
        std::filesystem::path path;
        Scratch() {
            // mkdtemp replaces the X characters inside the string itself, so it needs a writable
            // copy. If it fails, path stays empty and the destructor removes nothing.
            std::string pattern =
                (std::filesystem::temp_directory_path() / "orvel-shell-test-XXXXXX").string();
            if (mkdtemp(pattern.data())) path = pattern;
        }
        ~Scratch() {
            // The overload with an error code reports failure without throwing, which matters
            // because an exception leaving a destructor ends the process.
            std::error_code ignored;
            if (!path.empty()) std::filesystem::remove_all(path, ignored);
        }
    };
    // Made on the first call and shared by all later runs in this process, so stored web data can
    // carry over from one test to the next.
    static const Scratch scratch;
    config.data_directory = scratch.path;
    return config;
}

// A plug-in whose page script attaches to the shell's global, as the platform plug-ins do.
class ProbePlugin : public Plugin {
public:
    // This name is the prefix of the plug-in's commands: the page invokes probe:ping and handle
    // receives just ping.
    std::string name() const override { return "probe"; }
    std::vector<std::string> page_scripts() const override {
        // The property can be attached only if the bridge object already exists when this script
        // runs. If it ran earlier, the guard would skip it and shell.probe.ping() in index.html
        // would fail.
        return {
            "if (window.__ORVEL__) Object.defineProperty(window.__ORVEL__, 'probe', "
            "{ value: Object.freeze({ ping: () => window.__ORVEL__.invoke('probe:ping') }) });"};
    }
    bool handle(std::string_view command, Invocation& call) override {
        // False means the command is not one of this plug-in's; true promises that the responder
        // has been or will be answered.
        if (command != "ping") return false;
        call.responder.resolve("pong");
        return true;
    }
};

// The handlers registered here keep a reference to seen, so the Observed has to outlive the run.
// The tests ensure this by declaring it before they call run_app.
Builder test_builder(Observed& seen) {
    Builder builder;
    builder.plugin(std::make_unique<ProbePlugin>());
    builder.uri_scheme(
        "orvel-test-foreign", [&seen](AppHandle&, SchemeRequest, SchemeResponder responder) {
            // Counts the request before answering it, so a foreign document is noticed even if its
            // script never runs. The script in the answer then tries a native call, which would
            // show up separately in forbidden_calls.
            ++seen.foreign_requests;
            const std::string body =
                "<script>window.webkit.messageHandlers.orvel.postMessage("
                "JSON.stringify({t: '', c: 'test_forbidden', a: {}}));</script>";
            responder.respond(
                SchemeResponse{200, {{"Content-Type", "text/html"}}, {body.begin(), body.end()}});
        });
    builder.uri_scheme("orvel-test-echo", [](AppHandle& app, SchemeRequest request,
                                             SchemeResponder responder) {
        // Sends back facts about the body and not the body itself: size and last byte together
        // reveal a cut-off upload, and onLoop tells which thread ran this handler.
        const Json echo{
            {"method", request.method},
            {"size", request.body.size()},
            {"last", request.body.empty() ? "" : std::string(1, char(request.body.back()))},
            {"onLoop", app.is_loop_thread()}};
        const std::string text = echo.dump();
        // The page's origin differs from this scheme, so without the allow-origin header fetch
        // would keep the answer from the script. The page sends text/plain, which needs no
        // preflight request.
        responder.respond(SchemeResponse{200,
                                         {{"Content-Type", "application/json"},
                                          {"Access-Control-Allow-Origin", std::string(kAppOrigin)}},
                                         {text.begin(), text.end()}});
    });
    builder.on_page_load([&seen](Window& window, const PageLoad& load) {
        std::lock_guard lock(seen.mutex);
        seen.page_loads.push_back(
            window.label() +
            (load.phase == PageLoad::Phase::Finished ? " finished " : " started ") + load.url);
    });
    // Returning false means the command is unknown here, and the page then gets the "not found"
    // error. Branches that return true must see to it that the responder is answered, at once or
    // later from another thread, because the page awaits the result.
    builder.invoke_handler([&seen](Invocation& call) {
        const auto& args = call.payload.json;
        if (call.command == "test_add") {
            call.responder.resolve(args["a"].get<int>() + args["b"].get<int>());
        } else if (call.command == "test_pooled") {
            // The invocation moves into the worker, so the lambda reads the value through its own
            // call. The reference args points into the payload that was moved away and must not be
            // used from here on.
            call.app.spawn_blocking([call = std::move(call)]() mutable {
                call.responder.resolve(Json{{"offLoop", !call.app.is_loop_thread()},
                                            {"echo", call.payload.json["value"]}});
            });
        } else if (call.command == "test_refuse") {
            call.responder.reject(Json{{"code", "refused"}, {"retryable", false}});
        } else if (call.command == "test_raw") {
            // The bytes go back as a JSON array of numbers. The value 250 lies outside ASCII, so
            // treating the bytes as text on the way would damage it.
            call.responder.resolve(call.payload.is_raw() ? Json(*call.payload.raw)
                                                         : Json("not raw"));
        } else if (call.command == "test_emit_me") {
            // The event for the other window is sent first on purpose. The page's promise keeps
            // the first payload it gets, so an event delivered to the wrong label would leave
            // "wrong window" in the results.
            call.app.spawn_task([app = call.app] {
                (void)app.emit_to("elsewhere", "test://ping", "wrong window");
                (void)app.emit_to("main", "test://ping", "right window");
                (void)app.emit_to("main", "test://ordered", Json{{"zeta", 1}, {"alpha", 2}});
            });
            call.responder.resolve(nullptr);
        } else if (call.command == "test_view_colour") {
            // What the window shows where the page has painted nothing: its centre pixel.
            const std::string label = call.caller.window_label;
            // GTK and WebKit calls belong on the loop thread, so the snapshot is asked for from a
            // posted task. The label was copied beforehand because call is moved into that task.
            call.app.post([call = std::move(call), label]() mutable {
                auto* view = static_cast<WebKitWebView*>(gtk::native_web_view(call.app, label));
                // The snapshot callback can carry only a raw pointer, so the invocation goes to
                // the heap and ownership travels with that pointer until the callback puts it into
                // a unique_ptr. That frees it on both ways out.
                auto* pending = new Invocation(std::move(call));
                webkit_web_view_get_snapshot(
                    view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                    +[](GObject* source, GAsyncResult* result, gpointer data) {
                        std::unique_ptr<Invocation> call(static_cast<Invocation*>(data));
                        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(
                            WEBKIT_WEB_VIEW(source), result, nullptr);
                        if (surface == nullptr) {
                            call->responder.resolve("no snapshot");
                            return;
                        }
                        // Cairo requires a flush before the pixels are read directly, so that
                        // pending drawing has reached memory.
                        cairo_surface_flush(surface);
                        const int x = cairo_image_surface_get_width(surface) / 2;
                        const int y = cairo_image_surface_get_height(surface) / 2;
                        // The stride counts bytes and may include padding, so the row is found on
                        // the byte pointer. Only then is the row read as 32-bit pixels and indexed
                        // by x.
                        const auto* row = cairo_image_surface_get_data(surface) +
                                          y * cairo_image_surface_get_stride(surface);
                        const std::uint32_t argb = reinterpret_cast<const std::uint32_t*>(row)[x];
                        char hex[8];
                        // The mask drops the alpha byte, so 0xff0a0e1a becomes "#0a0e1a". The
                        // hash, six digits and the closing zero fill the eight characters exactly.
                        std::snprintf(hex, sizeof hex, "#%06x", argb & 0xFFFFFFu);
                        // The pixel data goes away with the surface, so the colour has to be read
                        // out before this.
                        cairo_surface_destroy(surface);
                        call->responder.resolve(std::string(hex));
                    },
                    pending);
            });
        } else if (call.command == "test_crash_load") {
            // The first load gets 1 and reports nothing; the kill follows. The reloaded page gets
            // 2, which is what makes it report and end the run.
            const int load = ++seen.crash_loads;
            call.responder.resolve(load);
            if (load == 1) {
                // A crash as the kernel would end it, once the page holds its answer.
                call.app.spawn_blocking([&seen] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    // There can be several web processes, so the loop goes through the whole list
                    // and counts only the signals that were delivered.
                    for (const pid_t pid : orvel_test::own_web_processes())
                        if (::kill(pid, SIGKILL) == 0) ++seen.killed;
                });
            }
        } else if (call.command == "test_right_clicks") {
            call.app.post([&seen, app = call.app] {
                auto* view = static_cast<WebKitWebView*>(gtk::native_web_view(app, "main"));
                // The order matters: next_right_click dereferences seen.app and sends the first
                // click at once, so the handle, the recording handler and the hook must all be in
                // place before it is called.
                seen.app = app;
                g_signal_connect_after(view, "context-menu", G_CALLBACK(record_menu), &seen);
                seen.menu_hook = g_signal_add_emission_hook(
                    g_signal_lookup("context-menu", WEBKIT_TYPE_WEB_VIEW), 0, on_menu_emission,
                    &seen, nullptr);
                next_right_click(&seen);
            });
            // The page is answered right away and has nothing more to do. This run ends in
            // next_right_click after the last target, not through test_report.
            call.responder.resolve(nullptr);
        } else if (call.command == "test_wrong_window") {
            if (call.caller.window_label == "main") ++seen.wrong_window_events;
            call.responder.resolve(nullptr);
        } else if (call.command == "test_forbidden") {
            // The call is counted and also answered normally, so a message that got through would
            // show both in this counter and as a success in the page.
            ++seen.forbidden_calls;
            call.responder.resolve(nullptr);
        } else if (call.command == "test_report") {
            {
                std::lock_guard lock(seen.mutex);
                // Stores what the native side knows about the caller next to the page's own
                // results, so the tests can check label, origin and url without relying on the
                // page's word.
                seen.report = Json{{"from", call.caller.window_label},
                                   {"local", call.caller.local},
                                   {"url", call.caller.url},
                                   {"results", args}};
            }
            call.responder.resolve(nullptr);
            // Let the page see its answer, then end the run.
            call.app.spawn_task([app = call.app] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                app.request_exit(0);
            });
        } else {
            return false;
        }
        return true;
    });
    return builder;
}

// Builds the application, runs it until something requests the exit and returns the exit code. A
// failed build is recorded as a test failure and gives -1. Callers check timed_out before the
// code, because a run stopped by the watchdog would otherwise show only as a wrong exit code.
int run_app(Builder builder, Config config, Observed& seen) {
    auto app = gtk::App::build(std::move(builder), std::move(config));
    if (!app) {
        ADD_FAILURE() << "the app could not be built (is there a display?): "
                      << app.error().message;
        return -1;
    }
    // Lives on this stack frame. The timer's pointer to it stays valid because the timer has
    // either fired or been removed by the time the function returns.
    struct Watchdog {
        AppHandle app;
        Observed* seen;
    } watchdog{app->handle(), &seen};
    const guint timer = g_timeout_add_seconds(
        kTimeoutSeconds,
        +[](gpointer data) -> gboolean {
            auto* dog = static_cast<Watchdog*>(data);
            dog->seen->timed_out = true;
            dog->app.request_exit(3);
            // Destroys the timer source, so run_app must not remove it a second time.
            return G_SOURCE_REMOVE;
        },
        &watchdog);
    const int code = app->run([&seen](AppHandle&, const RunEvent& event) {
        std::lock_guard lock(seen.mutex);
        seen.run_events.push_back(event.kind);
    });
    // A timer still pending would fire in the loop of a later run and write through a pointer to a
    // dead stack frame. After a timeout the source is already gone, and removing it again would
    // make GLib complain.
    if (!seen.timed_out) g_source_remove(timer);
    return code;
}

}  // namespace

TEST(ShellGtk, PageInvokesCommandsAndHearsEventsForItsLabel) {
    Observed seen;
    // The second window listens for the same event name as the first, which gives the emit by
    // label another possible receiver.
    auto config = test_config({WindowConfig{.label = "main", .url = "index.html", .title = "test"},
                               WindowConfig{.label = "elsewhere", .url = "other.html"}});
    const int code = run_app(test_builder(seen), std::move(config), seen);
    ASSERT_FALSE(seen.timed_out) << "the page did not report within " << kTimeoutSeconds << " s";
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(seen.report.has_value());
    const Json& report = *seen.report;
    EXPECT_EQ(report["from"], "main");
    EXPECT_EQ(report["local"], true);
    EXPECT_EQ(report["url"], std::string(kAppOrigin) + "/index.html");
    const Json& results = report["results"];
    // Checked first because a script that failed reports only its error text; the dump then shows
    // the cause instead of a row of missing keys.
    ASSERT_FALSE(results.contains("error")) << results.dump();
    EXPECT_EQ(results["hasBridge"], true);
    EXPECT_EQ(results["sum"], 42);
    EXPECT_EQ(results["pooled"], (Json{{"offLoop", true}, {"echo", "x"}}));
    // Records keep the order they were written in on their way to the page.
    EXPECT_EQ(results["answerKeys"], (Json{"offLoop", "echo"}));
    EXPECT_EQ(results["eventKeys"], (Json{"zeta", "alpha"}));
    // This text comes from the shell once the invoke handler has returned false.
    EXPECT_EQ(results["missing"], "command test_missing not found");
    EXPECT_EQ(results["refused"], (Json{{"code", "refused"}, {"retryable", false}}));
    EXPECT_EQ(results["raw"], (Json{1, 2, 3, 250}));
    EXPECT_EQ(results["event"], "right window");
    EXPECT_EQ(results["plugin"], "pong");
    // The page assigned null to invoke. In a script that is not strict, writing to a read-only
    // property is ignored silently, so the function must still be there.
    EXPECT_EQ(results["invokeKept"], true);
    EXPECT_EQ(seen.wrong_window_events, 0);
    EXPECT_EQ(seen.run_events.front(), RunEvent::Kind::Ready);
    EXPECT_EQ(seen.run_events.back(), RunEvent::Kind::Exit);
}

TEST(ShellGtk, AWindowWhoseWebProcessCrashedLoadsItsPageAgain) {
    Observed seen;
    // The path is: first load, answer 1, kill after 200 ms, reload by the shell, answer 2, report.
    // If the page is not loaded again, nobody reports and the watchdog ends the run.
    const int code =
        run_app(test_builder(seen),
                test_config({WindowConfig{.label = "main", .url = "crash.html"}}), seen);
    ASSERT_FALSE(seen.timed_out) << "the page did not come back within " << kTimeoutSeconds << " s";
    EXPECT_EQ(code, 0);
    EXPECT_GE(seen.killed, 1);
    ASSERT_TRUE(seen.report.has_value());
    EXPECT_EQ(seen.report->at("results"), (Json{{"load", 2}}));
    EXPECT_EQ(seen.report->at("url"), std::string(kAppOrigin) + "/crash.html");
}

TEST(ShellGtk, AWindowShowsItsBackgroundWhereThePageHasNotPainted) {
    const std::pair<std::optional<std::uint32_t>, const char*> cases[] = {
        {0x0a0e1a, "#0a0e1a"},
        {std::nullopt, "#ffffff"},  // the toolkit's own: the light frame a dark page must avoid
    };
    // Each case builds a fresh application with its own Observed, so the colour of one case cannot
    // leak into the next. The page paints nothing and waits two animation frames before it asks
    // for the pixel.
    for (const auto& [background, expected] : cases) {
        Observed seen;
        auto config = test_config({WindowConfig{
            .label = "main", .url = "blank.html", .visible = true, .background = background}});
        const int code = run_app(test_builder(seen), std::move(config), seen);
        ASSERT_FALSE(seen.timed_out);
        EXPECT_EQ(code, 0);
        ASSERT_TRUE(seen.report.has_value());
        EXPECT_EQ((*seen.report)["results"]["colour"], expected);
    }
}

TEST(ShellGtk, ASchemeRequestsBodyIsReadOffTheLoopAndArrivesWhole) {
    Observed seen;
    auto config = test_config({WindowConfig{.label = "main", .url = "upload.html"}});
    const int code = run_app(test_builder(seen), std::move(config), seen);
    ASSERT_FALSE(seen.timed_out);
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(seen.report.has_value());
    const Json& results = (*seen.report)["results"];
    ASSERT_FALSE(results.contains("error")) << results.dump();
    EXPECT_EQ(results["status"], 200);
    // The page sends 3145727 letters a followed by one z, so a body that lost its tail would fail
    // on the size, the last byte or both.
    EXPECT_EQ(
        results["echo"],
        (Json{{"method", "POST"}, {"size", 3 * 1024 * 1024}, {"last", "z"}, {"onLoop", false}}));
}

TEST(ShellGtk, CallsFromForeignFramesAndForgedMessagesNeverReachNativeCode) {
    Observed seen;
    // frames.html tries several ways in: a frame from a foreign scheme, an inline frame with a
    // guessed token, a message with an empty token from the top frame, a pop-up and a navigation
    // of the whole page. It then waits 500 ms, so that late attempts still count, and reports
    // through the regular bridge.
    auto config = test_config({WindowConfig{.label = "main", .url = "frames.html"}});
    const int code = run_app(test_builder(seen), std::move(config), seen);
    ASSERT_FALSE(seen.timed_out) << "the page did not report within " << kTimeoutSeconds << " s";
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(seen.report.has_value());
    const Json& results = (*seen.report)["results"];
    ASSERT_FALSE(results.contains("error")) << results.dump();
    // A refused message still gets an answer, so the page can show the refusal instead of waiting
    // for ever.
    EXPECT_EQ(results["forged"]["ok"], false);
    // The report itself is evidence too: had the navigation gone through, this script would have
    // been gone before it could send anything.
    EXPECT_EQ(results["url"], std::string(kAppOrigin) + "/frames.html")
        << "top-level navigation away was allowed";
    EXPECT_EQ(seen.forbidden_calls, 0);
    EXPECT_EQ(seen.foreign_requests, 0) << "a foreign frame, pop-up or page was loaded";
}

TEST(ShellGtk, ServesTheEmbeddedFrontEndWithWorkingScriptsAndStyles) {
    Observed seen;
    // Reports once React has rendered into #root.
    const std::string probe = R"JS(
document.addEventListener('DOMContentLoaded', () => {
  const started = Date.now();
  const check = () => {
    const root = document.getElementById('root');
    if (root && root.childElementCount > 0) {
      window.__ORVEL__.invoke('test_report', {
        title: document.title, rendered: true, styles: document.styleSheets.length,
        secure: window.isSecureContext, origin: location.origin });
    } else if (Date.now() - started > 20000) {
      window.__ORVEL__.invoke('test_report', { rendered: false });
    } else { setTimeout(check, 20); }
  };
  check();
});)JS";
    auto config =
        test_config({WindowConfig{.label = "main", .url = "index.html", .init_scripts = {probe}}});
    // Replaces the table of test pages with the embedded files, so index.html is the real front
    // end here and not the page of the same name above.
    config.assets = [](std::string_view path) -> std::optional<Asset> {
        auto entry = orvel::web_assets::find(path);
        if (!entry) return std::nullopt;
        return Asset{entry->bytes, entry->mime};
    };
    const int code = run_app(test_builder(seen), std::move(config), seen);
    ASSERT_FALSE(seen.timed_out);
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(seen.report.has_value());
    const Json& results = (*seen.report)["results"];
    EXPECT_EQ(results["rendered"], true) << results.dump();
    EXPECT_TRUE(results["title"].get<std::string>().starts_with("Orvel")) << results["title"];
    EXPECT_GE(results["styles"].get<int>(), 1);
    EXPECT_EQ(results["secure"], true);
    EXPECT_EQ(results["origin"], std::string(kAppOrigin));
}

TEST(ShellGtk, CreatesASecondWindowAtRunTimeHiddenWithItsOwnScript) {
    Observed seen;
    // Written inside the setup and page load callbacks through references and read after the run,
    // so they are declared ahead of the builder that holds those callbacks.
    std::atomic<bool> hidden_at_creation{false};
    std::atomic<bool> has_native_handles{false};
    std::atomic<bool> visible_after_show{false};
    std::atomic<int> companion_loads{0};
    auto builder = test_builder(seen);
    builder.setup([&](AppHandle& app) -> std::expected<void, Error> {
        // No visibility is given, so the check after creation relies on a window being hidden by
        // default.
        WindowConfig companion{.label = "desktop-companion",
                               .url = "companion.html",
                               .title = "Orvel Desktop Companion",
                               .inner_size = {180, 180},
                               .focused = false,
                               .resizable = false,
                               .maximizable = false,
                               .minimizable = false,
                               .decorations = false,
                               .transparent = true,
                               .shadow = false,
                               .always_on_top = true,
                               .all_workspaces = true,
                               .skip_taskbar = true};
        // Stores the type of the bridge at the moment this script runs: "object" if the bridge was
        // there first, "undefined" if not. The companion page passes the value on in its report.
        companion.init_scripts = {
            "Object.defineProperty(window, '__TEST_SURFACE__', {value: 'desktop-companion', "
            "writable: false, "
            "configurable: false, enumerable: true}); window.__TEST_ORDER__ = typeof "
            "window.__ORVEL__;"};
        companion.on_page_load = [&](Window&, const PageLoad& load) {
            if (load.phase == PageLoad::Phase::Finished) ++companion_loads;
        };
        auto window = app.create_window(std::move(companion));
        // An error returned from setup stops the start-up, so a failed creation is passed on
        // before the result is dereferenced.
        if (!window) return std::unexpected(window.error());
        hidden_at_creation = !*window->is_visible();
        // The lookup has to find both handles for the real label and give null for a label no
        // window has.
        has_native_handles = gtk::native_window(app, "desktop-companion") != nullptr &&
                             gtk::native_web_view(app, "desktop-companion") != nullptr &&
                             gtk::native_window(app, "nobody") == nullptr;
        if (auto shown = window->show(); !shown) return shown;
        visible_after_show = *window->is_visible();
        return {};
    });
    // The configuration names no window, so the one created in setup is the only one that can send
    // the report.
    const int code = run_app(std::move(builder), test_config({}), seen);
    ASSERT_FALSE(seen.timed_out);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(hidden_at_creation);
    EXPECT_TRUE(has_native_handles);
    EXPECT_TRUE(visible_after_show);
    EXPECT_GE(companion_loads, 1);
    ASSERT_TRUE(seen.report.has_value());
    EXPECT_EQ((*seen.report)["from"], "desktop-companion");
    const Json& results = (*seen.report)["results"];
    EXPECT_EQ(results["surface"], "desktop-companion");
    EXPECT_EQ(results["writable"], false);
    EXPECT_EQ(results["scriptsBeforePage"], "object")
        << "window scripts run after the bridge, before the page";
}

TEST(ShellGtk, ARightClickOffersOnlyTextEditingAndTheLinksAddress) {
    Observed seen;
    // The clicks are real GDK events with screen positions, so this window has to be shown.
    auto config = test_config({WindowConfig{.label = "main", .url = "menu.html", .visible = true}});
    const int code = run_app(test_builder(seen), std::move(config), seen);
    ASSERT_FALSE(seen.timed_out) << "the right clicks were not answered within " << kTimeoutSeconds
                                 << " s; menus so far: " << seen.menus.size();
    EXPECT_EQ(code, 0);
    // Has to be fatal, because the lines below index the list up to the third entry.
    ASSERT_EQ(seen.menus.size(), kMenuTargets.size());
#ifndef NDEBUG
    // A debug build switches the developer tools on, which add their own entry to every menu.
    for (auto& menu : seen.menus) std::erase(menu, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT);
#endif
    EXPECT_EQ(seen.menus[0], (std::vector<WebKitContextMenuAction>{}))
        << "the empty page offers nothing, so no menu comes up";
    // The whole list is compared, so an extra entry on the link, such as one opening it in a new
    // window, fails here.
    EXPECT_EQ(seen.menus[1], (std::vector{WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD}));
    // For the field only certain entries are required and others ruled out, so further editing
    // entries may appear without breaking the test.
    const auto& field = seen.menus[2];
    for (const auto action : {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_PASTE,
                              WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL})
        EXPECT_NE(std::ranges::find(field, action), field.end()) << "missing action " << action;
    for (const auto action :
         {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
          WEBKIT_CONTEXT_MENU_ACTION_STOP, WEBKIT_CONTEXT_MENU_ACTION_RELOAD})
        EXPECT_EQ(std::ranges::find(field, action), field.end()) << "offered action " << action;
}

TEST(ShellGtk, TerminationSignalTakesTheFinalExitPath) {
    Observed seen;
    auto builder = test_builder(seen);
    builder.setup([](AppHandle& app) -> std::expected<void, Error> {
        // Setup must return before the loop gets going, so the signal is sent from a task 200 ms
        // later. It goes to this very process, and without handling by the shell it would end the
        // whole test program.
        app.spawn_task([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ::kill(::getpid(), SIGTERM);
        });
        return {};
    });
    const int code =
        run_app(std::move(builder),
                test_config({WindowConfig{.label = "main", .url = "other.html"}}), seen);
    ASSERT_FALSE(seen.timed_out);
    EXPECT_EQ(code, 0);
    // Guards the access to the second last element and leaves room for at least one event ahead of
    // the two checked below.
    ASSERT_GE(seen.run_events.size(), 3u);
    EXPECT_EQ(seen.run_events[seen.run_events.size() - 2], RunEvent::Kind::ExitRequested);
    EXPECT_EQ(seen.run_events.back(), RunEvent::Kind::Exit);
}

TEST(ShellGtkDeathTest, SetupErrorEndsTheProcessWith101) {
    // This style runs the test binary anew for the child instead of going on from a plain fork,
    // which is unreliable once GTK and worker threads have been used in the process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Observed seen;
            auto builder = test_builder(seen);
            builder.setup([](AppHandle&) -> std::expected<void, Error> {
                return std::unexpected(Error{"operation_busy"});
            });
            run_app(std::move(builder),
                    test_config({WindowConfig{.label = "main", .url = "other.html"}}), seen);
        },
        testing::ExitedWithCode(101), "\\[shell\\] start-up failed: operation_busy");
}
