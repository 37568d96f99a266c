// The WebSocket client against real peers on 127.0.0.1: an in-process Beast
// server (plain and TLS), a silent TCP peer, and an HTTP CONNECT proxy.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/ws_client.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using quva::net::dialWebSocket;
using quva::net::WsConnection;
using quva::net::WsDialOptions;

// A TCP listener on 127.0.0.1 that runs `session` on a thread of its own for
// every connection. Sessions that want to hold a connection open wait for
// release(), which the destructor signals.
class Peer {
public:
    using Session = std::function<void(tcp::socket, Peer&)>;

    // Binding to port 0 lets the system pick a free port, which is then read back into port_. This
    // lets several peers in one test, and tests run side by side, each listen without clashing.
    explicit Peer(Session session) : session_(std::move(session)) {
        acceptor_.open(tcp::v4());
        acceptor_.set_option(tcp::acceptor::reuse_address(true));
        acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        // The loop stops on the first failed accept or once stopping_ is set. That check comes
        // after accept because the destructor wakes a blocked accept by connecting to it, and that
        // poke must not become a session. Each accepted socket is moved into its own thread, which
        // is stored under mu_ so the destructor can join it.
        acceptThread_ = std::thread([this] {
            for (;;) {
                tcp::socket s(ioc_);
                error_code ec;
                acceptor_.accept(s, ec);
                if (ec || stopping_) return;
                std::lock_guard<std::mutex> lock(mu_);
                sessions_.emplace_back(session_, std::move(s), std::ref(*this));
            }
        });
    }

    // Order matters here. stopping_ is set before the poke so the accept thread exits instead of
    // starting a session. release() comes before the joins so sessions parked in waitRelease can
    // return. The accept thread is joined before sessions_ is walked because it is the only code
    // that appends to that vector.
    ~Peer() {
        stopping_ = true;
        release();
        // Wakes the blocking accept.
        asio::io_context io;
        // A throw-away io_context is enough here, since the poke only has to complete the pending
        // accept. Its error is ignored.
        tcp::socket poke(io);
        error_code ec;
        poke.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
        acceptThread_.join();
        // This waits for every session to return. A session that neither waits on release nor ends
        // when its client goes away would hold up teardown.
        for (auto& t : sessions_) t.join();
    }

    unsigned short port() const { return port_; }
    std::string url(const std::string& scheme = "ws", const std::string& rest = "/ws") const {
        return scheme + "://127.0.0.1:" + std::to_string(port_) + rest;
    }

    // The flag is set under the lock before notifying, so a waiter cannot miss the wakeup between
    // its check and its wait. It is never reset, so after release every later waitRelease returns
    // at once.
    void release() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            released_ = true;
        }
        cv_.notify_all();
    }
    void waitRelease() {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return released_; });
    }

    // Sessions run on their own threads, so appends and reads both take mu_. requests() returns a
    // copy so a test can inspect it while later dials keep appending.
    void record(http::request<http::string_body> req) {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(std::move(req));
    }
    std::vector<http::request<http::string_body>> requests() {
        std::lock_guard<std::mutex> lock(mu_);
        return requests_;
    }

private:
    // Nothing ever runs this context. It only backs the acceptor and the session sockets, whose
    // operations here are all blocking.
    asio::io_context ioc_;
    tcp::acceptor acceptor_{ioc_};
    unsigned short port_ = 0;
    Session session_;
    // This is atomic because the destructor thread writes it while the accept thread reads it.
    std::atomic<bool> stopping_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false;
    std::vector<http::request<http::string_body>> requests_;
    std::vector<std::thread> sessions_;
    std::thread acceptThread_;
};

// Reads the upgrade request (recorded on the peer) and accepts it.
template <class Stream>
bool acceptUpgrade(websocket::stream<Stream>& ws, Peer& peer) {
    // The request is read by hand, rather than inside accept, so its target and headers can be
    // recorded. Passing req to accept then finishes the handshake without reading again.
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    error_code ec;
    http::read(ws.next_layer(), buf, req, ec);
    if (ec) return false;
    peer.record(req);
    ws.accept(req, ec);
    return !ec;
}

