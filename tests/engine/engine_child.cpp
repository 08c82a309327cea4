// A small program that the engine's tests copy into and beside install folders: "sleep MS" stays
// alive that long; "run PROGRAM ARGS..." runs a command line and exits with its exit code. Started
// without arguments (as a trial starts the host) it stands in for the host: a window of the host's
// class that closes on WM_CLOSE, runtime\node.exe beside it started, and, when ZEVIK_CHILD_BOX is
// "FLAGS|CAPTION|TEXT", a message box of its process shown; when ZEVIK_CHILD_NODE_MS gives milliseconds,
// the runtime lives that long and outlives the host, as a service that takes its time to stop; when
// ZEVIK_CHILD_FOLDER_FILE names a file, its working folder is written there (UTF-16) as it starts.
// "listeners" listens on 127.0.0.1 itself, then prints "own PORT" and a line "port PORT" for each IPv4
// listener of the system's table.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include "../../include/names.h"

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

static HANDLE node;
static wchar_t box[1024];
static int nodeLingers; // the runtime is left to end by itself

static LRESULT CALLBACK hostProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CLOSE) {
        if (node && !nodeLingers) TerminateProcess(node, 0);
        DestroyWindow(window);
        return 0;
    }
    if (message == WM_DESTROY) PostQuitMessage(0);
    return DefWindowProcW(window, message, wParam, lParam);
}

static DWORD WINAPI showBox(void *) {
    wchar_t *caption = wcschr(box, L'|');
    wchar_t *text = caption ? wcschr(caption + 1, L'|') : NULL;
    if (!text) return 1;
    *caption++ = 0;
    *text++ = 0;
    MessageBoxW(NULL, text, caption, (UINT)wcstoul(box, NULL, 16));
    return 0;
}

// The working folder that the host was started in, for the test that started it to read.
static void tellFolder() {
    static wchar_t file[MAX_PATH], folder[MAX_PATH];
    DWORD units = GetEnvironmentVariableW(L"ZEVIK_CHILD_FOLDER_FILE", file, MAX_PATH);
    DWORD folderUnits = GetCurrentDirectoryW(MAX_PATH, folder);
    if (units == 0 || units >= MAX_PATH || folderUnits == 0 || folderUnits >= MAX_PATH) return;
    HANDLE out = CreateFileW(file, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (out == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(out, folder, folderUnits * sizeof(wchar_t), &written, NULL);
    CloseHandle(out);
}

static int standInForHost() {
    static wchar_t program[MAX_PATH], line[MAX_PATH + 32];
    tellFolder();
    DWORD units = GetModuleFileNameW(NULL, program, MAX_PATH);
    wchar_t *slash = wcsrchr(program, L'\\');
    if (units == 0 || units >= MAX_PATH || !slash) return 123;
    lstrcpyW(slash + 1, L"runtime\\node.exe");
    wchar_t nodeMs[16] = L"600000";
    DWORD msUnits = GetEnvironmentVariableW(L"ZEVIK_CHILD_NODE_MS", nodeMs, 16);
    nodeLingers = msUnits > 0 && msUnits < 16;
    if (!nodeLingers) lstrcpyW(nodeMs, L"600000");
    wsprintfW(line, L"\"%s\" sleep %s", program, nodeMs);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (CreateProcessW(program, line, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process)) {
        CloseHandle(process.hThread);
        node = process.hProcess;
    }
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = hostProc;
    windowClass.hInstance = GetModuleHandleW(NULL);
    windowClass.lpszClassName = L"" NAME_HOST_CLASS;
    RegisterClassW(&windowClass);
    if (!CreateWindowExW(0, windowClass.lpszClassName, L"", WS_POPUP, 0, 0, 0, 0, NULL, NULL, windowClass.hInstance, NULL))
        return 124;
    DWORD length = GetEnvironmentVariableW(L"ZEVIK_CHILD_BOX", box, 1024);
    if (length > 0 && length < 1024) {
        HANDLE thread = CreateThread(NULL, 0, showBox, NULL, 0, NULL);
        if (thread) CloseHandle(thread);
    }
    MSG msg;
    while (GetMessageW(&msg, NULL, 0, 0) > 0) DispatchMessageW(&msg);
    if (node) {
        if (!nodeLingers) TerminateProcess(node, 0);
        CloseHandle(node);
    }
    return 0;
}

static USHORT portOf(DWORD port) { return (USHORT)(((port & 0xFF) << 8) | ((port >> 8) & 0xFF)); }

static int printListeners() {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 125;
    SOCKET own = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (own == INVALID_SOCKET || bind(own, (sockaddr *)&address, sizeof address) != 0 || listen(own, 1) != 0 ||
        getsockname(own, (sockaddr *)&address, &length) != 0)
        return 126;
    printf("own %u\n", (unsigned)ntohs(address.sin_port));
    static char table[1 << 18];
    DWORD size = sizeof table;
    if (GetExtendedTcpTable(table, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0) != NO_ERROR) return 127;
    const MIB_TCPTABLE_OWNER_PID *rows = (const MIB_TCPTABLE_OWNER_PID *)table;
    for (DWORD i = 0; i < rows->dwNumEntries; i++) printf("port %u\n", (unsigned)portOf(rows->table[i].dwLocalPort));
    closesocket(own);
    WSACleanup();
    return 0;
}

int wmain(int argc, wchar_t **argv) {
    if (argc == 1) return standInForHost();
    if (argc == 2 && wcscmp(argv[1], L"listeners") == 0) return printListeners();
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
