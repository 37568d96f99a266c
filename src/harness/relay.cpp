#include "harness/relay.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "harness/chat.hpp"
#include "harness/engine.hpp"
#include "harness/probe.hpp"
#include "harness/server.hpp"
#include "net/http_client.hpp"
#include "net/ws_client.hpp"
#include "platform/platform.hpp"

namespace quva::harness {

namespace {

// Bounds the memory one relay chat may take: a longer engine reply is cut
// there and then fails to read as JSON, which the requester gets as an error.
constexpr std::size_t kRelayReplyLimit = std::size_t{16} << 20;

// Relay chats that may run at once. Each holds a thread, a scan and an
// engine call; a relay that floods chats must not multiply those.
constexpr int kMaxRelayChats = 8;
std::atomic<int> relayChatsRunning{0};

bool takeRelayChatSlot() {
    int n = relayChatsRunning.load();
    while (n < kMaxRelayChats)
        if (relayChatsRunning.compare_exchange_weak(n, n + 1)) return true;
    return false;
}

void releaseRelayChatSlot() { relayChatsRunning.fetch_sub(1); }

// Waits `ms`, watching the stop signal; true when it was raised.
bool waitOrStop(unsigned ms, const std::function<bool()>& stop) {
    for (unsigned waited = 0; waited < ms; waited += 100) {
        if (stop && stop()) return true;
        platform::sleepMs(std::min(100u, ms - waited));
    }
    return stop && stop();
}

void sendError(RelayConnection& link, const std::string& id, const std::string& msg) {
    json::Writer w;
    w.beginObject().key("error").string(msg).key("id").string(id).key("type").string("error").endObject();
    (void)link.send(w.str());
}

}  // namespace

std::optional<RelayRequest> parseRelayRequest(std::string_view payload) {
    auto v = json::parse(payload);
    if (!v || !v->is_object()) return std::nullopt;
    RelayRequest r;
    Status st = json::decodeObject(*v, {
        {"type", [&](const json::Value& x) { return json::readString(x, r.type); }},
        {"id", [&](const json::Value& x) { return json::readString(x, r.id); }},
        {"engine_id", [&](const json::Value& x) { return json::readString(x, r.engineId); }},
        {"model", [&](const json::Value& x) { return json::readString(x, r.model); }},
        {"messages", [&](const json::Value& x) { return json::readStringMapList(x, r.messages); }},
    });
    if (!st) return std::nullopt;
    return r;
}

Result<std::string> relayReplyText(std::string_view body) {
    auto v = json::parseFirst(body);
    if (!v) return v.error();
    std::string text;
    bool first = true;
    // Every choice must have the expected shape, not only the first one: a
    // reply of the wrong form is an error as a whole.
    Status st = json::decodeObject(*v, {{"choices", [&](const json::Value& choices) {
        return json::readArray(choices, [&](const json::Value& c) {
            std::string content;
            Status cs = json::decodeObject(c, {{"message", [&](const json::Value& m) {
                return json::decodeObject(m, {{"content", [&](const json::Value& x) {
                    return json::readString(x, content);
                }}});
            }}});
            if (cs && first) text = std::move(content);
            first = false;
            return cs;
        });
    }}});
    if (!st) return st.error();
    return text;
}

unsigned nextRetryDelay(unsigned seconds) { return seconds < 30 ? seconds * 2 : seconds; }

std::string randomPairCode() {
    static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::array<unsigned char, 6> bytes{};
    if (!platform::randomBytes(bytes)) logFatal("QUVA Connect: system random source failed");
    std::string code;
    // 256 is a multiple of 32, so the low five bits of a random byte are a
    // uniform draw from the alphabet.
    for (unsigned char b : bytes) code += kAlphabet[b & 31];
    return code;
}

std::shared_ptr<RelayConnection> newRelay(const std::string& url, const std::string& code) {
    auto r = std::make_shared<RelayConnection>();
    r->url = url;
    r->code = utf8::toUpper(code.empty() ? randomPairCode() : code);
    return r;
}

std::string relayDialUrl(const RelayConnection& r) {
    std::string base = r.url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "?role=engine&code=" + r.code;
}

bool RelayConnection::connected() const {
    std::lock_guard lock(mu_);
    return conn_ != nullptr;
}

Status RelayConnection::send(const std::string& encoded) {
    std::lock_guard lock(mu_);
    if (!conn_) return makeError("relay not connected");
    Status st = conn_->writeText(encoded);
    if (!st) {
        // A write that failed or stalled past its limit leaves the stream in
        // an unknown state: drop the link so nobody waits on it again; the
        // reader notices and redials.
        conn_->close();
        conn_.reset();
    }
    return st;
}

void RelayConnection::attach(std::shared_ptr<net::WsConnection> c) {
    std::lock_guard lock(mu_);
    conn_ = std::move(c);
}

void RelayConnection::drop() {
    std::lock_guard lock(mu_);
    if (conn_) conn_->close();
    conn_.reset();
}

void RelayConnection::forget(const std::shared_ptr<net::WsConnection>& c) {
    std::lock_guard lock(mu_);
    if (conn_ == c) conn_.reset();
}

void RelayConnection::run(const std::function<bool()>& stop,
                    const std::function<void(std::string_view)>& onMessage) {
    unsigned delay = 1;
    for (;;) {
        if (stop && stop()) return;
        net::WsDialOptions opts;
        opts.url = relayDialUrl(*this);
        opts.headers.push_back({"Origin", "http://127.0.0.1"});
        opts.stop = stop;
        auto dialed = net::dialWebSocket(opts);
        if (!dialed) {
            logLine("relay: " + dialed.errorText() + " (retry in " + std::to_string(delay) + "s)");
            if (waitOrStop(delay * 1000, stop)) return;
            delay = nextRetryDelay(delay);
            continue;
        }
        std::shared_ptr<net::WsConnection> c = std::move(dialed).value();
        attach(c);
        logLine("relay: paired code " + code);
        json::Writer hello;
        hello.beginObject()
            .key("code").string(code)
            .key("role").string("engine")
            .key("type").string("hello")
            .key("version").string(kVersion)
            .endObject();
        (void)send(hello.str());

        for (;;) {
            auto msg = c->read();
            if (!msg) break;
            onMessage(*msg);
        }
        forget(c);
        c->close();
        if (waitOrStop(1000, stop)) return;
        delay = 1;
    }
}

void startRelay(const Server& s) {
    if (!s.relay) return;
    // The link's reader: owns the dial-read-redial loop for the life of the
    // process (it never returns; `s` lives as long as the process).
    std::thread([&s] {
        RelayConnection& link = *s.relay;
        for (;;) {
            try {
                link.run([] { return false; }, [&s](std::string_view payload) { s.onRelayMessage(payload); });
                return;
            } catch (const std::exception& e) {
                // Only resource exhaustion gets here. The link must outlive
                // it: drop the connection and start over as after any drop.
                logLine(std::string("relay: ") + e.what());
            } catch (...) {
                logLine("relay: unexpected failure");
            }
            link.drop();
            platform::sleepMs(1000);
        }
    }).detach();
}

void Server::onRelayMessage(std::string_view payload) const {
    auto req = parseRelayRequest(payload);
    if (!req) return;
    if (req->type == "chat") {
        if (!takeRelayChatSlot()) {
            // Answered here on the reading task, at once; nothing is started.
            sendError(*relay, req->id, "busy: too many relay chats");
            return;
        }
        try {
            // One relay chat: owns a copy of the request and one chat slot;
            // ends after its single reply, giving the slot back.
            std::thread([this, r = *req]() mutable {
                struct Slot {
                    ~Slot() { releaseRelayChatSlot(); }
                } slot;
                try {
                    // A relay chat carries no token limit or temperature:
                    // the defaults apply.
                    relayChat(r.id, ChatRequest{.engineId = std::move(r.engineId),
                                                .model = std::move(r.model),
                                                .messages = std::move(r.messages)});
                } catch (const std::exception& e) {
                    // The requester still gets its one reply.
                    sendError(*relay, r.id, e.what());
                } catch (...) {
                    sendError(*relay, r.id, "unexpected failure");
                }
            }).detach();
        } catch (const std::system_error& e) {
            releaseRelayChatSlot();
            sendError(*relay, req->id, std::string("cannot start chat: ") + e.what());
        }
    } else if (req->type == "ping") {
        json::Writer w;
        w.beginObject().key("id").string(req->id).key("type").string("pong").endObject();
        (void)relay->send(w.str());
    } else if (req->type == "models") {
        Scan scan = scanEngines();
        json::Writer w;
        w.beginObject().key("engines");
        writeEngines(w, scan.engines);
        w.key("id").string(req->id).key("type").string("models").endObject();
        (void)relay->send(w.str());
    }
}

void Server::relayChat(const std::string& id, ChatRequest chat) const {
    std::optional<Engine> chosen = pickEngine(chat.engineId, PickRule::firstRunning);
    if (!chosen) return sendError(*relay, id, "no running local engine");
    chat = applyChatDefaults(std::move(chat), *chosen);

    net::HttpRequest call =
        engineChatCall(*chosen, chatBody(chat.maxTokens, chat.messages, chat.model, false, chat.temperature), false);
    auto reply = net::fetch(call, kRelayReplyLimit);
    if (!reply) return sendError(*relay, id, reply.errorText());
    auto text = relayReplyText(reply->body);
    if (!text) return sendError(*relay, id, text.errorText());

    json::Writer w;
    w.beginObject()
        .key("engine").string(chosen->target.id)
        .key("id").string(id)
        .key("model").string(chat.model)
        .key("text").string(*text)
        .key("type").string("answer")
        .endObject();
    (void)relay->send(w.str());
}

}  // namespace quva::harness
