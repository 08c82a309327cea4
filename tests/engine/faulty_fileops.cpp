// The engine's file operations for its test programs: the real operations, each counted, logged and, as
// the environment asks, failed or cut short by the end of the process.
//
//   ZEVIK_FAULT      rules separated by ';', each about the Nth counted operation of this process:
//                      kill N          the process ends (exit code 99) at op N, before doing it
//                      fail N CODE     op N fails with CODE (once: a retry of it succeeds)
//                      hold N CODE     op N fails with CODE, and so does every later op on the same path
//                                      (the first path it names: a file someone holds open)
//                      holdfor N CODE MS  as hold, until MS milliseconds of the clock below have passed
//                                      since op N: a scanner that lets go of a new file after a while
//                      failfrom N CODE every op from N fails with CODE
//                      holdname NAME CODE [MS]  every op whose first path ends in \NAME (a relative path
//                                      without spaces) fails with CODE, however many ops come before
//                                      it: for good, or for MS milliseconds from the first such op
//   ZEVIK_FAULT_LOG  a file to which each op appends "N kind path [target]" before it is done or failed
//
// Every operation, counted or not, also refuses a plain path as long as Windows 10 and 11 refuse it by
// default (Wine takes it): the engine must hand Windows the extended form of any path it opens.
//   ZEVIK_FAULT_PAUSES  a file to which each pause of the engine appends its milliseconds
//
// The engine's pauses cost no time here; the clock that its retries and the holds count moves on by
// each pause instead, so a test sees the engine's schedule of tries without waiting for it.
#include "../../setup/engine/engine.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

namespace {

const UINT KILLED_EXIT_CODE = 99;
const int MAX_RULES = 8;

struct Rule {
    char action; // 'k' kill, 'f' fail, 'h' hold, 'r' fail from, 'n' hold by name
    long at;
    DWORD code;
    DWORD forMs; // a hold's length; 0 for good
    wchar_t name[MAX_PATH]; // a hold by name: "\NAME"
    ULONGLONG since;        // when a hold by name for a time met its first op; 0 before
};

Rule rules[MAX_RULES];
int ruleCount;
bool configured;
long opCount;
wchar_t logPath[PATH_UNITS];
wchar_t pausesPath[PATH_UNITS];
wchar_t heldPaths[MAX_RULES][PATH_UNITS];
DWORD heldCodes[MAX_RULES];
ULONGLONG heldUntil[MAX_RULES]; // 0 for good
int heldCount;
ULONGLONG pausedMs; // what the engine's pauses would have taken

void configure() {
    configured = true;
    char text[512];
    DWORD length = GetEnvironmentVariableA("ZEVIK_FAULT", text, sizeof text);
    if (length > 0 && length < sizeof text) {
        for (char *part = strtok(text, ";"); part && ruleCount < MAX_RULES; part = strtok(NULL, ";")) {
            char word[16] = "";
            long at = 0;
            unsigned long code = 0, forMs = 0;
            char name[MAX_PATH - 1] = "";
            Rule rule = {};
            if (sscanf(part, " %15s", word) == 1 && strcmp(word, "holdname") == 0) {
                if (sscanf(part, " %15s %258s %lu %lu", word, name, &code, &forMs) < 3) continue;
                rule.action = 'n';
                rule.code = (DWORD)code;
                rule.forMs = (DWORD)forMs;
                rule.name[0] = L'\\';
                MultiByteToWideChar(CP_UTF8, 0, name, -1, rule.name + 1, MAX_PATH - 1);
                rules[ruleCount++] = rule;
                continue;
            }
            if (sscanf(part, " %15s %ld %lu %lu", word, &at, &code, &forMs) < 2) continue;
            rule.at = at;
            rule.code = (DWORD)code;
            rule.forMs = (DWORD)forMs;
            if (strcmp(word, "kill") == 0) rule.action = 'k';
            else if (strcmp(word, "fail") == 0) rule.action = 'f';
            else if (strcmp(word, "hold") == 0) rule.action = 'h';
            else if (strcmp(word, "holdfor") == 0 && forMs > 0) rule.action = 'h';
            else if (strcmp(word, "failfrom") == 0) rule.action = 'r';
            if (rule.action) rules[ruleCount++] = rule;
        }
    }
    length = GetEnvironmentVariableW(L"ZEVIK_FAULT_LOG", logPath, PATH_UNITS);
    if (length == 0 || length >= (DWORD)PATH_UNITS) logPath[0] = 0;
    length = GetEnvironmentVariableW(L"ZEVIK_FAULT_PAUSES", pausesPath, PATH_UNITS);
    if (length == 0 || length >= (DWORD)PATH_UNITS) pausesPath[0] = 0;
}

// The clock of the retries and the holds moves only by the engine's pauses and by a millisecond an op:
// with the machine's own time in it, a loaded machine would reach a retry's bound at another try than a
// quiet one, and a table that ends a run at every op would not meet the same ops twice.
ULONGLONG clockNow() {
    static ULONGLONG base = GetTickCount64();
    return base + pausedMs + opCount;
}

void appendUtf8(const wchar_t *path, const char *bytes, DWORD length) {
    HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ, NULL, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, bytes, length, &written, NULL);
    CloseHandle(file);
}

