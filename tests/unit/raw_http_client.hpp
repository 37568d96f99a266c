// Test helpers for talking raw HTTP to an in-process server: a blocking TCP
// client that sends exact bytes and reads replies with Beast's parser, and a
// way to run serve() in the background for the rest of the test program.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <functional>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "net/http_server.hpp"

namespace quva::testing {

using namespace std::chrono_literals;

// Generous: these only bound a test that has already gone wrong.
inline constexpr std::chrono::milliseconds kWait = 15s;

struct Reply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const {
        for (auto& [n, v] : headers) {
            if (n.size() != name.size()) continue;
            bool same = true;
            for (std::size_t i = 0; i < n.size(); ++i)
                if (std::tolower(static_cast<unsigned char>(n[i])) !=
                    std::tolower(static_cast<unsigned char>(name[i])))
                    same = false;
            if (same) return v;
        }
        return std::nullopt;
    }
};

class RawClient {
public:
    explicit RawClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
        int on = 1;
        if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    ~RawClient() { close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return fd_ >= 0; }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    bool send(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Reads one reply; `head` for a reply to HEAD (no body follows).
    std::optional<Reply> read(bool head = false) {
        namespace http = boost::beast::http;
        http::response_parser<http::string_body> p;
        p.body_limit(boost::none);
        p.header_limit(4u << 20);
        p.eager(true);
        if (head) p.skip(true);
        auto deadline = std::chrono::steady_clock::now() + kWait;
        for (;;) {
            if (!buf_.empty()) {
                boost::system::error_code ec;
                std::size_t n = p.put(boost::asio::buffer(buf_), ec);
                buf_.erase(0, n);
                if (ec && ec != http::error::need_more) return std::nullopt;
                if (p.is_done()) break;
                if (!ec && n > 0) continue;
            }
            if (!fill(deadline)) {
                if (!p.is_header_done()) return std::nullopt;
                boost::system::error_code ec;
                p.put_eof(ec);
                if (ec) return std::nullopt;
                break;
            }
        }
        Reply r;
        r.status = p.get().result_int();
        for (auto& f : p.get())
            r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        r.body = std::move(p.get().body());
        return r;
    }

    std::optional<Reply> request(std::string_view raw, bool head = false) {
        if (!send(raw)) return std::nullopt;
        return read(head);
    }

    // Raw bytes until `needle` has arrived; nullopt on end of stream first.
    std::optional<std::string> readUntil(std::string_view needle) {
        auto deadline = std::chrono::steady_clock::now() + kWait;
        while (buf_.find(needle) == std::string::npos)
            if (!fill(deadline)) return std::nullopt;
        auto end = buf_.find(needle) + needle.size();
        std::string out = buf_.substr(0, end);
        buf_.erase(0, end);
        return out;
    }

    // True once the server has closed the connection (unread data is dropped).
    bool waitClosed() {
        auto deadline = std::chrono::steady_clock::now() + kWait;
        for (;;) {
            buf_.clear();
            int r = fillOnce(deadline);
            if (r == 0) return true;  // end of stream or reset
            if (r < 0) return false;  // still open at the deadline
        }
    }

private:
    bool fill(std::chrono::steady_clock::time_point deadline) { return fillOnce(deadline) > 0; }

    // 1: got bytes, 0: closed or failed, -1: timed out.
    int fillOnce(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return -1;
            pollfd pf{fd_, POLLIN, 0};
            int r = ::poll(&pf, 1, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r == 0) return -1;
            if (r < 0) return 0;
            char tmp[65536];
            ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return 0;
            buf_.append(tmp, static_cast<std::size_t>(n));
            return 1;
        }
    }

    int fd_ = -1;
    std::string buf_;
};

// Serves on a background thread. Serving never ends, so the listener lives
// for the rest of the test program. Gives the port.
inline std::uint16_t serveInBackground(
    net::Listener l, net::Router router, net::ServerLimits limits = {},
    std::function<bool(net::Request&, net::ResponseWriter&)> before = {}) {
    static auto* keep = new std::vector<net::Listener*>();
    auto* listener = new net::Listener(std::move(l));
    keep->push_back(listener);
    std::thread([listener, router = std::move(router), limits, before = std::move(before)] {
        (void)net::serve(*listener, router, limits, before);
    }).detach();
    return listener->port();
}

// The same on a fresh loopback port of the system's choice (0 on failure).
inline std::uint16_t startServer(
    net::Router router, net::ServerLimits limits = {},
    std::function<bool(net::Request&, net::ResponseWriter&)> before = {}) {
    auto l = net::listenTcp("127.0.0.1", 0);
    if (!l) return 0;
    return serveInBackground(std::move(*l), std::move(router), limits, std::move(before));
}

}  // namespace quva::testing
