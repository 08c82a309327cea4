// The real ZEVIK.exe under Wine, end to end: its child, browser, tray, boxes, deadlines, session end and
// the update installer, each road in a fresh install layout.
#include "harness.h"

#include <gtest/gtest.h>
#include <shellapi.h>

#include <algorithm>

static const std::string URL = "http://127.0.0.1:43117/#setup=Zk3_q-8RmTa0bWcYx1LnVp2sDhJeFg4uKiOw6tXy";
static const std::string ADDRESS = "print Local development address: " + URL + "\n";
static const std::wstring TIP_STARTING = L"ZEVIK açılıyor";
static const std::wstring TIP_RUNNING = L"ZEVIK çalışıyor — Paneli açmak için çift tıklayın";
static const std::wstring CONFIRM_TEXT = L"ZEVIK kapatılınca yeni sipariş alınamaz. Kapatılsın mı?";
static const std::wstring STARTUP_DEADLINE_TEXT =
    L"ZEVIK açılamadı. Programı tekrar açın; sorun sürerse teknik destek isteyin.";
static const std::wstring STOP_DEADLINE_TEXT =
    L"ZEVIK zamanında kapanamadı. Uygulama kapatılacak; yeniden açınca teknik durum raporunu kontrol edin.";
static const std::wstring UNEXPECTED_EXIT_TEXT =
    L"ZEVIK beklenmedik şekilde kapandı. Yeniden açın; sorun sürerse teknik destek isteyin.";
static const std::wstring STARTUP_FAILURE_TEXT =
    L"ZEVIK başlatılamadı. Kurulumu yeniden çalıştırın; sorun sürerse teknik destek isteyin.";
static const std::wstring INSTALLER_FAILURE_TEXT =
    L"Güncelleme kurulumu açılamadı. ZEVIK'i yeniden açıp tekrar deneyin.";

static std::string installerLine(const std::wstring &path) {
    return "print Desktop update installer: " + scriptText(utf8(path)) + "\n";
}

// Checks a box against what the host must show: an error box has no owner, the error icon and OK alone.
static void expectErrorBox(const Box &box, const std::wstring &text) {
    EXPECT_EQ(box.text, text);
    EXPECT_EQ(box.caption, L"ZEVIK");
    EXPECT_EQ(box.owner, nullptr);
    EXPECT_EQ(box.icon, ICON_ERROR);
    EXPECT_EQ(box.buttons, BUTTON_OK);
}

// The NIM_ messages of the host's Shell_NotifyIconW calls, in order ("00000000" adds, "00000001"
// modifies, "00000002" deletes).
static std::vector<std::string> trayCalls(const Layout *layout) {
    std::vector<std::string> out;
    for (const TracedCall &call : tracedCalls(layout, "shell32.Shell_NotifyIconW")) {
        if (!call.args.empty()) out.push_back(call.args[0]);
    }
    return out;
}

static ULONGLONG secondsSince(ULONGLONG tick) {
    return (GetTickCount64() - tick) / 1000;
}

class Host : public ::testing::Test {
protected:
    Layout layout = {};
    HANDLE host = NULL;
    DWORD pid = 0;
    HWND window = NULL;

    void SetUp() override {
        ASSERT_TRUE(registerBrowser());
        clearUpdates();
    }

    void TearDown() override {
        if (host) CloseHandle(host);
        removeLayout(&layout);
        clearUpdates();
    }

    // Lays out an install folder whose child runs SCRIPT, starts the host and waits for its window.
    void start(const std::string &script) {
        ASSERT_TRUE(makeLayout(&layout, script));
        host = startHost(&layout, &pid);
        ASSERT_NE(host, nullptr);
        ASSERT_TRUE(waitUntil([&] { return (window = hostWindow(pid)) != NULL; }));
    }

    bool panelOpened(size_t times) {
        return waitUntil([&] { return browserUrls(&layout).size() >= times; });
    }

    // The host ends by itself with this exit code, showing no box on the way.
    void expectQuietEnd(DWORD expected) {
        DWORD code = 0;
        bool ended = waitUntil([&] { return !isRunning(host) || !findBoxes(&layout, pid).empty(); });
        std::vector<Box> boxes = findBoxes(&layout, pid);
        for (const Box &box : boxes) ADD_FAILURE() << "unexpected box: " << utf8(box.text);
        ASSERT_TRUE(ended && boxes.empty());
        ASSERT_TRUE(waitExit(host, E2E_WAIT, &code));
        EXPECT_EQ(code, expected);
    }

