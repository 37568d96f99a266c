/*
 * Turns probed engines into JSON: writeEngine emits one object from the target's public fields and
 * the probe's findings, leaving out the command, arguments, work directory and key, and
 * writeEngines puts each engine of a list into one array in list order.
 */
#include "harness/engine.hpp"

namespace quva::harness {

void writeEngine(json::Writer& w, const Engine& e) {
    w.beginObject();
    w.key("id").string(e.target.id);
    w.key("name").string(e.target.name);
    w.key("kind").string(e.target.kind);
    w.key("base_url").string(e.target.baseUrl);
    w.key("port").integer(e.target.port);
    w.key("running").boolean(e.running);
    w.key("models").optionalStringList(e.models);
    w.key("detail").string(e.detail);
    w.key("launchable").boolean(e.launchable);
    w.key("launch_label").string(e.target.launchLabel);
    w.endObject();
}

void writeEngines(json::Writer& w, const std::vector<Engine>& list) {
    w.beginArray();
    for (const Engine& e : list) writeEngine(w, e);
    w.endArray();
}

}  // namespace quva::harness
