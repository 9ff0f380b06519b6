/*
 * Runs the Linux code against the real kernel: children that have to be killed, the process list,
 * autostart files, routes and a timer descriptor. State that would touch the user's session is
 * moved aside first, with the environment pointed at a temporary folder and routes changed only in
 * a network namespace of a child process. Forked children leave through exec or _exit, so they
 * never run on into the parent's tests. Where the machine does not allow a set-up, the test skips
 * instead of failing. The wake tests replace the clock readings but keep the real timer, so they
 * need no sleep and no change of the system's time.
 */
#include "platform/common/os_error.h"
#include "platform/core_guard.h"
#include "platform/linux/parent_death.h"
#include "platform/process_list.h"
#include "platform/resume_watch.h"
#include "platform/route_watch.h"
#include "platform/session_start.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits.h>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvel::platform {
namespace {

// The child turns into a sleep of 30 s, which also limits how long one left over by a failed test
// can live. _exit is reached only if exec failed; returning there would let the child carry on
// with the tests.
pid_t startSleeper() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/sleep", "sleep", "30", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// The signal that ended a child, 0 when it is still running after the timeout.
int waitForSignal(pid_t pid, int timeoutMs = 5000) {
    // Looks every 10 ms without blocking. The look that finds the child ended also reaps it, so a
    // second call for the same pid cannot find it again. A child that ended by itself gives -1,
    // which matches neither a signal nor the 0 for one still running.
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
        }
        ::usleep(10000);
    }
    return 0;
}

TEST(CoreGuard, KillsGuardedChildrenWhenClosed) {
    CoreGuard guard;
    // A new guard holds nothing; the first guardProcess() opens it.
    EXPECT_FALSE(guard.isOpen());
    const pid_t first = startSleeper();
    const pid_t second = startSleeper();
    guard.guardProcess(static_cast<std::uint32_t>(first));
    guard.guardProcess(static_cast<std::uint32_t>(second));
    EXPECT_TRUE(guard.isOpen());
    EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), 0) << "guarding must not end the process";

    guard.close();
    EXPECT_EQ(waitForSignal(first), SIGKILL);
    EXPECT_EQ(waitForSignal(second), SIGKILL);
}

// No close() here: leaving the inner scope has to have the same effect on the child.
TEST(CoreGuard, DestructionKillsToo) {
    const pid_t child = startSleeper();
    {
        CoreGuard guard;
        guard.guardProcess(static_cast<std::uint32_t>(child));
    }
    EXPECT_EQ(waitForSignal(child), SIGKILL);
}

TEST(CoreGuard, EndedProcessFailsWithTheSystemCodeAndKeepsTheGuard) {
    CoreGuard guard;
    // Killed and reaped, so the pid no longer names even a zombie and the system answers ESRCH.
    const pid_t gone = startSleeper();
    ::kill(gone, SIGKILL);
    ::waitpid(gone, nullptr, 0);
    try {
        guard.guardProcess(static_cast<std::uint32_t>(gone));
        FAIL() << "guarding an ended process succeeded";
    } catch (const OsError &error) {
        EXPECT_EQ(error.code(), ESRCH);
    }
    EXPECT_TRUE(guard.isOpen());

    // The failed attempt must not spoil the guard: a process added after it is still killed on
    // close().
    const pid_t next = startSleeper();
    guard.guardProcess(static_cast<std::uint32_t>(next));
    guard.close();
    EXPECT_EQ(waitForSignal(next), SIGKILL);
}

