// The HTTP client against small servers on 127.0.0.1: error texts, requests
// refused before any traffic, streaming, time limits, body caps,
// cancellation, redirects and the environment's proxy.
#include "scoped_env.hpp"
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.hpp"

namespace quva::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A server on 127.0.0.1 that reads each request (head and Content-Length
// body), records it and hands the connection to the test's handler on a
// thread of its own.
class TestServer {
public:
    using Handler = std::function<void(TestServer&, int fd, const std::string& request)>;

    explicit TestServer(Handler handler) : handler_(std::move(handler)) {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 16) != 0) {
            ADD_FAILURE() << "cannot listen on 127.0.0.1";
        }
        socklen_t len = sizeof addr;
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    ~TestServer() {
        stop_ = true;
        ::shutdown(listenFd_, SHUT_RDWR);
        acceptor_.join();
        ::close(listenFd_);
        std::vector<std::thread> workers;
        {
            std::lock_guard lock(mu_);
            workers.swap(workers_);
        }
        for (auto& w : workers) w.join();
    }

    unsigned port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    bool stopping() const { return stop_; }

    int connections() {
        std::lock_guard lock(mu_);
        return connections_;
    }
    std::vector<std::string> requests() {
        std::lock_guard lock(mu_);
        return requests_;
    }

    // Waits, up to `limit`, until the peer closes the connection or the
    // server stops; a silent server in a test holds its connection this way.
    void holdUntilClosed(int fd, std::chrono::milliseconds limit = 30s) {
        auto end = Clock::now() + limit;
        while (!stop_ && Clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                char buf[512];
                if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
            }
        }
    }

private:
    void acceptLoop() {
        while (!stop_) {
            int fd = ::accept(listenFd_, nullptr, nullptr);
            if (fd < 0) return;
            std::lock_guard lock(mu_);
            ++connections_;
            workers_.emplace_back([this, fd] {
                std::optional<std::string> request = readRequest(fd);
                if (request) {
                    {
                        std::lock_guard inner(mu_);
                        requests_.push_back(*request);
                    }
                    handler_(*this, fd, *request);
                }
                ::close(fd);
            });
        }
    }

    static std::optional<std::string> readRequest(int fd) {
        std::string data;
        char buf[4096];
        std::size_t headEnd;
        while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return std::nullopt;
            data.append(buf, static_cast<std::size_t>(n));
        }
        std::size_t length = 0;
        std::string lower = data.substr(0, headEnd);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
            length = std::stoul(lower.substr(at + 17));
        }
        while (data.size() < headEnd + 4 + length) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return std::nullopt;
            data.append(buf, static_cast<std::size_t>(n));
        }
        return data;
    }

    Handler handler_;
    int listenFd_ = -1;
    unsigned port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<std::thread> workers_;
    std::vector<std::string> requests_;
    int connections_ = 0;
};

// A port on which nothing listens (bound once, then released).
unsigned unusedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

void reply(int fd, std::string_view text) { sendAll(fd, text); }

using quva::testing::ScopedEnv;

// No proxy from the machine's environment may bend these tests.
class HttpClient : public ::testing::Test {
protected:
    static void SetUpTestSuite() { httpClientInit(); }
    ScopedEnv httpProxy_{"HTTP_PROXY", std::nullopt};
    ScopedEnv httpProxyLower_{"http_proxy", std::nullopt};
    ScopedEnv noProxy_{"NO_PROXY", std::nullopt};
    ScopedEnv noProxyLower_{"no_proxy", std::nullopt};
};

TEST(MethodWord, FirstLetterUpperRestLower) {
    const std::pair<const char*, const char*> cases[] = {
        {"GET", "Get"}, {"POST", "Post"}, {"delete", "Delete"}, {"pAtCh", "Patch"}, {"", "Get"}};
    for (auto [method, word] : cases) EXPECT_EQ(methodWord(method), word) << method;
}

TEST(ResponseHead, HeaderLookupIgnoresCaseAndTakesFirst) {
    HttpResponseHead head;
    head.headers = {{"Content-Type", "text/plain"}, {"X-Twice", "one"}, {"x-twice", "two"}, {"X-Empty", ""}};
    EXPECT_EQ(head.header("content-type"), "text/plain");
    EXPECT_EQ(head.header("X-TWICE"), "one");
    EXPECT_TRUE(head.has("x-empty"));
    EXPECT_EQ(head.header("x-empty"), "");
    EXPECT_FALSE(head.has("Content-Length"));
    EXPECT_EQ(head.header("Content-Length"), "");
}

