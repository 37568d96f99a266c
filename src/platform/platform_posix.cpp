// POSIX side of the platform layer: getrandom, the C environment, PATH
// search, posix_spawn and xdg-open.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unordered_set>

#include "platform/platform.hpp"

#include "common/strings.hpp"

extern char** environ;

namespace quva::platform {

namespace {

// Large short-lived buffers (request bodies and engine replies of up to
// 2 MiB) get pages of their own that go back to the system when freed. By
// default glibc raises this threshold after the first such buffer is freed;
// from then on they come from the arena of whichever connection thread used
// them, and with a thread per connection those arenas keep megabytes that a
// later request may never reuse, so the resident size creeps up.
// For the same reason the number of arenas is capped: glibc would make up to
// eight per core, each holding on to what its threads freed.
[[maybe_unused]] const bool kAllocatorTuned = [] {
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    ::mallopt(M_ARENA_MAX, 2);
    return true;
}();

Error execError(const std::string& name, const std::string& why) {
    return makeError("exec: \"" + name + "\": " + why);
}

// Splits "NAME=value" at the first '='.
std::string envName(const std::string& entry) {
    return entry.substr(0, entry.find('='));
}

// Later entries win over earlier ones of the same name, and each name is
// kept once, at the place of its last entry: a caller that appends
// "NAME=value" to a copied environment overrides the inherited value.
std::vector<std::string> dedupEnv(const std::vector<std::string>& env) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (auto it = env.rbegin(); it != env.rend(); ++it) {
        if (it->find('=') == std::string::npos) continue;
        if (seen.insert(envName(*it)).second) out.push_back(*it);
    }
    return {out.rbegin(), out.rend()};
}


// Owns posix_spawn's two attribute objects.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    bool actionsOk = false;
    bool attrOk = false;
    SpawnSetup() {
        actionsOk = posix_spawn_file_actions_init(&actions) == 0;
        attrOk = posix_spawnattr_init(&attr) == 0;
    }
    ~SpawnSetup() {
        if (actionsOk) posix_spawn_file_actions_destroy(&actions);
        if (attrOk) posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

int waitPid(int pid) {
    int status = 0;
    for (;;) {
        int r = ::waitpid(pid, &status, 0);
        if (r == pid) break;
        if (r < 0 && errno == EINTR) continue;
        return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;
}

}  // namespace

// The dynamic linker searches only the paths it is told about, never the
// program's folder or the working folder: nothing to narrow.
void hardenDllSearch() {}

Status randomBytes(std::span<unsigned char> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return makeError("random source: " + systemErrorText(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::optional<std::string> getEnv(const std::string& name) {
    if (hasNul(name)) return std::nullopt;
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

std::string envOr(const std::string& name) { return getEnv(name).value_or(""); }

std::vector<std::string> environment() {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
    return out;
}

namespace {

// Empty when `path` is a file that we may execute, else why not.
std::string executableProblem(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return systemErrorText(errno);
    if (S_ISDIR(st.st_mode)) return systemErrorText(EISDIR);
    if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return systemErrorText(EACCES);
    if (::access(path.c_str(), X_OK) != 0) return systemErrorText(errno);
    return {};
}

}  // namespace

Result<std::string> lookPath(const std::string& program) {
    if (program.empty() || hasNul(program)) return execError(program, "executable file not found in $PATH");
    if (program.find('/') != std::string::npos) {
        std::string why = executableProblem(program);
        if (!why.empty()) return execError(program, why);
        return program;
    }
    std::string path = envOr("PATH");
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        start = end + 1;
        // A relative entry ("", ".", "bin") would resolve against the
        // working folder, which must never supply a program implicitly.
        if (dir.empty() || dir[0] != '/') continue;
        std::string candidate = dir.back() == '/' ? dir + program : dir + "/" + program;
        if (executableProblem(candidate).empty()) return candidate;
    }
    return execError(program, "executable file not found in $PATH");
}

Status openUrl(const std::string& url) {
    // A leading dash would reach the opener as an option.
    if (url.empty() || url[0] == '-') return makeError("invalid URL: \"" + url + "\"");
    auto opener = lookPath("xdg-open");
    if (!opener) return opener.error();
    SpawnOptions opts;
    opts.program = *opener;
    opts.args = {url};
    // Its own session, so the browser it starts survives a Ctrl-C meant
    // for the harness.
    opts.detached = true;
    auto proc = spawn(opts);
    if (!proc) return proc.error();
    proc->reapInBackground();
    return {};
}

Process::Process(Process&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        pid_ = other.pid_;
        other.pid_ = -1;
    }
    return *this;
}

Process::~Process() = default;

bool Process::valid() const { return pid_ > 0; }

int Process::wait() {
    if (pid_ <= 0) return -1;
    int code = waitPid(pid_);
    pid_ = -1;
    return code;
}

void Process::reapInBackground() {
    if (pid_ <= 0) return;
    int pid = pid_;
    pid_ = -1;
    try {
        std::thread([pid] { waitPid(pid); }).detach();
    } catch (...) {
        // No thread to be had: the child stays a zombie until we exit,
        // which is better than blocking the caller on it.
    }
}

Result<Process> spawn(const SpawnOptions& opts) {
    QUVA_TRY_STATUS(checkSpawnOptions(opts));

    // The program is named relative to our working folder, as on Windows,
    // even when the child changes folder before exec.
    std::string program = opts.program;
    if (program[0] != '/' && program.find('/') != std::string::npos && !opts.workDir.empty()) {
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd)) program = std::string(cwd) + "/" + program;
    }

    // posix_spawn reports a failure of any step with one errno, so the
    // folder is checked here to tell "bad folder" from "bad program".
    if (!opts.workDir.empty()) {
        struct stat st {};
        int err = 0;
        if (::stat(opts.workDir.c_str(), &st) != 0) err = errno;
        else if (!S_ISDIR(st.st_mode)) err = ENOTDIR;
        else if (::access(opts.workDir.c_str(), X_OK) != 0) err = errno;
        if (err != 0) return makeError("chdir " + opts.workDir + ": " + systemErrorText(err));
    }

    SpawnSetup setup;
    if (!setup.actionsOk || !setup.attrOk) return makeError("spawn: cannot set up process attributes");
    int rc = 0;
    if (!opts.workDir.empty()) rc = posix_spawn_file_actions_addchdir_np(&setup.actions, opts.workDir.c_str());
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    if (rc != 0) return makeError("spawn: " + systemErrorText(rc));

    // Ignored signals (SIGPIPE in a network program) and our signal mask
    // would otherwise be inherited across exec.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (opts.detached) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    if ((rc = posix_spawnattr_setflags(&setup.attr, flags)) != 0) return makeError("spawn: " + systemErrorText(rc));

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(opts.program.c_str()));
    for (const auto& a : opts.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> envStore;
    std::vector<char*> envp;
    char** envArg = environ;
    if (opts.env) {
        envStore = dedupEnv(*opts.env);
        for (const auto& e : envStore) {
            if (hasNul(e)) return makeError("spawn: NUL character in an environment entry");
            envp.push_back(const_cast<char*>(e.c_str()));
        }
        envp.push_back(nullptr);
        envArg = envp.data();
    }

    pid_t pid = -1;
    rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envArg);
    if (rc != 0) return makeError("fork/exec " + opts.program + ": " + systemErrorText(rc));
    Process p;
    p.pid_ = pid;
    return p;
}

Result<std::string> executablePath() {
    std::string buf(256, '\0');
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return makeError("executable path: " + systemErrorText(errno));
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

std::string tempDir() {
    std::string dir = envOr("TMPDIR");
    return dir.empty() ? "/tmp" : dir;
}

int messageBox(const std::string& title, const std::string& text, unsigned /*flags*/) {
    std::string line = title + ": " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return 0;
}

std::string systemErrorText(int code) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    return lowerFirstWord(::strerror_r(code, buf, sizeof buf));
}

void sleepMs(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void releaseFreeMemory() { ::malloc_trim(0); }

}  // namespace quva::platform
