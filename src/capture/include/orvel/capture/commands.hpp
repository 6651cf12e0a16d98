#pragma once
// The eight Ulko commands of the main window.
#include "orvel/command_dispatcher/command_dispatcher.hpp"

namespace orvel::capture {

void wire_commands(command_dispatcher::Operations& operations);

}  // namespace orvel::capture
