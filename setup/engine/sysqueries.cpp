// What the setup engine asks of the system: the processes with their images, the listener tables, the
// top-level windows with what a box shows, and the clock. Every such question goes through here.
#include "engine.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <tlhelp32.h>

#include <string.h>
#include <wchar.h>

static char tableBytes[1 << 18]; // one listener table at a time

// The tables give a port in network order in the low 16 bits.
static USHORT portOf(DWORD port) { return (USHORT)(((port & 0xFF) << 8) | ((port >> 8) & 0xFF)); }

int sysProcesses(ProcessVisit visit, void *context) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    static wchar_t image[PATH_UNITS];
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == 0) continue;
        // Processes of other users or sessions cannot be opened; they cannot run our per-user folder.
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
        if (!process) continue;
        DWORD length = PATH_UNITS;
        int named = QueryFullProcessImageNameW(process, 0, image, &length) != 0;
        CloseHandle(process);
        if (named && !visit(entry.th32ProcessID, entry.th32ParentProcessID, image, context)) break;
    }
    CloseHandle(snapshot);
    return 1;
}

// IPHLPAPI.DLL's table query, found at the first look at the listeners.
typedef DWORD(WINAPI *TcpTableQuery)(PVOID, PDWORD, BOOL, ULONG, TCP_TABLE_CLASS, ULONG);

int sysListeners(Listener *rows, int room) {
    static TcpTableQuery tcpTable;
    if (!tcpTable) tcpTable = (TcpTableQuery)(void *)systemFunction(L"iphlpapi.dll", "GetExtendedTcpTable");
    if (!tcpTable) return -1;
    int count = 0, read = 0;
    DWORD size = sizeof tableBytes;
    if (tcpTable(tableBytes, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0) == NO_ERROR) {
        read = 1;
        const MIB_TCPTABLE_OWNER_PID *table = (const MIB_TCPTABLE_OWNER_PID *)tableBytes;
        for (DWORD i = 0; i < table->dwNumEntries && count < room; i++, count++) {
            const MIB_TCPROW_OWNER_PID *row = &table->table[i];
            Listener *out = &rows[count];
            memset(out, 0, sizeof *out);
            out->family = 4;
            memcpy(out->address, &row->dwLocalAddr, 4);
            out->port = portOf(row->dwLocalPort);
            out->owner = row->dwOwningPid;
        }
    }
    size = sizeof tableBytes;
    if (tcpTable(tableBytes, &size, FALSE, AF_INET6, TCP_TABLE_OWNER_PID_LISTENER, 0) == NO_ERROR) {
        read = 1;
        const MIB_TCP6TABLE_OWNER_PID *table = (const MIB_TCP6TABLE_OWNER_PID *)tableBytes;
        for (DWORD i = 0; i < table->dwNumEntries && count < room; i++, count++) {
            const MIB_TCP6ROW_OWNER_PID *row = &table->table[i];
            Listener *out = &rows[count];
            out->family = 6;
            memcpy(out->address, row->ucLocalAddr, 16);
            out->port = portOf(row->dwLocalPort);
            out->owner = row->dwOwningPid;
        }
    }
    return read ? count : -1;
}

static BOOL CALLBACK countButton(HWND child, LPARAM param) {
    wchar_t name[16] = L"";
    if (GetClassNameW(child, name, 16) && lstrcmpiW(name, L"Button") == 0 && IsWindowVisible(child)) (*(int *)param)++;
    return TRUE;
}

struct WindowWalk {
    WindowVisit visit;
    void *context;
};

static BOOL CALLBACK seeWindow(HWND window, LPARAM param) {
    WindowWalk *walk = (WindowWalk *)param;
    if (!IsWindowVisible(window)) return TRUE;
    static WindowSeen seen;
    memset(&seen, 0, sizeof seen);
    seen.handle = window;
    GetWindowThreadProcessId(window, &seen.process);
    seen.owned = GetWindow(window, GW_OWNER) != NULL;
    GetClassNameW(window, seen.className, 64);
    GetWindowTextW(window, seen.caption, 64);
    if (wcscmp(seen.className, L"#32770") == 0) {
        GetDlgItemTextW(window, 0xFFFF, seen.text, 512); // a message box's text
        EnumChildWindows(window, countButton, (LPARAM)&seen.buttons);
    }
    return walk->visit(&seen, walk->context) ? TRUE : FALSE;
}

void sysWindows(WindowVisit visit, void *context) {
    WindowWalk walk = {visit, context};
    EnumWindows(seeWindow, (LPARAM)&walk);
}

ULONGLONG sysClock() { return GetTickCount64(); }
