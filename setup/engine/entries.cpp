// What an update on trial keeps outside the install folder: how the Apps & features entry and the Run
// value stood before the swap (written into the trial's mark, and set back by a put-back), and the
// start-up step that decides a trial at the next log-on when the run that began it did not live to.
#include "engine.h"

#include <stdio.h>
#include <string.h>
#include <wchar.h>

static const wchar_t RESUME_VALUE[] = L"ZEVIK-update"; // a name of its own: Task Manager's mark on ZEVIK does not stop it
static const int VALUE_UNITS = 2048;

static wchar_t valueText[VALUE_UNITS];
static wchar_t lineText[VALUE_UNITS];

// A string value of the current user's key; 0 when missing.
static int readString(const wchar_t *key, const wchar_t *name, wchar_t *out) {
    DWORD size = VALUE_UNITS * sizeof(wchar_t);
    out[0] = 0;
    return RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_REG_SZ, NULL, out, &size) == ERROR_SUCCESS;
}

static int writeText(const wchar_t *key, const wchar_t *name, DWORD type, const wchar_t *text) {
    return opSetValue(key, name, type, text, (DWORD)((wcslen(text) + 1) * sizeof(wchar_t)));
}

static int writeString(const wchar_t *key, const wchar_t *name, const wchar_t *text) {
    return writeText(key, name, REG_SZ, text);
}

// Appends "NAME VALUE\n" in UTF-8; 0 when it does not fit.
static int appendLine(char *text, int room, const char *name, const wchar_t *value) {
    int at = (int)strlen(text);
    int made = snprintf(text + at, (size_t)(room - at), "%s ", name);
    if (made <= 0 || at + made >= room) return 0;
    at += made;
    int bytes = WideCharToMultiByte(CP_UTF8, 0, value, -1, text + at, room - at - 1, NULL, NULL);
    if (bytes <= 0) return 0;
    at += bytes - 1;
    text[at++] = '\n';
    text[at] = 0;
    return 1;
}

// The entry counts only when it names this folder: another folder's entry is not this trial's to touch.
// No entry at all is recorded too ("entry -"): the one that the setup program writes after the swap goes
// again with a put-back.
int describeEntries(const wchar_t *folder, char *text, int room) {
    if (room < 1) return 0;
    text[0] = 0;
    if (!readString(UNINSTALL_KEY, L"InstallLocation", valueText)) {
        if (!appendLine(text, room, "entry", L"-")) return 0;
    } else if (equalFolded(valueText, folder)) {
        if (readString(UNINSTALL_KEY, L"DisplayVersion", valueText) && !appendLine(text, room, "entry-version", valueText))
            return 0;
        DWORD size = 0, bytes = sizeof size;
        if (RegGetValueW(HKEY_CURRENT_USER, UNINSTALL_KEY, L"EstimatedSize", RRF_RT_REG_DWORD, NULL, &size, &bytes) ==
            ERROR_SUCCESS) {
            _snwprintf(valueText, VALUE_UNITS, L"%lu", size);
            if (!appendLine(text, room, "entry-size", valueText)) return 0;
        }
    }
    // The Run value as it is written, an expandable one unexpanded, so that a put-back writes it back
    // the same. A value that is no text, or too long for the mark, gets no line and is left as it is.
    DWORD type = REG_NONE, size = VALUE_UNITS * sizeof(wchar_t);
    LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, RUN_KEY, RUN_VALUE, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                                  &type, valueText, &size);
    if (status == ERROR_FILE_NOT_FOUND) return appendLine(text, room, "run", L"-");
    if (status != ERROR_SUCCESS) return 1;
    return appendLine(text, room, type == REG_EXPAND_SZ ? "run-expand" : "run", valueText);
}

int markLine(const char *mark, const char *name, wchar_t *out, int units) {
    out[0] = 0;
    size_t nameLength = strlen(name);
    for (const char *line = mark; *line;) {
        const char *end = strchr(line, '\n');
        size_t length = end ? (size_t)(end - line) : strlen(line);
        if (length > nameLength && memcmp(line, name, nameLength) == 0 && line[nameLength] == ' ') {
            int made = MultiByteToWideChar(CP_UTF8, 0, line + nameLength + 1, (int)(length - nameLength - 1), out,
                                           units - 1);
            out[made > 0 ? made : 0] = 0;
            return made > 0;
        }
        if (!end) break;
        line = end + 1;
    }
    return 0;
}

