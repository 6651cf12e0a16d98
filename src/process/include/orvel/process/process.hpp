#pragma once
// Child processes for the whole application: find a program beside our executable, spawn it with
// arguments and an explicit environment, stream or collect its output line by line, signal and
// wait through a pidfd. Every child dies with the application (parent-death signal), and the end
// of every child is always reported, also when a grandchild keeps its pipes open.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orvel::process {

// A failed system call: the errno and the system's description of it.
struct Error {
    int code = 0;
    std::string message;
};

// Path of the program `name` in the directory of the running executable. Refuses an empty name,
// "." and "..", and any name with a path separator; answers an error when no regular file is there.
std::expected<std::filesystem::path, Error> find_beside_executable(std::string_view name);

// The environment of this process as "NAME=value" entries, in their order.
std::vector<std::string> current_environment();

struct Command {
    std::filesystem::path program;         // run as given, never looked up in PATH
    std::vector<std::string> args;         // without the program name
    std::vector<std::string> environment;  // the child's complete environment, "NAME=value"
    std::optional<std::filesystem::path> working_directory;  // none: ours
    bool pipe_stdin = true;                                  // false: the child reads /dev/null
};

enum class Stream { Stdout, Stderr };

// One line of output, without its line feed and without a carriage return before it. Lines
// longer than kMaxLineBytes arrive in pieces of that size; a last line without a line feed
// arrives when the stream ends.
struct Line {
    Stream stream;
    std::string bytes;  // raw bytes, not necessarily UTF-8
};
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

// The reading facility failed on one stream; reading of the other stream and waiting go on.
struct ReadError {
    std::string message;
};

// How the child ended. When the child was reaped by someone else, neither is known.
struct ExitStatus {
    std::optional<int> code;    // exited normally with this status
    std::optional<int> signal;  // killed by this signal
    bool success() const { return code == 0; }
};

// Always the last event of a child.
struct Terminated {
    ExitStatus status;
};

using Event = std::variant<Line, ReadError, Terminated>;

// Receives a child's events in order on the child's own reader thread; Terminated comes last and
// exactly once. The sink must not block for long: the child's pipes are not read meanwhile.
using EventSink = std::function<void(Event)>;

// The handle of a running child. It can signal the process through its pidfd and owns the write
// end of the child's standard input, which closes when the handle is released. Releasing the
// handle neither kills nor waits for the process; its events keep flowing to the sink.
class Child {
public:
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    ~Child();

    std::uint32_t pid() const { return pid_; }
    // Sends `signal` through the pidfd; a process that has ended (even if its pid was reused)
    // answers ESRCH and is never hit.
    std::expected<void, Error> send_signal(int signal) const;
    std::expected<void, Error> kill() const;  // SIGKILL, without waiting
    // Writes all of `bytes` to the child's standard input.
    std::expected<void, Error> write_stdin(std::string_view bytes);
    void close_stdin();

private:
    friend std::expected<Child, Error> spawn(const Command&, EventSink);
    Child(std::uint32_t pid, int pidfd, int stdin_fd)
        : pid_(pid), pidfd_(pidfd), stdin_fd_(stdin_fd) {}
    std::uint32_t pid_ = 0;
    int pidfd_ = -1;
    int stdin_fd_ = -1;
};

// Starts the child. Its output and its end are delivered to `sink`. Errors: the system's, or the
// errno of a failed exec (for example ENOENT or EACCES) with its description.
std::expected<Child, Error> spawn(const Command& command, EventSink sink);

// A sink that queues events for a consumer that pulls them.
class EventQueue {
public:
    EventSink sink();
    // The next event; nullopt once Terminated has been taken (or on time-out for next_for).
    std::optional<Event> next();
    std::optional<Event> next_for(std::chrono::milliseconds timeout);
    // Drops events until the end and answers how the child ended (nullopt if already taken).
    std::optional<ExitStatus> wait_for_exit();

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<Event> events;
        bool finished = false;  // Terminated was queued
        bool taken_last = false;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// Spawns and waits, collecting the lines of both streams. Output beyond `max_output_bytes` in
// total is dropped and marked truncated; the child still runs to its end.
struct Output {
    ExitStatus status;
    std::vector<std::string> stdout_lines;
    std::vector<std::string> stderr_lines;
    bool truncated = false;
};
std::expected<Output, Error> run(const Command& command, std::size_t max_output_bytes = 16 << 20);

}  // namespace orvel::process
