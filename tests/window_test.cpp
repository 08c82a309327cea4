// The window procedure on a real hidden window in this program, fed by the real reader thread, with a real
// child in a real job, a real pipe as the child's input, a recording default browser, and every message
// box and menu read and answered by a second thread.
#include "host.h"
#include "watchdog.h"

#include <gtest/gtest.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const char TOKEN[] = "abcdefghijklmnopqrstuvwxyz012345";
const std::wstring URL = L"http://127.0.0.1:8080/#setup=abcdefghijklmnopqrstuvwxyz012345";
const std::wstring OTHER_URL = L"http://127.0.0.1:9090/#setup=abcdefghijklmnopqrstuvwxyz012345";
const wchar_t STARTING_TIP[] = L"ZEVIK açılıyor";
const wchar_t RUNNING_TIP[] = L"ZEVIK çalışıyor — Paneli açmak için çift tıklayın";
const std::wstring START_BOX =
    L"owner none, error icon, ok: ZEVIK açılamadı. Programı tekrar açın; sorun sürerse teknik destek isteyin.";
const std::wstring STOP_BOX = L"owner none, error icon, ok: ZEVIK zamanında kapanamadı. Uygulama kapatılacak; "
                              L"yeniden açınca teknik durum raporunu kontrol edin.";
const std::wstring EXIT_BOX =
    L"owner none, error icon, ok: ZEVIK beklenmedik şekilde kapandı. Yeniden açın; sorun sürerse teknik destek "
    L"isteyin.";
const std::wstring CONFIRM_BOX =
    L"owner host, question icon, yes no: ZEVIK kapatılınca yeni sipariş alınamaz. Kapatılsın mı?";
const wchar_t BROWSER_KEY[] = L"Software\\Classes\\http\\shell\\open\\command";

int load(const int &flag) { return __atomic_load_n(&flag, __ATOMIC_SEQ_CST); }

// Every ShellExecuteW call made in this program, recorded before the real call: "nothing is opened" then
// means that the shell was not asked at all, whatever it would have made of the request. Main thread only.
std::vector<std::wstring> shellCalls;

HINSTANCE WINAPI recordShellExecuteW(HWND owner, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters,
                                     LPCWSTR directory, INT show) {
    bool usual = !owner && verb && wcscmp(verb, L"open") == 0 && !parameters && !directory && show == SW_SHOWNORMAL;
    shellCalls.push_back((usual ? L"open " : L"open (other arguments) ") + std::wstring(file ? file : L"<null>"));
    static decltype(&ShellExecuteW) real =
        (decltype(&ShellExecuteW))(void *)GetProcAddress(GetModuleHandleW(L"shell32.dll"), "ShellExecuteW");
    return real(owner, verb, file, parameters, directory, show);
}

std::wstring ownFolder() {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(NULL, path, MAX_PATH);
    std::wstring own(path);
    return own.substr(0, own.rfind(L'\\'));
}

std::string utf8(const std::wstring &text) {
    char bytes[4096];
    int length = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, bytes, sizeof(bytes), NULL, NULL);
    return std::string(bytes, length > 0 ? (size_t)length - 1 : 0);
}

std::wstring dialogText(HWND box, int item) {
    wchar_t text[1024] = {};
    GetDlgItemTextW(box, item, text, 1024);
    return text;
}

// One line per box: owner, icon, buttons, text; the caption is checked as it is read.
std::wstring describeBox(HWND box) {
    wchar_t caption[64] = {};
    GetWindowTextW(box, caption, 64);
    HWND owner = GetWindow(box, GW_OWNER);
    HICON icon = (HICON)SendDlgItemMessageW(box, 0x0440, STM_GETICON, 0, 0);
    std::wstring line = owner == NULL ? L"owner none" : owner == window ? L"owner host" : L"owner other";
    line += icon == LoadIconW(NULL, IDI_ERROR)      ? L", error icon"
            : icon == LoadIconW(NULL, IDI_QUESTION) ? L", question icon"
                                                    : L", other icon";
    line += L",";
    for (int button : {IDOK, IDYES, IDNO, IDCANCEL})
        if (GetDlgItem(box, button))
            line += button == IDOK ? L" ok" : button == IDYES ? L" yes" : button == IDNO ? L" no" : L" cancel";
    line += L": " + dialogText(box, 0xFFFF);
    if (wcscmp(caption, L"ZEVIK") != 0) line += L" [caption " + std::wstring(caption) + L"]";
    return line;
}

struct TopLevelSearch {
    const wchar_t *className;
    std::vector<HWND> found;
};

BOOL CALLBACK collectTopLevel(HWND candidate, LPARAM param) {
    TopLevelSearch *search = (TopLevelSearch *)param;
    DWORD pid = 0;
    GetWindowThreadProcessId(candidate, &pid);
    wchar_t name[32] = {};
    GetClassNameW(candidate, name, 32);
    if (pid == GetCurrentProcessId() && IsWindowVisible(candidate) && wcscmp(name, search->className) == 0)
        search->found.push_back(candidate);
    return TRUE;
}

