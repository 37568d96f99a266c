// The engine catalogue: engines.json decoding, ports from URLs, model
// listings, the settings path and the Engine JSON form.
#include "scoped_env.hpp"
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "harness/engine.hpp"
#include "harness/engines_json.hpp"
#include "harness/probe.hpp"

namespace quva::harness {
namespace {

namespace fs = std::filesystem;

using quva::testing::ScopedEnv;

const std::vector<std::string> kBuiltinIds = {"ollama", "openai-8080", "openai-8081", "lmstudio",
                                              "vllm"};

std::vector<std::string> ids(const std::vector<Target>& list) {
    std::vector<std::string> out;
    for (const Target& t : list) out.push_back(t.id);
    return out;
}

TEST(BuiltinTargets, TableAndKeySetting) {
    {
        ScopedEnv key("QUVA_OPENAI_8080_API_KEY", std::nullopt);
        std::vector<Target> b = builtinTargets();
        ASSERT_EQ(ids(b), kBuiltinIds);
        EXPECT_EQ(b[0].baseUrl, "http://127.0.0.1:11434/v1");
        EXPECT_EQ(b[0].command, "ollama");
        EXPECT_EQ(b[0].args, std::vector<std::string>{"serve"});
        EXPECT_EQ(b[0].launchLabel, "ollama serve");
        EXPECT_EQ(b[1].apiKey, "vexum");
        EXPECT_EQ(b[1].name, "OpenAI-compatible :8080");
        EXPECT_EQ(b[3].port, 1234);
        EXPECT_EQ(b[4].baseUrl, "http://127.0.0.1:8000/v1");
        for (std::size_t i = 2; i < b.size(); ++i) {
            EXPECT_TRUE(b[i].apiKey.empty()) << b[i].id;
            EXPECT_TRUE(b[i].command.empty()) << b[i].id;
        }
    }
    {
        ScopedEnv key("QUVA_OPENAI_8080_API_KEY", "sk-local");
        EXPECT_EQ(builtinTargets()[1].apiKey, "sk-local");
    }
    {
        // Set but empty: the user asked for no key at all.
        ScopedEnv key("QUVA_OPENAI_8080_API_KEY", "");
        EXPECT_EQ(builtinTargets()[1].apiKey, "");
    }
}

struct CustomRow {
    std::string id, name, kind, baseUrl;
    std::int64_t port;
};

struct CatalogueCase {
    const char* label;
    std::string content;
    bool invalid;  // an "engines.json: " error and no custom entry
    std::vector<CustomRow> custom;
};

TEST(TargetsFromJson, Cases) {
    const std::vector<CatalogueCase> cases = {
        {"empty object", "{}", false, {}},
        {"null document", "null", false, {}},
        {"null list", R"({"engines":null})", false, {}},
        {"empty list", R"({"engines":[]})", false, {}},
        {"unknown keys", R"({"version":3,"engines":[{"id":"a","base_url":"http://x","extra":[1]}]})",
         false, {{"a", "a", "custom", "http://x", 0}}},
        {"syntax error", R"({"engines":[{"id":"a","base_url":"http://x"},]})", true, {}},
        {"byte-order mark", "\xEF\xBB\xBF{}", true, {}},
        {"trailing content", "{} {}", true, {}},
        {"comment", "{} // x", true, {}},
        {"top-level list", "[]", true, {}},
        {"port as string",
         R"({"engines":[{"id":"a","base_url":"http://x"},{"id":"b","base_url":"http://y","port":"9000"}]})",
         true, {}},
        {"port with a fraction", R"({"engines":[{"id":"a","base_url":"http://x","port":1.0}]})", true, {}},
        {"port with an exponent", R"({"engines":[{"id":"a","base_url":"http://x","port":1e3}]})", true, {}},
        {"args as string", R"({"engines":[{"id":"a","base_url":"http://x","args":"serve"}]})", true, {}},
        {"entry not an object", R"({"engines":[7]})", true, {}},
        {"engines not a list", R"({"engines":{"id":"a"}})", true, {}},
        {"skipped entries",
         R"({"engines":[
              {"id":"first","base_url":"http://127.0.0.1:9001"},
              {"name":"no id","base_url":"http://127.0.0.1:9002"},
              {"id":"","base_url":"http://127.0.0.1:9003"},
              {"id":"blank","base_url":"   "},
              {"id":"nourl"},
              null,
              {"id":"last","base_url":"http://127.0.0.1:9004"}]})",
         false,
         {{"first", "first", "custom", "http://127.0.0.1:9001", 9001},
          {"last", "last", "custom", "http://127.0.0.1:9004", 9004}}},
        {"spaces and trailing slashes",
         R"({"engines":[{"id":"s","base_url":"  http://127.0.0.1:9000/v1/ \t"},
                        {"id":"many","base_url":"http://127.0.0.1:9005/v1///"},
                        {"id":"slashes","base_url":"///"}]})",
         false,
         {{"s", "s", "custom", "http://127.0.0.1:9000/v1", 9000},
          {"many", "many", "custom", "http://127.0.0.1:9005/v1", 9005},
          {"slashes", "slashes", "custom", "", 0}}},
        {"explicit fields win",
         R"({"engines":[{"id":"e","name":" Mine ","kind":"Ollama","base_url":"http://127.0.0.1:9000","port":7000}]})",
         false, {{"e", " Mine ", "Ollama", "http://127.0.0.1:9000", 7000}}},
        {"keys in any letter case, a repeated key: the later wins",
         R"({"ENGINES":[{"ID":"up","Base_URL":"http://localhost:5000","base_url":"http://localhost:5001"}]})",
         false, {{"up", "up", "custom", "http://localhost:5001", 5001}}},
        {"null fields stay empty",
         R"({"engines":[{"id":"n","base_url":"http://h","name":null,"kind":null,"port":null}]})", false,
         {{"n", "n", "custom", "http://h", 0}}},
        {"duplicate of a built-in id", R"({"engines":[{"id":"ollama","base_url":"http://127.0.0.1:11435"}]})",
         false, {{"ollama", "ollama", "custom", "http://127.0.0.1:11435", 11435}}},
    };