void appendLog(const wchar_t *kind, const wchar_t *path, const wchar_t *target) {
    if (!logPath[0]) return;
    static wchar_t line[2 * PATH_UNITS + 64];
    _snwprintf(line, sizeof line / sizeof line[0], L"%ld %ls %ls%ls%ls\n", opCount, kind, path, target ? L" " : L"",
               target ? target : L"");
    line[sizeof line / sizeof line[0] - 1] = 0;
    static char bytes[sizeof line];
    int made = WideCharToMultiByte(CP_UTF8, 0, line, -1, bytes, (int)sizeof bytes, NULL, NULL);
    if (made > 1) appendUtf8(logPath, bytes, (DWORD)made - 1);
}

// Counts one op and decides its fate: true when it is to be done, false (with the error set) when it fails.
bool admit(const wchar_t *kind, const wchar_t *path, const wchar_t *target = NULL) {
    if (!configured) configure();
    opCount++;
    appendLog(kind, path, target);
    for (int i = 0; i < ruleCount; i++)
        if (rules[i].action == 'k' && rules[i].at == opCount) ExitProcess(KILLED_EXIT_CODE);
    size_t length = wcslen(path);
    for (int i = 0; i < ruleCount; i++) {
        Rule &rule = rules[i];
        size_t nameLength = wcslen(rule.name);
        if (rule.action != 'n' || length < nameLength || _wcsicmp(path + length - nameLength, rule.name) != 0) continue;
        if (rule.forMs && !rule.since) rule.since = clockNow();
        if (!rule.forMs || clockNow() - rule.since < rule.forMs) {
            SetLastError(rule.code);
            return false;
        }
    }
    for (int i = 0; i < heldCount; i++) {
        if (_wcsicmp(heldPaths[i], path) == 0 && (!heldUntil[i] || clockNow() < heldUntil[i])) {
            SetLastError(heldCodes[i]);
            return false;
        }
    }
    for (int i = 0; i < ruleCount; i++) {
        const Rule &rule = rules[i];
        if ((rule.action == 'f' && rule.at == opCount) || (rule.action == 'r' && opCount >= rule.at)) {
            SetLastError(rule.code);
            return false;
        }
        if (rule.action == 'h' && rule.at == opCount) {
            if (heldCount < MAX_RULES) {
                lstrcpynW(heldPaths[heldCount], path, PATH_UNITS);
                heldCodes[heldCount] = rule.code;
                heldUntil[heldCount++] = rule.forMs ? clockNow() + rule.forMs : 0;
            }
            SetLastError(rule.code);
            return false;
        }
    }
    return true;
}

// Windows without long paths enabled refuses a plain path of MAX_PATH units or more (a folder to be made,
// of MAX_PATH - 12: room for an 8.3 name in it), and an extended path as long as it may be.
bool refusedAsWindows(const wchar_t *path, size_t limit = MAX_PATH) {
    if (!path || wcsncmp(path, L"\\\\?\\", 4) == 0 || wcslen(path) < limit) return false;
    SetLastError(limit == MAX_PATH ? ERROR_PATH_NOT_FOUND : ERROR_FILENAME_EXCED_RANGE);
    return true;
}

} // namespace

// From here on the same operations as setup/engine/fileops.cpp, behind the gate.

int opMove(const wchar_t *from, const wchar_t *to) {
    if (!admit(L"move", from, to) || refusedAsWindows(from) || refusedAsWindows(to)) return 0;
    return MoveFileExW(from, to, MOVEFILE_WRITE_THROUGH) != 0;
}

int opDelete(const wchar_t *path) {
    if (!admit(L"delete", path) || refusedAsWindows(path)) return 0;
    DWORD attributes = GetFileAttributesW(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
        SetFileAttributesW(path, attributes & ~FILE_ATTRIBUTE_READONLY);
    return DeleteFileW(path) != 0;
}

int opMakeFolder(const wchar_t *path) {
    if (!admit(L"makefolder", path) || refusedAsWindows(path, MAX_PATH - 12)) return 0;
    if (CreateDirectoryW(path, NULL)) return 1;
    DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS && isFolder(path)) return 1;
    SetLastError(error);
    return 0;
}

int opRemoveFolder(const wchar_t *path) {
    if (!admit(L"removefolder", path) || refusedAsWindows(path)) return 0;
    return RemoveDirectoryW(path) != 0;
}