using WsSession = std::function<void(websocket::stream<tcp::socket>&, Peer&)>;

// Adapts a body written against an upgraded stream into a plain Peer::Session. If the upgrade
// fails, the session simply ends and the client reports the error on its side.
Peer::Session wsSession(WsSession body) {
    return [body](tcp::socket s, Peer& peer) {
        websocket::stream<tcp::socket> ws(std::move(s));
        if (!acceptUpgrade(ws, peer)) return;
        body(ws, peer);
    };
}

// Echoes every message with its kind until the client goes away.
void echo(websocket::stream<tcp::socket>& ws, Peer&) {
    // A fresh buffer per read keeps each echo to exactly one message. Copying got_text() onto the
    // outgoing message keeps binary messages binary. Any error, including the client's close, ends
    // the loop.
    for (;;) {
        beast::flat_buffer buf;
        error_code ec;
        ws.read(buf, ec);
        if (ec) return;
        ws.text(ws.got_text());
        ws.write(buf.data(), ec);
        if (ec) return;
    }
}

// Records a non-fatal failure that carries the dial error, then returns nullptr. Callers follow
// with ASSERT_TRUE on the pointer to stop the test there.
std::shared_ptr<WsConnection> mustDial(WsDialOptions opts) {
    auto c = dialWebSocket(opts);
    if (!c) ADD_FAILURE() << "dial " << opts.url << ": " << c.errorText();
    return c ? *c : nullptr;
}

// Sets (or unsets) environment variables for the life of the guard.
class EnvGuard {
public:
    // The prior value is saved on every call, even for a name set before. Because the destructor
    // restores in reverse, it ends on the value from before the first set. For example, with A=1
    // at the start, set A=2 and then A=3 saves (A,1),(A,2); teardown applies 2 and then 1.
    void set(const std::string& name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name.c_str());
        saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        apply(name, value);
    }
    ~EnvGuard() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
    }

