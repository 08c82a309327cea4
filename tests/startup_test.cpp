// Start-up of the host run in this process: the order of its steps, its silent failures and its one clean-up.
// The platform calls that Wine cannot make fail are substituted in this program only (through their import
// pointers), forward to the real ones, and write what they did into one trace.
#include "host.h"
#include "remove_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR commandLine, int show);

namespace {

typedef std::vector<std::wstring> Trace;

enum Fault : unsigned {
    FAULT_MUTEX = 1,
    FAULT_WINDOW = 2,
    FAULT_OUT_PIPE = 4,
    FAULT_IN_PIPE = 8,
    FAULT_NUL = 16,
    FAULT_JOB = 32,
    FAULT_LIMIT = 64,
    FAULT_ASSIGN = 128,
    FAULT_THREAD = 256,
};

// What the substitutes see. Start-up runs on this thread; the reader thread of a full run only closes
// its pipe end, so the trace and the names are shared under one lock.
unsigned faults;
std::atomic<bool> recording{false};
std::recursive_mutex traceLock;
Trace trace;
std::map<HANDLE, std::wstring> names; // handles that start-up made, by their role
// Handle values that were closed under their role, until a new handle of a known role takes the value.
// Once the host has shown its box after releasing them, every write, close or job termination on one of
// them is recorded: the value may by then name an object that is not the host's.
std::map<HANDLE, std::wstring> released;
bool watchReleased;
bool showBoxes; // the boxes are shown for real, for a second thread to answer, instead of answered at once
int pipeCalls;
// The own path that GetModuleFileNameW reports: the real one when unset, 0 characters when `moduleFails`.
std::wstring modulePath;
bool moduleFails;
std::wstring layoutDir; // the install folder of this test; its app folder collects the children's markers

struct ProcessCall {
    bool made = false;
    std::wstring application, commandLine, directory;
    bool attributesNull = false, environmentNull = false;
    BOOL inherit = FALSE;
    DWORD flags = 0;
    STARTUPINFOW startup = {};
    std::wstring stdInput, stdOutput, stdError; // roles of the standard handles
    std::map<std::wstring, bool> inheritable;   // inheritance flag of each role's handle at the call
    std::map<std::wstring, std::wstring> environment;
    HANDLE process = NULL; // our own handle to the child, kept after the host closed its own
} processCall;

struct LimitCall {
    JOBOBJECTINFOCLASS infoClass = JobObjectBasicLimitInformation;
    DWORD length = 0;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
} limitCall;

struct PipeCall {
    DWORD length = 0;
    bool descriptorNull = false;
    BOOL inherit = FALSE;
    DWORD size = 1;
};
std::vector<PipeCall> pipeCallsMade;

std::vector<std::wstring> armed; // every timer armed on the host window, as "id ms"; apart from the trace
HANDLE treeProcesses[2]; // the child and its own child, opened by the failing CreateThread
HANDLE readerCopy;       // our own handle to the reader thread of a full run
INT_PTR shellResult = 42; // what ShellExecuteW answers: above 32 means started
std::atomic<bool> holdReader{false};
HANDLE releaseReader = CreateEventW(NULL, TRUE, FALSE, NULL);
DWORD mainThread = GetCurrentThreadId();

template <typename F> F realFunction(const wchar_t *dll, const char *name) {
    return (F)(void *)GetProcAddress(GetModuleHandleW(dll), name);
}
#define REAL(dll, fn) realFunction<decltype(&fn)>(dll, #fn)

void note(const std::wstring &event) {
    DWORD error = GetLastError(); // the host reads the last error right after some of these calls
    std::lock_guard<std::recursive_mutex> hold(traceLock);
    if (recording) trace.push_back(event);
    SetLastError(error);
}

void nameHandle(HANDLE handle, const wchar_t *role) {
    std::lock_guard<std::recursive_mutex> hold(traceLock);
    if (handle && handle != INVALID_HANDLE_VALUE) {
        names[handle] = role;
        released.erase(handle);
    }
}

void noteReleasedUse(const wchar_t *what, HANDLE handle) {
    std::lock_guard<std::recursive_mutex> hold(traceLock);
    auto found = released.find(handle);
    if (watchReleased && found != released.end()) note(what + std::wstring(L" released ") + found->second);
}

std::wstring roleOf(HANDLE handle) {
    std::lock_guard<std::recursive_mutex> hold(traceLock);
    auto found = names.find(handle);
    return found == names.end() ? L"?" : found->second;
}

std::wstring variable(const wchar_t *name) {
    wchar_t value[256];
    DWORD length = GetEnvironmentVariableW(name, value, 256);
    return length == 0 || length >= 256 ? L"<absent>" : std::wstring(value);
}

// The first marker in the app folder whose name starts with `kind`, as the process id in it.
DWORD markerPid(const wchar_t *kind) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((layoutDir + L"\\app\\" + kind + L"-*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return 0;
    FindClose(search);
    return (DWORD)wcstoul(found.cFileName + wcslen(kind) + 1, NULL, 10);
}

// The substitutes. Outside the host's start-up they only forward.

HANDLE WINAPI fakeCreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL owned, LPCWSTR name) {
    if (recording && (faults & FAULT_MUTEX)) {
        note(L"create mutex failed");
        SetLastError(ERROR_ACCESS_DENIED);
        return NULL;
    }
    HANDLE mutexMade = REAL(L"kernel32.dll", CreateMutexW)(attributes, owned, name);
    if (!recording) return mutexMade;
    nameHandle(mutexMade, L"mutex");
    note(std::wstring(L"create mutex ") + name + (attributes || owned ? L" (owned or with attributes)" : L""));
    return mutexMade;
}

HWND WINAPI fakeCreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR title, DWORD style, int x, int y,
                                int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                                LPVOID param) {
    if (recording && (faults & FAULT_WINDOW)) {
        note(L"create window failed");
        return NULL;
    }
    note(L"create window");
    return REAL(L"user32.dll", CreateWindowExW)(exStyle, className, title, style, x, y, width, height, parent,
                                               menu, instance, param);
}

DWORD WINAPI fakeGetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
    if (!recording || module) return REAL(L"kernel32.dll", GetModuleFileNameW)(module, buffer, size);
    note(L"module path");
    if (modulePath.empty() && !moduleFails) return REAL(L"kernel32.dll", GetModuleFileNameW)(module, buffer, size);
    if (moduleFails) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // As the system does: a path that does not fit is cut to size - 1 characters, and size is returned.
    DWORD length = (DWORD)modulePath.size();
    DWORD copied = length < size ? length : size - 1;
    wmemcpy(buffer, modulePath.c_str(), copied);
    buffer[copied] = 0;
    if (length < size) return length;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
}

