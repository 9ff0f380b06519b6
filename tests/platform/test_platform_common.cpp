/*
 * Checks the decisions that need no window, scheduler or network: tray texts, window placement,
 * whether a scheduled task is the expected one, autostart entries, which route changes count and
 * when a clock difference means a wake from sleep. Inputs are plain values, so the Windows rules
 * can be tested on other systems too; only the last test reads real clocks. Functions with many
 * cases get a parameterised suite, in which a new rule is a new row in the table. The elevation
 * tests also feed the definition that is built for registration into the check that later has to
 * accept it.
 */
#include "platform/common/elevation_task.h"
#include "platform/common/route_change.h"
#include "platform/common/session_start_entry.h"
#include "platform/common/tray_text.h"
#include "platform/common/window_geometry.h"
#include "platform/resume_watch.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <string>

namespace orvel::platform {
namespace {

// An empty status gives the bare name and not a pair of empty brackets.
TEST(TrayText, TooltipFromStatusText) {
    EXPECT_EQ(trayTooltip(u""), u"Orvel VPN");
    EXPECT_EQ(trayTooltip(kInitialTrayStatusText), u"Orvel VPN (Status \u2014 Disconnected)");
}

TEST(TrayText, LongTooltipIsCutTo127Units) {
    const std::u16string status(200, u'x');
    const std::u16string tooltip = trayTooltip(status);
    // The length is held against the constant and the content against the number 127, so changing
    // the constant alone makes this test fail.
    ASSERT_EQ(tooltip.size(), kTrayTooltipMaxLength);
    EXPECT_EQ(tooltip, (u"Orvel VPN (" + status).substr(0, 127));
    // The menu keeps the whole text.
    EXPECT_EQ(trayMenuStatus(status, false, false), status);
}

TEST(TrayText, CutNeverSplitsASurrogatePair) {
    // "Orvel VPN (" is 11 units; 115 more put a pair across the 127-unit limit.
    const std::u16string status = std::u16string(115, u'a') + u"\U0001F512tail";
    const std::u16string tooltip = trayTooltip(status);
    // The pair would fill units 127 and 128. It is dropped whole, which leaves the tooltip one
    // unit short of the limit.
    EXPECT_EQ(tooltip.size(), 126u);
    EXPECT_EQ(tooltip.back(), u'a');
    // Two letters and one pair are exactly 4 units: a pair that ends on the limit is kept.
    EXPECT_EQ(cutUtf16(u"ab\U0001F512", 4), u"ab\U0001F512");
}

struct MenuCase {
    bool connected;
    bool connecting;
    std::u16string expected;
};

class TrayMenuStatus : public ::testing::TestWithParam<MenuCase> {};

// The expected line applies to an empty status text only; any other text is returned as it is,
// whatever the flags. With both flags set, connected wins over connecting.
TEST_P(TrayMenuStatus, EmptyTextFallsBackToFlags) {
    const MenuCase &c = GetParam();
    EXPECT_EQ(trayMenuStatus(u"", c.connected, c.connecting), c.expected);
    EXPECT_EQ(trayMenuStatus(u"Custom", c.connected, c.connecting), u"Custom");
}

INSTANTIATE_TEST_SUITE_P(Flags, TrayMenuStatus,
                         ::testing::Values(MenuCase{true, false, u"Status \u2014 Connected"},
                                           MenuCase{true, true, u"Status \u2014 Connected"},
                                           MenuCase{false, true, u"Status \u2014 Connecting\u2026"},
                                           MenuCase{false, false, u"Status \u2014 Disconnected"}));

// Size times scale is clamped to the work area, and half of what is left over is added to its
// origin. First case: 380 x 1.5 = 570 and 660 x 1.5 = 990, so x = (2560 - 570) / 2 = 995 and y =
// (1400 - 990) / 2 = 205. In the third the half is truncated before the origin is added: 1541 / 2
// gives 770, and -1921 + 770 = -1151. Truncating the sum instead would give -1150.
TEST(WindowGeometry, ScalesClampsAndCentres) {
    // 144 DPI: 570 x 990 physical pixels, centred.
    EXPECT_EQ(fitWindowToWorkArea({0, 0, 2560, 1400}, 380, 660, 1.5),
              (WindowRect{995, 205, 570, 990}));
    // A work area 900 high: the height is clamped and the window starts at its top.
    EXPECT_EQ(fitWindowToWorkArea({100, 40, 1600, 900}, 380, 660, 1.5),
              (WindowRect{615, 40, 570, 900}));
    // A secondary monitor to the left: odd remainders truncate towards zero.
    EXPECT_EQ(fitWindowToWorkArea({-1921, 0, 1921, 1041}, 380, 660, 1.0),
              (WindowRect{-1151, 190, 380, 660}));
    // Truncation of a fractional scale.
    EXPECT_EQ(fitWindowToWorkArea({0, 0, 4000, 4000}, 380, 660, 1.25).width, 475);
}

const std::u16string kSid = u"S-1-5-21-1004336348-1177238915-682003330-1001";
const std::u16string kExe = u"C:\\Program Files\\Orvel VPN\\OrvelVPN.exe";

// The definition that passes. Rows of the table below change one aspect of a new copy, so a
// failing row points at the rule concerned.
ScheduledTaskDefinition matchingTask() {
    ScheduledTaskDefinition task;
    task.principalUserId = kSid;
    task.highestRunLevel = true;
    task.interactiveTokenLogon = true;
    // In order: whether the action runs an executable, its path, its arguments and its working
    // folder. nullopt means that no arguments are stored at all.
    task.actions.push_back({true, kExe, std::nullopt, u"C:\\Program Files\\Orvel VPN"});
    return task;
}

// Takes the place of the system's account lookup, needed because a task may name its user by
// account instead of by SID. One name leads to kSid, one to another user's SID, and the rest are
// unknown.
UserSidResolver resolver() {
    return [](std::u16string_view name) -> std::optional<std::u16string> {
        if (name == u"DESKTOP\\alice") {
            return kSid;
        }
        if (name == u"DESKTOP\\bob") {
            return std::u16string(u"S-1-5-21-1-2-3-1002");
        }
        return std::nullopt;
    };
}

struct TaskCase {
    const char *name;
    std::function<void(ScheduledTaskDefinition &)> change;
    bool matches;
};

class ElevationTask : public ::testing::TestWithParam<TaskCase> {};

TEST_P(ElevationTask, MatchesOnlyThisUsersElevatedCopy) {
    ScheduledTaskDefinition task = matchingTask();
    GetParam().change(task);
    EXPECT_EQ(taskDefinitionMatches(task, kSid, kExe, resolver()), GetParam().matches);
}

// Paths and folders are compared without regard to case, but a SID must be equal to the letter:
// the lower-case one differs from kSid, and the resolver does not know it as a name either. Empty
// arguments count as none. There must be exactly one action, so both an empty list and a doubled
// entry fail.
INSTANTIATE_TEST_SUITE_P(
    Definitions, ElevationTask,
    ::testing::Values(
        TaskCase{"exact", [](auto &) {}, true},
        TaskCase{"pathInOtherCase",
                 [](auto &t) {
                     t.actions[0].path = u"c:\\PROGRAM FILES\\orvel vpn\\orvelvpn.EXE";
                     t.actions[0].workingDirectory = u"C:\\program files\\ORVEL VPN";
                 },
                 true},
        TaskCase{"emptyArguments", [](auto &t) { t.actions[0].arguments = u""; }, true},
        TaskCase{"accountName", [](auto &t) { t.principalUserId = u"DESKTOP\\alice"; }, true},
        TaskCase{
            "sidInOtherCase",
            [](auto &t) { t.principalUserId = u"s-1-5-21-1004336348-1177238915-682003330-1001"; },
            false},
        TaskCase{"otherUserName", [](auto &t) { t.principalUserId = u"DESKTOP\\bob"; }, false},
        TaskCase{"unknownName", [](auto &t) { t.principalUserId = u"nobody"; }, false},
        TaskCase{"otherSid", [](auto &t) { t.principalUserId = u"S-1-5-18"; }, false},
        TaskCase{"emptyPrincipal", [](auto &t) { t.principalUserId.clear(); }, false},
        TaskCase{"withArguments", [](auto &t) { t.actions[0].arguments = u"--x"; }, false},
        TaskCase{"otherPath", [](auto &t) { t.actions[0].path = u"C:\\Tools\\OrvelVPN.exe"; },
                 false},
        TaskCase{"otherFolder", [](auto &t) { t.actions[0].workingDirectory = u"C:\\"; }, false},
        TaskCase{"twoActions", [](auto &t) { t.actions.push_back(t.actions[0]); }, false},
        TaskCase{"noAction", [](auto &t) { t.actions.clear(); }, false},
        TaskCase{"notExecutable", [](auto &t) { t.actions[0].isExecutable = false; }, false},
        TaskCase{"limitedRunLevel", [](auto &t) { t.highestRunLevel = false; }, false},
        TaskCase{"storedPassword", [](auto &t) { t.interactiveTokenLogon = false; }, false}),
    [](const auto &info) { return std::string(info.param.name); });

// If both sides are empty, a plain comparison would call them equal. An empty user SID must
// therefore fail whatever the task holds.
TEST(ElevationTask, EmptyUserSidNeverMatches) {
    ScheduledTaskDefinition task = matchingTask();
    task.principalUserId.clear();
    EXPECT_FALSE(taskDefinitionMatches(task, u"", kExe, resolver()));
    EXPECT_FALSE(taskDefinitionMatches(matchingTask(), u"", kExe, resolver()));
}

// What the installer registers (Wine's Task Scheduler cannot store a principal, so this is
// where the definition meets the host's check on every system).
TEST(ElevationTask, InstallerDefinitionMatchesOnlyItsUserAndExecutable) {
    // The order here is executable, then SID, while taskDefinitionMatches takes the SID first.
    // Both are UTF-16 text, so a swapped pair would still compile.
    const ScheduledTaskDefinition task = elevationTaskDefinition(kExe, kSid);
    EXPECT_TRUE(taskDefinitionMatches(task, kSid, kExe, resolver()));
    EXPECT_TRUE(taskDefinitionMatches(task, kSid, u"c:\\program files\\orvel vpn\\OrvelVPN.EXE",
                                      resolver()));
    ASSERT_EQ(task.actions.size(), 1u);
    EXPECT_FALSE(task.actions[0].arguments.has_value());
    EXPECT_FALSE(taskDefinitionMatches(task, u"S-1-5-21-1-2-3-1002", kExe, resolver()));
    EXPECT_FALSE(taskDefinitionMatches(task, kSid, u"C:\\Tools\\OrvelVPN.exe", resolver()));
    // A path without a folder gives no action, so nothing that could match.
    EXPECT_TRUE(elevationTaskDefinition(u"OrvelVPN.exe", kSid).actions.empty());
}

// The folder comes without its final backslash, in the form that matchingTask() uses as working
// folder.
TEST(ElevationTask, ExecutableFolder) {
    EXPECT_EQ(executableFolder(kExe), u"C:\\Program Files\\Orvel VPN");
    EXPECT_EQ(executableFolder(u"OrvelVPN.exe"), u"");
}

// ---- Session start and network changes -------------------------------------------------------

struct ExecCase {
    const char *path;
    const char *exec;
};
class DesktopEntryExec : public ::testing::TestWithParam<ExecCase> {};

TEST_P(DesktopEntryExec, PathIsQuotedAndEscapedForTheDesktop) {
    const std::string text = desktopEntryText(GetParam().path);
    // Searching backwards from position 0 can only match at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
    // The line breaks on both sides pin the whole line: nothing may precede the key or follow the
    // closing quote.
    EXPECT_NE(text.find(std::string("\nExec=") + GetParam().exec + "\n"), std::string::npos)
        << text;
}

// The last row has a line break in the path, which turns into a blank. Left as it is, it would end
// the Exec line and the rest of the path would be read as another line of the entry.
INSTANTIATE_TEST_SUITE_P(
    Paths, DesktopEntryExec,
    ::testing::Values(ExecCase{"/opt/orvel/OrvelVPN", R"("/opt/orvel/OrvelVPN")"},
                      ExecCase{"/home/a b/Orvel VPN", R"("/home/a b/Orvel VPN")"},
                      // '"', '`' and '$' take one escaping backslash, itself escaped once more;
                      // a backslash becomes four; a '%' is doubled.
                      ExecCase{R"(/x/"q"/`c`/$HOME)", R"("/x/\\"q\\"/\\`c\\`/\\$HOME")"},
                      ExecCase{R"(/x\y/100%)", R"("/x\\\\y/100%%")"},
                      ExecCase{"/x\ny", R"("/x y")"}));

TEST(SessionStart, AutostartFolderFollowsXdgConfigHome) {
    EXPECT_EQ(autostartFolder("/cfg", "/home/u"), "/cfg/autostart");
    EXPECT_EQ(autostartFolder(nullptr, "/home/u"), "/home/u/.config/autostart");
    // A relative XDG_CONFIG_HOME is invalid and ignored.
    EXPECT_EQ(autostartFolder("cfg", "/home/u"), "/home/u/.config/autostart");
    EXPECT_EQ(autostartFolder("", "/home/u"), "/home/u/.config/autostart");
    // Without an absolute folder from either variable the result is empty, and a caller has to
    // take that as having no place for the entry.
    EXPECT_EQ(autostartFolder(nullptr, nullptr), "");
    EXPECT_EQ(autostartFolder(nullptr, "relative"), "");
}

// Without the quotes, the blanks in the path could be taken as the end of the program's name.
TEST(SessionStart, RunCommandQuotesThePath) {
    EXPECT_EQ(runCommand(L"C:\\Program Files\\Orvel VPN\\OrvelVPN.exe"),
              L"\"C:\\Program Files\\Orvel VPN\\OrvelVPN.exe\"");
}

// The first argument is the prefix length, and only 0, a default route, can count; even 1 does
// not. An adapter whose name is or starts with OrvelVPN is the tunnel's own and is left out, while
// an empty name still counts.
TEST(RouteChange, OnlyDefaultRoutesOutsideTheTunnelCount) {
    EXPECT_TRUE(routeChangeCounts(0, "eth0"));
    EXPECT_TRUE(routeChangeCounts(0, ""));
    EXPECT_TRUE(routeChangeCounts(0, "Wi-Fi"));
    EXPECT_FALSE(routeChangeCounts(0, "OrvelVPN"));
    EXPECT_FALSE(routeChangeCounts(0, "OrvelVPN-Tunnel"));
    EXPECT_FALSE(routeChangeCounts(24, "eth0"));
    EXPECT_FALSE(routeChangeCounts(1, "eth0"));
}

// ---- Wakes from sleep ---------------------------------------------------------------------------

using namespace std::chrono_literals;

// How each clock moved between two looks.
struct WakeCase {
    const char *name;
    std::chrono::milliseconds wall;
    std::chrono::milliseconds monotonic;
    std::chrono::milliseconds boot;
    bool resumed;
};
class ResumeDecision : public ::testing::TestWithParam<WakeCase> {};

// Sleep shows as the boot clock gaining on the monotonic one, which stands still meanwhile. A wall
// clock that runs ahead by more than the gap counts as well. The gap itself is not enough: 30 s
// gives false and 30.001 s gives true.
TEST_P(ResumeDecision, SleepOrAWallClockPutForwardBeyondTheGap) {
    const WakeCase &c = GetParam();
    // Readings far from zero, as a machine's clocks are.
    const ResumeClocks earlier{1767225600s, 86400s, 90000s};
    const ResumeClocks later{earlier.wall + c.wall, earlier.monotonic + c.monotonic,
                             earlier.boot + c.boot};
    EXPECT_EQ(resumedBetween(earlier, later, 30s), c.resumed) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, ResumeDecision,
    ::testing::Values(WakeCase{"awake, nothing moved", 0ms, 0ms, 0ms, false},
                      WakeCase{"awake for a day", 24h, 24h, 24h, false},
                      WakeCase{"slept an hour", 1h, 0ms, 1h, true},
                      WakeCase{"slept an hour, then awake a minute", 61min, 1min, 61min, true},
                      WakeCase{"napped 20 s", 20s, 0ms, 20s, false},
                      WakeCase{"slept just the gap", 30s, 0ms, 30s, false},
                      WakeCase{"slept just beyond the gap", 30001ms, 0ms, 30001ms, true},
                      // A wall clock the system did not carry across sleep.
                      WakeCase{"slept an hour, wall clock left behind", 0ms, 0ms, 1h, true},
                      WakeCase{"slept an hour, wall clock then put back a day", -23h, 0ms, 1h,
                               true},
                      WakeCase{"wall clock put forward 2 min", 2min + 5s, 5s, 5s, true},
                      WakeCase{"wall clock corrected by 10 s", 15s, 5s, 5s, false},
                      WakeCase{"wall clock put back an hour", -1h, 5s, 5s, false}),
    [](const ::testing::TestParamInfo<WakeCase> &info) {
        // gtest wants letters, digits and underscores in test names, so other characters become
        // underscores. The row names must still differ after that.
        std::string name;
        for (const char *p = info.param.name; *p; ++p) {
            // std::isalnum is undefined for negative values, which a plain char may hold, hence
            // the cast.
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        }
        return name;
    });

TEST(ResumeClocks, ReadsThisMachinesClocks) {
    const ResumeClocks first = readResumeClocks();
    const ResumeClocks second = readResumeClocks();
    // The wall clock is counted from 1970 as the standard library counts it.
    const auto wallNow = std::chrono::system_clock::now().time_since_epoch();
    // The two readings are taken one after the other; 2 s leaves room for a slow machine and still
    // catches a wrong epoch or unit.
    EXPECT_LT(std::chrono::abs(second.wall - wallNow), 2s);
    // The clock that runs on through sleep is never behind the one that stops.
    EXPECT_GT(first.monotonic, 0ns);
    // The two clocks cannot be read at the same instant, so a little slack is allowed before one
    // counts as behind the other.
    EXPECT_GE(first.boot + 20ms, first.monotonic);
    EXPECT_GE(second.monotonic, first.monotonic);
    EXPECT_FALSE(resumedBetween(first, second, 30s));
}

} // namespace
} // namespace orvel::platform
