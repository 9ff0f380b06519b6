#include "platform/process_list.h"

#include "platform/common/os_error.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <limits.h>
#include <string_view>
#include <unistd.h>

namespace orvel::platform {

namespace {
constexpr std::string_view kDeletedMark = " (deleted)";

bool parsePid(const char *name, std::int64_t &pid) {
    if (*name < '1' || *name > '9') {
        return false;
    }
    char *end = nullptr;
    const long long value = std::strtoll(name, &end, 10);
    if (*end != '\0') {
        return false;
    }
    pid = value;
    return true;
}
} // namespace

std::vector<ProcessEntry> listProcesses() {
    DIR *proc = ::opendir("/proc");
    if (!proc) {
        throw OsError(errno, "opendir /proc");
    }
    std::vector<ProcessEntry> entries;
    while (const dirent *item = ::readdir(proc)) {
        std::int64_t pid = 0;
        if (!parsePid(item->d_name, pid)) {
            continue;
        }
        const std::string link = std::string("/proc/") + item->d_name + "/exe";
        char target[PATH_MAX];
        // Kernel threads have no executable and other users' processes cannot be read.
        const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
        if (length <= 0 || length >= static_cast<ssize_t>(sizeof target)) {
            continue;
        }
        std::string path(target, static_cast<std::size_t>(length));
        // The kernel marks an executable removed or replaced while it runs (a package upgrade
        // does this to every running program it updates); the process still is that program.
        if (path.ends_with(kDeletedMark) && ::access(path.c_str(), F_OK) != 0) {
            path.resize(path.size() - kDeletedMark.size());
        }
        const std::size_t slash = path.rfind('/');
        std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        entries.push_back({std::move(name), std::move(path), pid});
    }
    ::closedir(proc);
    return entries;
}

} // namespace orvel::platform
