/*
 * Runs the Windows platform layer against the real system: processes, registry, resources, window
 * messages and power callbacks. The executable has two parts: main hands a single argument to
 * runChildMode, and only when that returns -1 does the test suite run. Tests that need another
 * process launch this program again through start() and judge it by its exit code, a line on a
 * pipe or a message to a window, so the codes in runChildMode and in the tests must stay in step.
 * Several tests use real shared state, such as Program Files folders and the user's Run value, so
 * two runs at once would disturb each other.
 */
#include "platform/common/host_names.h"
#include "platform/common/os_error.h"
#include "platform/core_guard.h"
#include "platform/install_check.h"
#include "platform/process_list.h"
#include "platform/resume_watch.h"
#include "platform/route_watch.h"
#include "platform/session_start.h"
#include "platform/windows/console.h"
#include "platform/windows/elevation.h"
#include "platform/windows/power_subscription.h"
#include "platform/windows/route_rows.h"
#include "platform/windows/single_instance.h"
#include "platform/windows/wide.h"
#include "platform/windows/window_style.h"

#include <windows.h>

#include <sddl.h>
#include <shellapi.h>
#include <shlobj.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace orvel::platform {
namespace {

std::wstring selfPath() {
    std::wstring path(32768, L'\0');
    // The buffer is cut to the returned length, which leaves out the terminator. A failed call
    // returns 0 and so gives an empty path.
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return path;
}

// Owns both handles and ends the process when destroyed, so a child does not outlive its test even
// when an ASSERT leaves early. Pass it by pointer, as start() does: a copy would close the same
// handles twice.
struct Child {
    HANDLE process = nullptr;
    DWORD pid = 0;
    HANDLE output = nullptr; // read end of the child's standard output, when asked for

    ~Child() {
        if (process) {
            TerminateProcess(process, 1);
            CloseHandle(process);
        }
        if (output) {
            CloseHandle(output);
        }
    }
    // Waits for the end; the exit code, or STILL_ACTIVE on timeout.
    DWORD wait(DWORD timeoutMs = 10000) const {
        if (WaitForSingleObject(process, timeoutMs) != WAIT_OBJECT_0) {
            // STILL_ACTIVE is 259, which no child mode returns (they use 0, 10, 11, 20, 21, 30 and
            // 31), so a timeout cannot pass for an answer.
            return STILL_ACTIVE;
        }
        DWORD code = 0;
        GetExitCodeProcess(process, &code);
        return code;
    }
    // Needs a child started with captureOutput. It reads byte by byte so that nothing after the
    // newline is taken from the pipe, and drops the newline. If the child ends first, the read
    // fails and the text so far, perhaps empty, is returned. There is no timeout.
    std::string readLine() const {
        std::string line;
        char c = 0;
        DWORD got = 0;
        while (ReadFile(output, &c, 1, &got, nullptr) && got == 1 && c != '\n') {
            line += c;
        }
        return line;
    }
};

// Starts an executable (this test program by default) with one mode argument.
std::unique_ptr<Child> start(const std::wstring &mode, const std::wstring &exe = selfPath(),
                             bool captureOutput = false) {
    auto child = std::make_unique<Child>();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    HANDLE write = nullptr;
    if (captureOutput) {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        CreatePipe(&child->output, &write, &inherit, 0);
        // Both pipe ends are created inheritable; this takes the read end back, so the child
        // receives only the write end.
        SetHandleInformation(child->output, HANDLE_FLAG_INHERIT, 0);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = write;
        // With STARTF_USESTDHANDLES all three handles come from this structure, so the two that
        // are not redirected are passed on explicitly.
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    }
    // The quotes keep a path with spaces together as one argument, so the child counts exactly
    // two, which main requires for a child mode. CreateProcessW may write into the command line,
    // hence a modifiable string.
    std::wstring commandLine = L"\"" + exe + L"\" " + mode;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, captureOutput, 0,
                        nullptr, nullptr, &startup, &info)) {
        // ADD_FAILURE does not leave the function: the caller still gets a Child, with a null
        // process and pid 0, not a null pointer.
        ADD_FAILURE() << "CreateProcessW failed: " << GetLastError();
        return child;
    }
    if (write) {
        // While this process held its own copy of the write end, readLine would block forever on a
        // child that ended without writing a newline.
        CloseHandle(write);
    }
    CloseHandle(info.hThread);
    child->process = info.hProcess;
    child->pid = info.dwProcessId;
    return child;
}

// Serves both directions: with the default 5 s it expects an end, and with 200 ms the tests expect
// false, meaning the process is still running.
bool endsWithin(HANDLE process, DWORD timeoutMs = 5000) {
    return WaitForSingleObject(process, timeoutMs) == WAIT_OBJECT_0;
}

// Runs the message loop of this thread until the condition holds or the time is up.
template <typename Condition> bool pumpUntil(Condition condition, DWORD timeoutMs = 5000) {
    const ULONGLONG end = GetTickCount64() + timeoutMs;
    // Window messages are handled only while their thread fetches them, so a plain wait would
    // never see the callbacks run. The condition is tested once more after the deadline, so a
    // message handled in the last round still counts.
    while (!condition() && GetTickCount64() < end) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        Sleep(5);
    }
    return condition();
}

// --- core guard -----------------------------------------------------------------------------

