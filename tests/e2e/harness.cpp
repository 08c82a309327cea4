// The end-to-end harness: layouts, processes, reports, recorders, boxes, menu, tray and session end.
#include "harness.h"
#include "remove_tree.h"

#include <shellapi.h>
#include <shlobj.h>
#include <commctrl.h>
#include <tlhelp32.h>

#include <ctype.h>
#include <stdio.h>
#include <wchar.h>

// Builds a throwaway folder for a test, runs a copy of the host there under Wine's call tracing,
// and lets the test watch and steer it from outside. makeLayout comes first: it fills the Layout
// that the other calls read and prepares the environment and registry values that take effect when
// startHost creates the process. What the host did is read back from report files, the trace file
// and its windows, with waitUntil polling until a state is reached. Boxes and menus are answered
// with posted messages. removeLayout ends the processes before it deletes their folder.
static int layoutCount;

// Calls of the host that Wine traces: the flags of every message box, what the shell is asked to open,
// and what the notification area is told (Wine itself drops an icon whose window is gone, so only the
// calls show whether the host removed its own).
static const wchar_t RELAY_INCLUDE[] = L"user32.MessageBoxW;shell32.ShellExecuteW;shell32.Shell_NotifyIconW";
// "-all" silences the other debug channels and "+relay" turns on call tracing, which RELAY_INCLUDE
// then narrows to the three functions it names.
static const wchar_t HOST_WINEDEBUG[] = L"-all,+relay";

// The first call only measures, the second fills the string. The length is passed explicitly, so
// no terminator is counted into the result. Empty text returns early because the conversion treats
// a length of zero as an error.
std::string utf8(const std::wstring &text) {
    if (text.empty()) return std::string();
    int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), (int)text.size(), NULL, 0, NULL, NULL);
    std::string out(size, 0);
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), (int)text.size(), &out[0], size, NULL, NULL);
    return out;
}

// The reverse of utf8, with the same measure-then-fill steps; the three bytes E2 82 AC become the
// single unit 20AC.
std::wstring wide(const std::string &text) {
    if (text.empty()) return std::wstring();
    int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), (int)text.size(), NULL, 0);
    std::wstring out(size, 0);
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), (int)text.size(), &out[0], size);
    return out;
}

// Doubles each backslash so that a Windows path can stand inside a quoted string of a script: C:\a
// becomes C:\\a. Quotes and line breaks pass through unchanged.
std::string scriptText(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else out += c;
    }
    return out;
}

// Cuts the test program's own path just after its last backslash and appends the name.
// GetModuleFileNameW returns the buffer size when the path does not fit, so n >= E2E_PATH means a
// truncated path and gives an empty result.
std::wstring binFile(const wchar_t *file) {
    wchar_t path[E2E_PATH];
    DWORD n = GetModuleFileNameW(NULL, path, E2E_PATH);
    if (n == 0 || n >= (DWORD)E2E_PATH) return std::wstring();
    wchar_t *slash = wcsrchr(path, L'\\');
    if (slash) slash[1] = 0;
    return std::wstring(path) + file;
}

// Replaces whatever the file held. A short write counts as failure, and empty bytes still leave an
// empty file behind, which touch relies on.
static bool writeFile(const std::wstring &path, const std::string &bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, NULL, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    BOOL ok = WriteFile(file, bytes.data(), (DWORD)bytes.size(), &written, NULL);
    CloseHandle(file);
    return ok && written == bytes.size();
}

// The wide sharing flags let a log be read while another process still holds it open for writing.
// A file that cannot be opened gives the same empty string as an empty one; reportExists tells the
// two apart.
static std::string readFile(const std::wstring &path, LONGLONG from = 0) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return std::string();
    LARGE_INTEGER start;
    start.QuadPart = from;
    SetFilePointerEx(file, start, NULL, FILE_BEGIN);
    std::string text;
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, NULL) && got > 0) text.append(buffer, got);
    CloseHandle(file);
    return text;
}

// Splits at line feeds and drops one carriage return before each. "a\r\nb\nc" gives "a" and "b";
// "c" turns up in a later read, once its line feed is written. Blank lines stay in the list as
// empty strings.
static std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) break; // a line still being written
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
        start = end + 1;
    }
    return out;
}

std::string readText(const std::wstring &path) { return readFile(path); }

std::vector<std::string> textLines(const std::string &text) { return lines(text); }

// Copies a program beside this one (or one given by its full path) to TARGET.
static bool copyTo(const wchar_t *binName, const std::wstring &target) {
    std::wstring source = wcschr(binName, L'\\') ? std::wstring(binName) : binFile(binName);
    // FALSE allows an existing target to be replaced, so the same installer version can be placed
    // more than once.
    if (!CopyFileW(source.c_str(), target.c_str(), FALSE)) {
        printf("cannot copy %ls to %ls (error %lu)\n", source.c_str(), target.c_str(), GetLastError());
        return false;
    }
    return true;
}

