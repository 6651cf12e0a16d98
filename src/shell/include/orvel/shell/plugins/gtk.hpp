#pragma once
// The GTK parts of the plug-ins: GtkFileChooserNative panels, GTK message dialogs and the
// AppIndicator tray. Module orvel::shell_plugins_gtk, built with the GUI.
#include <memory>
#include <string>

#include "orvel/shell/plugins/dialog.hpp"
#include "orvel/shell/plugins/tray.hpp"

namespace orvel::shell::plugins::gtk {

// Installs both below for the application: call once after gtk::App::build, before run.
void install(const AppHandle& app);

// Panels and dialogs stay above the main window while it is shown.
std::shared_ptr<DialogBackend> dialog_backend(const AppHandle& app);
// The icon is written as a PNG into a private folder under the runtime folder, named after the
// identifier, because the indicator takes icons by file.
std::shared_ptr<TrayHost> tray_host(std::string identifier);

}  // namespace orvel::shell::plugins::gtk
