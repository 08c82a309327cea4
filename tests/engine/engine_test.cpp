// The setup engine under Wine: the real setupengine.exe over small install folders, and the same engine
// with counted file operations (engine_faulty.exe) ended or failed at every one of them, after which the
// real engine must find one whole version and the user's files untouched.
#include "../remove_tree.h"
#include "../../include/names.h"

#include <bcrypt.h>
#include <gtest/gtest.h>
#include <tlhelp32.h>

#include <stdio.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

const DWORD CHILD_WAIT_MS = 120000; // a real swap that meets a held file tries it again for half a minute
const DWORD KILLED = 99;    // what faulty_fileops.cpp ends the process with
const DWORD NOT_RUN = 1000; // a program that could not be started or did not end in time
const wchar_t MANIFEST[] = L"ZEVIK.manifest";
const wchar_t STAT_RECORD[] = L"ZEVIK.stat";

std::string utf8(const std::wstring &text) {
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), (int)text.size(), NULL, 0, NULL, NULL);
    std::string out(bytes, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), (int)text.size(), &out[0], bytes, NULL, NULL);
    return out;
}

std::wstring besideMe(const wchar_t *file) {
    wchar_t path[MAX_PATH];
    DWORD units = GetModuleFileNameW(NULL, path, MAX_PATH);
    if (units == 0 || units >= MAX_PATH) return file;
    wchar_t *slash = wcsrchr(path, L'\\');
    if (slash) slash[1] = 0;
    return std::wstring(path) + file;
}

std::string sha256(const std::string &bytes) {
    BCRYPT_ALG_HANDLE algorithm = NULL;
    unsigned char digest[32] = {};
    if (BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, NULL, 0))) {
        BCryptHash(algorithm, NULL, 0, (PUCHAR)bytes.data(), (ULONG)bytes.size(), digest, sizeof digest);
        BCryptCloseAlgorithmProvider(algorithm, 0);
    }
    std::string hex;
    for (unsigned char byte : digest) {
        char two[3];
        snprintf(two, sizeof two, "%02x", byte);
        hex += two;
    }
    return hex;
}

// ---- trees of files ---------------------------------------------------------------------------------

// Relative path -> content; a folder's path ends with a backslash and has no content.
typedef std::map<std::wstring, std::string> Tree;

bool writeBytes(const std::wstring &path, const std::string &bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    bool ok = WriteFile(file, bytes.data(), (DWORD)bytes.size(), &written, NULL) && written == bytes.size();
    CloseHandle(file);
    return ok;
}

std::string readBytes(const std::wstring &path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return "<unreadable>";
    std::string bytes;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, NULL) && got > 0) bytes.append(buffer, got);
    CloseHandle(file);
    return bytes;
}

Tree withParents(const Tree &tree) {
    Tree out = tree;
    for (const auto &item : tree)
        for (size_t at = item.first.find(L'\\'); at != std::wstring::npos && at + 1 < item.first.size();
             at = item.first.find(L'\\', at + 1))
            out[item.first.substr(0, at + 1)] = "";
    return out;
}

Tree joined(Tree tree, const Tree &more, const std::wstring &under = L"") {
    for (const auto &item : more) tree[under + item.first] = item.second;
    return tree;
}

void writeTree(const std::wstring &root, const Tree &tree) {
    CreateDirectoryW(root.c_str(), NULL);
    for (const auto &item : withParents(tree)) {
        std::wstring path = root + L"\\" + item.first;
        if (item.first.back() == L'\\') CreateDirectoryW(path.c_str(), NULL);
        else ASSERT_TRUE(writeBytes(path, item.second)) << utf8(path);
    }
}

void readTreeInto(const std::wstring &root, const std::wstring &prefix, Tree *tree) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((root + L"\\" + prefix + L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        // The stat record beside the manifest says how the files looked, not what the installation holds:
        // the tests of what it holds compare the rest, and the record's own tests read it.
        if (prefix.empty() && name == STAT_RECORD) continue;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            (*tree)[prefix + name + L"\\"] = "";
            readTreeInto(root, prefix + name + L"\\", tree);
        } else {
            (*tree)[prefix + name] = readBytes(root + L"\\" + prefix + name);
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

Tree readTree(const std::wstring &root) {
    Tree tree;
    readTreeInto(root, L"", &tree);
    return tree;
}

// The tree without the engine's work folder.
Tree outsideWork(const Tree &tree) {
    Tree out;
    for (const auto &item : tree)
        if (item.first.compare(0, 7, L".setup\\") != 0) out.insert(item);
    return out;
}

// The tree without its empty folders: what is left when a folder could not be removed (someone's
// working directory, say) is an empty folder, and nothing of anyone's is lost by it.
Tree withoutEmptyFolders(const Tree &tree) {
    Tree out;
    for (const auto &item : tree) {
        if (item.first.back() != L'\\') {
            out.insert(item);
            continue;
        }
        // Kept when a file lies somewhere below it.
        for (auto next = tree.upper_bound(item.first);
             next != tree.end() && next->first.compare(0, item.first.size(), item.first) == 0; ++next)
            if (next->first.back() != L'\\') {
                out.insert(item);
                break;
            }
    }
    return out;
}

// "" when equal; otherwise every path that differs, and how.
std::string treeDiff(const Tree &expected, const Tree &actual) {
    std::string out;
    for (const auto &item : expected) {
        auto found = actual.find(item.first);
        if (found == actual.end()) out += " missing " + utf8(item.first) + ";";
        else if (found->second != item.second) out += " changed " + utf8(item.first) + ";";
    }
    for (const auto &item : actual)
        if (!expected.count(item.first)) out += " left over " + utf8(item.first) + ";";
    return out;
}

// ---- versions ------------------------------------------------------------------------------------------

struct Version {
    std::wstring name;
    Tree files;
};

std::string manifestLine(const std::wstring &path, const std::string &bytes) {
    return sha256(bytes) + " " + std::to_string(bytes.size()) + " " + utf8(path) + "\n";
}

std::string manifestText(const Version &version) {
    std::string text = "ZEVIK manifest 1\nversion " + utf8(version.name) + "\n";
    for (const auto &item : version.files) text += manifestLine(item.first, item.second);
    return text;
}

const Version A = {L"1.9.0",
                   {{L"ZEVIK.exe", "host A"},
                    {L"ZEVIK.ico", "icon"},
                    {L"app\\main.js", "main A"},
                    {L"app\\lib.js", "lib, the same in both"},
                    {L"help\\old.txt", "only A has this folder"}}};
const Version B = {L"1.10.0",
                   {{L"ZEVIK.exe", "host B, a little longer"},
                    {L"ZEVIK.ico", "icon"},
                    {L"app\\main.js", "main B"},
                    {L"app\\lib.js", "lib, the same in both"},
                    {L"readme.txt", "new at the top"},
                    {L"plugins\\extra\\x.dat", "new in new folders"}}};
// What setup programs before manifests left: their fixed items, app\ and runtime\ whole.
const Version LEGACY = {L"", {{L"ZEVIK.exe", "host 0"},
                              {L"uninstall.exe", "uninstaller 0"},
                              {L"app\\main.js", "main 0"},
                              {L"app\\src\\host.mjs", "service 0"},
                              {L"runtime\\node.exe", "runtime 0"}}};

// What a first installation finds: an empty folder, and no Apps & features entry.
const Version NOTHING = {L"", {}};
const Tree NO_FILES = {};

const Tree USER = {{L"notes.txt", "the user's own, at the top"},
                   {L"app\\user.cfg", "the user's, inside app"},
                   {L"mydata\\keep.txt", "the user's, in a folder of their own"}};
// Beside a legacy installation app\ is the installation's, whatever is in it.
const Tree LEGACY_USER = {{L"notes.txt", "the user's own, at the top"},
                          {L"mydata\\keep.txt", "the user's, in a folder of their own"}};

// An install folder holding a version whole, with the user's files.
Tree whole(const Version &version, const Tree &user) {
    Tree files = joined(version.files, user);
    if (!version.name.empty()) files[MANIFEST] = manifestText(version);
    return withParents(files);
}

void stage(const std::wstring &root, const Version &version) {
    Tree staged = version.files;
    staged[MANIFEST] = manifestText(version);
    writeTree(root + L"\\.setup", {});
    writeTree(root + L"\\.setup\\new", staged);
}

// ---- processes ---------------------------------------------------------------------------------------

// Backslashes before the closing quote are doubled, so that they do not quote it.
std::wstring quoted(const std::wstring &text) {
    size_t trailing = text.size() - (text.find_last_not_of(L'\\') + 1);
    return L"\"" + text + std::wstring(trailing, L'\\') + L"\"";
}

// Runs PROGRAM with ARGS, the fault rules and the op log in its environment; its exit code, and its
// standard output into OUTPUT when given.
DWORD run(const std::wstring &program, const std::vector<std::wstring> &args, const std::wstring &fault = L"",
          const std::wstring &log = L"", std::string *output = nullptr, DWORD waitMs = CHILD_WAIT_MS) {
    std::wstring line = quoted(program);
    for (const auto &arg : args) line += L" " + quoted(arg);
    SetEnvironmentVariableW(L"ZEVIK_FAULT", fault.empty() ? NULL : fault.c_str());
    SetEnvironmentVariableW(L"ZEVIK_FAULT_LOG", log.empty() ? NULL : log.c_str());
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    HANDLE readEnd = NULL, writeEnd = NULL;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    if (output) {
        CreatePipe(&readEnd, &writeEnd, &inherit, 0);
        SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = writeEnd;
        startup.hStdError = writeEnd;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    }
    PROCESS_INFORMATION process = {};
    std::vector<wchar_t> command(line.begin(), line.end());
    command.push_back(0);
    BOOL started = CreateProcessW(NULL, command.data(), NULL, NULL, output != nullptr, 0, NULL, NULL, &startup,
                                  &process);
    if (!started && GetLastError() == ERROR_INTERNAL_ERROR) {
        // Seen under load: Wine refuses a start once with an internal error.
        printf("start of %s refused with an internal error; trying once more\n", utf8(program).c_str());
        Sleep(500);
        started = CreateProcessW(NULL, command.data(), NULL, NULL, output != nullptr, 0, NULL, NULL, &startup, &process);
    }
    if (!started) printf("cannot start %s (error %lu)\n", utf8(program).c_str(), GetLastError());
    SetEnvironmentVariableW(L"ZEVIK_FAULT", NULL);
    SetEnvironmentVariableW(L"ZEVIK_FAULT_LOG", NULL);
    if (writeEnd) CloseHandle(writeEnd);
    if (!started) {
        if (readEnd) CloseHandle(readEnd);
        return NOT_RUN;
    }
    if (output) {
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(readEnd, buffer, sizeof buffer, &got, NULL) && got > 0)
            for (DWORD i = 0; i < got; i++)
                if (buffer[i] != '\r') output->push_back(buffer[i]);
        CloseHandle(readEnd);
    }
    DWORD code = NOT_RUN;
    if (WaitForSingleObject(process.hProcess, waitMs) == WAIT_OBJECT_0) {
        GetExitCodeProcess(process.hProcess, &code);
    } else {
        printf("%s did not end within %lu ms\n", utf8(line).c_str(), waitMs);
        TerminateProcess(process.hProcess, NOT_RUN);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return code;
}

DWORD product(const std::vector<std::wstring> &args, std::string *output = nullptr) {
    return run(besideMe(L"setupengine.exe"), args, L"", L"", output);
}

DWORD faulty(const std::vector<std::wstring> &args, const std::wstring &fault, const std::wstring &log = L"") {
    return run(besideMe(L"engine_faulty.exe"), args, fault, log);
}

// A process left running while a test looks at it; ended by the test.
HANDLE startChild(const std::wstring &program, const std::wstring &args) {
    std::wstring line = quoted(program) + L" " + args;
    std::vector<wchar_t> command(line.begin(), line.end());
    command.push_back(0);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(NULL, command.data(), NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process)) return NULL;
    CloseHandle(process.hThread);
    return process.hProcess;
}

std::vector<std::string> readLines(const std::wstring &path) {
    std::vector<std::string> lines;
    std::string text = readBytes(path), line;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else if (c != '\r') {
            line += c;
        }
    }
    return lines;
}

// The numbers of every op of KIND on PATH (a full path, which the engine opens as \\?\PATH) in a log: how
// often it was tried.
std::vector<long> opNumbers(const std::vector<std::string> &log, const std::string &kind, const std::wstring &path) {
    std::vector<long> found;
    std::string wanted = " " + kind + " " + utf8(L"\\\\?\\" + path);
    for (const auto &line : log) {
        size_t at = line.find(wanted);
        size_t end = at + wanted.size();
        if (at != std::string::npos && line.find(' ') == at && (end == line.size() || line[end] == ' '))
            found.push_back(strtol(line.c_str(), NULL, 10));
    }
    return found;
}

// The number of the first op of KIND on PATH in a log; 0 when there is none.
long opNumber(const std::vector<std::string> &log, const std::string &kind, const std::wstring &path) {
    std::vector<long> found = opNumbers(log, kind, path);
    return found.empty() ? 0 : found.front();
}

// The long tables run in parts side by side, each part a test of its own (tests/engine.cmake):
// ZEVIK_TEST_PART "I/N" gives part I the table's cases whose index is I-1 modulo N. Unset, the whole table.
long partIndex = -1, partCount = 0;

bool inThisPart(long index) {
    if (partCount == 0) {
        wchar_t text[32] = L"";
        DWORD units = GetEnvironmentVariableW(L"ZEVIK_TEST_PART", text, 32);
        long part = 0, count = 0;
        if (units > 0 && units < 32 && swscanf(text, L"%ld/%ld", &part, &count) == 2 && count >= 1 && part >= 1 &&
            part <= count) {
            partIndex = part - 1;
            partCount = count;
        } else {
            partIndex = 0;
            partCount = 1;
        }
    }
    return index % partCount == partIndex;
}

// A line of an op log without its number: the op and its paths.
std::string opOf(const std::string &line) {
    size_t at = line.find(' ');
    return at == std::string::npos ? line : line.substr(at);
}

// The first path of a line of an op log, all of whose paths begin with ROOT.
std::string firstPathOf(const std::string &line, const std::wstring &root) {
    std::string op = opOf(line);
    size_t start = op.find(' ', 1);
    if (start == std::string::npos) return "";
    size_t target = op.find(" " + utf8(L"\\\\?\\" + root), start + 1); // the second path, in the form opened
    return op.substr(start + 1, target == std::string::npos ? std::string::npos : target - start - 1);
}

// ---- the fixture -------------------------------------------------------------------------------------

void writeEntryOf(const std::wstring &folder, const std::wstring &version);
std::string entrySaidOf(const std::wstring &folder);

class Engine : public ::testing::Test {
protected:
    std::wstring base; // this test's scratch folder
    std::wstring root; // the install folder inside it; a name with a space and a Turkish letter
    std::vector<HANDLE> children;

    void SetUp() override {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
        base = std::wstring(temp) + L"zevik-engine-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
               std::wstring(test->name(), test->name() + strlen(test->name()));
        for (auto &c : base)
            if (c == L'/') c = L'_';
        removeTree(base);
        CreateDirectoryW(base.c_str(), NULL);
        root = base + L"\\ZEVİK Uygulama";
    }

    void TearDown() override {
        for (HANDLE child : children) {
            TerminateProcess(child, 0);
            WaitForSingleObject(child, CHILD_WAIT_MS);
            CloseHandle(child);
        }
        // A box's record that a test left unanswered would be shown at the next test's log-on.
        for (const wchar_t *name : {L"message-shown.txt", L"message-again.txt"}) {
            wchar_t local[MAX_PATH] = L"";
            DWORD units = GetEnvironmentVariableW(L"LOCALAPPDATA", local, MAX_PATH);
            if (units > 0 && units < MAX_PATH) DeleteFileW((std::wstring(local) + L"\\ZEVIK-local\\" + name).c_str());
        }
        // A failed test says what its folder held, and leaves nothing in the prefix either way.
        if (HasFailure()) {
            printf("%s held:\n", utf8(base).c_str());
            for (const auto &item : readTree(base)) printf("  %s\n", utf8(item.first).c_str());
        }
        removeTree(base);
    }

    std::wstring logFile() const { return base + L"\\ops.log"; }

    void writeEntry(const std::wstring &version) { writeEntryOf(root, version); }
    std::string entrySaid() const { return entrySaidOf(root); }

    // A fresh install folder: FROM with the user's files, and TO staged when given.
    void install(const Version &from, const Tree &user, const Version *to) {
        removeTree(root);
        writeTree(root, whole(from, user));
        if (to) stage(root, *to);
    }

    std::wstring pausesFile() const { return base + L"\\pauses.log"; }

    // Runs ARGS in the faulty engine with FAULT, its op log into logFile(); its exit code, and in PAUSED
    // the time that its pauses between tries would have taken in all.
    DWORD pausedRun(const std::vector<std::wstring> &args, const std::wstring &fault, ULONGLONG *paused) {
        DeleteFileW(logFile().c_str());
        DeleteFileW(pausesFile().c_str());
        SetEnvironmentVariableW(L"ZEVIK_FAULT_PAUSES", pausesFile().c_str());
        DWORD code = faulty(args, fault, logFile());
        SetEnvironmentVariableW(L"ZEVIK_FAULT_PAUSES", NULL);
        *paused = 0;
        for (const auto &line : readLines(pausesFile())) *paused += strtoull(line.c_str(), NULL, 10);
        return code;
    }

    // Runs ARGS in the faulty engine without faults; its op log, and its exit code in CODE.
    std::vector<std::string> cleanRun(const std::vector<std::wstring> &args, DWORD *code) {
        DeleteFileW(logFile().c_str());
        *code = faulty(args, L"", logFile());
        return readLines(logFile());
    }
};

// ---- the record around the files -------------------------------------------------------------------