std::vector<HWND> visibleWindows(const wchar_t *className) {
    TopLevelSearch search = {className, {}};
    EnumWindows(collectTopLevel, (LPARAM)&search);
    return search.found;
}

// The user on the other side of the boxes and the menu: runs beside the main thread, which sits in the
// boxes' modal loops meanwhile.
class Answerer {
public:
    // Called for every new box on the answerer's thread; returns the button to press, or 0 to leave the box
    // open.
    std::function<int(HWND box, const std::wstring &description)> onBox = [](HWND, const std::wstring &d) {
        return d.find(L" yes no:") != std::wstring::npos ? IDYES : IDOK;
    };
    int menuItem = 0; // the item chosen in the next menu, from 1; 0 dismisses it

    void start() { worker = std::thread([this] { run(); }); }
    void stop() {
        running = false;
        joinWithin(worker, 30000, "the thread answering boxes and menus");
    }
    std::vector<std::wstring> boxes() {
        std::lock_guard<std::mutex> hold(lock);
        return seenBoxes;
    }

private:
    void run() {
        std::vector<HWND> handled;
        while (running) {
            for (HWND menu : visibleWindows(L"#32768")) {
                if (std::find(handled.begin(), handled.end(), menu) != handled.end()) continue;
                handled.push_back(menu);
                for (int i = 0; i < menuItem; i++) PostMessageW(menu, WM_KEYDOWN, VK_DOWN, 0);
                PostMessageW(menu, WM_KEYDOWN, menuItem ? VK_RETURN : VK_ESCAPE, 0);
            }
            for (HWND box : visibleWindows(L"#32770")) {
                if (std::find(handled.begin(), handled.end(), box) != handled.end()) continue;
                handled.push_back(box);
                std::wstring description = describeBox(box);
                {
                    std::lock_guard<std::mutex> hold(lock);
                    seenBoxes.push_back(description);
                }
                int button = onBox(box, description);
                if (button) PostMessageW(box, WM_COMMAND, button, 0);
            }
            Sleep(20);
        }
    }
    std::thread worker;
    std::atomic<bool> running{true};
    std::mutex lock;
    std::vector<std::wstring> seenBoxes;
};

bool waitFor(const std::function<bool()> &done, DWORD limitMs = 20000) {
    for (DWORD waited = 0; waited < limitMs; waited += 10) {
        if (done()) return true;
        Sleep(10);
    }
    return done();
}

class HostWindow : public ::testing::Test {
protected:
    HANDLE inputRead = NULL; // the child's side of `input`: what the host wrote arrives here
    HANDLE feed = NULL;      // the child's standard output as the reader sees it
    HANDLE gate = NULL;      // the child's standard input: the child ends when it closes
    std::string written;     // everything read from inputRead so far
    bool quitSeen = false;
    Answerer answerer;
    std::wstring browserLog;
    std::wstring savedBrowser;
    bool hadBrowser = false;
    std::wstring updates; // the per-user updates folder

    void SetUp() override {
        registerBrowser();
        WNDCLASSW hostClass = {};
        hostClass.lpfnWndProc = windowProc;
        hostClass.hInstance = GetModuleHandleW(NULL);
        hostClass.lpszClassName = WINDOW_CLASS;
        ASSERT_TRUE(RegisterClassW(&hostClass));
        window = CreateWindowExW(0, WINDOW_CLASS, WINDOW_TITLE, 0, 0, 0, 0, 0, NULL, NULL,
                                 GetModuleHandleW(NULL), NULL);
        ASSERT_TRUE(window);
        ASSERT_TRUE(CreatePipe(&inputRead, &input, NULL, 0));
        startChild();
        HANDLE outRead = NULL;
        ASSERT_TRUE(CreatePipe(&outRead, &feed, NULL, 0));
        addTray();
        reader = CreateThread(NULL, 0, readOutput, outRead, 0, NULL);
        ASSERT_TRUE(reader);
        taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
        ASSERT_NE(taskbarCreated, 0u);
        SetTimer(window, TIMER_START, TIMER_START_MS, NULL);
        answerer.start();
    }

    void TearDown() override {
        answerer.stop();
        deleteTray(); // the notification area outlives this program and keeps icons it was not told of
        if (job) TerminateJobObject(job, 0); // lets the reader end once its stream has ended too
        if (feed) CloseHandle(feed);
        if (reader) WaitForSingleObject(reader, 10000);
        restoreBrowser();
        for (const std::wstring &file : madeFiles) DeleteFileW(file.c_str());
        for (const std::wstring &folder : madeFolders) RemoveDirectoryW(folder.c_str()); // only when empty
    }

