// The default browser of the test prefixes: records every address it is started with, one line of
// "TICK URL" (UTF-8) appended to browser.log in the folder that E2E_REPORT_DIR names, and exits.
#include <windows.h>
#include <stdio.h>

int wmain(int argc, wchar_t **argv) {
    wchar_t folder[MAX_PATH];
    if (!GetEnvironmentVariableW(L"E2E_REPORT_DIR", folder, MAX_PATH)) return 1;
    wchar_t path[MAX_PATH + 32];
    _snwprintf(path, MAX_PATH + 32, L"%ls\\browser.log", folder);
    path[MAX_PATH + 31] = 0;
    static char line[65536];
    int length = _snprintf(line, sizeof line, "%llu ", (unsigned long long)GetTickCount64());
    if (argc > 1) {
        int converted = WideCharToMultiByte(CP_UTF8, 0, argv[1], -1, line + length, (int)sizeof line - length - 2,
                                            NULL, NULL);
        if (converted > 0) length += converted - 1;
    }
    line[length++] = '\n';
    // Several starts may append at once: one write each, with every kind of sharing allowed.
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; attempt++) {
        file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
        if (file == INVALID_HANDLE_VALUE) Sleep(10);
    }
    if (file == INVALID_HANDLE_VALUE) return 1;
    DWORD written = 0;
    WriteFile(file, line, (DWORD)length, &written, NULL);
    CloseHandle(file);
    return 0;
}