// Wine takes this list from the registry, so it has to be there before the host starts. The size
// is in bytes and includes the terminator, as REG_SZ expects.
static void setRelay() {
    RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Wine\\Debug", L"RelayInclude", REG_SZ, RELAY_INCLUDE,
                    sizeof RELAY_INCLUDE);
}

// Stops at the first step that fails and leaves behind what was already made. From the naming step
// on, root is set, so removeLayout can clean up after a failed call too. A null runtime leaves the
// runtime folder empty.
bool makeLayout(Layout *layout, const std::string &script, const wchar_t *runtime) {
    // Zeroing also provides the terminators: _snwprintf writes none when the text fills its count,
    // and the counts below stop one short of the buffer.
    ZeroMemory(layout, sizeof *layout);
    wchar_t temp[E2E_PATH];
    if (!GetTempPathW(E2E_PATH, temp)) return false;
    // Named after this process and this moment: a process left over from an earlier run in the same
    // prefix must not find its folder again.
    layoutCount++;
    unsigned long long stamp = GetTickCount64();
    _snwprintf(layout->root, E2E_PATH - 1, L"%lszevik-e2e-%lu-%llu-%d", temp, GetCurrentProcessId(), stamp,
               layoutCount);
    _snwprintf(layout->exe, E2E_PATH - 1, L"%ls\\ZEVIK.exe", layout->root);
    _snwprintf(layout->script, E2E_PATH - 1, L"%ls\\app\\src\\host.mjs", layout->root);
    _snwprintf(layout->report, E2E_PATH - 1, L"%ls\\report", layout->root);
    if (!GetEnvironmentVariableW(L"E2E_TRACE_FILE", layout->trace, E2E_PATH)) layout->trace[0] = 0;
    WIN32_FILE_ATTRIBUTE_DATA traceData;
    if (layout->trace[0] && GetFileAttributesExW(layout->trace, GetFileExInfoStandard, &traceData)) {
        // Remembers how long the trace already is, so that tracedCalls reads only what is appended
        // after this point and not the calls of earlier tests. A high part of 1 and a low part of
        // 5 give 4294967301. Without a trace file the offset stays 0.
        layout->traceFrom = ((LONGLONG)traceData.nFileSizeHigh << 32) | traceData.nFileSizeLow;
    }
    // Only the name is made here. It reaches the started processes through E2E_TREE_NAME, and
    // treeAlive looks for an event that carries it.
    _snwprintf(layout->tree, 127, L"Local\\zevik-e2e-tree-%lu-%llu-%d", GetCurrentProcessId(), stamp, layoutCount);
    std::wstring root = layout->root;
    // Parents stand before their children, because CreateDirectoryW makes a single level at a
    // time.
    const std::wstring folders[] = {root, root + L"\\runtime", root + L"\\app", root + L"\\app\\src",
                                    layout->report};
    for (const std::wstring &folder : folders) {
        if (!CreateDirectoryW(folder.c_str(), NULL) && GetLastError() != ERROR_ALREADY_EXISTS) {
            printf("cannot make %ls\n", folder.c_str());
            return false;
        }
    }
    if (!copyTo(L"ZEVIK.exe", layout->exe)) return false;
    if (runtime && !copyTo(runtime, root + L"\\runtime\\node.exe")) return false;
    if (!writeFile(layout->script, script)) return false;
    // Set in this process, from where environmentWith copies them into the host's block. They hold
    // one layout at a time, so a host started later reports to the layout made last.
    SetEnvironmentVariableW(L"E2E_REPORT_DIR", layout->report);
    SetEnvironmentVariableW(L"E2E_TREE_NAME", layout->tree);
    setRelay();
    return true;
}

bool makeLayout(Layout *layout, const std::string &script, bool withRuntime) {
    return makeLayout(layout, script, withRuntime ? L"fakenode.exe" : nullptr);
}

// The folder comes from makeLayout, which has to succeed first; an existing script of that name is
// overwritten.
bool writeScript(const Layout *layout, const wchar_t *file, const std::string &text) {
    return writeFile(std::wstring(layout->root) + L"\\app\\src\\" + file, text);
}

// Ignores case, as Windows paths do. An empty prefix matches nothing; comparing zero characters
// would otherwise match every path.
static bool startsWith(const wchar_t *text, const std::wstring &prefix) {
    return !prefix.empty() && _wcsnicmp(text, prefix.c_str(), prefix.size()) == 0;
}