    // The recording browser becomes the http handler for this test; the earlier one comes back after it.
    void registerBrowser() {
        wchar_t folder[MAX_PATH];
        GetTempPathW(MAX_PATH, folder);
        browserLog = std::wstring(folder) + L"zevik-browser-" + std::to_wstring(GetCurrentProcessId()) + L".log";
        DeleteFileW(browserLog.c_str());
        madeFiles.push_back(browserLog);
        SetEnvironmentVariableW(L"ZEVIK_TEST_BROWSER_LOG", browserLog.c_str());
        wchar_t previous[1024];
        DWORD size = sizeof(previous);
        hadBrowser = RegGetValueW(HKEY_LOCAL_MACHINE, BROWSER_KEY, NULL, RRF_RT_REG_SZ, NULL, previous, &size) ==
                     ERROR_SUCCESS;
        if (hadBrowser) savedBrowser = previous;
        std::wstring command = L"\"" + ownFolder() + L"\\window_browser.exe\" \"%1\"";
        ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, BROWSER_KEY, NULL, REG_SZ, command.c_str(),
                                  (DWORD)((command.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }

    void restoreBrowser() {
        if (hadBrowser)
            RegSetKeyValueW(HKEY_LOCAL_MACHINE, BROWSER_KEY, NULL, REG_SZ, savedBrowser.c_str(),
                            (DWORD)((savedBrowser.size() + 1) * sizeof(wchar_t)));
        else
            RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, BROWSER_KEY, NULL);
    }

    // The child runs in a kill-on-close job, as start-up leaves it, and ends when `gate` closes. The test
    // goes on once the child has started: Wine can leave a process behind, unended, when its job is
    // terminated while the process is still starting up.
    void startChild() {
        SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), NULL, TRUE};
        HANDLE gateRead = NULL;
        ASSERT_TRUE(CreatePipe(&gateRead, &gate, &inheritable, 0));
        SetHandleInformation(gate, HANDLE_FLAG_INHERIT, 0);
        HANDLE startedRead = NULL, startedWrite = NULL;
        ASSERT_TRUE(CreatePipe(&startedRead, &startedWrite, &inheritable, 0));
        SetHandleInformation(startedRead, HANDLE_FLAG_INHERIT, 0);
        job = CreateJobObjectW(NULL, NULL);
        ASSERT_TRUE(job);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        ASSERT_TRUE(SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits)));
        std::wstring program = ownFolder() + L"\\window_child.exe";
        std::wstring commandLine = L"\"" + program + L"\"";
        STARTUPINFOW startup = {};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = gateRead;
        startup.hStdOutput = startedWrite;
        PROCESS_INFORMATION process = {};
        BOOL created = CreateProcessW(program.c_str(), &commandLine[0], NULL, NULL, TRUE,
                                      CREATE_NO_WINDOW | CREATE_SUSPENDED, NULL, NULL, &startup, &process);
        CloseHandle(gateRead);
        CloseHandle(startedWrite);
        if (!created) CloseHandle(startedRead);
        ASSERT_TRUE(created);
        child = process.hProcess;
        if (!AssignProcessToJobObject(job, process.hProcess)) {
            TerminateProcess(process.hProcess, 1);
            CloseHandle(process.hThread);
            CloseHandle(startedRead);
            FAIL() << "the child could not join the job";
        }
        ResumeThread(process.hThread);
        CloseHandle(process.hThread);
        char mark = 0;
        DWORD got = 0;
        BOOL read = ReadFile(startedRead, &mark, 1, &got, NULL); // fails if the child ends before writing
        CloseHandle(startedRead);
        ASSERT_TRUE(read && got == 1) << "the child did not start";
    }

    void announce(const std::string &line) {
        DWORD done = 0;
        ASSERT_TRUE(WriteFile(feed, line.data(), (DWORD)line.size(), &done, NULL));
    }
    void announceAddress(int port = 8080) {
        announce("Local development address: http://127.0.0.1:" + std::to_string(port) + "/#setup=" + TOKEN +
                 "\n");
    }
    void announceInstaller(const std::wstring &path) { announce("Desktop update installer: " + utf8(path) + "\n"); }

    // The child exits with `code` and its output ends: the reader then reports the exit.
    void endChild(unsigned code) {
        std::string text = std::to_string(code);
        DWORD done = 0;
        WriteFile(gate, text.data(), (DWORD)text.size(), &done, NULL);
        CloseHandle(gate);
        gate = NULL;
        CloseHandle(feed);
        feed = NULL;
    }

    DWORD childExitCode() {
        DWORD code = STILL_ACTIVE;
        GetExitCodeProcess(child, &code);
        return code;
    }

    // Dispatches this thread's messages, as the host's loop does, until `done` holds or the quit message
    // comes. `beforeDispatch` sees each message first.
    bool pumpUntil(const std::function<bool()> &done,
                   const std::function<void(const MSG &)> &beforeDispatch = nullptr) {
        for (int round = 0; round < 2000; round++) {
            MSG message;
            while (!quitSeen && PeekMessageW(&message, NULL, 0, 0, PM_REMOVE)) {
                if (message.message == WM_QUIT) {
                    quitSeen = true;
                    break;
                }
                if (beforeDispatch) beforeDispatch(message);
                TranslateMessage(&message);
                DispatchMessageW(&message);
            }
            if (done() || quitSeen) return done();
            MsgWaitForMultipleObjects(0, NULL, FALSE, 10, QS_ALLINPUT);
        }
        return done();
    }
    // Handles what is already queued for this thread.
    void drain() {
        MSG message;
        while (!quitSeen && PeekMessageW(&message, NULL, 0, 0, PM_REMOVE)) {
            if (message.message == WM_QUIT) quitSeen = true;
            else DispatchMessageW(&message);
        }
    }
    void deliver(UINT msg, WPARAM wParam = 0, LPARAM lParam = 0) {
        PostMessageW(window, msg, wParam, lParam);
        drain();
    }

    // Reads what the host wrote to the child's input, without waiting; true once the host closed it.
    bool inputClosed() {
        for (;;) {
            DWORD available = 0;
            if (!PeekNamedPipe(inputRead, NULL, 0, NULL, &available, NULL)) return true;
            if (available == 0) return false;
            std::string chunk(available, '\0');
            DWORD got = 0;
            if (!ReadFile(inputRead, &chunk[0], available, &got, NULL)) return true;
            written.append(chunk, 0, got);
        }
    }

    // Every address the browser was opened with, once every opening has finished.
    std::vector<std::wstring> browserOpenings() {
        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        PROCESSENTRY32W entry = {};
        entry.dwSize = sizeof(entry);
        for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
            if (entry.th32ParentProcessID != GetCurrentProcessId() || _wcsicmp(entry.szExeFile, L"window_browser.exe"))
                continue;
            HANDLE browser = OpenProcess(SYNCHRONIZE, FALSE, entry.th32ProcessID);
            if (browser) {
                WaitForSingleObject(browser, 20000);
                CloseHandle(browser);
            }
        }
        CloseHandle(snapshot);
        std::vector<std::wstring> lines;
        HANDLE file = CreateFileW(browserLog.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
        if (file == INVALID_HANDLE_VALUE) return lines;
        char text[8192];
        DWORD got = 0;
        ReadFile(file, text, sizeof(text) - 1, &got, NULL);
        CloseHandle(file);
        std::string all(text, got);
        for (size_t at = 0, end; (end = all.find('\n', at)) != std::string::npos; at = end + 1) {
            wchar_t wide[4096];
            int units = MultiByteToWideChar(CP_UTF8, 0, all.data() + at, (int)(end - at), wide, 4095);
            lines.push_back(std::wstring(wide, units > 0 ? (size_t)units : 0));
        }
        return lines;
    }

    // An installer in the per-user updates folder that the acceptance test admits.
    std::wstring makeInstaller(const wchar_t *middle) {
        wchar_t local[MAX_PATH];
        GetEnvironmentVariableW(L"LOCALAPPDATA", local, MAX_PATH);
        std::wstring folder = std::wstring(local) + L"\\ZEVIK-local";
        for (const std::wstring &made : {folder, folder + L"\\updates"})
            if (CreateDirectoryW(made.c_str(), NULL)) madeFolders.insert(madeFolders.begin(), made);
        std::wstring path = folder + L"\\updates\\ZEVIK-" + middle + L".exe";
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        madeFiles.push_back(path);
        return path;
    }

    // Waits until every announcement written so far has been handled, by announcing an installer last and
    // pumping until it is recorded. updateFile is cleared for that; tests that look at it do not use this.
    void settleAnnouncements() {
        std::wstring marker = makeInstaller(L"0");
        updateFile[0] = 0;
        announceInstaller(marker);
        ASSERT_TRUE(pumpUntil([&] { return updateFile == marker; })) << "the reader's notices did not arrive";
    }

    bool trayIconPresent() { return Shell_NotifyIconW(NIM_MODIFY, &tray) != 0; }
    // What a notification area made anew knows of the icon: nothing. The host's record stays as it is.
    void forgetIcon() {
        NOTIFYICONDATAW copy = tray;
        Shell_NotifyIconW(NIM_DELETE, &copy);
    }

    std::vector<std::wstring> madeFiles;
    std::vector<std::wstring> madeFolders; // innermost first
};

