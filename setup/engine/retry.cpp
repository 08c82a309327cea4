// The engine's file operations tried again while someone else holds the file: Defender and the scanners
// common in shops open a freshly written executable and keep it for seconds. Only a failure that such a
// hold explains is tried again, with a growing pause, for at most FILE_RETRY_MS per operation. The time
// that operations waited for in vain counts against their step: once it reaches STEP_RETRY_MS, each
// further operation of the step gets one try, so that a put-back meeting many files held for good ends
// within a bound instead of waiting for each in turn, while a step whose files a scanner lets go of one
// after another is not cut short.
#include "engine.h"

static const DWORD FIRST_PAUSE_MS = 50;
static const DWORD LONGEST_PAUSE_MS = 2000;
static const DWORD FILE_RETRY_MS = 30000;
static const DWORD STEP_RETRY_MS = 40000;

static DWORD stepLostMs; // what this step's failed operations waited for, at most STEP_RETRY_MS
static const char *firstReason = "";

void noteFailure(const char *reason) {
    if (!firstReason[0]) firstReason = reason;
}

void noteFailedOperation(DWORD error) {
    switch (error) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        noteFailure(REASON_FILE_HELD);
        break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        noteFailure(REASON_NO_SPACE);
        break;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_WRITE_FAULT:
        noteFailure(REASON_NOT_WRITABLE);
        break;
    }
}

const char *stepFailure() { return firstReason; }

void forgetFailure() { firstReason = ""; }

void beginRetryStep() { stepLostMs = 0; }

int passingFailure(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION || error == ERROR_ACCESS_DENIED;
}

void startRetry(Retry *retry) {
    DWORD left = STEP_RETRY_MS - stepLostMs;
    retry->started = opClock();
    retry->deadline = retry->started + (left < FILE_RETRY_MS ? left : FILE_RETRY_MS);
    retry->pause = FIRST_PAUSE_MS;
}

int retryAgain(Retry *retry) {
    DWORD error = GetLastError();
    ULONGLONG now = opClock();
    if (!passingFailure(error) || now >= retry->deadline) {
        ULONGLONG waited = now - retry->started;
        stepLostMs = waited >= STEP_RETRY_MS - stepLostMs ? STEP_RETRY_MS : stepLostMs + (DWORD)waited;
        noteFailedOperation(error);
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
