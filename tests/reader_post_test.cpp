// The reader where Wine cannot make it fail: its hand-over when the window is gone (every string it made
// must be freed by the reader itself) and an exit code that cannot be read. This binary builds the reader
// with its calloc and free routed to trackers, to see each allocation, and GetExitCodeProcess substituted.
#include "host.h"
#include "reader_child.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>

namespace {

SRWLOCK trackLock = SRWLOCK_INIT;
bool tracking;                  // only allocations made while a reader runs are followed
std::set<void *> *outstanding; // strings and items not yet freed

} // namespace

void *trackedCalloc(size_t count, size_t size) {
    void *p = calloc(count, size);
    AcquireSRWLockExclusive(&trackLock);
    if (tracking && p) outstanding->insert(p);
    ReleaseSRWLockExclusive(&trackLock);
    return p;
}

void trackedFree(void *p) {
    AcquireSRWLockExclusive(&trackLock);
    if (tracking && p) outstanding->erase(p);
    ReleaseSRWLockExclusive(&trackLock);
    free(p);
}

namespace {

std::atomic<bool> exitCodeFails{false}; // GetExitCodeProcess fails while set
std::atomic<int> failedReads{0};

// Fails as a query refused by the system would, after putting 0 where the code goes: a reader that
// ignores the failure takes the end for an orderly one.
BOOL WINAPI substituteGetExitCodeProcess(HANDLE process, LPDWORD code) {
    if (!exitCodeFails) {
        static decltype(&GetExitCodeProcess) real = (decltype(&GetExitCodeProcess))(void *)GetProcAddress(
            GetModuleHandleW(L"kernel32.dll"), "GetExitCodeProcess");
        return real(process, code);
    }
    failedReads++;
    *code = 0;
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
}

} // namespace

extern "C" {
decltype(&substituteGetExitCodeProcess) __imp_GetExitCodeProcess = substituteGetExitCodeProcess;
}

namespace {

TEST(ReaderHandover, StringsWhosePostFailsAreFreedByTheReader) {
    outstanding = new std::set<void *>;

    // A window that is gone before anything is posted.
    window = makeNoticeWindow(L"ReaderPostTestWindow");
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(DestroyWindow(window));

    // A child whose input has ended before it starts: the reader's wait returns at once.
    HANDLE childInput = NULL;
    child = startStubChild(0, &childInput);
    ASSERT_NE(child, nullptr);
    CloseHandle(childInput);

    HANDLE outRead = NULL, outWrite = NULL;
    ASSERT_TRUE(CreatePipe(&outRead, &outWrite, NULL, 0));
    std::string stream;
    for (int i = 0; i < 20; i++)
        stream += "Local development address: http://127.0.0.1:80/#setup=ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef\n"
                  "Desktop update installer: C:\\x.exe\n";

    AcquireSRWLockExclusive(&trackLock);
    tracking = true;
    ReleaseSRWLockExclusive(&trackLock);
    HANDLE thread = CreateThread(NULL, 0, readOutput, outRead, 0, NULL);
    ASSERT_NE(thread, nullptr);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(outWrite, stream.data(), (DWORD)stream.size(), &written, NULL));
    CloseHandle(outWrite);
    ASSERT_EQ(WaitForSingleObject(thread, 30000), WAIT_OBJECT_0);
    AcquireSRWLockExclusive(&trackLock);
    tracking = false;
    size_t left = outstanding->size();
    ReleaseSRWLockExclusive(&trackLock);
    EXPECT_EQ(left, 0u);
    // Nothing was left queued either, the exit report included.
    EXPECT_FALSE(takeHandover(MSG_ADDRESS, NULL, NULL));
    EXPECT_FALSE(takeHandover(MSG_UPDATE, NULL, NULL));
    EXPECT_FALSE(takeHandover(MSG_EXITED, NULL, NULL));
    CloseHandle(thread);
    CloseHandle(child);
    child = NULL;
    window = NULL;
}

// An exit code that cannot be read is reported as 1, so that the user hears of the unexpected end.
TEST(ReaderExit, UnreadableExitCodeIsReportedAsOne) {
    window = makeNoticeWindow(L"ReaderExitTestWindow");
    ASSERT_NE(window, nullptr);
    HANDLE childInput = NULL;
    child = startStubChild(0, &childInput); // an orderly end, which nobody can read
    ASSERT_NE(child, nullptr);
    CloseHandle(childInput);

    HANDLE outRead = NULL, outWrite = NULL;
    ASSERT_TRUE(CreatePipe(&outRead, &outWrite, NULL, 0));
    exitCodeFails = true;
    HANDLE thread = CreateThread(NULL, 0, readOutput, outRead, 0, NULL);
    ASSERT_NE(thread, nullptr);
    CloseHandle(outWrite);
    ASSERT_EQ(WaitForSingleObject(thread, 30000), WAIT_OBJECT_0);
    exitCodeFails = false;
    EXPECT_GE(failedReads.load(), 1) << "the reader did not ask for the exit code";

    MSG notice;
    ASSERT_TRUE(PeekMessageW(&notice, window, MSG_EXITED, MSG_EXITED, PM_REMOVE)) << "no exit notice";
    EXPECT_EQ(notice.wParam, 1u);
    DWORD code = 0;
    ASSERT_TRUE(takeHandover(MSG_EXITED, NULL, &code));
    EXPECT_EQ(code, 1u);
    CloseHandle(thread);
    CloseHandle(child);
    child = NULL;
    DestroyWindow(window);
    window = NULL;
}

} // namespace