private:
    // nullopt means the variable is removed, not set to empty, so a variable absent before the
    // guard is absent after it.
    static void apply(const std::string& name, const std::optional<std::string>& v) {
        if (v) {
            ::setenv(name.c_str(), v->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The cases pin down how a URL is split. The scheme is case-insensitive. An absent or empty port
// defaults to 80 or 443. The Host header keeps an explicit port and the IPv6 brackets, while host
// drops the brackets. The target keeps percent-escapes, drops the fragment, and becomes "/" when
// the path is empty.
TEST(WsUrl, Parts) {
    struct Case {
        std::string url;
        bool secure;
        std::string host, hostHeader;
        int port;
        std::string target;
    };
    const Case cases[] = {
        {"ws://relay.example/ws?role=engine&code=AB23CD", false, "relay.example", "relay.example", 80,
         "/ws?role=engine&code=AB23CD"},
        {"WSS://Relay.Example:8443", true, "Relay.Example", "Relay.Example:8443", 8443, "/"},
        {"wss://relay.example/a%20b/?x=%2F#frag", true, "relay.example", "relay.example", 443, "/a%20b/?x=%2F"},
        {"ws://[::1]:9000/ws", false, "::1", "[::1]:9000", 9000, "/ws"},
        {"ws://127.0.0.1:/ws", false, "127.0.0.1", "127.0.0.1", 80, "/ws"},
    };
    for (const auto& c : cases) {
        auto u = quva::net::parseWsUrl(c.url);
        // A fatal assert is used because the field checks below would dereference a failed result.
        ASSERT_TRUE(u) << c.url << ": " << u.errorText();
        EXPECT_EQ(u->secure, c.secure) << c.url;
        EXPECT_EQ(u->host, c.host) << c.url;
        EXPECT_EQ(u->hostHeader, c.hostHeader) << c.url;
        EXPECT_EQ(u->port, c.port) << c.url;
        EXPECT_EQ(u->target, c.target) << c.url;
    }
}

// Each expected error only has to appear somewhere in errorText, so any surrounding wording may
// vary. Port 99999 is above 65535.
TEST(WsDial, RejectsWhatIsNotAWebSocketUrl) {
    const std::pair<std::string, std::string> cases[] = {
        {"http://127.0.0.1:1/ws", "unsupported scheme \"http\""},
        {"https://relay.example/ws", "unsupported scheme \"https\""},
        {"ftp://relay.example/", "unsupported scheme \"ftp\""},
        {"relay.example/ws", "invalid URL"},
        {"", "invalid URL"},
        {"ws:///path", "no host"},
        {"ws://relay.example:99999/", "invalid port"},
    };
    for (const auto& [url, want] : cases) {
        auto c = dialWebSocket({.url = url});
        ASSERT_FALSE(c) << url;
        EXPECT_NE(c.errorText().find(want), std::string::npos) << url << " gave: " << c.errorText();
    }
}

// All three dials go to one peer, so requests().back() is always the request of the current dial.
// The uppercase "WS" with an empty path must still reach the peer as target "/". The Host header
// carries the port because the URL spells it out.
TEST(WsDial, HandshakeCarriesTargetAndHeadersOnly) {
    Peer peer(wsSession(echo));
    const std::pair<std::string, std::string> cases[] = {
        {peer.url("ws", "/ws?role=engine&code=AB23CD"), "/ws?role=engine&code=AB23CD"},
        {peer.url("WS", ""), "/"},
        {peer.url("ws", "/a/b/"), "/a/b/"},
    };
    for (const auto& [url, target] : cases) {
        auto conn = mustDial({.url = url, .headers = {{"Origin", "http://127.0.0.1"}}});
        ASSERT_TRUE(conn);
        auto req = peer.requests().back();
        EXPECT_EQ(req.target(), target) << url;
        EXPECT_EQ(req[http::field::origin], "http://127.0.0.1");
        EXPECT_EQ(req[http::field::host], "127.0.0.1:" + std::to_string(peer.port()));
        // Nothing is negotiated beyond the plain protocol.
        EXPECT_EQ(req.count(http::field::sec_websocket_protocol), 0u);
        EXPECT_EQ(req.count(http::field::sec_websocket_extensions), 0u);
        conn->close();
    }
}

TEST(WsConnection, ExchangesTextAndBinaryMessages) {
    Peer peer(wsSession([](websocket::stream<tcp::socket>& ws, Peer& p) {
        // A ping first: the client must answer it while it reads.
        ws.ping({});
        ws.binary(true);
        // The length 10 is given explicitly because the literal starts with a NUL byte, which the
        // char-pointer constructor would take as the end of the string.
        std::string bin("\x00\x01\xff binary", 10);
        ws.write(asio::buffer(bin));
        echo(ws, p);
    }));
    auto conn = mustDial({.url = peer.url()});
    ASSERT_TRUE(conn);

    auto bin = conn->read();
    ASSERT_TRUE(bin) << bin.errorText();
    EXPECT_EQ(*bin, std::string("\x00\x01\xff binary", 10));

    // The texts include an empty message and a 300000-byte one. The dial sets no maxMessageBytes,
    // so the default limit must allow at least 300000 bytes.
    const std::string texts[] = {"hello", "", R"({"type":"hello","code":"AB23CD"})", std::string(300000, 'x')};
    for (const auto& t : texts) {
        ASSERT_TRUE(conn->writeText(t));
        auto back = conn->read();
        ASSERT_TRUE(back) << back.errorText();
        EXPECT_EQ(*back, t);
    }
}

// With a limit of 1024, the first message of exactly 1024 bytes must pass, so the limit is
// inclusive. The second, of 1025 bytes, is split into frames of a size chosen so that only their
// sum crosses the limit. The peer then waits for release instead of closing, so the failure can
// only come from the size check.
TEST(WsConnection, MessageOverTheLimitFailsTheRead) {
    Peer peer(wsSession([](websocket::stream<tcp::socket>& ws, Peer& p) {
        error_code ec;
        ws.write(asio::buffer(std::string(1024, 'a')), ec);
        // Fragmented, so the limit must hold across frames too.
        ws.auto_fragment(true);
        ws.write_buffer_bytes(256);
        ws.write(asio::buffer(std::string(1025, 'b')), ec);
        p.waitRelease();
    }));
    auto conn = mustDial({.url = peer.url(), .maxMessageBytes = 1024});
    ASSERT_TRUE(conn);
    auto ok = conn->read();
    ASSERT_TRUE(ok) << ok.errorText();
    EXPECT_EQ(ok->size(), 1024u);
    auto big = conn->read();
    ASSERT_FALSE(big);
    EXPECT_NE(big.errorText().find("larger than 1024 bytes"), std::string::npos) << big.errorText();
    // After the oversized message the connection stays broken: later reads and writes fail too,
    // rather than carrying on with the next message.
    EXPECT_FALSE(conn->read());
    EXPECT_FALSE(conn->writeText("after"));
}

// The peer closes with going_away right after the handshake. The client's read must fail with
// "closed by peer" rather than return an empty message.
TEST(WsConnection, PeerClosingFailsTheRead) {
    Peer peer(wsSession([](websocket::stream<tcp::socket>& ws, Peer&) {
        error_code ec;
        ws.close({websocket::close_code::going_away, "bye"}, ec);
    }));
    auto conn = mustDial({.url = peer.url()});
    ASSERT_TRUE(conn);
    auto r = conn->read();
    ASSERT_FALSE(r);
    EXPECT_NE(r.errorText().find("closed by peer"), std::string::npos) << r.errorText();
}

TEST(WsConnection, CloseUnblocksAPendingRead) {
    Peer peer(wsSession(echo));
    auto conn = mustDial({.url = peer.url()});
    ASSERT_TRUE(conn);
    // The reader shares conn from another thread. The 200ms timeout proves the read was really
    // blocked before close() ran. The 20s bound turns a hang into a failure.
    auto reader = std::async(std::launch::async, [conn] { return conn->read(); });
    // The read has nothing to wait for but the close; either order of the
    // two calls must end it.
    ASSERT_EQ(reader.wait_for(200ms), std::future_status::timeout);
    conn->close();
    ASSERT_EQ(reader.wait_for(20s), std::future_status::ready);
    auto r = reader.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.errorText(), "use of closed connection");
    EXPECT_FALSE(conn->writeText("x"));
}

// With a 300ms write timeout and a peer that never reads, the socket buffers fill up and a
// writeText call eventually blocks. That write's timeout must fail the whole connection: the
// concurrent reader and any later writer get the same text.
TEST(WsConnection, StalledWriteTimesOutAndBreaksTheConnection) {
    // The peer completes the handshake and then never reads again.
    Peer peer(wsSession([](websocket::stream<tcp::socket>&, Peer& p) { p.waitRelease(); }));
    auto conn = mustDial({.url = peer.url(), .writeTimeout = 300ms});
    ASSERT_TRUE(conn);
    auto reader = std::async(std::launch::async, [conn] { return conn->read(); });

    const std::string chunk(1 << 20, 'w');
    quva::Status st;
    int written = 0;
    // Socket buffers on loopback hold a few MiB at most.
    while (written < 512 && (st = conn->writeText(chunk))) ++written;
    ASSERT_FALSE(st) << "wrote " << written << " MiB without stalling";
    EXPECT_EQ(st.errorText(), "write timed out after 300ms");

    // The reader learns the same, and so does the next writer.
    ASSERT_EQ(reader.wait_for(20s), std::future_status::ready);
    auto r = reader.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.errorText(), "write timed out after 300ms");
    EXPECT_FALSE(conn->writeText("x"));
}

// Every failure arrives as "dial \"<url>\": " followed by the reason, compared exactly. The silent
// peer times out both on the plain upgrade and on the TLS handshake with the same wording. A stop
// callback that already returns true yields "canceled".
TEST(WsDial, FailuresBeforeTheConnectionIsOpen) {
    // Accepts TCP and never says a word.
    Peer silent([](tcp::socket, Peer& p) { p.waitRelease(); });
    // Answers the upgrade with a refusal.
    Peer refusing([](tcp::socket s, Peer& p) {
        beast::flat_buffer buf;
        http::request<http::string_body> req;
        error_code ec;
        http::read(s, buf, req, ec);
        // The 11 is HTTP/1.1. prepare_payload sets Content-Length for the two-byte body.
        http::response<http::string_body> res{http::status::forbidden, 11};
        res.body() = "no";
        res.prepare_payload();
        http::write(s, res, ec);
        p.waitRelease();
    });
    // The acceptor takes a free port and closes at the end of the scope, leaving a port with no
    // listener, so a connection to it is refused.
    unsigned short closedPort;
    {
        asio::io_context io;
        tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
        closedPort = a.local_endpoint().port();
    }
    struct Case {
        WsDialOptions opts;
        std::string want;
    };
    const Case cases[] = {
        {{.url = silent.url(), .handshakeTimeout = 300ms}, "timed out after 300ms"},
        {{.url = silent.url("wss"), .handshakeTimeout = 300ms}, "timed out after 300ms"},
        {{.url = silent.url(), .stop = [] { return true; }}, "canceled"},
        {{.url = refusing.url()}, "bad handshake: HTTP 403 Forbidden"},
        {{.url = "ws://127.0.0.1:" + std::to_string(closedPort) + "/ws"}, "connection refused"},
    };
    for (const auto& c : cases) {
        auto conn = dialWebSocket(c.opts);
        ASSERT_FALSE(conn) << c.opts.url;
        EXPECT_EQ(conn.errorText(), "dial \"" + c.opts.url + "\": " + c.want);
    }
}

// ---- TLS ----

std::filesystem::path tempDir() {
    // mkdtemp fills in the XXXXXX in place, so tmpl then names the new directory. On failure an
    // empty path is returned, which the suite setup asserts against.
    std::string tmpl = (std::filesystem::temp_directory_path() / "quva-ws-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return {};
    return tmpl;
}

// All output is discarded. The result is std::system's status, which the callers require to be 0.
int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// A throw-away CA, a second CA that signed nothing we use, and two server
// certificates: one for 127.0.0.1 and one for another name.
class Certs : public ::testing::Test {
protected:
    // Runs once for the fixture, and every test shares the files through the static certDir. It
    // creates two self-signed CAs, and then, for each server name, writes an extension file, makes
    // a key and CSR, and signs it with ca.pem. other.pem signs nothing. The -days 2 only has to
    // cover the run.
    static void SetUpTestSuite() {
        certDir = tempDir();
        ASSERT_FALSE(certDir.empty());
        const std::string d = certDir.string();
        const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
        ASSERT_EQ(run("openssl req -x509 " + key + " -keyout " + d + "/ca.key -out " + d +
                      "/ca.pem -days 2 -subj /CN=QuvaTestCA"),
                  0);
        ASSERT_EQ(run("openssl req -x509 " + key + " -keyout " + d + "/other.key -out " + d +
                      "/other.pem -days 2 -subj /CN=OtherCA"),
                  0);
        for (const auto& [name, san] : {std::pair<std::string, std::string>{"ip", "IP:127.0.0.1,DNS:localhost"},
                                        {"elsewhere", "DNS:elsewhere.example"}}) {
            std::ofstream(d + "/" + name + ".ext") << "subjectAltName=" << san << "\n";
            ASSERT_EQ(run("openssl req " + key + " -keyout " + d + "/" + name + ".key -out " + d + "/" +
                          name + ".csr -subj /CN=" + name),
                      0);
            ASSERT_EQ(run("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/ca.pem -CAkey " + d +
                          "/ca.key -CAcreateserial -days 2 -out " + d + "/" + name + ".pem -extfile " + d + "/" +
                          name + ".ext"),
                      0);
        }
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        // The error_code overload keeps a failed cleanup from throwing out of teardown.
        std::filesystem::remove_all(certDir, ec);
    }

    static std::string file(const std::string& name) { return (certDir / name).string(); }

    // A wss echo peer presenting the named server certificate.
    static Peer::Session tlsEcho(const std::string& cert) {
        // The context is shared and captured by the session, so it lives as long as any connection
        // thread that uses it. The TLS handshake runs before the HTTP upgrade is read.
        auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
        ctx->use_certificate_chain_file(file(cert + ".pem"));
        ctx->use_private_key_file(file(cert + ".key"), ssl::context::pem);
        return [ctx](tcp::socket s, Peer& peer) {
            websocket::stream<ssl::stream<tcp::socket>> ws(std::move(s), *ctx);
            error_code ec;
            ws.next_layer().handshake(ssl::stream_base::server, ec);
            if (ec || !acceptUpgrade(ws, peer)) return;
            for (;;) {
                beast::flat_buffer buf;
                ws.read(buf, ec);
                if (ec) return;
                ws.write(buf.data(), ec);
                if (ec) return;
            }
        };
    }

    static inline std::filesystem::path certDir;
};

// Cases: the right CA by IP and by localhost must work. Trusting only other.pem must fail. The
// right CA but the wrong name must fail too.
TEST_F(Certs, WssVerifiesTheCertificateAgainstTheTrustStore) {
    Peer good(tlsEcho("ip"));
    Peer wrongName(tlsEcho("elsewhere"));
    struct Case {
        std::string url, trust, wantError;  // wantError empty: must work
    };
    const Case cases[] = {
        {good.url("wss"), "ca.pem", ""},
        {"wss://localhost:" + std::to_string(good.port()) + "/ws", "ca.pem", ""},
        {good.url("wss"), "other.pem", "TLS certificate not accepted"},
        {wrongName.url("wss"), "ca.pem", "TLS certificate not accepted"},
    };
    for (const auto& c : cases) {
        // Scoped to the loop body, so each case's trust settings are undone before the next case.
        // SSL_CERT_DIR points at a directory that does not exist, so only the chosen file supplies
        // trust.
        EnvGuard env;
        env.set("SSL_CERT_FILE", file(c.trust));
        env.set("SSL_CERT_DIR", certDir.string() + "/none");
        auto conn = dialWebSocket({.url = c.url, .handshakeTimeout = 20s});
        if (!c.wantError.empty()) {
            ASSERT_FALSE(conn) << c.url << " trusting " << c.trust;
            EXPECT_NE(conn.errorText().find(c.wantError), std::string::npos) << conn.errorText();
            continue;
        }
        ASSERT_TRUE(conn) << c.url << ": " << conn.errorText();
        ASSERT_TRUE((*conn)->writeText("over tls"));
        auto back = (*conn)->read();
        ASSERT_TRUE(back) << back.errorText();
        EXPECT_EQ(*back, "over tls");
    }
}

// ---- proxy ----

struct RequestLog {
    // Proxy session threads append lines while the test thread reads them, so both take the mutex,
    // and get() hands back a copy.
    void add(std::string line) {
        std::lock_guard<std::mutex> lock(mu);
        lines.push_back(std::move(line));
    }
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> lock(mu);
        return lines;
    }
    std::mutex mu;
    std::vector<std::string> lines;
};

// An HTTP proxy that records each CONNECT target and tunnels it to `to`, or
// refuses with 407 when `refuse` is set.
Peer::Session connectProxy(unsigned short to, std::shared_ptr<RequestLog> seen, bool refuse) {
    // Captured by value, so every session shares the log through its pointer. Only the header is
    // parsed, and each CONNECT is recorded as "method target".
    return [=](tcp::socket client, Peer& p) {
        beast::flat_buffer buf;
        http::request_parser<http::empty_body> parser;
        error_code ec;
        http::read_header(client, buf, parser, ec);
        if (ec) return;
        seen->add(std::string(parser.get().method_string()) + " " + std::string(parser.get().target()));
        if (refuse) {
            asio::write(client, asio::buffer(std::string("HTTP/1.1 407 Proxy Authentication Required\r\n"
                                                         "Content-Length: 0\r\n\r\n")),
                        ec);
            p.waitRelease();
            return;
        }
        tcp::socket server(client.get_executor());
        server.connect({asio::ip::make_address("127.0.0.1"), to}, ec);
        if (ec) return;
        asio::write(client, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")), ec);
        // Each pump copies one direction until read or write fails, then half-closes its output.
        // The far side then sees end of stream, and the tunnel ends once both directions have
        // finished.
        auto pump = [](tcp::socket& from, tcp::socket& into) {
            char data[16384];
            error_code e;
            for (;;) {
                std::size_t n = from.read_some(asio::buffer(data), e);
                if (e) break;
                asio::write(into, asio::buffer(data, n), e);
                if (e) break;
            }
            into.shutdown(tcp::socket::shutdown_send, e);
        };
        // The thread captures the sockets by reference. Joining before the lambda returns keeps
        // them alive for as long as the thread uses them.
        std::thread up([&] { pump(client, server); });
        pump(server, client);
        up.join();
    };
}

// The lowercase http_proxy and both no-proxy variables are cleared, so only HTTP_PROXY decides.
// The relay's Host header carries the original authority, relay.invalid:1234, not the proxy's
// address.
TEST(WsDial, TunnelsThroughTheEnvironmentsProxy) {
    Peer relay(wsSession(echo));
    auto seen = std::make_shared<RequestLog>();
    Peer proxy(connectProxy(relay.port(), seen, false));
    Peer refusing(connectProxy(relay.port(), seen, true));

    EnvGuard env;
    for (const char* n : {"http_proxy", "NO_PROXY", "no_proxy"}) env.set(n, std::nullopt);

    // The relay's name never needs to resolve: the proxy is asked for it.
    env.set("HTTP_PROXY", "127.0.0.1:" + std::to_string(proxy.port()));
    auto conn = mustDial({.url = "ws://relay.invalid:1234/ws?code=AB23CD",
                          .headers = {{"Origin", "http://127.0.0.1"}},
                          .handshakeTimeout = 20s});
    ASSERT_TRUE(conn);
    // Exactly one CONNECT has been logged: the dial went through the proxy once.
    ASSERT_EQ(seen->get().size(), 1u);
    EXPECT_EQ(seen->get().back(), "CONNECT relay.invalid:1234");
    EXPECT_EQ(relay.requests().back().target(), "/ws?code=AB23CD");
    EXPECT_EQ(relay.requests().back()[http::field::host], "relay.invalid:1234");
    ASSERT_TRUE(conn->writeText("through"));
    auto back = conn->read();
    ASSERT_TRUE(back) << back.errorText();
    EXPECT_EQ(*back, "through");

    // Loopback is never proxied.
    auto direct = mustDial({.url = relay.url()});
    // Both proxies log to the same place. A count still at 1 shows the loopback dial bypassed the
    // proxy.
    EXPECT_EQ(seen->get().size(), 1u);

    env.set("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(refusing.port()));
    auto refused = dialWebSocket({.url = "ws://relay.invalid/ws", .handshakeTimeout = 20s});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.errorText(),
              "dial \"ws://relay.invalid/ws\": proxy CONNECT: 407 Proxy Authentication Required");
    EXPECT_EQ(seen->get().back(), "CONNECT relay.invalid:80");
}

}  // namespace
