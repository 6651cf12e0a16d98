#pragma once
// A private sound server with a microphone: a null sink whose monitor is remapped as a source, the
// default one. It runs below `runtime`, which becomes XDG_RUNTIME_DIR of this process and of the
// programs it starts (the application's web processes find the server there), and is stopped by its
// process id.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace orvel_test {

class MicrophoneServer {
public:
    explicit MicrophoneServer(const std::filesystem::path& runtime) : runtime_(runtime) {
        using namespace std::chrono_literals;
        std::error_code ignored;
        std::filesystem::create_directories(runtime_, ignored);
        std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all, ignored);
        ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        if (!available()) return;
        if (std::system("pulseaudio --daemonize=yes --exit-idle-time=-1 --log-target=stderr "
                        ">/dev/null 2>&1") != 0)
            return;
        for (int i = 0; i < 50 && std::system("pactl info >/dev/null 2>&1") != 0; ++i)
            std::this_thread::sleep_for(100ms);
        up_ = std::system(
                  "pactl load-module module-null-sink sink_name=micfeed rate=48000 >/dev/null && "
                  "pactl load-module module-remap-source master=micfeed.monitor "
                  "source_name=mic >/dev/null && pactl set-default-source mic") == 0;
    }
    ~MicrophoneServer() {
        std::ifstream pid_file(runtime_ / "pulse" / "pid");
        pid_t pid = 0;
        if (pid_file >> pid && pid > 0) ::kill(pid, SIGTERM);
    }
    MicrophoneServer(const MicrophoneServer&) = delete;
    MicrophoneServer& operator=(const MicrophoneServer&) = delete;

    static bool available() {
        return std::system(
                   "command -v pulseaudio >/dev/null 2>&1 && command -v pactl >/dev/null 2>&1") ==
               0;
    }
    bool up() const { return up_; }

    // The streams programs record from the server now, one line each as `pactl list short` prints
    // them. The microphone's own stream from the null sink (a module's, with no client) is left
    // out.
    std::string recording_streams() const {
        std::string lines;
        if (FILE* out = ::popen("pactl list short source-outputs 2>/dev/null", "r")) {
            char buffer[512];
            while (std::fgets(buffer, sizeof buffer, out) != nullptr) {
                const std::string line(buffer);
                if (line.find("\t-\tmodule-") == std::string::npos) lines += line;
            }
            ::pclose(out);
        }
        return lines;
    }

private:
    std::filesystem::path runtime_;
    bool up_ = false;
};

}  // namespace orvel_test