BOOL WINAPI fakeCreatePipe(PHANDLE readEnd, PHANDLE writeEnd, LPSECURITY_ATTRIBUTES attributes, DWORD size) {
    if (!recording) return REAL(L"kernel32.dll", CreatePipe)(readEnd, writeEnd, attributes, size);
    bool first = pipeCalls++ == 0;
    std::wstring what = first ? L"pipe out" : L"pipe in";
    if (faults & (first ? FAULT_OUT_PIPE : FAULT_IN_PIPE)) {
        note(what + L" failed");
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    PipeCall call;
    call.length = attributes ? attributes->nLength : 0;
    call.descriptorNull = attributes && !attributes->lpSecurityDescriptor;
    call.inherit = attributes ? attributes->bInheritHandle : FALSE;
    call.size = size;
    pipeCallsMade.push_back(call);
    BOOL made = REAL(L"kernel32.dll", CreatePipe)(readEnd, writeEnd, attributes, size);
    nameHandle(*readEnd, first ? L"outRead" : L"inRead");
    nameHandle(*writeEnd, first ? L"outWrite" : L"input");
    note(what);
    return made;
}

BOOL WINAPI fakeSetHandleInformation(HANDLE handle, DWORD mask, DWORD flags) {
    if (recording)
        note(mask == HANDLE_FLAG_INHERIT && flags == 0 ? L"no-inherit " + roleOf(handle)
                                                        : L"handle flags " + roleOf(handle));
    return REAL(L"kernel32.dll", SetHandleInformation)(handle, mask, flags);
}

HANDLE WINAPI fakeCreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES attributes,
                              DWORD disposition, DWORD flags, HANDLE templateFile) {
    if (!recording || wcscmp(name, L"NUL") != 0)
        return REAL(L"kernel32.dll", CreateFileW)(name, access, share, attributes, disposition, flags,
                                                 templateFile);
    if (faults & FAULT_NUL) {
        note(L"open nul failed");
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    bool expected = access == GENERIC_WRITE && share == (FILE_SHARE_READ | FILE_SHARE_WRITE) && attributes &&
                    attributes->bInheritHandle && disposition == OPEN_EXISTING && flags == 0 && !templateFile;
    HANDLE device = REAL(L"kernel32.dll", CreateFileW)(name, access, share, attributes, disposition, flags,
                                                      templateFile);
    nameHandle(device, L"nulOut");
    note(expected ? L"open nul" : L"open nul (other arguments)");
    return device;
}

HANDLE WINAPI fakeCreateJobObjectW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name) {
    if (recording && (faults & FAULT_JOB)) {
        note(L"create job failed");
        return NULL;
    }
    HANDLE made = REAL(L"kernel32.dll", CreateJobObjectW)(attributes, name);
    if (!recording) return made;
    nameHandle(made, L"job");
    note(attributes || name ? L"create job (named or with attributes)" : L"create job");
    return made;
}

