// The stat record of an installation and the check that backs it: beside the installed manifest, what each
// file looked like when its version was committed (size, last-write and change times, volume and file
// index) and the record's own time, so that an update reuses an unchanged file without reading it; and,
// once the new host runs, every installed file hashed against the manifest at low priority, off the road.
#include "engine.h"


#include <stdio.h>
#include <string.h>
#include <wchar.h>

static const char RECORD_HEADER[] = "ZEVIK stat record 1";
// FAT keeps write times in 2 s steps. NTFS keeps 100 ns, but stamps from a clock of 15.6 ms ticks and
// stamps a write through a mapping only when it reaches the disk, lazily; ext4 under Wine stamps from a
// clock of a few milliseconds. A second covers those with room, and costs nothing: a version is committed
// tens of seconds after its files were written.
static const ULONGLONG FAT_SLICE = 20000000; // in 100 ns
static const ULONGLONG OTHER_SLICE = 10000000;
static const int LINE_BYTES = 64 + 6 * 21 + REL_UNITS * 3 + 4;
static const DWORD CHECK_CHUNK = 1 << 20;
static const int CHECK_OPEN_TRIES = 20; // a scanner holding a file lets go within seconds
static const DWORD CHECK_OPEN_PAUSE_MS = 250;

// What one file looked like, and the content that the record vouches for.
struct StatEntry {
    wchar_t path[REL_UNITS];
    char sha256[65];
    ULONGLONG size, written, changed, index;
    DWORD volume;
};

struct FileStat {
    ULONGLONG size, written, changed, index, slice;
    DWORD volume;
};

static StatEntry entries[MAX_FILES];
static int entryCount;
static ULONGLONG recordTime;            // taken before the first file's stat
static char recordText[MAX_FILES * LINE_BYTES + 128];

// The background check's state: its manifest, the paths it could not vouch for, whether one differed.
static Manifest checked;
static wchar_t checkFolder[PATH_UNITS];
static wchar_t distrusted[MAX_FILES][REL_UNITS];
static int distrustedCount;
static HANDLE checkThread;
static volatile LONG checkStop;
static volatile LONG damagedFound;
static ULONGLONG checkStarted;          // the check's own time, before its first stat
static FileStat checkedStats[MAX_FILES]; // each file's stat, taken before it was hashed
static int checkedSame[MAX_FILES];      // hashed, and the manifest's content
static int checkComplete;               // the check went through every file
static unsigned char checkChunk[CHECK_CHUNK];

static int recordPaths(const wchar_t *folder, wchar_t *record, wchar_t *work, wchar_t *draft) {
    return joinPath(record, folder, STAT_NAME) && joinPath(work, folder, WORK_NAME) && joinPath(draft, work, L"stat.new");
}

static ULONGLONG joined(DWORD high, DWORD low) { return ((ULONGLONG)high << 32) | low; }

// The file's stat through one handle that neither reads it nor keeps anyone from anything.
static int statOf(const wchar_t *path, FileStat *stat) {
    HANDLE file = opOpen(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT);
    if (file == INVALID_HANDLE_VALUE) return 0;
    BY_HANDLE_FILE_INFORMATION information;
    FILE_BASIC_INFO basic;
    wchar_t system[32] = L"";
    int ok = GetFileInformationByHandle(file, &information) &&
             GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) &&
             !(information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    if (ok) {
        stat->size = joined(information.nFileSizeHigh, information.nFileSizeLow);
        stat->written = (ULONGLONG)basic.LastWriteTime.QuadPart;
        stat->changed = (ULONGLONG)basic.ChangeTime.QuadPart;
        stat->volume = information.dwVolumeSerialNumber;
        stat->index = joined(information.nFileIndexHigh, information.nFileIndexLow);
        // A volume that does not name its file system gets the wider slice.
        int fat = !GetVolumeInformationByHandleW(file, NULL, 0, NULL, NULL, NULL, system, 32) ||
                  _wcsnicmp(system, L"FAT", 3) == 0 || _wcsicmp(system, L"exFAT") == 0;
        stat->slice = fat ? FAT_SLICE : OTHER_SLICE;
    }
    CloseHandle(file);
    return ok;
}

