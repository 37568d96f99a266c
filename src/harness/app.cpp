/*
 * Starts the harness. It parses options, answers the version and scan-only modes, and otherwise
 * runs the loopback console server. The serving path builds a Server with a random token, may
 * start a relay, binds the first free loopback port from the requested one, picks the portal or
 * console start URL, and detaches a thread that opens the browser. net::serve then blocks, and
 * when it returns logFatal ends the process, so this path never returns normally.
 */
#include "harness/app.hpp"

#include <boost/url/parse.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <thread>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/strings.hpp"
#include "harness/engine.hpp"
#include "harness/probe.hpp"
#include "harness/options.hpp"
#include "harness/relay.hpp"
#include "harness/server.hpp"
#include "net/http_client.hpp"
#include "platform/platform.hpp"

namespace quva::harness {

std::string newToken() {
    std::array<unsigned char, 24> bytes{};
    if (!platform::randomBytes(bytes)) logFatal("QUVA Connect: system random source failed");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string t;
    for (unsigned char b : bytes) {
        // Each byte gives two digits, high nibble first: 0xA7 gives "a7", so 24 bytes make 48
        // characters.
        t += kHex[b >> 4];
        t += kHex[b & 15];
    }
    return t;
}

Result<net::Listener> listenLoopback(std::int64_t start) {
    // Tries start to start+19. Values outside 0 to 65535 are skipped, so a start of 65530 tries
    // only 65530 to 65535.
    for (std::int64_t p = start; p < start + 20; ++p) {
        if (p < 0 || p > 65535) continue;
        auto l = net::listenTcp("127.0.0.1", static_cast<std::uint16_t>(p));
        if (l) return std::move(l).value();
    }
    return makeError("no free loopback port from " + std::to_string(start));
}

bool portalAvailable(const std::string& url) {
    auto u = boost::urls::parse_uri(url);
    if (!u) return false;
    std::string scheme = toLowerAscii(std::string(u->scheme()));
    if (scheme != "http" && scheme != "https") return false;
    net::HttpRequest req;
    req.method = "GET";
    req.url = url;
    req.timeout = std::chrono::milliseconds(3000);
    req.followRedirects = true;
    auto r = net::fetch(req, 0);
    if (!r) return false;
    // Any 2xx, 3xx or 4xx counts as available, so a 404 still opens the portal. Only a 5xx, a
    // failed fetch, or a URL that does not parse or is not http(s) leads to the fallback.
    return r->head.status >= 200 && r->head.status < 500;
}

Status openBrowser(const std::string& url) { return platform::openUrl(url); }

namespace {

void browserTask(std::string startUrl, bool localUi, std::string consoleUrl) {
    platform::sleepMs(450);
    std::string target = startUrl;
    // With the local UI the start URL is the console itself, so no check is made.
    if (!localUi && !portalAvailable(startUrl)) {
        logLine("Portal unavailable at " + startUrl + "; opening local fallback " + consoleUrl);
        target = consoleUrl;
    }
    if (auto st = openBrowser(target); !st) logLine("Could not open browser: " + st.errorText());
}

int scanOnly() {
    Scan scan = scanEngines();
    json::Writer w(true);
    w.beginObject();
    w.key("engines");
    writeEngines(w, scan.engines);
    w.key("version").string(kVersion);
    w.key("warnings").optionalStringList(scan.warnings);
    w.endObject();
    std::string out = w.take();
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int runHarness(const std::vector<std::string>& args) {
    ParsedOptions parsed = parseOptions(args);
    if (parsed.exitCode) {
        std::fwrite(parsed.message.data(), 1, parsed.message.size(), stderr);
        // parseOptions sets exitCode when the run should stop at once. Its message goes to stderr
        // unchanged.
        return *parsed.exitCode;
    }
    const Options& opt = parsed.options;
    if (opt.version) {
        std::printf("%s\n", kVersion);
        std::fflush(stdout);
        return 0;
    }
    // The HTTP client sets itself up at its first call: nothing of it is
    // needed before the server listens.
    if (opt.scanOnly) return scanOnly();

    Server s;
    s.token = newToken();
    // The requested port is visible to startRelay. It is replaced by the bound port once listening
    // succeeds.
    s.port = opt.port;
    if (!opt.relayUrl.empty()) {
        s.relay = newRelay(opt.relayUrl, opt.relayCode);
        startRelay(s);
    }

    auto listener = listenLoopback(opt.port);
    if (!listener) logFatal("QUVA Connect: cannot bind loopback: " + listener.errorText());
    s.port = listener->port();

    std::string consoleUrl = "http://127.0.0.1:" + std::to_string(s.port) + "/";
    std::string portalUrl = opt.portalUrl;
    // The pairing URL is used only when the relay has a non-empty code. Otherwise the portal URL
    // from the options is kept.
    if (s.relay && !s.relay->code.empty())
        portalUrl = portalUrlWithPairing(opt.portalUrl, s.relay->code, s.relay->url);
    std::string startUrl = opt.localUi ? consoleUrl : portalUrl;

    net::Router router = consoleRouter(s);

    logLine(std::string("QUVA Connect ") + kVersion);
    logLine("Portal: " + startUrl);
    logLine("Local UI fallback: " + consoleUrl);
    logLine("Engines are detected on loopback only; no engine data leaves this machine unless you "
            "connect the portal relay.");

    // The browser opener: owns copies of the URLs it needs; ends once the
    // browser has been asked to open the page (or that failed).
    if (!opt.noBrowser) std::thread(browserTask, startUrl, opt.localUi, consoleUrl).detach();

    // Blocks while serving. checkLoopbackHost and ownUserOnly() are handed to the server along
    // with default limits.
    Status st = net::serve(*listener, router, net::ServerLimits{}, checkLoopbackHost, ownUserOnly());
    // Both a clean stop and an error end through logFatal, with exit status 1.
    logFatal(st.ok() ? std::string("QUVA Connect: server stopped") : st.errorText());
}

}  // namespace quva::harness
