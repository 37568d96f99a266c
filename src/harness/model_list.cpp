#include "harness/model_list.hpp"

#include <unordered_set>
#include <utility>

#include "common/json.hpp"
#include "harness/json_list.hpp"

namespace quva::harness {

namespace {

// Collects names in order, without empty ones and without repeats.
struct NameCollector {
    std::vector<std::string> names;
    std::unordered_set<std::string> seen;
    void add(std::string name) {
        if (name.empty() || !seen.insert(name).second) return;
        names.push_back(std::move(name));
    }
    ModelList result() && {
        if (names.empty()) return std::nullopt;
        return std::move(names);
    }
};

struct ModelEntry {
    std::string first;   // "id" (OpenAI) or "model" (Ollama)
    std::string second;  // "name"
};

// Names from a listing body. The OpenAI form is {"data":[{"id"}],
// "models":[{"id","name"}]}, Ollama's {"models":[{"model","name"}]}; in
// "models" the first key wins over "name" unless it is empty.
ModelList collectModels(std::string_view body, bool openAi) {
    auto parsed = json::parse(body);
    if (!parsed) return std::nullopt;
    std::vector<std::string> data;  // "data" ids, OpenAI form only
    std::vector<ModelEntry> models;
    const char* firstKey = openAi ? "id" : "model";
    auto readModel = [&](const json::Value& item) -> Status {
        ModelEntry m;
        QUVA_TRY_STATUS(json::decodeObject(
            item, {{firstKey, [&](const json::Value& x) { return json::readString(x, m.first); }},
                   {"name", [&](const json::Value& x) { return json::readString(x, m.second); }}}));
        models.push_back(std::move(m));
        return {};
    };
    auto readData = [&](const json::Value& item) -> Status {
        std::string id;
        QUVA_TRY_STATUS(json::decodeObject(
            item, {{"id", [&](const json::Value& x) { return json::readString(x, id); }}}));
        data.push_back(std::move(id));
        return {};
    };
    // Repeated keys: the later list replaces the earlier one, as any other
    // repeated field does.
    std::vector<json::Field> fields;
    if (openAi) {
        fields.push_back({"data", [&](const json::Value& x) {
                              data.clear();
                              return decodeList(x, readData);
                          }});
    }
    fields.push_back({"models", [&](const json::Value& x) {
                          models.clear();
                          return decodeList(x, readModel);
                      }});
    if (!json::decodeObject(*parsed, fields)) return std::nullopt;

    NameCollector names;
    for (std::string& id : data) names.add(std::move(id));
    for (ModelEntry& m : models) names.add(m.first.empty() ? std::move(m.second) : std::move(m.first));
    return std::move(names).result();
}

}  // namespace

ModelList parseModels(std::string_view body) { return collectModels(body, true); }

ModelList parseOllamaModels(std::string_view body) { return collectModels(body, false); }

}  // namespace quva::harness
