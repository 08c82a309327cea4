// Updates that commit only once the new version runs, under Wine: broken releases (a service that exits
// with 3 at once, one that never announces its address, one that announces one and listens nowhere) are
// rolled back to the previous version, which opens its panel again and offers the release once more; a
// release that fails every time is tried twice and then refused; one whose first start is slow once is
// installed by the next update; a good release commits with the shop's panel already up; a run cut short
// during the trial or its rollback is decided at the next log-on, and a failure is counted once; a close
// by the user during the trial, or the end of the Windows session, holds nothing against the new version;
// a rollback that a held file leaves unfinished ends its run with 2 and is finished at the next log-on;
// a service that hands over to a newer release has that one installed; and a setup program kept in the
// install folder rolls a broken release back like any other.
#include "setup_fixture.h"

using namespace setuptest;

namespace {

const wchar_t TRIED_AGAIN[] = L"geri alındı; bir sonraki güncellemede bir kez daha denenecek.";
const wchar_t NOT_AGAIN[] = L"geri alındı; bu sürüm bir daha denenmeyecek.";

class SetupTrial : public Setup {
protected:
    std::wstring folder = defaultFolder();

    std::wstring localFile(const wchar_t *name) { return localAppData() + L"\\ZEVIK-local\\" + name; }

    // What the setup program wrote for the service about its last run: "VERSION RESULT REASON".
    std::string outcome() {
        std::string text = readText(localFile(L"update-outcome.txt"));
        std::smatch version, result, reason;
        if (!std::regex_search(text, version, std::regex("\nversion ([0-9.]+)\n")) ||
            !std::regex_search(text, result, std::regex("\nresult ([a-z-]+)\n")) ||
            !std::regex_search(text, reason, std::regex("\nreason ([a-z-]+)\n")))
            return std::string();
        return version[1].str() + " " + result[1].str() + " " + reason[1].str();
    }

    std::string heldList() { return readText(localFile(L"held-versions.txt")); }

    // When the engine wrote the outcome, in seconds, by the record's own time; -1 when it has none.
    long long outcomeTime() {
        std::smatch at;
        std::string text = readText(localFile(L"update-outcome.txt"));
        if (!std::regex_search(text, at, std::regex("\ntime ([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})Z\n")))
            return -1;
        SYSTEMTIME time = {};
        time.wYear = (WORD)atoi(at[1].str().c_str());
        time.wMonth = (WORD)atoi(at[2].str().c_str());
        time.wDay = (WORD)atoi(at[3].str().c_str());
        time.wHour = (WORD)atoi(at[4].str().c_str());
        time.wMinute = (WORD)atoi(at[5].str().c_str());
        time.wSecond = (WORD)atoi(at[6].str().c_str());
        FILETIME file;
        if (!SystemTimeToFileTime(&time, &file)) return -1;
        return (long long)((((ULONGLONG)file.dwHighDateTime << 32) | file.dwLowDateTime) / 10000000ULL);
    }

    // The outcome once it is WANTED, or the last one after MS, with what ran then to say why.
    std::string waitOutcome(const std::string &wanted, DWORD ms = TRIAL_WAIT) {
        if (waitUntil([&] { return outcome() == wanted; }, ms)) return wanted;
        printf("no outcome \"%s\"; running:\n", wanted.c_str());
        for (const RunningProcess &process : runningProcesses()) printf("  %lu %ls\n", process.pid, process.image.c_str());
        return outcome();
    }

    // VERSION's setup program where the service puts a downloaded update; 1.0.0's service announces it.
    std::wstring announce(const wchar_t *version) {
        std::wstring update = updatesFolder() + L"\\ZEVIK-" + version + L".exe";
        if (!CopyFileW(setupProgram(version).c_str(), update.c_str(), FALSE)) return std::wstring();
        SetEnvironmentVariableW(L"ZEVIK_UPDATE_INSTALLER", update.c_str());
        return update;
    }

    // 1.0.0 installed with VERSION announced, then closed as a user closes it: the host starts the update.
    void updateThroughTheHost(const wchar_t *version) {
        ASSERT_FALSE(announce(version).empty());
        ASSERT_NO_FATAL_FAILURE(installSilently(L"1.0.0"));
        ASSERT_TRUE(waitUntil([&] { return journalCount("announced installer") == 1; }));
        DWORD host = onlyProcess(folder, L"ZEVIK.exe");
        ASSERT_NE(host, 0u);
        SetEnvironmentVariableW(L"ZEVIK_UPDATE_INSTALLER", NULL); // the next service announces nothing
        PostMessageW(hostWindow(host), WM_CLOSE, 0, 0);
    }

    // A setup program of the updates folder or a step of the engine still runs (a notice box among them).
    bool setupRuns() {
        std::wstring updates = lower(updatesFolder() + L"\\");
        for (const RunningProcess &process : runningProcesses()) {
            std::wstring image = lower(process.image);
            if (image.compare(0, updates.size(), updates) == 0 || image.find(L"\\setupengine.exe") != std::wstring::npos)
                return true;
        }
        return false;
    }

    // Every setup program and engine step ended within MS; when not, what still runs is listed.
    bool setupEnded(DWORD ms = STEP_WAIT) {
        if (waitUntil([&] { return !setupRuns(); }, ms)) return true;
        printf("a setup program or an engine step still runs:\n");
        for (const RunningProcess &process : runningProcesses()) {
            printf("  %lu %ls\n", process.pid, process.image.c_str());
            for (const Box &box : findBoxes(nullptr, process.pid)) printf("    its box: %s\n", utf8(box.text).c_str());
        }
        return false;
    }