// A snapshot, so a listed process may have ended by the time it is used. The test program itself
// is left out, which keeps endProcesses from terminating it, and so is a process that cannot be
// opened or whose image path cannot be read.
std::vector<RunningProcess> runningProcesses() {
    std::vector<RunningProcess> out;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return out;
    PROCESSENTRY32W entry = {};
    // Process32FirstW fails unless the size is set beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == GetCurrentProcessId()) continue;
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
        if (!process) continue;
        wchar_t image[E2E_PATH];
        DWORD size = E2E_PATH;
        if (QueryFullProcessImageNameW(process, 0, image, &size))
            out.push_back({entry.th32ProcessID, entry.th32ParentProcessID, image});
        CloseHandle(process);
    }
    CloseHandle(snapshot);
    return out;
}

std::vector<RunningProcess> processesFrom(const std::wstring &folder) {
    std::vector<RunningProcess> out;
    // The closing backslash keeps a folder ending in "-1" from also matching its neighbour ending
    // in "-12".
    std::wstring prefix = folder + L"\\";
    for (const RunningProcess &process : runningProcesses())
        if (startsWith(process.image.c_str(), prefix)) out.push_back(process);
    return out;
}

// Works through one list taken at the start, so a process born meanwhile is not ended.
// TerminateProcess returns before the process is gone, and its image file stays locked until then,
// hence the wait of up to five seconds for each.
void endProcesses(const std::function<bool(const RunningProcess &)> &selected) {
    for (const RunningProcess &left : runningProcesses()) {
        if (!selected(left)) continue;
        HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, left.pid);
        if (!process) continue;
        TerminateProcess(process, 99);
        WaitForSingleObject(process, 5000);
        CloseHandle(process);
    }
}

// Ends every process whose image lies in the layout or in the updates folder (installers), the hosts
// first: their jobs then end the children's trees.
static void endLayoutProcesses(const Layout *layout) {
    std::wstring root = std::wstring(layout->root) + L"\\";
    std::wstring updates = updatesFolder() + L"\\";
    auto fromLayout = [&](const RunningProcess &process) {
        return startsWith(process.image.c_str(), root) || startsWith(process.image.c_str(), updates);
    };
    endProcesses([&](const RunningProcess &process) {
        size_t slash = process.image.rfind(L'\\');
        return fromLayout(process) && _wcsicmp(process.image.c_str() + slash + 1, L"ZEVIK.exe") == 0;
    });
    // This second pass takes a fresh list, so it deals only with what is still running after the
    // hosts have ended.
    endProcesses(fromLayout);
}

// The order matters: running images cannot be deleted, so the processes go first and the files
// last. Both waits give up after ten seconds and the clean-up then carries on.
void removeLayout(const Layout *layout) {
    // root is empty when makeLayout failed before naming it; there is then no folder to remove.
    if (!layout->root[0]) return;
    endLayoutProcesses(layout);
    waitUntil([&] { return !treeAlive(layout); }, 10000);
    // The next test of this prefix must find no icon left over in the notification area.
    waitUntil([] { return trayTips().empty(); }, 10000);
    // With no buffer the call returns the size needed, so any value of E2E_KEEP, even an empty
    // one, keeps the folder for inspection. The processes have been ended all the same.
    if (GetEnvironmentVariableW(L"E2E_KEEP", NULL, 0)) return;
    // Files can stay locked for a moment after their process ends, so deletion is tried up to 20
    // times, 100 ms apart, until the folder is gone.
    for (int attempt = 0; attempt < 20; attempt++) {
        removeTree(layout->root);
        if (GetFileAttributesW(layout->root) == INVALID_FILE_ATTRIBUTES) break;
        Sleep(100);
    }
}

// This process's environment with one variable changed, as a block for CreateProcessW.
static std::wstring environmentWith(const wchar_t *name, const wchar_t *value) {
    // The block is a row of zero-terminated NAME=value entries closed by one more zero: A=1, zero,
    // B=2, zero, zero. The old entry of the same name is skipped, ignoring case, and the new one
    // goes last. As the prefix includes the equals sign, a variable whose name merely starts the
    // same way is kept.
    std::wstring block;
    std::wstring prefix = std::wstring(name) + L"=";
    wchar_t *strings = GetEnvironmentStringsW();
    for (wchar_t *entry = strings; entry && *entry; entry += wcslen(entry) + 1) {
        if (_wcsnicmp(entry, prefix.c_str(), prefix.size()) == 0) continue;
        block += entry;
        block += L'\0';
    }
    if (strings) FreeEnvironmentStringsW(strings);
    block += prefix + value;
    block += L'\0';
    block += L'\0';
    return block;
}

