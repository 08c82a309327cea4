// The benchmarks' measuring program: starts the host or a baseline inside Wine, times it with the
// performance counter (the stamps that the stand-in child and browser write), reads a running process's
// private bytes and handle count, and times the output reader against a plain 4 KB reader. Prints one
// "name value" line per figure.
#include "host.h"

#include <psapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <winternl.h>

#include <algorithm>
#include <vector>

static const DWORD START_WAIT_MS = 30000; // the longest any one step of a run may take
static const wchar_t MEASURE_EVENT[] = L"Local\\ZEVIKBench.Measure";
static const wchar_t CONTINUE_EVENT[] = L"Local\\ZEVIKBench.Continue";
static const char ADDRESS_LINE[] = "Local development address: http://127.0.0.1:7/#setup=Bench-token_0123456789abcdefABCD\n";

static LARGE_INTEGER frequency;

static LONGLONG now() {
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return counter.QuadPart;
}

static double millis(LONGLONG ticks) {
    return (double)ticks * 1000.0 / (double)frequency.QuadPart;
}

static int fail(const char *what) {
    fprintf(stderr, "probe: %s (error %lu)\n", what, GetLastError());
    return 1;
}

static void joinPath(wchar_t *target, const wchar_t *dir, const wchar_t *name) {
    _snwprintf(target, MAX_PATH, L"%ls\\%ls", dir, name);
    target[MAX_PATH - 1] = 0;
}

// The counter value in DIR\NAME.stamp, waiting up to the limit for the file to appear; 0 when it does not.
static LONGLONG readStamp(const wchar_t *dir, const wchar_t *name, DWORD waitMs) {
    wchar_t file[MAX_PATH], path[MAX_PATH];
    _snwprintf(file, MAX_PATH, L"%ls.stamp", name);
    file[MAX_PATH - 1] = 0;
    joinPath(path, dir, file);
    for (DWORD waited = 0;; waited++) {
        FILE *stream = _wfopen(path, L"rb");
        if (stream) {
            long long value = 0;
            int got = fscanf(stream, "%lld", &value);
            fclose(stream);
            if (got == 1) return value;
        }
        if (waited >= waitMs) return 0;
        Sleep(1);
    }
}

static void clearStamps(const wchar_t *dir) {
    static const wchar_t *NAMES[] = {L"child.stamp", L"address.stamp", L"browser.stamp", L"installer.stamp"};
    wchar_t path[MAX_PATH];
    for (const wchar_t *name : NAMES) {
        joinPath(path, dir, name);
        DeleteFileW(path);
    }
}

// Starts a program with no window and no handles of ours; its handles go to the caller.
static int start(const wchar_t *exe, PROCESS_INFORMATION *process, LONGLONG *at) {
    static wchar_t commandLine[MAX_PATH + 2];
    _snwprintf(commandLine, MAX_PATH + 2, L"\"%ls\"", exe);
    commandLine[MAX_PATH + 1] = 0;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    *at = now();
    return CreateProcessW(exe, commandLine, NULL, NULL, FALSE, 0, NULL, NULL, &startup, process);
}

static void release(PROCESS_INFORMATION *process) {
    if (process->hThread) CloseHandle(process->hThread);
    if (process->hProcess) CloseHandle(process->hProcess);
}

static HWND awaitWindow(const wchar_t *windowClass) {
    for (DWORD waited = 0; waited < START_WAIT_MS; waited += 5) {
        HWND found = FindWindowW(windowClass, NULL);
        if (found) return found;
        Sleep(5);
    }
    return NULL;
}

// Posts the close request and times it to the process's end.
static double timeClose(HWND target, HANDLE process) {
    LONGLONG asked = now();
    PostMessageW(target, WM_CLOSE, 0, 0);
    if (WaitForSingleObject(process, START_WAIT_MS) != WAIT_OBJECT_0) return -1;
    return millis(now() - asked);
}