TEST(CoreGuard, ChildEndsWhenTheGuardCloses) {
    // Both sleepers share one guard, and one close must end both. Left alone they sleep 30 s while
    // endsWithin waits 5 s, so an end seen here comes from the guard.
    CoreGuard guard;
    auto first = start(L"--sleep");
    auto second = start(L"--sleep");
    guard.guardProcess(first->pid);
    guard.guardProcess(second->pid);
    EXPECT_TRUE(guard.isOpen());
    EXPECT_FALSE(endsWithin(first->process, 200)) << "guarding must not end the process";

    guard.close();
    EXPECT_FALSE(guard.isOpen());
    EXPECT_TRUE(endsWithin(first->process));
    EXPECT_TRUE(endsWithin(second->process));
}

// TerminateProcess runs no destructors in the guardian, so CoreGuard cannot close itself there.
// The sleeper can end in time only because the system closes the dead process's handles.
TEST(CoreGuard, ChildEndsWhenTheGuardingProcessIsKilled) {
    // The guardian starts a sleeper, guards it and reports its id, then waits to be killed.
    auto guardian = start(L"--guardian", selfPath(), true);
    // The guardian writes the id only after guardProcess has returned, so a line received here
    // also means the sleeper is already guarded.
    const std::string line = guardian->readLine();
    ASSERT_FALSE(line.empty()) << "the guardian reported nothing";
    const DWORD sleeperPid = static_cast<DWORD>(std::stoul(line));
    // Opened before the kill: an open handle keeps the process object and its id from being
    // reused, and SYNCHRONIZE is all that waiting needs.
    HANDLE sleeper = OpenProcess(SYNCHRONIZE, FALSE, sleeperPid);
    ASSERT_NE(sleeper, nullptr);
    EXPECT_FALSE(endsWithin(sleeper, 200));

    TerminateProcess(guardian->process, 9);
    EXPECT_TRUE(endsWithin(sleeper));
    CloseHandle(sleeper);
}

TEST(CoreGuard, EndedProcessFailsWithTheOpenErrorAndKeepsTheJob) {
    CoreGuard guard;
    DWORD gonePid = 0;
    {
        auto gone = start(L"--exit");
        ASSERT_EQ(gone->wait(), 0u);
        gonePid = gone->pid;
    } // the last handle is closed: the process object goes away
    HANDLE probe = nullptr;
    DWORD expected = 0;
    // A process object can outlive the process while something else still holds a handle to it, so
    // the id is probed for up to 300 x 10 ms = 3 s until it no longer opens.
    for (int i = 0; i < 300; ++i) {
        probe = OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, gonePid);
        // Read straight after OpenProcess, before another call can replace it. It means something
        // only when the probe failed, which is when the loop stops and the value is compared with
        // the thrown error.
        expected = GetLastError();
        if (!probe) {
            break;
        }
        CloseHandle(probe);
        Sleep(10);
    }
    ASSERT_EQ(probe, nullptr) << "the ended process can still be opened";
    try {
        guard.guardProcess(gonePid);
        FAIL() << "guarding an ended process succeeded";
    } catch (const OsError &error) {
        EXPECT_EQ(error.code(), static_cast<std::int64_t>(expected));
        EXPECT_NE(error.code(), 0);
    }
    EXPECT_TRUE(guard.isOpen()) << "the job created on the way is kept";

    // The same guard must still take a new process and end it on close, which shows the failed
    // attempt left it usable.
    auto next = start(L"--sleep");
    guard.guardProcess(next->pid);
    guard.close();
    EXPECT_TRUE(endsWithin(next->process));
}

// --- process list ---------------------------------------------------------------------------

TEST(ProcessList, ContainsThisProcessWithItsFullPath) {
    auto child = start(L"--sleep");
    Sleep(100);
    // One snapshot serves both lookups below, so the child has to be running before it is taken.
    const std::vector<ProcessEntry> entries = listProcesses();
    std::string path;
    ASSERT_TRUE(wideToUtf8(selfPath(), true, path));
    const auto mine = std::find_if(entries.begin(), entries.end(), [](const ProcessEntry &e) {
        return e.pid == static_cast<std::int64_t>(GetCurrentProcessId());
    });
    ASSERT_NE(mine, entries.end());
    EXPECT_EQ(mine->path, path);
    EXPECT_EQ(mine->name, "test_platform_windows.exe");
    // Two processes of one program: two entries with one path and different ids.
    const auto other = std::find_if(entries.begin(), entries.end(), [&](const ProcessEntry &e) {
        return e.pid == static_cast<std::int64_t>(child->pid);
    });
    ASSERT_NE(other, entries.end());
    EXPECT_EQ(other->path, path);
}

// --- install check --------------------------------------------------------------------------

std::wstring programFiles() {
    PWSTR folder = nullptr;
    EXPECT_TRUE(SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &folder)));
    std::wstring path(folder ? folder : L"");
    // The buffer has to be freed even when the call fails, and freeing null does nothing. On
    // failure the expectation is recorded and an empty path is returned.
    CoTaskMemFree(folder);
    return path;
}

// Not recursive: it deletes the one executable and then the folder, which stays if it holds
// anything else. Results are ignored, so it can be called when nothing is there.
void removeTree(const std::wstring &folder) {
    DeleteFileW((folder + L"\\OrvelVPN.exe").c_str());
    RemoveDirectoryW(folder.c_str());
}

// Changes only A to Z, so the result does not depend on the locale and other characters stay as
// they are.
std::wstring lower(std::wstring text) {
    std::transform(text.begin(), text.end(), text.begin(), [](wchar_t c) {
        return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
    });
    return text;
}