TEST_F(HttpClient, RefusedConnectionNamesMethodUrlAndCause) {
    const unsigned port = unusedPort();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
    for (const char* method : {"GET", "POST"}) {
        HttpRequest req;
        req.method = method;
        req.url = url;
        req.timeout = 5s;
        auto res = fetch(req, 1024);
        ASSERT_FALSE(res.ok());
        EXPECT_EQ(res.errorText(), methodWord(method) + " \"" + url + "\": connection refused");
    }
}

TEST_F(HttpClient, RequestsThatCannotBeFormedFailWithoutTraffic) {
    TestServer server([](TestServer&, int fd, const std::string&) {
        reply(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    });
    const std::string hostPort = "127.0.0.1:" + std::to_string(server.port());
    struct Case {
        std::string url;
        std::vector<Header> headers;
        std::string method;
        std::string error;
    };
    const std::vector<Case> cases = {
        {hostPort + "/v1/models", {}, "GET", "Get \"" + hostPort + "/v1/models\": unsupported protocol scheme \"\""},
        {"/v1/models", {}, "GET", "Get \"/v1/models\": unsupported protocol scheme \"\""},
        {"", {}, "GET", "Get \"\": unsupported protocol scheme \"\""},
        {"FTP://" + hostPort + "/x", {}, "GET",
         "Get \"FTP://" + hostPort + "/x\": unsupported protocol scheme \"ftp\""},
        {"http:///v1", {}, "POST", "Post \"http:///v1\": http: no Host in request URL"},
        {"http://127.0.0.1:80a/x", {}, "GET", "parse \"http://127.0.0.1:80a/x\": invalid port \":80a\" after host"},
        {"http://127.0.0.1:99999/x", {}, "GET",
         "parse \"http://127.0.0.1:99999/x\": invalid port \":99999\" after host"},
        {"http://" + hostPort + "/%zz", {}, "GET",
         "parse \"http://" + hostPort + "/%zz\": invalid URL escape \"%zz\""},
        {"http://" + hostPort + "/a b", {}, "GET",
         "parse \"http://" + hostPort + "/a b\": invalid character \" \" in URL"},
        {"http://" + hostPort + "/a\nb", {}, "GET",
         "parse \"http://" + hostPort + "/a\\nb\": net/url: invalid control character in URL"},
        // A password never reaches an error text.
        {"http://me:secret@127.0.0.1:8x/", {}, "GET",
         "parse \"http://me:***@127.0.0.1:8x/\": invalid port \":8x\" after host"},
        {"http://" + hostPort + "/x", {{"X-Bad", "a\r\nInjected: 1"}}, "GET",
         "Get \"http://" + hostPort + "/x\": net/http: invalid header field value for \"X-Bad\""},
        {"http://" + hostPort + "/x", {{"Bad Name", "v"}}, "GET",
         "Get \"http://" + hostPort + "/x\": net/http: invalid header field name \"Bad Name\""},
        {"http://" + hostPort + "/x", {}, "GE T", "net/http: invalid method \"GE T\""},
    };
    for (const Case& c : cases) {
        HttpRequest req;
        req.method = c.method;
        req.url = c.url;
        req.headers = c.headers;
        req.timeout = 5s;
        // The check alone gives the text the call gives.
        Status checked = validateRequest(req);
        ASSERT_FALSE(checked.ok()) << c.url;
        EXPECT_EQ(checked.errorText(), c.error);
        auto res = fetch(req, 1024);
        ASSERT_FALSE(res.ok()) << c.url;
        EXPECT_EQ(res.errorText(), c.error);
    }
    EXPECT_EQ(server.connections(), 0);

    // The scheme's letter case does not matter.
    HttpRequest req;
    req.url = "HTTP://" + hostPort + "/ok";
    EXPECT_TRUE(validateRequest(req).ok());
    auto res = fetch(req, 1024);
    ASSERT_TRUE(res.ok()) << res.errorText();
    EXPECT_EQ(res->head.status, 200);
}

TEST_F(HttpClient, SendsRequestAsGivenAndReturnsStatusHeadersBody) {
    TestServer server([](TestServer&, int fd, const std::string&) {
        reply(fd,
              "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nX-Multi: a\r\nX-Multi: b\r\n"
              "Content-Length: 11\r\n\r\n{\"ok\":true}");
    });
    const std::string body("{\"a\":1}\0\xff\r\n", 11);
    HttpRequest req;
    req.method = "POST";
    req.url = server.url("/v1/chat/completions?x=1");
    req.headers = {{"Authorization", "Bearer k-123"}, {"Content-Type", "application/json"}};
    req.body = body;
    req.timeout = 10s;
    auto res = fetch(req, 1 << 20);
    ASSERT_TRUE(res.ok()) << res.errorText();
    EXPECT_EQ(res->head.status, 201);
    EXPECT_EQ(res->head.header("content-type"), "application/json");
    EXPECT_EQ(res->body, "{\"ok\":true}");
    EXPECT_TRUE(res->bodyComplete);
    int multi = 0;
    for (const Header& h : res->head.headers) multi += h.name == "X-Multi";
    EXPECT_EQ(multi, 2);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& r = requests[0];
    EXPECT_EQ(r.rfind("POST /v1/chat/completions?x=1 HTTP/1.1\r\n", 0), 0u) << r;
    EXPECT_NE(r.find("\r\nAuthorization: Bearer k-123\r\n"), std::string::npos) << r;
    EXPECT_NE(r.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << r;
    EXPECT_NE(r.find("\r\nContent-Length: 11\r\n"), std::string::npos) << r;
    EXPECT_EQ(r.find("Accept-Encoding"), std::string::npos) << r;
    EXPECT_EQ(r.find("Expect:"), std::string::npos) << r;
    EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), body);
}