static ULONGLONG systemTime() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return joined(now.dwHighDateTime, now.dwLowDateTime);
}

static int isDistrusted(const wchar_t *path) {
    for (int i = 0; i < distrustedCount; i++)
        if (equalFolded(distrusted[i], path)) return 1;
    return 0;
}

static void distrust(const wchar_t *path) {
    if (distrustedCount < MAX_FILES && !isDistrusted(path)) lstrcpynW(distrusted[distrustedCount++], path, REL_UNITS);
}

// ---- the record's text -----------------------------------------------------------------------------------

// One line: "<sha256> <size> <written> <changed> <volume> <index> <path>".
static int parseEntry(const char *line, int length, StatEntry *entry) {
    if (length < 66 || line[64] != ' ') return 0;
    for (int i = 0; i < 64; i++)
        if (!((line[i] >= '0' && line[i] <= '9') || (line[i] >= 'a' && line[i] <= 'f'))) return 0;
    memcpy(entry->sha256, line, 64);
    entry->sha256[64] = 0;
    ULONGLONG numbers[5];
    int at = 65;
    for (int n = 0; n < 5; n++) {
        ULONGLONG value = 0;
        int digits = 0;
        while (at < length && line[at] >= '0' && line[at] <= '9' && digits < 20) {
            value = value * 10 + (ULONGLONG)(line[at++] - '0');
            digits++;
        }
        if (digits == 0 || at >= length || line[at] != ' ') return 0;
        numbers[n] = value;
        at++;
    }
    entry->size = numbers[0];
    entry->written = numbers[1];
    entry->changed = numbers[2];
    if (numbers[3] > 0xFFFFFFFFull) return 0;
    entry->volume = (DWORD)numbers[3];
    entry->index = numbers[4];
    int made = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, line + at, length - at, entry->path, REL_UNITS - 1);
    if (made <= 0) return 0;
    entry->path[made] = 0;
    return validRelativePath(entry->path);
}

// Written whole in the work folder and renamed into place: a record is there complete or not at all.
static int saveRecord(const wchar_t *folder) {
    wchar_t record[PATH_UNITS], work[PATH_UNITS], draft[PATH_UNITS];
    if (!recordPaths(folder, record, work, draft)) return 0;
    int at = snprintf(recordText, sizeof recordText, "%s\ntime %llu\n", RECORD_HEADER, recordTime);
    for (int i = 0; i < entryCount; i++) {
        const StatEntry *entry = &entries[i];
        int head = snprintf(recordText + at, sizeof recordText - at, "%s %llu %llu %llu %lu %llu ", entry->sha256, entry->size,
                            entry->written, entry->changed, (unsigned long)entry->volume, entry->index);
        if (head <= 0 || head >= (int)sizeof recordText - at) return 0;
        at += head;
        int bytes = WideCharToMultiByte(CP_UTF8, 0, entry->path, -1, recordText + at, (int)sizeof recordText - at - 1, NULL, NULL);
        if (bytes <= 1) return 0;
        at += bytes - 1;
        recordText[at++] = '\n';
    }
    int madeWork = !isFolder(work);
    if (madeWork && !makeFolderRetried(work)) return 0;
    int ok = deleteRetried(draft) && writeRetried(draft, recordText, (DWORD)at) && deleteRetried(record) &&
             moveRetried(draft, record);
    if (!ok) deleteRetried(draft);
    if (madeWork) removeFolderRetried(work);
    return ok;
}

