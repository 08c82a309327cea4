// A small program that the engine's tests copy into and beside install folders: "sleep MS" stays
// alive that long; "run PROGRAM ARGS..." runs a command line and exits with its exit code. Started
// without arguments (as a trial starts the host) it stands in for the host: a window of the host's
// class that closes on WM_CLOSE, runtime\node.exe beside it started, and, when ZEVIK_CHILD_BOX is
// "FLAGS|CAPTION|TEXT", a message box of its process shown.
#include <windows.h>

#include <stdlib.h>
#include <wchar.h>

static HANDLE node;
static wchar_t box[1024];

static LRESULT CALLBACK hostProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CLOSE) {
        if (node) TerminateProcess(node, 0);
        DestroyWindow(window);
        return 0;
    }
    if (message == WM_DESTROY) PostQuitMessage(0);
    return DefWindowProcW(window, message, wParam, lParam);
}

static DWORD WINAPI showBox(void *) {
    wchar_t *caption = wcschr(box, L'|');
    wchar_t *text = caption ? wcschr(caption + 1, L'|') : NULL;
    if (!text) return 1;
    *caption++ = 0;
    *text++ = 0;
    MessageBoxW(NULL, text, caption, (UINT)wcstoul(box, NULL, 16));
    return 0;
}

static int standInForHost() {
    static wchar_t program[MAX_PATH], line[MAX_PATH + 32];
    DWORD units = GetModuleFileNameW(NULL, program, MAX_PATH);
    wchar_t *slash = wcsrchr(program, L'\\');
    if (units == 0 || units >= MAX_PATH || !slash) return 123;
    lstrcpyW(slash + 1, L"runtime\\node.exe");
    wsprintfW(line, L"\"%s\" sleep 600000", program);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (CreateProcessW(program, line, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process)) {
        CloseHandle(process.hThread);
        node = process.hProcess;
    }
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = hostProc;
    windowClass.hInstance = GetModuleHandleW(NULL);
    windowClass.lpszClassName = L"ZEVIKDesktopHost";
    RegisterClassW(&windowClass);
    if (!CreateWindowExW(0, windowClass.lpszClassName, L"", WS_POPUP, 0, 0, 0, 0, NULL, NULL, windowClass.hInstance, NULL))
        return 124;
    DWORD length = GetEnvironmentVariableW(L"ZEVIK_CHILD_BOX", box, 1024);
    if (length > 0 && length < 1024) {
        HANDLE thread = CreateThread(NULL, 0, showBox, NULL, 0, NULL);
        if (thread) CloseHandle(thread);
    }
    MSG msg;
    while (GetMessageW(&msg, NULL, 0, 0) > 0) DispatchMessageW(&msg);
    if (node) {
        TerminateProcess(node, 0);
        CloseHandle(node);
    }
    return 0;
}

int wmain(int argc, wchar_t **argv) {
    if (argc == 1) return standInForHost();
    if (argc == 3 && wcscmp(argv[1], L"sleep") == 0) {
        Sleep((DWORD)wcstoul(argv[2], NULL, 10));
        return 0;
    }
    if (argc >= 3 && wcscmp(argv[1], L"run") == 0) {
        // The rest of this program's own command line, as it was quoted ("run" quoted or not).
        wchar_t *line = wcsstr(GetCommandLineW(), L" run ");
        size_t skip = 5;
        if (!line) {
            line = wcsstr(GetCommandLineW(), L" \"run\" ");
            skip = 7;
        }
        if (!line) return 120;
        static wchar_t command[32768];
        lstrcpynW(command, line + skip, 32768);
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process = {};
        if (!CreateProcessW(NULL, command, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process)) return 121;
        WaitForSingleObject(process.hProcess, INFINITE);
        DWORD code = 122;
        GetExitCodeProcess(process.hProcess, &code);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        return (int)code;
    }
    return 2;
}
