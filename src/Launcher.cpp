// The entry of the host: start-up with its one clean-up, the message loop, and the orderly exit.
#include "host.h"

#include <stdio.h>

static const wchar_t MUTEX_FAILED_TEXT[] = L"ZEVIK başlatılamadı.";
static const wchar_t START_FAILED_TEXT[] =
    L"ZEVIK başlatılamadı. Kurulumu yeniden çalıştırın; sorun sürerse teknik destek isteyin.";
static const wchar_t UPDATE_FAILED_TEXT[] =
    L"Güncelleme kurulumu açılamadı. ZEVIK'i yeniden açıp tekrar deneyin.";
static const DWORD OWN_PATH_MAX = 31999;     // longer own paths (or a cut one) are refused
static const DWORD READER_WAIT_MS = 5000;    // the longest the exit waits for the reader thread
static const DWORD CHILD_FLAGS = CREATE_NO_WINDOW | CREATE_SUSPENDED;
static const wchar_t TASKBAR_CREATED[] = L"TaskbarCreated"; // the shell sends it when Explorer restarts

static_assert(sizeof(STARTUPINFOW) == 104, "STARTUPINFOW is not the x86-64 layout");
static_assert(sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION) == 144, "unexpected job limit record size");

// The pipe ends and the NUL device that only start-up holds; the rest lives in the host state.
struct StartHandles {
    HANDLE inRead;
    HANDLE outRead;
    HANDLE outWrite;
    HANDLE nulOut;
};

static int opened(HANDLE handle) {
    return handle != NULL && handle != INVALID_HANDLE_VALUE;
}

static void closeIfSet(HANDLE handle) {
    if (handle) CloseHandle(handle);
}

// Writes at most PATH_UNITS - 1 characters and a terminator; what does not fit is cut off. msvcrt's own
// formatter keeps mingw-w64's printf out of the executable; it reads %ls as a wide string and writes no
// terminator when it cuts, so the last unit is set here.
static void formatPath(wchar_t *target, const wchar_t *format, const wchar_t *first, const wchar_t *second) {
    _snwprintf(target, PATH_UNITS, format, first, second);
    target[PATH_UNITS - 1] = 0;
}

// Closes a host-state handle and clears it. The window can outlive a failed start-up or the run loop, and
// its procedure runs inside a later box's loop: a close request, a deadline or the session's end must then
// find the handle not set, never a released value that the system may already have given to another object.
static void releaseHostHandle(HANDLE *handle) {
    closeIfSet(*handle);
    *handle = NULL;
}

// The one clean-up of a failed start-up, in this order. The box comes only after the mutex is gone, so a
// start made while it is open becomes a host of its own instead of being handed over to this one.
static int failStart(StartHandles *handles) {
    // The window takes messages inside the box's loop: a close request (the setup program that the box
    // sends the user to posts one) must not arm a stop deadline for a child that never ran or is gone.
    nothingToStop = 1;
    releaseHostHandle(&job); // kill-on-close ends the child if it already runs in the job
    releaseHostHandle(&child);
    releaseHostHandle(&input);
    closeIfSet(handles->inRead);
    closeIfSet(handles->outRead);
    closeIfSet(handles->outWrite);
    if (opened(handles->nulOut)) CloseHandle(handles->nulOut);
    deleteTray(); // no effect before the icon was added
    releaseHostHandle(&mutex);
    MessageBoxW(NULL, START_FAILED_TEXT, CAPTION, MB_ICONERROR);
    return 1;
}