const wchar_t UNINSTALL_KEY[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\ZEVIK";
const wchar_t RUN_KEY[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::wstring regText(const wchar_t *key, const wchar_t *value) {
    wchar_t data[2048] = L"";
    DWORD size = sizeof data;
    if (RegGetValueW(HKEY_CURRENT_USER, key, value, RRF_RT_REG_SZ, NULL, data, &size) != ERROR_SUCCESS) return L"-";
    return data;
}

void setText(const wchar_t *key, const wchar_t *value, const std::wstring &text) {
    RegSetKeyValueW(HKEY_CURRENT_USER, key, value, REG_SZ, text.c_str(), (DWORD)((text.size() + 1) * sizeof(wchar_t)));
}

// The Apps & features entry of the install folder as a setup program writes it whole.
void writeEntryOf(const std::wstring &folder, const std::wstring &version) {
    setText(UNINSTALL_KEY, L"DisplayName", L"ZEVIK");
    setText(UNINSTALL_KEY, L"UninstallString", L"\"" + folder + L"\\uninstall.exe\"");
    setText(UNINSTALL_KEY, L"InstallLocation", folder);
    setText(UNINSTALL_KEY, L"DisplayVersion", version);
}

// The entry's version, "-" for none, and whether it is whole and names FOLDER: one that Apps & features
// lists and whose uninstaller removes this installation.
std::string entrySaidOf(const std::wstring &folder) {
    std::wstring version = regText(UNINSTALL_KEY, L"DisplayVersion");
    if (version == L"-") return "-";
    bool whole = regText(UNINSTALL_KEY, L"DisplayName") == L"ZEVIK" && regText(UNINSTALL_KEY, L"InstallLocation") == folder &&
                 regText(UNINSTALL_KEY, L"UninstallString") == L"\"" + folder + L"\\uninstall.exe\"";
    return utf8(version) + (whole ? "" : " (not a whole entry of this folder)");
}

// The outcome record in ZEVIK-local without its time: "VERSION RESULT REASON", or "none".
std::wstring localRecordFile(const wchar_t *name) {
    wchar_t local[MAX_PATH] = L"";
    DWORD units = GetEnvironmentVariableW(L"LOCALAPPDATA", local, MAX_PATH);
    if (units == 0 || units >= MAX_PATH) return name;
    CreateDirectoryW((std::wstring(local) + L"\\ZEVIK-local").c_str(), NULL);
    return std::wstring(local) + L"\\ZEVIK-local\\" + name;
}

std::string outcomeSaid() {
    std::string text = readBytes(localRecordFile(L"update-outcome.txt"));
    if (text == "<unreadable>") return "none";
    auto field = [&](const std::string &name) {
        size_t at = text.find("\n" + name + " ");
        if (at == std::string::npos) return std::string("?");
        at += name.size() + 2;
        return text.substr(at, text.find('\n', at) - at);
    };
    return field("version") + " " + field("result") + " " + field("reason");
}

// One folder, one command, the states it may be found in, in the order it passes through them.
struct Transition {
    const char *name;
    const Version *from;
    const Tree *user;
    const Version *to; // staged first; none for a removal
    const wchar_t *command;
    std::vector<Tree> states;
    std::vector<const char *> stateNames;
};

const std::vector<Transition> &transitions() {
    static const std::vector<Transition> table = {
        {"swap A to B", &A, &USER, &B, L"swap", {whole(A, USER), whole(B, USER)}, {"A", "B"}},
        {"first installation of B", &NOTHING, &NO_FILES, &B, L"swap", {whole(NOTHING, NO_FILES), whole(B, NO_FILES)},
         {"nothing", "B"}},
        {"swap legacy to B", &LEGACY, &LEGACY_USER, &B, L"swap", {whole(LEGACY, LEGACY_USER), whole(B, LEGACY_USER)},
         {"legacy", "B"}},
        {"remove A", &A, &USER, nullptr, L"remove", {whole(A, USER), withParents(USER)}, {"A", "user's only"}},
        {"remove legacy", &LEGACY, &LEGACY_USER, nullptr, L"remove",
         {whole(LEGACY, LEGACY_USER), withParents(LEGACY_USER)}, {"legacy", "user's only"}},
    };
    return table;
}

// The state of the folder among the transition's, -1 when none; DIFFS says how it differs from each.
int stateOf(const Transition &t, const Tree &actual, std::string *diffs) {
    for (size_t i = 0; i < t.states.size(); i++) {
        std::string diff = treeDiff(t.states[i], actual);
        if (diff.empty()) return (int)i;
        *diffs += std::string("\n  against ") + t.stateNames[i] + ":" + diff;
    }
    return -1;
}

// Ended at every op of the command (the records' writes among them) and then recovered by the real
// engine: one whole state, never an earlier one after a later one, with the Apps & features entry and the
// outcome saying the same; and the same command by the real engine then finishes.
TEST_F(Engine, EndedAtEveryOpTheRealRecoverLeavesOneWholeStateAndTheCommandThenFinishes) {
    long index = 0; // a part takes whole transitions, whose states must follow each other op after op
    for (const Transition &t : transitions()) {
        if (!inThisPart(index++)) continue;
        SCOPED_TRACE(t.name);
        // The entry as a setup program left it for the installation found there; a first installation
        // has none until its files are in place.
        const bool first = t.from->files.empty();
        const std::wstring before = first ? L"-" : t.from->name.empty() ? L"legacy" : t.from->name;
        auto prepare = [&] {
            install(*t.from, *t.user, t.to);
            RegDeleteTreeW(HKEY_CURRENT_USER, UNINSTALL_KEY);
            if (!first) writeEntry(before);
            DeleteFileW(localRecordFile(L"update-outcome.txt").c_str());
        };
        // What the entry and the outcome must say in state STATE; BEGUN: a swap had begun.
        auto recordOf = [&](int state, bool begun) -> std::string {
            if (!t.to) return utf8(before) + ", none";
            if (state > 0) return "1.10.0, 1.10.0 installed -";
            return utf8(before) + (begun ? ", 1.10.0 rolled-back interrupted" : ", none");
        };
        auto recordNow = [&] { return entrySaid() + ", " + outcomeSaid(); };
        prepare();
        DWORD code = 0;
        std::vector<std::string> log = cleanRun({t.command, root}, &code);
        long ops = (long)log.size();
        ASSERT_EQ(0u, code);
        ASSERT_EQ("", treeDiff(t.states.back(), readTree(root))) << "the faulty engine's clean run";
        EXPECT_EQ(recordOf(1, true), recordNow()) << "the faulty engine's clean run";
        ASSERT_GT(ops, 5);
        long journalOp = opNumber(log, "move", root + L"\\.setup\\journal.new");
        ASSERT_GT(journalOp, 0);
        int latest = 0;
        for (long n = 1; n <= ops; n++) {
            prepare();
            ASSERT_EQ(KILLED, faulty({t.command, root}, L"kill " + std::to_wstring(n))) << "op " << n;
            ASSERT_EQ(0u, product({L"recover", root})) << "recover after op " << n;
            std::string diffs;
            int state = stateOf(t, readTree(root), &diffs);
            EXPECT_NE(-1, state) << "ended at op " << n << " of " << ops << diffs;
            if (state < 0) continue;
            EXPECT_GE(state, latest) << "ended at op " << n << ": back to " << t.stateNames[state];
            latest = state > latest ? state : latest;
            EXPECT_EQ(recordOf(state, n > journalOp), recordNow()) << "ended at op " << n << " of " << ops;
            if (t.to) stage(root, *t.to);
            EXPECT_EQ(0u, product({t.command, root})) << "after op " << n;
            EXPECT_EQ("", treeDiff(t.states.back(), readTree(root))) << "the command after op " << n;
            EXPECT_EQ(recordOf(1, true), recordNow()) << "the command after op " << n;
        }
        EXPECT_EQ((int)t.states.size() - 1, latest) << "no kill point came after the commit";
    }
    RegDeleteTreeW(HKEY_CURRENT_USER, UNINSTALL_KEY);
    DeleteFileW(localRecordFile(L"update-outcome.txt").c_str());
}

// Failed at op N (the path of that op stays unusable, as a file held open), the command says what it
// left: 1 only with the previous state whole, 3 only with a journal; its put-back is then ended at every
// later op, and the real recover finds one whole state.
TEST_F(Engine, FailedAtEveryOpAndItsPutBackEndedAtEveryOpTheRealRecoverLeavesOneWholeState) {
    long index = 0; // every op held is a case of its own
    // Each run starts from the same files and the same registry: a put-back writes the entry only where
    // it does not say the version already, so an entry left by the run before would change its ops.
    auto fresh = [&](const Transition &t) {
        RegDeleteTreeW(HKEY_CURRENT_USER, UNINSTALL_KEY);
        install(*t.from, *t.user, t.to);
    };
    for (const Transition &t : transitions()) {
        SCOPED_TRACE(t.name);
        fresh(t);
        DWORD code = 0;
        std::vector<std::string> clean = cleanRun({t.command, root}, &code);
        long ops = (long)clean.size();
        ASSERT_EQ(0u, code);
        // The put-backs of a legacy installation are those of any other: ended at every op only here.
        bool endPutBacks = t.from == &A;
        for (long n = 1; n <= ops; n++) {
            if (!inThisPart(index++)) continue;
            // A folder that cannot be removed stays, empty; the files are what must be whole.
            bool heldFolder = clean[n - 1].find(" removefolder ") != std::string::npos;
            auto compared = [&](const Tree &tree) { return heldFolder ? withoutEmptyFolders(tree) : tree; };
            std::wstring hold = L"hold " + std::to_wstring(n) + L" 5";
            fresh(t);
            DeleteFileW(logFile().c_str());
            DWORD failed = faulty({t.command, root}, hold, logFile());
            std::vector<std::string> failedLog = readLines(logFile());
            long failedOps = (long)failedLog.size();
            Tree after = readTree(root);
            ASSERT_TRUE(failed == 0 || failed == 1 || failed == 3) << "held at op " << n << ": exit " << failed;
            if (failed == 1) {
                EXPECT_EQ("", treeDiff(compared(t.states.front()), compared(outsideWork(after)))) << "exit 1 after op " << n;
                EXPECT_FALSE(after.count(L".setup\\journal")) << "exit 1 after op " << n;
            }
            if (failed == 3) {
                EXPECT_TRUE(after.count(L".setup\\journal")) << "exit 3 after op " << n;
            }
            size_t expected = failed == 0 ? t.states.size() - 1 : 0;
            ASSERT_EQ(0u, product({L"recover", root}));
            EXPECT_EQ("", treeDiff(compared(t.states[expected]), compared(readTree(root))))
                << "held at op " << n << ", exit " << failed << ", then recovered";
            if (failed == 0 || !endPutBacks) continue;
            for (long m = n + 1; m <= failedOps; m++) {
                // An op on the held path does nothing, so ending the run at a try of it again at once finds
                // what ending it at the try before found: the engine tries a held file many times.
                if (opOf(failedLog[m - 1]) == opOf(failedLog[m - 2]) &&
                    firstPathOf(failedLog[m - 2], root) == firstPathOf(clean[n - 1], root))
                    continue;
                fresh(t);
                ASSERT_EQ(KILLED, faulty({t.command, root}, hold + L";kill " + std::to_wstring(m)))
                    << "held at op " << n << ", ended at op " << m << " of " << failedOps << ": " << failedLog[m - 1];
                ASSERT_EQ(0u, product({L"recover", root}));
                EXPECT_EQ("", treeDiff(compared(t.states.front()), compared(readTree(root))))
                    << "held at op " << n << ", ended at op " << m << ", then recovered";
            }
        }
    }
}

// Every op from N on fails (a disk gone away): the exit code matches what is left, and the real recover
// then completes.
TEST_F(Engine, EveryOpFailingFromOpNTheExitCodeSaysWhatIsLeftAndTheRealRecoverCompletes) {
    long index = 0; // every op failing from is a case of its own
    for (const Transition &t : transitions()) {
        SCOPED_TRACE(t.name);
        install(*t.from, *t.user, t.to);
        DWORD code = 0;
        long ops = (long)cleanRun({t.command, root}, &code).size();
        ASSERT_EQ(0u, code);
        for (long n = 1; n <= ops; n++) {
            if (!inThisPart(index++)) continue;
            install(*t.from, *t.user, t.to);
            DWORD failed = faulty({t.command, root}, L"failfrom " + std::to_wstring(n) + L" 21");
            Tree after = readTree(root);
            if (failed == 1) {
                EXPECT_EQ("", treeDiff(t.states.front(), outsideWork(after))) << "exit 1, from op " << n;
            } else if (failed == 3) {
                EXPECT_TRUE(after.count(L".setup\\journal")) << "exit 3, from op " << n;
            } else {
                EXPECT_EQ(0u, failed) << "from op " << n;
            }
            ASSERT_EQ(0u, product({L"recover", root}));
            EXPECT_EQ("", treeDiff(t.states[failed == 0 ? t.states.size() - 1 : 0], readTree(root)))
                << "failing from op " << n << ", exit " << failed << ", then recovered";
        }
    }
}

// ---- named failures ------------------------------------------------------------------------------------

// A failure at one op of the real swap: what it fails with, and what must be true afterwards.
struct NamedFailure {
    const char *name;
    const char *kind;       // the op, found in a clean run's log
    const wchar_t *path;    // its first path, inside the install folder
    const wchar_t *rule;    // "fail" once, "hold" for good
    DWORD error;
    DWORD exitCode;
    bool journalLeft;
};

TEST_F(Engine, NamedFailuresOfASwapEndWithTheirExitCodeAndTheRealRecoverLeavesAWholeVersion) {
    const NamedFailure table[] = {
        {"the journal cannot be written: disk full", "write", L".setup\\journal.new", L"fail", ERROR_DISK_FULL, 1, false},
        {"the journal cannot be put in place: disk full", "move", L".setup\\journal.new", L"fail", ERROR_DISK_FULL, 1,
         false},
        {"a folder for the set-aside files cannot be made", "makefolder", L".setup\\aside", L"fail", ERROR_DISK_FULL, 1,
         false},
        {"the commit cannot delete the journal, nor the put-back", "delete", L".setup\\journal", L"hold",
         ERROR_ACCESS_DENIED, 3, true},
        {"a scanner holds a new file once: the move is tried again", "move", L".setup\\new\\app\\main.js", L"fail",
         ERROR_SHARING_VIOLATION, 0, false},
        {"the host cannot be set aside", "move", L"ZEVIK.exe", L"hold", ERROR_SHARING_VIOLATION, 1, false},
    };
    for (const NamedFailure &f : table) {
        SCOPED_TRACE(f.name);
        install(A, USER, &B);
        DWORD code = 0;
        long n = opNumber(cleanRun({L"swap", root}, &code), f.kind, root + L"\\" + f.path);
        ASSERT_GT(n, 0) << "no " << f.kind << " of " << utf8(f.path) << " in a clean swap";
        install(A, USER, &B);
        std::wstring rule = std::wstring(f.rule) + L" " + std::to_wstring(n) + L" " + std::to_wstring(f.error);
        EXPECT_EQ(f.exitCode, faulty({L"swap", root}, rule));
        Tree after = readTree(root);
        EXPECT_EQ(f.journalLeft, after.count(L".setup\\journal") == 1);
        const Tree expected = f.exitCode == 0 ? whole(B, USER) : whole(A, USER);
        if (f.exitCode != 3) {
            EXPECT_EQ("", treeDiff(expected, outsideWork(after))) << "right after the swap";
        }
        EXPECT_EQ(0u, product({L"recover", root}));
        EXPECT_EQ("", treeDiff(expected, readTree(root))) << "after recover";
    }
}

// ---- why a step failed ---------------------------------------------------------------------------------

// What a failed step tells the setup program that asked (--reason): the first cause it met, as the outcome
// record names it, not one word for every failure.
TEST_F(Engine, AFailedStepNamesItsCauseForTheSetupProgram) {
    const struct {
        const char *name;
        const wchar_t *command;
        const char *kind;    // the op, found in a clean run's log
        const wchar_t *path; // its first path, inside the install folder
        const wchar_t *rule;
        DWORD error;
        DWORD exitCode;
        const char *reason;
    } table[] = {
        {"a scanner holds the host", L"swap", "move", L"ZEVIK.exe", L"hold", ERROR_SHARING_VIOLATION, 1, "file-held"},
        {"a scanner locks a new file", L"swap", "move", L".setup\\new\\app\\main.js", L"hold", ERROR_LOCK_VIOLATION, 1,
         "file-held"},
        {"the disk is full", L"swap", "write", L".setup\\journal.new", L"fail", ERROR_DISK_FULL, 1, "no-space"},
        {"the disk is full, as a handle says it", L"swap", "makefolder", L".setup\\aside", L"fail",
         ERROR_HANDLE_DISK_FULL, 1, "no-space"},
        {"the disk is write-protected", L"swap", "write", L".setup\\journal.new", L"fail", ERROR_WRITE_PROTECT, 1,
         "not-writable"},
        {"the folder refuses the host's move", L"swap", "move", L"ZEVIK.exe", L"hold", ERROR_ACCESS_DENIED, 1,
         "not-writable"},
        // The put-back meets the same refusal: the first cause is the one told.
        {"the commit and its put-back refused", L"swap", "delete", L".setup\\journal", L"hold", ERROR_ACCESS_DENIED, 3,
         "not-writable"},
        {"a removal meets a held file", L"remove", "move", L"app\\main.js", L"hold", ERROR_SHARING_VIOLATION, 1,
         "file-held"},
        // A cause without a word of its own is not given one.
        {"a name taken", L"swap", "move", L"ZEVIK.exe", L"hold", ERROR_ALREADY_EXISTS, 1, ""},
    };
    std::wstring reasonFile = base + L"\\reason.txt";
    for (const auto &c : table) {
        SCOPED_TRACE(c.name);
        bool swap = wcscmp(c.command, L"swap") == 0;
        install(A, USER, swap ? &B : nullptr);
        DWORD code = 0;
        long n = opNumber(cleanRun({c.command, root}, &code), c.kind, root + L"\\" + c.path);
        ASSERT_EQ(0u, code);
        ASSERT_GT(n, 0) << "no " << c.kind << " of " << utf8(c.path) << " in a clean run";
        install(A, USER, swap ? &B : nullptr);
        DeleteFileW(reasonFile.c_str());
        ULONGLONG paused = 0;
        std::wstring rule = std::wstring(c.rule) + L" " + std::to_wstring(n) + L" " + std::to_wstring(c.error);
        EXPECT_EQ(c.exitCode, pausedRun({L"--reason", reasonFile, c.command, root}, rule, &paused));
        EXPECT_EQ(c.reason[0] ? std::string(c.reason) : "<unreadable>", readBytes(reasonFile));
        EXPECT_EQ(0u, product({L"recover", root}));
    }

    // What the engine finds in the folder: a process that runs from the folder, a file that another program
    // holds; and a step that succeeds says nothing, as do the steps over a damaged installed manifest, which
    // go on with what still reads of it rather than fail.
    DeleteFileW(reasonFile.c_str());
    install(A, USER, nullptr);
    EXPECT_EQ(0u, product({L"--reason", reasonFile, L"wait", root, L"300"}));
    EXPECT_EQ("<unreadable>", readBytes(reasonFile));
    const std::string cut = manifestText(A).substr(0, manifestText(A).size() - 20);
    for (const wchar_t *command : {L"swap", L"remove", L"wait"}) {
        SCOPED_TRACE("damaged manifest, " + utf8(command));
        install(A, USER, wcscmp(command, L"swap") == 0 ? &B : nullptr);
        ASSERT_TRUE(writeBytes(root + L"\\" + MANIFEST, cut));
        DeleteFileW(reasonFile.c_str());
        std::vector<std::wstring> args = {L"--reason", reasonFile, command, root};
        if (wcscmp(command, L"wait") == 0) args.push_back(L"300");
        EXPECT_EQ(0u, product(args));
        EXPECT_EQ("<unreadable>", readBytes(reasonFile));
    }
    install(A, USER, nullptr);
    std::wstring copy = root + L"\\child.exe";
    ASSERT_TRUE(CopyFileW(besideMe(L"engine_child.exe").c_str(), copy.c_str(), FALSE));
    HANDLE child = startChild(copy, L"sleep 60000");
    ASSERT_TRUE(child);
    children.push_back(child);
    Sleep(200); // the child is listed with its image once it runs
    DeleteFileW(reasonFile.c_str());
    EXPECT_EQ(1u, product({L"--reason", reasonFile, L"wait", root, L"600"}));
    EXPECT_EQ("busy", readBytes(reasonFile)) << "a process runs from the folder";
    TerminateProcess(child, 0);
    WaitForSingleObject(child, CHILD_WAIT_MS);
    HANDLE held = CreateFileW((root + L"\\app\\main.js").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, held);
    DeleteFileW(reasonFile.c_str());
    EXPECT_EQ(1u, product({L"--reason", reasonFile, L"wait", root, L"600"}));
    EXPECT_EQ("file-held", readBytes(reasonFile)) << "another program holds a file, nothing runs from the folder";
    CloseHandle(held);
}

// Measured here: whether Wine refuses to move a file that another handle holds open without
// FILE_SHARE_DELETE, as Windows does. The real swap must then fail whole, and wait must say busy.
TEST_F(Engine, AFileHeldOpenWithoutDeleteSharingFailsTheSwapWithTheOldVersionWholeAndKeepsWaitWaiting) {
    install(A, USER, &B);
    std::wstring held = root + L"\\app\\main.js";
    HANDLE handle = CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, handle);
    std::wstring probe = base + L"\\probe";
    BOOL moved = MoveFileExW(held.c_str(), probe.c_str(), 0);
    DWORD error = GetLastError();
    if (moved) {
        MoveFileExW(probe.c_str(), held.c_str(), 0);
        CloseHandle(handle);
        GTEST_SKIP() << "Wine moved a file held open without FILE_SHARE_DELETE: the injected holds cover it";
    }
    EXPECT_EQ((DWORD)ERROR_SHARING_VIOLATION, error);
    EXPECT_EQ(1u, product({L"wait", root, L"300"}));
    EXPECT_EQ(1u, product({L"swap", root}));
    EXPECT_EQ("", treeDiff(whole(A, USER), outsideWork(readTree(root)))) << "right after the swap";
    EXPECT_EQ(0u, product({L"recover", root}));
    EXPECT_EQ("", treeDiff(whole(A, USER), readTree(root)));
    CloseHandle(handle);
    EXPECT_EQ(0u, product({L"wait", root, L"300"}));
    stage(root, B);
    EXPECT_EQ(0u, product({L"swap", root}));
    EXPECT_EQ("", treeDiff(whole(B, USER), readTree(root)));
}

TEST_F(Engine, ReadOnlyFilesOfTheInstallationNeitherKeepWaitWaitingNorStopASwapOrARemoval) {
    for (const wchar_t *command : {L"swap", L"remove"}) {
        SCOPED_TRACE(utf8(command));
        bool swap = wcscmp(command, L"swap") == 0;
        install(A, USER, swap ? &B : nullptr);
        for (const wchar_t *file : {L"app\\lib.js", L"help\\old.txt", L"ZEVIK.exe"})
            ASSERT_TRUE(SetFileAttributesW((root + L"\\" + file).c_str(), FILE_ATTRIBUTE_READONLY));
        EXPECT_EQ(0u, product({L"wait", root, L"2000"}));
        EXPECT_EQ(0u, product({command, root}));
        EXPECT_EQ("", treeDiff(swap ? whole(B, USER) : withParents(USER), readTree(root)));
    }
}

// A user's folder where the new version puts a file: the swap fails and nothing is lost.
TEST_F(Engine, AFolderOfTheUsersWhereTheNewVersionPutsAFileFailsTheSwapAndLosesNothing) {
    const Tree inTheWay = joined(USER, {{L"readme.txt\\mine.txt", "the user's, in a folder named like B's file"}});
    install(A, inTheWay, &B);
    EXPECT_EQ(1u, product({L"swap", root}));
    EXPECT_EQ("", treeDiff(whole(A, inTheWay), outsideWork(readTree(root)))) << "right after the swap";
    EXPECT_EQ(0u, product({L"recover", root}));
    EXPECT_EQ("", treeDiff(whole(A, inTheWay), readTree(root)));
}

// ---- wait -------------------------------------------------------------------------------------------------

// Where a process runs from, and whether wait then finds the folder free.
struct WaitCase {
    const char *name;
    const wchar_t *place;   // where engine_child.exe is copied, relative to the install folder's parent
    bool viaWait;           // the child itself runs the real "setupengine wait" on the folder
    DWORD limitMs;
    DWORD exitCode;
};

TEST_F(Engine, WaitCountsOnlyProcessesRunningFromInsideTheFolderAndNotTheOneThatAsked) {
    const WaitCase table[] = {
        {"a process from a sibling folder whose name begins with the folder's", L"ZEVİK Uygulama Yedek\\child.exe",
         false, 3000, 0},
        {"a process from a sibling file named like the folder", L"ZEVİK Uygulama.exe", false, 3000, 0},
        {"a process from a folder inside", L"ZEVİK Uygulama\\app\\child.exe", false, 600, 1},
        {"a process from the folder itself", L"ZEVİK Uygulama\\child.exe", false, 600, 1},
        {"the program from inside that runs wait itself", L"ZEVİK Uygulama\\uninstall-helper.exe", true, 3000, 0},
    };
    for (const WaitCase &c : table) {
        SCOPED_TRACE(c.name);
        install(A, USER, nullptr);
        std::wstring copy = base + L"\\" + c.place;
        CreateDirectoryW(copy.substr(0, copy.rfind(L'\\')).c_str(), NULL);
        ASSERT_TRUE(CopyFileW(besideMe(L"engine_child.exe").c_str(), copy.c_str(), FALSE)) << utf8(copy);
        ULONGLONG start = GetTickCount64();
        DWORD code = NOT_RUN;
        if (c.viaWait) {
            code = run(copy, {L"run", besideMe(L"setupengine.exe"), L"wait", root, std::to_wstring(c.limitMs)});
        } else {
            HANDLE child = startChild(copy, L"sleep 60000");
            ASSERT_TRUE(child);
            children.push_back(child);
            Sleep(200); // the child is listed with its image once it runs
            code = product({L"wait", root, std::to_wstring(c.limitMs)});
            TerminateProcess(child, 0);
            WaitForSingleObject(child, CHILD_WAIT_MS);
        }
        ULONGLONG took = GetTickCount64() - start;
        EXPECT_EQ(c.exitCode, code);
        if (c.exitCode == 1) {
            EXPECT_GE(took, (ULONGLONG)c.limitMs) << "gave up before its limit";
        } else {
            EXPECT_LT(took, (ULONGLONG)c.limitMs) << "waited for its whole limit";
        }
        DeleteFileW(copy.c_str());
    }
}

// A limit that is no plain number of milliseconds up to an hour is refused at once: a negative one would
// wrap into weeks.
TEST_F(Engine, WaitRefusesALimitThatIsNotAPlainNumberOfMillisecondsUpToAnHour) {
    install(A, USER, nullptr);
    for (const wchar_t *limit : {L"-5", L"-0", L"", L"+5", L" 5", L"5ms", L"0x10", L"3600001", L"4294967301",
                                 L"99999999999999999999"}) {
        SCOPED_TRACE(utf8(limit));
        ULONGLONG start = GetTickCount64();
        EXPECT_EQ(product({L"wait", root, limit}), 2u);
        EXPECT_LT(GetTickCount64() - start, 20000u);
    }
    EXPECT_EQ(product({L"wait", root, L"0"}), 0u) << "a free folder with no time to wait";
    EXPECT_EQ(product({L"wait", root, L"3600000"}), 0u) << "a free folder with an hour to wait";
}

// ---- the system as Windows reports it -----------------------------------------------------------------

// The engine that asks a scenario in place of the system (scripted_sysqueries.cpp), run with the
// scenario's variables in its environment, which the processes it starts inherit. A trial with its
// rollback takes seconds on a quiet machine; the bound is for a loaded one.
const DWORD SCRIPTED_WAIT_MS = 180000;

DWORD scripted(const std::vector<std::wstring> &args, const std::map<std::wstring, std::wstring> &scenario) {
    for (const auto &item : scenario) SetEnvironmentVariableW(item.first.c_str(), item.second.c_str());
    DWORD code = run(besideMe(L"engine_scripted.exe"), args, L"", L"", nullptr, SCRIPTED_WAIT_MS);
    for (const auto &item : scenario) SetEnvironmentVariableW(item.first.c_str(), NULL);
    return code;
}

// Where a test reaches a folder through a link: C:\zevik-link is C:\zevik-volume (scripts/wine-env.sh).
const wchar_t LINKED[] = L"C:\\zevik-link";
const wchar_t RESOLVED[] = L"C:\\zevik-volume";

bool linkInPlace() {
    std::wstring probe = std::wstring(LINKED) + L"\\probe-" + std::to_wstring(GetCurrentProcessId());
    bool seen = writeBytes(probe, "x") && GetFileAttributesW((std::wstring(RESOLVED) + probe.substr(wcslen(LINKED))).c_str()) !=
                                              INVALID_FILE_ATTRIBUTES;
    DeleteFileW(probe.c_str());
    return seen;
}

std::wstring shortForm(const std::wstring &path) {
    wchar_t out[MAX_PATH] = L"";
    DWORD units = GetShortPathNameW(path.c_str(), out, MAX_PATH);
    return units > 0 && units < MAX_PATH ? out : path;
}

// A folder given as the user's profile spells it, while Windows reports the images of its processes in
// another spelling: behind a link resolved, in 8.3 names, or with a case difference beyond A-Z. The watch
// still sees what runs from the folder, and nothing of a folder beside it.
TEST_F(Engine, WaitSeesWhatRunsFromTheFolderHoweverWindowsSpellsItsImage) {
    ASSERT_TRUE(linkInPlace()) << "no link " << utf8(LINKED) << " to " << utf8(RESOLVED) << " in this prefix";
    std::wstring own = L"\\" + std::to_wstring(GetCurrentProcessId()) + L"-wait";
    removeTree(std::wstring(RESOLVED) + own);
    CreateDirectoryW((std::wstring(RESOLVED) + own).c_str(), NULL);
    const std::wstring cased = base + L"\\ŞUBE ÇÜ";
    struct SpellingCase {
        const char *name;
        std::wstring folder;   // as the engine is given it, and as the process was started
        std::wstring from, to; // the image's spelling as Windows reports it
        std::wstring place;    // where the child runs from, relative to the folder's parent
        DWORD exitCode;
    };
    const SpellingCase table[] = {
        {"reached through a link, reported resolved", std::wstring(LINKED) + own + L"\\ZEVİK Uygulama",
         std::wstring(LINKED) + own, std::wstring(RESOLVED) + own, L"ZEVİK Uygulama\\app\\child.exe", 1},
        {"a folder beside it, reported resolved", std::wstring(LINKED) + own + L"\\ZEVİK Uygulama",
         std::wstring(LINKED) + own, std::wstring(RESOLVED) + own, L"ZEVİK Uygulama Yedek\\child.exe", 0},
        {"reported in 8.3 names", root, L"", L"", L"ZEVİK Uygulama\\child.exe", 1},
        {"reported with its letters beyond A-Z in another case", cased, cased, base + L"\\şube çü",
         L"ŞUBE ÇÜ\\app\\child.exe", 1},
    };
    for (const SpellingCase &c : table) {
        SCOPED_TRACE(c.name);
        removeTree(c.folder);
        writeTree(c.folder, whole(A, USER));
        std::wstring parent = c.folder.substr(0, c.folder.rfind(L'\\'));
        std::wstring copy = parent + L"\\" + c.place;
        CreateDirectoryW(copy.substr(0, copy.rfind(L'\\')).c_str(), NULL);
        ASSERT_TRUE(CopyFileW(besideMe(L"engine_child.exe").c_str(), copy.c_str(), FALSE)) << utf8(copy);
        std::wstring from = c.from, to = c.to;
        if (from.empty()) {
            from = c.folder;
            to = shortForm(c.folder);
            ASSERT_NE(utf8(from), utf8(to)) << "no 8.3 name for the folder";
        }
        HANDLE child = startChild(copy, L"sleep 60000");
        ASSERT_TRUE(child);
        children.push_back(child);
        Sleep(200); // the child is listed with its image once it runs
        ULONGLONG start = GetTickCount64();
        DWORD code = scripted({L"wait", c.folder, L"600"}, {{L"ZEVIK_SYS_IMAGES", from + L">" + to}});
        ULONGLONG took = GetTickCount64() - start;
        TerminateProcess(child, 0);
        WaitForSingleObject(child, CHILD_WAIT_MS);
        EXPECT_EQ(c.exitCode, code);
        if (c.exitCode == 1) {
            EXPECT_GE(took, 600u) << "gave up before its limit";
        }
        DeleteFileW(copy.c_str());
        removeTree(c.folder);
    }
    removeTree(std::wstring(RESOLVED) + own);
}

// ---- seal -------------------------------------------------------------------------------------------------

struct SealCase {
    const char *name;
    std::function<void(const std::wstring &staged)> change; // done to the staged version before sealing
    std::vector<std::wstring> extras;
    DWORD exitCode;
};

TEST_F(Engine, SealAcceptsOnlyAStageThatMatchesItsManifestAndHashesTheFilesItAdds) {
    const std::string uninstaller = "the uninstaller the setup program wrote";
    const SealCase table[] = {
        {"a good stage", [](const std::wstring &) {}, {L"uninstall.exe"}, 0},
        {"a file one byte longer", [](const std::wstring &s) { writeBytes(s + L"\\app\\main.js", "main B!"); },
         {L"uninstall.exe"}, 1},
        {"a file with one byte flipped", [](const std::wstring &s) { writeBytes(s + L"\\app\\main.js", "main C"); },
         {L"uninstall.exe"}, 1},
        {"a listed file missing", [](const std::wstring &s) { DeleteFileW((s + L"\\readme.txt").c_str()); },
         {L"uninstall.exe"}, 1},
        {"an extra file missing", [](const std::wstring &s) { DeleteFileW((s + L"\\uninstall.exe").c_str()); },
         {L"uninstall.exe"}, 1},
        {"an extra file already listed", [](const std::wstring &) {}, {L"app\\main.js"}, 1},
        {"an extra file outside the stage", [](const std::wstring &) {}, {L"..\\..\\notes.txt"}, 1},
    };
    for (const SealCase &c : table) {
        SCOPED_TRACE(c.name);
        install(A, USER, &B);
        std::wstring staged = root + L"\\.setup\\new";
        ASSERT_TRUE(writeBytes(staged + L"\\uninstall.exe", uninstaller));
        c.change(staged);
        std::vector<std::wstring> args = {L"seal", root};
        args.insert(args.end(), c.extras.begin(), c.extras.end());
        EXPECT_EQ(c.exitCode, product(args));
        std::string expected = manifestText(B) + (c.exitCode == 0 ? manifestLine(L"uninstall.exe", uninstaller) : "");
        EXPECT_EQ(expected, readBytes(staged + L"\\" + MANIFEST));
        EXPECT_EQ("", treeDiff(whole(A, USER), outsideWork(readTree(root)))) << "seal touched the installation";
    }
}

// The sealed manifest cannot be written (disk full): seal fails and the staged manifest stays as it was.
TEST_F(Engine, SealWhoseManifestCannotBeWrittenFailsAndKeepsTheStagedManifest) {
    install(A, USER, &B);
    std::wstring staged = root + L"\\.setup\\new";
    writeBytes(staged + L"\\uninstall.exe", "uninstaller");
    DWORD code = 0;
    long n = opNumber(cleanRun({L"seal", root, L"uninstall.exe"}, &code), "write", staged + L"\\ZEVIK.manifest.new");
    ASSERT_EQ(0u, code);
    ASSERT_GT(n, 0);
    install(A, USER, &B);
    writeBytes(staged + L"\\uninstall.exe", "uninstaller");
    EXPECT_EQ(1u, faulty({L"seal", root, L"uninstall.exe"}, L"fail " + std::to_wstring(n) + L" 112"));
    EXPECT_EQ(manifestText(B), readBytes(staged + L"\\" + MANIFEST));
}

// ---- files that scanners hold --------------------------------------------------------------------------

// What a patch stages before reuse: the new manifest and the files that changed, not those it keeps.
void stageAsPatch(const std::wstring &root) {
    Tree staged = {{MANIFEST, manifestText(B)}};
    for (const auto &file : B.files)
        if (file.first != L"ZEVIK.ico" && file.first != L"app\\lib.js") staged[file.first] = file.second;
    writeTree(root + L"\\.setup", {});
    writeTree(root + L"\\.setup\\new", staged);
}

// One file operation of a step that a scanner holds: the step, the op as the log names it, and the
// failure it meets.
struct HeldFile {
    const char *name;
    std::vector<std::wstring> args; // the step, the install folder added after its first word
    const char *kind;
    const wchar_t *path; // the op's first path, inside the install folder
    DWORD error;
    bool failsWhole; // held for good, the step fails with the previous state whole (exit 1)
};

// Held for 5 s, the op is tried until the file is free and the step succeeds; held for good, it is
// tried for about half a minute, then the step fails with the previous version whole.
TEST_F(Engine, AFileHeldByAScannerIsTriedAgainUntilItIsFreeOrHalfAMinuteHasPassed) {
    const HeldFile table[] = {
        {"the new host moved into place", {L"swap"}, "move", L".setup\\new\\ZEVIK.exe", ERROR_SHARING_VIOLATION, true},
        {"the previous host set aside", {L"swap"}, "move", L"ZEVIK.exe", ERROR_ACCESS_DENIED, true},
        {"the journal written", {L"swap"}, "write", L".setup\\journal.new", ERROR_SHARING_VIOLATION, true},
        {"the journal deleted: the commit", {L"swap"}, "delete", L".setup\\journal", ERROR_LOCK_VIOLATION, false},
        {"a staged file opened for its hash", {L"seal"}, "open", L".setup\\new\\ZEVIK.exe", ERROR_SHARING_VIOLATION, true},
        {"a staged file flushed", {L"seal"}, "flush", L".setup\\new\\app\\main.js", ERROR_SHARING_VIOLATION, true},
        {"an installed file linked into a patch's stage", {L"reuse", L"--all"}, "link", L"ZEVIK.ico",
         ERROR_SHARING_VIOLATION, true},
    };
    const Tree stagedB = withParents(joined(B.files, {{MANIFEST, manifestText(B)}}));
    for (const HeldFile &f : table) {
        SCOPED_TRACE(f.name);
        bool swap = f.args[0] == L"swap", reuse = f.args[0] == L"reuse";
        std::vector<std::wstring> args = f.args;
        args.insert(args.begin() + 1, root);
        auto prepare = [&] {
            install(A, USER, reuse ? nullptr : &B);
            if (reuse) stageAsPatch(root);
        };
        prepare();
        DWORD code = 0;
        long n = opNumber(cleanRun(args, &code), f.kind, root + L"\\" + f.path);
        ASSERT_EQ(0u, code);
        ASSERT_GT(n, 0) << "no " << f.kind << " of " << utf8(f.path) << " in a clean run";

        prepare();
        ULONGLONG paused = 0;
        std::wstring rule = std::to_wstring(n) + L" " + std::to_wstring(f.error);
        EXPECT_EQ(0u, pausedRun(args, L"holdfor " + rule + L" 5000", &paused)) << "held for 5 s";
        EXPECT_GT(opNumbers(readLines(logFile()), f.kind, root + L"\\" + f.path).size(), 1u);
        EXPECT_GE(paused, 4000u) << "the file was free sooner than its hold";
        if (swap) {
            EXPECT_EQ("", treeDiff(whole(B, USER), readTree(root)));
        } else {
            EXPECT_EQ("", treeDiff(whole(A, USER), outsideWork(readTree(root))));
            EXPECT_EQ("", treeDiff(stagedB, readTree(root + L"\\.setup\\new")));
        }
        if (!f.failsWhole) continue;

        prepare();
        EXPECT_EQ(1u, pausedRun(args, L"hold " + rule, &paused)) << "held for good";
        EXPECT_GE(paused, 25000u) << "gave up long before half a minute";
        EXPECT_LE(paused, 40000u) << "waited past the step's bound";
        EXPECT_EQ("", treeDiff(whole(A, USER), outsideWork(readTree(root)))) << "held for good";
        EXPECT_EQ(0u, product({L"recover", root}));
        EXPECT_EQ("", treeDiff(whole(A, USER), readTree(root))) << "held for good, then recovered";
    }
}

// A failure that waiting does not mend fails its op at the first try, without a pause.
TEST_F(Engine, AFailureThatNoWaitMendsIsNotTriedAgain) {
    const struct {
        const char *name;
        const char *kind;
        const wchar_t *path;
        DWORD error;
    } table[] = {
        {"disk full", "move", L".setup\\new\\app\\main.js", ERROR_DISK_FULL},
        {"disk full, as a handle says it", "write", L".setup\\journal.new", ERROR_HANDLE_DISK_FULL},
        {"the target taken", "move", L"ZEVIK.exe", ERROR_ALREADY_EXISTS},
        {"the file gone", "move", L".setup\\new\\ZEVIK.exe", ERROR_FILE_NOT_FOUND},
        {"the folder gone", "makefolder", L".setup\\aside", ERROR_PATH_NOT_FOUND},
    };
    for (const auto &c : table) {
        SCOPED_TRACE(c.name);
        install(A, USER, &B);
        DWORD code = 0;
        long n = opNumber(cleanRun({L"swap", root}, &code), c.kind, root + L"\\" + c.path);
        ASSERT_GT(n, 0) << "no " << c.kind << " of " << utf8(c.path) << " in a clean swap";
        install(A, USER, &B);
        ULONGLONG paused = 0;
        EXPECT_EQ(1u, pausedRun({L"swap", root}, L"hold " + std::to_wstring(n) + L" " + std::to_wstring(c.error), &paused));
        EXPECT_EQ(1u, opNumbers(readLines(logFile()), c.kind, root + L"\\" + c.path).size()) << "tried again";
        EXPECT_EQ(0u, paused);
        EXPECT_EQ("", treeDiff(whole(A, USER), outsideWork(readTree(root))));
    }
}

// A put-back that meets several files held for good waits for them together no longer than a step may,
// still tries every one, and leaves its journal; the next run, the files free, puts the rest back.
TEST_F(Engine, APutBackMeetingSeveralHeldFilesEndsWithinTheStepsBound) {
    const char *held[] = {"app\\main.js", "readme.txt", "plugins\\extra\\x.dat"};
    std::wstring rules;
    for (const char *file : held)
        rules += L"holdname " + std::wstring(file, file + strlen(file)) + L" " + std::to_wstring(ERROR_SHARING_VIOLATION) + L";";
    install(A, USER, &B);
    ASSERT_EQ(0u, product({L"try", root}));
    ULONGLONG paused = 0;
    EXPECT_EQ(3u, pausedRun({L"recover", root}, rules, &paused));
    EXPECT_GE(paused, 25000u) << "the first held file was not waited for";
    EXPECT_LE(paused, 40000u) << "each held file was waited for in turn";
    std::vector<std::string> log = readLines(logFile());
    for (const char *file : held) {
        std::wstring path = root + L"\\" + std::wstring(file, file + strlen(file));
        EXPECT_FALSE(opNumbers(log, "move", path).empty()) << file << " was not tried";
    }
    EXPECT_TRUE(readTree(root).count(L".setup\\journal"));
    EXPECT_EQ(0u, product({L"recover", root}));
    EXPECT_EQ("", treeDiff(whole(A, USER), readTree(root)));
    RegDeleteKeyValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", L"ZEVIK-update");
}

// A scanner that goes through the new files one after another, each held for a while: the waits add up
// past what a step may lose to files held for good, and the step still succeeds, since each file came free.
TEST_F(Engine, AStepWhoseFilesAScannerLetsGoOfOneAfterAnotherIsNotCutShort) {
    const char *held[] = {"ZEVIK.exe", "app\\main.js", "readme.txt"};
    std::wstring rules;
    for (const char *file : held)
        rules += L"holdname .setup\\new\\" + std::wstring(file, file + strlen(file)) + L" " +
                 std::to_wstring(ERROR_SHARING_VIOLATION) + L" 20000;";
    install(A, USER, &B);
    ULONGLONG paused = 0;
    EXPECT_EQ(0u, pausedRun({L"seal", root}, rules, &paused));
    EXPECT_GE(paused, 55000u) << "a file was free before its hold ended";
    EXPECT_EQ(manifestText(B), readBytes(root + L"\\.setup\\new\\" + MANIFEST));
}

// ---- compare and inspect -------------------------------------------------------------------------------

// The identity of a file: its volume and index, shared by every name of it.
std::string identityOf(const std::wstring &path) {
    HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) return "<none>";
    BY_HANDLE_FILE_INFORMATION information;
    std::string identity = "<unreadable>";
    if (GetFileInformationByHandle(file, &information))
        identity = std::to_string(information.dwVolumeSerialNumber) + ":" + std::to_string(information.nFileIndexHigh) +
                   ":" + std::to_string(information.nFileIndexLow);
    CloseHandle(file);
    return identity;
}

