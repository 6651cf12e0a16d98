/*
 * Starts child processes with raw clone calls and follows each through a pidfd until it ends.
 * spawn builds the pipes and a ChildPlan, has the child cloned on the spawner, then reads a
 * close-on-exec error pipe to learn whether the exec worked. From there a detached thread running
 * pump owns the output pipes and one pidfd and turns the bytes into events for the sink, while the
 * returned Child owns a second pidfd and the input pipe, so either may go first. EventQueue makes
 * the events available to pull, and run builds on it.
 */
#include "orvel/process/process.hpp"

#include <fcntl.h>
#include <linux/sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "orvel/common/try.hpp"
#include "orvel/platform/fd.hpp"
#include "spawner.hpp"

extern char** environ;

namespace orvel::process {
namespace {

constexpr int kPidfdIdType = 3;  // P_PIDFD, not yet named by this libc's headers

Error system_error(int code) {
    return Error{code, std::system_category().message(code)};
}

Error last_error() {
    return system_error(errno);
}

int pidfd_signal(int pidfd, int signal, siginfo_t* info, unsigned flags) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, info, flags));
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

using Fd = orvel::platform::UniqueFd;

struct Pipe {
    Fd read;
    Fd write;
};

// Keeps the descriptor away from 0, 1 and 2 so that wiring the child's standard streams can never
// overwrite another of its descriptors.
std::expected<Fd, Error> above_stdio(Fd fd) {
    // With our own stdin closed, for instance, pipe2 may hand out 0, which is then duplicated to 3
    // or higher. Otherwise dup3 in child_main could replace a pipe end it still has to wire, or
    // fail with EINVAL on equal descriptors.
    if (fd.get() > 2) return fd;
    int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return std::unexpected(last_error());
    return Fd(moved);
}

std::expected<Pipe, Error> make_pipe() {
    std::array<int, 2> ends{};
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) return std::unexpected(last_error());
    Fd read(ends[0]);
    Fd write(ends[1]);
    auto r = ORVEL_TRY(above_stdio(std::move(read)));
    auto w = ORVEL_TRY(above_stdio(std::move(write)));
    return Pipe{std::move(r), std::move(w)};
}

// Everything the child needs, prepared before the clone: after it only raw system calls run.
struct ChildPlan {
    // The pointers lead into strings and vectors owned by spawn, which must stay unchanged until
    // the clone; the child then reads its own copy of that memory.
    const char* program = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* working_directory = nullptr;
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
    int error_fd = -1;  // close-on-exec; receives the errno when exec fails
    pid_t parent = 0;
};

[[noreturn]] void child_fail(const ChildPlan& plan) {
    // errno is copied before the write, which could change it. The parent takes any bytes on this
    // pipe as a failed start and returns that errno; the exit status 127 is reaped but not
    // reported.
    int code = errno;
    ::syscall(SYS_write, plan.error_fd, &code, sizeof code);
    ::syscall(SYS_exit_group, 127);
    __builtin_unreachable();
}

// Runs in the new process. Only raw system calls: the parent is multi-threaded, and library
// functions (or sanitizer interceptors) may need locks that another thread held at the clone.
[[noreturn]] void child_main(const ChildPlan& plan) {
    if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) child_fail(plan);
    // The parent may have died before the death signal was armed.
    if (::syscall(SYS_getppid) != plan.parent) ::syscall(SYS_exit_group, 127);

    const std::array<int, 3> wiring{plan.stdin_fd, plan.stdout_fd, plan.stderr_fd};
    for (int target = 0; target < 3; ++target) {
        // With flags 0 the copies at 0, 1 and 2 are not close-on-exec, so they survive the exec
        // while the originals do not.
        if (::syscall(SYS_dup3, wiring[target], target, 0) < 0) child_fail(plan);
    }
    // Default dispositions and an empty mask: the child must not inherit what we block or ignore.
    struct KernelSigaction {
        void* handler;
        unsigned long flags;
        void* restorer;
        unsigned long mask;
    } action{};
    // An exec resets caught signals but keeps ignored ones and the mask, so both are cleared by
    // hand. The zeroed action means SIG_DFL; the kernel refuses changes to SIGKILL and SIGSTOP.
    for (int sig = 1; sig < 65; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        ::syscall(SYS_rt_sigaction, sig, &action, nullptr, sizeof(unsigned long));
    }
    unsigned long empty_mask = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &empty_mask, nullptr, sizeof empty_mask);
    // Nothing but the three streams crosses the exec, whatever another thread opened meanwhile.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    // Descriptors from 3 up were only marked close-on-exec, not closed, so error_fd can still
    // report a failing chdir or execve. The directory changes before the exec, so a relative
    // program path is looked up from the new directory.
    if (plan.working_directory != nullptr && ::syscall(SYS_chdir, plan.working_directory) != 0) {
        child_fail(plan);
    }
    ::syscall(SYS_execve, plan.program, plan.argv, plan.envp);
    child_fail(plan);
}

