// Native stand-ins for the Windows services of the installer and the
// uninstaller, so that their whole logic runs against ordinary folders.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "install/commands.hpp"
#include "install/layout.hpp"
#include "install/system.hpp"
#include "platform/unique_dir_posix.hpp"
#include "platform/unique_owner.hpp"

namespace quva::install {

namespace {

using platform::UniqueDir;
using platform::UniqueFd;

// Builds "op path: system text" with the Windows-shaped path the caller passed, not the native
// one, so messages read the same on both platforms.
Error pathError(std::string_view op, const std::string& path, int err) {
    return makeError(std::string(op) + " " + path + ": " + platform::systemErrorText(err));
}

// Loops until all n bytes are written, since write may take fewer; on failure errno is left in err
// and false is returned.
bool writeAll(int fd, const unsigned char* p, std::size_t n, int& err) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// shown is the Windows-shaped path for messages and path the native one; they go down together,
// e.g. entry "f" of "d" recurses on shown "d\f" and path "d/f".
Status removeNative(const std::string& shown, const std::string& path) {
    struct stat st {};
    // lstat, not stat, so a link is examined as itself; a path already gone counts as removed.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return pathError("lstat", shown, errno);
    }
    // A symbolic link is unlinked itself; its target is never entered.
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return pathError("remove", shown, errno);
        return {};
    }
    // Holds the first failure only; later ones are dropped while removal goes on with the
    // remaining entries.
    Status first;
    if (UniqueDir dir(::opendir(path.c_str())); dir.valid()) {
        // Names are gathered first and deleted only after the listing ends, so readdir never reads
        // a folder that is changing under it.
        std::vector<std::string> names;
        while (dirent* e = ::readdir(dir.get())) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        // Closed before going down, so that a deep tree does not hold a
        // descriptor for every level.
        dir.reset();
        for (const std::string& name : names) {
            Status st2 = removeNative(shown + "\\" + name, path + "/" + name);
            if (!st2 && first) first = st2;
        }
    } else {
        // A folder that cannot be opened is still tried with rmdir below.
        first = pathError("open", shown, errno);
    }
    // rmdir fails on a folder that kept an entry; that failure is reported only when nothing
    // failed earlier.
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT && first) first = pathError("remove", shown, errno);
    return first;
}

}  // namespace

std::string nativePath(std::string_view path) {
    std::string out(path);
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

// A backslash counts too, because callers pass Windows-shaped paths before nativePath converts
// them.
bool isAbsolutePath(std::string_view path) { return !path.empty() && (path[0] == '\\' || path[0] == '/'); }

Status makePrivateDir(const std::string& path) {
    // mkdir fails with EEXIST on anything of that name, a symbolic link too.
    if (::mkdir(nativePath(path).c_str(), 0700) != 0) return pathError("mkdir", path, errno);
    return {};
}

// Works by recursion: a missing path first makes its parent, stopping when parentPath gives back
// the same path, "." or nothing; an existing non-folder fails with ENOTDIR.
Status makeDirs(const std::string& path) {
    const std::string p = nativePath(path);
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return pathError("mkdir", path, ENOTDIR);
    }
    const std::string parent = parentPath(path);
    if (parent != path && parent != "." && !parent.empty()) {
        Status up = makeDirs(parent);
        if (!up) return up;
    }
    if (::mkdir(p.c_str(), 0755) != 0) {
        const int err = errno;
        // Someone else may have made it in between.
        if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return pathError("mkdir", path, err);
    }
    return {};
}

// mode applies only when the file is created; an existing file keeps its mode while its bytes are
// replaced.
Status writeFile(const std::string& path, std::span<const unsigned char> bytes, unsigned mode) {
    UniqueFd fd(::open(nativePath(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (fd.get() < 0) return pathError("open", path, errno);
    int err = 0;
    if (!writeAll(fd.get(), bytes.data(), bytes.size(), err)) return pathError("write", path, err);
    // release hands the descriptor over so that a failing close is reported instead of being
    // dropped by the owner.
    if (::close(fd.release()) != 0) return pathError("close", path, errno);
    return {};
}

Status removeFile(const std::string& path) {
    // Unlike removeTree, a missing file is a failure here.
    if (::unlink(nativePath(path).c_str()) != 0) return pathError("remove", path, errno);
    return {};
}

Status removeTree(const std::string& path) { return removeNative(path, nativePath(path)); }

Status copySelf(const std::string& dest) {
    Result<std::string> self = platform::executablePath();
    if (!self) return self.error();
    UniqueFd in(::open(self->c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return pathError("open", *self, errno);
    // O_EXCL: a file already there (or a link planted in its place) is not
    // ours to write over and run.
    UniqueFd out(::open(nativePath(dest).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755));
    if (out.get() < 0) return pathError("open", dest, errno);
    // Copies in 64 KiB pieces until read gives end of file.
    unsigned char buf[64 * 1024];
    for (;;) {
        const ssize_t r = ::read(in.get(), buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR) continue;
            return pathError("read", *self, errno);
        }
        if (r == 0) break;
        int err = 0;
        if (!writeAll(out.get(), buf, static_cast<std::size_t>(r), err)) return pathError("write", dest, err);
    }
    return {};
}

void killImage(std::string_view imageName) {
    // Stands in for "taskkill /F /IM": SIGKILL to every process whose
    // executable has that file name.
    UniqueDir proc(::opendir("/proc"));
    if (!proc.valid()) return;
    // The own process is skipped, so a run sharing the image name does not end itself.
    const pid_t self = ::getpid();
    while (dirent* e = ::readdir(proc.get())) {
        char* end = nullptr;
        // Only all-digit entries name processes; "self" and other entries of /proc fail the end
        // check.
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == self) continue;
        char target[4096];
        const std::string link = std::string("/proc/") + e->d_name + "/exe";
        // One byte is held back; readlink adds no terminator, so the length n builds the string.
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        std::string exe(target, static_cast<std::size_t>(n));
        constexpr std::string_view kDeleted = " (deleted)";
        // An executable deleted while running shows this suffix; cutting it off lets such a
        // process still match.
        if (exe.size() > kDeleted.size() && exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
        const std::size_t slash = exe.rfind('/');
        // Compares only the last path element with the image name.
        if (exe.substr(slash == std::string::npos ? 0 : slash + 1) == imageName)
            ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
}

Status startDelayedDelete(const std::string& tempDir, const std::string& folder) {
    Result<std::string> sh = platform::lookPath("sh");
    if (!sh) return sh.error();
    platform::SpawnOptions opts;
    opts.program = *sh;
    opts.args = {"-c", shDeleteScript(folder)};
    opts.workDir = nativePath(tempDir);
    Result<platform::Process> p = platform::spawn(opts);
    if (!p) return p.error();
    // The child is not waited for here; reaping goes on in the background.
    p->reapInBackground();
    return {};
}

}  // namespace quva::install
