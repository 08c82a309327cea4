// Which version runs after a setup program: updates that refuse an older or the installed version, the
// updates folder as the disk names it, /S and /DOWNGRADE, the wizard's word for what it will do, a pending
// update that meets a setup program run by hand, a second setup program while one runs, the start with
// Windows as the user chose it, and a release that adds and drops files.
#include "setup_fixture.h"

#include <mutex>

using namespace setuptest;

namespace {

const wchar_t APPROVED_KEY[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
const wchar_t START_NOW[] = L"ZEVIK'i şimdi başlat";
const wchar_t START_WITH_WINDOWS[] = L"ZEVIK'i Windows açılınca başlat";
const DWORD QUICK_END = 15000; // a setup program that changes nothing: NSIS's own check of itself and .onInit

// A setup program seen running while a SetupWatch watched, held open for its exit code.
struct SetupRun {
    DWORD pid;
    std::wstring image;
    HANDLE process;
    std::vector<std::wstring> boxes; // the texts of the message boxes it showed
};

// A message box, not the wizard: a dialog with a text and buttons and no page inside.
bool isMessageBox(const Box &box) {
    return !box.text.empty() && box.buttons && !FindWindowExW(box.hwnd, NULL, L"#32770", NULL);
}

// Every setup program that runs while it watches (from the build, the updates folder, an uninstaller's
// copy in the temp folder), and every message box that one of them shows. Runs that end within a few
// milliseconds could slip through; a setup program's check of its own 19 MB takes far longer.
class SetupWatch {
public:
    void begin() {
        built = binFile(L"..\\setup\\");
        updates = updatesFolder() + L"\\";
        watcher = std::thread([this] {
            while (!stop) {
                look();
                Sleep(10);
            }
        });
    }
    ~SetupWatch() {
        end();
        for (SetupRun &run : runs)
            if (run.process) CloseHandle(run.process);
    }
    void end() {
        stop = true;
        if (watcher.joinable()) watcher.join();
    }
    // The runs of the program IMAGE (a full path) but the one of STARTED_HERE; the handles stay the watch's.
    std::vector<SetupRun> runsOf(const std::wstring &image, DWORD startedHere = 0) {
        std::lock_guard<std::mutex> hold(guard);
        std::vector<SetupRun> found;
        for (const SetupRun &run : runs)
            if (_wcsicmp(run.image.c_str(), image.c_str()) == 0 && run.pid != startedHere) found.push_back(run);
        return found;
    }
    // Every message box seen, as "program: text".
    std::vector<std::wstring> boxes() {
        std::lock_guard<std::mutex> hold(guard);
        std::vector<std::wstring> texts;
        for (const SetupRun &run : runs)
            for (const std::wstring &text : run.boxes) texts.push_back(run.image + L": " + text);
        return texts;
    }
    // Waits until IMAGE has run (besides STARTED_HERE) and every such run has ended.
    bool ranAndEnded(const std::wstring &image, DWORD startedHere = 0, DWORD ms = STEP_WAIT) {
        return waitUntil([&] {
            std::vector<SetupRun> found = runsOf(image, startedHere);
            return !found.empty() && std::none_of(found.begin(), found.end(), [](const SetupRun &run) {
                return isRunning(run.process);
            });
        }, ms);
    }
    // The exit code of IMAGE's only run (besides STARTED_HERE); ~0u when it ran never or more than once.
    DWORD onlyExitCode(const std::wstring &image, DWORD startedHere = 0) {
        std::vector<SetupRun> found = runsOf(image, startedHere);
        DWORD code = ~0u;
        if (found.size() != 1 || !GetExitCodeProcess(found[0].process, &code)) return ~0u;
        return code;
    }

private:
    std::wstring built, updates;
    std::mutex guard; // the watcher adds runs while a test reads them
    std::vector<SetupRun> runs;
    std::vector<HWND> boxesSeen;
    std::atomic<bool> stop{false};
    std::thread watcher;

    bool isSetupProgram(const std::wstring &image) {
        return image.find(L"\\~nsu") != std::wstring::npos ||
               _wcsnicmp(image.c_str(), built.c_str(), built.size()) == 0 ||
               _wcsnicmp(image.c_str(), updates.c_str(), updates.size()) == 0;
    }
    void look() {
        std::vector<RunningProcess> processes = runningProcesses();
        std::lock_guard<std::mutex> hold(guard);
        for (const RunningProcess &process : processes) {
            if (!isSetupProgram(process.image)) continue;
            if (std::any_of(runs.begin(), runs.end(), [&](const SetupRun &run) { return run.pid == process.pid; }))
                continue;
            HANDLE opened = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process.pid);
            if (opened) runs.push_back({process.pid, process.image, opened, {}});
        }
        for (SetupRun &run : runs) {
            if (!isRunning(run.process)) continue;
            for (const Box &box : findBoxes(nullptr, run.pid)) {
                if (!isMessageBox(box) || std::find(boxesSeen.begin(), boxesSeen.end(), box.hwnd) != boxesSeen.end()) continue;
                boxesSeen.push_back(box.hwnd);
                run.boxes.push_back(box.text);
            }
        }
    }
};

std::string joined(const std::vector<std::wstring> &texts) {
    std::string all;
    for (const std::wstring &text : texts) all += utf8(text) + "\n";
    return all;
}

// A window's text, of another process.
std::wstring windowText(HWND hwnd) {
    wchar_t text[1024] = L"";
    if (!SendMessageTimeoutW(hwnd, WM_GETTEXT, 1024, (LPARAM)text, SMTO_ABORTIFHUNG, 5000, NULL)) return L"";
    text[1023] = 0;
    return text;
}

// The wizard's Next button (control 1 of the wizard window) once it reads TEXT; false when it did not
// within the bound (the page's show function sets it after the page came).
bool nextButtonReads(const Wizard &wizard, const std::wstring &text, std::wstring *seen) {
    HWND next = GetDlgItem(wizard.window, 1);
    return waitUntil([&] { return (*seen = windowText(next)) == text; }, 5000);
}

struct HiddenSearch {
    std::wstring text;
    bool hidden = false, shown = false;
};

BOOL CALLBACK findHidden(HWND hwnd, LPARAM param) {
    HiddenSearch *search = (HiddenSearch *)param;
    if (windowText(hwnd) == search->text) (IsWindowVisible(hwnd) ? search->shown : search->hidden) = true;
    return TRUE;
}

// The wizard holds a control with exactly TEXT, and does not show it.
bool holdsHidden(const Wizard &wizard, const std::wstring &text) {
    HiddenSearch search;
    search.text = text;
    EnumChildWindows(wizard.window, findHidden, (LPARAM)&search);
    return search.hidden && !search.shown;
}

// A Yes/No question of the process; waits for it.
bool waitQuestion(DWORD pid, Box *question, DWORD ms = STEP_WAIT) {
    return waitUntil(
        [&] {
            for (const Box &box : findBoxes(nullptr, pid))
                if (isMessageBox(box) && (box.buttons & BUTTON_YES) && (box.buttons & BUTTON_NO)) {
                    *question = box;
                    return true;
                }
            return false;
        },
        ms);
}

class SetupVersions : public Setup {
protected:
    // A copy of VERSION's setup program in the updates folder as NAME (ZEVIK-VERSION.exe by default).
    std::wstring copyToUpdates(const wchar_t *version, const std::wstring &name = L"") {
        std::wstring target = updatesFolder() + L"\\" + (name.empty() ? std::wstring(L"ZEVIK-") + version + L".exe" : name);
        return CopyFileW(setupProgram(version).c_str(), target.c_str(), FALSE) ? target : std::wstring();
    }

