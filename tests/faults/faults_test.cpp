// The real host against every way its child, its own process, its session or a stranger can go wrong:
// each scenario checks that nothing the child announced is lost and that nothing is left running.
#include "harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const char ADDRESS_LINE[] = "Local development address: http://127.0.0.1:43117/#setup=abcdefghijklmnopqrstuvwxyz012345";
const char URL[] = "http://127.0.0.1:43117/#setup=abcdefghijklmnopqrstuvwxyz012345";
const wchar_t UNEXPECTED_EXIT[] =
    L"ZEVIK beklenmedik şekilde kapandı. Yeniden açın; sorun sürerse teknik destek isteyin.";
const wchar_t START_DEADLINE[] = L"ZEVIK açılamadı. Programı tekrar açın; sorun sürerse teknik destek isteyin.";
const wchar_t STOP_DEADLINE[] =
    L"ZEVIK zamanında kapanamadı. Uygulama kapatılacak; yeniden açınca teknik durum raporunu kontrol edin.";
const DWORD DEADLINE_WAIT = 75000;   // a 30 s or 45 s deadline of the host, with Wine's slowness on top
const DWORD FLOOD_WAIT = 200000;     // the host reads a byte at a time: under Wine each read is a round trip
const DWORD SETTLE_MS = 1500;        // long enough for a wrong exit or a wrong box to show itself

// One host run: its layout, its process and its window.
struct HostRun {
    Layout layout;
    HANDLE host;
    DWORD pid;
    HWND window;
};

std::string addressScript(const std::string &rest) {
    return std::string("print ") + ADDRESS_LINE + "\n" + rest;
}

// An installer in the updates folder and the line that announces it.
std::string installerLine(const char *version) {
    std::wstring path = placeInstaller(version);
    return path.empty() ? std::string("print no installer\n")
                        : "print Desktop update installer: " + scriptText(utf8(path)) + "\n";
}

// Lays out the child's script (and the scripts it spawns), starts the host and waits for its window.
void startRun(HostRun *run, const std::string &script,
              const std::vector<std::pair<const wchar_t *, std::string>> &others = {}) {
    *run = HostRun{};
    ASSERT_TRUE(registerBrowser());
    ASSERT_TRUE(makeLayout(&run->layout, script));
    for (const auto &other : others) ASSERT_TRUE(writeScript(&run->layout, other.first, other.second));
    run->host = startHost(&run->layout, &run->pid);
    ASSERT_TRUE(run->host != NULL);
    ASSERT_TRUE(waitUntil([&] { return (run->window = hostWindow(run->pid)) != NULL; }));
}

bool browserOpened(HostRun *run, size_t times, DWORD ms = E2E_WAIT) {
    return waitUntil([&] { return browserUrls(&run->layout).size() >= times; }, ms);
}

// The lines that the child read on its standard input.
std::vector<std::string> childInput(HostRun *run) {
    return events(&run->layout, "host", "line");
}

// Waits for the host's next box, checks that it is the error box with this text, and answers it.
void answerErrorBox(HostRun *run, const wchar_t *text, DWORD ms) {
    Box box;
    ASSERT_TRUE(waitBox(&run->layout, run->pid, &box, ms)) << "no box came";
    EXPECT_EQ(utf8(text), utf8(box.text));
    EXPECT_EQ("ZEVIK", utf8(box.caption));
    EXPECT_EQ(ICON_ERROR, box.icon);
    EXPECT_TRUE(answerBox(box, IDOK));
}

// The host has ended with this code, and nothing of it is left: no process of the child's tree, no
// lock, no window and, when the host ended by itself, no icon.
void expectNothingLeft(HostRun *run, DWORD expectedCode, bool checkTray = true) {
    DWORD code = 12345;
    ASSERT_TRUE(waitExit(run->host, E2E_WAIT, &code)) << "the host is still running";
    EXPECT_EQ(expectedCode, code);
    EXPECT_TRUE(waitUntil([&] { return !treeAlive(&run->layout); }, 10000)) << "the child's tree still runs";
    HANDLE lock = OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\ZEVIK.Desktop");
    EXPECT_TRUE(lock == NULL) << "the single-instance lock is still held";
    if (lock) CloseHandle(lock);
    EXPECT_TRUE(FindWindowW(L"ZEVIKDesktopHost", NULL) == NULL);
    if (checkTray) {
        EXPECT_FALSE(trayIconShown(run->window));
    }
}