// Reuse stages the installed files whose content the new manifest lists (the same file, not a copy),
// and only those; with --all (a patch, whose own files are written first) a file it cannot find so
// fails it. The swap that follows keeps the reused files' identity: they are never written again.
TEST_F(Engine, ReuseStagesOnlyTheInstalledFilesWhoseContentTheNewVersionListsAndTheSwapKeepsThem) {
    Tree staged = {{MANIFEST, manifestText(B)}};
    install(A, USER, nullptr);
    writeTree(root + L"\\.setup", {});
    writeTree(root + L"\\.setup\\new", staged);
    std::string icon = identityOf(root + L"\\ZEVIK.ico"), lib = identityOf(root + L"\\app\\lib.js");
    ASSERT_EQ(0u, product({L"reuse", root}));
    Tree found = readTree(root + L"\\.setup\\new");
    EXPECT_EQ("", treeDiff(withParents(joined(staged, {{L"ZEVIK.ico", "icon"}, {L"app\\lib.js", "lib, the same in both"}})),
                           found));
    EXPECT_EQ(icon, identityOf(root + L"\\.setup\\new\\ZEVIK.ico")) << "a copy, not the installed file";
    EXPECT_EQ(lib, identityOf(root + L"\\.setup\\new\\app\\lib.js"));

    // A patch carries what changed; reuse --all must find the rest, and then the swap installs B whole.
    EXPECT_EQ(1u, product({L"reuse", root, L"--all"})) << "files that neither the patch nor the installation has";
    for (const auto &file : B.files)
        if (!found.count(file.first)) writeTree(root + L"\\.setup\\new", {{file.first, file.second}});
    ASSERT_EQ(0u, product({L"reuse", root, L"--all"}));
    ASSERT_EQ(0u, product({L"seal", root}));
    ASSERT_EQ(0u, product({L"swap", root}));
    EXPECT_EQ("", treeDiff(whole(B, USER), readTree(root)));
    EXPECT_EQ(icon, identityOf(root + L"\\ZEVIK.ico")) << "the unchanged icon was written again";

    // An installed file whose content differs from the manifest (the same size) is not reused.
    struct Case {
        const char *name;
        std::function<void()> damage;
    } cases[] = {
        {"changed in place", [&] { writeTree(root, {{L"app\\lib.js", "lib, the same in bath"}}); }},
        {"missing", [&] { DeleteFileW((root + L"\\app\\lib.js").c_str()); }},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        install(A, USER, nullptr);
        writeTree(root + L"\\.setup", {});
        writeTree(root + L"\\.setup\\new", {{MANIFEST, manifestText(B)}});
        for (const auto &file : B.files)
            if (file.first != L"app\\lib.js" && file.first != L"ZEVIK.ico")
                writeTree(root + L"\\.setup\\new", {{file.first, file.second}});
        test.damage();
        EXPECT_EQ(1u, product({L"reuse", root, L"--all"}));
        EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW((root + L"\\.setup\\new\\app\\lib.js").c_str()));
    }
}

// ---- the order of a swap --------------------------------------------------------------------------------

// Where the op of KIND whose first path is PATH stands in a log of several runs; -1 when it is not there.
int lineOf(const std::vector<std::string> &log, const std::string &kind, const std::wstring &path) {
    std::string wanted = " " + kind + " " + utf8(L"\\\\?\\" + path);
    for (size_t i = 0; i < log.size(); i++) {
        std::string op = opOf(log[i]);
        if (op.compare(0, wanted.size(), wanted) == 0 && (op.size() == wanted.size() || op[wanted.size()] == ' '))
            return (int)i;
    }
    return -1;
}

// Seal and swap as a setup program runs them: every staged file is on the disk before the journal that
// makes the swap one, and the new version's host and manifest move in only once all the rest has.
TEST_F(Engine, EveryStagedFileIsFlushedBeforeTheJournalAndTheNewHostMovesInLastButTheManifest) {
    install(A, USER, &B);
    DeleteFileW(logFile().c_str());
    ASSERT_EQ(0u, faulty({L"seal", root}, L"", logFile()));
    ASSERT_EQ(0u, faulty({L"swap", root}, L"", logFile()));
    ASSERT_EQ("", treeDiff(whole(B, USER), readTree(root)));
    std::vector<std::string> log = readLines(logFile());
    int journal = lineOf(log, "move", root + L"\\.setup\\journal.new");
    ASSERT_GE(journal, 0) << "no journal was put in place";
    std::vector<std::wstring> movedIn; // the staged files in the order they took their places
    for (size_t i = journal + 1; i < log.size(); i++) {
        std::string from = utf8(L"\\\\?\\" + root + L"\\.setup\\new\\");
        std::string op = opOf(log[i]);
        if (op.compare(0, 6 + from.size(), " move " + from) != 0) continue;
        std::string rest = op.substr(6 + from.size());
        movedIn.push_back(std::wstring(rest.begin(), rest.begin() + rest.find(' ')));
    }
    for (const auto &file : B.files) {
        int flushed = lineOf(log, "flush", root + L"\\.setup\\new\\" + file.first);
        EXPECT_GE(flushed, 0) << "never flushed: " << utf8(file.first);
        EXPECT_LT(flushed, journal) << "flushed after the journal: " << utf8(file.first);
    }
    std::string order;
    for (const auto &file : movedIn) order += " " + utf8(file);
    ASSERT_EQ(B.files.size() + 1, movedIn.size()) << "moved in:" << order;
    EXPECT_EQ(L"ZEVIK.exe", movedIn[movedIn.size() - 2]);
    EXPECT_EQ(MANIFEST, movedIn.back());
}

// ---- a swap on trial -------------------------------------------------------------------------------


// The ids of the processes that run the engine's copy in ZEVIK-local: each shows, or is about to show,
// one box to the user (the engine starts a box's process before it goes on).
std::vector<DWORD> copiesRunning() {
    std::vector<DWORD> ids;
    std::wstring copy = localRecordFile(L"setupengine.exe");
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return ids;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
        if (!process) continue;
        wchar_t image[MAX_PATH] = L"";
        DWORD units = MAX_PATH;
        if (QueryFullProcessImageNameW(process, 0, image, &units) && _wcsicmp(image, copy.c_str()) == 0)
            ids.push_back(entry.th32ProcessID);
        CloseHandle(process);
    }
    CloseHandle(snapshot);
    return ids;
}

// Every box that the processes IDS show the user, each answered once it is up: their texts. A process
// that ends without a box shows none.
std::vector<std::string> noticesOf(const std::vector<DWORD> &processes) {
    std::vector<std::string> texts;
    for (DWORD id : processes) {
        HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, id);
        if (!process) continue;
        struct Search {
            DWORD pid;
            HWND box;
            wchar_t text[1024];
        } search = {id, NULL, L""};
        auto find = [](HWND window, LPARAM param) -> BOOL {
            Search *found = (Search *)param;
            DWORD pid = 0;
            wchar_t name[16] = L"";
            GetWindowThreadProcessId(window, &pid);
            if (pid != found->pid || !IsWindowVisible(window) || !GetClassNameW(window, name, 16) ||
                wcscmp(name, L"#32770") != 0 || !GetDlgItemTextW(window, 0xFFFF, found->text, 1024))
                return TRUE;
            found->box = window;
            return FALSE;
        };
        for (ULONGLONG until = GetTickCount64() + CHILD_WAIT_MS; GetTickCount64() < until; Sleep(50)) {
            EnumWindows(find, (LPARAM)&search);
            if (search.box || WaitForSingleObject(process, 0) == WAIT_OBJECT_0) break;
        }
        if (search.box) {
            texts.push_back(utf8(search.text));
            PostMessageW(search.box, WM_COMMAND, IDOK, 0);
        }
        WaitForSingleObject(process, CHILD_WAIT_MS);
        CloseHandle(process);
    }
    return texts;
}

// Every box that the engine's copies show the user now.
std::vector<std::string> takeNotices() { return noticesOf(copiesRunning()); }

// The swap on trial, its commit and its put-back, each ended at every op (the registry's and the records'
// writes among them) and then finished by the real engine as the next setup run or the next log-on
// finishes it: the folder is A with the entry and the Run value as they stood before the trial and the
// outcome saying it was put back, or (only once the commit is done) B with the entry saying B and the
// outcome saying installed; never the trial's start-up step left behind, and no box.
TEST_F(Engine, TrialItsCommitAndItsPutBackEndedAtEveryOpLeaveAWholeVersionWithItsEntries) {
    const std::wstring runValue = L"\"" + root + L"\\ZEVIK.exe\"";
    // TRIED: the swap left on trial first; ENTRY_WRITTEN: the setup program wrote its entry after it;
    // ENTRY_BEFORE: A had its entry (an installation whose entry was lost has none).
    auto prepare = [&](bool tried, bool entryWritten, bool entryBefore) {
        install(A, USER, &B);
        DeleteFileW(localRecordFile(L"update-outcome.txt").c_str());
        RegDeleteTreeW(HKEY_CURRENT_USER, UNINSTALL_KEY);
        if (entryBefore) writeEntry(L"1.9.0");
        setText(RUN_KEY, L"ZEVIK", runValue);
        if (!tried) return true;
        if (product({L"try", root}) != 0) return false;
        // What the setup program writes after the swap, and a Run value changed meanwhile.
        if (entryWritten) writeEntry(L"1.10.0");
        setText(RUN_KEY, L"ZEVIK", L"changed");
        DeleteFileW(localRecordFile(L"update-outcome.txt").c_str());
        return regText(RUN_KEY, L"ZEVIK-update") != L"-";
    };
    // 0 for A with its entries and its outcome, 1 for B, -1 for anything else (with what differs).
    // BEGUN: the swap had begun, so the finishing run puts it back and says so.
    auto stateNow = [&](bool begun, bool entryBefore, std::string *diffs) {
        Tree actual = outsideWork(readTree(root));
        std::wstring resume = regText(RUN_KEY, L"ZEVIK-update");
        std::string version = entrySaid(), said = outcomeSaid();
        if (resume != L"-") *diffs += "\n  the start-up step stayed: " + utf8(resume);
        std::string diffA = treeDiff(whole(A, USER), actual), diffB = treeDiff(whole(B, USER), actual);
        if (diffA.empty() && version == (entryBefore ? "1.9.0" : "-") && regText(RUN_KEY, L"ZEVIK") == runValue &&
            resume == L"-" && said == (begun ? "1.10.0 rolled-back interrupted" : "none"))
            return 0;
        if (diffB.empty() && version == "1.10.0" && resume == L"-" && said == "1.10.0 installed -") return 1;
        *diffs += "\n  against A:" + diffA + "\n  against B:" + diffB + "\n  entry " + version + ", outcome " + said;
        return -1;
    };
    const struct {
        const char *name;
        const wchar_t *command;
        bool tried;        // run on a swap left on trial
        bool entryWritten; // and the setup program wrote its entry after it
        bool commits;      // B may come of it
        const wchar_t *finish; // what finishes the run: the next setup run, or the log-on
        bool entryBefore;  // A had its Apps & features entry
    } phases[] = {
        {"the swap on trial", L"try", false, false, false, L"recover", true},
        {"the swap on trial, finished at the log-on", L"try", false, false, false, L"resume", true},
        {"its commit", L"commit", true, true, true, L"recover", true},
        {"its commit, the setup program cut short before its entry", L"commit", true, false, true, L"recover", true},
        {"its commit, no entry before and the setup program cut short before its entry", L"commit", true, false, true,
         L"recover", false},
        {"its put-back", L"recover", true, true, false, L"recover", true},
        {"its put-back, no entry before the trial", L"recover", true, true, false, L"recover", false},
    };
    long index = 0; // a part takes whole phases, whose states must follow each other op after op
    for (const auto &phase : phases) {
        if (!inThisPart(index++)) continue;
        SCOPED_TRACE(phase.name);
        ASSERT_TRUE(prepare(phase.tried, phase.entryWritten, phase.entryBefore));
        DWORD code = 0;
        std::vector<std::string> log = cleanRun({phase.command, root}, &code);
        long ops = (long)log.size();
        ASSERT_EQ(0u, code);
        ASSERT_GT(ops, 3);
        EXPECT_EQ(0u, takeNotices().size());
        // Before its journal is in place, a swap has begun nothing that a later run would put back.
        long journalOp = phase.tried ? 0 : opNumber(log, "move", root + L"\\.setup\\journal.new");
        ASSERT_TRUE(phase.tried || journalOp > 0);
        bool registryCut = false, outcomeCut = false;
        for (const auto &line : log) {
            registryCut = registryCut || line.find(" registry ") != std::string::npos;
            outcomeCut = outcomeCut || line.find("update-outcome.txt") != std::string::npos;
        }
        EXPECT_TRUE(registryCut) << "no write of the registry was ended";
        EXPECT_TRUE(outcomeCut || !phase.commits) << "no write of the outcome was ended";
        int latest = 0;
        for (long n = 1; n <= ops; n++) {
            ASSERT_TRUE(prepare(phase.tried, phase.entryWritten, phase.entryBefore));
            ASSERT_EQ(KILLED, faulty({phase.command, root}, L"kill " + std::to_wstring(n))) << "op " << n;
            // Whatever cuts the run short, the step that finishes it at the next log-on stands as long as a
            // journal does.
            if (GetFileAttributesW((root + L"\\.setup\\journal").c_str()) != INVALID_FILE_ATTRIBUTES) {
                EXPECT_NE(L"-", regText(RUN_KEY, L"ZEVIK-update")) << "a journal without the start-up step, op " << n;
            }
            DWORD finished = product({phase.finish, root});
            EXPECT_TRUE(finished == 0 || (wcscmp(phase.finish, L"resume") == 0 && finished == 1))
                << "finished with " << finished << " after op " << n;
            std::string diffs;
            int state = stateNow(n > journalOp, phase.entryBefore, &diffs);
            EXPECT_TRUE(state == 0 || (phase.commits && state == 1)) << "ended at op " << n << " of " << ops << diffs;
            EXPECT_GE(state, latest) << "ended at op " << n << ": back to A after B";
            latest = state > latest ? state : latest;
            EXPECT_EQ(0u, takeNotices().size()) << "ended at op " << n;
        }
        if (phase.commits) {
            EXPECT_EQ(1, latest) << "no kill point came after the commit";
        }
    }
    // A commit with no trial pending commits nothing: neither with no journal, nor with the journal of a
    // plain swap cut short halfway, which has no mark.
    install(A, USER, &B);
    EXPECT_EQ(1u, product({L"commit", root}));
    EXPECT_EQ("", treeDiff(whole(A, USER), outsideWork(readTree(root))));
    DWORD code = 0;
    long journalOp = opNumber(cleanRun({L"swap", root}, &code), "move", root + L"\\.setup\\journal.new");
    ASSERT_GT(journalOp, 0);
    install(A, USER, &B);
    ASSERT_EQ(KILLED, faulty({L"swap", root}, L"kill " + std::to_wstring(journalOp + 3)));
    EXPECT_EQ(1u, product({L"commit", root})) << "a swap cut short was committed";
    EXPECT_EQ(0u, product({L"recover", root}));
    EXPECT_EQ("", treeDiff(whole(A, USER), readTree(root)));
    RegDeleteTreeW(HKEY_CURRENT_USER, UNINSTALL_KEY);
    RegDeleteKeyValueW(HKEY_CURRENT_USER, RUN_KEY, L"ZEVIK");
    DeleteFileW(localRecordFile(L"update-outcome.txt").c_str());
}

