// The host window's procedure: every decision of the running host, with the graceful stop and the panel.
#include "host.h"

#include <stdlib.h>

static const wchar_t START_TIMEOUT_TEXT[] =
    L"ZEVIK açılamadı. Programı tekrar açın; sorun sürerse teknik destek isteyin.";
static const wchar_t STOP_TIMEOUT_TEXT[] =
    L"ZEVIK zamanında kapanamadı. Uygulama kapatılacak; yeniden açınca teknik durum raporunu kontrol edin.";
static const wchar_t UNEXPECTED_EXIT_TEXT[] =
    L"ZEVIK beklenmedik şekilde kapandı. Yeniden açın; sorun sürerse teknik destek isteyin.";

// Error boxes have no owner, so they stay up even when the host window goes while one is open.
static void showError(const wchar_t *text) {
    MessageBoxW(NULL, text, CAPTION, MB_ICONERROR);
}

// Copies at most units - 1 characters and zero-fills the rest of those units; the last unit is never
// written, so the buffer stays terminated and a shorter text leaves nothing of a longer earlier one.
static void copyFilled(wchar_t *target, int units, const wchar_t *text) {
    int i = 0;
    for (; i < units - 1 && text[i]; i++) target[i] = text[i];
    for (; i < units - 1; i++) target[i] = 0;
}

void requestStop() {
    if (quitting || nothingToStop) return; // one write and one stop deadline per run, none after the end
    quitting = 1;
    if (input) {
        DWORD written = 0;
        WriteFile(input, SHUTDOWN_COMMAND, SHUTDOWN_COMMAND_BYTES, &written, NULL);
        CloseHandle(input); // the child sees the end of its input right after the command
        input = NULL;
    }
    SetTimer(window, TIMER_STOP, TIMER_STOP_MS, NULL);
}

void openPanel() {
    if (ready) ShellExecuteW(NULL, L"open", address, NULL, NULL, SW_SHOWNORMAL);
}

static void onTimer(HWND hwnd, WPARAM id) {
    if (id == TIMER_START) {
        KillTimer(hwnd, TIMER_START);
        showError(START_TIMEOUT_TEXT);
        requestStop(); // read only now: an address or a stop may have come while the box was open
    } else if (id == TIMER_STOP) {
        KillTimer(hwnd, TIMER_STOP);
        showError(STOP_TIMEOUT_TEXT);
        if (job) TerminateJobObject(job, 1);
    }
}

static void onTray(HWND hwnd, LPARAM lParam) {
    int action = trayAction(hwnd, lParam); // the menu and the confirmation re-enter this procedure
    if (action == ACTION_OPEN) openPanel();
    else if (action == ACTION_CLOSE) requestStop();
}

// The string was taken from the hand-over and is ours: freed on every path.
static void onAddress(HWND hwnd, wchar_t *text) {
    if (!ready) {
        copyFilled(address, ADDRESS_UNITS, text);
        ready = 1;
        KillTimer(hwnd, TIMER_START);
        setTrayRunning();
        openPanel();
    }
    free(text);
}

// The string was taken from the hand-over and is ours: freed on every path.
static void onUpdate(wchar_t *text) {
    if (validUpdate(text)) copyFilled(updateFile, PATH_UNITS, text);
    free(text);
}

static void onExited(HWND hwnd, DWORD exitCode) {
    nothingToStop = 1; // a close request while the box below is open writes nothing and arms no deadline
    KillTimer(hwnd, TIMER_START); // no deadline may fire while the box below is open
    KillTimer(hwnd, TIMER_STOP);
    if (exitCode != 0 && !quitting) showError(UNEXPECTED_EXIT_TEXT);
    DestroyWindow(hwnd); // only now, so the icon and its menu stay usable while the box is open
}

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    wchar_t *text = NULL;
    DWORD exitCode = 1;
    // Broadcast to every top-level window, by the shell or by anyone: it only ever re-adds the icon. Its
    // number is known only at run time; unregistered it is 0, which is WM_NULL.
    if (taskbarCreated != 0 && msg == taskbarCreated) {
        readdTray();
        return 0;
    }
    switch (msg) {
    case WM_DESTROY:
        deleteTray();
        PostQuitMessage(0);
        return 0;
    case WM_CLOSE:
        requestStop(); // the window stays until the child has exited
        return 0;
    case WM_QUERYENDSESSION:
        requestStop();
        return 1;
    case WM_ENDSESSION:
        if (wParam != 0) {
            if (job) TerminateJobObject(job, 0);
            DestroyWindow(hwnd);
        }
        return 0;
    case WM_TIMER:
        onTimer(hwnd, wParam);
        return 0;
    case MSG_TRAY:
        onTray(hwnd, lParam);
        return 0;
    // Anyone on the desktop can post the reader's three numbers; only what the reader handed over in
    // this process counts, and a notice with nothing of its kind waiting is ignored.
    case MSG_ADDRESS:
        if (takeHandover(MSG_ADDRESS, &text, NULL)) onAddress(hwnd, text);
        return 0;
    case MSG_UPDATE:
        if (takeHandover(MSG_UPDATE, &text, NULL)) onUpdate(text);
        return 0;
    case MSG_EXITED:
        if (takeHandover(MSG_EXITED, NULL, &exitCode)) onExited(hwnd, exitCode);
        return 0;
    case MSG_OPEN:
        openPanel();
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}
