// The console service: token guard, loopback Host check, health text, page
// and status object, alone and behind the real server.
#include "harness/server.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "build_config.hpp"
#include "common/json.hpp"
#include "harness/relay.hpp"
#include "net/ws_client.hpp"
#include "raw_http_client.hpp"

namespace {

using namespace quva;
using namespace quva::harness;
using namespace quva::testing;

// Compares header names without regard to ASCII case; names of different lengths never match. The
// cast to unsigned char keeps bytes above 0x7F within the range that tolower accepts.
bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// A request that the test fills in field by field. header returns the first header whose name
// matches, and an empty string when none does. readBody records that it ran, so a test can check
// that a refused request never read its body.
struct FakeRequest : net::Request {
    std::string m = "GET", p = "/", t = "/";
    std::vector<net::Header> headers;
    bool bodyRead = false;

    const std::string& method() const override { return m; }
    const std::string& path() const override { return p; }
    const std::string& target() const override { return t; }
    std::string header(std::string_view name) const override {
        for (auto& h : headers)
            if (sameName(h.name, name)) return h.value;
        return {};
    }
    bool hasHeader(std::string_view name) const override {
        for (auto& h : headers)
            if (sameName(h.name, name)) return true;
        return false;
    }
    Result<std::string> readBody(std::size_t, bool& truncated) override {
        bodyRead = true;
        truncated = false;
        return std::string();
    }
};

// Records what a handler writes. Only the first writeHead sets the status, and a write with no
// head yet counts as 200. setHeader replaces a header of the same name, ignoring case, or else
// appends one.
struct FakeWriter : net::ResponseWriter {
    int status = 0;
    std::optional<std::uint64_t> length;
    std::vector<net::Header> headers;
    std::string body;

    void setHeader(std::string name, std::string value) override {
        for (auto& h : headers)
            if (sameName(h.name, name)) {
                h.value = std::move(value);
                return;
            }
        headers.push_back({std::move(name), std::move(value)});
    }
    void writeHead(int s) override {
        if (!status) status = s;
    }
    void writeHead(int s, std::uint64_t len) override {
        if (!status) status = s, length = len;
    }
    bool write(std::string_view d) override {
        if (!status) status = 200;
        body += d;
        return true;
    }
    bool flush() override { return true; }
    bool clientGone() override { return false; }
    bool headWritten() const override { return status != 0; }
    void abort() override { aborted = true; }
    bool aborted = false;

    // Returns nullopt for an absent header, so a test can tell a missing header from an empty one.
    std::optional<std::string> header(std::string_view name) const {
        for (auto& h : headers)
            if (sameName(h.name, name)) return h.value;
        return std::nullopt;
    }
};

// 48 characters. The prefix case in TokenTable keeps 47 of them, one fewer.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kHealth = std::string(R"({"ok":true,"version":")") + quva::build::kVersion + "\"}";

// Every guard refuses in the same form: 403, a fixed plain-text body, and nosniff.
void expectRefusal(const FakeWriter& w) {
    EXPECT_EQ(w.status, 403);
    EXPECT_EQ(w.body, "forbidden\n");
    EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.header("X-Content-Type-Options"), "nosniff");
}

// The token must match exactly, including byte count and case, while the header name may be in any
// case. When the header is repeated, only the first one decides.
TEST(ConsoleGuard, TokenTable) {
    std::string upper = kToken;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string wrong = kToken;
    // kToken ends in 'f', so this changes only the last byte.
    wrong.back() = '0';
    struct Case {
        const char* name;
        std::vector<net::Header> headers;
        bool accepted;
    } cases[] = {
        {"absent", {}, false},
        {"empty", {{"X-QUVA-Token", ""}}, false},
        {"wrong last byte", {{"X-QUVA-Token", wrong}}, false},
        {"upper case", {{"X-QUVA-Token", upper}}, false},
        {"prefix", {{"X-QUVA-Token", kToken.substr(0, 47)}}, false},
        {"one more byte", {{"X-QUVA-Token", kToken + "0"}}, false},
        {"first of two counts", {{"X-QUVA-Token", wrong}, {"X-QUVA-Token", kToken}}, false},
        {"exact", {{"X-QUVA-Token", kToken}}, true},
        {"lower-case name", {{"x-quva-token", kToken}}, true},
        {"first of two right", {{"X-Quva-Token", kToken}, {"X-QUVA-Token", wrong}}, true},
    };
    Server s;
    s.token = kToken;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool ran = false;
        // ran shows whether auth let the request through to the wrapped handler.
        auto h = s.auth([&](net::Request&, net::ResponseWriter& w) {
            ran = true;
            w.write("ok");
        });
        FakeRequest req;
        // POST, so that the handler could read a body. A refused request must not have read it.
        req.m = "POST";
        req.headers = c.headers;
        FakeWriter w;
        h(req, w);
        EXPECT_EQ(ran, c.accepted);
        if (c.accepted) {
            EXPECT_EQ(w.body, "ok");
        } else {
            expectRefusal(w);
            EXPECT_FALSE(req.bodyRead);
        }
    }
}

