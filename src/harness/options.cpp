/*
 * Turns the argument list into Options by walking arguments left to right, looking each flag up in
 * the kOptions table and parsing its value by the flag's Kind. Any error returns at once with exit
 * code 2 and a message followed by the usage listing, which is built from the same table with
 * defaults taken from the build configuration. The file also builds the portal address that
 * carries the pairing code and the escaped relay URL.
 */
#include "harness/options.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "build_config.hpp"

namespace quva::harness {

namespace {

// The kind decides whether a value may be left out (boolean) or must be given, and which parser
// reads it.
enum class Kind { integer, boolean, text };

struct OptionDef {
    const char* name;
    Kind kind;
    const char* help;
};

// Sorted by name, which is also the order of the usage listing.
constexpr OptionDef kOptions[] = {
    {"local-ui", Kind::boolean, "open the loopback console instead of the public portal"},
    {"no-browser", Kind::boolean, "do not open a browser"},
    {"port", Kind::integer, "local UI port (loopback only)"},
    {"portal-url", Kind::text, "public portal to open"},
    {"relay-code", Kind::text, "fixed pairing code (otherwise generated)"},
    {"relay-url", Kind::text, "relay WebSocket URL"},
    {"scan-only", Kind::boolean, "print detected engines as JSON and exit"},
    {"version", Kind::boolean, "print version"},
};

// Exact, case-sensitive match on the name without dashes; nullptr for an unknown name lets
// parseOptions check for a help request next.
const OptionDef* findOption(std::string_view name) {
    for (const auto& o : kOptions)
        if (name == o.name) return &o;
    return nullptr;
}

// Only these twelve spellings count; anything else, such as "yes" or an empty value after "=",
// makes the caller fail.
std::optional<bool> parseBool(std::string_view v) {
    if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
    if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") return false;
    return std::nullopt;
}

// Integers as a programmer writes them: decimal, or 0x / 0o / 0b / leading-0
// octal, with an optional sign.
std::optional<std::int64_t> parseInt(std::string_view v) {
    bool neg = false;
    if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
        neg = v[0] == '-';
        v.remove_prefix(1);
    }
    int base = 10;
    // The second character is lower-cased by or-ing in 0x20, so "0X" works too; "0x1F" reads as 31
    // and "010" as 8, while a lone "0" stays decimal because it is one character long.
    if (v.size() > 1 && v[0] == '0') {
        char p = static_cast<char>(v[1] | 0x20);
        if (p == 'x') base = 16, v.remove_prefix(2);
        else if (p == 'o') base = 8, v.remove_prefix(2);
        else if (p == 'b') base = 2, v.remove_prefix(2);
        else base = 8, v.remove_prefix(1);
    }
    // A bare prefix such as "0x" leaves nothing and is rejected here.
    if (v.empty()) return std::nullopt;
    std::uint64_t mag = 0;
    // Parsing into an unsigned magnitude means a second sign, as in "-+5", fails, and the whole
    // remaining text must be consumed.
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), mag, base);
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    // One more than INT64_MAX is allowed so that "-9223372036854775808" parses; 0 - mag wraps in
    // unsigned arithmetic before the cast.
    if (neg) {
        if (mag > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
        return static_cast<std::int64_t>(0 - mag);
    }
    if (mag > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(mag);
}

// Only these three options show a default; switches default to off and relay-code to empty, so
// they show none.
std::string defaultText(const OptionDef& o) {
    std::string_view n = o.name;
    if (n == "port") return "8787";
    if (n == "relay-url") return std::string("\"") + build::kRelayUrl + "\"";
    if (n == "portal-url") return std::string("\"") + build::kPortalUrl + "\"";
    return "";
}

// The options are left as they were; the caller only reads the exit code and message.
ParsedOptions failure(std::string msg) {
    ParsedOptions p;
    p.exitCode = 2;
    p.message = std::move(msg) + "\n" + usageText();
    return p;
}

}  // namespace