std::wstring upper(std::wstring text) {
    std::transform(text.begin(), text.end(), text.begin(), [](wchar_t c) {
        return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c;
    });
    return text;
}

// A copy of this program at path, asked whether it is the installed copy.
DWORD installedAnswer(const std::wstring &folder, const std::wstring &runAs) {
    // An existing folder is accepted and the file overwritten, so one folder can be asked several
    // times. Waiting for the child matters: a running executable could not be overwritten by the
    // next call. runAs may spell the same file differently from folder.
    EXPECT_TRUE(CreateDirectoryW(folder.c_str(), nullptr) ||
                GetLastError() == ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(CopyFileW(selfPath().c_str(), (folder + L"\\OrvelVPN.exe").c_str(), FALSE));
    return start(L"--installed", runAs)->wait();
}

// Exit codes of the --installed mode. They differ from the plain 0 of other modes and from the 1
// that ~Child ends a process with.
constexpr DWORD kInstalled = 10;
constexpr DWORD kNotInstalled = 11;

TEST(InstallCheck, OnlyTheProgramFilesCopyInAnyCase) {
    // This is the real install path, so an OrvelVPN.exe already there is deleted before the test
    // and again after it.
    const std::wstring installFolder = programFiles() + L"\\Orvel VPN";
    ASSERT_EQ(installedExecutablePath(), installFolder + L"\\OrvelVPN.exe");
    removeTree(installFolder);

    EXPECT_EQ(installedAnswer(installFolder, installFolder + L"\\OrvelVPN.exe"), kInstalled);
    // The same file is launched under another spelling, such as c:\program files\orvel
    // vpn\orvelvpn.exe, so an exact text comparison would answer wrongly.
    EXPECT_EQ(installedAnswer(installFolder, lower(installFolder) + L"\\orvelvpn.exe"), kInstalled);
    EXPECT_EQ(installedAnswer(installFolder, upper(installFolder) + L"\\ORVELVPN.EXE"), kInstalled);

    // The name begins with the install folder's own name, so a check that compared only the
    // beginning of the path would accept it.
    const std::wstring elsewhere = programFiles() + L"\\Orvel VPN Copy";
    removeTree(elsewhere);
    EXPECT_EQ(installedAnswer(elsewhere, elsewhere + L"\\OrvelVPN.exe"), kNotInstalled);
    // This test program itself, from the build folder.
    EXPECT_FALSE(isInstalledForUpdate());
    removeTree(elsewhere);
    removeTree(installFolder);
}

// Makes `link` a junction (mount point) to `target`; false when the system cannot.
bool makeJunction(const std::wstring &link, const std::wstring &target) {
    // Fails if the path already exists, so callers clear it first.
    if (!CreateDirectoryW(link.c_str(), nullptr)) {
        return false;
    }
    // Backup semantics are needed to open a directory at all, and the reparse flag opens the
    // directory itself instead of following a link.
    HANDLE dir = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (dir == INVALID_HANDLE_VALUE) {
        return false;
    }
    // A mount point stores its target in the NT form with this prefix, so target must be an
    // absolute path. The plain form is stored beside it as the name to show.
    const std::wstring substitute = L"\\??\\" + target;
    // Room for a 4-byte tag, the data length and reserved fields, four name fields, and both names
    // with their terminators; the last 64 bytes are spare.
    std::vector<BYTE> buffer(sizeof(DWORD) + 4 * sizeof(USHORT) + 2 * sizeof(USHORT) +
                             (substitute.size() + target.size() + 2) * sizeof(wchar_t) + 64);
    auto *header = reinterpret_cast<DWORD *>(buffer.data());
    header[0] = IO_REPARSE_TAG_MOUNT_POINT;
    auto *fields = reinterpret_cast<USHORT *>(buffer.data() + sizeof(DWORD));
    const USHORT substituteBytes = static_cast<USHORT>(substitute.size() * sizeof(wchar_t));
    const USHORT printBytes = static_cast<USHORT>(target.size() * sizeof(wchar_t));
    // For the target C:\R the substitute name has 8 characters or 16 bytes and the print name 8
    // bytes, so pathBytes is 16 + 2 + 8 + 2 = 28. The data length is then 8 + 28 = 36, the print
    // offset 18 and the total sent 4 + 4 + 36 = 44.
    const USHORT pathBytes = substituteBytes + sizeof(wchar_t) + printBytes + sizeof(wchar_t);
    fields[0] = static_cast<USHORT>(4 * sizeof(USHORT) + pathBytes); // data length
    fields[1] = 0;                                                   // reserved
    fields[2] = 0;                                                   // substitute offset
    fields[3] = substituteBytes;
    fields[4] = static_cast<USHORT>(substituteBytes + sizeof(wchar_t)); // print offset
    fields[5] = printBytes;
    // The names start at byte 16, after the tag and six 16-bit fields. Both offsets above are
    // counted from here, not from the start of the buffer.
    auto *paths = reinterpret_cast<wchar_t *>(fields + 6);
    std::memcpy(paths, substitute.c_str(), substituteBytes + sizeof(wchar_t));
    std::memcpy(paths + substitute.size() + 1, target.c_str(), printBytes + sizeof(wchar_t));
    DWORD returned = 0;
    // The tag, data length and reserved field are not part of the data length, so they are added
    // here. The spare bytes are left out, because the size sent must match the data length.
    const DWORD total = sizeof(DWORD) + 2 * sizeof(USHORT) + fields[0];
    const BOOL ok = DeviceIoControl(dir, FSCTL_SET_REPARSE_POINT, buffer.data(), total, nullptr, 0,
                                    &returned, nullptr);
    CloseHandle(dir);
    if (!ok) {
        // Clears the empty directory, so that makeLinkedFolder can put a symbolic link at the same
        // path.
        RemoveDirectoryW(link.c_str());
    }
    return ok;
}

// Wine 8 cannot set reparse points, but shows a Unix symbolic link as one; it also runs Unix
// programs, so the link is made with ln there.
std::string wineUnixPath(const std::wstring &path) {
    using Convert = char *(CDECL *)(LPCWSTR);
    // Looked up at run time because only Wine exports it. On Windows the lookup gives null and the
    // function returns an empty string, which callers take as having no Unix fallback.
    auto convert = reinterpret_cast<Convert>(reinterpret_cast<void *>(
        GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
    if (!convert) {
        return {};
    }
    char *converted = convert(path.c_str());
    std::string result(converted ? converted : "");
    // The converted name is allocated on the process heap and belongs to the caller, so it is
    // copied and then freed.
    HeapFree(GetProcessHeap(), 0, converted);
    return result;
}

// True means only that the program was started: its exit code is not read and it may still be
// running, so callers watch the file system for the effect. Z: is the drive on which Wine shows
// the Unix root.
bool runUnix(const std::wstring &program, const std::wstring &arguments) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    std::wstring commandLine = program + L" " + arguments;
    if (!CreateProcessW((L"Z:" + program).c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0,
                        nullptr, nullptr, &startup, &info)) {
        return false;
    }
    WaitForSingleObject(info.hProcess, 5000);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return true;
}

// Widens byte by byte and escapes nothing, so it suits only ASCII text without quotes.
std::wstring quoted(const std::string &text) {
    return L"\"" + std::wstring(text.begin(), text.end()) + L"\"";
}

bool makeLinkedFolder(const std::wstring &link, const std::wstring &target) {
    if (makeJunction(link, target)) {
        return true;
    }
    const std::string unixLink = wineUnixPath(link);
    const std::string unixTarget = wineUnixPath(target);
    if (unixLink.empty() || unixTarget.empty()) {
        return false;
    }
    // With -n an existing link is itself replaced; without it, ln would follow the link and create
    // the new one inside the target folder.
    runUnix(L"/bin/ln", L"-sfn " + quoted(unixTarget) + L" " + quoted(unixLink));
    // Wine does not wait for the end of a Unix program.
    for (int i = 0; i < 300; ++i) {
        const DWORD attributes = GetFileAttributesW(link.c_str());
        // INVALID_FILE_ATTRIBUTES has every bit set, so it must be ruled out first or a missing
        // file would look like a link.
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            return true;
        }
        Sleep(10);
    }
    return false;
}

void removeLink(const std::wstring &link) {
    // Removing a junction as a directory leaves its target alone; DeleteFileW covers a link shown
    // as a file, and rm is the last resort under Wine. If nothing exists, rm -f does nothing and
    // the wait ends at once.
    if (!RemoveDirectoryW(link.c_str()) && !DeleteFileW(link.c_str())) {
        const std::string unixLink = wineUnixPath(link);
        if (!unixLink.empty()) {
            runUnix(L"/bin/rm", L"-f " + quoted(unixLink));
            for (int i = 0; i < 300 && GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES;
                 ++i) {
                Sleep(10);
            }
        }
    }
}

TEST(InstallCheck, AJunctionInstallFolderIsNotTheInstalledCopy) {
    const std::wstring installFolder = programFiles() + L"\\Orvel VPN";
    const std::wstring realFolder = programFiles() + L"\\Orvel VPN Real";
    // A real folder may be left from the other test, or a link from a broken run of this one, so
    // both kinds of removal are tried.
    removeTree(installFolder);
    removeLink(installFolder);
    removeTree(realFolder);
    ASSERT_TRUE(CreateDirectoryW(realFolder.c_str(), nullptr));
    ASSERT_TRUE(CopyFileW(selfPath().c_str(), (realFolder + L"\\OrvelVPN.exe").c_str(), FALSE));
    ASSERT_TRUE(makeLinkedFolder(installFolder, realFolder));
    // The copy behind the link is the same file, reached by the installed path.
    ASSERT_NE(GetFileAttributesW((installFolder + L"\\OrvelVPN.exe").c_str()),
              INVALID_FILE_ATTRIBUTES);

    // Here the path text equals the installed path, so only noticing the link can give the right
    // answer. The next line asks about the same file by its real path.
    EXPECT_EQ(start(L"--installed", installFolder + L"\\OrvelVPN.exe")->wait(), kNotInstalled);
    EXPECT_EQ(start(L"--installed", realFolder + L"\\OrvelVPN.exe")->wait(), kNotInstalled);
    removeLink(installFolder);
    removeTree(realFolder);
}

// --- elevation ------------------------------------------------------------------------------

TEST(Elevation, TokenIsReadAndAgreesWithTheShell) {
    const std::optional<bool> elevated = isProcessElevated();
    // An empty optional means the answer could not be determined, and reading it would be
    // undefined, so the test stops here in that case.
    ASSERT_TRUE(elevated.has_value());
    EXPECT_EQ(*elevated, IsUserAnAdmin() != FALSE);
}

TEST(Elevation, UserSidIsThisProcessesUser) {
    const std::wstring sid = currentUserSid();
    // Searching backwards from position 0 can match only at the start, so this is a starts-with
    // test.
    ASSERT_EQ(sid.rfind(L"S-1-", 0), 0u) << "not a SID string";
    PSID parsed = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(sid.c_str(), &parsed));
    EXPECT_TRUE(IsValidSid(parsed));
    // ConvertStringSidToSidW allocates the SID with LocalAlloc, so it is released with LocalFree.
    LocalFree(parsed);

    // The account name resolves back to the same SID, as a task principal given by name does.
    wchar_t name[256];
    DWORD size = 256;
    ASSERT_TRUE(GetUserNameW(name, &size));
    const std::optional<std::u16string> resolved = resolveUserAccountSid(toU16(name));
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(toWide(*resolved), sid);
    EXPECT_FALSE(resolveUserAccountSid(u"no-such-account-orvel").has_value());
}