    // Nothing of the run is left: no process of the child's tree, no lock, no icon.
    void expectNothingLeft() {
        EXPECT_TRUE(waitUntil([&] { return !treeAlive(&layout); }));
        HANDLE lock = OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\ZEVIK.Desktop");
        EXPECT_EQ(lock, nullptr);
        if (lock) CloseHandle(lock);
        EXPECT_FALSE(trayIconShown(window));
        EXPECT_TRUE(trayTips().empty());
    }
};

// ---- the typical road ------------------------------------------------------------------------------

TEST_F(Host, TypicalRunOpensThePanelOnceAndStopsOnTheConfirmedMenuItem) {
    start("waitfile go\n" + ADDRESS + "await eof\nexit 0\n");
    ASSERT_TRUE(waitUntil([&] { return trayIconShown(window); }));
    EXPECT_EQ(trayTips(), std::vector<std::wstring>{TIP_STARTING});
    EXPECT_TRUE(browserUrls(&layout).empty());

    touch(&layout, "go");
    ASSERT_TRUE(panelOpened(1));
    EXPECT_TRUE(waitUntil([&] { return trayTips() == std::vector<std::wstring>{TIP_RUNNING}; }));
    std::vector<TracedCall> opens = tracedCalls(&layout, "shell32.ShellExecuteW");
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].args, (std::vector<std::string>{"00000000", "open", URL, "00000000", "00000000", "00000001"}));

    // Close from the menu: its second item, then the confirmation that the host window owns. No keeps
    // the host running; Yes stops it.
    for (int answer : {IDNO, IDYES}) {
        ASSERT_TRUE(postTray(window, WM_RBUTTONUP));
        ASSERT_TRUE(chooseMenuItem(pid, 1));
        Box confirm;
        ASSERT_TRUE(waitBox(&layout, pid, &confirm));
        EXPECT_EQ(confirm.text, CONFIRM_TEXT);
        EXPECT_EQ(confirm.caption, L"ZEVIK");
        EXPECT_EQ(confirm.owner, window);
        EXPECT_EQ(confirm.icon, ICON_QUESTION);
        EXPECT_EQ(confirm.buttons, BUTTON_YES | BUTTON_NO);
        ASSERT_TRUE(answerBox(confirm, answer));
        if (answer == IDNO) {
            Sleep(1000);
            EXPECT_EQ(readReport(&layout, "host.stdin"), "");
            EXPECT_TRUE(isRunning(host));
        }
    }

    expectQuietEnd(0);
    EXPECT_EQ(readReport(&layout, "host.stdin"), "shutdown\n"); // one write, then the end of the input
    EXPECT_EQ(events(&layout, "host", "eof").size(), 1u);
    EXPECT_EQ(events(&layout, "host", "exit"), std::vector<std::string>{"0"});
    EXPECT_EQ(browserUrls(&layout), std::vector<std::string>{URL});
    EXPECT_EQ(trayCalls(&layout), (std::vector<std::string>{"00000000", "00000001", "00000002"}));
    expectNothingLeft();
}

TEST_F(Host, ChildGetsTheContractedCommandLineHandlesAndEnvironment) {
    SetEnvironmentVariableW(L"ZEVIK_DATA_DIR", L"C:\\elsewhere");
    SetEnvironmentVariableW(L"ZEVIK_PUBLIC_ORIGIN", L"https://example.invalid");
    SetEnvironmentVariableW(L"ZEVIK_DATA_DIRS", L"a name that only begins like a removed one");
    SetEnvironmentVariableW(L"E2E_TURKISH", L"çğıöşü İ — kept as it is");
    start("await shutdown\nexit 0\n");
    ASSERT_TRUE(waitUntil([&] { return reportExists(&layout, "host.info"); }));
    std::wstring root = layout.root;
    EXPECT_EQ(infoValue(&layout, "host", "cmdline"),
              utf8(L"\"" + root + L"\\runtime\\node.exe\" \"" + root + L"\\app\\src\\host.mjs\" --desktop-stdio"));
    EXPECT_EQ(infoValue(&layout, "host", "cwd"), utf8(root + L"\\app"));
    EXPECT_EQ(infoValue(&layout, "host", "stdin"), "pipe");
    EXPECT_EQ(infoValue(&layout, "host", "stdout"), "pipe");
    EXPECT_EQ(infoValue(&layout, "host", "stderr"), "char");
    std::string errorName = infoValue(&layout, "host", "stderr-name"); // the NUL device, as Wine names it
    EXPECT_TRUE(errorName == "\\Device\\Null" || (errorName.size() > 9 && errorName.substr(errorName.size() - 9) == "\\dev\\null"))
        << errorName;

    std::vector<std::string> expected;
    for (const std::string &entry : hostEnvironment()) {
        if (entry.rfind("ZEVIK_DATA_DIR=", 0) != 0 && entry.rfind("ZEVIK_PUBLIC_ORIGIN=", 0) != 0) {
            expected.push_back(entry);
        }
    }
    std::vector<std::string> seen = infoValues(&layout, "host", "env");
    std::sort(expected.begin(), expected.end());
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, expected);

    ASSERT_TRUE(PostMessageW(window, WM_CLOSE, 0, 0));
    expectQuietEnd(0);
    expectNothingLeft();
}