TEST(ConsoleGuard, EmptyTokenAcceptsNothing) {
    Server s;  // no token set: nothing may pass, not even an absent header
    bool ran = false;
    auto h = s.auth([&](net::Request&, net::ResponseWriter&) { ran = true; });
    FakeRequest req;
    FakeWriter w;
    h(req, w);
    EXPECT_FALSE(ran);
    expectRefusal(w);
}

TEST(ConsoleHost, LoopbackNamesOnly) {
    struct Case {
        std::optional<std::string> host;
        bool allowed;
    } cases[] = {
        {"127.0.0.1:8787", true},
        {"127.0.0.1", true},
        {"localhost", true},
        {"LOCALHOST:1", true},
        {"LocalHost:8787", true},
        {"[::1]:8787", true},
        {"[::1]", true},
        {"evil.example", false},
        {"127.0.0.1.evil.example", false},
        {"localhost.evil.example:8787", false},
        {"127.0.0.2:8787", false},
        {"[::2]:8787", false},
        {"127.0.0.1:8787:1", false},
        {"127.0.0.1:port", false},
        {"[::1", false},
        {"::1", false},  // an IPv6 host is written in brackets
        {"", false},
        {std::nullopt, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.host.value_or("(missing)"));
        FakeRequest req;
        if (c.host) req.headers.push_back({"Host", *c.host});
        FakeWriter w;
        // An allowed request must leave the writer untouched so the route can still answer.
        EXPECT_EQ(checkLoopbackHost(req, w), c.allowed);
        if (c.allowed) {
            EXPECT_EQ(w.status, 0);  // nothing written: the request goes on
        } else {
            expectRefusal(w);
        }
    }
}

// ownUserOnly yields both a connection check and the reply sent to a connection that fails it.
TEST(ConsoleOwnUser, RefusalAndUnknownOwners) {
    net::ConnectionCheck check = ownUserOnly();
    ASSERT_TRUE(check.admit && check.refuse);
    FakeRequest req;
    FakeWriter w;
    check.refuse(req, w);
    expectRefusal(w);
    // No socket has these ends, so the owner cannot be found: served.
    platform::TcpEndpoint local, peer;
    local.address = {127, 0, 0, 1};
    peer.address = {127, 0, 0, 1};
    local.port = 1;
    peer.port = 2;
    EXPECT_TRUE(check.admit(local, peer));
}

// The page is rendered for each request with the server's token and port, and it is sent with
// no-store and a fixed set of security headers.
TEST(ConsolePage, FilledPerRequest) {
    Server s;
    s.token = kToken;
    s.port = 8788;
    FakeRequest req;
    FakeWriter w;
    s.handleIndex(req, w);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(w.header("Cache-Control"), "no-store");
    // Framing is forbidden by headers; the page's whole policy goes there.
    EXPECT_EQ(w.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(w.header("Content-Security-Policy"),
              "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
              "img-src data:; connect-src 'self'; base-uri 'none'; form-action 'none'; "
              "frame-ancestors 'none'");
    // The policy goes only in a header, never in the page body.
    EXPECT_EQ(w.body.find("Content-Security-Policy"), std::string::npos);
    // The length passed to writeHead must match the body that was actually written.
    EXPECT_EQ(w.length, w.body.size());
    EXPECT_EQ(w.body, renderConsolePage(kToken, 8788));
    // The token is placed in the page as an attribute value.
    EXPECT_NE(w.body.find("content=\"" + kToken + "\""), std::string::npos);
    EXPECT_EQ(w.body.find("{{"), std::string::npos);

    // Every occurrence is filled, and the token goes in before the port, so a
    // {{PORT}} the token brought along is filled as well.
    std::string page = renderConsolePage("{{PORT}}", 9);
    EXPECT_EQ(page.find("{{"), std::string::npos);
    std::string tpl(consolePageTemplate());
    auto count = [](const std::string& s, std::string_view what) {
        std::size_t n = 0;
        for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
        return n;
    };
    // Each {{VERSION}} placeholder becomes the version, and any version text already in the
    // template is counted as well, so the two counts must match.
    EXPECT_EQ(count(renderConsolePage(kToken, 1), kVersion),
              count(tpl, "{{VERSION}}") + count(tpl, kVersion));
}

TEST(ConsoleHealth, ExactBytes) {
    FakeRequest req;
    FakeWriter w;
    handleHealth(req, w);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, kHealth);
    EXPECT_EQ(w.body.size(), 36u);
    EXPECT_EQ(w.header("Content-Type"), "application/json");
    // Health carries no Cache-Control, unlike the JSON error and status replies, which carry
    // no-store.
    EXPECT_FALSE(w.header("Cache-Control"));
}

