// Error texts as the rest of the program words them, for every platform.
#include "platform/platform.hpp"

namespace quva::platform {

std::string lowerFirstWord(std::string text) {
    if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z')
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

}  // namespace quva::platform
