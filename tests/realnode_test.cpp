// The host with its real child, end to end: the pinned Node.js for Windows running the stand-in service,
// the address it really serves, the stop through the icon's menu, the update road, and the panel page
// in headless Chromium.
#include "harness.h"

#include <gtest/gtest.h>
#include <winsock2.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

namespace {

const wchar_t RUNNING_TIP[] = L"ZEVIK çalışıyor — Paneli açmak için çift tıklayın";
const wchar_t CONFIRM_TEXT[] = L"ZEVIK kapatılınca yeni sipariş alınamaz. Kapatılsın mı?";
const DWORD PANEL_WAIT = 45000;  // beyond the host's own 30 s start-up deadline
const DWORD EXIT_WAIT = 60000;   // beyond its 45 s stop deadline
const DWORD LINUX_WAIT = 120000; // Chromium's first start can be slow

// The Linux path of a Windows path, from Wine's own mapping.
std::string unixPath(const std::wstring &path) {
    typedef char *(CDECL * UnixName)(const wchar_t *);
    UnixName convert = (UnixName)(void *)GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name");
    if (!convert) return std::string();
    char *name = convert(path.c_str());
    if (!name) return std::string();
    std::string out = name;
    HeapFree(GetProcessHeap(), 0, name);
    return out;
}

// Runs tests/realnode/linux-check on the Linux side and returns its key=value findings. Wine starts
// Linux programs without a process handle, so the result file is what says it has finished.
std::map<std::string, std::string> linuxCheck(const Layout *layout, const wchar_t *mode, const std::string &url) {
    std::map<std::string, std::string> found;
    std::wstring result = std::wstring(layout->report) + L"\\linux-" + mode + L".txt";
    std::string resultUnix = unixPath(result);
    if (resultUnix.empty()) {
        found["error"] = "no Linux path for the result file";
        return found;
    }
    std::wstring commandLine = L"/bin/bash \"" + wide(REALNODE_CHECK) + L"\" " + mode + L" \"" + wide(resultUnix) +
                               L"\" \"" + wide(url) + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(L"Z:\\bin\\bash", &commandLine[0], NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process)) {
        found["error"] = "bash could not be started";
        return found;
    }
    if (process.hThread) CloseHandle(process.hThread);
    if (process.hProcess) CloseHandle(process.hProcess);
    if (!waitUntil([&] { return GetFileAttributesW(result.c_str()) != INVALID_FILE_ATTRIBUTES; }, LINUX_WAIT)) {
        found["error"] = "linux-check wrote no result";
        return found;
    }
    for (const std::string &line : textLines(readText(result))) {
        size_t equals = line.find('=');
        if (equals != std::string::npos) found[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return found;
}

bool portAccepts(int port) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
    SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    bool accepted = false;
    if (probe != INVALID_SOCKET) {
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons((u_short)port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        accepted = connect(probe, (sockaddr *)&address, sizeof address) == 0;
        closesocket(probe);
    }
    WSACleanup();
    return accepted;
}

class RealNode : public ::testing::Test {
protected:
    Layout layout = {};
    HANDLE host = NULL;
    DWORD pid = 0;
    std::wstring journalPath;

    void SetUp() override {
        // The install folder that the build laid out with scripts/layout, copied into a fresh layout.
        std::wstring installed = binFile(L"..\\realnode\\ZEVIK");
        std::string service = readText(installed + L"\\app\\src\\host.mjs");
        ASSERT_FALSE(service.empty()) << "no stand-in service in the laid-out install folder";
        ASSERT_TRUE(makeLayout(&layout, service, false));
        std::wstring runtime = std::wstring(layout.root) + L"\\runtime\\node.exe";
        std::wstring realNode = installed + L"\\runtime\\node.exe";
        ASSERT_TRUE(CreateHardLinkW(runtime.c_str(), realNode.c_str(), NULL) ||
                    CopyFileW(realNode.c_str(), runtime.c_str(), TRUE))
            << "cannot place the real runtime (error " << GetLastError() << ")";
        ASSERT_TRUE(registerBrowser());
        clearUpdates();
        journalPath = std::wstring(layout.report) + L"\\service.log";
        SetEnvironmentVariableW(L"ZEVIK_SERVICE_LOG", journalPath.c_str());
        SetEnvironmentVariableW(L"ZEVIK_UPDATE_INSTALLER", NULL);
    }

    void TearDown() override {
        if (host) CloseHandle(host);
        removeLayout(&layout);
        clearUpdates();
        SetEnvironmentVariableW(L"ZEVIK_SERVICE_LOG", NULL);
        SetEnvironmentVariableW(L"ZEVIK_UPDATE_INSTALLER", NULL);
    }

    std::vector<std::string> journal() { return textLines(readText(journalPath)); }

    int journalCount(const std::string &event) {
        int count = 0;
        for (const std::string &line : journal()) count += line == event;
        return count;
    }

    // Starts the host and returns the one address its browser was opened with ("" when none came).
    std::string startForPanel() {
        host = startHost(&layout, &pid);
        if (!host) return std::string();
        if (!waitUntil([&] { return !browserUrls(&layout).empty(); }, PANEL_WAIT)) return std::string();
        return browserUrls(&layout)[0];
    }

    // The port that the service says it listens on; 0 before it has said so.
    int servicePort() {
        for (const std::string &line : journal()) {
            if (line.compare(0, 10, "listening ") == 0) return atoi(line.c_str() + 10);
        }
        return 0;
    }

    void expectOrderlyEnd(int port) {
        DWORD code = 99;
        ASSERT_TRUE(waitExit(host, EXIT_WAIT, &code)) << "the host did not end";
        EXPECT_EQ(code, 0u);
        EXPECT_EQ(journalCount("input shutdown"), 1);
        std::vector<std::string> events = journal();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), "exit 0");
        EXPECT_TRUE(waitUntil([&] { return processesFrom(layout.root).empty(); }, 10000))
            << processesFrom(layout.root).size() << " process(es) left running from the install folder";
        EXPECT_FALSE(portAccepts(port)) << "the service's port still accepts connections";
    }

