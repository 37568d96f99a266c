// Proxy choice from the environment, shared by the HTTP client and the relay
// link: HTTPS_PROXY for https/wss, HTTP_PROXY for http/ws (upper or lower case
// names), NO_PROXY exceptions, and never a proxy for loopback hosts.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace quva::net {

struct ProxyEnv {
    std::string httpProxy;
    std::string httpsProxy;
    std::string noProxy;
    static ProxyEnv fromEnvironment();
};

// The proxy URL for the given request URL ("http://host:port" form; a proxy
// given without a scheme gets "http://"), or nullopt for a direct connection.
std::optional<std::string> proxyFor(const std::string& url, const ProxyEnv& env);

}  // namespace quva::net
