// The uninstaller's decisions: at its start, the setup programs' lock and whether the folder it stands in
// is the installation it belongs to (unplan); after the removal, the emptied folder and what of the
// entries named this installation (finish-removal).
#include "engine.h"
#include "../../include/names.h"

#include <shlobj.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

// The update that a closing host starts holds the install folder as its working folder until it has
// found the setup programs' lock taken and ended: the emptied folder is tried again for five seconds.
static const int EMPTIED_TRIES = 50;
static const DWORD EMPTIED_PAUSE_MS = 100;

static wchar_t folder[PATH_UNITS], entry[PATH_UNITS], normal[PATH_UNITS], valueText[PATH_UNITS];
static wchar_t answer[3 * PATH_UNITS];

// A folder as the uninstaller hands it over, into OUT: "\." after it keeps a trailing backslash from
// quoting the quote that follows it on the command line. 0 when it is too long, or empty unless EMPTY_OK.
static int takeFolder(const wchar_t *given, wchar_t *out, int emptyOk) {
    size_t length = wcslen(given);
    if (length >= 2 && wcscmp(given + length - 2, L"\\.") == 0) length -= 2;
    if ((length == 0 && !emptyOk) || length >= (size_t)PATH_UNITS) return 0;
    wmemcpy(out, given, length);
    out[length] = 0;
    return 1;
}

// An uninstaller removes only the installation it belongs to: its folder must be the one that the Apps &
// features entry names or, without an entry, hold an installed manifest. Both folders in their one form
// while they are there: once removed, their short names could no longer be told.
int planRemoval(const wchar_t *given, const wchar_t *answerFile, DWORD owner) {
    if (!takeFolder(given, folder, 0)) return EXIT_USAGE;
    if (normalFolder(folder, normal) && !insideWindows(normal)) wcscpy(folder, normal);
    ULONGLONG lock = 0;
    int held = takeSetupLock(owner, &lock);
    const wchar_t *say = L"";
    entry[0] = 0;
    if (held == 0) {
        say = L"setup-running";
    } else if (held < 0) {
        say = L"unplanned";
    } else {
        readUserText(UNINSTALL_KEY, L"InstallLocation", entry, PATH_UNITS);
        if (entry[0] && normalFolder(entry, normal) && !insideWindows(normal)) wcscpy(entry, normal);
        static wchar_t opened[PATH_UNITS], manifest[PATH_UNITS];
        int ours = entry[0] ? sameFolder(entry, folder)
                            : folderForms(folder, normal, opened) && joinPath(manifest, opened, MANIFEST_NAME) &&
                                  pathExists(manifest);
        if (!ours) say = L"not-ours";
    }
    int made = _snwprintf(answer, sizeof answer / sizeof answer[0], L"lock=%llu\nfolder=%ls\nentry=%ls\nsay=%ls\nexit=%ls\n",
                          lock, folder, entry, say, say[0] ? L"2" : L"");
    if (made < 0 || made >= (int)(sizeof answer / sizeof answer[0])) return EXIT_FAILED;
    return writeAnswerText(answerFile, answer) ? EXIT_OK : EXIT_FAILED;
}

// True when OPENED is a folder with nothing in it.
static int emptyFolder(const wchar_t *opened) {
    static wchar_t pattern[PATH_UNITS];
    if (!isFolder(opened) || !joinPath(pattern, opened, L"*")) return 0;
    WIN32_FIND_DATAW found;
    HANDLE search = opFindFirst(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) return 0;
    int empty = 1;
    do {
        if (wcscmp(found.cFileName, L".") != 0 && wcscmp(found.cFileName, L"..") != 0) empty = 0;
    } while (empty && FindNextFileW(search, &found));
    FindClose(search);
    return empty;
}

static void removeEmptiedFolder() {
    static wchar_t plain[PATH_UNITS], opened[PATH_UNITS];
    if (!folderForms(folder, plain, opened)) return;
    // Only an empty folder goes; one that holds the user's files stays at once.
    for (int i = 0; i < EMPTIED_TRIES && emptyFolder(opened); i++) {
        if (opRemoveFolder(opened)) return;
        Sleep(EMPTIED_PAUSE_MS);
    }
}

// The engine's copy that decides an update's trial at a log-on, and the one it replaced, in ZEVIK-local:
// not made when missing.
static void removeEngineCopies() {
    static wchar_t local[MAX_PATH], path[PATH_UNITS], opened[PATH_UNITS];
    if (SHGetFolderPathW(NULL, CSIDL_LOCAL_APPDATA, NULL, SHGFP_TYPE_CURRENT, local) != S_OK) return;
    static const wchar_t *const COPIES[] = {L"\\ZEVIK-local\\setupengine.exe", L"\\ZEVIK-local\\setupengine.old"};
    for (size_t i = 0; i < sizeof COPIES / sizeof COPIES[0]; i++) {
        _snwprintf(path, PATH_UNITS, L"%ls%ls", local, COPIES[i]);
        path[PATH_UNITS - 1] = 0;
        if (extendedPath(path, opened)) opDelete(opened);
    }
}

// After a removal: the emptied folder, the Run value when it starts this installation's host and the
// engine's copies go; the answer says whether the shortcut and then the entry go (the setup program
// deletes them in that order: the entry is the last trace of the installation). ENTRY is the folder that
// the entry named at the uninstaller's start; without one, a first installation cut short after its commit
// may have got its entry from the removal's recovery just now.
int finishRemoval(const wchar_t *given, const wchar_t *entryAtStart, const wchar_t *answerFile) {
    static wchar_t entryFolder[PATH_UNITS];
    if (!takeFolder(given, folder, 0) || !takeFolder(entryAtStart, entryFolder, 1)) return EXIT_USAGE;
    removeEmptiedFolder();
    static wchar_t host[PATH_UNITS + 16];
    _snwprintf(host, PATH_UNITS + 16, L"\"%ls\\%ls\"", folder, HOST_NAME);
    host[PATH_UNITS + 15] = 0;
    readUserText(RUN_KEY, RUN_VALUE, valueText, PATH_UNITS);
    if (sameFolder(valueText, host)) {
        opDeleteValue(RUN_KEY, RUN_VALUE);
        opDeleteValue(APPROVED_KEY, RUN_VALUE);
    }
    removeEngineCopies();
    int shortcut = 1, entryGoes = 0;
    if (entryFolder[0]) {
        shortcut = entryGoes = sameFolder(entryFolder, folder);
    } else {
        readUserText(UNINSTALL_KEY, L"InstallLocation", entry, PATH_UNITS);
        entryGoes = entry[0] && sameFolder(entry, folder);
    }
    _snwprintf(answer, sizeof answer / sizeof answer[0], L"shortcut=%d\nentry=%d\n", shortcut, entryGoes);
    return writeAnswerText(answerFile, answer) ? EXIT_OK : EXIT_FAILED;
}