// ---- a second start --------------------------------------------------------------------------------

// Posted messages are handled in order: once the menu that a later callback asks for shows, everything
// posted before it has been handled. The menu is then dismissed.
static void expectHandled(HWND window, DWORD pid) {
    ASSERT_TRUE(postTray(window, WM_RBUTTONUP));
    ASSERT_TRUE(chooseMenuItem(pid, -1));
}

TEST_F(Host, PanelOpensOnEveryRequestOnceReadyAndASecondStartHandsOver) {
    start("waitfile go\n" + ADDRESS + "await shutdown\nexit 0\n");
    ASSERT_TRUE(waitUntil([&] { return reportExists(&layout, "host.info"); }));
    auto startAgain = [&] {
        DWORD secondPid = 0;
        HANDLE second = startHost(&layout, &secondPid);
        ASSERT_NE(second, nullptr);
        DWORD code = 99;
        bool ended = waitExit(second, E2E_WAIT, &code);
        EXPECT_TRUE(findBoxes(&layout, secondPid).empty());
        EXPECT_TRUE(ended);
        EXPECT_EQ(code, 0u);
        if (!ended) TerminateProcess(second, 1);
        CloseHandle(second);
    };
    const std::function<void()> requests[] = {
        startAgain,
        [&] { ASSERT_TRUE(postTray(window, WM_LBUTTONDBLCLK)); },
        [&] {
            ASSERT_TRUE(postTray(window, WM_RBUTTONUP));
            ASSERT_TRUE(chooseMenuItem(pid, 0)); // "ZEVIK panelini aç"
        },
    };

    // Before the address there is nothing to open.
    for (const std::function<void()> &request : requests) request();
    expectHandled(window, pid);
    EXPECT_TRUE(browserUrls(&layout).empty());

    touch(&layout, "go");
    ASSERT_TRUE(panelOpened(1));
    size_t opened = 1;
    for (const std::function<void()> &request : requests) {
        request();
        EXPECT_TRUE(panelOpened(++opened));
    }
    EXPECT_EQ(browserUrls(&layout), std::vector<std::string>(4, URL));
    EXPECT_EQ(events(&layout, "host", "start").size(), 1u); // the second start started no child
    EXPECT_TRUE(findBoxes(&layout, pid).empty());

    ASSERT_TRUE(PostMessageW(window, WM_CLOSE, 0, 0));
    expectQuietEnd(0);
    expectNothingLeft();
}

// ---- the notification area made anew ------------------------------------------------------------------

// What an Explorer restart does to the host, made the way Wine allows: its notification area belongs to
// the process of the virtual desktop itself and announces no new start. So the area is made to forget the
// icon (removed by the host's window and id, from this process), and the shell's registered message goes
// to every top-level window of the desktop, as the shell sends it.
static void restartNotificationArea(HWND window) {
    NOTIFYICONDATAW icon = {};
    icon.cbSize = sizeof icon;
    icon.hWnd = window;
    icon.uID = 1;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &icon));
    ASSERT_TRUE(trayTips().empty());
    UINT created = RegisterWindowMessageW(L"TaskbarCreated");
    ASSERT_NE(created, 0u);
    ASSERT_TRUE(PostMessageW(HWND_BROADCAST, created, 0, 0));
}

