// What a shop's PC does to the engine's own files, under Wine with real setup programs and ZEVIK running
// where a shop's would be: a stale stage that names the running host, a damaged installed manifest and a
// journal that does not read. Each ends with one whole version and ZEVIK running (or, after an
// uninstall, gone), and says so in its outcome and its text.
#include "setup_fixture.h"

using namespace setuptest;

namespace {

const wchar_t UNINSTALL_REFUSED[] =
    L"ZEVIK'in yarım kalmış bir güncellemesinin kaydı okunamıyor; hangi dosyaların ZEVIK'in olduğu bilinmeden hiçbir "
    L"şey kaldırılmadı. ZEVIK'in tam kurulum programını çalıştırın: dosyaları onarır; sonra ZEVIK kaldırılabilir.\r\n\r\n"
    L"ZEVIK yeniden açıldı.";

const wchar_t JOURNAL_TOLD[] = L"ZEVIK'in yarım kalmış bir güncellemesinin kaydı okunamadı; dosyaları kendiliğinden "
                               L"onarılamadı. ZEVIK açık; dosyaları onarmak için ZEVIK'in tam kurulum programını çalıştırın.";

class SetupStates : public Setup {
protected:
    std::wstring folder = defaultFolder();

    std::wstring localFile(const wchar_t *name) { return localAppData() + L"\\ZEVIK-local\\" + name; }
    std::wstring patchProgram() { return binFile(L"..\\setup\\patch\\ZEVIK-1.0.1.exe"); }

    // What the last setup run wrote for the service: "VERSION RESULT REASON", "" when none.
    std::string outcome() {
        std::string text = readText(localFile(L"update-outcome.txt"));
        std::smatch version, result, reason;
        if (!std::regex_search(text, version, std::regex("\nversion ([0-9.]+)\n")) ||
            !std::regex_search(text, result, std::regex("\nresult ([a-z-]+)\n")) ||
            !std::regex_search(text, reason, std::regex("\nreason ([a-z-]+)\n")))
            return std::string();
        return version[1].str() + " " + result[1].str() + " " + reason[1].str();
    }

    // 1.0.0 installed silently and running, with its panel opened.
    void installRunning() {
        ASSERT_NO_FATAL_FAILURE(installSilently(L"1.0.0"));
        ASSERT_NE(onlyProcess(folder, L"ZEVIK.exe"), 0u) << "the installed host does not run";
    }

    // A host and its service run from the folder and answer with VERSION's panel (the last one opened).
    void expectRunning(const char *version) {
        ASSERT_TRUE(waitUntil([&] { return onlyProcess(folder, L"node.exe") != 0; }, PANEL_WAIT)) << "no service runs";
        EXPECT_NE(onlyProcess(folder, L"ZEVIK.exe"), 0u) << "not exactly one host runs";
        bool answers = waitUntil(
            [&] {
                std::vector<std::string> urls = browserUrls(&layout);
                return !urls.empty() &&
                       httpGet(parsePanel(urls.back()).port, "/").find(std::string("Sürüm ") + version) != std::string::npos;
            },
            PANEL_WAIT);
        EXPECT_TRUE(answers) << "no panel of " << version << " answers";
    }

    // The box that the engine's copy shows in a process of its own, answered; "" when none came.
    std::wstring answerNotice(DWORD ms = STEP_WAIT) {
        std::wstring text;
        waitUntil(
            [&] {
                for (const RunningProcess &process : processesFrom(localAppData() + L"\\ZEVIK-local"))
                    if (answerMessageBox(process.pid, &text, 100)) return true;
                return false;
            },
            ms);
        return text;
    }

