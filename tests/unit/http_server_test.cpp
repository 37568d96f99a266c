// The HTTP server and router over real loopback sockets: raw requests in,
// replies parsed byte-exact.
#include "net/http_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>

#include "raw_http_client.hpp"

namespace {

using namespace quva;
using namespace quva::testing;

// Gives the body length to writeHead, so the reply carries a Content-Length and is not chunked;
// for "health" that is 6, as the HEAD test checks.
void reply(net::ResponseWriter& w, std::string_view body) {
    w.setHeader("Content-Type", "text/plain");
    w.writeHead(200, body.size());
    w.write(body);
}

// Finds "key=" anywhere in the target and parses the digits after it, so the query string is never
// split. For "/echo?limit=10" and key "limit", "limit=" starts at 6, parsing begins at 6 + 5 + 1 =
// 12 and yields 10. With no such key the result is 0, which makes /echo read nothing.
std::size_t queryNumber(const std::string& target, std::string_view key) {
    auto at = target.find(std::string(key) + "=");
    if (at == std::string::npos) return 0;
    return std::stoull(target.substr(at + key.size() + 1));
}

// Routes shaped like the console's, plus a few probes of the server itself.
net::Router testRouter() {
    // The "/" route also catches every path with no route of its own, so "index " plus the cleaned
    // path tells which paths fell through to it.
    net::Router r;
    r.add("GET", "/",
          [](net::Request& q, net::ResponseWriter& w) { reply(w, "index " + q.path()); });
    r.add("GET", "/healthz", [](net::Request&, net::ResponseWriter& w) { reply(w, "health"); });
    r.add("GET", "/api/status", [](net::Request&, net::ResponseWriter& w) { reply(w, "status"); });
    // The server still answers with an empty 200, as the routing table expects.
    r.add("POST", "/api/scan", [](net::Request&, net::ResponseWriter&) {});  // writes nothing
    r.add("POST", "/api/chat", [](net::Request&, net::ResponseWriter& w) { reply(w, "chat"); });
    // Length unknown up front: chunked on HTTP/1.1.
    r.add("GET", "/pieces", [](net::Request&, net::ResponseWriter& w) {
        // No length is given here, so the body is sent chunked on HTTP/1.1; on HTTP/1.0 it is
        // delimited by closing the connection.
        w.writeHead(200);
        w.write("ab");
        w.write("cd");
    });
    // Reads at most ?limit= bytes and reports what it got.
    r.add("POST", "/echo", [](net::Request& q, net::ResponseWriter& w) {
        bool truncated = false;
        // Reads at most the limit and sets truncated when the body had more. A limit of 0 gives an
        // empty body, with truncated set only if the request had a body.
        auto body = q.readBody(queryNumber(q.target(), "limit"), truncated);
        // A body that could not be read is reported in the reply text rather than failing the
        // handler.
        if (!body) return reply(w, "error " + body.errorText());
        std::string out = "n=" + std::to_string(body->size()) + " t=" + (truncated ? "1" : "0");
        // Only short bodies are echoed, so the 2 MiB case replies with exactly "n=2097152 t=1" and
        // nothing after it.
        if (body->size() <= 64) out += " " + *body;
        reply(w, out);
    });
    return r;
}

// The function-local static starts one server on the first call and hands the same port to every
// later test. Initialising it once is guaranteed even if several threads call this.
std::uint16_t testPort() {
    static std::uint16_t port = startServer(testRouter());
    return port;
}

// Each line in extra must end in CRLF; the final CRLF closes the header block. No Content-Length
// is sent, so the request has no body.
std::string get(std::string_view target, std::string_view extra = "") {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra) +
           "\r\n";
}

// Content-Length always matches the body, so the server can find where the next pipelined request
// starts.
std::string post(std::string_view target, std::string_view body) {
    return "POST " + std::string(target) +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + std::string(body);
}

// Builds chunked framing: a hex size line, the data, CRLF, then a zero-size chunk and a blank
// line. For {"0123","456","789"} that is "4\r\n0123\r\n3\r\n456\r\n3\r\n789\r\n0\r\n\r\n". An
// empty list gives only "0\r\n\r\n".
std::string chunked(const std::vector<std::string>& pieces) {
    std::string out;
    char size[32];
    for (auto& p : pieces) {
        std::snprintf(size, sizeof size, "%zx\r\n", p.size());
        out += size + p + "\r\n";
    }
    return out + "0\r\n\r\n";
}

