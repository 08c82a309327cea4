// The setup engine's transaction over an installation folder. The new version waits whole in
// .setup\new; a journal names every file that the swap may touch; each file of the previous version
// goes aside into .setup\aside before the new one takes its place; deleting the journal is the commit.
// While the journal exists, whoever runs next puts every file back from .setup\aside, so that a failure
// or a power cut at any point leaves one whole version: the previous one until the commit, the new one
// after it. An update on trial stops one step short of the commit: the swap is whole, a mark says so,
// and the journal stays until the new version has shown that it runs (trial.cpp); a put-back then also
// sets the Apps & features entry and the Run value back as the mark found them. Files that no manifest
// lists are the user's, and nothing here moves them.
#include "engine.h"

#include <stdio.h>
#include <string.h>
#include <wchar.h>

static const int MAX_ENTRIES = 2 * MAX_FILES + 1; // every old and new file, and the manifest
static const char JOURNAL_HEADER[] = "ZEVIK journal 1";
static const char TRIAL_HEADER[] = "ZEVIK trial 1";
static const char ENTRIES_HEADER[] = "ZEVIK entries 1";
static const int MARK_BYTES = 8192;

// One file that the transaction touches: N when the new version puts a file there, O when it only
// takes the previous version's file away, K when the installed file is the new version's already (reuse
// linked it into the stage): it stays where it is, and only its staged name goes, so that no second name
// of a file that the new version runs is left behind to delete.
struct Entry {
    char kind;
    wchar_t path[REL_UNITS];
};

static wchar_t installFolder[PATH_UNITS]; // the installation, without a trailing backslash, as it is opened
static wchar_t installPlain[PATH_UNITS];  // the same as the registry names it
static wchar_t workFolder[PATH_UNITS];    // installFolder\.setup
static wchar_t newFolder[PATH_UNITS];     // the staged version
static wchar_t oldFolder[PATH_UNITS];     // the previous version's files, set aside during the swap
static wchar_t legacyFolder[PATH_UNITS];  // where setup programs before manifests set items aside
static wchar_t journalPath[PATH_UNITS];
static wchar_t journalDraft[PATH_UNITS];  // the journal while it is written; renamed into place
static wchar_t goneFolder[PATH_UNITS];    // aside\ after the commit, renamed before it is deleted
static wchar_t trashFolder[PATH_UNITS];   // names of the work folder that Windows would not delete yet
static unsigned trashCount;
static wchar_t trialPath[PATH_UNITS];     // the mark of a whole swap on trial, beside its journal
static wchar_t trialDraft[PATH_UNITS];
static char markText[MARK_BYTES];         // the mark's text while it is written or read
static wchar_t entriesPath[PATH_UNITS];   // how the entry and the Run value stood before a swap on trial
static wchar_t entriesDraft[PATH_UNITS];
static Manifest oldManifest;              // what the installation holds now
static Manifest newManifest;              // what the staged version holds
static Entry entries[MAX_ENTRIES];        // the journal, in the order of the swap
static int entryCount;
static char journalText[MAX_ENTRIES * (REL_UNITS * 3 + 4) + 64];

static int setFolders(const wchar_t *folder) {
    // Every folder below is made from the extended form: .setup\aside\ adds its length to the deepest file's.
    return folderForms(folder, installPlain, installFolder) && joinPath(workFolder, installFolder, WORK_NAME) &&
           joinPath(newFolder, workFolder, L"new") &&
           joinPath(oldFolder, workFolder, L"aside") && joinPath(legacyFolder, workFolder, L"old") && joinPath(journalPath, workFolder, L"journal") &&
           joinPath(journalDraft, workFolder, L"journal.new") && joinPath(goneFolder, workFolder, L"gone") &&
           joinPath(trashFolder, workFolder, L"trash") &&
           joinPath(trialPath, workFolder, L"trial") && joinPath(trialDraft, workFolder, L"trial.new") &&
           joinPath(entriesPath, workFolder, L"entries") && joinPath(entriesDraft, workFolder, L"entries.new");
}

// Makes every missing folder on the way to BASE\RELATIVE's file.
static int makeParents(const wchar_t *base, const wchar_t *relative) {
    wchar_t path[PATH_UNITS];
    if (!joinPath(path, base, relative)) return 0;
    size_t baseUnits = wcslen(base);
    if (!isFolder(base) && !makeFolderRetried(base)) return 0;
    for (size_t i = baseUnits + 1; path[i]; i++) {
        if (path[i] != L'\\') continue;
        path[i] = 0;
        int made = isFolder(path) || makeFolderRetried(path);
        path[i] = L'\\';
        if (!made) return 0;
    }
    return 1;
}

