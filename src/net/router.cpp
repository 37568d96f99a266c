// The router: picks the handler for a request by method and path, and
// answers by itself what no handler takes (redirect, 404, 405).
#include "net/router.hpp"

#include <set>

#include "common/strings.hpp"

namespace quva::net {

namespace {

// Compares a route path with a request path as sent: escapes in the request
// are decoded byte by byte, but an escaped slash is data inside a segment and
// never equals a separator.
bool escapedPathEquals(std::string_view route, std::string_view escaped) {
    // Walks both strings together, i through the route and j through the request. A valid %XX uses
    // three request bytes for one route byte, and a '%' without two hex digits after it compares
    // literally. Route "/a b" equals "/a%20b", but "/a/b" never equals "/a%2Fb".
    std::size_t i = 0, j = 0;
    while (i < route.size() && j < escaped.size()) {
        char c = escaped[j];
        if (c == '%' && j + 2 < escaped.size() && hexDigitValue(escaped[j + 1]) >= 0 &&
            hexDigitValue(escaped[j + 2]) >= 0) {
            c = static_cast<char>(hexDigitValue(escaped[j + 1]) * 16 + hexDigitValue(escaped[j + 2]));
            if (c == '/') return false;
            j += 3;
        } else {
            j += 1;
        }
        if (c != route[i]) return false;
        ++i;
    }
    // Both strings must be fully consumed, so a prefix match is not equality.
    return i == route.size() && j == escaped.size();
}

// Used on the redirect target placed in an href, so the target cannot end the attribute or add
// markup.
std::string htmlEscape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

void plainError(ResponseWriter& w, int status, std::string_view text) {
    w.setHeader("Content-Type", "text/plain; charset=utf-8");
    // nosniff keeps browsers from treating the text as another content type.
    w.setHeader("X-Content-Type-Options", "nosniff");
    w.writeHead(status, text.size());
    w.write(text);
}

}  // namespace

// Drops empty and "." segments, and lets ".." remove the previous segment (a ".." at the root is
// dropped). The rest is joined with leading slashes and any trailing slash is kept, so
// "/a//b/../c/" becomes "/a/c/" and "a/b" becomes "/a/b".
std::string cleanUrlPath(std::string_view p) {
    if (p.empty()) return "/";
    std::vector<std::string_view> segs;
    std::size_t i = 0;
    // Using <= lets the segment after the last slash be processed too.
    while (i <= p.size()) {
        auto slash = p.find('/', i);
        if (slash == std::string_view::npos) slash = p.size();
        std::string_view s = p.substr(i, slash - i);
        if (s == "..") {
            if (!segs.empty()) segs.pop_back();
        } else if (!s.empty() && s != ".") {
            segs.push_back(s);
        }
        i = slash + 1;
    }
    std::string out;
    for (auto s : segs) {
        out += '/';
        out += s;
    }
    // When every segment is removed, as with "/../", this returns "/" rather than "//".
    if (out.empty()) return "/";
    if (p.back() == '/') out += '/';
    return out;
}

void Router::add(std::string method, std::string path, Handler h) {
    routes_.push_back(Route{std::move(method), std::move(path), std::move(h)});
}

void Router::serve(Request& req, ResponseWriter& w) const {
    const std::string& path = req.path();
    std::string clean = cleanUrlPath(path);
    // A non-canonical path gets a 301 before any route matching, so handlers only see clean paths.
    // The query is kept only when something follows '?'.
    if (clean != path) {
        const std::string& t = req.target();
        auto q = t.find('?');
        std::string location = clean;
        if (q != std::string::npos && q + 1 < t.size()) location += t.substr(q);
        w.setHeader("Location", location);
        // HEAD gets the Content-Type but a zero-length body; only GET gets the link.
        if (req.method() == "GET" || req.method() == "HEAD") {
            w.setHeader("Content-Type", "text/html; charset=utf-8");
        }
        std::string body;
        if (req.method() == "GET")
            body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
        w.writeHead(301, body.size());
        w.write(body);
        return;
    }

    const std::string& method = req.method();
    const Route* best = nullptr;
    int bestScore = -1;
    std::set<std::string> allow;
    // An exact method match scores 1, a GET route for a HEAD request 0, and an exact path adds 2.
    // So an exact GET route (2) beats the catch-all HEAD (1). Ties keep the route registered
    // first.
    for (const Route& r : routes_) {
        bool exact = escapedPathEquals(r.path, path);
        if (!exact && r.path != "/") continue;  // "/" takes every path
        allow.insert(r.method);
        if (r.method == "GET") allow.insert("HEAD");
        int score;
        if (r.method == method)
            score = 1;
        else if (r.method == "GET" && method == "HEAD")
            score = 0;
        else
            continue;
        if (exact) score += 2;  // an exact path beats the catch-all
        if (score > bestScore) {
            best = &r;
            bestScore = score;
        }
    }
    if (best) {
        best->handler(req, w);
        return;
    }
    // No route path matched, so 404. Otherwise the path exists but not for this method, so 405,
    // with the set's sorted method names in Allow.
    if (allow.empty()) {
        plainError(w, 404, "404 page not found\n");
        return;
    }
    std::string list;
    for (const auto& m : allow) {
        if (!list.empty()) list += ", ";
        list += m;
    }
    w.setHeader("Allow", list);
    plainError(w, 405, "Method Not Allowed\n");
}

}  // namespace quva::net