struct CloneResult {
    pid_t pid = -1;
    int pidfd = -1;
    int error = 0;
};

CloneResult clone_child(const ChildPlan& plan) {
    CloneResult result;
    clone_args args{};
    // The kernel hands out the pidfd together with the child, so there is no moment in which the
    // pid could be reused before we hold a reference to the process.
    args.flags = CLONE_PIDFD;
    args.pidfd = reinterpret_cast<std::uint64_t>(&result.pidfd);
    args.exit_signal = SIGCHLD;
    long pid = ::syscall(SYS_clone3, &args, sizeof args);
    if (pid < 0 && (errno == ENOSYS || errno == EPERM)) {
        // Some sandboxes refuse clone3; the older call also hands out a pidfd.
        pid = ::syscall(SYS_clone, CLONE_PIDFD | SIGCHLD, nullptr, &result.pidfd, nullptr, nullptr);
    }
    // No memory is shared, so the child goes on here with its own copy of the stack and never
    // returns from child_main.
    if (pid == 0) child_main(plan);
    if (pid < 0) {
        result.error = errno;
        return result;
    }
    result.pid = static_cast<pid_t>(pid);
    return result;
}

// Blocks until the child ends and collects it, so that no zombie remains. An exit with status 7
// gives code 7; a death by SIGKILL gives signal 9.
ExitStatus reap(int pidfd) {
    siginfo_t info{};
    for (;;) {
        if (::waitid(static_cast<idtype_t>(kPidfdIdType), static_cast<id_t>(pidfd), &info,
                     WEXITED) == 0) {
            break;
        }
        if (errno == EINTR) continue;
        return {};  // reaped elsewhere: ended, status unknown
    }
    ExitStatus status;
    if (info.si_code == CLD_EXITED) {
        status.code = info.si_status;
    } else {
        status.signal = info.si_status;
    }
    return status;
}

// Splits a byte stream into lines for one stream.
class LineSplitter {
public:
    explicit LineSplitter(Stream stream) : stream_(stream) {}

    // An unfinished line stays in partial_ between calls: feeding "ab\r" and then "\ncd" emits
    // "ab" and keeps "cd". The carriage return is looked for after the append, so it is found even
    // when it came with an earlier read.
    void feed(std::string_view bytes, const EventSink& sink) {
        while (!bytes.empty()) {
            auto newline = bytes.find('\n');
            if (newline == std::string_view::npos) {
                append(bytes, sink);
                return;
            }
            append(bytes.substr(0, newline), sink);
            if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
            emit(sink);
            bytes.remove_prefix(newline + 1);
        }
    }

    void finish(const EventSink& sink) {
        if (!partial_.empty()) emit(sink);
    }

private:
    void append(std::string_view bytes, const EventSink& sink) {
        // A piece is emitted only when more arrives than fits: exactly 65536 bytes stay buffered,
        // while 65537 emit one full piece and keep 1 byte. partial_ therefore never exceeds
        // kMaxLineBytes.
        while (partial_.size() + bytes.size() > kMaxLineBytes) {
            auto room = kMaxLineBytes - partial_.size();
            partial_.append(bytes.substr(0, room));
            bytes.remove_prefix(room);
            emit(sink);
        }
        partial_.append(bytes);
    }

    void emit(const EventSink& sink) {
        sink(Line{stream_, std::move(partial_)});
        partial_.clear();
    }

    Stream stream_;
    std::string partial_;
};

