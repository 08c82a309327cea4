// A default browser for the window tests: appends the address it was opened with, as one line, to the file
// that ZEVIK_TEST_BROWSER_LOG names.
#include <windows.h>

int wmain(int argc, wchar_t **argv) {
    wchar_t log[MAX_PATH];
    DWORD length = GetEnvironmentVariableW(L"ZEVIK_TEST_BROWSER_LOG", log, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return 2;
    char line[4096];
    int bytes = WideCharToMultiByte(CP_UTF8, 0, argc > 1 ? argv[1] : L"", -1, line, sizeof(line) - 1, NULL, NULL);
    if (bytes <= 0) return 3;
    line[bytes - 1] = '\n';
    // Several openings may overlap: wait for the file to be free instead of sharing it.
    for (int attempt = 0; attempt < 500; attempt++) {
        HANDLE file = CreateFileW(log, FILE_APPEND_DATA, 0, NULL, OPEN_ALWAYS, 0, NULL);
        if (file != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            WriteFile(file, line, (DWORD)bytes, &written, NULL);
            CloseHandle(file);
            return 0;
        }
        Sleep(10);
    }
    return 4;
}
