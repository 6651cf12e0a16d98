#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "orvel/app/app.hpp"
#include "orvel/presence_turn.hpp"
#include "orvel/shell/plugins/paths.hpp"

namespace orvel {
}  // namespace orvel
