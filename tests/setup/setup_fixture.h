// The setup program's tests under Wine, shared: small tools for files, the registry, processes and the
// panel, a watch on an install folder, the fixture that starts every test from a prefix without ZEVIK,
// and the wizard read and answered like the host's message boxes.
#pragma once

#include "harness.h"
#include "../remove_tree.h"

#include <gtest/gtest.h>
#include <winsock2.h>
#include <bcrypt.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <algorithm>
#include <map>
#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace setuptest {

const wchar_t UNINSTALL_KEY[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\ZEVIK";
const wchar_t RUN_KEY[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const wchar_t HOST_LOCK[] = L"Local\\ZEVIK.Desktop";
const wchar_t CONFIRM_TEXT[] = L"ZEVIK kapatılınca yeni sipariş alınamaz. Kapatılsın mı?";
const DWORD SETUP_WAIT = 120000; // a silent installation, with room for a host that takes its time to stop
// From a start to the panel, through Wine, the engine and Node.js: ends on the panel, and 60 s were too few
// pinned to 2 busy cores.
const DWORD PANEL_WAIT = 180000;
const DWORD STEP_WAIT = 30000;
const DWORD TRIAL_WAIT = 150000; // an update's trial: the new host past its 30 s start-up, at most 60 s in all
const int FOLDER_EDIT = 1019; // the folder page's text field

// ---- small tools ----------------------------------------------------------------------------------------

std::wstring localAppData() {
    wchar_t folder[MAX_PATH] = L"";
    SHGetFolderPathW(NULL, CSIDL_LOCAL_APPDATA, NULL, SHGFP_TYPE_CURRENT, folder);
    return folder;
}

std::wstring defaultFolder() { return localAppData() + L"\\Programs\\ZEVIK"; }

// The longest install folder that the setup program accepts, in UTF-16 units.
const size_t LONGEST_FOLDER = 120;
// Where the folders of LONG_FOLDERS lie; removed whole after a test.
const wchar_t LONG_FOLDERS[] = L"C:\\ZEVIK uzun yol";

// An install folder of exactly UNITS units below LONG_FOLDERS.
std::wstring longFolder(size_t units) {
    std::wstring head = std::wstring(LONG_FOLDERS) + L"\\", tail = L"\\Dükkân";
    return head + std::wstring(units - head.size() - tail.size(), L'k') + tail;
}

std::wstring setupProgram(const wchar_t *version) {
    return binFile((std::wstring(L"..\\setup\\ZEVIK-") + version + L".exe").c_str());
}

bool exists(const std::wstring &path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool writeAll(const std::wstring &path, const std::string &bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    BOOL ok = WriteFile(file, bytes.data(), (DWORD)bytes.size(), &written, NULL);
    CloseHandle(file);
    return ok && written == bytes.size();
}

LONGLONG fileSize(const std::wstring &path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return -1;
    return ((LONGLONG)data.nFileSizeHigh << 32) | data.nFileSizeLow;
}

// A value of the current user's registry; "" (or ~0u) when missing.
std::wstring regString(const wchar_t *key, const wchar_t *value) {
    wchar_t data[4096] = L"";
    DWORD size = sizeof data;
    if (RegGetValueW(HKEY_CURRENT_USER, key, value, RRF_RT_REG_SZ, NULL, data, &size) != ERROR_SUCCESS) return L"";
    return data;
}

DWORD regDword(const wchar_t *key, const wchar_t *value) {
    DWORD data = 0, size = sizeof data;
    if (RegGetValueW(HKEY_CURRENT_USER, key, value, RRF_RT_REG_DWORD, NULL, &data, &size) != ERROR_SUCCESS) return ~0u;
    return data;
}

bool keyExists(const wchar_t *key) {
    HKEY opened = NULL;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, key, 0, KEY_READ, &opened) != ERROR_SUCCESS) return false;
    RegCloseKey(opened);
    return true;
}

std::wstring shortcutPath() {
    wchar_t programs[MAX_PATH] = L"";
    SHGetFolderPathW(NULL, CSIDL_PROGRAMS, NULL, SHGFP_TYPE_CURRENT, programs);
    return std::wstring(programs) + L"\\ZEVIK.lnk";
}

struct Shortcut {
    std::wstring target, workingFolder, icon;
    bool read = false;
};

Shortcut readShortcut(const std::wstring &path) {
    Shortcut found;
    CoInitializeEx(NULL, COINIT_APARTMENTTHREADED);
    IShellLinkW *link = NULL;
    if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, NULL, CLSCTX_INPROC_SERVER, IID_IShellLinkW, (void **)&link))) {
        IPersistFile *file = NULL;
        if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, (void **)&file))) {
            if (SUCCEEDED(file->Load(path.c_str(), STGM_READ))) {
                wchar_t text[MAX_PATH] = L"";
                int index = 0;
                link->GetPath(text, MAX_PATH, NULL, 0);
                found.target = text;
                text[0] = 0;
                link->GetWorkingDirectory(text, MAX_PATH);
                found.workingFolder = text;
                text[0] = 0;
                link->GetIconLocation(text, MAX_PATH, &index);
                found.icon = text;
                found.read = true;
            }
            file->Release();
        }
        link->Release();
    }
    CoUninitialize();
    return found;
}