// Starts INSTALL\NAME with the stand-in child's mode and stamp folder set and its old stamps gone.
static int startInstalled(const wchar_t *installDir, const wchar_t *name, const wchar_t *stampDir,
                          const wchar_t *mode, PROCESS_INFORMATION *process, LONGLONG *at) {
    wchar_t exe[MAX_PATH];
    joinPath(exe, installDir, name);
    clearStamps(stampDir);
    SetEnvironmentVariableW(L"ZEVIK_BENCH_DIR", stampDir);
    SetEnvironmentVariableW(L"ZEVIK_BENCH_MODE", mode);
    return start(exe, process, at);
}

// One host run with a silent child: start-up, address line to browser, and close request to exit.
static int runHost(const wchar_t *installDir, const wchar_t *stampDir) {
    PROCESS_INFORMATION process = {};
    LONGLONG startedAt;
    if (!startInstalled(installDir, L"ZEVIK.exe", stampDir, L"silent", &process, &startedAt))
        return fail("cannot start the host");
    LONGLONG childAt = readStamp(stampDir, L"child", START_WAIT_MS);
    LONGLONG addressAt = readStamp(stampDir, L"address", START_WAIT_MS);
    LONGLONG browserAt = readStamp(stampDir, L"browser", START_WAIT_MS);
    HWND host = FindWindowW(WINDOW_CLASS, NULL);
    if (!childAt || !addressAt || !browserAt || !host) {
        TerminateProcess(process.hProcess, 1);
        release(&process);
        return fail("the host did not start its child or open the browser");
    }
    Sleep(200); // let the host settle into its loop
    double stop = timeClose(host, process.hProcess);
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    release(&process);
    printf("startup_ms %.3f\n", millis(childAt - startedAt));
    printf("address_to_browser_ms %.3f\n", millis(browserAt - addressAt));
    printf("stop_ms %.3f\n", stop);
    printf("exit_code %lu\n", code);
    return stop < 0 || code != 0;
}

// One run of a baseline launcher installed beside the host: process start to the child running.
static int runLauncher(const wchar_t *installDir, const wchar_t *stampDir, const wchar_t *name) {
    PROCESS_INFORMATION process = {};
    LONGLONG startedAt;
    if (!startInstalled(installDir, name, stampDir, L"exit", &process, &startedAt))
        return fail("cannot start the launcher");
    LONGLONG childAt = readStamp(stampDir, L"child", START_WAIT_MS);
    WaitForSingleObject(process.hProcess, START_WAIT_MS);
    release(&process);
    if (!childAt) return fail("the launcher's child did not run");
    printf("startup_ms %.3f\n", millis(childAt - startedAt));
    return 0;
}

// One run of the bare message-loop program: close request to exit.
static int runBare(const wchar_t *exe) {
    PROCESS_INFORMATION process = {};
    LONGLONG startedAt;
    if (!start(exe, &process, &startedAt)) return fail("cannot start the bare program");
    HWND bare = awaitWindow(L"ZEVIKBenchBare");
    if (!bare) {
        TerminateProcess(process.hProcess, 1);
        release(&process);
        return fail("the bare program made no window");
    }
    Sleep(200);
    double stop = timeClose(bare, process.hProcess);
    release(&process);
    printf("stop_ms %.3f\n", stop);
    return stop < 0;
}

// Starts the stand-in as the host would start its child, in MODE, with the given standard handles.
static BOOL startChild(const wchar_t *childExe, const wchar_t *mode, HANDLE in, HANDLE out,
                       PROCESS_INFORMATION *process) {
    SetEnvironmentVariableW(L"ZEVIK_BENCH_MODE", mode);
    SetEnvironmentVariableW(L"ZEVIK_BENCH_DIR", NULL);
    static wchar_t commandLine[MAX_PATH + 64];
    _snwprintf(commandLine, MAX_PATH + 64, L"\"%ls\" host.mjs --desktop-stdio", childExe);
    commandLine[MAX_PATH + 63] = 0;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = out;
    return CreateProcessW(childExe, commandLine, NULL, NULL, TRUE, CREATE_NO_WINDOW, NULL, NULL, &startup,
                          process);
}