BOOL WINAPI fakeSetInformationJobObject(HANDLE jobHandle, JOBOBJECTINFOCLASS infoClass, LPVOID info,
                                        DWORD length) {
    if (!recording) return REAL(L"kernel32.dll", SetInformationJobObject)(jobHandle, infoClass, info, length);
    limitCall.infoClass = infoClass;
    limitCall.length = length;
    memcpy(&limitCall.limits, info, length < sizeof(limitCall.limits) ? length : sizeof(limitCall.limits));
    if (faults & FAULT_LIMIT) {
        note(L"limit job failed");
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    note(L"limit " + roleOf(jobHandle));
    return REAL(L"kernel32.dll", SetInformationJobObject)(jobHandle, infoClass, info, length);
}

BOOL WINAPI fakeSetEnvironmentVariableW(LPCWSTR name, LPCWSTR value) {
    if (recording) note((value ? L"set " : L"unset ") + std::wstring(name));
    return REAL(L"kernel32.dll", SetEnvironmentVariableW)(name, value);
}

bool inheritable(HANDLE handle) {
    DWORD flags = 0;
    return GetHandleInformation(handle, &flags) && (flags & HANDLE_FLAG_INHERIT);
}

BOOL WINAPI fakeCreateProcessW(LPCWSTR application, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                               LPSECURITY_ATTRIBUTES threadAttributes, BOOL inherit, DWORD flags,
                               LPVOID environment, LPCWSTR directory, LPSTARTUPINFOW startup,
                               LPPROCESS_INFORMATION info) {
    if (!recording)
        return REAL(L"kernel32.dll", CreateProcessW)(application, commandLine, processAttributes,
                                                    threadAttributes, inherit, flags, environment, directory,
                                                    startup, info);
    ProcessCall &call = processCall;
    call.made = true;
    call.application = application ? application : L"<null>";
    call.commandLine = commandLine ? commandLine : L"<null>";
    call.directory = directory ? directory : L"<null>";
    call.attributesNull = !processAttributes && !threadAttributes;
    call.environmentNull = !environment;
    call.inherit = inherit;
    call.flags = flags;
    call.startup = *startup;
    call.stdInput = roleOf(startup->hStdInput);
    call.stdOutput = roleOf(startup->hStdOutput);
    call.stdError = startup->hStdError == INVALID_HANDLE_VALUE ? L"invalid" : roleOf(startup->hStdError);
    for (auto &named : names) call.inheritable[named.second] = inheritable(named.first);
    for (const wchar_t *name : {ENV_DATA_DIR, ENV_PUBLIC_ORIGIN, L"ZEVIK_TEST_KEEP"})
        call.environment[name] = variable(name);
    BOOL made = REAL(L"kernel32.dll", CreateProcessW)(application, commandLine, processAttributes,
                                                     threadAttributes, inherit, flags, environment, directory,
                                                     startup, info);
    if (made) {
        nameHandle(info->hProcess, L"child");
        nameHandle(info->hThread, L"thread");
        DuplicateHandle(GetCurrentProcess(), info->hProcess, GetCurrentProcess(), &call.process, 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
    }
    note(made ? L"create process" : L"create process failed");
    return made;
}

BOOL WINAPI fakeAssignProcessToJobObject(HANDLE jobHandle, HANDLE process) {
    if (!recording) return REAL(L"kernel32.dll", AssignProcessToJobObject)(jobHandle, process);
    if (faults & FAULT_ASSIGN) {
        note(L"assign failed");
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    note(L"assign " + roleOf(process) + L" to " + roleOf(jobHandle));
    return REAL(L"kernel32.dll", AssignProcessToJobObject)(jobHandle, process);
}

BOOL WINAPI fakeTerminateProcess(HANDLE process, UINT code) {
    if (recording) note(L"terminate " + roleOf(process) + L" " + std::to_wstring(code));
    return REAL(L"kernel32.dll", TerminateProcess)(process, code);
}

DWORD WINAPI fakeResumeThread(HANDLE thread) {
    if (recording) note(L"resume " + roleOf(thread));
    return REAL(L"kernel32.dll", ResumeThread)(thread);
}

BOOL WINAPI fakeCloseHandle(HANDLE handle) {
    if (recording) {
        std::lock_guard<std::recursive_mutex> hold(traceLock);
        auto found = names.find(handle);
        if (found != names.end()) {
            note(L"close " + found->second);
            released[handle] = found->second;
            names.erase(found); // a later handle with the same value is someone else's
        } else {
            noteReleasedUse(L"close", handle);
        }
    }
    return REAL(L"kernel32.dll", CloseHandle)(handle);
}

BOOL WINAPI fakeWriteFile(HANDLE file, LPCVOID data, DWORD length, LPDWORD written, LPOVERLAPPED overlapped) {
    if (recording) noteReleasedUse(L"write", file);
    return REAL(L"kernel32.dll", WriteFile)(file, data, length, written, overlapped);
}

BOOL WINAPI fakeTerminateJobObject(HANDLE jobHandle, UINT code) {
    if (recording) noteReleasedUse(L"terminate", jobHandle);
    return REAL(L"kernel32.dll", TerminateJobObject)(jobHandle, code);
}

BOOL WINAPI fakeShell_NotifyIconW(DWORD message, PNOTIFYICONDATAW data) {
    BOOL done = REAL(L"shell32.dll", Shell_NotifyIconW)(message, data);
    if (recording) {
        const wchar_t *what = message == NIM_ADD ? L"add" : message == NIM_DELETE ? L"delete" : L"modify";
        note(std::wstring(L"tray ") + what + (done ? L" ok" : L" none"));
    }
    return done;
}

// The reader of a full run starts only once start-up has taken its last step (or after a bound, when it
// takes none), so that the reader's events come after every step of start-up in the trace.
HANDLE startUpDone = CreateEventW(NULL, TRUE, FALSE, NULL);
LPTHREAD_START_ROUTINE heldStart;

DWORD WINAPI afterStartUp(LPVOID param) {
    WaitForSingleObject(startUpDone, 10000);
    return heldStart(param);
}

UINT WINAPI fakeRegisterWindowMessageW(LPCWSTR name) {
    if (recording) note(std::wstring(L"register ") + name);
    SetEvent(startUpDone);
    return REAL(L"user32.dll", RegisterWindowMessageW)(name);
}

HANDLE WINAPI fakeCreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stack, LPTHREAD_START_ROUTINE start,
                               LPVOID param, DWORD flags, LPDWORD id) {
    if (!recording) return REAL(L"kernel32.dll", CreateThread)(attributes, stack, start, param, flags, id);
    if (!(faults & FAULT_THREAD)) {
        note(L"create thread"); // before the thread runs, so that its own events come after this one
        heldStart = start;
        HANDLE thread = REAL(L"kernel32.dll", CreateThread)(attributes, stack, afterStartUp, param, flags, id);
        nameHandle(thread, L"reader");
        DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &readerCopy, 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
        return thread;
    }
    // Fails only once the child runs and has started its own child, and keeps both processes in sight.
    for (int i = 0; i < 300 && !(markerPid(L"child") && markerPid(L"grandchild")); i++) Sleep(100);
    treeProcesses[0] = OpenProcess(SYNCHRONIZE, FALSE, markerPid(L"child"));
    treeProcesses[1] = OpenProcess(SYNCHRONIZE, FALSE, markerPid(L"grandchild"));
    note(L"create thread failed");
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return NULL;
}

HINSTANCE WINAPI fakeShellExecuteW(HWND owner, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters,
                                   LPCWSTR directory, INT show) {
    if (!recording) return REAL(L"shell32.dll", ShellExecuteW)(owner, verb, file, parameters, directory, show);
    bool expected = !owner && verb && wcscmp(verb, L"open") == 0 && !parameters && !directory &&
                    show == SW_SHOWNORMAL;
    note((expected ? L"open " : L"open (other arguments) ") + std::wstring(file));
    return (HINSTANCE)shellResult;
}

// The reader's wait for the child, held back while `holdReader` is set and the release is not signalled.
DWORD WINAPI fakeWaitForSingleObject(HANDLE handle, DWORD limit) {
    if (holdReader && handle == child && GetCurrentThreadId() != mainThread)
        REAL(L"kernel32.dll", WaitForSingleObject)(releaseReader, INFINITE);
    return REAL(L"kernel32.dll", WaitForSingleObject)(handle, limit);
}

// Forwards, so that a deadline armed here really falls; kept apart from the trace, since a stop deadline
// is armed on the main thread while the reader may be closing its pipe end.
UINT_PTR WINAPI fakeSetTimer(HWND hwnd, UINT_PTR id, UINT elapse, TIMERPROC procedure) {
    if (recording && hwnd == window) {
        std::lock_guard<std::recursive_mutex> hold(traceLock);
        armed.push_back(std::to_wstring(id) + L" " + std::to_wstring(elapse) + (procedure ? L" procedure" : L""));
    }
    return REAL(L"user32.dll", SetTimer)(hwnd, id, elapse, procedure);
}

int WINAPI fakeMessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT flags) {
    wchar_t style[16];
    _snwprintf(style, 15, L"0x%x", flags);
    style[15] = 0;
    note(std::wstring(owner ? L"owned box " : L"box ") + caption + L" " + style + L": " + text);
    // From the host's first box on; in these runs it comes only after the clean-up or the exit released all.
    if (recording) watchReleased = true;
    if (!showBoxes) return IDOK;
    return REAL(L"user32.dll", MessageBoxW)(owner, text, caption, flags);
}

} // namespace

// The import pointers of the substituted calls: every call in this program goes to the substitutes.
extern "C" {
decltype(&fakeCreateMutexW) __imp_CreateMutexW = fakeCreateMutexW;
decltype(&fakeCreateWindowExW) __imp_CreateWindowExW = fakeCreateWindowExW;
decltype(&fakeGetModuleFileNameW) __imp_GetModuleFileNameW = fakeGetModuleFileNameW;
decltype(&fakeCreatePipe) __imp_CreatePipe = fakeCreatePipe;
decltype(&fakeSetHandleInformation) __imp_SetHandleInformation = fakeSetHandleInformation;
decltype(&fakeCreateFileW) __imp_CreateFileW = fakeCreateFileW;
decltype(&fakeCreateJobObjectW) __imp_CreateJobObjectW = fakeCreateJobObjectW;
decltype(&fakeSetInformationJobObject) __imp_SetInformationJobObject = fakeSetInformationJobObject;
decltype(&fakeSetEnvironmentVariableW) __imp_SetEnvironmentVariableW = fakeSetEnvironmentVariableW;
decltype(&fakeCreateProcessW) __imp_CreateProcessW = fakeCreateProcessW;
decltype(&fakeAssignProcessToJobObject) __imp_AssignProcessToJobObject = fakeAssignProcessToJobObject;
decltype(&fakeTerminateProcess) __imp_TerminateProcess = fakeTerminateProcess;
decltype(&fakeResumeThread) __imp_ResumeThread = fakeResumeThread;
decltype(&fakeCloseHandle) __imp_CloseHandle = fakeCloseHandle;
decltype(&fakeWriteFile) __imp_WriteFile = fakeWriteFile;
decltype(&fakeTerminateJobObject) __imp_TerminateJobObject = fakeTerminateJobObject;
decltype(&fakeShell_NotifyIconW) __imp_Shell_NotifyIconW = fakeShell_NotifyIconW;
decltype(&fakeCreateThread) __imp_CreateThread = fakeCreateThread;
decltype(&fakeRegisterWindowMessageW) __imp_RegisterWindowMessageW = fakeRegisterWindowMessageW;
decltype(&fakeMessageBoxW) __imp_MessageBoxW = fakeMessageBoxW;
decltype(&fakeSetTimer) __imp_SetTimer = fakeSetTimer;
decltype(&fakeShellExecuteW) __imp_ShellExecuteW = fakeShellExecuteW;
decltype(&fakeWaitForSingleObject) __imp_WaitForSingleObject = fakeWaitForSingleObject;
}

