// The engine's file operations tried again while someone else holds the file: Defender and the scanners
// common in shops open a freshly written executable and keep it for seconds. Only a failure that such a
// hold explains is tried again, with a growing pause, for at most FILE_RETRY_MS per operation and
// STEP_RETRY_MS for all the operations of one step together, so that a step meeting many held files
// ends within a bound instead of waiting for each in turn.
#include "engine.h"

static const DWORD FIRST_PAUSE_MS = 50;
static const DWORD LONGEST_PAUSE_MS = 2000;
static const DWORD FILE_RETRY_MS = 30000;
static const DWORD STEP_RETRY_MS = 40000;

static ULONGLONG stepDeadline; // 0 until the first step begins

void beginRetryStep() { stepDeadline = opClock() + STEP_RETRY_MS; }

int passingFailure(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION || error == ERROR_ACCESS_DENIED;
}

void startRetry(Retry *retry) {
    retry->deadline = opClock() + FILE_RETRY_MS;
    if (stepDeadline && stepDeadline < retry->deadline) retry->deadline = stepDeadline;
    retry->pause = FIRST_PAUSE_MS;
}

int retryAgain(Retry *retry) {
    DWORD error = GetLastError();
    if (!passingFailure(error)) return 0;
    ULONGLONG now = opClock();
    if (now >= retry->deadline) {
        SetLastError(error);
        return 0;
    }
    DWORD pause = retry->pause;
    if (now + pause > retry->deadline) pause = (DWORD)(retry->deadline - now);
    opPause(pause);
    retry->pause = retry->pause * 2 > LONGEST_PAUSE_MS ? LONGEST_PAUSE_MS : retry->pause * 2;
    SetLastError(error);
    return 1;
}

int moveRetried(const wchar_t *from, const wchar_t *to) {
    Retry retry;
    startRetry(&retry);
    while (!opMove(from, to))
        if (!retryAgain(&retry)) return 0;
    return 1;
}

// A file that is not there any more is gone as wanted.
int deleteRetried(const wchar_t *path) {
    Retry retry;
    startRetry(&retry);
    while (!opDelete(path)) {
        DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return 1;
        if (!retryAgain(&retry)) return 0;
    }
    return 1;
}

int makeFolderRetried(const wchar_t *path) {
    Retry retry;
    startRetry(&retry);
    while (!opMakeFolder(path))
        if (!retryAgain(&retry)) return 0;
    return 1;
}

int removeFolderRetried(const wchar_t *path) {
    Retry retry;
    startRetry(&retry);
    while (!opRemoveFolder(path))
        if (!retryAgain(&retry)) return 0;
    return 1;
}

int writeRetried(const wchar_t *path, const char *bytes, DWORD length) {
    Retry retry;
    startRetry(&retry);
    while (!opWriteFile(path, bytes, length))
        if (!retryAgain(&retry)) return 0;
    return 1;
}

int flushRetried(const wchar_t *path) {
    Retry retry;
    startRetry(&retry);
    while (!opFlushFile(path))
        if (!retryAgain(&retry)) return 0;
    return 1;
}

int linkRetried(const wchar_t *existing, const wchar_t *link) {
    Retry retry;
    startRetry(&retry);
    while (!opLink(existing, link))
        if (!retryAgain(&retry)) return 0;
    return 1;
}

HANDLE openReadRetried(const wchar_t *path) {
    Retry retry;
    startRetry(&retry);
    for (;;) {
        HANDLE file = opOpenRead(path);
        if (file != INVALID_HANDLE_VALUE || !retryAgain(&retry)) return file;
    }
}
