// Messages from the relay: anything the other end sends, text or binary.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "harness/relay.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view payload(reinterpret_cast<const char*>(data), size);
    (void)quva::harness::parseRelayRequest(payload);
    (void)quva::harness::relayReplyText(payload);
    return 0;
}