    // The box that tells the user what the update came to: shown by a process of its own, answered.
    std::wstring answerNotice() {
        std::wstring text;
        waitUntil(
            [&] {
                for (const RunningProcess &process : processesFrom(localAppData() + L"\\ZEVIK-local"))
                    if (answerMessageBox(process.pid, &text, 100)) return true;
                return false;
            },
            STEP_WAIT);
        return text;
    }

    // A power cut: the setup program, the engine and everything of ZEVIK end at once.
    void powerCut() {
        endSetupPrograms();
        std::wstring prefix = folder + L"\\";
        endProcesses([&](const RunningProcess &p) { return _wcsnicmp(p.image.c_str(), prefix.c_str(), prefix.size()) == 0; });
    }

    // The next log-on: every Run value started as Windows starts them.
    void logOn() {
        for (const wchar_t *value : {L"ZEVIK", L"ZEVIK-update"}) {
            std::wstring commandLine = regString(RUN_KEY, value);
            ASSERT_NE(commandLine, L"") << utf8(value);
            STARTUPINFOW startup = {};
            startup.cb = sizeof startup;
            PROCESS_INFORMATION process = {};
            ASSERT_TRUE(CreateProcessW(NULL, &commandLine[0], NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process));
            CloseHandle(process.hThread);
            CloseHandle(process.hProcess);
        }
    }