    // VERSION installed silently with UPDATE announced by its service (recorded by the host).
    void installWithPendingUpdate(const wchar_t *version, const std::wstring &update) {
        ASSERT_FALSE(update.empty()) << "the update could not be placed";
        SetEnvironmentVariableW(L"ZEVIK_UPDATE_INSTALLER", update.c_str());
        ASSERT_NO_FATAL_FAILURE(installSilently(version));
        ASSERT_TRUE(waitUntil([&] { return journalCount("announced installer") == 1; })) << "no update was announced";
    }

    // Nothing of the installation changed: the same host runs, its service never heard a shutdown, and
    // VERSION is whole.
    void expectUntouched(DWORD hostPid, const char *version) {
        EXPECT_EQ(onlyProcess(defaultFolder(), L"ZEVIK.exe"), hostPid) << "the host that ran is not the one that runs";
        EXPECT_EQ(journalCount("input shutdown"), 0) << "the host was asked to close";
        expectWhole(defaultFolder(), version);
        std::wstring shown(version, version + strlen(version));
        EXPECT_EQ(regString(UNINSTALL_KEY, L"DisplayVersion"), shown);
    }

    std::string approvedMark() {
        unsigned char data[64];
        DWORD size = sizeof data, type = 0;
        if (RegGetValueW(HKEY_CURRENT_USER, APPROVED_KEY, L"ZEVIK", RRF_RT_ANY, &type, data, &size) != ERROR_SUCCESS)
            return std::string();
        return std::string(type == REG_BINARY ? "binary:" : "other:") + std::string((char *)data, size);
    }

    // The next row of a table starts from a prefix without ZEVIK, as the test did.
    void startAgain() {
        TearDown();
        SetUp();
    }

