// A stand-in runtime for the start-up tests. Without a script it leaves a marker named after its process id
// in its working directory, starts one child of its own (which does the same) and waits for ever, so that a
// test can see which processes ran and whether they all ended with the job. With script.txt in its working
// directory it runs that script instead, one command a line:
//   print TEXT       TEXT and a line feed on standard output
//   post-close       WM_CLOSE to the host window
//   post-endsession  WM_ENDSESSION (the session ends) to the host window
//   drain-input      read standard input to its end
//   wait             wait for ever
// and exits with 0 at the end of the script.
#include <windows.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

static const wchar_t GRANDCHILD_ARG[] = L"--grandchild";
static const wchar_t HOST_CLASS[] = L"ZEVIKDesktopHost";

static void leaveMarker(const wchar_t *kind) {
    wchar_t name[64];
    _snwprintf(name, 63, L"%ls-%lu", kind, GetCurrentProcessId());
    name[63] = 0;
    HANDLE file = CreateFileW(name, GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
}

static void startGrandchild() {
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
}

static void runCommand(char *line) {
    size_t length = strlen(line);
    while (length > 0 && (line[length - 1] == '\r' || line[length - 1] == '\n')) line[--length] = 0;
    DWORD done = 0;
    if (strncmp(line, "print ", 6) == 0) {
        line[length] = '\n';
        WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line + 6, (DWORD)(length - 6 + 1), &done, NULL);
    } else if (strcmp(line, "post-close") == 0) {
        PostMessageW(FindWindowW(HOST_CLASS, NULL), WM_CLOSE, 0, 0);
    } else if (strcmp(line, "post-endsession") == 0) {
        PostMessageW(FindWindowW(HOST_CLASS, NULL), WM_ENDSESSION, 1, 0);
    } else if (strcmp(line, "drain-input") == 0) {
        char buffer[256];
        while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof(buffer), &done, NULL) && done > 0) {
        }
    } else if (strcmp(line, "wait") == 0) {
        Sleep(INFINITE);
    }
}

int wmain(int argc, wchar_t **argv) {
    if (argc > 1 && wcscmp(argv[argc - 1], GRANDCHILD_ARG) == 0) {
        leaveMarker(L"grandchild");
        Sleep(INFINITE);
    }
    FILE *script = _wfopen(L"script.txt", L"rb");
    if (script) {
        char line[4096];
        while (fgets(line, sizeof(line) - 1, script)) runCommand(line);
        fclose(script);
        return 0;
    }
    startGrandchild();
    leaveMarker(L"child"); // after the grandchild exists, so a test that sees this marker can wait for both
    Sleep(INFINITE);
    return 0;
}