// A mark of a whole swap on trial that cannot be read (a disk error) or holds its header alone: the next
// log-on puts the previous version back with its entry and its Run value as they stood before the swap,
// says that the update was cut short, with the version that the swap brought, and shows no box.
TEST_F(Engine, ADamagedTrialMarkIsPutBackWithTheEntryAndTheOutcomeOfTheFilesItFinds) {
    // The Run value as the setup program writes it.
    const std::wstring runValue = L"\"" + root + L"\\ZEVIK.exe\"";
    const struct {
        const char *name;
        const char *mark;
    } table[] = {
        {"garbage", "\x01\xfe garbage where the mark was \xff\n"},
        {"its header alone", "ZEVIK trial 1\n"},
        {"cut inside its version line", "ZEVIK trial 1\nvers"},
        {"cut inside the entry's lines", "ZEVIK trial 1\nversion 1.10.0\nprevious 1.9.0\nentry-vers"},
    };
    for (const auto &c : table) {
        SCOPED_TRACE(c.name);
        install(A, USER, &B);
        DeleteFileW(localRecordFile(L"update-outcome.txt").c_str());
        RegDeleteTreeW(HKEY_CURRENT_USER, UNINSTALL_KEY);
        setText(UNINSTALL_KEY, L"InstallLocation", root);
        setText(UNINSTALL_KEY, L"DisplayVersion", L"1.9.0");
        setText(RUN_KEY, L"ZEVIK", runValue);
        ASSERT_EQ(0u, product({L"try", root}));
        // What the setup program writes after the swap: the entry, and the Run value as the user chose.
        setText(UNINSTALL_KEY, L"DisplayVersion", L"1.10.0");
        RegDeleteKeyValueW(HKEY_CURRENT_USER, RUN_KEY, L"ZEVIK");
        ASSERT_TRUE(writeBytes(root + L"\\.setup\\trial", c.mark));
        EXPECT_EQ(1u, product({L"resume", root}));
        EXPECT_EQ("", treeDiff(whole(A, USER), readTree(root)));
        EXPECT_EQ(L"1.9.0", regText(UNINSTALL_KEY, L"DisplayVersion"));
        EXPECT_EQ(runValue, regText(RUN_KEY, L"ZEVIK"));
        EXPECT_EQ("1.10.0 rolled-back interrupted", outcomeSaid());
        EXPECT_EQ(L"-", regText(RUN_KEY, L"ZEVIK-update"));
        EXPECT_EQ(0u, takeNotices().size());
    }
    RegDeleteTreeW(HKEY_CURRENT_USER, UNINSTALL_KEY);
    RegDeleteKeyValueW(HKEY_CURRENT_USER, RUN_KEY, L"ZEVIK");
    DeleteFileW(localRecordFile(L"update-outcome.txt").c_str());
}

// The user's box of a record that two runs settle at once (one ended after it had started the box, the
// next finishing its work) is shown once: only the process that deletes the record shows it. A file that
// is no record of the engine's is neither deleted nor a reason for a box.
TEST_F(Engine, TheBoxOfARecordIsShownOnlyByTheProcessThatTakesIt) {
    install(A, USER, nullptr);
    writeTree(root + L"\\.setup", {{L"record", "ZEVIK record 1\nversion 1.10.0\nresult rolled-back\nreason host-ended\n"}});
    const std::wstring record = L"\\\\?\\" + root + L"\\.setup\\record";
    std::vector<DWORD> ids;
    for (int i = 0; i < 2; i++) {
        HANDLE child = startChild(besideMe(L"setupengine.exe"), L"tell \"bir kez\" " + quoted(record));
        ASSERT_NE(nullptr, child);
        children.push_back(child);
        ids.push_back(GetProcessId(child));
    }
    std::vector<std::string> told = noticesOf(ids);
    EXPECT_EQ(1u, told.size());
    EXPECT_FALSE(readTree(root).count(L".setup\\record"));

    HANDLE other = startChild(besideMe(L"setupengine.exe"), L"tell \"hiç\" " + quoted(root + L"\\notes.txt"));
    ASSERT_NE(nullptr, other);
    children.push_back(other);
    EXPECT_EQ(0u, noticesOf({GetProcessId(other)}).size());
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(other, &code));
    EXPECT_EQ(1u, code);
    EXPECT_EQ("", treeDiff(whole(A, USER), outsideWork(readTree(root))));

    // A power cut while the box is up, before the user has answered it: a setup run meanwhile shows it
    // no second time, the next log-on shows it once, without writing the outcome again, and then nothing
    // of it is left.
    removeTree(root + L"\\.setup");
    ASSERT_TRUE(CopyFileW(besideMe(L"setupengine.exe").c_str(), localRecordFile(L"setupengine.exe").c_str(), FALSE));
    writeTree(root + L"\\.setup",
              {{L"record", "ZEVIK record 1\nversion 1.10.0\nresult rolled-back\nreason host-ended\nmessage kesilen kutu.\n"}});
    HANDLE cut = startChild(besideMe(L"setupengine.exe"), L"tell \"kesilen kutu.\" " + quoted(record));
    ASSERT_NE(nullptr, cut);
    children.push_back(cut);
    auto boxUp = [](DWORD pid) {
        struct Search {
            DWORD pid;
            bool found;
        } search = {pid, false};
        auto find = [](HWND window, LPARAM param) -> BOOL {
            Search *s = (Search *)param;
            DWORD owner = 0;
            wchar_t name[16] = L"";
            GetWindowThreadProcessId(window, &owner);
            if (owner == s->pid && IsWindowVisible(window) && GetClassNameW(window, name, 16) && wcscmp(name, L"#32770") == 0)
                s->found = true;
            return !s->found;
        };
        for (ULONGLONG until = GetTickCount64() + CHILD_WAIT_MS; !search.found && GetTickCount64() < until; Sleep(50))
            EnumWindows(find, (LPARAM)&search);
        return search.found;
    };
    ASSERT_TRUE(boxUp(GetProcessId(cut)));
    TerminateProcess(cut, 1);
    WaitForSingleObject(cut, CHILD_WAIT_MS);
    DeleteFileW(localRecordFile(L"update-outcome.txt").c_str());
    EXPECT_EQ(0u, product({L"recover", root}));
    EXPECT_EQ(0u, takeNotices().size()) << "a setup run showed the box of another one";
    product({L"resume", root});
    std::vector<std::string> again = takeNotices();
    ASSERT_EQ(1u, again.size()) << "the box that the power cut took down was not shown again";
    EXPECT_NE(again[0].find("kesilen kutu."), std::string::npos) << again[0];
    EXPECT_EQ("none", outcomeSaid());
    EXPECT_EQ("", treeDiff(whole(A, USER), readTree(root)));
    product({L"resume", root});
    EXPECT_EQ(0u, takeNotices().size()) << "an answered box was shown again";
}

// ---- a failed trial ----------------------------------------------------------------------------------

// The box that a trial shows the user from a process of its own: its text, once it is answered; "" when
// none came within MS.
std::wstring answerNotice(DWORD ms) {
    struct Search {
        HWND box;
        wchar_t text[1024];
    } search = {};
    auto find = [](HWND window, LPARAM param) -> BOOL {
        Search *found = (Search *)param;
        DWORD pid = 0;
        wchar_t name[16] = L"", caption[16] = L"";
        GetWindowThreadProcessId(window, &pid);
        if (pid == GetCurrentProcessId() || !IsWindowVisible(window) || !GetClassNameW(window, name, 16) ||
            wcscmp(name, L"#32770") != 0 || !GetWindowTextW(window, caption, 16) || wcscmp(caption, L"ZEVIK") != 0)
            return TRUE;
        if (!GetDlgItemTextW(window, 0xFFFF, found->text, 1024)) return TRUE;
        found->box = window;
        return FALSE;
    };
    for (ULONGLONG until = GetTickCount64() + ms; !search.box && GetTickCount64() < until; Sleep(50))
        EnumWindows(find, (LPARAM)&search);
    if (!search.box) return L"";
    // Answered, and its process ended: what it does once the user has read it is done too.
    DWORD pid = 0;
    GetWindowThreadProcessId(search.box, &pid);
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    PostMessageW(search.box, WM_COMMAND, IDOK, 0);
    for (ULONGLONG until = GetTickCount64() + CHILD_WAIT_MS; IsWindow(search.box) && GetTickCount64() < until;) Sleep(50);
    if (process) {
        WaitForSingleObject(process, CHILD_WAIT_MS);
        CloseHandle(process);
    }
    return search.text;
}

std::wstring localFile(const wchar_t *name) {
    wchar_t local[MAX_PATH] = L"";
    DWORD units = GetEnvironmentVariableW(L"LOCALAPPDATA", local, MAX_PATH);
    if (units == 0 || units >= MAX_PATH) return name;
    CreateDirectoryW((std::wstring(local) + L"\\ZEVIK-local").c_str(), NULL);
    return std::wstring(local) + L"\\ZEVIK-local\\" + name;
}

const char TRIED_AGAIN[] = "bir sonraki güncellemede bir kez daha denenecek";
const char NOT_AGAIN[] = "bu sürüm bir daha denenmeyecek";

class FailedTrial : public Engine {
protected:
    Version failing; // B with a host that ends at once with exit code 2, as a host whose start fails: the
                     // engine itself, which ends so when it is given no command

    void SetUp() override {
        Engine::SetUp();
        failing = B;
        failing.files[L"ZEVIK.exe"] = readBytes(besideMe(L"setupengine.exe"));
        ASSERT_GT(failing.files[L"ZEVIK.exe"].size(), 1000u);
        DeleteFileW(localFile(L"held-versions.txt").c_str());
        DeleteFileW(localFile(L"update-outcome.txt").c_str());
    }

    void TearDown() override {
        DeleteFileW(localFile(L"held-versions.txt").c_str());
        DeleteFileW(localFile(L"update-outcome.txt").c_str());
        RegDeleteTreeW(HKEY_CURRENT_USER, UNINSTALL_KEY);
        RegDeleteKeyValueW(HKEY_CURRENT_USER, RUN_KEY, L"ZEVIK");
        RegDeleteKeyValueW(HKEY_CURRENT_USER, RUN_KEY, L"ZEVIK-update");
        Engine::TearDown();
    }

    // A over the user's files with the failing version swapped in on trial, as the setup program leaves it.
    bool onTrial() {
        install(A, USER, &failing);
        RegDeleteTreeW(HKEY_CURRENT_USER, UNINSTALL_KEY);
        setText(UNINSTALL_KEY, L"InstallLocation", root);
        setText(UNINSTALL_KEY, L"DisplayVersion", L"1.9.0");
        return product({L"try", root}) == 0;
    }

    // The outcome record without its time: "RESULT REASON HELD".
    std::string outcome() {
        std::string text = readBytes(localFile(L"update-outcome.txt"));
        auto field = [&](const std::string &name) {
            size_t at = text.find("\n" + name + " ");
            if (at == std::string::npos) return std::string("?");
            at += name.size() + 2;
            return text.substr(at, text.find('\n', at) - at);
        };
        return field("result") + " " + field("reason") + " " + field("held");
    }
};

// The failed trials of the version on this PC, as the held list counted them before and after, and
// what the user is told: held from its second failure only, every other line of the list kept.
TEST_F(FailedTrial, IsCountedInTheHeldListWhichHoldsTheVersionFromItsSecondFailure) {
    const struct {
        const char *name;
        const char *before; // the held list; null for none
        const char *after;
        const char *outcome;
        const char *told;
    } table[] = {
        {"no list", nullptr, "ZEVIK held versions 1\n1.10.0 1\n", "rolled-back host-ended no", TRIED_AGAIN},
        {"failed once before", "ZEVIK held versions 1\n1.10.0 1\n", "ZEVIK held versions 1\n1.10.0 2\n",
         "rolled-back host-ended yes", NOT_AGAIN},
        {"versions listed by older setup programs", "ZEVIK held versions 1\n2.1.0\n0.9.0 1\n",
         "ZEVIK held versions 1\n2.1.0\n0.9.0 1\n1.10.0 1\n", "rolled-back host-ended no", TRIED_AGAIN},
        {"versions named like it", "ZEVIK held versions 1\n1.10.0-1 2\n1.10 2\n11.10.0 2\n1.10.0.1\n",
         "ZEVIK held versions 1\n1.10.0-1 2\n1.10 2\n11.10.0 2\n1.10.0.1\n1.10.0 1\n", "rolled-back host-ended no",
         TRIED_AGAIN},
        // Held by an older setup program: not started at all, and the list stays as it was.
        {"held alone", "ZEVIK held versions 1\n1.10.0\n", "ZEVIK held versions 1\n1.10.0\n", "rolled-back held yes",
         NOT_AGAIN},
        // A count damaged by hand: held, never tried a third time, and the line left as it is.
        {"a count that is not digits", "ZEVIK held versions 1\n1.10.0 1x\n", "ZEVIK held versions 1\n1.10.0 1x\n",
         "rolled-back held yes", NOT_AGAIN},
        // No list of ours: taken as empty, and written anew with this failure alone.
        {"garbage", "\x01\xfe not a held list\n1.10.0 1\n", "ZEVIK held versions 1\n1.10.0 1\n",
         "rolled-back host-ended no", TRIED_AGAIN},
    };
    for (const auto &c : table) {
        SCOPED_TRACE(c.name);
        DeleteFileW(localFile(L"held-versions.txt").c_str());
        if (c.before) {
            ASSERT_TRUE(writeBytes(localFile(L"held-versions.txt"), c.before));
        }
        ASSERT_TRUE(onTrial());
        EXPECT_EQ(1u, product({L"trial", root}));
        std::string told = utf8(answerNotice(CHILD_WAIT_MS));
        EXPECT_NE(told.find(c.told), std::string::npos) << told;
        EXPECT_EQ(c.after, readBytes(localFile(L"held-versions.txt")));
        EXPECT_EQ(c.outcome, outcome());
        EXPECT_EQ("", treeDiff(whole(A, USER), readTree(root)));
        bool held = std::string(c.outcome).back() == 's';
        EXPECT_EQ(held ? 0u : 1u, product({L"held", failing.name}));
    }
}

// The held list as an editor may have saved it, and longer than any before: read whole, the versions it
// holds held, and written back whole as UTF-8 with LF line ends once the failure is counted.
TEST_F(FailedTrial, HeldListIsReadInEveryEncodingAnEditorSavesAndWrittenBackWhole) {
    std::string padding;
    for (int i = 0; i < 2000; i++) padding += "0.0." + std::to_string(i) + " 1\n"; // about 24 KB
    auto utf16 = [](const std::string &text) {
        std::wstring wide(text.size(), L'\0');
        wide.resize(MultiByteToWideChar(CP_UTF8, 0, text.data(), (int)text.size(), &wide[0], (int)wide.size()));
        return std::string("\xFF\xFE") + std::string((const char *)wide.data(), wide.size() * sizeof(wchar_t));
    };
    auto crlf = [](const std::string &text) {
        std::string out;
        for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return out;
    };
    const std::string list = "ZEVIK held versions 1\n2.1.0\n1.10.0 1\n";
    const std::string counted = "ZEVIK held versions 1\n2.1.0\n1.10.0 2\n";
    const std::string longList = "ZEVIK held versions 1\n" + padding + "2.1.0\n1.10.0 1\n";
    const struct {
        const char *name;
        std::string before, after;
    } table[] = {
        {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF" + list, counted},
        {"CRLF line ends", crlf(list), counted},
        {"a byte-order mark and CRLF line ends", "\xEF\xBB\xBF" + crlf(list), counted},
        {"UTF-16 with CRLF line ends, as Notepad saves Unicode", utf16(crlf(list)), counted},
        {"UTF-16 without a line end at the end", utf16(list.substr(0, list.size() - 1)), counted},
        {"longer than 16 KB, the versions at its end", longList,
         "ZEVIK held versions 1\n" + padding + "2.1.0\n1.10.0 2\n"},
    };
    for (const auto &c : table) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeBytes(localFile(L"held-versions.txt"), c.before));
        EXPECT_EQ(0u, product({L"held", L"2.1.0"})) << "a version held alone";
        EXPECT_EQ(1u, product({L"held", failing.name})) << "a version that failed once";
        EXPECT_EQ(1u, product({L"held", L"0.0.1"}));
        ASSERT_TRUE(onTrial());
        EXPECT_EQ(1u, product({L"trial", root}));
        std::string told = utf8(answerNotice(CHILD_WAIT_MS));
        EXPECT_NE(told.find(NOT_AGAIN), std::string::npos) << told;
        EXPECT_EQ(c.after, readBytes(localFile(L"held-versions.txt")));
        EXPECT_EQ("rolled-back host-ended yes", outcome());
        EXPECT_EQ(0u, product({L"held", failing.name}));
        EXPECT_EQ(0u, product({L"held", L"2.1.0"}));
    }
}

// A failed trial's rollback ended at every op (the registry's and the records' writes among them), then
// resumed as at the next log-on: A whole with its entry, the failure counted exactly once, the outcome
// saying so and the user told exactly once, whether the run was ended before it had seen the failure
// (tried again), after it had counted it (finished without a second try), or after the put-back.
TEST_F(FailedTrial, EndedAtEveryOpAndResumedIsCountedExactlyOnce) {
    ASSERT_TRUE(onTrial());
    setText(UNINSTALL_KEY, L"DisplayVersion", L"1.10.0"); // as the setup program leaves it for the trial
    DWORD code = 0;
    std::vector<std::string> log = cleanRun({L"trial", root}, &code);
    ASSERT_EQ(1u, code);
    std::vector<std::string> told = takeNotices();
    ASSERT_EQ(1u, told.size());
    EXPECT_NE(told[0].find(TRIED_AGAIN), std::string::npos) << told[0];
    long ops = (long)log.size();
    long commitOp = opNumber(log, "delete", root + L"\\.setup\\journal");
    ASSERT_GT(commitOp, 3) << "the rollback deleted no journal";
    ASSERT_GT(ops, commitOp) << "nothing after the put-back was ended";
    for (long n = 1; n <= ops; n++) {
        if (!inThisPart(n - 1)) continue;
        DeleteFileW(localFile(L"held-versions.txt").c_str());
        ASSERT_TRUE(onTrial()) << "op " << n;
        setText(UNINSTALL_KEY, L"DisplayVersion", L"1.10.0");
        ASSERT_EQ(KILLED, faulty({L"trial", root}, L"kill " + std::to_wstring(n))) << "op " << n;
        told = takeNotices();
        DWORD resumed = product({L"resume", root});
        EXPECT_TRUE(resumed == 0 || resumed == 1) << "op " << n << ": " << resumed;
        for (const std::string &text : takeNotices()) told.push_back(text);
        EXPECT_EQ(1u, told.size()) << "op " << n << ": told " << told.size() << " times";
        for (const std::string &text : told) EXPECT_NE(text.find(TRIED_AGAIN), std::string::npos) << "op " << n << ": " << text;
        EXPECT_EQ("ZEVIK held versions 1\n1.10.0 1\n", readBytes(localFile(L"held-versions.txt"))) << "op " << n;
        EXPECT_EQ("rolled-back host-ended no", outcome()) << "op " << n;
        EXPECT_EQ(L"1.9.0", regText(UNINSTALL_KEY, L"DisplayVersion")) << "op " << n;
        EXPECT_EQ("", treeDiff(whole(A, USER), readTree(root))) << "op " << n;
        EXPECT_EQ(L"-", regText(RUN_KEY, L"ZEVIK-update")) << "op " << n;
    }

    // A file of the new version damaged with its size kept (a disk error behind the trial's back): the check
    // during the trial finds it, and the outcome says so however the rollback is cut short once the
    // failure is recorded, when the run that finishes it tries nothing and checks nothing again.
    auto damagedOnTrial = [&] {
        DeleteFileW(localFile(L"held-versions.txt").c_str());
        bool ready = onTrial() && writeBytes(root + L"\\app\\main.js", "MAIN B");
        setText(UNINSTALL_KEY, L"DisplayVersion", L"1.10.0");
        return ready;
    };
    auto saysDamaged = [&] { return readBytes(localFile(L"update-outcome.txt")).find("\ndamaged yes\n") != std::string::npos; };
    ASSERT_TRUE(damagedOnTrial());
    log = cleanRun({L"trial", root}, &code);
    ASSERT_EQ(1u, code);
    EXPECT_EQ(1u, takeNotices().size());
    EXPECT_TRUE(saysDamaged()) << "the check found nothing";
    long failedOp = opNumber(log, "move", root + L"\\.setup\\failed.new");
    std::vector<long> outcomeOps = opNumbers(log, "replace", localFile(L"update-outcome.txt.new"));
    ASSERT_GT(failedOp, 0);
    ASSERT_FALSE(outcomeOps.empty());
    ASSERT_GT(outcomeOps.back(), failedOp);
    for (long n = failedOp; n <= outcomeOps.back(); n++) {
        if (!inThisPart(n - failedOp)) continue;
        ASSERT_TRUE(damagedOnTrial()) << "op " << n;
        ASSERT_EQ(KILLED, faulty({L"trial", root}, L"kill " + std::to_wstring(n))) << "op " << n;
        told = takeNotices();
        product({L"resume", root});
        for (const std::string &text : takeNotices()) told.push_back(text);
        EXPECT_EQ(1u, told.size()) << "op " << n;
        EXPECT_EQ("rolled-back host-ended no", outcome()) << "op " << n;
        EXPECT_TRUE(saysDamaged()) << "op " << n << ": the damaged file was forgotten";
        EXPECT_EQ("", treeDiff(whole(A, USER), readTree(root))) << "op " << n;
    }
}

