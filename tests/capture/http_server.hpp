/*
 * Answers HTTP requests with replies scripted by a handler, on a thread that runs from the
 * constructor to the destructor. A connection is read to the end of its head, parsed, recorded,
 * passed to the handler and answered, then closed. The list of recorded requests is shared with
 * the test's thread under a mutex, while the handler runs on the server's thread outside that
 * lock. The stop flag ends both the accept loop and a stalled reply, so the destructor can join.
 */
#pragma once
// A small HTTP/1.1 server on the loopback for the tests: the local service's contract and a model
// file with the faults a real server shows (ranges honoured or ignored, a wrong Content-Range, a
// dropped connection, 503, a body too long, a stall). One connection at a time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace capture_test {

struct Request {
    std::string method, target;
    std::map<std::string, std::string> headers;  // names in lower case
};

struct Reply {
    int status = 200;
    std::string reason = "OK";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // With a body of 100 bytes and 40 here, the head still promises 100, so the client sees a
    // transfer cut short. The default npos sends the whole body.
    std::size_t drop_after = std::string::npos;       // close after this many body bytes
    bool stall = false;                               // send the head, then nothing until shutdown
    std::size_t declared_length = std::string::npos;  // Content-Length; default body.size()
};

class HttpServer {
public:
    using Handler = std::function<Reply(const Request&)>;

    explicit HttpServer(Handler handler) : handler_(std::move(handler)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // The port was left at 0, so the system chose a free one and getsockname read it back. The
        // thread starts last and in the body, because it uses the mutex and the list, which are
        // declared after it.
        thread_ = std::thread([this] { serve(); });
    }
    ~HttpServer() {
        // The flag goes up before the join so that the loop can end; the descriptor is closed only
        // after the join, when the thread can no longer poll it.
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve() {
        while (!stopping_) {
            pollfd p{fd_, POLLIN, 0};
            // The timeout bounds how long an idle server goes without looking at the stop flag.
            if (::poll(&p, 1, 50) <= 0) continue;
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            handle(client);
            ::close(client);
        }
    }

    void handle(int client) {
        std::string in;
        char buf[4096];
        // The blank line may be split between two reads, so the whole buffer is searched again
        // after each one.
        while (in.find("\r\n\r\n") == std::string::npos) {
            const ssize_t got = ::recv(client, buf, sizeof buf, 0);
            if (got <= 0) return;
            in.append(buf, static_cast<std::size_t>(got));
        }
        Request request;
        std::size_t at = in.find("\r\n");
        const std::string first = in.substr(0, at);
        const auto sp1 = first.find(' ');
        const auto sp2 = first.find(' ', sp1 + 1);
        request.method = first.substr(0, sp1);
        request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        // at stands on the line break that ends the previous line. For "GET / HTTP/1.1", "A: b"
        // and a blank line, at is 14 and next 20, giving the line from 16 to 19; then next is 22,
        // which equals at + 2, and the head ends.
        for (;;) {
            const std::size_t next = in.find("\r\n", at + 2);
            if (next == std::string::npos || next == at + 2) break;
            const std::string line = in.substr(at + 2, next - at - 2);
            const auto colon = line.find(':');
            std::string name = line.substr(0, colon);
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            request.headers[name] = value;
            at = next;
        }
        {
            // Recorded before the reply goes out, so a client that has its answer finds its
            // request in the list. The lock ends before the handler runs, which may thus call
            // requests() itself.
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        const Reply reply = handler_(request);
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
        for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
        const std::size_t length =
            reply.declared_length != std::string::npos ? reply.declared_length : reply.body.size();
        head += "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
        send_all(client, head);
        if (reply.stall) {
            // Nothing more until the client gives up.
            while (!stopping_) {
                // Bytes that still arrive are thrown away; a closed or failed connection ends the
                // stall, and otherwise the stop flag is seen again within about 10 ms.
                pollfd p{client, POLLIN, 0};
                if (::poll(&p, 1, 10) > 0 && ::recv(client, buf, sizeof buf, 0) <= 0) return;
            }
            return;
        }
        send_all(client, std::string_view(reply.body).substr(0, reply.drop_after));
    }

    static void send_all(int client, std::string_view bytes) {
        while (!bytes.empty()) {
            // send may take only a part, hence the loop. MSG_NOSIGNAL turns a write to a closed
            // connection into an error, where SIGPIPE would end the whole test program.
            const ssize_t sent = ::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
    }

    Handler handler_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
};

}  // namespace capture_test
