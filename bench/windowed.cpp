// The fair baseline for the host's start-up: the host's steps before its child runs (the single-instance
// mutex, a hidden top-level window, user32 and shell32 loaded), then the same child, waited for.
#include "host.h"

#include <stdio.h>
#include <wchar.h>

static const wchar_t WINDOWED_CLASS[] = L"ZEVIKBenchWindowed";

// Imported and never called: the loader maps shell32 and what it needs at start-up, as for the host.
decltype(&ShellExecuteW) volatile shellImport = ShellExecuteW;

static wchar_t installDir[PATH_UNITS];
static wchar_t runtimePath[PATH_UNITS];
static wchar_t appDir[PATH_UNITS];
static wchar_t commandLine[PATH_UNITS];

// The host's formatting: at most PATH_UNITS - 1 characters and a terminator.
static void formatPath(wchar_t *target, const wchar_t *format, const wchar_t *first, const wchar_t *second) {
    _snwprintf(target, PATH_UNITS, format, first, second);
    target[PATH_UNITS - 1] = 0;
}

// Waits for the child while the window's messages are handled, as the host's loop handles them.
static void awaitChild(HANDLE process) {
    for (;;) {
        DWORD woke = MsgWaitForMultipleObjects(1, &process, FALSE, INFINITE, QS_ALLINPUT);
        if (woke != WAIT_OBJECT_0 + 1) return;
        MSG message;
        while (PeekMessageW(&message, NULL, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    }
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    HANDLE mutex = CreateMutexW(NULL, FALSE, MUTEX_NAME);
    if (!mutex) return 1;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return 1; // a host runs: this would hand over, which is not what is measured
    }
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = DefWindowProcW;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = WINDOWED_CLASS;
    if (!RegisterClassW(&windowClass)) return 1;
    if (!CreateWindowExW(0, WINDOWED_CLASS, WINDOW_TITLE, 0, 0, 0, 0, 0, NULL, NULL, instance, NULL)) return 1;

    DWORD length = GetModuleFileNameW(NULL, installDir, PATH_UNITS);
    if (length < 1 || length >= PATH_UNITS) return 1;
    wchar_t *slash = wcsrchr(installDir, L'\\');
    if (!slash) return 1;
    *slash = 0;
    formatPath(runtimePath, RUNTIME_FORMAT, installDir, NULL);
    formatPath(appDir, APP_FORMAT, installDir, NULL);
    formatPath(commandLine, COMMAND_FORMAT, runtimePath, installDir);

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(runtimePath, commandLine, NULL, NULL, FALSE, CREATE_NO_WINDOW, NULL, appDir, &startup,
                        &process))
        return 1;
    awaitChild(process.hProcess);
    DWORD code = 1;
    if (!GetExitCodeProcess(process.hProcess, &code)) code = 1;
    if (process.hThread) CloseHandle(process.hThread);
    if (process.hProcess) CloseHandle(process.hProcess);
    CloseHandle(mutex);
    return (int)code;
}