    // The engine's copy and its Run value as an update's trial leaves them for the next log-on.
    void leaveResumeStep() {
        ASSERT_TRUE(CopyFileW(binFile(L"setupengine.exe").c_str(), localFile(L"setupengine.exe").c_str(), FALSE));
        std::wstring command = L"\"" + localFile(L"setupengine.exe") + L"\" resume \"" + folder + L"\"";
        ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, RUN_KEY, L"ZEVIK-update", REG_SZ, command.c_str(),
                                  (DWORD)((command.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }

    // The next log-on: every Run value of ZEVIK's started as Windows starts them.
    void logOn() {
        for (const wchar_t *value : {L"ZEVIK", L"ZEVIK-update"}) {
            std::wstring commandLine = regString(RUN_KEY, value);
            if (commandLine.empty()) continue;
            STARTUPINFOW startup = {};
            startup.cb = sizeof startup;
            PROCESS_INFORMATION process = {};
            ASSERT_TRUE(CreateProcessW(NULL, &commandLine[0], NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process));
            CloseHandle(process.hThread);
            CloseHandle(process.hProcess);
        }
    }

    // Runs the installation's uninstaller silently, as Apps & features does, and waits for the copy of
    // itself in the temp folder that it goes on from.
    void uninstall() {
        EXPECT_EQ(run(folder + L"\\uninstall.exe", L"/S"), 0u);
        EXPECT_TRUE(waitUntil(
            [] {
                for (const RunningProcess &process : runningProcesses())
                    if (process.image.find(L"\\~nsu") != std::wstring::npos) return false;
                return true;
            },
            SETUP_WAIT))
            << "the uninstaller's temp copy still runs";
    }

    // The uninstaller as a user runs it from Apps & features: its confirmation answered, then the box
    // that says why nothing was removed, read and answered; its temp copy's exit code, ~0 when none.
    DWORD uninstallByHand(std::wstring *text) {
        HANDLE first = start(folder + L"\\uninstall.exe", L"");
        if (first) CloseHandle(first);
        DWORD copy = 0;
        waitUntil([&] {
            for (const RunningProcess &process : runningProcesses())
                if (process.image.find(L"\\~nsu") != std::wstring::npos) copy = process.pid;
            return copy != 0;
        });
        HANDLE copyProcess = openForWait(copy);
        Wizard page;
        DWORD code = ~0u;
        if (copyProcess && waitPage(copy, L"ZEVIK programı aşağıdaki klasörden kaldırılacak.", &page) && pressNext(page) &&
            answerMessageBox(copy, text, SETUP_WAIT)) {
            // The wizard's last page (the removal could not be done) closes with its close button.
            waitUntil([&] {
                if (waitExit(copyProcess, 200, &code)) return true;
                if (waitPage(copy, L"", &page, 200)) {
                    pressNext(page);
                    PostMessageW(page.window, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                                 (LPARAM)GetDlgItem(page.window, IDCANCEL));
                }
                return false;
            });
        }
        if (copyProcess) CloseHandle(copyProcess);
        return code;
    }

    // No engine step runs any more (the log-on's, or one that a setup program started).
    bool engineEnded() {
        return waitUntil(
            [&] {
                for (const RunningProcess &process : runningProcesses())
                    if (lower(process.image).find(L"\\setupengine.exe") != std::wstring::npos) return false;
                return true;
            },
            STEP_WAIT);
    }

    void TearDown() override {
        DeleteFileW(localFile(L"update-outcome.txt").c_str());
        Setup::TearDown();
    }
};

// ---- a stale stage ------------------------------------------------------------------------------------------

// A power cut while an update wrote, or a failed run by hand, leaves .setup\new\ZEVIK.exe as a second
// name of the installed host, which runs: Windows deletes no name of a running image, but renames one.
// A setup program run by hand then clears it and updates, and the new version runs.
TEST_F(SetupStates, StaleStageNamingTheRunningHostIsClearedAndAnUpdateRunByHandInstalls) {
    ASSERT_NO_FATAL_FAILURE(installRunning());
    DWORD oldHost = onlyProcess(folder, L"ZEVIK.exe");
    std::wstring stage = folder + L"\\.setup\\new";
    ASSERT_TRUE(CreateDirectoryW((folder + L"\\.setup").c_str(), NULL));
    ASSERT_TRUE(CreateDirectoryW(stage.c_str(), NULL));
    ASSERT_TRUE(CreateHardLinkW((stage + L"\\ZEVIK.exe").c_str(), (folder + L"\\ZEVIK.exe").c_str(), NULL));
    ASSERT_FALSE(DeleteFileW((stage + L"\\ZEVIK.exe").c_str())) << "the second name of a running host was deletable";

    EXPECT_EQ(run(setupProgram(L"2.0.0"), L"/S"), 0u) << "the update run by hand failed";
    expectWhole(folder, "2.0.0");
    EXPECT_EQ(outcome(), "2.0.0 installed -");
    ASSERT_NO_FATAL_FAILURE(expectRunning("2.0.0"));
    EXPECT_NE(onlyProcess(folder, L"ZEVIK.exe"), oldHost);
}

// ---- a damaged installed manifest ---------------------------------------------------------------------------

enum Damage { CUT_INSIDE_A_FILE_LINE, GARBAGE };
enum Road { REPAIR, UPDATE, UNINSTALL, PATCH };

struct DamagedCase {
    Damage damage;
    Road road;
    const char *name;
};

class SetupDamagedManifest : public SetupStates, public ::testing::WithParamInterface<DamagedCase> {};

// A manifest that does not read is not trusted, and a run by hand with ZEVIK running does what it was
// asked for: the full setup program repairs in place or updates, the uninstaller removes, and the patch
// changes nothing, asks for the full setup program, and leaves ZEVIK running. What the lost lines named
// beyond the fixed items of an installation (1.0.0's docs\eski.txt) is then not known to be ZEVIK's, and
// stays as the user's would.
TEST_P(SetupDamagedManifest, IsNotTrustedAndTheRunByHandEndsWholeWithZevikRunning) {
    const DamagedCase &test = GetParam();
    ASSERT_NO_FATAL_FAILURE(installRunning());
    std::wstring manifest = folder + L"\\ZEVIK.manifest";
    std::string text = readText(manifest);
    ASSERT_GT(text.size(), 100u);
    if (test.damage == CUT_INSIDE_A_FILE_LINE) {
        size_t lastLine = text.rfind('\n', text.size() - 2) + 1;
        text.resize(lastLine + 40); // inside its digest
    } else {
        std::string garbage;
        for (int i = 0; i < 3000; i++) garbage += (char)((i * 131 + 7) % 251);
        text = garbage;
    }
    ASSERT_TRUE(writeAll(manifest, text));
    std::vector<std::wstring> unknown;
    if (test.damage == GARBAGE) unknown.push_back(L"docs\\eski.txt");

    if (test.road == REPAIR || test.road == UPDATE) {
        const char *version = test.road == REPAIR ? "1.0.0" : "2.0.0";
        EXPECT_EQ(run(setupProgram(wide(version).c_str()), L"/S"), 0u) << "the full setup program failed";
        expectWhole(folder, version, unknown);
        EXPECT_EQ(outcome(), std::string(version) + " installed -");
        EXPECT_EQ(regString(UNINSTALL_KEY, L"DisplayVersion"), wide(version));
        ASSERT_NO_FATAL_FAILURE(expectRunning(version));
    } else if (test.road == UNINSTALL) {
        ASSERT_NO_FATAL_FAILURE(uninstall());
        std::vector<std::wstring> left = filesBelow(folder);
        EXPECT_EQ(left, unknown) << "what the uninstaller left";
        EXPECT_FALSE(keyExists(UNINSTALL_KEY));
        EXPECT_EQ(regString(RUN_KEY, L"ZEVIK"), L"");
        EXPECT_TRUE(processesFrom(folder).empty()) << "something still runs from the folder";
    } else {
        std::string before = readText(manifest);
        EXPECT_EQ(run(patchProgram(), L"/S"), 2u) << "the patch did not refuse";
        EXPECT_EQ(readText(manifest), before) << "the patch changed the installation";
        EXPECT_FALSE(exists(folder + L"\\.setup"));
        EXPECT_EQ(outcome(), "1.0.1 needs-full-setup patch-base");
        EXPECT_EQ(regString(UNINSTALL_KEY, L"DisplayVersion"), L"1.0.0");
        ASSERT_NO_FATAL_FAILURE(expectRunning("1.0.0"));
        EXPECT_EQ(browserUrls(&layout).size(), 1u) << "ZEVIK was closed and started again for nothing";
    }
}

const DamagedCase DAMAGED_CASES[] = {
    {CUT_INSIDE_A_FILE_LINE, REPAIR, "CutInsideAFileLineRepaired"},
    {GARBAGE, REPAIR, "GarbageRepaired"},
    {CUT_INSIDE_A_FILE_LINE, UPDATE, "CutInsideAFileLineUpdated"},
    {GARBAGE, UPDATE, "GarbageUpdated"},
    {CUT_INSIDE_A_FILE_LINE, UNINSTALL, "CutInsideAFileLineUninstalled"},
    {GARBAGE, UNINSTALL, "GarbageUninstalled"},
    {GARBAGE, PATCH, "GarbageRefusedByThePatch"},
};

std::string damagedName(const ::testing::TestParamInfo<DamagedCase> &info) { return info.param.name; }
void PrintTo(const DamagedCase &test, std::ostream *out) { *out << test.name; }

INSTANTIATE_TEST_SUITE_P(EngineFiles, SetupDamagedManifest, ::testing::ValuesIn(DAMAGED_CASES), damagedName);

// ---- a first installation cut short after its commit ---------------------------------------------------------

// A power cut between a first installation's commit and its setup program's entry leaves the files, the
// commit's record and no entry (nor Run value, nor shortcut). The uninstaller, which finds the folder by
// its manifest, settles that record first, which lists the installation; it then goes with the rest.
TEST_F(SetupStates, FirstInstallationCutShortAfterItsCommitIsRemovedWithTheEntryItsRecordWrote) {
    ASSERT_NO_FATAL_FAILURE(installSilently(L"1.0.0"));
    ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, UNINSTALL_KEY), ERROR_SUCCESS);
    RegDeleteKeyValueW(HKEY_CURRENT_USER, RUN_KEY, L"ZEVIK");
    DeleteFileW(shortcutPath().c_str());
    ASSERT_TRUE(CreateDirectoryW((folder + L"\\.setup").c_str(), NULL));
    ASSERT_TRUE(writeAll(folder + L"\\.setup\\record", "ZEVIK record 1\nversion 1.0.0\nresult installed\nreason -\n"));
    ASSERT_NO_FATAL_FAILURE(uninstall());
    EXPECT_TRUE(filesBelow(folder).empty()) << "the uninstaller left files";
    EXPECT_FALSE(keyExists(UNINSTALL_KEY)) << "the entry that the removal's recovery wrote stayed";
    EXPECT_TRUE(processesFrom(folder).empty()) << "something still runs from the folder";
}

// ---- a journal that does not read ----------------------------------------------------------------------------

const char GARBAGE_JOURNAL[] = "ZEVIK journal 1\nN app\\src\\host.mjs\n\x01\x02 garbage \xff\xfe\n";

// A journal that does not read at a log-on: nothing is closed, ZEVIK runs (started by its Run value),
// the user is told once, the log-on's step goes, and the files wait for the full setup program, which
// then repairs them with ZEVIK running.
TEST_F(SetupStates, UnreadableJournalAtTheLogOnLeavesZevikRunningTellsOnceAndTheFullSetupRepairs) {
    ASSERT_NO_FATAL_FAILURE(installRunning());
    stopEverythingIn(folder); // the PC goes off
    std::wstring journal = folder + L"\\.setup\\journal";
    ASSERT_TRUE(CreateDirectoryW((folder + L"\\.setup").c_str(), NULL));
    ASSERT_TRUE(writeAll(journal, GARBAGE_JOURNAL));
    ASSERT_NO_FATAL_FAILURE(leaveResumeStep());

    ASSERT_NO_FATAL_FAILURE(logOn());
    EXPECT_EQ(answerNotice(), JOURNAL_TOLD);
    ASSERT_TRUE(engineEnded()) << "the log-on's step did not end";
    ASSERT_NO_FATAL_FAILURE(expectRunning("1.0.0"));
    EXPECT_EQ(regString(RUN_KEY, L"ZEVIK-update"), L"") << "the log-on's step stayed, to tell again";
    EXPECT_EQ(readText(journal), GARBAGE_JOURNAL) << "the journal was not left for the full setup program";

    // The next log-on says nothing more.
    stopEverythingIn(folder);
    ASSERT_NO_FATAL_FAILURE(logOn());
    ASSERT_NO_FATAL_FAILURE(expectRunning("1.0.0"));
    EXPECT_EQ(answerNotice(3000), L"") << "told again";

    EXPECT_EQ(run(setupProgram(L"1.0.0"), L"/S"), 0u) << "the full setup program did not repair";
    expectWhole(folder, "1.0.0");
    EXPECT_EQ(outcome(), "1.0.0 installed -");
    ASSERT_NO_FATAL_FAILURE(expectRunning("1.0.0"));
}

struct JournalCase {
    Road road;
    const char *name;
};

class SetupUnreadableJournal : public SetupStates, public ::testing::WithParamInterface<JournalCase> {};

// The same journal met by a setup program run by hand while ZEVIK runs: the patch and the uninstaller
// change nothing, say that the full setup program repairs, and leave ZEVIK running; the full setup
// program of the next version updates.
TEST_P(SetupUnreadableJournal, MetByARunByHandEndsWithZevikRunning) {
    const JournalCase &test = GetParam();
    ASSERT_NO_FATAL_FAILURE(installRunning());
    std::wstring journal = folder + L"\\.setup\\journal";
    ASSERT_TRUE(CreateDirectoryW((folder + L"\\.setup").c_str(), NULL));
    ASSERT_TRUE(writeAll(journal, GARBAGE_JOURNAL));
    std::string manifest = readText(folder + L"\\ZEVIK.manifest");

    if (test.road == UPDATE) {
        EXPECT_EQ(run(setupProgram(L"2.0.0"), L"/S"), 0u) << "the full setup program did not repair";
        expectWhole(folder, "2.0.0");
        EXPECT_EQ(outcome(), "2.0.0 installed -");
        ASSERT_NO_FATAL_FAILURE(expectRunning("2.0.0"));
        return;
    }
    if (test.road == PATCH) {
        EXPECT_EQ(run(patchProgram(), L"/S"), 2u) << "the patch did not refuse";
        EXPECT_EQ(outcome(), "1.0.1 needs-full-setup damaged");
    } else {
        std::wstring text;
        EXPECT_EQ(uninstallByHand(&text), 2u) << "the uninstaller did not refuse";
        EXPECT_EQ(text, UNINSTALL_REFUSED);
        EXPECT_TRUE(keyExists(UNINSTALL_KEY));
    }
    EXPECT_EQ(readText(journal), GARBAGE_JOURNAL) << "the journal was not left for the full setup program";
    EXPECT_EQ(readText(folder + L"\\ZEVIK.manifest"), manifest);
    EXPECT_EQ(regString(UNINSTALL_KEY, L"DisplayVersion"), L"1.0.0");
    ASSERT_NO_FATAL_FAILURE(expectRunning("1.0.0"));
}

const JournalCase JOURNAL_CASES[] = {
    {UPDATE, "FullSetupUpdates"},
    {PATCH, "PatchRefuses"},
    {UNINSTALL, "UninstallerRefuses"},
};

std::string journalName(const ::testing::TestParamInfo<JournalCase> &info) { return info.param.name; }
void PrintTo(const JournalCase &test, std::ostream *out) { *out << test.name; }

INSTANTIATE_TEST_SUITE_P(EngineFiles, SetupUnreadableJournal, ::testing::ValuesIn(JOURNAL_CASES), journalName);

} // namespace