    // The previous version whole and running again: its files, entry and Run value, one host and one
    // service, its panel opened anew (the last opening, with a token that the first one did not have).
    void expectPreviousVersionBack(const std::string &firstUrl) {
        expectWhole(folder, "1.0.0");
        EXPECT_EQ(regString(UNINSTALL_KEY, L"DisplayVersion"), L"1.0.0");
        EXPECT_EQ(regString(RUN_KEY, L"ZEVIK"), L"\"" + folder + L"\\ZEVIK.exe\"");
        EXPECT_EQ(regString(RUN_KEY, L"ZEVIK-update"), L"") << "the start-up step of the trial stayed";
        ASSERT_TRUE(waitUntil([&] { return onlyProcess(folder, L"node.exe") != 0; }, PANEL_WAIT));
        EXPECT_NE(onlyProcess(folder, L"ZEVIK.exe"), 0u) << "not exactly one host runs";
        Panel first = parsePanel(firstUrl), last;
        bool reopened = waitUntil(
            [&] {
                std::vector<std::string> urls = browserUrls(&layout);
                last = urls.empty() ? Panel() : parsePanel(urls.back());
                return last.token != first.token && httpGet(last.port, "/").find("Sürüm 1.0.0") != std::string::npos;
            },
            PANEL_WAIT);
        EXPECT_TRUE(reopened) << "the previous version's panel was not opened anew";
    }
};

struct BrokenRelease {
    const wchar_t *version;
    const char *reason; // what the outcome names
    const char *name;
};

class SetupTrialBroken : public SetupTrial, public ::testing::WithParamInterface<BrokenRelease> {};

// Announced and started by the host's exit, a broken release never takes over: the previous version
// comes back whole and takes orders again, the user is told once that the release will be tried once
// more, its failure is counted without holding it, and the previous version's service offers it again.
TEST_P(SetupTrialBroken, IsRolledBackToThePreviousVersionWhichRunsAgainAndOffersItOnceMore) {
    const BrokenRelease &release = GetParam();
    std::string tried = utf8(release.version);
    ASSERT_NO_FATAL_FAILURE(updateThroughTheHost(release.version));
    std::string firstUrl = browserUrls(&layout).front();
    EXPECT_EQ(waitOutcome(tried + " rolled-back " + release.reason), tried + " rolled-back " + release.reason);
    EXPECT_NE(readText(localFile(L"update-outcome.txt")).find("\nheld no\n"), std::string::npos);
    std::wstring notice = answerNotice();
    EXPECT_NE(notice.find(L"(" + std::wstring(release.version) + L") bu bilgisayarda düzgün çalışmadı ve " + TRIED_AGAIN),
              std::wstring::npos)
        << utf8(notice);
    EXPECT_NE(notice.find(L"ZEVIK yeniden açıldı"), std::wstring::npos) << utf8(notice);
    ASSERT_TRUE(waitUntil([&] { return !setupRuns(); }, STEP_WAIT)) << "the setup program did not end";
    ASSERT_NO_FATAL_FAILURE(expectPreviousVersionBack(firstUrl));
    EXPECT_EQ(heldList(), "ZEVIK held versions 1\n" + tried + " 1\n");
    EXPECT_TRUE(waitUntil([&] { return journalCount("announced installer") == 2; }))
        << "the previous version's service did not offer the release again";
}

const BrokenRelease BROKEN_RELEASES[] = {
    {L"2.1.0", "host-box", "ServiceExitsAtOnce"},
    {L"2.2.0", "host-box", "ServiceNeverAnnounces"},
    {L"2.3.0", "not-listening", "ServiceListensNowhere"},
};

std::string releaseName(const ::testing::TestParamInfo<BrokenRelease> &info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Releases, SetupTrialBroken, ::testing::ValuesIn(BROKEN_RELEASES), releaseName);

// A release that fails every time: rolled back with "tried again", offered again by the previous
// version's service and tried at the next close of ZEVIK, rolled back with "not again" and held; the
// service offers it no more, and its setup program started by hand changes nothing.
TEST_F(SetupTrial, ReleaseThatFailsEveryTimeIsTriedTwiceThenRefused) {
    ASSERT_NO_FATAL_FAILURE(updateThroughTheHost(L"2.1.0"));
    std::string firstUrl = browserUrls(&layout).front();
    EXPECT_EQ(waitOutcome("2.1.0 rolled-back host-box"), "2.1.0 rolled-back host-box");
    EXPECT_NE(answerNotice().find(TRIED_AGAIN), std::wstring::npos);
    ASSERT_TRUE(setupEnded());
    ASSERT_NO_FATAL_FAILURE(expectPreviousVersionBack(firstUrl));
    ASSERT_TRUE(waitUntil([&] { return journalCount("announced installer") == 2; })) << "not offered again";

    // The next close of ZEVIK starts the same update: its second trial.
    std::string secondUrl = browserUrls(&layout).back();
    PostMessageW(hostWindow(onlyProcess(folder, L"ZEVIK.exe")), WM_CLOSE, 0, 0);
    ASSERT_TRUE(waitUntil([&] { return heldList() == "ZEVIK held versions 1\n2.1.0 2\n"; }, TRIAL_WAIT))
        << "not counted a second time: " << heldList();
    EXPECT_EQ(waitOutcome("2.1.0 rolled-back host-box"), "2.1.0 rolled-back host-box");
    EXPECT_NE(readText(localFile(L"update-outcome.txt")).find("\nheld yes\n"), std::string::npos);
    std::wstring notice = answerNotice();
    EXPECT_NE(notice.find(NOT_AGAIN), std::wstring::npos) << utf8(notice);
    ASSERT_TRUE(setupEnded());
    ASSERT_NO_FATAL_FAILURE(expectPreviousVersionBack(secondUrl));
    EXPECT_TRUE(waitUntil([&] { return journalCount("installer held") == 1; })) << "the held release was offered";
    EXPECT_EQ(journalCount("announced installer"), 2);

    // Started by hand: nothing changes, ZEVIK keeps running.
    DWORD host = onlyProcess(folder, L"ZEVIK.exe");
    ULONGLONG began = GetTickCount64();
    EXPECT_EQ(run(updatesFolder() + L"\\ZEVIK-2.1.0.exe", L"", STEP_WAIT), 2u);
    EXPECT_LT(GetTickCount64() - began, 20000u) << "a held release took its time";
    EXPECT_EQ(outcome(), "2.1.0 refused held");
    expectWhole(folder, "1.0.0");
    EXPECT_EQ(onlyProcess(folder, L"ZEVIK.exe"), host) << "the running host was disturbed";
}

// A good release whose service is slow at its first start on this PC (past the host's start-up
// deadline), as a cold disk or a scanner makes it: rolled back once, offered again, and installed whole
// by the next update.
TEST_F(SetupTrial, ReleaseSlowOnceIsRolledBackThenInstalledByTheNextUpdate) {
    ASSERT_NO_FATAL_FAILURE(updateThroughTheHost(L"2.4.0"));
    std::string firstUrl = browserUrls(&layout).front();
    EXPECT_EQ(waitOutcome("2.4.0 rolled-back host-box"), "2.4.0 rolled-back host-box");
    EXPECT_NE(answerNotice().find(TRIED_AGAIN), std::wstring::npos);
    ASSERT_TRUE(setupEnded());
    ASSERT_NO_FATAL_FAILURE(expectPreviousVersionBack(firstUrl));
    ASSERT_TRUE(waitUntil([&] { return journalCount("announced installer") == 2; })) << "not offered again";

    PostMessageW(hostWindow(onlyProcess(folder, L"ZEVIK.exe")), WM_CLOSE, 0, 0);
    EXPECT_EQ(waitOutcome("2.4.0 installed -"), "2.4.0 installed -");
    ASSERT_TRUE(setupEnded());
    expectWhole(folder, "2.4.0");
    EXPECT_EQ(regString(UNINSTALL_KEY, L"DisplayVersion"), L"2.4.0");
    EXPECT_NE(onlyProcess(folder, L"ZEVIK.exe"), 0u);
    EXPECT_NE(onlyProcess(folder, L"node.exe"), 0u);
}

// A good release: the shop's panel is up while the previous version still waits aside, and the update
// commits once the new version has shown that it runs. Its service, at its first start, reads that its
// own version is on trial.
TEST_F(SetupTrial, GoodReleaseCommitsAfterItsPanelIsUp) {
    ASSERT_NO_FATAL_FAILURE(updateThroughTheHost(L"2.0.0"));
    std::string url = waitPanel(2);
    ASSERT_FALSE(url.empty()) << "2.0.0 opened no panel";
    long long tryingAt = outcomeTime();
    EXPECT_EQ(outcome(), "2.0.0 trying -");
    EXPECT_EQ(journalCount("outcome trying 2.0.0 -"), 1);
    EXPECT_NE(httpGet(parsePanel(url).port, "/").find("Son güncelleme: ZEVIK 2.0.0 bu bilgisayarda deneniyor."),
              std::string::npos);
    EXPECT_TRUE(exists(folder + L"\\.setup\\journal")) << "committed before the new version had run";
    EXPECT_NE(regString(RUN_KEY, L"ZEVIK-update"), L"") << "no start-up step decides a trial cut short";
    EXPECT_EQ(waitOutcome("2.0.0 installed -"), "2.0.0 installed -");
    // By the engine's own clock: a release that runs has shown it 32 s after its host's start, and one
    // that has not by 60 s has failed; however loaded the machine, the commit follows within that.
    long long took = outcomeTime() - tryingAt;
    printf("the trial of a good release took %lld s by its records\n", took);
    EXPECT_GE(took, 30);
    EXPECT_LE(took, 63) << "the trial decided later than its own bound";
    ASSERT_TRUE(setupEnded());
    expectWhole(folder, "2.0.0", {});
    EXPECT_EQ(regString(UNINSTALL_KEY, L"DisplayVersion"), L"2.0.0");
    EXPECT_EQ(regString(RUN_KEY, L"ZEVIK-update"), L"");
    EXPECT_NE(onlyProcess(folder, L"ZEVIK.exe"), 0u);
    EXPECT_NE(httpGet(parsePanel(url).port, "/").find("Sürüm 2.0.0"), std::string::npos);
}

// The PC goes off during the trial: the setup program and everything of ZEVIK end at once. At the next
// log-on the Run values start: the trial's own step decides it, and one whole version runs.
TEST_F(SetupTrial, TrialCutShortIsDecidedAtTheNextLogOn) {
    ASSERT_NO_FATAL_FAILURE(updateThroughTheHost(L"2.0.0"));
    ASSERT_FALSE(waitPanel(2).empty());
    powerCut();
    ASSERT_TRUE(exists(folder + L"\\.setup\\journal"));
    ASSERT_NO_FATAL_FAILURE(logOn());
    EXPECT_EQ(waitOutcome("2.0.0 installed -"), "2.0.0 installed -");
    ASSERT_TRUE(setupEnded());
    expectWhole(folder, "2.0.0");
    EXPECT_EQ(regString(RUN_KEY, L"ZEVIK-update"), L"");
    EXPECT_NE(onlyProcess(folder, L"ZEVIK.exe"), 0u) << "not exactly one host runs";
    EXPECT_NE(onlyProcess(folder, L"node.exe"), 0u);
    EXPECT_EQ(heldList().find("2.0.0"), std::string::npos) << "a trial only cut short was counted";
}

// The PC goes off as the rollback of a broken release begins (its failure just counted): at the next
// log-on the trial's own step finds the failure recorded and finishes the rollback without trying the
// release again or counting it twice, and the previous version runs whole.
TEST_F(SetupTrial, RollbackCutShortIsFinishedAtTheNextLogOn) {
    ASSERT_NO_FATAL_FAILURE(updateThroughTheHost(L"2.2.0"));
    std::string firstUrl = browserUrls(&layout).front();
    // The new version's manifest held open without delete sharing, as a scanner may, keeps the rollback
    // waiting for the folder to be free once the failure is counted: the cut then lands in that step
    // however fast or slow the machine is.
    std::wstring manifest = folder + L"\\ZEVIK.manifest";
    ASSERT_TRUE(waitUntil([&] { return readText(manifest).find("version 2.2.0\n") != std::string::npos; }, TRIAL_WAIT))
        << "the swap did not happen";
    HANDLE held = CreateFileW(manifest.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    bool counted = waitUntil([&] { return heldList() == "ZEVIK held versions 1\n2.2.0 1\n"; }, TRIAL_WAIT);
    if (counted) powerCut();
    CloseHandle(held);
    ASSERT_TRUE(counted) << "the rollback did not begin";
    ASSERT_TRUE(exists(folder + L"\\.setup\\journal")) << "the rollback was done before the cut";
    ASSERT_NO_FATAL_FAILURE(logOn());
    EXPECT_EQ(waitOutcome("2.2.0 rolled-back host-box"), "2.2.0 rolled-back host-box");
    EXPECT_NE(answerNotice().find(TRIED_AGAIN), std::wstring::npos);
    ASSERT_TRUE(setupEnded());
    ASSERT_NO_FATAL_FAILURE(expectPreviousVersionBack(firstUrl));
    EXPECT_EQ(heldList(), "ZEVIK held versions 1\n2.2.0 1\n");
}

// The setup program ended during the trial, and a setup program run by hand next: the update cut
// short is put back first, and that run installs whole.
TEST_F(SetupTrial, TrialCutShortIsPutBackByTheNextSetupRun) {
    ASSERT_NO_FATAL_FAILURE(updateThroughTheHost(L"2.0.0"));
    ASSERT_FALSE(waitPanel(2).empty());
    endSetupPrograms();
    ASSERT_TRUE(exists(folder + L"\\.setup\\journal"));
    EXPECT_EQ(run(setupProgram(L"1.0.0"), L"/S /DOWNGRADE"), 0u);
    expectWhole(folder, "1.0.0");
    EXPECT_EQ(regString(UNINSTALL_KEY, L"DisplayVersion"), L"1.0.0");
    EXPECT_EQ(regString(RUN_KEY, L"ZEVIK-update"), L"");
    EXPECT_EQ(outcome(), "1.0.0 installed -");
    EXPECT_NE(onlyProcess(folder, L"ZEVIK.exe"), 0u);
}

// The user closes ZEVIK while the new version is being checked: nothing is held against it. The
// previous version is put back without being started, and the update is offered again later.
TEST_F(SetupTrial, UserClosingZevikDuringTheTrialPostponesTheUpdate) {
    ASSERT_NO_FATAL_FAILURE(updateThroughTheHost(L"2.0.0"));
    ASSERT_FALSE(waitPanel(2).empty());
    DWORD host = onlyProcess(folder, L"ZEVIK.exe");
    ASSERT_NE(host, 0u);
    // The engine sees the question from outside, between two looks: a user takes far longer to answer it
    // than the 0.3 s given here.
    ASSERT_NO_FATAL_FAILURE(closeThroughMenu(host, 300));
    EXPECT_EQ(waitOutcome("2.0.0 postponed stopped"), "2.0.0 postponed stopped");
    ASSERT_TRUE(setupEnded());
    expectWhole(folder, "1.0.0");
    EXPECT_EQ(regString(UNINSTALL_KEY, L"DisplayVersion"), L"1.0.0");
    EXPECT_TRUE(processesFrom(folder).empty()) << "ZEVIK was started against the user's close";
    EXPECT_EQ(readText(localFile(L"held-versions.txt")).find("2.0.0"), std::string::npos) << "a good release was held";
}

// The same close during the trial of a setup program run by hand: the run waits for the trial to its
// end, whatever it takes, and its exit code says that the new version was not installed.
TEST_F(SetupTrial, UserClosingZevikDuringTheTrialOfAHandRunEndsTheRunWithTwo) {
    ASSERT_NO_FATAL_FAILURE(installSilently(L"1.0.0"));
    HANDLE setup = start(setupProgram(L"2.0.0"), L"/S");
    ASSERT_TRUE(setup != NULL);
    DWORD host = 0;
    bool up = waitUntil([&] { return installedVersion(folder) == "2.0.0" && (host = onlyProcess(folder, L"ZEVIK.exe")) != 0 &&
                                     hostWindow(host) != NULL; },
                        TRIAL_WAIT);
    if (up) {
        EXPECT_NO_FATAL_FAILURE(closeThroughMenu(host, 300));
    }
    DWORD code = ~0u;
    bool ended = waitExit(setup, TRIAL_WAIT, &code);
    std::string decided = outcome();
    if (!ended) TerminateProcess(setup, 99);
    CloseHandle(setup);
    ASSERT_TRUE(up) << "2.0.0's host did not come up";
    ASSERT_TRUE(ended) << "the setup program did not end";
    EXPECT_EQ(code, 2u);
    EXPECT_EQ(decided, "2.0.0 postponed stopped") << "the run ended before its trial";
    ASSERT_TRUE(setupEnded());
    expectWhole(folder, "1.0.0");
    EXPECT_EQ(regString(UNINSTALL_KEY, L"DisplayVersion"), L"1.0.0");
}

// A hand run of a broken release whose rollback cannot put back one of the previous version's files
// (another program holds it open, as a scanner does, until the engine gives up on it): the run ends
// with 2, nothing is started from the half-restored folder, the user is told to restart, and the next
// log-on finishes the put-back without counting the failure twice.
TEST_F(SetupTrial, PutBackLeftUnfinishedByAHeldFileEndsTheRunWithTwoAndIsFinishedAtTheNextLogOn) {
    ASSERT_NO_FATAL_FAILURE(installSilently(L"1.0.0"));
    std::string firstUrl = browserUrls(&layout).front();
    HANDLE setup = start(setupProgram(L"2.1.0"), L"/S");
    ASSERT_TRUE(setup != NULL);
    // 1.0.0's file that 2.1.0 does not have waits aside during the trial; held from then on, without
    // letting it be moved.
    std::wstring aside = folder + L"\\.setup\\aside\\docs\\eski.txt";
    HANDLE held = INVALID_HANDLE_VALUE;
    waitUntil(
        [&] {
            held = CreateFileW(aside.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
            return held != INVALID_HANDLE_VALUE || !isRunning(setup);
        },
        SETUP_WAIT);
    // The trial, the new host's close and the put-back's retries on the held file (about 30 s) pass first.
    std::string decided = held != INVALID_HANDLE_VALUE ? waitOutcome("2.1.0 failed mixed", TRIAL_WAIT + STEP_WAIT) : outcome();
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    DWORD code = ~0u;
    bool ended = waitExit(setup, STEP_WAIT, &code);
    if (!ended) TerminateProcess(setup, 99);
    CloseHandle(setup);
    ASSERT_NE(held, INVALID_HANDLE_VALUE) << "the previous version's file never went aside";
    ASSERT_TRUE(ended) << "the setup program did not end";
    EXPECT_EQ(code, 2u);
    ASSERT_EQ(decided, "2.1.0 failed mixed");
    std::wstring notice = answerNotice();
    EXPECT_EQ(notice, L"ZEVIK'in dosyalarının bir kısmı yerine konamadı. Bilgisayarı yeniden başlatın; yarım kalan iş ZEVIK "
                      L"açılırken tamamlanır.")
        << utf8(notice);
    ASSERT_TRUE(setupEnded());
    EXPECT_TRUE(exists(folder + L"\\.setup\\journal")) << "the unfinished put-back left nothing to finish it from";
    EXPECT_NE(regString(RUN_KEY, L"ZEVIK-update"), L"") << "no start-up step finishes the put-back";
    EXPECT_TRUE(processesFrom(folder).empty()) << "ZEVIK was started from a half-restored folder";
    EXPECT_EQ(heldList(), "ZEVIK held versions 1\n2.1.0 1\n");

    ASSERT_NO_FATAL_FAILURE(logOn());
    EXPECT_EQ(waitOutcome("2.1.0 rolled-back host-box"), "2.1.0 rolled-back host-box");
    EXPECT_NE(answerNotice().find(TRIED_AGAIN), std::wstring::npos);
    ASSERT_TRUE(setupEnded());
    ASSERT_NO_FATAL_FAILURE(expectPreviousVersionBack(firstUrl));
    EXPECT_EQ(heldList(), "ZEVIK held versions 1\n2.1.0 1\n") << "the failure was counted twice";
}

// A silent run of a broken release while ZEVIK is closed (nothing for the run to close) still tries
// it before it commits: the release is rolled back, the user told, and the previous version whole.
TEST_F(SetupTrial, SilentRunWhileZevikIsClosedTriesABrokenReleaseAndRollsItBack) {
    ASSERT_NO_FATAL_FAILURE(installAndClose());
    ASSERT_TRUE(processesFrom(folder).empty());
    EXPECT_EQ(run(setupProgram(L"2.1.0"), L"/S", SETUP_WAIT + TRIAL_WAIT), 2u);
    EXPECT_EQ(outcome(), "2.1.0 rolled-back host-box");
    EXPECT_NE(answerNotice().find(TRIED_AGAIN), std::wstring::npos);
    ASSERT_TRUE(setupEnded());
    expectWhole(folder, "1.0.0");
    EXPECT_EQ(regString(UNINSTALL_KEY, L"DisplayVersion"), L"1.0.0");
    EXPECT_EQ(heldList(), "ZEVIK held versions 1\n2.1.0 1\n");
}

// An installation made before installations kept a manifest (its Apps & features entry gives the
// version): updated by a silent run and by the run that its host starts, each through its trial.
TEST_F(SetupTrial, InstallationMadeBeforeManifestsIsUpdatedSilentlyAndThroughTheHost) {
    for (bool throughTheHost : {false, true}) {
        SCOPED_TRACE(throughTheHost ? "through the host" : "silently");
        stopEverythingIn(folder);
        clearInstallation();
        clearUpdates();
        size_t openings = browserUrls(&layout).size();
        if (throughTheHost) {
            ASSERT_FALSE(announce(L"2.0.0").empty());
        }
        ASSERT_NO_FATAL_FAILURE(installSilently(L"1.0.0", openings + 1));
        ASSERT_TRUE(DeleteFileW((folder + L"\\ZEVIK.manifest").c_str()));
        if (throughTheHost) {
            ASSERT_TRUE(waitUntil([&] { return journalCount("announced installer") >= 1; }));
            SetEnvironmentVariableW(L"ZEVIK_UPDATE_INSTALLER", NULL);
            PostMessageW(hostWindow(onlyProcess(folder, L"ZEVIK.exe")), WM_CLOSE, 0, 0);
            EXPECT_EQ(waitOutcome("2.0.0 installed -"), "2.0.0 installed -");
        } else {
            EXPECT_EQ(run(setupProgram(L"2.0.0"), L"/S"), 0u);
            EXPECT_EQ(outcome(), "2.0.0 installed -");
        }
        ASSERT_TRUE(setupEnded());
        // 1.0.0's file outside the items such an installation had is not known to be ZEVIK's.
        expectWhole(folder, "2.0.0", {L"docs\\eski.txt"});
        EXPECT_EQ(regString(UNINSTALL_KEY, L"DisplayVersion"), L"2.0.0");
        EXPECT_NE(onlyProcess(folder, L"ZEVIK.exe"), 0u) << "not exactly one host runs";
    }
}

// A folder as long as the setup program accepts, with 2.0.0's deepest file as deep as a release may carry
// it: the installation, an update with its trial, the rollback of a broken release (that file set aside
// and put back) and the removal all work there, and the registry names the folder as it was given.
TEST_F(SetupTrial, FolderAtTheLongestAcceptedIsInstalledUpdatedRolledBackAndRemoved) {
    folder = longFolder(LONGEST_FOLDER);
    folders.push_back(LONG_FOLDERS);
    ASSERT_EQ(run(setupProgram(L"1.0.0"), L"/S /D=" + folder), 0u);
    ASSERT_FALSE(waitPanel(1).empty()) << "the installed host opened no panel";
    expectWhole(folder, "1.0.0");
    EXPECT_EQ(regString(UNINSTALL_KEY, L"InstallLocation"), folder);

    EXPECT_EQ(run(setupProgram(L"2.0.0"), L"/S"), 0u);
    EXPECT_EQ(outcome(), "2.0.0 installed -");
    expectWhole(folder, "2.0.0");
    size_t deepest = 0;
    for (const std::wstring &file : filesBelow(folder)) deepest = std::max(deepest, file.size());
    EXPECT_EQ(folder.size() + wcslen(L"\\.setup\\new\\") + deepest, (size_t)MAX_PATH - 1)
        << "2.0.0 carries no file as deep as a release may";
    EXPECT_NE(onlyProcess(folder, L"node.exe"), 0u) << "2.0.0 does not run";

    std::string firstUrl = browserUrls(&layout).back();
    EXPECT_EQ(run(setupProgram(L"2.1.0"), L"/S"), 2u);
    EXPECT_EQ(waitOutcome("2.1.0 rolled-back host-box"), "2.1.0 rolled-back host-box");
    EXPECT_NE(answerNotice().find(L"geri alındı"), std::wstring::npos);
    ASSERT_TRUE(setupEnded());
    expectWhole(folder, "2.0.0");
    EXPECT_EQ(regString(UNINSTALL_KEY, L"DisplayVersion"), L"2.0.0");
    EXPECT_EQ(regString(RUN_KEY, L"ZEVIK"), L"\"" + folder + L"\\ZEVIK.exe\"");
    EXPECT_EQ(regString(RUN_KEY, L"ZEVIK-update"), L"");
    ASSERT_TRUE(waitUntil([&] { return onlyProcess(folder, L"node.exe") != 0; }, PANEL_WAIT)) << "2.0.0 is not back";

    EXPECT_EQ(run(folder + L"\\uninstall.exe", L"/S"), 0u); // its copy in the temp folder goes on
    EXPECT_TRUE(waitUntil([&] { return !exists(folder); }, SETUP_WAIT)) << "the install folder is still there";
    EXPECT_TRUE(waitUntil([&] { return !keyExists(UNINSTALL_KEY); }, STEP_WAIT)) << "the Apps & features entry stays";
    EXPECT_FALSE(exists(shortcutPath()));
    EXPECT_EQ(regString(RUN_KEY, L"ZEVIK"), L"");
}

// Windows ends the session during the trial of a good release. The host hears the question, stops its
// service and ends with 0, and the engine may hear its own question only after that: nothing is held or
// decided, the trial stays for the next log-on, and that one installs the release.
enum SessionEndRoad { WINEBOOT_AT_LOG_ON, MESSAGES_APART };

struct SessionEnd {
    SessionEndRoad road;
    LPARAM why;        // ENDSESSION_LOGOFF for a log-off, 0 for a shutdown or a restart
    WPARAM ends;       // the WM_ENDSESSION that follows: 1, or 0 when the user cancels (messages apart)
    const char *name;
};

class SetupTrialSessionEnd : public SetupTrial, public ::testing::WithParamInterface<SessionEnd> {
protected:
    // The real wineboot ends the session: each program with a window is asked, told the end and ended
    // (with --shutdown; given --end-session alone, Wine 8's wineboot reached no program here). It gives
    // up at a program that refuses, as the update's setup program did while it waited for its trial
    // (seen: nothing was asked then), so the trial here is the one that a log-on started.
    void endSessionWithWineboot() {
        wchar_t system[MAX_PATH];
        ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
        EXPECT_EQ(run(std::wstring(system) + L"\\wineboot.exe", L"--end-session --shutdown", STEP_WAIT), 0u);
    }

    // The session-end messages as Windows sends them, the host's first: the engine hears its question
    // only once the host has stopped for its own, and the end (or its cancel) 2.5 s after that.
    void endSessionApart(DWORD hostPid, LPARAM why, WPARAM ends) {
        HANDLE host = openForWait(hostPid);
        ASSERT_TRUE(host != NULL);
        DWORD_PTR answer = 0;
        EXPECT_TRUE(SendMessageTimeoutW(hostWindow(hostPid), WM_QUERYENDSESSION, 0, why, SMTO_ABORTIFHUNG, 5000, &answer));
        bool ended = waitExit(host, 60000);
        CloseHandle(host);
        ASSERT_TRUE(ended) << "the host did not stop for the end of the session";
        HWND engine = FindWindowW(L"ZEVIKSetupTrial", NULL);
        ASSERT_TRUE(engine != NULL) << "the trial has already ended";
        EXPECT_TRUE(SendMessageTimeoutW(engine, WM_QUERYENDSESSION, 0, why, SMTO_ABORTIFHUNG, 5000, &answer));
        Sleep(2500);
        SendMessageTimeoutW(engine, WM_ENDSESSION, ends, why, SMTO_ABORTIFHUNG, 5000, &answer);
    }
};

TEST_P(SetupTrialSessionEnd, LeavesTheTrialToTheNextLogOnAndHoldsNothing) {
    const SessionEnd &end = GetParam();
    ASSERT_NO_FATAL_FAILURE(updateThroughTheHost(L"2.0.0"));
    // The new host up, its trial far from done (it needs 32 s at least).
    DWORD host = 0;
    ASSERT_TRUE(waitUntil([&] { return installedVersion(folder) == "2.0.0" && (host = onlyProcess(folder, L"ZEVIK.exe")) != 0 &&
                                       hostWindow(host) != NULL; },
                          TRIAL_WAIT));
    ASSERT_TRUE(exists(folder + L"\\.setup\\journal"));
    if (end.road == WINEBOOT_AT_LOG_ON) {
        // The PC went off during the trial; at the next log-on the session ends during the trial again.
        powerCut();
        ASSERT_NO_FATAL_FAILURE(logOn());
        ASSERT_TRUE(waitUntil([&] { return FindWindowW(L"ZEVIKSetupTrial", NULL) != NULL && (host = onlyProcess(folder, L"ZEVIK.exe")) != 0 &&
                                           hostWindow(host) != NULL; },
                              TRIAL_WAIT));
        ASSERT_NO_FATAL_FAILURE(endSessionWithWineboot());
    } else {
        ASSERT_NO_FATAL_FAILURE(endSessionApart(host, end.why, end.ends));
    }
    if (!waitUntil([&] { return !setupRuns(); }, STEP_WAIT)) {
        for (const RunningProcess &process : runningProcesses()) printf("  %lu %ls\n", process.pid, process.image.c_str());
        FAIL() << "the update did not end";
    }
    EXPECT_EQ(outcome(), "2.0.0 trying -") << "the trial was decided";
    EXPECT_EQ(readText(localFile(L"held-versions.txt")).find("2.0.0"), std::string::npos) << "a good release was held";
    EXPECT_TRUE(exists(folder + L"\\.setup\\journal")) << "the trial did not stay pending";
    EXPECT_NE(regString(RUN_KEY, L"ZEVIK-update"), L"") << "nothing is left to decide the trial at the next log-on";
    // What an ended session leaves running is ended with it; after a cancel nothing of ZEVIK runs.
    powerCut();
    ASSERT_NO_FATAL_FAILURE(logOn());
    EXPECT_EQ(waitOutcome("2.0.0 installed -"), "2.0.0 installed -");
    ASSERT_TRUE(setupEnded());
    expectWhole(folder, "2.0.0");
    EXPECT_EQ(regString(RUN_KEY, L"ZEVIK-update"), L"");
    EXPECT_NE(onlyProcess(folder, L"ZEVIK.exe"), 0u) << "not exactly one host runs";
    EXPECT_NE(onlyProcess(folder, L"node.exe"), 0u);
}

const SessionEnd SESSION_ENDS[] = {
    {WINEBOOT_AT_LOG_ON, 0, 1, "WinebootEndSessionAtTheNextLogOn"},
    {MESSAGES_APART, ENDSESSION_LOGOFF, 1, "LogOff"},
    {MESSAGES_APART, 0, 1, "ShutdownOrRestart"},
    {MESSAGES_APART, ENDSESSION_LOGOFF, 0, "CancelledLogOff"},
};

std::string sessionEndName(const ::testing::TestParamInfo<SessionEnd> &info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Ends, SetupTrialSessionEnd, ::testing::ValuesIn(SESSION_ENDS), sessionEndName);

// A release whose service finds a newer one at its first start, announces it and exits with 0 to have it
// installed now: that release is not held, and the newer one's setup program, started by the host as
// it ends, waits for the trial to let go and installs over the last version that has run here.
TEST_F(SetupTrial, ServiceHandingOverDuringItsTrialHasTheNewerReleaseInstalled) {
    ASSERT_NO_FATAL_FAILURE(installAndClose());
    ASSERT_FALSE(placeUpdate().empty());
    std::wstring update = updatesFolder() + L"\\ZEVIK-1.5.0.exe";
    ASSERT_TRUE(CopyFileW(setupProgram(L"1.5.0").c_str(), update.c_str(), FALSE));
    // As the closing host starts an announced update.
    HANDLE setup = start(update, L"");
    ASSERT_TRUE(setup != NULL);
    CloseHandle(setup);
    // Two setup runs, each with its trial, one after the other.
    EXPECT_EQ(waitOutcome("2.0.0 installed -", 2 * TRIAL_WAIT), "2.0.0 installed -");
    ASSERT_TRUE(setupEnded());
    EXPECT_EQ(readText(localFile(L"held-versions.txt")).find("1.5.0"), std::string::npos) << "the handing-over release was held";
    expectWhole(folder, "2.0.0", {});
    EXPECT_EQ(regString(UNINSTALL_KEY, L"DisplayVersion"), L"2.0.0");
    EXPECT_EQ(regString(RUN_KEY, L"ZEVIK-update"), L"");
    EXPECT_NE(onlyProcess(folder, L"ZEVIK.exe"), 0u) << "not exactly one host runs";
    std::vector<std::string> urls = browserUrls(&layout);
    ASSERT_FALSE(urls.empty());
    EXPECT_NE(httpGet(parsePanel(urls.back()).port, "/").find("Sürüm 2.0.0"), std::string::npos);
}

// A user runs a copy of a broken release's setup program kept inside the install folder. The setup
// program runs from the folder while the trial ends the host left behind its error box: the previous
// version comes back and runs, the user is told, and the copy stays where the user keeps it.
TEST_F(SetupTrial, SetupProgramKeptInTheFolderRollsBackABrokenRelease) {
    ASSERT_NO_FATAL_FAILURE(installSilently(L"1.0.0"));
    size_t openings = browserUrls(&layout).size();
    std::wstring copy = folder + L"\\ZEVIK-2.1.0.exe";
    ASSERT_TRUE(CopyFileW(setupProgram(L"2.1.0").c_str(), copy.c_str(), FALSE));
    DWORD code = ~0u;
    HANDLE setup = start(copy, L"/S");
    ASSERT_TRUE(setup != NULL);
    EXPECT_EQ(waitOutcome("2.1.0 rolled-back host-box"), "2.1.0 rolled-back host-box");
    std::wstring notice = answerNotice();
    EXPECT_NE(notice.find(L"(2.1.0) bu bilgisayarda düzgün çalışmadı ve geri alındı"), std::wstring::npos) << utf8(notice);
    EXPECT_TRUE(waitExit(setup, STEP_WAIT, &code));
    CloseHandle(setup);
    EXPECT_EQ(code, 2u);
    ASSERT_TRUE(setupEnded());
    expectWhole(folder, "1.0.0", {L"ZEVIK-2.1.0.exe"});
    EXPECT_NE(onlyProcess(folder, L"ZEVIK.exe"), 0u) << "not exactly one host runs";
    bool reopened = waitUntil(
        [&] {
            std::vector<std::string> urls = browserUrls(&layout);
            return urls.size() > openings && httpGet(parsePanel(urls.back()).port, "/").find("Sürüm 1.0.0") != std::string::npos;
        },
        PANEL_WAIT);
    EXPECT_TRUE(reopened) << "the previous version's panel was not opened anew";
}

} // namespace
