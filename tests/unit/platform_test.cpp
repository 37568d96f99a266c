// The native platform layer against real files and real processes in a
// private temporary folder.
#include "scoped_env.hpp"
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.hpp"

namespace fs = std::filesystem;
namespace plat = quva::platform;

namespace {

// Sets (or unsets) a variable for one test and puts the old value back.
using quva::testing::ScopedEnv;

// Changes the process's working directory for its lifetime and restores the previous one on
// destruction.
class ScopedCwd {
public:
    explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~ScopedCwd() { fs::current_path(old_); }

private:
    fs::path old_;
};

// The temporary ofstream is flushed and closed at the end of its statement, so the mode is applied
// to the fully written file.
void writeFile(const fs::path& p, const std::string& content, fs::perms perms) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    fs::permissions(p, perms);
}

// kExec gives the owner and group execute rights. kNoExec has no execute bit at all, and lookPath
// and spawn must treat it as not runnable.
const fs::perms kExec = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
const fs::perms kNoExec = fs::perms::owner_read | fs::perms::owner_write;

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Polls every 20 ms for up to 30 seconds and then checks once more, so a condition that turns true
// at the deadline still counts.
bool waitFor(const std::function<bool()>& cond) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

// Records what the child saw: folder, arguments, some variables, where its
// standard streams lead and whether it leads a session of its own.
const char* const kProbeScript = R"SH(#!/bin/sh
fd0=$(readlink /proc/$$/fd/0)
fd1=$(readlink /proc/$$/fd/1)
fd2=$(readlink /proc/$$/fd/2)
sid=$(cut -d' ' -f6 /proc/$$/stat)
{
  echo "cwd=$(pwd -P)"
  echo "argc=$#"
  for a in "$@"; do printf 'arg=[%s]\n' "$a"; done
  echo "A=${A-unset}"
  echo "EMPTY=${EMPTY-unset}"
  echo "HOME=${HOME-unset}"
  echo "INHERIT=${QUVA_PT_INHERIT-unset}"
  echo "streams=$fd0 $fd1 $fd2"
  if [ "$sid" = "$$" ]; then echo "own_session=yes"; else echo "own_session=no"; fi
} > "$OUT"
exit 7
)SH";

// Each test gets a fresh folder under the platform temp dir that holds bin/probe.sh. The probe
// writes its report to $OUT, which tests point at out.txt in that folder.
class PlatformTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place, so tmpl holds the created path
        // afterwards.
        std::string tmpl = (fs::path(plat::tempDir()) / "quva-platform-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        // The canonical form resolves symlinks in the temp path, so it matches the probe's "pwd
        // -P" output.
        dir_ = fs::canonical(tmpl);
        probe_ = dir_ / "bin" / "probe.sh";
        writeFile(probe_, kProbeScript, kExec);
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a cleanup failure from throwing out of TearDown.
        fs::remove_all(dir_, ec);
    }

    // Runs the probe script and gives the lines it wrote.
    std::vector<std::string> runProbe(plat::SpawnOptions opts) {
        // The program is always set to the probe, replacing whatever the caller set.
        opts.program = probe_.string();
        auto proc = plat::spawn(opts);
        EXPECT_TRUE(proc.ok()) << (proc.ok() ? "" : proc.errorText());
        if (!proc.ok()) return {};
        // The probe exits with 7, so a match shows that wait returns the child's real exit status.
        // Afterwards the handle must report itself invalid.
        EXPECT_EQ(proc->wait(), 7);
        EXPECT_FALSE(proc->valid());
        std::vector<std::string> lines;
        std::istringstream in(readFile(dir_ / "out.txt"));
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }

    static bool has(const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    fs::path dir_;
    fs::path probe_;
};

