// The start and the close of an installation's host. The start is one code for the setup program
// (start-host) and the trial: the host must come up as the first instance, so it waits for a closing
// host's lock and never starts a second one beside a host that runs. The close (close-host) asks as
// Windows asks a program and waits; it never ends a process.
#include "engine.h"
#include "../../include/names.h"

#include <stdio.h>
#include <wchar.h>

static const wchar_t HOST_CLASS[] = L"" NAME_HOST_CLASS;
static const DWORD LOCK_LOOK_MS = 100;

int hostWindowShows() { return FindWindowW(HOST_CLASS, NULL) != NULL; }

int startFolderHost(const wchar_t *folder, int closed, void (*pause)(DWORD), HANDLE *process, DWORD *id) {
    static wchar_t image[PATH_UNITS], opened[PATH_UNITS], commandLine[PATH_UNITS + 2];
    *process = NULL;
    *id = 0;
    if (!joinPath(image, folder, HOST_NAME) || !extendedPath(image, opened) || !pathExists(opened)) return -1;
    // A host that nobody asked to close holds its lock for as long as it runs: with its window there,
    // waiting for the lock would only keep the run a minute longer.
    if (!closed && hostWindowShows()) return 0;
    // A host that was asked to close may still be ending, and holds its lock until it has.
    ULONGLONG until = GetTickCount64() + HOST_LOCK_MS;
    while (hostLockStands() && GetTickCount64() < until) pause(LOCK_LOOK_MS);
    if (hostWindowShows()) return 0;
    int units = _snwprintf(commandLine, PATH_UNITS + 2, L"\"%ls\"", image);
    if (units <= 0 || units >= PATH_UNITS + 2) return -1;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started = {};
    if (!CreateProcessW(image, commandLine, NULL, NULL, FALSE, 0, NULL, folder, &startup, &started)) return -1;
    CloseHandle(started.hThread);
    *process = started.hProcess;
    *id = started.dwProcessId;
    return 1;
}

// ---- the host's close ---------------------------------------------------------------------------------------

static const wchar_t HOST_LOCK[] = L"" NAME_HOST_LOCK;

ULONGLONG handHostLock(DWORD owner) {
    HANDLE ownerProcess = OpenProcess(PROCESS_DUP_HANDLE, FALSE, owner);
    if (!ownerProcess) return 0;
    // Taken whether or not a host holds it already: the lock is the mutex's existence.
    HANDLE lock = CreateMutexW(NULL, FALSE, HOST_LOCK);
    HANDLE handed = NULL;
    if (lock && !DuplicateHandle(GetCurrentProcess(), lock, ownerProcess, &handed, 0, FALSE, DUPLICATE_SAME_ACCESS))
        handed = NULL;
    if (lock) CloseHandle(lock);
    CloseHandle(ownerProcess);
    return (ULONGLONG)(UINT_PTR)handed;
}

int closeFolderHost(const wchar_t *folder, DWORD limitMs, const wchar_t *answerFile, DWORD owner) {
    static wchar_t answer[64];
    // The lock first, so that a start of ZEVIK.exe from now on runs nothing; then the host is asked to
    // close as Windows asks a program, and stops its service in order.
    ULONGLONG lock = handHostLock(owner);
    HWND window = FindWindowW(HOST_CLASS, NULL);
    int closed = window && PostMessageW(window, WM_CLOSE, 0, 0);
    _snwprintf(answer, 64, L"lock=%llu\nclosed=%d\n", lock, closed);
    answer[63] = 0;
    // Told before the wait, which may fail: the setup program owns the lock's handle either way.
    if (!writeAnswerText(answerFile, answer)) return EXIT_FAILED;
    return waitFree(folder, limitMs) ? EXIT_OK : EXIT_FAILED;
}