TEST(ParentDeath, ChildDiesWithItsParent) {
    // This process adopts orphans, so it sees how the grandchild ended.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // Brings the grandchild's pid here, since fork() tells it only to the process in between.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t parent = ::fork();
    if (parent == 0) {
        // Read before the second fork, so the grandchild knows which parent to expect even if that
        // one were gone by the time it runs.
        const pid_t self = ::getpid();
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            // Has to happen in the grandchild itself and before exec, after which sleep runs in
            // place of this code.
            armParentDeathSignal(self);
            ::execl("/bin/sleep", "sleep", "30", static_cast<char *>(nullptr));
            ::_exit(127);
        }
        if (::write(pipeFds[1], &grandchild, sizeof grandchild) != sizeof grandchild) {
            ::_exit(1);
        }
        ::pause();
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    pid_t grandchild = 0;
    // Blocks until the process in between has written the pid. The pause that follows gives the
    // grandchild time to arm the signal and reach exec before its parent is killed.
    ASSERT_EQ(::read(pipeFds[0], &grandchild, sizeof grandchild),
              static_cast<ssize_t>(sizeof grandchild));
    ::close(pipeFds[0]);
    ::usleep(100000);
    ::kill(parent, SIGKILL);
    EXPECT_EQ(waitForSignal(parent), SIGKILL);
    // waitpid works here only because the orphan was handed to this process; otherwise the helper
    // would never match the pid and would return 0 after its timeout.
    EXPECT_EQ(waitForSignal(grandchild), SIGKILL);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(ProcessList, ContainsThisProcessAndAChildWithFullPaths) {
    const pid_t child = startSleeper();
    ::usleep(50000); // let the child reach exec
    const std::vector<ProcessEntry> entries = listProcesses();

    char self[PATH_MAX];
    // readlink does not terminate the text, so the string below is built from the returned length.
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    const std::string selfPath(self, static_cast<std::size_t>(length));
    const auto mine = std::find_if(entries.begin(), entries.end(),
                                   [](const ProcessEntry &e) { return e.pid == ::getpid(); });
    ASSERT_NE(mine, entries.end());
    EXPECT_EQ(mine->path, selfPath);
    // The name has 19 characters, more than the 15 that the kernel keeps as a process's short
    // name, so it cannot have come from there uncut.
    EXPECT_EQ(mine->name, "test_platform_linux");

    const auto sleeper = std::find_if(entries.begin(), entries.end(),
                                      [&](const ProcessEntry &e) { return e.pid == child; });
    ASSERT_NE(sleeper, entries.end());
    EXPECT_EQ(sleeper->name, "sleep");
    EXPECT_EQ(sleeper->path.front(), '/');
    // Only the last part is compared, because /bin may be a link and the real path then lies
    // elsewhere.
    EXPECT_EQ(sleeper->path.substr(sleeper->path.rfind('/') + 1), "sleep");

    // Kernel threads have no executable and are left out.
    EXPECT_TRUE(std::none_of(entries.begin(), entries.end(),
                             [](const ProcessEntry &e) { return e.path.empty(); }));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST(ProcessList, ProgramRemovedWhileRunningKeepsItsPathAndName) {
    char folder[] = "/tmp/orvel-plist-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string program = std::string(folder) + "/orvel-sleeper";
    std::filesystem::copy_file("/bin/sleep", program);
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl(program.c_str(), "orvel-sleeper", "30", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    const std::string link = "/proc/" + std::to_string(child) + "/exe";
    // The error_code overload gives an empty path for a link that cannot be read, where the other
    // one would throw.
    const auto target = [&link] {
        std::error_code error;
        return std::filesystem::read_symlink(link, error).string();
    };
    // Until exec is through, the link still names this test program, which the child inherited by
    // fork. The loop allows 500 x 10 ms, about 5 s.
    for (int i = 0; i < 500 && target() != program; ++i) {
        ::usleep(10000);
    }
    // Covers, for example, a /tmp mounted without permission to run programs: exec fails and the
    // link never names the copy.
    if (target() != program) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        std::filesystem::remove_all(folder);
        GTEST_SKIP() << "programs cannot be run from " << folder << " here";
    }
    // As a package upgrade leaves a running program.
    ASSERT_EQ(::unlink(program.c_str()), 0);
    ::rmdir(folder);
    // The kernel adds " (deleted)" to the target of such a link, and the list is expected to show
    // the path without it.
    ASSERT_NE(target(), program) << "the kernel marks it";

    const std::vector<ProcessEntry> entries = listProcesses();
    const auto sleeper = std::find_if(entries.begin(), entries.end(),
                                      [&](const ProcessEntry &e) { return e.pid == child; });
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Checked only after the child has been killed and reaped, so a failure here does not leave it
    // running.
    ASSERT_NE(sleeper, entries.end());
    EXPECT_EQ(sleeper->path, program);
    EXPECT_EQ(sleeper->name, "orvel-sleeper");
}

// ---- Session start ---------------------------------------------------------------------------

class SessionStartFiles : public ::testing::Test {
protected:
    // Sends the autostart folder to a new temporary root, so no test writes to the real one. HOME
    // is saved as well because one test changes it. The config folder is not created here;
    // registering has to do that.
    void SetUp() override {
        char pattern[] = "/tmp/orvel-autostart-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_root = pattern;
        saveEnv("XDG_CONFIG_HOME", m_savedXdg);
        saveEnv("HOME", m_savedHome);
        ::setenv("XDG_CONFIG_HOME", (m_root + "/config").c_str(), 1);
    }
    void TearDown() override {
        restoreEnv("XDG_CONFIG_HOME", m_savedXdg);
        restoreEnv("HOME", m_savedHome);
        std::filesystem::remove_all(m_root);
    }
    // The value is copied because a later setenv may invalidate the pointer from getenv. An unset
    // variable is kept apart from an empty one, so that restoreEnv can unset it again instead of
    // leaving it empty.
    static void saveEnv(const char *name, std::optional<std::string> &into) {
        const char *value = std::getenv(name);
        into = value ? std::optional<std::string>(value) : std::nullopt;
    }
    static void restoreEnv(const char *name, const std::optional<std::string> &value) {
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    // A file that cannot be opened reads as empty text, so a missing entry shows up as a failed
    // search in the caller.
    static std::string read(const std::string &path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string m_root;
    std::optional<std::string> m_savedXdg;
    std::optional<std::string> m_savedHome;
};

TEST_F(SessionStartFiles, EntryIsWrittenReplacedAndRemoved) {
    const std::string entry = m_root + "/config/autostart/orvel-vpn.desktop";
    const std::string program = "/opt/Orvel VPN/OrvelVPN";
    EXPECT_EQ(sessionStartState(program), SessionStartState::absent);
    // The folders are made as needed.
    registerSessionStart(program);
    EXPECT_EQ(sessionStartState(program), SessionStartState::current);
    EXPECT_NE(read(entry).find("Exec=\"/opt/Orvel VPN/OrvelVPN\"\n"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(entry + ".tmp"));
    // Another copy of the program sees the entry as someone else's until it writes its own.
    EXPECT_EQ(sessionStartState("/usr/bin/OrvelVPN"), SessionStartState::other);
    registerSessionStart("/usr/bin/OrvelVPN");
    // The copies share one entry file, so registering the second takes the place of the first and
    // their states swap.
    EXPECT_EQ(sessionStartState("/usr/bin/OrvelVPN"), SessionStartState::current);
    EXPECT_EQ(sessionStartState(program), SessionStartState::other);

    unregisterSessionStart();
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_EQ(sessionStartState(program), SessionStartState::absent);
    unregisterSessionStart(); // already gone: fine
}

// HOME is pointed into the temporary root before anything is registered, so the fallback does not
// reach the user's own folder. TearDown puts both variables back.
TEST_F(SessionStartFiles, WithoutXdgConfigHomeTheHomeConfigFolderIsUsed) {
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", m_root.c_str(), 1);
    registerSessionStart("/usr/bin/OrvelVPN");
    EXPECT_TRUE(std::filesystem::exists(m_root + "/.config/autostart/orvel-vpn.desktop"));
    unregisterSessionStart();
    EXPECT_FALSE(std::filesystem::exists(m_root + "/.config/autostart/orvel-vpn.desktop"));
}

TEST_F(SessionStartFiles, AFolderThatCannotBeMadeFailsWithTheSystemCode) {
    // A file where the autostart folder belongs.
    std::filesystem::create_directories(m_root + "/config");
    // The temporary stream is destroyed at the end of this statement, so the file is written and
    // closed before the registration runs into it.
    std::ofstream(m_root + "/config/autostart") << "not a folder";
    try {
        registerSessionStart("/usr/bin/OrvelVPN");
        FAIL() << "registering must fail";
    } catch (const OsError &error) {
        EXPECT_EQ(error.code(), ENOTDIR);
    }
    // Asking for the state does not fail on the same obstacle: no entry can exist below a plain
    // file, so the answer is absent.
    EXPECT_EQ(sessionStartState("/usr/bin/OrvelVPN"), SessionStartState::absent);
}

// ---- Route changes ---------------------------------------------------------------------------

// Runs `body` in a child with a network namespace of its own; its exit code, or 77 when a
// namespace cannot be had here.
int inOwnNetworkNamespace(const std::function<int()> &body) {
    // unshare changes only the process that calls it, so the work is done in a child: the test
    // program keeps its network, and the namespace goes when the child ends. gtest failures
    // recorded in the child would not reach the parent, so the body has to report through its exit
    // code.
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::unshare(CLONE_NEWNET) != 0) {
            ::_exit(77);
        }
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // 100 means that the child was ended by a signal, a value apart from 77 and from the step
    // numbers used below.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

int run(const char *command) {
    return std::system(command) == 0 ? 0 : 1;
}

// How many times the watch reported a change after `command`, reading for up to `waitMs`.
int changesAfter(RouteWatch &watch, int &count, const char *command, int waitMs = 500) {
    // A command that fails gives -1, which equals neither of the counts the steps expect, so that
    // step fails instead of passing as "no change".
    const int before = count;
    if (run(command) != 0) {
        return -1;
    }
    pollfd fd{watch.descriptor(), POLLIN, 0};
    // The wait starts anew after each reading, so the loop ends once nothing has arrived for
    // waitMs and not waitMs after the command.
    while (::poll(&fd, 1, waitMs) > 0) {
        watch.readPending();
    }
    return count - before;
}

TEST(RouteWatch, DefaultRoutesOfTheMainTableCountOthersDoNot) {
    const int result = inOwnNetworkNamespace([] {
        if (run("ip link set lo up && ip address add 10.77.0.2/24 dev lo && "
                "ip tuntap add dev OrvelVPN mode tun && ip link set OrvelVPN up") != 0) {
            return 77;
        }
        int count = 0;
        // Created inside the new namespace and after the set-up, so neither the machine's own
        // routes nor the set-up can add to the count.
        RouteWatch watch([&count] { ++count; });
        if (watch.descriptor() < 0) {
            return 10;
        }
        if (changesAfter(watch, count, "ip route add default via 10.77.0.1 dev lo") != 1) {
            return 11;
        }
        if (changesAfter(watch, count, "ip route add 10.88.0.0/16 via 10.77.0.1") != 0) {
            return 12;
        }
        // The tunnel's way: its own table, or its own adapter.
        if (changesAfter(watch, count, "ip route add default dev lo table 2022") != 0) {
            return 13;
        }
        // The metric lets this default route stand beside the one already in the main table, so
        // the adapter is what keeps it from counting.
        if (changesAfter(watch, count, "ip route add default dev OrvelVPN metric 5") != 0) {
            return 14;
        }
        // Losing a default route counts just as gaining one does.
        if (changesAfter(watch, count, "ip route del default via 10.77.0.1 dev lo") != 1) {
            return 15;
        }
        // IPv6 default routes count too.
        if (changesAfter(watch, count, "ip -6 route add default dev lo metric 9") != 1) {
            return 16;
        }
        return 0;
    });
    if (result == 77) {
        GTEST_SKIP() << "no network namespace of our own here";
    }
    EXPECT_EQ(result, 0) << "the step that failed (10 + its number)";
}

// ---- Wakes from sleep ---------------------------------------------------------------------------

using namespace std::chrono_literals;

// The kernel's account of a timerfd: its clock and the flags it was last armed with.
struct TimerInfo {
    // -1 is no clock of the timer, so a missing line in the file fails the comparison instead of
    // looking like clock 0, which is CLOCK_REALTIME.
    int clock = -1;
    unsigned flags = 0;
};

TimerInfo timerInfo(int fd) {
    std::ifstream in("/proc/self/fdinfo/" + std::to_string(fd));
    TimerInfo info;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("clockid:", 0) == 0) {
            info.clock = std::stoi(line.substr(8));
        } else if (line.rfind("settime flags:", 0) == 0) {
            // The kernel prints these flags in octal, hence base 8. 14 is the length of "settime
            // flags:", as 8 is of "clockid:" above; the number conversion skips the blanks after
            // it.
            info.flags = static_cast<unsigned>(std::stoul(line.substr(14), nullptr, 8));
        }
    }
    return info;
}

// A wait of 0 ms only looks. POLLIN is tested because poll also returns 1 for a descriptor that
// merely has an error.
bool readable(int fd, int waitMs) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, waitMs) == 1 && (p.revents & POLLIN);
}

// Makes the watch's descriptor readable as a clock jump would, without touching the clock: the
// timer is armed to fire at once, which the watch takes as a notice like a cancellation.
void fireSoon(int fd) {
    itimerspec soon{};
    soon.it_value.tv_nsec = 1000000;
    // With flags 0 the 1 ms counts from now, and the flags the watch had set are gone. If
    // expectArmedForClockJumps() finds them afterwards, the watch itself must have armed the timer
    // again.
    ASSERT_EQ(::timerfd_settime(fd, 0, &soon, nullptr), 0) << std::strerror(errno);
    ASSERT_TRUE(readable(fd, 2000));
}

void expectArmedForClockJumps(int fd) {
    const TimerInfo info = timerInfo(fd);
    EXPECT_EQ(info.clock, CLOCK_REALTIME);
    // Both flags are needed: the kernel cancels a timer on a clock change only if it is absolute
    // and on the real-time clock.
    EXPECT_EQ(info.flags & (TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET),
              unsigned(TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET));
    itimerspec left{};
    // Reports the time left and not the absolute moment, even for an absolute timer, so it can be
    // compared with a span of 50 years.
    ASSERT_EQ(::timerfd_gettime(fd, &left), 0) << std::strerror(errno);
    // Armed, once, and not to fire in any machine's lifetime.
    EXPECT_GT(left.it_value.tv_sec, time_t(50) * 365 * 24 * 3600);
    EXPECT_EQ(left.it_interval.tv_sec, 0);
    EXPECT_EQ(left.it_interval.tv_nsec, 0);
    // Also shows that an earlier expiry was consumed; one left unread would keep the descriptor
    // readable.
    EXPECT_FALSE(readable(fd, 0));
}

TEST(ResumeWatch, TimerIsArmedToBeCancelledByClockJumps) {
    int calls = 0;
    ResumeWatch watch([&calls] { ++calls; });
    const int fd = watch.descriptor();
    ASSERT_GE(fd, 0);
    expectArmedForClockJumps(fd);
    // readPending() is called below with nothing waiting, and on a blocking descriptor such a read
    // would hang.
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    // Keeps the descriptor out of programs this process starts with exec.
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    // Nothing waiting: nothing reported.
    watch.readPending();
    EXPECT_EQ(calls, 0);
}

// How the clocks moved from the watch's start to a notice.
struct NoticeCase {
    const char *name;
    std::chrono::seconds wall;
    std::chrono::seconds monotonic;
    std::chrono::seconds boot;
    int resumes;
};
class ResumeNotice : public ::testing::TestWithParam<NoticeCase> {};

TEST_P(ResumeNotice, IsDecidedOnTheClocksAndTheTimerArmedAgain) {
    const NoticeCase &c = GetParam();
    const ResumeClocks start{1767225600s, 1000s, 1200s};
    ResumeClocks now = start;
    int calls = 0;
    // The clock source reads `now` by reference, so the test moves time by assigning to it. The
    // assignment must come after this line, because the watch takes its starting point while `now`
    // still equals start.
    ResumeWatch watch([&calls] { ++calls; }, 30s, [&now] { return now; });
    now = {start.wall + c.wall, start.monotonic + c.monotonic, start.boot + c.boot};
    fireSoon(watch.descriptor());
    watch.readPending();
    // In the put-forward row the wall clock moved 3605 s and the others 5 s, 3600 s ahead and far
    // beyond the gap of 30 s. In the nap row the difference is only 10 s.
    EXPECT_EQ(calls, c.resumes);
    expectArmedForClockJumps(watch.descriptor());
    // The next notice is measured from this one: the same clocks again are no wake.
    fireSoon(watch.descriptor());
    watch.readPending();
    // Had the watch kept its first reading as the starting point, the rows with a wake would now
    // stand at 2.
    EXPECT_EQ(calls, c.resumes);
}

// These names go to gtest unchanged, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Clocks, ResumeNotice,
    ::testing::Values(NoticeCase{"SleptAnHour", 3600s, 0s, 3600s, 1},
                      NoticeCase{"Napped10s", 10s, 0s, 10s, 0},
                      NoticeCase{"WallClockPutForwardAnHour", 3605s, 5s, 5s, 1},
                      NoticeCase{"WallClockPutBackAnHour", -3595s, 5s, 5s, 0}),
    [](const ::testing::TestParamInfo<NoticeCase> &info) { return std::string(info.param.name); });

TEST(ResumeWatch, StopsWithTheWatch) {
    int fd = -1;
    {
        ResumeWatch watch([] {});
        fd = watch.descriptor();
        ASSERT_GE(fd, 0);
    }
    // The number is checked right after the scope ends, with nothing opened in between: the kernel
    // gives out the lowest free descriptor, and a new one could take the same number and look like
    // the old.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

} // namespace
} // namespace orvel::platform
