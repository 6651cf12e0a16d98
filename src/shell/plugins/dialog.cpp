/*
 * Carries requests for file and message dialogs to the backend installed for the app and brings
 * one answer back. A request looks up the backend, is posted to the event loop to be shown there,
 * and is answered from a pool thread, so callbacks do not run on the loop. The blocking form wraps
 * the same path in a promise and is refused on the loop thread. The plugin maps the page's message
 * and confirm commands onto these functions, and its script puts them behind alert and confirm. A
 * backend has to be installed first; until then each request is answered with an error.
 */
#include "orvel/shell/plugins/dialog.hpp"

#include <future>
#include <mutex>

namespace orvel::shell::plugins {

namespace {

// The installed backend, kept as managed state under its own type.
struct DialogBackendSlot {
    // Guards the pointer only; calls into the backend are made without it.
    std::mutex mutex;
    std::shared_ptr<DialogBackend> backend;
};

// Creates the slot on first use and then reads it back from the app, so the caller gets the one
// the app holds and not merely the one made here.
std::shared_ptr<DialogBackendSlot> slot(const AppHandle& app) {
    if (auto found = app.state<DialogBackendSlot>()) return found;
    app.manage(std::make_shared<DialogBackendSlot>());
    return app.state<DialogBackendSlot>();
}

// Hands out a shared copy, so a request under way keeps its backend alive even if another is
// installed meanwhile.
std::shared_ptr<DialogBackend> backend_of(const AppHandle& app) {
    auto holder = slot(app);
    std::lock_guard lock(holder->mutex);
    return holder->backend;
}

// Answers a caller exactly once, on a pool thread. Dropped without an answer (the backend lost
// it, or the loop ended before the panel was shown) it answers an error.
template <class T>
class OnceAnswer {
public:
    using Callback = std::move_only_function<void(std::expected<T, Error>)>;
    OnceAnswer(AppHandle app, Callback done) : app_(std::move(app)), done_(std::move(done)) {}
    // A moved-from move_only_function is not sure to be empty, so it is cleared by hand; otherwise
    // the old object's destructor could deliver a second answer.
    OnceAnswer(OnceAnswer&& other) noexcept : app_(other.app_), done_(std::move(other.done_)) {
        other.done_ = nullptr;
    }
    OnceAnswer& operator=(OnceAnswer&&) = delete;
    ~OnceAnswer() {
        if (done_) deliver(std::unexpected(Error{"the dialog closed without an answer"}));
    }
    void operator()(std::expected<T, Error> result) {
        if (done_) deliver(std::move(result));
    }

private:
    void deliver(std::expected<T, Error> result) {
        // The callback is taken out before the task is queued, which makes later calls and the
        // destructor find nothing to deliver.
        auto done = std::move(done_);
        done_ = nullptr;
        app_.spawn_blocking([done = std::move(done), result = std::move(result)]() mutable {
            done(std::move(result));
        });
    }
    AppHandle app_;
    Callback done_;
};

template <class T, class Show>
void show_on_loop(const AppHandle& app, typename OnceAnswer<T>::Callback done, Show show) {
    // Shared between the posted task and the callable given to the backend. When the last copy
    // goes without a call, the destructor supplies the error.
    auto answer = std::make_shared<OnceAnswer<T>>(app, std::move(done));
    auto backend = backend_of(app);
    if (!backend) {
        (*answer)(std::unexpected(Error{"no file or message dialogs are available in this shell"}));
        return;
    }
    // If the loop has ended the task is dropped, and with it the answer, which then reports it.
    (void)app.post([backend, answer, show = std::move(show)]() mutable {
        show(*backend, [answer](std::expected<T, Error> result) { (*answer)(std::move(result)); });
    });
}

template <class T, class Start>
std::expected<T, Error> wait_for(const AppHandle& app, Start start) {
    // The panel is shown by a task on this very loop, so waiting here would block the task being
    // waited for.
    if (app.is_loop_thread()) {
        return std::unexpected(Error{"a blocking dialog cannot wait on the event loop"});
    }
    // Shared because the answer arrives on another thread. set_value throws if called twice, so
    // this relies on OnceAnswer delivering once.
    auto promise = std::make_shared<std::promise<std::expected<T, Error>>>();
    auto future = promise->get_future();
    start([promise](std::expected<T, Error> result) { promise->set_value(std::move(result)); });
    try {
        return future.get();
    } catch (const std::future_error&) {  // the pool ended before the answer could be handed over
        return std::unexpected(Error{"the dialog closed without an answer"});
    }
}

// A missing key, a null, a value of another type and a payload that is no object all give nullopt;
// an empty string is a value and is returned.
std::optional<std::string> text_field(const Json& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    auto found = args.find(key);
    if (found == args.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// The options are spread after the text, so a message key in them wins: message('a', {message:
// 'b'}) sends 'b'. An undefined text is sent as an empty string, which the native side accepts.
constexpr std::string_view kPageScript = R"JS((() => {
  'use strict';
  const shell = window.__ORVEL__;
  if (window.top !== window || !shell || Object.prototype.hasOwnProperty.call(shell, 'dialog')) return;
  const text = (value) => (value === undefined ? '' : String(value));
  const message = (value, options) =>
    shell.invoke('dialog:message', { message: text(value), ...(options || {}) });
  const ask = (value, options) =>
    shell.invoke('dialog:confirm', { message: text(value), ...(options || {}) });
  Object.defineProperty(shell, 'dialog', {
    value: Object.freeze({ message, confirm: ask }),
    writable: false, configurable: false, enumerable: true,
  });
  // alert does not wait for the dialog; confirm answers a promise instead of the answer.
  window.alert = function alert(value) { message(value).catch(() => {}); };
  window.confirm = function confirm(value) { return ask(value); };
})();
)JS";

class DialogPlugin final : public Plugin {
public:
    std::string name() const override { return "dialog"; }
    std::vector<std::string> page_scripts() const override { return {std::string(kPageScript)}; }