// Removes the folders on the way to BASE\RELATIVE that are empty now, deepest first.
static void removeEmptyParents(const wchar_t *base, const wchar_t *relative) {
    wchar_t path[PATH_UNITS];
    if (!joinPath(path, base, relative)) return;
    size_t baseUnits = wcslen(base);
    for (size_t i = wcslen(path); i > baseUnits; i--) {
        if (path[i] != L'\\') continue;
        path[i] = 0;
        // A folder that is not there (never made, or gone already) does not stop the climb. Not tried
        // again: an empty folder that someone looks into harms nothing, and a non-empty one is the usual case.
        if (!opRemoveFolder(path) && pathExists(path)) return;
    }
}

// True when PATH lies inside FOLDER (below it, not FOLDER itself).
static int inside(const wchar_t *path, const wchar_t *folder) {
    size_t units = wcslen(folder);
    return startsWithFolded(path, folder, units) && path[units] == L'\\';
}

// Deletes a file. Inside the work folder, a name that Windows will not delete while its file runs (a
// second name of a running host, which a stage cut short by a power cut or a failed run leaves behind:
// an image may be renamed but not deleted) is renamed into trash\ instead. A name there is as good as
// gone: nothing reads trash\, and whatever clears the work folder deletes it once its file has stopped.
static int discardFile(const wchar_t *path) {
    if (!inside(path, workFolder)) return deleteRetried(path);
    if (opDelete(path)) return 1;
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return 1;
    if (inside(path, trashFolder)) return 1; // there already: deleted by a later run
    wchar_t name[48], aside[PATH_UNITS];
    _snwprintf(name, 48, L"%lu-%llu-%u", GetCurrentProcessId(), opClock(), trashCount++);
    name[47] = 0;
    if (!joinPath(aside, trashFolder, name) || !makeParents(trashFolder, name)) return 0;
    if (!moveRetried(path, aside)) return 0; // held open without letting it be renamed either: it stays
    opDelete(aside); // a scanner that held it may have let go meanwhile
    return 1;
}