TEST_F(Host, IconComesBackWhenTheNotificationAreaRestartsAndItsMenuStillStops) {
    start("waitfile go\n" + ADDRESS + "await eof\nexit 0\n");
    ASSERT_TRUE(waitUntil([&] { return trayIconShown(window); }));
    restartNotificationArea(window);
    EXPECT_TRUE(waitUntil([&] { return trayTips() == std::vector<std::wstring>{TIP_STARTING}; }));

    touch(&layout, "go");
    ASSERT_TRUE(panelOpened(1));
    ASSERT_TRUE(waitUntil([&] { return trayTips() == std::vector<std::wstring>{TIP_RUNNING}; }));
    restartNotificationArea(window);
    EXPECT_TRUE(waitUntil([&] { return trayTips() == std::vector<std::wstring>{TIP_RUNNING}; }));
    // Twice more while the icon is there: still the one icon, and the host goes on.
    UINT created = RegisterWindowMessageW(L"TaskbarCreated");
    ASSERT_TRUE(PostMessageW(HWND_BROADCAST, created, 0, 0));
    ASSERT_TRUE(PostMessageW(HWND_BROADCAST, created, 0, 0));
    expectHandled(window, pid);
    EXPECT_EQ(trayTips(), std::vector<std::wstring>{TIP_RUNNING});
    EXPECT_TRUE(findBoxes(&layout, pid).empty());
    EXPECT_EQ(readReport(&layout, "host.stdin"), "");

    // A right click on the icon that came back, in the notification area: the menu, and Yes stops ZEVIK.
    std::vector<POINT> centres = trayIconCentres();
    ASSERT_EQ(centres.size(), 1u);
    HWND area = FindWindowW(L"Shell_TrayWnd", NULL);
    ASSERT_NE(area, nullptr);
    for (UINT button : {WM_RBUTTONDOWN, WM_RBUTTONUP})
        ASSERT_TRUE(PostMessageW(area, button, 0, MAKELPARAM(centres[0].x, centres[0].y)));
    ASSERT_TRUE(chooseMenuItem(pid, 1));
    Box confirm;
    ASSERT_TRUE(waitBox(&layout, pid, &confirm));
    EXPECT_EQ(confirm.text, CONFIRM_TEXT);
    ASSERT_TRUE(answerBox(confirm, IDYES));

    expectQuietEnd(0);
    EXPECT_EQ(readReport(&layout, "host.stdin"), "shutdown\n");
    EXPECT_EQ(events(&layout, "host", "exit"), std::vector<std::string>{"0"});
    EXPECT_EQ(browserUrls(&layout), std::vector<std::string>{URL});
    // Added, added again, the running tip, added again three times (the last two refused), removed.
    EXPECT_EQ(trayCalls(&layout), (std::vector<std::string>{"00000000", "00000000", "00000001", "00000000",
                                                             "00000000", "00000000", "00000002"}));
    expectNothingLeft();
}

// ---- the deadlines -----------------------------------------------------------------------------------

TEST_F(Host, StartupDeadlineShowsItsBoxAndStopsOnlyOnceTheBoxIsAnswered) {
    ULONGLONG started = GetTickCount64();
    start("await shutdown\nexit 0\n");
    Box box;
    ASSERT_TRUE(waitBox(&layout, pid, &box, 60000));
    EXPECT_GE(secondsSince(started), 29u);
    expectErrorBox(box, STARTUP_DEADLINE_TEXT);
    Sleep(1000); // the stop waits for the answer
    EXPECT_EQ(readReport(&layout, "host.stdin"), "");
    EXPECT_TRUE(treeAlive(&layout));

    ASSERT_TRUE(answerBox(box, IDOK));
    expectQuietEnd(0);
    EXPECT_EQ(events(&layout, "host", "line"), std::vector<std::string>{"shutdown"});
    EXPECT_TRUE(browserUrls(&layout).empty());
    expectNothingLeft();
}

TEST_F(Host, AddressThatArrivesWhileTheStartupBoxIsOpenStillOpensThePanel) {
    start("waitfile go\n" + ADDRESS + "await shutdown\nexit 0\n");
    Box box;
    ASSERT_TRUE(waitBox(&layout, pid, &box, 60000));
    expectErrorBox(box, STARTUP_DEADLINE_TEXT);
    touch(&layout, "go");
    ASSERT_TRUE(panelOpened(1));
    EXPECT_TRUE(waitUntil([&] { return trayTips() == std::vector<std::wstring>{TIP_RUNNING}; }));
    EXPECT_EQ(readReport(&layout, "host.stdin"), "");

    // Dismissing the box still asks the child to stop.
    ASSERT_TRUE(answerBox(box, IDOK));
    expectQuietEnd(0);
    EXPECT_EQ(events(&layout, "host", "line"), std::vector<std::string>{"shutdown"});
    EXPECT_EQ(browserUrls(&layout), std::vector<std::string>{URL});
    expectNothingLeft();
}

