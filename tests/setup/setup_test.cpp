// The setup program end to end under Wine: real setup programs of two versions built from the repository,
// installed silently and through the wizard, the update cycle that the host starts, installing over a
// running host, a start of ZEVIK.exe in the middle of an update, a file held open, a setup program
// killed while it writes, one engine process on the update's road, and the uninstaller; with the real
// Node.js, the stand-in service and its journal, and the recording browser.
#include "setup_fixture.h"

#include <tlhelp32.h>

using namespace setuptest;

namespace {

// ---- first installation -------------------------------------------------------------------------------------

TEST_F(Setup, SilentInstallLaysOutRegistersAndStartsTheHost) {
    ASSERT_NO_FATAL_FAILURE(installSilently(L"1.0.0"));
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

    ASSERT_TRUE(waitPage(pid, L"Kurulum klasörü", &page, STEP_WAIT, FOLDER_EDIT)) << "no folder page";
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
    ASSERT_TRUE(waitPage(pid, L"Kurulum klasörü", &page, STEP_WAIT, FOLDER_EDIT));
    EXPECT_TRUE(exists(foreign + L"\\notlar.txt"));
    EXPECT_FALSE(exists(foreign + L"\\ZEVIK.exe"));

    // A folder longer than the longest one accepted is refused, and the page stays.
    folders.push_back(LONG_FOLDERS);
    setText(page.control(FOLDER_EDIT, L"Edit")->hwnd, longFolder(LONGEST_FOLDER + 1));
    ASSERT_TRUE(pressNext(page));
    ASSERT_TRUE(answerMessageBox(pid, &text, STEP_WAIT)) << "a folder too long was accepted";
    EXPECT_EQ(text, L"Kurulum klasörünün yolu çok uzun: en fazla 120 karakter olabilir, yoksa Windows ZEVIK'in "
                    L"dosyalarını açamaz. Daha kısa bir klasör seçin.");
    ASSERT_TRUE(waitPage(pid, L"Kurulum klasörü", &page, STEP_WAIT, FOLDER_EDIT));
    EXPECT_FALSE(exists(LONG_FOLDERS));

    // A folder inside Windows, even one reached by steps up, is refused, and the page stays.
    setText(page.control(FOLDER_EDIT, L"Edit")->hwnd, L"C:\\ZEVIK\\..\\Windows\\ZEVIK");
    ASSERT_TRUE(pressNext(page));
    ASSERT_TRUE(answerMessageBox(pid, &text, STEP_WAIT)) << "a folder inside Windows was accepted";
    EXPECT_EQ(text, L"Kurulum klasörü Windows'un kendi klasörünün içinde; ZEVIK oraya kurulamaz. Başka bir klasör "
                    L"seçin.");
    ASSERT_TRUE(waitPage(pid, L"Kurulum klasörü", &page, STEP_WAIT, FOLDER_EDIT));
    EXPECT_FALSE(exists(L"C:\\Windows\\ZEVIK"));

    setText(page.control(FOLDER_EDIT, L"Edit")->hwnd, chosen);
    // A click that comes while the page still ends its answer to the refused folder is lost, as it would
    // be for a user: pressed again until the page goes.
    for (int press = 0; press < 3; press++) {
        ASSERT_TRUE(pressNext(page));
        if (waitUntil([&] { Wizard now; return !waitPage(pid, L"Kurulum klasörü", &now, 0, FOLDER_EDIT); }, 5000)) break;
    }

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
    ASSERT_NO_FATAL_FAILURE(installSilently(L"1.0.0"));
    expectWhole(defaultFolder(), "1.0.0");
}

TEST_F(Setup, UpdateCycleReplacesTheVersionOnlyAfterTheServiceShutDown) {
    std::wstring folder = defaultFolder();
    std::wstring update = placeUpdate();
    ASSERT_FALSE(update.empty());
    SetEnvironmentVariableW(L"ZEVIK_UPDATE_INSTALLER", update.c_str()); // version 1's service announces it
    ASSERT_NO_FATAL_FAILURE(installSilently(L"1.0.0"));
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
    ASSERT_NO_FATAL_FAILURE(installSilently(L"1.0.0"));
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
    std::wstring staging = folder + L"\\.setup\\new";
    int starts = 0;
    ULONGLONG giveUp = GetTickCount64() + SETUP_WAIT;
    // Starts for as long as the new version is being staged and swapped in, from its first file on; once
    // it is in place and on trial, a start runs it.
    std::wstring onTrial = folder + L"\\.setup\\trial";
    while (isRunning(setup) && starts < 20 && GetTickCount64() < giveUp && !exists(onTrial)) {
        if (!exists(staging)) {
            if (starts > 0) break;
            Sleep(5);
            continue;
        }
        ASSERT_TRUE(lockExists()) << "the update writes files without holding the host's lock";
        DWORD pid = 0;
        HANDLE started = start(folder + L"\\ZEVIK.exe", L"", &pid);
        ASSERT_TRUE(started);
        DWORD code = ~0u;
        bool ended = waitExit(started, 10000, &code);
        if (!ended && exists(onTrial)) { // it came as the new version took its place, and runs that
            CloseHandle(started);
            break;
        }
        EXPECT_TRUE(ended) << "a start during the update kept running";
        EXPECT_EQ(code, 0u);
        CloseHandle(started);
        for (const RunningProcess &process : processesFrom(folder))
            EXPECT_NE(process.parent, pid) << "a start during the update ran " << utf8(process.image);
        starts++;
    }
    EXPECT_GT(starts, 0) << "the update staged its version too fast to start ZEVIK meanwhile";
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
    ASSERT_TRUE(answerMessageBox(pid, &text, 90000)) << "no message about the failed update"; // the 60 s bound and the rest
    ULONGLONG told = GetTickCount64();
    EXPECT_EQ(text, L"ZEVIK güncellenemedi. ZEVIK'in dosyalarından birini başka bir program (çoğu zaman bir virüs "
                    L"tarayıcısı) kullanıyor ve bırakmadı. Hiçbir şey değiştirilmedi.\r\n\r\n"
                    L"Yüklü sürüm yeniden açıldı; sipariş almaya devam edebilirsiniz.");
    EXPECT_GE(told - started, 55000u) << "the update gave up before its bound";
    DWORD code = ~0u;
    ASSERT_TRUE(waitExit(setup, STEP_WAIT, &code));
    CloseHandle(setup);
    EXPECT_NE(code, 0u);
    CloseHandle(held);

    std::string outcome = readText(localAppData() + L"\\ZEVIK-local\\update-outcome.txt");
    EXPECT_NE(outcome.find("version 2.0.0\nresult failed\nreason file-held\n"), std::string::npos) << outcome;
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
    // Ending the setup program alone, as Task Manager's "End task" does, leaves an engine step that it
    // had started to finish by itself: that step is whole either way.
    waitUntil([] {
        for (const RunningProcess &process : runningProcesses())
            if (process.image.size() >= 16 && _wcsicmp(process.image.c_str() + process.image.size() - 16,
                                                       L"\\setupengine.exe") == 0)
                return false;
        return true;
    });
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

// A run killed in the middle of its swap left its journal, a file of the old version aside in the work
// folder and a new one in its place. The next run first puts the old version back whole, before it
// writes anything: if it then fails too, the old version is complete and starts.
TEST_F(Setup, SwapCutShortIsPutBackBeforeTheNextRunDoesAnythingElse) {
    std::wstring folder = defaultFolder();
    ASSERT_NO_FATAL_FAILURE(installAndClose());
    std::string service = readText(folder + L"\\app\\src\\host.mjs");
    std::wstring work = folder + L"\\.setup";
    for (const wchar_t *made : {L"", L"\\aside", L"\\aside\\app", L"\\aside\\app\\src", L"\\new", L"\\new\\runtime"})
        ASSERT_TRUE(CreateDirectoryW((work + made).c_str(), NULL));
    ASSERT_TRUE(MoveFileW((folder + L"\\app\\src\\host.mjs").c_str(), (work + L"\\aside\\app\\src\\host.mjs").c_str()));
    ASSERT_TRUE(writeAll(folder + L"\\app\\src\\host.mjs", "half of a new service"));
    ASSERT_TRUE(writeAll(work + L"\\new\\runtime\\node.exe", "a new runtime, not yet in place"));
    ASSERT_TRUE(writeAll(work + L"\\new\\ZEVIK.manifest", "ZEVIK manifest 1\nversion 2.0.0\n"));
    ASSERT_TRUE(writeAll(work + L"\\journal", "ZEVIK journal 1\nN app\\src\\host.mjs\nN runtime\\node.exe\nN ZEVIK.manifest\n"));

    std::wstring update = placeUpdate();
    ASSERT_FALSE(update.empty());
    DWORD pid = 0;
    HANDLE setup = start(update, L"", &pid);
    ASSERT_TRUE(setup);
    ASSERT_TRUE(waitUntil([&] { return readText(folder + L"\\app\\src\\host.mjs") == service; }, STEP_WAIT))
        << "the old version was not put back";
    // Then a program grabs a file of it, so that this run cannot replace the old version either.
    HANDLE held = CreateFileW((folder + L"\\app\\package.json").c_str(), GENERIC_READ, FILE_SHARE_READ, NULL,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    std::wstring text;
    ASSERT_TRUE(answerMessageBox(pid, &text, 90000)) << "no message about the failed update"; // the 60 s bound and the rest
    EXPECT_EQ(text.compare(0, 23, L"ZEVIK güncellenemedi. Z"), 0) << utf8(text);
    ASSERT_TRUE(waitExit(setup, STEP_WAIT));
    CloseHandle(setup);
    CloseHandle(held);
    expectWhole(folder, "1.0.0");
    ASSERT_FALSE(waitPanel(2).empty()) << "the put-back old version did not start";
}

// ---- one engine process on the road ------------------------------------------------------------------------

// A process as the system's snapshot names it: no handle is opened, so that a loop of snapshots is quick
// enough to see every engine step of a run, each a process of its own.
struct Seen {
    DWORD pid, parent;
    std::wstring exe;
};

std::vector<Seen> snapshot() {
    std::vector<Seen> out;
    HANDLE shot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (shot == INVALID_HANDLE_VALUE) return out;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(shot, &entry); more; more = Process32NextW(shot, &entry))
        out.push_back({entry.th32ProcessID, entry.th32ParentProcessID, entry.szExeFile});
    CloseHandle(shot);
    return out;
}

// The engine processes that the setup program PID started, in the snapshot.
std::vector<DWORD> enginesOf(const std::vector<Seen> &seen, DWORD pid) {
    std::vector<DWORD> out;
    for (const Seen &process : seen)
        if (process.parent == pid && _wcsicmp(process.exe.c_str(), L"setupengine.exe") == 0) out.push_back(process.pid);
    return out;
}

// Holds every thread of process PID where it is; the number of threads held.
int suspendProcess(DWORD pid) {
    int held = 0;
    HANDLE shot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (shot == INVALID_HANDLE_VALUE) return 0;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(shot, &entry); more; more = Thread32Next(shot, &entry)) {
        if (entry.th32OwnerProcessID != pid) continue;
        HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
        if (!thread) continue;
        if (SuspendThread(thread) != (DWORD)-1) held++;
        CloseHandle(thread);
    }
    CloseHandle(shot);
    return held;
}

// The host's update, from the setup program's start to the new host's start: one engine process, the one
// that answered the run's plan (before the work folder existed), walks every step and starts the host; no
// process of its own for the plan or for each step.
TEST_F(Setup, UpdateRoadRunsOneEngineProcessFromTheFirstStepToTheNewHost) {
    std::wstring folder = defaultFolder();
    ASSERT_NO_FATAL_FAILURE(installAndClose());
    std::wstring update = placeUpdate();
    ASSERT_FALSE(update.empty());
    DWORD setupPid = 0;
    HANDLE setup = start(update, L"", &setupPid);
    ASSERT_TRUE(setup);

    std::vector<DWORD> engines, before; // every engine seen; those seen before the work folder was there
    DWORD host = 0, hostParent = 0;
    ULONGLONG until = GetTickCount64() + PANEL_WAIT;
    while (!host && GetTickCount64() < until) {
        bool staging = exists(folder + L"\\.setup"); // looked at first: an engine seen after it ran then
        std::vector<Seen> seen = snapshot();
        for (DWORD engine : enginesOf(seen, setupPid)) {
            if (std::find(engines.begin(), engines.end(), engine) == engines.end()) engines.push_back(engine);
            if (!staging && std::find(before.begin(), before.end(), engine) == before.end()) before.push_back(engine);
        }
        for (const Seen &process : seen)
            if (_wcsicmp(process.exe.c_str(), L"ZEVIK.exe") == 0) {
                host = process.pid;
                hostParent = process.parent;
            }
    }
    ASSERT_NE(host, 0u) << "the new host did not start";
    printf("engine processes of the setup program before the new host: %zu, %zu of them before its work folder\n",
           engines.size(), before.size());
    ASSERT_EQ(engines.size(), 1u) << "the plan or a step of the road was an engine process of its own";
    EXPECT_EQ(hostParent, engines[0]) << "the host was not started by the road's engine";
    EXPECT_NE(std::find(before.begin(), before.end(), engines[0]), before.end())
        << "the road's engine started only once the work folder was there";
    ASSERT_TRUE(waitExit(setup, TRIAL_WAIT)) << "the setup program did not end with its trial";
    CloseHandle(setup);
    expectWhole(folder, "2.0.0");
}

// The setup program is ended while the road's engine waits for it at the last turn before the swap: the
// new version staged and sealed, the folder free. A program that runs from the folder holds the engine in
// its wait for the folder until the setup program, waiting for its next turn, is held where it is; then
// that program ends and the engine comes to its turn, which the setup program never takes: it is killed.
// The engine ends by itself, the old version is whole and untouched, and the next run clears the rest.
TEST_F(Setup, SetupKilledWhileTheEngineWaitsToSwapLeavesTheOldVersionWholeAndTheEngineGone) {
    std::wstring folder = defaultFolder();
    ASSERT_NO_FATAL_FAILURE(installAndClose());
    std::map<std::wstring, std::pair<long long, std::string>> old = releaseManifest("1.0.0");
    ASSERT_FALSE(old.empty());
    std::wstring holderImage = folder + L"\\holder.exe";
    ASSERT_TRUE(CopyFileW(binFile(L"setupengine.exe").c_str(), holderImage.c_str(), FALSE));
    HANDLE holder = start(holderImage, L"tell \"the folder is in use\"");
    ASSERT_TRUE(holder);
    std::wstring update = placeUpdate();
    ASSERT_FALSE(update.empty());
    DWORD setupPid = 0;
    HANDLE setup = start(update, L"", &setupPid);
    ASSERT_TRUE(setup);

    // The staged manifest names the uninstaller once the seal is done: the engine then waits for the folder.
    std::wstring staged = folder + L"\\.setup\\new\\ZEVIK.manifest";
    ASSERT_TRUE(waitUntil([&] { return readText(staged).find(" uninstall.exe\n") != std::string::npos || !isRunning(setup); },
                          STEP_WAIT));
    ASSERT_TRUE(isRunning(setup)) << "the setup program ended before the seal";
    ASSERT_GT(suspendProcess(setupPid), 0) << "the setup program could not be held";
    std::vector<DWORD> engines = enginesOf(snapshot(), setupPid);
    ASSERT_EQ(engines.size(), 1u);
    HANDLE engine = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, engines[0]);
    ASSERT_TRUE(engine);
    ASSERT_TRUE(TerminateProcess(holder, 1));
    WaitForSingleObject(holder, 10000);
    CloseHandle(holder);
    EXPECT_TRUE(isRunning(engine)) << "the engine did not wait for the setup program";
    ASSERT_TRUE(TerminateProcess(setup, 1));
    WaitForSingleObject(setup, 10000);
    CloseHandle(setup);
    DWORD code = ~0u;
    EXPECT_TRUE(waitExit(engine, STEP_WAIT, &code)) << "the engine outlived the setup program";
    EXPECT_EQ(code, 1u) << "not the exit of a step that changed nothing";
    CloseHandle(engine);