TEST(Elevation, DesktopUserIsThisUserWhenTheDesktopIsOurs) {
    // One user runs both the shell and this test here; the installer relies on the lookup.
    EXPECT_EQ(desktopUserSid(), currentUserSid());
}

TEST(Elevation, MissingTaskIsNotRun) {
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    EXPECT_EQ(checkElevationTask(selfPath(), L"S-1-5-21-0-0-0-4242"), ElevationTaskStatus::missing);
    EXPECT_FALSE(runElevatedTask(selfPath(), L"S-1-5-21-0-0-0-4242"));
    // Only a successful CoInitializeEx, S_FALSE included, may be balanced. If the thread already
    // uses another threading model the call fails and must not be undone.
    if (SUCCEEDED(com)) {
        CoUninitialize();
    }
}

// --- single instance ------------------------------------------------------------------------

struct Signals {
    int restore = 0;
    int session = 0;
    int taskbar = 0;
};

HostMessageWindow::Callbacks callbacksInto(Signals &signals) {
    // The order here is restore, taskbar, session, unlike the order in Signals, and a swap would
    // still compile. The lambdas hold a reference, so the Signals object must be declared before
    // the window and outlive it. The fourth callback stays empty.
    return {[&] { ++signals.restore; }, [&] { ++signals.taskbar; }, [&] { ++signals.session; }, {}};
}