// True when the entry names FOLDER.
static int entryOf(const wchar_t *folder) {
    return readString(UNINSTALL_KEY, L"InstallLocation", valueText) && equalFolded(valueText, folder);
}

// An entry that names no folder yet: the engine writes a whole entry's folder last (entryInstalled), its
// name first.
static int entryHalfWritten() {
    return RegGetValueW(HKEY_CURRENT_USER, UNINSTALL_KEY, L"InstallLocation", RRF_RT_ANY, NULL, NULL, NULL) ==
               ERROR_FILE_NOT_FOUND &&
           RegGetValueW(HKEY_CURRENT_USER, UNINSTALL_KEY, L"DisplayName", RRF_RT_ANY, NULL, NULL, NULL) == ERROR_SUCCESS;
}

void restoreEntries(const char *markText, const wchar_t *folder) {
    if (markLine(markText, "entry", lineText, VALUE_UNITS) && wcscmp(lineText, L"-") == 0 &&
        (entryOf(folder) || entryHalfWritten()))
        opDeleteKey(UNINSTALL_KEY);
    if (markLine(markText, "entry-version", lineText, VALUE_UNITS)) writeString(UNINSTALL_KEY, L"DisplayVersion", lineText);
    if (markLine(markText, "entry-size", lineText, VALUE_UNITS)) {
        DWORD size = (DWORD)wcstoul(lineText, NULL, 10);
        opSetValue(UNINSTALL_KEY, L"EstimatedSize", REG_DWORD, &size, sizeof size);
    }
    if (markLine(markText, "run-expand", lineText, VALUE_UNITS)) {
        writeText(RUN_KEY, RUN_VALUE, REG_EXPAND_SZ, lineText);
    } else if (markLine(markText, "run", lineText, VALUE_UNITS)) {
        if (wcscmp(lineText, L"-") == 0) opDeleteValue(RUN_KEY, RUN_VALUE);
        else writeString(RUN_KEY, RUN_VALUE, lineText);
    }
}

void entryFollows(const wchar_t *folder, const wchar_t *version, ULONGLONG bytes) {
    if (!entryOf(folder)) return;
    if (readString(UNINSTALL_KEY, L"DisplayVersion", valueText) && wcscmp(valueText, version) == 0) return;
    // The size first: a run ended between the two finds the version still to be written, and writes both.
    DWORD size = (DWORD)((bytes + 1023) / 1024);
    opSetValue(UNINSTALL_KEY, L"EstimatedSize", REG_DWORD, &size, sizeof size);
    writeString(UNINSTALL_KEY, L"DisplayVersion", version);
}

// What the setup program writes into the entry besides its folder, version and size (setup/ZEVIK.nsi).
static const wchar_t ENTRY_NAME[] = L"ZEVIK";
static const wchar_t ENTRY_PUBLISHER[] = L"ZEVIK";