    void TearDown() override {
        Setup::TearDown();
        RegDeleteKeyValueW(HKEY_CURRENT_USER, APPROVED_KEY, L"ZEVIK");
    }
};

// ---- an update run that has nothing newer ------------------------------------------------------------------

// Started by hand from the updates folder while the installed version runs: nothing to install, and the
// host that runs is left alone.
TEST_F(SetupVersions, UpdateRunOfAnOlderOrTheInstalledVersionByHandLeavesTheRunningHostAlone) {
    ASSERT_NO_FATAL_FAILURE(installSilently(L"2.0.0"));
    DWORD host = onlyProcess(defaultFolder(), L"ZEVIK.exe");
    ASSERT_NE(host, 0u);
    for (const wchar_t *version : {L"0.9.0", L"2.0.0"}) {
        SCOPED_TRACE(utf8(version));
        std::wstring update = copyToUpdates(version);
        ASSERT_FALSE(update.empty());
        SetupWatch watch;
        watch.begin();
        ULONGLONG started = GetTickCount64();
        DWORD code = run(update, L"", SETUP_WAIT);
        ULONGLONG took = GetTickCount64() - started;
        watch.end();
        EXPECT_EQ(code, 2u);
        EXPECT_LT(took, QUICK_END) << "the update run took " << took << " ms to change nothing";
        EXPECT_EQ(joined(watch.boxes()), "");
        expectUntouched(host, "2.0.0");
        EXPECT_EQ(browserUrls(&layout).size(), 1u) << "a host was started besides the one that runs";
    }
}

// Announced by the installed version's service: the host closes for it, the update changes nothing and
// starts the installed version again. The service never announces a file named after its own version,
// so the installed version's setup program comes under another name that the host accepts.
TEST_F(SetupVersions, AnnouncedUpdateOfAnOlderOrTheInstalledVersionStartsTheHostAgain) {
    struct Row {
        const wchar_t *version, *name;
    };
    for (const Row &row : {Row{L"0.9.0", L"ZEVIK-0.9.0.exe"}, Row{L"2.0.0", L"ZEVIK-2.0.0-1.exe"}}) {
        SCOPED_TRACE(utf8(row.name));
        if (row.version != std::wstring(L"0.9.0")) { // the second row starts from nothing again
            ASSERT_NO_FATAL_FAILURE(startAgain());
        }
        std::wstring update = copyToUpdates(row.version, row.name);
        ASSERT_NO_FATAL_FAILURE(installWithPendingUpdate(L"2.0.0", update));
        DWORD host = onlyProcess(defaultFolder(), L"ZEVIK.exe");
        HANDLE hostProcess = openForWait(host);
        ASSERT_TRUE(hostProcess);

        SetupWatch watch;
        watch.begin();
        ASSERT_NO_FATAL_FAILURE(closeThroughMenu(host));
        DWORD hostCode = ~0u;
        EXPECT_TRUE(waitExit(hostProcess, 60000, &hostCode)) << "the host did not close";
        CloseHandle(hostProcess);
        EXPECT_EQ(hostCode, 0u);
        ULONGLONG hostEnded = GetTickCount64();
        std::string url = waitPanel(2);
        ULONGLONG panelOpened = GetTickCount64();
        EXPECT_FALSE(url.empty()) << "the installed version did not start again";
        ASSERT_TRUE(watch.ranAndEnded(update)) << "the update did not run, or did not end";
        watch.end();
        EXPECT_EQ(watch.onlyExitCode(update), 2u);
        EXPECT_EQ(joined(watch.boxes()), "");
        EXPECT_EQ(journalCount("version 2.0.0"), 2);
        EXPECT_EQ(journalCount("version 0.9.0"), 0);
        expectWhole(defaultFolder(), "2.0.0");
        EXPECT_EQ(regString(UNINSTALL_KEY, L"DisplayVersion"), L"2.0.0");
        DWORD again = onlyProcess(defaultFolder(), L"ZEVIK.exe");
        EXPECT_NE(again, 0u);
        EXPECT_NE(again, host);
        printf("%ls: host's end to its panel again %llu ms\n", row.name, panelOpened - hostEnded);
    }
}

// ---- the updates folder as the disk names it ------------------------------------------------------------------

// PATH with every letter in its other case, beyond A–Z too; ı and İ stay, since the disk gives them none.
std::wstring otherCase(const std::wstring &path) {
    static const wchar_t PAIRS[] = L"çÇğĞöÖşŞüÜâÂ";
    std::wstring spelt = path;
    for (wchar_t &c : spelt) {
        const wchar_t *pair = wcschr(PAIRS, c);
        if (c >= L'a' && c <= L'z') c = (wchar_t)(c - L'a' + L'A');
        else if (c >= L'A' && c <= L'Z') c = (wchar_t)(c - L'A' + L'a');
        else if (c && pair) c = PAIRS[(pair - PAIRS) ^ 1];
    }
    return spelt;
}

// A setup program run from the updates folder is an update run whatever case its path comes in (here:
// the installed version, so it ends quietly and leaves the running host alone; Wine hands a program its
// own path as the disk spells it, Windows may hand it over as it was started); one run from a folder
// that only looks like the updates folder is a setup program like any other and shows its wizard. The
// disk holds that one as a folder of its own; a comparison through the user's locale takes the soft
// hyphen's for the updates folder (Wine's, under its Turkish locale too), and a Turkish Windows' may
// take the dotless ı's, as the language does.
TEST_F(SetupVersions, OnlyTheUpdatesFolderItselfMakesAnUpdateRunInWhateverCaseItIsSpelt) {
    ASSERT_NO_FATAL_FAILURE(installSilently(L"2.0.0"));
    DWORD host = onlyProcess(defaultFolder(), L"ZEVIK.exe");
    ASSERT_NE(host, 0u);
    std::wstring updates = updatesFolder();
    std::wstring update = copyToUpdates(L"2.0.0");
    ASSERT_FALSE(update.empty());
    std::wstring spelt = otherCase(update);
    ASSERT_NE(spelt, update);
    ASSERT_TRUE(exists(spelt)) << "the disk does not find " << utf8(spelt.c_str());
    DWORD pid = 0;
    HANDLE quiet = start(spelt, L"", &pid);
    ASSERT_TRUE(quiet);
    std::vector<Box> shown;
    DWORD code = ~0u;
    bool ended = waitUntil([&] {
        for (const Box &box : findBoxes(nullptr, pid)) shown.push_back(box);
        return waitExit(quiet, 0, &code);
    }, SETUP_WAIT);
    CloseHandle(quiet);
    ASSERT_TRUE(ended) << "the update run did not end";
    EXPECT_EQ(code, 2u);
    EXPECT_TRUE(shown.empty()) << "it showed a window: " << utf8(shown.empty() ? L"" : shown[0].text.c_str());
    expectUntouched(host, "2.0.0");

    std::wstring local = updates.substr(0, updates.rfind(L'\\'));
    for (const std::wstring &folder : {local + L"\\upda\u00ADtes", local.substr(0, local.rfind(L'\\')) + L"\\ZEVıK-local\\updates"}) {
        SCOPED_TRACE(utf8(folder.c_str()));
        std::wstring parent = folder.substr(0, folder.rfind(L'\\'));
        removeTree(parent == local ? folder : parent); // left by a run that stopped early
        ASSERT_TRUE(CreateDirectoryW(parent.c_str(), NULL) || GetLastError() == ERROR_ALREADY_EXISTS);
        ASSERT_TRUE(CreateDirectoryW(folder.c_str(), NULL)) << "the disk takes it for a folder it has";
        std::wstring program = folder + L"\\ZEVIK-2.0.0.exe";
        ASSERT_TRUE(CopyFileW(setupProgram(L"2.0.0").c_str(), program.c_str(), FALSE));
        HANDLE wizardRun = start(program, L"", &pid);
        ASSERT_TRUE(wizardRun);
        Wizard wizard;
        EXPECT_TRUE(waitPage(pid, L"ZEVIK 2.0.0 zaten kurulu", &wizard, STEP_WAIT)) << "no wizard: it ran as an update";
        TerminateProcess(wizardRun, 1);
        waitExit(wizardRun, STEP_WAIT);
        CloseHandle(wizardRun);
        expectUntouched(host, "2.0.0");
        removeTree(folder);
        if (parent != local) removeTree(parent);
    }
}

// ---- /S and /DOWNGRADE --------------------------------------------------------------------------------------

TEST_F(SetupVersions, SilentRunRefusesAnOlderVersionUnlessToldAndReinstallsTheSameOne) {
    std::wstring folder = defaultFolder();
    ASSERT_NO_FATAL_FAILURE(installSilently(L"1.0.0"));
    DWORD host = onlyProcess(folder, L"ZEVIK.exe");
    ASSERT_NE(host, 0u);

    EXPECT_EQ(run(setupProgram(L"0.9.0"), L"/S"), 2u);
    expectUntouched(host, "1.0.0");

    // A file of the release changed behind its back: the reinstall writes it again.
    ASSERT_TRUE(writeAll(folder + L"\\docs\\eski.txt", "changed by someone\n"));
    EXPECT_EQ(run(setupProgram(L"1.0.0"), L"/S"), 0u);
    EXPECT_FALSE(waitPanel(2).empty()) << "the reinstalled version did not start";
    expectWhole(folder, "1.0.0");

    EXPECT_EQ(run(setupProgram(L"0.9.0"), L"/S /DOWNGRADE"), 0u);
    EXPECT_FALSE(waitPanel(3).empty()) << "the older version did not start";
    expectWhole(folder, "0.9.0");
    EXPECT_FALSE(exists(folder + L"\\docs")) << "1.0.0's own folder stays";
    EXPECT_EQ(regString(UNINSTALL_KEY, L"DisplayVersion"), L"0.9.0");
    EXPECT_EQ(journalCount("version 0.9.0"), 1);
}

// ---- the wizard -------------------------------------------------------------------------------------------------

// Over a running 1.0.0, each wizard names both versions and its button says what it will do; the older
// version's button asks once more, and No keeps everything as it was.
TEST_F(SetupVersions, WizardNamesBothVersionsAndItsButtonSaysWhatHappens) {
    ASSERT_NO_FATAL_FAILURE(installSilently(L"1.0.0"));
    DWORD host = onlyProcess(defaultFolder(), L"ZEVIK.exe");
    ASSERT_NE(host, 0u);
    struct Row {
        const wchar_t *version;
        std::vector<std::wstring> texts;
        const wchar_t *button;
    };
    std::vector<Row> rows = {
        {L"2.0.0", {L"Bu bilgisayarda ZEVIK 1.0.0 kurulu.", L"ZEVIK 2.0.0"}, L"&Güncelle"},
        {L"1.0.0", {L"Bu bilgisayarda ZEVIK 1.0.0 zaten kurulu."}, L"&Yeniden kur"},
        {L"0.9.0", {L"Bu bilgisayarda ZEVIK 1.0.0 kurulu.", L"ZEVIK 0.9.0"}, L"&Eski sürümü kur"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(utf8(row.version));
        DWORD pid = 0;
        HANDLE setup = start(setupProgram(row.version), L"", &pid);
        ASSERT_TRUE(setup);
        Wizard page;
        ASSERT_TRUE(waitPage(pid, row.texts[0], &page)) << "no welcome page that names the installed version";
        for (const std::wstring &text : row.texts) EXPECT_TRUE(page.shows(text)) << utf8(text);
        std::wstring button;
        EXPECT_TRUE(nextButtonReads(page, row.button, &button)) << "the button reads " << utf8(button);

        if (row.version == std::wstring(L"0.9.0")) {
            ASSERT_TRUE(pressNext(page));
            Box question = {};
            ASSERT_TRUE(waitQuestion(pid, &question)) << "the older version was not asked for";
            EXPECT_NE(question.text.find(L"Yüklü sürüm: 1.0.0"), std::wstring::npos) << utf8(question.text);
            EXPECT_NE(question.text.find(L"Bu kurulumdaki sürüm: 0.9.0"), std::wstring::npos) << utf8(question.text);
            ASSERT_TRUE(answerBox(question, IDNO));
            Sleep(1000); // a wizard that went on would be leaving its page by now
            ASSERT_TRUE(waitPage(pid, row.texts[0], &page)) << "the wizard left its welcome page";
            EXPECT_TRUE(nextButtonReads(page, row.button, &button)) << "the button reads " << utf8(button);
            EXPECT_TRUE(isRunning(setup));
        }
        TerminateProcess(setup, 1); // the user's Cancel would only ask again
        WaitForSingleObject(setup, 10000);
        CloseHandle(setup);
        expectUntouched(host, "1.0.0");
    }
}

// "Güncelle" closes the running host gracefully and starts the new version as soon as its files are in
// place: the finish page then has nothing to start, and leaving it as it is keeps ZEVIK running.
TEST_F(SetupVersions, WizardUpdateStartsTheNewVersionBeforeTheFinishPageIsAnswered) {
    std::wstring folder = defaultFolder();
    ASSERT_NO_FATAL_FAILURE(installSilently(L"1.0.0"));
    HANDLE oldHost = openForWait(onlyProcess(folder, L"ZEVIK.exe"));
    ASSERT_TRUE(oldHost);
    DWORD pid = 0;
    HANDLE setup = start(setupProgram(L"2.0.0"), L"", &pid);
    ASSERT_TRUE(setup);
    Wizard page;
    ASSERT_TRUE(waitPage(pid, L"Bu bilgisayarda ZEVIK 1.0.0 kurulu.", &page));
    std::wstring button;
    ASSERT_TRUE(nextButtonReads(page, L"&Güncelle", &button)) << utf8(button);
    ASSERT_TRUE(pressNext(page));

    ASSERT_TRUE(waitPage(pid, START_WITH_WINDOWS, &page, SETUP_WAIT)) << "no finish page";
    expectClosedGracefully(oldHost);
    EXPECT_FALSE(waitPanel(2).empty()) << "the new version did not start while the finish page waits";
    ASSERT_TRUE(isRunning(setup));
    ASSERT_TRUE(waitPage(pid, START_WITH_WINDOWS, &page)) << "the finish page went";
    EXPECT_TRUE(page.withText(START_NOW) == nullptr) << "the finish page offers to start a running ZEVIK";
    EXPECT_TRUE(holdsHidden(page, START_NOW));
    const Control *withWindows = page.withText(START_WITH_WINDOWS);
    ASSERT_TRUE(withWindows != nullptr);
    EXPECT_TRUE(withWindows->checked);
    DWORD newHost = onlyProcess(folder, L"ZEVIK.exe");
    EXPECT_NE(newHost, 0u);

    ASSERT_TRUE(pressNext(page));
    DWORD code = ~0u;
    ASSERT_TRUE(waitExit(setup, STEP_WAIT, &code));
    CloseHandle(setup);
    EXPECT_EQ(code, 0u);
    Sleep(2000); // a start from the finish page would show by now
    EXPECT_EQ(onlyProcess(folder, L"ZEVIK.exe"), newHost) << "ZEVIK does not run after the finish page";
    EXPECT_EQ(browserUrls(&layout).size(), 2u);
    EXPECT_EQ(journalCount("version 2.0.0"), 1);
    expectWhole(folder, "2.0.0");
    EXPECT_EQ(regString(RUN_KEY, L"ZEVIK"), L"\"" + folder + L"\\ZEVIK.exe\"");
}

// ---- a pending update meets a setup program run by hand ---------------------------------------------------------

// The user starts by hand the very update that the host recorded: closing the host starts it a second
// time, and that copy ends quietly while the first completes.
TEST_F(SetupVersions, PendingUpdateStartedByHandRunsOnce) {
    std::wstring folder = defaultFolder();
    std::wstring update = placeUpdate();
    ASSERT_NO_FATAL_FAILURE(installWithPendingUpdate(L"1.0.0", update));
    SetupWatch watch;
    watch.begin();
    ULONGLONG started = GetTickCount64();
    DWORD pid = 0;
    HANDLE first = start(update, L"", &pid);
    ASSERT_TRUE(first);
    DWORD code = ~0u;
    ASSERT_TRUE(waitExit(first, 60000, &code)) << "the update did not end within a minute";
    CloseHandle(first);
    EXPECT_EQ(code, 0u);
    EXPECT_FALSE(waitPanel(2).empty()) << "the new version did not start";
    ULONGLONG took = GetTickCount64() - started;
    EXPECT_LT(took, 60000u);
    ASSERT_TRUE(watch.ranAndEnded(update, pid)) << "the closed host did not start its recorded update, or it did not end";
    watch.end();
    EXPECT_EQ(watch.onlyExitCode(update, pid), 2u) << "the second copy of the update";
    EXPECT_EQ(joined(watch.boxes()), "");
    expectWhole(folder, "2.0.0");
    EXPECT_EQ(journalCount("input shutdown"), 1);
    EXPECT_EQ(journalCount("version 2.0.0"), 1);
    printf("update started by hand to the new version's panel: %llu ms\n", took);
}

// With an update pending, the 1.0.0 wizard reinstalls: the update that the closing host starts ends
// quietly and the reinstalled version runs.
TEST_F(SetupVersions, PendingUpdateEndsQuietlyWhenTheWizardReinstalls) {
    std::wstring folder = defaultFolder();
    std::wstring update = placeUpdate();
    ASSERT_NO_FATAL_FAILURE(installWithPendingUpdate(L"1.0.0", update));
    SetupWatch watch;
    watch.begin();
    DWORD pid = 0;
    HANDLE setup = start(setupProgram(L"1.0.0"), L"", &pid);
    ASSERT_TRUE(setup);
    Wizard page;
    ASSERT_TRUE(waitPage(pid, L"Bu bilgisayarda ZEVIK 1.0.0 zaten kurulu.", &page));
    std::wstring button;
    ASSERT_TRUE(nextButtonReads(page, L"&Yeniden kur", &button)) << utf8(button);
    ASSERT_TRUE(pressNext(page));
    ASSERT_TRUE(waitPage(pid, START_WITH_WINDOWS, &page, SETUP_WAIT)) << "no finish page";
    ASSERT_TRUE(pressNext(page));
    DWORD code = ~0u;
    ASSERT_TRUE(waitExit(setup, STEP_WAIT, &code));
    CloseHandle(setup);
    EXPECT_EQ(code, 0u);
    EXPECT_FALSE(waitPanel(2).empty()) << "the reinstalled version did not start";
    ASSERT_TRUE(watch.ranAndEnded(update)) << "the closed host did not start its recorded update, or it did not end";
    watch.end();
    EXPECT_EQ(watch.onlyExitCode(update), 2u);
    EXPECT_EQ(joined(watch.boxes()), "");
    expectWhole(folder, "1.0.0");
    EXPECT_EQ(regString(UNINSTALL_KEY, L"DisplayVersion"), L"1.0.0");
    EXPECT_EQ(journalCount("version 2.0.0"), 0);
    EXPECT_EQ(journalCount("version 1.0.0"), 2);
}

// With an update pending, the quiet uninstall: the update that the closing host starts ends quietly, and
// nothing of ZEVIK is left, not even an empty folder or a host.
TEST_F(SetupVersions, PendingUpdateEndsQuietlyWhenZevikIsUninstalled) {
    std::wstring folder = defaultFolder();
    std::wstring update = placeUpdate();
    ASSERT_NO_FATAL_FAILURE(installWithPendingUpdate(L"1.0.0", update));
    SetupWatch watch;
    watch.begin();
    EXPECT_EQ(run(folder + L"\\uninstall.exe", L"/S"), 0u);
    EXPECT_TRUE(waitUntil([&] { return !exists(folder); }, SETUP_WAIT)) << "the install folder is still there";
    ASSERT_TRUE(watch.ranAndEnded(update)) << "the closed host did not start its recorded update, or it did not end";
    Sleep(3000); // anything that the update or the uninstaller started would show by now
    watch.end();
    EXPECT_EQ(watch.onlyExitCode(update), 2u);
    EXPECT_EQ(joined(watch.boxes()), "");
    std::string left;
    for (const std::wstring &file : filesBelow(folder)) left += " " + utf8(file);
    EXPECT_FALSE(exists(folder)) << "the install folder stays, with:" << left;
    EXPECT_FALSE(keyExists(UNINSTALL_KEY));
    EXPECT_TRUE(FindWindowW(L"ZEVIKDesktopHost", NULL) == NULL) << "a host runs";
    EXPECT_FALSE(lockExists()) << "a host's lock is held";
    EXPECT_EQ(journalCount("version 2.0.0"), 0);
    EXPECT_EQ(journalCount("version 1.0.0"), 1);
}

// ---- a second setup program while the wizard runs ---------------------------------------------------------------

TEST_F(SetupVersions, SecondSetupProgramWhileTheWizardRunsEndsAndOnlyAHandRunIsTold) {
    ASSERT_NO_FATAL_FAILURE(installSilently(L"1.0.0"));
    DWORD host = onlyProcess(defaultFolder(), L"ZEVIK.exe");
    ASSERT_NE(host, 0u);
    DWORD wizardPid = 0;
    HANDLE wizard = start(setupProgram(L"2.0.0"), L"", &wizardPid);
    ASSERT_TRUE(wizard);
    Wizard page;
    ASSERT_TRUE(waitPage(wizardPid, L"Bu bilgisayarda ZEVIK 1.0.0 kurulu.", &page));

    std::wstring update = placeUpdate();
    ASSERT_FALSE(update.empty());
    SetupWatch watch;
    watch.begin();
    ULONGLONG started = GetTickCount64();
    EXPECT_EQ(run(update, L"", SETUP_WAIT), 2u);
    ULONGLONG took = GetTickCount64() - started;
    EXPECT_LT(took, QUICK_END);
    watch.end();
    EXPECT_EQ(joined(watch.boxes()), "");

    DWORD pid = 0;
    HANDLE second = start(setupProgram(L"1.0.0"), L"", &pid);
    ASSERT_TRUE(second);
    std::wstring text;
    EXPECT_TRUE(answerMessageBox(pid, &text, STEP_WAIT)) << "a second setup program by hand said nothing";
    EXPECT_EQ(text, L"ZEVIK kurulumu zaten çalışıyor. Önce onun bitmesini bekleyin.");
    DWORD code = ~0u;
    EXPECT_TRUE(waitExit(second, STEP_WAIT, &code));
    CloseHandle(second);
    EXPECT_EQ(code, 2u);

    EXPECT_TRUE(waitPage(wizardPid, L"Bu bilgisayarda ZEVIK 1.0.0 kurulu.", &page)) << "the wizard left its page";
    TerminateProcess(wizard, 1);
    WaitForSingleObject(wizard, 10000);
    CloseHandle(wizard);
    expectUntouched(host, "1.0.0");
}

// ---- the start with Windows -----------------------------------------------------------------------------------------

// The user removed the Run value after installing: an update, silent or through the host, keeps it away.
TEST_F(SetupVersions, UpdateDoesNotWriteARunValueTheUserRemoved) {
    std::wstring folder = defaultFolder();
    for (bool throughHost : {false, true}) {
        SCOPED_TRACE(throughHost ? "through the host" : "silent");
        if (throughHost) {
            ASSERT_NO_FATAL_FAILURE(startAgain());
            ASSERT_NO_FATAL_FAILURE(installWithPendingUpdate(L"1.0.0", placeUpdate()));
        } else {
            ASSERT_NO_FATAL_FAILURE(installSilently(L"1.0.0"));
        }
        ASSERT_NE(regString(RUN_KEY, L"ZEVIK"), L"") << "the installation wrote no Run value";
        ASSERT_EQ(RegDeleteKeyValueW(HKEY_CURRENT_USER, RUN_KEY, L"ZEVIK"), ERROR_SUCCESS);
        if (throughHost) {
            ASSERT_NO_FATAL_FAILURE(closeThroughMenu(onlyProcess(folder, L"ZEVIK.exe")));
        } else {
            EXPECT_EQ(run(setupProgram(L"2.0.0"), L"/S"), 0u);
        }
        EXPECT_FALSE(waitPanel(2).empty()) << "the new version did not start";
        expectWhole(folder, "2.0.0");
        EXPECT_EQ(regString(RUN_KEY, L"ZEVIK"), L"");
    }
}

// Task Manager's mark that turns the Run value off stays through an update; ticking the wizard's box
// is the user's word that ZEVIK starts with Windows: the mark goes and the Run value comes.
TEST_F(SetupVersions, StartupMarkStaysThroughAnUpdateAndGoesWhenTheUserTicksTheBox) {
    std::wstring folder = defaultFolder();
    ASSERT_NO_FATAL_FAILURE(installWithPendingUpdate(L"1.0.0", placeUpdate()));
    const unsigned char disabled[12] = {0x03, 0, 0, 0, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e, 0x6f, 0xd1, 0x01};
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, APPROVED_KEY, L"ZEVIK", REG_BINARY, disabled, sizeof disabled),
              ERROR_SUCCESS);
    std::string mark = approvedMark();
    ASSERT_EQ(mark, "binary:" + std::string((const char *)disabled, sizeof disabled));