TEST_F(Host, StopDeadlineShowsItsBoxBeforeTheJobEndsTheWholeTree) {
    start(ADDRESS + "spawn helper.mjs\nawait shutdown\nhang\n");
    ASSERT_TRUE(writeScript(&layout, L"helper.mjs", "hang\n"));
    ASSERT_TRUE(panelOpened(1));
    ASSERT_TRUE(waitUntil([&] { return reportExists(&layout, "helper.info"); }));
    HANDLE child = openReported(&layout, "host");
    HANDLE helper = openReported(&layout, "helper");
    ASSERT_NE(child, nullptr);
    ASSERT_NE(helper, nullptr);

    ULONGLONG stopped = GetTickCount64();
    ASSERT_TRUE(PostMessageW(window, WM_CLOSE, 0, 0));
    ASSERT_TRUE(waitUntil([&] { return events(&layout, "host", "line").size() == 1; }));
    Sleep(10000);
    ASSERT_TRUE(PostMessageW(window, WM_CLOSE, 0, 0)); // a second request neither writes nor re-arms
    Box box;
    ASSERT_TRUE(waitBox(&layout, pid, &box, 70000));
    ULONGLONG waited = secondsSince(stopped);
    EXPECT_GE(waited, 44u);
    EXPECT_LE(waited, 52u);
    expectErrorBox(box, STOP_DEADLINE_TEXT);
    Sleep(1000); // the job ends only once the box is answered
    EXPECT_TRUE(isRunning(child));
    EXPECT_TRUE(isRunning(helper));

    ASSERT_TRUE(answerBox(box, IDOK));
    DWORD code = 0;
    EXPECT_TRUE(waitExit(child, E2E_WAIT, &code));
    EXPECT_EQ(code, 1u);
    EXPECT_TRUE(waitExit(helper, E2E_WAIT, &code));
    EXPECT_EQ(code, 1u);
    expectQuietEnd(0);
    EXPECT_EQ(readReport(&layout, "host.stdin"), "shutdown\n");
    expectNothingLeft();
    CloseHandle(child);
    CloseHandle(helper);
}

// ---- how the child ends ------------------------------------------------------------------------------

struct ChildEnd {
    const char *name;
    const char *script; // after the address line
    bool stop;          // the test asks the host to stop first
    bool box;           // the unexpected exit box comes
};

// The case's name is what test listings show of it.
static void PrintTo(const ChildEnd &c, std::ostream *out) {
    *out << c.name;
}

class ChildEnds : public Host, public ::testing::WithParamInterface<ChildEnd> {};

