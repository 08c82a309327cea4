// A scripted stand-in for the Node.js runtime: the end-to-end tests install it as runtime\node.exe, so
// the host starts it as its child, and write its script into app\src\host.mjs.
//
// Command line: node.exe SCRIPT [anything else]. SCRIPT is read as lines of commands, run in order; a
// blank line or one starting with '#' is skipped. When the script runs out the process exits with 0.
//
//   name NAME        as the first line only: report under NAME (otherwise under the script's file name
//                    without its extension)
//   print TEXT       write TEXT and an LF to standard output, in one write
//   write TEXT       write TEXT alone: no final LF
//   fill N BYTE      write N copies of BYTE (a character or an escape), in writes of up to 4 KB
//   random N SEED    write N pseudo-random bytes (a fixed sequence for each SEED), in writes of up to 4 KB
//   sleep MS         wait MS milliseconds
//   waitfile FILE    wait until FILE exists in the report folder (the test's way to say "go on")
//   touch FILE       create FILE in the report folder (this process's way to say "I got here")
//   await shutdown   wait until standard input has delivered a whole "shutdown" line, or has ended
//   await eof        wait until standard input has ended
//   closeout         close standard output, and keep running
//   spawn FILE       start another fake process running script FILE (a path relative to this script's
//                    folder) that inherits this one's standard handles; go on once it has reported
//   spawn-alone FILE the same, but the new process inherits no handle
//   exit N           exit with code N
//   crash            die of an access violation
//   hang             wait for ever
//
// Escapes in TEXT and BYTE: \\ \n \r \t \0 and \xHH. A TEXT of "\0" writes a zero byte.
//
// Standard input is read (by a thread of its own, from the start) only when the script holds an
// "await" command, so a spawned process whose script awaits nothing never takes bytes meant for its
// parent. Every byte read is appended to NAME.stdin as it arrives.
//
// Reports go to the folder that the environment variable E2E_REPORT_DIR names (nothing is written when
// it is not set):
//   NAME.info   written once at the start: pid=, cmdline=, cwd=, stdin=, stdout=, stderr= (pipe, char,
//               disk, unknown or none), stderr-name= (the object name of standard error) and one
//               env=NAME=VALUE line for every environment variable
//   NAME.log    one line per event, "TICK EVENT [DETAIL]" with TICK from GetTickCount64: start PID,
//               line TEXT (each complete line of standard input), eof, spawned NAME PID, closeout,
//               exit N, crash
//   NAME.stdin  the bytes of standard input, as received
// All report text is UTF-8. While a fake process lives it holds a named event whose name the
// environment variable E2E_TREE_NAME gives, so anyone can tell whether a process of the tree still runs
// by trying to open it.
#include <windows.h>
#include <winternl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const int TEXT_BYTES = 65536;
static const int PATH_UNITS = 32768;
static const DWORD CHUNK = 4096;

static wchar_t reportDir[PATH_UNITS];
static wchar_t scriptDir[PATH_UNITS];
static char name[256] = "";
static HANDLE logLock;

// Standard input, as the reader thread sees it; guarded by inputLock.
static CRITICAL_SECTION inputLock;
static int sawShutdown;
static int sawEof;
static HANDLE inputChanged; // set whenever sawShutdown or sawEof changes

static void reportPath(const char *suffix, wchar_t *path, int units) {
    _snwprintf(path, units, L"%ls\\%hs%hs", reportDir, name, suffix);
    path[units - 1] = 0;
}

static void appendFile(const wchar_t *path, const void *bytes, DWORD count) {
    HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              NULL, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, bytes, count, &written, NULL);
    CloseHandle(file);
}

// Only logEvent calls this, under logLock, which also guards the path buffer.
static void appendReport(const char *suffix, const void *bytes, DWORD count) {
    if (!reportDir[0]) return;
    static wchar_t path[PATH_UNITS];
    reportPath(suffix, path, PATH_UNITS);
    appendFile(path, bytes, count);
}

