// Times an update as a shop meets it, under Wine: from the old host's exit to the new version's panel,
// for each update setup program given, against a plain start of the installed host to its panel in the
// same prefix and the same run; then from that panel to the update's commit, once the new version has
// shown that it runs. A setup program given as broken=... is a release whose service cannot run: timed
// from its host's end to the previous version's panel, which the rollback opens. The real setup
// programs, the real Node.js and the stand-in service; the panel's opening is the recording browser's.
//
//     bench_setup_update RUNS BASE_SETUP NAME=UPDATE_SETUP...
//
// Prints "plain_ms N", "NAME_ms N" and "NAME_commit_ms N" lines, one per run, and "error ..." lines for
// what failed. For each healthy update also where its time went: "NAME_at_EVENT_ms N", the first sight of
// each event of the road after the old host's exit (negative when before it), EVENT one of setup (the
// setup program's process), unpacked (its engine unpacked into a plug-ins folder, early in its start),
// window (its window), engine (its first engine process, by any parent), road (the engine
// process that starts the new host), staging (the work folder), written (the uninstaller staged: its File
// commands done), swap (the journal), swapped (the trial's mark: the swap done), entry (the Apps & features
// entry names another version), host (the new host's process); and "NAME_engines N", the engine
// processes that the setup program started before the new host's.
#include "harness.h"
#include "../include/names.h"
#include "../tests/remove_tree.h"

#include <shlobj.h>
#include <tlhelp32.h>

#include <stdio.h>
#include <string>
#include <vector>

namespace {

const DWORD SETUP_WAIT = 180000;
const DWORD PANEL_WAIT = 60000;

Layout layout; // only its report folder: the browser's log and the service's journal

std::wstring installFolder() {
    wchar_t folder[MAX_PATH] = L"";
    SHGetFolderPathW(NULL, CSIDL_LOCAL_APPDATA, NULL, SHGFP_TYPE_CURRENT, folder);
    return std::wstring(folder) + L"\\Programs\\ZEVIK";
}

ULONGLONG nowMs() { return GetTickCount64(); }

HANDLE startProgram(const std::wstring &program, const std::wstring &arguments) {
    std::wstring commandLine = L"\"" + program + L"\"" + (arguments.empty() ? L"" : L" " + arguments);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(program.c_str(), &commandLine[0], NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process))
        return NULL;
    CloseHandle(process.hThread);
    return process.hProcess;
}

bool panelCount(size_t count) {
    return waitUntil([&] { return browserUrls(&layout).size() >= count; }, PANEL_WAIT);
}

// The installed host's process, opened for waiting; NULL when none or several run.
HANDLE installedHost() {
    std::wstring folder = installFolder();
    HANDLE found = NULL;
    for (const RunningProcess &process : processesFrom(folder)) {
        size_t slash = process.image.rfind(L'\\');
        if (slash != std::wstring::npos && _wcsicmp(process.image.c_str() + slash + 1, L"ZEVIK.exe") == 0) {
            if (found) CloseHandle(found);
            found = OpenProcess(SYNCHRONIZE, FALSE, process.pid);
        }
    }
    return found;
}

// Closes the installed host as the setup program does and waits for its end; the moment of the end.
ULONGLONG closeHost() {
    HANDLE host = installedHost();
    HWND window = FindWindowW(L"" NAME_HOST_CLASS, NULL);
    if (!host || !window) return 0;
    PostMessageW(window, WM_CLOSE, 0, 0);
    bool ended = waitExit(host, 60000);
    ULONGLONG at = nowMs();
    CloseHandle(host);
    return ended ? at : 0;
}

std::wstring localFile(const wchar_t *name) {
    wchar_t folder[MAX_PATH] = L"";
    SHGetFolderPathW(NULL, CSIDL_LOCAL_APPDATA, NULL, SHGFP_TYPE_CURRENT, folder);
    return std::wstring(folder) + L"\\ZEVIK-local\\" + name;
}

