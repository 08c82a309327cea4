// A stand-in runtime for the start-up tests: leaves a marker named after its process id in its working
// directory, starts one child of its own (which does the same) and then waits for ever, so that a test can
// see which processes ran and whether they all ended with the job.
#include <windows.h>
#include <stdio.h>
#include <wchar.h>

static const wchar_t GRANDCHILD_ARG[] = L"--grandchild";

static void leaveMarker(const wchar_t *kind) {
    wchar_t name[64];
    _snwprintf(name, 63, L"%ls-%lu", kind, GetCurrentProcessId());
    name[63] = 0;
    HANDLE file = CreateFileW(name, GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
}

int wmain(int argc, wchar_t **argv) {
    if (argc > 1 && wcscmp(argv[argc - 1], GRANDCHILD_ARG) == 0) {
        leaveMarker(L"grandchild");
        Sleep(INFINITE);
    }
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(NULL, self, MAX_PATH);
    wchar_t commandLine[MAX_PATH + 32];
    _snwprintf(commandLine, MAX_PATH + 31, L"\"%ls\" %ls", self, GRANDCHILD_ARG);
    commandLine[MAX_PATH + 31] = 0;
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    if (CreateProcessW(self, commandLine, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process)) {
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    leaveMarker(L"child"); // after the grandchild exists, so a test that sees this marker can wait for both
    Sleep(INFINITE);
    return 0;
}