TEST_P(ChildEnds, OnlyANonzeroExitWithoutAStopIsReported) {
    const ChildEnd &c = GetParam();
    start(ADDRESS + c.script);
    ASSERT_TRUE(panelOpened(1));
    if (c.stop) ASSERT_TRUE(PostMessageW(window, WM_CLOSE, 0, 0));
    else touch(&layout, "go");
    if (c.box) {
        Box box;
        ASSERT_TRUE(waitBox(&layout, pid, &box));
        expectErrorBox(box, UNEXPECTED_EXIT_TEXT);
        EXPECT_FALSE(treeAlive(&layout));
        EXPECT_TRUE(trayIconShown(window)); // the icon stays until the box is answered
        ASSERT_TRUE(answerBox(box, IDOK));
    }
    expectQuietEnd(0);
    expectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(
    Host, ChildEnds,
    ::testing::Values(ChildEnd{"NonzeroWithoutStop", "waitfile go\nexit 3\n", false, true},
                      ChildEnd{"CrashWithoutStop", "waitfile go\ncrash\n", false, true},
                      ChildEnd{"ZeroWithoutStop", "waitfile go\nexit 0\n", false, false},
                      ChildEnd{"NonzeroAfterStop", "await shutdown\nexit 5\n", true, false}));

// ---- the end of the session ----------------------------------------------------------------------------

TEST_F(Host, SessionEndAsksTheChildToStopThenEndsTheJob) {
    // The child takes the shutdown command but would not exit by itself.
    start(ADDRESS + "spawn helper.mjs\nawait shutdown\nhang\n");
    ASSERT_TRUE(writeScript(&layout, L"helper.mjs", "hang\n"));
    ASSERT_TRUE(panelOpened(1));
    ASSERT_TRUE(waitUntil([&] { return reportExists(&layout, "helper.info"); }));
    HANDLE child = openReported(&layout, "host");
    ASSERT_NE(child, nullptr);

    // Asked whether the session may end, the host agrees and asks the child to stop. The end itself
    // follows so closely that the child could not be seen taking the command, so the question is put
    // first on its own, as the system puts it, and then withdrawn.
    DWORD_PTR answer = 0;
    ASSERT_TRUE(SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, 0, SMTO_ABORTIFHUNG, E2E_WAIT, &answer));
    EXPECT_EQ(answer, 1u);
    EXPECT_TRUE(waitUntil([&] { return readReport(&layout, "host.stdin") == "shutdown\n"; }));
    ASSERT_TRUE(SendMessageTimeoutW(window, WM_ENDSESSION, 0, 0, SMTO_ABORTIFHUNG, E2E_WAIT, &answer));
    Sleep(1000);
    EXPECT_TRUE(isRunning(host));
    EXPECT_TRUE(isRunning(child));

    // The real end of the session: the question again, then the end, which ends the job.
    ASSERT_TRUE(endSession());
    DWORD code = 99;
    EXPECT_TRUE(waitExit(child, E2E_WAIT, &code));
    EXPECT_EQ(code, 0u); // ended with the job, with the session's exit code
    EXPECT_TRUE(waitExit(host, E2E_WAIT, &code));
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(readReport(&layout, "host.stdin"), "shutdown\n");
    EXPECT_TRUE(findBoxes(&layout, pid).empty());
    expectNothingLeft();
    CloseHandle(child);
}

// ---- the host killed outright --------------------------------------------------------------------------

TEST_F(Host, KilledHostLeavesNoProcessOfTheChildsTree) {
    start(ADDRESS + "spawn helper.mjs\nhang\n");
    ASSERT_TRUE(writeScript(&layout, L"helper.mjs", "spawn-alone worker.mjs\nhang\n"));
    ASSERT_TRUE(writeScript(&layout, L"worker.mjs", "hang\n"));
    ASSERT_TRUE(waitUntil([&] { return reportExists(&layout, "worker.info"); }));
    ASSERT_TRUE(treeAlive(&layout));
    // Killed once it has opened the panel: a kill in the middle of its start of the browser leaves that
    // start half made under Wine, a browser that never runs nor ends, and this test is about the child's tree.
    ASSERT_TRUE(panelOpened(1));
    ASSERT_TRUE(TerminateProcess(host, 7));
    ASSERT_TRUE(waitExit(host, E2E_WAIT));
    EXPECT_TRUE(waitUntil([&] { return !treeAlive(&layout); }));
}

// ---- a failed start ----------------------------------------------------------------------------------

TEST_F(Host, MissingRuntimeGivesTheStartupFailureAfterReleasingEverything) {
    ASSERT_TRUE(makeLayout(&layout, ADDRESS, nullptr));
    host = startHost(&layout, &pid);
    ASSERT_NE(host, nullptr);
    Box box;
    ASSERT_TRUE(waitBox(&layout, pid, &box));
    expectErrorBox(box, STARTUP_FAILURE_TEXT);
    // Released before the box: a start made now would be a host of its own.
    HANDLE lock = OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\ZEVIK.Desktop");
    EXPECT_EQ(lock, nullptr);
    if (lock) CloseHandle(lock);
    window = hostWindow(pid);
    EXPECT_FALSE(window && trayIconShown(window));
    ASSERT_TRUE(answerBox(box, IDOK));
    DWORD code = 0;
    ASSERT_TRUE(waitExit(host, E2E_WAIT, &code));
    EXPECT_EQ(code, 1u);
    EXPECT_FALSE(reportExists(&layout, "host.info"));
    EXPECT_TRUE(browserUrls(&layout).empty());
    EXPECT_EQ(trayCalls(&layout), std::vector<std::string>{"00000002"}); // the clean-up's delete, of nothing
}

// ---- messages that the reader did not send ---------------------------------------------------------------

