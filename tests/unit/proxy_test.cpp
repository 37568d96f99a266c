// Proxy choice: which variable a URL uses, NO_PROXY exceptions, loopback,
// and proxies written without a scheme.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "net/proxy.hpp"

namespace quva::net {
namespace {

// One row of a table: the URL asked about, the NO_PROXY value to use, and the proxy proxyFor
// should return, where nullopt means a direct connection.
struct Case {
    std::string url;
    std::string noProxy;
    std::optional<std::string> expected;
};

// The HTTP and HTTPS proxies have different hosts and ports, so each expectation shows which
// variable was picked. The empty third field leaves NO_PROXY without entries.
const ProxyEnv kBase{"http://hp:3128", "http://sp:3129", ""};

TEST(ProxyFor, SchemePicksTheVariable) {
    const std::vector<Case> cases = {
        {"http://example.com/x", "", "http://hp:3128"},
        {"ws://example.com/ws", "", "http://hp:3128"},
        {"https://example.com/x", "", "http://sp:3129"},
        {"wss://relay.example.com/ws", "", "http://sp:3129"},
        {"HTTPS://EXAMPLE.COM/x", "", "http://sp:3129"},
        {"ftp://example.com/x", "", std::nullopt},
        {"not a url", "", std::nullopt},
    };
    // Per the table, ws follows the HTTP proxy and wss the HTTPS one, and the scheme is matched in
    // any letter case. Other schemes and strings that do not parse go direct. Streaming the URL
    // names the failing row.
    for (const Case& c : cases) EXPECT_EQ(proxyFor(c.url, kBase), c.expected) << c.url;

    ProxyEnv onlyHttp{"http://hp:3128", "", ""};
    // An empty HTTPS proxy does not fall back to the HTTP one, so https goes direct.
    EXPECT_EQ(proxyFor("https://example.com/", onlyHttp), std::nullopt);
    EXPECT_EQ(proxyFor("http://example.com/", onlyHttp), "http://hp:3128");
}

TEST(ProxyFor, LoopbackNeverUsesAProxy) {
    for (const char* url : {"http://localhost:11434/v1", "http://LOCALHOST/", "http://127.0.0.1:8080/v1",
                            "http://127.8.9.10/", "http://[::1]:1234/v1", "https://[::ffff:127.0.0.1]/",
                            "wss://127.0.0.1/ws"}) {
        EXPECT_EQ(proxyFor(url, kBase), std::nullopt) << url;
    }
    // Only the loopback network itself, not look-alikes.
    for (const char* url : {"http://128.0.0.1/", "http://localhost.example.com/", "http://[::2]/"}) {
        EXPECT_NE(proxyFor(url, kBase), std::nullopt) << url;
    }
}

TEST(ProxyFor, NoProxyEntries) {
    const std::optional<std::string> direct;
    const std::optional<std::string> proxied = "http://hp:3128";
    // A plain name matches itself and its subdomains at a dot boundary, so notexample.com is still
    // proxied. A leading "." or "*." matches subdomains only. Entries split on commas, are
    // trimmed, and empty entries are skipped. An http URL without a port counts as port 80.
    const std::vector<Case> cases = {
        {"http://example.com/", "*", direct},
        {"http://example.com/", "example.com", direct},
        {"http://sub.example.com/", "example.com", direct},
        {"http://a.b.example.com/", "example.com", direct},
        {"http://notexample.com/", "example.com", proxied},
        {"http://example.com/", ".example.com", proxied},
        {"http://sub.example.com/", ".example.com", direct},
        {"http://sub.example.com/", "*.example.com", direct},
        {"http://Sub.Example.COM/", "EXAMPLE.com", direct},
        {"http://example.org/", " example.com , example.org ", direct},
        {"http://example.net/", "example.com,,example.org", proxied},
        // With a port: only that port.
        {"http://example.com:8080/", "example.com:8080", direct},
        {"http://example.com:8081/", "example.com:8080", proxied},
        {"http://example.com/", "example.com:80", direct},
        // IP literals and networks match addresses only.
        {"http://10.1.2.3/", "10.1.2.3", direct},
        {"http://10.1.2.4/", "10.1.2.3", proxied},
        {"http://10.1.2.3:81/", "10.1.2.3:80", proxied},
        {"http://10.200.0.1/", "10.0.0.0/8", direct},
        {"http://11.0.0.1/", "10.0.0.0/8", proxied},
        {"http://[fd00::5]/", "fd00::/8", direct},
        {"http://[fd00::5]/", "fd00::5", direct},
        {"http://[fd00::5]:8080/", "[fd00::5]:8080", direct},
        {"http://[fe80::5]/", "fd00::/8", proxied},
    };
    for (const Case& c : cases) {
        // Each row starts from a fresh copy of kBase, so one row's NO_PROXY cannot carry into the
        // next.
        ProxyEnv env = kBase;
        env.noProxy = c.noProxy;
        EXPECT_EQ(proxyFor(c.url, env), c.expected) << c.url << " with NO_PROXY=" << c.noProxy;
    }
}

TEST(ProxyFor, ProxyWithoutSchemeIsHttp) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"proxy.corp:3128", "http://proxy.corp:3128"},
        {"10.0.0.1:8080", "http://10.0.0.1:8080"},
        {"http://user:pw@proxy.corp:3128", "http://user:pw@proxy.corp:3128"},
        {"https://proxy.corp", "https://proxy.corp"},
        {"socks5://proxy.corp:1080", "socks5://proxy.corp:1080"},
    };
    for (const auto& [given, expected] : cases) {
        ProxyEnv env{given, given, ""};
        EXPECT_EQ(proxyFor("http://example.com/", env), expected) << given;
    }
}