// Runs the loop until the window is gone, then releases everything and starts a recorded installer.
static int runAndExit() {
    MSG message;
    while (GetMessageW(&message, NULL, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    // A foreign WM_QUIT or a failed GetMessageW ends the loop with the window still there, and the box of a
    // failed installer start below runs its procedure: a close request then has nothing left to stop, and
    // every handle released here is cleared, so that no handler reaches a value the system has reused.
    nothingToStop = 1;
    DWORD waited = WaitForSingleObject(reader, READER_WAIT_MS);
    releaseHostHandle(&reader);
    // A reader still running after the wait may yet be waiting on the child or reading its exit code.
    // Its handle then stays open until the process ends, so the reader never uses a closed or reused
    // handle value; closing the job below ends the child, and the reader's last post fails against the
    // destroyed window, which makes it free what it would have handed over. Nothing waits for it longer.
    if (waited == WAIT_OBJECT_0) releaseHostHandle(&child);
    releaseHostHandle(&input); // still open when the child ended without a stop request
    releaseHostHandle(&job);   // the host's only job handle: whatever is left of the child ends here
    releaseHostHandle(&mutex); // from now on a new start is a host of its own
    if (updateFile[0]) {
        HINSTANCE started = ShellExecuteW(NULL, L"open", updateFile, NULL, NULL, SW_SHOWNORMAL);
        if ((INT_PTR)started <= 32) MessageBoxW(NULL, UPDATE_FAILED_TEXT, CAPTION, MB_ICONERROR);
    }
    return 0;
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    wchar_t installDir[PATH_UNITS]; // first the module path, then cut at its last backslash
    wchar_t runtimePath[PATH_UNITS];
    wchar_t appDir[PATH_UNITS];
    wchar_t commandLine[PATH_UNITS]; // CreateProcessW may write into it

    mutex = CreateMutexW(NULL, FALSE, MUTEX_NAME); // its existence is the lock; never owned
    if (!mutex) {
        MessageBoxW(NULL, MUTEX_FAILED_TEXT, CAPTION, MB_ICONERROR);
        return 1;
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        HWND running = FindWindowW(WINDOW_CLASS, NULL);
        if (running) PostMessageW(running, MSG_OPEN, 0, 0);
        CloseHandle(mutex);
        return 0;
    }

    // Steps that fail silently: the process ends at once and releases what it holds.
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = windowProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = WINDOW_CLASS;
    if (!RegisterClassW(&windowClass)) return 1;
    // Top level, never shown: a second start finds it by class, and session-end messages reach it.
    window = CreateWindowExW(0, WINDOW_CLASS, WINDOW_TITLE, 0, 0, 0, 0, 0, NULL, NULL, instance, NULL);
    if (!window) return 1;
    DWORD length = GetModuleFileNameW(NULL, installDir, PATH_UNITS);
    if (length < 1 || length > OWN_PATH_MAX) return 1;
    wchar_t *lastSlash = NULL;
    for (wchar_t *at = installDir; *at; at++)
        if (*at == L'\\') lastSlash = at;
    if (!lastSlash) return 1;
    *lastSlash = 0;

    formatPath(runtimePath, RUNTIME_FORMAT, installDir, NULL);
    formatPath(appDir, APP_FORMAT, installDir, NULL);
    formatPath(commandLine, COMMAND_FORMAT, runtimePath, installDir);

    // From here on every failure goes through failStart.
    SECURITY_ATTRIBUTES inheritable = {sizeof(SECURITY_ATTRIBUTES), NULL, TRUE};
    StartHandles handles = {NULL, NULL, NULL, NULL};
    if (!CreatePipe(&handles.outRead, &handles.outWrite, &inheritable, 0)) return failStart(&handles);
    if (!CreatePipe(&handles.inRead, &input, &inheritable, 0)) return failStart(&handles);
    // Both pipes were made inheritable whole; the child gets only its own ends, so closing input later
    // leaves no copy of it and the child sees the end of its input.
    SetHandleInformation(handles.outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(input, HANDLE_FLAG_INHERIT, 0);
    // Not tested: on failure the child simply gets an invalid standard error.
    handles.nulOut = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                 OPEN_EXISTING, 0, NULL);

    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = handles.inRead;
    startup.hStdOutput = handles.outWrite;
    startup.hStdError = handles.nulOut;
    PROCESS_INFORMATION process = {};

    job = CreateJobObjectW(NULL, NULL);
    if (!job) return failStart(&handles);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE; // no breakaway either
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits)))
        return failStart(&handles);

    // Removed for good, also when start-up fails later: the child inherits this environment.
    SetEnvironmentVariableW(ENV_DATA_DIR, NULL);
    SetEnvironmentVariableW(ENV_PUBLIC_ORIGIN, NULL);

    if (!CreateProcessW(runtimePath, commandLine, NULL, NULL, TRUE, CHILD_FLAGS, NULL, appDir, &startup,
                        &process))
        return failStart(&handles);
    child = process.hProcess; // first, so that every later path closes it
    if (!AssignProcessToJobObject(job, child)) {
        TerminateProcess(child, 1); // still suspended: it never ran a single instruction
        closeIfSet(process.hThread);
        return failStart(&handles);
    }
    ResumeThread(process.hThread);
    closeIfSet(process.hThread);
    // The host keeps no copy of the child's ends, so the output ends when the child's tree closes them.
    CloseHandle(handles.inRead);
    handles.inRead = NULL;
    CloseHandle(handles.outWrite);
    handles.outWrite = NULL;
    if (opened(handles.nulOut)) CloseHandle(handles.nulOut);
    handles.nulOut = NULL;

    addTray();
    // window and child are set before the thread starts and never change while it runs.
    reader = CreateThread(NULL, 0, readOutput, handles.outRead, 0, NULL);
    if (!reader) return failStart(&handles);
    handles.outRead = NULL; // the reader's from here on; it closes it at the end of the stream
    // Only once start-up can no longer fail, so that the box of a failed start never brings the icon back.
    taskbarCreated = RegisterWindowMessageW(TASKBAR_CREATED);

    SetTimer(window, TIMER_START, TIMER_START_MS, NULL);
    return runAndExit();
}
