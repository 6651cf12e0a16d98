/*
 * One background thread takes a connection, parses the request, stores it and asks a function
 * supplied by the test for the answer, which it then writes, delays or withholds. With a single
 * thread, a delayed answer also holds up the connections behind it. The function runs on that
 * thread, so data it shares with the test needs its own synchronisation. The port is known once
 * the constructor returns, and the destructor joins the thread before it closes the sockets.
 */
#pragma once
// A small HTTP server on 127.0.0.1 that records each request and answers it as the test says.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvel::testing {

struct StubRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

struct StubResponse {
    int status = 200;
    std::string body;
    bool hang = false;  // never answer; the connection stays open until the stub ends
    // Counted from the moment the responder returns; destroying the stub cuts it short.
    std::chrono::milliseconds delay{0};
};

class RequestStub {
public:
    using Responder = std::function<StubResponse(const StubRequest&)>;

    explicit RequestStub(Responder responder) : responder_(std::move(responder)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The port is left at zero, so the kernel chooses a free one and getsockname reads it back
        // into the same structure.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listen_fd_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Assigned in the body, not in the initialiser list, so the members declared after thread_
        // exist before serve() touches them.
        thread_ = std::thread([this] { serve(); });
    }
    ~RequestStub() {
        // The waits in serve() and read_request() are cut into slices of 5 to 50 ms between looks
        // at this flag, which keeps the join short.
        stop_ = true;
        thread_.join();
        ::close(listen_fd_);
        for (int fd : open_) ::close(fd);
    }
    RequestStub(const RequestStub&) = delete;
    RequestStub& operator=(const RequestStub&) = delete;

    std::uint16_t port() const { return port_; }
    std::vector<StubRequest> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            auto request = read_request(fd);
            // A connection that ends, stalls or meets the stop before its request is complete is
            // neither recorded nor answered.
            if (!request) {
                ::close(fd);
                continue;
            }
            {
                // Recorded before the answer is made, so a client that has its answer finds its
                // request in requests(). The lock is released before the responder runs, which may
                // therefore call requests() itself.
                std::lock_guard lock(mutex_);
                requests_.push_back(*request);
            }
            StubResponse response = responder_(*request);
            if (response.hang) {
                // No lock is needed: the destructor reads the list only after the join.
                open_.push_back(fd);
                continue;
            }
            const auto until = std::chrono::steady_clock::now() + response.delay;
            while (!stop_ && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::string text = "HTTP/1.1 " + std::to_string(response.status) +
                               " X\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(response.body.size()) +
                               "\r\nConnection: close\r\n\r\n" + response.body;
            write_all(fd, text);
            ::close(fd);
        }
    }

    std::optional<StubRequest> read_request(int fd) {
        std::string data;
        char buffer[4096];
        std::size_t header_end = std::string::npos;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // True means "go on", not "data came": a quiet 50 ms also returns true until the 5 s are
        // over, so that the calling loops get to check stop_. The deadline is consulted only when
        // poll brings nothing.
        auto more = [&] {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) return std::chrono::steady_clock::now() < deadline;
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) return false;
            data.append(buffer, static_cast<std::size_t>(n));
            return true;
        };
        while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
            if (stop_ || !more()) return std::nullopt;
        }
        StubRequest request;
        std::size_t line_end = data.find("\r\n");
        std::string first = data.substr(0, line_end);
        auto sp1 = first.find(' ');
        // For "POST /a HTTP/1.1" the spaces are at 4 and 7, so the path has 7 - 4 - 1 = 2
        // characters.
        auto sp2 = first.find(' ', sp1 + 1);
        request.method = first.substr(0, sp1);
        request.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t at = line_end + 2;
        // header_end is where the CRLF of the last header line begins, so the search below finds
        // an end for each line. Without headers the loop does not run.
        while (at < header_end) {
            std::size_t end = data.find("\r\n", at);
            std::string line = data.substr(at, end - at);
            auto colon = line.find(':');
            std::string name = line.substr(0, colon);
            // Lower case lets tests look names up however the client spells them. The cast matters
            // because tolower is undefined for negative values.
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            // A repeated header keeps its last value.
            request.headers[name] = value;
            at = end + 2;
        }
        // The body's length comes from Content-Length alone; without that header the body is
        // empty.
        std::size_t length = 0;
        if (auto found = request.headers.find("content-length"); found != request.headers.end())
            length = std::stoul(found->second);
        // The 4 is the blank-line separator. The read that completed the headers may already have
        // brought some or all of the body.
        while (data.size() < header_end + 4 + length) {
            if (stop_ || !more()) return std::nullopt;
        }
        request.body = data.substr(header_end + 4, length);
        return request;
    }

    // send may take only part of the text, hence the loop. A client that gave up during a delay
    // has closed its end; MSG_NOSIGNAL turns that into an error return instead of a SIGPIPE that
    // would end the test process.
    static void write_all(int fd, const std::string& text) {
        std::size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

    Responder responder_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<StubRequest> requests_;
    std::vector<int> open_;
};

}  // namespace orvel::testing
