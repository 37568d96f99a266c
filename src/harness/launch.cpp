// POST /api/launch: starts a declared engine as a hidden background process.
#include <optional>
#include <string>

#include "common/json.hpp"
#include "harness/engine.hpp"
#include "harness/probe.hpp"
#include "harness/launch.hpp"
#include "harness/server.hpp"
#include "platform/platform.hpp"

namespace quva::harness {

namespace {

// The most body bytes handed to readBody; the request carries only an engine id.
constexpr std::size_t kLaunchBodyLimit = 8192;

// The reply carries the engine's probed state under "engine", and the caller's text under `key`
// ("error" or "message"); both sort between "engine" and "ok", so the keys stay ascending.
void writeLaunchReply(net::ResponseWriter& w, int status, bool ok, const std::string& key,
                      const std::string& text, const Engine& e) {
    // Keys in ascending order, like every reply object of the console API.
    json::Writer jw;
    jw.beginObject();
    jw.key("engine");
    writeEngine(jw, e);
    jw.key(key).string(text);
    jw.key("ok").boolean(ok);
    jw.endObject();
    writeJson(w, status, jw.str());
}

}  // namespace

// Only the id key is taken; a body without it leaves id empty, which handleLaunch answers with 404
// without probing.
Result<LaunchRequest> decodeLaunchRequest(const json::Value& v) {
    LaunchRequest r;
    Status st = json::decodeObject(v, {{"id", [&](const json::Value& x) { return json::readString(x, r.id); }}});
    if (!st) return st.error();
    return r;
}

// Resolves the command through lookPath, then spawns it hidden and detached with the declared
// arguments and working directory, and hands the child to reapInBackground. A failed lookup or
// spawn comes back as the error status.
Status startEngine(const Target& t) {
    auto path = platform::lookPath(t.command);
    if (!path) return path.error();
    platform::SpawnOptions opts;
    opts.program = *path;
    opts.args = t.args;
    opts.workDir = t.workDir;
    opts.hidden = true;
    opts.detached = true;
    auto proc = platform::spawn(opts);
    if (!proc) return proc.error();
    proc->reapInBackground();
    return {};
}

void Server::handleLaunch(net::Request& req, net::ResponseWriter& w) const {
    bool truncated = false;
    auto body = req.readBody(kLaunchBodyLimit, truncated);
    if (!body) return writeJsonError(w, 400, "bad request");
    auto v = json::parseFirst(*body);
    if (!v) return writeJsonError(w, 400, "bad request");
    auto lr = decodeLaunchRequest(*v);
    if (!lr) return writeJsonError(w, 400, "bad request");
    const std::string& id = lr->id;

    // An empty id names no engine: nothing needs probing.
    std::optional<Engine> found;
    if (!id.empty()) found = pickEngine(id, PickRule::first);
    // 404 when no catalogue entry matches the id, 409 when it is not launchable, 500 when starting
    // fails, otherwise 200; each reply after this one carries the engine's probed state.
    if (!found) return writeJsonError(w, 404, "unknown engine");
    if (!found->launchable)
        return writeLaunchReply(w, 409, false, "error",
                                "engine is not launchable from QUVA Connect; start it manually", *found);
    if (Status started = startEngine(found->target); !started)
        return writeLaunchReply(w, 500, false, "error", started.errorText(), *found);
    // A 200 means only that the process was spawned; whether the engine answers shows on a later
    // status scan.
    writeLaunchReply(w, 200, true, "message", "launch requested", *found);
}

}  // namespace quva::harness