TEST_F(HttpClient, FirstPieceArrivesWhileServerHoldsBackTheRest) {
    std::mutex mu;
    std::condition_variable cv;
    bool firstSeen = false;
    std::atomic<bool> releasedByClient{false};
    TestServer server([&](TestServer&, int fd, const std::string&) {
        reply(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "6\r\nfirst\n\r\n");
        {
            std::unique_lock lock(mu);
            releasedByClient = cv.wait_for(lock, 20s, [&] { return firstSeen; });
        }
        reply(fd, "5\r\nrest\n\r\n0\r\n\r\n");
    });
    std::vector<std::string> pieces;
    int heads = 0;
    HttpRequest req;
    req.url = server.url("/stream");
    req.timeout = 60s;
    HttpSink sink;
    sink.onHead = [&](const HttpResponseHead& head) {
        ++heads;
        EXPECT_EQ(head.status, 200);
        return true;
    };
    sink.onData = [&](std::string_view piece) {
        pieces.emplace_back(piece);
        std::lock_guard lock(mu);
        firstSeen = true;
        cv.notify_all();
        return true;
    };
    CallOutcome out = perform(req, sink);
    EXPECT_TRUE(out.gotHead);
    EXPECT_TRUE(out.status.ok()) << out.status.errorText();
    EXPECT_EQ(heads, 1);
    EXPECT_TRUE(releasedByClient) << "the first piece was held back until more data came";
    ASSERT_FALSE(pieces.empty());
    EXPECT_EQ(pieces[0], "first\n");
    std::string all;
    for (auto& p : pieces) all += p;
    EXPECT_EQ(all, "first\nrest\n");
}

