#pragma once

// Child processes for the host's guard tests.

#include <QTest>

#include <sys/wait.h>
#include <unistd.h>

namespace orvel::testing {

// A child that sleeps for 30 s unless something ends it.
inline pid_t startSleeper() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/sleep", "sleep", "30", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// The signal that ended the child; 0 while it still runs after the timeout.
inline int endingSignal(pid_t pid, int timeoutMs = 5000) {
    for (int waited = 0; waited < timeoutMs; waited += 5) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
        }
        QTest::qWait(5);
    }
    return 0;
}

} // namespace orvel::testing
