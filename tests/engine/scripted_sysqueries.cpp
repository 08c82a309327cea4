// The engine's questions to the system for its test programs, answered as Windows answers them where Wine
// answers otherwise, from the environment:
//
//   ZEVIK_SYS_IMAGES     "FROM>TO" pairs separated by ';': an image whose path begins with FROM (ASCII case
//                        folded) is reported beginning with TO instead, as Windows reports an image reached
//                        through a junction with the junction resolved
//   ZEVIK_SYS_LISTENERS  the listener tables, rows separated by ';', each "FAMILY ADDRESS PORT OWNER":
//                        FAMILY 4 or 6; OWNER "node" (a running runtime\node.exe, the row present only while
//                        one runs), "node0" (the same, its owner not told, as Wine tells it), "0" (always
//                        there, owner not told), "other" (always there, owned by a process that is no node)
//   ZEVIK_SYS_CLOCK      how many times faster than the real clock the engine's clock runs (default 1)
//
// Without ZEVIK_SYS_LISTENERS the real tables are read. Processes and windows are the real ones.
#include "../../setup/engine/engine.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <tlhelp32.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

namespace {

const int MAX_PAIRS = 4;
const int MAX_ROWS = 16;
const wchar_t NODE_TAIL[] = L"\\runtime\\node.exe";

struct Row {
    Listener listener;
    char owner[8];
};

bool configured;
wchar_t imageFrom[MAX_PAIRS][512], imageTo[MAX_PAIRS][512];
int pairCount;
Row rows[MAX_ROWS];
int rowCount = -1; // none given: the real tables
ULONGLONG clockRate = 1, clockStart;

void configure() {
    configured = true;
    clockStart = GetTickCount64();
    static wchar_t text[4096];
    DWORD length = GetEnvironmentVariableW(L"ZEVIK_SYS_IMAGES", text, 4096);
    if (length > 0 && length < 4096) {
        for (wchar_t *part = text; part && pairCount < MAX_PAIRS;) {
            wchar_t *end = wcschr(part, L';');
            if (end) *end = 0;
            wchar_t *arrow = wcschr(part, L'>');
            wchar_t *next = end ? end + 1 : NULL;
            if (!arrow) {
                part = next;
                continue;
            }
            if (!arrow) continue;
            *arrow = 0;
            lstrcpynW(imageFrom[pairCount], part, 512);
            lstrcpynW(imageTo[pairCount], arrow + 1, 512);
            pairCount++;
            part = next;
        }
    }
    char bytes[2048];
    length = GetEnvironmentVariableA("ZEVIK_SYS_LISTENERS", bytes, sizeof bytes);
    if (length < sizeof bytes && GetEnvironmentVariableW(L"ZEVIK_SYS_LISTENERS", text, 4096) > 0) {
        rowCount = 0;
        for (char *part = strtok(bytes, ";"); part && rowCount < MAX_ROWS; part = strtok(NULL, ";")) {
            int family = 0;
            char address[64] = "";
            unsigned port = 0;
            Row row = {};
            if (sscanf(part, " %d %63s %u %7s", &family, address, &port, row.owner) != 4) continue;
            row.listener.family = family;
            row.listener.port = (USHORT)port;
            if (InetPtonA(family == 6 ? AF_INET6 : AF_INET, address, row.listener.address) != 1) continue;
            rows[rowCount++] = row;
        }
    }
    length = GetEnvironmentVariableA("ZEVIK_SYS_CLOCK", bytes, sizeof bytes);
    if (length > 0 && length < sizeof bytes && strtoul(bytes, NULL, 10) > 0) clockRate = strtoul(bytes, NULL, 10);
}

void ensureConfigured() {
    if (!configured) configure();
}

// The image as Windows would report it.
const wchar_t *reported(const wchar_t *image) {
    static wchar_t out[PATH_UNITS];
    for (int i = 0; i < pairCount; i++) {
        size_t units = wcslen(imageFrom[i]);
        if (units && startsWithFolded(image, imageFrom[i], units)) {
            _snwprintf(out, PATH_UNITS, L"%ls%ls", imageTo[i], image + units);
            out[PATH_UNITS - 1] = 0;
            return out;
        }
    }
    return image;
}

int findNode(DWORD id, DWORD, const wchar_t *image, void *context) {
    size_t units = wcslen(image), tail = wcslen(NODE_TAIL);
    if (units < tail || lstrcmpiW(image + units - tail, NODE_TAIL) != 0) return 1;
    *(DWORD *)context = id;
    return 0;
}

char tableBytes[1 << 18];

USHORT portOf(DWORD port) { return (USHORT)(((port & 0xFF) << 8) | ((port >> 8) & 0xFF)); }

// The real IPv4 table; Wine's has no IPv6 rows to speak of.
int realListeners(Listener *out, int room) {
    DWORD size = sizeof tableBytes;
    if (GetExtendedTcpTable(tableBytes, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0) != NO_ERROR) return -1;
    const MIB_TCPTABLE_OWNER_PID *table = (const MIB_TCPTABLE_OWNER_PID *)tableBytes;
    int count = 0;
    for (DWORD i = 0; i < table->dwNumEntries && count < room; i++, count++) {
        memset(&out[count], 0, sizeof out[count]);
        out[count].family = 4;
        memcpy(out[count].address, &table->table[i].dwLocalAddr, 4);
        out[count].port = portOf(table->table[i].dwLocalPort);
        out[count].owner = table->table[i].dwOwningPid;
    }
    return count;
}

BOOL CALLBACK countButton(HWND child, LPARAM param) {
    wchar_t name[16] = L"";
    if (GetClassNameW(child, name, 16) && lstrcmpiW(name, L"Button") == 0 && IsWindowVisible(child)) (*(int *)param)++;
    return TRUE;
}

struct WindowWalk {
    WindowVisit visit;
    void *context;
};

BOOL CALLBACK seeWindow(HWND window, LPARAM param) {
    WindowWalk *walk = (WindowWalk *)param;
    if (!IsWindowVisible(window)) return TRUE;
    WindowSeen seen = {};
    seen.handle = window;
    GetWindowThreadProcessId(window, &seen.process);
    seen.owned = GetWindow(window, GW_OWNER) != NULL;
    GetClassNameW(window, seen.className, 64);
    GetWindowTextW(window, seen.caption, 64);
    if (wcscmp(seen.className, L"#32770") == 0) {
        GetDlgItemTextW(window, 0xFFFF, seen.text, 512);
        EnumChildWindows(window, countButton, (LPARAM)&seen.buttons);
    }
    return walk->visit(&seen, walk->context) ? TRUE : FALSE;
}

} // namespace

