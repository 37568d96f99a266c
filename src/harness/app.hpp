// Start-up of the harness: options, the one-shot modes, and the serving run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "net/http_server.hpp"

namespace quva::harness {

// Runs the harness with the arguments after the program name; gives the
// exit status (the serving run returns only when the listener fails).
int runHarness(const std::vector<std::string>& args);

// 48 lower-case hexadecimal characters from 24 random bytes.
std::string newToken();

// The first of the 20 ports from `start` upward that can be bound on
// 127.0.0.1.
Result<net::Listener> listenLoopback(std::int64_t start);

// GET the URL (3 s overall, redirects followed): available when the final
// status is 200 to 499.
bool portalAvailable(const std::string& url);

Status openBrowser(const std::string& url);

}  // namespace quva::harness
