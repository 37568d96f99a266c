// The engine chat call: the one request format in which the harness sends a
// conversation to an engine (streaming for the console, single reply for the
// relay).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "harness/engine.hpp"
#include "net/http_client.hpp"

namespace quva::harness {

// BaseURL without trailing "/" followed by "/chat/completions".
std::string chatURL(const std::string& baseURL);

// The five keys in ascending order; absent messages are sent as null.
std::string chatBody(std::int64_t maxTokens, const std::optional<std::vector<json::StringMap>>& messages,
                     const std::string& model, bool stream, double temperature);

// POST with Content-Type, the bearer key only when set, "Accept:
// text/event-stream" only when streaming, and the 10-minute limit.
net::HttpRequest engineChatCall(const Engine& e, std::string body, bool stream);

}  // namespace quva::harness
