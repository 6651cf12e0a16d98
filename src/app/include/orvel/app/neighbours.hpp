#pragma once
// The entry points that the start-up, the tray and the hooks call and that no module owns yet.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "orvel/app_lock.hpp"
#include "orvel/backup_runtime/backup_runtime.hpp"
#include "orvel/capture/capture.hpp"
#include "orvel/companion_import.hpp"
#include "orvel/desktop_companion.hpp"
#include "orvel/shell/shell.hpp"
#include "orvel/sidecar/sidecar.hpp"


namespace orvel {

// Reports "sidecar_unavailable" without a ready service, else "capture_unavailable".
void start_ulko_from_tray(const shell::AppHandle& app);

}  // namespace orvel
