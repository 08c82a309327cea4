// A small program that the engine's tests copy into and beside install folders: "sleep MS" stays
// alive that long; "run PROGRAM ARGS..." runs a command line and exits with its exit code.
#include <windows.h>

#include <stdlib.h>
#include <wchar.h>

int wmain(int argc, wchar_t **argv) {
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
