// POST /api/chat: the console's chat, streamed from the chosen engine to the
// browser piece by piece.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/json.hpp"
#include "common/log.hpp"
#include "harness/cancel_check.hpp"
#include "harness/chat.hpp"
#include "harness/engine.hpp"
#include "harness/probe.hpp"
#include "harness/server.hpp"
#include "net/http_client.hpp"

namespace quva::harness {

namespace {

constexpr std::size_t kChatBodyLimit = 2 * 1024 * 1024;

}  // namespace

Result<ChatRequest> decodeChatRequest(const json::Value& v) {
    ChatRequest r;
    Status st = json::decodeObject(v, {
        {"engine_id", [&](const json::Value& x) { return json::readString(x, r.engineId); }},
        {"model", [&](const json::Value& x) { return json::readString(x, r.model); }},
        {"messages", [&](const json::Value& x) { return json::readStringMapList(x, r.messages); }},
        {"max_tokens", [&](const json::Value& x) { return json::readInt(x, r.maxTokens); }},
        {"temperature", [&](const json::Value& x) { return json::readNumber(x, r.temperature); }},
    });
    if (!st) return st.error();
    return r;
}

ChatRequest applyChatDefaults(ChatRequest r, const Engine& e) {
    if (r.maxTokens < 1 || r.maxTokens > 4096) r.maxTokens = 1024;
    if (!(r.temperature > 0)) r.temperature = 0.7;
    if (r.model.empty() && e.models && !e.models->empty()) r.model = e.models->front();
    return r;
}

std::string chatUrl(const std::string& baseUrl) {
    std::string base = baseUrl;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/chat/completions";
}

std::string chatBody(std::int64_t maxTokens, const std::optional<std::vector<json::StringMap>>& messages,
                     const std::string& model, bool stream, double temperature) {
    json::Writer w;
    w.beginObject();
    w.key("max_tokens").integer(maxTokens);
    w.key("messages");
    if (messages) {
        w.beginArray();
        for (const auto& m : *messages) w.stringMap(m);
        w.endArray();
    } else {
        w.null();
    }
    w.key("model").string(model);
    w.key("stream").boolean(stream);
    w.key("temperature").number(temperature);
    w.endObject();
    return w.take();
}

net::HttpRequest engineChatCall(const Engine& e, std::string body, bool stream) {
    net::HttpRequest req;
    req.method = "POST";
    req.url = chatUrl(e.target.baseUrl);
    req.headers.push_back({"Content-Type", "application/json"});
    if (stream) req.headers.push_back({"Accept", "text/event-stream"});
    if (!e.target.apiKey.empty()) req.headers.push_back({"Authorization", "Bearer " + e.target.apiKey});
    req.body = std::move(body);
    req.timeout = std::chrono::minutes(10);
    return req;
}

void Server::handleChat(net::Request& req, net::ResponseWriter& w) const {
    // The request's text is gone before the answer starts streaming: only
    // what was decoded from it is kept.
    auto cr = [&req]() -> Result<ChatRequest> {
        bool truncated = false;
        auto body = req.readBody(kChatBodyLimit, truncated);
        if (!body) return body.error();
        auto v = json::parseFirst(*body);
        if (!v) return v.error();
        return decodeChatRequest(*v);
    }();
    if (!cr) return writeJsonError(w, 400, "bad request");

    // An empty id names no engine here (unlike a relay chat's, which means
    // any): nothing needs probing.
    std::optional<Engine> chosen;
    if (!cr->engineId.empty()) chosen = pickEngine(cr->engineId, PickRule::firstRunning);
    if (!chosen) return writeJsonError(w, 409, "selected engine is not running");

    ChatRequest chat = applyChatDefaults(std::move(*cr), *chosen);
    net::HttpRequest call =
        engineChatCall(*chosen, chatBody(chat.maxTokens, chat.messages, chat.model, true, chat.temperature), true);
    if (auto bad = net::validateRequest(call); !bad) return writeJsonError(w, 500, bad.errorText());
    // The engine call lives only as long as the browser's request: a browser
    // that hangs up cancels it, also while the engine is silent. The client
    // asks after every read while data flows; a look at the socket every few
    // dozen milliseconds is plenty and keeps that cost off each piece.
    // A client may ask from a thread of its own while the caller asks too.
    call.cancelled = [check = std::make_shared<ThrottledCancel>([&w] { return w.clientGone(); },
                                                                std::chrono::milliseconds(50))] { return (*check)(); };

    int badStatus = 0;
    net::HttpSink sink;
    sink.onHead = [&w, &badStatus](const net::HttpResponseHead& head) {
        // Passed on as it is, an interim (1xx) status would tell the browser
        // that the real reply is still to come, and one outside 100-599 is
        // no HTTP status at all.
        if (head.status < 200 || head.status > 599) {
            badStatus = head.status;
            return false;
        }
        // The engine's type is passed on as it is, even when empty: the
        // browser must not guess a type from the body.
        w.setHeader("Content-Type", head.header("Content-Type"));
        w.setHeader("Cache-Control", "no-store");
        w.setHeader("X-Accel-Buffering", "no");
        w.writeHead(head.status);
        w.flush();
        return true;
    };
    sink.onData = [&w](std::string_view piece) {
        // A failed write does not stop the copy: the engine call is cancelled
        // through clientGone() instead, which ends the loop soon after.
        if (w.write(piece)) w.flush();
        return true;
    };
    net::CallOutcome out = net::perform(call, sink);
    if (badStatus != 0) {
        writeJsonError(w, 502, "the engine answered with status " + std::to_string(badStatus) +
                                   ", which is not a final HTTP status");
    } else if (!out.gotHead) {
        writeJsonError(w, 502, out.status.errorText());
    } else if (!out.status) {
        // The engine's answer broke off (it died, reset the connection or
        // ran past the time limit): the browser must not take the part it
        // got for the whole answer.
        if (!w.clientGone()) logLine("chat: " + out.status.errorText());
        w.abort();
    }
}

}  // namespace quva::harness
