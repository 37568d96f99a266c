// The parts of the HTTP client that do not depend on the backend: request
// checks, error texts, header lookups and `fetch` on top of `perform`.
#include "net/http_client.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "common/strings.hpp"

namespace quva::net {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return hexDigitValue(c) >= 0; }
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The characters of an HTTP token (method and header names).
bool isTokenChar(char c) {
    if (isAlpha(c) || isDigit(c)) return true;
    switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
        return true;
    default:
        return false;
    }
}

bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!isTokenChar(c)) return false;
    }
    return true;
}

// A text in double quotes with quotes, backslashes and control bytes escaped,
// so that a hostile URL or header name cannot break a log line.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        switch (ch) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (isControl(c)) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02x", c);
                out += buf;
            } else {
                out += ch;
            }
        }
    }
    out += '"';
    return out;
}

// The URL as error texts show it: a password never appears in a log.
std::string displayUrl(std::string_view url) {
    auto parsed = boost::urls::parse_uri_reference(url);
    if (!parsed || !parsed->has_password()) return std::string(url);
    try {
        boost::urls::url u(*parsed);
        u.set_password("***");
        return std::string(u.buffer());
    } catch (...) {
        return "(URL with a password)";
    }
}

Error parseError(std::string_view url, std::string_view cause) {
    return Error{"parse " + quoted(displayUrl(url)) + ": " + std::string(cause)};
}

// The scheme as a URL parser sees it before anything else: leading letters,
// then letters, digits, '+', '-' or '.', up to the first ':'. Anything else
// (a digit first, no colon) means there is no scheme.
std::string_view schemeOf(std::string_view url) {
    for (std::size_t i = 0; i < url.size(); ++i) {
        char c = url[i];
        if (isAlpha(c)) continue;
        if (isDigit(c) || c == '+' || c == '-' || c == '.') {
            if (i == 0) return {};
            continue;
        }
        if (c == ':') return url.substr(0, i);
        return {};
    }
    return {};
}

// A port that is not a number, a common mistake (checked by hand, as the URL
// parser lets "host:80a" pass as port 80).
std::optional<Error> badPort(std::string_view url) {
    std::size_t schemeEnd = schemeOf(url).size();
    if (schemeEnd > 0 && url.substr(schemeEnd, 3) == "://") {
        std::string_view auth = url.substr(schemeEnd + 3);
        auth = auth.substr(0, auth.find_first_of("/?#"));
        if (std::size_t at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
        std::size_t colon = std::string_view::npos;
        if (!auth.empty() && auth[0] == '[') {
            std::size_t close = auth.find(']');
            if (close != std::string_view::npos && close + 1 < auth.size() && auth[close + 1] == ':') {
                colon = close + 1;
            }
        } else {
            colon = auth.rfind(':');
        }
        if (colon != std::string_view::npos) {
            std::string_view port = auth.substr(colon + 1);
            for (char c : port) {
                if (!isDigit(c)) {
                    return parseError(url, "invalid port " + quoted(auth.substr(colon)) + " after host");
                }
            }
        }
    }
    return std::nullopt;
}

// Finds a specific reason why the URL parser refused a URL.
Error explainParseFailure(std::string_view url) {
    for (std::size_t i = 0; i < url.size(); ++i) {
        if (url[i] == '%' && (i + 2 >= url.size() || !isHex(url[i + 1]) || !isHex(url[i + 2]))) {
            return parseError(url, "invalid URL escape " + quoted(url.substr(i, 3)));
        }
    }
    if (auto portError = badPort(url)) return *portError;
    static constexpr std::string_view kAllowed =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
        "-._~:/?#[]@!$&'()*+,;=%";
    std::size_t bad = url.find_first_not_of(kAllowed);
    if (bad != std::string_view::npos) {
        // Show the whole UTF-8 sequence of a non-ASCII character.
        std::size_t len = 1;
        while (bad + len < url.size() && (static_cast<unsigned char>(url[bad + len]) & 0xC0) == 0x80) ++len;
        return parseError(url, "invalid character " + quoted(url.substr(bad, len)) + " in URL");
    }
    return parseError(url, "invalid URL");
}

}  // namespace

std::string methodWord(std::string_view method) {
    if (method.empty()) return "Get";
    return toUpperAscii(method.substr(0, 1)) + toLowerAscii(method.substr(1));
}

std::string HttpResponseHead::header(std::string_view name) const {
    for (const Header& h : headers) {
        if (equalFoldAscii(h.name, name)) return h.value;
    }
    return "";
}

bool HttpResponseHead::has(std::string_view name) const {
    for (const Header& h : headers) {
        if (equalFoldAscii(h.name, name)) return true;
    }
    return false;
}