struct StreamReader {
    Fd fd;
    LineSplitter lines;
    std::string name;
};

// More means that bytes were read and others may wait, Drained that the pipe is empty but still
// has a writer, Closed that the descriptor was released after the end or an error.
enum class ReadOutcome { More, Drained, Closed };

// Returns after one successful read, so that pump can serve the other stream and the pidfd in
// between. The descriptor must be non-blocking, or the final drain in pump would hang while a
// grandchild silently holds the pipe.
ReadOutcome read_some(StreamReader& reader, const EventSink& sink,
                      std::array<char, 65536>& buffer) {
    for (;;) {
        ssize_t n = ::read(reader.fd.get(), buffer.data(), buffer.size());
        if (n > 0) {
            reader.lines.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), sink);
            return ReadOutcome::More;
        }
        if (n == 0) {
            reader.lines.finish(sink);
            reader.fd.reset();
            return ReadOutcome::Closed;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return ReadOutcome::Drained;
        sink(ReadError{"reading " + reader.name + " failed: " + last_error().message});
        reader.lines.finish(sink);
        reader.fd.reset();
        return ReadOutcome::Closed;
    }
}

// The reader thread of one child: pumps both pipes and waits on the pidfd at the same time, so
// the end of the child is seen even while a grandchild still holds the pipes open.
void pump(Fd out, Fd err, Fd pidfd, EventSink sink) {
    std::array<StreamReader, 2> readers{
        StreamReader{std::move(out), LineSplitter(Stream::Stdout), "stdout"},
        StreamReader{std::move(err), LineSplitter(Stream::Stderr), "stderr"}};
    std::array<char, 65536> buffer{};
    for (;;) {
        std::array<pollfd, 3> polls{};
        nfds_t count = 0;
        std::array<StreamReader*, 2> polled{};
        for (auto& reader : readers) {
            // Closed streams get no slot, so the pidfd's position varies: with stdout closed,
            // stderr is in slot 0 and the pidfd in slot 1. polled maps a slot back to its reader.
            if (reader.fd.get() < 0) continue;
            polled[count] = &reader;
            polls[count++] = pollfd{reader.fd.get(), POLLIN, 0};
        }
        const nfds_t pidfd_slot = count;
        polls[count++] = pollfd{pidfd.get(), POLLIN, 0};
        if (::poll(polls.data(), count, -1) < 0) {
            if (errno == EINTR) continue;
            // Without poll we can still wait for the end; the output is given up.
            sink(ReadError{"waiting for output failed: " + last_error().message});
            break;
        }
        for (nfds_t i = 0; i < pidfd_slot; ++i) {
            // Any event counts, as a hang-up can come without POLLIN. The read then returns 0 and
            // closes the stream, which would otherwise wake poll again and again.
            if (polls[i].revents != 0) read_some(*polled[i], sink, buffer);
        }
        if (polls[pidfd_slot].revents != 0) break;
    }
    ExitStatus status = reap(pidfd.get());
    // Take what the child wrote before it ended, but never wait for a grandchild that keeps a pipe.
    for (auto& reader : readers) {
        // Each read is charged as a full buffer, so the budget allows 16 reads of up to 65536
        // bytes per stream. This bounds the drain when a grandchild keeps writing.
        std::size_t budget = 1 << 20;
        while (reader.fd.get() >= 0 && budget > 0) {
            if (read_some(reader, sink, buffer) != ReadOutcome::More) break;
            budget = budget > buffer.size() ? budget - buffer.size() : 0;
        }
        if (reader.fd.get() >= 0) {
            reader.lines.finish(sink);
            reader.fd.reset();
        }
    }
    sink(Terminated{status});
}

// The flag affects our read end alone; the child's write end is a separate open file and still
// blocks when the pipe is full.
std::expected<void, Error> set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        return std::unexpected(last_error());
    }
    return {};
}

// The result points into the strings' own buffers, so texts must stay unchanged while it is used.
// execve needs the closing null to find the end of the array.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