// Removes a tree of the engine's own (the work folder); what cannot go stays for the next run. Names
// left in trash\ do not count: the work folder may stay for them alone.
static int removeTree(const wchar_t *folder) {
    wchar_t pattern[PATH_UNITS];
    if (!joinPath(pattern, folder, L"*")) return 0;
    WIN32_FIND_DATAW found;
    HANDLE search = opFindFirst(pattern, &found);
    int ok = 1;
    if (search != INVALID_HANDLE_VALUE) {
        do {
            if (wcscmp(found.cFileName, L".") == 0 || wcscmp(found.cFileName, L"..") == 0) continue;
            wchar_t path[PATH_UNITS];
            if (!joinPath(path, folder, found.cFileName)) {
                ok = 0;
                continue;
            }
            int folderEntry = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                              !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
            if (folderEntry ? !removeTree(path) : !discardFile(path)) ok = 0;
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    if (!removeFolderRetried(folder) && GetLastError() != ERROR_FILE_NOT_FOUND && GetLastError() != ERROR_PATH_NOT_FOUND &&
        !((equalFolded(folder, workFolder) || equalFolded(folder, trashFolder)) && isFolder(trashFolder)))
        ok = 0;
    return ok;
}

// Deletes the work folder after a commit. The previous version's files are renamed out of aside\ first,
// so that a deletion cut short leaves nothing that looks like files to put back.
static void discardWork() {
    if (isFolder(oldFolder) && !isFolder(goneFolder)) moveRetried(oldFolder, goneFolder);
    removeTree(workFolder);
}

// ---- the journal ---------------------------------------------------------------------------------------

static void addEntry(char kind, const wchar_t *path) {
    if (entryCount >= MAX_ENTRIES) return;
    entries[entryCount].kind = kind;
    lstrcpynW(entries[entryCount].path, path, REL_UNITS);
    entryCount++;
}

static int reusedFile(const wchar_t *relative);

// The order of the swap: what only the previous version had, then the new version's files, ZEVIK.exe
// and the manifest last, so that a host and a manifest of the new version appear only beside all of it.
static void planEntries(int withNew) {
    entryCount = 0;
    for (int i = 0; i < oldManifest.count; i++)
        if (!withNew || !findFile(&newManifest, oldManifest.files[i].path)) addEntry('O', oldManifest.files[i].path);
    if (withNew) {
        for (int i = 0; i < newManifest.count; i++)
            if (!equalFolded(newManifest.files[i].path, HOST_NAME))
                addEntry(reusedFile(newManifest.files[i].path) ? 'K' : 'N', newManifest.files[i].path);
        if (findFile(&newManifest, HOST_NAME)) addEntry(reusedFile(HOST_NAME) ? 'K' : 'N', HOST_NAME);
        addEntry('N', MANIFEST_NAME);
    } else {
        addEntry('O', MANIFEST_NAME);
    }
}

// Written whole under another name, flushed, then renamed into place: a journal is there complete or
// not at all.
static int writeJournal() {
    int at = snprintf(journalText, sizeof journalText, "%s\n", JOURNAL_HEADER);
    for (int i = 0; i < entryCount; i++) {
        journalText[at++] = entries[i].kind;
        journalText[at++] = ' ';
        int bytes = WideCharToMultiByte(CP_UTF8, 0, entries[i].path, -1, journalText + at,
                                        (int)sizeof journalText - at - 2, NULL, NULL);
        if (bytes <= 1) return 0;
        at += bytes - 1;
        journalText[at++] = '\n';
    }
    if (!makeParents(workFolder, L"journal")) return 0;
    return deleteRetried(journalDraft) && writeRetried(journalDraft, journalText, (DWORD)at) &&
           moveRetried(journalDraft, journalPath);
}

// 1 when the journal reads whole; 0 when its text is not a whole journal (cut short, garbage, another
// encoding, larger than any journal): damaged, since one is only ever renamed into place whole; -1 when
// it cannot be read now (held open, a read that failed), which says nothing about its text.
static int readJournal() {
    HANDLE file = opOpen(journalPath, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (file == INVALID_HANDLE_VALUE) return -1;
    LARGE_INTEGER size = {};
    DWORD length = 0;
    BOOL sized = GetFileSizeEx(file, &size);
    BOOL ok = sized && size.QuadPart < (LONGLONG)sizeof journalText &&
              ReadFile(file, journalText, sizeof journalText - 1, &length, NULL);
    CloseHandle(file);
    if (sized && size.QuadPart >= (LONGLONG)sizeof journalText) return 0;
    if (!ok) return -1;
    journalText[length] = 0;
    size_t header = strlen(JOURNAL_HEADER);
    if (length < header + 1 || memcmp(journalText, JOURNAL_HEADER, header) != 0 || journalText[header] != '\n')
        return 0;
    entryCount = 0;
    for (DWORD start = (DWORD)header + 1; start < length;) {
        DWORD end = start;
        while (end < length && journalText[end] != '\n') end++;
        int lineLength = (int)(end - start);
        const char *line = journalText + start;
        if (lineLength < 3 || (line[0] != 'N' && line[0] != 'O' && line[0] != 'K') || line[1] != ' ' ||
            entryCount >= MAX_ENTRIES)
            return 0;
        Entry *entry = &entries[entryCount];
        int made = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, line + 2, lineLength - 2, entry->path,
                                       REL_UNITS - 1);
        if (made <= 0) return 0;
        entry->path[made] = 0;
        if (!validRelativePath(entry->path)) return 0;
        entry->kind = line[0];
        entryCount++;
        start = end + 1;
    }
    // Every journal ends with the manifest's line and its line end: one without them was cut short.
    return entryCount > 0 && journalText[length - 1] == '\n' && equalFolded(entries[entryCount - 1].path, MANIFEST_NAME);
}

// ---- the mark of a trial -------------------------------------------------------------------------------

// Written whole under another name, flushed and renamed, like the journal, once every file is swapped:
// the new version and the previous one's versions, and how the entry and the Run value stood.
static int writeMark() {
    int at = snprintf(markText, sizeof markText, "%s\nversion %ls\nprevious %ls\n", TRIAL_HEADER,
                      newManifest.version, oldManifest.version[0] ? oldManifest.version : L"-");
    if (at <= 0 || at >= (int)sizeof markText) return 0;
    if (!describeEntries(installPlain, markText + at, (int)sizeof markText - at)) return 0;
    return deleteRetried(trialDraft) && writeRetried(trialDraft, markText, (DWORD)strlen(markText)) &&
           moveRetried(trialDraft, trialPath);
}

// How the entry and the Run value stand before a swap on trial begins, written whole before its journal:
// a mark that a disk error damages then loses none of it.
static int writeEntriesBefore() {
    int at = snprintf(markText, sizeof markText, "%s\n", ENTRIES_HEADER);
    if (at <= 0 || at >= (int)sizeof markText) return 0;
    if (!describeEntries(installPlain, markText + at, (int)sizeof markText - at)) return 0;
    return deleteRetried(entriesDraft) && deleteRetried(entriesPath) &&
           writeRetried(entriesDraft, markText, (DWORD)strlen(markText)) && moveRetried(entriesDraft, entriesPath);
}

// The text of the file at PATH into markText when it begins with HEADER and its every line ends.
static int readWhole(const wchar_t *path, const char *header) {
    HANDLE file = opOpen(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (file == INVALID_HANDLE_VALUE) return 0;
    DWORD length = 0;
    BOOL ok = ReadFile(file, markText, sizeof markText - 1, &length, NULL);
    CloseHandle(file);
    size_t units = strlen(header);
    if (!ok || length < units + 1) return 0;
    markText[length] = 0;
    return memcmp(markText, header, units) == 0 && markText[units] == '\n' && markText[length - 1] == '\n';
}

static int readMark() {
    // A mark cut short or damaged says nothing: it is written whole, every line ended, and it names the
    // version it tries and the one before.
    static wchar_t version[VERSION_UNITS];
    return readWhole(trialPath, TRIAL_HEADER) && markLine(markText, "version", version, VERSION_UNITS) &&
           markLine(markText, "previous", version, VERSION_UNITS);
}

// ---- the record around the files -----------------------------------------------------------------------

static ULONGLONG manifestBytes(const Manifest *manifest) {
    ULONGLONG bytes = 0;
    for (int i = 0; i < manifest->count; i++) bytes += manifest->files[i].size;
    return bytes;
}

// The entry as the mark found it before the swap, or the record of it written before the journal (a
// mark damaged or never written); with neither (a plain swap, a removal), the entry follows the manifest
// that is back in place.
static void entriesPutBack() {
    if (readMark() || readWhole(entriesPath, ENTRIES_HEADER)) {
        restoreEntries(markText, installPlain);
        return;
    }
    wchar_t path[PATH_UNITS];
    if (!joinPath(path, installFolder, MANIFEST_NAME) || !pathExists(path) || !readManifest(path, &oldManifest)) return;
    entryFollows(installPlain, oldManifest.version, manifestBytes(&oldManifest));
}

// A swap that a recovery finds begun was cut short: it owes "rolled-back interrupted" for the version it
// brought, unless the run that began the put-back left the record of its own reason (a failed trial, a
// postponed one). The version is the staged manifest's while that waits in .setup\new, the installed
// one's once the swap has moved it into place. A removal brings no version and owes nothing.
static void recordInterruption() {
    int bringsFiles = 0;
    for (int i = 0; i < entryCount && !bringsFiles; i++) bringsFiles = entries[i].kind != 'O';
    wchar_t result[32];
    if (!bringsFiles || (owedResult(workFolder, result, 32) && wcscmp(result, L"installed") != 0)) return;
    wchar_t staged[PATH_UNITS], installed[PATH_UNITS];
    if (!joinPath(staged, newFolder, MANIFEST_NAME) || !joinPath(installed, installFolder, MANIFEST_NAME)) return;
    if (!(pathExists(staged) ? readManifest(staged, &newManifest) : pathExists(installed) && readManifest(installed, &newManifest)))
        return;
    recordOwed(workFolder, newManifest.version, L"rolled-back", L"interrupted", NULL);
}

// A swap committed before its record was settled: the entry, when there is one, says the version now in
// place, and then the outcome is written.
static void settleCommitted() {
    wchar_t result[32], path[PATH_UNITS];
    if (!owedResult(workFolder, result, 32) || wcscmp(result, L"installed") != 0) return;
    if (!joinPath(path, installFolder, MANIFEST_NAME) || !pathExists(path) || !readManifest(path, &newManifest)) return;
    entryInstalled(installPlain, newManifest.version, manifestBytes(&newManifest));
}

// ---- swap and put-back ---------------------------------------------------------------------------------

// Undoes the swap of the journal's entries, last first. For a new file, the one in place came from
// .setup\new exactly when .setup\new no longer holds it (the swap starts only with all of them there),
// so it goes back there; then the previous version's file comes home. True when every entry is back,
// and only then is the journal deleted.
static int putBack() {
    beginRetryStep();
    int whole = 1;
    for (int i = entryCount - 1; i >= 0; i--) {
        const Entry *entry = &entries[i];
        if (entry->kind == 'K') continue; // the previous version's file never moved
        wchar_t target[PATH_UNITS], aside[PATH_UNITS], staged[PATH_UNITS];
        if (!joinPath(target, installFolder, entry->path) || !joinPath(aside, oldFolder, entry->path) ||
            !joinPath(staged, newFolder, entry->path)) {
            whole = 0;
            continue;
        }
        if (entry->kind == 'N' && pathExists(target) && !pathExists(staged)) {
            if (!makeParents(newFolder, entry->path) || !moveRetried(target, staged)) {
                whole = 0;
                continue;
            }
        }
        if (pathExists(aside)) {
            if (pathExists(target) || !makeParents(installFolder, entry->path) || !moveRetried(aside, target))
                whole = 0;
        }
    }
    // Folders that the swap made for new files and that are empty again, while the journal still stands:
    // a put-back ended here is done again whole by the next run.
    for (int i = 0; i < entryCount; i++)
        if (entries[i].kind == 'N') removeEmptyParents(installFolder, entries[i].path);
    // The entry and the Run value go back before the journal: a put-back ended between the two does
    // them again, and a mark without a journal (after a commit as after a put-back) means nothing.
    if (whole) entriesPutBack();
    if (whole) whole = deleteRetried(journalPath);
    return whole;
}

// Sets one entry's files: the previous one aside, the new one into its place.
static int swapEntry(const Entry *entry) {
    wchar_t target[PATH_UNITS], aside[PATH_UNITS], staged[PATH_UNITS];
    if (!joinPath(target, installFolder, entry->path) || !joinPath(aside, oldFolder, entry->path) ||
        !joinPath(staged, newFolder, entry->path))
        return 0;
    if (entry->kind == 'K') return deleteRetried(staged);
    DWORD attributes = opAttributes(target);
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        // A folder where a file of ours belongs is not ours to move.
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            SetLastError(ERROR_DIRECTORY);
            return 0;
        }
        if (!makeParents(oldFolder, entry->path) || !moveRetried(target, aside)) return 0;
    }
    if (entry->kind == 'N' && (!makeParents(installFolder, entry->path) || !moveRetried(staged, target))) return 0;
    return 1;
}

// The previous version's manifest, or the fixed items of an installation that kept none; a folder with
// neither a manifest nor any of those items (what an uninstall left of the user's) holds nothing of ours.
// A manifest that does not read whole is not trusted: the swap or the removal takes what it still names
// and the fixed items, so that a full setup program repairs in place and an uninstaller removes.
static int readInstalled() {
    wchar_t path[PATH_UNITS];
    if (!joinPath(path, installFolder, MANIFEST_NAME)) return 0;
    if (pathExists(path)) {
        if (readManifest(path, &oldManifest) || damagedManifest(installFolder, path, &oldManifest)) return 1;
        noteFailure(REASON_DAMAGED);
        return 0;
    }
    if (holdsLegacyHost(installFolder)) return legacyManifest(installFolder, &oldManifest);
    oldManifest.count = 0;
    oldManifest.version[0] = 0;
    return 1;
}

static const DWORD STRAY_START_MS = 15000;

// A start of ZEVIK.exe during the swap finds the host's lock still held and ends, but until it has
// ended its image may be a file that the swap moved aside, or a reused file whose staged name Windows
// keeps (or, under Wine, keeps pending) while the start holds it. Such a start must have ended before
// the lock goes: one that looked only after that would take the new version's place with a second name
// of its image left in the work folder, which nothing can delete while it runs. A start that comes after
// the swap runs the new file. The wait is short: such a start ends as soon as it has looked.
static int settleStarts() {
    // Without the lock a start is a host of its own, and there is nothing to wait for.
    if (hostLockStands()) waitNoneRuns(installPlain, STRAY_START_MS);
    for (int i = 0; i < entryCount; i++) {
        wchar_t staged[PATH_UNITS];
        if (entries[i].kind != 'K' || !joinPath(staged, newFolder, entries[i].path)) continue;
        if (pathExists(staged) && !deleteRetried(staged)) return 0;
    }
    return 1;
}

// The transaction itself: journal, swap, commit (or, ON_TRIAL, the mark). WITH_NEW 0 takes the
// installation away instead.
static int runTransaction(int withNew, int onTrial) {
    if (pathExists(journalPath)) return EXIT_MIXED; // an unfinished run must be put back first
    if (pathExists(oldFolder) && !removeTree(oldFolder)) return EXIT_FAILED;
    // Names that an earlier clearing renamed into trash\ because their file ran then: nothing runs from
    // the folder now, and the same file (a host that the new version keeps) may run again after the swap.
    if (isFolder(trashFolder)) removeTree(trashFolder);
    planEntries(withNew);
    // A plain swap has no record of the entries: one left by an earlier trial would be taken for its own.
    int entriesReady = onTrial ? writeEntriesBefore() : !pathExists(entriesPath) || deleteRetried(entriesPath);
    if (entryCount >= MAX_ENTRIES || !entriesReady || !writeJournal()) {
        deleteRetried(journalDraft);
        return EXIT_FAILED;
    }
    int swapped = 1;
    for (int i = 0; i < entryCount && swapped; i++) swapped = swapEntry(&entries[i]);
    // Folders that only the previous version's files held go while the journal still stands, so that a
    // run ended after the commit leaves none behind; a put-back makes them again.
    if (swapped)
        for (int i = 0; i < entryCount; i++)
            if (entries[i].kind == 'O') removeEmptyParents(installFolder, entries[i].path);
    if (swapped && withNew) swapped = settleStarts();
    // The commit (after the outcome that it owes), or its trial.
    if (swapped && (onTrial ? writeMark() : (!withNew || recordOwed(workFolder, newManifest.version, L"installed", L"-", NULL)) &&
                                                deleteRetried(journalPath)))
        return EXIT_OK;
    if (onTrial) deleteRetried(trialDraft);
    // A commit that failed owes nothing: the setup program tells what came of the run.
    else if (withNew) dropRecord(workFolder);
    return putBack() ? EXIT_FAILED : EXIT_MIXED;
}

// ---- the steps ------------------------------------------------------------------------------------------

// Setup programs before manifests swapped whole top-level items through .setup\old and committed by
// renaming it to .setup\done. A swap of theirs that was cut short is put back the way they would have:
// each item found in old\ replaces the half-new one in place.
static int putBackLegacySwap() {
    wchar_t manifestPath[PATH_UNITS];
    if (!joinPath(manifestPath, installFolder, MANIFEST_NAME) || pathExists(manifestPath) ||
        pathExists(journalPath) || !isFolder(legacyFolder))
        return 1;
    int whole = 1;
    for (const wchar_t *item : LEGACY_ITEMS) {
        wchar_t aside[PATH_UNITS], target[PATH_UNITS];
        if (!joinPath(aside, legacyFolder, item) || !joinPath(target, installFolder, item)) return 0;
        if (!pathExists(aside)) continue;
        if (isFolder(target) ? !removeTree(target) : (pathExists(target) && !deleteRetried(target))) {
            whole = 0;
            continue;
        }
        if (!moveRetried(aside, target)) whole = 0;
    }
    return whole;
}

// The identity of a file: its volume and index, the same for every name of it; 0 when it cannot be read.
static int fileIdentity(const wchar_t *path, BY_HANDLE_FILE_INFORMATION *information) {
    HANDLE file = opOpen(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT);
    if (file == INVALID_HANDLE_VALUE) return 0;
    int ok = GetFileInformationByHandle(file, information) != 0;
    CloseHandle(file);
    return ok;
}

// True when the staged file is the installed file of the same path itself, as reuse links it.
static int reusedFile(const wchar_t *relative) {
    wchar_t staged[PATH_UNITS], installed[PATH_UNITS];
    BY_HANDLE_FILE_INFORMATION a, b;
    return joinPath(staged, newFolder, relative) && joinPath(installed, installFolder, relative) &&
           fileIdentity(staged, &a) && fileIdentity(installed, &b) && a.nNumberOfLinks > 1 &&
           a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

int putBackPending(const wchar_t *folder) {
    beginRetryStep();
    if (!setFolders(folder)) return EXIT_USAGE;
    if (pathExists(journalPath)) {
        int read = readJournal();
        if (read == 0) return EXIT_DAMAGED;
        if (read < 0) return EXIT_MIXED;
        recordInterruption();
        if (!putBack()) return EXIT_MIXED;
    } else if (!putBackLegacySwap()) {
        return EXIT_MIXED;
    }
    return EXIT_OK;
}

int finishRecovery(const wchar_t *folder) {
    if (!setFolders(folder)) return EXIT_USAGE;
    // Nothing is pending any more, unless a box is up whose record a power cut would leave to the log-on.
    if (!boxUnanswered()) clearResumeEntry(installPlain);
    // What is left there belongs to no version; a work folder that cannot go (a file of it held open)
    // would be written into next, so it fails the step.
    if (pathExists(workFolder) && !removeTree(workFolder)) return EXIT_FAILED;
    return EXIT_OK;
}

int recoverInstallation(const wchar_t *folder) {
    int result = putBackPending(folder);
    if (result != EXIT_OK) return result;
    settleCommitted();
    settleRecord(workFolder, L""); // a setup run or the uninstaller goes on: it starts nothing here
    return finishRecovery(folder);
}

// ---- a journal that does not read ------------------------------------------------------------------------
// Nothing can be put back from it, and nothing is changed for it: the folder stays as it is until a full
// setup program, which writes its whole version over the files, clears the journal with the work folder.
// The previous version's files waiting in aside\ go with it; the swap that follows moves whatever stands
// at each of its paths aside.

int journalDamaged(const wchar_t *folder) { return setFolders(folder) && pathExists(journalPath) && readJournal() == 0; }

int repairInstallation(const wchar_t *folder) {
    int result = recoverInstallation(folder);
    if (result != EXIT_DAMAGED) return result;
    beginRetryStep();
    if (!deleteRetried(journalPath)) return EXIT_FAILED;
    clearResumeEntry(installPlain);
    if (pathExists(workFolder) && !removeTree(workFolder)) return EXIT_FAILED;
    return EXIT_OK;
}

int sealStaged(const wchar_t *folder, const wchar_t *const *extraFiles, int extraCount) {
    beginRetryStep();
    if (!setFolders(folder)) return EXIT_USAGE;
    wchar_t path[PATH_UNITS], draft[PATH_UNITS];
    if (!joinPath(path, newFolder, MANIFEST_NAME) || !joinPath(draft, newFolder, L"ZEVIK.manifest.new") ||
        !readManifest(path, &newManifest))
        return EXIT_FAILED;
    for (int i = 0; i < newManifest.count; i++) {
        const ManifestFile *file = &newManifest.files[i];
        wchar_t staged[PATH_UNITS];
        char sha256[65];
        ULONGLONG size = 0;
        if (!joinPath(staged, newFolder, file->path)) return EXIT_FAILED;
        // A file that reuse linked in from the installation was checked by it a moment ago (the same file),
        // is on the disk already, and may be running.
        if (reusedFile(file->path)) continue;
        if (!hashFile(staged, sha256, &size) || size != file->size || strcmp(sha256, file->sha256) != 0 ||
            !flushRetried(staged))
            return EXIT_FAILED;
    }
    for (int i = 0; i < extraCount; i++) {
        if (!validRelativePath(extraFiles[i]) || findFile(&newManifest, extraFiles[i]) || newManifest.count >= MAX_FILES)
            return EXIT_FAILED;
        ManifestFile *file = &newManifest.files[newManifest.count];
        wchar_t staged[PATH_UNITS];
        lstrcpynW(file->path, extraFiles[i], REL_UNITS);
        if (!joinPath(staged, newFolder, file->path) || !hashFile(staged, file->sha256, &file->size) ||
            !flushRetried(staged))
            return EXIT_FAILED;
        newManifest.count++;
    }
    if (!writeManifest(draft, &newManifest) || !deleteRetried(path) || !moveRetried(draft, path)) return EXIT_FAILED;
    return EXIT_OK;
}

int reuseInstalled(const wchar_t *folder, int requireAll) {
    beginRetryStep();
    if (!setFolders(folder)) return EXIT_USAGE;
    wchar_t path[PATH_UNITS];
    if (!joinPath(path, newFolder, MANIFEST_NAME) || !readManifest(path, &newManifest)) return EXIT_FAILED;
    // A patch's base is an installation whose manifest says what it is: one that does not read is a full
    // setup program's to repair, however many of its files still match.
    if (requireAll && (!joinPath(path, installFolder, MANIFEST_NAME) || (pathExists(path) && !readManifest(path, &oldManifest))))
        return EXIT_FAILED;
    loadStatRecord(installFolder);
    for (int i = 0; i < newManifest.count; i++) {
        const ManifestFile *file = &newManifest.files[i];
        wchar_t staged[PATH_UNITS], installed[PATH_UNITS];
        if (!joinPath(staged, newFolder, file->path) || !joinPath(installed, installFolder, file->path)) return EXIT_FAILED;
        if (pathExists(staged)) continue;
        // A file that someone holds open without letting it be deleted would hold its staged name too,
        // and a failed run could not clear it: unless this is a patch, such a file is written anew.
        if (!requireAll && !fileMovable(installed)) continue;
        char sha256[65];
        ULONGLONG size = 0;
        // A file that the record vouches for is not read: an update that keeps the runtime need not hash it.
        int same = statRecordVouches(installed, file) ||
                   (hashFile(installed, sha256, &size) && size == file->size && strcmp(sha256, file->sha256) == 0);
        if (same && makeParents(newFolder, file->path) && linkRetried(installed, staged)) continue;
        if (requireAll) return EXIT_FAILED;
    }
    return EXIT_OK;
}

int swapStaged(const wchar_t *folder, int onTrial) {
    beginRetryStep();
    if (!setFolders(folder)) return EXIT_USAGE;
    wchar_t path[PATH_UNITS];
    if (!joinPath(path, newFolder, MANIFEST_NAME) || !readManifest(path, &newManifest)) return EXIT_FAILED;
    for (int i = 0; i < newManifest.count; i++) {
        wchar_t staged[PATH_UNITS];
        if (!joinPath(staged, newFolder, newManifest.files[i].path) || !pathExists(staged)) return EXIT_FAILED;
    }
    if (!readInstalled()) return EXIT_FAILED;
    // The step that decides the trial at the next log-on is in place before the first file moves.
    if (onTrial && !setResumeEntry(installPlain)) return EXIT_FAILED;
    int result = runTransaction(1, onTrial);
    if (onTrial && result == EXIT_FAILED) clearResumeEntry(installPlain);
    if (result != EXIT_OK || onTrial) return result;
    // Committed: the entry and the outcome, then the previous version's folders that are empty now, and
    // the work folder, go.
    settleCommitted();
    settleRecord(workFolder, L"");
    for (int i = 0; i < oldManifest.count; i++)
        if (!findFile(&newManifest, oldManifest.files[i].path)) removeEmptyParents(installFolder, oldManifest.files[i].path);
    writeStatRecord(installFolder, &newManifest); // without it the next update hashes every file, as before
    discardWork();
    return EXIT_OK;
}

int removeInstallation(const wchar_t *folder) {
    beginRetryStep();
    if (!setFolders(folder)) return EXIT_USAGE;
    if (!readInstalled()) return EXIT_FAILED;
    // The record goes first: an installation that stays after all is hashed whole by its next update.
    if (!removeStatRecord(installFolder)) return EXIT_FAILED;
    int result = runTransaction(0, 0);
    if (result != EXIT_OK) return result;
    discardWork();
    for (int i = 0; i < oldManifest.count; i++) removeEmptyParents(installFolder, oldManifest.files[i].path);
    opRemoveFolder(installFolder); // only when nothing of the user's is left in it
    return EXIT_OK;
}

int commitTrial(const wchar_t *folder) {
    beginRetryStep();
    if (!setFolders(folder)) return EXIT_USAGE;
    if (!pathExists(journalPath) || !readMark()) return EXIT_FAILED;
    wchar_t version[VERSION_UNITS], path[PATH_UNITS];
    if (!markLine(markText, "version", version, VERSION_UNITS)) return EXIT_FAILED;
    // The outcome that the commit owes, then the entry of the new version (the setup program that wrote
    // it may have been cut short after the swap), both before the commit itself: a run ended from here on
    // puts all of it back, or finds the commit done and only the outcome still to write.
    if (!recordOwed(workFolder, version, L"installed", L"-", NULL)) return EXIT_FAILED;
    int manifestRead = joinPath(path, installFolder, MANIFEST_NAME) && readManifest(path, &newManifest);
    if (manifestRead) entryInstalled(installPlain, newManifest.version, manifestBytes(&newManifest));
    if (!deleteRetried(journalPath)) return EXIT_FAILED; // the commit; without it the trial stays pending
    settleRecord(workFolder, L"");
    if (manifestRead) writeStatRecord(installFolder, &newManifest); // without it the next update hashes every file
    discardWork();
    clearResumeEntry(installPlain);
    return EXIT_OK;
}

const char *trialPending(const wchar_t *folder) {
    return setFolders(folder) && pathExists(journalPath) && readMark() ? markText : NULL;
}