int sysProcesses(ProcessVisit visit, void *context) {
    ensureConfigured();
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    static wchar_t image[PATH_UNITS];
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == 0) continue;
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
        if (!process) continue;
        DWORD length = PATH_UNITS;
        int named = QueryFullProcessImageNameW(process, 0, image, &length) != 0;
        CloseHandle(process);
        if (named && !visit(entry.th32ProcessID, entry.th32ParentProcessID, reported(image), context)) break;
    }
    CloseHandle(snapshot);
    return 1;
}

int sysListeners(Listener *out, int room) {
    ensureConfigured();
    if (rowCount < 0) return realListeners(out, room);
    DWORD node = 0;
    sysProcesses(findNode, &node);
    int count = 0;
    for (int i = 0; i < rowCount && count < room; i++) {
        const Row &row = rows[i];
        Listener listener = row.listener;
        if (strcmp(row.owner, "node") == 0 || strcmp(row.owner, "node0") == 0) {
            if (!node) continue;
            listener.owner = strcmp(row.owner, "node") == 0 ? node : 0;
        } else {
            listener.owner = strcmp(row.owner, "other") == 0 ? GetCurrentProcessId() : 0;
        }
        out[count++] = listener;
    }
    return count;
}

void sysWindows(WindowVisit visit, void *context) {
    WindowWalk walk = {visit, context};
    EnumWindows(seeWindow, (LPARAM)&walk);
}

ULONGLONG sysClock() {
    ensureConfigured();
    return clockStart + (GetTickCount64() - clockStart) * clockRate;
}
