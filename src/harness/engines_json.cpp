// engines.json: decoding its entries straight into targets, then the skip
// and default rules.
#include "harness/engines_json.hpp"

#include <utility>

#include "common/json.hpp"
#include "common/strings.hpp"
#include "harness/json_list.hpp"
#include "platform/platform.hpp"

namespace quva::harness {

namespace {

// engines.json is written by hand; anything this large is not one, and reading
// it whole on every scan (or forever, for a device file) would hurt.
constexpr std::size_t kMaxConfigBytes = 16 * 1024 * 1024;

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

// One entry as written, before the skip and default rules.
Status decodeEntry(const json::Value& v, Target& t) {
    return json::decodeObject(
        v, {
               {"id", [&](const json::Value& x) { return json::readString(x, t.id); }},
               {"name", [&](const json::Value& x) { return json::readString(x, t.name); }},
               {"kind", [&](const json::Value& x) { return json::readString(x, t.kind); }},
               {"base_url", [&](const json::Value& x) { return json::readString(x, t.baseUrl); }},
               {"port", [&](const json::Value& x) { return json::readInt(x, t.port); }},
               {"launch_label",
                [&](const json::Value& x) { return json::readString(x, t.launchLabel); }},
               {"command", [&](const json::Value& x) { return json::readString(x, t.command); }},
               {"args", [&](const json::Value& x) { return json::readStringList(x, t.args); }},
               {"work_dir", [&](const json::Value& x) { return json::readString(x, t.workDir); }},
               {"api_key", [&](const json::Value& x) { return json::readString(x, t.apiKey); }},
           });
}

}  // namespace

std::string configPath() {
    std::string explicitPath = platform::envOr("QUVA_LOCAL_CONFIG");
    if (!explicitPath.empty()) return explicitPath;
    std::string base = platform::envOr("LOCALAPPDATA");
    if (base.empty()) base = platform::envOr("APPDATA");
    if (base.empty()) base = platform::fallbackConfigDir();
    if (base.empty()) return platform::joinNativePath({"QUVA", "engines.json"});
    return platform::joinNativePath({base, "QUVA", "engines.json"});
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
    std::vector<Target> entries;
    Status st = json::decodeObject(
        *parsed, {{"engines", [&](const json::Value& v) {
                       entries.clear();
                       return decodeList(v, [&](const json::Value& item) -> Status {
                           Target t;
                           QUVA_TRY_STATUS(decodeEntry(item, t));
                           entries.push_back(std::move(t));
                           return {};
                       });
                   }}});
    if (!st) return fail(st.errorText());

    for (Target& t : entries) {
        std::string_view base = trimSpace(t.baseUrl);
        if (base.empty() || t.id.empty()) continue;
        // Stripped after the emptiness test: a URL of slashes alone stays in
        // the list and fails visibly when probed.
        while (!base.empty() && base.back() == '/') base.remove_suffix(1);

        t.baseUrl = std::string(base);
        if (t.name.empty()) t.name = t.id;
        if (t.kind.empty()) t.kind = "custom";
        if (t.port == 0) t.port = portFromUrl(t.baseUrl);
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

std::int64_t portFromUrl(std::string_view url) {
    if (url.starts_with("http://")) url.remove_prefix(7);
    if (url.starts_with("https://")) url.remove_prefix(8);
    if (url.starts_with("127.0.0.1:")) {
        std::int64_t n = leadingNumber(url.substr(10));
        if (n != 0) return n;
    }
    if (url.starts_with("localhost:")) return leadingNumber(url.substr(10));
    return 0;
}

}  // namespace quva::harness