int entryInstalled(const wchar_t *folder, const wchar_t *version, ULONGLONG bytes) {
    if (readString(UNINSTALL_KEY, L"InstallLocation", valueText)) {
        entryFollows(folder, version, bytes);
        return 1;
    }
    static wchar_t text[PATH_UNITS];
    DWORD size = (DWORD)((bytes + 1023) / 1024), one = 1;
    SYSTEMTIME today;
    GetLocalTime(&today);
    wchar_t date[16];
    _snwprintf(date, 16, L"%04u%02u%02u", today.wYear, today.wMonth, today.wDay);
    date[15] = 0;
    int ok = writeString(UNINSTALL_KEY, L"DisplayName", ENTRY_NAME) && writeString(UNINSTALL_KEY, L"DisplayVersion", version) &&
             writeString(UNINSTALL_KEY, L"Publisher", ENTRY_PUBLISHER) &&
             opSetValue(UNINSTALL_KEY, L"EstimatedSize", REG_DWORD, &size, sizeof size) &&
             opSetValue(UNINSTALL_KEY, L"NoModify", REG_DWORD, &one, sizeof one) &&
             opSetValue(UNINSTALL_KEY, L"NoRepair", REG_DWORD, &one, sizeof one) &&
             writeString(UNINSTALL_KEY, L"InstallDate", date);
    int units = _snwprintf(text, PATH_UNITS, L"%ls\\ZEVIK.ico", folder);
    ok = ok && units > 0 && units < VALUE_UNITS && writeString(UNINSTALL_KEY, L"DisplayIcon", text);
    units = _snwprintf(text, PATH_UNITS, L"\"%ls\\uninstall.exe\"", folder);
    ok = ok && units > 0 && units < VALUE_UNITS && writeString(UNINSTALL_KEY, L"UninstallString", text);
    units = _snwprintf(text, PATH_UNITS, L"\"%ls\\uninstall.exe\" /S", folder);
    ok = ok && units > 0 && units < VALUE_UNITS && writeString(UNINSTALL_KEY, L"QuietUninstallString", text);
    // The folder last: until it is there the entry is nobody's, and the next run that settles the record
    // writes it whole again.
    return ok && units > 0 && writeString(UNINSTALL_KEY, L"InstallLocation", folder);
}

// The engine copy lives in ZEVIK-local, outside the install folder, so that nothing it runs from holds the
// folder while it swaps. A copy that still runs (its box still up) is renamed away first.
static int placeEngineCopy(wchar_t *copy) {
    static wchar_t folder[PATH_UNITS], self[PATH_UNITS], opened[PATH_UNITS], selfOpened[PATH_UNITS],
        copyOpened[PATH_UNITS], old[PATH_UNITS];
    if (!localFolder(folder) || !joinPath(copy, folder, ENGINE_COPY) || !extendedPath(folder, opened) ||
        !joinPath(copyOpened, opened, ENGINE_COPY) || !joinPath(old, opened, L"setupengine.old"))
        return 0;
    DWORD units = GetModuleFileNameW(NULL, self, PATH_UNITS);
    if (units == 0 || units >= (DWORD)PATH_UNITS || !extendedPath(self, selfOpened)) return 0;
    if (equalFolded(self, copy)) return 1;
    // A scanner may hold the copy made a moment ago, or the previous one.
    Retry retry;
    startRetry(&retry);
    for (;;) {
        if (opCopy(selfOpened, copyOpened)) return 1;
        if (opReplace(copyOpened, old) && opCopy(selfOpened, copyOpened)) return 1;
        if (!retryAgain(&retry)) return 0;
    }
}

int setResumeEntry(const wchar_t *folder) {
    static wchar_t copy[PATH_UNITS], command[PATH_UNITS];
    if (!placeEngineCopy(copy)) return 0;
    int units = _snwprintf(command, PATH_UNITS, L"\"%ls\" resume \"%ls\"", copy, folder);
    if (units <= 0 || units >= VALUE_UNITS) return 0;
    if (!writeString(RUN_KEY, RESUME_VALUE, command)) return 0;
    // A mark that turned this name off (a user who switched an earlier update's step off in Task Manager)
    // would keep the trial from being decided at the next log-on. Cleared as the wizard clears ZEVIK's;
    // the trial itself goes on without it, so a mark that cannot go does not stop the update.
    opDeleteValue(APPROVED_KEY, RESUME_VALUE);
    return 1;
}

// Only the value that names this folder: the one of another folder is not this run's.
void clearResumeEntry(const wchar_t *folder) {
    if (!readString(RUN_KEY, RESUME_VALUE, valueText)) return;
    static wchar_t quoted[PATH_UNITS];
    int units = _snwprintf(quoted, PATH_UNITS, L" resume \"%ls\"", folder);
    if (units <= 0 || units >= PATH_UNITS) return;
    size_t length = wcslen(valueText), tail = (size_t)units;
    if (length >= tail && equalFolded(valueText + length - tail, quoted))
        opDeleteValue(RUN_KEY, RESUME_VALUE);
}