// Posts what any program on the desktop can post: the reader's three notices with values of its own.
static void postForeignNotices(HWND window) {
    PostMessageW(window, WM_APP + 2, 0, (LPARAM)0x12345678); // MSG_ADDRESS with a pointer to nowhere
    PostMessageW(window, WM_APP + 4, 0, (LPARAM)0x1);        // MSG_UPDATE
    PostMessageW(window, WM_APP + 3, 7, (LPARAM)0xdead);     // MSG_EXITED with a failure code
    PostMessageW(window, WM_APP + 3, 0, 0);                  // MSG_EXITED with an orderly one
    PostMessageW(window, WM_APP + 2, 0, 0);
}

TEST_F(Host, ForeignNoticesAreIgnoredAndTheHostRunsOn) {
    start("waitfile go\n" + ADDRESS + "await shutdown\nexit 0\n");
    // The window comes before the child: only a running tree can show that the notices left it alone.
    ASSERT_TRUE(waitUntil([&] { return treeAlive(&layout); })) << "the child never started";
    for (int phase = 0; phase < 2; phase++) {
        postForeignNotices(window);
        expectHandled(window, pid);
        EXPECT_TRUE(isRunning(host));
        EXPECT_TRUE(findBoxes(&layout, pid).empty());
        EXPECT_TRUE(treeAlive(&layout));
        EXPECT_EQ(events(&layout, "host", "line").size(), 0u);
        if (phase == 0) {
            EXPECT_EQ(trayTips(), std::vector<std::wstring>{TIP_STARTING});
            EXPECT_TRUE(browserUrls(&layout).empty());
            touch(&layout, "go"); // the real address still comes through
            ASSERT_TRUE(panelOpened(1));
            EXPECT_TRUE(waitUntil([&] { return trayTips() == std::vector<std::wstring>{TIP_RUNNING}; }));
        }
    }
    EXPECT_EQ(browserUrls(&layout), std::vector<std::string>{URL});
    ASSERT_TRUE(PostMessageW(window, WM_CLOSE, 0, 0));
    expectQuietEnd(0);
    expectNothingLeft();
}

// ---- the update road -------------------------------------------------------------------------------------

static ULONGLONG fileTime(const FILETIME &time) {
    return ((ULONGLONG)time.dwHighDateTime << 32) | time.dwLowDateTime;
}

TEST_F(Host, UpdateStartsTheLastAcceptedInstallerOnceTheTreeAndTheLockAreGone) {
    std::wstring first = placeInstaller("1.0.0");
    std::wstring last = placeInstaller("2.0.10");
    std::wstring missing = updatesFolder() + L"\\ZEVIK-3.0.0.exe"; // refused: no such file
    ASSERT_FALSE(first.empty() || last.empty());
    std::string script = ADDRESS + "spawn-alone keeper.mjs\nwaitfile go\n" + installerLine(first) +
                         installerLine(last) + installerLine(missing) + "exit 0\n";
    ASSERT_TRUE(makeLayout(&layout, script));
    ASSERT_TRUE(writeScript(&layout, L"keeper.mjs", "hang\n"));
    // The installer starts the updated host, as a real one would, and records how it ended.
    SetEnvironmentVariableW(L"E2E_INSTALLER_THEN", layout.exe);
    host = startHost(&layout, &pid);
    SetEnvironmentVariableW(L"E2E_INSTALLER_THEN", NULL);
    ASSERT_NE(host, nullptr);

    // The keeper outlives the child: only closing the job ends it.
    ASSERT_TRUE(waitUntil([&] { return reportExists(&layout, "keeper.info"); }));
    HANDLE keeper = openReported(&layout, "keeper");
    ASSERT_NE(keeper, nullptr);
    touch(&layout, "go");
    expectQuietEnd(0);

    // The first installer starts the updated host and waits for it; that host starts the installer
    // again after its own run.
    std::vector<std::string> starts;
    std::vector<std::string> thens;
    auto readLog = [&] {
        starts.clear();
        thens.clear();
        for (const std::string &line : installerLog(&layout)) {
            if (field(line, "then").empty()) starts.push_back(line);
            else thens.push_back(field(line, "then"));
        }
        return thens.size() == 1 && starts.size() == 2;
    };
    EXPECT_TRUE(waitUntil(readLog, 60000));
    EXPECT_EQ(thens, std::vector<std::string>{"0"});
    // Started by the first host and by the one that the installer started, each after its own exit.
    ASSERT_EQ(starts.size(), 2u);
    for (const std::string &line : starts) {
        EXPECT_NE(line.find(" ZEVIK-2.0.10.exe "), std::string::npos) << line;
        EXPECT_EQ(field(line, "mutex"), "0") << line;
        EXPECT_EQ(field(line, "tree"), "0") << line;
    }
    EXPECT_EQ(events(&layout, "host", "start").size(), 2u); // the updated host was a first instance

    // The keeper had ended before the first installer was even created.
    FILETIME created, exited, kernel, user;
    ASSERT_TRUE(GetProcessTimes(keeper, &created, &exited, &kernel, &user));
    EXPECT_LE(fileTime(exited), _strtoui64(field(starts[0], "created").c_str(), NULL, 10));
    CloseHandle(keeper);

    std::vector<TracedCall> opens = tracedCalls(&layout, "shell32.ShellExecuteW");
    std::vector<std::string> expected = {"00000000", "open", utf8(last), "00000000", "00000000", "00000001"};
    EXPECT_TRUE(std::any_of(opens.begin(), opens.end(), [&](const TracedCall &call) { return call.args == expected; }));
    EXPECT_EQ(browserUrls(&layout), (std::vector<std::string>{URL, URL}));
}