TEST(SingleInstance, MutexReportsAnExistingInstance) {
    // Must match the --mutex mode, which returns 20 when the mutex already exists and 21 when it
    // does not.
    constexpr DWORD kExists = 20;
    {
        SingleInstanceMutex first;
        ASSERT_FALSE(first.alreadyExists());
        EXPECT_EQ(start(L"--mutex")->wait(), kExists);
    }
    EXPECT_EQ(start(L"--mutex")->wait(), kExists + 1) << "the mutex is released with its handle";
}

TEST(SingleInstance, SecondCopyFindsTheWindowAndAsksItToShow) {
    Signals signals;
    HostMessageWindow window(callbacksInto(signals));
    ASSERT_TRUE(window.isCreated());
    EXPECT_FALSE(IsWindowVisible(reinterpret_cast<HWND>(window.handle())));

    auto second = start(L"--ask-show");
    // Pumping comes before waiting for the child: its request is handled only while this thread
    // fetches messages, and a child waiting for a reply would otherwise hang.
    EXPECT_TRUE(pumpUntil([&] { return signals.restore == 1; }));
    EXPECT_EQ(second->wait(), 30u) << "the second copy found the running one";

    // The start-up check of a second copy stops at the running window: no elevation attempt.
    EXPECT_FALSE(checkRunningOrElevate());
    EXPECT_TRUE(pumpUntil([&] { return signals.restore == 2; }));
}

TEST(SingleInstance, MutexHolderIsBroughtForwardByBroadcast) {
    Signals signals;
    HostMessageWindow window(callbacksInto(signals));
    ASSERT_TRUE(window.isCreated());
    auto second = start(L"--bring-forward");
    // Waiting comes first here: the child must finish without this thread pumping, and the
    // broadcast stays queued until pumpUntil fetches it.
    EXPECT_EQ(second->wait(), 0u);
    EXPECT_TRUE(pumpUntil([&] { return signals.restore >= 1; }));
}

TEST(SingleInstance, WithoutARunningCopyAnElevatedProcessStartsUp) {
    if (isProcessElevated() != std::optional<bool>(true)) {
        // Unelevated, the check would ask for elevation (Wine always runs elevated).
        GTEST_SKIP() << "not elevated";
    }
    EXPECT_TRUE(checkRunningOrElevate());
}

TEST(SingleInstance, ShellAndSessionMessagesReachTheCallbacks) {
    Signals signals;
    HostMessageWindow window(callbacksInto(signals));
    HWND hwnd = reinterpret_cast<HWND>(window.handle());
    // SendMessageW to a window of the same thread calls its procedure directly, so the counters
    // are up to date on return and no pumping is needed.
    EXPECT_EQ(SendMessageW(hwnd, WM_QUERYENDSESSION, 0, 0), TRUE);
    // wParam tells whether the session really ends: FALSE follows a shutdown that was called off.
    SendMessageW(hwnd, WM_ENDSESSION, FALSE, 0);
    EXPECT_EQ(signals.session, 0) << "a cancelled session end changes nothing";
    SendMessageW(hwnd, WM_ENDSESSION, TRUE, 0);
    EXPECT_EQ(signals.session, 1);
    SendMessageW(hwnd, taskbarCreatedMessage(), 0, 0);
    EXPECT_EQ(signals.taskbar, 1);
}