    for (const CatalogueCase& c : cases) {
        SCOPED_TRACE(c.label);
        LoadedTargets got = targetsFromJson(c.content);
        ASSERT_GE(got.targets.size(), 5u);
        std::vector<std::string> front = ids(got.targets);
        front.resize(5);
        EXPECT_EQ(front, kBuiltinIds);
        if (c.invalid) {
            ASSERT_TRUE(got.error.has_value());
            EXPECT_EQ(got.error->text.rfind("engines.json: ", 0), 0u) << got.error->text;
            EXPECT_GT(got.error->text.size(), std::string("engines.json: ").size());
            EXPECT_EQ(got.targets.size(), 5u);
            continue;
        }
        EXPECT_FALSE(got.error.has_value()) << got.error->text;
        ASSERT_EQ(got.targets.size(), 5 + c.custom.size());
        for (std::size_t i = 0; i < c.custom.size(); ++i) {
            const Target& t = got.targets[5 + i];
            const CustomRow& want = c.custom[i];
            EXPECT_EQ(t.id, want.id);
            EXPECT_EQ(t.name, want.name);
            EXPECT_EQ(t.kind, want.kind);
            EXPECT_EQ(t.baseUrl, want.baseUrl);
            EXPECT_EQ(t.port, want.port);
        }
    }
}

TEST(TargetsFromJson, LaunchAndKeyFieldsAreCarried) {
    LoadedTargets got = targetsFromJson(R"({"engines":[
        {"id":"full","base_url":"http://127.0.0.1:9000","launch_label":"run it","command":"srv",
         "args":["--port","9000",""],"work_dir":"/tmp/w","api_key":"k1"},
        {"id":"bare","base_url":"http://127.0.0.1:9001"}]})");
    ASSERT_FALSE(got.error.has_value());
    ASSERT_EQ(got.targets.size(), 7u);
    const Target& full = got.targets[5];
    EXPECT_EQ(full.launchLabel, "run it");
    EXPECT_EQ(full.command, "srv");
    EXPECT_EQ(full.args, (std::vector<std::string>{"--port", "9000", ""}));
    EXPECT_EQ(full.workDir, "/tmp/w");
    EXPECT_EQ(full.apiKey, "k1");
    const Target& bare = got.targets[6];
    EXPECT_TRUE(bare.command.empty());
    EXPECT_TRUE(bare.args.empty());
    EXPECT_TRUE(bare.apiKey.empty());
    EXPECT_TRUE(bare.launchLabel.empty());
}

TEST(PortFromUrl, Table) {
    const std::vector<std::pair<std::string, std::int64_t>> cases = {
        {"http://127.0.0.1:9000/v1", 9000},
        {"http://localhost:5000", 5000},
        {"https://127.0.0.1:8443/v1", 8443},
        {"https://localhost:8443", 8443},
        {"127.0.0.1:7000", 7000},
        {"localhost:7001/x", 7001},
        {"http://https://127.0.0.1:7002", 7002},  // both prefixes go, in that order
        {"https://http://127.0.0.1:7003", 0},
        {"http://192.168.1.20:8080/v1", 0},
        {"http://localhost/v1", 0},
        {"HTTP://127.0.0.1:8080", 0},
        {"http://[::1]:8080", 0},
        {"http://127.0.0.1:0", 0},
        {"http://127.0.0.1:", 0},
        {"http://127.0.0.1:abc", 0},
        {"http://127.0.0.1:-5", 0},
        {"http://127.0.0.1:99999999999999999999", 0},
        {"http://localhost:0", 0},
        {"http://example.com:80", 0},
        {"", 0},
    };
    for (const auto& [url, want] : cases) EXPECT_EQ(portFromUrl(url), want) << url;
}