    void closeHost() {
        HWND window = hostWindow(pid);
        ASSERT_TRUE(window != NULL);
        ASSERT_TRUE(PostMessageW(window, WM_CLOSE, 0, 0));
    }
};

TEST_F(RealNode, TypicalStartOpensTheAddressTheServiceReallyServes) {
    std::string url = startForPanel();
    ASSERT_FALSE(url.empty()) << "the browser was never opened";
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(url, parts, std::regex("http://127\\.0\\.0\\.1:([0-9]{1,5})/#setup=[A-Za-z0-9_-]{43}")))
        << url;
    int port = atoi(parts[1].str().c_str());
    EXPECT_EQ(port, servicePort());

    EXPECT_TRUE(waitUntil([] {
        for (const std::wstring &tip : trayTips()) {
            if (tip == RUNNING_TIP) return true;
        }
        return false;
    }));

    // What a browser on the Linux side gets from that address.
    std::map<std::string, std::string> found = linuxCheck(&layout, L"fetch", url);
    EXPECT_EQ(found["error"], "");
    EXPECT_EQ(found["page"], "200");
    EXPECT_EQ(found["title"], "ZEVIK paneli");
    EXPECT_EQ(found["session"], "200 true");
    EXPECT_EQ(found["wrong"], "401 false");

    EXPECT_EQ(browserUrls(&layout).size(), 1u);
    EXPECT_EQ(journalCount("input shutdown"), 0);
    closeHost();
    expectOrderlyEnd(port);
}

TEST_F(RealNode, TrayMenuCloseAfterYesShutsTheServiceDownOnce) {
    ASSERT_FALSE(startForPanel().empty());
    int port = servicePort();
    HWND window = hostWindow(pid);
    ASSERT_TRUE(window != NULL);

    ASSERT_TRUE(postTray(window, WM_RBUTTONUP));
    ASSERT_TRUE(chooseMenuItem(pid, 1)); // "ZEVIK'i kapat"
    Box box = {};
    ASSERT_TRUE(waitBox(&layout, pid, &box));
    EXPECT_EQ(box.text, CONFIRM_TEXT);
    EXPECT_EQ(box.owner, window);
    // Nothing has reached the service while the question is open.
    Sleep(500);
    EXPECT_EQ(journalCount("input shutdown"), 0);
    EXPECT_TRUE(isRunning(host));

    ASSERT_TRUE(answerBox(box, IDYES));
    expectOrderlyEnd(port);
}

TEST_F(RealNode, AnnouncedInstallerStartsOnlyAfterTheHostHasLetGo) {
    std::wstring installer = placeInstaller("2.0.1");
    ASSERT_FALSE(installer.empty());
    SetEnvironmentVariableW(L"ZEVIK_UPDATE_INSTALLER", installer.c_str()); // the service announces it
    ASSERT_FALSE(startForPanel().empty());
    int port = servicePort();
    ASSERT_TRUE(waitUntil([&] { return journalCount("announced installer") == 1; }));
    EXPECT_TRUE(installerLog(&layout).empty()) << "the installer started while the host ran";

    closeHost();
    expectOrderlyEnd(port);
    ASSERT_TRUE(waitUntil([&] { return !installerLog(&layout).empty(); })) << "the installer never started";
    std::vector<std::string> started = installerLog(&layout);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_NE(started[0].find(" ZEVIK-2.0.1.exe "), std::string::npos) << started[0];
    EXPECT_EQ(field(started[0], "mutex"), "0") << "the single-instance lock was still held";
}

TEST_F(RealNode, PanelPageReportsTheConnectionInHeadlessChromium) {
    std::string url = startForPanel();
    ASSERT_FALSE(url.empty());
    int port = servicePort();
    std::map<std::string, std::string> found = linuxCheck(&layout, L"chromium", url);
    EXPECT_EQ(found["error"], "");
    EXPECT_EQ(found["state"], "connected");
    EXPECT_EQ(found["text"], "Panel bağlandı: ZEVIK bu bilgisayarda çalışıyor.");
    closeHost();
    expectOrderlyEnd(port);
}

} // namespace
