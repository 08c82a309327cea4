// What setup runs leave for the service in ZEVIK-local: the outcome of the last run, which the service
// reads at its next start, and the versions held after a failed trial, which no setup run installs again.
#include "engine.h"

#include <shlobj.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

static const char HELD_HEADER[] = "ZEVIK held versions 1\n";
static const int HELD_BYTES = 16384;

static char heldText[HELD_BYTES + VERSION_UNITS * 4 + 4]; // the held list while it is read or written

int localFolder(wchar_t *out) {
    if (SHGetFolderPathW(NULL, CSIDL_LOCAL_APPDATA, NULL, SHGFP_TYPE_CURRENT, out) != S_OK) return 0;
    size_t length = wcslen(out);
    if (length + 40 > (size_t)PATH_UNITS) return 0;
    wmemcpy(out + length, L"\\ZEVIK-local", 13);
    CreateDirectoryW(out, NULL);
    return isFolder(out);
}

// Written whole under another name and renamed over the old file: the service reads one record or the
// one before, never half of one.
static int replaceFile(const wchar_t *name, const char *bytes, DWORD length) {
    static wchar_t folder[PATH_UNITS], path[PATH_UNITS], draft[PATH_UNITS], draftName[64];
    _snwprintf(draftName, 64, L"%ls.new", name);
    draftName[63] = 0;
    if (!localFolder(folder) || !joinPath(path, folder, name) || !joinPath(draft, folder, draftName)) return 0;
    beginRetryStep(); // a write of its own, whatever step came before it
    if (!writeRetried(draft, bytes, length)) return 0;
    // The service may be reading the file it replaces.
    Retry retry;
    startRetry(&retry);
    while (!MoveFileExW(draft, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        if (!retryAgain(&retry)) return 0;
    return 1;
}

int writeOutcome(const wchar_t *version, const wchar_t *result, const wchar_t *reason) {
    static wchar_t text[1024];
    static char bytes[4096];
    SYSTEMTIME now;
    GetSystemTime(&now);
    int units = _snwprintf(text, 1024, L"ZEVIK update outcome 1\nversion %ls\nresult %ls\nreason %ls\ntime %04u-%02u-%02uT%02u:%02u:%02uZ\n",
                           version, result, reason, now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond);
    if (units <= 0 || units >= 1024) return EXIT_FAILED;
    int length = WideCharToMultiByte(CP_UTF8, 0, text, units, bytes, (int)sizeof bytes, NULL, NULL);
    if (length <= 0) return EXIT_FAILED;
    return replaceFile(L"update-outcome.txt", bytes, (DWORD)length) ? EXIT_OK : EXIT_FAILED;
}

// The held list's text, or just its header when there is none yet; its length in bytes.
static DWORD readHeld() {
    static wchar_t folder[PATH_UNITS], path[PATH_UNITS];
    DWORD length = 0;
    if (localFolder(folder) && joinPath(path, folder, L"held-versions.txt")) {
        HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
        if (file != INVALID_HANDLE_VALUE) {
            if (!ReadFile(file, heldText, HELD_BYTES, &length, NULL)) length = 0;
            CloseHandle(file);
        }
    }
    size_t header = strlen(HELD_HEADER);
    if (length < header || memcmp(heldText, HELD_HEADER, header) != 0) {
        memcpy(heldText, HELD_HEADER, header);
        length = (DWORD)header;
    }
    heldText[length] = 0;
    return length;
}

int versionHeld(const wchar_t *version) {
    char wanted[VERSION_UNITS * 4];
    int bytes = WideCharToMultiByte(CP_UTF8, 0, version, -1, wanted, (int)sizeof wanted, NULL, NULL);
    if (bytes <= 1) return 0;
    readHeld();
    size_t length = (size_t)bytes - 1;
    for (const char *line = heldText + strlen(HELD_HEADER); *line;) {
        const char *end = strchr(line, '\n');
        size_t lineLength = end ? (size_t)(end - line) : strlen(line);
        if (lineLength == length && memcmp(line, wanted, length) == 0) return 1;
        if (!end) break;
        line = end + 1;
    }
    return 0;
}

int holdVersion(const wchar_t *version) {
    if (versionHeld(version)) return 1;
    DWORD length = readHeld();
    if (length > 0 && heldText[length - 1] != '\n') heldText[length++] = '\n';
    int bytes = WideCharToMultiByte(CP_UTF8, 0, version, -1, heldText + length, VERSION_UNITS * 4, NULL, NULL);
    if (bytes <= 1) return 0;
    length += (DWORD)bytes - 1;
    heldText[length++] = '\n';
    return replaceFile(L"held-versions.txt", heldText, length);
}