// The total limit and a body cut off by the peer: fetch keeps the head and
// the partial body, perform names what went wrong.
TEST_F(HttpClient, LimitAndBrokenBodyAfterHeadKeepPartialBody) {
    struct Case {
        const char* name;
        std::string headAndBody;  // what the server sends
        bool thenClose;           // or stays silent
        bool expectHead;
        std::string cause;
        std::string partialBody;
    };
    const std::vector<Case> cases = {
        {"silent before headers", "", false, false, "timeout exceeded while awaiting headers", ""},
        {"silent during body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n12345", false, true,
         "timeout exceeded while reading body", "12345"},
        {"closed during body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n12345", true, true, "unexpected EOF",
         "12345"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server([&](TestServer& s, int fd, const std::string&) {
            reply(fd, c.headAndBody);
            if (!c.thenClose) s.holdUntilClosed(fd);
        });
        HttpRequest req;
        req.url = server.url("/slow");
        req.timeout = 600ms;

        HttpSink sink;
        std::string body;
        sink.onData = [&](std::string_view piece) {
            body.append(piece);
            return true;
        };
        auto started = Clock::now();
        CallOutcome out = perform(req, sink);
        EXPECT_LT(Clock::now() - started, 20s);
        EXPECT_EQ(out.gotHead, c.expectHead);
        EXPECT_EQ(out.status.errorText(), "Get \"" + req.url + "\": " + c.cause);
        EXPECT_EQ(body, c.partialBody);

        auto res = fetch(req, 1 << 20);
        if (c.expectHead) {
            ASSERT_TRUE(res.ok()) << res.errorText();
            EXPECT_EQ(res->head.status, 200);
            EXPECT_EQ(res->body, c.partialBody);
            EXPECT_FALSE(res->bodyComplete);
        } else {
            ASSERT_FALSE(res.ok());
            EXPECT_EQ(res.errorText(), "Get \"" + req.url + "\": " + c.cause);
        }
    }
}

TEST_F(HttpClient, FetchReadsNoMoreThanTheCap) {
    const std::string big(1 << 20, 'x');
    TestServer server([&](TestServer& s, int fd, const std::string& request) {
        if (request.rfind("GET /big", 0) == 0) {
            reply(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n");
            reply(fd, big);
        } else {
            // A head, then a body that never comes: only a client that stops
            // after the head returns.
            reply(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nX-Head: yes\r\n\r\n");
            s.holdUntilClosed(fd);
        }
    });
    HttpRequest req;
    req.url = server.url("/big");
    req.timeout = 30s;
    auto capped = fetch(req, 1000);
    ASSERT_TRUE(capped.ok()) << capped.errorText();
    EXPECT_EQ(capped->body, std::string(1000, 'x'));
    EXPECT_FALSE(capped->bodyComplete);

    auto whole = fetch(req, 2 << 20);
    ASSERT_TRUE(whole.ok()) << whole.errorText();
    EXPECT_EQ(whole->body.size(), big.size());
    EXPECT_TRUE(whole->bodyComplete);

    req.url = server.url("/held");
    req.timeout = std::chrono::milliseconds(0);  // no limit: returning must not depend on one
    auto headOnly = fetch(req, 0);
    ASSERT_TRUE(headOnly.ok()) << headOnly.errorText();
    EXPECT_EQ(headOnly->head.header("X-Head"), "yes");
    EXPECT_TRUE(headOnly->body.empty());
    EXPECT_FALSE(headOnly->bodyComplete);
}

TEST_F(HttpClient, CancelEndsCallWhilePeerIsSilent) {
    struct Case {
        const char* name;
        std::string sent;
        bool expectHead;
    };
    const std::vector<Case> cases = {
        {"before headers", "", false},
        {"during body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> cancel{false};
        std::atomic<bool> serverWaiting{false};
        TestServer server([&](TestServer& s, int fd, const std::string&) {
            reply(fd, c.sent);
            serverWaiting = true;
            s.holdUntilClosed(fd);
        });
        Clock::time_point cancelledAt;
        std::thread canceller([&] {
            auto end = Clock::now() + 20s;
            while (!serverWaiting && Clock::now() < end) std::this_thread::sleep_for(5ms);
            cancelledAt = Clock::now();
            cancel = true;
        });
        HttpRequest req;
        req.url = server.url("/silent");
        req.cancelled = [&] { return cancel.load(); };
        HttpSink sink;
        sink.onData = [](std::string_view) { return true; };
        CallOutcome out = perform(req, sink);
        auto ended = Clock::now();
        canceller.join();
        EXPECT_EQ(out.gotHead, c.expectHead);
        EXPECT_EQ(out.status.errorText(), "Get \"" + req.url + "\": canceled");
        // Ended by the cancel, not by the server giving up after 30 s.
        EXPECT_LT(ended - cancelledAt, 10s);
    }
}

TEST_F(HttpClient, RedirectFollowedOnlyWhenAsked) {
    TestServer server([](TestServer&, int fd, const std::string& request) {
        if (request.rfind("GET /start", 0) == 0) {
            reply(fd, "HTTP/1.1 302 Found\r\nLocation: /end\r\nContent-Length: 5\r\n\r\nmoved");
        } else {
            reply(fd, "HTTP/1.1 200 OK\r\nX-Final: 1\r\nContent-Length: 5\r\n\r\nfinal");
        }
    });
    for (bool follow : {false, true}) {
        SCOPED_TRACE(follow ? "following" : "not following");
        HttpRequest req;
        req.url = server.url("/start");
        req.followRedirects = follow;
        req.timeout = 10s;
        std::vector<int> heads;
        std::string body;
        HttpSink sink;
        sink.onHead = [&](const HttpResponseHead& head) {
            heads.push_back(head.status);
            return true;
        };
        sink.onData = [&](std::string_view piece) {
            body.append(piece);
            return true;
        };
        CallOutcome out = perform(req, sink);
        EXPECT_TRUE(out.status.ok()) << out.status.errorText();
        EXPECT_EQ(heads, std::vector<int>{follow ? 200 : 302});
        EXPECT_EQ(body, follow ? "final" : "moved");
    }
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(HttpClient, UsesProxyFromEnvironmentButNeverForLoopback) {
    TestServer proxy([](TestServer&, int fd, const std::string&) {
        reply(fd, "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nproxied");
    });
    TestServer direct([](TestServer&, int fd, const std::string&) {
        reply(fd, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ndirect");
    });
    ScopedEnv env("HTTP_PROXY", "127.0.0.1:" + std::to_string(proxy.port()));

    HttpRequest req;
    req.url = "http://engine.quva-test.invalid:8080/v1/models";
    req.timeout = 10s;
    auto viaProxy = fetch(req, 1024);
    ASSERT_TRUE(viaProxy.ok()) << viaProxy.errorText();
    EXPECT_EQ(viaProxy->body, "proxied");
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].rfind("GET http://engine.quva-test.invalid:8080/v1/models HTTP/1.1\r\n", 0), 0u);

    req.url = direct.url("/v1/models");
    auto loopback = fetch(req, 1024);
    ASSERT_TRUE(loopback.ok()) << loopback.errorText();
    EXPECT_EQ(loopback->body, "direct");
    EXPECT_EQ(proxy.requests().size(), 1u);

    // NO_PROXY read from the environment, not only loopback, bypasses it.
    ScopedEnv no("NO_PROXY", "quva-test.invalid");
    req.url = "http://engine.quva-test.invalid:" + std::to_string(unusedPort()) + "/v1/models";
    auto bypassed = fetch(req, 1024);
    ASSERT_FALSE(bypassed.ok());
    EXPECT_EQ(proxy.requests().size(), 1u);
}

// A batch gives every request the outcome it would get alone, in request
// order, with each request's own limit: a held reply times out while the
// others finish.
TEST_F(HttpClient, FetchAllGivesEachRequestItsOwnOutcome) {
    TestServer server([&](TestServer& s, int fd, const std::string& request) {
        if (request.rfind("GET /held", 0) == 0) {
            s.holdUntilClosed(fd);
            return;
        }
        std::string body = request.substr(4, request.find(' ', 4) - 4);
        reply(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    });
    const std::string refused = "http://127.0.0.1:" + std::to_string(unusedPort()) + "/r";
    std::vector<HttpRequest> reqs(5);
    reqs[0].url = server.url("/a");
    reqs[1].url = refused;
    reqs[2].url = "127.0.0.1:1/no-scheme";
    reqs[3].url = server.url("/held");
    reqs[3].timeout = 500ms;
    reqs[4].url = server.url("/bbbbbbbb");
    for (auto& r : reqs)
        if (r.timeout.count() == 0) r.timeout = 30s;

    auto got = fetchAll(reqs, 4);
    ASSERT_EQ(got.size(), reqs.size());
    ASSERT_TRUE(got[0].ok()) << got[0].errorText();
    EXPECT_EQ(got[0]->body, "/a");
    EXPECT_TRUE(got[0]->bodyComplete);
    ASSERT_FALSE(got[1].ok());
    EXPECT_EQ(got[1].errorText(), "Get \"" + refused + "\": connection refused");
    ASSERT_FALSE(got[2].ok());
    EXPECT_EQ(got[2].errorText(), fetch(reqs[2], 4).errorText());
    ASSERT_FALSE(got[3].ok());
    EXPECT_NE(got[3].errorText().find("timeout"), std::string::npos) << got[3].errorText();
    ASSERT_TRUE(got[4].ok()) << got[4].errorText();
    EXPECT_EQ(got[4]->body, "/bbb");  // the cap holds per request
    EXPECT_FALSE(got[4]->bodyComplete);
    EXPECT_TRUE(fetchAll({}, 4).empty());
}

}  // namespace
}  // namespace quva::net