TEST(ConsoleJson, ReplyFormat) {
    FakeWriter w;
    writeJsonError(w, 400, "bad <input> & more");
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(w.body, "{\"error\":\"bad \\u003cinput\\u003e \\u0026 more\",\"ok\":false}\n");
    EXPECT_EQ(w.header("Content-Type"), "application/json");
    EXPECT_EQ(w.header("Cache-Control"), "no-store");
}

// A relay connection whose reads fail at once and whose writes succeed. It is used only as
// something to attach.
struct IdleWs : net::WsConnection {
    Result<std::string> read() override { return makeError("closed"); }
    Status writeText(std::string_view) override { return {}; }
    void close() override {}
};

// Each test gets a temporary directory named after the process id, so separate test processes do
// not share one. QUVA_LOCAL_CONFIG points the catalogue at a file inside it. TearDown unsets the
// variable and removes the directory.
class ConsoleStatus : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("quva-console-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        ::unsetenv("QUVA_LOCAL_CONFIG");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Runs handleStatus and gives the parsed object.
    boost::json::object status(const Server& s) {
        FakeRequest req;
        FakeWriter w;
        s.handleStatus(req, w);
        EXPECT_EQ(w.status, 200);
        EXPECT_EQ(w.header("Content-Type"), "application/json");
        EXPECT_EQ(w.header("Cache-Control"), "no-store");
        EXPECT_FALSE(w.body.empty());
        EXPECT_EQ(w.body.back(), '\n');
        auto v = json::parse(w.body);
        EXPECT_TRUE(v);
        if (!v || !v->is_object()) return {};
        return v->as_object();
    }

    std::filesystem::path dir_;
};

// absent.json is never created, so the status is built from the built-in targets alone.
TEST_F(ConsoleStatus, ShapeWithAndWithoutRelay) {
    ::setenv("QUVA_LOCAL_CONFIG", (dir_ / "absent.json").c_str(), 1);
    Server s;
    s.token = kToken;
    s.port = 8788;

    auto o = status(s);
    std::vector<std::string> keys;
    for (auto& kv : o) keys.emplace_back(kv.key());
    // The keys and their order are checked exactly, so adding or renaming a field breaks this
    // test.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"engines", "mode", "pair_code", "port", "portal",
                                        "relay_connected", "relay_url", "version", "warnings"}));
    ASSERT_TRUE(o["engines"].is_array());
    EXPECT_GE(o["engines"].as_array().size(), 5u);  // one per built-in target at least
    EXPECT_EQ(o["mode"], "local");
    EXPECT_EQ(o["pair_code"], "");
    EXPECT_EQ(o["port"], 8788);
    EXPECT_EQ(o["portal"], build::kPortalUrl);
    EXPECT_EQ(o["relay_connected"], false);
    EXPECT_EQ(o["relay_url"], "");
    EXPECT_EQ(o["version"], quva::build::kVersion);
    EXPECT_TRUE(o["warnings"].is_null());
    // The console token must not appear anywhere in the status.
    EXPECT_EQ(boost::json::serialize(o).find(kToken), std::string::npos);

    // A relay that has a URL and a code but no attached connection reports its code and URL, yet
    // still counts as not connected.
    s.relay = std::make_shared<RelayConnection>();
    s.relay->url = "wss://relay.example/ws";
    s.relay->code = "ABC234";
    o = status(s);
    EXPECT_EQ(o["pair_code"], "ABC234");
    EXPECT_EQ(o["relay_url"], "wss://relay.example/ws");
    EXPECT_EQ(o["relay_connected"], false);
    EXPECT_FALSE(relayConnected(s));

    // Attaching a connection is enough to make the relay count as connected.
    s.relay->attach(std::make_shared<IdleWs>());
    EXPECT_TRUE(relayConnected(s));
}