namespace {

const std::wstring START_FAILED_BOX =
    L"box ZEVIK 0x10: ZEVIK başlatılamadı. Kurulumu yeniden çalıştırın; sorun sürerse teknik destek isteyin.";
const std::wstring MUTEX_FAILED_BOX = L"box ZEVIK 0x10: ZEVIK başlatılamadı.";

// Every step of a start-up that gets as far as the reader thread, in order.
const Trace FULL_START = {
    L"create mutex Local\\ZEVIK.Desktop",
    L"create window",
    L"module path",
    L"pipe out",
    L"pipe in",
    L"no-inherit outRead",
    L"no-inherit input",
    L"open nul",
    L"create job",
    L"limit job",
    L"unset ZEVIK_DATA_DIR",
    L"unset ZEVIK_PUBLIC_ORIGIN",
    L"create process",
    L"assign child to job",
    L"resume thread",
    L"close thread",
    L"close inRead",
    L"close outWrite",
    L"close nulOut",
    L"tray add ok",
    L"create thread",
    L"register TaskbarCreated",
};

// The steps of FULL_START before `step`, then `rest`.
Trace before(const std::wstring &step, const Trace &rest) {
    Trace result;
    for (const std::wstring &event : FULL_START) {
        if (event == step) break;
        result.push_back(event);
    }
    result.insert(result.end(), rest.begin(), rest.end());
    return result;
}

std::wstring temporaryFolder() {
    wchar_t path[MAX_PATH];
    GetTempPathW(MAX_PATH, path);
    return std::wstring(path) + L"zevik-start-" + std::to_wstring(GetCurrentProcessId());
}

std::wstring ownFolder() {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(NULL, path, MAX_PATH);
    std::wstring own(path);
    return own.substr(0, own.rfind(L'\\'));
}

class Startup : public ::testing::Test {
protected:
    // An install folder with app\src\host.mjs, and runtime\node.exe when `withRuntime`.
    void makeLayout(bool withRuntime) {
        layoutDir = temporaryFolder();
        removeTree(layoutDir);
        for (const wchar_t *sub : {L"", L"\\app", L"\\app\\src", L"\\runtime"})
            CreateDirectoryW((layoutDir + sub).c_str(), NULL);
        HANDLE script = CreateFileW((layoutDir + L"\\app\\src\\host.mjs").c_str(), GENERIC_WRITE, 0, NULL,
                                    CREATE_ALWAYS, 0, NULL);
        ASSERT_NE(script, INVALID_HANDLE_VALUE);
        CloseHandle(script);
        if (withRuntime) {
            ASSERT_TRUE(CopyFileW((ownFolder() + L"\\startup_child.exe").c_str(),
                                  (layoutDir + L"\\runtime\\node.exe").c_str(), FALSE));
        }
        modulePath = layoutDir + L"\\ZEVIK.exe";
    }

    int start(unsigned withFaults) {
        faults = withFaults;
        recording = true;
        int code = wWinMain(GetModuleHandleW(NULL), NULL, GetCommandLineW(), SW_SHOWDEFAULT);
        recording = false;
        return code;
    }

    // The child's script (see the stand-in runtime); `{installer}` stands for an installer it announces.
    void writeScript(const std::vector<std::string> &lines) {
        std::string text;
        for (std::string line : lines) {
            size_t at = line.find("{installer}");
            if (at != std::string::npos) line.replace(at, 11, narrow(installerPath()));
            text += line + "\n";
        }
        HANDLE file = CreateFileW((layoutDir + L"\\app\\script.txt").c_str(), GENERIC_WRITE, 0, NULL,
                                  CREATE_ALWAYS, 0, NULL);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        DWORD done = 0;
        WriteFile(file, text.data(), (DWORD)text.size(), &done, NULL);
        CloseHandle(file);
    }

    // An installer that the acceptance test admits, made on first use.
    std::wstring installerPath() {
        wchar_t local[MAX_PATH];
        GetEnvironmentVariableW(L"LOCALAPPDATA", local, MAX_PATH);
        std::wstring folder = std::wstring(local) + L"\\ZEVIK-local";
        std::wstring path = folder + L"\\updates\\ZEVIK-9.exe";
        if (installer.empty()) {
            for (const std::wstring &made : {folder, folder + L"\\updates"})
                if (CreateDirectoryW(made.c_str(), NULL)) madeFolders.insert(madeFolders.begin(), made);
            HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
            if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
            installer = path;
        }
        return path;
    }

    static std::string narrow(const std::wstring &text) {
        char bytes[MAX_PATH * 4];
        int length = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, bytes, sizeof(bytes), NULL, NULL);
        return std::string(bytes, length > 0 ? (size_t)length - 1 : 0);
    }

    std::wstring installer;
    std::vector<std::wstring> madeFolders; // innermost first

    void TearDown() override {
        SetEvent(releaseReader);
        if (readerCopy) {
            WaitForSingleObject(readerCopy, 10000);
            CloseHandle(readerCopy);
        }
        if (!installer.empty()) DeleteFileW(installer.c_str());
        for (const std::wstring &folder : madeFolders) RemoveDirectoryW(folder.c_str());
        for (HANDLE &process : treeProcesses)
            if (process) {
                TerminateProcess(process, 1);
                CloseHandle(process);
                process = NULL;
            }
        if (processCall.process) {
            TerminateProcess(processCall.process, 1);
            WaitForSingleObject(processCall.process, 10000);
            CloseHandle(processCall.process);
        }
        if (!layoutDir.empty()) removeTree(layoutDir);
    }
};

// How start-up ends when one step fails: the trace shows the steps up to it, then the release order.
struct FailureCase {
    const char *name;
    unsigned faults;
    bool withRuntime;
    Trace expected;
};

