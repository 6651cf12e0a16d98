/*
 * Starts `age` as a child on its own pseudo-terminal, then loops: collect output, count the
 * prompts seen so far, answer the new ones. The loop ends when the terminal closes or after 120
 * seconds, and the child is reaped in either case.
 */
#include "age_tool.hpp"

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>

namespace orvel::backup::test {

ToolResult run_age(const std::vector<std::string>& args, const std::string& passphrase) {
    std::vector<std::string> argv_store{"age"};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers go into argv_store, which must not change from here until execvp.
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);

    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) return {};
    if (pid == 0) {
        execvp("age", argv.data());
        // Reached when execvp fails; _exit keeps the child from running the test program's exit
        // handlers.
        _exit(127);
    }
    ToolResult result;
    std::size_t answered = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
        pollfd p{master, POLLIN, 0};
        const int ready = poll(&p, 1, 200);
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0) {
            char buf[1024];
            const ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;  // EIO once the child has closed the terminal
            result.transcript.append(buf, static_cast<std::size_t>(n));
            // Recounted over the whole transcript, because a prompt may arrive split over two
            // reads.
            std::size_t prompts = 0;
            for (std::size_t at = 0;
                 (at = result.transcript.find("assphrase", at)) != std::string::npos; ++at) {
                ++prompts;
            }
            for (; answered < prompts; ++answered) {
                const std::string line = passphrase + "\n";
                if (write(master, line.data(), line.size()) < 0) break;
            }
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            break;
        }
    }
    close(master);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal, as at the deadline, gives -1.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace orvel::backup::test