    ASSERT_NO_FATAL_FAILURE(closeThroughMenu(onlyProcess(folder, L"ZEVIK.exe")));
    ASSERT_FALSE(waitPanel(2).empty()) << "the update did not start the new version";
    expectWhole(folder, "2.0.0");
    EXPECT_EQ(approvedMark(), mark) << "the update changed Task Manager's mark";
    EXPECT_EQ(regString(RUN_KEY, L"ZEVIK"), L"\"" + folder + L"\\ZEVIK.exe\"");

    // Now without a Run value, so that the tick alone can bring it back.
    ASSERT_EQ(RegDeleteKeyValueW(HKEY_CURRENT_USER, RUN_KEY, L"ZEVIK"), ERROR_SUCCESS);
    DWORD pid = 0;
    HANDLE setup = start(setupProgram(L"2.0.0"), L"", &pid);
    ASSERT_TRUE(setup);
    Wizard page;
    ASSERT_TRUE(waitPage(pid, L"Bu bilgisayarda ZEVIK 2.0.0 zaten kurulu.", &page));
    ASSERT_TRUE(pressNext(page));
    ASSERT_TRUE(waitPage(pid, START_WITH_WINDOWS, &page, SETUP_WAIT)) << "no finish page";
    const Control *withWindows = page.withText(START_WITH_WINDOWS);
    ASSERT_TRUE(withWindows != nullptr);
    EXPECT_FALSE(withWindows->checked) << "the box is ticked though the user removed the Run value";
    SendMessageTimeoutW(withWindows->hwnd, BM_SETCHECK, BST_CHECKED, 0, SMTO_ABORTIFHUNG, 5000, NULL);
    ASSERT_TRUE(pressNext(page));
    DWORD code = ~0u;
    ASSERT_TRUE(waitExit(setup, STEP_WAIT, &code));
    CloseHandle(setup);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(approvedMark(), "") << "the tick left Task Manager's mark";
    EXPECT_EQ(regString(RUN_KEY, L"ZEVIK"), L"\"" + folder + L"\\ZEVIK.exe\"");
    expectWhole(folder, "2.0.0");
}