TEST_F(HostWindow, FirstAddressIsKeptAndOpensThePanel) {
    announceAddress(8080);
    announceAddress(9090);
    settleAnnouncements();
    EXPECT_EQ(ready, 1);
    EXPECT_EQ(address, URL);
    EXPECT_TRUE(std::all_of(address + URL.size(), address + ADDRESS_UNITS, [](wchar_t c) { return c == 0; }));
    EXPECT_STREQ(tray.szTip, RUNNING_TIP);
    EXPECT_FALSE(KillTimer(window, TIMER_START)) << "the start-up deadline is still armed";
    EXPECT_EQ(browserOpenings(), std::vector<std::wstring>{URL});
    EXPECT_TRUE(answerer.boxes().empty());
}

// Every way of asking for the panel: nothing before the address has come, the panel each time after.
struct OpenRequest {
    const char *name;
    UINT msg;
    LPARAM lParam;
    int menuItem;
};

const OpenRequest OPEN_REQUESTS[] = {
    {"SecondStart", MSG_OPEN, 0, 0},
    {"DoubleClick", MSG_TRAY, WM_LBUTTONDBLCLK, 0},
    {"MenuOpenItem", MSG_TRAY, WM_RBUTTONUP, 1},
};

void PrintTo(const OpenRequest &request, std::ostream *out) { *out << request.name; }

