// The setup engine's watch on an install folder: waits, with a growing pause and a time limit, until no
// process runs from the folder and no file of the installation is held open in a way that would stop it
// from being moved. It never ends or signals a process: what runs from the folder is asked to close by
// the setup program itself, and is then given the time to finish what it is writing.
#include "engine.h"

#include <tlhelp32.h>

#include <wchar.h>

static const DWORD FIRST_PAUSE_MS = 100; // a host that stops at once is seen after a tenth of a second
static const DWORD LONGEST_PAUSE_MS = 2000;

static wchar_t folderPlain[PATH_UNITS]; // the folder, full and long form
static wchar_t folderOpened[PATH_UNITS]; // the same as its files are opened
static DWORD parentId;                  // the setup program that started this one, which may run from there
static Manifest installed;              // the files that must be movable

int processesMatching(const wchar_t *prefix, size_t units, DWORD except, DWORD *ids, int room) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    int count = 0;
    DWORD self = GetCurrentProcessId();
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == self || entry.th32ProcessID == 0 || (except && entry.th32ProcessID == except))
            continue;
        // Processes of other users or sessions cannot be opened; they cannot run our per-user folder.
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
        if (!process) continue;
        static wchar_t image[PATH_UNITS];
        DWORD length = PATH_UNITS;
        if (QueryFullProcessImageNameW(process, 0, image, &length) && startsWithFolded(image, prefix, units)) {
            if (count < room) ids[count] = entry.th32ProcessID;
            count++;
        }
        CloseHandle(process);
    }
    CloseHandle(snapshot);
    return count;
}

int runsFromFolder(const wchar_t *folder, DWORD except) {
    static wchar_t prefix[PATH_UNITS];
    size_t units = wcslen(folder);
    if (units + 2 > (size_t)PATH_UNITS) return 1;
    wmemcpy(prefix, folder, units);
    prefix[units] = L'\\';
    prefix[units + 1] = 0;
    return processesMatching(prefix, units + 1, except, NULL, 0) != 0; // -1: cannot tell, something may run
}

DWORD parentProcess() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    DWORD parent = 0;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
        if (entry.th32ProcessID == GetCurrentProcessId()) parent = entry.th32ParentProcessID;
    CloseHandle(snapshot);
    return parent;
}

static int folderFree() {
    if (!pathExists(folderOpened)) return 1; // nothing installed there
    if (runsFromFolder(folderPlain, parentId)) return 0; // the setup program may run from there itself
    for (int i = 0; i < installed.count; i++) {
        wchar_t path[PATH_UNITS];
        if (!joinPath(path, folderOpened, installed.files[i].path)) return 0;
        if (!fileMovable(path) && pathExists(path)) return 0; // a missing file has nothing to move
    }
    return 1;
}

int waitFree(const wchar_t *folder, DWORD limitMs) {
    if (!folderAsImagesName(folder, folderPlain) || !extendedPath(folderPlain, folderOpened)) return 0;
    wchar_t manifestPath[PATH_UNITS];
    if (!joinPath(manifestPath, folderOpened, MANIFEST_NAME)) return 0;
    installed.count = 0;
    if (pathExists(manifestPath) ? !readManifest(manifestPath, &installed) : !legacyManifest(folderOpened, &installed))
        return 0;
    if (installed.count < MAX_FILES) { // the manifest itself moves too
        lstrcpynW(installed.files[installed.count].path, MANIFEST_NAME, REL_UNITS);
        installed.count++;
    }
    parentId = parentProcess(); // the setup program, which may itself have been run from the folder
    ULONGLONG deadline = GetTickCount64() + limitMs;
    DWORD pause = FIRST_PAUSE_MS;
    for (;;) {
        if (folderFree()) return 1;
        ULONGLONG now = GetTickCount64();
        if (now >= deadline) return 0;
        ULONGLONG left = deadline - now;
        Sleep(left < pause ? (DWORD)left : pause);
        pause = pause * 2 > LONGEST_PAUSE_MS ? LONGEST_PAUSE_MS : pause * 2;
    }
}
