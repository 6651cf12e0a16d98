#pragma once
// The child-process plug-in: the application's programs shipped beside its executable, started
// through orvel::process (spawned from one long-lived thread, parent-death signal, pidfd signals,
// the end of every child reported). This header adds the shell's view: names resolved beside the
// executable, errors as shell errors, output collected as text, and the page command "execute".
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/process/process.hpp"
#include "orvel/shell/shell.hpp"

namespace orvel::shell::plugins {

using process::Child;       // kill()/send_signal() through the pidfd, write_stdin(), pid()
using process::Event;       // Line, ReadError or Terminated (always last)
using process::EventQueue;  // pulls events in order
using process::EventSink;
using process::ExitStatus;

// The path of the program `name` in the folder of the running executable. Refuses an empty name,
// "." and "..", and a name with a path separator. The file itself is not looked at here: a missing
// program fails when it is started.
std::expected<std::filesystem::path, Error> program_beside_executable(std::string_view name);

// A command for `name` beside the executable. `environment`: the child's complete environment
// ("NAME=value"); none inherits ours.
std::expected<process::Command, Error> sidecar_command(
    std::string_view name, std::vector<std::string> args,
    std::optional<std::vector<std::string>> environment = std::nullopt);

// Starts the child; its lines and its end go to `sink` on the child's reader thread.
std::expected<Child, Error> spawn_program(const process::Command& command, EventSink sink);

// Runs to completion and collects both streams whole (lines joined with "\n"). Output beyond
// `max_output_bytes` is dropped and marked truncated.
struct Output {
    ExitStatus status;
    std::string stdout_text;
    std::string stderr_text;
    bool truncated = false;
};
std::expected<Output, Error> collect_output(const process::Command& command,
                                            std::size_t max_output_bytes = 16 << 20);

// Plug-in "process". Page command "execute" {program, args}: runs a program beside the executable
// on the blocking pool and answers {code, signal, stdout, stderr}. Page script: __ORVEL__.process.
std::unique_ptr<Plugin> child_process_plugin();

}  // namespace orvel::shell::plugins