// cleanUrlPath adds a leading slash, merges repeated slashes and resolves "." and "..". It never
// climbs above the root and keeps a trailing slash. Segments that merely contain dots, such as
// "..." or "a..b", are left alone.
TEST(CleanUrlPath, Table) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"", "/"},
        {"/", "/"},
        {"//", "/"},
        {"a/b", "/a/b"},
        {"/a//b/", "/a/b/"},
        {"/./healthz", "/healthz"},
        {"/a/../b", "/b"},
        {"/../a", "/a"},
        {"/a/b/../../..", "/"},
        {"/a/.", "/a"},
        {"/a/./", "/a/"},
        {"/x/..", "/"},
        {"/.../x", "/.../x"},
        {"/a..b/c.", "/a..b/c."},
    };
    // The input is quoted in the failure message, because the empty case would otherwise print as
    // nothing.
    for (auto& c : cases) EXPECT_EQ(net::cleanUrlPath(c.in), c.want) << "input: \"" << c.in << "\"";
}

// The Allow list is gathered over every route that matches the path, the "/" catch-all included.
// That is why OPTIONS /api/chat lists GET and HEAD, which "/" serves there, besides POST. HEAD
// always appears next to GET.
TEST(HttpServer, RoutingTable) {
    struct Case {
        const char* method;
        const char* target;
        int status;
        const char* bodyOrAllow;  // the body for 200, the Allow header for 405
    } cases[] = {
        {"GET", "/", 200, "index /"},
        {"GET", "/nowhere/x", 200, "index /nowhere/x"},
        {"GET", "/api/scan", 200, "index /api/scan"},
        {"GET", "/api/chat?x=1", 200, "index /api/chat"},
        {"GET", "/healthz/", 200, "index /healthz/"},
        {"GET", "/healthz", 200, "health"},
        {"GET", "/health%7a", 200, "health"},  // an escaped letter is that letter
        {"GET", "/api%2Fstatus", 200,
         "index /api%2Fstatus"},                             // an escaped slash is not a separator
        {"GET", "http://127.0.0.1/healthz", 200, "health"},  // absolute form
        {"POST", "/api/scan", 200, ""},                      // nothing written: empty 200
        {"POST", "/api/chat", 200, "chat"},
        {"POST", "/api/status", 405, "GET, HEAD"},
        {"POST", "/nowhere", 405, "GET, HEAD"},
        {"POST", "/healthz", 405, "GET, HEAD"},
        {"OPTIONS", "/api/chat", 405, "GET, HEAD, POST"},
        {"PUT", "/api/scan", 405, "GET, HEAD, POST"},
        {"DELETE", "/", 405, "GET, HEAD"},
        {"PATCH", "/api/status", 405, "GET, HEAD"},
    };
    // A new connection per case, so one case cannot leave the next reading stray bytes.
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        RawClient cl(testPort());
        // Content-Length: 0 gives the POST cases a framed, empty body, so the server does not wait
        // for one.
        auto r = cl.request(std::string(c.method) + " " + c.target +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(r->body, c.bodyOrAllow);
        } else {
            EXPECT_EQ(r->header("Allow"), c.bodyOrAllow);
            EXPECT_EQ(r->body, "Method Not Allowed\n");
            EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
        }
        // No reply, whether 200 or 405, may carry any Access-Control- header.
        for (auto& [name, value] : r->headers)
            EXPECT_NE(name.rfind("Access-Control-", 0), 0u) << name;
    }
}

// A path that cleans to something different gets a 301 to the cleaned path, for POST too. The
// query is copied verbatim, escapes included.
TEST(HttpServer, UncleanPathsRedirect) {
    struct Case {
        const char* method;
        const char* target;
        const char* location;
    } cases[] = {
        {"GET", "/a/../b", "/b"},
        {"GET", "//x", "/x"},
        {"GET", "/./healthz", "/healthz"},
        {"GET", "/a/./?q=1&r=%20", "/a/?q=1&r=%20"},
        {"GET", "/x/..", "/"},
        {"HEAD", "/api//status", "/api/status"},
        {"POST", "/a/../api/chat?k", "/api/chat?k"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        RawClient cl(testPort());
        // For HEAD the client must not wait for a body, even though Content-Length may say there
        // is one.
        bool head = std::string_view(c.method) == "HEAD";
        auto r = cl.request(std::string(c.method) + " " + c.target +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n",
                            head);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 301);
        EXPECT_EQ(r->header("Location"), c.location);
        // The connection stays usable after the redirect.
        auto next = cl.request(get("/healthz"));
        ASSERT_TRUE(next);
        EXPECT_EQ(next->body, "health");
    }
}