const FailureCase FAILURES[] = {
    {"MutexCannotBeMade", FAULT_MUTEX, true, {L"create mutex failed", MUTEX_FAILED_BOX}},
    {"OutputPipe", FAULT_OUT_PIPE, true,
     before(L"pipe out", {L"pipe out failed", L"tray delete none", L"close mutex", START_FAILED_BOX})},
    {"InputPipe", FAULT_IN_PIPE, true,
     before(L"pipe in", {L"pipe in failed", L"close outRead", L"close outWrite", L"tray delete none",
                         L"close mutex", START_FAILED_BOX})},
    {"Job", FAULT_JOB, true,
     before(L"create job", {L"create job failed", L"close input", L"close inRead", L"close outRead",
                            L"close outWrite", L"close nulOut", L"tray delete none", L"close mutex",
                            START_FAILED_BOX})},
    {"JobLimit", FAULT_LIMIT, true,
     before(L"limit job", {L"limit job failed", L"close job", L"close input", L"close inRead", L"close outRead",
                           L"close outWrite", L"close nulOut", L"tray delete none", L"close mutex",
                           START_FAILED_BOX})},
    {"MissingRuntime", 0, false,
     before(L"create process", {L"create process failed", L"close job", L"close input", L"close inRead",
                                L"close outRead", L"close outWrite", L"close nulOut", L"tray delete none",
                                L"close mutex", START_FAILED_BOX})},
    {"NulDeviceThenMissingRuntime", FAULT_NUL, false,
     before(L"open nul", {L"open nul failed", L"create job", L"limit job", L"unset ZEVIK_DATA_DIR",
                          L"unset ZEVIK_PUBLIC_ORIGIN", L"create process failed", L"close job", L"close input",
                          L"close inRead", L"close outRead", L"close outWrite", L"tray delete none",
                          L"close mutex", START_FAILED_BOX})},
    {"AssignToJob", FAULT_ASSIGN, true,
     before(L"assign child to job",
            {L"assign failed", L"terminate child 1", L"close thread", L"close job", L"close child", L"close input",
             L"close inRead", L"close outRead", L"close outWrite", L"close nulOut", L"tray delete none",
             L"close mutex", START_FAILED_BOX})},
    {"ReaderThread", FAULT_THREAD, true,
     before(L"create thread", {L"create thread failed", L"close job", L"close child", L"close input",
                               L"close outRead", L"tray delete ok", L"close mutex", START_FAILED_BOX})},
};

void PrintTo(const FailureCase &failure, std::ostream *out) { *out << failure.name; }

class StartupFailure : public Startup, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StartupFailure, ReleasesInOrderThenReports) {
    const FailureCase &failure = GetParam();
    makeLayout(failure.withRuntime);
    SetEnvironmentVariableW(ENV_DATA_DIR, L"C:\\data");
    EXPECT_EQ(start(failure.faults), 1);
    EXPECT_EQ(trace, failure.expected);
    // Removed only by its own step, and not put back when a later step fails.
    bool removed = std::find(trace.begin(), trace.end(), L"unset ZEVIK_DATA_DIR") != trace.end();
    EXPECT_EQ(variable(ENV_DATA_DIR), removed ? L"<absent>" : L"C:\\data");
}

INSTANTIATE_TEST_SUITE_P(Steps, StartupFailure, ::testing::ValuesIn(FAILURES),
                         [](const ::testing::TestParamInfo<FailureCase> &info) { return info.param.name; });

TEST_F(Startup, ChildThatCannotJoinTheJobNeverRuns) {
    makeLayout(true);
    EXPECT_EQ(start(FAULT_ASSIGN), 1);
    ASSERT_TRUE(processCall.process);
    ASSERT_EQ(WaitForSingleObject(processCall.process, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(processCall.process, &code));
    EXPECT_EQ(code, 1u);
    EXPECT_EQ(markerPid(L"child"), 0u) << "the suspended child ran";
}

TEST_F(Startup, ReaderThreadFailureEndsTheChildAndAllItStarted) {
    makeLayout(true);
    EXPECT_EQ(start(FAULT_THREAD), 1);
    for (HANDLE process : treeProcesses) {
        ASSERT_TRUE(process) << "the child tree did not start";
        EXPECT_EQ(WaitForSingleObject(process, 20000), WAIT_OBJECT_0) << "a process of the tree still runs";
    }
}

// The failure box of a start-up that failed with the child's job and input made, shown for real while the
// hidden window still exists: what Windows or a setup program sends that window meanwhile, and its
// procedure handles inside the box's loop, must find nothing of what the clean-up released, and a close
// request of any kind finds nothing to stop: no write, no stop deadline (whose box would follow 45 s on).
const FailureCase &failureNamed(const char *name) {
    for (const FailureCase &failure : FAILURES)
        if (strcmp(failure.name, name) == 0) return failure;
    ADD_FAILURE() << "no failure case " << name;
    return FAILURES[0];
}

const std::wstring CONFIRM_BOX =
    L"owned box ZEVIK 0x24: ZEVIK kapatılınca yeni sipariş alınamaz. Kapatılsın mı?";

struct Delivery {
    const char *name;
    std::vector<std::pair<UINT, WPARAM>> messages; // one after the other to the host window
    bool windowGoes;
    Trace afterBox; // what the trace holds after the box
};

const Delivery DELIVERIES[] = {
    {"Close", {{WM_CLOSE, 0}}, false, {}},
    // A log-off as Windows announces it; the window's end removes an icon that is no longer there.
    {"SessionEnds", {{WM_QUERYENDSESSION, 0}, {WM_ENDSESSION, 1}}, true, {L"tray delete none"}},
    // The icon's menu, "ZEVIK'i kapat" and Yes: the callback as a foreign program or a late click posts it.
    {"MenuClose", {{MSG_TRAY, WM_RBUTTONUP}}, false, {CONFIRM_BOX}},
};

void PrintTo(const Delivery &delivery, std::ostream *out) { *out << delivery.name; }

struct BoxSearch {
    const wchar_t *className;
    bool anyOwner;
    HWND owner;
    HWND found;
};

BOOL CALLBACK findOwnWindow(HWND candidate, LPARAM param) {
    BoxSearch *search = (BoxSearch *)param;
    DWORD pid = 0;
    GetWindowThreadProcessId(candidate, &pid);
    wchar_t name[16] = {};
    GetClassNameW(candidate, name, 16);
    if (pid != GetCurrentProcessId() || !IsWindowVisible(candidate) || wcscmp(name, search->className) != 0 ||
        (!search->anyOwner && GetWindow(candidate, GW_OWNER) != search->owner))
        return TRUE;
    search->found = candidate;
    return FALSE;
}

// A visible window of this process of that class and owner, waited for up to 30 s.
HWND waitForWindow(const wchar_t *className, HWND owner, bool anyOwner = false) {
    BoxSearch search = {className, anyOwner, owner, NULL};
    for (int i = 0; i < 600 && !search.found; i++) {
        EnumWindows(findOwnWindow, (LPARAM)&search);
        if (!search.found) Sleep(50);
    }
    return search.found;
}

// Delivers the messages to the host window, each handled before the next, while the main thread sits in
// the loop of one of the host's boxes; returns how many were handled. The tray callback opens the menu:
// its second item is chosen, and the confirmation that follows is answered Yes.
int deliver(const Delivery &delivery) {
    int handled = 0;
    for (const auto &message : delivery.messages) {
        DWORD_PTR result = 0;
        if (message.first != MSG_TRAY) {
            if (SendMessageTimeoutW(window, message.first, message.second, 0, SMTO_NORMAL, 10000, &result))
                handled++;
            continue;
        }
        PostMessageW(window, MSG_TRAY, 1, message.second);
        HWND menu = waitForWindow(L"#32768", NULL, true);
        if (!menu) continue;
        for (int i = 0; i < 2; i++) PostMessageW(menu, WM_KEYDOWN, VK_DOWN, 0);
        PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
        HWND confirmation = waitForWindow(L"#32770", window);
        if (!confirmation) continue;
        PostMessageW(confirmation, WM_COMMAND, IDYES, 0);
        for (int i = 0; i < 200 && IsWindow(confirmation); i++) Sleep(50);
        // The answer has come back to the window procedure once this message, behind it, is handled.
        if (!IsWindow(confirmation) && SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_NORMAL, 10000, &result))
            handled++;
    }
    return handled;
}