// What an installation and its updates leave, removed, so that every run installs the base anew.
void clearInstallation() {
    std::wstring local = localFile(L"");
    endProcesses([&](const RunningProcess &process) { return _wcsnicmp(process.image.c_str(), local.c_str(), local.size()) == 0; });
    removeTree(installFolder());
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\ZEVIK");
    for (const wchar_t *name : {L"held-versions.txt", L"update-outcome.txt"}) DeleteFileW(localFile(name).c_str());
}

// Installs BASE silently (its host starts and opens the panel); false on failure.
bool installBase(const std::wstring &base) {
    clearInstallation();
    size_t before = browserUrls(&layout).size();
    HANDLE setup = startProgram(base, L"/S /DOWNGRADE");
    DWORD code = ~0u;
    bool done = setup && waitExit(setup, SETUP_WAIT, &code) && code == 0;
    if (setup) CloseHandle(setup);
    return done && panelCount(before + 1);
}

// ---- the road's events, each at its first sight ---------------------------------------------------------------

enum RoadEvent { AT_SETUP, AT_UNPACKED, AT_WINDOW, AT_ENGINE, AT_ROAD, AT_STAGING, AT_WRITTEN, AT_SWAP, AT_SWAPPED, AT_ENTRY, AT_HOST, AT_COUNT };
const char *const EVENT_NAMES[AT_COUNT] = {"setup", "unpacked", "window", "engine", "road", "staging", "written", "swap", "swapped", "entry", "host"};
const int MAX_ENGINES = 64;
const wchar_t UNINSTALL_KEY[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\ZEVIK";

struct RoadWatch {
    std::wstring setupExe;   // the update's file name, as the snapshot names its process
    DWORD oldHost;           // the host that closes for the update
    wchar_t oldVersion[64];  // the Apps & features entry's version before the update
    ULONGLONG at[AT_COUNT];  // 0 until seen
    DWORD setupPid;
    DWORD engines[MAX_ENGINES]; // the setup program's engine processes, at their first sight
    ULONGLONG enginesAt[MAX_ENGINES];
    int engineCount;
    int unpackedBefore;      // engines in plug-ins folders before the update
    volatile LONG stop;
};

// The engines that setup programs have unpacked into their plug-ins folders (ns*.tmp in the temp folder).
int unpackedEngines() {
    wchar_t temp[MAX_PATH] = L"";
    if (!GetTempPathW(MAX_PATH, temp)) return 0;
    std::wstring folder = temp;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"ns*.tmp").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return 0;
    int count = 0;
    do {
        if (GetFileAttributesW((folder + found.cFileName + L"\\setupengine.exe").c_str()) != INVALID_FILE_ATTRIBUTES) count++;
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return count;
}

BOOL CALLBACK findSetupWindow(HWND window, LPARAM param) {
    RoadWatch *watch = (RoadWatch *)param;
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    if (pid != watch->setupPid || !IsWindowVisible(window)) return TRUE;
    watch->at[AT_WINDOW] = nowMs();
    return FALSE;
}

// Looks as often as it can, without opening any process: a step of a few milliseconds is still seen.
DWORD WINAPI watchRoad(void *param) {
    RoadWatch *watch = (RoadWatch *)param;
    std::wstring work = installFolder() + L"\\.setup";
    while (!watch->stop) {
        ULONGLONG now = nowMs();
        HANDLE shot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        if (shot != INVALID_HANDLE_VALUE) {
            PROCESSENTRY32W entry = {};
            entry.dwSize = sizeof entry;
            for (BOOL more = Process32FirstW(shot, &entry); more; more = Process32NextW(shot, &entry)) {
                if (!watch->setupPid && _wcsicmp(entry.szExeFile, watch->setupExe.c_str()) == 0) {
                    watch->setupPid = entry.th32ProcessID;
                    watch->at[AT_SETUP] = now;
                }
                if (watch->setupPid && !watch->at[AT_ENGINE] && _wcsicmp(entry.szExeFile, L"setupengine.exe") == 0)
                    watch->at[AT_ENGINE] = now;
                if (watch->setupPid && !watch->at[AT_HOST] && entry.th32ParentProcessID == watch->setupPid &&
                    _wcsicmp(entry.szExeFile, L"setupengine.exe") == 0) {
                    int known = 0;
                    for (int i = 0; i < watch->engineCount; i++) known |= watch->engines[i] == entry.th32ProcessID;
                    if (!known && watch->engineCount < MAX_ENGINES) {
                        watch->engines[watch->engineCount] = entry.th32ProcessID;
                        watch->enginesAt[watch->engineCount++] = now;
                    }
                }
                if (!watch->at[AT_HOST] && entry.th32ProcessID != watch->oldHost && _wcsicmp(entry.szExeFile, L"ZEVIK.exe") == 0) {
                    watch->at[AT_HOST] = now;
                    for (int i = 0; i < watch->engineCount; i++)
                        if (watch->engines[i] == entry.th32ParentProcessID) watch->at[AT_ROAD] = watch->enginesAt[i];
                }
            }
            CloseHandle(shot);
        }
        if (watch->setupPid && !watch->at[AT_WINDOW]) EnumWindows(findSetupWindow, (LPARAM)watch);
        if (watch->setupPid && !watch->at[AT_UNPACKED] && unpackedEngines() > watch->unpackedBefore) watch->at[AT_UNPACKED] = now;
        const std::wstring marks[] = {work + L"\\new", work + L"\\new\\uninstall.exe", work + L"\\journal", work + L"\\trial"};
        const RoadEvent events[] = {AT_STAGING, AT_WRITTEN, AT_SWAP, AT_SWAPPED};
        if (!watch->at[AT_ENTRY]) {
            wchar_t version[64] = L"";
            DWORD size = sizeof version;
            if (RegGetValueW(HKEY_CURRENT_USER, UNINSTALL_KEY, L"DisplayVersion", RRF_RT_REG_SZ, NULL, version, &size) == ERROR_SUCCESS &&
                wcscmp(version, watch->oldVersion) != 0)
                watch->at[AT_ENTRY] = now;
        }
        for (int i = 0; i < 4; i++)
            if (!watch->at[events[i]] && GetFileAttributesW(marks[i].c_str()) != INVALID_FILE_ATTRIBUTES) watch->at[events[i]] = now;
        Sleep(1);
    }
    return 0;
}

// The installed host's process id; 0 when none runs.
DWORD installedHostId() {
    for (const RunningProcess &process : processesFrom(installFolder())) {
        size_t slash = process.image.rfind(L'\\');
        if (slash != std::wstring::npos && _wcsicmp(process.image.c_str() + slash + 1, L"ZEVIK.exe") == 0) return process.pid;
    }
    return 0;
}

int journalCount(const std::wstring &journal, const std::string &event) {
    int count = 0;
    for (const std::string &line : textLines(readText(journal))) count += line == event;
    return count;
}

} // namespace