// A HEAD reply must carry no body, or the next reply on the connection would
// be read out of those bytes.
TEST(HttpServer, HeadHasHeadersButNoBody) {
    RawClient cl(testPort());
    auto h = cl.request("HEAD /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 200);
    EXPECT_EQ(h->header("Content-Length"), "6");
    EXPECT_EQ(h->header("Content-Type"), "text/plain");
    EXPECT_EQ(h->body, "");

    // The chunked route under HEAD must also omit the closing zero chunk. Otherwise the GET that
    // follows would parse "0\r\n\r\n" as the start of its reply.
    auto h2 = cl.request("HEAD /pieces HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true);
    ASSERT_TRUE(h2);
    EXPECT_EQ(h2->status, 200);

    auto g = cl.request(get("/pieces"));
    ASSERT_TRUE(g);
    EXPECT_EQ(g->header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(g->body, "abcd");
}

// HTTP/1.1 stays open unless it says close, and HTTP/1.0 closes unless it asks for keep-alive. A
// 1.0 reply of unknown length closes in any case.
TEST(HttpServer, KeepAliveFollowsTheProtocolVersion) {
    struct Case {
        const char* name;
        std::string request;
        const char* body;
        bool staysOpen;
    } cases[] = {
        {"1.1 default", get("/healthz"), "health", true},
        {"1.1 close", get("/healthz", "Connection: close\r\n"), "health", false},
        {"1.1 CLOSE", get("/healthz", "connection: Close\r\n"), "health", false},
        {"1.0 default", "GET /healthz HTTP/1.0\r\n\r\n", "health", false},
        {"1.0 keep-alive", "GET /healthz HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "health",
         true},
        // No length known and no chunking in 1.0: the end of the body is the close.
        {"1.0 unknown length", "GET /pieces HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "abcd",
         false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient cl(testPort());
        auto r = cl.request(c.request);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, c.body);
        if (c.staysOpen) {
            auto again = cl.request(get("/api/status"));
            ASSERT_TRUE(again);
            EXPECT_EQ(again->body, "status");
        } else {
            // Closing is the only signal the server can give here that the exchange is over.
            EXPECT_TRUE(cl.waitClosed());
        }
    }
}

// All three requests go out in one send, so the server must parse them from a single buffer and
// answer strictly in order.
TEST(HttpServer, PipelinedRequestsAnswerInOrder) {
    RawClient cl(testPort());
    ASSERT_TRUE(cl.send(get("/healthz") + post("/echo?limit=10", "abc") + get("/api/status")));
    auto a = cl.read(), b = cl.read(), c = cl.read();
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->body, "health");
    // The echo body is consumed exactly, leaving the third request intact behind it.
    EXPECT_EQ(b->body, "n=3 t=0 abc");
    EXPECT_EQ(c->body, "status");
}

TEST(HttpServer, RequestSplitAcrossWrites) {
    RawClient cl(testPort());
    const std::string req = post("/echo?limit=100", "hello world");
    // Cuts inside the request line, a header name, the blank line and the body.
    for (std::size_t cut : {2u, 9u, 30u, 45u, 60u}) ASSERT_LT(cut, req.size());
    std::size_t from = 0;
    // The last cut is the full length, so the whole request is sent and from walks through it
    // without overlap.
    for (std::size_t cut : {2u, 9u, 30u, 45u, 60u, static_cast<unsigned>(req.size())}) {
        ASSERT_TRUE(cl.send(std::string_view(req).substr(from, cut - from)));
        from = cut;
        // The pause makes it likely each piece arrives in its own read, which exercises the
        // parser's resumption.
        std::this_thread::sleep_for(20ms);  // spreads the pieces over separate segments
    }
    auto r = cl.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "n=11 t=0 hello world");
}

// Each case must be rejected with 400 and the connection closed. The cases cover a bad request
// line, a header without a colon, a non-numeric or conflicting Content-Length, an unknown or
// non-final Transfer-Encoding, both framings at once, a bad percent escape, a duplicate Host, the
// asterisk form, a relative target and an unsupported version.
TEST(HttpServer, MalformedRequestsGet400AndClose) {
    const char* cases[] = {
        "GARBAGE\r\n\r\n",
        "GET / HTTP/1.1\r\nNo colon here\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
        "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
        ("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: "
         "chunked\r\n\r\n0\r\n\r\n"),
        "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
        "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET relative HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET / HTTP/2.0\r\nHost: x\r\n\r\n",
    };

    for (const char* c : cases) {
        SCOPED_TRACE(c);
        RawClient cl(testPort());
        auto r = cl.request(c);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400);
        EXPECT_TRUE(cl.waitClosed());
    }
}

