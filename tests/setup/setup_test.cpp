// The setup program end to end under Wine: real setup programs of two versions built from the repository,
// installed silently and through the wizard, the update cycle that the host starts, installing over a
// running host, a start of ZEVIK.exe in the middle of an update, a file held open, a setup program
// killed while it writes, and the uninstaller; with the real Node.js, the stand-in service and its
// journal, and the recording browser.
#include "harness.h"
#include "../remove_tree.h"

#include <gtest/gtest.h>
#include <winsock2.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

const wchar_t UNINSTALL_KEY[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\ZEVIK";
const wchar_t RUN_KEY[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const wchar_t HOST_LOCK[] = L"Local\\ZEVIK.Desktop";
const wchar_t CONFIRM_TEXT[] = L"ZEVIK kapatılınca yeni sipariş alınamaz. Kapatılsın mı?";
const DWORD SETUP_WAIT = 120000; // a silent installation, with room for a host that takes its time to stop
const DWORD PANEL_WAIT = 60000;  // from a start to the panel, through Wine and Node.js
const DWORD STEP_WAIT = 30000;
const int FOLDER_EDIT = 1019; // the folder page's text field

// ---- small tools ----------------------------------------------------------------------------------------

std::wstring localAppData() {
    wchar_t folder[MAX_PATH] = L"";
    SHGetFolderPathW(NULL, CSIDL_LOCAL_APPDATA, NULL, SHGFP_TYPE_CURRENT, folder);
    return folder;
}

std::wstring defaultFolder() { return localAppData() + L"\\Programs\\ZEVIK"; }

std::wstring setupProgram(const wchar_t *version) {
    return binFile((std::wstring(L"..\\setup\\ZEVIK-") + version + L".exe").c_str());
}

bool exists(const std::wstring &path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool writeAll(const std::wstring &path, const std::string &bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    BOOL ok = WriteFile(file, bytes.data(), (DWORD)bytes.size(), &written, NULL);
    CloseHandle(file);
    return ok && written == bytes.size();
}

LONGLONG fileSize(const std::wstring &path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return -1;
    return ((LONGLONG)data.nFileSizeHigh << 32) | data.nFileSizeLow;
}

// A value of the current user's registry; "" (or ~0u) when missing.
std::wstring regString(const wchar_t *key, const wchar_t *value) {
    wchar_t data[4096] = L"";
    DWORD size = sizeof data;
    if (RegGetValueW(HKEY_CURRENT_USER, key, value, RRF_RT_REG_SZ, NULL, data, &size) != ERROR_SUCCESS) return L"";
    return data;
}

DWORD regDword(const wchar_t *key, const wchar_t *value) {
    DWORD data = 0, size = sizeof data;
    if (RegGetValueW(HKEY_CURRENT_USER, key, value, RRF_RT_REG_DWORD, NULL, &data, &size) != ERROR_SUCCESS) return ~0u;
    return data;
}

bool keyExists(const wchar_t *key) {
    HKEY opened = NULL;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, key, 0, KEY_READ, &opened) != ERROR_SUCCESS) return false;
    RegCloseKey(opened);
    return true;
}

std::wstring shortcutPath() {
    wchar_t programs[MAX_PATH] = L"";
    SHGetFolderPathW(NULL, CSIDL_PROGRAMS, NULL, SHGFP_TYPE_CURRENT, programs);
    return std::wstring(programs) + L"\\ZEVIK.lnk";
}

struct Shortcut {
    std::wstring target, workingFolder, icon;
    bool read = false;
};

Shortcut readShortcut(const std::wstring &path) {
    Shortcut found;
    CoInitializeEx(NULL, COINIT_APARTMENTTHREADED);
    IShellLinkW *link = NULL;
    if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, NULL, CLSCTX_INPROC_SERVER, IID_IShellLinkW, (void **)&link))) {
        IPersistFile *file = NULL;
        if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, (void **)&file))) {
            if (SUCCEEDED(file->Load(path.c_str(), STGM_READ))) {
                wchar_t text[MAX_PATH] = L"";
                int index = 0;
                link->GetPath(text, MAX_PATH, NULL, 0);
                found.target = text;
                text[0] = 0;
                link->GetWorkingDirectory(text, MAX_PATH);
                found.workingFolder = text;
                text[0] = 0;
                link->GetIconLocation(text, MAX_PATH, &index);
                found.icon = text;
                found.read = true;
            }
            file->Release();
        }
        link->Release();
    }
    CoUninitialize();
    return found;
}

// ---- processes ------------------------------------------------------------------------------------------

// The one process of FOLDER that runs IMAGE (a name like L"ZEVIK.exe"); 0 when none or several.
DWORD onlyProcess(const std::wstring &folder, const wchar_t *image) {
    DWORD found = 0;
    int count = 0;
    for (const RunningProcess &process : processesFrom(folder)) {
        const wchar_t *name = wcsrchr(process.image.c_str(), L'\\');
        if (name && _wcsicmp(name + 1, image) == 0) {
            found = process.pid;
            count++;
        }
    }
    return count == 1 ? found : 0;
}

HANDLE openForWait(DWORD pid) {
    return pid ? OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid) : NULL;
}

bool lockExists() {
    HANDLE lock = OpenMutexW(SYNCHRONIZE, FALSE, HOST_LOCK);
    if (!lock) return false;
    CloseHandle(lock);
    return true;
}

// Starts a program with this process's environment (the report folder, the service's journal).
HANDLE start(const std::wstring &program, const std::wstring &arguments, DWORD *pid = nullptr) {
    std::wstring commandLine = L"\"" + program + L"\"" + (arguments.empty() ? L"" : L" " + arguments);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(program.c_str(), &commandLine[0], NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process)) {
        printf("cannot start %ls (error %lu)\n", program.c_str(), GetLastError());
        return NULL;
    }
    CloseHandle(process.hThread);
    if (pid) *pid = process.dwProcessId;
    return process.hProcess;
}