// The engine's copy in a folder where someone has placed DLLs named like the system libraries it uses (as
// ZEVIK-local, from where it runs at a log-on): its trial, which reads the listener tables, and a step
// that hashes files run with the system's own libraries, and the planted ones never run.
TEST_F(FailedTrial, TheEnginesCopyRunsNoDllPlacedBesideIt) {
    std::wstring local = base + L"\\local";
    ASSERT_TRUE(CreateDirectoryW(local.c_str(), NULL));
    std::wstring copy = local + L"\\setupengine.exe";
    ASSERT_TRUE(CopyFileW(besideMe(L"setupengine.exe").c_str(), copy.c_str(), FALSE));
    const wchar_t *const planted[] = {L"bcrypt.dll", L"iphlpapi.dll"};
    for (const wchar_t *dll : planted) {
        SCOPED_TRACE(utf8(dll));
        std::wstring path = local + L"\\" + dll, mark = path + L".ran";
        std::wstring built = besideMe((std::wstring(L"planted\\") + dll).c_str());
        ASSERT_TRUE(CopyFileW(built.c_str(), path.c_str(), FALSE));
        // The planted DLL does leave its mark once loaded: tried under a name of its own, since this
        // program has the system's library of that name loaded already.
        std::wstring probe = base + L"\\probe-" + dll;
        ASSERT_TRUE(CopyFileW(built.c_str(), probe.c_str(), FALSE));
        HMODULE loaded = LoadLibraryExW(probe.c_str(), NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
        ASSERT_TRUE(loaded);
        FreeLibrary(loaded);
        ASSERT_TRUE(DeleteFileW((probe + L".ran").c_str())) << "the planted DLL left no mark";
        EXPECT_FALSE(GetFileAttributesW(mark.c_str()) != INVALID_FILE_ATTRIBUTES);
    }
    // Wine takes its own build of a system library before any file of that name; Windows takes the first
    // file that its search order finds. Told to prefer files for the engine, Wine searches as Windows does.
    const wchar_t OVERRIDES[] = L"Software\\Wine\\AppDefaults\\setupengine.exe\\DllOverrides";
    struct Restore {
        const wchar_t *key;
        ~Restore() { RegDeleteTreeW(HKEY_CURRENT_USER, key); }
    } restore = {OVERRIDES};
    for (const wchar_t *library : {L"bcrypt", L"iphlpapi"}) {
        const wchar_t order[] = L"native,builtin";
        ASSERT_EQ(ERROR_SUCCESS, RegSetKeyValueW(HKEY_CURRENT_USER, OVERRIDES, library, REG_SZ, order, sizeof order));
    }
    ASSERT_TRUE(onTrial());
    EXPECT_EQ(1u, run(copy, {L"trial", root}));
    std::string told = utf8(answerNotice(CHILD_WAIT_MS));
    EXPECT_NE(told.find(TRIED_AGAIN), std::string::npos) << told;
    EXPECT_EQ("", treeDiff(whole(A, USER), readTree(root)));
    install(A, USER, &B);
    EXPECT_EQ(0u, run(copy, {L"reuse", root}));
    EXPECT_EQ("", treeDiff(withParents(joined(B.files, {{MANIFEST, manifestText(B)}})),
                           readTree(root + L"\\.setup\\new")));
    EXPECT_EQ(0u, run(copy, {L"swap", root}));
    EXPECT_EQ("", treeDiff(whole(B, USER), readTree(root)));
    for (const wchar_t *dll : planted)
        EXPECT_FALSE(GetFileAttributesW((local + L"\\" + dll + L".ran").c_str()) != INVALID_FILE_ATTRIBUTES)
            << utf8(dll) << " beside the engine's copy ran";
}

// ---- long paths -------------------------------------------------------------------------------------

// A and B with one file each as deep as a setup program may write it into .setup\new (259 units in all),
// B's in a new folder: set aside, in .setup\aside, it is longer than Windows takes in a plain path, and
// the test engine refuses such a path as Windows does.
Version deepened(const Version &version, const std::wstring &root, const std::wstring &folder, const char *bytes) {
    const size_t stageUnits = root.size() + wcslen(L"\\.setup\\new\\");
    size_t nameUnits = MAX_PATH - 1 - stageUnits - folder.size() - 1;
    Version deep = version;
    deep.files[folder + L"\\" + std::wstring(nameUnits - 4, L'ş') + L".txt"] = bytes;
    return deep;
}

// NAME in ZEVIK-local, the engine's folder in the user's local application data.
std::wstring besideLocal(const wchar_t *name) {
    wchar_t local[MAX_PATH] = L"";
    DWORD units = GetEnvironmentVariableW(L"LOCALAPPDATA", local, MAX_PATH);
    if (units == 0 || units >= MAX_PATH) return name;
    return std::wstring(local) + L"\\ZEVIK-local\\" + name;
}

TEST_F(Engine, AtTheDeepestPathOfAStageEveryCommandOpensOnlyPathsWindowsTakes) {
    // Deep folders for the install folder too: its own path is far from the limit, so only the extended
    // form of what the engine builds in it gets through.
    root = base + L"\\" + std::wstring(40, L'k') + L"\\ZEVİK Uygulama";
    CreateDirectoryW((base + L"\\" + std::wstring(40, L'k')).c_str(), NULL);
    ASSERT_LT(root.size() + wcslen(L"\\.setup\\new\\") + 31 + 16, (size_t)MAX_PATH) << "room for the deep files";
    const Version deepA = deepened(A, root, L"app", "deep A");
    Version deepB = deepened(B, root, L"app", "deep B, changed");
    deepB = deepened(deepB, root, std::wstring(30, L'y'), "deep B, new");
    const std::wstring runValue = L"\"" + root + L"\\ZEVIK.exe\"";
    auto entries = [&](const wchar_t *version) {
        RegDeleteTreeW(HKEY_CURRENT_USER, UNINSTALL_KEY);
        setText(UNINSTALL_KEY, L"InstallLocation", root);
        setText(UNINSTALL_KEY, L"DisplayVersion", version);
        setText(RUN_KEY, L"ZEVIK", runValue);
    };
    const struct {
        const char *name;
        const Version *staged; // none: the installation is removed
        std::vector<std::vector<std::wstring>> commands;
        const Tree expected;
        const wchar_t *entryVersion; // what the Apps & features entry says at the end
    } cases[] = {
        // The entry goes with the files of a committed swap, before the setup program writes it whole.
        {"swap", &deepB, {{L"wait", root, L"5000"}, {L"swap", root}}, whole(deepB, USER), L"1.10.0"},
        {"swap on trial and its commit", &deepB, {{L"try", root}, {L"commit", root}}, whole(deepB, USER), L"1.10.0"},
        {"swap on trial and its put-back", &deepB, {{L"try", root}, {L"recover", root}}, whole(deepA, USER), L"1.9.0"},
        {"remove", nullptr, {{L"remove", root}}, withParents(USER), L"1.9.0"},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.name);
        install(deepA, USER, test.staged);
        entries(L"1.9.0");
        for (const auto &args : test.commands) {
            ASSERT_EQ(0u, faulty(args, L"")) << utf8(args[0]);
            if (args[0] != L"try") continue;
            // The registry keeps the plain form: the start-up step names the folder as the user sees it.
            EXPECT_EQ(L"\"" + besideLocal(L"setupengine.exe") + L"\" resume \"" + root + L"\"",
                      regText(RUN_KEY, L"ZEVIK-update"));
            setText(UNINSTALL_KEY, L"DisplayVersion", L"1.10.0"); // as the setup program writes it after the swap
        }
        EXPECT_EQ("", treeDiff(test.expected, readTree(root)));
        EXPECT_EQ(test.entryVersion, regText(UNINSTALL_KEY, L"DisplayVersion")) << "the entry of this folder";
        EXPECT_EQ(L"-", regText(RUN_KEY, L"ZEVIK-update"));
    }

    // The staged files that reuse links in and seal checks lie at the deepest path; a swap ended as its
    // last file, the host, comes in leaves every other file aside\ to be put back from there.
    install(deepA, USER, nullptr);
    writeTree(root + L"\\.setup", {});
    writeTree(root + L"\\.setup\\new", {{MANIFEST, manifestText(deepB)}});
    for (const auto &file : deepB.files)
        if (!deepA.files.count(file.first) || deepA.files.at(file.first) != file.second)
            writeTree(root + L"\\.setup\\new", {{file.first, file.second}});
    ASSERT_EQ(0u, faulty({L"reuse", root, L"--all"}, L""));
    ASSERT_EQ(0u, faulty({L"seal", root}, L""));
    DWORD code = 0;
    long hostIn = opNumber(cleanRun({L"swap", root}, &code), "move", root + L"\\.setup\\new\\ZEVIK.exe");
    ASSERT_EQ(0u, code);
    ASSERT_GT(hostIn, 0);
    EXPECT_EQ("", treeDiff(whole(deepB, USER), readTree(root)));
    install(deepA, USER, &deepB);
    ASSERT_EQ(KILLED, faulty({L"swap", root}, L"kill " + std::to_wstring(hostIn)));
    ASSERT_EQ(0u, faulty({L"recover", root}, L""));
    EXPECT_EQ("", treeDiff(whole(deepA, USER), readTree(root)));
    RegDeleteTreeW(HKEY_CURRENT_USER, UNINSTALL_KEY);
    RegDeleteKeyValueW(HKEY_CURRENT_USER, RUN_KEY, L"ZEVIK");
}

const wchar_t APPROVED_KEY[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

// A value as it is stored, an expandable one unexpanded; its type into TYPE, REG_NONE when missing.
std::wstring regStored(const wchar_t *key, const wchar_t *value, DWORD *type) {
    wchar_t data[2048] = L"";
    DWORD size = sizeof data;
    *type = REG_NONE;
    if (RegGetValueW(HKEY_CURRENT_USER, key, value, RRF_RT_ANY | RRF_NOEXPAND, type, data, &size) != ERROR_SUCCESS) {
        *type = REG_NONE;
        return L"";
    }
    return data;
}

// Task Manager turned the update's start-up step off once (and ZEVIK too): the trial's step clears its
// own mark, so that the next log-on decides the trial, and leaves ZEVIK's, which is the user's choice.
TEST_F(Engine, TheTrialsStartUpStepClearsTheMarkThatTurnedItOffAndLeavesZeviksOwn) {
    const BYTE disabled[12] = {3, 0, 0, 0, 0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0x01};
    install(A, USER, &B);
    for (const wchar_t *name : {L"ZEVIK-update", L"ZEVIK"})
        ASSERT_EQ(ERROR_SUCCESS, RegSetKeyValueW(HKEY_CURRENT_USER, APPROVED_KEY, name, REG_BINARY, disabled, sizeof disabled));
    ASSERT_EQ(0u, product({L"try", root}));
    EXPECT_NE(L"-", regText(RUN_KEY, L"ZEVIK-update"));
    DWORD type = 0;
    regStored(APPROVED_KEY, L"ZEVIK-update", &type);
    EXPECT_EQ((DWORD)REG_NONE, type) << "the mark that turns the trial's step off stayed";
    BYTE zevik[sizeof disabled] = {};
    DWORD size = sizeof zevik;
    EXPECT_EQ(ERROR_SUCCESS, RegGetValueW(HKEY_CURRENT_USER, APPROVED_KEY, L"ZEVIK", RRF_RT_REG_BINARY, NULL, zevik, &size));
    EXPECT_EQ(0, memcmp(zevik, disabled, sizeof disabled)) << "ZEVIK's own mark changed";
    EXPECT_EQ(0u, product({L"recover", root}));
    RegDeleteKeyValueW(HKEY_CURRENT_USER, APPROVED_KEY, L"ZEVIK-update");
    RegDeleteKeyValueW(HKEY_CURRENT_USER, APPROVED_KEY, L"ZEVIK");
}

// A journal is only ever renamed into place whole, ending with the manifest's line: one that does not
// read so (cut short by a disk error, garbage, another encoding) is not replayed as far as it reads, which
// would move files by half a list. Nothing changes (exit code 5) until a full setup program's recovery
// clears it with the work folder; a journal that merely cannot be opened now is not taken for damaged.
TEST_F(Engine, AJournalThatDoesNotReadWholeChangesNothingAndOnlyARepairClearsIt) {
    // A swap from A to B cut short: help\old.txt aside, B's main.js in place and A's waiting aside, the
    // rest of B still staged.
    Tree staged = B.files;
    staged[MANIFEST] = manifestText(B);
    staged.erase(L"app\\main.js");
    Tree midSwap = joined(joined(whole(A, USER), staged, L".setup\\new\\"),
                          {{L".setup\\aside\\help\\old.txt", "only A has this folder"},
                           {L".setup\\aside\\app\\main.js", "main A"},
                           {L"app\\main.js", "main B"}});
    midSwap.erase(L"help\\old.txt");
    midSwap.erase(L"help\\");
    midSwap = withParents(midSwap);
    std::string journal = "ZEVIK journal 1\nO help\\old.txt\nN app\\main.js\nN ZEVIK.manifest\n";
    std::string utf16;
    for (char c : journal) utf16 += std::string(1, c) + '\0';
    const struct {
        const char *name;
        std::string text;
    } table[] = {
        {"cut inside its last line", journal.substr(0, journal.size() - 8)},
        {"cut after a line before the manifest's", journal.substr(0, journal.find("N ZEVIK"))},
        {"garbage", "ZEVIK journal 1\n\x01\x02 garbage \xff\xfe\n"},
        {"in UTF-16", "\xff\xfe" + utf16},
    };
    for (const auto &c : table) {
        SCOPED_TRACE(c.name);
        removeTree(root);
        writeTree(root, joined(midSwap, {{L".setup\\journal", c.text}}));
        Tree before = readTree(root);
        EXPECT_EQ(5u, product({L"recover", root}));
        EXPECT_EQ(5u, product({L"remove", root}));
        EXPECT_EQ("", treeDiff(before, readTree(root))) << "changed for a journal that does not read";
        EXPECT_EQ(0u, product({L"recover", root, L"--repair"}));
        EXPECT_EQ("", treeDiff(outsideWork(before), readTree(root))) << "the repair's recovery changed more than .setup";
    }

    // Held open by someone, the whole journal cannot be read now: the repair leaves it for the next run.
    removeTree(root);
    writeTree(root, joined(midSwap, {{L".setup\\journal", journal}}));
    HANDLE held = CreateFileW((root + L"\\.setup\\journal").c_str(), GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_EQ(3u, product({L"recover", root, L"--repair"}));
    CloseHandle(held);
    EXPECT_EQ(journal, readBytes(root + L"\\.setup\\journal"));
    // Let go of, it is put back: A whole again.
    EXPECT_EQ(0u, product({L"recover", root, L"--repair"}));
    EXPECT_EQ("", treeDiff(whole(A, USER), readTree(root)));
}

// The put-back of a trial sets ZEVIK's Run value back as it was stored, an expandable one included,
// whatever the setup program wrote over it meanwhile.
TEST_F(Engine, APutBackSetsTheRunValueBackWithItsType) {
    const std::wstring expandable = L"\"%LOCALAPPDATA%\\Programs\\ZEVIK\\ZEVIK.exe\"";
    const struct {
        const char *name;
        DWORD type; // REG_NONE: no value
        std::wstring text;
        bool rewritten; // the setup program wrote its own over it during the trial
    } table[] = {
        {"expandable, left alone", REG_EXPAND_SZ, expandable, false},
        {"expandable, written over as a string", REG_EXPAND_SZ, expandable, true},
        {"a string, written over", REG_SZ, L"\"C:\\ZEVIK\\ZEVIK.exe\"", true},
        {"none, one written", REG_NONE, L"", true},
    };
    for (const auto &c : table) {
        SCOPED_TRACE(c.name);
        install(A, USER, &B);
        RegDeleteKeyValueW(HKEY_CURRENT_USER, RUN_KEY, L"ZEVIK");
        if (c.type != REG_NONE) {
            ASSERT_EQ(ERROR_SUCCESS, RegSetKeyValueW(HKEY_CURRENT_USER, RUN_KEY, L"ZEVIK", c.type, c.text.c_str(),
                                                     (DWORD)((c.text.size() + 1) * sizeof(wchar_t))));
        }
        ASSERT_EQ(0u, product({L"try", root}));
        if (c.rewritten) setText(RUN_KEY, L"ZEVIK", L"\"" + root + L"\\ZEVIK.exe\"");
        EXPECT_EQ(0u, product({L"recover", root}));
        DWORD type = 0;
        std::wstring text = regStored(RUN_KEY, L"ZEVIK", &type);
        EXPECT_EQ(c.type, type);
        EXPECT_EQ(utf8(c.text), utf8(text));
        EXPECT_EQ("", treeDiff(whole(A, USER), readTree(root)));
    }
    RegDeleteKeyValueW(HKEY_CURRENT_USER, RUN_KEY, L"ZEVIK");
}

TEST_F(Engine, CompareOrdersVersionsByTheirRunsOfDigits) {
    const struct {
        const wchar_t *a, *b;
        const char *answer;
    } table[] = {
        {L"1.10.0", L"1.9.0", "newer"}, {L"1.0.0-1", L"1.0.0", "newer"}, {L"2.0.0", L"2.0.0", "same"},
        {L"0.9.0", L"1.0.0", "older"},  {L"1.0", L"1.0.0", "older"},     {L"10.0.0", L"9.99.99", "newer"},
        {L"1.2.3", L"1.2.10", "older"}, {L"01.2", L"1.2", "same"},
    };
    for (const auto &c : table) {
        std::string output;
        EXPECT_EQ(0u, product({L"compare", c.a, c.b}, &output));
        EXPECT_EQ(std::string(c.answer) + "\n", output) << utf8(c.a) << " against " << utf8(c.b);
    }
}

// The folder that a setup program is given, in the one form that it compares and records: what is
// refused, and that two spellings of one folder come out alike.
TEST_F(Engine, FolderAnswersTheOneFormOfAFolderAndRefusesWhatIsNoneOrLiesInsideWindows) {
    ASSERT_TRUE(CreateDirectoryW(root.c_str(), NULL));
    std::wstring shortRoot = shortForm(root);
    std::wstring lowerDrive = root;
    lowerDrive[0] = (wchar_t)towlower(lowerDrive[0]);
    std::wstring slashed = root + L"\\x\\y";
    for (auto &c : slashed)
        if (c == L'\\') c = L'/';
    const struct {
        std::wstring given;
        const char *answer;
        std::wstring folder; // for "ok"
    } table[] = {
        {root, "ok", root},
        {root + L"\\", "ok", root},
        {root + L"\\\\\\", "ok", root},
        {root + L"\\.\\new\\..\\new\\.", "ok", root + L"\\new"},
        {root + L"\\..\\" + root.substr(root.rfind(L'\\') + 1) + L"\\sub", "ok", root + L"\\sub"},
        {shortRoot + L"\\not made yet", "ok", root + L"\\not made yet"},
        {lowerDrive, "ok", root},
        {slashed, "ok", root + L"\\x\\y"},
        {L"C:\\a\\..\\..\\..\\windows\\ZEVIK", "system", L""},
        {L"C:\\WINDOWS", "system", L""},
        {L"c:\\Windows\\System32\\ZEVIK", "system", L""},
        {L"C:\\Windows ZEVIK\\a", "ok", L"C:\\Windows ZEVIK\\a"},
        {L"", "bad", L""},
        {L"Shop", "bad", L""},
        {L"\\Shop", "bad", L""},
        {L"C:Shop", "bad", L""},
        {L"C:\\", "bad", L""},
        {L"C:\\Shop\\..", "bad", L""},
        {L"\\\\server\\share\\Shop", "bad", L""},
        {L"\\\\?\\C:\\Shop", "bad", L""},
        {L"C:\\Shop\\a*b", "bad", L""},
        {L"C:\\Shop\\a:b", "bad", L""},
    };
    std::wstring answerFile = base + L"\\folder.txt";
    for (const auto &c : table) {
        SCOPED_TRACE(utf8(c.given));
        DeleteFileW(answerFile.c_str());
        std::string output;
        DWORD code = product({L"folder", c.given, answerFile}, &output);
        EXPECT_EQ(std::string(c.answer) + "\n", output);
        EXPECT_EQ(c.folder.empty() ? 1u : 0u, code);
        std::string bytes = readBytes(answerFile);
        if (c.folder.empty()) {
            EXPECT_EQ("<unreadable>", bytes) << "an answer was written";
        } else {
            EXPECT_EQ(c.folder, std::wstring((const wchar_t *)bytes.data(), bytes.size() / sizeof(wchar_t)));
        }
    }
}

TEST_F(Engine, InspectTellsAnInstallationALegacyOneAnEmptyFolderAndAForeignOneApart) {
    const struct {
        const char *name;
        Tree tree;
        const char *answer;
    } table[] = {
        {"installed", whole(B, USER), "installed 1.10.0\n"},
        {"legacy", whole(LEGACY, LEGACY_USER), "legacy\n"},
        // What is left of one whose host and runtime went: the service alone still makes it ZEVIK's.
        {"legacy with only its service", withParents({{L"app\\src\\host.mjs", "service 0"}}), "legacy\n"},
        {"only an unfinished work folder", {{L".setup\\journal", "ZEVIK journal 1\n"}}, "legacy\n"},
        {"a damaged manifest", joined(whole(B, USER), {{MANIFEST, "ZEVIK manifest 2\nversion 1\n"}}), "legacy\n"},
        // Opened as \\?\ paths, such names would not be the files that a plain path names.
        {"a manifest naming a file that ends in a dot",
         joined(whole(B, USER), {{MANIFEST, manifestText(B) + manifestLine(L"app\\notes.", "x")}}), "legacy\n"},
        {"a manifest naming a folder that ends in a space",
         joined(whole(B, USER), {{MANIFEST, manifestText(B) + manifestLine(L"app \\notes.txt", "x")}}), "legacy\n"},
        {"empty", {}, "empty\n"},
        {"someone else's", USER, "foreign\n"},
    };
    for (const auto &c : table) {
        SCOPED_TRACE(c.name);
        removeTree(root);
        writeTree(root, c.tree);
        std::string output;
        EXPECT_EQ(0u, product({L"inspect", root}, &output));
        EXPECT_EQ(c.answer, output);
    }
    removeTree(root);
    std::string output;
    EXPECT_EQ(0u, product({L"inspect", root}, &output));
    EXPECT_EQ("empty\n", output) << "a folder that does not exist";
}

// Given a setup program's version, an installation's line also says how that version relates to the
// installed one and whether it failed a trial here; the other answers stay as they are.
TEST_F(Engine, InspectGivenAVersionRelatesItToTheInstalledOneAndTellsAHeldOne) {
    wchar_t local[MAX_PATH] = L"";
    DWORD units = GetEnvironmentVariableW(L"LOCALAPPDATA", local, MAX_PATH);
    ASSERT_TRUE(units > 0 && units < MAX_PATH);
    std::wstring held = std::wstring(local) + L"\\ZEVIK-local\\held-versions.txt";
    CreateDirectoryW((std::wstring(local) + L"\\ZEVIK-local").c_str(), NULL);
    // Held alone (as older setup programs list them) or after a second failed trial; failed once; and
    // a held version named like one that is not.
    ASSERT_TRUE(writeBytes(held, "ZEVIK held versions 1\n2.1.0\n1.9.0-1 2\n2.2.0 1\n2.3.0-1 2\n"));
    const struct {
        const char *name;
        Tree tree;
        const wchar_t *version;
        const char *answer;
    } table[] = {
        {"newer", whole(B, USER), L"2.0.0", "installed 1.10.0 newer\n"},
        {"the same", whole(B, USER), L"1.10.0", "installed 1.10.0 same\n"},
        {"older", whole(B, USER), L"1.9.0", "installed 1.10.0 older\n"},
        {"newer and held", whole(B, USER), L"2.1.0", "installed 1.10.0 newer held\n"},
        {"older and held", whole(B, USER), L"1.9.0-1", "installed 1.10.0 older held\n"},
        {"failed once", whole(B, USER), L"2.2.0", "installed 1.10.0 newer\n"},
        {"named like a held one", whole(B, USER), L"2.3.0", "installed 1.10.0 newer\n"},
        {"legacy", whole(LEGACY, LEGACY_USER), L"2.1.0", "legacy\n"},
        {"empty", {}, L"2.1.0", "empty\n"},
        {"someone else's", USER, L"2.0.0", "foreign\n"},
    };
    for (const auto &c : table) {
        SCOPED_TRACE(c.name);
        removeTree(root);
        writeTree(root, c.tree);
        std::string output;
        EXPECT_EQ(0u, product({L"inspect", root, c.version}, &output));
        EXPECT_EQ(c.answer, output);
    }
    DeleteFileW(held.c_str());
}

// ---- a trial judged as on Windows ---------------------------------------------------------------------

std::wstring localAppData() {
    wchar_t local[MAX_PATH] = L"";
    DWORD units = GetEnvironmentVariableW(L"LOCALAPPDATA", local, MAX_PATH);
    return units > 0 && units < MAX_PATH ? local : L"C:\\";
}

// "RESULT REASON" of the outcome the last trial wrote.
std::string trialOutcome() {
    std::string text = readBytes(localAppData() + L"\\ZEVIK-local\\update-outcome.txt"), out;
    for (const char *field : {"\nresult ", "\nreason "}) {
        size_t at = text.find(field);
        if (at == std::string::npos) return "none";
        at += strlen(field);
        out += (out.empty() ? "" : " ") + text.substr(at, text.find('\n', at) - at);
    }
    return out;
}

// The processes whose image begins with PREFIX (ASCII case folded), as Wine reports them.
std::vector<DWORD> processesFrom(const std::wstring &prefix) {
    std::vector<DWORD> ids;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return ids;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
        if (!process) continue;
        wchar_t image[MAX_PATH];
        DWORD units = MAX_PATH;
        if (QueryFullProcessImageNameW(process, 0, image, &units) && units >= prefix.size() &&
            CompareStringOrdinal(image, (int)prefix.size(), prefix.c_str(), (int)prefix.size(), TRUE) == CSTR_EQUAL)
            ids.push_back(entry.th32ProcessID);
        CloseHandle(process);
    }
    CloseHandle(snapshot);
    return ids;
}

void endProcesses(const std::vector<DWORD> &ids) {
    for (DWORD id : ids) {
        HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id);
        if (!process) continue;
        TerminateProcess(process, 0);
        WaitForSingleObject(process, CHILD_WAIT_MS);
        CloseHandle(process);
    }
}