// ---- files that a release adds and drops ------------------------------------------------------------------------

// 2.0.0 brings OKUBENI.txt and no longer has docs\eski.txt: the file goes, and its folder with it unless
// the user keeps a file of their own there.
TEST_F(SetupVersions, UpdateAddsTheNewFileAndRemovesTheDroppedOneWithItsEmptiedFolder) {
    std::wstring folder = defaultFolder();
    for (const wchar_t *userFile : {L"", L"docs\\notlarım.txt"}) {
        SCOPED_TRACE(*userFile ? "with a file of the user's in docs" : "docs only ZEVIK's");
        if (*userFile) {
            ASSERT_NO_FATAL_FAILURE(startAgain());
        }
        ASSERT_NO_FATAL_FAILURE(installSilently(L"1.0.0"));
        ASSERT_TRUE(exists(folder + L"\\docs\\eski.txt"));
        ASSERT_FALSE(exists(folder + L"\\OKUBENI.txt"));
        std::vector<std::wstring> kept;
        if (*userFile) {
            ASSERT_TRUE(writeAll(folder + L"\\" + userFile, "the user's own notes\n"));
            kept.push_back(userFile);
        }
        EXPECT_EQ(run(setupProgram(L"2.0.0"), L"/S"), 0u);
        EXPECT_FALSE(waitPanel(2).empty()) << "the new version did not start";
        expectWhole(folder, "2.0.0", kept);
        EXPECT_TRUE(exists(folder + L"\\OKUBENI.txt"));
        EXPECT_FALSE(exists(folder + L"\\docs\\eski.txt"));
        EXPECT_EQ(exists(folder + L"\\docs"), *userFile != 0) << "docs\\ after the update";
        if (*userFile) {
            EXPECT_EQ(readText(folder + L"\\" + userFile), "the user's own notes\n");
        }
    }
}

} // namespace