TEST_F(PlatformTest, LookPath) {
    // Folder a holds a non-executable tool and a directory named dirtool, and folder b holds an
    // executable tool. cwdtool and sub/subtool are reachable only relative to the current folder.
    writeFile(dir_ / "a" / "tool", "#!/bin/sh\n", kNoExec);
    fs::create_directories(dir_ / "a" / "dirtool");
    writeFile(dir_ / "b" / "tool", "#!/bin/sh\n", kExec);
    writeFile(dir_ / "cwdtool", "#!/bin/sh\n", kExec);
    writeFile(dir_ / "sub" / "subtool", "#!/bin/sh\n", kExec);
    ScopedCwd cwd(dir_);
    const std::string a = (dir_ / "a").string(), b = (dir_ / "b").string();

    struct Case {
        std::string path, name, want, wantError;
    };
    const std::string notFound = "executable file not found in $PATH";
    // PATH entries that are '.', empty or relative never find tools in the working folder. Names
    // containing a slash skip the search and report the exact failure.
    const std::vector<Case> cases = {
        {a + ":" + b, "tool", b + "/tool", ""},       // the non-executable one is passed over
        {b + "/:" + a, "tool", b + "/tool", ""},      // a trailing slash is not doubled
        {a, "tool", "", "exec: \"tool\": " + notFound},
        {a, "dirtool", "", "exec: \"dirtool\": " + notFound},
        {".:" + b, "cwdtool", "", "exec: \"cwdtool\": " + notFound},
        {":" + b, "cwdtool", "", "exec: \"cwdtool\": " + notFound},
        {"sub:" + b, "subtool", "", "exec: \"subtool\": " + notFound},
        {"", "sh", "", "exec: \"sh\": " + notFound},
        {b, "", "", "exec: \"\": " + notFound},
        // A name with a slash is taken as it is, never searched.
        {b, (dir_ / "b" / "tool").string(), (dir_ / "b" / "tool").string(), ""},
        {b, "./cwdtool", "./cwdtool", ""},
        {b, (dir_ / "a" / "tool").string(), "", "exec: \"" + a + "/tool\": permission denied"},
        {b, "a/dirtool", "", "exec: \"a/dirtool\": is a directory"},
        {b, "nope/tool", "", "exec: \"nope/tool\": no such file or directory"},
    };
    for (const auto& c : cases) {
        // PATH is replaced for each case and restored when the case ends.
        ScopedEnv path("PATH", c.path.c_str());
        auto r = plat::lookPath(c.name);
        if (c.wantError.empty()) {
            ASSERT_TRUE(r.ok()) << c.name << " in " << c.path << ": " << r.errorText();
            EXPECT_EQ(*r, c.want) << c.name << " in " << c.path;
        } else {
            ASSERT_FALSE(r.ok()) << c.name << " in " << c.path << " gave " << *r;
            EXPECT_EQ(r.errorText(), c.wantError) << c.name << " in " << c.path;
        }
    }
}

TEST_F(PlatformTest, SpawnPassesArgumentsFolderAndNullStreams) {
    // The probe reads $OUT from the inherited environment, because no explicit environment is
    // given here.
    ScopedEnv out("OUT", (dir_ / "out.txt").c_str());
    ScopedEnv inherit("QUVA_PT_INHERIT", "yes");
    fs::create_directories(dir_ / "work dir");
    plat::SpawnOptions opts;
    // Spaces, an empty string, a tab, a quote, a backslash, non-ASCII bytes and a leading dash
    // must all reach the child unchanged, as separate arguments.
    opts.args = {"plain", "two words", "", "tab\there", "quote\"d", "back\\slash", "naïve", "-x"};
    opts.workDir = (dir_ / "work dir").string();
    auto lines = runProbe(opts);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "cwd=" + (dir_ / "work dir").string());
    EXPECT_EQ(lines[1], "argc=8");
    std::vector<std::string> args(lines.begin() + 2, lines.begin() + 10);
    EXPECT_EQ(args, (std::vector<std::string>{"arg=[plain]", "arg=[two words]", "arg=[]", "arg=[tab\there]",
                                              "arg=[quote\"d]", "arg=[back\\slash]", "arg=[naïve]", "arg=[-x]"}));
    EXPECT_TRUE(has(lines, "INHERIT=yes"));
    // With no streams given, all three standard streams of the child lead to /dev/null.
    EXPECT_TRUE(has(lines, "streams=/dev/null /dev/null /dev/null"));
    // Without detached, the child stays in the parent's session.
    EXPECT_TRUE(has(lines, "own_session=no"));
}

TEST_F(PlatformTest, SpawnInheritsWorkingFolderWhenNoneGiven) {
    ScopedEnv out("OUT", (dir_ / "out.txt").c_str());
    fs::create_directories(dir_ / "here");
    ScopedCwd cwd(dir_ / "here");
    // Empty options give no arguments and no workDir, so the child starts in the folder set just
    // above.
    auto lines = runProbe({});
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "cwd=" + (dir_ / "here").string());
    EXPECT_EQ(lines[1], "argc=0");
}

