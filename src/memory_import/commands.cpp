// The two pickers of the main window. The panel belongs to the event loop; the choice arrives on
// the dialog plug-in's thread, where the memory-import file is also read, and the command's task
// waits for it on a channel.
#include <future>
#include <optional>
#include <variant>

#include "orvel/memory_import/memory_import.hpp"
#include "orvel/shell/plugins/dialog.hpp"

namespace orvel {
namespace {

namespace cd = command_dispatcher;
namespace plugins = shell::plugins;

cd::Outcome failure(std::string text) {
    return std::unexpected(cd::ErrorValue{std::move(text)});
}

cd::Outcome pick_vault(const cd::Invocation& call) {
    if (call.caller.window_label != "main")
        return failure("Fenster '" + call.caller.window_label +
                       "' darf diesen Orvel-Befehl nicht ausführen.");
    if (call.app == nullptr) return nullptr;
    auto channel = std::make_shared<std::promise<std::string>>();
    auto chosen = channel->get_future();
    plugins::pick_folder(*call.app, [channel = std::move(channel)](plugins::DialogResult result) {
        // Only a picked local folder is sent; anything else drops the channel unanswered.
        if (!result) return;
        if (auto* picked = std::get_if<plugins::Picked>(&*result))
            channel->set_value(picked->path.string());
    });
    try {
        return chosen.get();
    } catch (const std::future_error&) {
        return nullptr;  // cancelled, or closed without a value
    }
}

// What the dialog's thread sends: nothing for a cancelled panel, else a file or a code.
using ImportAnswer = std::optional<std::expected<memory_import::MemoryImportFile, std::string>>;

cd::Outcome pick_memory_import(const cd::Invocation& call) {
    if (call.caller.window_label != "main") return failure(memory_import::kForbidden);
    if (call.app == nullptr) return failure(memory_import::kReadFailed);
    auto channel = std::make_shared<std::promise<ImportAnswer>>();
    auto answer = channel->get_future();
    plugins::FileDialog dialog;
    dialog.mode = plugins::FileDialog::Mode::OpenFile;
    dialog.filter = plugins::FileFilter{"Text / Markdown", {"txt", "md"}};
    plugins::show_file_dialog(
        *call.app, std::move(dialog), [channel = std::move(channel)](plugins::DialogResult result) {
            if (!result) return;  // no answer from the chooser: the channel closes empty
            ImportAnswer sent;
            if (auto* picked = std::get_if<plugins::Picked>(&*result)) {
                sent = memory_import::read_file(picked->path);
            } else if (std::holds_alternative<plugins::NotLocalPath>(*result)) {
                sent = std::unexpected(std::string(memory_import::kReadFailed));
            }
            channel->set_value(std::move(sent));
        });
    ImportAnswer received;
    try {
        received = answer.get();
    } catch (const std::future_error&) {
        return failure(memory_import::kReadFailed);
    }
    if (!received) return nullptr;
    if (!*received) return failure(received->error());
    return (*received)->to_json();
}

}  // namespace

void wire_picker_commands(cd::Operations& operations) {
    operations.wire("orvel_pick_vault", pick_vault);
    operations.wire("orvel_pick_memory_import", pick_memory_import);
}

}  // namespace orvel