// ---- processes ------------------------------------------------------------------------------------------

// The one process of FOLDER that runs IMAGE (a name like L"ZEVIK.exe"); 0 when none or several.
DWORD onlyProcess(const std::wstring &folder, const wchar_t *image) {
    DWORD found = 0;
    int count = 0;
    for (const RunningProcess &process : processesFrom(folder)) {
        const wchar_t *name = wcsrchr(process.image.c_str(), L'\\');
        if (name && _wcsicmp(name + 1, image) == 0) {
            found = process.pid;
            count++;
        }
    }
    return count == 1 ? found : 0;
}

HANDLE openForWait(DWORD pid) {
    return pid ? OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid) : NULL;
}

bool lockExists() {
    HANDLE lock = OpenMutexW(SYNCHRONIZE, FALSE, HOST_LOCK);
    if (!lock) return false;
    CloseHandle(lock);
    return true;
}

// Starts a program with this process's environment (the report folder, the service's journal).
HANDLE start(const std::wstring &program, const std::wstring &arguments, DWORD *pid = nullptr) {
    std::wstring commandLine = L"\"" + program + L"\"" + (arguments.empty() ? L"" : L" " + arguments);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    BOOL started = CreateProcessW(program.c_str(), &commandLine[0], NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process);
    if (!started && GetLastError() == ERROR_INTERNAL_ERROR) {
        // Seen under load: Wine refuses a start of a large program once with an internal error.
        printf("start of %ls refused with an internal error; trying once more\n", program.c_str());
        Sleep(500);
        started = CreateProcessW(program.c_str(), &commandLine[0], NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process);
    }
    if (!started) {
        printf("cannot start %ls (error %lu)\n", program.c_str(), GetLastError());
        return NULL;
    }
    CloseHandle(process.hThread);
    if (pid) *pid = process.dwProcessId;
    return process.hProcess;
}

// Runs a program to its end; its exit code, or ~0u when it did not end in time.
DWORD run(const std::wstring &program, const std::wstring &arguments, DWORD ms = SETUP_WAIT) {
    HANDLE process = start(program, arguments);
    DWORD code = ~0u;
    if (process && !waitExit(process, ms, &code)) {
        printf("%ls %ls did not end within %lu ms\n", program.c_str(), arguments.c_str(), ms);
        TerminateProcess(process, 99);
        code = ~0u;
    }
    if (process) CloseHandle(process);
    return code;
}

// ---- the panel ------------------------------------------------------------------------------------------