static void logEvent(const char *event, const char *detail) {
    char line[TEXT_BYTES];
    int length = _snprintf(line, sizeof line - 1, "%llu %s%s%s\n", (unsigned long long)GetTickCount64(),
                           event, detail ? " " : "", detail ? detail : "");
    if (length < 0) length = sizeof line - 1;
    WaitForSingleObject(logLock, INFINITE);
    appendReport(".log", line, (DWORD)length);
    ReleaseMutex(logLock);
}

static void toUtf8(const wchar_t *text, char *out, int size) {
    if (!WideCharToMultiByte(CP_UTF8, 0, text, -1, out, size, NULL, NULL)) out[0] = 0;
}

static const char *handleType(DWORD which) {
    HANDLE handle = GetStdHandle(which);
    if (!handle || handle == INVALID_HANDLE_VALUE) return "none";
    switch (GetFileType(handle)) {
    case FILE_TYPE_PIPE: return "pipe";
    case FILE_TYPE_CHAR: return "char";
    case FILE_TYPE_DISK: return "disk";
    default: return "unknown";
    }
}

// The object name of a standard handle ("\\Device\\Null" for the NUL device; Wine names it after
// the Unix /dev/null), or "" when it has none.
static void handleName(DWORD which, char *out, int size) {
    typedef NTSTATUS(NTAPI * QueryObject)(HANDLE, int, PVOID, ULONG, PULONG);
    out[0] = 0;
    QueryObject query = (QueryObject)(void *)GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject");
    HANDLE handle = GetStdHandle(which);
    if (!query || !handle || handle == INVALID_HANDLE_VALUE) return;
    static ULONGLONG buffer[1024]; // aligned for the UNICODE_STRING at its start
    ULONG length = 0;
    if (query(handle, 1 /* ObjectNameInformation */, buffer, sizeof buffer, &length) != 0) return;
    UNICODE_STRING *name = (UNICODE_STRING *)buffer;
    if (!name->Buffer) return;
    int converted = WideCharToMultiByte(CP_UTF8, 0, name->Buffer, name->Length / 2, out, size - 1, NULL, NULL);
    out[converted > 0 ? converted : 0] = 0;
}

// Appends "key=value\n" to a growing report; the report is written in one piece afterwards.
static void addLine(char *report, size_t size, const char *key, const char *value) {
    size_t used = strlen(report);
    if (used + 1 >= size) return;
    _snprintf(report + used, size - used - 1, "%s=%s\n", key, value);
    report[size - 1] = 0;
}

static void writeInfo() {
    if (!reportDir[0]) return;
    static char report[1 << 20];
    static char value[TEXT_BYTES];
    report[0] = 0;
    _snprintf(value, sizeof value, "%lu", GetCurrentProcessId());
    addLine(report, sizeof report, "pid", value);
    toUtf8(GetCommandLineW(), value, sizeof value);
    addLine(report, sizeof report, "cmdline", value);
    static wchar_t cwd[PATH_UNITS];
    if (!GetCurrentDirectoryW(PATH_UNITS, cwd)) cwd[0] = 0;
    toUtf8(cwd, value, sizeof value);
    addLine(report, sizeof report, "cwd", value);
    addLine(report, sizeof report, "stdin", handleType(STD_INPUT_HANDLE));
    addLine(report, sizeof report, "stdout", handleType(STD_OUTPUT_HANDLE));
    addLine(report, sizeof report, "stderr", handleType(STD_ERROR_HANDLE));
    handleName(STD_ERROR_HANDLE, value, sizeof value);
    addLine(report, sizeof report, "stderr-name", value);
    wchar_t *block = GetEnvironmentStringsW();
    for (wchar_t *entry = block; entry && *entry; entry += wcslen(entry) + 1) {
        toUtf8(entry, value, sizeof value);
        addLine(report, sizeof report, "env", value);
    }
    if (block) FreeEnvironmentStringsW(block);
    // Written under another name and renamed, so a reader never sees half of it.
    wchar_t part[PATH_UNITS], path[PATH_UNITS];
    reportPath(".info.part", part, PATH_UNITS);
    reportPath(".info", path, PATH_UNITS);
    HANDLE file = CreateFileW(part, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, report, (DWORD)strlen(report), &written, NULL);
    CloseHandle(file);
    MoveFileExW(part, path, MOVEFILE_REPLACE_EXISTING);
}