// The address line through a pipe to a process that sends it straight back, many times; the median.
static int runRoundTrip(const wchar_t *childExe, int repeats) {
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, NULL, TRUE};
    HANDLE toRead = NULL, toWrite = NULL, fromRead = NULL, fromWrite = NULL;
    if (!CreatePipe(&toRead, &toWrite, &inheritable, 0) || !CreatePipe(&fromRead, &fromWrite, &inheritable, 0))
        return fail("cannot make pipes");
    SetHandleInformation(toWrite, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(fromRead, HANDLE_FLAG_INHERIT, 0);
    PROCESS_INFORMATION process = {};
    if (!startChild(childExe, L"echo", toRead, fromWrite, &process))
        return fail("cannot start the echo child");
    CloseHandle(toRead);
    CloseHandle(fromWrite);
    std::vector<double> trips;
    const DWORD lineBytes = sizeof ADDRESS_LINE - 1;
    for (int i = 0; i <= repeats; i++) {
        char back[sizeof ADDRESS_LINE];
        DWORD written = 0, got = 0, total = 0;
        LONGLONG sent = now();
        if (!WriteFile(toWrite, ADDRESS_LINE, lineBytes, &written, NULL)) return fail("echo write failed");
        while (total < lineBytes) {
            if (!ReadFile(fromRead, back + total, lineBytes - total, &got, NULL) || got == 0)
                return fail("echo read failed");
            total += got;
        }
        if (i > 0) trips.push_back(millis(now() - sent)); // the first trip warms the pair up
    }
    CloseHandle(toWrite);
    WaitForSingleObject(process.hProcess, START_WAIT_MS);
    CloseHandle(fromRead);
    release(&process);
    std::sort(trips.begin(), trips.end());
    printf("roundtrip_ms %.3f\n", trips[trips.size() / 2]);
    return 0;
}

// Every handle that the system's handle list attributes to the process. GetProcessHandleCount answers 0
// under Wine, while the list is complete there as on Windows.
struct HandleEntry {
    PVOID object;
    ULONG_PTR processId;
    ULONG_PTR handle;
    ULONG access;
    USHORT creatorBackTraceIndex;
    USHORT objectTypeIndex;
    ULONG attributes;
    ULONG reserved;
};
struct HandleList {
    ULONG_PTR count;
    ULONG_PTR reserved;
    HandleEntry entries[1];
};
static const SYSTEM_INFORMATION_CLASS EXTENDED_HANDLE_INFORMATION = (SYSTEM_INFORMATION_CLASS)64;

static long long countHandles(DWORD processId) {
    ULONG size = 1 << 20;
    for (int attempt = 0; attempt < 8; attempt++, size *= 2) {
        HandleList *list = (HandleList *)malloc(size);
        if (!list) return -1;
        ULONG needed = 0;
        NTSTATUS status = NtQuerySystemInformation(EXTENDED_HANDLE_INFORMATION, list, size, &needed);
        if (status == 0) {
            long long count = 0;
            for (ULONG_PTR i = 0; i < list->count; i++)
                if (list->entries[i].processId == processId) count++;
            free(list);
            return count;
        }
        free(list);
    }
    return -1;
}

// Private bytes as Windows counts them (the private commit, PagefileUsage; PrivateUsage is the same
// figure on Windows and left 0 by Wine) and the handle count.
static int printMemory(HANDLE process, DWORD processId, const char *label) {
    PROCESS_MEMORY_COUNTERS_EX counters = {};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(process, (PROCESS_MEMORY_COUNTERS *)&counters, sizeof counters))
        return fail("cannot read the memory counters");
    SIZE_T privateBytes = counters.PrivateUsage ? counters.PrivateUsage : counters.PagefileUsage;
    printf("%sprivate_bytes %llu\n", label, (unsigned long long)privateBytes);
    printf("%shandles %lld\n", label, countHandles(processId));
    return 0;
}