// The body of a GET of PATH from the panel's own port on 127.0.0.1; "" when it could not be had.
std::string httpGet(int port, const char *path) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return std::string();
    std::string reply;
    SOCKET peer = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons((u_short)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (peer != INVALID_SOCKET && connect(peer, (sockaddr *)&address, sizeof address) == 0) {
        std::string request = std::string("GET ") + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        send(peer, request.data(), (int)request.size(), 0);
        char buffer[4096];
        int got;
        while ((got = recv(peer, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, got);
    }
    if (peer != INVALID_SOCKET) closesocket(peer);
    WSACleanup();
    size_t body = reply.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : reply.substr(body + 4);
}

struct Panel {
    int port = 0;
    std::string token;
};

Panel parsePanel(const std::string &url) {
    Panel panel;
    std::smatch parts;
    if (std::regex_match(url, parts, std::regex("http://127\\.0\\.0\\.1:([0-9]{1,5})/#setup=([A-Za-z0-9_-]{32,128})"))) {
        panel.port = atoi(parts[1].str().c_str());
        panel.token = parts[2].str();
    }
    return panel;
}

// ---- what changes in an install folder --------------------------------------------------------------------

// Notes the moment of the first change to an installation's own files (its work folder .setup aside)
// and the moment the service's journal first shows the shutdown command, each as GetTickCount64().
struct ChangeWatch {
    std::atomic<ULONGLONG> firstChange{0};
    std::atomic<ULONGLONG> shutdownSeen{0};
    std::atomic<bool> stop{false};
    std::wstring changed; // what changed first, for the message
    std::thread folderThread, journalThread;

    void begin(const std::wstring &folder, const std::wstring &journal) {
        folderThread = std::thread([this, folder] { watchFolder(folder); });
        journalThread = std::thread([this, journal] {
            while (!stop && !shutdownSeen) {
                for (const std::string &line : textLines(readText(journal)))
                    if (line == "input shutdown" && !shutdownSeen) shutdownSeen = GetTickCount64();
                Sleep(5);
            }
        });
    }
    ~ChangeWatch() { end(); } // also when a test stops early at a failed assertion
    void end() {
        stop = true;
        if (folderThread.joinable()) folderThread.join();
        if (journalThread.joinable()) journalThread.join();
    }
    void watchFolder(const std::wstring &folder) {
        HANDLE directory = CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, NULL);
        if (directory == INVALID_HANDLE_VALUE) return;
        OVERLAPPED overlapped = {};
        overlapped.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
        alignas(DWORD) static char buffer[65536];
        const DWORD filter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_SIZE |
                             FILE_NOTIFY_CHANGE_LAST_WRITE;
        while (!stop && !firstChange) {
            ResetEvent(overlapped.hEvent);
            if (!ReadDirectoryChangesW(directory, buffer, sizeof buffer, TRUE, filter, NULL, &overlapped, NULL)) break;
            while (!stop && WaitForSingleObject(overlapped.hEvent, 20) == WAIT_TIMEOUT) {
            }
            if (stop) {
                CancelIoEx(directory, &overlapped);
                break;
            }
            DWORD got = 0;
            if (!GetOverlappedResult(directory, &overlapped, &got, FALSE) || got == 0) continue;
            for (char *at = buffer;;) {
                FILE_NOTIFY_INFORMATION *note = (FILE_NOTIFY_INFORMATION *)at;
                std::wstring name(note->FileName, note->FileNameLength / sizeof(wchar_t));
                if (_wcsnicmp(name.c_str(), L".setup", 6) != 0 && !firstChange) {
                    changed = name;
                    firstChange = GetTickCount64();
                }
                if (!note->NextEntryOffset) break;
                at += note->NextEntryOffset;
            }
        }
        CloseHandle(overlapped.hEvent);
        CloseHandle(directory);
    }
};

// ---- what an installation holds -----------------------------------------------------------------------------

std::wstring lower(std::wstring text) {
    for (wchar_t &c : text)
        if (c >= L'A' && c <= L'Z') c = (wchar_t)(c - L'A' + L'a');
    return text;
}

// The SHA-256 of a file in lower-case hex; "" when it cannot be read.
std::string sha256(const std::wstring &path) {
    std::string bytes = readText(path);
    if (bytes.empty() && fileSize(path) != 0) return std::string();
    BCRYPT_ALG_HANDLE algorithm = NULL;
    unsigned char digest[32];
    std::string hex;
    if (BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, NULL, 0))) {
        if (BCRYPT_SUCCESS(BCryptHash(algorithm, NULL, 0, (PUCHAR)bytes.data(), (ULONG)bytes.size(), digest, 32))) {
            static const char HEX[] = "0123456789abcdef";
            for (unsigned char b : digest) hex += std::string(1, HEX[b >> 4]) + HEX[b & 15];
        }
        BCryptCloseAlgorithmProvider(algorithm, 0);
    }
    return hex;
}