TEST_F(Host, InstallerGoneBeforeTheExitGivesItsMessageAndStillExitsWithZero) {
    std::wstring installer = placeInstaller("1.2.3");
    ASSERT_FALSE(installer.empty());
    // The address after the installer line: once the panel opens, the installer has been accepted.
    start(installerLine(installer) + ADDRESS + "waitfile go\nexit 0\n");
    ASSERT_TRUE(panelOpened(1));
    ASSERT_TRUE(DeleteFileW(installer.c_str()));
    touch(&layout, "go");

    Box box;
    ASSERT_TRUE(waitBox(&layout, pid, &box));
    expectErrorBox(box, INSTALLER_FAILURE_TEXT);
    EXPECT_FALSE(treeAlive(&layout));
    HANDLE lock = OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\ZEVIK.Desktop");
    EXPECT_EQ(lock, nullptr);
    if (lock) CloseHandle(lock);
    ASSERT_TRUE(answerBox(box, IDOK));
    DWORD code = 99;
    ASSERT_TRUE(waitExit(host, E2E_WAIT, &code));
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(installerLog(&layout).empty());
}

// ---- re-entry: the child ends while a box waits for the user -------------------------------------------

TEST_F(Host, ChildEndingWhileTheCloseConfirmationIsOpenStillEndsTheHost) {
    start(ADDRESS + "waitfile go\nexit 0\n");
    ASSERT_TRUE(panelOpened(1));
    ASSERT_TRUE(postTray(window, WM_RBUTTONUP));
    ASSERT_TRUE(chooseMenuItem(pid, 1));
    Box confirm;
    ASSERT_TRUE(waitBox(&layout, pid, &confirm));
    ASSERT_EQ(confirm.text, CONFIRM_TEXT);
    touch(&layout, "go");
    // The confirmation belongs to the host window, and goes with it.
    DWORD code = 99;
    EXPECT_TRUE(waitExit(host, E2E_WAIT, &code));
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(readReport(&layout, "host.stdin"), "");
    expectNothingLeft();
}

TEST_F(Host, UnexpectedExitWhileTheStartupBoxIsOpenGivesItsOwnBox) {
    start("waitfile go\nexit 4\n");
    Box deadline;
    ASSERT_TRUE(waitBox(&layout, pid, &deadline, 60000));
    expectErrorBox(deadline, STARTUP_DEADLINE_TEXT);
    touch(&layout, "go");
    // The exit is handled while the first box is open: a second box. Once it is answered the window goes
    // and the quit that follows ends the first box's loop too, so the host ends without waiting for it.
    Box exited;
    ASSERT_TRUE(waitUntil([&] {
        for (const Box &box : findBoxes(&layout, pid)) {
            if (box.hwnd != deadline.hwnd && !box.text.empty()) {
                exited = box;
                return true;
            }
        }
        return false;
    }));
    expectErrorBox(exited, UNEXPECTED_EXIT_TEXT);
    ASSERT_TRUE(answerBox(exited, IDOK));
    DWORD code = 99;
    EXPECT_TRUE(waitExit(host, E2E_WAIT, &code));
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(readReport(&layout, "host.stdin"), "");
    expectNothingLeft();
}
