// Whose files an installation is: a copy of the uninstaller elsewhere (on the Desktop, in a backup of the
// installation) changes nothing, the real one removes exactly ZEVIK's files and a reinstall keeps the
// user's, one installation per user and the /D= folder rule, folders whose names only look alike, a removal
// that cannot free the folder, a setup program run from inside the installation, repairs, and an
// uninstaller that meets a running setup program.
#include "setup_fixture.h"

using namespace setuptest;

namespace {

const wchar_t NOT_OURS[] = L"Bu kaldırma programı, bu bilgisayardaki ZEVIK kurulumunun klasöründe değil. Hiçbir şey "
                           L"kaldırılmadı.";
const wchar_t SETUP_BUSY[] = L"ZEVIK şu anda kuruluyor ya da kaldırılıyor. Önce o işin bitmesini bekleyin.";
const wchar_t SHOP[] = L"C:\\Shop";
const wchar_t BACKUP[] = L"C:\\Yedek";
const DWORD FREE_BOUND = 60000; // how long the uninstaller waits for the install folder to come free

// Every value of a key of the current user's registry: name to type and bytes.
std::map<std::wstring, std::string> regValues(const wchar_t *key) {
    std::map<std::wstring, std::string> values;
    HKEY opened = NULL;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, key, 0, KEY_READ, &opened) != ERROR_SUCCESS) return values;
    for (DWORD index = 0;; index++) {
        wchar_t name[256];
        DWORD nameUnits = 256, type = 0, size = 8192;
        std::string data(size, '\0');
        if (RegEnumValueW(opened, index, name, &nameUnits, NULL, &type, (BYTE *)&data[0], &size) != ERROR_SUCCESS) break;
        values[name] = std::to_string(type) + ":" + data.substr(0, size);
    }
    RegCloseKey(opened);
    return values;
}

// Every file below FOLDER with its bytes.
std::map<std::wstring, std::string> contentsBelow(const std::wstring &folder) {
    std::map<std::wstring, std::string> contents;
    for (const std::wstring &file : filesBelow(folder)) contents[file] = readText(folder + L"\\" + file);
    return contents;
}

