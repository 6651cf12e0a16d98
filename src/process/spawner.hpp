#pragma once
// The one thread that creates every child. The parent-death signal fires when the thread that
// created a child ends, not when the process ends, so children must never come from pool threads
// that may be retired; this thread lives as long as the process.
#include <functional>

namespace orvel::process::detail {

// Runs `job` on the spawner thread and returns once it has run.
void run_on_spawner(const std::function<void()>& job);

}  // namespace orvel::process::detail
