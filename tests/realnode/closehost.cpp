// Asks the running ZEVIK host to stop, as Windows itself would: WM_CLOSE to its window, found by class.
// Exit code 0 when the request was posted, 1 when no host window exists.
#include <windows.h>

int wmain() {
    HWND host = FindWindowW(L"ZEVIKDesktopHost", NULL);
    if (!host) return 1;
    return PostMessageW(host, WM_CLOSE, 0, 0) ? 0 : 1;
}