    bool handle(std::string_view command, Invocation& invocation) override {
        const bool ask = command == "confirm";
        if (!ask && command != "message") return false;
        auto message = text_field(invocation.payload.json, "message");
        if (!message) {
            invocation.responder.reject(Json("invalid args `message` for command " +
                                             invocation.command + ": expected a string"));
            return true;
        }
        // Only an absent or non-string title falls back to the product name; an empty one is kept.
        MessageDialog dialog{.title = text_field(invocation.payload.json, "title")
                                          .value_or(invocation.app.product_name()),
                             .message = std::move(*message)};
        // Other values of kind are not an error and leave the default of MessageDialog in place.
        if (auto kind = text_field(invocation.payload.json, "kind")) {
            if (*kind == "warning") dialog.kind = MessageDialog::Kind::Warning;
            if (*kind == "error") dialog.kind = MessageDialog::Kind::Error;
        }
        // Takes the responder over, so all rejections that need it come before this point. A
        // message resolves to null whichever way it was closed; only confirm passes the bool on.
        auto answer = [responder = std::move(invocation.responder),
                       ask](std::expected<bool, Error> result) mutable {
            if (!result) {
                responder.reject(Json(result.error().message));
            } else {
                responder.resolve(ask ? Json(*result) : Json(nullptr));
            }
        };
        if (ask) {
            confirm(invocation.app, std::move(dialog), std::move(answer));
        } else {
            show_message(invocation.app, std::move(dialog), std::move(answer));
        }
        return true;
    }
};

}  // namespace

// Replaces an earlier backend for later requests; a null one makes them answer that no dialogs are
// available.
void install_dialog_backend(const AppHandle& app, std::shared_ptr<DialogBackend> backend) {
    auto holder = slot(app);
    std::lock_guard lock(holder->mutex);
    holder->backend = std::move(backend);
}

void show_file_dialog(const AppHandle& app, FileDialog dialog, DialogCallback done) {
    show_on_loop<DialogChoice>(
        app, std::move(done),
        [dialog = std::move(dialog)](DialogBackend& backend, auto answer) mutable {
            backend.show_file_dialog(dialog, std::move(answer));
        });
}

// Capturing by reference is fine here because wait_for calls the lambda before it returns, and the
// dialog is moved on inside that call.
DialogResult show_file_dialog_blocking(const AppHandle& app, FileDialog dialog) {
    return wait_for<DialogChoice>(
        app, [&](auto answer) { show_file_dialog(app, std::move(dialog), std::move(answer)); });
}

void show_message(const AppHandle& app, MessageDialog dialog,
                  std::move_only_function<void(std::expected<bool, Error>)> done) {
    show_on_loop<bool>(app, std::move(done),
                       [dialog = std::move(dialog)](DialogBackend& backend, auto answer) mutable {
                           backend.show_message(dialog, std::move(answer), false);
                       });
}

// Differs from show_message only in the last flag, which asks the backend for a yes or no
// question.
void confirm(const AppHandle& app, MessageDialog dialog,
             std::move_only_function<void(std::expected<bool, Error>)> done) {
    show_on_loop<bool>(app, std::move(done),
                       [dialog = std::move(dialog)](DialogBackend& backend, auto answer) mutable {
                           backend.show_message(dialog, std::move(answer), true);
                       });
}

std::unique_ptr<Plugin> dialog_plugin() {
    return std::make_unique<DialogPlugin>();
}

}  // namespace orvel::shell::plugins
