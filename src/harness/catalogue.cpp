// The built-in part of the catalogue: the engines that listen on their
// well-known loopback ports out of the box.
#include "harness/catalogue.hpp"

#include <utility>

#include "platform/platform.hpp"

namespace quva::harness {

namespace {

// The built-in key of the first OpenAI-compatible server is a placeholder; a
// user whose server expects a real key sets the variable (set but empty: no
// key is sent at all).
constexpr const char* kOpenAi8080KeyVariable = "QUVA_OPENAI_8080_API_KEY";
constexpr const char* kOpenAi8080DefaultKey = "vexum";

}  // namespace

std::vector<Target> builtinTargets() {
    std::string key = platform::getEnv(kOpenAi8080KeyVariable).value_or(kOpenAi8080DefaultKey);
    return {
        {"ollama", "Ollama", "ollama", "http://127.0.0.1:11434/v1", 11434, "ollama serve", "ollama",
         {"serve"}, "", ""},
        {"openai-8080", "OpenAI-compatible :8080", "openai", "http://127.0.0.1:8080/v1", 8080, "", "",
         {}, "", std::move(key)},
        {"openai-8081", "OpenAI-compatible :8081", "openai", "http://127.0.0.1:8081/v1", 8081, "", "",
         {}, "", ""},
        {"lmstudio", "LM Studio", "lmstudio", "http://127.0.0.1:1234/v1", 1234, "", "", {}, "", ""},
        {"vllm", "vLLM", "vllm", "http://127.0.0.1:8000/v1", 8000, "", "", {}, "", ""},
    };
}

}  // namespace quva::harness