static DWORD WINAPI readInput(LPVOID) {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    // Opened once, so that the bytes are on record at once: a job may end this process right after.
    HANDLE record = INVALID_HANDLE_VALUE;
    if (reportDir[0]) {
        static wchar_t path[PATH_UNITS];
        reportPath(".stdin", path, PATH_UNITS);
        record = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    }
    static char line[TEXT_BYTES];
    DWORD length = 0;
    char buffer[CHUNK];
    DWORD got = 0;
    while (in && in != INVALID_HANDLE_VALUE && ReadFile(in, buffer, sizeof buffer, &got, NULL) && got > 0) {
        DWORD written = 0;
        if (record != INVALID_HANDLE_VALUE) WriteFile(record, buffer, got, &written, NULL);
        for (DWORD i = 0; i < got; i++) {
            if (buffer[i] != '\n') {
                if (length < sizeof line - 1) line[length++] = buffer[i];
                continue;
            }
            line[length] = 0;
            logEvent("line", line);
            if (strcmp(line, "shutdown") == 0) {
                EnterCriticalSection(&inputLock);
                sawShutdown = 1;
                LeaveCriticalSection(&inputLock);
                SetEvent(inputChanged);
            }
            length = 0;
        }
    }
    if (record != INVALID_HANDLE_VALUE) CloseHandle(record);
    logEvent("eof", NULL);
    EnterCriticalSection(&inputLock);
    sawEof = 1;
    LeaveCriticalSection(&inputLock);
    SetEvent(inputChanged);
    return 0;
}

static void awaitInput(int needShutdown) {
    for (;;) {
        EnterCriticalSection(&inputLock);
        int done = sawEof || (needShutdown && sawShutdown);
        LeaveCriticalSection(&inputLock);
        if (done) return;
        WaitForSingleObject(inputChanged, 50);
    }
}

// Decodes the escapes of a script argument in place; returns the byte count.
static int unescape(char *text) {
    char *out = text;
    for (const char *in = text; *in; in++) {
        if (*in != '\\' || !in[1]) {
            *out++ = *in;
            continue;
        }
        in++;
        switch (*in) {
        case 'n': *out++ = '\n'; break;
        case 'r': *out++ = '\r'; break;
        case 't': *out++ = '\t'; break;
        case '0': *out++ = 0; break;
        case 'x': {
            char hex[3] = {in[1], in[1] ? in[2] : (char)0, 0};
            *out++ = (char)strtoul(hex, NULL, 16);
            in += strlen(hex);
            break;
        }
        default: *out++ = *in; break;
        }
    }
    return (int)(out - text);
}

static void writeOut(const char *bytes, DWORD count) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD written = 0;
    if (out && out != INVALID_HANDLE_VALUE) WriteFile(out, bytes, count, &written, NULL);
}

static void writeMany(unsigned long long total, char byte, unsigned seed, int randomBytes) {
    char buffer[CHUNK];
    unsigned state = seed * 2654435761u + 1;
    while (total > 0) {
        DWORD count = total < CHUNK ? (DWORD)total : CHUNK;
        for (DWORD i = 0; i < count; i++) {
            if (randomBytes) {
                state = state * 1103515245u + 12345u;
                buffer[i] = (char)(state >> 16);
            } else {
                buffer[i] = byte;
            }
        }
        writeOut(buffer, count);
        total -= count;
    }
}

static void ownPath(wchar_t *path) {
    DWORD n = GetModuleFileNameW(NULL, path, PATH_UNITS);
    if (n == 0 || n >= (DWORD)PATH_UNITS) path[0] = 0;
}