class PanelRequest : public HostWindow, public ::testing::WithParamInterface<OpenRequest> {};

TEST_P(PanelRequest, OpensOnlyOnceTheAddressIsKnown) {
    const OpenRequest &request = GetParam();
    answerer.menuItem = request.menuItem;
    deliver(request.msg, 1, request.lParam);
    EXPECT_EQ(shellCalls, std::vector<std::wstring>{}) << "the shell was asked to open before the address came";
    EXPECT_TRUE(browserOpenings().empty());
    announceAddress();
    settleAnnouncements();
    deliver(request.msg, 1, request.lParam);
    deliver(request.msg, 1, request.lParam);
    EXPECT_EQ(shellCalls, std::vector<std::wstring>(3, L"open " + URL));
    EXPECT_EQ(browserOpenings(), (std::vector<std::wstring>{URL, URL, URL}));
    EXPECT_EQ(quitting, 0);
    EXPECT_TRUE(answerer.boxes().empty());
}

INSTANTIATE_TEST_SUITE_P(Requests, PanelRequest, ::testing::ValuesIn(OPEN_REQUESTS),
                         [](const ::testing::TestParamInfo<OpenRequest> &info) { return info.param.name; });

// Two close requests of any kind: one shutdown command, the end of the input, one stop deadline.
enum CloseKind { BY_CLOSE_MESSAGE, BY_MENU, BY_SESSION_QUERY };

struct ClosePair {
    const char *name;
    CloseKind first, second;
};

const ClosePair CLOSE_PAIRS[] = {
    {"CloseTwice", BY_CLOSE_MESSAGE, BY_CLOSE_MESSAGE},
    {"CloseThenMenu", BY_CLOSE_MESSAGE, BY_MENU},
    {"MenuThenSessionQuery", BY_MENU, BY_SESSION_QUERY},
    {"SessionQueryThenClose", BY_SESSION_QUERY, BY_CLOSE_MESSAGE},
};

void PrintTo(const ClosePair &pair, std::ostream *out) { *out << pair.name; }

class CloseRequests : public HostWindow, public ::testing::WithParamInterface<ClosePair> {
protected:
    void request(CloseKind kind) {
        if (kind == BY_CLOSE_MESSAGE) {
            EXPECT_EQ(SendMessageW(window, WM_CLOSE, 0, 0), 0);
        } else if (kind == BY_SESSION_QUERY) {
            EXPECT_EQ(SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), 1);
        } else {
            answerer.menuItem = 2;
            deliver(MSG_TRAY, 1, WM_RBUTTONUP);
        }
    }
};

TEST_P(CloseRequests, StopOnce) {
    request(GetParam().first);
    EXPECT_EQ(quitting, 1);
    EXPECT_EQ(input, (HANDLE)NULL);
    EXPECT_TRUE(inputClosed());
    EXPECT_EQ(written, "shutdown\n");
    EXPECT_TRUE(KillTimer(window, TIMER_STOP)) << "no stop deadline armed";
    request(GetParam().second);
    EXPECT_FALSE(KillTimer(window, TIMER_STOP)) << "the stop deadline was armed again";
    EXPECT_TRUE(inputClosed());
    EXPECT_EQ(written, "shutdown\n");
    EXPECT_TRUE(IsWindow(window));
    EXPECT_EQ(childExitCode(), (DWORD)STILL_ACTIVE);
    size_t menus = (GetParam().first == BY_MENU) + (GetParam().second == BY_MENU);
    EXPECT_EQ(answerer.boxes(), std::vector<std::wstring>(menus, CONFIRM_BOX));
}

INSTANTIATE_TEST_SUITE_P(Pairs, CloseRequests, ::testing::ValuesIn(CLOSE_PAIRS),
                         [](const ::testing::TestParamInfo<ClosePair> &info) { return info.param.name; });

TEST_F(HostWindow, MenuCloseAnsweredNoChangesNothing) {
    answerer.menuItem = 2;
    answerer.onBox = [](HWND, const std::wstring &) { return IDNO; };
    deliver(MSG_TRAY, 1, WM_RBUTTONUP);
    EXPECT_EQ(answerer.boxes(), std::vector<std::wstring>{CONFIRM_BOX});
    EXPECT_EQ(quitting, 0);
    EXPECT_FALSE(inputClosed());
    EXPECT_EQ(written, "");
}

TEST_F(HostWindow, SessionEndTerminatesTheJobAndEnds) {
    EXPECT_EQ(SendMessageW(window, WM_QUERYENDSESSION, 0, 0), 1);
    EXPECT_EQ(SendMessageW(window, WM_ENDSESSION, 0, 0), 0); // cancelled: the stop under way goes on
    drain();
    EXPECT_TRUE(IsWindow(window));
    EXPECT_EQ(childExitCode(), (DWORD)STILL_ACTIVE);
    EXPECT_EQ(SendMessageW(window, WM_ENDSESSION, 1, ENDSESSION_LOGOFF), 0);
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(WaitForSingleObject(child, 20000), WAIT_OBJECT_0);
    EXPECT_EQ(childExitCode(), 0u);
    EXPECT_FALSE(trayIconPresent());
    drain();
    EXPECT_TRUE(quitSeen);
    EXPECT_TRUE(answerer.boxes().empty());
}

