// Model names from an engine's listing body: the OpenAI form ("/models") and
// Ollama's own ("/api/tags").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quva::harness {

// The names in listing order, without empty ones or repeats; nullopt when
// there are none or the body is not a listing.
using ModelList = std::optional<std::vector<std::string>>;
ModelList parseModels(std::string_view body);
ModelList parseOllamaModels(std::string_view body);

}  // namespace quva::harness
