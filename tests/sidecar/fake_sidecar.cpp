// A scripted stand-in for the local service in the supervisor's tests. It reads the file
// "scenario" beside the path it was started as; one command a line:
//   listen                 open a loopback port; "{port}" in later lines becomes its number
//   serve <reply> [token]  answer /api/auth/me: user, admin, 401, nonjson or hang
//   out <text>             a line on standard output ("\r" becomes a carriage return)
//   err <text>             a line on standard error
//   env <file>             write the environment to <file>, one entry a line
//   pid <file>             write the process id to <file>
//   sleep <ms>             pause
//   ignore-term            ignore SIGTERM
//   exit <code>            end now
// After the last command it waits until it is killed.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "http_stub.hpp"

extern char** environ;

namespace {

std::string expand(std::string text, int port) {
    for (auto at = text.find("{port}"); at != std::string::npos; at = text.find("{port}")) {
        text.replace(at, 6, std::to_string(port));
    }
    for (auto at = text.find("\\r"); at != std::string::npos; at = text.find("\\r")) {
        text.replace(at, 2, "\r");
    }
    return text;
}

void write_line(int fd, const std::string& text) {
    std::string line = text + "\n";
    [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
}

}  // namespace

int main(int, char** argv) {
    std::string self = argv[0];
    std::ifstream scenario(self.substr(0, self.rfind('/') + 1) + "scenario");
    int listen_fd = -1;
    int port = 0;
    std::unique_ptr<orvel::testing::HttpStub> server;
    std::string line;
    while (std::getline(scenario, line)) {
        auto space = line.find(' ');
        std::string verb = line.substr(0, space);
        std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        if (verb == "listen") {
            listen_fd = orvel::testing::HttpStub::open_listener();
            sockaddr_in addr{};
            socklen_t len = sizeof addr;
            ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
            port = ntohs(addr.sin_port);
        } else if (verb == "serve") {
            auto split = rest.find(' ');
            std::string reply = rest.substr(0, split);
            std::string token = split == std::string::npos ? "" : rest.substr(split + 1);
            server = std::make_unique<orvel::testing::HttpStub>(
                orvel::testing::reply_from_name(reply), token, listen_fd);
        } else if (verb == "out") {
            write_line(1, expand(rest, port));
        } else if (verb == "err") {
            write_line(2, expand(rest, port));
        } else if (verb == "env") {
            std::ofstream out(rest);
            for (char** entry = environ; *entry != nullptr; ++entry) out << *entry << '\n';
        } else if (verb == "pid") {
            std::ofstream(rest) << ::getpid() << '\n';
        } else if (verb == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(rest)));
        } else if (verb == "ignore-term") {
            ::signal(SIGTERM, SIG_IGN);
        } else if (verb == "exit") {
            std::_Exit(std::stoi(rest));
        }
    }
    for (;;) ::pause();
}
