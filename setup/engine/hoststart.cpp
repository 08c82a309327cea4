// The start of an installation's host, one code for the setup program (start-host) and the trial: the
// host must come up as the first instance, so it waits for a closing host's lock and never starts a
// second one beside a host that runs.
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