TEST_F(HostWindow, StartDeadlineReportsBeforeItStops) {
    std::string writtenWhileOpen = "?";
    answerer.onBox = [&](HWND, const std::wstring &) {
        writtenWhileOpen = inputClosed() ? "<closed>" : written;
        return IDOK;
    };
    deliver(WM_TIMER, TIMER_START);
    EXPECT_EQ(answerer.boxes(), std::vector<std::wstring>{START_BOX});
    EXPECT_EQ(writtenWhileOpen, "");
    EXPECT_FALSE(KillTimer(window, TIMER_START)) << "the start-up deadline was not killed";
    EXPECT_TRUE(inputClosed());
    EXPECT_EQ(written, "shutdown\n");
    EXPECT_TRUE(KillTimer(window, TIMER_STOP)) << "no stop deadline armed";
}

TEST_F(HostWindow, StartDeadlineAfterAStopOnlyReports) {
    SendMessageW(window, WM_CLOSE, 0, 0);
    KillTimer(window, TIMER_STOP);
    deliver(WM_TIMER, TIMER_START);
    EXPECT_EQ(answerer.boxes(), std::vector<std::wstring>{START_BOX});
    EXPECT_FALSE(KillTimer(window, TIMER_STOP)) << "a second stop was requested";
    EXPECT_TRUE(inputClosed());
    EXPECT_EQ(written, "shutdown\n");
}

TEST_F(HostWindow, AddressArrivingWhileTheStartDeadlineBoxIsOpenStillOpensThePanel) {
    answerer.onBox = [&](HWND, const std::wstring &) {
        announceAddress();
        waitFor([] { return load(ready) == 1; });
        return IDOK;
    };
    deliver(WM_TIMER, TIMER_START);
    EXPECT_EQ(answerer.boxes(), std::vector<std::wstring>{START_BOX});
    EXPECT_EQ(ready, 1);
    EXPECT_EQ(address, URL);
    EXPECT_EQ(browserOpenings(), std::vector<std::wstring>{URL});
    EXPECT_EQ(quitting, 1) << "the stop is requested once the box is dismissed";
    EXPECT_TRUE(inputClosed());
    EXPECT_EQ(written, "shutdown\n");
}

TEST_F(HostWindow, StopDeadlineReportsThenTerminatesTheJob) {
    SendMessageW(window, WM_CLOSE, 0, 0);
    DWORD codeWhileOpen = 0;
    answerer.onBox = [&](HWND, const std::wstring &) {
        codeWhileOpen = childExitCode();
        return IDOK;
    };
    deliver(WM_TIMER, TIMER_STOP);
    EXPECT_EQ(answerer.boxes(), std::vector<std::wstring>{STOP_BOX});
    EXPECT_EQ(codeWhileOpen, (DWORD)STILL_ACTIVE) << "the job was terminated before the box was dismissed";
    EXPECT_FALSE(KillTimer(window, TIMER_STOP)) << "the stop deadline was not killed";
    ASSERT_EQ(WaitForSingleObject(child, 20000), WAIT_OBJECT_0);
    EXPECT_EQ(childExitCode(), 1u);
    // The end that follows comes after a stop: no further box.
    CloseHandle(feed);
    feed = NULL;
    pumpUntil([] { return false; });
    EXPECT_TRUE(quitSeen);
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(answerer.boxes(), std::vector<std::wstring>{STOP_BOX});
}

TEST_F(HostWindow, ChildExitWhileTheStopDeadlineBoxIsOpenEndsTheHost) {
    SendMessageW(window, WM_CLOSE, 0, 0);
    answerer.onBox = [&](HWND, const std::wstring &) {
        endChild(5);
        waitFor([] { return !IsWindow(window); });
        return IDOK;
    };
    deliver(WM_TIMER, TIMER_STOP);
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(answerer.boxes(), std::vector<std::wstring>{STOP_BOX});
    EXPECT_EQ(childExitCode(), 5u) << "the late termination reached the child";
    drain();
    EXPECT_TRUE(quitSeen);
    EXPECT_FALSE(trayIconPresent());
}

