// URL handling shared by both WebSocket backends.
#include "net/ws_client.hpp"

#include <boost/url/parse.hpp>

#include <optional>

#include "common/strings.hpp"

namespace quva::net {

Result<WsUrl> parseWsUrl(std::string_view text) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return makeError("invalid URL: " + parsed.error().message());
    const auto& u = *parsed;

    WsUrl out;
    const std::string scheme = toLowerAscii(u.scheme());
    if (scheme == "wss") {
        out.secure = true;
    } else if (scheme != "ws") {
        return makeError("unsupported scheme \"" + std::string(u.scheme()) + "\"");
    }

    if (!u.has_authority() || u.encoded_host().empty()) return makeError("URL has no host");
    out.host = u.host_address();
    out.hostLiteral = u.encoded_host();

    out.port = out.secure ? 443 : 80;
    out.hostHeader = out.hostLiteral;
    if (u.has_port() && !u.port().empty()) {
        // port_number() wraps values beyond 16 bits, so the text is checked.
        auto port = parsePort(u.port());
        if (!port) return makeError("invalid port \"" + std::string(u.port()) + "\"");
        out.port = *port;
        out.hostHeader = u.encoded_host_and_port();
    }

    const auto path = u.encoded_path();
    out.target = path.empty() ? std::string("/") : std::string(path);
    if (u.has_query()) {
        out.target.push_back('?');
        out.target += u.encoded_query();
    }
    return out;
}

Result<WsProxy> parseWsProxy(std::string_view text) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return makeError("invalid proxy URL");
    const auto& u = *parsed;
    const std::string scheme = toLowerAscii(u.scheme());
    // A TLS or SOCKS proxy would need a client of its own; HTTP CONNECT is
    // what corporate proxies offer.
    if (scheme != "http") return makeError("unsupported proxy scheme \"" + scheme + "\"");
    WsProxy p;
    p.host = u.host_address();
    p.hostLiteral = u.encoded_host();
    if (p.host.empty()) return makeError("invalid proxy URL");
    if (u.has_port() && !u.port().empty()) {
        // port_number() wraps values beyond 16 bits, so the text is checked.
        auto port = parsePort(u.port());
        if (!port) return makeError("invalid proxy port");
        p.port = *port;
    }
    if (u.has_userinfo()) {
        p.user = u.user();
        p.password = u.password();
        p.hasCredentials = true;
    }
    return p;
}

}  // namespace quva::net
