// A chat request, its defaults, and the engine chat call: the one request
// format in which the harness sends a conversation to an engine (streaming
// for the console, single reply for the relay).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "harness/engine.hpp"
#include "net/http_client.hpp"

namespace quva::harness {

// A chat as asked for (by the console or through the relay).
struct ChatRequest {
    std::string engineId;
    std::string model;
    std::optional<std::vector<json::StringMap>> messages;
    std::int64_t maxTokens = 0;
    double temperature = 0;
};

// The chat body's keys (any letter case; others ignored); a listed key
// holding another type is an error.
Result<ChatRequest> decodeChatRequest(const json::Value& v);

// The chat as sent to `e`: a token limit outside 1..4096 becomes 1024, a
// temperature not above 0 becomes 0.7, and no model the engine's first one.
ChatRequest applyChatDefaults(ChatRequest r, const Engine& e);

// The base URL without trailing "/" followed by "/chat/completions".
std::string chatUrl(const std::string& baseUrl);

// The five keys in ascending order; absent messages are sent as null.
std::string chatBody(std::int64_t maxTokens, const std::optional<std::vector<json::StringMap>>& messages,
                     const std::string& model, bool stream, double temperature);

// POST with Content-Type, the bearer key only when set, "Accept:
// text/event-stream" only when streaming, and the 10-minute limit.
net::HttpRequest engineChatCall(const Engine& e, std::string body, bool stream);

}  // namespace quva::harness