// Once the child's end has been handled there is nothing left to stop: a close request of every kind
// while the unexpected-end box stays open, past the stop deadline, writes nothing to the child's input
// and arms no deadline, so no other box comes; the window still goes once the box is answered.
TEST_F(HostWindow, CloseRequestsWhileTheUnexpectedEndBoxIsOpenChangeNothing) {
    std::atomic<HWND> exitBox{NULL};
    answerer.menuItem = 2; // "ZEVIK'i kapat", then Yes
    answerer.onBox = [&](HWND box, const std::wstring &description) {
        if (description != EXIT_BOX) return description.find(L" yes no:") != std::wstring::npos ? IDYES : IDOK;
        exitBox = box;
        return 0;
    };
    DWORD_PTR closeAnswer = 1, queryAnswer = 0;
    bool boxSeen = false, menuAnswered = false;
    std::thread user([&] {
        boxSeen = waitFor([&] { return exitBox.load() != NULL; });
        if (!boxSeen) return;
        SendMessageTimeoutW(window, WM_CLOSE, 0, 0, SMTO_NORMAL, 10000, &closeAnswer);
        SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 10000, &queryAnswer);
        PostMessageW(window, MSG_TRAY, 1, WM_RBUTTONUP);
        menuAnswered = waitFor([&] { return answerer.boxes().size() == 2; });
        Sleep(TIMER_STOP_MS + 3000); // a stop deadline armed by any of them would have shown its box by now
        PostMessageW(exitBox, WM_COMMAND, IDOK, 0);
    });
    endChild(3);
    pumpUntil([&] { return quitSeen; }); // the box holds this thread in its own loop meanwhile
    user.join();
    ASSERT_TRUE(boxSeen) << "the unexpected-end box did not come";
    EXPECT_TRUE(menuAnswered) << "the menu's close was not confirmed";
    EXPECT_EQ(closeAnswer, 0u);
    EXPECT_EQ(queryAnswer, 1u);
    EXPECT_EQ(answerer.boxes(), (std::vector<std::wstring>{EXIT_BOX, CONFIRM_BOX}));
    EXPECT_FALSE(inputClosed()) << "the child's input was closed";
    EXPECT_EQ(written, "");
    EXPECT_EQ(quitting, 0);
    EXPECT_TRUE(quitSeen);
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(childExitCode(), 3u);
}

// The child's end in each state: the box only for a nonzero code without a stop; the window goes after it.
struct ExitCase {
    const char *name;
    unsigned code;
    bool stopFirst;
    bool box;
};

const ExitCase EXITS[] = {
    {"QuietEnd", 0, false, false},
    {"UnexpectedEnd", 3, false, true},
    {"FailureAfterStop", 3, true, false},
    {"OrderlyEndAfterStop", 0, true, false},
};

void PrintTo(const ExitCase &exit, std::ostream *out) { *out << exit.name; }

class ChildExit : public HostWindow, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ChildExit, EndsTheHost) {
    const ExitCase &exit = GetParam();
    if (exit.stopFirst) SendMessageW(window, WM_CLOSE, 0, 0);
    bool windowWhileOpen = false, iconWhileOpen = false;
    answerer.onBox = [&](HWND, const std::wstring &) {
        windowWhileOpen = IsWindow(window);
        iconWhileOpen = trayIconPresent();
        Sleep(300); // long enough for a deadline left armed to fire inside the box
        return IDOK;
    };
    endChild(exit.code);
    // Both deadlines about to fall when the exit is handled: it must cancel them before its box.
    bool armed = false;
    pumpUntil([] { return false; }, [&](const MSG &message) {
        if (message.message != MSG_EXITED || armed) return;
        armed = true;
        SetTimer(window, TIMER_START, 1, NULL);
        SetTimer(window, TIMER_STOP, 1, NULL);
    });
    EXPECT_TRUE(armed);
    EXPECT_TRUE(quitSeen);
    EXPECT_FALSE(IsWindow(window));
    EXPECT_FALSE(trayIconPresent());
    EXPECT_EQ(answerer.boxes(), exit.box ? std::vector<std::wstring>{EXIT_BOX} : std::vector<std::wstring>{});
    if (exit.box) {
        EXPECT_TRUE(windowWhileOpen) << "the window went before the box was dismissed";
        EXPECT_TRUE(iconWhileOpen) << "the icon went before the box was dismissed";
    }
}

INSTANTIATE_TEST_SUITE_P(States, ChildExit, ::testing::ValuesIn(EXITS),
                         [](const ::testing::TestParamInfo<ExitCase> &info) { return info.param.name; });

// Explorer restarted: the new notification area has no icon until the shell's broadcast, which brings it
// back from the record with the tip of the moment, in every state. A second one finds it there. Nothing
// else of the host moves: no state, no deadline, no box, no panel.
struct ReaddCase {
    const char *name;
    bool address;
    bool stop;
    const wchar_t *tip;
};

const ReaddCase READDS[] = {
    {"BeforeTheAddress", false, false, STARTING_TIP},
    {"AfterTheAddress", true, false, RUNNING_TIP},
    {"WhileStopping", true, true, RUNNING_TIP},
};

void PrintTo(const ReaddCase &readd, std::ostream *out) { *out << readd.name; }

class IconReadd : public HostWindow, public ::testing::WithParamInterface<ReaddCase> {};