class FailureBox : public Startup,
                   public ::testing::WithParamInterface<std::tuple<FailureCase, Delivery>> {};

TEST_P(FailureBox, CloseRequestsWhileItIsOpenTouchNothingAndArmNothing) {
    const FailureCase &failure = std::get<0>(GetParam());
    const Delivery &delivery = std::get<1>(GetParam());
    makeLayout(true);
    showBoxes = true;
    int sent = 0;
    bool boxSeen = false;
    // The sender: once the box is up, the messages; then the box's OK.
    std::thread sender([&] {
        HWND box = waitForWindow(L"#32770", NULL);
        if (!box) return;
        boxSeen = true;
        sent = deliver(delivery);
        if (IsWindow(box)) PostMessageW(box, WM_COMMAND, IDOK, 0); // the box may have ended with the window
    });
    EXPECT_EQ(start(failure.faults), 1);
    sender.join();
    ASSERT_TRUE(boxSeen) << "the failure box never showed";
    EXPECT_EQ(sent, (int)delivery.messages.size()) << "a message was not handled while the box was open";
    EXPECT_EQ(IsWindow(window) == FALSE, delivery.windowGoes);
    Trace expected = failure.expected;
    expected.insert(expected.end(), delivery.afterBox.begin(), delivery.afterBox.end());
    std::lock_guard<std::recursive_mutex> hold(traceLock);
    EXPECT_EQ(trace, expected);
    EXPECT_EQ(armed, std::vector<std::wstring>{}) << "a deadline was armed after the failed start";
    EXPECT_EQ(quitting, 0) << "a stop was begun after the failed start";
}

INSTANTIATE_TEST_SUITE_P(JobAndInputMade, FailureBox,
                         ::testing::Combine(::testing::Values(failureNamed("AssignToJob"),
                                                              failureNamed("ReaderThread")),
                                            ::testing::ValuesIn(DELIVERIES)),
                         [](const ::testing::TestParamInfo<std::tuple<FailureCase, Delivery>> &info) {
                             return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
                         });

// Silent failures: exit code 1, nothing released, nothing shown, no step after the failing one.
struct SilentCase {
    const char *name;
    const wchar_t *path; // the own path reported; null: the call fails
    size_t length;       // when non-zero, a path of this many characters
    unsigned faults;
    bool classTaken;
    Trace expected;
};

const Trace UP_TO_PATH = {L"create mutex Local\\ZEVIK.Desktop", L"create window", L"module path"};

const SilentCase SILENT[] = {
    {"ClassAlreadyRegistered", L"C:\\x\\ZEVIK.exe", 0, 0, true, {L"create mutex Local\\ZEVIK.Desktop"}},
    {"WindowCannotBeMade", L"C:\\x\\ZEVIK.exe", 0, FAULT_WINDOW, false,
     {L"create mutex Local\\ZEVIK.Desktop", L"create window failed"}},
    {"NoOwnPath", NULL, 0, 0, false, UP_TO_PATH},
    {"OwnPathOf32000", L"", 32000, 0, false, UP_TO_PATH},
    {"OwnPathCutAtTheBuffer", L"", 40000, 0, false, UP_TO_PATH},
    {"NoBackslash", L"ZEVIK.exe", 0, 0, false, UP_TO_PATH},
};

void PrintTo(const SilentCase &silent, std::ostream *out) { *out << silent.name; }

class SilentFailure : public Startup, public ::testing::WithParamInterface<SilentCase> {};

LRESULT CALLBACK plainProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// A path of `length` characters with a backslash, ending in the executable's name.
std::wstring pathOfLength(size_t length) {
    std::wstring tail = L"\\ZEVIK.exe";
    return L"C:" + std::wstring(length - 2 - tail.size(), L'a') + tail;
}

TEST_P(SilentFailure, EndsWithOneAndNothingElse) {
    const SilentCase &silent = GetParam();
    if (silent.classTaken) {
        WNDCLASSW taken = {};
        taken.lpfnWndProc = plainProc;
        taken.hInstance = GetModuleHandleW(NULL);
        taken.lpszClassName = WINDOW_CLASS;
        ASSERT_TRUE(RegisterClassW(&taken));
    }
    moduleFails = !silent.path;
    if (silent.path) modulePath = silent.length ? pathOfLength(silent.length) : silent.path;
    EXPECT_EQ(start(silent.faults), 1);
    EXPECT_EQ(trace, silent.expected);
}

INSTANTIATE_TEST_SUITE_P(Steps, SilentFailure, ::testing::ValuesIn(SILENT),
                         [](const ::testing::TestParamInfo<SilentCase> &info) { return info.param.name; });

