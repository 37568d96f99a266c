#include "harness/pair.hpp"

#include <array>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "platform/platform.hpp"

namespace quva {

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

std::shared_ptr<relayConn> newRelay(const std::string& url, const std::string& code) {
    auto r = std::make_shared<relayConn>();
    r->url = url;
    r->code = utf8::toUpper(code.empty() ? randomPairCode() : code);
    return r;
}

std::string relayDialURL(const relayConn& r) {
    std::string base = r.url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "?role=engine&code=" + r.code;
}

void startRelay(const server&) {
    // The link is configured (code, URL, status fields) but not dialled yet.
}

}  // namespace quva
