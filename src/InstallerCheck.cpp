// The acceptance test for an announced update installer: one fixed name pattern, directly inside the
// per-user updates folder, and the entry must exist.
#include "host.h"

#include <shlobj.h>
#include <wchar.h>

static const wchar_t UPDATE_TAIL[] = L"\\ZEVIK-local\\updates\\ZEVIK-";
static const size_t UPDATE_TAIL_UNITS = ARRAYSIZE(UPDATE_TAIL) - 1; // 27
static const wchar_t UPDATE_SUFFIX[] = L".exe";
static const size_t UPDATE_SUFFIX_UNITS = ARRAYSIZE(UPDATE_SUFFIX) - 1; // 4

// Only the 26 ASCII letters fold; no locale takes part.
static wchar_t foldAscii(wchar_t c) {
    return c >= L'A' && c <= L'Z' ? (wchar_t)(c - L'A' + L'a') : c;
}

static int sameFolded(const wchar_t *a, const wchar_t *b, size_t units) {
    for (size_t i = 0; i < units; i++)
        if (foldAscii(a[i]) != foldAscii(b[i])) return 0;
    return 1;
}

// '-', '.', '0' to '9' and 'a' to 'f', case-sensitive.
static int inMiddleAlphabet(wchar_t c) {
    return c == L'-' || c == L'.' || (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f');
}

int validUpdate(const wchar_t *candidate) {
    wchar_t prefix[PATH_UNITS]; // the folder, then the fixed tail
    if (SHGetFolderPathW(NULL, CSIDL_LOCAL_APPDATA, NULL, SHGFP_TYPE_CURRENT, prefix) < 0) return 0;
    prefix[PATH_UNITS - 1] = 0;
    size_t p = wcslen(prefix);
    if (p + UPDATE_TAIL_UNITS >= PATH_UNITS) return 0;
    wmemcpy(prefix + p, UPDATE_TAIL, UPDATE_TAIL_UNITS + 1);
    p += UPDATE_TAIL_UNITS;
    size_t n = wcslen(candidate);
    if (n <= p + UPDATE_SUFFIX_UNITS) return 0;
    if (!sameFolded(candidate, prefix, p)) return 0;
    if (!sameFolded(candidate + n - UPDATE_SUFFIX_UNITS, UPDATE_SUFFIX, UPDATE_SUFFIX_UNITS)) return 0;
    for (size_t i = p; i < n - UPDATE_SUFFIX_UNITS; i++)
        if (!inMiddleAlphabet(candidate[i])) return 0;
    return GetFileAttributesW(candidate) != INVALID_FILE_ATTRIBUTES;
}
