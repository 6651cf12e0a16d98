/*
 * Asks for the account password in a modal GTK dialog and keeps the windows responsive while the
 * answer is checked. A caller on the thread that runs the default main loop opens the dialog
 * directly; another thread passes a Handoff to that loop and sleeps until the answer is in it.
 * Once the prompt is closed, spin_loop_until turns the loop until a flag is set, and wake_loop
 * ends an iteration that is blocked waiting for events.
 */
#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "prompt.hpp"

namespace orvel::app_lock::platform {
namespace {

bool on_loop_thread() {
    return g_main_context_is_owner(g_main_context_default()) != FALSE;
}

// The prompt's own words, in the interface language.
struct Words {
    const char* cancel;
    const char* confirm;
    const char* password;  // "%s": the account's name
};

// The password text serves as a printf format with one string argument, so a new language needs
// exactly one %s there. Underscores mark the mnemonic letters. Anything but "de" gets English.
Words words_for(std::string_view locale) {
    if (locale == "de") return {"_Abbrechen", "_Bestätigen", "_Passwort des Benutzerkontos „%s“:"};
    return {"_Cancel", "_Confirm", "_Password of the user account “%s”:"};
}

std::string account_name() {
    auto user = current_user();
    return user ? *user : std::string();
}

// Runs on the loop: the dialog turns a nested loop, so the other windows keep drawing and
// answering while the owner types.
std::optional<Secret> ask_on_loop(const std::string& reason, std::string_view locale) {
    const Words words = words_for(locale);
    GtkWidget* dialog = gtk_dialog_new_with_buttons(
        reason.c_str(), nullptr,
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        words.cancel, GTK_RESPONSE_CANCEL, words.confirm, GTK_RESPONSE_OK, nullptr);
    gtk_window_set_role(GTK_WINDOW(dialog), "app-lock-prompt");
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    gtk_container_set_border_width(GTK_CONTAINER(area), 12);
    gtk_box_set_spacing(GTK_BOX(area), 8);
    GtkWidget* label = gtk_label_new(reason.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    // What is asked for: the password of the account the program runs as.
    gchar* asked = g_strdup_printf(words.password, account_name().c_str());
    GtkWidget* asking = gtk_label_new_with_mnemonic(asked);
    g_free(asked);
    gtk_label_set_xalign(GTK_LABEL(asking), 0);
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
    gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_PASSWORD);
    // Enter in the entry triggers the default response, set to OK above, and so confirms the
    // dialog.
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_label_set_mnemonic_widget(GTK_LABEL(asking), entry);
    gtk_box_pack_start(GTK_BOX(area), label, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(area), asking, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(area), entry, FALSE, FALSE, 0);
    gtk_widget_show_all(dialog);
    gtk_widget_grab_focus(entry);
    // Closing the window gives a response other than OK and therefore no answer. Confirming an
    // empty entry does give an answer, an empty password, which goes on to the check.
    const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    std::optional<Secret> answer;
    if (response == GTK_RESPONSE_OK)
        answer.emplace(std::string(gtk_entry_get_text(GTK_ENTRY(entry))));
    // The entry buffer overwrites deleted text.
    gtk_entry_buffer_delete_text(gtk_entry_get_buffer(GTK_ENTRY(entry)), 0, -1);
    gtk_widget_destroy(dialog);
    return answer;
}

// Lives on the asking thread's stack. It stays valid for the loop's callback because
// show_password_prompt does not return until done is set.
struct Handoff {
    std::string reason;
    std::string locale;
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::optional<Secret> answer;
};

gboolean ask_from_other_thread(gpointer data) {
    auto* handoff = static_cast<Handoff*>(data);
    auto answer = ask_on_loop(handoff->reason, handoff->locale);
    // Taken only after the dialog has closed. Notifying under the mutex keeps the waiter from
    // returning and destroying the Handoff while notify_all is still running.
    std::lock_guard held(handoff->mutex);
    // Secret has no assignment operator, so the value is moved in through emplace.
    if (answer) handoff->answer.emplace(std::move(*answer));
    handoff->done = true;
    handoff->done_cv.notify_all();
    return G_SOURCE_REMOVE;
}

}  // namespace

bool prompt_available() {
    return gdk_display_get_default() != nullptr;
}

std::optional<Secret> show_password_prompt(const std::string& reason, std::string_view locale) {
    if (!prompt_available()) return std::nullopt;
    if (on_loop_thread()) return ask_on_loop(reason, locale);
    // A task thread (restore) asks: the dialog belongs on the loop.
    Handoff handoff;
    handoff.reason = reason;
    handoff.locale = std::string(locale);
    // GLib may run the callback inside this call if no other thread owns the context. The wait
    // below then finds done already set and returns at once.
    g_main_context_invoke(g_main_context_default(), ask_from_other_thread, &handoff);
    std::unique_lock held(handoff.mutex);
    handoff.done_cv.wait(held, [&] { return handoff.done; });
    // The move is required: answer is a member, and Secret cannot be copied.
    return std::move(handoff.answer);
}

void spin_loop_until(const std::atomic<bool>& finished) {
    const bool own = on_loop_thread();
    while (!finished.load()) {
        if (own) {
            // Blocks until an event arrives. A wakeup sent between the flag test and this call is
            // not lost, because GLib remembers it and the iteration returns.
            g_main_context_iteration(nullptr, TRUE);
        } else {
            // Another thread must not turn the loop, so it polls the flag.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

void wake_loop() {
    g_main_context_wakeup(g_main_context_default());
}

}  // namespace orvel::app_lock::platform
