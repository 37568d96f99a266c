// The engine catalogue and probing. A scan copies the built-in table, re-reads
// engines.json, then asks every engine for its model list at once; nothing is
// kept between scans, so an edit to the file counts from the next scan on.
#include "harness/engine.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <thread>
#include <unordered_set>
#include <utility>

#include "common/strings.hpp"
#include "net/http_client.hpp"
#include "platform/platform.hpp"

namespace quva::harness {

namespace {

constexpr auto kProbeTimeout = std::chrono::milliseconds(1200);
constexpr std::size_t kMaxListingBody = 2 * 1024 * 1024;
constexpr std::size_t kMaxDetailBytes = 140;
// engines.json is written by hand; anything this large is not one, and reading
// it whole on every scan (or forever, for a device file) would hurt.
constexpr std::size_t kMaxConfigBytes = 16 * 1024 * 1024;

// The built-in key of the first OpenAI-compatible server is a placeholder; a
// user whose server expects a real key sets the variable (set but empty: no
// key is sent at all).
constexpr const char* kOpenAI8080KeyVariable = "QUVA_OPENAI_8080_API_KEY";
constexpr const char* kOpenAI8080DefaultKey = "vexum";

// Joins with the system's separator and cleans the result lexically
// ("a\\.\\b", doubled separators, "..").
std::string joinPath(std::initializer_list<std::string_view> parts) {
    std::string joined;
    for (std::string_view p : parts) {
        if (p.empty()) continue;
        if (!joined.empty()) joined += static_cast<char>(std::filesystem::path::preferred_separator);
        joined += p;
    }
    if (joined.empty()) return joined;
    try {
        std::filesystem::path p(std::u8string(joined.begin(), joined.end()));
        std::u8string clean = p.lexically_normal().u8string();
        return std::string(clean.begin(), clean.end());
    } catch (const std::exception&) {
        // A name that cannot be converted for the system is used as joined;
        // opening it will report the problem.
        return joined;
    }
}

// Digits at the front of s as a positive number; 0 when there are none or
// they do not fit.
std::int64_t leadingNumber(std::string_view s) {
    std::int64_t n = 0;
    std::size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        int d = s[i] - '0';
        if (n > (INT64_MAX - d) / 10) return 0;
        n = n * 10 + d;
    }
    return i == 0 ? 0 : n;
}

// One entry of engines.json as read, before the skip rules.
struct rawEntry {
    std::string ID, Name, Kind, BaseURL, LaunchLabel, Command, WorkDir, APIKey;
    std::int64_t Port = 0;
    std::vector<std::string> Args;
};

Status decodeEntry(const json::Value& v, rawEntry& e) {
    return json::decodeObject(
        v, {
               {"id", [&](const json::Value& x) { return json::readString(x, e.ID); }},
               {"name", [&](const json::Value& x) { return json::readString(x, e.Name); }},
               {"kind", [&](const json::Value& x) { return json::readString(x, e.Kind); }},
               {"base_url", [&](const json::Value& x) { return json::readString(x, e.BaseURL); }},
               {"port", [&](const json::Value& x) { return json::readInt(x, e.Port); }},
               {"launch_label",
                [&](const json::Value& x) { return json::readString(x, e.LaunchLabel); }},
               {"command", [&](const json::Value& x) { return json::readString(x, e.Command); }},
               {"args", [&](const json::Value& x) { return json::readStringList(x, e.Args); }},
               {"work_dir", [&](const json::Value& x) { return json::readString(x, e.WorkDir); }},
               {"api_key", [&](const json::Value& x) { return json::readString(x, e.APIKey); }},
           });
}

std::string kindName(const json::Value& v) {
    if (v.is_number()) return "number";
    if (v.is_bool()) return "boolean";
    if (v.is_string()) return "string";
    return v.is_object() ? "object" : "null";
}

// Reads a list of objects; a null element stands for an object with no keys.
Status decodeList(const json::Value& v,
                  const std::function<Status(const json::Value&)>& decodeElement) {
    if (v.is_null()) return {};
    if (!v.is_array()) return makeError("expected an array, got " + kindName(v));
    for (const json::Value& item : v.as_array()) {
        QUVA_TRY_STATUS(decodeElement(item));
    }
    return {};
}

// Collects names in order, without empty ones and without repeats.
struct nameCollector {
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

struct modelEntry {
    std::string first;   // "id" (OpenAI) or "model" (Ollama)
    std::string second;  // "name"
};

// Names from a listing body. The OpenAI form is {"data":[{"id"}],
// "models":[{"id","name"}]}, Ollama's {"models":[{"model","name"}]}; in
// "models" the first key wins over "name" unless it is empty.
ModelList collectModels(std::string_view body, bool openAI) {
    auto parsed = json::parse(body);
    if (!parsed) return std::nullopt;
    std::vector<std::string> data;  // "data" ids, OpenAI form only
    std::vector<modelEntry> models;
    const char* firstKey = openAI ? "id" : "model";
    auto readModel = [&](const json::Value& item) -> Status {
        modelEntry m;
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
    if (openAI) {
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

    nameCollector names;
    for (std::string& id : data) names.add(std::move(id));
    for (modelEntry& m : models) names.add(m.first.empty() ? std::move(m.second) : std::move(m.first));
    return std::move(names).result();
}

bool is2xx(int status) { return status >= 200 && status <= 299; }

net::HttpRequest listingRequest(const std::string& url, const std::string& apiKey) {
    net::HttpRequest req;
    req.method = "GET";
    req.url = url;
    req.timeout = kProbeTimeout;
    if (!apiKey.empty()) req.headers.push_back({"Authorization", "Bearer " + apiKey});
    return req;
}

std::string httpStatusText(int status) { return "HTTP " + std::to_string(status); }

// Older Ollama releases have no OpenAI-style listing; their own lives beside
// the "/v1" root, not under it.
std::string ollamaTagsURL(const std::string& baseURL) {
    std::string_view root = baseURL;
    if (root.ends_with("/v1")) root.remove_suffix(3);
    return std::string(root) + "/api/tags";
}

// The outcome of the "/models" request, or nullopt when an Ollama engine
// must be asked for its tags instead (the first outcome is then forgotten).
std::optional<ModelListing> firstListing(const Result<net::HttpResponse>& first, const std::string& kind) {
    ModelListing out;
    if (first && is2xx(first->head.status)) {
        out.status = first->head.status;
        out.models = parseModels(first->body);
        if (!out.models) out.models.emplace();
        return out;
    }
    if (kind == "ollama") return std::nullopt;
    if (!first) {
        out.error = first.error();
        return out;
    }
    out.status = first->head.status;
    out.error = makeError(httpStatusText(out.status));
    return out;
}

ModelListing tagsListing(const Result<net::HttpResponse>& tags) {
    ModelListing out;
    if (!tags) {
        out.error = tags.error();
        return out;
    }
    out.status = tags->head.status;
    if (is2xx(out.status)) {
        out.models = parseOllamaModels(tags->body);
    } else {
        out.error = makeError(httpStatusText(out.status));
    }
    return out;
}

}  // namespace

void writeEngine(json::Writer& w, const Engine& e) {
    w.beginObject();
    w.key("id").string(e.ID);
    w.key("name").string(e.Name);
    w.key("kind").string(e.Kind);
    w.key("base_url").string(e.BaseURL);
    w.key("port").integer(e.Port);
    w.key("running").boolean(e.Running);
    w.key("models").optionalStringList(e.Models);
    w.key("detail").string(e.Detail);
    w.key("launchable").boolean(e.Launchable);
    w.key("launch_label").string(e.LaunchLabel);
    w.endObject();
}

void writeEngines(json::Writer& w, const std::vector<Engine>& list) {
    w.beginArray();
    for (const Engine& e : list) writeEngine(w, e);
    w.endArray();
}

std::vector<target> builtinTargets() {
    std::string key = platform::getEnv(kOpenAI8080KeyVariable).value_or(kOpenAI8080DefaultKey);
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

std::string configPath() {
    std::string explicitPath = platform::envOr("QUVA_LOCAL_CONFIG");
    if (!explicitPath.empty()) return explicitPath;
    std::string base = platform::envOr("LOCALAPPDATA");
    if (base.empty()) base = platform::envOr("APPDATA");
    if (base.empty()) base = platform::fallbackConfigDir();
    if (base.empty()) return joinPath({"QUVA", "engines.json"});
    return joinPath({base, "QUVA", "engines.json"});
}

LoadedTargets targetsFromJson(std::string_view content) {
    LoadedTargets out{builtinTargets(), std::nullopt};
    auto fail = [&](const std::string& why) {
        out.error = makeError("engines.json: " + why);
        return out;
    };

    auto parsed = json::parse(content);
    if (!parsed) return fail(parsed.errorText());

    // The whole file is decoded before any entry is used, so a fault late in
    // the file does not leave the entries before it half applied.
    std::vector<rawEntry> entries;
    Status st = json::decodeObject(
        *parsed, {{"engines", [&](const json::Value& v) {
                       entries.clear();
                       return decodeList(v, [&](const json::Value& item) -> Status {
                           rawEntry e;
                           QUVA_TRY_STATUS(decodeEntry(item, e));
                           entries.push_back(std::move(e));
                           return {};
                       });
                   }}});
    if (!st) return fail(st.errorText());

    for (rawEntry& e : entries) {
        std::string_view base = trimSpace(e.BaseURL);
        if (base.empty() || e.ID.empty()) continue;
        // Stripped after the emptiness test: a URL of slashes alone stays in
        // the list and fails visibly when probed.
        while (!base.empty() && base.back() == '/') base.remove_suffix(1);

        target t;
        t.ID = std::move(e.ID);
        t.Name = e.Name.empty() ? t.ID : std::move(e.Name);
        t.Kind = e.Kind.empty() ? "custom" : std::move(e.Kind);
        t.BaseURL = std::string(base);
        t.Port = e.Port != 0 ? e.Port : portFromURL(t.BaseURL);
        t.LaunchLabel = std::move(e.LaunchLabel);
        t.Command = std::move(e.Command);
        t.Args = std::move(e.Args);
        t.WorkDir = std::move(e.WorkDir);
        t.APIKey = std::move(e.APIKey);
        out.targets.push_back(std::move(t));
    }
    return out;
}

LoadedTargets loadTargets() {
    auto content = platform::readFileIfExists(configPath(), kMaxConfigBytes);
    if (!content) return LoadedTargets{builtinTargets(), content.error()};
    if (!content->has_value()) return LoadedTargets{builtinTargets(), std::nullopt};
    return targetsFromJson(**content);
}

std::int64_t portFromURL(std::string_view url) {
    if (url.starts_with("http://")) url.remove_prefix(7);
    if (url.starts_with("https://")) url.remove_prefix(8);
    if (url.starts_with("127.0.0.1:")) {
        std::int64_t n = leadingNumber(url.substr(10));
        if (n != 0) return n;
    }
    if (url.starts_with("localhost:")) return leadingNumber(url.substr(10));
    return 0;
}

ModelList parseModels(std::string_view body) { return collectModels(body, true); }

ModelList parseOllamaModels(std::string_view body) { return collectModels(body, false); }

ModelListing fetchModels(const std::string& baseURL, const std::string& kind,
                         const std::string& apiKey) {
    auto first = net::fetch(listingRequest(baseURL + "/models", apiKey), kMaxListingBody);
    if (auto decided = firstListing(first, kind)) return std::move(*decided);
    return tagsListing(net::fetch(listingRequest(ollamaTagsURL(baseURL), apiKey), kMaxListingBody));
}

namespace {

// An engine that carries the target's fields and has not been probed yet.
Engine engineFromTarget(const target& t) {
    Engine e;
    e.ID = t.ID;
    e.Name = t.Name;
    e.Kind = t.Kind;
    e.BaseURL = t.BaseURL;
    e.Port = t.Port;
    e.LaunchLabel = t.LaunchLabel;
    e.Command = t.Command;
    e.Args = t.Args;
    e.WorkDir = t.WorkDir;
    e.APIKey = t.APIKey;
    return e;
}

}  // namespace

namespace {

// Fills in what a listing tells about the engine.
void applyListing(Engine& e, ModelListing listing) {
    if (listing.error) {
        e.Detail = cutBytes(listing.error->text, kMaxDetailBytes);
        return;
    }
    e.Running = true;
    e.Models = std::move(listing.models);
    std::size_t count = e.Models ? e.Models->size() : 0;
    e.Detail = std::to_string(count) + " model(s) ready";
}

bool launchable(const target& t) { return !t.Command.empty() && platform::lookPath(t.Command).ok(); }

}  // namespace

Engine probeEngine(const target& t) {
    Engine e = engineFromTarget(t);
    e.Launchable = launchable(t);
    applyListing(e, fetchModels(t.BaseURL, t.Kind, t.APIKey));
    return e;
}

namespace {

// A probe must never take the scan down with it: whatever escapes becomes
// the engine's detail.
Engine probeSafely(const target& t) {
    try {
        return probeEngine(t);
    } catch (const std::exception& ex) {
        Engine e = engineFromTarget(t);
        e.Detail = cutBytes(std::string("probe failed: ") + ex.what(), kMaxDetailBytes);
        return e;
    }
}

}  // namespace

namespace {

// Probes the given targets all at once and gives their engines in scan
// order: running ones first, then by port, otherwise in catalogue order.
std::vector<Engine> probeTargets(const std::vector<target>& targets) {
    std::vector<Engine> engines;
    try {
        // Every target is asked at once, all on one batch of the HTTP client:
        // first the "/models" listing, then Ollama's tags for the Ollama
        // targets that did not answer it. Each request keeps its own limit.
        std::vector<net::HttpRequest> firsts;
        firsts.reserve(targets.size());
        for (const target& t : targets) firsts.push_back(listingRequest(t.BaseURL + "/models", t.APIKey));
        auto firstReplies = net::fetchAll(firsts, kMaxListingBody);

        std::vector<ModelListing> listings(targets.size());
        std::vector<std::size_t> needTags;
        std::vector<net::HttpRequest> tagRequests;
        for (std::size_t i = 0; i < targets.size(); ++i) {
            if (auto decided = firstListing(firstReplies[i], targets[i].Kind)) {
                listings[i] = std::move(*decided);
            } else {
                needTags.push_back(i);
                tagRequests.push_back(listingRequest(ollamaTagsURL(targets[i].BaseURL), targets[i].APIKey));
            }
        }
        firstReplies.clear();
        if (!tagRequests.empty()) {
            auto tagReplies = net::fetchAll(tagRequests, kMaxListingBody);
            for (std::size_t k = 0; k < needTags.size(); ++k) listings[needTags[k]] = tagsListing(tagReplies[k]);
        }

        engines.reserve(targets.size());
        for (std::size_t i = 0; i < targets.size(); ++i) {
            Engine e = engineFromTarget(targets[i]);
            e.Launchable = launchable(targets[i]);
            applyListing(e, std::move(listings[i]));
            engines.push_back(std::move(e));
        }
    } catch (const std::exception&) {
        // Out of memory or threads mid-scan: probe one by one; slower, but the
        // answer stays complete.
        engines.clear();
        for (const target& t : targets) engines.push_back(probeSafely(t));
    }

    std::stable_sort(engines.begin(), engines.end(), [](const Engine& a, const Engine& b) {
        if (a.Running != b.Running) return a.Running;
        return a.Port < b.Port;
    });
    return engines;
}

}  // namespace

Scan scanEngines() {
    LoadedTargets loaded = loadTargets();
    Scan scan;
    if (loaded.error) scan.warnings = std::vector<std::string>{loaded.error->text};
    scan.engines = probeTargets(loaded.targets);
    return scan;
}

std::optional<Engine> pickRunningEngine(std::string_view id) {
    LoadedTargets loaded = loadTargets();
    std::vector<target> wanted;
    if (id.empty()) {
        wanted = std::move(loaded.targets);
    } else {
        // Only these can be picked, and leaving the others out keeps their
        // relative order, so the first running one is the one a full scan
        // would put first among them.
        for (target& t : loaded.targets)
            if (t.ID == id) wanted.push_back(std::move(t));
    }
    if (wanted.empty()) return std::nullopt;
    std::vector<Engine> engines = probeTargets(wanted);
    for (Engine& e : engines)
        if (e.Running) return std::move(e);
    return std::nullopt;
}

std::string cutBytes(std::string s, std::size_t n) {
    if (s.size() > n) s.resize(n);
    return s;
}

}  // namespace quva::harness