TEST_P(IconReadd, ComesBackFromTheRecordAndNothingElseChanges) {
    const ReaddCase &c = GetParam();
    if (c.address) {
        announceAddress();
        settleAnnouncements();
    }
    if (c.stop) SendMessageW(window, WM_CLOSE, 0, 0);
    const NOTIFYICONDATAW record = tray;
    forgetIcon();
    ASSERT_FALSE(trayIconPresent());
    EXPECT_EQ(SendMessageW(window, taskbarCreated, 0, 0), 0);
    EXPECT_TRUE(trayIconPresent());
    deliver(taskbarCreated); // the icon is there: refused, quietly
    EXPECT_TRUE(trayIconPresent());
    EXPECT_EQ(memcmp(&tray, &record, sizeof record), 0) << "the record changed";
    EXPECT_STREQ(tray.szTip, c.tip);

    EXPECT_TRUE(IsWindow(window));
    EXPECT_FALSE(quitSeen);
    EXPECT_EQ(ready, c.address ? 1 : 0);
    EXPECT_EQ(quitting, c.stop ? 1 : 0);
    EXPECT_EQ(inputClosed(), c.stop);
    EXPECT_EQ(written, c.stop ? "shutdown\n" : "");
    EXPECT_EQ(KillTimer(window, TIMER_START) != 0, !c.address) << "the start-up deadline moved";
    EXPECT_EQ(KillTimer(window, TIMER_STOP) != 0, c.stop) << "the stop deadline moved";
    EXPECT_EQ(shellCalls, std::vector<std::wstring>(c.address ? 1 : 0, L"open " + URL)) << "the panel was asked for";
    EXPECT_TRUE(answerer.boxes().empty());
}

INSTANTIATE_TEST_SUITE_P(States, IconReadd, ::testing::ValuesIn(READDS),
                         [](const ::testing::TestParamInfo<ReaddCase> &info) { return info.param.name; });

// Unregistered, the shell's message is 0, which is WM_NULL: the one that the menu posts after every use.
TEST_F(HostWindow, WithoutTheShellsMessageNothingIsReadded) {
    taskbarCreated = 0;
    forgetIcon();
    EXPECT_EQ(SendMessageW(window, WM_NULL, 0, 0), 0);
    deliver(WM_NULL);
    EXPECT_FALSE(trayIconPresent());
}

// Anyone can post the reader's numbers: with nothing handed over they change nothing, and the real
// hand-over still works around them.
TEST_F(HostWindow, ForeignNoticesAreIgnored) {
    const LPARAM garbage = 0x12345;
    auto postForeign = [&] {
        PostMessageW(window, MSG_EXITED, 0, garbage);
        PostMessageW(window, MSG_UPDATE, 0, garbage);
        PostMessageW(window, MSG_ADDRESS, 0, garbage);
        PostMessageW(window, MSG_EXITED, 7, 0);
    };
    postForeign();
    drain();
    EXPECT_EQ(ready, 0);
    EXPECT_EQ(address[0], 0);
    EXPECT_EQ(updateFile[0], 0);
    EXPECT_TRUE(IsWindow(window));
    EXPECT_FALSE(quitSeen);
    postForeign();
    announceAddress();
    postForeign();
    EXPECT_TRUE(pumpUntil([] { return ready == 1; }));
    EXPECT_EQ(address, URL);
    settleAnnouncements();
    EXPECT_TRUE(IsWindow(window));
    EXPECT_FALSE(quitSeen);
    EXPECT_TRUE(answerer.boxes().empty());
    EXPECT_EQ(browserOpenings(), std::vector<std::wstring>{URL});
}

TEST_F(HostWindow, LastAcceptedInstallerIsKept) {
    std::wstring longer = makeInstaller(L"10.20.30-abc");
    std::wstring shorter = makeInstaller(L"2");
    announceInstaller(longer);
    announceInstaller(makeInstaller(L"3A")); // a capital letter: refused
    announceAddress();
    ASSERT_TRUE(pumpUntil([] { return ready == 1; }));
    EXPECT_EQ(updateFile, longer);
    announceInstaller(shorter);
    ASSERT_TRUE(pumpUntil([&] { return updateFile == shorter; }));
    EXPECT_TRUE(std::all_of(updateFile + shorter.size(), updateFile + PATH_UNITS, [](wchar_t c) { return c == 0; }))
        << "something of the earlier path is left";
}

TEST_F(HostWindow, OtherMessagesGetTheDefaultHandling) {
    EXPECT_EQ(SendMessageW(window, WM_GETTEXTLENGTH, 0, 0), 5); // the title, "ZEVIK"
    for (UINT msg : {(UINT)WM_APP, MSG_OPEN + 1, (UINT)0xBFFF})
        EXPECT_EQ(SendMessageW(window, msg, 1, 1), 0);
    EXPECT_EQ(SendMessageW(window, WM_TIMER, 3, 0), 0);
    drain();
    EXPECT_EQ(quitting, 0);
    EXPECT_FALSE(inputClosed());
    EXPECT_TRUE(KillTimer(window, TIMER_START)) << "another timer's tick touched the start-up deadline";
    EXPECT_TRUE(IsWindow(window));
    EXPECT_TRUE(answerer.boxes().empty());
}

} // namespace

// The import pointer of ShellExecuteW: the window procedure's calls in this program go to the recorder.
extern "C" {
decltype(&recordShellExecuteW) __imp_ShellExecuteW = recordShellExecuteW;
}