TEST_F(Startup, ChildIsStartedAsTheContractSays) {
    makeLayout(false); // CreateProcessW fails for real once it has been called with what is checked here
    SetEnvironmentVariableW(ENV_DATA_DIR, L"C:\\data");
    SetEnvironmentVariableW(ENV_PUBLIC_ORIGIN, L"https://example.invalid");
    SetEnvironmentVariableW(L"ZEVIK_TEST_KEEP", L"kept");
    EXPECT_EQ(start(0), 1);
    ASSERT_TRUE(processCall.made);
    const ProcessCall &call = processCall;
    EXPECT_EQ(call.application, layoutDir + L"\\runtime\\node.exe");
    EXPECT_EQ(call.commandLine,
              L"\"" + layoutDir + L"\\runtime\\node.exe\" \"" + layoutDir + L"\\app\\src\\host.mjs\" --desktop-stdio");
    EXPECT_EQ(call.directory, layoutDir + L"\\app");
    EXPECT_TRUE(call.attributesNull);
    EXPECT_TRUE(call.environmentNull);
    EXPECT_TRUE(call.inherit);
    EXPECT_EQ(call.flags, 0x08000004u);
    EXPECT_EQ(call.startup.cb, 104u);
    EXPECT_EQ(call.startup.dwFlags, (DWORD)STARTF_USESTDHANDLES);
    EXPECT_EQ(call.stdInput, L"inRead");
    EXPECT_EQ(call.stdOutput, L"outWrite");
    EXPECT_EQ(call.stdError, L"nulOut");
    STARTUPINFOW rest = call.startup;
    rest.cb = 0;
    rest.dwFlags = 0;
    rest.hStdInput = rest.hStdOutput = rest.hStdError = NULL;
    STARTUPINFOW zero = {};
    EXPECT_EQ(memcmp(&rest, &zero, sizeof(zero)), 0) << "other start-up fields are set";
    // Only the child's ends are inheritable.
    std::map<std::wstring, bool> expectedInheritance = {{L"outRead", false}, {L"input", false},
                                                        {L"inRead", true},   {L"outWrite", true},
                                                        {L"nulOut", true},   {L"job", false},
                                                        {L"mutex", false}};
    EXPECT_EQ(call.inheritable, expectedInheritance);
    std::map<std::wstring, std::wstring> expectedEnvironment = {
        {ENV_DATA_DIR, L"<absent>"}, {ENV_PUBLIC_ORIGIN, L"<absent>"}, {L"ZEVIK_TEST_KEEP", L"kept"}};
    EXPECT_EQ(call.environment, expectedEnvironment);
    EXPECT_EQ(variable(ENV_PUBLIC_ORIGIN), L"<absent>") << "the removal was undone";

    ASSERT_EQ(pipeCallsMade.size(), 2u);
    for (const PipeCall &pipe : pipeCallsMade) {
        EXPECT_EQ(pipe.length, 24u);
        EXPECT_TRUE(pipe.descriptorNull);
        EXPECT_TRUE(pipe.inherit);
        EXPECT_EQ(pipe.size, 0u);
    }
    EXPECT_EQ(limitCall.infoClass, JobObjectExtendedLimitInformation);
    EXPECT_EQ(limitCall.length, 144u);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION expectedLimits = {};
    expectedLimits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    EXPECT_EQ(memcmp(&limitCall.limits, &expectedLimits, sizeof(expectedLimits)), 0) << "other job limits are set";

    // The hidden window: top level (a second start finds it by class), titled, never shown.
    ASSERT_TRUE(window);
    EXPECT_EQ(FindWindowW(WINDOW_CLASS, NULL), window);
    EXPECT_EQ(GetAncestor(window, GA_PARENT), GetDesktopWindow());
    wchar_t title[16] = {};
    GetWindowTextW(window, title, 16);
    EXPECT_STREQ(title, L"ZEVIK");
    EXPECT_FALSE(IsWindowVisible(window));
}

// The derived strings for install folders of several lengths; the command line is cut at 32767 characters.
struct PathCase {
    const char *name;
    std::wstring ownPath;
};

const PathCase PATHS[] = {
    {"DriveRoot", L"C:\\ZEVIK.exe"},
    {"CommandLineJustFits", pathOfLength(16356 + 10)},
    {"CommandLineCut", pathOfLength(16357 + 10)},
    {"LongestOwnPath", pathOfLength(31999)},
};

void PrintTo(const PathCase &path, std::ostream *out) { *out << path.name; }

class DerivedPaths : public Startup, public ::testing::WithParamInterface<PathCase> {};

TEST_P(DerivedPaths, AreBuiltFromTheInstallFolder) {
    modulePath = GetParam().ownPath;
    std::wstring installDir = modulePath.substr(0, modulePath.rfind(L'\\'));
    EXPECT_EQ(start(0), 1);
    ASSERT_TRUE(processCall.made) << "start-up refused the own path";
    EXPECT_EQ(processCall.application, installDir + L"\\runtime\\node.exe");
    EXPECT_EQ(processCall.directory, installDir + L"\\app");
    std::wstring full = L"\"" + installDir + L"\\runtime\\node.exe\" \"" + installDir +
                        L"\\app\\src\\host.mjs\" --desktop-stdio";
    EXPECT_EQ(full.size(), 2 * installDir.size() + 55);
    EXPECT_EQ(processCall.commandLine, full.substr(0, 32767));
}

INSTANTIATE_TEST_SUITE_P(Lengths, DerivedPaths, ::testing::ValuesIn(PATHS),
                         [](const ::testing::TestParamInfo<PathCase> &info) { return info.param.name; });

// Whole runs: the loop ends with the window, then the release order, then a recorded installer; exit 0.
struct RunCase {
    const char *name;
    std::vector<std::string> script;
    INT_PTR shellResult;
    bool holdReader; // the reader is kept waiting for the child past the exit's wait
    Trace afterStart;
    std::vector<std::wstring> armed; // the deadlines armed, as "id ms"
};

const std::wstring INSTALLER = L"{installer}";
const std::wstring UPDATE_FAILED_BOX =
    L"box ZEVIK 0x10: Güncelleme kurulumu açılamadı. ZEVIK'i yeniden açıp tekrar deneyin.";

const RunCase RUNS[] = {
    {"ChildEndsByItself", {}, 42, false,
     {L"close outRead", L"tray delete ok", L"close reader", L"close child", L"close input", L"close job",
      L"close mutex"},
     {L"1 30000"}},
    {"StopThenInstallerStarts", {"print Desktop update installer: {installer}", "post-close", "drain-input"}, 42,
     false,
     {L"close input", L"close outRead", L"tray delete ok", L"close reader", L"close child", L"close job",
      L"close mutex", L"open " + INSTALLER},
     {L"1 30000", L"2 45000"}},
    {"InstallerCannotStart", {"print Desktop update installer: {installer}", "post-close", "drain-input"}, 32,
     false,
     {L"close input", L"close outRead", L"tray delete ok", L"close reader", L"close child", L"close job",
      L"close mutex", L"open " + INSTALLER, UPDATE_FAILED_BOX},
     {L"1 30000", L"2 45000"}},
    // The session ends while the reader cannot finish: after its 5000 ms the exit goes on without it and
    // leaves the child's handle to the end of the process (the reader's own close of its pipe end is left
    // out: it happens whenever the job's end reaches the pipe).
    {"ReaderStillRunning", {"post-endsession", "wait"}, 42, true,
     {L"tray delete ok", L"close reader", L"close input", L"close job", L"close mutex"},
     {L"1 30000"}},
};

