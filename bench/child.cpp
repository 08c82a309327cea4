// The benchmarks' stand-in for everything the host starts: laid out as runtime\node.exe it is the child
// (its behaviour chosen by ZEVIK_BENCH_MODE); started with a URL it is the browser; started with nothing
// it is an update installer. Each role writes the moment it began, as a performance-counter value, to a
// stamp file in the folder ZEVIK_BENCH_DIR, so that the probe can time the host from outside.
#include <windows.h>
#include <shlobj.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

// Short lines: the leak runs' length is set by the reader's rate of about 10 KB/s.
static const char ADDRESS_LINE[] = "Local development address: http://127.0.0.1:7/#setup=Bench-token_0123456789abcdefABCD\n";
static const char REFUSED_LINE[] = "Desktop update installer: \n"; // an empty path
static const wchar_t MEASURE_EVENT[] = L"Local\\ZEVIKBench.Measure";   // set when a batch has been read
static const wchar_t CONTINUE_EVENT[] = L"Local\\ZEVIKBench.Continue"; // set by the probe after measuring
static const unsigned FIRST_BATCH = 10;                                  // announcements, the address included
static const unsigned ALL_ANNOUNCEMENTS = 100000;                         // unless ZEVIK_BENCH_ANNOUNCEMENTS says

static LARGE_INTEGER started;
static HANDLE out;

