/*
 * Handles the tray's request to record by looking up the capture runtime, the service and its
 * endpoint in turn, and reports the first obstacle through the runtime.
 */
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "orvel/app/app.hpp"
#include "orvel/presence_turn.hpp"
#include "orvel/shell/plugins/paths.hpp"

namespace orvel {
void start_ulko_from_tray(const shell::AppHandle& app) {
    auto runtime = app.state<capture::CaptureRuntime>();
    auto sidecar = app.state<SidecarState>();
    // Errors are shown through the runtime, so without one the request ends silently.
    if (!runtime) return;
    if (!sidecar) {
        runtime->report_error(
            {"sidecar_unavailable", "Der lokale Orvel-Service ist noch nicht bereit.", true});
        return;
    }
    if (auto endpoint = ulko_endpoint(*sidecar); !endpoint) {
        runtime->report_error(endpoint.error());
        return;
    }
    runtime->report_error(
        UlkoError{"capture_unavailable", "Der Aufnahme-Worker ist nicht verfügbar.", true});
}

}  // namespace orvel
