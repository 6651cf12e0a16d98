// File panels through GtkFileChooserNative (the desktop portal where there is one) and message
// dialogs through GtkMessageDialog. Everything here runs on the loop.
#include <gtk/gtk.h>

#include <cctype>

#include "orvel/shell/gtk.hpp"
#include "orvel/shell/plugins/gtk.hpp"

namespace orvel::shell::plugins::gtk {

namespace {

// "md" -> "*.[mM][dD]": GTK 3 matches patterns case-sensitively.
std::string any_case_pattern(std::string_view extension) {
    std::string pattern = "*.";
    for (char c : extension) {
        // isalpha is undefined for negative values, which the bytes of non-ASCII names have where
        // char is signed.
        const auto u = static_cast<unsigned char>(c);
        if (std::isalpha(u)) {
            pattern += '[';
            pattern += static_cast<char>(std::tolower(u));
            pattern += static_cast<char>(std::toupper(u));
            pattern += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']') {
            // In brackets a wildcard stands for itself: "a*" becomes "*.[aA][*]", which matches a
            // real asterisk and not any ending.
            pattern += '[';
            pattern += c;
            pattern += ']';
        } else {
            pattern += c;
        }
    }
    return pattern;
}

// Carries the callback through the untyped data pointer of the signal. The connected handler owns
// it and deletes it.
struct PendingChooser {
    DialogCallback done;
};

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<PendingChooser> pending(static_cast<PendingChooser*>(data));
    // Stays Cancelled for every response other than accept, and also when accept comes without a
    // file.
    DialogChoice choice = Cancelled{};
    if (response == GTK_RESPONSE_ACCEPT) {
        GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
        if (file) {
            // A file on a remote or virtual location may have no local path, in which case the URI
            // is reported instead. Both strings belong to the caller, so they are copied into the
            // choice before g_free.
            if (gchar* path = g_file_get_path(file)) {
                choice = Picked{std::filesystem::path(path)};
                g_free(path);
            } else {
                gchar* uri = g_file_get_uri(file);
                choice = NotLocalPath{uri ? uri : ""};
                g_free(uri);
            }
            g_object_unref(file);
        }
    }
    g_object_unref(dialog);  // the signal emission holds its own reference meanwhile
    pending->done(std::move(choice));
}

struct PendingMessage {
    std::move_only_function<void(std::expected<bool, Error>)> done;
};

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<PendingMessage> pending(static_cast<PendingMessage*>(data));
    // The dialog goes first, so it is already gone when the callback runs. The answer depends on
    // the response alone.
    gtk_widget_destroy(GTK_WIDGET(dialog));
    // Yes ends a question and OK a plain message with true; No, or closing the window, gives
    // false.
    pending->done(response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK);
}

class GtkDialogBackend final : public DialogBackend {
public:
    // The reference is weak so that a backend stored in the app's state does not keep the core
    // alive.
    explicit GtkDialogBackend(std::weak_ptr<Core> core) : core_(std::move(core)) {}

    // Returns as soon as the chooser is shown. The reference from its creation is kept on purpose:
    // the response handler drops it, and nothing else keeps the native dialog alive until then.
    void show_file_dialog(const FileDialog& dialog, DialogCallback done) override {
        GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
        if (dialog.mode == FileDialog::Mode::PickFolder)
            action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
        if (dialog.mode == FileDialog::Mode::SaveFile) action = GTK_FILE_CHOOSER_ACTION_SAVE;
        // Null labels let GTK choose the button texts for the action.
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
            dialog.title ? dialog.title->c_str() : nullptr, parent(), action, nullptr, nullptr);
        if (!chooser) {
            done(std::unexpected(Error{"the file chooser could not be created"}));
            return;
        }
        auto* as_chooser = GTK_FILE_CHOOSER(chooser);
        gtk_file_chooser_set_select_multiple(as_chooser, FALSE);
        if (dialog.start_folder)
            gtk_file_chooser_set_current_folder(as_chooser, dialog.start_folder->c_str());
        if (dialog.filter) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, dialog.filter->name.c_str());
            for (const auto& extension : dialog.filter->extensions) {
                gtk_file_filter_add_pattern(filter, any_case_pattern(extension).c_str());
            }
            // The chooser takes over the new filter's floating reference, so there is nothing to
            // unref here.
            gtk_file_chooser_add_filter(as_chooser, filter);
        }
        if (dialog.mode == FileDialog::Mode::SaveFile) {
            // The user is asked about replacing an existing file inside the panel, before the
            // accept response arrives.
            gtk_file_chooser_set_do_overwrite_confirmation(as_chooser, TRUE);
            if (!dialog.proposed_name.empty())
                gtk_file_chooser_set_current_name(as_chooser, dialog.proposed_name.c_str());
        }
        // Ownership leaves the unique_ptr only at the connect call, and on_chooser_response takes
        // it back.
        auto pending = std::make_unique<PendingChooser>(PendingChooser{std::move(done)});
        g_signal_connect(chooser, "response", G_CALLBACK(on_chooser_response), pending.release());
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    }

    void show_message(const MessageDialog& dialog,
                      std::move_only_function<void(std::expected<bool, Error>)> done,
                      bool ask_confirmation) override {
        GtkMessageType type = GTK_MESSAGE_INFO;
        if (dialog.kind == MessageDialog::Kind::Warning) type = GTK_MESSAGE_WARNING;
        if (dialog.kind == MessageDialog::Kind::Error) type = GTK_MESSAGE_ERROR;
        // Comes after the kind is applied, so a confirmation looks like a question even when a
        // warning or an error was asked for.
        if (ask_confirmation) type = GTK_MESSAGE_QUESTION;
        // The text is passed as an argument to "%s", so a message such as "100%s done" is shown as
        // it is and not read as a format.
        GtkWidget* widget = gtk_message_dialog_new(
            nullptr, GTK_DIALOG_MODAL, type, ask_confirmation ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK,
            "%s", dialog.message.c_str());
        if (!widget) {
            done(std::unexpected(Error{"the message dialog could not be created"}));
            return;
        }
        gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
        auto pending = std::make_unique<PendingMessage>(PendingMessage{std::move(done)});
        g_signal_connect(widget, "response", G_CALLBACK(on_message_response), pending.release());
        gtk_widget_show(widget);
    }

private:
    // The main window while it is shown; on the loop.
    GtkWindow* parent() const {
        // Null stands for no parent, which the chooser accepts: the core may be gone, or the main
        // window missing or hidden.
        auto core = core_.lock();
        if (!core) return nullptr;
        auto* window =
            static_cast<GtkWidget*>(orvel::shell::gtk::native_window(AppHandle(core), "main"));
        return window && gtk_widget_get_visible(window) ? GTK_WINDOW(window) : nullptr;
    }

    std::weak_ptr<Core> core_;
};

}  // namespace

std::shared_ptr<DialogBackend> dialog_backend(const AppHandle& app) {
    return std::make_shared<GtkDialogBackend>(app.core());
}

// Puts the dialog backend and the tray host in place for this app; the tray host uses the app's
// identifier for its names and its icon folder.
void install(const AppHandle& app) {
    install_dialog_backend(app, dialog_backend(app));
    install_tray_host(app, tray_host(app.identifier()));
}

}  // namespace orvel::shell::plugins::gtk