struct Notice {
    std::vector<DWORD> from;
    bool answered;
};

BOOL CALLBACK answerNotice(HWND window, LPARAM param) {
    Notice *notice = (Notice *)param;
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    wchar_t name[16] = L"";
    GetClassNameW(window, name, 16);
    for (DWORD id : notice->from)
        if (id == pid && wcscmp(name, L"#32770") == 0 && PostMessageW(window, WM_COMMAND, IDOK, 0)) notice->answered = true;
    return TRUE;
}

// Answers the box that tells the user of a rollback, shown by the engine's copy in ZEVIK-local.
bool answerRollbackNotice() {
    std::wstring local = localAppData() + L"\\ZEVIK-local\\";
    for (ULONGLONG until = GetTickCount64() + CHILD_WAIT_MS; GetTickCount64() < until; Sleep(100)) {
        Notice notice = {processesFrom(local), false};
        EnumWindows(answerNotice, (LPARAM)&notice);
        if (notice.answered) {
            for (ULONGLONG gone = GetTickCount64() + CHILD_WAIT_MS; GetTickCount64() < gone && !processesFrom(local).empty();)
                Sleep(100);
            return true;
        }
    }
    return false;
}

// The trial run as on Windows: the owners of listeners named (or not, as Wine names them), a host that
// shows a box of its own or somebody else's, an installation reached through a link. The new version's
// host and runtime are engine_child.exe standing in for them; the engine's clock runs ten times faster.
TEST_F(Engine, TrialJudgesTheListenersTheBoxesAndTheProcessesAsWindowsReportsThem) {
    ASSERT_TRUE(linkInPlace()) << "no link " << utf8(LINKED) << " to " << utf8(RESOLVED) << " in this prefix";
    std::string child = readBytes(besideMe(L"engine_child.exe"));
    const Version RUNS = {L"1.10.0", {{L"ZEVIK.exe", child}, {L"runtime\\node.exe", child}, {L"app\\main.js", "main B"}}};
    const std::wstring shell = L"10|Hata|Bu dosyada bu eylemi gerçekleştirecek ilişkili bir uygulama yok.";
    const std::wstring hostBox = L"10|ZEVIK|ZEVIK beklenmedik şekilde kapandı. Yeniden açın; sorun sürerse teknik destek isteyin.";
    const std::wstring own = L"\\" + std::to_wstring(GetCurrentProcessId()) + L"-trial";
    const std::wstring linked = std::wstring(LINKED) + own + L"\\ZEVİK Uygulama";
    const struct {
        const char *name;
        const wchar_t *listeners;
        std::wstring box;   // shown by the host: FLAGS|CAPTION|TEXT
        bool throughLink;   // the folder reached through the link, images reported resolved
        DWORD exitCode;
        const char *outcome;
    } table[] = {
        {"the runtime on 127.0.0.1, owners named", L"4 0.0.0.0 135 other;4 127.0.0.1 5000 node", L"", false, 0,
         "installed -"},
        {"the runtime on the IPv4 any address", L"4 0.0.0.0 5000 node", L"", false, 0, "installed -"},
        {"the runtime on the dual-stack ::, as Node's listen(port)", L"6 :: 5000 node", L"", false, 0, "installed -"},
        {"the runtime on ::1 only", L"6 ::1 5000 node", L"", false, 1, "rolled-back not-listening"},
        {"the runtime on another address", L"4 10.0.0.5 5000 node", L"", false, 1, "rolled-back not-listening"},
        {"another process on 127.0.0.1, owners named", L"4 127.0.0.1 5000 other", L"", false, 1,
         "rolled-back not-listening"},
        {"owners not named: a new listener", L"4 127.0.0.1 5000 node0", L"", false, 0, "installed -"},
        {"owners not named: only a listener from before the host", L"4 127.0.0.1 5000 0", L"", false, 1,
         "rolled-back not-listening"},
        {"the host's own error box", L"4 127.0.0.1 5000 node", hostBox, false, 1, "rolled-back host-box"},
        {"the shell's error box in the host's process", L"4 127.0.0.1 5000 node", shell, false, 0, "installed -"},
        {"a box captioned as the host's with another text", L"4 127.0.0.1 5000 node",
         L"10|ZEVIK|Bu sayfa açılamadı.", false, 0, "installed -"},
        {"an installation reached through a link", L"4 127.0.0.1 5000 node", L"", true, 0, "installed -"},
    };
    const std::wstring held = localAppData() + L"\\ZEVIK-local\\held-versions.txt";
    const std::wstring outcomeFile = localAppData() + L"\\ZEVIK-local\\update-outcome.txt";
    const std::wstring installed = root;
    for (const auto &c : table) {
        SCOPED_TRACE(c.name);
        root = c.throughLink ? linked : installed;
        removeTree(root.substr(0, root.rfind(L'\\')) == base ? root : std::wstring(RESOLVED) + own);
        CreateDirectoryW((std::wstring(LINKED) + own).c_str(), NULL);
        install(A, USER, &RUNS);
        DeleteFileW(held.c_str());
        DeleteFileW(outcomeFile.c_str());
        ASSERT_EQ(0u, product({L"try", root}));
        std::map<std::wstring, std::wstring> scenario = {{L"ZEVIK_SYS_CLOCK", L"10"}, {L"ZEVIK_SYS_LISTENERS", c.listeners}};
        if (c.throughLink) scenario[L"ZEVIK_SYS_IMAGES"] = std::wstring(LINKED) + L">" + RESOLVED;
        if (!c.box.empty()) scenario[L"ZEVIK_CHILD_BOX"] = c.box;
        DWORD code = scripted({L"trial", root}, scenario);
        std::string outcome = trialOutcome();
        EXPECT_EQ(c.exitCode, code);
        EXPECT_EQ(c.outcome, outcome);
        if (outcome.compare(0, 11, "rolled-back") == 0) {
            EXPECT_TRUE(answerRollbackNotice()) << "no notice of the rollback";
            EXPECT_EQ("", treeDiff(whole(A, USER), outsideWork(readTree(root))));
        } else if (outcome == "installed -") {
            EXPECT_EQ("", treeDiff(whole(RUNS, USER), outsideWork(readTree(root))));
        }
        endProcesses(processesFrom(root + L"\\"));
    }
    DeleteFileW(held.c_str());
    removeTree(std::wstring(RESOLVED) + own);
    root = installed;
    RegDeleteKeyValueW(HKEY_CURRENT_USER, RUN_KEY, L"ZEVIK-update");
}

// A swap on trial cut short (a power cut) after its journal but before its mark: at the next log-on
// the start-up step puts the previous version back, says so in the outcome, and starts ZEVIK, whichever
// of its files had moved.
TEST_F(FailedTrial, ASwapCutShortBeforeItsMarkIsPutBackAtTheNextLogOnAndZevikStarted) {
    Version runs = A; // a host that comes up and stays, as the previous version's does
    runs.files[L"ZEVIK.exe"] = readBytes(besideMe(L"engine_child.exe"));
    ASSERT_GT(runs.files[L"ZEVIK.exe"].size(), 1000u);
    install(runs, USER, &B);
    DWORD code = 0;
    std::vector<std::string> log = cleanRun({L"try", root}, &code);
    ASSERT_EQ(0u, code);
    long journalOp = opNumber(log, "move", root + L"\\.setup\\journal.new");
    long markOp = opNumber(log, "move", root + L"\\.setup\\trial.new");
    ASSERT_GT(journalOp, 0);
    ASSERT_GT(markOp, journalOp);
    ASSERT_EQ(0u, product({L"recover", root}));
    for (long n = journalOp + 1; n <= markOp; n++) {
        install(runs, USER, &B);
        DeleteFileW(localFile(L"update-outcome.txt").c_str());
        ASSERT_EQ(KILLED, faulty({L"try", root}, L"kill " + std::to_wstring(n))) << "op " << n;
        EXPECT_EQ(1u, product({L"resume", root})) << "op " << n;
        EXPECT_EQ("rolled-back interrupted no", outcome()) << "op " << n;
        EXPECT_EQ("", treeDiff(whole(runs, USER), readTree(root))) << "op " << n;
        EXPECT_EQ(L"-", regText(RUN_KEY, L"ZEVIK-update")) << "op " << n;
        std::vector<DWORD> started = processesFrom(root + L"\\ZEVIK.exe");
        EXPECT_EQ(1u, started.size()) << "ZEVIK was not started again, op " << n;
        endProcesses(processesFrom(root + L"\\"));
    }
}

// A broken release whose service takes 40 s to stop after its host has gone, longer than a step tries a
// held file again: the rollback waits for the folder to be free before it puts anything back, so that no
// file of the installation is moved under a running program and none is left half put back.
TEST_F(FailedTrial, RollbackWaitsForAServiceThatOutlivesItsHost) {
    std::string child = readBytes(besideMe(L"engine_child.exe"));
    failing.files[L"ZEVIK.exe"] = child;
    failing.files[L"runtime\\node.exe"] = child;
    ASSERT_TRUE(onTrial());
    SetEnvironmentVariableW(L"ZEVIK_CHILD_BOX", L"10|ZEVIK|ZEVIK beklenmedik şekilde kapandı. Yeniden açın; sorun sürerse teknik destek isteyin.");
    SetEnvironmentVariableW(L"ZEVIK_CHILD_NODE_MS", L"40000");
    DWORD code = product({L"trial", root});
    std::vector<DWORD> left = processesFrom(root + L"\\");
    SetEnvironmentVariableW(L"ZEVIK_CHILD_BOX", NULL);
    SetEnvironmentVariableW(L"ZEVIK_CHILD_NODE_MS", NULL);
    endProcesses(left);
    EXPECT_EQ(1u, code);
    EXPECT_TRUE(left.empty()) << left.size() << " process(es) of the broken release ran on after its rollback";
    EXPECT_EQ("rolled-back host-box no", outcome());
    EXPECT_EQ("", treeDiff(whole(A, USER), readTree(root)));
    EXPECT_NE(answerNotice(CHILD_WAIT_MS).find(L"geri alındı"), std::wstring::npos);
}

// ---- the stat record -----------------------------------------------------------------------------------

const ULONGLONG RECORD_SLICE = 10000000; // the engine's time slice on a volume other than FAT, in 100 ns

ULONGLONG fileTimeValue(const FILETIME &time) { return ((ULONGLONG)time.dwHighDateTime << 32) | time.dwLowDateTime; }

// The file's creation and last-write times; false when they cannot be read.
bool timesOf(const std::wstring &path, FILETIME *created, FILETIME *written) {
    HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) return false;
    bool ok = GetFileTime(file, created, NULL, written) != 0;
    CloseHandle(file);
    return ok;
}

bool setTimes(const std::wstring &path, const FILETIME &created, const FILETIME &written) {
    HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) return false;
    bool ok = SetFileTime(file, &created, NULL, &written) != 0;
    CloseHandle(file);
    return ok;
}

// Every file of TREE below ROOT last written an hour ago, as the files of a setup program are (NSIS
// keeps their build times): none of them then falls in the time slice of a record made now.
void age(const std::wstring &root, const Tree &tree) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULONGLONG hourAgo = fileTimeValue(now) - 36000000000ull;
    FILETIME then = {(DWORD)hourAgo, (DWORD)(hourAgo >> 32)};
    for (const auto &item : tree)
        if (item.first.back() != L'\\') {
            ASSERT_TRUE(setTimes(root + L"\\" + item.first, then, then)) << utf8(item.first);
        }
}

// Writes BYTES over the start of the file through one handle, then sets its times back through the same
// handle, change time included (which Windows takes and Wine cannot set): only its content differs.
bool damageKeepingTimes(const std::wstring &path, const std::string &bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, 0, NULL,
                              OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) return false;
    FILE_BASIC_INFO basic;
    DWORD written = 0;
    bool ok = GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) &&
              WriteFile(file, bytes.data(), (DWORD)bytes.size(), &written, NULL) && written == bytes.size() &&
              FlushFileBuffers(file);
    FILETIME created = {basic.CreationTime.LowPart, (DWORD)basic.CreationTime.HighPart};
    FILETIME lastWritten = {basic.LastWriteTime.LowPart, (DWORD)basic.LastWriteTime.HighPart};
    ok = ok && SetFileTime(file, &created, NULL, &lastWritten);
    SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic);
    CloseHandle(file);
    return ok;
}

// The record's own time, and whether it has a line for PATH.
ULONGLONG recordTime(const std::wstring &root) {
    std::string text = readBytes(root + L"\\" + STAT_RECORD);
    size_t at = text.find("\ntime ");
    return at == std::string::npos ? 0 : strtoull(text.c_str() + at + 6, NULL, 10);
}

bool recordLists(const std::wstring &root, const std::wstring &path) {
    return readBytes(root + L"\\" + STAT_RECORD).find(" " + utf8(path) + "\n") != std::string::npos;
}

