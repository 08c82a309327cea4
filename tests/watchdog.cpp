// A bound on every test of a test program and on the program's own end: a test still running at its limit,
// or a program still alive well after its last test, is named on standard output and the process is ended
// with a failing code, so that a hang costs seconds instead of the runner's whole timeout.
#include "watchdog.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdio.h>
#include <stdlib.h>

namespace {

const DWORD DEFAULT_TEST_LIMIT_S = 600; // a run by hand: under ctest, ZEVIK_TEST_LIMIT gives each its own
const DWORD EXIT_LIMIT_MS = 15000;      // from the last test's end to the process's end
const UINT HANG_EXIT_CODE = 124;
const int NAME_UNITS = 512;

SRWLOCK stateLock = SRWLOCK_INIT;
ULONGLONG deadline;       // GetTickCount64 value at which the watch fires; 0 while nothing is watched
char watched[NAME_UNITS]; // what is running: a test's full name, or the program's end
HANDLE wake;              // set whenever the deadline changes

void watch(const char *what, ULONGLONG ms) {
    AcquireSRWLockExclusive(&stateLock);
    snprintf(watched, NAME_UNITS, "%s", what);
    deadline = ms ? GetTickCount64() + ms : 0;
    ReleaseSRWLockExclusive(&stateLock);
    if (wake) SetEvent(wake);
}

DWORD testLimitMs() {
    char text[16] = "";
    DWORD length = GetEnvironmentVariableA("ZEVIK_TEST_LIMIT", text, sizeof text);
    unsigned long seconds = length > 0 && length < sizeof text ? strtoul(text, NULL, 10) : 0;
    return (seconds ? (DWORD)seconds : DEFAULT_TEST_LIMIT_S) * 1000;
}

// Sleeps until the deadline or a change of it; at the deadline it reports and ends the whole process.
// It is no wait of a test: the process's end takes this thread with it.
DWORD WINAPI watchdogThread(void *) {
    for (;;) {
        char what[NAME_UNITS];
        AcquireSRWLockShared(&stateLock);
        ULONGLONG due = deadline;
        memcpy(what, watched, sizeof what);
        ReleaseSRWLockShared(&stateLock);
        ULONGLONG now = GetTickCount64();
        if (due && now >= due) endHungProgram(what);
        WaitForSingleObject(wake, due ? (DWORD)(due - now) : INFINITE);
    }
}

class Watchdog : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &test) override {
        char name[NAME_UNITS];
        snprintf(name, NAME_UNITS, "%s.%s (limit %lu s)", test.test_suite_name(), test.name(),
                 testLimitMs() / 1000);
        watch(name, testLimitMs());
    }
    void OnTestEnd(const ::testing::TestInfo &) override { watch("", 0); }
    // Static destructors and exit handlers still run after this; none of them may hold the process.
    void OnTestProgramEnd(const ::testing::UnitTest &) override {
        watch("the test program's end after its last test", EXIT_LIMIT_MS);
    }
};

// Installed before main runs, so that every program linked with it is watched without a line of its own.
bool install() {
    wake = CreateEventW(NULL, FALSE, FALSE, NULL);
    if (!wake) return false;
    HANDLE thread = CreateThread(NULL, 0, watchdogThread, NULL, 0, NULL);
    if (!thread) return false;
    CloseHandle(thread);
    ::testing::UnitTest::GetInstance()->listeners().Append(new Watchdog);
    return true;
}

const bool installed = install();

} // namespace

void endHungProgram(const char *what) {
    printf("\n[ WATCHDOG ] %s has not ended in time: the process is ended here (exit code %u)\n", what,
           HANG_EXIT_CODE);
    fflush(stdout);
    TerminateProcess(GetCurrentProcess(), HANG_EXIT_CODE);
    ExitProcess(HANG_EXIT_CODE); // not reached: TerminateProcess of this process does not return
}

void joinWithin(std::thread &thread, DWORD ms, const char *what) {
    if (!thread.joinable()) return;
    HANDLE handle = (HANDLE)pthread_gethandle(thread.native_handle());
    if (handle && WaitForSingleObject(handle, ms) == WAIT_TIMEOUT) {
        char text[256];
        snprintf(text, sizeof text, "%s (waited %lu ms for it)", what, ms);
        endHungProgram(text);
    }
    thread.join();
}