// A catalogue file that fails to parse produces one warning, and the engine list is still
// returned.
TEST_F(ConsoleStatus, WarningsFromABrokenCatalogue) {
    auto file = dir_ / "engines.json";
    std::ofstream(file) << "{ not json";
    ::setenv("QUVA_LOCAL_CONFIG", file.c_str(), 1);
    Server s;
    auto o = status(s);
    ASSERT_TRUE(o["warnings"].is_array());
    EXPECT_EQ(o["warnings"].as_array().size(), 1u);
    EXPECT_TRUE(o["engines"].is_array());
}

// The routes and the Host check wired up as the harness runs them.
TEST(ConsoleService, OverTheWire) {
    static Server s;  // the routes refer to it for the rest of the program
    s.token = kToken;
    // Port 0 asks the system for any free port, which is then read back from the listener.
    auto l = net::listenTcp("127.0.0.1", 0);
    ASSERT_TRUE(l);
    const std::uint16_t port = l->port();
    s.port = port;
    // checkLoopbackHost is passed alongside the router, so every route, health included, is
    // refused for a foreign or missing Host.
    serveInBackground(std::move(*l), consoleRouter(s), {}, checkLoopbackHost);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";

    struct Case {
        const char* name;
        std::string request;
        int status;
        std::string body;  // empty: not checked
        const char* allow;
    } cases[] = {
        {"health", "GET /healthz HTTP/1.1\r\n" + host + "\r\n", 200, kHealth, nullptr},
        {"health, foreign host", "GET /healthz HTTP/1.1\r\nHost: evil.example\r\n\r\n", 403,
         "forbidden\n", nullptr},
        {"page, no host", "GET / HTTP/1.0\r\n\r\n", 403, "forbidden\n", nullptr},
        {"page, foreign host",
         "GET / HTTP/1.1\r\nHost: 127.0.0.1.evil.example:" + std::to_string(port) + "\r\n\r\n", 403,
         "forbidden\n", nullptr},
        {"page, any path", "GET /api/scan HTTP/1.1\r\nHost: localhost\r\n\r\n", 200,
         renderConsolePage(kToken, port), nullptr},
        {"status, no token", "GET /api/status HTTP/1.1\r\n" + host + "\r\n", 403, "forbidden\n",
         nullptr},
        {"status, wrong method",
         "POST /api/status HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", 405,
         "Method Not Allowed\n", "GET, HEAD"},
        {"chat preflight",
         "OPTIONS /api/chat HTTP/1.1\r\n" + host + "Origin: http://evil.example\r\n\r\n", 405,
         "Method Not Allowed\n", "GET, HEAD, POST"},
        {"launch, no token", "POST /api/launch HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n{}",
         403, "forbidden\n", nullptr},
    };
    // Each case uses its own client connection. An empty expected body is still compared, so it
    // must match exactly.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient cl(port);
        auto r = cl.request(c.request);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, c.body);
        if (c.allow) {
            EXPECT_EQ(r->header("Allow"), c.allow);
        }
        if (c.body == kHealth) {
            EXPECT_FALSE(r->header("Cache-Control"));
        }
        // No reply may carry any Access-Control- header; a cross-origin preflight gets a plain 405
        // instead.
        for (auto& [name, value] : r->headers) EXPECT_NE(name.rfind("Access-Control-", 0), 0u);
    }

    RawClient page(port);
    auto p = page.request("GET / HTTP/1.1\r\n" + host + "\r\n");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->header("X-Frame-Options"), "DENY");
    EXPECT_NE(p->header("Content-Security-Policy").value_or("").find("frame-ancestors 'none'"),
              std::string::npos);

    // HEAD returns the page's Content-Length with no body.
    RawClient head(port);
    auto r = head.request("HEAD / HTTP/1.1\r\n" + host + "\r\n", true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Length"), std::to_string(renderConsolePage(kToken, port).size()));
    EXPECT_EQ(r->body, "");
}

}  // namespace
