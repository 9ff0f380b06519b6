/*
 * Lets a second copy of the program detect a running one and ask it to show itself.
 * HostMessageWindow owns a hidden window with a fixed class and title, by which findHostWindow
 * locates it from another process. The request travels as a registered window message, and the
 * window procedure turns it and several system messages into the owner's callbacks.
 * SingleInstanceMutex only reports whether the named mutex was there already; acting on that is up
 * to the caller.
 */
#include "platform/windows/single_instance.h"

#include "platform/common/host_names.h"
#include "platform/windows/wide.h"

#include <windows.h>

#include <dwmapi.h>

namespace orvel::platform {

namespace {
// Reinterprets the pointer without copying, which relies on the equal character sizes asserted in
// wide.h.
const wchar_t *wide(const char16_t *text) {
    return reinterpret_cast<const wchar_t *>(text);
}

HWND findHostWindow() {
    return FindWindowW(wide(kHostWindowClass), wide(kHostWindowTitle));
}

// Windows restricts which processes may take the foreground, and one that has the right can pass
// it on. This comes before the message is posted, so the other copy already has the right when it
// reacts. The pid stays 0 if the window has gone.
void allowForeground(HWND window) {
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    if (pid != 0) {
        AllowSetForegroundWindow(pid);
    }
}

void call(const std::function<void()> &callback) {
    if (callback) {
        callback();
    }
}
} // namespace

// Processes that register the same name get the same number, which is how two copies agree on the
// message.
unsigned restoreWindowMessage() noexcept {
    static const UINT message = RegisterWindowMessageW(wide(kRestoreWindowMessageName));
    return message;
}

unsigned taskbarCreatedMessage() noexcept {
    static const UINT message = RegisterWindowMessageW(L"TaskbarCreated");
    return message;
}

struct HostMessageWindow::Impl {
    Callbacks callbacks;
    HWND window = nullptr;

    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        // Carries the Impl pointer given to CreateWindowExW; storing it in the window lets later
        // messages find their object.
        if (message == WM_NCCREATE) {
            auto *create = reinterpret_cast<CREATESTRUCTW *>(lParam);
            SetWindowLongPtrW(window, GWLP_USERDATA,
                              reinterpret_cast<LONG_PTR>(create->lpCreateParams));
            return DefWindowProcW(window, message, wParam, lParam);
        }
        auto *self = reinterpret_cast<Impl *>(GetWindowLongPtrW(window, GWLP_USERDATA));
        // Some messages arrive before WM_NCCREATE has stored the pointer, or after WM_NCDESTROY
        // has cleared it.
        if (!self) {
            return DefWindowProcW(window, message, wParam, lParam);
        }
        // Registered numbers are known only at run time, so they cannot be case labels in the
        // switch below.
        if (message == restoreWindowMessage()) {
            call(self->callbacks.restoreRequested);
            return 0;
        }
        if (message == taskbarCreatedMessage()) {
            call(self->callbacks.taskbarCreated);
            return 0;
        }
        switch (message) {
        // Only agrees to the end of the session; sessionEnding waits for WM_ENDSESSION, whose
        // wParam is zero if the end was called off.
        case WM_QUERYENDSESSION:
            return TRUE;
        case WM_ENDSESSION:
            if (wParam) {
                call(self->callbacks.sessionEnding);
            }
            return 0;
        case WM_DWMCOLORIZATIONCOLORCHANGED:
            call(self->callbacks.colorizationChanged);
            return 0;
        // The last message of a window. Clearing both links keeps the destructor from destroying
        // it a second time.
        case WM_NCDESTROY:
            SetWindowLongPtrW(window, GWLP_USERDATA, 0);
            self->window = nullptr;
            break;
        default:
            break;
        }
        return DefWindowProcW(window, message, wParam, lParam);
    }
};

HostMessageWindow::HostMessageWindow(Callbacks callbacks) : m_impl(std::make_unique<Impl>()) {
    // Set before the window exists, because CreateWindowExW already runs the procedure.
    m_impl->callbacks = std::move(callbacks);
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass{};
    // A class name can be registered once per module, so a further object in this process reuses
    // the class.
    if (!GetClassInfoExW(instance, wide(kHostWindowClass), &windowClass)) {
        windowClass = {};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = &Impl::procedure;
        windowClass.hInstance = instance;
        windowClass.lpszClassName = wide(kHostWindowClass);
        RegisterClassExW(&windowClass);
    }
    // Never shown: a hidden top-level window still gets broadcasts, unlike a message-only one.
    m_impl->window =
        CreateWindowExW(WS_EX_TOOLWINDOW, wide(kHostWindowClass), wide(kHostWindowTitle), WS_POPUP,
                        0, 0, 0, 0, nullptr, nullptr, instance, m_impl.get());
    if (m_impl->window) {
        // An unelevated second copy runs at a lower integrity level than this one.
        ChangeWindowMessageFilterEx(m_impl->window, restoreWindowMessage(), MSGFLT_ALLOW, nullptr);
    }
}

HostMessageWindow::~HostMessageWindow() {
    // Must run on the thread that created the window. The procedure runs inside this call and
    // still uses m_impl.
    if (m_impl->window) {
        DestroyWindow(m_impl->window);
    }
}

bool HostMessageWindow::isCreated() const noexcept {
    return m_impl->window != nullptr;
}

std::uintptr_t HostMessageWindow::handle() const noexcept {
    return reinterpret_cast<std::uintptr_t>(m_impl->window);
}

bool askRunningCopyToShow() noexcept {
    HWND window = findHostWindow();
    if (!window) {
        return false;
    }
    allowForeground(window);
    // Posted rather than sent, so a busy copy cannot block the caller; true means the window was
    // found, not that it was shown.
    PostMessageW(window, restoreWindowMessage(), 0, 0);
    return true;
}

SingleInstanceMutex::SingleInstanceMutex() noexcept {
    m_handle = CreateMutexW(nullptr, TRUE, wide(kSingleInstanceMutexName));
    // Read straight after CreateMutexW, which returns a valid handle for an existing mutex too;
    // only the error code tells the cases apart.
    m_alreadyExists = GetLastError() == ERROR_ALREADY_EXISTS;
}

SingleInstanceMutex::~SingleInstanceMutex() {
    if (m_handle) {
        CloseHandle(m_handle);
    }
}

void bringRunningCopyForward() noexcept {
    if (HWND window = findHostWindow()) {
        allowForeground(window);
    }
    // The broadcast also reaches the running copy's window when the lookup above missed it
    // (for example while it is still being created).
    PostMessageW(HWND_BROADCAST, restoreWindowMessage(), 0, 0);
}

} // namespace orvel::platform