// B committed with its stat record; an installed file then changed in each way the record must see (or,
// for the last, written in the record's own time slice, just before the commit). A patch of B that
// keeps that file must hash it and fail with the installation as it was; a full setup program hashes it
// and writes it anew. Unchanged, the patch links it without reading it.
TEST_F(Engine, AFileChangedBehindTheStatRecordIsHashedByReuseAndAPatchOverItChangesNothing) {
    const std::wstring kept = L"app\\lib.js"; // B keeps it; 21 bytes
    const std::wstring path = root + L"\\" + kept;
    const struct {
        const char *name;
        bool beforeCommit; // written just before the record, in its own time slice
        std::function<bool()> change;
    } table[] = {
        {"unchanged", false, [] { return true; }},
        {"content and size", false, [&] { return writeBytes(path, "lib, longer than it was"); }},
        {"content, its last-write time put back", false,
         [&] {
             FILETIME created, written;
             return timesOf(path, &created, &written) && writeBytes(path, "lib, the same in bath") &&
                    setTimes(path, created, written);
         }},
        {"replaced by another file with the same times", false,
         [&] {
             FILETIME created, written;
             return timesOf(path, &created, &written) && writeBytes(path + L".new", "lib, the same in bath") &&
                    setTimes(path + L".new", created, written) &&
                    MoveFileExW((path + L".new").c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
         }},
        {"written in the record's own time slice", true, [&] { return writeBytes(path, "lib, the same in bath"); }},
    };
    for (const auto &c : table) {
        SCOPED_TRACE(c.name);
        // The commit must come within the slice of the write: tried again on a machine too slow for it.
        bool inSlice = !c.beforeCommit;
        for (int attempt = 0; attempt < 10; attempt++) {
            install(A, USER, &B);
            age(root + L"\\.setup\\new", B.files);
            ASSERT_EQ(0u, product({L"try", root}));
            if (c.beforeCommit) {
                ASSERT_TRUE(c.change());
            }
            ASSERT_EQ(0u, product({L"commit", root}));
            ASSERT_TRUE(recordLists(root, kept)) << readBytes(root + L"\\" + STAT_RECORD);
            if (!c.beforeCommit) break;
            FILETIME created, written;
            ASSERT_TRUE(timesOf(path, &created, &written));
            if ((inSlice = recordTime(root) < fileTimeValue(written) + RECORD_SLICE)) break;
        }
        ASSERT_TRUE(inSlice) << "no commit came within a second of the write";
        if (!c.beforeCommit) {
            ASSERT_TRUE(c.change());
        }
        Tree installed = readTree(root);
        bool changed = std::string(c.name) != "unchanged";

        stageAsPatch(root);
        DWORD code = 0;
        std::vector<std::string> log = cleanRun({L"reuse", root, L"--all"}, &code);
        EXPECT_EQ(changed, !opNumbers(log, "open", path).empty()) << "whether the kept file was read";
        EXPECT_TRUE(opNumbers(log, "open", root + L"\\ZEVIK.ico").empty()) << "the unchanged icon was read";
        EXPECT_EQ(changed ? 1u : 0u, code);
        EXPECT_EQ(changed, GetFileAttributesW((root + L"\\.setup\\new\\" + kept).c_str()) == INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ("", treeDiff(installed, outsideWork(readTree(root)))) << "the patch changed the installation";

        // Without --all (a full setup program, which writes what reuse leaves out) the changed file is not
        // linked. The links that the patch made and its stage's removal moved the file's change time: it
        // is hashed now whatever it holds.
        removeTree(root + L"\\.setup");
        stageAsPatch(root);
        EXPECT_EQ(0u, product({L"reuse", root}));
        EXPECT_EQ(changed, GetFileAttributesW((root + L"\\.setup\\new\\" + kept).c_str()) == INVALID_FILE_ATTRIBUTES)
            << "a changed file was linked, or an unchanged one not";
        RegDeleteKeyValueW(HKEY_CURRENT_USER, RUN_KEY, L"ZEVIK-update");
    }
}

// A record that is missing or damaged vouches for nothing: every file is read, as before records.
TEST_F(Engine, ReuseWithoutAWholeStatRecordHashesEveryFile) {
    const struct {
        const char *name;
        const char *record; // null: none; "cut": its last bytes gone; "header": another first line
    } table[] = {
        {"no record", nullptr},
        {"cut short", "cut"},
        {"another header", "header"},
    };
    for (const auto &c : table) {
        SCOPED_TRACE(c.name);
        install(A, USER, &B);
        age(root + L"\\.setup\\new", B.files);
        ASSERT_EQ(0u, product({L"swap", root}));
        ASSERT_TRUE(recordLists(root, L"app\\lib.js"));
        // The damaged forms keep every other byte of the real one.
        std::string real = readBytes(root + L"\\" + STAT_RECORD);
        ASSERT_TRUE(DeleteFileW((root + L"\\" + STAT_RECORD).c_str()));
        if (c.record) {
            std::string damaged = std::string(c.record) == "cut" ? real.substr(0, real.size() - 10)
                                                                 : "ZEVIK stat record 9" + real.substr(real.find('\n'));
            ASSERT_TRUE(writeBytes(root + L"\\" + STAT_RECORD, damaged));
        }
        stageAsPatch(root);
        DWORD code = 0;
        std::vector<std::string> log = cleanRun({L"reuse", root, L"--all"}, &code);
        EXPECT_EQ(0u, code);
        EXPECT_FALSE(opNumbers(log, "open", root + L"\\app\\lib.js").empty());
        EXPECT_FALSE(opNumbers(log, "open", root + L"\\ZEVIK.ico").empty());
    }
}

// The outcome's field NAME, "?" when it has none.
std::string outcomeField(const std::string &name) {
    std::string text = readBytes(localAppData() + L"\\ZEVIK-local\\update-outcome.txt");
    size_t at = text.find("\n" + name + " ");
    if (at == std::string::npos) return "?";
    at += name.size() + 2;
    return text.substr(at, text.find('\n', at) - at);
}

// During a good trial every installed file is hashed against the manifest. A file damaged with its size
// and times kept, which no stat can tell, is found: the version still commits (its running is what it is
// judged by), the outcome says the installation is damaged, and the new record leaves the file out. A
// file written while the trial runs, before or after the check reached it, is not vouched for either: the
// record holds the stat that the check took before it hashed, so the next update reads the file again.
TEST_F(Engine, TheCheckDuringTheTrialFindsAFileDamagedWithItsSizeAndTimesKeptAndTheOutcomeSaysSo) {
    std::string child = readBytes(besideMe(L"engine_child.exe"));
    const Version RUNS = {L"1.10.0",
                          {{L"ZEVIK.exe", child}, {L"runtime\\node.exe", child}, {L"app\\lib.js", "lib, the same in both"}}};
    const std::wstring lib = root + L"\\app\\lib.js";
    const struct {
        const char *name;
        const char *damage;  // written over the start of app\lib.js with its size and times kept; null for none
        bool during;         // written 1.5 s into the trial (the verdict comes 3.2 s after the host's start)
        const char *damaged; // the outcome's line, "?" for none, null when it depends on the check's pace
    } table[] = {
        {"nothing damaged", nullptr, false, "?"},
        {"a file damaged with its size and times kept", "LIB", false, "yes"},
        {"a file damaged so while the trial runs", "LIB", true, nullptr},
    };
    for (const auto &c : table) {
        SCOPED_TRACE(c.name);
        install(A, USER, &RUNS);
        age(root + L"\\.setup\\new", RUNS.files);
        DeleteFileW((localAppData() + L"\\ZEVIK-local\\held-versions.txt").c_str());
        ASSERT_EQ(0u, product({L"try", root}));
        Version expected = RUNS;
        if (c.damage) expected.files[L"app\\lib.js"].replace(0, strlen(c.damage), c.damage);
        if (c.damage && !c.during) {
            ASSERT_TRUE(damageKeepingTimes(lib, c.damage));
        }
        bool damagedDuring = false;
        std::thread writer([&] {
            if (!c.during) return;
            Sleep(1500);
            damagedDuring = damageKeepingTimes(lib, c.damage);
        });
        DWORD code = scripted({L"trial", root}, {{L"ZEVIK_SYS_CLOCK", L"10"}, {L"ZEVIK_SYS_LISTENERS", L"4 127.0.0.1 5000 node"}});
        writer.join();
        EXPECT_EQ(c.during, damagedDuring);
        EXPECT_EQ(0u, code);
        EXPECT_EQ("installed -", trialOutcome());
        if (c.damaged) {
            EXPECT_EQ(c.damaged, outcomeField("damaged"));
        }
        Tree files = joined(expected.files, USER);
        files[MANIFEST] = manifestText(RUNS);
        EXPECT_EQ("", treeDiff(withParents(files), outsideWork(readTree(root))));
        EXPECT_TRUE(recordLists(root, L"runtime\\node.exe"));
        endProcesses(processesFrom(root + L"\\"));

        // The next update, a patch that keeps app\lib.js, reads it exactly when it was damaged.
        writeTree(root + L"\\.setup", {});
        writeTree(root + L"\\.setup\\new", {{MANIFEST, manifestText(RUNS)}, {L"ZEVIK.exe", child}, {L"runtime\\node.exe", child}});
        DWORD reused = 0;
        std::vector<std::string> log = cleanRun({L"reuse", root, L"--all"}, &reused);
        EXPECT_EQ(c.damage != nullptr, !opNumbers(log, "open", lib).empty()) << "whether the kept file was read";
        EXPECT_EQ(c.damage ? 1u : 0u, reused);
        removeTree(root + L"\\.setup");
    }
    RegDeleteKeyValueW(HKEY_CURRENT_USER, RUN_KEY, L"ZEVIK-update");
}


// ---- the start of a setup run --------------------------------------------------------------------------

const wchar_t SETUP_LOCK_NAME[] = L"" NAME_SETUP_LOCK;
const wchar_t TRIAL_MARK_NAME[] = L"" NAME_TRIAL_MARK;

// A plan's answer, KEY -> VALUE; empty when none was written.
typedef std::map<std::string, std::wstring> Answer;

bool writeUtf16(const std::wstring &path, const std::wstring &text) {
    return writeBytes(path, std::string((const char *)text.data(), text.size() * sizeof(wchar_t)));
}

Answer readAnswer(const std::wstring &path) {
    Answer answer;
    std::string bytes = readBytes(path);
    if (bytes == "<unreadable>") return answer;
    std::wstring text((const wchar_t *)bytes.data(), bytes.size() / sizeof(wchar_t)), line;
    for (wchar_t c : text) {
        if (c != L'\n') {
            line += c;
            continue;
        }
        size_t equals = line.find(L'=');
        if (equals != std::wstring::npos) answer[utf8(line.substr(0, equals))] = line.substr(equals + 1);
        line.clear();
    }
    return answer;
}

// The locks that a plan handed to this process (the setup programs', an update's host lock), closed: the
// next plan may take them, and no later test meets a host's lock that nobody uses.
void releasePlanLock(const Answer &answer) {
    for (const char *key : {"lock", "host-lock"}) {
        auto lock = answer.find(key);
        if (lock == answer.end()) continue;
        ULONGLONG value = wcstoull(lock->second.c_str(), NULL, 10);
        if (value) CloseHandle((HANDLE)(UINT_PTR)value);
    }
}

bool hostLockExists() {
    HANDLE lock = OpenMutexW(SYNCHRONIZE, FALSE, L"" NAME_HOST_LOCK);
    if (lock) CloseHandle(lock);
    return lock != NULL;
}

bool setupLockExists() {
    HANDLE lock = OpenMutexW(SYNCHRONIZE, FALSE, SETUP_LOCK_NAME);
    if (lock) CloseHandle(lock);
    return lock != NULL;
}

class EnginePlan : public Engine {
protected:
    std::wstring updates; // the per-user updates folder, as the service makes it

    void SetUp() override {
        Engine::SetUp();
        // Short enough that /D= cases can reach the longest folder from it, whatever the user's name.
        removeTree(base);
        base = L"C:\\zevik-plan-" + std::to_wstring(GetCurrentProcessId());
        removeTree(base);
        CreateDirectoryW(base.c_str(), NULL);
        // A letter that the file system folds beyond A-Z, and İ, which it does not fold to i.
        root = base + L"\\ZEVİK Şube";
        updates = localAppData() + L"\\ZEVIK-local\\updates";
        // What an earlier test left in the default folder waits aside: the starts here find it empty.
        defaultAside = MoveFileW(defaultFolder().c_str(), (defaultFolder() + L".plan-aside").c_str()) != 0;
        CreateDirectoryW((localAppData() + L"\\ZEVIK-local").c_str(), NULL);
        CreateDirectoryW(updates.c_str(), NULL);
        clearEntries();
    }

    void TearDown() override {
        clearEntries();
        DeleteFileW(localRecordFile(L"held-versions.txt").c_str());
        DeleteFileW(localRecordFile(L"update-outcome.txt").c_str());
        if (defaultAside) MoveFileW((defaultFolder() + L".plan-aside").c_str(), defaultFolder().c_str());
        Engine::TearDown();
    }

    static std::wstring defaultFolder() { return localAppData() + L"\\Programs\\ZEVIK"; }
    bool defaultAside = false;

    static void clearEntries() {
        RegDeleteKeyW(HKEY_CURRENT_USER, UNINSTALL_KEY);
        RegDeleteKeyValueW(HKEY_CURRENT_USER, RUN_KEY, L"ZEVIK");
    }

    std::wstring questionFile() const { return base + L"\\question.txt"; }
    std::wstring answerFile() const { return base + L"\\plan.txt"; }

    // The plan of the setup program of VERSION started from EXE_FOLDER with the command line LINE, the
    // lock it handed over released again; its exit code in CODE.
    Answer plan(const std::wstring &version, const std::wstring &exeFolder, const std::wstring &line,
                const std::vector<std::wstring> &flags, DWORD *code) {
        DeleteFileW(answerFile().c_str());
        EXPECT_TRUE(writeUtf16(questionFile(), exeFolder + L"\n" + line));
        std::vector<std::wstring> args = {L"plan", version, questionFile(), answerFile(),
                                          std::to_wstring(GetCurrentProcessId()), L"120"};
        args.insert(args.end(), flags.begin(), flags.end());
        *code = product(args);
        Answer answer = readAnswer(answerFile());
        releasePlanLock(answer);
        return answer;
    }
};

// What a setup program is told to do, case by case: the folder from /D= or the entry, the version road
// with its refusals and the outcome each writes, the host started again by a refused update, the Run
// value's default.
TEST_F(EnginePlan, DecidesTheFolderTheRoadAndTheOutcomeOfEveryStart) {
    const Tree installedB = whole(B, USER), legacy = whole(LEGACY, LEGACY_USER);
    std::wstring other = base + L"\\Başka";
    std::wstring longOne = base + L"\\";
    while (longOne.size() < 121) longOne += L'x';
    std::wstring fits = longOne.substr(0, 120);
    const std::wstring defaultFolder = EnginePlan::defaultFolder();
    std::wstring lowerRoot = root;
    for (auto &c : lowerRoot)
        if (c >= L'A' && c <= L'Z') c = (wchar_t)(c - L'A' + L'a');
    // One folder for the file system, whatever the user's language: İ is no I.
    std::wstring dottedI = root;
    dottedI.replace(dottedI.find(L"ZEVİK"), 5, L"zevİk");
    std::wstring plainI = root;
    plainI.replace(plainI.find(L"ZEVİK"), 5, L"ZEVIK");
    std::wstring lowerSube = root;
    lowerSube.replace(lowerSube.find(L"Şube"), 4, L"şUBE");
    enum Entry { NO_ENTRY, ENTRY_ROOT, ENTRY_ROOT_AS_GIVEN, ENTRY_OTHER };
    const wchar_t *const WIZARD = L"\"C:\\dl\\ZEVIK-2.0.0.exe\"";
    const struct {
        const char *name;
        const Tree *tree;        // at root; none when null
        Entry entry;
        const wchar_t *displayVersion; // the entry's DisplayVersion; none when null
        bool runValue;
        const wchar_t *version;
        bool fromUpdates;
        std::wstring parameters;
        std::vector<std::wstring> flags;
        // The answer.
        std::wstring folder;     // "" for none
        const char *found, *installed, *relation, *runEntry, *startHost, *say, *exitCode;
        const char *outcome;     // "VERSION RESULT REASON", or "none"
    } table[] = {
        {"a first installation", nullptr, NO_ENTRY, nullptr, false, L"2.0.0", false, L"", {},
         defaultFolder, "empty", "", "", "1", "0", "", "", "none"},
        {"a first one with /D=", &USER, NO_ENTRY, nullptr, false, L"2.0.0", false, L" /S /D=" + root, {L"--silent"},
         root, "foreign", "", "", "1", "0", "", "", "none"},
        {"/D= with . and .. steps and a trailing backslash", nullptr, NO_ENTRY, nullptr, false, L"2.0.0", false,
         L" /D=" + root + L"\\x\\..\\.\\", {}, root, "empty", "", "", "1", "0", "", "", "none"},
        {"the last /D= counts", nullptr, NO_ENTRY, nullptr, false, L"2.0.0", false, L" /D=" + other + L" /D=" + root,
         {}, root, "empty", "", "", "1", "0", "", "", "none"},
        {"/D= of 120 units", nullptr, NO_ENTRY, nullptr, false, L"2.0.0", false, L" /D=" + fits, {}, fits, "empty",
         "", "", "1", "0", "", "", "none"},
        {"/D= of 121 units", nullptr, NO_ENTRY, nullptr, false, L"2.0.0", false, L" /D=" + longOne, {}, L"", "", "",
         "", "0", "0", "long-folder", "2", "none"},
        {"/D= that grows past 120 units once resolved", nullptr, NO_ENTRY, nullptr, false, L"2.0.0", false,
         L" /D=" + shortForm(base) + longOne.substr(base.size()), {}, L"", "", "", "", "0", "0", "long-folder", "2",
         "none"},
        {"/D= with a quote", nullptr, NO_ENTRY, nullptr, false, L"2.0.0", false, L" /D=\"" + root + L"\"", {}, L"", "",
         "", "", "0", "0", "bad-folder", "2", "none"},
        {"an empty /D=", nullptr, NO_ENTRY, nullptr, false, L"2.0.0", false, L" /D=", {}, L"", "", "", "", "0", "0",
         "bad-folder", "2", "none"},
        {"a relative /D=", nullptr, NO_ENTRY, nullptr, false, L"2.0.0", false, L" /D=Shop", {}, L"", "", "", "", "0",
         "0", "bad-folder", "2", "none"},
        {"a drive's root", nullptr, NO_ENTRY, nullptr, false, L"2.0.0", false, L" /D=C:\\", {}, L"", "", "", "", "0",
         "0", "bad-folder", "2", "none"},
        {"/D= inside Windows", nullptr, NO_ENTRY, nullptr, false, L"2.0.0", false, L" /D=C:\\shop\\..\\windows\\ZEVIK",
         {}, L"", "", "", "", "0", "0", "system-folder", "2", "none"},
        {"an update, newer", &installedB, ENTRY_ROOT, nullptr, true, L"2.0.0", true, L"", {}, root, "installed",
         "1.10.0", "newer", "1", "0", "", "", "none"},
        {"the Run value gone", &installedB, ENTRY_ROOT, nullptr, false, L"2.0.0", false, L"", {}, root,
         "installed", "1.10.0", "newer", "0", "0", "", "", "none"},
        {"the entry as older setup programs wrote it", &installedB, ENTRY_ROOT_AS_GIVEN, nullptr, true, L"1.10.0",
         false, L"", {}, root, "installed", "1.10.0", "same", "1", "0", "", "", "none"},
        {"/D= of the installation spelt otherwise", &installedB, ENTRY_ROOT, nullptr, true, L"2.0.0", false,
         L" /D=" + lowerRoot, {}, root, "installed", "1.10.0", "newer", "1", "0", "", "", "none"},
        {"/D= with İ folded as the disk folds it", &installedB, ENTRY_ROOT, nullptr, true, L"2.0.0", false,
         L" /D=" + dottedI, {}, root, "installed", "1.10.0", "newer", "1", "0", "", "", "none"},
        {"/D= with ş for Ş, the same folder", &installedB, ENTRY_ROOT, nullptr, true, L"2.0.0", false,
         L" /D=" + lowerSube, {}, root, "installed", "1.10.0", "newer", "1", "0", "", "", "none"},
        {"/D= with I for İ, another folder", &installedB, ENTRY_ROOT, nullptr, true, L"2.0.0", false,
         L" /D=" + plainI, {}, root, "installed", "1.10.0", "", "0", "0", "installed-elsewhere", "2", "none"},
        {"/D= elsewhere", &installedB, ENTRY_ROOT, nullptr, true, L"2.0.0", false, L" /D=" + other, {}, root,
         "installed", "1.10.0", "", "0", "0", "installed-elsewhere", "2", "none"},
        {"an entry whose folder holds no installation", &USER, ENTRY_ROOT, nullptr, true, L"2.0.0", false,
         L" /D=" + other, {}, other, "empty", "", "", "1", "0", "", "", "none"},
        {"legacy with its DisplayVersion", &legacy, ENTRY_ROOT, L"1.5.0", true, L"2.0.0", false,
         L"", {}, root, "legacy", "1.5.0", "newer", "1", "0", "", "", "none"},
        {"legacy without one", &legacy, ENTRY_ROOT, nullptr, true, L"0", true, L"", {}, root,
         "legacy", "0", "same", "1", "1", "", "2", "0 refused same"},
        {"legacy and held, by hand", &legacy, ENTRY_ROOT, L"1.5.0", true, L"2.1.0", false, L"", {},
         root, "legacy", "1.5.0", "newer", "1", "0", "held", "2", "2.1.0 refused held"},
        {"held, silent", &installedB, ENTRY_ROOT, nullptr, true, L"2.1.0", false, L" /S", {L"--silent"}, root,
         "installed", "1.10.0", "newer", "1", "0", "", "2", "2.1.0 refused held"},
        {"held, an update", &installedB, ENTRY_ROOT, nullptr, true, L"2.1.0", true, L"", {}, root, "installed",
         "1.10.0", "newer", "1", "1", "", "2", "2.1.0 refused held"},
        {"an update of the same version", &installedB, ENTRY_ROOT, nullptr, true, L"1.10.0", true, L"", {}, root,
         "installed", "1.10.0", "same", "1", "1", "", "2", "1.10.0 refused same"},
        {"an update of an older one", &installedB, ENTRY_ROOT, nullptr, true, L"1.9.0", true, L"", {}, root,
         "installed", "1.10.0", "older", "1", "1", "", "2", "1.9.0 refused older"},
        {"an update with nothing installed", nullptr, NO_ENTRY, nullptr, false, L"2.0.0", true, L"", {},
         defaultFolder, "empty", "", "", "1", "0", "", "2", "2.0.0 failed no-installation"},
        {"an update whose entry names another folder", &installedB, ENTRY_OTHER, nullptr, true, L"2.0.0", true,
         L"", {}, defaultFolder, "empty", "", "", "1", "0", "", "2", "2.0.0 failed no-installation"},
        {"older, silent", &installedB, ENTRY_ROOT, nullptr, true, L"1.9.0", false, L" /S", {L"--silent"}, root,
         "installed", "1.10.0", "older", "1", "0", "", "2", "1.9.0 refused older"},
        {"older, silent, /downgrade", &installedB, ENTRY_ROOT, nullptr, true, L"1.9.0", false, L" /S /downgrade",
         {L"--silent"}, root, "installed", "1.10.0", "older", "1", "0", "", "", "none"},
        {"older, silent, /DOWNGRADE quoted", &installedB, ENTRY_ROOT, nullptr, true, L"1.9.0", false,
         L" /S \"a /DOWNGRADE\"", {L"--silent"}, root, "installed", "1.10.0", "older", "1", "0", "", "2",
         "1.9.0 refused older"},
        {"older, by hand", &installedB, ENTRY_ROOT, nullptr, true, L"1.9.0", false, L"", {}, root, "installed",
         "1.10.0", "older", "1", "0", "", "", "none"},
        {"a patch without its base", nullptr, NO_ENTRY, nullptr, false, L"2.0.0", false, L"", {L"--patch"},
         defaultFolder, "empty", "", "", "1", "0", "patch-no-base", "2", "2.0.0 needs-full-setup no-installation"},
        {"a patch update without its base", nullptr, NO_ENTRY, nullptr, false, L"2.0.0", true, L"", {L"--patch"},
         defaultFolder, "empty", "", "", "1", "0", "", "2", "2.0.0 needs-full-setup no-installation"},
        {"a patch over its base", &installedB, ENTRY_ROOT, nullptr, true, L"2.0.0", true, L"", {L"--patch"}, root,
         "installed", "1.10.0", "newer", "1", "0", "", "", "none"},
    };
    // 2.1.0 failed its trial here twice.
    ASSERT_TRUE(writeBytes(localRecordFile(L"held-versions.txt"), "ZEVIK held versions 1\n2.1.0 2\n"));
    std::wstring outcomeFile = localRecordFile(L"update-outcome.txt");
    for (const auto &c : table) {
        SCOPED_TRACE(c.name);
        removeTree(root);
        removeTree(other);
        if (c.tree) writeTree(root, *c.tree);
        clearEntries();
        if (c.entry != NO_ENTRY) {
            std::wstring given = c.entry == ENTRY_OTHER ? other : root;
            if (c.entry == ENTRY_ROOT_AS_GIVEN) given = shortForm(root) + L"\\";
            setText(UNINSTALL_KEY, L"InstallLocation", given);
        }
        if (c.displayVersion) setText(UNINSTALL_KEY, L"DisplayVersion", c.displayVersion);
        if (c.runValue) setText(RUN_KEY, L"ZEVIK", L"\"" + root + L"\\ZEVIK.exe\"");
        DeleteFileW(outcomeFile.c_str());
        DWORD code = NOT_RUN;
        std::wstring exeFolder = c.fromUpdates ? updates : base;
        std::wstring line = (c.fromUpdates ? quoted(updates + L"\\ZEVIK-" + c.version + L".exe") : WIZARD) + c.parameters;
        Answer answer = plan(c.version, exeFolder, line, c.flags, &code);
        EXPECT_EQ(0u, code);
        EXPECT_EQ(c.fromUpdates ? L"1" : L"0", answer["update"]);
        if (c.folder == defaultFolder) {
            EXPECT_EQ(CSTR_EQUAL, CompareStringOrdinal(answer["folder"].c_str(), -1, c.folder.c_str(), -1, TRUE))
                << utf8(answer["folder"]);
        } else {
            EXPECT_EQ(utf8(c.folder), utf8(answer["folder"]));
        }
        if (c.exitCode[0] == 0 || strcmp(c.say, "installed-elsewhere") != 0) {
            EXPECT_EQ(c.found, utf8(answer["found"]));
        }
        EXPECT_EQ(c.installed, utf8(answer["installed"]));
        EXPECT_EQ(c.relation, utf8(answer["relation"]));
        if (c.exitCode[0] == 0) {
            EXPECT_EQ(c.runEntry, utf8(answer["run-entry"]));
            // Someone else's files take a folder, the default one excepted.
            EXPECT_EQ(strcmp(c.found, "foreign") == 0 && c.folder != defaultFolder ? "1" : "0", utf8(answer["taken"]));
        }
        EXPECT_EQ(c.startHost, utf8(answer["start-host"]));
        EXPECT_EQ(c.say, utf8(answer["say"]));
        EXPECT_EQ(c.exitCode, utf8(answer["exit"]));
        EXPECT_NE("0", utf8(answer["lock"])) << "no lock handed over";
        // An update that goes on holds the host's lock from its start: its old host has ended for it.
        bool updateGoesOn = c.fromUpdates && c.exitCode[0] == 0;
        EXPECT_EQ(updateGoesOn, utf8(answer["host-lock"]) != "0") << "host-lock=" << utf8(answer["host-lock"]);
        EXPECT_EQ(c.outcome, outcomeSaid());
        EXPECT_FALSE(setupLockExists()) << "the lock outlived its owner's handle";
        EXPECT_FALSE(hostLockExists()) << "the host's lock outlived its owner's handle";
    }
    removeTree(other);
}

// A folder chosen by hand on the folder page, held to the rules of /D=: its one form, what it holds, and
// the text that refuses it. Someone else's files take a folder, unless it is the default one, however
// that is spelt.
TEST_F(EnginePlan, ChoosesAFolderChosenByHandByTheRulesOfTheFolderSwitch) {
    const Tree installedB = whole(B, USER);
    const std::wstring defaultFolder = EnginePlan::defaultFolder();
    std::wstring longOne = base + L"\\";
    while (longOne.size() < 121) longOne += L'x';
    std::wstring upperDefault = defaultFolder;
    for (auto &c : upperDefault)
        if (c >= L'a' && c <= L'z') c = (wchar_t)(c - L'a' + L'A');
    const struct {
        const char *name;
        std::wstring given;
        const Tree *atRoot, *atDefault; // planted first; none when null
        std::wstring folder;            // the answer
        const char *found, *installed, *say;
    } table[] = {
        {"a new folder, with steps and a trailing backslash", root + L"\\x\\..\\.\\", nullptr, nullptr, root, "empty", "", ""},
        {"an installation", root, &installedB, nullptr, root, "installed", "1.10.0", ""},
        {"someone else's files", root, &USER, nullptr, root, "foreign", "", "folder-taken"},
        {"the default folder with files kept after an uninstall", upperDefault, nullptr, &USER, defaultFolder,
         "foreign", "", ""},
        {"the default folder in its short form", shortForm(localAppData()) + L"\\Programs\\ZEVIK", nullptr, &USER,
         defaultFolder, "foreign", "", ""},
        {"120 units", longOne.substr(0, 120), nullptr, nullptr, longOne.substr(0, 120), "empty", "", ""},
        {"121 units", longOne, nullptr, nullptr, longOne, "foreign", "", "long-folder"},
        {"inside Windows", L"C:\\shop\\..\\windows\\ZEVIK", nullptr, nullptr, L"C:\\windows\\ZEVIK", "foreign", "",
         "system-folder"},
        {"relative", L"Shop", nullptr, nullptr, L"", "foreign", "", "bad-folder"},
        {"a drive's root", L"C:\\", nullptr, nullptr, L"", "foreign", "", "bad-folder"},
    };
    std::wstring answerPath = base + L"\\chosen.txt";
    CreateDirectoryW((localAppData() + L"\\Programs").c_str(), NULL); // a new prefix has none
    for (const auto &c : table) {
        SCOPED_TRACE(c.name);
        removeTree(root);
        removeTree(defaultFolder);
        if (c.atRoot) writeTree(root, *c.atRoot);
        if (c.atDefault) writeTree(defaultFolder, *c.atDefault);
        DeleteFileW(answerPath.c_str());
        EXPECT_EQ(0u, product({L"choose", c.given, L"120", answerPath}));
        Answer answer = readAnswer(answerPath);
        if (c.folder == defaultFolder) {
            EXPECT_EQ(CSTR_EQUAL, CompareStringOrdinal(answer["folder"].c_str(), -1, c.folder.c_str(), -1, TRUE))
                << utf8(answer["folder"]);
        } else if (strcmp(c.say, "system-folder") == 0) {
            EXPECT_EQ(CSTR_EQUAL, CompareStringOrdinal(answer["folder"].c_str(), -1, c.folder.c_str(), -1, TRUE))
                << utf8(answer["folder"]);
        } else {
            EXPECT_EQ(utf8(c.folder), utf8(answer["folder"]));
        }
        EXPECT_EQ(c.found, utf8(answer["found"]));
        EXPECT_EQ(c.installed, utf8(answer["installed"]));
        EXPECT_EQ(c.say, utf8(answer["say"]));
    }
    removeTree(defaultFolder);
    DeleteFileW(answerPath.c_str());
}

// Started from the updates folder however that folder is spelt; from anywhere else not.
TEST_F(EnginePlan, TellsAnUpdateByItsFolderComparedInItsOneForm) {
    std::wstring upper = updates;
    for (auto &c : upper)
        if (c >= L'a' && c <= L'z') c = (wchar_t)(c - L'a' + L'A');
    const struct {
        std::wstring folder;
        const wchar_t *update;
    } table[] = {
        {updates, L"1"},
        {upper, L"1"},
        {updates + L"\\", L"1"},
        {updates + L"\\..\\updates\\.", L"1"},
        {shortForm(localAppData()) + L"\\ZEVIK-local\\updates", L"1"},
        {updates + L"\\sub", L"0"},
        {updates + L"-old", L"0"},
        {localAppData() + L"\\ZEVIK-local", L"0"},
        {L"updates", L"0"},
    };
    for (const auto &c : table) {
        SCOPED_TRACE(utf8(c.folder));
        DWORD code = NOT_RUN;
        Answer answer = plan(L"2.0.0", c.folder, L"\"x.exe\"", {}, &code);
        EXPECT_EQ(0u, code);
        EXPECT_EQ(utf8(c.update), utf8(answer["update"]));
    }
}

// One setup program at a time: the lock outlives the engine in the setup program that asked, a second
// one is refused (quietly when it is an update), and an update waits for a trial's lock to go.
TEST_F(EnginePlan, HandsTheSetupLockToTheSetupProgramAndWaitsForATrialOnly) {
    DWORD code = NOT_RUN;
    DeleteFileW(answerFile().c_str());
    ASSERT_TRUE(writeUtf16(questionFile(), base + L"\n\"x.exe\""));
    std::vector<std::wstring> args = {L"plan", L"2.0.0", questionFile(), answerFile(),
                                      std::to_wstring(GetCurrentProcessId()), L"120"};
    EXPECT_EQ(0u, product(args));
    Answer first = readAnswer(answerFile());
    EXPECT_EQ("", utf8(first["exit"]));
    EXPECT_TRUE(setupLockExists()) << "the lock went with the engine";
    // Taken: a wizard is told, an update ends quietly, neither waits without a trial.
    Answer second = plan(L"2.0.0", base, L"\"x.exe\"", {}, &code);
    EXPECT_EQ(0u, code);
    EXPECT_EQ("setup-running", utf8(second["say"]));
    EXPECT_EQ("2", utf8(second["exit"]));
    EXPECT_EQ("0", utf8(second["lock"]));
    Answer update = plan(L"2.0.0", updates, L"\"x.exe\"", {}, &code);
    EXPECT_EQ("", utf8(update["say"]));
    EXPECT_EQ("2", utf8(update["exit"]));
    releasePlanLock(first);
    EXPECT_FALSE(setupLockExists());

    // A trial holds the lock: an update waits until it is let go, then goes on with it.
    HANDLE trialLock = CreateMutexW(NULL, FALSE, SETUP_LOCK_NAME);
    HANDLE mark = CreateMutexW(NULL, FALSE, TRIAL_MARK_NAME);
    ASSERT_TRUE(trialLock && mark);
    Answer wizard = plan(L"2.0.0", base, L"\"x.exe\"", {}, &code);
    EXPECT_EQ("setup-running", utf8(wizard["say"])) << "only an update waits for a trial";
    DeleteFileW(answerFile().c_str());
    ASSERT_TRUE(writeUtf16(questionFile(), updates + L"\n\"x.exe\""));
    HANDLE waiting = startChild(besideMe(L"setupengine.exe"),
                                L"plan 2.0.0 " + quoted(questionFile()) + L" " + quoted(answerFile()) + L" " +
                                    std::to_wstring(GetCurrentProcessId()) + L" 120");
    ASSERT_TRUE(waiting);
    // It waits up to 90 s: a second is nothing to it, however busy the machine.
    EXPECT_EQ((DWORD)WAIT_TIMEOUT, WaitForSingleObject(waiting, 1000)) << "the update did not wait for the trial";
    CloseHandle(trialLock);
    EXPECT_EQ((DWORD)WAIT_OBJECT_0, WaitForSingleObject(waiting, CHILD_WAIT_MS));
    DWORD waitedCode = NOT_RUN;
    GetExitCodeProcess(waiting, &waitedCode);
    CloseHandle(waiting);
    CloseHandle(mark);
    EXPECT_EQ(0u, waitedCode);
    Answer after = readAnswer(answerFile());
    EXPECT_EQ("1", utf8(after["update"]));
    EXPECT_EQ("", utf8(after["say"]));
    EXPECT_NE("0", utf8(after["lock"]));
    EXPECT_TRUE(setupLockExists());
    releasePlanLock(after);
    EXPECT_FALSE(setupLockExists());
}

// A plan asked wrongly changes nothing and answers nothing.
TEST_F(EnginePlan, RefusesWhatIsNoQuestion) {
    ASSERT_TRUE(writeUtf16(questionFile(), base + L"\n\"x.exe\""));
    std::wstring pid = std::to_wstring(GetCurrentProcessId());
    const std::vector<std::wstring> table[] = {
        {L"plan", L"2.0.0", questionFile(), answerFile(), pid},
        {L"plan", L"2.0.0", questionFile(), answerFile(), L"0", L"120"},
        {L"plan", L"2.0.0", questionFile(), answerFile(), L"12x", L"120"},
        {L"plan", L"2.0.0", questionFile(), answerFile(), pid, L"0"},
        {L"plan", L"2.0.0", questionFile(), answerFile(), pid, L"-1"},
        {L"plan", L"2.0.0", questionFile(), answerFile(), pid, L"120", L"--force"},
        {L"plan", L"", questionFile(), answerFile(), pid, L"120"},
        {L"plan", L"2.0.0", base + L"\\no question.txt", answerFile(), pid, L"120"},
    };
    for (const auto &args : table) {
        SCOPED_TRACE(utf8(args.back()));
        DeleteFileW(answerFile().c_str());
        EXPECT_EQ(2u, product(args));
        EXPECT_EQ("<unreadable>", readBytes(answerFile()));
        EXPECT_FALSE(setupLockExists());
    }
}


// ---- the host's start --------------------------------------------------------------------------------

const wchar_t HOST_LOCK_NAME[] = L"" NAME_HOST_LOCK;

// The processes whose window is the host's.
std::vector<DWORD> hostWindowOwners() {
    std::vector<DWORD> owners;
    for (HWND window = FindWindowExW(NULL, NULL, L"" NAME_HOST_CLASS, NULL); window;
         window = FindWindowExW(NULL, window, L"" NAME_HOST_CLASS, NULL)) {
        DWORD id = 0;
        GetWindowThreadProcessId(window, &id);
        owners.push_back(id);
    }
    return owners;
}

// Waits until a host's window is there; false when none comes within CHILD_WAIT_MS.
bool hostWindowComes() {
    for (ULONGLONG until = GetTickCount64() + CHILD_WAIT_MS; GetTickCount64() < until; Sleep(50))
        if (!hostWindowOwners().empty()) return true;
    return false;
}

class EngineHostStart : public Engine {
protected:
    std::wstring elsewhere; // a host that runs from another folder
    std::wstring folderFile() const { return base + L"\\host-folder.txt"; }

    void SetUp() override {
        Engine::SetUp();
        elsewhere = base + L"\\Başka";
        SetEnvironmentVariableW(L"ZEVIK_CHILD_FOLDER_FILE", folderFile().c_str());
    }

    void TearDown() override {
        SetEnvironmentVariableW(L"ZEVIK_CHILD_FOLDER_FILE", NULL);
        endProcesses(processesFrom(root + L"\\"));
        endProcesses(processesFrom(elsewhere + L"\\"));
        Engine::TearDown();
    }

    // The folder that the last host started was started in, as it told.
    std::wstring hostsFolder() const {
        std::string bytes = readBytes(folderFile());
        if (bytes == "<unreadable>") return L"-";
        return std::wstring((const wchar_t *)bytes.data(), bytes.size() / sizeof(wchar_t));
    }
};

// The setup program's start of the installed host: the host of the folder, in the folder, unless a host
// runs already (its window is there), whether or not this run asked a host to close; never a second one.
TEST_F(EngineHostStart, StartsTheFoldersHostInItsFolderOnlyWhenNoHostRuns) {
    const std::string child = readBytes(besideMe(L"engine_child.exe"));
    Version runs = A;
    runs.files[L"ZEVIK.exe"] = child;
    const struct {
        const char *name;
        bool hostInFolder, hostRunsElsewhere, closed;
        DWORD code;
    } table[] = {
        {"no host runs", true, false, false, 0},
        {"no host runs after this run's close", true, false, true, 0},
        {"a host runs", true, true, false, 1},
        {"a host runs after this run's close", true, true, true, 1},
        {"no host in the folder", false, false, false, 1},
        {"no host in the folder after this run's close", false, false, true, 1},
    };
    for (const auto &c : table) {
        SCOPED_TRACE(c.name);
        install(c.hostInFolder ? runs : A, USER, nullptr);
        if (!c.hostInFolder) DeleteFileW((root + L"\\ZEVIK.exe").c_str());
        if (c.hostRunsElsewhere) {
            writeTree(elsewhere, {{L"ZEVIK.exe", child}});
            HANDLE other = startChild(elsewhere + L"\\ZEVIK.exe", L"");
            ASSERT_TRUE(other);
            CloseHandle(other);
            ASSERT_TRUE(hostWindowComes());
        }
        DeleteFileW(folderFile().c_str());
        std::vector<std::wstring> args = {L"start-host", root};
        if (c.closed) args.push_back(L"--closed");
        if (c.hostRunsElsewhere && !c.closed) {
            // A host that nobody asked to close holds its lock as long as it runs: its window is enough,
            // and the start ends at once instead of waiting a minute for the lock.
            HANDLE lock = CreateMutexW(NULL, FALSE, HOST_LOCK_NAME);
            ASSERT_TRUE(lock);
            HANDLE start = startChild(besideMe(L"setupengine.exe"), L"start-host " + quoted(std::wstring(root)));
            ASSERT_TRUE(start);
            EXPECT_EQ((DWORD)WAIT_OBJECT_0, WaitForSingleObject(start, 30000)) << "it waited for a running host's lock";
            DWORD code = NOT_RUN;
            GetExitCodeProcess(start, &code);
            EXPECT_EQ(c.code, code);
            CloseHandle(start);
            CloseHandle(lock);
        } else {
            EXPECT_EQ(c.code, product(args));
        }
        if (c.code == 0) {
            ASSERT_TRUE(hostWindowComes());
            for (ULONGLONG until = GetTickCount64() + CHILD_WAIT_MS; hostsFolder() == L"-" && GetTickCount64() < until;)
                Sleep(50);
            EXPECT_EQ(utf8(root), utf8(hostsFolder())) << "not started in the install folder";
            // Once it runs, a start again starts nothing, the setup program's close or not.
            EXPECT_EQ(1u, product(args));
        }
        EXPECT_EQ(c.code == 0 ? 1u : 0u, processesFrom(root + L"\\ZEVIK.exe").size());
        EXPECT_EQ(c.hostRunsElsewhere ? 1u : 0u, processesFrom(elsewhere + L"\\").size());
        EXPECT_EQ(c.code == 0 || c.hostRunsElsewhere ? 1u : 0u, hostWindowOwners().size());
        endProcesses(processesFrom(root + L"\\"));
        endProcesses(processesFrom(elsewhere + L"\\"));
        removeTree(elsewhere);
    }
}

// A host that closes holds its lock until it has ended: the start waits for it, with or without this
// run's close, and starts the host once it is let go of; a host that comes up meanwhile is not doubled.
TEST_F(EngineHostStart, WaitsForTheHostsLockAndStartsNoSecondHost) {
    const std::string child = readBytes(besideMe(L"engine_child.exe"));
    Version runs = A;
    runs.files[L"ZEVIK.exe"] = child;
    install(runs, USER, nullptr);
    writeTree(elsewhere, {{L"ZEVIK.exe", child}});
    for (bool closed : {false, true}) {
        for (bool otherComes : {false, true}) {
            SCOPED_TRACE(std::string(closed ? "--closed" : "no close") + (otherComes ? ", a host comes meanwhile" : ""));
            HANDLE lock = CreateMutexW(NULL, FALSE, HOST_LOCK_NAME);
            ASSERT_TRUE(lock);
            HANDLE start = startChild(besideMe(L"setupengine.exe"),
                                      L"start-host " + quoted(std::wstring(root)) + (closed ? L" --closed" : L""));
            ASSERT_TRUE(start);
            // It waits up to a minute: a second is nothing to it, however busy the machine.
            EXPECT_EQ((DWORD)WAIT_TIMEOUT, WaitForSingleObject(start, 1000)) << "it did not wait for the lock";
            EXPECT_TRUE(hostWindowOwners().empty()) << "a host started while the lock was held";
            if (otherComes) {
                HANDLE other = startChild(elsewhere + L"\\ZEVIK.exe", L"");
                ASSERT_TRUE(other);
                CloseHandle(other);
                ASSERT_TRUE(hostWindowComes());
            }
            CloseHandle(lock);
            EXPECT_EQ((DWORD)WAIT_OBJECT_0, WaitForSingleObject(start, CHILD_WAIT_MS));
            DWORD code = NOT_RUN;
            GetExitCodeProcess(start, &code);
            CloseHandle(start);
            EXPECT_EQ(otherComes ? 1u : 0u, code);
            if (!otherComes) {
                EXPECT_TRUE(hostWindowComes());
            }
            EXPECT_EQ(otherComes ? 0u : 1u, processesFrom(root + L"\\ZEVIK.exe").size());
            EXPECT_EQ(1u, hostWindowOwners().size());
            endProcesses(processesFrom(root + L"\\"));
            endProcesses(processesFrom(elsewhere + L"\\"));
        }
    }
}

// The close before a removal or a put-back: the host's lock taken for the setup program (it outlives the
// engine in the process that asked, and only there), a running host asked to close and waited for; what
// does not close fails the wait with its reason, the lock handed over all the same.
TEST_F(EngineHostStart, CloseHostHandsTheLockOverAsksTheHostToCloseAndWaits) {
    const std::string child = readBytes(besideMe(L"engine_child.exe"));
    Version runs = A;
    runs.files[L"ZEVIK.exe"] = child;
    runs.files[L"bin\\tool.exe"] = child;
    const struct {
        const char *name;
        bool hostRuns, toolRuns;
        const wchar_t *limit;
        DWORD code;
        const char *closed, *reason;
    } table[] = {
        {"a host runs", true, false, L"60000", 0, "1", "<unreadable>"},
        {"nothing runs", false, false, L"60000", 0, "0", "<unreadable>"},
        {"a program of the folder runs on", false, true, L"1000", 1, "0", "busy"},
    };
    const std::wstring answerFile = base + L"\\closed.txt", reasonFile = base + L"\\reason.txt";
    for (const auto &c : table) {
        SCOPED_TRACE(c.name);
        install(runs, USER, nullptr);
        if (c.hostRuns) {
            HANDLE host = startChild(root + L"\\ZEVIK.exe", L"");
            ASSERT_TRUE(host);
            CloseHandle(host);
            ASSERT_TRUE(hostWindowComes());
        }
        if (c.toolRuns) {
            HANDLE tool = startChild(root + L"\\bin\\tool.exe", L"sleep 600000");
            ASSERT_TRUE(tool);
            children.push_back(tool);
        }
        DeleteFileW(answerFile.c_str());
        DeleteFileW(reasonFile.c_str());
        EXPECT_EQ(c.code, product({L"--reason", reasonFile, L"close-host", root, c.limit, answerFile,
                                   std::to_wstring(GetCurrentProcessId())}));
        Answer answer = readAnswer(answerFile);
        EXPECT_EQ(c.closed, utf8(answer["closed"]));
        EXPECT_EQ(c.reason, readBytes(reasonFile));
        EXPECT_TRUE(processesFrom(root + L"\\ZEVIK.exe").empty()) << "the host runs on";
        EXPECT_TRUE(hostWindowOwners().empty());
        ULONGLONG lock = wcstoull(answer["lock"].c_str(), NULL, 10);
        EXPECT_NE(0u, lock) << "no lock handed over";
        EXPECT_TRUE(hostLockExists()) << "the lock went with the engine";
        if (lock) CloseHandle((HANDLE)(UINT_PTR)lock);
        EXPECT_FALSE(hostLockExists()) << "the lock outlived its owner's handle";
        endProcesses(processesFrom(root + L"\\"));
    }
}

// A start or a close asked wrongly does nothing.
TEST_F(EngineHostStart, RefusesWhatIsNoStartOrClose) {
    Version runs = A;
    runs.files[L"ZEVIK.exe"] = readBytes(besideMe(L"engine_child.exe"));
    install(runs, USER, nullptr);
    const std::vector<std::wstring> table[] = {
        {L"start-host", root, L"--close"},
        {L"start-host", root, L"--closed", L"--closed"},
        {L"close-host", root, L"60000", base + L"\\closed.txt"},
        {L"close-host", root, L"-1", base + L"\\closed.txt", std::to_wstring(GetCurrentProcessId())},
        {L"close-host", root, L"60000", base + L"\\closed.txt", L"0"},
    };
    for (const auto &args : table) {
        SCOPED_TRACE(utf8(args.back()));
        EXPECT_EQ(2u, product(args));
        EXPECT_TRUE(processesFrom(root + L"\\").empty());
        EXPECT_FALSE(hostLockExists());
        EXPECT_EQ("<unreadable>", readBytes(base + L"\\closed.txt"));
    }
}


// ---- the uninstaller's decisions -------------------------------------------------------------------------

class EngineRemoval : public EnginePlan {
protected:
    std::wstring other; // another folder

    void SetUp() override {
        EnginePlan::SetUp();
        other = base + L"\\Başka";
    }

    void TearDown() override {
        RegDeleteKeyValueW(HKEY_CURRENT_USER, APPROVED_KEY, L"ZEVIK");
        EnginePlan::TearDown();
    }

    // The uninstaller's start in FOLDER, the lock it handed over released again; its exit code in CODE.
    Answer unplan(const std::wstring &folder, DWORD *code) {
        DeleteFileW(answerFile().c_str());
        *code = product({L"unplan", folder + L"\\.", answerFile(), std::to_wstring(GetCurrentProcessId())});
        Answer answer = readAnswer(answerFile());
        releasePlanLock(answer);
        return answer;
    }
};

// An uninstaller removes only the installation it belongs to: the folder that the entry names, however
// either is spelt, or without an entry a folder that holds an installed manifest. The lock is handed over.
TEST_F(EngineRemoval, UnplanRemovesOnlyTheInstallationTheUninstallerBelongsTo) {
    const Tree installedB = whole(B, USER);
    std::wstring plainI = root;
    plainI.replace(plainI.find(L"ZEVİK"), 5, L"ZEVIK");
    const struct {
        const char *name;
        const Tree *tree;          // at root
        const Tree *otherTree;     // at plainI
        std::wstring entry;        // InstallLocation; none when ""
        std::wstring given;        // the uninstaller's folder; root when ""
        std::wstring folder, answeredEntry;
        const char *say, *exitCode;
    } table[] = {
        {"the entry's folder", &installedB, nullptr, root, L"", root, root, "", ""},
        {"the entry as older setup programs wrote it", &installedB, nullptr, L"?short\\", L"", root, root, "", ""},
        {"the uninstaller's folder spelt short", &installedB, nullptr, root, L"?short", root, root, "", ""},
        {"the entry names another folder", &installedB, nullptr, other, L"", root, other, "not-ours", "2"},
        {"I for İ is another folder", &installedB, &installedB, root, plainI, plainI, root, "not-ours", "2"},
        {"no entry, a manifest", &installedB, nullptr, L"", L"", root, L"", "", ""},
        {"no entry, no manifest", &USER, nullptr, L"", L"", root, L"", "not-ours", "2"},
    };
    for (const auto &c : table) {
        SCOPED_TRACE(c.name);
        removeTree(root);
        removeTree(plainI);
        removeTree(other);
        writeTree(root, *c.tree);
        if (c.otherTree) writeTree(plainI, *c.otherTree);
        writeTree(other, {});
        clearEntries();
        std::wstring entry = c.entry == L"?short\\" ? shortForm(root) + L"\\" : c.entry;
        if (!entry.empty()) setText(UNINSTALL_KEY, L"InstallLocation", entry);
        std::wstring given = c.given.empty() ? root : c.given == L"?short" ? shortForm(root) : c.given;
        DWORD code = NOT_RUN;
        Answer answer = unplan(given, &code);
        EXPECT_EQ(0u, code);
        EXPECT_EQ(utf8(c.folder), utf8(answer["folder"]));
        EXPECT_EQ(utf8(c.answeredEntry), utf8(answer["entry"]));
        EXPECT_EQ(c.say, utf8(answer["say"]));
        EXPECT_EQ(c.exitCode, utf8(answer["exit"]));
        EXPECT_NE("0", utf8(answer["lock"])) << "no lock handed over";
        EXPECT_FALSE(setupLockExists()) << "the lock outlived its owner's handle";
    }
    removeTree(plainI);
    removeTree(other);
}

// One setup program at a time: the lock that the uninstaller was handed outlives the engine, and an
// uninstaller that meets it taken is refused; asked wrongly, unplan answers nothing.
TEST_F(EngineRemoval, UnplanHandsTheSetupLockOverAndIsRefusedWhileASetupProgramHoldsIt) {
    writeTree(root, whole(B, USER));
    DeleteFileW(answerFile().c_str());
    EXPECT_EQ(0u, product({L"unplan", root, answerFile(), std::to_wstring(GetCurrentProcessId())}));
    Answer first = readAnswer(answerFile());
    EXPECT_EQ("", utf8(first["say"]));
    EXPECT_TRUE(setupLockExists()) << "the lock went with the engine";
    DWORD code = NOT_RUN;
    Answer second = unplan(root, &code);
    EXPECT_EQ(0u, code);
    EXPECT_EQ("setup-running", utf8(second["say"]));
    EXPECT_EQ("2", utf8(second["exit"]));
    EXPECT_EQ("0", utf8(second["lock"]));
    releasePlanLock(first);
    EXPECT_FALSE(setupLockExists());

    std::wstring pid = std::to_wstring(GetCurrentProcessId());
    const std::vector<std::wstring> wrong[] = {
        {L"unplan", root, answerFile()},
        {L"unplan", root, answerFile(), L"0"},
        {L"unplan", root, answerFile(), L"12x"},
        {L"unplan", L"", answerFile(), pid},
        {L"finish-removal", root, L""},
        {L"finish-removal", L"", L"", answerFile()},
    };
    for (const auto &args : wrong) {
        SCOPED_TRACE(utf8(args[0] + L" " + args[1] + L" " + args.back()));
        DeleteFileW(answerFile().c_str());
        EXPECT_EQ(2u, product(args));
        EXPECT_EQ("<unreadable>", readBytes(answerFile()));
        EXPECT_FALSE(setupLockExists());
    }
}

// After the removal, what named this installation goes and nothing else: the emptied folder (not one
// with the user's files), the Run value that starts its host (spelt as the file system compares) with
// its mark, the engine's copies in any case; the entry is told to go when it named this folder at the
// start or, with none then, when the removal's recovery wrote one for it, and the shortcut unless the
// entry was another installation's.
TEST_F(EngineRemoval, FinishRemovalTakesWhatNamedThisInstallationAndNothingElse) {
    std::wstring upperHost = L"\"" + root + L"\\ZEVIK.exe\"";
    for (auto &c : upperHost)
        if (c >= L'a' && c <= L'z') c = (wchar_t)(c - L'a' + L'A');
    const struct {
        const char *name;
        bool userFiles;            // left in the folder
        std::wstring runValue;     // none when ""
        std::wstring entryNow;     // InstallLocation after the removal; none when ""
        std::wstring entryAtStart; // as unplan answered it
        bool folderGoes, runGoes, entryGoes;
        const char *shortcut;
    } table[] = {
        {"this installation's", false, L"\"" + root + L"\\ZEVIK.exe\"", root, root, true, true, true, "1"},
        {"the Run value spelt otherwise", false, upperHost, root, root, true, true, true, "1"},
        {"the user's files stay", true, L"\"" + root + L"\\ZEVIK.exe\"", root, root, false, true, true, "1"},
        {"another installation's entry and Run value", false, L"\"" + other + L"\\ZEVIK.exe\"", other, other, true,
         false, false, "0"},
        {"no entry then, the recovery's now", false, L"", root, L"", true, false, true, "1"},
        {"no entry then, another's now", false, L"", other, L"", true, false, false, "1"},
        {"no entry at all", false, L"", L"", L"", true, false, false, "1"},
    };
    for (const auto &c : table) {
        SCOPED_TRACE(c.name);
        removeTree(root);
        writeTree(root, c.userFiles ? USER : Tree{});
        clearEntries();
        RegDeleteKeyValueW(HKEY_CURRENT_USER, APPROVED_KEY, L"ZEVIK");
        if (!c.runValue.empty()) {
            setText(RUN_KEY, L"ZEVIK", c.runValue);
            BYTE mark[12] = {3};
            RegSetKeyValueW(HKEY_CURRENT_USER, APPROVED_KEY, L"ZEVIK", REG_BINARY, mark, sizeof mark);
        }
        if (!c.entryNow.empty()) writeEntryOf(c.entryNow, L"1.10.0");
        for (const wchar_t *copy : {L"setupengine.exe", L"setupengine.old"})
            ASSERT_TRUE(writeBytes(localRecordFile(copy), "an engine's copy"));
        DeleteFileW(answerFile().c_str());
        EXPECT_EQ(0u, product({L"finish-removal", root + L"\\.", c.entryAtStart + L"\\.", answerFile()}));
        Answer answer = readAnswer(answerFile());
        EXPECT_EQ(c.shortcut, utf8(answer["shortcut"]));
        EXPECT_EQ(c.entryGoes ? "1" : "0", utf8(answer["entry"]));
        EXPECT_EQ(!c.folderGoes, GetFileAttributesW(root.c_str()) != INVALID_FILE_ATTRIBUTES);
        if (c.userFiles) {
            EXPECT_EQ("", treeDiff(withParents(USER), readTree(root)));
        }
        EXPECT_EQ(c.runGoes || c.runValue.empty(), regText(RUN_KEY, L"ZEVIK") == L"-");
        DWORD bytes = 0;
        bool markThere = RegGetValueW(HKEY_CURRENT_USER, APPROVED_KEY, L"ZEVIK", RRF_RT_ANY, NULL, NULL, &bytes) == ERROR_SUCCESS;
        EXPECT_EQ(!c.runGoes && !c.runValue.empty(), markThere);
        // The entry is the setup program's to delete, after the shortcut: the last trace of the installation.
        EXPECT_EQ(utf8(c.entryNow.empty() ? L"-" : c.entryNow), utf8(regText(UNINSTALL_KEY, L"InstallLocation")));
        for (const wchar_t *copy : {L"setupengine.exe", L"setupengine.old"})
            EXPECT_EQ("<unreadable>", readBytes(localRecordFile(copy))) << utf8(copy);
    }
}

// The emptied folder may be some process's working folder for a moment (the update that the closing host
// started): its removal is tried again for a few seconds, and the rest is done whether it goes or not.
TEST_F(EngineRemoval, FinishRemovalTriesTheEmptiedFolderAgainForAFewSeconds) {
    const struct {
        const char *name;
        const wchar_t *fault;
        size_t tries;
        bool folderGoes;
    } table[] = {
        {"free at once", L"", 1, true},
        {"held once", L"fail 1 32", 2, true},
        {"held throughout", L"hold 1 32", 50, false},
    };
    for (const auto &c : table) {
        SCOPED_TRACE(c.name);
        removeTree(root);
        writeTree(root, {});
        clearEntries();
        writeEntryOf(root, L"1.10.0");
        DeleteFileW(logFile().c_str());
        DeleteFileW(answerFile().c_str());
        EXPECT_EQ(0u, faulty({L"finish-removal", root, root, answerFile()}, c.fault, logFile()));
        EXPECT_EQ(c.tries, opNumbers(readLines(logFile()), "removefolder", root).size());
        EXPECT_EQ(!c.folderGoes, GetFileAttributesW(root.c_str()) != INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ("1", utf8(readAnswer(answerFile())["entry"])) << "the rest was not done";
    }
}

} // namespace