TEST_F(PlatformTest, SpawnWithExplicitEnvironment) {
    ScopedEnv inherit("QUVA_PT_INHERIT", "yes");
    plat::SpawnOptions opts;
    // The later A wins; nothing of our own environment leaks in.
    opts.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "OUT=" + (dir_ / "out.txt").string(), "A=1",
                                        "EMPTY=", "A=2"};
    auto lines = runProbe(opts);
    EXPECT_TRUE(has(lines, "A=2"));
    EXPECT_TRUE(has(lines, "EMPTY="));
    // Only the listed entries reach the child, so QUVA_PT_INHERIT, set in this process, stays
    // unset there. "EMPTY=" gives a variable that is set but empty.
    EXPECT_TRUE(has(lines, "HOME=unset"));
    EXPECT_TRUE(has(lines, "INHERIT=unset"));
}

TEST_F(PlatformTest, DetachedChildLeadsItsOwnSession) {
    ScopedEnv out("OUT", (dir_ / "out.txt").c_str());
    plat::SpawnOptions opts;
    // detached starts the child in a new session, which the probe sees as a session ID equal to
    // its own PID.
    opts.detached = true;
    EXPECT_TRUE(has(runProbe(opts), "own_session=yes"));
}

TEST_F(PlatformTest, SpawnFailuresAreErrors) {
    writeFile(dir_ / "plain.txt", "x", kNoExec);
    const std::string missingDir = (dir_ / "nope").string();
    struct Case {
        std::string program, workDir, wantError;
    };
    // Folder errors are prefixed "chdir" and program errors "fork/exec", each followed by the
    // lowercased system message. An empty program name gets a message of its own.
    const std::vector<Case> cases = {
        {probe_.string(), missingDir, "chdir " + missingDir + ": no such file or directory"},
        {probe_.string(), (dir_ / "plain.txt").string(), "chdir " + (dir_ / "plain.txt").string() + ": not a directory"},
        {(dir_ / "missing").string(), "", "fork/exec " + (dir_ / "missing").string() + ": no such file or directory"},
        {(dir_ / "plain.txt").string(), "", "fork/exec " + (dir_ / "plain.txt").string() + ": permission denied"},
        {"", "", "spawn: empty program name"},
    };
    for (const auto& c : cases) {
        plat::SpawnOptions opts;
        opts.program = c.program;
        opts.workDir = c.workDir;
        auto r = plat::spawn(opts);
        ASSERT_FALSE(r.ok()) << c.program << " in " << c.workDir;
        EXPECT_EQ(r.errorText(), c.wantError);
    }
    plat::SpawnOptions nul;
    nul.program = probe_.string();
    // An argument holding a NUL byte cannot pass through a C argument vector, so spawn must refuse
    // it.
    nul.args = {std::string("a\0b", 3)};
    EXPECT_FALSE(plat::spawn(nul).ok());
}

TEST_F(PlatformTest, RelativeProgramIsResolvedBeforeTheFolderChange) {
    ScopedEnv out("OUT", (dir_ / "out.txt").c_str());
    fs::create_directories(dir_ / "elsewhere");
    ScopedCwd cwd(dir_);
    plat::SpawnOptions opts;
    // A relative path with a slash is resolved against the folder current at spawn time, not
    // against workDir, so the program still runs after the child changes folder.
    opts.program = "bin/probe.sh";
    opts.workDir = (dir_ / "elsewhere").string();
    auto proc = plat::spawn(opts);
    ASSERT_TRUE(proc.ok()) << proc.errorText();
    EXPECT_EQ(proc->wait(), 7);
}

