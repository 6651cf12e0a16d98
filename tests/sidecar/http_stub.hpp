/*
 * One background thread accepts connections one after another, reads each request up to the end of
 * its headers and writes a canned reply picked by an enum value. The constructor obtains the port
 * before it starts the thread, and the destructor joins the thread before it closes any
 * descriptor. Test and server thread share the reply and the request count through atomics, and
 * the last token through a mutex. Method and path are not looked at, so the chosen reply goes to
 * whatever request arrives.
 */
#pragma once
// A tiny HTTP server on 127.0.0.1 that answers GET /api/auth/me the way a test wants.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvel::testing {

enum class Reply { User, Admin, Unauthorized, NotJson, Hang };

// A name that is not listed, the empty one included, yields User.
inline Reply reply_from_name(const std::string& name) {
    if (name == "admin") return Reply::Admin;
    if (name == "401") return Reply::Unauthorized;
    if (name == "nonjson") return Reply::NotJson;
    if (name == "hang") return Reply::Hang;
    return Reply::User;
}

class HttpStub {
public:
    // `token`: the X-Qel-Token to insist on (401 otherwise); empty accepts any.
    explicit HttpStub(Reply reply, std::string token = "", int listen_fd = -1)
        : reply_(reply), token_(std::move(token)) {
        // A descriptor passed in must already be listening, and the stub takes it over: the
        // destructor closes it.
        listen_fd_ = listen_fd >= 0 ? listen_fd : open_listener();
        // The kernel picked the port, so getsockname is the way to learn it; this works for a
        // passed descriptor too.
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, because serve() uses the listener at once.
        thread_ = std::thread([this] { serve(); });
    }
    ~HttpStub() {
        // An idle serve() sees the flag within 20 ms. The join has to come before the closes,
        // since the thread uses listen_fd_ and hung_ without a lock.
        stop_ = true;
        thread_.join();
        ::close(listen_fd_);
        for (int fd : hung_) ::close(fd);
    }
    HttpStub(const HttpStub&) = delete;
    HttpStub& operator=(const HttpStub&) = delete;

    static int open_listener() {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // sin_port stays zero, which asks the kernel for a free port.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd, 64);
        return fd;
    }

    std::uint16_t port() const { return port_; }
    int requests() const { return requests_; }
    void set_reply(Reply reply) { reply_ = reply; }
    std::string last_token() {
        std::lock_guard lock(mutex_);
        return last_token_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            // The 20 ms limit is what brings the loop back to stop_ when nobody connects.
            if (::poll(&p, 1, 20) <= 0) continue;
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            handle(fd);
        }
    }

    void handle(int fd) {
        std::string request;
        char buffer[4096];
        // Ends at the blank line, at 16384 bytes, after 2 s of silence or when the peer closes.
        // Whatever has arrived by then is still counted and answered.
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 2000) <= 0) break;
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        // Count and token are stored before the reply is written, so a client that holds its reply
        // finds both up to date.
        ++requests_;
        std::string token = header(request, "x-qel-token");
        {
            std::lock_guard lock(mutex_);
            last_token_ = token;
        }
        // Read once into a local: set_reply() during the rest of this call affects the next
        // request, and the token check can override the value without changing the setting.
        Reply reply = reply_;
        if (reply == Reply::Hang) {
            // Kept open without an answer, so the client runs into its own time limit. This comes
            // before the token check, so a wrong token hangs as well.
            hung_.push_back(fd);
            return;
        }
        if (!token_.empty() && token != token_) reply = Reply::Unauthorized;
        std::string status = "200 OK";
        std::string body;
        switch (reply) {
            case Reply::User:
                body =
                    R"({"id":"user","display_name":"Test","edition":"alpha","onboarded":true,"allowed_views":[]})";
                break;
            case Reply::Admin:
                body = R"({"id":"admin"})";
                break;
            case Reply::Unauthorized:
                status = "401 Unauthorized";
                body = R"({"detail":"invalid token"})";
                break;
            case Reply::NotJson:
                body = "hello";
                break;
            case Reply::Hang:
                break;
        }
        std::string response = "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\n" +
                               "Content-Length: " + std::to_string(body.size()) +
                               "\r\nConnection: close\r\n\r\n" + body;
        [[maybe_unused]] auto n = ::write(fd, response.data(), response.size());
        ::close(fd);
    }

    // Searches a lower-cased copy but cuts the value out of the original, whose offsets are the
    // same, so the token keeps its case. The CRLF in the search ties the name to the start of a
    // line. A missing header and a blank value both give "".
    static std::string header(const std::string& request, const std::string& lower_name) {
        std::string lower = request;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        auto at = lower.find("\r\n" + lower_name + ":");
        if (at == std::string::npos) return "";
        // Skips the CRLF, the name and the colon: for x-qel-token that is 2 + 11 + 1 = 14
        // characters.
        auto start = at + 2 + lower_name.size() + 1;
        auto end = request.find("\r\n", start);
        std::string value = request.substr(start, end - start);
        auto first = value.find_first_not_of(' ');
        return first == std::string::npos ? "" : value.substr(first);
    }

    std::atomic<Reply> reply_;
    std::string token_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::mutex mutex_;
    std::string last_token_;
    std::vector<int> hung_;
    std::thread thread_;
};

}  // namespace orvel::testing