// The report name of a script: the NAME of its first line when that is "name NAME", otherwise its file
// name without the extension.
static void scriptName(const wchar_t *script, const char *text, char *out, int size) {
    if (strncmp(text, "name ", 5) == 0) {
        const char *end = strpbrk(text + 5, "\r\n");
        int length = end ? (int)(end - text - 5) : (int)strlen(text + 5);
        if (length >= size) length = size - 1;
        memcpy(out, text + 5, length);
        out[length] = 0;
        return;
    }
    const wchar_t *base = wcsrchr(script, L'\\');
    base = base ? base + 1 : script;
    wchar_t stem[MAX_PATH];
    lstrcpynW(stem, base, MAX_PATH);
    wchar_t *dot = wcsrchr(stem, L'.');
    if (dot) *dot = 0;
    toUtf8(stem, out, size);
}

// Reads a whole script into a buffer of the given size; returns 0 when it cannot be read.
static int readScript(const wchar_t *path, char *text, DWORD size) {
    text[0] = 0;
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) return 0;
    DWORD got = 0;
    BOOL ok = ReadFile(file, text, size - 1, &got, NULL);
    CloseHandle(file);
    text[got] = 0;
    return ok;
}

// True when some line of the script is an "await" command.
static int awaitsInput(const char *text) {
    for (const char *line = text; line; line = strchr(line, '\n')) {
        if (*line == '\n') line++;
        if (strncmp(line, "await ", 6) == 0) return 1;
    }
    return 0;
}

