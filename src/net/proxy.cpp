// Proxy choice from the environment, following the rules most command-line
// HTTP tools share: the scheme picks the variable, NO_PROXY lists exceptions,
// and loopback never goes through a proxy.
#include "net/proxy.hpp"

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <array>
#include <cstdint>
#include <string_view>

#include "common/strings.hpp"
#include "platform/platform.hpp"

namespace quva::net {
namespace {

using Ip = std::array<unsigned char, 16>;  // IPv4 kept as IPv4-mapped IPv6

std::optional<Ip> parseIp(std::string_view s) {
    if (!s.empty() && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
    if (auto v4 = boost::urls::parse_ipv4_address(s)) {
        Ip ip{};
        ip[10] = 0xff;
        ip[11] = 0xff;
        auto b = v4->to_bytes();
        for (int i = 0; i < 4; ++i) ip[12 + i] = b[i];
        return ip;
    }
    if (auto v6 = boost::urls::parse_ipv6_address(s)) {
        Ip ip{};
        auto b = v6->to_bytes();
        for (int i = 0; i < 16; ++i) ip[i] = b[i];
        return ip;
    }
    return std::nullopt;
}

// True only for the layout parseIp builds for IPv4: ten zero bytes, then 0xff, 0xff.
bool isMappedV4(const Ip& ip) {
    for (int i = 0; i < 10; ++i) {
        if (ip[i] != 0) return false;
    }
    return ip[10] == 0xff && ip[11] == 0xff;
}

// For IPv4, any address whose first octet is 127 counts as loopback. For IPv6, only ::1 counts:
// fifteen zero bytes, then 1.
bool isLoopback(const Ip& ip) {
    if (isMappedV4(ip)) return ip[12] == 127;
    for (int i = 0; i < 15; ++i) {
        if (ip[i] != 0) return false;
    }
    return ip[15] == 1;
}

// "10.0.0.0/8" or "fd00::/8" against an address.
bool inNetwork(std::string_view cidr, const Ip& ip) {
    std::size_t slash = cidr.find('/');
    auto net = parseIp(cidr.substr(0, slash));
    std::string_view bitsText = cidr.substr(slash + 1);
    // The prefix length must be one to three decimal digits; anything else makes the entry match
    // nothing.
    if (!net || bitsText.empty() || bitsText.size() > 3) return false;
    int bits = 0;
    for (char c : bitsText) {
        if (c < '0' || c > '9') return false;
        bits = bits * 10 + (c - '0');
    }
    const bool netIsV4 = isMappedV4(*net);
    if (netIsV4 != isMappedV4(ip)) return false;
    if (netIsV4) bits += 96;
    if (bits > 128) return false;
    // Whole bytes are compared while at least 8 bits remain, and the last byte uses a partial
    // mask. With 12 bits left, the masks are 0xff and then 0xf0 (0xff << 4, truncated to a byte).
    for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
        unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
        if ((ip[i] & mask) != ((*net)[i] & mask)) return false;
    }
    return true;
}

// Whether a request to host:port goes through the proxy, given NO_PROXY.
bool useProxy(const std::string& host, const std::string& port, std::string_view noProxy) {
    // Loopback hosts are ruled out before NO_PROXY is read, so no entry can send them through a
    // proxy.
    if (host == "localhost") return false;
    std::optional<Ip> hostIp = parseIp(host);
    if (hostIp && isLoopback(*hostIp)) return false;

    while (!noProxy.empty()) {
        std::size_t comma = noProxy.find(',');
        // Each entry is trimmed and lowercased. Empty entries, such as from ",," or a trailing
        // comma, are skipped. proxyFor has already lowercased the host.
        std::string entry = toLowerAscii(trimAsciiSpace(noProxy.substr(0, comma)));
        noProxy = comma == std::string_view::npos ? std::string_view{} : noProxy.substr(comma + 1);
        if (entry.empty()) continue;
        if (entry == "*") return false;

        // CIDR entries only match hosts written as literal addresses; a host name is not resolved
        // to test it against them.
        if (entry.find('/') != std::string::npos) {
            if (hostIp && inNetwork(entry, *hostIp)) return false;
            continue;
        }

        // Split an optional port off: "host:port", "[v6]:port", or a bare
        // IPv6 address, which has colons but no port.
        std::string entryHost = entry;
        std::string entryPort;
        // "[::1]:8080" gives host "::1" and port "8080". A '[' without a closing ']' drops the
        // entry.
        if (entry.front() == '[') {
            std::size_t close = entry.find(']');
            if (close == std::string::npos) continue;
            entryHost = entry.substr(1, close - 1);
            if (close + 1 < entry.size() && entry[close + 1] == ':') entryPort = entry.substr(close + 2);
        } else if (std::size_t colon = entry.find(':');
                   colon != std::string::npos && entry.find(':', colon + 1) == std::string::npos) {
            // Exactly one colon means host:port. Two or more colons mean a bare IPv6 address,
            // which stays whole as the host with no port.
            entryHost = entry.substr(0, colon);
            entryPort = entry.substr(colon + 1);
        }
        // An entry with no port matches every port. Ports compare as text with the request's port,
        // which proxyFor sets to 80 or 443 when the URL has none.
        const bool portMatches = entryPort.empty() || entryPort == port;

        // An address entry matches only the same parsed address, never a host name, so "::0:1" and
        // "::1" are equal here.
        if (auto entryIp = parseIp(entryHost)) {
            if (hostIp && *hostIp == *entryIp && portMatches) return false;
            continue;
        }
        if (entryHost.empty()) continue;

        // "example.com" covers itself and its subdomains; ".example.com" and
        // "*.example.com" only the subdomains.
        std::string suffix = entryHost;
        // "*.example.com" is reduced to ".example.com", so it only covers subdomains.
        if (suffix.size() > 1 && suffix[0] == '*' && suffix[1] == '.') suffix.erase(0, 1);
        // entryHost is non-empty past the check above, so suffix has a first character.
        const bool matchesItself = suffix[0] != '.';
        if (matchesItself) suffix = std::string(1, '.').append(suffix);
        // "example.com" becomes ".example.com". "api.example.com" then matches as a suffix, and
        // "example.com" matches through suffix.substr(1). "badexample.com" matches neither,
        // because the dot is required.
        const bool domainMatch = (host.size() > suffix.size() &&
                                  host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0) ||
                                 (matchesItself && host == suffix.substr(1));
        if (domainMatch && portMatches) return false;
    }
    return true;
}

// A proxy named without a scheme ("proxy:3128") is an HTTP proxy.
std::string withScheme(const std::string& proxy) {
    std::size_t sep = proxy.find("://");
    if (sep != std::string::npos) {
        std::string scheme = toLowerAscii(std::string_view(proxy).substr(0, sep));
        if (scheme == "http" || scheme == "https" || scheme == "socks5" || scheme == "socks5h") return proxy;
    }
    return "http://" + proxy;
}

// The upper-case name wins only when it is set and non-empty. Otherwise the lower-case value is
// returned, even when it is empty; if neither is set, the result is "".
std::string envAny(const char* upper, const char* lower) {
    if (auto v = platform::getEnv(upper); v && !v->empty()) return *v;
    if (auto v = platform::getEnv(lower); v) return *v;
    return "";
}

}  // namespace

ProxyEnv ProxyEnv::fromEnvironment() {
    ProxyEnv env;
    env.httpProxy = envAny("HTTP_PROXY", "http_proxy");
    env.httpsProxy = envAny("HTTPS_PROXY", "https_proxy");
    env.noProxy = envAny("NO_PROXY", "no_proxy");
    return env;
}

// A URL that fails to parse, or whose scheme is not http, https, ws or wss, gets a direct
// connection.
std::optional<std::string> proxyFor(const std::string& url, const ProxyEnv& env) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return std::nullopt;
    const boost::urls::url_view& view = *parsed;
    const std::string scheme = toLowerAscii(view.scheme());

    const std::string* proxy = nullptr;
    std::string defaultPort;
    if (scheme == "https" || scheme == "wss") {
        proxy = &env.httpsProxy;
        defaultPort = "443";
    } else if (scheme == "http" || scheme == "ws") {
        proxy = &env.httpProxy;
        defaultPort = "80";
    } else {
        return std::nullopt;
    }
    // An empty proxy setting for the scheme means a direct connection.
    if (proxy->empty()) return std::nullopt;

    std::string host;
    try {
        // Any exception while copying the host means a direct connection.
        host = toLowerAscii(std::string(view.host_address()));
    } catch (...) {
        return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
    std::string port = view.has_port() && !view.port().empty() ? std::string(view.port()) : defaultPort;
    if (!useProxy(host, port, env.noProxy)) return std::nullopt;
    return withScheme(*proxy);
}

}  // namespace quva::net