void PrintTo(const RunCase &run, std::ostream *out) { *out << run.name; }

class Run : public Startup, public ::testing::WithParamInterface<RunCase> {};

TEST_P(Run, ReleasesInOrderThenStartsTheInstaller) {
    const RunCase &run = GetParam();
    makeLayout(true);
    writeScript(run.script);
    shellResult = run.shellResult;
    holdReader = run.holdReader;
    EXPECT_EQ(start(0), 0);
    Trace expected = FULL_START;
    for (std::wstring event : run.afterStart) {
        size_t at = event.find(INSTALLER);
        if (at != std::wstring::npos) event.replace(at, INSTALLER.size(), installerPath());
        expected.push_back(event);
    }
    Trace seen;
    {
        std::lock_guard<std::recursive_mutex> hold(traceLock);
        seen = trace;
    }
    if (run.holdReader) seen.erase(std::remove(seen.begin(), seen.end(), L"close outRead"), seen.end());
    EXPECT_EQ(seen, expected);
    {
        std::lock_guard<std::recursive_mutex> hold(traceLock);
        EXPECT_EQ(armed, run.armed);
    }
    if (!run.holdReader) return;
    // The late reader still holds a valid handle to the child, and ends quietly once let go.
    EXPECT_EQ(GetProcessId(child), GetProcessId(processCall.process));
    SetEvent(releaseReader);
    ASSERT_EQ(WaitForSingleObject(readerCopy, 20000), WAIT_OBJECT_0);
    DWORD code = 1;
    EXPECT_TRUE(GetExitCodeThread(readerCopy, &code));
    EXPECT_EQ(code, 0u);
}

INSTANTIATE_TEST_SUITE_P(Exit, Run, ::testing::ValuesIn(RUNS),
                         [](const ::testing::TestParamInfo<RunCase> &info) { return info.param.name; });

// The loop ended by a WM_QUIT from outside while the window still exists, so the box of an installer that
// cannot start runs the window's procedure after the exit has released everything: a close request finds
// nothing to stop, and the end of the session finds no job to terminate. The reader is held in its wait
// for the child meanwhile, so that no report of the child's end comes between.
const Delivery EXIT_DELIVERIES[] = {
    {"Close", {{WM_CLOSE, 0}}, false, {}},
    {"SessionEnds", {{WM_QUERYENDSESSION, 0}, {WM_ENDSESSION, 1}}, true, {L"tray delete ok"}},
};

class InstallerBox : public Startup, public ::testing::WithParamInterface<Delivery> {};

TEST_P(InstallerBox, MessagesAfterTheExitTouchNoReleasedHandleAndArmNothing) {
    const Delivery &delivery = GetParam();
    makeLayout(true);
    writeScript({"print Desktop update installer: {installer}", "wait"});
    shellResult = 32;
    holdReader = true;
    showBoxes = true;
    bool recorded = false, boxSeen = false;
    int sent = 0;
    std::thread sender([&] {
        for (int i = 0; i < 400 && !(recorded = updateFile[0] != 0); i++) Sleep(50);
        PostThreadMessageW(mainThread, WM_QUIT, 0, 0); // also without an installer, so that the run ends
        if (!recorded) return;
        HWND box = waitForWindow(L"#32770", NULL);
        if (!box) return;
        boxSeen = true;
        sent = deliver(delivery);
        if (IsWindow(box)) PostMessageW(box, WM_COMMAND, IDOK, 0); // a quit message may have ended it
    });
    EXPECT_EQ(start(0), 0);
    sender.join();
    ASSERT_TRUE(recorded) << "the installer was not recorded";
    ASSERT_TRUE(boxSeen) << "the installer's failure box never showed";
    EXPECT_EQ(sent, (int)delivery.messages.size()) << "a message was not handled while the box was open";
    EXPECT_EQ(IsWindow(window) == FALSE, delivery.windowGoes);
    Trace expected = FULL_START;
    for (const wchar_t *event : {L"close reader", L"close input", L"close job", L"close mutex"})
        expected.push_back(event);
    expected.push_back(L"open " + installerPath());
    expected.push_back(UPDATE_FAILED_BOX);
    expected.insert(expected.end(), delivery.afterBox.begin(), delivery.afterBox.end());
    std::lock_guard<std::recursive_mutex> hold(traceLock);
    Trace seen = trace; // the reader closes its pipe end whenever the job's end reaches the pipe
    seen.erase(std::remove(seen.begin(), seen.end(), L"close outRead"), seen.end());
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(armed, std::vector<std::wstring>{L"1 30000"}) << "a deadline was armed after the exit";
    EXPECT_EQ(quitting, 0) << "a stop was begun after the exit";
}

INSTANTIATE_TEST_SUITE_P(LoopEndedByAForeignQuit, InstallerBox, ::testing::ValuesIn(EXIT_DELIVERIES),
                         [](const ::testing::TestParamInfo<Delivery> &info) { return info.param.name; });

// A second start while a host holds the lock: it hands over and ends with 0, making nothing of its own.
int openRequests;
WPARAM openWParam = 1;
LPARAM openLParam = 1;

LRESULT CALLBACK runningHostProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == MSG_OPEN) {
        openRequests++;
        openWParam = wParam;
        openLParam = lParam;
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

class HandOver : public Startup, public ::testing::WithParamInterface<bool> {};

TEST_P(HandOver, EndsWithZeroAfterAskingTheRunningHost) {
    bool runningHasWindow = GetParam();
    HANDLE held = CreateMutexW(NULL, FALSE, MUTEX_NAME);
    ASSERT_TRUE(held);
    if (runningHasWindow) {
        WNDCLASSW running = {};
        running.lpfnWndProc = runningHostProc;
        running.hInstance = GetModuleHandleW(NULL);
        running.lpszClassName = WINDOW_CLASS;
        ASSERT_TRUE(RegisterClassW(&running));
        ASSERT_TRUE(CreateWindowExW(0, WINDOW_CLASS, WINDOW_TITLE, 0, 0, 0, 0, 0, NULL, NULL,
                                    GetModuleHandleW(NULL), NULL));
    }
    EXPECT_EQ(start(0), 0);
    EXPECT_EQ(trace, (Trace{L"create mutex Local\\ZEVIK.Desktop", L"close mutex"}));
    MSG message;
    while (PeekMessageW(&message, NULL, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    EXPECT_EQ(openRequests, runningHasWindow ? 1 : 0);
    if (runningHasWindow) {
        EXPECT_EQ(openWParam, 0u);
        EXPECT_EQ(openLParam, 0);
    }
    CloseHandle(held);
}

INSTANTIATE_TEST_SUITE_P(RunningHost, HandOver, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "WithWindow" : "WithoutWindow";
                         });

} // namespace