int wmain(int argc, wchar_t **argv) {
    if (argc < 4) {
        printf("usage: bench_setup_update RUNS BASE_SETUP NAME=UPDATE_SETUP...\n");
        return 2;
    }
    int runs = _wtoi(argv[1]);
    std::wstring base = argv[2];
    if (!makeLayout(&layout, std::string(), false) || !registerBrowser()) {
        printf("error cannot prepare the layout or the browser\n");
        return 1;
    }
    std::wstring journal = std::wstring(layout.report) + L"\\service.log";
    SetEnvironmentVariableW(L"ZEVIK_SERVICE_LOG", journal.c_str());
    for (int run = 0; run < runs; run++) {
        // A plain start of the installed host to its panel.
        SetEnvironmentVariableW(L"ZEVIK_UPDATE_INSTALLER", NULL);
        if (!installBase(base) || !closeHost()) {
            printf("error the base did not install or close\n");
            continue;
        }
        size_t before = browserUrls(&layout).size();
        ULONGLONG started = nowMs();
        HANDLE host = startProgram(installFolder() + L"\\ZEVIK.exe", L"");
        if (host && panelCount(before + 1)) printf("plain_ms %llu\n", nowMs() - started);
        else printf("error the plain start opened no panel\n");
        if (host) CloseHandle(host);
        closeHost();

        for (int i = 3; i < argc; i++) {
            std::wstring given = argv[i];
            size_t equals = given.find(L'=');
            if (equals == std::wstring::npos) continue;
            std::string name(given.begin(), given.begin() + equals);
            std::wstring setup = given.substr(equals + 1);
            std::wstring file = setup.substr(setup.rfind(L'\\') + 1);
            std::wstring update = updatesFolder() + L"\\" + file;
            clearUpdates();
            // The setup program of the update before may still be ending under the same name (the patch
            // and the full setup program of a release are both ZEVIK-<version>.exe).
            if (!waitUntil([&] { return CopyFileW(setup.c_str(), update.c_str(), FALSE) != 0; }, SETUP_WAIT)) {
                printf("error cannot place %s\n", name.c_str());
                continue;
            }
            SetEnvironmentVariableW(L"ZEVIK_UPDATE_INSTALLER", update.c_str());
            int announced = journalCount(journal, "announced installer");
            if (!installBase(base) ||
                !waitUntil([&] { return journalCount(journal, "announced installer") > announced; })) {
                printf("error %s was not announced\n", name.c_str());
                continue;
            }
            SetEnvironmentVariableW(L"ZEVIK_UPDATE_INSTALLER", NULL); // the next service announces nothing
            size_t panels = browserUrls(&layout).size();
            std::wstring journalFile = installFolder() + L"\\.setup\\journal";
            if (name == "broken") {
                // The broken release's host, from its start to its end; then the previous version's panel.
                ULONGLONG ended = closeHost();
                HANDLE failed = NULL;
                waitUntil([&] { return (failed = installedHost()) != NULL || !ended; }, PANEL_WAIT);
                bool gone = failed && waitExit(failed, 120000);
                ULONGLONG failedAt = nowMs();
                if (failed) CloseHandle(failed);
                if (gone && panelCount(panels + 1)) printf("%s_ms %llu\n", name.c_str(), nowMs() - failedAt);
                else printf("error %s was not rolled back to a panel\n", name.c_str());
            } else {
                static RoadWatch watch;
                watch = RoadWatch();
                watch.setupExe = file;
                watch.oldHost = installedHostId();
                watch.unpackedBefore = unpackedEngines();
                DWORD versionSize = sizeof watch.oldVersion;
                RegGetValueW(HKEY_CURRENT_USER, UNINSTALL_KEY, L"DisplayVersion", RRF_RT_REG_SZ, NULL, watch.oldVersion, &versionSize);
                HANDLE watcher = CreateThread(NULL, 0, watchRoad, &watch, 0, NULL);
                ULONGLONG ended = closeHost();
                bool opened = ended && panelCount(panels + 1);
                ULONGLONG panelAt = nowMs();
                InterlockedExchange(&watch.stop, 1);
                if (watcher) {
                    WaitForSingleObject(watcher, INFINITE);
                    CloseHandle(watcher);
                }
                if (opened) {
                    printf("%s_ms %llu\n", name.c_str(), panelAt - ended);
                    for (int event = 0; event < AT_COUNT; event++)
                        if (watch.at[event])
                            printf("%s_at_%s_ms %lld\n", name.c_str(), EVENT_NAMES[event], (long long)watch.at[event] - (long long)ended);
                    printf("%s_engines %d\n", name.c_str(), watch.engineCount);
                    if (waitUntil([&] { return GetFileAttributesW(journalFile.c_str()) == INVALID_FILE_ATTRIBUTES; }, 120000))
                        printf("%s_commit_ms %llu\n", name.c_str(), nowMs() - panelAt);
                    else printf("error %s did not commit\n", name.c_str());
                } else {
                    printf("error %s opened no panel\n", name.c_str());
                }
            }
            fflush(stdout);
            closeHost();
        }
    }
    SetEnvironmentVariableW(L"ZEVIK_UPDATE_INSTALLER", NULL);
    clearUpdates();
    removeLayout(&layout);
    return 0;
}