TEST_F(PlatformTest, ReapInBackgroundLeavesNoZombie) {
    // The script writes its PID under a temporary name and then renames the file, so the pid file
    // appears only when it is complete.
    writeFile(dir_ / "pid.sh", "#!/bin/sh\necho $$ > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"\n", kExec);
    plat::SpawnOptions opts;
    opts.program = (dir_ / "pid.sh").string();
    opts.args = {(dir_ / "pid").string()};
    auto proc = plat::spawn(opts);
    ASSERT_TRUE(proc.ok()) << proc.errorText();
    // After the child is handed to background reaping, the handle reports itself invalid.
    proc->reapInBackground();
    EXPECT_FALSE(proc->valid());
    ASSERT_TRUE(waitFor([&] { return fs::exists(dir_ / "pid"); }));
    std::string pid = readFile(dir_ / "pid");
    // Strips the newline that echo appended.
    pid.erase(pid.find_last_not_of("\n") + 1);
    ASSERT_FALSE(pid.empty());
    // A child nobody waits for stays behind as a zombie; a reaped one goes.
    EXPECT_TRUE(waitFor([&] { return !fs::exists("/proc/" + pid); })) << "pid " << pid << " was not reaped";
}

TEST_F(PlatformTest, OpenUrlStartsTheOpenerWithTheUrl) {
    writeFile(dir_ / "opener" / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > \"$OUT\"\n",
              kExec);
    ScopedEnv out("OUT", (dir_ / "url.txt").c_str());
    // The URL holds '&', quotes and a space, so any splitting or reparsing on the way would change
    // what arrives.
    const std::string url = "http://127.0.0.1:8787/?token=ab&x=\"y z\"";
    {
        ScopedEnv path("PATH", (dir_ / "opener").c_str());
        ASSERT_TRUE(plat::openUrl(url).ok());
    }
    // PATH holds only the opener, so it writes with a shell builtin: the
    // file may be seen half written, hence the wait for the whole text.
    EXPECT_TRUE(waitFor([&] { return readFile(dir_ / "url.txt") == url; })) << readFile(dir_ / "url.txt");

    // With a PATH that holds no opener, openUrl fails with the lookPath error text.
    ScopedEnv path("PATH", (dir_ / "a").c_str());
    auto st = plat::openUrl(url);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.errorText(), "exec: \"xdg-open\": executable file not found in $PATH");
}

TEST(Platform, EnvironmentTellsEmptyFromUnset) {
    // A value containing '=' checks that only the first '=' separates the name from the value.
    ScopedEnv set("QUVA_PT_SET", "value=with=equals");
    ScopedEnv empty("QUVA_PT_EMPTY", "");
    ScopedEnv unset("QUVA_PT_UNSET", std::nullopt);
    EXPECT_EQ(plat::getEnv("QUVA_PT_SET"), std::optional<std::string>("value=with=equals"));
    EXPECT_EQ(plat::getEnv("QUVA_PT_EMPTY"), std::optional<std::string>(""));
    EXPECT_EQ(plat::getEnv("QUVA_PT_UNSET"), std::nullopt);
    // envOr gives an empty string for an unset variable.
    EXPECT_EQ(plat::envOr("QUVA_PT_UNSET"), "");
    EXPECT_EQ(plat::envOr("QUVA_PT_SET"), "value=with=equals");
    auto env = plat::environment();
    EXPECT_NE(std::find(env.begin(), env.end(), "QUVA_PT_SET=value=with=equals"), env.end());
    EXPECT_NE(std::find(env.begin(), env.end(), "QUVA_PT_EMPTY="), env.end());
}

TEST(Platform, TempDirFollowsTmpdir) {
    {
        ScopedEnv t("TMPDIR", "/var/tmp/x");
        EXPECT_EQ(plat::tempDir(), "/var/tmp/x");
    }
    // Both an unset and an empty TMPDIR fall back to /tmp.
    for (const std::optional<std::string>& v : {std::optional<std::string>(), std::optional<std::string>("")}) {
        ScopedEnv t("TMPDIR", v);
        EXPECT_EQ(plat::tempDir(), "/tmp");
    }
}

TEST(Platform, RandomBytesDifferBetweenCalls) {
    std::array<unsigned char, 32> a{}, b{};
    ASSERT_TRUE(plat::randomBytes(a).ok());
    ASSERT_TRUE(plat::randomBytes(b).ok());
    // Two 32-byte draws being equal or all zero has a chance of about 2^-256, so these checks do
    // not flake.
    EXPECT_NE(a, b);
    EXPECT_NE(a, decltype(a){});
    // Larger than one getrandom call may deliver at once.
    std::vector<unsigned char> big(33 << 20, 0);
    ASSERT_TRUE(plat::randomBytes(big).ok());
    // Only the last 4096 bytes are checked, because a fill that stopped early would leave the
    // initial zeros at the end.
    EXPECT_NE(std::count(big.end() - 4096, big.end(), 0), 4096);
}