namespace detail {

Error transportError(const HttpRequest& req, std::string_view cause) {
    return Error{methodWord(req.method) + " " + quoted(displayUrl(req.url)) + ": " + std::string(cause)};
}

Result<RequestTarget> checkRequest(const HttpRequest& req) {
    if (!req.method.empty() && !isToken(req.method)) {
        return Error{"net/http: invalid method " + quoted(req.method)};
    }
    const std::string& url = req.url;
    for (char c : url) {
        if (isControl(static_cast<unsigned char>(c))) {
            return parseError(url, "net/url: invalid control character in URL");
        }
    }
    if (!url.empty() && url[0] == ':') return parseError(url, "missing protocol scheme");
    std::string scheme = toLowerAscii(schemeOf(url));
    if (scheme != "http" && scheme != "https") {
        return transportError(req, "unsupported protocol scheme " + quoted(scheme));
    }

    if (auto portError = badPort(url)) return *portError;
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return explainParseFailure(url);
    const boost::urls::url_view& view = *parsed;
    if (!view.has_authority() || view.encoded_host().empty()) {
        return transportError(req, "http: no Host in request URL");
    }

    RequestTarget target;
    target.secure = scheme == "https";
    target.port = target.secure ? 443 : 80;
    if (view.has_port() && !view.port().empty()) {
        std::string_view digits = view.port();
        auto port = parsePort(digits);
        if (!port) {
            return parseError(url, "invalid port " + quoted(std::string(1, ':').append(digits)) + " after host");
        }
        target.port = *port;
    }

    try {
        boost::urls::url normal(view);
        normal.set_scheme(scheme);
        normal.remove_fragment();
        target.url = std::string(normal.buffer());
        // The host as the server name of a connection: percent escapes
        // decoded, an IPv6 address in brackets.
        target.host = std::string(view.host());
    } catch (const std::exception& e) {
        return parseError(url, e.what());
    }
    target.pathAndQuery = std::string(view.encoded_path());
    if (target.pathAndQuery.empty()) target.pathAndQuery = "/";
    if (view.has_query()) {
        target.pathAndQuery += '?';
        target.pathAndQuery += std::string_view(view.encoded_query());
    }

    for (const Header& h : req.headers) {
        if (!isToken(h.name)) {
            return transportError(req, "net/http: invalid header field name " + quoted(h.name));
        }
        for (char c : h.value) {
            if (c == '\r' || c == '\n' || c == '\0') {
                return transportError(req, "net/http: invalid header field value for " + quoted(h.name));
            }
        }
    }
    return target;
}

}  // namespace detail

Status validateRequest(const HttpRequest& req) {
    auto target = detail::checkRequest(req);
    if (!target) return target.error();
    return {};
}

namespace {

// Collects one reply up to a cap for fetch() and fetchAll().
struct Collector {
    explicit Collector(std::size_t cap) : maxBody(cap) {}
    std::size_t maxBody;
    HttpResponse resp;
    bool stoppedEarly = false;

    HttpSink sink() {
        HttpSink s;
        s.onHead = [this](const HttpResponseHead& head) {
            resp.head = head;
            if (maxBody == 0) {
                stoppedEarly = true;
                return false;
            }
            return true;
        };
        s.onData = [this](std::string_view piece) {
            std::size_t room = maxBody - resp.body.size();
            if (piece.size() >= room) {
                // The cap is reached: whatever else the server has is not read.
                resp.body.append(piece.substr(0, room));
                stoppedEarly = true;
                return false;
            }
            resp.body.append(piece);
            return true;
        };
        return s;
    }

    Result<HttpResponse> result(const HttpRequest& req, const CallOutcome& outcome) {
        if (!outcome.gotHead) {
            if (!outcome.status.ok()) return outcome.status.error();
            return detail::transportError(req, "unexpected EOF");
        }
        resp.bodyComplete = outcome.status.ok() && !stoppedEarly;
        return std::move(resp);
    }
};

}  // namespace

Result<HttpResponse> fetch(const HttpRequest& req, std::size_t maxBody) {
    Collector c(maxBody);
    CallOutcome outcome = perform(req, c.sink());
    return c.result(req, outcome);
}

std::vector<Result<HttpResponse>> fetchAll(const std::vector<HttpRequest>& reqs, std::size_t maxBody) {
    std::vector<Collector> collectors(reqs.size(), Collector(maxBody));
    std::vector<HttpSink> sinks;
    sinks.reserve(reqs.size());
    for (auto& c : collectors) sinks.push_back(c.sink());
    std::vector<CallOutcome> outcomes = performAll(reqs, sinks);
    std::vector<Result<HttpResponse>> out;
    out.reserve(reqs.size());
    for (std::size_t i = 0; i < reqs.size(); ++i) out.push_back(collectors[i].result(reqs[i], outcomes[i]));
    return out;
}

}  // namespace quva::net