int loadStatRecord(const wchar_t *folder) {
    entryCount = 0;
    recordTime = 0;
    wchar_t record[PATH_UNITS], work[PATH_UNITS], draft[PATH_UNITS];
    if (!recordPaths(folder, record, work, draft)) return 0;
    HANDLE file = opOpen(record, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (file == INVALID_HANDLE_VALUE) return 0;
    DWORD length = 0;
    BOOL read = ReadFile(file, recordText, sizeof recordText - 1, &length, NULL);
    CloseHandle(file);
    if (!read) return 0;
    recordText[length] = 0;
    int lineNumber = 0, ok = 1;
    for (DWORD start = 0; start < length && ok;) {
        DWORD end = start;
        while (end < length && recordText[end] != '\n') end++;
        const char *line = recordText + start;
        int lineLength = (int)(end - start);
        if (lineNumber == 0) {
            ok = lineLength == (int)strlen(RECORD_HEADER) && memcmp(line, RECORD_HEADER, lineLength) == 0;
        } else if (lineNumber == 1) {
            ok = lineLength > 5 && memcmp(line, "time ", 5) == 0;
            for (int i = 5; ok && i < lineLength; i++) {
                ok = line[i] >= '0' && line[i] <= '9' && i < 25;
                recordTime = recordTime * 10 + (ULONGLONG)(line[i] - '0');
            }
        } else if (lineLength > 0) {
            ok = entryCount < MAX_FILES && parseEntry(line, lineLength, &entries[entryCount]);
            if (ok) entryCount++;
        }
        lineNumber++;
        start = end + 1;
    }
    // A damaged record vouches for nothing: every file is hashed, as without one.
    if (!ok || lineNumber < 2 || recordText[length - 1] != '\n') {
        entryCount = 0;
        recordTime = 0;
        return 0;
    }
    return 1;
}

int writeStatRecord(const wchar_t *folder, const Manifest *manifest) {
    entryCount = 0;
    if (checkComplete && equalFolded(folder, checkFolder) && manifest->count == checked.count) {
        // After a whole check, what it hashed, with the stat it took before: a write since then, even
        // one before this commit, shows as a changed stat.
        recordTime = checkStarted;
        for (int i = 0; i < checked.count; i++) {
            const ManifestFile *file = &checked.files[i];
            const FileStat *stat = &checkedStats[i];
            const ManifestFile *listed = findFile(manifest, file->path);
            if (!checkedSame[i] || isDistrusted(file->path) || !listed || strcmp(listed->sha256, file->sha256) != 0)
                continue;
            StatEntry *entry = &entries[entryCount++];
            lstrcpynW(entry->path, file->path, REL_UNITS);
            lstrcpynA(entry->sha256, file->sha256, 65);
            entry->size = stat->size;
            entry->written = stat->written;
            entry->changed = stat->changed;
            entry->volume = stat->volume;
            entry->index = stat->index;
        }
        return saveRecord(folder);
    }
    // The time comes before any file's stat: a file written again after its stat was taken, within the
    // slice of its last stamp, then counts as written in the record's own slice, and is hashed.
    recordTime = systemTime();
    for (int i = 0; i < manifest->count; i++) {
        const ManifestFile *file = &manifest->files[i];
        wchar_t path[PATH_UNITS];
        FileStat stat;
        if (isDistrusted(file->path) || !joinPath(path, folder, file->path) || !statOf(path, &stat) ||
            stat.size != file->size)
            continue;
        StatEntry *entry = &entries[entryCount++];
        lstrcpynW(entry->path, file->path, REL_UNITS);
        lstrcpynA(entry->sha256, file->sha256, 65);
        entry->size = stat.size;
        entry->written = stat.written;
        entry->changed = stat.changed;
        entry->volume = stat.volume;
        entry->index = stat.index;
    }
    return saveRecord(folder);
}

int removeStatRecord(const wchar_t *folder) {
    wchar_t record[PATH_UNITS], work[PATH_UNITS], draft[PATH_UNITS];
    return recordPaths(folder, record, work, draft) && deleteRetried(record);
}

int statRecordVouches(const wchar_t *installed, const ManifestFile *wanted) {
    const StatEntry *entry = NULL;
    size_t length = wcslen(installed), relative = wcslen(wanted->path);
    if (length <= relative || installed[length - relative - 1] != L'\\' ||
        !equalFolded(installed + length - relative, wanted->path))
        return 0;
    for (int i = 0; i < entryCount && !entry; i++)
        if (equalFolded(entries[i].path, wanted->path)) entry = &entries[i];
    FileStat stat;
    if (!entry || strcmp(entry->sha256, wanted->sha256) != 0 || entry->size != wanted->size || !statOf(installed, &stat))
        return 0;
    // Written in the record's own slice (or after it, by a clock set back): the stat may not have seen it.
    if (stat.written + stat.slice >= recordTime) return 0;
    return stat.size == entry->size && stat.written == entry->written && stat.changed == entry->changed &&
           stat.volume == entry->volume && stat.index == entry->index;
}

// ---- the check during the trial ----------------------------------------------------------------------------


// Hashes every installed file against the manifest. A file that differs is damaged; one that cannot be
// read is only unverified; neither is vouched for by the next record. Reads let others delete and rename,
// so that nothing the trial does waits for this thread.
static DWORD WINAPI checkInstalled(void *) {
    if (!SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN))
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_IDLE);
    for (int i = 0; i < checked.count; i++) {
        const ManifestFile *file = &checked.files[i];
        wchar_t path[PATH_UNITS];
        HANDLE opened = INVALID_HANDLE_VALUE;
        checkedSame[i] = 0;
        if (joinPath(path, checkFolder, file->path) && statOf(path, &checkedStats[i])) {
            for (int tries = 0; !checkStop && tries < CHECK_OPEN_TRIES; tries++) {
                opened = opOpen(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING,
                                FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT);
                if (opened != INVALID_HANDLE_VALUE || !passingFailure(GetLastError())) break;
                Sleep(CHECK_OPEN_PAUSE_MS);
            }
        }
        if (opened == INVALID_HANDLE_VALUE) {
            // A file that is not there at all differs from its manifest as much as one that changed.
            DWORD error = GetLastError();
            if (!checkStop && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)) damagedFound = 1;
            distrust(file->path);
            continue;
        }
        char sha256[65];
        ULONGLONG size = 0;
        int hashed = hashOpened(opened, checkChunk, CHECK_CHUNK, &checkStop, sha256, &size);
        CloseHandle(opened);
        if (!hashed) {
            distrust(file->path);
        } else if (size != file->size || strcmp(sha256, file->sha256) != 0) {
            damagedFound = 1;
            distrust(file->path);
        } else {
            checkedSame[i] = size == checkedStats[i].size;
        }
    }
    SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_END);
    return 0;
}

int beginInstalledCheck(const wchar_t *folder) {
    wchar_t manifestPath[PATH_UNITS];
    distrustedCount = 0;
    damagedFound = 0;
    checkStop = 0;
    checkComplete = 0;
    checkStarted = systemTime();
    if (checkThread || !joinPath(manifestPath, folder, MANIFEST_NAME) || !readManifest(manifestPath, &checked)) return 0;
    lstrcpynW(checkFolder, folder, PATH_UNITS);
    if (!loadHashing()) return 0;
    checkThread = CreateThread(NULL, 0, checkInstalled, NULL, 0, NULL);
    return checkThread != NULL;
}

void endInstalledCheck(int stop) {
    if (!checkThread) return;
    if (stop) InterlockedExchange(&checkStop, 1);
    WaitForSingleObject(checkThread, INFINITE);
    CloseHandle(checkThread);
    checkThread = NULL;
    // What a stopped check did not reach is not vouched for either.
    if (checkStop)
        for (int i = 0; i < checked.count; i++) distrust(checked.files[i].path);
    checkComplete = !checkStop;
}

int installationDamaged() { return damagedFound != 0; }
