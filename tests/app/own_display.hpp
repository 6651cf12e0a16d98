#pragma once
// An X server of the test's own, for tests that type or click through the real X input: on the
// display shared by parallel GUI tests, another test's window can take the keyboard focus.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace orvel_test {

class OwnDisplay {
public:
    OwnDisplay() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24",
                     "-nolisten", "tcp", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        pollfd ready{fds[0], POLLIN, 0};
        while (pid_ > 0 && ::poll(&ready, 1, 10000) > 0) {
            char c = 0;
            if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        ::close(fds[0]);
        if (!number.empty()) name_ = ":" + number;
    }
    ~OwnDisplay() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    OwnDisplay(const OwnDisplay&) = delete;
    OwnDisplay& operator=(const OwnDisplay&) = delete;

    bool up() const { return !name_.empty(); }
    const std::string& name() const { return name_; }
    // Points this process, and what it starts, at the display.
    void use() const { ::setenv("DISPLAY", name_.c_str(), 1); }

private:
    pid_t pid_ = 0;
    std::string name_;
};

// An X server of the test's own managed by openbox, a real EWMH window manager: windows get their
// frames, states and allowed actions as on a desktop. Both are ended by their process ids.
class ManagedDisplay {
public:
    ManagedDisplay() {
        if (!server_.up()) return;
        wm_ = ::fork();
        if (wm_ == 0) {
            ::setenv("DISPLAY", server_.name().c_str(), 1);
            ::execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!managed_ && std::chrono::steady_clock::now() < deadline) {
            managed_ = supporting_wm();
            if (!managed_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~ManagedDisplay() {
        if (wm_ <= 0) return;
        ::kill(wm_, SIGTERM);
        ::waitpid(wm_, nullptr, 0);
    }
    ManagedDisplay(const ManagedDisplay&) = delete;
    ManagedDisplay& operator=(const ManagedDisplay&) = delete;
    bool up() const { return managed_; }
    const std::string& name() const { return server_.name(); }
    void use() const { server_.use(); }

private:
    bool supporting_wm() const {
        const std::string command =
            "xprop -display " + server_.name() + " -root _NET_SUPPORTING_WM_CHECK 2>/dev/null";
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) return false;
        std::string out;
        char buffer[256];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        ::pclose(pipe);
        return out.find("window id #") != std::string::npos;
    }

    OwnDisplay server_;
    pid_t wm_ = 0;
    bool managed_ = false;
};

}  // namespace orvel_test