// Every folder below FOLDER, as paths relative to it.
std::vector<std::wstring> foldersBelow(const std::wstring &folder, const std::wstring &relative = L"") {
    std::vector<std::wstring> folders;
    WIN32_FIND_DATAW found;
    std::wstring base = relative.empty() ? folder : folder + L"\\" + relative;
    HANDLE search = FindFirstFileW((base + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return folders;
    do {
        std::wstring name = found.cFileName;
        if (name == L"." || name == L".." || !(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
        std::wstring child = relative.empty() ? name : relative + L"\\" + name;
        folders.push_back(child);
        for (const std::wstring &below : foldersBelow(folder, child)) folders.push_back(below);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    std::sort(folders.begin(), folders.end());
    return folders;
}

bool isFolderPath(const std::wstring &path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Copies the folder FROM with everything below it to TO, which must not exist yet.
bool copyTree(const std::wstring &from, const std::wstring &to) {
    if (!CreateDirectoryW(to.c_str(), NULL)) return false;
    for (const std::wstring &folder : foldersBelow(from))
        if (!CreateDirectoryW((to + L"\\" + folder).c_str(), NULL)) return false;
    for (const std::wstring &file : filesBelow(from))
        if (!CopyFileW((from + L"\\" + file).c_str(), (to + L"\\" + file).c_str(), TRUE)) return false;
    return true;
}

std::wstring desktopFolder() {
    wchar_t folder[MAX_PATH] = L"";
    SHGetFolderPathW(NULL, CSIDL_DESKTOPDIRECTORY, NULL, SHGFP_TYPE_CURRENT, folder);
    return folder;
}

// The uninstaller's copy of itself in the temp folder, which it goes on from.
bool isTempCopy(const RunningProcess &process) { return process.image.find(L"\\~nsu") != std::wstring::npos; }

bool tempCopyRuns() {
    std::vector<RunningProcess> processes = runningProcesses();
    return std::any_of(processes.begin(), processes.end(), isTempCopy);
}

// Waits for a message box of the uninstaller's temp copy, reads it and answers OK; the copy stays open
// in PROCESS (for its exit code).
bool answerTempCopyBox(std::wstring *text, HANDLE *process, DWORD ms = STEP_WAIT) {
    Box box = {};
    DWORD pid = 0;
    bool shown = waitUntil(
        [&] {
            for (const RunningProcess &copy : runningProcesses()) {
                if (!isTempCopy(copy)) continue;
                for (const Box &found : findBoxes(nullptr, copy.pid)) {
                    if (found.text.empty() || !(found.buttons & BUTTON_OK)) continue;
                    box = found;
                    pid = copy.pid;
                    return true;
                }
            }
            return false;
        },
        ms);
    if (!shown) return false;
    *text = box.text;
    *process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    return answerBox(box, IDOK);
}

// A program started in a job of its own, so that the processes it starts (an uninstaller's temp copy) are
// counted and waited for with it.
struct JobRun {
    HANDLE job = NULL;
    ~JobRun() {
        if (job) CloseHandle(job);
    }
    bool start(const std::wstring &program, const std::wstring &arguments) {
        job = CreateJobObjectW(NULL, NULL);
        if (!job) return false;
        std::wstring commandLine = L"\"" + program + L"\"" + (arguments.empty() ? L"" : L" " + arguments);
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process = {};
        if (!CreateProcessW(program.c_str(), &commandLine[0], NULL, NULL, FALSE, CREATE_SUSPENDED, NULL, NULL, &startup,
                            &process))
            return false;
        bool joined = AssignProcessToJobObject(job, process.hProcess);
        if (joined) ResumeThread(process.hThread);
        else TerminateProcess(process.hProcess, 1);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        return joined;
    }
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION counts() const {
        JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info = {};
        QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info, NULL);
        return info;
    }
    // Every process of the job has ended; false when one still ran after MS.
    bool waitEnded(DWORD ms) const {
        return waitUntil([&] { return counts().ActiveProcesses == 0; }, ms);
    }
};

// What an installation shows outside its folder, and its running host.
struct Standing {
    std::map<std::wstring, std::string> entry;
    std::wstring runValue;
    std::string shortcut;
    DWORD host = 0;
};

class SetupOwnership : public Setup {
protected:
    std::vector<std::wstring> desktopItems; // what this test put on the Desktop

    // The folders outside the default one that these tests install into start from nothing too. A process
    // that has just ended can keep a folder from going for a moment, so the removal is tried again.
    void SetUp() override {
        Setup::SetUp();
        for (const wchar_t *other : {SHOP, BACKUP})
            ASSERT_TRUE(removeFully(other)) << "cannot clear " << utf8(other);
    }

    void TearDown() override {
        Setup::TearDown();
        for (const wchar_t *other : {SHOP, BACKUP}) removeFully(other);
        for (const std::wstring &item : desktopItems) removeFully(item);
    }

    bool removeFully(const std::wstring &path) {
        return waitUntil([&] {
            removeTree(path);
            DeleteFileW(path.c_str());
            return !exists(path);
        }, 10000);
    }

    // The next row of a table starts from a prefix without ZEVIK, as the test did.
    void startAgain() {
        TearDown();
        SetUp();
    }

    Standing standing(const std::wstring &folder) {
        Standing now;
        now.entry = regValues(UNINSTALL_KEY);
        now.runValue = regString(RUN_KEY, L"ZEVIK");
        now.shortcut = readText(shortcutPath());
        now.host = onlyProcess(folder, L"ZEVIK.exe");
        return now;
    }

    // VERSION in FOLDER is whole, its entry, Run value and shortcut are as they were, and the host that
    // ran still runs, never asked to close.
    void expectUntouched(const Standing &before, const std::wstring &folder, const char *version) {
        expectWhole(folder, version);
        EXPECT_EQ(regValues(UNINSTALL_KEY), before.entry) << "the Apps & features entry changed";
        EXPECT_EQ(regString(RUN_KEY, L"ZEVIK"), before.runValue);
        EXPECT_FALSE(before.shortcut.empty());
        EXPECT_EQ(readText(shortcutPath()), before.shortcut) << "the Start-menu shortcut changed";
        EXPECT_NE(before.host, 0u);
        EXPECT_EQ(onlyProcess(folder, L"ZEVIK.exe"), before.host) << "the host that ran is not the one that runs";
        EXPECT_EQ(journalCount("input shutdown"), 0) << "the host was asked to close";
    }

    // Nothing of ZEVIK in this prefix: no folder, entry, Run value or shortcut.
    void expectNothingInstalled() {
        EXPECT_FALSE(exists(defaultFolder()));
        EXPECT_FALSE(keyExists(UNINSTALL_KEY));
        EXPECT_EQ(regString(RUN_KEY, L"ZEVIK"), L"");
        EXPECT_FALSE(exists(shortcutPath()));
    }
};

// ---- an uninstaller outside its installation ------------------------------------------------------------------

// A copy of uninstall.exe on the Desktop, among files whose names are ZEVIK's own, run silently and by
// hand: it removes nothing there nor in the real installation, whose host keeps running.
TEST_F(SetupOwnership, UninstallerCopiedElsewhereChangesNothing) {
    std::wstring folder = defaultFolder();
    ASSERT_NO_FATAL_FAILURE(installSilently(L"1.0.0"));
    std::wstring desktop = desktopFolder();
    ASSERT_TRUE(isFolderPath(desktop)) << "no Desktop folder";
    for (const wchar_t *item : {L"\\app", L"\\runtime", L"\\uninstall.exe"}) desktopItems.push_back(desktop + item);
    ASSERT_TRUE(CreateDirectoryW((desktop + L"\\app").c_str(), NULL));
    ASSERT_TRUE(CreateDirectoryW((desktop + L"\\runtime").c_str(), NULL));
    const char accounts[] = "PK\3\4 the shop's accounts\0\r\n";
    ASSERT_TRUE(writeAll(desktop + L"\\app\\muhasebe.xlsx", std::string(accounts, sizeof accounts - 1)));
    ASSERT_TRUE(writeAll(desktop + L"\\runtime\\notes.txt", "kasa: 1200 TL\r\n"));
    std::wstring copy = desktop + L"\\uninstall.exe";
    ASSERT_TRUE(CopyFileW((folder + L"\\uninstall.exe").c_str(), copy.c_str(), FALSE));
    std::map<std::wstring, std::string> onDesktop = contentsBelow(desktop);
    ASSERT_EQ(onDesktop.count(L"app\\muhasebe.xlsx") + onDesktop.count(L"runtime\\notes.txt"), 2u);
    Standing before = standing(folder);

    {
        SCOPED_TRACE("silent");
        JobRun silent;
        ASSERT_TRUE(silent.start(copy, L"/S"));
        ASSERT_TRUE(silent.waitEnded(SETUP_WAIT)) << "the uninstaller or its temp copy still runs";
        EXPECT_GE(silent.counts().TotalProcesses, 2u) << "the uninstaller did not go on from a temp copy";
        EXPECT_EQ(contentsBelow(desktop), onDesktop) << "the Desktop changed";
        expectUntouched(before, folder, "1.0.0");
    }
    {
        SCOPED_TRACE("by hand");
        JobRun byHand;
        ASSERT_TRUE(byHand.start(copy, L""));
        std::wstring text;
        HANDLE tempCopy = NULL;
        ASSERT_TRUE(answerTempCopyBox(&text, &tempCopy)) << "the uninstaller said nothing";
        EXPECT_EQ(text, std::wstring(NOT_OURS) + L"\r\n\r\n" + desktop);
        DWORD code = ~0u;
        EXPECT_TRUE(waitExit(tempCopy, STEP_WAIT, &code));
        CloseHandle(tempCopy);
        EXPECT_EQ(code, 2u);
        ASSERT_TRUE(byHand.waitEnded(STEP_WAIT));
        EXPECT_EQ(contentsBelow(desktop), onDesktop) << "the Desktop changed";
        expectUntouched(before, folder, "1.0.0");
    }
}

// A backup of the installation elsewhere holds ZEVIK's manifest too, but the entry names the real one: its
// uninstaller removes nothing. Without an entry, the manifest beside an uninstaller makes the folder its own.
TEST_F(SetupOwnership, UninstallerOfACopiedInstallationRemovesNothingWhileTheEntryNamesTheRealOne) {
    std::wstring folder = defaultFolder();
    std::wstring backup = std::wstring(BACKUP) + L"\\ZEVIK";
    ASSERT_NO_FATAL_FAILURE(installSilently(L"1.0.0"));
    ASSERT_TRUE(CreateDirectoryW(BACKUP, NULL));
    ASSERT_TRUE(copyTree(folder, backup));
    std::map<std::wstring, std::string> backedUp = contentsBelow(backup);
    ASSERT_EQ(backedUp, contentsBelow(folder));
    Standing before = standing(folder);

    JobRun copied;
    ASSERT_TRUE(copied.start(backup + L"\\uninstall.exe", L"/S"));
    ASSERT_TRUE(copied.waitEnded(SETUP_WAIT)) << "the uninstaller or its temp copy still runs";
    EXPECT_GE(copied.counts().TotalProcesses, 2u) << "the uninstaller did not go on from a temp copy";
    EXPECT_EQ(contentsBelow(backup), backedUp) << "the backup changed";
    expectUntouched(before, folder, "1.0.0");

    // Without an entry, the backup without its manifest is no installation, whatever else it holds.
    RegDeleteTreeW(HKEY_CURRENT_USER, UNINSTALL_KEY);
    ASSERT_TRUE(DeleteFileW((backup + L"\\ZEVIK.manifest").c_str()));
    backedUp.erase(L"ZEVIK.manifest");
    JobRun unlisted;
    ASSERT_TRUE(unlisted.start(backup + L"\\uninstall.exe", L"/S"));
    ASSERT_TRUE(unlisted.waitEnded(SETUP_WAIT)) << "the uninstaller or its temp copy still runs";
    EXPECT_EQ(contentsBelow(backup), backedUp) << "a folder without a manifest was taken for an installation";

    HANDLE host = openForWait(before.host);
    EXPECT_EQ(run(folder + L"\\uninstall.exe", L"/S"), 0u);
    EXPECT_TRUE(waitUntil([] { return !tempCopyRuns(); }, SETUP_WAIT)) << "the uninstaller's temp copy still runs";
    expectClosedGracefully(host);
    EXPECT_FALSE(exists(folder)) << "the installation without an entry was not removed";
    EXPECT_EQ(regString(RUN_KEY, L"ZEVIK"), L"");
    EXPECT_FALSE(exists(shortcutPath()));
    EXPECT_EQ(contentsBelow(backup), backedUp) << "the backup changed";
}

// ---- the real uninstall and the reinstall ---------------------------------------------------------------------

// The user's files in the install folder, at the top, inside ZEVIK's own app folder and in folders of
// their own, stay byte for byte; everything of ZEVIK goes. A reinstall into that folder keeps them.
TEST_F(SetupOwnership, UninstallRemovesExactlyZeviksFilesAndAReinstallKeepsTheUsers) {
    std::wstring folder = defaultFolder();
    ASSERT_NO_FATAL_FAILURE(installSilently(L"1.0.0"));
    HANDLE host = openForWait(onlyProcess(folder, L"ZEVIK.exe"));
    ASSERT_TRUE(host);
    std::map<std::wstring, std::string> users = {
        {L"notlar.txt", "siparişler: 12 adet\r\n"},
        {L"app\\kendi.txt", "my own notes beside the service\n"},
        {L"Faturalar\\2024\\ocak.txt", std::string("fatura\0 no 7\n", 13)},
    };
    for (const wchar_t *made : {L"\\Faturalar", L"\\Faturalar\\2024", L"\\Yedekler"})
        ASSERT_TRUE(CreateDirectoryW((folder + made).c_str(), NULL));
    for (const auto &file : users) ASSERT_TRUE(writeAll(folder + L"\\" + file.first, file.second));

    EXPECT_EQ(run(folder + L"\\uninstall.exe", L"/S"), 0u);
    EXPECT_TRUE(waitUntil([] { return !tempCopyRuns(); }, SETUP_WAIT)) << "the uninstaller's temp copy still runs";
    expectClosedGracefully(host);

    EXPECT_EQ(contentsBelow(folder), users) << "not exactly the user's files are left";
    // ZEVIK's folders went with its files; the user's, empty ones included, and app with a file of theirs stay.
    std::vector<std::wstring> expectedFolders = {L"Faturalar", L"Faturalar\\2024", L"Yedekler", L"app"};
    std::sort(expectedFolders.begin(), expectedFolders.end());
    EXPECT_EQ(foldersBelow(folder), expectedFolders);
    EXPECT_FALSE(keyExists(UNINSTALL_KEY)) << "the Apps & features entry stays";
    EXPECT_EQ(regString(RUN_KEY, L"ZEVIK"), L"");
    EXPECT_FALSE(exists(shortcutPath()));

    EXPECT_EQ(run(setupProgram(L"1.0.0"), L"/S"), 0u) << "the reinstall into the user's files failed";
    std::vector<std::wstring> kept;
    for (const auto &file : users) kept.push_back(file.first);
    expectWhole(folder, "1.0.0", kept);
    for (const auto &file : users) EXPECT_EQ(readText(folder + L"\\" + file.first), file.second) << utf8(file.first);
    EXPECT_TRUE(isFolderPath(folder + L"\\Yedekler"));
    EXPECT_EQ(regString(UNINSTALL_KEY, L"InstallLocation"), folder);
    EXPECT_FALSE(waitPanel(2).empty()) << "the reinstalled host did not start";
}

// ---- one installation per user, and the folder of /D= -----------------------------------------------------------

TEST_F(SetupOwnership, SecondFolderIsRefusedWhileZevikIsInstalled) {
    std::wstring folder = defaultFolder();
    folders.push_back(SHOP); // what runs from there is ended after the test
    ASSERT_NO_FATAL_FAILURE(installSilently(L"1.0.0"));
    Standing before = standing(folder);
    EXPECT_EQ(run(setupProgram(L"2.0.0"), std::wstring(L"/S /D=") + SHOP), 2u);
    EXPECT_FALSE(exists(SHOP)) << "a second folder was made";
    expectUntouched(before, folder, "1.0.0");
}

// The entry names a folder that the user deleted by hand: nothing is installed there any more, so another
// folder may be chosen, and the entry then names it.
TEST_F(SetupOwnership, EntryOfAFolderWithoutAnInstallationDoesNotBlockAnotherFolder) {
    folders.push_back(SHOP); // what runs from there is ended after the test
    ASSERT_NO_FATAL_FAILURE(installAndClose());
    // The user deletes it once the host has closed; a process that just ended may hold the folder
    // for a moment longer.
    ASSERT_TRUE(waitUntil([] {
        removeTree(defaultFolder());
        return !exists(defaultFolder());
    })) << "the install folder could not be removed";
    ASSERT_EQ(regString(UNINSTALL_KEY, L"InstallLocation"), defaultFolder());
    EXPECT_EQ(run(setupProgram(L"2.0.0"), std::wstring(L"/S /D=") + SHOP), 0u);
    expectWhole(SHOP, "2.0.0");
    EXPECT_EQ(regString(UNINSTALL_KEY, L"InstallLocation"), SHOP);
    EXPECT_EQ(regString(UNINSTALL_KEY, L"DisplayVersion"), L"2.0.0");
    EXPECT_EQ(readShortcut(shortcutPath()).target, std::wstring(SHOP) + L"\\ZEVIK.exe");
    EXPECT_FALSE(exists(defaultFolder()));
    EXPECT_FALSE(waitPanel(2).empty()) << "the new installation's host did not start";
}

TEST_F(SetupOwnership, BadFolderSwitchFailsAndInstallsNothing) {
    wchar_t current[MAX_PATH] = L"";
    GetCurrentDirectoryW(MAX_PATH, current);
    folders.push_back(SHOP); // what runs from there is ended after the test
    folders.push_back(LONG_FOLDERS);
    // One unit longer than the longest folder accepted: below it the stage's deepest path would be longer
    // than Windows opens.
    const std::wstring tooLong = L"/S /D=" + longFolder(LONGEST_FOLDER + 1);
    struct Row {
        const wchar_t *arguments;
        const char *why;
    };
    const Row rows[] = {
        {L"/S /D=", "empty"},
        {L"/S /D=Shop", "relative"},
        {L"/S /D=C:\\", "a drive's root"},
        {L"/S /D=\"C:\\Shop\"", "quoted"},
        {tooLong.c_str(), "too long"},
        {L"/S /D=C:\\Shop\\..", "a drive's root, reached by a step up"},
        {L"/S /D=C:\\a\\..\\..\\..\\windows\\ZEVIK", "inside Windows, reached by steps up"},
        {L"/S /D=C:\\WINDOWS\\System32\\ZEVIK", "inside Windows"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(run(setupProgram(L"1.0.0"), row.arguments), 2u);
        expectNothingInstalled();
        EXPECT_FALSE(exists(SHOP));
        EXPECT_FALSE(exists(LONG_FOLDERS));
        EXPECT_FALSE(exists(std::wstring(current) + L"\\Shop"));
        EXPECT_FALSE(exists(binFile(L"..\\setup\\Shop")));
        EXPECT_FALSE(exists(L"C:\\windows\\ZEVIK"));
        EXPECT_FALSE(exists(L"C:\\windows\\system32\\ZEVIK"));
        for (const wchar_t *item : {L"C:\\ZEVIK.exe", L"C:\\ZEVIK.manifest", L"C:\\uninstall.exe", L"C:\\.setup"})
            EXPECT_FALSE(exists(item)) << utf8(item);
        EXPECT_TRUE(browserUrls(&layout).empty()) << "a host was started";
        startAgain();
    }
}

// A folder given with steps and separators to spare is recorded in its one form, and the uninstaller
// finds itself in it; so it does in an entry that an older setup program recorded as it was given.
TEST_F(SetupOwnership, FolderGivenWithStepsIsRecordedInItsOneFormAndItsUninstallerRemovesIt) {
    folders.push_back(SHOP); // what runs from there is ended after the test
    ASSERT_EQ(run(setupProgram(L"1.0.0"), L"/S /D=C:\\Yedek\\..\\.\\Shop\\alt\\..\\\\"), 0u);
    ASSERT_FALSE(waitPanel(1).empty()) << "the installed host opened no panel";
    expectWhole(SHOP, "1.0.0");
    EXPECT_FALSE(exists(BACKUP));
    EXPECT_EQ(regString(UNINSTALL_KEY, L"InstallLocation"), SHOP);
    EXPECT_EQ(regString(UNINSTALL_KEY, L"UninstallString"), L"\"" + std::wstring(SHOP) + L"\\uninstall.exe\"");
    EXPECT_EQ(regString(RUN_KEY, L"ZEVIK"), L"\"" + std::wstring(SHOP) + L"\\ZEVIK.exe\"");

    HKEY key = NULL;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, UNINSTALL_KEY, 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
    const wchar_t older[] = L"C:\\Yedek\\..\\shop\\.\\";
    LONG set = RegSetValueExW(key, L"InstallLocation", 0, REG_SZ, (const BYTE *)older, sizeof older);
    RegCloseKey(key);
    ASSERT_EQ(set, ERROR_SUCCESS);
    HANDLE host = openForWait(onlyProcess(SHOP, L"ZEVIK.exe"));
    ASSERT_TRUE(host);
    JobRun uninstall;
    ASSERT_TRUE(uninstall.start(std::wstring(SHOP) + L"\\uninstall.exe", L"/S"));
    ASSERT_TRUE(uninstall.waitEnded(SETUP_WAIT)) << "the uninstaller or its temp copy still runs";
    expectClosedGracefully(host);
    EXPECT_FALSE(exists(SHOP)) << "the installation was not removed";
    EXPECT_FALSE(keyExists(UNINSTALL_KEY));
    EXPECT_EQ(regString(RUN_KEY, L"ZEVIK"), L"");
    EXPECT_FALSE(exists(shortcutPath()));
}

// Installed outside the default folder, ZEVIK is updated there by the host's own update cycle.
TEST_F(SetupOwnership, FolderOfTheSwitchIsWhereTheUpdateGoesToo) {
    folders.push_back(SHOP); // what runs from there is ended after the test
    std::wstring update = placeUpdate();
    ASSERT_FALSE(update.empty());
    SetEnvironmentVariableW(L"ZEVIK_UPDATE_INSTALLER", update.c_str()); // version 1's service announces it
    ASSERT_EQ(run(setupProgram(L"1.0.0"), std::wstring(L"/S /D=") + SHOP), 0u);
    ASSERT_FALSE(waitPanel(1).empty()) << "the installed host opened no panel";
    expectWhole(SHOP, "1.0.0");
    EXPECT_EQ(regString(UNINSTALL_KEY, L"InstallLocation"), SHOP);
    EXPECT_EQ(readShortcut(shortcutPath()).target, std::wstring(SHOP) + L"\\ZEVIK.exe");
    EXPECT_EQ(regString(RUN_KEY, L"ZEVIK"), L"\"" + std::wstring(SHOP) + L"\\ZEVIK.exe\"");
    EXPECT_FALSE(exists(defaultFolder()));

    ASSERT_TRUE(waitUntil([&] { return journalCount("announced installer") == 1; })) << "no update was announced";
    DWORD oldHost = onlyProcess(SHOP, L"ZEVIK.exe");
    ASSERT_NE(oldHost, 0u);
    HANDLE oldHostProcess = openForWait(oldHost);
    closeThroughMenu(oldHost);
    EXPECT_TRUE(waitExit(oldHostProcess, 60000)) << "version 1's host did not end";
    CloseHandle(oldHostProcess);
    ASSERT_FALSE(waitPanel(2).empty()) << "version 2 opened no panel";
    std::wstring updates = updatesFolder() + L"\\";
    EXPECT_TRUE(waitUntil([&] {
        std::vector<RunningProcess> processes = runningProcesses();
        return std::none_of(processes.begin(), processes.end(), [&](const RunningProcess &process) {
            return _wcsnicmp(process.image.c_str(), updates.c_str(), updates.size()) == 0;
        });
    }, TRIAL_WAIT)) << "the update still runs";

    expectWhole(SHOP, "2.0.0");
    EXPECT_EQ(regString(UNINSTALL_KEY, L"DisplayVersion"), L"2.0.0");
    EXPECT_EQ(regString(UNINSTALL_KEY, L"InstallLocation"), SHOP);
    EXPECT_FALSE(exists(defaultFolder())) << "the update made a second copy in the default folder";
    EXPECT_NE(onlyProcess(SHOP, L"ZEVIK.exe"), 0u);
    EXPECT_EQ(journalCount("version 2.0.0"), 1);
}

// ---- folder names as the disk tells them apart ---------------------------------------------------------------

// Names of another folder that only look like the installation's: the disk holds each as a folder of its
// own. A comparison through the user's locale takes the first two for the installation's (Wine's, under
// its Turkish locale too: the marks combine into the same letters, the soft hyphen is ignored); a Turkish
// Windows' may take the dotless ı for the small I, as the language does.
struct LookAlike {
    const wchar_t *folder;
    const char *why;
};
const wchar_t SPELT_INSTALLED[] = L"C:\\Dükkân Şölen\\ZEVIK";
const LookAlike LOOK_ALIKES[] = {
    {L"C:\\Du\u0308kka\u0302n S\u0327o\u0308len\\ZEVIK", "letters with combining marks"},
    {L"C:\\Dükkân Şölen\\ZE\u00ADVIK", "a soft hyphen"},
    {L"C:\\Dükkân Şölen\\ZEVıK", "a dotless i"},
};
// The installation's own folder with the letters in another case, beyond A–Z too: the same folder.
const wchar_t SPELT_SAME[] = L"C:\\DÜKKÂN şÖLEN\\zevik";

// Where the setup program and the uninstaller compare folders, a folder counts as the installation's (or
// the default one) exactly when the disk says it is the same folder.
TEST_F(SetupOwnership, FolderSpeltOtherwiseIsTheInstallationsOnlyWhenTheDiskHoldsOneFolder) {
    std::wstring installed = SPELT_INSTALLED;
    for (const wchar_t *top : {L"C:\\Dükkân Şölen", L"C:\\Du\u0308kka\u0302n S\u0327o\u0308len"}) folders.push_back(top);
    for (const std::wstring &folder : folders) ASSERT_TRUE(removeFully(folder));
    std::wstring programs = localAppData() + L"\\Programs";

    // Nothing installed: a folder that holds someone else's file is refused even when its name looks like
    // the default folder's.
    for (const wchar_t *name : {L"\\ZE\u00ADVIK", L"\\ZEVıK"}) {
        std::wstring folder = programs + name;
        SCOPED_TRACE(utf8(folder.c_str()));
        folders.push_back(folder);
        ASSERT_TRUE(removeFully(folder));
        ASSERT_TRUE(CreateDirectoryW(programs.c_str(), NULL) || GetLastError() == ERROR_ALREADY_EXISTS);
        ASSERT_TRUE(CreateDirectoryW(folder.c_str(), NULL)) << "the disk takes it for a folder it has";
        ASSERT_TRUE(writeAll(folder + L"\\defter.txt", "kasa: 1200 TL\r\n"));
        EXPECT_EQ(run(setupProgram(L"1.0.0"), L"/S /D=" + folder), 2u);
        EXPECT_EQ(filesBelow(folder), std::vector<std::wstring>{L"defter.txt"}) << "ZEVIK was written among its files";
        EXPECT_FALSE(keyExists(UNINSTALL_KEY));
        EXPECT_TRUE(browserUrls(&layout).empty()) << "a host was started";
    }

    ASSERT_EQ(run(setupProgram(L"1.0.0"), L"/S /D=" + installed), 0u);
    ASSERT_FALSE(waitPanel(1).empty()) << "the installed host opened no panel";
    ASSERT_EQ(regString(UNINSTALL_KEY, L"InstallLocation"), installed);
    Standing before = standing(installed);
    for (const LookAlike &row : LOOK_ALIKES) {
        SCOPED_TRACE(row.why);
        std::wstring folder = row.folder;
        ASSERT_FALSE(exists(folder)) << "the disk takes it for the installation's folder";
        // Another installation there is refused, as in any other folder.
        EXPECT_EQ(run(setupProgram(L"1.0.0"), L"/S /D=" + folder), 2u);
        EXPECT_FALSE(exists(folder)) << "a second folder was made";
        expectUntouched(before, installed, "1.0.0");
        // An uninstaller copied there is not the installation's: it closes nothing and removes nothing.
        std::wstring parent = folder.substr(0, folder.rfind(L'\\'));
        ASSERT_TRUE(CreateDirectoryW(parent.c_str(), NULL) || GetLastError() == ERROR_ALREADY_EXISTS);
        ASSERT_TRUE(CreateDirectoryW(folder.c_str(), NULL));
        ASSERT_TRUE(CopyFileW((installed + L"\\uninstall.exe").c_str(), (folder + L"\\uninstall.exe").c_str(), FALSE));
        JobRun copy;
        ASSERT_TRUE(copy.start(folder + L"\\uninstall.exe", L"/S"));
        ASSERT_TRUE(copy.waitEnded(SETUP_WAIT)) << "the uninstaller or its temp copy still runs";
        EXPECT_EQ(filesBelow(folder), std::vector<std::wstring>{L"uninstall.exe"});
        expectUntouched(before, installed, "1.0.0");
    }

    // The folder of /D= in another case is the installation's: an older version given there is refused as
    // older, not as another folder (which writes no outcome).
    EXPECT_EQ(run(setupProgram(L"0.9.0"), L"/S /D=" + std::wstring(SPELT_SAME)), 2u);
    std::string outcome = readText(localAppData() + L"\\ZEVIK-local\\update-outcome.txt");
    EXPECT_NE(outcome.find("version 0.9.0\nresult refused\nreason older\n"), std::string::npos) << outcome;
    expectUntouched(before, installed, "1.0.0");

    // The installation's uninstaller reached through its folder's name in another case is its own: it
    // removes the installation with its entry, Run value and shortcut. (Wine hands a program its own path
    // as the disk spells it; Windows may hand it over as it was started.)
    ASSERT_TRUE(exists(std::wstring(SPELT_SAME) + L"\\uninstall.exe")) << "the disk does not find the other case";
    // The host is closed first: this is about the uninstaller's own word, not the engine's watch.
    HANDLE host = openForWait(before.host);
    ASSERT_TRUE(host);
    PostMessageW(FindWindowW(L"ZEVIKDesktopHost", NULL), WM_CLOSE, 0, 0);
    bool ended = waitExit(host, 60000);
    CloseHandle(host);
    ASSERT_TRUE(ended) << "the installed host did not close";
    // The entry names the folder in another case too (as a technician may have typed it): still the same.
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, UNINSTALL_KEY, L"InstallLocation", REG_SZ, SPELT_SAME,
                              (DWORD)((wcslen(SPELT_SAME) + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    JobRun own;
    ASSERT_TRUE(own.start(std::wstring(SPELT_SAME) + L"\\uninstall.exe", L"/S"));
    ASSERT_TRUE(own.waitEnded(SETUP_WAIT)) << "the uninstaller or its temp copy still runs";
    EXPECT_FALSE(exists(installed)) << "the installation was not removed";
    EXPECT_FALSE(keyExists(UNINSTALL_KEY));
    EXPECT_EQ(regString(RUN_KEY, L"ZEVIK"), L"");
    EXPECT_FALSE(exists(shortcutPath()));
}

// ---- a removal that cannot free the folder ------------------------------------------------------------------

// Another program holds a file of the installation and lets no one remove it: the uninstaller gives up
// after its bound, removes nothing, and the shop's ZEVIK runs again.
TEST_F(SetupOwnership, FailedUninstallKeepsTheInstallationAndStartsZevikAgain) {
    std::wstring folder = defaultFolder();
    ASSERT_NO_FATAL_FAILURE(installSilently(L"1.0.0"));
    Standing before = standing(folder);
    ASSERT_NE(before.host, 0u);
    HANDLE oldHost = openForWait(before.host);
    HANDLE held = CreateFileW((folder + L"\\app\\src\\host.mjs").c_str(), GENERIC_READ, FILE_SHARE_READ, NULL,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);

    ULONGLONG started = GetTickCount64();
    EXPECT_EQ(run(folder + L"\\uninstall.exe", L"/S"), 0u); // its copy in the temp folder goes on
    bool ended = waitUntil([] { return !tempCopyRuns(); }, SETUP_WAIT);
    ULONGLONG took = GetTickCount64() - started;
    CloseHandle(held);
    ASSERT_TRUE(ended) << "the uninstaller's temp copy still runs";
    EXPECT_GE(took, FREE_BOUND - 5000) << "the uninstaller gave up before its bound";
    printf("the uninstaller gave up after %llu ms\n", took);

    expectWhole(folder, "1.0.0");
    EXPECT_EQ(regValues(UNINSTALL_KEY), before.entry) << "the Apps & features entry changed";
    EXPECT_EQ(regString(RUN_KEY, L"ZEVIK"), before.runValue);
    EXPECT_EQ(readText(shortcutPath()), before.shortcut);
    expectClosedGracefully(oldHost);
    ASSERT_FALSE(waitPanel(2).empty()) << "ZEVIK was not started again";
    DWORD newHost = onlyProcess(folder, L"ZEVIK.exe");
    EXPECT_NE(newHost, 0u);
    EXPECT_NE(newHost, before.host);
    EXPECT_EQ(journalCount("version 1.0.0"), 2);
}

// ---- setup programs inside the installation, and repairs ----------------------------------------------------

// A setup program saved into the install folder runs from there: it does not wait for itself to end.
TEST_F(SetupOwnership, SetupProgramRunFromTheInstallFolderUpdatesIt) {
    std::wstring folder = defaultFolder();
    ASSERT_NO_FATAL_FAILURE(installSilently(L"1.0.0"));
    std::wstring saved = folder + L"\\ZEVIK-2.0.0.exe";
    ASSERT_TRUE(CopyFileW(setupProgram(L"2.0.0").c_str(), saved.c_str(), FALSE));
    std::string program = readText(saved);

    ULONGLONG started = GetTickCount64();
    EXPECT_EQ(run(saved, L"/S"), 0u);
    ULONGLONG took = GetTickCount64() - started;
    printf("the setup program in the install folder took %llu ms\n", took);
    EXPECT_LT(took, FREE_BOUND * 2 / 3) << "the setup program waited for itself";
    expectWhole(folder, "2.0.0", {L"ZEVIK-2.0.0.exe"});
    EXPECT_TRUE(readText(saved) == program) << "the saved setup program changed";
    EXPECT_EQ(regString(UNINSTALL_KEY, L"DisplayVersion"), L"2.0.0");
    EXPECT_FALSE(waitPanel(2).empty()) << "version 2 did not start";
}

// An installation that lost its host program is whole again after the same version or a newer one.
TEST_F(SetupOwnership, InstallationThatLostItsHostIsRepairedOrUpdated) {
    std::wstring folder = defaultFolder();
    for (const wchar_t *version : {L"1.0.0", L"2.0.0"}) {
        std::string shown = utf8(version);
        SCOPED_TRACE(shown);
        ASSERT_NO_FATAL_FAILURE(installAndClose());
        ASSERT_TRUE(DeleteFileW((folder + L"\\ZEVIK.exe").c_str()));
        EXPECT_EQ(run(setupProgram(version), L"/S"), 0u);
        expectWhole(folder, shown.c_str());
        EXPECT_EQ(regString(UNINSTALL_KEY, L"DisplayVersion"), version);
        EXPECT_FALSE(waitPanel(2).empty()) << "the repaired host did not start";
        EXPECT_NE(onlyProcess(folder, L"ZEVIK.exe"), 0u);
        startAgain();
    }
}

// ---- an uninstaller while a setup program runs -------------------------------------------------------------

TEST_F(SetupOwnership, UninstallerWhileASetupProgramRunsSaysSoAndRemovesNothing) {
    std::wstring folder = defaultFolder();
    ASSERT_NO_FATAL_FAILURE(installSilently(L"1.0.0"));
    Standing before = standing(folder);
    DWORD wizardPid = 0;
    HANDLE wizard = start(setupProgram(L"2.0.0"), L"", &wizardPid);
    ASSERT_TRUE(wizard);
    Wizard page;
    ASSERT_TRUE(waitPage(wizardPid, L"Bu bilgisayarda ZEVIK 1.0.0 kurulu.", &page)) << "no welcome page";

    JobRun uninstaller;
    ASSERT_TRUE(uninstaller.start(folder + L"\\uninstall.exe", L""));
    std::wstring text;
    HANDLE tempCopy = NULL;
    EXPECT_TRUE(answerTempCopyBox(&text, &tempCopy)) << "the uninstaller said nothing";
    EXPECT_EQ(text, SETUP_BUSY);
    DWORD code = ~0u;
    if (tempCopy) {
        EXPECT_TRUE(waitExit(tempCopy, STEP_WAIT, &code));
        CloseHandle(tempCopy);
    }
    EXPECT_EQ(code, 2u);
    EXPECT_TRUE(uninstaller.waitEnded(STEP_WAIT));

    EXPECT_TRUE(waitPage(wizardPid, L"Bu bilgisayarda ZEVIK 1.0.0 kurulu.", &page)) << "the wizard left its page";
    TerminateProcess(wizard, 1);
    WaitForSingleObject(wizard, 10000);
    CloseHandle(wizard);
    expectUntouched(before, folder, "1.0.0");
}

} // namespace