// --- window style, console, resources -------------------------------------------------------

TEST(WindowStyle, SystemMenuLosesMaximiseAndSize) {
    // STATIC is a built-in class and needs no registration, and WS_OVERLAPPEDWINDOW gives the
    // window a system menu with the size and maximise commands.
    HWND window = CreateWindowExW(0, L"STATIC", L"style", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100,
                                  nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(window, nullptr);
    HMENU menu = GetSystemMenu(window, FALSE);
    ASSERT_NE(menu, nullptr);
    // GetMenuState gives -1 for an item that is not there. Maximise is checked first, so its
    // absence later shows that it was removed.
    ASSERT_NE(GetMenuState(menu, SC_MAXIMIZE, MF_BYCOMMAND), static_cast<UINT>(-1));
    applyDarkCaption(reinterpret_cast<std::uintptr_t>(window));
    removeSizeCommands(reinterpret_cast<std::uintptr_t>(window));
    EXPECT_EQ(GetMenuState(menu, SC_MAXIMIZE, MF_BYCOMMAND), static_cast<UINT>(-1));
    EXPECT_EQ(GetMenuState(menu, SC_SIZE, MF_BYCOMMAND), static_cast<UINT>(-1));
    EXPECT_NE(GetMenuState(menu, SC_CLOSE, MF_BYCOMMAND), static_cast<UINT>(-1));
    EXPECT_NE(GetMenuState(menu, SC_MINIMIZE, MF_BYCOMMAND), static_cast<UINT>(-1));
    DestroyWindow(window);
}

TEST(CommandLine, ArgumentsAfterTheProgramAsUtf8) {
    const std::wstring line = L"\"C:\\Program Files\\Orvel VPN\\OrvelVPN.exe\" plain \"two words\" "
                              L"\u00fcber \xD800x last";
    // The lone surrogate in the fourth argument has no UTF-8 form, so that whole argument becomes
    // an empty string. It keeps its place, and "last" is still fifth.
    const std::vector<std::string> args = commandLineArgumentsUtf8(line.c_str());
    // The literal is split after \xBC because b and e are hex digits and would be read as part of
    // the escape.
    const std::vector<std::string> expected{"plain", "two words",
                                            "\xC3\xBC"
                                            "ber",
                                            "", "last"};
    EXPECT_EQ(args, expected);
    EXPECT_TRUE(commandLineArgumentsUtf8(L"OrvelVPN.exe").empty());
}

std::wstring versionString(const std::vector<BYTE> &info, const wchar_t *name) {
    wchar_t *value = nullptr;
    UINT length = 0;
    // The language and code page in this key must match the block in the version resource, or
    // every lookup reports <missing>.
    const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    if (!VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void **>(&value), &length) ||
        !value) {
        return L"<missing>";
    }
    // The value points into info, so it is copied before the caller can release that buffer.
    return std::wstring(value);
}

TEST(Resources, VersionFollowsTheProjectVersion) {
    const std::wstring path = selfPath();
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::vector<BYTE> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));
    // The empty wide literal joins the narrow text from the build and makes the whole literal
    // wide.
    const std::wstring version = L"" ORVEL_TEST_VERSION_TEXT;
    EXPECT_EQ(versionString(info, L"ProductVersion"), version);
    EXPECT_EQ(versionString(info, L"FileVersion"), version);
    EXPECT_EQ(versionString(info, L"ProductName"), L"Orvel VPN");
    EXPECT_EQ(versionString(info, L"FileDescription"), L"Orvel VPN");
    EXPECT_EQ(versionString(info, L"InternalName"), L"OrvelVPN");
    EXPECT_EQ(versionString(info, L"OriginalFilename"), L"OrvelVPN.exe");

    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void **>(&fixed), &length));
    // Each half holds two 16-bit numbers: for 1.2.3 the upper half is 0x00010002 and the high word
    // of the lower half is 3.
    EXPECT_EQ(HIWORD(fixed->dwFileVersionMS), ORVEL_TEST_VERSION_MAJOR);
    EXPECT_EQ(LOWORD(fixed->dwFileVersionMS), ORVEL_TEST_VERSION_MINOR);
    EXPECT_EQ(HIWORD(fixed->dwFileVersionLS), ORVEL_TEST_VERSION_PATCH);
}