std::expected<std::filesystem::path, Error> find_beside_executable(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        return std::unexpected(Error{EINVAL, "program name must be a plain file name"});
    }
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(system_error(ec.value()));
    auto candidate = self.parent_path() / std::string(name);
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file is accepted. Execute permission is
    // not tested here.
    if (::stat(candidate.c_str(), &info) != 0) return std::unexpected(last_error());
    if (!S_ISREG(info.st_mode)) return std::unexpected(system_error(EISDIR));
    return candidate;
}

std::vector<std::string> current_environment() {
    std::vector<std::string> out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        out.emplace_back(*entry);
    }
    return out;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        close_fd(pidfd_);
        close_fd(stdin_fd_);
        pid_ = std::exchange(other.pid_, 0);
        pidfd_ = std::exchange(other.pidfd_, -1);
        stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    }
    return *this;
}

Child::~Child() {
    close_fd(pidfd_);
    close_fd(stdin_fd_);
}

std::expected<void, Error> Child::send_signal(int signal) const {
    if (pidfd_ < 0) return std::unexpected(system_error(EBADF));
    if (pidfd_signal(pidfd_, signal, nullptr, 0) != 0) return std::unexpected(last_error());
    return {};
}

std::expected<void, Error> Child::kill() const {
    return send_signal(SIGKILL);
}

