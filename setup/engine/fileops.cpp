// The setup engine's file operations on the real file system. Every change that the engine makes to an
// installation goes through one of these, so that its tests can fail or end the run at any of them.
#include "engine.h"

// Fails when something already stands at the target, since no replace flag is passed; opReplace is
// the one that overwrites.
int opMove(const wchar_t *from, const wchar_t *to) {
    // No copy across volumes: only a rename within one volume is a single act.
    return MoveFileExW(from, to, MOVEFILE_WRITE_THROUGH) != 0;
}

// DeleteFileW refuses a read-only file, so that attribute is cleared first.
// INVALID_FILE_ATTRIBUTES has every bit set and would pass for read-only without its own test.
int opDelete(const wchar_t *path) {
    DWORD attributes = opAttributes(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
        SetFileAttributesW(path, attributes & ~FILE_ATTRIBUTE_READONLY);
    return DeleteFileW(path) != 0;
}

int opMakeFolder(const wchar_t *path) {
    if (CreateDirectoryW(path, NULL)) return 1;
    DWORD error = GetLastError();
    // A folder that already stands counts as made; a file of that name does not. The error is put
    // back afterwards because isFolder may change it.
    if (error == ERROR_ALREADY_EXISTS && isFolder(path)) return 1;
    SetLastError(error);
    return 0;
}

int opRemoveFolder(const wchar_t *path) { return RemoveDirectoryW(path) != 0; }

// CREATE_ALWAYS empties an existing file at once, so a failure leaves neither the old content nor
// a partial new one.
int opWriteFile(const wchar_t *path, const char *bytes, DWORD length) {
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return 0;
    DWORD written = 0;
    int ok = WriteFile(file, bytes, length, &written, NULL) && written == length && FlushFileBuffers(file);
    // Taken before CloseHandle and DeleteFileW can overwrite it. A short write may set no error,
    // hence ERROR_WRITE_FAULT for 0.
    DWORD error = GetLastError();
    CloseHandle(file);
    if (!ok) {
        DeleteFileW(path);
        SetLastError(error ? error : ERROR_WRITE_FAULT);
    }
    return ok;
}

int opFlushFile(const wchar_t *path) {
    // FlushFileBuffers needs a handle with write access, though nothing is written here.
    HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (file == INVALID_HANDLE_VALUE) return 0;
    int ok = FlushFileBuffers(file) != 0;
    CloseHandle(file);
    return ok;
}

void opPause(DWORD ms) { Sleep(ms); }

ULONGLONG opClock() { return GetTickCount64(); }

// Sharing only reads makes this fail while another handle has the file open for writing.
HANDLE opOpenRead(const wchar_t *path) {
    return CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                       FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
}

int opLink(const wchar_t *existing, const wchar_t *link) {
    // An existing file at the link's path is never overwritten: CreateHardLinkW fails on it, and
    // so does the copy, through TRUE.
    if (CreateHardLinkW(link, existing, NULL)) return 1;
    // Another volume or a file system without links: a copy, on the disk before it counts.
    return CopyFileW(existing, link, TRUE) && opFlushFile(link);
}

int opSetValue(const wchar_t *key, const wchar_t *name, DWORD type, const void *data, DWORD bytes) {
    LSTATUS status = RegSetKeyValueW(HKEY_CURRENT_USER, key, name, type, data, bytes);
    // Registry calls return their error instead of setting it, so it is stored for callers that
    // read GetLastError.
    SetLastError((DWORD)status);
    return status == ERROR_SUCCESS;
}

int opDeleteValue(const wchar_t *key, const wchar_t *name) {
    LSTATUS status = RegDeleteKeyValueW(HKEY_CURRENT_USER, key, name);
    SetLastError((DWORD)status);
    // A value or key that is already gone counts as deleted, so a repeated run succeeds too.
    return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND;
}

int opDeleteKey(const wchar_t *key) {
    // Takes the key itself with all its values and subkeys.
    LSTATUS status = RegDeleteTreeW(HKEY_CURRENT_USER, key);
    SetLastError((DWORD)status);
    return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND;
}

DWORD opAttributes(const wchar_t *path) { return GetFileAttributesW(path); }

HANDLE opOpen(const wchar_t *path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
    return CreateFileW(path, access, share, NULL, disposition, flags, NULL);
}

HANDLE opFindFirst(const wchar_t *pattern, WIN32_FIND_DATAW *found) { return FindFirstFileW(pattern, found); }

int opReplace(const wchar_t *from, const wchar_t *to) {
    return MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

int opCopy(const wchar_t *from, const wchar_t *to) { return CopyFileW(from, to, FALSE) != 0; }

// A result of UNITS or more means the buffer was too small; 0 means failure.
DWORD opLongName(const wchar_t *path, wchar_t *out, DWORD units) { return GetLongPathNameW(path, out, units); }