TEST(Resources, IconAndManifestAreEmbedded) {
    HINSTANCE self = GetModuleHandleW(nullptr);
    HANDLE icon = LoadImageW(self, MAKEINTRESOURCEW(101), IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                             GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR);
    ASSERT_NE(icon, nullptr);
    DestroyIcon(static_cast<HICON>(icon));
    // Type 24 is RT_MANIFEST, and number 1 is where Windows looks for the manifest of an
    // executable.
    HRSRC manifest = FindResourceW(self, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(manifest, nullptr);
    const char *text = static_cast<const char *>(LockResource(LoadResource(self, manifest)));
    // A resource has no terminator, so its length must come from SizeofResource.
    const std::string xml(text, SizeofResource(self, manifest));
    // A manifest that demanded elevation would also stop start() from launching this program out
    // of an unelevated run.
    EXPECT_NE(xml.find("level=\"asInvoker\""), std::string::npos);
    EXPECT_NE(xml.find("PerMonitorV2"), std::string::npos);
    EXPECT_NE(xml.find("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"), std::string::npos);
}

// --- child modes ----------------------------------------------------------------------------

int runChildMode(const std::wstring &mode) {
    if (mode == L"--sleep") {
        // Longer than any wait in the tests, yet limited, so a forgotten sleeper ends by itself.
        Sleep(30000);
        return 0;
    }
    if (mode == L"--exit") {
        return 0;
    }
    if (mode == L"--installed") {
        return isInstalledForUpdate() ? kInstalled : kNotInstalled;
    }
    if (mode == L"--mutex") {
        SingleInstanceMutex mutex;
        return mutex.alreadyExists() ? 20 : 21;
    }
    if (mode == L"--ask-show") {
        return askRunningCopyToShow() ? 30 : 31;
    }
    if (mode == L"--bring-forward") {
        bringRunningCopyForward();
        return 0;
    }
    if (mode == L"--guardian") {
        CoreGuard guard;
        auto sleeper = start(L"--sleep");
        guard.guardProcess(sleeper->pid);
        const std::string line = std::to_string(sleeper->pid) + "\n";
        DWORD written = 0;
        // Written straight to the handle, so no buffer holds the line back while the guardian
        // sleeps. It must come after guardProcess, since the test takes it as the sign that the
        // guard is in place.
        WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()),
                  &written, nullptr);
        // Keep the sleeper's handle open without the Child destructor ending it.
        sleeper->process = nullptr;
        // The guard must stay open until the test kills this process; returning earlier would
        // close it in the ordinary way and prove nothing about a kill.
        Sleep(30000);
        return 0;
    }
    return -1;
}

// ---- Session start and network changes -------------------------------------------------------

std::wstring runValue() {
    wchar_t buffer[1024] = {};
    // The size is in bytes, not characters. A missing value, another type or text too long for the
    // buffer all give an empty string.
    DWORD bytes = sizeof buffer;
    const LSTATUS status =
        RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                     L"OrvelVPN", RRF_RT_REG_SZ, nullptr, buffer, &bytes);
    return status == ERROR_SUCCESS ? std::wstring(buffer) : std::wstring();
}

TEST(SessionStart, RunValueIsWrittenComparedWithoutCaseAndRemoved) {
    // Works on the real Run value of the current user, so whatever was there is removed first and
    // is not restored.
    unregisterSessionStart();
    const std::string program = "C:\\Program Files\\Orvel VPN\\OrvelVPN.exe";
    EXPECT_EQ(sessionStartState(program), SessionStartState::absent);

    registerSessionStart(program);
    // The path contains spaces, so it is stored in quotes to be read as one program name.
    EXPECT_EQ(runValue(), L"\"C:\\Program Files\\Orvel VPN\\OrvelVPN.exe\"");
    EXPECT_EQ(sessionStartState(program), SessionStartState::current);
    EXPECT_EQ(sessionStartState("c:\\program files\\orvel vpn\\orvelvpn.exe"),
              SessionStartState::current);
    EXPECT_EQ(sessionStartState("D:\\Other\\OrvelVPN.exe"), SessionStartState::other);

    // A path that is not plain ASCII arrives as UTF-8 and is stored as UTF-16.
    registerSessionStart("C:\\Users\\\xD0\x90\xD0\xBD\xD1\x8F\\OrvelVPN.exe");
    // The six bytes D0 90, D0 BD and D1 8F become the three characters 0410, 043D and 044F.
    EXPECT_EQ(runValue(), L"\"C:\\Users\\\x0410\x043D\x044F\\OrvelVPN.exe\"");
    EXPECT_EQ(sessionStartState(program), SessionStartState::other);

    unregisterSessionStart();
    EXPECT_EQ(runValue(), L"");
    EXPECT_EQ(sessionStartState(program), SessionStartState::absent);
    unregisterSessionStart(); // already gone: fine
}

TEST(SessionStart, PathThatIsNotUtf8IsRefused) {
    // FF and FE never occur in UTF-8. The state checked next must still be absent, so the refusal
    // has to come before anything is written.
    EXPECT_THROW(registerSessionStart("C:\\\xFF\xFE.exe"), OsError);
    EXPECT_EQ(sessionStartState("C:\\x.exe"), SessionStartState::absent);
}

TEST(RouteWatch, DefaultRoutesOfTheMachinesAdaptersCount) {
    MIB_IPFORWARD_ROW2 row{};
    // The loopback adapter: it exists everywhere, and its alias is not the tunnel's.
    ASSERT_EQ(ConvertInterfaceIndexToLuid(1, &row.InterfaceLuid), static_cast<DWORD>(NO_ERROR));
    row.DestinationPrefix.Prefix.si_family = AF_INET;
    // Length 0 matches every address, which makes it the default route; 24 below describes a
    // single subnet and must not count.
    row.DestinationPrefix.PrefixLength = 0;
    EXPECT_TRUE(routeRowCounts(&row));
    row.DestinationPrefix.PrefixLength = 24;
    EXPECT_FALSE(routeRowCounts(&row));
    // A notice that carries no row still counts as a change.
    EXPECT_TRUE(routeRowCounts(nullptr));
}

TEST(RouteWatch, RegistersWithTheSystemAndStopsCleanly) {
    // Atomic because the system may call back on another thread, and declared outside the inner
    // scope so that it outlives the watch.
    std::atomic<int> calls{0};
    {
        RouteWatch watch([&calls] { ++calls; });
        EXPECT_EQ(watch.descriptor(), -1);
        watch.readPending(); // nothing to read on Windows
    }
    // No initial notification is asked for, and none arrives once it is gone.
    Sleep(50);
    EXPECT_EQ(calls.load(), 0);
}

