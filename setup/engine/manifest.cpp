// Manifests of installations: reading and writing them, hashing files with Windows' own SHA-256, the
// version rule, and the small path helpers that the steps share.
#include "engine.h"

#include <bcrypt.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

// readManifest compares both the length and the bytes of the first line with this, so "ZEVIK
// manifest 10" is refused just as a wrong word is.
static const char MANIFEST_HEADER[] = "ZEVIK manifest 1";
static const DWORD READ_CHUNK = 1 << 20;
static const DWORD MAX_MANIFEST_BYTES = 16 << 20;

// Every reader and the writer below share this one buffer, so a manifest must be parsed or written
// out before the next is touched. The extra byte holds the terminator, and lets readWhole notice a
// file over the limit.
static char manifestText[MAX_MANIFEST_BYTES + 1]; // one manifest's text while it is read or written
static unsigned char chunk[READ_CHUNK];           // a file's bytes while it is hashed

// The search flag limits the lookup to the system folder, so a DLL of the same name beside the
// program or in the current folder is not picked up. A missing library and a missing function both
// give NULL.
FARPROC systemFunction(const wchar_t *library, const char *name) {
    HMODULE module = LoadLibraryExW(library, NULL, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return module ? GetProcAddress(module, name) : NULL; // kept loaded: the engine asks again
}

// Windows' SHA-256 (bcrypt.dll), found at the first hash.
typedef NTSTATUS(WINAPI *OpenProvider)(BCRYPT_ALG_HANDLE *, LPCWSTR, LPCWSTR, ULONG);
typedef NTSTATUS(WINAPI *CreateHash)(BCRYPT_ALG_HANDLE, BCRYPT_HASH_HANDLE *, PUCHAR, ULONG, PUCHAR, ULONG, ULONG);
typedef NTSTATUS(WINAPI *HashData)(BCRYPT_HASH_HANDLE, PUCHAR, ULONG, ULONG);
typedef NTSTATUS(WINAPI *FinishHash)(BCRYPT_HASH_HANDLE, PUCHAR, ULONG, ULONG);
typedef NTSTATUS(WINAPI *DestroyHash)(BCRYPT_HASH_HANDLE);
typedef NTSTATUS(WINAPI *CloseProvider)(BCRYPT_ALG_HANDLE, ULONG);
static OpenProvider openProvider;
static CreateHash createHash;
static HashData hashData;
static FinishHash finishHash;
static DestroyHash destroyHash;
static CloseProvider closeProvider;

// closeProvider doubles as the "all loaded" mark. A lookup that fails halfway leaves it NULL, so
// the next call starts again instead of using a partly filled set.
int loadHashing() {
    if (closeProvider) return 1;
    openProvider = (OpenProvider)(void *)systemFunction(L"bcrypt.dll", "BCryptOpenAlgorithmProvider");
    createHash = (CreateHash)(void *)systemFunction(L"bcrypt.dll", "BCryptCreateHash");
    hashData = (HashData)(void *)systemFunction(L"bcrypt.dll", "BCryptHashData");
    finishHash = (FinishHash)(void *)systemFunction(L"bcrypt.dll", "BCryptFinishHash");
    destroyHash = (DestroyHash)(void *)systemFunction(L"bcrypt.dll", "BCryptDestroyHash");
    CloseProvider close = (CloseProvider)(void *)systemFunction(L"bcrypt.dll", "BCryptCloseAlgorithmProvider");
    if (!openProvider || !createHash || !hashData || !finishHash || !destroyHash || !close) return 0;
    closeProvider = close; // the last one set: all are there
    return 1;
}

// Only the 26 ASCII letters fold, as everywhere in ZEVIK's path comparisons.
static wchar_t foldAscii(wchar_t c) { return c >= L'A' && c <= L'Z' ? (wchar_t)(c - L'A' + L'a') : c; }

// Compares at most the first UNITS characters. A text shorter than the prefix ends in a terminator
// that differs from the prefix's character there, so the loop stops before it reads past the text.
int startsWithFolded(const wchar_t *text, const wchar_t *prefix, size_t units) {
    for (size_t i = 0; i < units; i++) {
        if (foldAscii(text[i]) != foldAscii(prefix[i])) return 0;
        if (!text[i]) return 1; // both end here: a prefix counted with its terminator matches whole
    }
    return 1;
}

// Asks for the DELETE access that a rename needs and shares everything itself, so another
// program's handle that does not share deletion makes it fail. The two flags open a link itself
// rather than its target, and folders as well as files. The answer holds only for the moment of
// the call.
int fileMovable(const wchar_t *path) {
    HANDLE file = opOpen(path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS);
    if (file == INVALID_HANDLE_VALUE) return 0;
    CloseHandle(file);
    return 1;
}

int equalFolded(const wchar_t *a, const wchar_t *b) {
    for (; *a && *b; a++, b++)
        if (foldAscii(*a) != foldAscii(*b)) return 0;
    // The loop ends as soon as either text does; they are equal only when both stand at their
    // terminator, so "app" and "apps" differ.
    return *a == *b;
}

// FOLDER should come without a trailing backslash, as one is put in regardless. When the result
// with its terminator does not fit in PATH_UNITS, OUT is left untouched. OUT must not overlap
// either input.
int joinPath(wchar_t *out, const wchar_t *folder, const wchar_t *relative) {
    size_t left = wcslen(folder), right = wcslen(relative);
    if (left + 1 + right + 1 > (size_t)PATH_UNITS) return 0;
    wmemcpy(out, folder, left);
    out[left] = L'\\';
    wmemcpy(out + left + 1, relative, right + 1);
    return 1;
}

// The extended form turns off Windows' own clean-up of a path, so "/", "." and ".." parts should
// be resolved before this call; they are copied as they stand. FULL and OUT must be different
// buffers, since the prefix is written before the rest is copied.
int extendedPath(const wchar_t *full, wchar_t *out) {
    const wchar_t *prefix = L"\\\\?\\", *rest = full;
    if (wcsncmp(full, L"\\\\?\\", 4) == 0) {
        prefix = L""; // in that form already
    } else if (full[0] == L'\\' && full[1] == L'\\' && full[2] && full[2] != L'\\' && full[2] != L'.' && full[2] != L'?') {
        prefix = L"\\\\?\\UNC\\"; // \\server\share\... becomes \\?\UNC\server\share\...
        // Both leading backslashes are dropped because the prefix already ends in one.
        rest = full + 2;
    } else if (!(((full[0] | 0x20) >= L'a' && (full[0] | 0x20) <= L'z') && full[1] == L':' && full[2] == L'\\')) {
        return 0; // not a full path of a drive or a share
    }
    size_t head = wcslen(prefix), tail = wcslen(rest);
    if (head + tail + 1 > (size_t)PATH_UNITS) return 0;
    wmemcpy(out, prefix, head);
    wmemcpy(out + head, rest, tail + 1);
    return 1;
}

// The plain form back from an extended one.
static void plainPath(const wchar_t *extended, wchar_t *out) {
    // The share form is tested first, because it also begins with the four characters of the drive
    // form; the other order would turn \\?\UNC\server\share into UNC\server\share.
    if (wcsncmp(extended, L"\\\\?\\UNC\\", 8) == 0) {
        out[0] = out[1] = L'\\';
        lstrcpynW(out + 2, extended + 8, PATH_UNITS - 2);
    } else if (wcsncmp(extended, L"\\\\?\\", 4) == 0) {
        lstrcpynW(out, extended + 4, PATH_UNITS);
    } else if (out != extended) {
        lstrcpynW(out, extended, PATH_UNITS);
    }
}

// Accepts a relative path too, resolved against the current folder, which normalFolder refuses.
// PLAIN gets the form to show and compare, OPENED the one to pass to file calls.
int folderForms(const wchar_t *given, wchar_t *plain, wchar_t *opened) {
    static wchar_t full[PATH_UNITS];
    DWORD units = GetFullPathNameW(given, PATH_UNITS, full, NULL);
    // GetFullPathNameW gives the length without the terminator on success, but the size it needs
    // when the buffer is too small, so a value of PATH_UNITS or more means that nothing usable was
    // written.
    if (units == 0 || units >= (DWORD)PATH_UNITS) return 0;
    plainPath(full, plain);
    // Trailing backslashes are cut only down to three characters: "C:\apps\" becomes "C:\apps",
    // but "C:\" stays, since "C:" alone means the current folder of that drive.
    size_t length = wcslen(plain);
    while (length > 3 && plain[length - 1] == L'\\') plain[--length] = 0;
    return extendedPath(plain, opened);
}

int folderAsImagesName(const wchar_t *given, wchar_t *out) {
    static wchar_t opened[PATH_UNITS], longForm[PATH_UNITS];
    if (!folderForms(given, out, opened)) return 0;
    DWORD units = opLongName(opened, longForm, PATH_UNITS);
    // When the long name cannot be had, as for a folder that does not exist, OUT keeps the plain
    // form that folderForms put there, and the call still succeeds.
    if (units > 0 && units < (DWORD)PATH_UNITS) plainPath(longForm, out);
    return 1;
}

// Gives one spelling per folder, fit for comparing: a capital drive letter, single backslashes,
// none at the end, and long names as far as the path exists. A share, a relative path and a
// drive's root all give 0.
int normalFolder(const wchar_t *given, wchar_t *out) {
    static wchar_t full[PATH_UNITS], opened[PATH_UNITS], longForm[PATH_UNITS];
    // Only a full path below a drive's root: anything else would be taken from the current folder or drive.
    if (!(((given[0] | 0x20) >= L'a' && (given[0] | 0x20) <= L'z') && given[1] == L':' &&
          (given[2] == L'\\' || given[2] == L'/')))
        return 0;
    DWORD units = GetFullPathNameW(given, PATH_UNITS, full, NULL);
    if (units == 0 || units >= (DWORD)PATH_UNITS || wcsncmp(full, L"\\\\", 2) == 0) return 0;
    size_t length = wcslen(full);
    while (length > 3 && full[length - 1] == L'\\') full[--length] = 0;
    // No drive's root, and nothing that a plain path and an opened one would take for different folders.
    if (length <= 3 || !validRelativePath(full + 3)) return 0;
    if (full[0] >= L'a' && full[0] <= L'z') full[0] = (wchar_t)(full[0] - L'a' + L'A');
    // Long names for the part that exists already; what is still to be made stays as it was given.
    size_t cut = length;
    // Tries the whole path, then ever shorter heads. With C:\PROGRA~1\New\App and no "New" yet,
    // cuts at 19 and 15 fail; the cut at 11 gives "C:\Program Files" (16 characters), and the tail
    // "\New\App" (8) is put behind it.
    while (cut > 3) {
        // The cut stands on the terminator in the first pass and on a backslash later. It is put
        // back before anything else, because the tail copied below starts with that character.
        wchar_t kept = full[cut];
        full[cut] = 0;
        // Wine expands no short name in the \\?\ form: the plain one where Windows takes it.
        units = cut < MAX_PATH ? opLongName(full, longForm, PATH_UNITS)
                : extendedPath(full, opened) ? opLongName(opened, longForm, PATH_UNITS) : 0;
        full[cut] = kept;
        if (units > 0 && units < (DWORD)PATH_UNITS) {
            plainPath(longForm, out);
            size_t head = wcslen(out);
            if (head + (length - cut) + 1 > (size_t)PATH_UNITS) return 0;
            wmemcpy(out + head, full + cut, length - cut + 1);
            return 1;
        }
        do cut--;
        while (cut > 3 && full[cut] != L'\\');
    }
    // Reached when no part below the root could be expanded: the cleaned path itself is the
    // answer.
    lstrcpynW(out, full, PATH_UNITS);
    return 1;
}

// FOLDER should be in normalFolder's form, as only the Windows folder is brought into that form
// here.
int insideWindows(const wchar_t *folder) {
    static wchar_t windows[PATH_UNITS], normal[PATH_UNITS];
    size_t length = wcslen(folder);
    // The two differ in some terminal server sessions, where the first names a folder of the
    // user's own and only the second the shared one.
    UINT (WINAPI *const queries[])(LPWSTR, UINT) = {GetWindowsDirectoryW, GetSystemWindowsDirectoryW};
    for (auto query : queries) {
        UINT units = query(windows, PATH_UNITS);
        if (units == 0 || units >= (UINT)PATH_UNITS || !normalFolder(windows, normal)) continue;
        size_t head = wcslen(normal);
        // The character after the match decides: with C:\Windows (10 characters), C:\Windows\Temp
        // has a backslash there and is inside, while C:\WindowsApps has an "A" and is not. The
        // length test comes first so that this character can be read.
        if (length >= head && CompareStringOrdinal(folder, (int)head, normal, (int)head, TRUE) == CSTR_EQUAL &&
            (folder[head] == 0 || folder[head] == L'\\'))
            return 1;
    }
    return 0;
}

int pathExists(const wchar_t *path) { return opAttributes(path) != INVALID_FILE_ATTRIBUTES; }

int isFolder(const wchar_t *path) {
    DWORD attributes = opAttributes(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// A path that stays inside the install folder: relative, backslashes, no empty, "." or ".." part, no
// part ending in a space or a dot (Windows drops those from a plain path but not from an extended one,
// so the two would name different files), no drive, stream or wildcard characters.
int validRelativePath(const wchar_t *path) {
    if (!path[0] || path[0] == L'\\') return 0;
    const wchar_t *part = path;
    for (const wchar_t *at = path;; at++) {
        if (*at == L'\\' || *at == 0) {
            // The test of the last character also catches "." and "..", and the empty part covers
            // a double or a trailing backslash, so "app\..\x" and "app\" both fail.
            size_t units = (size_t)(at - part);
            if (units == 0 || part[units - 1] == L' ' || part[units - 1] == L'.') return 0;
            if (*at == 0) return 1;
            part = at + 1;
        } else if (*at < 32 || wcschr(L"/:*?\"<>|", *at)) {
            return 0;
        }
    }
}

// The pointer leads into the manifest's own array. Entries at or beyond count are not looked at,
// which readManifest relies on when it checks a new entry for a duplicate.
const ManifestFile *findFile(const Manifest *manifest, const wchar_t *path) {
    for (int i = 0; i < manifest->count; i++)
        if (equalFolded(manifest->files[i].path, path)) return &manifest->files[i];
    return NULL;
}

static int readWhole(const wchar_t *path, DWORD *length) {
    HANDLE file = opOpen(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (file == INVALID_HANDLE_VALUE) return 0;
    DWORD got = 0;
    // Asks for one byte more than allowed: getting it proves that the file is too long, where a
    // read of exactly the limit could not tell a full file from a cut one.
    BOOL ok = ReadFile(file, manifestText, MAX_MANIFEST_BYTES + 1, &got, NULL);
    CloseHandle(file);
    if (!ok || got > MAX_MANIFEST_BYTES) return 0;
    manifestText[got] = 0;
    *length = got;
    return 1;
}

static int utf8ToWide(const char *text, int bytes, wchar_t *out, int units) {
    if (bytes == 0) return 0;
    // Invalid UTF-8 fails rather than turning into replacement characters, which would name
    // another file. With an explicit byte count no terminator is written, so one unit is kept free
    // for it.
    int made = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, bytes, out, units - 1);
    if (made <= 0) return 0;
    out[made] = 0;
    return 1;
}

// Reads 64 characters without looking for an end, so the caller checks the length first. Capitals
// are refused; hashOpened writes small letters only.
static int hexDigest(const char *text) {
    for (int i = 0; i < 64; i++)
        if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f'))) return 0;
    return 1;
}

// One line: "<sha256> <size> <path>".
static int parseFileLine(const char *line, int length, ManifestFile *file) {
    // 68 is the shortest line possible: 64 digits of the hash, a space, one digit of size, a space
    // and one byte of path.
    if (length < 68 || !hexDigest(line) || line[64] != ' ') return 0;
    memcpy(file->sha256, line, 64);
    file->sha256[64] = 0;
    int at = 65;
    ULONGLONG size = 0;
    int digits = 0;
    // Nineteen digits fit in 64 bits whatever they are. A twentieth is left standing where the
    // space is expected, so the line is refused instead of the size overflowing.
    while (at < length && line[at] >= '0' && line[at] <= '9' && digits < 19) {
        size = size * 10 + (ULONGLONG)(line[at++] - '0');
        digits++;
    }
    if (digits == 0 || at >= length || line[at] != ' ') return 0;
    file->size = size;
    at++;
    // The path is all that remains of the line, so it may contain spaces.
    return utf8ToWide(line + at, length - at, file->path, REL_UNITS) && validRelativePath(file->path);
}

// Strict: one bad line refuses the whole manifest. MANIFEST may be partly filled by then, so its
// content counts only when this returns 1. damagedManifest is the lenient reader.
int readManifest(const wchar_t *path, Manifest *manifest) {
    DWORD length = 0;
    if (!readWhole(path, &length)) return 0;
    manifest->count = 0;
    manifest->version[0] = 0;
    int lineNumber = 0;
    for (DWORD start = 0; start < length;) {
        DWORD end = start;
        while (end < length && manifestText[end] != '\n') end++;
        int lineLength = (int)(end - start);
        if (lineLength > 0 && manifestText[start + lineLength - 1] == '\r') lineLength--;
        const char *line = manifestText + start;
        if (lineNumber == 0) {
            if (lineLength != (int)strlen(MANIFEST_HEADER) || memcmp(line, MANIFEST_HEADER, lineLength) != 0) return 0;
        } else if (lineNumber == 1) {
            if (lineLength < 9 || memcmp(line, "version ", 8) != 0 ||
                !utf8ToWide(line + 8, lineLength - 8, manifest->version, VERSION_UNITS))
                return 0;
        } else if (lineLength > 0) {
            // The line is parsed into the slot just beyond the counted ones, and count rises only
            // after the duplicate check; raised earlier, findFile would find the new entry itself.
            // Blank lines are passed over.
            if (manifest->count >= MAX_FILES || !parseFileLine(line, lineLength, &manifest->files[manifest->count]))
                return 0;
            if (findFile(manifest, manifest->files[manifest->count].path)) return 0; // listed twice
            manifest->count++;
        }
        lineNumber++;
        start = end + 1;
    }
    // An empty file or a header alone is refused; a manifest that lists no files is accepted.
    return lineNumber >= 2;
}

int writeManifest(const wchar_t *path, const Manifest *manifest) {
    int at = snprintf(manifestText, MAX_MANIFEST_BYTES, "%s\nversion %ls\n", MANIFEST_HEADER, manifest->version);
    if (at < 0 || at >= (int)MAX_MANIFEST_BYTES) return 0;
    for (int i = 0; i < manifest->count; i++) {
        const ManifestFile *file = &manifest->files[i];
        int head = snprintf(manifestText + at, MAX_MANIFEST_BYTES - at, "%s %llu ", file->sha256, file->size);
        // snprintf returns the length it wanted to write, so a value that reaches the space left
        // means the text was cut.
        if (head < 0 || head >= (int)MAX_MANIFEST_BYTES - at) return 0;
        at += head;
        // The count includes the terminator, so 1 means an empty path. The line end then takes the
        // terminator's place.
        int bytes = WideCharToMultiByte(CP_UTF8, 0, file->path, -1, manifestText + at, MAX_MANIFEST_BYTES - at - 1,
                                        NULL, NULL);
        if (bytes <= 1) return 0;
        at += bytes - 1;
        manifestText[at++] = '\n';
    }
    return writeRetried(path, manifestText, (DWORD)at);
}

// Adds every file below FOLDER\RELATIVE (a file or a folder) to the manifest, unhashed.
static int addTree(Manifest *manifest, const wchar_t *folder, const wchar_t *relative) {
    wchar_t path[PATH_UNITS];
    if (!joinPath(path, folder, relative)) return 0;
    DWORD attributes = opAttributes(path);
    // An item that is not there adds nothing and is no failure, so a folder may hold just some of
    // the items asked for.
    if (attributes == INVALID_FILE_ATTRIBUTES) return 1;
    // A link to a folder is listed as one entry and not entered: files elsewhere stay out of the
    // list, and a link back to a parent cannot make the recursion endless.
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        if (manifest->count >= MAX_FILES || wcslen(relative) + 1 > (size_t)REL_UNITS) return 0;
        ManifestFile *file = &manifest->files[manifest->count++];
        lstrcpynW(file->path, relative, REL_UNITS);
        file->size = 0;
        lstrcpynA(file->sha256, "", 65);
        return 1;
    }
    wchar_t pattern[PATH_UNITS];
    if (!joinPath(pattern, path, L"*")) return 0;
    WIN32_FIND_DATAW found;
    HANDLE search = opFindFirst(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) return 1;
    int ok = 1;
    do {
        // In a do-while loop, continue goes on to the condition, so the next entry is still
        // fetched.
        if (wcscmp(found.cFileName, L".") == 0 || wcscmp(found.cFileName, L"..") == 0) continue;
        wchar_t child[REL_UNITS];
        if (_snwprintf(child, REL_UNITS, L"%ls\\%ls", relative, found.cFileName) >= REL_UNITS) ok = 0;
        child[REL_UNITS - 1] = 0;
        if (ok) ok = addTree(manifest, folder, child);
    } while (ok && FindNextFileW(search, &found));
    FindClose(search);
    return ok;
}

// Builds a list from what is on the disk, for a folder without a usable manifest. The version
// stays empty and the entries carry size 0 and no hash, so they tell which files are there, not
// whether they are intact.
int legacyManifest(const wchar_t *folder, Manifest *manifest) {
    manifest->count = 0;
    manifest->version[0] = 0;
    for (const wchar_t *item : LEGACY_ITEMS)
        if (!addTree(manifest, folder, item)) return 0;
    return 1;
}

// Starts from the files found on the disk and adds each manifest line that still parses, so one
// damaged line costs only itself. It fails only when the legacy list does.
int damagedManifest(const wchar_t *folder, const wchar_t *path, Manifest *manifest) {
    if (!legacyManifest(folder, manifest)) return 0;
    DWORD length = 0;
    if (!readWhole(path, &length)) return 1; // unreadable as a whole (a disk error, or beyond any manifest)
    for (DWORD start = 0; start < length;) {
        DWORD end = start;
        while (end < length && manifestText[end] != '\n') end++;
        if (end >= length) break; // a line cut short: the path it names may be cut too
        int lineLength = (int)(end - start);
        if (lineLength > 0 && manifestText[start + lineLength - 1] == '\r') lineLength--;
        const char *line = manifestText + start;
        // Moved on before the line is looked at, because the continues below would otherwise read
        // the same line for ever.
        start = end + 1;
        // The version is taken from wherever its line stands, as the lines before it may be lost.
        // One that is not valid UTF-8 is cleared, so that a later line may still give it.
        if (!manifest->version[0] && lineLength > 8 && memcmp(line, "version ", 8) == 0) {
            if (!utf8ToWide(line + 8, lineLength - 8, manifest->version, VERSION_UNITS)) manifest->version[0] = 0;
            continue;
        }
        ManifestFile file;
        // Parsing comes first, since the tests after it read the path it fills in. The manifest
        // itself, the contents of .setup and paths already listed from the disk are left out.
        if (manifest->count >= MAX_FILES || !parseFileLine(line, lineLength, &file) ||
            equalFolded(file.path, MANIFEST_NAME) || startsWithFolded(file.path, L".setup\\", 7) ||
            findFile(manifest, file.path))
            continue;
        // Nothing from a damaged manifest is used to judge content: its entries get the same empty
        // size and hash as those from the disk.
        file.size = 0;
        file.sha256[0] = 0;
        manifest->files[manifest->count++] = file;
    }
    return 1;
}

int holdsLegacyHost(const wchar_t *folder) {
    static const wchar_t *const HOST_ITEMS[] = {HOST_NAME, L"runtime\\node.exe", L"app\\src\\host.mjs"};
    for (const wchar_t *item : HOST_ITEMS) {
        wchar_t path[PATH_UNITS];
        if (joinPath(path, folder, item) && pathExists(path)) return 1;
    }
    return 0;
}

// Hashes from the handle's current position to the end and leaves the handle open. STOP may be
// NULL; otherwise it is looked at between reads, so a smaller buffer reacts sooner. SHA256 and
// SIZE are written only on success.
int hashOpened(HANDLE file, unsigned char *buffer, DWORD bufferBytes, volatile LONG *stop, char sha256[65],
               ULONGLONG *size) {
    BCRYPT_ALG_HANDLE algorithm = NULL;
    BCRYPT_HASH_HANDLE hash = NULL;
    int ok = 0;
    if (!loadHashing()) return 0;
    if (BCRYPT_SUCCESS(openProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, NULL, 0)) &&
        BCRYPT_SUCCESS(createHash(algorithm, &hash, NULL, 0, NULL, 0, 0))) {
        ULONGLONG total = 0;
        DWORD got = 0;
        BOOL read = FALSE;
        while (!(stop && *stop) && (read = ReadFile(file, buffer, bufferBytes, &got, NULL)) && got > 0) {
            if (!BCRYPT_SUCCESS(hashData(hash, buffer, got, 0))) break;
            total += got;
        }
        unsigned char digest[32];
        // Only a successful read of zero bytes is the file's end. A failed read leaves read false,
        // and a failed hashData leaves got above zero, so neither can pass off a partial hash as
        // whole.
        if (!(stop && *stop) && read && got == 0 && BCRYPT_SUCCESS(finishHash(hash, digest, sizeof digest, 0))) {
            static const char HEX[] = "0123456789abcdef";
            for (int i = 0; i < 32; i++) {
                // The high half of the byte comes first: 0xA7 becomes "a7".
                sha256[2 * i] = HEX[digest[i] >> 4];
                sha256[2 * i + 1] = HEX[digest[i] & 15];
            }
            sha256[64] = 0;
            *size = total;
            ok = 1;
        }
    }
    // The hash goes before the provider it was created from.
    if (hash) destroyHash(hash);
    if (algorithm) closeProvider(algorithm, 0);
    return ok;
}

// Uses the one shared chunk buffer, so two calls must not run at the same time; hashOpened takes a
// buffer of the caller's own for that.
int hashFile(const wchar_t *path, char sha256[65], ULONGLONG *size) {
    HANDLE file = openReadRetried(path);
    if (file == INVALID_HANDLE_VALUE) return 0;
    int ok = hashOpened(file, chunk, READ_CHUNK, NULL, sha256, size);
    CloseHandle(file);
    return ok;
}

// The next run of digits at *at, or -1 when none is left.
static long long nextNumber(const wchar_t **at) {
    while (**at && !(**at >= L'0' && **at <= L'9')) (*at)++;
    if (!**at) return -1;
    long long number = 0;
    while (**at >= L'0' && **at <= L'9') {
        // Further digits are passed over once the number has twelve, so a long run of digits
        // cannot overflow it.
        if (number < 100000000000LL) number = number * 10 + (**at - L'0');
        (*at)++;
    }
    return number;
}

// Compares number by number, not as text: "1.10.0" is above "1.9.3", since 10 is more than 9.
// Other characters only separate, so "1.2-3" equals "1.2.3". A version that runs out first gives
// -1 there, which puts "1.2" below "1.2.0".
int compareVersions(const wchar_t *a, const wchar_t *b) {
    for (;;) {
        long long left = nextNumber(&a), right = nextNumber(&b);
        if (left != right) return left < right ? -1 : 1;
        // Both are equal here, so a negative value means that both ran out together.
        if (left < 0) return 0;
    }
}