// Runs a program to its end; its exit code, or ~0u when it did not end in time.
DWORD run(const std::wstring &program, const std::wstring &arguments, DWORD ms = SETUP_WAIT) {
    HANDLE process = start(program, arguments);
    DWORD code = ~0u;
    if (process && !waitExit(process, ms, &code)) {
        printf("%ls %ls did not end within %lu ms\n", program.c_str(), arguments.c_str(), ms);
        TerminateProcess(process, 99);
        code = ~0u;
    }
    if (process) CloseHandle(process);
    return code;
}

// ---- the panel ------------------------------------------------------------------------------------------

// The body of a GET of PATH from the panel's own port on 127.0.0.1; "" when it could not be had.
std::string httpGet(int port, const char *path) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return std::string();
    std::string reply;
    SOCKET peer = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons((u_short)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (peer != INVALID_SOCKET && connect(peer, (sockaddr *)&address, sizeof address) == 0) {
        std::string request = std::string("GET ") + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        send(peer, request.data(), (int)request.size(), 0);
        char buffer[4096];
        int got;
        while ((got = recv(peer, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, got);
    }
    if (peer != INVALID_SOCKET) closesocket(peer);
    WSACleanup();
    size_t body = reply.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : reply.substr(body + 4);
}

struct Panel {
    int port = 0;
    std::string token;
};

Panel parsePanel(const std::string &url) {
    Panel panel;
    std::smatch parts;
    if (std::regex_match(url, parts, std::regex("http://127\\.0\\.0\\.1:([0-9]{1,5})/#setup=([A-Za-z0-9_-]{32,128})"))) {
        panel.port = atoi(parts[1].str().c_str());
        panel.token = parts[2].str();
    }
    return panel;
}

// ---- what changes in an install folder --------------------------------------------------------------------

// Notes the moment of the first change to an installation's own files (its work folder .setup aside)
// and the moment the service's journal first shows the shutdown command, each as GetTickCount64().
struct ChangeWatch {
    std::atomic<ULONGLONG> firstChange{0};
    std::atomic<ULONGLONG> shutdownSeen{0};
    std::atomic<bool> stop{false};
    std::wstring changed; // what changed first, for the message
    std::thread folderThread, journalThread;

    void begin(const std::wstring &folder, const std::wstring &journal) {
        folderThread = std::thread([this, folder] { watchFolder(folder); });
        journalThread = std::thread([this, journal] {
            while (!stop && !shutdownSeen) {
                for (const std::string &line : textLines(readText(journal)))
                    if (line == "input shutdown" && !shutdownSeen) shutdownSeen = GetTickCount64();
                Sleep(5);
            }
        });
    }
    ~ChangeWatch() { end(); } // also when a test stops early at a failed assertion
    void end() {
        stop = true;
        if (folderThread.joinable()) folderThread.join();
        if (journalThread.joinable()) journalThread.join();
    }
    void watchFolder(const std::wstring &folder) {
        HANDLE directory = CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, NULL);
        if (directory == INVALID_HANDLE_VALUE) return;
        OVERLAPPED overlapped = {};
        overlapped.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
        alignas(DWORD) static char buffer[65536];
        const DWORD filter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_SIZE |
                             FILE_NOTIFY_CHANGE_LAST_WRITE;
        while (!stop && !firstChange) {
            ResetEvent(overlapped.hEvent);
            if (!ReadDirectoryChangesW(directory, buffer, sizeof buffer, TRUE, filter, NULL, &overlapped, NULL)) break;
            while (!stop && WaitForSingleObject(overlapped.hEvent, 20) == WAIT_TIMEOUT) {
            }
            if (stop) {
                CancelIoEx(directory, &overlapped);
                break;
            }
            DWORD got = 0;
            if (!GetOverlappedResult(directory, &overlapped, &got, FALSE) || got == 0) continue;
            for (char *at = buffer;;) {
                FILE_NOTIFY_INFORMATION *note = (FILE_NOTIFY_INFORMATION *)at;
                std::wstring name(note->FileName, note->FileNameLength / sizeof(wchar_t));
                if (_wcsnicmp(name.c_str(), L".setup", 6) != 0 && !firstChange) {
                    changed = name;
                    firstChange = GetTickCount64();
                }
                if (!note->NextEntryOffset) break;
                at += note->NextEntryOffset;
            }
        }
        CloseHandle(overlapped.hEvent);
        CloseHandle(directory);
    }
};

// ---- the fixture -------------------------------------------------------------------------------------------

class Setup : public ::testing::Test {
protected:
    Layout layout = {}; // only its report folder: the browser's log and the service's journal go there
    std::wstring journalPath;
    std::vector<std::wstring> folders; // install folders that this test may have used
    std::wstring pretendKey;           // Wine's settings for one program that this test changed

    void SetUp() override {
        ASSERT_TRUE(makeLayout(&layout, std::string(), false));
        ASSERT_TRUE(registerBrowser());
        journalPath = std::wstring(layout.report) + L"\\service.log";
        SetEnvironmentVariableW(L"ZEVIK_SERVICE_LOG", journalPath.c_str());
        SetEnvironmentVariableW(L"ZEVIK_UPDATE_INSTALLER", NULL);
        folders.push_back(defaultFolder());
        clearInstallation();
        clearUpdates();
        ASSERT_TRUE(exists(setupProgram(L"1.0.0"))) << "the suite's build made no setup program";
        ASSERT_TRUE(exists(setupProgram(L"2.0.0")));
    }

    void TearDown() override {
        // Setup programs first (a wizard left open, an update, an uninstaller's copy in the temp folder):
        // one left running would hold the setup programs' lock for the next test in this prefix.
        endSetupPrograms();
        for (const std::wstring &folder : folders) stopEverythingIn(folder);
        endSetupPrograms(); // a host that closed just now may have started an update
        clearInstallation();
        clearUpdates();
        removeLayout(&layout);
        SetEnvironmentVariableW(L"ZEVIK_SERVICE_LOG", NULL);
        SetEnvironmentVariableW(L"ZEVIK_UPDATE_INSTALLER", NULL);
        if (!pretendKey.empty()) RegDeleteTreeW(HKEY_CURRENT_USER, pretendKey.c_str());
    }

    // Wine reports Windows VERSION ("win7", say) to every program whose file is named FILE.
    bool pretendWindows(const wchar_t *file, const wchar_t *version) {
        pretendKey = std::wstring(L"Software\\Wine\\AppDefaults\\") + file;
        return RegSetKeyValueW(HKEY_CURRENT_USER, pretendKey.c_str(), L"Version", REG_SZ, version,
                               (DWORD)((wcslen(version) + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
    }

    void endSetupPrograms() {
        std::wstring built = binFile(L"..\\setup\\"), updates = updatesFolder() + L"\\";
        endProcesses([&](const RunningProcess &process) {
            return process.image.find(L"\\~nsu") != std::wstring::npos ||
                   _wcsnicmp(process.image.c_str(), built.c_str(), built.size()) == 0 ||
                   _wcsnicmp(process.image.c_str(), updates.c_str(), updates.size()) == 0;
        });
    }

    // A host still running is asked to close; what still runs from the folder after that is ended.
    void stopEverythingIn(const std::wstring &folder) {
        HWND host = FindWindowW(L"ZEVIKDesktopHost", NULL);
        if (host) PostMessageW(host, WM_CLOSE, 0, 0);
        waitUntil([&] { return processesFrom(folder).empty(); }, 20000);
        std::wstring prefix = folder + L"\\";
        endProcesses([&](const RunningProcess &process) {
            return _wcsnicmp(process.image.c_str(), prefix.c_str(), prefix.size()) == 0;
        });
    }

    // What an installation leaves in this prefix, removed directly: every test starts from nothing.
    void clearInstallation() {
        for (const std::wstring &folder : folders) removeTree(folder);
        RegDeleteTreeW(HKEY_CURRENT_USER, UNINSTALL_KEY);
        RegDeleteKeyValueW(HKEY_CURRENT_USER, RUN_KEY, L"ZEVIK");
        DeleteFileW(shortcutPath().c_str());
    }

    std::vector<std::string> journal() { return textLines(readText(journalPath)); }

    int journalCount(const std::string &event) {
        int count = 0;
        for (const std::string &line : journal()) count += line == event;
        return count;
    }

    // Waits until the browser has been opened COUNT times; the last address opened.
    std::string waitPanel(size_t count) {
        if (!waitUntil([&] { return browserUrls(&layout).size() >= count; }, PANEL_WAIT)) return std::string();
        std::vector<std::string> urls = browserUrls(&layout);
        return urls.size() == count ? urls.back() : std::string();
    }

    // Installs VERSION silently into the default folder and waits for its panel (the COUNT-th opening).
    void installSilently(const wchar_t *version, size_t count = 1) {
        ASSERT_EQ(run(setupProgram(version), L"/S"), 0u) << "the silent installation failed";
        ASSERT_FALSE(waitPanel(count).empty()) << "the installed host opened no panel";
    }

    // The host has ended by itself, with 0, after its service heard the shutdown command once and
    // ended in order: nothing was killed. Releases HOST.
    void expectClosedGracefully(HANDLE host) {
        DWORD code = ~0u;
        EXPECT_TRUE(waitExit(host, 0, &code)) << "the host still runs";
        EXPECT_EQ(code, 0u) << "the host did not end by itself";
        CloseHandle(host);
        EXPECT_EQ(journalCount("input shutdown"), 1);
        EXPECT_EQ(journalCount("exit 0"), 1);
    }

    // Version 1 installed, started, and closed again as the host closes before it starts an update.
    void installAndClose() {
        installSilently(L"1.0.0");
        HANDLE host = openForWait(onlyProcess(defaultFolder(), L"ZEVIK.exe"));
        ASSERT_TRUE(host) << "the installed host does not run";
        PostMessageW(FindWindowW(L"ZEVIKDesktopHost", NULL), WM_CLOSE, 0, 0);
        bool ended = waitExit(host, 60000);
        CloseHandle(host);
        ASSERT_TRUE(ended) << "the installed host did not close";
    }

    // Version 2's setup program where the service puts a downloaded update; its path, "" on failure.
    std::wstring placeUpdate() {
        std::wstring update = updatesFolder() + L"\\ZEVIK-2.0.0.exe";
        return CopyFileW(setupProgram(L"2.0.0").c_str(), update.c_str(), FALSE) ? update : std::wstring();
    }

    std::string installedVersion(const std::wstring &folder) {
        std::smatch found;
        std::string manifest = readText(folder + L"\\app\\package.json");
        if (!std::regex_search(manifest, found, std::regex("\"version\": \"([^\"]*)\""))) return std::string();
        return found[1].str();
    }

    // The installation in FOLDER is VERSION, whole: every file there, nothing of a half-done run left.
    void expectWhole(const std::wstring &folder, const char *version) {
        for (const wchar_t *file : {L"ZEVIK.exe", L"ZEVIK.ico", L"uninstall.exe", L"runtime\\node.exe",
                                    L"app\\src\\host.mjs", L"app\\package.json"})
            EXPECT_GT(fileSize(folder + L"\\" + file), 0) << "missing or empty: " << utf8(file);
        EXPECT_EQ(fileSize(folder + L"\\runtime\\node.exe"),
                  fileSize(binFile(L"..\\realnode\\ZEVIK\\runtime\\node.exe")));
        EXPECT_EQ(installedVersion(folder), version);
        EXPECT_FALSE(exists(folder + L"\\.setup")) << "the work folder of a setup run is still there";
    }

    // The host's close through its icon's menu, as a user does it: right click, "ZEVIK'i kapat", Yes.
    void closeThroughMenu(DWORD hostPid) {
        HWND host = hostWindow(hostPid);
        ASSERT_TRUE(host != NULL) << "the host has no window";
        ASSERT_TRUE(postTray(host, WM_RBUTTONUP));
        ASSERT_TRUE(chooseMenuItem(hostPid, 1)) << "the icon's menu did not come";
        Box box = {};
        ASSERT_TRUE(waitBox(&layout, hostPid, &box)) << "no close confirmation";
        EXPECT_EQ(box.text, CONFIRM_TEXT);
        ASSERT_TRUE(answerBox(box, IDYES));
    }

};

// A message box of the setup program: a dialog of the process with a text and an OK button (the wizard,
// a dialog too, has no text item). Waits for it, reads its text and answers OK.
bool answerMessageBox(DWORD pid, std::wstring *text, DWORD ms) {
    Box box = {};
    bool shown = waitUntil(
        [&] {
            for (const Box &found : findBoxes(nullptr, pid)) {
                if (found.text.empty() || !(found.buttons & BUTTON_OK)) continue;
                box = found;
                return true;
            }
            return false;
        },
        ms);
    if (!shown) return false;
    *text = box.text;
    return answerBox(box, IDOK);
}

// ---- first installation -------------------------------------------------------------------------------------

TEST_F(Setup, SilentInstallLaysOutRegistersAndStartsTheHost) {
    installSilently(L"1.0.0");
    std::wstring folder = defaultFolder();
    expectWhole(folder, "1.0.0");

    struct Field {
        const wchar_t *name;
        std::wstring expected;
    };
    std::vector<Field> fields = {
        {L"DisplayName", L"ZEVIK"},
        {L"DisplayVersion", L"1.0.0"},
        {L"Publisher", L"ZEVIK"},
        {L"DisplayIcon", folder + L"\\ZEVIK.ico"},
        {L"InstallLocation", folder},
        {L"UninstallString", L"\"" + folder + L"\\uninstall.exe\""},
        {L"QuietUninstallString", L"\"" + folder + L"\\uninstall.exe\" /S"},
    };
    for (const Field &field : fields)
        EXPECT_EQ(regString(UNINSTALL_KEY, field.name), field.expected) << utf8(field.name);
    SYSTEMTIME today;
    GetLocalTime(&today);
    wchar_t date[16];
    _snwprintf(date, 16, L"%04u%02u%02u", today.wYear, today.wMonth, today.wDay);
    EXPECT_EQ(regString(UNINSTALL_KEY, L"InstallDate"), date);
    EXPECT_EQ(regDword(UNINSTALL_KEY, L"NoModify"), 1u);
    EXPECT_EQ(regDword(UNINSTALL_KEY, L"NoRepair"), 1u);
    DWORD size = regDword(UNINSTALL_KEY, L"EstimatedSize"); // in KB: about the runtime and the rest
    EXPECT_GE(size, (DWORD)(fileSize(folder + L"\\runtime\\node.exe") / 1024));
    EXPECT_LT(size, (DWORD)(fileSize(folder + L"\\runtime\\node.exe") / 1024 + 2048));

    EXPECT_EQ(regString(RUN_KEY, L"ZEVIK"), L"\"" + folder + L"\\ZEVIK.exe\"");
    Shortcut shortcut = readShortcut(shortcutPath());
    ASSERT_TRUE(shortcut.read) << "no Start-menu shortcut";
    EXPECT_EQ(shortcut.target, folder + L"\\ZEVIK.exe");
    EXPECT_EQ(shortcut.workingFolder, folder);
    EXPECT_EQ(shortcut.icon, folder + L"\\ZEVIK.ico");

    // The installed host runs its service from the folder and opened the panel that the service serves.
    Panel panel = parsePanel(browserUrls(&layout)[0]);
    ASSERT_NE(panel.port, 0) << browserUrls(&layout)[0];
    EXPECT_NE(onlyProcess(folder, L"ZEVIK.exe"), 0u);
    EXPECT_NE(onlyProcess(folder, L"node.exe"), 0u);
    EXPECT_NE(httpGet(panel.port, "/").find("Sürüm 1.0.0"), std::string::npos);
}

// The wizard's window and what it shows, read like the host's message boxes.
struct Control {
    HWND hwnd;
    std::wstring className, text;
    int id;
    bool checked;
};

BOOL CALLBACK collectControl(HWND hwnd, LPARAM param) {
    std::vector<Control> *controls = (std::vector<Control> *)param;
    if (!IsWindowVisible(hwnd)) return TRUE;
    wchar_t className[64] = L"", text[2048] = L"";
    GetClassNameW(hwnd, className, 64);
    SendMessageTimeoutW(hwnd, WM_GETTEXT, 2048, (LPARAM)text, SMTO_ABORTIFHUNG, 5000, NULL); // another process's
    text[2047] = 0;
    bool checked = _wcsicmp(className, L"Button") == 0 && SendMessageW(hwnd, BM_GETCHECK, 0, 0) == BST_CHECKED;
    controls->push_back({hwnd, className, text, GetDlgCtrlID(hwnd), checked});
    return TRUE;
}

struct Wizard {
    HWND window = NULL;
    std::vector<Control> controls;

    bool shows(const std::wstring &text) const {
        for (const Control &control : controls)
            if (control.text.find(text) != std::wstring::npos) return true;
        return false;
    }
    const Control *control(int id, const wchar_t *className) const {
        for (const Control &found : controls)
            if (found.id == id && _wcsicmp(found.className.c_str(), className) == 0) return &found;
        return nullptr;
    }
    const Control *withText(const std::wstring &text) const {
        for (const Control &found : controls)
            if (found.text == text) return &found;
        return nullptr;
    }
};

BOOL CALLBACK findWizard(HWND hwnd, LPARAM param) {
    std::pair<DWORD, HWND> *search = (std::pair<DWORD, HWND> *)param;
    DWORD pid = 0;
    wchar_t className[64] = L"";
    GetWindowThreadProcessId(hwnd, &pid);
    GetClassNameW(hwnd, className, 64);
    // The wizard is the process's dialog that holds the Next button (1) and a page inside.
    if (pid == search->first && IsWindowVisible(hwnd) && wcscmp(className, L"#32770") == 0 && GetDlgItem(hwnd, 1) &&
        FindWindowExW(hwnd, NULL, L"#32770", NULL)) {
        search->second = hwnd;
        return FALSE;
    }
    return TRUE;
}

// Waits until the setup program's wizard shows a page that holds TEXT (and the control NEEDED, when
// given, once it shows a text: the header changes before the page's own controls are filled).
bool waitPage(DWORD pid, const std::wstring &text, Wizard *wizard, DWORD ms = STEP_WAIT, int needed = 0) {
    return waitUntil(
        [&] {
            std::pair<DWORD, HWND> search(pid, NULL);
            EnumWindows(findWizard, (LPARAM)&search);
            if (!search.second) return false;
            wizard->window = search.second;
            wizard->controls.clear();
            EnumChildWindows(search.second, collectControl, (LPARAM)&wizard->controls);
            if (!wizard->shows(text)) return false;
            if (!needed) return true;
            for (const Control &control : wizard->controls)
                if (control.id == needed && !control.text.empty()) return true;
            return false;
        },
        ms);
}

// Types TEXT into a field of the wizard, another process's window.
void setText(HWND field, const std::wstring &text) {
    SendMessageTimeoutW(field, WM_SETTEXT, 0, (LPARAM)text.c_str(), SMTO_ABORTIFHUNG, 5000, NULL);
}

// Presses the wizard's Next, Install or Finish button, which all have the same identifier.
bool pressNext(const Wizard &wizard) {
    return PostMessageW(wizard.window, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), (LPARAM)GetDlgItem(wizard.window, IDOK));
}

TEST_F(Setup, WizardInstallsWhereTheUserChoosesAndRefusesAFolderThatIsNotZeviks) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    std::wstring foreign = std::wstring(temp) + L"zevik-wizard-foreign-" + std::to_wstring(GetCurrentProcessId());
    std::wstring chosen = std::wstring(temp) + L"zevik-wizard-" + std::to_wstring(GetCurrentProcessId()) +
                          L"\\ZEVIK Dükkân";
    folders.push_back(chosen);
    folders.push_back(foreign);
    ASSERT_TRUE(CreateDirectoryW(foreign.c_str(), NULL));
    ASSERT_TRUE(writeAll(foreign + L"\\notlar.txt", "a shop's own file\n"));

    DWORD pid = 0;
    HANDLE setup = start(setupProgram(L"1.0.0"), L"", &pid);
    ASSERT_TRUE(setup);
    Wizard page;
    ASSERT_TRUE(waitPage(pid, L"ZEVIK Kurulum sihirbazına hoş geldiniz", &page)) << "no welcome page";
    EXPECT_TRUE(page.shows(L"yalnızca sizin Windows hesabınız için kurar; yönetici izni gerekmez."));
    ASSERT_TRUE(pressNext(page));

    ASSERT_TRUE(waitPage(pid, L"Hedef dizini seçimi", &page, STEP_WAIT, FOLDER_EDIT)) << "no folder page";
    const Control *edit = page.control(FOLDER_EDIT, L"Edit");
    ASSERT_TRUE(edit != nullptr);
    EXPECT_EQ(edit->text, defaultFolder());

    // A folder with someone else's files in it is refused, and the page stays.
    setText(edit->hwnd, foreign);
    ASSERT_TRUE(pressNext(page));
    std::wstring text;
    ASSERT_TRUE(answerMessageBox(pid, &text, STEP_WAIT)) << "a foreign folder was accepted";
    EXPECT_EQ(text, L"Seçilen klasör boş değil ve bir ZEVIK kurulumu da değil. ZEVIK için boş ya da yeni bir "
                    L"klasör seçin.");
    ASSERT_TRUE(waitPage(pid, L"Hedef dizini seçimi", &page, STEP_WAIT, FOLDER_EDIT));
    EXPECT_TRUE(exists(foreign + L"\\notlar.txt"));
    EXPECT_FALSE(exists(foreign + L"\\ZEVIK.exe"));

    setText(page.control(FOLDER_EDIT, L"Edit")->hwnd, chosen);
    ASSERT_TRUE(pressNext(page));

    ASSERT_TRUE(waitPage(pid, L"ZEVIK'i Windows açılınca başlat", &page, SETUP_WAIT)) << "no finish page";
    const Control *startNow = page.withText(L"ZEVIK'i şimdi başlat");
    const Control *startWithWindows = page.withText(L"ZEVIK'i Windows açılınca başlat");
    ASSERT_TRUE(startNow && startWithWindows);
    EXPECT_TRUE(startNow->checked);
    EXPECT_TRUE(startWithWindows->checked);
    EXPECT_TRUE(browserUrls(&layout).empty()) << "ZEVIK started before the finish page was answered";
    ASSERT_TRUE(pressNext(page));
    DWORD code = ~0u;
    ASSERT_TRUE(waitExit(setup, STEP_WAIT, &code));
    CloseHandle(setup);
    EXPECT_EQ(code, 0u);

    ASSERT_FALSE(waitPanel(1).empty()) << "\"start ZEVIK now\" started nothing";
    expectWhole(chosen, "1.0.0");
    EXPECT_EQ(regString(UNINSTALL_KEY, L"InstallLocation"), chosen);
    EXPECT_EQ(regString(RUN_KEY, L"ZEVIK"), L"\"" + chosen + L"\\ZEVIK.exe\"");
    EXPECT_EQ(readShortcut(shortcutPath()).target, chosen + L"\\ZEVIK.exe");
    EXPECT_NE(onlyProcess(chosen, L"node.exe"), 0u);
}

// ---- updates --------------------------------------------------------------------------------------------------

// Windows 8 is older than the runtime allows: the setup program says so, through the wizard and silently,
// and writes nothing. Windows 8.1 is enough.
TEST_F(Setup, WindowsOlderThanTheRuntimeNeedsIsToldAndNothingIsWritten) {
    ASSERT_TRUE(pretendWindows(L"ZEVIK-1.0.0.exe", L"win8"));
    DWORD pid = 0;
    HANDLE setup = start(setupProgram(L"1.0.0"), L"", &pid);
    ASSERT_TRUE(setup);
    std::wstring text;
    EXPECT_TRUE(answerMessageBox(pid, &text, STEP_WAIT)) << "the wizard did not say that Windows is too old";
    EXPECT_EQ(text, L"ZEVIK bu Windows sürümünde çalışamaz: Windows 8.1 ya da daha yeni bir sürüm gerekir. "
                    L"Hiçbir şey kurulmadı.");
    DWORD code = ~0u;
    EXPECT_TRUE(waitExit(setup, STEP_WAIT, &code));
    CloseHandle(setup);
    EXPECT_EQ(code, 2u);
    EXPECT_EQ(run(setupProgram(L"1.0.0"), L"/S"), 2u) << "the silent run did not fail";
    EXPECT_FALSE(exists(defaultFolder()));
    EXPECT_FALSE(keyExists(UNINSTALL_KEY));
    EXPECT_FALSE(exists(shortcutPath()));
    EXPECT_EQ(regString(RUN_KEY, L"ZEVIK"), L"");

    ASSERT_TRUE(pretendWindows(L"ZEVIK-1.0.0.exe", L"win81"));
    installSilently(L"1.0.0");
    expectWhole(defaultFolder(), "1.0.0");
}

TEST_F(Setup, UpdateCycleReplacesTheVersionOnlyAfterTheServiceShutDown) {
    std::wstring folder = defaultFolder();
    std::wstring update = placeUpdate();
    ASSERT_FALSE(update.empty());
    SetEnvironmentVariableW(L"ZEVIK_UPDATE_INSTALLER", update.c_str()); // version 1's service announces it
    installSilently(L"1.0.0");
    Panel first = parsePanel(browserUrls(&layout)[0]);
    ASSERT_TRUE(waitUntil([&] { return journalCount("announced installer") == 1; }));
    DWORD oldHost = onlyProcess(folder, L"ZEVIK.exe"), oldService = onlyProcess(folder, L"node.exe");
    ASSERT_TRUE(oldHost && oldService);
    HANDLE oldHostProcess = openForWait(oldHost), oldServiceProcess = openForWait(oldService);

    ChangeWatch watch;
    watch.begin(folder, journalPath);
    ULONGLONG closed = GetTickCount64();
    closeThroughMenu(oldHost);
    DWORD hostCode = ~0u;
    EXPECT_TRUE(waitExit(oldHostProcess, 60000, &hostCode)) << "version 1's host did not end";
    EXPECT_EQ(hostCode, 0u);
    ULONGLONG hostEnded = GetTickCount64();

    std::string url = waitPanel(2);
    ULONGLONG panelOpened = GetTickCount64();
    watch.end();
    ASSERT_FALSE(url.empty()) << "version 2 opened no panel";
    Panel second = parsePanel(url);
    ASSERT_NE(second.port, 0) << url;
    EXPECT_NE(second.token, first.token);
    EXPECT_NE(httpGet(second.port, "/").find("Sürüm 2.0.0"), std::string::npos);

    expectWhole(folder, "2.0.0");
    EXPECT_EQ(regString(UNINSTALL_KEY, L"DisplayVersion"), L"2.0.0");
    EXPECT_EQ(regString(RUN_KEY, L"ZEVIK"), L"\"" + folder + L"\\ZEVIK.exe\""); // the user's choice kept
    EXPECT_TRUE(waitExit(oldServiceProcess, 0)) << "version 1's service still runs";
    DWORD newHost = onlyProcess(folder, L"ZEVIK.exe");
    EXPECT_NE(newHost, 0u);
    EXPECT_NE(newHost, oldHost);

    // Version 1's service heard its shutdown command and ended in order before anything of it changed.
    std::vector<std::string> expected = {"version 1.0.0", "announced installer", "input shutdown", "exit 0",
                                         "version 2.0.0"};
    std::vector<std::string> seen;
    for (const std::string &line : journal())
        if (std::find(expected.begin(), expected.end(), line) != expected.end()) seen.push_back(line);
    EXPECT_EQ(seen, expected);
    ASSERT_NE(watch.shutdownSeen.load(), 0u);
    ASSERT_NE(watch.firstChange.load(), 0u) << "no change of the installation was seen";
    EXPECT_LT(watch.shutdownSeen.load(), watch.firstChange.load()) << "changed first: " << utf8(watch.changed);
    printf("close to host's end %llu ms, host's end to version 2's panel %llu ms\n", hostEnded - closed,
           panelOpened - hostEnded);
    CloseHandle(oldHostProcess);
    CloseHandle(oldServiceProcess);
}

TEST_F(Setup, InstallOverARunningHostClosesItGracefullyFirst) {
    std::wstring folder = defaultFolder();
    installSilently(L"1.0.0");
    HANDLE oldHost = openForWait(onlyProcess(folder, L"ZEVIK.exe"));
    ASSERT_TRUE(oldHost);
    ChangeWatch watch;
    watch.begin(folder, journalPath);
    EXPECT_EQ(run(setupProgram(L"2.0.0"), L"/S"), 0u);
    watch.end();
    expectClosedGracefully(oldHost);
    ASSERT_NE(watch.shutdownSeen.load(), 0u);
    ASSERT_NE(watch.firstChange.load(), 0u);
    EXPECT_LT(watch.shutdownSeen.load(), watch.firstChange.load()) << "changed first: " << utf8(watch.changed);
    ASSERT_FALSE(waitPanel(2).empty()) << "the new version did not start";
    expectWhole(folder, "2.0.0");
}

// While the update replaces the files, a start of ZEVIK.exe finds the host's lock taken and no window to
// hand over to: it ends at once and runs nothing, neither the old version nor a half-written one.
TEST_F(Setup, StartOfZevikDuringTheUpdateRunsNothing) {
    std::wstring folder = defaultFolder();
    ASSERT_NO_FATAL_FAILURE(installAndClose());

    std::wstring update = placeUpdate();
    ASSERT_FALSE(update.empty());
    HANDLE setup = start(update, L""); // as the host starts it once it has ended
    ASSERT_TRUE(setup);
    std::wstring writing = folder + L"\\.setup\\new\\runtime\\node.exe";
    LONGLONG whole = fileSize(folder + L"\\runtime\\node.exe");
    int starts = 0;
    ULONGLONG giveUp = GetTickCount64() + SETUP_WAIT;
    // A start only while the runtime is still being written: the update has its longest stretch ahead.
    while (isRunning(setup) && starts < 20 && GetTickCount64() < giveUp) {
        LONGLONG written = fileSize(writing);
        if (written < 0 || written >= whole) {
            if (starts > 0 && written >= whole) break;
            Sleep(5);
            continue;
        }
        ASSERT_TRUE(lockExists()) << "the update writes files without holding the host's lock";
        DWORD pid = 0;
        HANDLE started = start(folder + L"\\ZEVIK.exe", L"", &pid);
        ASSERT_TRUE(started);
        DWORD code = ~0u;
        EXPECT_TRUE(waitExit(started, 10000, &code)) << "a start during the update kept running";
        EXPECT_EQ(code, 0u);
        CloseHandle(started);
        for (const RunningProcess &process : processesFrom(folder))
            EXPECT_NE(process.parent, pid) << "a start during the update ran " << utf8(process.image);
        starts++;
    }
    EXPECT_GT(starts, 0) << "the update wrote its runtime too fast to start ZEVIK meanwhile";
    DWORD code = ~0u;
    ASSERT_TRUE(waitExit(setup, SETUP_WAIT, &code));
    CloseHandle(setup);
    EXPECT_EQ(code, 0u);
    ASSERT_FALSE(waitPanel(2).empty()) << "version 2 did not start after the update";
    EXPECT_EQ(journalCount("version 1.0.0"), 1) << "the old version ran again during the update";
    EXPECT_EQ(journalCount("version 2.0.0"), 1);
    expectWhole(folder, "2.0.0");
}

// ---- failures -------------------------------------------------------------------------------------------------

TEST_F(Setup, FileHeldOpenGivesTheMessageAfterTheBoundAndKeepsTheOldVersion) {
    std::wstring folder = defaultFolder();
    ASSERT_NO_FATAL_FAILURE(installAndClose());
    // Another program reads a file of the installation and lets no one write or remove it meanwhile.
    HANDLE held = CreateFileW((folder + L"\\app\\src\\host.mjs").c_str(), GENERIC_READ, FILE_SHARE_READ, NULL,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);

    std::wstring update = placeUpdate();
    ASSERT_FALSE(update.empty());
    ULONGLONG started = GetTickCount64();
    DWORD pid = 0;
    HANDLE setup = start(update, L"", &pid);
    ASSERT_TRUE(setup);
    std::wstring text;
    ASSERT_TRUE(answerMessageBox(pid, &text, 120000)) << "no message about the failed update";
    ULONGLONG told = GetTickCount64();
    EXPECT_EQ(text, L"ZEVIK güncellenemedi. ZEVIK'in dosyaları bir dakika içinde serbest kalmadı; ZEVIK hâlâ "
                    L"kapanıyor ya da başka bir program bu dosyaları kullanıyor. Hiçbir şey değiştirilmedi.\r\n\r\n"
                    L"Yüklü sürüm yeniden açıldı; sipariş almaya devam edebilirsiniz.");
    EXPECT_GE(told - started, 55000u) << "the update gave up before its bound";
    DWORD code = ~0u;
    ASSERT_TRUE(waitExit(setup, STEP_WAIT, &code));
    CloseHandle(setup);
    EXPECT_NE(code, 0u);
    CloseHandle(held);

    // Nothing changed, and the old version was started again so that the shop keeps taking orders.
    expectWhole(folder, "1.0.0");
    EXPECT_EQ(regString(UNINSTALL_KEY, L"DisplayVersion"), L"1.0.0");
    ASSERT_FALSE(waitPanel(2).empty()) << "the old version was not started again";
    EXPECT_EQ(journalCount("version 1.0.0"), 2);
}

TEST_F(Setup, SetupKilledWhileWritingLeavesTheOldVersionAndTheNextRunCompletes) {
    std::wstring folder = defaultFolder();
    ASSERT_NO_FATAL_FAILURE(installAndClose());

    std::wstring update = placeUpdate();
    ASSERT_FALSE(update.empty());
    HANDLE setup = start(update, L"");
    ASSERT_TRUE(setup);
    std::wstring writing = folder + L"\\.setup\\new\\runtime\\node.exe";
    ASSERT_TRUE(waitUntil([&] { return fileSize(writing) > 0 || !isRunning(setup); }, STEP_WAIT));
    ASSERT_TRUE(TerminateProcess(setup, 1)) << "the setup program ended before it could be killed";
    WaitForSingleObject(setup, 10000);
    CloseHandle(setup);
    EXPECT_TRUE(exists(folder + L"\\.setup")) << "the kill came after the writing";

    // The old version is whole and starts as a first instance: the lock went with the killed process.
    EXPECT_EQ(installedVersion(folder), "1.0.0");
    EXPECT_EQ(regString(UNINSTALL_KEY, L"DisplayVersion"), L"1.0.0");
    HANDLE again = start(folder + L"\\ZEVIK.exe", L"");
    ASSERT_TRUE(again);
    ASSERT_FALSE(waitPanel(2).empty()) << "the old version did not start after the killed update";
    EXPECT_EQ(journalCount("version 1.0.0"), 2);
    PostMessageW(FindWindowW(L"ZEVIKDesktopHost", NULL), WM_CLOSE, 0, 0);
    ASSERT_TRUE(waitExit(again, 60000));
    CloseHandle(again);

    // The next run clears what the killed one left and completes.
    EXPECT_EQ(run(update, L""), 0u);
    ASSERT_FALSE(waitPanel(3).empty()) << "version 2 did not start";
    expectWhole(folder, "2.0.0");
    EXPECT_EQ(regString(UNINSTALL_KEY, L"DisplayVersion"), L"2.0.0");
}

// A run killed in the middle of its swap left items of the old version aside in the work folder and
// half of the new one in place. The next run first puts the old version back whole, before it writes
// anything: if it then fails too, the old version is complete and starts.
TEST_F(Setup, SwapCutShortIsPutBackBeforeTheNextRunDoesAnythingElse) {
    std::wstring folder = defaultFolder();
    ASSERT_NO_FATAL_FAILURE(installAndClose());
    // The state of a swap killed between its renames: app set aside and its new copy not yet in place,
    // runtime set aside and a (short) new one already in its place.
    std::wstring work = folder + L"\\.setup";
    ASSERT_TRUE(CreateDirectoryW(work.c_str(), NULL) && CreateDirectoryW((work + L"\\old").c_str(), NULL));
    ASSERT_TRUE(MoveFileW((folder + L"\\app").c_str(), (work + L"\\old\\app").c_str()));
    ASSERT_TRUE(MoveFileW((folder + L"\\runtime").c_str(), (work + L"\\old\\runtime").c_str()));
    ASSERT_TRUE(CreateDirectoryW((folder + L"\\runtime").c_str(), NULL));
    ASSERT_TRUE(writeAll(folder + L"\\runtime\\node.exe", "half of a new runtime"));

    std::wstring update = placeUpdate();
    ASSERT_FALSE(update.empty());
    DWORD pid = 0;
    HANDLE setup = start(update, L"", &pid);
    ASSERT_TRUE(setup);
    LONGLONG whole = fileSize(work + L"\\old\\runtime\\node.exe");
    ASSERT_TRUE(waitUntil([&] { return installedVersion(folder) == "1.0.0" &&
                                       fileSize(folder + L"\\runtime\\node.exe") == whole; }, STEP_WAIT))
        << "the old version was not put back";
    // Then a program grabs a file of it, so that this run cannot replace the old version either.
    HANDLE held = CreateFileW((folder + L"\\app\\src\\host.mjs").c_str(), GENERIC_READ, FILE_SHARE_READ, NULL,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    std::wstring text;
    ASSERT_TRUE(answerMessageBox(pid, &text, 120000)) << "no message about the failed update";
    EXPECT_EQ(text.compare(0, 23, L"ZEVIK güncellenemedi. Z"), 0) << utf8(text);
    ASSERT_TRUE(waitExit(setup, STEP_WAIT));
    CloseHandle(setup);
    CloseHandle(held);
    expectWhole(folder, "1.0.0");
    ASSERT_FALSE(waitPanel(2).empty()) << "the put-back old version did not start";
}

// ---- removal --------------------------------------------------------------------------------------------------

TEST_F(Setup, UninstallClosesTheHostRemovesTheProgramAndKeepsTheShopsData) {
    std::wstring folder = defaultFolder();
    installSilently(L"1.0.0");
    std::wstring data = localAppData() + L"\\ZEVIK-local";
    std::wstring orders = data + L"\\orders.db";
    ASSERT_TRUE(writeAll(orders, "the shop's orders\n"));
    std::wstring downloaded = updatesFolder() + L"\\ZEVIK-3.0.0.exe";
    ASSERT_TRUE(writeAll(downloaded, "a downloaded update\n"));
    HANDLE host = openForWait(onlyProcess(folder, L"ZEVIK.exe"));
    ASSERT_TRUE(host);

    // As Apps & features runs it: the quiet command line of the entry.
    std::wstring quiet = regString(UNINSTALL_KEY, L"QuietUninstallString");
    ASSERT_EQ(quiet, L"\"" + folder + L"\\uninstall.exe\" /S");
    EXPECT_EQ(run(folder + L"\\uninstall.exe", L"/S"), 0u);
    // The uninstaller goes on from a copy of itself in the temp folder.
    EXPECT_TRUE(waitUntil([&] { return !exists(folder); }, SETUP_WAIT)) << "the install folder is still there";
    expectClosedGracefully(host);
    EXPECT_TRUE(waitUntil([&] { return !keyExists(UNINSTALL_KEY); }, STEP_WAIT)) << "the Apps & features entry stays";
    EXPECT_EQ(regString(RUN_KEY, L"ZEVIK"), L"");
    EXPECT_FALSE(exists(shortcutPath()));
    EXPECT_EQ(readText(orders), "the shop's orders\n");
    EXPECT_EQ(readText(downloaded), "a downloaded update\n");
    DeleteFileW(orders.c_str());
}

} // namespace
