#pragma once
// The dialog plug-in: folder, open and save panels and message and confirmation dialogs for
// native callers. A panel is shown on the event loop; its answer is delivered off the loop, on a
// pool thread, or waited for by the blocking variants from the blocking pool. Pages get no dialog
// commands (the access table grants none); the plug-in's page script routes window.alert and
// window.confirm to "dialog:message" and "dialog:confirm", so there they are refused.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvel/shell/shell.hpp"

namespace orvel::shell::plugins {

struct FileFilter {
    std::string name;                     // "Text / Markdown"
    std::vector<std::string> extensions;  // without the dot: {"txt", "md"}; matched ignoring case
};

struct FileDialog {
    enum class Mode { PickFolder, OpenFile, SaveFile };
    Mode mode = Mode::OpenFile;
    std::optional<std::string> title;
    std::optional<std::filesystem::path> start_folder;
    std::optional<FileFilter> filter;
    std::string proposed_name;  // SaveFile
};

struct Picked {
    std::filesystem::path path;  // absolute
};
struct Cancelled {};
struct NotLocalPath {
    std::string uri;  // the chooser answered an entry with no local path
};
using DialogChoice = std::variant<Picked, Cancelled, NotLocalPath>;
// An error means no answer: the chooser failed, or the loop ended before it answered.
using DialogResult = std::expected<DialogChoice, Error>;
using DialogCallback = std::move_only_function<void(DialogResult)>;

struct MessageDialog {
    enum class Kind { Info, Warning, Error };
    std::string title;
    std::string message;
    Kind kind = Kind::Info;
};

// What shows the panels: GTK's native file chooser in the application (installed by
// plugins::gtk::install), a fake in tests (installed with install_dialog_backend).
class DialogBackend {
public:
    virtual ~DialogBackend() = default;
    // On the loop. Each answers exactly once, on the loop or any thread; an answer callback that is
    // dropped unanswered reports an error to the caller.
    virtual void show_file_dialog(const FileDialog& dialog, DialogCallback done) = 0;
    virtual void show_message(const MessageDialog& dialog,
                              std::move_only_function<void(std::expected<bool, Error>)> done,
                              bool ask_confirmation) = 0;
};
void install_dialog_backend(const AppHandle& app, std::shared_ptr<DialogBackend> backend);

// From any thread. `done` runs on a pool thread, never on the loop.
void show_file_dialog(const AppHandle& app, FileDialog dialog, DialogCallback done);
inline void pick_folder(const AppHandle& app, DialogCallback done) {
    show_file_dialog(app, {.mode = FileDialog::Mode::PickFolder}, std::move(done));
}
// Blocking variants for the blocking pool; refused on the loop thread, which they would stall.
DialogResult show_file_dialog_blocking(const AppHandle& app, FileDialog dialog);

// Message (answers true when closed) and confirmation (true for yes) dialogs, likewise.
void show_message(const AppHandle& app, MessageDialog dialog,
                  std::move_only_function<void(std::expected<bool, Error>)> done);
void confirm(const AppHandle& app, MessageDialog dialog,
             std::move_only_function<void(std::expected<bool, Error>)> done);

// Plug-in "dialog". Page commands, should a capability grant them: "message" {message, title?,
// kind?} and "confirm" {message, title?} -> bool. Page script: __ORVEL__.dialog and the
// window.alert / window.confirm replacement.
std::unique_ptr<Plugin> dialog_plugin();

}  // namespace orvel::shell::plugins