    for (const auto &file : old) {
        std::wstring path = folder + L"\\" + file.first;
        EXPECT_EQ(fileSize(path), file.second.first) << "size of " << utf8(file.first.c_str());
        EXPECT_EQ(sha256(path), file.second.second) << "content of " << utf8(file.first.c_str());
    }
    EXPECT_NE(readText(folder + L"\\ZEVIK.manifest").find("version 1.0.0\n"), std::string::npos);
    EXPECT_EQ(regString(UNINSTALL_KEY, L"DisplayVersion"), L"1.0.0");
    EXPECT_TRUE(regString(RUN_KEY, L"ZEVIK-update").empty()) << "a trial was set up";
    EXPECT_FALSE(lockExists()) << "the host's lock outlived the killed setup program";

    ASSERT_TRUE(DeleteFileW(holderImage.c_str()));
    EXPECT_EQ(run(update, L""), 0u);
    ASSERT_FALSE(waitPanel(2).empty()) << "version 2 did not start";
    expectWhole(folder, "2.0.0");
}

// ---- removal --------------------------------------------------------------------------------------------------

TEST_F(Setup, UninstallClosesTheHostRemovesTheProgramAndKeepsTheShopsData) {
    std::wstring folder = defaultFolder();
    ASSERT_NO_FATAL_FAILURE(installSilently(L"1.0.0"));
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
