// The setup program's watch on an install folder: waits, with a growing pause and a time limit, until no
// process runs from the folder and nothing in it is held open in a way that would stop its replacement.
//
//     waitfree.exe FOLDER MILLISECONDS
//
// Exit code 0 once the folder is free (or does not exist), 1 when the time ran out first, 2 on wrong
// arguments. It never ends or signals a process: what runs from the folder is asked to close by the
// setup program itself, and is then given the time to finish what it is writing.
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <wchar.h>

static const int PATH_UNITS = 32768;      // the longest path Windows handles, with its terminator
static const DWORD FIRST_PAUSE_MS = 100;  // a host that stops at once is seen after a tenth of a second
static const DWORD LONGEST_PAUSE_MS = 2000;

static wchar_t folder[PATH_UNITS];      // the folder, full and long form, without a trailing backslash
static wchar_t folderSlash[PATH_UNITS]; // the same with a trailing backslash: what an image path starts with
static size_t folderSlashUnits;
static wchar_t walkPath[PATH_UNITS];    // the entry being looked at while the tree is walked

// Only the 26 ASCII letters fold, as in the host's own path comparisons.
static wchar_t foldAscii(wchar_t c) {
    return c >= L'A' && c <= L'Z' ? (wchar_t)(c - L'A' + L'a') : c;
}

static int startsWithFolded(const wchar_t *text, const wchar_t *prefix, size_t units) {
    for (size_t i = 0; i < units; i++)
        if (!text[i] || foldAscii(text[i]) != foldAscii(prefix[i])) return 0;
    return 1;
}

// The folder as processes report their images: absolute, long names, no trailing backslash.
static int setFolder(const wchar_t *given) {
    DWORD units = GetFullPathNameW(given, PATH_UNITS, folder, NULL);
    if (units == 0 || units >= (DWORD)PATH_UNITS) return 0;
    wchar_t longForm[PATH_UNITS];
    units = GetLongPathNameW(folder, longForm, PATH_UNITS);
    if (units > 0 && units < (DWORD)PATH_UNITS) lstrcpynW(folder, longForm, PATH_UNITS);
    size_t length = wcslen(folder);
    while (length > 3 && folder[length - 1] == L'\\') folder[--length] = 0;
    if (length + 2 > (size_t)PATH_UNITS) return 0;
    wmemcpy(folderSlash, folder, length);
    folderSlash[length] = L'\\';
    folderSlash[length + 1] = 0;
    folderSlashUnits = length + 1;
    return 1;
}

// True when some process other than this one runs an image from inside the folder.
static int processRunsFromFolder() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 1; // cannot tell: not free
    int found = 0;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && !found; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == GetCurrentProcessId() || entry.th32ProcessID == 0) continue;
        // Processes of other users or sessions cannot be opened; they cannot run our per-user folder.
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
        if (!process) continue;
        wchar_t image[PATH_UNITS];
        DWORD units = PATH_UNITS;
        if (QueryFullProcessImageNameW(process, 0, image, &units) &&
            startsWithFolded(image, folderSlash, folderSlashUnits))
            found = 1;
        CloseHandle(process);
    }
    CloseHandle(snapshot);
    return found;
}

// True when the entry at walkPath can be opened for replacing: writing and deleting, while letting
// others do anything. A handle that someone holds without sharing that (an open file, a working
// directory inside the tree) makes the open fail with a sharing violation.
static int entryReplaceable(int directory) {
    DWORD access = directory ? DELETE : GENERIC_WRITE | DELETE;
    DWORD flags = directory ? FILE_FLAG_BACKUP_SEMANTICS : FILE_ATTRIBUTE_NORMAL;
    HANDLE entry = CreateFileW(walkPath, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                               OPEN_EXISTING, flags, NULL);
    if (entry == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; // gone meanwhile: fine
    }
    CloseHandle(entry);
    return 1;
}

// Walks the tree below walkPath (a folder of `length` units); true when every entry is replaceable.
static int treeReplaceable(size_t length) {
    if (length + 3 >= (size_t)PATH_UNITS) return 0;
    wmemcpy(walkPath + length, L"\\*", 3);
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(walkPath, &found);
    walkPath[length] = 0;
    if (search == INVALID_HANDLE_VALUE) return 1; // empty, or gone meanwhile
    int replaceable = 1;
    do {
        if (wcscmp(found.cFileName, L".") == 0 || wcscmp(found.cFileName, L"..") == 0) continue;
        size_t name = wcslen(found.cFileName);
        if (length + 1 + name + 1 > (size_t)PATH_UNITS) {
            replaceable = 0;
            break;
        }
        walkPath[length] = L'\\';
        wmemcpy(walkPath + length + 1, found.cFileName, name + 1);
        int directory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        // A link or junction inside the folder is replaced as itself; what it points at is not ours.
        int link = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        replaceable = entryReplaceable(directory) && (!directory || link || treeReplaceable(length + 1 + name));
        walkPath[length] = 0;
    } while (replaceable && FindNextFileW(search, &found));
    FindClose(search);
    return replaceable;
}

static int folderFree() {
    if (GetFileAttributesW(folder) == INVALID_FILE_ATTRIBUTES) return 1; // nothing installed there
    if (processRunsFromFolder()) return 0;
    lstrcpynW(walkPath, folder, PATH_UNITS);
    return treeReplaceable(wcslen(walkPath));
}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    int argc = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || argc != 3 || !setFolder(argv[1])) return 2;
    wchar_t *end = NULL;
    unsigned long limitMs = wcstoul(argv[2], &end, 10);
    if (end == argv[2] || *end) return 2;
    LocalFree(argv);

    ULONGLONG deadline = GetTickCount64() + limitMs;
    DWORD pause = FIRST_PAUSE_MS;
    for (;;) {
        if (folderFree()) return 0;
        ULONGLONG now = GetTickCount64();
        if (now >= deadline) return 1;
        ULONGLONG left = deadline - now;
        Sleep(left < pause ? (DWORD)left : pause);
        pause = pause * 2 > LONGEST_PAUSE_MS ? LONGEST_PAUSE_MS : pause * 2;
    }
}
