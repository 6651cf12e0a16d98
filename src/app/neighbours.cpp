#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "orvel/app/app.hpp"
#include "orvel/presence_turn.hpp"
#include "orvel/shell/plugins/paths.hpp"

namespace orvel {
namespace app_lock::platform {

bool is_supported() {
    return false;
}

std::expected<AppLockSettings, std::string> load_settings() {
    return std::unexpected("app_lock_storage_unavailable");
}

}  // namespace app_lock::platform

}  // namespace orvel
