// Probing: the model-list requests, what their answers say about each
// engine, and the order a scan gives. Nothing is kept between scans, so an
// edit to engines.json counts from the next scan on.
#include "harness/probe.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "harness/engines_json.hpp"
#include "net/http_client.hpp"
#include "platform/platform.hpp"

namespace quva::harness {

namespace {

constexpr auto kProbeTimeout = std::chrono::milliseconds(1200);
constexpr std::size_t kMaxListingBody = 2 * 1024 * 1024;
constexpr std::size_t kMaxDetailBytes = 140;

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
std::string ollamaTagsUrl(const std::string& baseUrl) {
    std::string_view root = baseUrl;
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

ModelListing fetchModels(const std::string& baseUrl, const std::string& kind,
                         const std::string& apiKey) {
    auto first = net::fetch(listingRequest(baseUrl + "/models", apiKey), kMaxListingBody);
    if (auto decided = firstListing(first, kind)) return std::move(*decided);
    return tagsListing(net::fetch(listingRequest(ollamaTagsUrl(baseUrl), apiKey), kMaxListingBody));
}

namespace {

// Fills in what a listing tells about the engine.
void applyListing(Engine& e, ModelListing listing) {
    if (listing.error) {
        e.detail = cutBytes(listing.error->text, kMaxDetailBytes);
        return;
    }
    e.running = true;
    e.models = std::move(listing.models);
    std::size_t count = e.models ? e.models->size() : 0;
    e.detail = std::to_string(count) + " model(s) ready";
}

bool launchable(const Target& t) { return !t.command.empty() && platform::lookPath(t.command).ok(); }

}  // namespace

Engine probeEngine(const Target& t) {
    Engine e{.target = t};
    e.launchable = launchable(t);
    applyListing(e, fetchModels(t.baseUrl, t.kind, t.apiKey));
    return e;
}

namespace {

// A probe must never take the scan down with it: whatever escapes becomes
// the engine's detail.
Engine probeSafely(const Target& t) {
    try {
        return probeEngine(t);
    } catch (const std::exception& ex) {
        Engine e{.target = t};
        e.detail = cutBytes(std::string("probe failed: ") + ex.what(), kMaxDetailBytes);
        return e;
    }
}

// Probes the given targets all at once and gives their engines in scan
// order: running ones first, then by port, otherwise in catalogue order.
std::vector<Engine> probeTargets(const std::vector<Target>& targets) {
    std::vector<Engine> engines;
    try {
        // Every target is asked at once, all on one batch of the HTTP client:
        // first the "/models" listing, then Ollama's tags for the Ollama
        // targets that did not answer it. Each request keeps its own limit.
        std::vector<net::HttpRequest> firsts;
        firsts.reserve(targets.size());
        for (const Target& t : targets) firsts.push_back(listingRequest(t.baseUrl + "/models", t.apiKey));
        auto firstReplies = net::fetchAll(firsts, kMaxListingBody);

        std::vector<ModelListing> listings(targets.size());
        std::vector<std::size_t> needTags;
        std::vector<net::HttpRequest> tagRequests;
        for (std::size_t i = 0; i < targets.size(); ++i) {
            if (auto decided = firstListing(firstReplies[i], targets[i].kind)) {
                listings[i] = std::move(*decided);
            } else {
                needTags.push_back(i);
                tagRequests.push_back(listingRequest(ollamaTagsUrl(targets[i].baseUrl), targets[i].apiKey));
            }
        }
        firstReplies.clear();
        if (!tagRequests.empty()) {
            auto tagReplies = net::fetchAll(tagRequests, kMaxListingBody);
            for (std::size_t k = 0; k < needTags.size(); ++k) listings[needTags[k]] = tagsListing(tagReplies[k]);
        }

        engines.reserve(targets.size());
        for (std::size_t i = 0; i < targets.size(); ++i) {
            Engine e{.target = targets[i]};
            e.launchable = launchable(targets[i]);
            applyListing(e, std::move(listings[i]));
            engines.push_back(std::move(e));
        }
    } catch (const std::exception&) {
        // Out of memory or threads mid-scan: probe one by one; slower, but the
        // answer stays complete.
        engines.clear();
        for (const Target& t : targets) engines.push_back(probeSafely(t));
    }

    std::stable_sort(engines.begin(), engines.end(), [](const Engine& a, const Engine& b) {
        if (a.running != b.running) return a.running;
        return a.target.port < b.target.port;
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

std::optional<Engine> pickEngine(std::string_view id, PickRule rule) {
    LoadedTargets loaded = loadTargets();
    std::vector<Target> wanted;
    if (id.empty()) {
        wanted = std::move(loaded.targets);
    } else {
        // Only these can be picked, and leaving the others out keeps their
        // relative order, so the first one is the one a full scan would put
        // first among them.
        for (Target& t : loaded.targets)
            if (t.id == id) wanted.push_back(std::move(t));
    }
    if (wanted.empty()) return std::nullopt;
    std::vector<Engine> engines = probeTargets(wanted);
    for (Engine& e : engines)
        if (rule == PickRule::first || e.running) return std::move(e);
    return std::nullopt;
}

std::string cutBytes(std::string s, std::size_t n) {
    if (s.size() > n) s.resize(n);
    return s;
}

}  // namespace quva::harness