using Names = std::optional<std::vector<std::string>>;

TEST(ParseModels, OpenAiListing) {
    const std::vector<std::pair<std::string, Names>> cases = {
        {R"({"data":[{"id":"a"},{"id":"a"},{"id":""}],"models":[{"name":"b","id":""},{"name":"x","id":"a"}]})",
         Names{{"a", "b"}}},
        {R"({"object":"list","data":[{"id":"z","object":"model"},{"id":"y"}]})", Names{{"z", "y"}}},
        {R"({"models":[{"name":"n1"},{"id":"i2","name":"n2"}]})", Names{{"n1", "i2"}}},
        {R"({"DATA":[{"ID":"upper"}]})", Names{{"upper"}}},
        {R"({"data":[{"id":"Case"},{"id":"case"}]})", Names{{"Case", "case"}}},
        {R"({"data":[null,{"id":null},{"id":"q"}]})", Names{{"q"}}},
        {R"({"data":[]})", std::nullopt},
        {R"({"data":[{"id":""}]})", std::nullopt},
        {"{}", std::nullopt},
        {"null", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
        {R"({"data":[{"id":"a"}]} trailing)", std::nullopt},
        {R"({"data":[{"id":1}]})", std::nullopt},  // a wrong type rejects the whole body
        {R"({"data":{"id":"a"}})", std::nullopt},
    };
    for (const auto& [body, want] : cases) EXPECT_EQ(parseModels(body), want) << body;
}

TEST(ParseModels, OllamaTags) {
    const std::vector<std::pair<std::string, Names>> cases = {
        {R"({"models":[{"model":"a"},{"model":"a"},{"model":""},{"name":"b","model":""},{"name":"x","model":"a"}]})",
         Names{{"a", "b"}}},
        {R"({"models":[{"name":"llama3:8b","model":"llama3:8b","size":1}]})", Names{{"llama3:8b"}}},
        {R"({"models":[{"name":"only-name"}]})", Names{{"only-name"}}},
        // The OpenAI "data" list means nothing here.
        {R"({"data":[{"id":"a"}]})", std::nullopt},
        {R"({"models":[]})", std::nullopt},
        {"plain text", std::nullopt},
        {R"({"models":[{"model":5}]})", std::nullopt},
    };
    for (const auto& [body, want] : cases) EXPECT_EQ(parseOllamaModels(body), want) << body;
}

TEST(ConfigPath, Order) {
    const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
    struct Case {
        const char* label;
        std::optional<std::string> explicitPath, local, roaming, xdg, home;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"explicit wins", "rel/engines-x.json", "/l", "/r", "/x", "/h", "rel/engines-x.json"},
        {"explicit used unchanged", "/a/../b//c.json", "/l", std::nullopt, std::nullopt, std::nullopt,
         "/a/../b//c.json"},
        {"empty explicit ignored", "", "/l", "/r", "/x", "/h", "/l/QUVA/engines.json"},
        {"local app data", std::nullopt, "/l", "/r", "/x", "/h", "/l/QUVA/engines.json"},
        {"local app data cleaned", std::nullopt, "/l//data/./", std::nullopt, std::nullopt, std::nullopt,
         "/l/data/QUVA/engines.json"},
        {"roaming when local empty", std::nullopt, "", "/r", "/x", "/h", "/r/QUVA/engines.json"},
        {"roaming when local unset", std::nullopt, std::nullopt, "/r", std::nullopt, std::nullopt,
         "/r/QUVA/engines.json"},
        {"xdg", std::nullopt, "", "", "/x", "/h", "/x/QUVA/engines.json"},
        {"home", std::nullopt, std::nullopt, std::nullopt, "", "/h", "/h/.config/QUVA/engines.json"},
        {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
         "QUVA/engines.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScopedEnv a("QUVA_LOCAL_CONFIG", c.explicitPath);
        ScopedEnv b("LOCALAPPDATA", c.local);
        ScopedEnv d("APPDATA", c.roaming);
        ScopedEnv e("XDG_CONFIG_HOME", c.xdg);
        ScopedEnv f("HOME", c.home);
        EXPECT_EQ(configPath(), c.want);
    }
}

// Real files in a temporary folder, found through QUVA_LOCAL_CONFIG.
class LoadTargetsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("quva-engine-test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(dir_ / "locked.json", fs::perms::owner_all, ec);
        fs::remove_all(dir_, ec);
    }
    fs::path write(const std::string& name, const std::string& content) {
        fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    fs::path dir_;
};

TEST_F(LoadTargetsTest, MissingUnreadableAndValidFiles) {
    // The default location holds a file that an explicit setting must hide.
    fs::create_directories(dir_ / "local" / "QUVA");
    write("local/QUVA/engines.json", R"({"engines":[{"id":"default","base_url":"http://h"}]})");
    ScopedEnv local("LOCALAPPDATA", (dir_ / "local").string());

    {
        ScopedEnv cfg("QUVA_LOCAL_CONFIG", std::nullopt);
        LoadedTargets got = loadTargets();
        EXPECT_FALSE(got.error.has_value());
        EXPECT_EQ(ids(got.targets).back(), "default");
    }
    for (const fs::path& missing : {dir_ / "none.json", dir_ / "no-folder" / "engines.json"}) {
        ScopedEnv cfg("QUVA_LOCAL_CONFIG", missing.string());
        LoadedTargets got = loadTargets();
        EXPECT_FALSE(got.error.has_value()) << got.error->text;
        EXPECT_EQ(ids(got.targets), kBuiltinIds);
    }
    {
        fs::create_directories(dir_ / "folder.json");
        ScopedEnv cfg("QUVA_LOCAL_CONFIG", (dir_ / "folder.json").string());
        LoadedTargets got = loadTargets();
        ASSERT_TRUE(got.error.has_value());
        EXPECT_EQ(got.error->text, "read " + (dir_ / "folder.json").string() + ": is a directory");
        EXPECT_EQ(ids(got.targets), kBuiltinIds);
    }
    if (::geteuid() != 0) {  // root reads anything
        fs::path locked = write("locked.json", "{}");
        fs::permissions(locked, fs::perms::none);
        ScopedEnv cfg("QUVA_LOCAL_CONFIG", locked.string());
        LoadedTargets got = loadTargets();
        ASSERT_TRUE(got.error.has_value());
        EXPECT_EQ(got.error->text, "open " + locked.string() + ": permission denied");
    }
    {
        fs::path bad = write("bad.json", "{\"engines\":[");
        ScopedEnv cfg("QUVA_LOCAL_CONFIG", bad.string());
        LoadedTargets got = loadTargets();
        ASSERT_TRUE(got.error.has_value());
        EXPECT_EQ(got.error->text.rfind("engines.json: ", 0), 0u) << got.error->text;
    }
}

TEST(CutBytes, Table) {
    EXPECT_EQ(cutBytes("", 140), "");
    EXPECT_EQ(cutBytes("short", 140), "short");
    EXPECT_EQ(cutBytes(std::string(140, 'x'), 140), std::string(140, 'x'));
    EXPECT_EQ(cutBytes(std::string(300, 'y'), 140), std::string(140, 'y'));
    // A cut inside a two-byte character keeps the lead byte; the JSON writer
    // writes it as \ufffd.
    std::string s = std::string(139, 'a') + "\xC3\xA9tail";
    std::string cut = cutBytes(s, 140);
    EXPECT_EQ(cut, std::string(139, 'a') + "\xC3");
    json::Writer w;
    w.string(cut);
    EXPECT_EQ(w.str(), "\"" + std::string(139, 'a') + "\\ufffd\"");
}

TEST(WriteEngine, TenKeysNoSecrets) {
    Engine running;
    running.target.id = "e<1>";
    running.target.name = "A & B";
    running.target.kind = "custom";
    running.target.baseUrl = "http://127.0.0.1:9000/v1";
    running.target.port = 9000;
    running.running = true;
    running.models = std::vector<std::string>{"m1", "m2"};
    running.detail = "2 model(s) ready";
    running.launchable = true;
    running.target.launchLabel = "srv";
    running.target.command = "/secret/cmd";
    running.target.args = {"--key", "hidden"};
    running.target.workDir = "/secret/dir";
    running.target.apiKey = "sk-hidden";

    Engine stopped;
    stopped.target.id = "s";
    stopped.models = std::vector<std::string>{};
    Engine unset;
    unset.target.id = "u";

    json::Writer w;
    writeEngines(w, {running, stopped, unset});
    EXPECT_EQ(w.str(),
              R"([{"id":"e\u003c1\u003e","name":"A \u0026 B","kind":"custom",)"
              R"("base_url":"http://127.0.0.1:9000/v1","port":9000,"running":true,)"
              R"("models":["m1","m2"],"detail":"2 model(s) ready","launchable":true,"launch_label":"srv"},)"
              R"({"id":"s","name":"","kind":"","base_url":"","port":0,"running":false,"models":[],)"
              R"("detail":"","launchable":false,"launch_label":""},)"
              R"({"id":"u","name":"","kind":"","base_url":"","port":0,"running":false,"models":null,)"
              R"("detail":"","launchable":false,"launch_label":""}])");

    json::Writer empty;
    writeEngines(empty, {});
    EXPECT_EQ(empty.str(), "[]");
}

}  // namespace
}  // namespace quva::harness
