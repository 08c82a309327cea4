// What the reader tests share: their child, childstub.exe beside the test program, which lives until
// its standard input ends and then exits with the code given; and the hidden window they post to.
#pragma once
#include <windows.h>
#include <wchar.h>

// Starts it; returns its process handle and, in input, the write end of its standard input (closing it
// ends the child). Null on failure.
inline HANDLE startStubChild(DWORD exitCode, HANDLE *input) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    HANDLE inRead = NULL;
    if (!CreatePipe(&inRead, input, &inherit, 0)) return NULL;
    SetHandleInformation(*input, HANDLE_FLAG_INHERIT, 0);
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(NULL, path, MAX_PATH);
    *wcsrchr(path, L'\\') = 0;
    wchar_t commandLine[MAX_PATH + 32];
    swprintf(commandLine, MAX_PATH + 32, L"\"%ls\\childstub.exe\" %lu", path, exitCode);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = inRead;
    PROCESS_INFORMATION pi = {};
    BOOL started = CreateProcessW(NULL, commandLine, NULL, NULL, TRUE, CREATE_NO_WINDOW, NULL, NULL, &si, &pi);
    CloseHandle(inRead);
    if (!started) return NULL;
    CloseHandle(pi.hThread);
    return pi.hProcess;
}

// A hidden window of a class of its own that takes the reader's notices without acting on them.
inline HWND makeNoticeWindow(const wchar_t *className) {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(NULL);
    wc.lpszClassName = className;
    RegisterClassW(&wc);
    return CreateWindowExW(0, className, L"", 0, 0, 0, 0, 0, NULL, NULL, wc.hInstance, NULL);
}