static int reportExists(const wchar_t *file) {
    wchar_t path[PATH_UNITS];
    _snwprintf(path, PATH_UNITS, L"%ls\\%ls", reportDir, file);
    path[PATH_UNITS - 1] = 0;
    return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

static void spawn(const char *file, int inherit) {
    wchar_t wideFile[MAX_PATH];
    if (!MultiByteToWideChar(CP_UTF8, 0, file, -1, wideFile, MAX_PATH)) return;
    static wchar_t self[PATH_UNITS], script[PATH_UNITS], commandLine[PATH_UNITS];
    ownPath(self);
    _snwprintf(script, PATH_UNITS, L"%ls\\%ls", scriptDir, wideFile);
    script[PATH_UNITS - 1] = 0;
    _snwprintf(commandLine, PATH_UNITS, L"\"%ls\" \"%ls\"", self, script);
    commandLine[PATH_UNITS - 1] = 0;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    if (!inherit) {
        startup.dwFlags = STARTF_USESTDHANDLES; // and all three left null
    }
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(self, commandLine, NULL, NULL, inherit, CREATE_NO_WINDOW, NULL, NULL, &startup,
                        &process)) {
        logEvent("spawn-failed", file);
        return;
    }
    static char childScript[1 << 16];
    char childName[256];
    readScript(script, childScript, sizeof childScript);
    scriptName(script, childScript, childName, sizeof childName);
    // Go on only once the new process holds the tree's event and has written its report.
    wchar_t info[MAX_PATH];
    _snwprintf(info, MAX_PATH, L"%hs.info", childName);
    info[MAX_PATH - 1] = 0;
    for (int i = 0; i < 600 && reportDir[0] && !reportExists(info); i++) {
        if (WaitForSingleObject(process.hProcess, 50) == WAIT_OBJECT_0) break;
    }
    char detail[320];
    _snprintf(detail, sizeof detail, "%s %lu", childName, process.dwProcessId);
    detail[sizeof detail - 1] = 0;
    logEvent("spawned", detail);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

static void finish(int code) {
    char detail[32];
    _snprintf(detail, sizeof detail, "%d", code);
    logEvent("exit", detail);
    ExitProcess((UINT)code);
}

int wmain(int argc, wchar_t **argv) {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    logLock = CreateMutexW(NULL, FALSE, NULL);
    InitializeCriticalSection(&inputLock);
    inputChanged = CreateEventW(NULL, FALSE, FALSE, NULL);
    if (!GetEnvironmentVariableW(L"E2E_REPORT_DIR", reportDir, PATH_UNITS)) reportDir[0] = 0;
    wchar_t treeName[MAX_PATH];
    if (GetEnvironmentVariableW(L"E2E_TREE_NAME", treeName, MAX_PATH)) {
        CreateEventW(NULL, TRUE, FALSE, treeName); // held until the process ends
    }
    if (argc < 2) return 2;
    lstrcpynW(scriptDir, argv[1], PATH_UNITS);
    wchar_t *slash = wcsrchr(scriptDir, L'\\');
    if (slash) *slash = 0;
    else lstrcpyW(scriptDir, L".");

    static char script[1 << 20];
    readScript(argv[1], script, sizeof script);
    scriptName(argv[1], script, name, sizeof name);
    writeInfo();
    char pid[32];
    _snprintf(pid, sizeof pid, "%lu", GetCurrentProcessId());
    logEvent("start", pid);
    if (awaitsInput(script)) CloseHandle(CreateThread(NULL, 0, readInput, NULL, 0, NULL));

    char *next = script;
    while (*next) {
        char *line = next;
        char *end = strchr(line, '\n');
        next = end ? end + 1 : line + strlen(line);
        if (end) *end = 0;
        size_t length = strlen(line);
        if (length && line[length - 1] == '\r') line[--length] = 0;
        if (!length || line[0] == '#') continue;
        char *argument = strchr(line, ' ');
        if (argument) *argument++ = 0;
        else argument = line + length;

        if (!strcmp(line, "name")) {
            // read before the start
        } else if (!strcmp(line, "print") || !strcmp(line, "write")) {
            int count = unescape(argument);
            if (line[0] == 'p') argument[count++] = '\n';
            writeOut(argument, (DWORD)count);
        } else if (!strcmp(line, "fill")) {
            char *byte = strchr(argument, ' ');
            if (!byte) continue;
            *byte++ = 0;
            unescape(byte);
            writeMany(_strtoui64(argument, NULL, 10), byte[0], 0, 0);
        } else if (!strcmp(line, "random")) {
            char *seed = strchr(argument, ' ');
            writeMany(_strtoui64(argument, NULL, 10), 0, seed ? (unsigned)strtoul(seed + 1, NULL, 10) : 1, 1);
        } else if (!strcmp(line, "sleep")) {
            Sleep((DWORD)strtoul(argument, NULL, 10));
        } else if (!strcmp(line, "waitfile")) {
            wchar_t wide[MAX_PATH];
            if (!MultiByteToWideChar(CP_UTF8, 0, argument, -1, wide, MAX_PATH)) continue;
            while (!reportExists(wide)) Sleep(20);
        } else if (!strcmp(line, "touch")) {
            static wchar_t path[PATH_UNITS];
            _snwprintf(path, PATH_UNITS, L"%ls\\%hs", reportDir, argument);
            path[PATH_UNITS - 1] = 0;
            if (reportDir[0]) appendFile(path, "", 0);
        } else if (!strcmp(line, "await")) {
            awaitInput(!strcmp(argument, "shutdown"));
        } else if (!strcmp(line, "closeout")) {
            HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
            if (out && out != INVALID_HANDLE_VALUE) CloseHandle(out);
            SetStdHandle(STD_OUTPUT_HANDLE, NULL);
            logEvent("closeout", NULL);
        } else if (!strcmp(line, "spawn") || !strcmp(line, "spawn-alone")) {
            spawn(argument, line[5] == 0);
        } else if (!strcmp(line, "exit")) {
            finish((int)strtol(argument, NULL, 10));
        } else if (!strcmp(line, "crash")) {
            logEvent("crash", NULL);
            static volatile INT_PTR nowhere = 0; // read at run time, so the compiler leaves the store in
            *(int *)nowhere = 1;
        } else if (!strcmp(line, "hang")) {
            Sleep(INFINITE);
        } else {
            logEvent("unknown-command", line);
        }
    }
    finish(0);
    return 0;
}
