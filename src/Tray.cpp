// The notification-area icon: its record, its two tips, and the menu and confirmation behind its callbacks.
#include "host.h"

static const wchar_t TIP_STARTING[] = L"ZEVIK açılıyor";
static const wchar_t TIP_RUNNING[] = L"ZEVIK çalışıyor — Paneli açmak için çift tıklayın";
static const wchar_t MENU_OPEN_TEXT[] = L"ZEVIK panelini aç";
static const wchar_t MENU_CLOSE_TEXT[] = L"ZEVIK'i kapat";
static const wchar_t CONFIRM_TEXT[] = L"ZEVIK kapatılınca yeni sipariş alınamaz. Kapatılsın mı?";
static const UINT TRAY_ID = 1;
static const UINT TRAY_FLAGS = NIF_MESSAGE | NIF_ICON | NIF_TIP;
static const UINT MENU_FLAGS = TPM_NONOTIFY | TPM_RETURNCMD;

// The newest record layout, ending with the GUID and the balloon icon.
static_assert(sizeof(NOTIFYICONDATAW) == 976, "NOTIFYICONDATAW is not the 976-byte layout");

NOTIFYICONDATAW tray; // the icon's record; zero until addTray, never cleared

static void setTip(const wchar_t *tip) {
    lstrcpynW(tray.szTip, tip, ARRAYSIZE(tray.szTip));
}

void addTray() {
    tray.cbSize = sizeof(tray);
    tray.hWnd = window;
    tray.uID = TRAY_ID;
    tray.uFlags = TRAY_FLAGS;
    tray.uCallbackMessage = MSG_TRAY;
    tray.hIcon = LoadIconW(NULL, IDI_APPLICATION); // the shared stock icon: never destroyed
    setTip(TIP_STARTING);
    Shell_NotifyIconW(NIM_ADD, &tray);
}

void setTrayRunning() {
    setTip(TIP_RUNNING);
    Shell_NotifyIconW(NIM_MODIFY, &tray);
}

// The notification area was made anew and has forgotten the icon: the same record brings it back with the
// tip of the moment, its callback and its id. An area that still has it refuses the duplicate, and that
// is all.
void readdTray() {
    Shell_NotifyIconW(NIM_ADD, &tray);
}

// Before addTray the record names no icon, so this does nothing.
void deleteTray() {
    Shell_NotifyIconW(NIM_DELETE, &tray);
}

UINT showTrayMenu(HWND hwnd) {
    POINT point = {0, 0};
    GetCursorPos(&point);
    HMENU menu = CreatePopupMenu();
    if (!menu) return 0;
    AppendMenuW(menu, MF_STRING, MENU_OPEN, MENU_OPEN_TEXT);
    AppendMenuW(menu, MF_STRING, MENU_CLOSE, MENU_CLOSE_TEXT);
    SetForegroundWindow(hwnd); // so that a click elsewhere dismisses the menu
    UINT command = (UINT)TrackPopupMenu(menu, MENU_FLAGS, point.x, point.y, 0, hwnd, NULL);
    // Forces the task switch that a notification-area menu needs, or the next one may close at once.
    PostMessageW(hwnd, WM_NULL, 0, 0);
    DestroyMenu(menu);
    return command;
}

int confirmClose(HWND hwnd) {
    return MessageBoxW(hwnd, CONFIRM_TEXT, CAPTION, MB_ICONQUESTION | MB_YESNO) == IDYES;
}

int trayAction(HWND hwnd, LPARAM lParam) {
    if (lParam == WM_LBUTTONDBLCLK) return ACTION_OPEN;
    if (lParam != WM_RBUTTONUP) return ACTION_NONE;
    UINT command = showTrayMenu(hwnd);
    if (command == MENU_OPEN) return ACTION_OPEN;
    if (command == MENU_CLOSE && confirmClose(hwnd)) return ACTION_CLOSE;
    return ACTION_NONE;
}
