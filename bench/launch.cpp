// The baseline for the host's start-up: it only starts runtime\node.exe beside itself, with the host's
// command line and working directory, and waits for it; no job, no pipes, no window.
#include <windows.h>
#include <stdio.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    static wchar_t installDir[MAX_PATH], runtimePath[MAX_PATH], appDir[MAX_PATH], commandLine[3 * MAX_PATH];
    DWORD length = GetModuleFileNameW(NULL, installDir, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return 1;
    wchar_t *slash = wcsrchr(installDir, L'\\');
    if (!slash) return 1;
    *slash = 0;
    _snwprintf(runtimePath, MAX_PATH, L"%ls\\runtime\\node.exe", installDir);
    _snwprintf(appDir, MAX_PATH, L"%ls\\app", installDir);
    _snwprintf(commandLine, 3 * MAX_PATH, L"\"%ls\" \"%ls\\app\\src\\host.mjs\" --desktop-stdio", runtimePath,
               installDir);
    runtimePath[MAX_PATH - 1] = appDir[MAX_PATH - 1] = commandLine[3 * MAX_PATH - 1] = 0; // cut, not unterminated
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(runtimePath, commandLine, NULL, NULL, FALSE, CREATE_NO_WINDOW, NULL, appDir, &startup,
                        &process))
        return 1;
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return (int)code;
}