std::expected<void, Error> Child::write_stdin(std::string_view bytes) {
    if (stdin_fd_ < 0) return std::unexpected(system_error(EBADF));
    // A child that closed its input must give EPIPE here, not a SIGPIPE that ends the application.
    sigset_t pipe_only;
    sigset_t previous;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    std::expected<void, Error> result;
    while (!bytes.empty()) {
        ssize_t n = ::write(stdin_fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            int code = errno;
            result = std::unexpected(system_error(code));
            if (code == EPIPE) {
                timespec zero{};
                // The failed write left a SIGPIPE pending for this thread. It is taken with a zero
                // wait before the old mask returns, or it would be delivered at that point.
                sigtimedwait(&pipe_only, nullptr, &zero);
            }
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return result;
}

void Child::close_stdin() {
    close_fd(stdin_fd_);
}

std::expected<Child, Error> spawn(const Command& command, EventSink sink) {
    if (!sink) sink = [](Event) {};
    std::string program = command.program.string();
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
    std::vector<std::string> env_text = command.environment;
    auto argv = pointers(argv_text);
    auto envp = pointers(env_text);
    std::string cwd = command.working_directory ? command.working_directory->string() : "";

    Fd stdin_read;
    Fd stdin_write;
    if (command.pipe_stdin) {
        auto p = ORVEL_TRY(make_pipe());
        stdin_read = std::move(p.read);
        stdin_write = std::move(p.write);
    } else {
        auto null = above_stdio(Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
        if (!null || null->get() < 0) return std::unexpected(last_error());
        stdin_read = std::move(*null);
    }
    auto out = ORVEL_TRY(make_pipe());
    auto err = ORVEL_TRY(make_pipe());
    auto failure = ORVEL_TRY(make_pipe());

    ChildPlan plan;
    plan.program = program.c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.working_directory = command.working_directory ? cwd.c_str() : nullptr;
    plan.stdin_fd = stdin_read.get();
    plan.stdout_fd = out.write.get();
    plan.stderr_fd = err.write.get();
    plan.error_fd = failure.write.get();
    plan.parent = ::getpid();

    CloneResult cloned;
    // The parent-death signal is tied to the thread that clones, so a clone on a short-lived
    // calling thread would kill the child when that thread ends. The lambda works on locals by
    // reference and cloned is read right after, so this call must return only once the lambda has
    // run.
    detail::run_on_spawner([&] { cloned = clone_child(plan); });
    // The environment may carry secrets; the child has its own copy by now.
    for (auto& entry : env_text) ::explicit_bzero(entry.data(), entry.size());
    if (cloned.pid < 0) return std::unexpected(system_error(cloned.error));
    Fd pidfd(cloned.pidfd);

    // Our copies of the child's ends must go before the read below: a pipe reports its end only
    // when no writer is left, so an open failure.write would make that read wait forever.
    stdin_read.reset();
    out.write.reset();
    err.write.reset();
    failure.write.reset();

    int exec_errno = 0;
    ssize_t got = 0;
    do {
        // This waits for the exec: a successful one closes the child's write end and gives 0
        // bytes, while a failed step delivers its errno, for example 2 for ENOENT.
        got = ::read(failure.read.get(), &exec_errno, sizeof exec_errno);
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
        reap(pidfd.get());
        return std::unexpected(system_error(exec_errno));
    }

    Fd handle_pidfd(::fcntl(pidfd.get(), F_DUPFD_CLOEXEC, 3));
    auto nb_out = set_nonblocking(out.read.get());
    auto nb_err = set_nonblocking(err.read.get());
    if (handle_pidfd.get() < 0 || !nb_out || !nb_err) {
        Error error =
            handle_pidfd.get() < 0 ? last_error() : (!nb_out ? nb_out.error() : nb_err.error());
        // The program is already running, so it is killed and reaped before the error is returned;
        // there is no Child or pump yet that could do it later.
        pidfd_signal(pidfd.get(), SIGKILL, nullptr, 0);
        reap(pidfd.get());
        return std::unexpected(error);
    }
    try {
        std::thread(pump, std::move(out.read), std::move(err.read), std::move(pidfd),
                    std::move(sink))
            .detach();
    } catch (const std::system_error& e) {
        // The pump's arguments were not moved if the thread could not start.
        pidfd_signal(handle_pidfd.get(), SIGKILL, nullptr, 0);
        return std::unexpected(Error{e.code().value(), e.what()});
    }
    return Child(static_cast<std::uint32_t>(cloned.pid), handle_pidfd.release(),
                 stdin_write.release());
}

EventSink EventQueue::sink() {
    // The closure shares ownership of the queue's state, so the pump can still deliver events
    // after the EventQueue is gone.
    return [shared = shared_](Event event) {
        std::lock_guard lock(shared->mutex);
        if (std::holds_alternative<Terminated>(event)) shared->finished = true;
        shared->events.push_back(std::move(event));
        shared->ready.notify_all();
    };
}

std::optional<Event> EventQueue::next() {
    std::unique_lock lock(shared_->mutex);
    // taken_last ends the wait once Terminated has been handed out; without it a further call
    // would block forever, since no event follows.
    shared_->ready.wait(lock, [&] { return !shared_->events.empty() || shared_->taken_last; });
    if (shared_->events.empty()) return std::nullopt;
    Event event = std::move(shared_->events.front());
    shared_->events.pop_front();
    if (std::holds_alternative<Terminated>(event)) shared_->taken_last = true;
    return event;
}

std::optional<Event> EventQueue::next_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(shared_->mutex);
    if (!shared_->ready.wait_for(lock, timeout,
                                 [&] { return !shared_->events.empty() || shared_->taken_last; })) {
        return std::nullopt;
    }
    if (shared_->events.empty()) return std::nullopt;
    Event event = std::move(shared_->events.front());
    shared_->events.pop_front();
    if (std::holds_alternative<Terminated>(event)) shared_->taken_last = true;
    return event;
}

std::optional<ExitStatus> EventQueue::wait_for_exit() {
    while (auto event = next()) {
        if (auto* end = std::get_if<Terminated>(&*event)) return end->status;
    }
    return std::nullopt;
}

std::expected<Output, Error> run(const Command& command, std::size_t max_output_bytes) {
    EventQueue queue;
    auto child = ORVEL_TRY(spawn(command, queue.sink()));
    // Closed at once, so a child that reads its input sees the end instead of waiting for data
    // that never comes.
    child.close_stdin();
    Output output;
    std::size_t total = 0;
    while (auto event = queue.next()) {
        if (auto* line = std::get_if<Line>(&*event)) {
            // Only kept lines count toward total: with a limit of 10, lines of 6, 5 and 4 bytes
            // keep the 6 and the 4 and set truncated. The loop goes on after a drop because the
            // exit status comes with the last event.
            if (total + line->bytes.size() > max_output_bytes) {
                output.truncated = true;
                continue;
            }
            total += line->bytes.size();
            auto& lines =
                line->stream == Stream::Stdout ? output.stdout_lines : output.stderr_lines;
            lines.push_back(std::move(line->bytes));
        } else if (auto* end = std::get_if<Terminated>(&*event)) {
            output.status = end->status;
        }
    }
    return output;
}

}  // namespace orvel::process