// Each field is named X-F plus its index and holds each 'a' bytes. With each = 32 KiB, 16 fields
// come to about 512 KiB and 35 to about 1.1 MiB.
std::string manyFields(std::size_t count, std::size_t each) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out += "X-F" + std::to_string(i) + ": " + std::string(each, 'a') + "\r\n";
    return out;
}

// The first case shows the header limit lies well above 8 KiB. The other two bracket a limit on
// the total size and one on a single field, and either one being exceeded yields 431 and a close.
TEST(HttpServer, HeaderSizeLimit) {
    struct Case {
        const char* name;
        std::string fields;
        int status;
    } cases[] = {
        // Well inside the limit (a parser with default settings stops at 8 KiB).
        {"half a MiB", manyFields(16, 32 * 1024), 200},
        {"over a MiB", manyFields(35, 32 * 1024), 431},
        {"one field over 64 KiB", manyFields(1, 100 * 1024), 431},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient cl(testPort());
        auto r = cl.request(get("/healthz", c.fields));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        if (c.status != 200) {
            EXPECT_TRUE(cl.waitClosed());
        }
    }
    // After the rejections a new connection is still served.
    RawClient after(testPort());
    auto r = after.request(get("/healthz"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "health");
}

TEST(HttpServer, ReadBodyLimitAndTruncation) {
    const std::string ten = "0123456789";
    struct Case {
        const char* name;
        std::string request;
        const char* want;
    } cases[] = {
        {"length, exact", post("/echo?limit=10", ten), "n=10 t=0 0123456789"},
        {"length, one short", post("/echo?limit=9", ten), "n=9 t=1 012345678"},
        {"length, roomy", post("/echo?limit=100", ten), "n=10 t=0 0123456789"},
        {"length, zero limit", post("/echo?limit=0", ten), "n=0 t=1 "},
        {"no body", post("/echo?limit=10", ""), "n=0 t=0 "},
        {"chunked, exact",
         "POST /echo?limit=10 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
             chunked({"0123", "456", "789"}),
         "n=10 t=0 0123456789"},
        {"chunked, short",
         "POST /echo?limit=5 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
             chunked({"0123", "456", "789"}),
         "n=5 t=1 01234"},
        {"chunked, empty",
         "POST /echo?limit=5 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
             chunked({}),
         "n=0 t=0 "},
    };
    // Every case uses a fresh connection, followed by a second request on it.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient cl(testPort());
        auto r = cl.request(c.request);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, c.want);
        // Whatever the handler left unread was small: the connection goes on.
        auto next = cl.request(get("/healthz"));
        ASSERT_TRUE(next);
        EXPECT_EQ(next->body, "health");
    }
}

// Neither handler reads its body, yet 100 KiB with a length and about 5 KB chunked are both
// skipped and the connection goes on.
TEST(HttpServer, UnreadSmallBodyKeepsConnection) {
    RawClient cl(testPort());
    auto a = cl.request(post("/api/chat", std::string(100 * 1024, 'x')));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "chat");
    auto b = cl.request("POST /api/chat HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                        chunked({std::string(5000, 'y'), "z"}));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->body, "chat");
    auto c = cl.request(get("/healthz"));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->body, "health");
}