std::string usageText() {
    std::string out = "Usage of quva-connect:\n";
    for (const auto& o : kOptions) {
        out += "  -";
        out += o.name;
        if (o.kind == Kind::integer) out += " int";
        if (o.kind == Kind::text) out += " string";
        out += "\n    \t";
        out += o.help;
        std::string d = defaultText(o);
        if (!d.empty()) out += " (default " + d + ")";
        out += "\n";
    }
    return out;
}

ParsedOptions parseOptions(const std::vector<std::string>& args) {
    ParsedOptions res;
    Options& opt = res.options;
    opt.relayUrl = build::kRelayUrl;
    opt.portalUrl = build::kPortalUrl;

    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view a = args[i];
        // A lone "-" or any argument without a leading dash ends parsing, and every later argument
        // is ignored.
        if (a.size() < 2 || a[0] != '-') break;  // not an option: parsing stops
        std::size_t dashes = (a[1] == '-') ? 2 : 1;
        if (dashes == 2 && a.size() == 2) break;  // "--" terminates
        std::string_view body = a.substr(dashes);
        // Rejects forms such as "---port" and "-=5".
        if (body.empty() || body[0] == '-' || body[0] == '=')
            return failure("bad flag syntax: " + std::string(a));

        std::string_view name = body;
        std::optional<std::string_view> value;
        if (auto eq = body.find('='); eq != std::string_view::npos) {
            name = body.substr(0, eq);
            value = body.substr(eq + 1);
        }
        const OptionDef* def = findOption(name);
        if (!def) {
            // Help is recognised only because it is not in the table, so it prints usage with exit
            // code 0 instead of failing.
            if (name == "h" || name == "help") {
                res.exitCode = 0;
                res.message = usageText();
                return res;
            }
            return failure("flag provided but not defined: -" + std::string(name));
        }
        std::string n(name);
        if (def->kind == Kind::boolean) {
            // A bare switch turns on; "-version=false" turns it off, and a later occurrence
            // overrides an earlier one.
            bool on = true;
            if (value) {
                auto b = parseBool(*value);
                if (!b)
                    return failure("invalid boolean value \"" + std::string(*value) + "\" for -" + n +
                                   ": parse error");
                on = *b;
            }
            if (n == "local-ui") opt.localUi = on;
            else if (n == "no-browser") opt.noBrowser = on;
            else if (n == "scan-only") opt.scanOnly = on;
            else if (n == "version") opt.version = on;
            continue;
        }
        std::string v;
        if (value) {
            v = std::string(*value);
        } else if (i + 1 < args.size()) {
            // The next argument is taken even when it starts with a dash, so "-port -5" reads -5.
            v = args[++i];
        } else {
            return failure("flag needs an argument: -" + n);
        }
        if (def->kind == Kind::integer) {
            auto num = parseInt(v);
            if (!num) return failure("invalid value \"" + v + "\" for flag -" + n + ": parse error");
            opt.port = *num;
        } else if (n == "relay-url") {
            opt.relayUrl = v;
        } else if (n == "relay-code") {
            opt.relayCode = v;
        } else if (n == "portal-url") {
            opt.portalUrl = v;
        }
    }
    return res;
}

std::string queryEscape(const std::string& s) {
    boost::urls::encoding_opts opts;
    opts.space_as_plus = true;
    return boost::urls::encode(s, boost::urls::unreserved_chars, opts);
}

std::string portalUrlWithPairing(const std::string& portalUrl, const std::string& code,
                                 const std::string& relayUrl) {
    // Without a code the portal address is returned unchanged.
    if (code.empty()) return portalUrl;
    std::string out = portalUrl;
    // An existing query is extended with "&": portal "P?a=1", code "AB" and relay "r s" give
    // "P?a=1&local=1&pair=AB&relay=r+s".
    out += (portalUrl.find('?') != std::string::npos) ? "&" : "?";
    out += "local=1&pair=";
    out += code;
    out += "&relay=";
    out += queryEscape(relayUrl);
    return out;
}

}  // namespace quva::harness