int opWriteFile(const wchar_t *path, const char *bytes, DWORD length) {
    if (!admit(L"write", path) || refusedAsWindows(path)) return 0;
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return 0;
    DWORD written = 0;
    int ok = WriteFile(file, bytes, length, &written, NULL) && written == length && FlushFileBuffers(file);
    DWORD error = GetLastError();
    CloseHandle(file);
    if (!ok) {
        DeleteFileW(path);
        SetLastError(error ? error : ERROR_WRITE_FAULT);
    }
    return ok;
}

int opFlushFile(const wchar_t *path) {
    if (!admit(L"flush", path) || refusedAsWindows(path)) return 0;
    HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (file == INVALID_HANDLE_VALUE) return 0;
    int ok = FlushFileBuffers(file) != 0;
    CloseHandle(file);
    return ok;
}

void opPause(DWORD ms) {
    if (!configured) configure();
    pausedMs += ms;
    if (!pausesPath[0]) return;
    char line[32];
    int length = snprintf(line, sizeof line, "%lu\n", (unsigned long)ms);
    if (length > 0 && length < (int)sizeof line) appendUtf8(pausesPath, line, (DWORD)length);
}

ULONGLONG opClock() { return clockNow(); }

HANDLE opOpenRead(const wchar_t *path) {
    if (!admit(L"open", path) || refusedAsWindows(path)) return INVALID_HANDLE_VALUE;
    return CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                       FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
}

int opLink(const wchar_t *existing, const wchar_t *link) {
    if (!admit(L"link", existing, link) || refusedAsWindows(existing) || refusedAsWindows(link)) return 0;
    if (CreateHardLinkW(link, existing, NULL)) return 1;
    return CopyFileW(existing, link, TRUE) != 0;
}

// The registry's writes are counted too, by the value's name: the record is part of the transaction.
int opSetValue(const wchar_t *key, const wchar_t *name, DWORD type, const void *data, DWORD bytes) {
    static wchar_t value[PATH_UNITS];
    _snwprintf(value, PATH_UNITS, L"HKCU\\%ls\\%ls", key, name ? name : L"");
    value[PATH_UNITS - 1] = 0;
    if (!admit(L"registry", value)) return 0;
    LSTATUS status = RegSetKeyValueW(HKEY_CURRENT_USER, key, name, type, data, bytes);
    SetLastError((DWORD)status);
    return status == ERROR_SUCCESS;
}

int opDeleteValue(const wchar_t *key, const wchar_t *name) {
    static wchar_t value[PATH_UNITS];
    _snwprintf(value, PATH_UNITS, L"HKCU\\%ls\\%ls", key, name ? name : L"");
    value[PATH_UNITS - 1] = 0;
    if (!admit(L"registry", value)) return 0;
    LSTATUS status = RegDeleteKeyValueW(HKEY_CURRENT_USER, key, name);
    SetLastError((DWORD)status);
    return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND;
}

int opDeleteKey(const wchar_t *key) {
    static wchar_t value[PATH_UNITS];
    _snwprintf(value, PATH_UNITS, L"HKCU\\%ls", key);
    value[PATH_UNITS - 1] = 0;
    if (!admit(L"registry", value)) return 0;
    LSTATUS status = RegDeleteTreeW(HKEY_CURRENT_USER, key);
    SetLastError((DWORD)status);
    return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND;
}

// The queries and the writes outside an installation: not counted, so that the ops of a step keep their
// numbers, but held to Windows' length rule like the rest.

DWORD opAttributes(const wchar_t *path) {
    if (refusedAsWindows(path)) return INVALID_FILE_ATTRIBUTES;
    return GetFileAttributesW(path);
}

HANDLE opOpen(const wchar_t *path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
    if (refusedAsWindows(path)) return INVALID_HANDLE_VALUE;
    return CreateFileW(path, access, share, NULL, disposition, flags, NULL);
}

HANDLE opFindFirst(const wchar_t *pattern, WIN32_FIND_DATAW *found) {
    if (refusedAsWindows(pattern)) return INVALID_HANDLE_VALUE;
    return FindFirstFileW(pattern, found);
}

// A rename over a file is how a record outside the folder (the outcome, the held list) is written:
// counted, so that a run is ended at each of them as well.
int opReplace(const wchar_t *from, const wchar_t *to) {
    if (!admit(L"replace", from, to) || refusedAsWindows(from) || refusedAsWindows(to)) return 0;
    return MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

int opCopy(const wchar_t *from, const wchar_t *to) {
    if (refusedAsWindows(from) || refusedAsWindows(to)) return 0;
    return CopyFileW(from, to, FALSE) != 0;
}

DWORD opLongName(const wchar_t *path, wchar_t *out, DWORD units) {
    if (refusedAsWindows(path)) return 0;
    return GetLongPathNameW(path, out, units);
}