// Splits the block that startHost uses into UTF-8 entries. Each step jumps past the next zero, and
// the empty entry at the end of the block stops the loop.
std::vector<std::string> hostEnvironment() {
    std::vector<std::string> out;
    std::wstring block = environmentWith(L"WINEDEBUG", HOST_WINEDEBUG);
    for (size_t at = 0; at < block.size() && block[at]; at = block.find(L'\0', at) + 1) {
        out.push_back(utf8(block.c_str() + at));
    }
    return out;
}

// Needs a layout from makeLayout. The caller owns the returned process handle and must close it;
// NULL means that no start succeeded. pid may be null.
HANDLE startHost(const Layout *layout, DWORD *pid) {
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    // The quotes keep a temporary path with spaces together as one argument. The text lives in a
    // string of its own because CreateProcessW may write into the command line it is given.
    std::wstring commandLine = std::wstring(L"\"") + layout->exe + L"\"";
    // Wine then traces the calls named in RELAY_INCLUDE to the Unix standard error, which run-traced
    // collects.
    std::wstring environment = environmentWith(L"WINEDEBUG", HOST_WINEDEBUG);
    PROCESS_INFORMATION process = {};
    // On a heavily loaded machine Wine now and then loses a new process before its first instruction and
    // reports ERROR_INTERNAL_ERROR; nothing of the host has run then, so starting it again tests the same.
    BOOL started = FALSE;
    for (int tries = 0; !started && tries < 3; tries++) {
        started = CreateProcessW(layout->exe, &commandLine[0], NULL, NULL, FALSE, CREATE_UNICODE_ENVIRONMENT,
                                 &environment[0], layout->root, &startup, &process);
        // Any other error is final and leaves the loop at once, so a missing program is not tried
        // three times.
        if (!started && GetLastError() != ERROR_INTERNAL_ERROR) break;
    }
    if (!started) {
        printf("cannot start %ls (error %lu)\n", layout->exe, GetLastError());
        return NULL;
    }
    CloseHandle(process.hThread);
    if (pid) *pid = process.dwProcessId;
    return process.hProcess;
}

// False for a null handle or when the time runs out, and *exitCode is then left untouched. The
// handle stays open for the caller.
bool waitExit(HANDLE process, DWORD ms, DWORD *exitCode) {
    if (!process || WaitForSingleObject(process, ms) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    if (exitCode) *exitCode = code;
    return true;
}

// A wait of zero milliseconds only asks for the state. The handle needs SYNCHRONIZE access, which
// openReported requests.
bool isRunning(HANDLE process) {
    return process && WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
}

// The condition is tested before the clock, so it runs at least once even with ms at 0, and once
// more after the last sleep. A slow condition can therefore overrun the limit.
bool waitUntil(const std::function<bool()> &condition, DWORD ms) {
    ULONGLONG end = GetTickCount64() + ms;
    for (;;) {
        if (condition()) return true;
        if (GetTickCount64() >= end) return false;
        Sleep(25);
    }
}

// ---- reports ------------------------------------------------------------------------------------------

static std::wstring reportPath(const Layout *layout, const std::string &file) {
    return std::wstring(layout->report) + L"\\" + wide(file);
}

std::string readReport(const Layout *layout, const std::string &file) {
    return readFile(reportPath(layout, file));
}

bool reportExists(const Layout *layout, const std::string &file) {
    return GetFileAttributesW(reportPath(layout, file).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Leaves an empty file that reportExists can see; a report already there under that name is
// emptied.
void touch(const Layout *layout, const std::string &file) {
    writeFile(reportPath(layout, file), std::string());
}

// Drops the first word of each line and compares what follows with the event name. For "exit", the
// line "17 exit 3" gives "3", "17 exit" gives an empty string and "17 exited" is passed over. One
// result per occurrence, in file order.
std::vector<std::string> events(const Layout *layout, const std::string &name, const std::string &event) {
    std::vector<std::string> out;
    for (const std::string &line : lines(readReport(layout, name + ".log"))) {
        size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        std::string rest = line.substr(space + 1);
        if (rest == event) out.push_back(std::string());
        else if (rest.compare(0, event.size() + 1, event + " ") == 0) out.push_back(rest.substr(event.size() + 1));
    }
    return out;
}

// The equals sign is part of the comparison, so the key "pid" does not match a line starting with
// "pid2=". A repeated key gives all its values in file order.
std::vector<std::string> infoValues(const Layout *layout, const std::string &name, const std::string &key) {
    std::vector<std::string> out;
    for (const std::string &line : lines(readReport(layout, name + ".info"))) {
        if (line.compare(0, key.size() + 1, key + "=") == 0) out.push_back(line.substr(key.size() + 1));
    }
    return out;
}

// The first value wins. A missing file, a missing key and an empty value all give an empty string.
std::string infoValue(const Layout *layout, const std::string &name, const std::string &key) {
    std::vector<std::string> values = infoValues(layout, name, key);
    return values.empty() ? std::string() : values[0];
}

// A named event exists only while some process holds a handle to it, so being able to open it
// shows that a holder is still alive. The handle opened here is closed at once, or this check
// would itself keep the name in existence.
bool treeAlive(const Layout *layout) {
    HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, layout->tree);
    if (!event) return false;
    CloseHandle(event);
    return true;
}

// NULL while no pid has been reported, or when the process can no longer be opened. The caller
// closes the handle.
HANDLE openReported(const Layout *layout, const std::string &name) {
    std::string pid = infoValue(layout, name, "pid");
    if (pid.empty()) return NULL;
    return OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, strtoul(pid.c_str(), NULL, 10));
}

// ---- browser and installers ---------------------------------------------------------------------------

bool registerBrowser() {
    // The shell puts the address in place of %1, and the quotes keep it one argument. The entry is
    // machine-wide and not tied to a layout.
    std::wstring command = L"\"" + binFile(L"browser_recorder.exe") + L"\" \"%1\"";
    LSTATUS status = RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Classes\\http\\shell\\open\\command", NULL,
                                     REG_SZ, command.c_str(), (DWORD)((command.size() + 1) * sizeof(wchar_t)));
    if (status != ERROR_SUCCESS) return false;
    // What the shell will use: the merged view, where a per-user entry would win.
    wchar_t seen[E2E_PATH] = L"";
    DWORD size = sizeof seen;
    RegGetValueW(HKEY_CLASSES_ROOT, L"http\\shell\\open\\command", NULL, RRF_RT_REG_SZ, NULL, seen, &size);
    return command == seen;
}