// Sets environment variables for one scope and restores them afterwards.
class EnvScope {
public:
    void set(const std::string& name, const char* value) {
        // Only the first set of a name records its prior value, so the destructor restores what
        // was there before the scope, even after repeated sets.
        if (saved_.end() == std::find_if(saved_.begin(), saved_.end(), [&](auto& s) { return s.first == name; })) {
            const char* old = std::getenv(name.c_str());
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        }
        // A null value removes the variable instead of setting it to empty.
        if (value)
            ::setenv(name.c_str(), value, 1);
        else
            ::unsetenv(name.c_str());
    }
    ~EnvScope() {
        for (auto& [name, value] : saved_) {
            // Variables that did not exist before the scope are removed again, not left empty.
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    // Each name with its value from before the scope, or nullopt if it was unset.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(ProxyEnvFromEnvironment, UpperCaseNameWinsLowerCaseIsFallback) {
    struct EnvCase {
        const char* upper;
        const char* lower;
        std::string expected;
    };
    // The upper-case name wins when it is non-empty; an empty or unset one falls back to the
    // lower-case name; with both unset every field is "".
    const std::vector<EnvCase> cases = {
        {"http://upper:1", "http://lower:2", "http://upper:1"},
        {nullptr, "http://lower:2", "http://lower:2"},
        {"", "http://lower:2", "http://lower:2"},
        {"http://upper:1", nullptr, "http://upper:1"},
        {nullptr, nullptr, ""},
    };
    for (const EnvCase& c : cases) {
        // The scope is per row, so every row's variables are restored before the next row sets its
        // own.
        EnvScope scope;
        // All six names are set on every row so that variables from the surrounding environment
        // cannot affect the result.
        for (const char* suffix : {"HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY"}) {
            std::string upper = suffix, lower = suffix;
            // Casting to unsigned char keeps std::tolower defined for bytes above 0x7F.
            for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            scope.set(upper, c.upper);
            scope.set(lower, c.lower);
        }
        // Reading happens here, after the scope has set the variables for this row.
        ProxyEnv env = ProxyEnv::fromEnvironment();
        EXPECT_EQ(env.httpProxy, c.expected);
        EXPECT_EQ(env.httpsProxy, c.expected);
        EXPECT_EQ(env.noProxy, c.expected);
    }
}

}  // namespace
}  // namespace quva::net
