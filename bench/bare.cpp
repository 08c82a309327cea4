// The baseline for the host's size, idle cost, memory and stop: a hidden top-level window and its message
// loop, nothing else, built with the host's own flags.
#include <windows.h>

static const wchar_t BARE_CLASS[] = L"ZEVIKBenchBare";

// The default handling destroys the window on WM_CLOSE; its destruction ends the loop.
static LRESULT CALLBACK bareProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = bareProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = BARE_CLASS;
    if (!RegisterClassW(&windowClass)) return 1;
    if (!CreateWindowExW(0, BARE_CLASS, L"bare", 0, 0, 0, 0, 0, NULL, NULL, instance, NULL)) return 1;
    MSG message;
    while (GetMessageW(&message, NULL, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}