// Writes a performance-counter value into DIR\NAME.stamp; no folder, no stamp.
static void stamp(const wchar_t *name, LONGLONG value) {
    wchar_t dir[MAX_PATH];
    DWORD n = GetEnvironmentVariableW(L"ZEVIK_BENCH_DIR", dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return;
    wchar_t path[MAX_PATH + 32];
    _snwprintf(path, MAX_PATH + 32, L"%ls\\%ls.stamp", dir, name);
    path[MAX_PATH + 31] = 0;
    char text[32];
    int length = snprintf(text, sizeof text, "%lld\n", value);
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written;
    WriteFile(file, text, (DWORD)length, &written, NULL);
    CloseHandle(file);
}

static LONGLONG now() {
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return counter.QuadPart;
}

static void put(const char *text, DWORD length) {
    DWORD written;
    WriteFile(out, text, length, &written, NULL);
}

// Reads standard input until the shutdown command or its end; either means: exit now.
static void awaitShutdown() {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    char buffer[64];
    DWORD got;
    while (ReadFile(in, buffer, sizeof buffer, &got, NULL) && got > 0)
        if (memchr(buffer, '\n', got)) return;
}

// Returns once the host's reader has taken every byte written so far off the pipe, and a little later, so
// that the main thread has handled the last message as well. Nothing tells a writer how much of a pipe is
// unread (under Wine not even PeekNamedPipe or the pipe's quota on the write end), so this writes two
// buffers' worth of lines that the host ignores: the second write can only complete once everything
// before the first has been read.
static void awaitDrained() {
    DWORD outSize = 0, inSize = 0;
    if (!GetNamedPipeInfo(out, NULL, &outSize, &inSize, NULL)) outSize = inSize = 65536;
    DWORD size = outSize > inSize ? outSize : inSize;
    if (size == 0 || size > 65536) size = 65536;
    size -= size % 64; // whole lines, so that the next announcement starts a line of its own
    if (size == 0) size = 64;
    static char filler[65536];
    for (DWORD i = 0; i < size; i++) filler[i] = (i % 64 == 63) ? '\n' : 'x';
    put(filler, size);
    put(filler, size);
    Sleep(300);
}

// Copies this program to the one folder whose installers the host accepts and returns the line that
// announces it; an empty line when that fails.
static void acceptedLine(char *line, size_t size) {
    line[0] = 0;
    wchar_t path[MAX_PATH];
    if (SHGetFolderPathW(NULL, CSIDL_LOCAL_APPDATA, NULL, SHGFP_TYPE_CURRENT, path) < 0) return;
    wcscat(path, L"\\ZEVIK-local");
    CreateDirectoryW(path, NULL);
    wcscat(path, L"\\updates");
    CreateDirectoryW(path, NULL);
    wcscat(path, L"\\ZEVIK-1.exe");
    wchar_t self[MAX_PATH];
    if (!GetModuleFileNameW(NULL, self, MAX_PATH)) return;
    if (!CopyFileW(self, path, FALSE) && GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) return;
    char utf8[MAX_PATH * 3];
    if (!WideCharToMultiByte(CP_UTF8, 0, path, -1, utf8, sizeof utf8, NULL, NULL)) return;
    snprintf(line, size, "Desktop update installer: %s\n", utf8);
}

// The address line, then repeated address lines and installer lines, accepted and refused, in turn. After
// the first ten and after all of them it lets the probe measure the host and waits for it to go on.
static void announce() {
    char accepted[MAX_PATH * 3 + 64];
    acceptedLine(accepted, sizeof accepted);
    HANDLE measure = CreateEventW(NULL, FALSE, FALSE, MEASURE_EVENT);
    HANDLE proceed = CreateEventW(NULL, FALSE, FALSE, CONTINUE_EVENT);
    if (!measure || !proceed || !accepted[0]) return;
    wchar_t value[32];
    unsigned all = ALL_ANNOUNCEMENTS;
    if (GetEnvironmentVariableW(L"ZEVIK_BENCH_ANNOUNCEMENTS", value, 32) && _wtoi(value) > (int)FIRST_BATCH)
        all = (unsigned)_wtoi(value);
    for (unsigned i = 0; i < all; i++) {
        if (i % 3 == 0) put(ADDRESS_LINE, sizeof ADDRESS_LINE - 1);
        else if (i % 3 == 1) put(accepted, (DWORD)strlen(accepted));
        else put(REFUSED_LINE, sizeof REFUSED_LINE - 1);
        if (i + 1 == FIRST_BATCH || i + 1 == all) {
            awaitDrained();
            SetEvent(measure);
            WaitForSingleObject(proceed, INFINITE);
        }
    }
}

// Lines the reader ignores, in 4 KB writes, to measure how fast it takes them.
static void flood() {
    wchar_t value[32];
    if (!GetEnvironmentVariableW(L"ZEVIK_BENCH_BYTES", value, 32)) return;
    long long bytes = _wtoi64(value);
    static char block[4096];
    for (size_t i = 0; i < sizeof block; i++) block[i] = (i % 64 == 63) ? '\n' : 'x';
    for (long long sent = 0; sent < bytes; sent += sizeof block) {
        DWORD part = bytes - sent < (long long)sizeof block ? (DWORD)(bytes - sent) : (DWORD)sizeof block;
        put(block, part);
    }
}

// Sends back whatever arrives on standard input, for the pipe round trip.
static void echo() {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    static char buffer[4096];
    DWORD got;
    while (ReadFile(in, buffer, sizeof buffer, &got, NULL) && got > 0) put(buffer, got);
}

int wmain(int argc, wchar_t **argv) {
    QueryPerformanceCounter(&started);
    if (argc >= 2 && wcsncmp(argv[1], L"http", 4) == 0) { // the browser
        stamp(L"browser", started.QuadPart);
        return 0;
    }
    if (argc < 3 || wcscmp(argv[argc - 1], L"--desktop-stdio") != 0) { // an installer, or a bare launch
        stamp(L"installer", started.QuadPart);
        return 0;
    }
    stamp(L"child", started.QuadPart);
    out = GetStdHandle(STD_OUTPUT_HANDLE);
    wchar_t mode[32] = L"";
    GetEnvironmentVariableW(L"ZEVIK_BENCH_MODE", mode, 32);
    if (wcscmp(mode, L"exit") == 0) return 0;
    if (wcscmp(mode, L"flood") == 0) {
        flood();
        return 0;
    }
    if (wcscmp(mode, L"echo") == 0) {
        echo();
        return 0;
    }
    if (wcscmp(mode, L"announce") == 0) {
        announce(); // its first announcement is the address line
    } else { // "silent": the address line, then nothing until the shutdown command
        stamp(L"address", now());
        put(ADDRESS_LINE, sizeof ADDRESS_LINE - 1);
    }
    awaitShutdown();
    return 0;
}
