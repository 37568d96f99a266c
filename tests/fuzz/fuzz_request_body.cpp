// The console's request bodies (chat and launch): the first JSON value of the
// body decoded with the same field tables the handlers use. A body that parses
// must also survive the encoder, and what the encoder writes must read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

using namespace quva;

namespace {

void decodeChat(const json::Value& v) {
    std::string engineID, model;
    std::optional<std::vector<json::StringMap>> messages;
    std::int64_t maxTokens = 0;
    double temperature = 0;
    (void)json::decodeObject(v, {
        {"engine_id", [&](const json::Value& x) { return json::readString(x, engineID); }},
        {"model", [&](const json::Value& x) { return json::readString(x, model); }},
        {"messages", [&](const json::Value& x) { return json::readStringMapList(x, messages); }},
        {"max_tokens", [&](const json::Value& x) { return json::readInt(x, maxTokens); }},
        {"temperature", [&](const json::Value& x) { return json::readNumber(x, temperature); }},
    });
    if (messages) {
        json::Writer w;
        w.beginArray();
        for (const auto& m : *messages) w.stringMap(m);
        w.endArray();
        if (!json::parse(w.str())) std::abort();
    }
}

void decodeLaunch(const json::Value& v) {
    std::string id;
    (void)json::decodeObject(v, {{"id", [&](const json::Value& x) { return json::readString(x, id); }}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto v = json::parseFirst(body);
    if (!v) return 0;
    decodeChat(*v);
    decodeLaunch(*v);
    json::Writer w;
    w.value(*v);
    if (!json::parse(w.str())) std::abort();
    return 0;
}