TEST(HttpServer, HugeBodyBeyondTheReadLimit) {
    const std::string big(10 * 1000 * 1000, 'b');
    // 2 << 20 is 2097152, the byte count expected in the reply below.
    const std::string limit = "/echo?limit=" + std::to_string(2 << 20);
    struct Case {
        const char* name;
        std::string request;
    } cases[] = {
        {"length", post(limit, big)},
        {"chunked", "POST " + limit + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                        chunked(std::vector<std::string>(10, big.substr(0, 1000 * 1000)))},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient cl(testPort());
        // The server answers before the upload has finished: send meanwhile.
        auto sent = std::async(std::launch::async, [&] { return cl.send(c.request); });
        auto r = cl.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "n=2097152 t=1");
        // Too much is left unread to skip, so the server announces the close and drops the
        // connection.
        EXPECT_EQ(r->header("Connection"), "close");
        EXPECT_TRUE(cl.waitClosed());
        // The sender holds cl by reference, so it must finish before cl goes out of scope.
        sent.wait();
    }
    RawClient after(testPort());
    auto r = after.request(get("/healthz"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "health");
}

TEST(HttpServer, FlushedPiecesArriveBeforeTheHandlerEnds) {
    // The promise sits behind a shared_ptr, and the handler holds a copied shared_future, so the
    // lambda can be copied into the router.
    auto gate = std::make_shared<std::promise<void>>();
    std::shared_future<void> open = gate->get_future().share();
    net::Router r;
    r.add("GET", "/stream", [open](net::Request&, net::ResponseWriter& w) {
        w.writeHead(200);
        w.write("first piece");
        w.flush();
        open.wait_for(kWait);
        w.write("second piece");
    });
    RawClient cl(startServer(std::move(r)));
    ASSERT_TRUE(cl.send(get("/stream")));
    // Seeing the first piece while the handler is still blocked proves that flush sends buffered
    // bytes at once.
    auto head = cl.readUntil("first piece");
    // The gate opens before the assertion, so a failure does not leave the handler waiting out
    // kWait.
    gate->set_value();
    ASSERT_TRUE(head);
    EXPECT_NE(head->find("Transfer-Encoding: chunked"), std::string::npos);
    auto rest = cl.readUntil("0\r\n\r\n");
    ASSERT_TRUE(rest);
    EXPECT_NE(rest->find("second piece"), std::string::npos);
}