// Every file below FOLDER, as paths relative to it.
std::vector<std::wstring> filesBelow(const std::wstring &folder, const std::wstring &relative = L"") {
    std::vector<std::wstring> files;
    WIN32_FIND_DATAW found;
    std::wstring base = relative.empty() ? folder : folder + L"\\" + relative;
    HANDLE search = FindFirstFileW((base + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return files;
    do {
        std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        std::wstring child = relative.empty() ? name : relative + L"\\" + name;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            for (const std::wstring &file : filesBelow(folder, child)) files.push_back(file);
        } else {
            files.push_back(child);
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return files;
}

// The release manifest that the build wrote beside a version's setup program: lower-case path to size
// and SHA-256.
std::map<std::wstring, std::pair<long long, std::string>> releaseManifest(const char *version) {
    std::map<std::wstring, std::pair<long long, std::string>> files;
    std::wstring path = binFile((std::wstring(L"..\\setup\\ZEVIK-") + std::wstring(version, version + strlen(version)) +
                                 L".manifest").c_str());
    for (const std::string &line : textLines(readText(path))) {
        std::smatch parts;
        if (!std::regex_match(line, parts, std::regex("([0-9a-f]{64}) ([0-9]+) (.+)"))) continue;
        std::string name = parts[3].str();
        files[lower(wide(name))] = {atoll(parts[2].str().c_str()), parts[1].str()};
    }
    return files;
}

// ---- the fixture -------------------------------------------------------------------------------------------

class Setup : public ::testing::Test {
protected:
    Layout layout = {}; // only its report folder: the browser's log and the service's journal go there
    std::wstring journalPath;
    std::vector<std::wstring> folders; // install folders that this test may have used
    std::wstring pretendKey;           // Wine's settings for one program that this test changed

    void SetUp() override {
        ASSERT_TRUE(makeLayout(&layout, std::string(), false));
        ASSERT_TRUE(registerBrowser());
        journalPath = std::wstring(layout.report) + L"\\service.log";
        SetEnvironmentVariableW(L"ZEVIK_SERVICE_LOG", journalPath.c_str());
        SetEnvironmentVariableW(L"ZEVIK_UPDATE_INSTALLER", NULL);
        folders.push_back(defaultFolder());
        clearInstallation();
        clearUpdates();
        ASSERT_TRUE(exists(setupProgram(L"1.0.0"))) << "the suite's build made no setup program";
        ASSERT_TRUE(exists(setupProgram(L"2.0.0")));
    }

    void TearDown() override {
        if (HasFailure()) printRecords();
        // Setup programs first (a wizard left open, an update, an uninstaller's copy in the temp folder):
        // one left running would hold the setup programs' lock for the next test in this prefix.
        endSetupPrograms();
        for (const std::wstring &folder : folders) stopEverythingIn(folder);
        endSetupPrograms(); // a host that closed just now may have started an update
        clearInstallation();
        clearUpdates();
        removeLayout(&layout);
        SetEnvironmentVariableW(L"ZEVIK_SERVICE_LOG", NULL);
        SetEnvironmentVariableW(L"ZEVIK_UPDATE_INSTALLER", NULL);
        if (!pretendKey.empty()) RegDeleteTreeW(HKEY_CURRENT_USER, pretendKey.c_str());
    }

    // Wine reports Windows VERSION ("win7", say) to every program whose file is named FILE.
    bool pretendWindows(const wchar_t *file, const wchar_t *version) {
        pretendKey = std::wstring(L"Software\\Wine\\AppDefaults\\") + file;
        return RegSetKeyValueW(HKEY_CURRENT_USER, pretendKey.c_str(), L"Version", REG_SZ, version,
                               (DWORD)((wcslen(version) + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
    }

    void endSetupPrograms() {
        std::wstring built = binFile(L"..\\setup\\"), updates = updatesFolder() + L"\\";
        endProcesses([&](const RunningProcess &process) {
            size_t length = process.image.size();
            return process.image.find(L"\\~nsu") != std::wstring::npos ||
                   (length > 16 && _wcsicmp(process.image.c_str() + length - 16, L"\\setupengine.exe") == 0) ||
                   _wcsnicmp(process.image.c_str(), built.c_str(), built.size()) == 0 ||
                   _wcsnicmp(process.image.c_str(), updates.c_str(), updates.size()) == 0;
        });
    }

    // A host still running is asked to close; what still runs from the folder after that is ended.
    void stopEverythingIn(const std::wstring &folder) {
        HWND host = FindWindowW(L"ZEVIKDesktopHost", NULL);
        if (host) PostMessageW(host, WM_CLOSE, 0, 0);
        waitUntil([&] { return processesFrom(folder).empty(); }, 20000);
        std::wstring prefix = folder + L"\\";
        endProcesses([&](const RunningProcess &process) {
            return _wcsnicmp(process.image.c_str(), prefix.c_str(), prefix.size()) == 0;
        });
    }

    // What an installation leaves in this prefix, removed directly: every test starts from nothing.
    void clearInstallation() {
        for (const std::wstring &folder : folders) removeTree(folder);
        RegDeleteTreeW(HKEY_CURRENT_USER, UNINSTALL_KEY);
        RegDeleteKeyValueW(HKEY_CURRENT_USER, RUN_KEY, L"ZEVIK");
        RegDeleteKeyValueW(HKEY_CURRENT_USER, RUN_KEY, L"ZEVIK-update");
        DeleteFileW(shortcutPath().c_str());
        // What setup runs leave for the service, the engine's copy that a trial starts at a log-on, the
        // record of a box left unanswered, and the mark that a test release's service leaves at its first start.
        for (const wchar_t *name : {L"update-outcome.txt", L"held-versions.txt", L"setupengine.exe", L"setupengine.old",
                                    L"message-shown.txt", L"message-again.txt", L"slow-once-started"})
            DeleteFileW((localAppData() + L"\\ZEVIK-local\\" + name).c_str());
    }

    std::vector<std::string> journal() { return textLines(readText(journalPath)); }

    // What a failed test leaves to tell why: the records that setup runs keep for the service, the
    // service's journal, which names every start and stop of every version, and what still runs.
    void printRecords() {
        for (const wchar_t *name : {L"update-outcome.txt", L"held-versions.txt"}) {
            std::string text = readText(localAppData() + L"\\ZEVIK-local\\" + name);
            printf("%ls:%s%s\n", name, text.empty() ? " none" : "\n", text.c_str());
        }
        printf("the service's journal:\n");
        for (const std::string &line : journal()) printf("  %s\n", line.c_str());
        printRunning();
    }

    // Every process that runs, with every box it shows: a host that waits, a setup program that failed.
    static void printRunning() {
        printf("running:\n");
        for (const RunningProcess &process : runningProcesses()) {
            printf("  %lu %s\n", process.pid, utf8(process.image).c_str());
            for (const Box &box : findBoxes(nullptr, process.pid))
                printf("    box \"%s\": %s\n", utf8(box.caption).c_str(), utf8(box.text).c_str());
        }
    }

    int journalCount(const std::string &event) {
        int count = 0;
        for (const std::string &line : journal()) count += line == event;
        return count;
    }

    // Waits until the browser has been opened COUNT times; the last address opened. When it was not, says
    // how often it was and what runs, with every box shown, to tell a host that waits from one that failed.
    std::string waitPanel(size_t count) {
        bool opened = waitUntil([&] { return browserUrls(&layout).size() >= count; }, PANEL_WAIT);
        std::vector<std::string> urls = browserUrls(&layout);
        if (opened && urls.size() == count) return urls.back();
        printf("the browser was opened %zu times, not %zu\n", urls.size(), count);
        printRunning();
        return std::string();
    }

    // Installs VERSION silently into the default folder and waits for its panel (the COUNT-th opening).
    void installSilently(const wchar_t *version, size_t count = 1) {
        ASSERT_EQ(run(setupProgram(version), L"/S"), 0u) << "the silent installation failed";
        ASSERT_FALSE(waitPanel(count).empty()) << "the installed host opened no panel";
    }

    // The host has ended by itself, with 0, after its service heard the shutdown command once and
    // ended in order: nothing was killed. Releases HOST.
    void expectClosedGracefully(HANDLE host) {
        DWORD code = ~0u;
        EXPECT_TRUE(waitExit(host, 0, &code)) << "the host still runs";
        EXPECT_EQ(code, 0u) << "the host did not end by itself";
        CloseHandle(host);
        EXPECT_EQ(journalCount("input shutdown"), 1);
        EXPECT_EQ(journalCount("exit 0"), 1);
    }

    // Version 1 installed, started, and closed again as the host closes before it starts an update.
    void installAndClose() {
        installSilently(L"1.0.0");
        HANDLE host = openForWait(onlyProcess(defaultFolder(), L"ZEVIK.exe"));
        ASSERT_TRUE(host) << "the installed host does not run";
        PostMessageW(FindWindowW(L"ZEVIKDesktopHost", NULL), WM_CLOSE, 0, 0);
        bool ended = waitExit(host, 60000);
        CloseHandle(host);
        ASSERT_TRUE(ended) << "the installed host did not close";
    }

    // Version 2's setup program where the service puts a downloaded update; its path, "" on failure.
    std::wstring placeUpdate() {
        std::wstring update = updatesFolder() + L"\\ZEVIK-2.0.0.exe";
        return CopyFileW(setupProgram(L"2.0.0").c_str(), update.c_str(), FALSE) ? update : std::wstring();
    }

    std::string installedVersion(const std::wstring &folder) {
        std::smatch found;
        std::string manifest = readText(folder + L"\\app\\package.json");
        if (!std::regex_search(manifest, found, std::regex("\"version\": \"([^\"]*)\""))) return std::string();
        return found[1].str();
    }

    // The installation in FOLDER is VERSION, whole: every file of the release's manifest (written on the
    // Linux side by the build) with its size and SHA-256, the uninstaller and the installed manifest
    // beside them, nothing of another version left, the user's files KEPT where they were, and nothing
    // of a half-done run.
    void expectWhole(const std::wstring &folder, const char *version, const std::vector<std::wstring> &kept = {}) {
        // An update commits (or puts the previous version back) only after its new version has run.
        waitUntil([&] { return !exists(folder + L"\\.setup"); }, TRIAL_WAIT);
        std::map<std::wstring, std::pair<long long, std::string>> release = releaseManifest(version);
        ASSERT_FALSE(release.empty()) << "no manifest of " << version;
        std::vector<std::wstring> present = filesBelow(folder);
        for (const auto &file : release) {
            std::wstring path = folder + L"\\" + file.first;
            EXPECT_EQ(fileSize(path), file.second.first) << "size of " << utf8(file.first.c_str());
            EXPECT_EQ(sha256(path), file.second.second) << "content of " << utf8(file.first.c_str());
        }
        for (const std::wstring &file : present) {
            // The stat record beside the manifest is the installation's own, as the manifest is.
            bool known = release.count(lower(file)) || lower(file) == L"uninstall.exe" ||
                         lower(file) == L"zevik.manifest" || lower(file) == L"zevik.stat" ||
                         std::any_of(kept.begin(), kept.end(), [&](const std::wstring &k) { return lower(k) == lower(file); });
            EXPECT_TRUE(known) << "not of version " << version << ": " << utf8(file.c_str());
        }
        for (const std::wstring &file : kept) EXPECT_TRUE(exists(folder + L"\\" + file)) << "lost: " << utf8(file.c_str());
        EXPECT_GT(fileSize(folder + L"\\uninstall.exe"), 0);
        EXPECT_EQ(installedVersion(folder), version);
        EXPECT_NE(readText(folder + L"\\ZEVIK.manifest").find(std::string("version ") + version + "\n"), std::string::npos);
        EXPECT_FALSE(exists(folder + L"\\.setup")) << "the work folder of a setup run is still there";
    }

    // The host's close through its icon's menu, as a user does it: right click, "ZEVIK'i kapat", Yes
    // (after READ_MS, a user's time to read the question).
    void closeThroughMenu(DWORD hostPid, DWORD readMs = 0) {
        HWND host = hostWindow(hostPid);
        ASSERT_TRUE(host != NULL) << "the host has no window";
        ASSERT_TRUE(postTray(host, WM_RBUTTONUP));
        ASSERT_TRUE(chooseMenuItem(hostPid, 1)) << "the icon's menu did not come";
        Box box = {};
        ASSERT_TRUE(waitBox(&layout, hostPid, &box)) << "no close confirmation";
        EXPECT_EQ(box.text, CONFIRM_TEXT);
        Sleep(readMs);
        ASSERT_TRUE(answerBox(box, IDYES));
    }

};

// A message box of the setup program: a dialog of the process with a text and an OK button (the wizard,
// a dialog too, has no text item). Waits for it, reads its text and answers OK.
bool answerMessageBox(DWORD pid, std::wstring *text, DWORD ms) {
    Box box = {};
    bool shown = waitUntil(
        [&] {
            for (const Box &found : findBoxes(nullptr, pid)) {
                if (found.text.empty() || !(found.buttons & BUTTON_OK)) continue;
                box = found;
                return true;
            }
            return false;
        },
        ms);
    if (!shown) return false;
    *text = box.text;
    return answerBox(box, IDOK);
}

// The wizard's window and what it shows, read like the host's message boxes.
struct Control {
    HWND hwnd;
    std::wstring className, text;
    int id;
    bool checked;
};

BOOL CALLBACK collectControl(HWND hwnd, LPARAM param) {
    std::vector<Control> *controls = (std::vector<Control> *)param;
    if (!IsWindowVisible(hwnd)) return TRUE;
    wchar_t className[64] = L"", text[2048] = L"";
    GetClassNameW(hwnd, className, 64);
    SendMessageTimeoutW(hwnd, WM_GETTEXT, 2048, (LPARAM)text, SMTO_ABORTIFHUNG, 5000, NULL); // another process's
    text[2047] = 0;
    bool checked = _wcsicmp(className, L"Button") == 0 && SendMessageW(hwnd, BM_GETCHECK, 0, 0) == BST_CHECKED;
    controls->push_back({hwnd, className, text, GetDlgCtrlID(hwnd), checked});
    return TRUE;
}

struct Wizard {
    HWND window = NULL;
    std::vector<Control> controls;

    bool shows(const std::wstring &text) const {
        for (const Control &control : controls)
            if (control.text.find(text) != std::wstring::npos) return true;
        return false;
    }
    const Control *control(int id, const wchar_t *className) const {
        for (const Control &found : controls)
            if (found.id == id && _wcsicmp(found.className.c_str(), className) == 0) return &found;
        return nullptr;
    }
    const Control *withText(const std::wstring &text) const {
        for (const Control &found : controls)
            if (found.text == text) return &found;
        return nullptr;
    }
};

BOOL CALLBACK findWizard(HWND hwnd, LPARAM param) {
    std::pair<DWORD, HWND> *search = (std::pair<DWORD, HWND> *)param;
    DWORD pid = 0;
    wchar_t className[64] = L"";
    GetWindowThreadProcessId(hwnd, &pid);
    GetClassNameW(hwnd, className, 64);
    // The wizard is the process's dialog that holds the Next button (1) and a page inside.
    if (pid == search->first && IsWindowVisible(hwnd) && wcscmp(className, L"#32770") == 0 && GetDlgItem(hwnd, 1) &&
        FindWindowExW(hwnd, NULL, L"#32770", NULL)) {
        search->second = hwnd;
        return FALSE;
    }
    return TRUE;
}

// Waits until the setup program's wizard shows a page that holds TEXT (and the control NEEDED, when
// given, once it shows a text: the header changes before the page's own controls are filled).
bool waitPage(DWORD pid, const std::wstring &text, Wizard *wizard, DWORD ms = STEP_WAIT, int needed = 0) {
    return waitUntil(
        [&] {
            std::pair<DWORD, HWND> search(pid, NULL);
            EnumWindows(findWizard, (LPARAM)&search);
            if (!search.second) return false;
            wizard->window = search.second;
            wizard->controls.clear();
            EnumChildWindows(search.second, collectControl, (LPARAM)&wizard->controls);
            if (!wizard->shows(text)) return false;
            if (!needed) return true;
            for (const Control &control : wizard->controls)
                if (control.id == needed && !control.text.empty()) return true;
            return false;
        },
        ms);
}

// Types TEXT into a field of the wizard, another process's window.
void setText(HWND field, const std::wstring &text) {
    SendMessageTimeoutW(field, WM_SETTEXT, 0, (LPARAM)text.c_str(), SMTO_ABORTIFHUNG, 5000, NULL);
}

// Presses the wizard's Next, Install or Finish button, which all have the same identifier.
bool pressNext(const Wizard &wizard) {
    return PostMessageW(wizard.window, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), (LPARAM)GetDlgItem(wizard.window, IDOK));
}

} // namespace setuptest
