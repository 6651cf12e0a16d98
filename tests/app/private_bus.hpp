#pragma once
// Helpers of the tests that run the real application: a temporary folder and a session bus of the
// test's own, so that the application id "app.orvel.orvel" is not shared with other GUI tests
// running at the same time (a second instance would only reopen the first).
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace orvel_test {

inline std::filesystem::path make_temp(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    return pattern;
}

class PrivateBus {
public:
    // `bus` chooses the daemon's configuration: the standard session bus, or "--config-file=...".
    explicit PrivateBus(const std::string& bus = "--session") {
        FILE* out = ::popen(
            ("dbus-daemon " + bus + " --fork --nopidfile --print-address=1 --print-pid=1").c_str(),
            "r");
        if (out == nullptr) return;
        char line[512] = {};
        if (std::fgets(line, sizeof line, out) != nullptr) address_ = line;
        if (std::fgets(line, sizeof line, out) != nullptr) pid_ = std::atoi(line);
        ::pclose(out);
        while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r'))
            address_.pop_back();
        if (!address_.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    }
    ~PrivateBus() {
        if (pid_ > 0) ::kill(pid_, SIGTERM);
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    bool up() const { return !address_.empty() && pid_ > 0; }

private:
    std::string address_;
    int pid_ = 0;
};

}  // namespace orvel_test