TEST(HttpServer, ClientGoneIsNoticedBetweenWrites) {
    struct Seen {
        std::promise<bool> atStart, atEnd;
    };
    auto seen = std::make_shared<Seen>();
    net::Router r;
    // A flushed write lets the client see the head, then the handler polls clientGone until the
    // client has closed.
    r.add("GET", "/watch", [seen](net::Request&, net::ResponseWriter& w) {
        w.writeHead(200);
        w.write("x");
        w.flush();
        // This must be false, because the client is still connected when the first piece lands.
        seen->atStart.set_value(w.clientGone());
        auto until = std::chrono::steady_clock::now() + kWait;
        bool gone = false;
        // Polls every 10 ms for at most kWait, so the promise is set even if the close is never
        // seen.
        while (!(gone = w.clientGone()) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        seen->atEnd.set_value(gone);
        // Writing after the client left must not fail the handler or bring the server down.
        w.write("after");  // must be harmless
    });
    std::uint16_t port = startServer(std::move(r));
    auto atStart = seen->atStart.get_future();
    auto atEnd = seen->atEnd.get_future();
    RawClient cl(port);
    ASSERT_TRUE(cl.send(get("/watch")));
    ASSERT_TRUE(cl.readUntil("x\r\n"));
    ASSERT_EQ(atStart.wait_for(kWait), std::future_status::ready);
    EXPECT_FALSE(atStart.get());
    cl.close();
    // Double the wait, since the handler alone may spend up to kWait polling.
    ASSERT_EQ(atEnd.wait_for(kWait * 2), std::future_status::ready);
    EXPECT_TRUE(atEnd.get());
    // The server goes on serving.
    RawClient other(port);
    EXPECT_TRUE(other.connected());
}

// The first connection never finishes its header and the second goes idle after a full reply. With
// both timeouts at 300 ms, both are closed while new connections are still served.
TEST(HttpServer, SlowAndIdleClientsAreCutOff) {
    net::ServerLimits lim;
    lim.headerTimeout = 300ms;
    lim.idleTimeout = 300ms;
    std::uint16_t port = startServer(testRouter(), lim);

    RawClient slow(port);
    // No blank line follows, so the header stays incomplete and only the header timeout can end
    // it.
    ASSERT_TRUE(slow.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n"));  // half a header

    RawClient idle(port);
    auto first = idle.request(get("/healthz"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, "health");

    EXPECT_TRUE(slow.waitClosed());
    EXPECT_TRUE(idle.waitClosed());

    RawClient fresh(port);
    auto r = fresh.request(get("/api/status"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "status");
}

// The connection check: asked once per connection with the connection's
// two ends; a refused connection gets one answer and is closed, and no
// route runs for it.
TEST(HttpServer, ConnectionCheckDecidesOncePerConnection) {
    // The counters and flags are atomic because the check and the route run on server threads
    // while the test reads them.
    struct Seen {
        std::atomic<int> asked{0};
        std::atomic<int> routed{0};
        std::atomic<bool> admit{true};
        std::atomic<std::uint16_t> localPort{0};
        std::atomic<bool> loopbackPeer{false};
    };
    auto seen = std::make_shared<Seen>();
    net::Router r;
    r.add("GET", "/", [seen](net::Request&, net::ResponseWriter& w) {
        seen->routed++;
        reply(w, "routed");
    });
    // Binds port 0 so the system picks a free one, and returns 0 if listening fails. serve runs on
    // a detached thread, with r and check captured by copy.
    auto serveWith = [&](net::Handler refuse) -> std::uint16_t {
        auto l = net::listenTcp("127.0.0.1", 0);
        if (!l) return 0;
        net::ConnectionCheck check;
        check.admit = [seen](const platform::TcpEndpoint& local, const platform::TcpEndpoint& peer) {
            seen->asked++;
            seen->localPort = local.port;
            seen->loopbackPeer = !peer.v6 && peer.address[0] == 127 && peer.port != 0;
            return seen->admit.load();
        };
        check.refuse = std::move(refuse);
        auto* listener = new net::Listener(std::move(*l));  // serves until the program ends
        std::thread([listener, r, check] { (void)net::serve(*listener, r, {}, {}, check); }).detach();
        return listener->port();
    };
    const std::uint16_t port = serveWith([](net::Request&, net::ResponseWriter& w) {
        w.setHeader("Content-Type", "text/plain; charset=utf-8");
        w.writeHead(403, 10);
        w.write("forbidden\n");
    });
    ASSERT_NE(port, 0);

    {
        RawClient cl(port);
        // Three requests on one connection while only one check is counted: the check runs per
        // connection, not per request.
        for (int i = 0; i < 3; ++i) {
            auto a = cl.request(get("/healthz"));
            ASSERT_TRUE(a);
            EXPECT_EQ(a->body, "routed");
        }
        EXPECT_EQ(seen->asked.load(), 1);
        EXPECT_EQ(seen->localPort.load(), port);
        EXPECT_TRUE(seen->loopbackPeer.load());
    }

    // From here on every new connection is refused.
    seen->admit = false;
    const int routedBefore = seen->routed.load();
    {
        RawClient cl(port);
        // A second request sent along with the first is never read.
        auto a = cl.request(get("/") + get("/"));
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 403);
        EXPECT_EQ(a->body, "forbidden\n");
        EXPECT_EQ(a->header("Connection"), "close");
        EXPECT_TRUE(cl.waitClosed());
    }
    EXPECT_EQ(seen->asked.load(), 2);
    EXPECT_EQ(seen->routed.load(), routedBefore);

    // Without a refusal handler the server says 403 itself.
    const std::uint16_t bare = serveWith({});
    ASSERT_NE(bare, 0);
    RawClient cl(bare);
    auto a = cl.request(get("/"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 403);
    EXPECT_TRUE(cl.waitClosed());
    EXPECT_EQ(seen->routed.load(), routedBefore);
}

TEST(HttpServer, BusyPortIsRefused) {
    // Port 0 picks a free port, which b then tries to bind again while a still holds it.
    auto a = net::listenTcp("127.0.0.1", 0);
    ASSERT_TRUE(a);
    auto b = net::listenTcp("127.0.0.1", a->port());
    EXPECT_FALSE(b);
}

}  // namespace