static int runMemory(const wchar_t *windowClass) {
    HWND target = FindWindowW(windowClass, NULL);
    DWORD processId = 0;
    if (!target || !GetWindowThreadProcessId(target, &processId)) return fail("no such window");
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processId);
    if (!process) return fail("cannot open the process");
    int result = printMemory(process, processId, "");
    CloseHandle(process);
    return result;
}

// Posts the close request to the window of that class and waits for its process to end.
static int runClose(const wchar_t *windowClass) {
    HWND target = FindWindowW(windowClass, NULL);
    DWORD processId = 0;
    if (!target || !GetWindowThreadProcessId(target, &processId)) return fail("no such window");
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, processId);
    if (!process) return fail("cannot open the process");
    double stop = timeClose(target, process);
    DWORD code = 1;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    printf("stop_ms %.3f\nexit_code %lu\n", stop, code);
    return stop < 0 || code != 0;
}

// A host whose child makes 100,000 announcements: memory after the first ten and after all of them.
static int runLeaks(const wchar_t *installDir, const wchar_t *stampDir, DWORD limitMs) {
    HANDLE measure = CreateEventW(NULL, FALSE, FALSE, MEASURE_EVENT);
    HANDLE proceed = CreateEventW(NULL, FALSE, FALSE, CONTINUE_EVENT);
    if (!measure || !proceed) return fail("cannot make the events");
    PROCESS_INFORMATION process = {};
    LONGLONG startedAt;
    if (!startInstalled(installDir, L"ZEVIK.exe", stampDir, L"announce", &process, &startedAt))
        return fail("cannot start the host");
    int result = 1;
    if (WaitForSingleObject(measure, START_WAIT_MS) == WAIT_OBJECT_0 &&
        printMemory(process.hProcess, process.dwProcessId, "first10_") == 0) {
        LONGLONG resumed = now();
        SetEvent(proceed);
        if (WaitForSingleObject(measure, limitMs) == WAIT_OBJECT_0 &&
            printMemory(process.hProcess, process.dwProcessId, "all_") == 0) {
            printf("announce_seconds %.1f\n", millis(now() - resumed) / 1000.0);
            SetEvent(proceed);
            HWND host = FindWindowW(WINDOW_CLASS, NULL);
            double stop = host ? timeClose(host, process.hProcess) : -1;
            DWORD code = 1;
            GetExitCodeProcess(process.hProcess, &code);
            printf("exit_code %lu\n", code);
            result = stop < 0 || code != 0;
        } else {
            fail("the child did not finish its announcements in time");
        }
    } else {
        fail("the child did not make its first announcements");
    }
    if (result) TerminateProcess(process.hProcess, 1);
    release(&process);
    CloseHandle(measure);
    CloseHandle(proceed);
    return result;
}

// Starts the stand-in child flooding `bytes` of ignored lines into a new pipe; returns the read end once
// the first bytes are waiting, so that the process start stays out of the timing.
static HANDLE startFlood(const wchar_t *childExe, long long bytes, PROCESS_INFORMATION *process) {
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, NULL, TRUE};
    HANDLE outRead = NULL, outWrite = NULL;
    if (!CreatePipe(&outRead, &outWrite, &inheritable, 0)) return NULL;
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    wchar_t value[32];
    _snwprintf(value, 32, L"%lld", bytes);
    value[31] = 0;
    SetEnvironmentVariableW(L"ZEVIK_BENCH_BYTES", value);
    BOOL made = startChild(childExe, L"flood", NULL, outWrite, process);
    CloseHandle(outWrite);
    if (!made) {
        CloseHandle(outRead);
        return NULL;
    }
    DWORD waiting = 0;
    for (DWORD waited = 0; waited < START_WAIT_MS; waited++) {
        if (PeekNamedPipe(outRead, NULL, 0, NULL, &waiting, NULL) && waiting > 0) break;
        Sleep(1);
    }
    return outRead;
}

