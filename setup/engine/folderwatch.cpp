// The setup engine's watch on an install folder: waits, with a growing pause and a time limit, until no
// process runs from the folder and no file of the installation is held open in a way that would stop it
// from being moved. It never ends or signals a process: what runs from the folder is asked to close by
// the setup program itself, and is then given the time to finish what it is writing.
#include "engine.h"
#include "../../include/names.h"

#include <wchar.h>

static const DWORD FIRST_PAUSE_MS = 100; // a host that stops at once is seen after a tenth of a second
static const DWORD LONGEST_PAUSE_MS = 2000;

static wchar_t folderPlain[PATH_UNITS]; // the folder, full and long form
static wchar_t folderOpened[PATH_UNITS]; // the same as its files are opened
static DWORD parentId;                  // the setup program that started this one, which may run from there
static Manifest installed;              // the files that must be movable

// What a file or folder is, whatever path reaches it: its volume and its index on that volume.
struct FileIdentity {
    DWORD volume;
    ULONGLONG index;
};

static int identityOf(const wchar_t *path, FileIdentity *identity) {
    static wchar_t opened[PATH_UNITS];
    if (!extendedPath(path, opened)) return 0;
    HANDLE file = opOpen(opened, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (file == INVALID_HANDLE_VALUE) return 0;
    BY_HANDLE_FILE_INFORMATION information;
    int ok = GetFileInformationByHandle(file, &information) != 0;
    CloseHandle(file);
    if (!ok) return 0;
    identity->volume = information.dwVolumeSerialNumber;
    identity->index = ((ULONGLONG)information.nFileIndexHigh << 32) | information.nFileIndexLow;
    return 1;
}

static int sameFile(const FileIdentity *a, const FileIdentity *b) { return a->volume == b->volume && a->index == b->index; }

struct ProcessMatch {
    const wchar_t *target; // the folder, or the image
    size_t units;          // of the target's text, with the backslash or terminator that must follow it
    int imageOnly;
    FileIdentity identity; // of the target
    int identified;
    DWORD except, self;
    DWORD *ids;
    int room, count;
};

// Whether IMAGE lies inside the match's folder: some folder above it is that folder, however either
// path is spelt (Windows reports images with junctions resolved and long names, and NTFS folds case
// beyond A-Z).
static int imageInside(const wchar_t *image, const ProcessMatch *match) {
    FileIdentity seen;
    if (!identityOf(image, &seen) || seen.volume != match->identity.volume) return 0;
    static wchar_t folder[PATH_UNITS];
    lstrcpynW(folder, image, PATH_UNITS);
    for (;;) {
        wchar_t *slash = wcsrchr(folder, L'\\');
        if (!slash || slash == wcschr(folder, L'\\')) return 0; // up to the drive, not the drive itself
        *slash = 0;
        if (identityOf(folder, &seen) && sameFile(&seen, &match->identity)) return 1;
    }
}

static int matchProcess(DWORD id, DWORD, const wchar_t *image, void *context) {
    ProcessMatch *match = (ProcessMatch *)context;
    if (id == match->self || (match->except && id == match->except)) return 1;
    // The text as a quick first look; otherwise what the files are.
    int runs = startsWithFolded(image, match->target, match->units);
    if (!runs && match->identified) {
        FileIdentity seen;
        runs = match->imageOnly ? identityOf(image, &seen) && sameFile(&seen, &match->identity)
                                : imageInside(image, match);
    }
    if (runs) {
        if (match->count < match->room) match->ids[match->count] = id;
        match->count++;
    }
    return 1;
}

int processesMatching(const wchar_t *folder, int imageOnly, DWORD except, DWORD *ids, int room) {
    static wchar_t prefix[PATH_UNITS];
    size_t units = wcslen(folder);
    if (units + 2 > (size_t)PATH_UNITS) return -1;
    wmemcpy(prefix, folder, units);
    prefix[units] = imageOnly ? 0 : L'\\';
    prefix[units + 1] = 0;
    ProcessMatch match = {};
    match.target = prefix;
    match.units = units + 1;
    match.imageOnly = imageOnly;
    // A target that is not there now has nothing running from it, but for a spelling of its own path.
    match.identified = identityOf(folder, &match.identity);
    match.except = except;
    match.self = GetCurrentProcessId();
    match.ids = ids;
    match.room = room;
    if (!sysProcesses(matchProcess, &match)) return -1;
    return match.count;
}

int runsFromFolder(const wchar_t *folder, DWORD except) {
    return processesMatching(folder, 0, except, NULL, 0) != 0; // -1: cannot tell, something may run
}

// The setup program that started this one: it may itself have been run from inside the folder.
static int noteParent(DWORD id, DWORD parent, const wchar_t *, void *context) {
    if (id != GetCurrentProcessId()) return 1;
    *(DWORD *)context = parent;
    return 0;
}

DWORD parentProcess() {
    DWORD parent = 0;
    sysProcesses(noteParent, &parent);
    return parent;
}

// What kept the folder from being free the last time it was looked at.
static const char *lastHold = REASON_BUSY;

static int folderFree() {
    if (!pathExists(folderOpened)) return 1; // nothing installed there
    lastHold = REASON_BUSY;
    if (runsFromFolder(folderPlain, parentId)) return 0; // the setup program may run from there itself
    lastHold = REASON_FILE_HELD; // nothing runs from there: some other program holds the file open
    for (int i = 0; i < installed.count; i++) {
        wchar_t path[PATH_UNITS];
        if (!joinPath(path, folderOpened, installed.files[i].path)) return 0;
        if (!fileMovable(path) && pathExists(path)) return 0; // a missing file has nothing to move
    }
    return 1;
}

int hostLockStands() {
    HANDLE lock = OpenMutexW(SYNCHRONIZE, FALSE, L"" NAME_HOST_LOCK);
    if (!lock) return 0;
    CloseHandle(lock);
    return 1;
}

// Waits, at most LIMIT_MS, until no process but the setup program runs from the folder; 0 when one still
// does (or the list cannot be read) at the limit.
int waitNoneRuns(const wchar_t *folder, DWORD limitMs) {
    if (!folderAsImagesName(folder, folderPlain)) return 0;
    DWORD setupProgram = parentProcess();
    ULONGLONG deadline = GetTickCount64() + limitMs;
    DWORD pause = FIRST_PAUSE_MS / 2;
    while (runsFromFolder(folderPlain, setupProgram)) {
        ULONGLONG now = GetTickCount64();
        if (now >= deadline) return 0;
        ULONGLONG left = deadline - now;
        Sleep(left < pause ? (DWORD)left : pause);
        pause = pause * 2 > LONGEST_PAUSE_MS ? LONGEST_PAUSE_MS : pause * 2;
    }
    return 1;
}

int waitFree(const wchar_t *folder, DWORD limitMs) {
    if (!folderAsImagesName(folder, folderPlain) || !extendedPath(folderPlain, folderOpened)) return 0;
    wchar_t manifestPath[PATH_UNITS];
    if (!joinPath(manifestPath, folderOpened, MANIFEST_NAME)) return 0;
    installed.count = 0;
    if (pathExists(manifestPath) ? !readManifest(manifestPath, &installed) && !damagedManifest(folderOpened, manifestPath, &installed)
                                 : !legacyManifest(folderOpened, &installed)) {
        noteFailure(REASON_DAMAGED);
        return 0;
    }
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
        if (now >= deadline) {
            noteFailure(lastHold);
            return 0;
        }
        ULONGLONG left = deadline - now;
        Sleep(left < pause ? (DWORD)left : pause);
        pause = pause * 2 > LONGEST_PAUSE_MS ? LONGEST_PAUSE_MS : pause * 2;
    }
}
