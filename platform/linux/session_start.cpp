/*
 * Manages the autostart entry as a file: tells whether it is there and up to date, writes it and
 * removes it. The three operations derive the same path from the environment through folder(), and
 * desktopEntryText() supplies the expected content, so the state is found by comparing text, not
 * by parsing. Nothing is cached between calls. Failures surface as OsError, while a missing entry
 * is an ordinary result.
 */
#include "platform/session_start.h"

#include "platform/common/os_error.h"
#include "platform/common/session_start_entry.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvel::platform {

namespace {

std::string folder() {
    const std::string path = autostartFolder(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
    if (path.empty()) {
        throw OsError(ENOENT, "no configuration folder for autostart");
    }
    return path;
}

std::string entryPath() {
    return folder() + "/" + kAutostartFileName;
}

// Creates `path` and its missing parents (0700, as the desktop makes ~/.config).
void makeFolders(const std::string &path) {
    // Stops at each slash and at the end: "/home/u/.config" makes "/home", "/home/u" and
    // "/home/u/.config". Starting at 1 steps over the root slash, and EEXIST lets folders that are
    // already there pass.
    for (std::size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/') {
            continue;
        }
        const std::string part = path.substr(0, at);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            throw OsError(errno, "cannot create " + part);
        }
    }
    // mkdir() also reports EEXIST when a plain file has the name, so the final path is checked
    // here. stat() follows links, so a link to a folder is accepted.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        throw OsError(errno, "cannot read " + path);
    }
    if (!S_ISDIR(info.st_mode)) {
        throw OsError(ENOTDIR, path + " is not a folder");
    }
}

bool readAll(const std::string &path, std::string &out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // No folder (or a file in its place) holds no entry.
        if (errno == ENOENT || errno == ENOTDIR) {
            return false;
        }
        throw OsError(errno, "cannot open " + path);
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int code = errno;
            ::close(fd);
            throw OsError(code, "cannot read " + path);
        }
        if (n == 0) {
            break;
        }
        out.append(buffer, static_cast<std::size_t>(n));
        // The shift binds before the comparison, so the limit is 1 MiB. It is checked after each
        // append, so `out` can pass it by up to 4096 bytes, and the shortened text is still
        // returned as a successful read.
        if (out.size() > 1 << 20) {
            break; // not ours; no need to read further
        }
    }
    ::close(fd);
    return true;
}

} // namespace

SessionStartState sessionStartState(const std::string &programPath) {
    std::string text;
    if (!readAll(entryPath(), text)) {
        return SessionStartState::absent;
    }
    // The whole text is compared, so an entry that differs by a single byte is `other`, even if it
    // still starts this program.
    return text == desktopEntryText(programPath) ? SessionStartState::current
                                                 : SessionStartState::other;
}

void registerSessionStart(const std::string &programPath) {
    const std::string dir = folder();
    makeFolders(dir);
    const std::string target = dir + "/" + kAutostartFileName;
    const std::string temporary = target + ".tmp";
    const std::string text = desktopEntryText(programPath);
    // Written beside it and renamed, so the desktop never reads half an entry.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw OsError(errno, "cannot create " + temporary);
    }
    std::size_t written = 0;
    // write() may take fewer bytes than it was given, so each round goes on from the offset
    // reached so far.
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int code = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            throw OsError(code, "cannot write " + temporary);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int code = errno;
        ::unlink(temporary.c_str());
        throw OsError(code, "cannot write " + temporary);
    }
    // Both names are in one folder, so the rename replaces an old entry in a single step. It comes
    // after fsync() so that a crash does not leave the final name on a file whose data was never
    // stored.
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const int code = errno;
        ::unlink(temporary.c_str());
        throw OsError(code, "cannot replace " + target);
    }
}

void unregisterSessionStart() {
    const std::string path = entryPath();
    // ENOENT covers a missing folder as well as a missing entry.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        throw OsError(errno, "cannot remove " + path);
    }
}

} // namespace orvel::platform