// ---- Wakes from sleep ---------------------------------------------------------------------------

const PowerSubscription &subscriptionOf(const ResumeWatch &watch) {
    // The watch hands out an untyped pointer, so this cast must name the type it really stores.
    // The pointer must not be null, and the reference is used only while the watch lives.
    return *static_cast<const PowerSubscription *>(watch.systemSubscription());
}

// Calls back as the system does: from a thread of its own.
void deliver(const PowerSubscription &subscription, ULONG event) {
    // Joined at once, so the callback has finished when deliver returns: the counts can be read
    // directly and the captured reference stays valid. The callback must report success even for
    // events it ignores.
    std::thread([&subscription, event] {
        EXPECT_EQ(subscription.callback(subscription.context, event, nullptr),
                  static_cast<ULONG>(ERROR_SUCCESS));
    }).join();
}

TEST(ResumeWatch, RegistersWithTheSystem) {
    std::atomic<int> calls{0};
    ResumeWatch watch([&calls] { ++calls; });
    EXPECT_EQ(watch.descriptor(), -1);
    watch.readPending(); // nothing to read on Windows
    ASSERT_NE(watch.systemSubscription(), nullptr);
    EXPECT_NE(subscriptionOf(watch).callback, nullptr);
    Sleep(50);
    EXPECT_EQ(calls.load(), 0);
}

// The events are delivered in order, and resumes is the total expected afterwards. name becomes
// part of the test name, so it must be unique and contain only letters and digits.
struct PowerCase {
    const char *name;
    std::vector<ULONG> events;
    int resumes;
};
class ResumeNotice : public ::testing::TestWithParam<PowerCase> {};

// One wake may bring two resume events, but only the first counts until a suspend arrives. In
// TwoWakes the first automatic resume makes 1, the person's resume adds nothing, the second
// suspend allows another, and the last event makes 2. A new watch counts its first resume without
// a suspend before it.
TEST_P(ResumeNotice, OneResumePerWake) {
    std::atomic<int> calls{0};
    ResumeWatch watch([&calls] { ++calls; });
    for (const ULONG event : GetParam().events) {
        deliver(subscriptionOf(watch), event);
    }
    EXPECT_EQ(calls.load(), GetParam().resumes);
}

INSTANTIATE_TEST_SUITE_P(
    Events, ResumeNotice,
    ::testing::Values(
        PowerCase{"WokenByATimer", {PBT_APMRESUMEAUTOMATIC}, 1},
        PowerCase{"WokenByAPerson", {PBT_APMRESUMEAUTOMATIC, PBT_APMRESUMESUSPEND}, 1},
        PowerCase{"OnlyTheResumeOfAPerson", {PBT_APMRESUMESUSPEND}, 1},
        PowerCase{"TwoWakes",
                  {PBT_APMSUSPEND, PBT_APMRESUMEAUTOMATIC, PBT_APMRESUMESUSPEND, PBT_APMSUSPEND,
                   PBT_APMRESUMEAUTOMATIC},
                  2},
        PowerCase{"RepeatedNoticesWithoutASuspend",
                  {PBT_APMRESUMEAUTOMATIC, PBT_APMRESUMEAUTOMATIC, PBT_APMRESUMESUSPEND},
                  1},
        PowerCase{"OtherPowerEvents",
                  {PBT_APMSUSPEND, PBT_APMPOWERSTATUSCHANGE, PBT_POWERSETTINGCHANGE,
                   PBT_APMQUERYSUSPEND, PBT_APMBATTERYLOW},
                  0}),
    [](const ::testing::TestParamInfo<PowerCase> &info) { return std::string(info.param.name); });

TEST(ResumeWatch, ACallAfterTheWatchIsGoneFindsNothing) {
    std::atomic<int> first{0};
    std::atomic<int> second{0};
    PowerSubscription old{};
    {
        ResumeWatch watch([&first] { ++first; });
        // Copied by value, so the callback and context can still be used after the watch is
        // destroyed.
        old = subscriptionOf(watch);
    }
    ResumeWatch next([&second] { ++second; });
    // A reused context would let a late call for the old watch count as a wake for the new one.
    EXPECT_NE(subscriptionOf(next).context, old.context);
    // The system may still be inside, or just entering, a call for the old registration.
    deliver(old, PBT_APMRESUMEAUTOMATIC);
    EXPECT_EQ(first.load(), 0);
    EXPECT_EQ(second.load(), 0);
    // The new watch must still react to its own context after ignoring the stale call.
    deliver(subscriptionOf(next), PBT_APMRESUMEAUTOMATIC);
    EXPECT_EQ(second.load(), 1);
}

} // namespace
} // namespace orvel::platform

// Child modes have to be settled before GoogleTest starts, or every child would run the whole
// suite and start children of its own. A single GoogleTest option also gives a count of 2, but
// runChildMode answers -1 for it and the tests run, so no mode may use -1 as its exit code.
int main(int argc, char **argv) {
    int count = 0;
    LPWSTR *args = CommandLineToArgvW(GetCommandLineW(), &count);
    // The tests start this program again in one of its child roles.
    const int code = (args && count == 2) ? orvel::platform::runChildMode(args[1]) : -1;
    // Freed only now because runChildMode reads args[1]; freeing null is harmless.
    LocalFree(args);
    if (code != -1) {
        return code;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