TEST(Platform, ExecutablePathIsThisProgram) {
    auto p = plat::executablePath();
    ASSERT_TRUE(p.ok()) << p.errorText();
    EXPECT_TRUE(fs::path(*p).is_absolute());
    // equivalent compares the files themselves, so a path reached through a symlink still matches.
    EXPECT_TRUE(fs::equivalent(*p, "/proc/self/exe"));
}

TEST(Platform, JoinNativePathTable) {
    // Empty parts are skipped, so three slots hold every case.
    struct Case {
        std::array<std::string_view, 3> parts;
        std::string want;
    };
    // Empty parts add nothing, '.' and repeated slashes collapse, and '..' removes the previous
    // component but stops at the root. A leading '..' stays, and a trailing slash on the last part
    // is kept.
    const std::vector<Case> cases = {
        {{"/base", "QUVA", "engines.json"}, "/base/QUVA/engines.json"},
        {{"", "QUVA", "engines.json"}, "QUVA/engines.json"},
        {{"", "", ""}, ""},
        {{"a/./b//c", "../d", ""}, "a/b/d"},
        {{"/x", "..", ""}, "/"},
        {{"..", "a", ""}, "../a"},
        {{"a/", "", ""}, "a/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(plat::joinNativePath({c.parts[0], c.parts[1], c.parts[2]}), c.want);
    }
}

TEST(Platform, LowerFirstWordTable) {
    // The cases show that a first word made of a capital followed by lowercase letters is lowered.
    // Words like "I/O" and "EOF", and a lone capital, stay unchanged.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Permission denied", "permission denied"},
        {"No such file or directory", "no such file or directory"},
        {"I/O error", "I/O error"},
        {"EOF", "EOF"},
        {"A", "A"},
        {"", ""},
        {"already lower", "already lower"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(plat::lowerFirstWord(in), want) << in;
}

TEST(Platform, SystemErrorTextAndMessageBox) {
    // These match the lowered message forms used in the spawn and lookPath errors above.
    EXPECT_EQ(plat::systemErrorText(ENOENT), "no such file or directory");
    EXPECT_EQ(plat::systemErrorText(EACCES), "permission denied");
    testing::internal::CaptureStderr();
    // Here messageBox prints the title and text as one line on standard error and returns 0.
    EXPECT_EQ(plat::messageBox("QUVA Local", "Installed.", 64), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "QUVA Local: Installed.\n");
}

}  // namespace

// The thread is detached, so its result comes back through a promise instead of join. Capturing
// seen by reference works only because each iteration waits on the future before seen goes out of
// scope.
TEST(DetachedThread, RunsTheBodyOnAThreadWithTheAskedStack) {
    struct Case {
        std::size_t asked;
    };
    for (Case c : {Case{256 * 1024}, Case{1024 * 1024}}) {
        std::promise<std::pair<std::thread::id, std::size_t>> seen;
        auto got = seen.get_future();
        quva::Status st = plat::startDetachedThread(
            [&seen] {
                pthread_attr_t attr;
                std::size_t size = 0;
                // If the attributes cannot be read, size stays 0 and the lower-bound check below
                // fails.
                if (pthread_getattr_np(pthread_self(), &attr) == 0) {
                    pthread_attr_getstacksize(&attr, &size);
                    pthread_attr_destroy(&attr);
                }
                seen.set_value({std::this_thread::get_id(), size});
            },
            c.asked);
        ASSERT_TRUE(st.ok()) << st.errorText();
        ASSERT_EQ(got.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        auto [id, size] = got.get();
        EXPECT_NE(id, std::this_thread::get_id());
        // ThreadSanitizer raises small stacks to a minimum of its own (about
        // 900 KiB); what matters is that the asked size, not the system's
        // default of several MiB, decides.
        EXPECT_GE(size, c.asked);
        // The upper bound is the asked size or 1 MiB, whichever is larger, so a stack left at the
        // system default of several MiB fails.
        EXPECT_LE(size, std::max<std::size_t>(c.asked, 1024 * 1024));
    }
}