// Cuts off the first word of each line. A line without a space still adds an empty string, so the
// size of the list equals the number of logged lines.
std::vector<std::string> browserUrls(const Layout *layout) {
    std::vector<std::string> out;
    for (const std::string &line : lines(readReport(layout, "browser.log"))) {
        size_t space = line.find(' ');
        out.push_back(space == std::string::npos ? std::string() : line.substr(space + 1));
    }
    return out;
}

// Makes both levels on each call; for a folder that already exists CreateDirectoryW just fails,
// which is harmless here. The result is empty only when the local application data folder cannot
// be found. Layouts share this folder, so its content lasts until clearUpdates.
std::wstring updatesFolder() {
    wchar_t local[MAX_PATH];
    if (FAILED(SHGetFolderPathW(NULL, CSIDL_LOCAL_APPDATA, NULL, SHGFP_TYPE_CURRENT, local))) return std::wstring();
    std::wstring folder = std::wstring(local) + L"\\ZEVIK-local";
    CreateDirectoryW(folder.c_str(), NULL);
    folder += L"\\updates";
    CreateDirectoryW(folder.c_str(), NULL);
    return folder;
}

std::wstring placeInstaller(const std::string &version) {
    std::wstring path = updatesFolder() + L"\\ZEVIK-" + wide(version) + L".exe";
    if (!copyTo(L"installer_recorder.exe", path)) return std::wstring();
    return path;
}

// The check keeps an empty path away from removeTree. The last call makes the folder again, now
// empty.
void clearUpdates() {
    std::wstring folder = updatesFolder();
    if (folder.empty()) return;
    removeTree(folder);
    updatesFolder();
}

std::vector<std::string> installerLog(const Layout *layout) {
    return lines(readReport(layout, "installer.log"));
}

