// Makes a shortcut in the Start Menu as a setup program does: under Wine, saving a link there starts Wine's
// menu builder, which reads the link afterwards and writes a desktop entry and a menu into the Linux
// user's home unless the builder is turned off. The link stays (the prefix is a throwaway one). Exits with
// 0 once the link was saved, 1 otherwise.
#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <stdio.h>

static const wchar_t LINK_NAME[] = L"ZEVIK shortcut probe.lnk";

// The link's full path in the user's Start Menu programs folder; false when it would not fit.
static bool linkPath(wchar_t *path, size_t capacity) {
    wchar_t folder[MAX_PATH];
    if (FAILED(SHGetFolderPathW(NULL, CSIDL_PROGRAMS | CSIDL_FLAG_CREATE, NULL, 0, folder))) {
        return false;
    }
    int written = _snwprintf(path, capacity, L"%ls\\%ls", folder, LINK_NAME);
    return written > 0 && (size_t)written < capacity;
}

// Saves a link at PATH to this program itself, as IShellLink and IPersistFile do for a setup program.
static bool saveLink(const wchar_t *path) {
    wchar_t self[MAX_PATH];
    DWORD length = GetModuleFileNameW(NULL, self, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return false;
    }
    IShellLinkW *link = NULL;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, NULL, CLSCTX_INPROC_SERVER, IID_IShellLinkW, (void **)&link))) {
        return false;
    }
    bool saved = false;
    IPersistFile *file = NULL;
    if (SUCCEEDED(link->SetPath(self)) &&
        SUCCEEDED(link->QueryInterface(IID_IPersistFile, (void **)&file))) {
        saved = SUCCEEDED(file->Save(path, TRUE));
        file->Release();
    }
    link->Release();
    return saved;
}

int wmain() {
    if (FAILED(CoInitializeEx(NULL, COINIT_APARTMENTTHREADED))) {
        fwprintf(stderr, L"shortcut_probe: COM did not start\n");
        return 1;
    }
    wchar_t path[MAX_PATH];
    bool ok = linkPath(path, MAX_PATH);
    if (!ok) {
        fwprintf(stderr, L"shortcut_probe: no Start Menu folder\n");
    } else if (!saveLink(path)) {
        fwprintf(stderr, L"shortcut_probe: the link was not saved\n");
        ok = false;
    }
    CoUninitialize();
    if (ok) {
        wprintf(L"shortcut_probe: saved %ls\n", path);
    }
    return ok ? 0 : 1;
}
