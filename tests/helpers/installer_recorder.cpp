// An update installer for the end-to-end tests, copied into the per-user updates folder under an
// installer's name. At its start it appends one line to installer.log in the folder that E2E_REPORT_DIR
// names: "TICK FILE created=T mutex=M tree=R", with FILE its own file name, T its creation time (FILETIME
// as a number), M 1 when the host's single-instance mutex still exists, R 1 when a process holding the
// event that E2E_TREE_NAME names (a process of the host's child tree) still runs.
// When E2E_INSTALLER_THEN names a program, the first installer of a run (the one that creates the file
// installer.then) starts it, waits for it and appends "TICK FILE then=EXITCODE": the way a real installer
// would start the updated host.
#include <windows.h>
#include <stdio.h>

static wchar_t folder[MAX_PATH];

static void append(const char *line) {
    wchar_t path[MAX_PATH + 32];
    _snwprintf(path, MAX_PATH + 32, L"%ls\\installer.log", folder);
    path[MAX_PATH + 31] = 0;
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; attempt++) {
        file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
        if (file == INVALID_HANDLE_VALUE) Sleep(10);
    }
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, line, (DWORD)strlen(line), &written, NULL);
    CloseHandle(file);
}

static int objectExists(HANDLE opened) {
    if (!opened) return 0;
    CloseHandle(opened);
    return 1;
}

int wmain() {
    // What the host left behind is looked at first, before anything else can change it.
    int mutex = objectExists(OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\ZEVIK.Desktop"));
    wchar_t treeName[MAX_PATH];
    int tree = GetEnvironmentVariableW(L"E2E_TREE_NAME", treeName, MAX_PATH) &&
               objectExists(OpenEventW(SYNCHRONIZE, FALSE, treeName));
    if (!GetEnvironmentVariableW(L"E2E_REPORT_DIR", folder, MAX_PATH)) return 1;

    FILETIME created = {}, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(NULL, self, MAX_PATH);
    const wchar_t *base = wcsrchr(self, L'\\');
    char file[MAX_PATH * 3];
    WideCharToMultiByte(CP_UTF8, 0, base ? base + 1 : self, -1, file, sizeof file, NULL, NULL);
    unsigned long long createdTime = ((unsigned long long)created.dwHighDateTime << 32) | created.dwLowDateTime;
    char line[1024];
    _snprintf(line, sizeof line, "%llu %s created=%llu mutex=%d tree=%d\n", (unsigned long long)GetTickCount64(),
              file, createdTime, mutex, tree);
    line[sizeof line - 1] = 0;
    append(line);

    wchar_t then[MAX_PATH];
    if (!GetEnvironmentVariableW(L"E2E_INSTALLER_THEN", then, MAX_PATH)) return 0;
    wchar_t marker[MAX_PATH + 32];
    _snwprintf(marker, MAX_PATH + 32, L"%ls\\installer.then", folder);
    marker[MAX_PATH + 31] = 0;
    HANDLE first = CreateFileW(marker, GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
    if (first == INVALID_HANDLE_VALUE) return 0;
    CloseHandle(first);
    wchar_t commandLine[MAX_PATH + 3];
    _snwprintf(commandLine, MAX_PATH + 3, L"\"%ls\"", then);
    commandLine[MAX_PATH + 2] = 0;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    DWORD code = 9999;
    if (CreateProcessW(then, commandLine, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process)) {
        WaitForSingleObject(process.hProcess, 120000);
        GetExitCodeProcess(process.hProcess, &code);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    _snprintf(line, sizeof line, "%llu %s then=%lu\n", (unsigned long long)GetTickCount64(), file, code);
    line[sizeof line - 1] = 0;
    append(line);
    return 0;
}