// Messages that readOutput posts to the probe's window; only its exit report is expected.
static LRESULT CALLBACK drainProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// The host's own reader (one byte per read) and a reader of 4 KB reads, each draining the flood child.
static int runDrain(const wchar_t *childExe, long long byteReaderBytes, long long blockReaderBytes) {
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = drainProc;
    windowClass.hInstance = GetModuleHandleW(NULL);
    windowClass.lpszClassName = L"ZEVIKBenchDrain";
    if (!RegisterClassW(&windowClass)) return fail("cannot register the window class");
    window = CreateWindowExW(0, L"ZEVIKBenchDrain", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL, NULL, NULL);
    if (!window) return fail("cannot make the window");

    PROCESS_INFORMATION process = {};
    HANDLE outRead = startFlood(childExe, byteReaderBytes, &process);
    if (!outRead) return fail("cannot start the flood child");
    child = process.hProcess; // readOutput waits for it and reads its exit code
    LONGLONG began = now();
    HANDLE thread = CreateThread(NULL, 0, readOutput, outRead, 0, NULL); // takes outRead over
    if (!thread) return fail("cannot start the reader");
    WaitForSingleObject(thread, INFINITE);
    double byteSeconds = millis(now() - began) / 1000.0;
    CloseHandle(thread);
    release(&process);

    process = {};
    outRead = startFlood(childExe, blockReaderBytes, &process);
    if (!outRead) return fail("cannot start the flood child");
    static char block[4096];
    long long total = 0;
    DWORD got = 0;
    began = now();
    while (ReadFile(outRead, block, sizeof block, &got, NULL) && got > 0) total += got;
    double blockSeconds = millis(now() - began) / 1000.0;
    CloseHandle(outRead);
    WaitForSingleObject(process.hProcess, START_WAIT_MS);
    release(&process);
    if (total != blockReaderBytes) return fail("the 4 KB reader lost bytes");
    printf("byte_reader_bytes_per_s %.0f\n", (double)byteReaderBytes / byteSeconds);
    printf("block_reader_bytes_per_s %.0f\n", (double)blockReaderBytes / blockSeconds);
    return 0;
}

int wmain(int argc, wchar_t **argv) {
    QueryPerformanceFrequency(&frequency);
    setvbuf(stdout, NULL, _IONBF, 0);
    const wchar_t *command = argc > 1 ? argv[1] : L"";
    if (wcscmp(command, L"host") == 0 && argc == 4) return runHost(argv[2], argv[3]);
    if (wcscmp(command, L"launcher") == 0 && argc == 5) return runLauncher(argv[2], argv[3], argv[4]);
    if (wcscmp(command, L"bare") == 0 && argc == 3) return runBare(argv[2]);
    if (wcscmp(command, L"roundtrip") == 0 && argc == 4) return runRoundTrip(argv[2], _wtoi(argv[3]));
    if (wcscmp(command, L"memory") == 0 && argc == 3) return runMemory(argv[2]);
    if (wcscmp(command, L"close") == 0 && argc == 3) return runClose(argv[2]);
    if (wcscmp(command, L"leaks") == 0 && argc == 5) return runLeaks(argv[2], argv[3], (DWORD)_wtoi(argv[4]) * 1000);
    if (wcscmp(command, L"drain") == 0 && argc == 5) return runDrain(argv[2], _wtoi64(argv[3]), _wtoi64(argv[4]));
    if (wcscmp(command, L"wait") == 0 && argc == 3) return awaitWindow(argv[2]) ? 0 : fail("no such window");
    fprintf(stderr,
            "usage: bench_probe host INSTALL STAMPS | launcher INSTALL STAMPS NAME | bare EXE |\n"
            "       roundtrip CHILD N | memory CLASS | close CLASS | leaks INSTALL STAMPS SECONDS |\n"
            "       drain CHILD BYTES BYTES | wait CLASS\n");
    return 2;
}
