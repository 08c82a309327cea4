// The host with its real child, end to end: the pinned Node.js for Windows running the stand-in service,
// the address it really serves, the stop through the icon's menu, the update road, the panel page
// in headless Chromium, the setup program's last outcome on the panel and in the journal, and the held
// versions that the service does not offer.
#include "harness.h"

#include <gtest/gtest.h>
#include <winsock2.h>
#include <shlobj.h>

#include <cstring>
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

// The whole reply to a GET of PATH from 127.0.0.1:PORT, headers and body; "" when none came.
std::string httpGet(int port, const char *path) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return std::string();
    std::string reply;
    SOCKET peer = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (peer != INVALID_SOCKET) {
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons((u_short)port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        DWORD bound = 10000;
        setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, (const char *)&bound, sizeof bound);
        if (connect(peer, (sockaddr *)&address, sizeof address) == 0) {
            std::string request = std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
            send(peer, request.data(), (int)request.size(), 0);
            char buffer[4096];
            int got;
            while ((got = recv(peer, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, got);
        }
        closesocket(peer);
    }
    WSACleanup();
    return reply;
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

// ---- the setup program's last outcome ------------------------------------------------------------------

struct OutcomeCase {
    const char *name;
    const char *file;    // the bytes of update-outcome.txt; null for no file at all
    const char *text;    // what the last-update element says; null when the page has none
    const char *result;  // its attributes
    const char *version;
    const char *reason;
    const char *held;    // its data-held attribute, when the case looks at it
};

const OutcomeCase OUTCOME_CASES[] = {
    {"RolledBack",
     "ZEVIK update outcome 1\nversion 2.1.0\nresult rolled-back\nreason host-ended\ntime 2026-12-19T04:06:39Z\n",
     "Son güncelleme: ZEVIK 2.1.0 bu bilgisayarda çalışmadı ve geri alındı.", "rolled-back", "2.1.0", "host-ended", nullptr},
    {"Installed",
     "ZEVIK update outcome 1\nversion 1.0.1-2+b\nresult installed\nreason -\ntime 2026-01-02T03:04:05Z\n",
     "Son güncelleme: ZEVIK 1.0.1-2+b kuruldu.", "installed", "1.0.1-2+b", "-", nullptr},
    {"Failed",
     "ZEVIK update outcome 1\nversion 3.0.0\nresult failed\nreason no-space\ntime 2026-01-02T03:04:05Z\n",
     "Son güncelleme: ZEVIK 3.0.0 kurulamadı (no-space).", "failed", "3.0.0", "no-space", nullptr},
    // Windows line ends: not the record the setup program writes.
    {"CrLf",
     "ZEVIK update outcome 1\r\nversion 2.1.0\r\nresult installed\r\nreason -\r\ntime 2026-12-19T04:06:39Z\r\n",
     nullptr, nullptr, nullptr, nullptr, nullptr},
    // Cut short before its last line.
    {"NoTime", "ZEVIK update outcome 1\nversion 2.1.0\nresult installed\nreason -\n",
     nullptr, nullptr, nullptr, nullptr, nullptr},
    {"UnknownResult",
     "ZEVIK update outcome 1\nversion 2.1.0\nresult exploded\nreason -\ntime 2026-12-19T04:06:39Z\n",
     nullptr, nullptr, nullptr, nullptr, nullptr},
    // A word that every object of the service's language answers to: still not a result it knows.
    {"ResultConstructor",
     "ZEVIK update outcome 1\nversion 2.1.0\nresult constructor\nreason -\ntime 2026-12-19T04:06:39Z\n",
     nullptr, nullptr, nullptr, nullptr, nullptr},
    {"HtmlInVersion",
     "ZEVIK update outcome 1\nversion 2.1.0<script>alert(1)</script>\nresult installed\nreason -\n"
     "time 2026-12-19T04:06:39Z\n",
     nullptr, nullptr, nullptr, nullptr, nullptr},
    {"HtmlInReason",
     "ZEVIK update outcome 1\nversion 2.1.0\nresult failed\nreason \"><img src=x>\ntime 2026-12-19T04:06:39Z\n",
     nullptr, nullptr, nullptr, nullptr, nullptr},
    {"NoFile", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    // Newer setup programs say whether the version is held now, and write the trial's own record.
    {"RolledBackOnce",
     "ZEVIK update outcome 1\nversion 2.4.0\nresult rolled-back\nreason host-box\ntime 2026-12-19T04:06:39Z\nheld no\n",
     "Son güncelleme: ZEVIK 2.4.0 bu bilgisayarda çalışmadı ve geri alındı; bir sonraki güncellemede yeniden denenecek.",
     "rolled-back", "2.4.0", "host-box", "no"},
    {"RolledBackAndHeld",
     "ZEVIK update outcome 1\nversion 2.1.0\nresult rolled-back\nreason host-box\ntime 2026-12-19T04:06:39Z\nheld yes\n",
     "Son güncelleme: ZEVIK 2.1.0 bu bilgisayarda çalışmadı ve geri alındı; bir daha denenmeyecek.", "rolled-back",
     "2.1.0", "host-box", "yes"},
    {"Trying", "ZEVIK update outcome 1\nversion 2.0.0\nresult trying\nreason -\ntime 2026-12-19T04:06:39Z\nheld no\n",
     "Son güncelleme: ZEVIK 2.0.0 bu bilgisayarda deneniyor.", "trying", "2.0.0", "-", "no"},
    {"HeldNeitherYesNorNo",
     "ZEVIK update outcome 1\nversion 2.1.0\nresult rolled-back\nreason host-box\ntime 2026-12-19T04:06:39Z\nheld maybe\n",
     nullptr, nullptr, nullptr, nullptr, nullptr},
    {"LineAfterHeld",
     "ZEVIK update outcome 1\nversion 2.1.0\nresult installed\nreason -\ntime 2026-12-19T04:06:39Z\nheld no\nmore\n",
     nullptr, nullptr, nullptr, nullptr, nullptr},
    // A check during the trial found an installed file that differs: said after the held line, and only so.
    {"Damaged",
     "ZEVIK update outcome 1\nversion 2.1.0\nresult installed\nreason -\ntime 2026-12-19T04:06:39Z\nheld no\ndamaged yes\n",
     "Son güncelleme: ZEVIK 2.1.0 kuruldu.", "installed", "2.1.0", "-", "no"},
    {"DamagedNeitherYes",
     "ZEVIK update outcome 1\nversion 2.1.0\nresult installed\nreason -\ntime 2026-12-19T04:06:39Z\nheld no\ndamaged no\n",
     nullptr, nullptr, nullptr, nullptr, nullptr},
    {"DamagedWithoutHeld",
     "ZEVIK update outcome 1\nversion 2.1.0\nresult installed\nreason -\ntime 2026-12-19T04:06:39Z\ndamaged yes\n",
     nullptr, nullptr, nullptr, nullptr, nullptr},
};

// A case prints as its name in the test's description.
void PrintTo(const OutcomeCase &outcome, std::ostream *out) { *out << outcome.name; }

// The value of attribute NAME in TAG; "\x01" when the tag has none, so that a missing one never passes.
std::string attribute(const std::string &tag, const std::string &name) {
    std::smatch found;
    if (!std::regex_search(tag, found, std::regex(" " + name + "=\"([^\"]*)\""))) return "\x01";
    return found[1].str();
}

class RealNodeOutcome : public RealNode, public ::testing::WithParamInterface<OutcomeCase> {
protected:
    std::wstring outcomePath;

    void SetUp() override {
        RealNode::SetUp();
        wchar_t local[MAX_PATH];
        ASSERT_TRUE(SUCCEEDED(SHGetFolderPathW(NULL, CSIDL_LOCAL_APPDATA, NULL, SHGFP_TYPE_CURRENT, local)));
        std::wstring folder = std::wstring(local) + L"\\ZEVIK-local";
        CreateDirectoryW(folder.c_str(), NULL);
        outcomePath = folder + L"\\update-outcome.txt";
        DeleteFileW(outcomePath.c_str());
        const char *bytes = GetParam().file;
        if (!bytes) return;
        HANDLE file = CreateFileW(outcomePath.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << "cannot write the outcome file (error " << GetLastError() << ")";
        DWORD written = 0;
        BOOL wrote = WriteFile(file, bytes, (DWORD)strlen(bytes), &written, NULL);
        CloseHandle(file);
        ASSERT_TRUE(wrote && written == strlen(bytes));
    }

    void TearDown() override {
        if (!outcomePath.empty()) DeleteFileW(outcomePath.c_str());
        RealNode::TearDown();
    }
};

TEST_P(RealNodeOutcome, PanelAndJournalShowTheLastUpdate) {
    const OutcomeCase &expected = GetParam();
    std::string url = startForPanel();
    ASSERT_FALSE(url.empty()) << "the browser was never opened";
    std::smatch parts;
    ASSERT_TRUE(std::regex_search(url, parts, std::regex("^http://127\\.0\\.0\\.1:([0-9]{1,5})/"))) << url;
    int port = atoi(parts[1].str().c_str());

    std::string reply = httpGet(port, "/");
    ASSERT_EQ(reply.compare(0, 15, "HTTP/1.1 200 OK"), 0) << reply.substr(0, 200);
    std::string page = reply.substr(reply.find("\r\n\r\n") + 4);
    EXPECT_NE(page.find("<title>ZEVIK paneli</title>"), std::string::npos);
    // Whatever the file held, none of it reaches the page as markup.
    EXPECT_EQ(page.find("<script>alert"), std::string::npos);
    EXPECT_EQ(page.find("<img"), std::string::npos);

    std::smatch element;
    bool shown = std::regex_search(page, element, std::regex("(<p [^>]*id=\"last-update\"[^>]*>)([^<]*)</p>"));
    std::vector<std::string> outcomes;
    for (const std::string &line : journal()) {
        if (line.compare(0, 8, "outcome ") == 0) outcomes.push_back(line);
    }
    if (expected.text) {
        ASSERT_TRUE(shown) << page;
        std::string tag = element[1].str();
        EXPECT_EQ(element[2].str(), expected.text);
        EXPECT_EQ(attribute(tag, "data-result"), expected.result);
        EXPECT_EQ(attribute(tag, "data-version"), expected.version);
        EXPECT_EQ(attribute(tag, "data-reason"), expected.reason);
        if (expected.held) {
            EXPECT_EQ(attribute(tag, "data-held"), expected.held);
        }
        bool damaged = std::string(expected.file).find("\ndamaged yes\n") != std::string::npos;
        EXPECT_EQ(attribute(tag, "data-damaged"), damaged ? "yes" : "\x01");
        std::vector<std::string> once = {std::string("outcome ") + expected.result + " " + expected.version + " " +
                                         expected.reason};
        EXPECT_EQ(outcomes, once);
    } else {
        EXPECT_FALSE(shown) << element[0].str();
        EXPECT_EQ(page.find("last-update"), std::string::npos);
        EXPECT_TRUE(outcomes.empty()) << outcomes[0];
    }

    closeHost();
    expectOrderlyEnd(port);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, RealNodeOutcome, ::testing::ValuesIn(OUTCOME_CASES),
                         [](const ::testing::TestParamInfo<OutcomeCase> &info) { return std::string(info.param.name); });

// ---- the held versions ------------------------------------------------------------------------------------

struct HeldCase {
    const char *name;
    const char *list; // the bytes of held-versions.txt; null for no file
    bool announced;   // whether the service offers 2.0.1
};

const HeldCase HELD_CASES[] = {
    {"NoList", nullptr, true},
    {"FailedOnce", "ZEVIK held versions 1\n2.0.1 1\n", true},
    {"FailedTwice", "ZEVIK held versions 1\n2.0.1 2\n", false},
    {"HeldByAnOlderSetupProgram", "ZEVIK held versions 1\n1.0.0\n2.0.1\n", false},
    {"OthersNamedLikeIt", "ZEVIK held versions 1\n2.0.1-1 2\n12.0.1 2\n2.0 3\n2.0.1.5\n", true},
    {"NotAHeldList", "ZEVIK held versions 9\n2.0.1 2\n", true},
};

void PrintTo(const HeldCase &held, std::ostream *out) { *out << held.name; }

class RealNodeHeld : public RealNode, public ::testing::WithParamInterface<HeldCase> {
protected:
    std::wstring listPath;

    void SetUp() override {
        RealNode::SetUp();
        wchar_t local[MAX_PATH];
        ASSERT_TRUE(SUCCEEDED(SHGetFolderPathW(NULL, CSIDL_LOCAL_APPDATA, NULL, SHGFP_TYPE_CURRENT, local)));
        std::wstring folder = std::wstring(local) + L"\\ZEVIK-local";
        CreateDirectoryW(folder.c_str(), NULL);
        listPath = folder + L"\\held-versions.txt";
        DeleteFileW(listPath.c_str());
        const char *bytes = GetParam().list;
        if (!bytes) return;
        HANDLE file = CreateFileW(listPath.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        BOOL wrote = WriteFile(file, bytes, (DWORD)strlen(bytes), &written, NULL);
        CloseHandle(file);
        ASSERT_TRUE(wrote && written == strlen(bytes));
    }

    void TearDown() override {
        if (!listPath.empty()) DeleteFileW(listPath.c_str());
        RealNode::TearDown();
    }
};

// The service offers an update unless the held list holds its version: a version that failed its trial
// once is offered again for its second trial, a held one never, so that no close of ZEVIK starts a setup
// program that refuses at once.
TEST_P(RealNodeHeld, ServiceOffersAnUpdateUnlessItsVersionIsHeld) {
    std::wstring installer = placeInstaller("2.0.1");
    ASSERT_FALSE(installer.empty());
    SetEnvironmentVariableW(L"ZEVIK_UPDATE_INSTALLER", installer.c_str());
    ASSERT_FALSE(startForPanel().empty());
    int port = servicePort();
    ASSERT_TRUE(waitUntil([&] { return journalCount("announced installer") + journalCount("installer held") > 0; }));
    EXPECT_EQ(journalCount("announced installer"), GetParam().announced ? 1 : 0);
    EXPECT_EQ(journalCount("installer held"), GetParam().announced ? 0 : 1);
    closeHost();
    expectOrderlyEnd(port);
}

INSTANTIATE_TEST_SUITE_P(HeldLists, RealNodeHeld, ::testing::ValuesIn(HELD_CASES),
                         [](const ::testing::TestParamInfo<HeldCase> &info) { return std::string(info.param.name); });

} // namespace