// Putting a space in front lets the first field match like the others and keeps "id" from matching
// inside "pid". In "a=1 b=22" the marker " b=" is found at 4 of the padded text, so the value
// starts at 4 + 3 - 1 = 6 of the line and gives "22".
std::string field(const std::string &line, const std::string &key) {
    std::string marker = " " + key + "=";
    size_t at = (" " + line).find(marker);
    if (at == std::string::npos) return std::string();
    size_t start = at + marker.size() - 1;
    size_t end = line.find(' ', start);
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// ---- message boxes --------------------------------------------------------------------------------------

// One argument of a traced call: a string argument ("14000b5a0 L\"open\"") gives its text, with Wine's
// escapes undone; anything else stays as it is written (a number in hexadecimal).
static std::string traceArgument(const std::string &token) {
    size_t quote = token.find("L\"");
    if (quote == std::string::npos) return token;
    std::wstring text;
    for (size_t i = quote + 2; i < token.size() && token[i] != '"'; i++) {
        if (token[i] != '\\' || i + 1 >= token.size()) {
            text += (wchar_t)(unsigned char)token[i];
            continue;
        }
        // After a backslash come n, r or t, or four hexadecimal digits for one UTF-16 unit, so
        // \20ac gives the euro sign. Any other character, such as a quote or a second backslash,
        // stands for itself. None of n, r and t is a hexadecimal digit, so the cases cannot be
        // confused.
        char c = token[++i];
        if (c == 'n') text += L'\n';
        else if (c == 'r') text += L'\r';
        else if (c == 't') text += L'\t';
        else if (isxdigit((unsigned char)c) && i + 3 < token.size()) {
            text += (wchar_t)strtoul(token.substr(i, 4).c_str(), NULL, 16);
            i += 3;
        } else {
            text += (wchar_t)(unsigned char)c;
        }
    }
    return utf8(text);
}

// Expects lines of the form "0024:Call user32.MessageBoxW(...) ret=..."; what stands before the
// marker becomes the thread. The end is searched from the right, since an argument's text may
// itself contain ") ret=". Without a trace file the list is empty, just as when no call was made.
std::vector<TracedCall> tracedCalls(const Layout *layout, const std::string &function) {
    std::vector<TracedCall> out;
    if (!layout->trace[0]) return out;
    std::string marker = ":Call " + function + "(";
    for (const std::string &line : lines(readFile(layout->trace, layout->traceFrom))) {
        size_t call = line.find(marker);
        size_t end = line.rfind(") ret=");
        if (call == std::string::npos || end == std::string::npos || end < call) continue;
        TracedCall traced;
        traced.thread = line.substr(0, call);
        std::string token;
        bool quoted = false;
        for (size_t i = call + marker.size(); i <= end; i++) {
            // The closing parenthesis is read as a comma, so the last argument is stored by the
            // same branch as the others.
            char c = i < end ? line[i] : ',';
            // An escaped pair is copied whole, so \" inside a string does not end the quoted part.
            // traceArgument undoes the escapes later.
            if (quoted && c == '\\' && i + 1 < end) {
                token += c;
                token += line[++i];
                continue;
            }
            if (c == '"') quoted = !quoted;
            // Commas inside quotes belong to the text: L"a,b" stays one argument.
            if (c == ',' && !quoted) {
                traced.args.push_back(traceArgument(token));
                token.clear();
            } else {
                token += c;
            }
        }
        out.push_back(traced);
    }
    return out;
}

// The flags of the last traced MessageBoxW call with this text.
static bool boxFlags(const Layout *layout, const std::wstring &text, UINT *flags) {
    bool found = false;
    for (const TracedCall &call : tracedCalls(layout, "user32.MessageBoxW")) {
        // MessageBoxW takes window, text, caption and flags, so the text is argument 1 and the
        // flags are argument 3, traced in hexadecimal. The loop does not stop at a match, which
        // lets the latest call win when the same text was shown twice.
        if (call.args.size() != 4 || call.args[1] != utf8(text)) continue;
        *flags = (UINT)strtoul(call.args[3].c_str(), NULL, 16);
        found = true;
    }
    return found;
}

// The visible top-level windows of one class that a process shows (boxes, menus).
struct WindowSearch {
    DWORD pid;
    const wchar_t *className;
    std::vector<HWND> found;
};

// Returns TRUE for matches as well, so that the enumeration goes on to the remaining windows.
static BOOL CALLBACK collectWindow(HWND hwnd, LPARAM param) {
    WindowSearch *search = (WindowSearch *)param;
    wchar_t className[64];
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    if (pid == search->pid && GetClassNameW(hwnd, className, 64) && wcscmp(className, search->className) == 0 &&
        IsWindowVisible(hwnd)) {
        search->found.push_back(hwnd);
    }
    return TRUE;
}

static std::vector<HWND> visibleWindows(DWORD pid, const wchar_t *className) {
    WindowSearch search = {pid, className, {}};
    EnumWindows(collectWindow, (LPARAM)&search);
    return search.found;
}

// Adds one bit per visible button to the set behind param. A button with an id other than the
// three named ones sets BUTTON_OTHER, so an unexpected button shows up in the set.
static BOOL CALLBACK collectButton(HWND child, LPARAM param) {
    wchar_t className[64];
    if (!GetClassNameW(child, className, 64) || _wcsicmp(className, L"Button") != 0 || !IsWindowVisible(child)) {
        return TRUE;
    }
    int *buttons = (int *)param;
    switch (GetDlgCtrlID(child)) {
    case IDOK: *buttons |= BUTTON_OK; break;
    case IDYES: *buttons |= BUTTON_YES; break;
    case IDNO: *buttons |= BUTTON_NO; break;
    default: *buttons |= BUTTON_OTHER; break;
    }
    return TRUE;
}

// "#32770" is the system's dialog class, so any visible dialog of the process is listed. The
// windows give the caption, text and buttons; flags and icon come from the trace, matched by the
// box's text. With a null layout the trace is not consulted.
std::vector<Box> findBoxes(const Layout *layout, DWORD pid) {
    std::vector<Box> boxes;
    for (HWND hwnd : visibleWindows(pid, L"#32770")) {
        Box box = {};
        box.hwnd = hwnd;
        box.owner = GetWindow(hwnd, GW_OWNER);
        wchar_t text[4096];
        if (GetWindowTextW(hwnd, text, 4096)) box.caption = text;
        if (GetDlgItemTextW(hwnd, 0xFFFF, text, 4096)) box.text = text;
        EnumChildWindows(hwnd, collectButton, (LPARAM)&box.buttons);
        // Stays when no traced call matches, which is different from ICON_NONE, a call traced
        // without an icon. Flags of 14 in hexadecimal, yes and no buttons with an error icon,
        // leave 10 after the mask and give ICON_ERROR.
        box.icon = ICON_UNKNOWN;
        if (layout && boxFlags(layout, box.text, &box.flags)) {
            switch (box.flags & MB_ICONMASK) {
            case 0: box.icon = ICON_NONE; break;
            case MB_ICONERROR: box.icon = ICON_ERROR; break;
            case MB_ICONQUESTION: box.icon = ICON_QUESTION; break;
            default: box.icon = ICON_OTHER; break;
            }
        }
        boxes.push_back(box);
    }
    return boxes;
}

// Looks at the first box found and fills *box only on success. Text and buttons alone decide that
// it is complete; the icon may still be ICON_UNKNOWN.
bool waitBox(const Layout *layout, DWORD pid, Box *box, DWORD ms) {
    bool shown = waitUntil(
        [&] {
            std::vector<Box> boxes = findBoxes(layout, pid);
            // A box is complete once its text is set and its buttons are in place.
            if (boxes.empty() || boxes[0].text.empty() || !boxes[0].buttons) return false;
            *box = boxes[0];
            return true;
        },
        ms);
    if (!shown) printf("waitBox: no complete message box of process %lu within %lu ms\n", pid, ms);
    return shown;
}

// Sends the command that a click on the button would send, such as IDOK. It is posted, so the test
// does not block inside the host's handling of it; a box that is hidden or destroyed counts as
// answered.
bool answerBox(const Box &box, int command) {
    if (!PostMessageW(box.hwnd, WM_COMMAND, command, 0)) return false;
    if (waitUntil([&] { return !IsWindow(box.hwnd) || !IsWindowVisible(box.hwnd); }, E2E_WAIT)) return true;
    printf("answerBox: the box was still open %lu ms after its answer\n", E2E_WAIT);
    return false;
}

// ---- host window, menu and tray ---------------------------------------------------------------------------

HWND hostWindow(DWORD pid) {
    // Several hosts can have a window of this class at once, so each search continues after the
    // last window found until one belongs to the process.
    HWND found = NULL;
    while ((found = FindWindowExW(NULL, found, L"ZEVIKDesktopHost", NULL)) != NULL) {
        DWORD owner = 0;
        GetWindowThreadProcessId(found, &owner);
        if (owner == pid) return found;
    }
    return NULL;
}

// Imitates the notification area's callback: the icon's id 1, the same one trayIconShown probes,
// and the mouse message in the last parameter.
bool postTray(HWND host, UINT mouseMessage) {
    return PostMessageW(host, WM_APP + 1, 1, mouseMessage) != 0;
}

static const DWORD MENU_SETTLE_MS = 400;

// index counts from 0: index 2 posts Down three times and then Enter. With a negative index the
// loop posts nothing and Escape closes the menu without a choice. ms limits the wait for the menu
// and, separately, the wait for it to close.
bool chooseMenuItem(DWORD pid, int index, DWORD ms) {
    HWND menu = NULL;
    if (!waitUntil(
            [&] {
                std::vector<HWND> menus = visibleWindows(pid, L"#32768");
                if (!menus.empty()) menu = menus[0];
                return menu != NULL;
            },
            ms)) {
        printf("chooseMenuItem: no popup menu of process %lu within %lu ms\n", pid, ms);
        return false;
    }
    // The menu appearing under the pointer brings its loop a motion, and under Wine a motion off the items
    // clears the selection that the keys make: the keys wait until that motion has come and gone.
    Sleep(MENU_SETTLE_MS);
    // The first press selects the first item; Escape dismisses the menu.
    for (int i = 0; i <= index; i++) PostMessageW(menu, WM_KEYDOWN, VK_DOWN, 0);
    PostMessageW(menu, WM_KEYDOWN, index < 0 ? VK_ESCAPE : VK_RETURN, 0);
    if (waitUntil([&] { return !IsWindowVisible(menu); }, ms)) return true;
    printf("chooseMenuItem: the menu of process %lu was still open %lu ms after the keys\n", pid, ms);
    return false;
}

bool trayIconShown(HWND host) {
    // Changing nothing of an icon succeeds only when the notification area holds it.
    NOTIFYICONDATAW probe = {};
    probe.cbSize = sizeof probe;
    probe.hWnd = host;
    probe.uID = 1;
    return Shell_NotifyIconW(NIM_MODIFY, &probe) != FALSE;
}

struct TipSearch {
    // process and remote serve collectTip during the enumeration. tips and centres grow together,
    // so the same index means the same icon in both.
    HANDLE process;
    char *remote;
    std::vector<std::wstring> tips;
    std::vector<POINT> centres;
};

// The notification area keeps one tooltip control per icon, and an icon that is shown has a tool
// rectangle. The tool's text is read through a buffer in the notification area's own process.
static BOOL CALLBACK collectTip(HWND hwnd, LPARAM param) {
    TipSearch *search = (TipSearch *)param;
    wchar_t className[64];
    if (!GetClassNameW(hwnd, className, 64) || wcscmp(className, TOOLTIPS_CLASSW) != 0) return TRUE;
    TTTOOLINFOW tool = {};
    tool.cbSize = sizeof tool;
    SIZE_T done = 0;
    // The control reads the structure in its own address space, where a pointer into this process
    // means nothing. It is therefore written to the remote buffer first, size included, and read
    // back after the message.
    if (!WriteProcessMemory(search->process, search->remote, &tool, sizeof tool, &done)) return TRUE;
    if (!SendMessageW(hwnd, TTM_ENUMTOOLSW, 0, (LPARAM)search->remote)) return TRUE;
    ReadProcessMemory(search->process, search->remote, &tool, sizeof tool, &done);
    if (tool.rect.right <= tool.rect.left) return TRUE; // the icon of this tooltip is gone
    wchar_t text[128] = {};
    // The remote page holds the structure at its start and the text from byte 1024; 128 units take
    // 256 bytes, well inside the 4096. Clearing the text first keeps the previous icon's text from
    // being read again.
    WriteProcessMemory(search->process, search->remote + 1024, text, sizeof text, &done);
    tool.lpszText = (LPWSTR)(search->remote + 1024);
    WriteProcessMemory(search->process, search->remote, &tool, sizeof tool, &done);
    SendMessageW(hwnd, TTM_GETTEXTW, 128, (LPARAM)search->remote);
    ReadProcessMemory(search->process, search->remote + 1024, text, sizeof text, &done);
    text[127] = 0;
    search->tips.push_back(text);
    search->centres.push_back({(tool.rect.left + tool.rect.right) / 2, (tool.rect.top + tool.rect.bottom) / 2});
    return TRUE;
}

// With no notification area, or when its process cannot be opened, both lists come back empty,
// just as when no icon is shown. The handle and the remote buffer are released before the return,
// so callers may use only the two lists.
static TipSearch searchTips() {
    TipSearch search = {};
    HWND trayWindow = FindWindowW(L"Shell_TrayWnd", NULL);
    DWORD pid = 0;
    if (!trayWindow || !GetWindowThreadProcessId(trayWindow, &pid)) return search;
    search.process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
    if (!search.process) return search;
    search.remote = (char *)VirtualAllocEx(search.process, NULL, 4096, MEM_COMMIT, PAGE_READWRITE);
    if (search.remote) {
        EnumWindows(collectTip, (LPARAM)&search);
        VirtualFreeEx(search.process, search.remote, 0, MEM_RELEASE);
    }
    CloseHandle(search.process);
    return search;
}

std::vector<std::wstring> trayTips() {
    return searchTips().tips;
}

std::vector<POINT> trayIconCentres() {
    return searchTips().centres;
}

// ---- session ------------------------------------------------------------------------------------------

static BOOL CALLBACK findOwnWindow(HWND hwnd, LPARAM param) {
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    if (pid != GetCurrentProcessId()) return TRUE;
    *(bool *)param = true;
    // One window of this process is enough, so FALSE ends the enumeration.
    return FALSE;
}

// True once wineboot has exited within 60 seconds, whatever its exit code. It acts on the whole
// session and not on one layout.
bool endSession() {
    // wineboot ends every process that has a window once it has answered; this one must have none.
    bool ownsWindow = false;
    EnumWindows(findOwnWindow, (LPARAM)&ownsWindow);
    if (ownsWindow) {
        printf("the test program owns a window: wineboot would end it\n");
        return false;
    }
    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    std::wstring exe = std::wstring(system) + L"\\wineboot.exe";
    std::wstring commandLine = L"wineboot.exe --end-session --shutdown";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(exe.c_str(), &commandLine[0], NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process)) {
        return false;
    }
    CloseHandle(process.hThread);
    bool ended = waitExit(process.hProcess, 60000);
    CloseHandle(process.hProcess);
    return ended;
}
