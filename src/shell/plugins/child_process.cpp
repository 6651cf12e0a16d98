/*
 * Starts programs that lie in the same folder as the running executable and gathers what they
 * print, for native callers and, through the execute command, for the page. A name is checked and
 * turned into a path first, then arguments and environment are added, and the finished command is
 * either spawned as a running child or run to its end with its output collected. The plugin checks
 * the page's JSON on the calling thread and leaves the run itself to a blocking task, which
 * answers the page.
 */
#include "orvel/shell/plugins/child_process.hpp"

#include <cstring>

#include "orvel/common/try.hpp"

namespace orvel::shell::plugins {

namespace {

Error shell_error(std::string_view what, const process::Error& error) {
    return Error{std::string(what) + ": " + error.message};
}

// Newlines go between lines only: {"a", "b"} gives "a\nb", with none after the last, and an empty
// list gives "".
std::string join_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) text += '\n';
        text += lines[i];
    }
    return text;
}

// Installs once, in the top frame only. Each argument goes through String, so numbers from the
// page pass the native check for strings, and missing args become an empty list.
constexpr std::string_view kPageScript = R"JS((() => {
  'use strict';
  const shell = window.__ORVEL__;
  if (window.top !== window || !shell || Object.prototype.hasOwnProperty.call(shell, 'process')) return;
  Object.defineProperty(shell, 'process', {
    value: Object.freeze({
      execute: (program, args) => shell.invoke('process:execute', { program: String(program), args: (args || []).map(String) }),
    }),
    writable: false, configurable: false, enumerable: true,
  });
})();
)JS";

class ChildProcessPlugin final : public Plugin {
public:
    std::string name() const override { return "process"; }
    std::vector<std::string> page_scripts() const override { return {std::string(kPageScript)}; }

    // False means the command is not one of this plugin's and was left unanswered; true means the
    // responder has answered or now belongs to the task that will.
    bool handle(std::string_view command, Invocation& invocation) override {
        if (command != "execute") return false;
        const Json& args = invocation.payload.json;
        // The default iterator only fills the non-object case; the is_object test below comes
        // first so that it is never compared or dereferenced.
        auto program = args.is_object() ? args.find("program") : Json::const_iterator{};
        if (!args.is_object() || program == args.end() || !program->is_string()) {
            invocation.responder.reject(Json("invalid args `program` for command " +
                                             invocation.command + ": expected a string"));
            return true;
        }
        std::vector<std::string> argv;
        if (auto list = args.find("args"); list != args.end() && !list->is_null()) {
            // The array test is needed as well: an object such as {"a": "b"} would also iterate as
            // strings.
            if (!list->is_array() ||
                !std::ranges::all_of(*list, [](const Json& v) { return v.is_string(); })) {
                invocation.responder.reject(Json("invalid args `args` for command " +
                                                 invocation.command +
                                                 ": expected a list of strings"));
                return true;
            }
            for (const auto& value : *list) argv.push_back(value.get<std::string>());
        }
        auto command_line = sidecar_command(program->get<std::string>(), std::move(argv));
        if (!command_line) {
            invocation.responder.reject(Json(command_line.error().message));
            return true;
        }
        // The run lasts as long as the program does, so it leaves the calling thread. The
        // responder moves along and must not be used here afterwards.
        invocation.app.spawn_blocking([command_line = std::move(*command_line),
                                       responder = std::move(invocation.responder)]() mutable {
            auto done = collect_output(command_line);
            if (!done) {
                responder.reject(Json(done.error().message));
                return;
            }
            // By default dump throws on invalid UTF-8, so the result is dumped with replacement
            // and parsed back into JSON.
            const auto replace = Json::error_handler_t::replace;
            // Bytes that are not UTF-8 become U+FFFD on the way to the page.
            responder.resolve(Json::parse(Json{
                {"code", done->status.code ? Json(*done->status.code) : Json(nullptr)},
                {"signal", done->status.signal ? Json(*done->status.signal) : Json(nullptr)},
                {"stdout", done->stdout_text},
                {"stderr", done->stderr_text}}.dump(-1, ' ', false, replace)));
        });
        return true;
    }
};

}  // namespace

// A NUL is refused too, since a system call would cut "a\0b" down to "a". For an executable
// /opt/app/main the name "tool" gives /opt/app/tool; whether that file exists is not checked here.
std::expected<std::filesystem::path, Error> program_beside_executable(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        return std::unexpected(Error{"program name `" + std::string(name) +
                                     "` must be a plain file name, without a path separator"});
    }
    std::error_code ec;
    // The link names the running binary itself, whatever the working directory or argv[0] says.
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(Error{"the program's own folder is unknown: " + ec.message()});
    return self.parent_path() / std::string(name);
}

std::expected<process::Command, Error> sidecar_command(
    std::string_view name, std::vector<std::string> args,
    std::optional<std::vector<std::string>> environment) {
    auto program = ORVEL_TRY(program_beside_executable(name));
    process::Command command;
    command.program = std::move(program);
    command.args = std::move(args);
    // A given environment replaces the inherited one instead of adding to it, so an empty list
    // means no variables at all.
    command.environment = environment ? std::move(*environment) : process::current_environment();
    return command;
}

std::expected<Child, Error> spawn_program(const process::Command& command, EventSink sink) {
    auto child = process::spawn(command, std::move(sink));
    if (!child)
        return std::unexpected(
            shell_error("cannot start " + command.program.string(), child.error()));
    return std::move(*child);
}

std::expected<Output, Error> collect_output(const process::Command& command,
                                            std::size_t max_output_bytes) {
    auto done = process::run(command, max_output_bytes);
    if (!done)
        return std::unexpected(shell_error("cannot run " + command.program.string(), done.error()));
    return Output{done->status, join_lines(done->stdout_lines), join_lines(done->stderr_lines),
                  done->truncated};
}

std::unique_ptr<Plugin> child_process_plugin() {
    return std::make_unique<ChildProcessPlugin>();
}

}  // namespace orvel::shell::plugins
