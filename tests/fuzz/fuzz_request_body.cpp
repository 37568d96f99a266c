// The console's request bodies (chat and launch): the first JSON value of the
// body decoded by the handlers' own decoders. A body that parses must also
// survive the encoder, and what the encoder writes must read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json.hpp"
#include "harness/chat.hpp"
#include "harness/launch.hpp"

using namespace quva;

namespace {

void decodeChat(const json::Value& v) {
    auto r = harness::decodeChatRequest(v);
    if (!r) return;
    if (r->messages) {
        json::Writer w;
        w.beginArray();
        for (const auto& m : *r->messages) w.stringMap(m);
        w.endArray();
        if (!json::parse(w.str())) std::abort();
    }
    // The body the engine is sent must read back too.
    if (!json::parse(harness::chatBody(r->maxTokens, r->messages, r->model, true, r->temperature))) std::abort();
}

void decodeLaunch(const json::Value& v) { (void)harness::decodeLaunchRequest(v); }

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