// The installer of this version was started once, after the host had released its lock and its job had
// ended the child's tree.
void expectInstallerStarted(HostRun *run, const char *version) {
    std::string file = std::string("ZEVIK-") + version + ".exe";
    ASSERT_TRUE(waitUntil([&] { return !installerLog(&run->layout).empty(); })) << "no installer was started";
    Sleep(SETTLE_MS);
    std::vector<std::string> log = installerLog(&run->layout);
    ASSERT_EQ(1u, log.size());
    EXPECT_NE(std::string::npos, log[0].find(" " + file + " ")) << log[0];
    EXPECT_EQ("0", field(log[0], "mutex")) << log[0];
    EXPECT_EQ("0", field(log[0], "tree")) << log[0];
}

void finishRun(HostRun *run) {
    if (run->host) CloseHandle(run->host);
    removeLayout(&run->layout);
}

// ---- the child fails ------------------------------------------------------------------------------

TEST(ChildFaults, CrashOrFailedExitIsReportedOnceAndLosesNothing) {
    struct Case {
        const char *name;
        bool announced; // the address line comes before the failure
        const char *failure;
    } cases[] = {
        {"crash while running", true, "crash\n"},
        {"exit 3 while running", true, "exit 3\n"},
        {"crash while starting", false, "crash\n"},
        {"exit 3 while starting", false, "exit 3\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clearUpdates();
        HostRun run;
        std::string script = installerLine("1.2") + "waitfile go\n" + c.failure;
        ASSERT_NO_FATAL_FAILURE(startRun(&run, c.announced ? addressScript(script) : script));
        if (c.announced) {
            ASSERT_TRUE(browserOpened(&run, 1));
        }
        ASSERT_TRUE(waitUntil([&] { return reportExists(&run.layout, "host.info"); }));
        touch(&run.layout, "go");
        answerErrorBox(&run, UNEXPECTED_EXIT, E2E_WAIT);
        expectNothingLeft(&run, 0);
        expectInstallerStarted(&run, "1.2"); // announced before the failure, started all the same
        EXPECT_EQ(c.announced ? 1u : 0u, browserUrls(&run.layout).size());
        EXPECT_TRUE(childInput(&run).empty()) << "no stop was asked for";
        finishRun(&run);
    }
}

TEST(ChildFaults, HangAfterShutdownEndsWithTheStopDeadline) {
    clearUpdates();
    HostRun run;
    ASSERT_NO_FATAL_FAILURE(
        startRun(&run, addressScript(installerLine("2.0") + "await shutdown\ntouch got-shutdown\nhang\n")));
    ASSERT_TRUE(browserOpened(&run, 1));
    PostMessageW(run.window, WM_CLOSE, 0, 0);
    ASSERT_TRUE(waitUntil([&] { return reportExists(&run.layout, "got-shutdown"); }));
    ULONGLONG asked = GetTickCount64();
    answerErrorBox(&run, STOP_DEADLINE, DEADLINE_WAIT);
    EXPECT_GE(GetTickCount64() - asked, 44000u) << "the stop deadline fell early";
    // The job is terminated after the box; no second box (the stop was asked for) holds the exit up.
    expectNothingLeft(&run, 0);
    EXPECT_EQ(std::vector<std::string>{"shutdown"}, childInput(&run));
    expectInstallerStarted(&run, "2.0");
    finishRun(&run);
}

TEST(ChildFaults, SilentChildGetsTheStartDeadlineThenTheShutdownCommand) {
    HostRun run;
    ASSERT_NO_FATAL_FAILURE(startRun(&run, "await shutdown\nexit 0\n"));
    Box box;
    ASSERT_TRUE(waitBox(&run.layout, run.pid, &box, DEADLINE_WAIT));
    EXPECT_EQ(utf8(START_DEADLINE), utf8(box.text));
    Sleep(SETTLE_MS);
    EXPECT_TRUE(childInput(&run).empty()) << "the shutdown command came before the box was answered";
    EXPECT_TRUE(answerBox(box, IDOK));
    expectNothingLeft(&run, 0);
    EXPECT_EQ(std::vector<std::string>{"shutdown"}, childInput(&run));
    EXPECT_TRUE(browserUrls(&run.layout).empty());
    finishRun(&run);
}

TEST(ChildFaults, ClosedOutputKeepsTheHostUntilTheChildEnds) {
    HostRun run;
    ASSERT_NO_FATAL_FAILURE(startRun(&run, addressScript("closeout\ntouch closed\nawait shutdown\nexit 0\n")));
    ASSERT_TRUE(browserOpened(&run, 1));
    ASSERT_TRUE(waitUntil([&] { return reportExists(&run.layout, "closed"); }));
    Sleep(SETTLE_MS);
    EXPECT_TRUE(isRunning(run.host)) << "the host ended with the child's output instead of the child";
    EXPECT_TRUE(findBoxes(&run.layout, run.pid).empty());
    EXPECT_TRUE(trayIconShown(run.window));
    PostMessageW(run.window, WM_CLOSE, 0, 0);
    expectNothingLeft(&run, 0);
    EXPECT_EQ(std::vector<std::string>{"shutdown"}, childInput(&run));
    finishRun(&run);
}

TEST(ChildFaults, FloodOfRandomBytesAndAnOverlongLineLosesNoAnnouncement) {
    clearUpdates();
    HostRun run;
    // The address, a quarter of a megabyte of random bytes whose LFs make lines of many lengths, the end of
    // the last random line, an installer line, then a line longer than the host takes: the host reads
    // nothing after it, so the second installer line is never seen.
    std::string script = addressScript("random 262144 7\nprint\n" + installerLine("3.0") + "fill 40000 x\nprint\n" +
                                       installerLine("3.1") + "touch flooded\nawait shutdown\nexit 0\n");
    ASSERT_NO_FATAL_FAILURE(startRun(&run, script));
    ASSERT_TRUE(browserOpened(&run, 1));
    ASSERT_TRUE(waitUntil([&] { return reportExists(&run.layout, "flooded"); }, FLOOD_WAIT));
    Sleep(SETTLE_MS);
    EXPECT_TRUE(isRunning(run.host));
    EXPECT_TRUE(findBoxes(&run.layout, run.pid).empty());
    PostMessageW(run.window, WM_CLOSE, 0, 0);
    expectNothingLeft(&run, 0);
    EXPECT_EQ(std::vector<std::string>{URL}, browserUrls(&run.layout));
    expectInstallerStarted(&run, "3.0");
    finishRun(&run);
}

TEST(ChildFaults, GrandchildrenEndWithTheHost) {
    struct Case {
        const char *name;
        const char *spawn;  // how the child and its child start the next generation
        bool holdsOutput;   // the descendants inherit the child's output, so it does not end with the child
    } cases[] = {
        {"descendants without the child's handles", "spawn-alone", false},
        {"descendants holding the child's output", "spawn", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HostRun run;
        std::string script =
            addressScript(std::string(c.spawn) + " son.mjs\nawait shutdown\nexit 0\n");
        ASSERT_NO_FATAL_FAILURE(startRun(&run, script,
                                         {{L"son.mjs", std::string("name son\n") + c.spawn + " grandson.mjs\nhang\n"},
                                          {L"grandson.mjs", "name grandson\nhang\n"}}));
        ASSERT_TRUE(browserOpened(&run, 1));
        ASSERT_TRUE(waitUntil([&] { return reportExists(&run.layout, "grandson.info"); }));
        HANDLE son = openReported(&run.layout, "son");
        HANDLE grandson = openReported(&run.layout, "grandson");
        ASSERT_TRUE(son && grandson);
        PostMessageW(run.window, WM_CLOSE, 0, 0);
        if (c.holdsOutput) answerErrorBox(&run, STOP_DEADLINE, DEADLINE_WAIT);
        expectNothingLeft(&run, 0);
        EXPECT_TRUE(waitExit(son, 5000));
        EXPECT_TRUE(waitExit(grandson, 5000));
        CloseHandle(son);
        CloseHandle(grandson);
        finishRun(&run);
    }
}

// ---- the host itself is killed or started many times --------------------------------------------------

TEST(HostFaults, KilledAtEveryStageLeavesNothingRunning) {
    struct Case {
        const char *name;
        const char *script;
        bool announce;  // wait for the browser before the kill
        bool stop;      // ask the host to stop and wait until the child has the command
    } cases[] = {
        {"starting", "touch ready\nawait shutdown\nexit 0\n", false, false},
        {"running", "touch ready\nawait shutdown\nexit 0\n", true, false},
        {"stopping", "touch ready\nawait shutdown\ntouch got-shutdown\nhang\n", true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HostRun run;
        ASSERT_NO_FATAL_FAILURE(startRun(&run, c.announce ? addressScript(c.script) : c.script));
        ASSERT_TRUE(waitUntil([&] { return reportExists(&run.layout, "ready"); }));
        if (c.announce) {
            ASSERT_TRUE(browserOpened(&run, 1));
        }
        if (c.stop) {
            PostMessageW(run.window, WM_CLOSE, 0, 0);
            ASSERT_TRUE(waitUntil([&] { return reportExists(&run.layout, "got-shutdown"); }));
        }
        ASSERT_TRUE(TerminateProcess(run.host, 9));
        // A killed process leaves its icon for the notification area to notice later, as on Windows.
        expectNothingLeft(&run, 9, false);
        // The lock died with the host: a new start is a first instance that starts its own child.
        HANDLE again = startHost(&run.layout);
        ASSERT_TRUE(again != NULL);
        EXPECT_TRUE(waitUntil([&] { return events(&run.layout, "host", "start").size() == 2; }))
            << "the next start did not become a host of its own";
        // Its panel must be open before the clean-up ends it: under Wine, a browser whose start is cut
        // off by the end of the process starting it stays behind for good, half made.
        if (c.announce) {
            EXPECT_TRUE(browserOpened(&run, 2)) << "the next start did not open the panel";
        }
        CloseHandle(again);
        finishRun(&run);
    }
}

TEST(HostFaults, FiftyStartsAtOnceMakeOneHostAndOneChild) {
    HostRun run = {};
    ASSERT_TRUE(registerBrowser());
    ASSERT_TRUE(makeLayout(&run.layout, addressScript("await shutdown\nexit 0\n")));
    // Made suspended and let go together, so that they race for the lock.
    const int STARTS = 50;
    PROCESS_INFORMATION started[STARTS] = {};
    for (int i = 0; i < STARTS; i++) {
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        std::wstring commandLine = std::wstring(L"\"") + run.layout.exe + L"\"";
        ASSERT_TRUE(CreateProcessW(run.layout.exe, &commandLine[0], NULL, NULL, FALSE, CREATE_SUSPENDED, NULL,
                                   run.layout.root, &startup, &started[i]));
    }
    for (int i = 0; i < STARTS; i++) ResumeThread(started[i].hThread);
    auto ended = [&] {
        int count = 0;
        for (int i = 0; i < STARTS; i++) count += WaitForSingleObject(started[i].hProcess, 0) == WAIT_OBJECT_0;
        return count;
    };
    EXPECT_TRUE(waitUntil([&] { return ended() >= STARTS - 1; }, 60000));
    Sleep(SETTLE_MS);
    int running = -1;
    for (int i = 0; i < STARTS; i++) {
        DWORD code = 12345;
        if (waitExit(started[i].hProcess, 0, &code)) {
            EXPECT_EQ(0u, code) << "start " << i;
        } else {
            EXPECT_EQ(-1, running) << "starts " << running << " and " << i << " both run";
            running = i;
        }
    }
    ASSERT_NE(-1, running);
    run.host = started[running].hProcess;
    run.pid = started[running].dwProcessId;
    run.window = hostWindow(run.pid);
    ASSERT_TRUE(browserOpened(&run, 1));
    EXPECT_EQ(1u, events(&run.layout, "host", "start").size()) << "more than one child was started";
    PostMessageW(run.window, WM_CLOSE, 0, 0);
    expectNothingLeft(&run, 0);
    for (int i = 0; i < STARTS; i++) {
        CloseHandle(started[i].hThread);
        if (i != running) CloseHandle(started[i].hProcess);
    }
    finishRun(&run);
}

TEST(HostFaults, ForeignPostsOfEveryApplicationMessageChangeNothing) {
    HostRun run;
    ASSERT_NO_FATAL_FAILURE(startRun(&run, addressScript("await shutdown\nexit 0\n")));
    ASSERT_TRUE(browserOpened(&run, 1));
    // Parameters that look like pointers, exit codes and nothing at all. MSG_OPEN is the one number that
    // any process may send; each of its posts opens the panel once more.
    const struct {
        WPARAM wParam;
        LPARAM lParam;
    } garbage[] = {{0xDEADBEEF, (LPARAM)0xFEEDFACECAFEBEEFull}, {(WPARAM)-1, -1}, {1, 0x7FFE0000}, {0, 0}};
    const UINT MSG_OPEN_NUMBER = WM_APP + 5;
    unsigned failedPosts = 0, opens = 0;
    for (UINT msg = WM_APP; msg <= 0xBFFF; msg++) {
        for (const auto &g : garbage) {
            if (!PostMessageW(run.window, msg, g.wParam, g.lParam)) failedPosts++;
            else if (msg == MSG_OPEN_NUMBER) opens++;
        }
    }
    EXPECT_EQ(0u, failedPosts);
    // Posted messages are handled in order: once this last open request has opened the panel, every
    // garbage post before it has been handled.
    PostMessageW(run.window, MSG_OPEN_NUMBER, 0, 0);
    ASSERT_TRUE(browserOpened(&run, 2 + opens, 120000));
    Sleep(SETTLE_MS);
    EXPECT_TRUE(isRunning(run.host));
    EXPECT_TRUE(findBoxes(&run.layout, run.pid).empty());
    EXPECT_EQ(std::vector<std::string>(2 + opens, URL), browserUrls(&run.layout));
    EXPECT_TRUE(childInput(&run).empty());
    PostMessageW(run.window, WM_CLOSE, 0, 0);
    expectNothingLeft(&run, 0);
    EXPECT_EQ(std::vector<std::string>{"shutdown"}, childInput(&run));
    finishRun(&run);
}

// ---- the session ends ---------------------------------------------------------------------------------

// The session ends with the host starting (no address yet) or already stopping (the child has the
// shutdown command and does not exit): no box and no deadline, the job is ended and the host follows.
// No installer here: once the host has handled the end of the session, wineboot ends its process, which
// may be before the exit has started an installer.
void sessionEnds(bool stopFirst) {
    HostRun run;
    std::string rest = "touch ready\nawait shutdown\ntouch got-shutdown\nhang\n";
    ASSERT_NO_FATAL_FAILURE(startRun(&run, stopFirst ? addressScript(rest) : rest));
    ASSERT_TRUE(waitUntil([&] { return reportExists(&run.layout, "ready"); }));
    if (stopFirst) {
        ASSERT_TRUE(browserOpened(&run, 1));
        PostMessageW(run.window, WM_CLOSE, 0, 0);
        ASSERT_TRUE(waitUntil([&] { return reportExists(&run.layout, "got-shutdown"); }));
    }
    ASSERT_TRUE(endSession());
    expectNothingLeft(&run, 0);
    // While starting, the job may end the child before it has noted the command; never a second one.
    EXPECT_LE(childInput(&run).size(), 1u);
    if (stopFirst) {
        EXPECT_EQ(std::vector<std::string>{"shutdown"}, childInput(&run));
    }
    EXPECT_EQ(stopFirst ? 1u : 0u, browserUrls(&run.layout).size());
    finishRun(&run);
}

TEST(SessionFaults, SessionEndWhileStarting) {
    sessionEnds(false);
}

TEST(SessionFaults, SessionEndWhileStopping) {
    sessionEnds(true);
}

} // namespace
