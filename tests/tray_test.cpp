// The tray icon, its menu and its close confirmation: real pop-up menus and message boxes, read and
// answered from a second thread of this program as a user would, and the real notification area of
// the prefix's virtual desktop.
#include "host.h"
#include "watchdog.h"

#include <commctrl.h>
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// The texts as the user must see them, written as escapes so that they do not depend on how this
// file is read.
const wchar_t STARTING_TIP[] = L"ZEVIK a\u00e7\u0131l\u0131yor";
const wchar_t RUNNING_TIP[] =
    L"ZEVIK \u00e7al\u0131\u015f\u0131yor \u2014 Paneli a\u00e7mak i\u00e7in \u00e7ift t\u0131klay\u0131n";
const wchar_t OPEN_ITEM[] = L"ZEVIK panelini a\u00e7";
const wchar_t CLOSE_ITEM[] = L"ZEVIK'i kapat";
const wchar_t QUESTION[] = L"ZEVIK kapat\u0131l\u0131nca yeni sipari\u015f al\u0131namaz. Kapat\u0131ls\u0131n m\u0131?";
const wchar_t DISMISS[] = L""; // a menu answer that picks no item: Escape

const wchar_t HOST_CLASS[] = L"ZEVIKTrayTestHost";
const POINT MENU_POINT = {300, 200}; // where the cursor stands when a menu is asked for

// The callback as it meets the host, with the cursor at the menu point. Under Wine the cursor gives
// way to the X server's pointer 100 ms after its last change, so it is changed right before: first
// beside the point, in case it stands there already, then onto it.
int trayActionAtMenuPoint(HWND hwnd, LPARAM lParam) {
    SetCursorPos(MENU_POINT.x + 1, MENU_POINT.y);
    SetCursorPos(MENU_POINT.x, MENU_POINT.y);
    return trayAction(hwnd, lParam);
}

// --- What the host window receives ------------------------------------------------------------------

struct Callback {
    WPARAM wParam;
    LPARAM lParam;
    int action; // what trayAction made of it, when the window acts on callbacks
};
int postedNulls;                // WM_NULL taken from the queue
int menuNotices;                // notifications of a menu at work, and commands
bool actOnCallbacks;            // MSG_TRAY runs trayAction, as the host does
std::vector<Callback> callbacks;

LRESULT CALLBACK hostProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case WM_NULL:
        if (!InSendMessage()) postedNulls++;
        return 0;
    case WM_INITMENU:
    case WM_INITMENUPOPUP:
    case WM_ENTERMENULOOP:
    case WM_COMMAND:
        menuNotices++;
        break;
    case MSG_TRAY: {
        const size_t at = callbacks.size();
        callbacks.push_back({wParam, lParam, ACTION_NONE});
        if (actOnCallbacks) {
            const int action = trayAction(hwnd, lParam);
            callbacks[at].action = action;
        }
        return 0;
    }
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

void pump() {
    MSG m;
    while (PeekMessageW(&m, NULL, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
}

// Pumps this thread's messages until done() holds or the time is up.
template <class Done> bool pumpUntil(Done done, DWORD ms) {
    const DWORD start = GetTickCount();
    while (!done()) {
        if (GetTickCount() - start > ms) return false;
        pump();
        Sleep(5);
    }
    return true;
}

// --- The user on the second thread ------------------------------------------------------------------

struct MenuItem {
    UINT id;
    UINT type;
    UINT state;
    HMENU submenu;
    std::wstring text;
};

struct Button {
    int id;
    bool isDefault;
};

struct Seen {
    int menus = 0;
    int boxes = 0;
    int stuck = 0; // windows that did not go away after the answer
    // The last menu.
    HMENU menu = NULL;
    RECT menuRect = {};
    HWND foreground = NULL;
    UINT defaultItem = 0;
    std::vector<MenuItem> items;
    // The last box.
    HWND boxOwner = NULL;
    bool ownerEnabled = true;
    bool topmost = false;
    std::wstring boxText;
    std::wstring boxCaption;
    std::vector<Button> buttons;
    HICON icon = NULL;
};

// The answers: the menu item of this text (DISMISS, or a text not in the menu: Escape); the box's
// answer (IDYES or IDNO; anything else: IDNO).
struct Plan {
    const wchar_t *pick;
    int box;
};

std::wstring className(HWND hwnd) {
    wchar_t name[64] = L"";
    GetClassNameW(hwnd, name, ARRAYSIZE(name));
    return name;
}

BOOL CALLBACK findShown(HWND hwnd, LPARAM out) {
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    if (pid != GetCurrentProcessId() || !IsWindowVisible(hwnd)) return TRUE;
    const std::wstring name = className(hwnd);
    if (name != L"#32768" && name != L"#32770") return TRUE;
    *(HWND *)out = hwnd;
    return FALSE;
}

void readAndAnswerMenu(HWND shown, const Plan &plan, Seen &seen) {
    seen.menus++;
    seen.foreground = GetForegroundWindow();
    GetWindowRect(shown, &seen.menuRect);
    seen.menu = (HMENU)SendMessageW(shown, MN_GETHMENU, 0, 0);
    seen.defaultItem = GetMenuDefaultItem(seen.menu, TRUE, 0);
    seen.items.clear();
    int pick = -1;
    const int count = GetMenuItemCount(seen.menu);
    for (int i = 0; i < count; i++) {
        wchar_t text[256] = L"";
        MENUITEMINFOW info = {};
        info.cbSize = sizeof info;
        info.fMask = MIIM_ID | MIIM_FTYPE | MIIM_STATE | MIIM_SUBMENU | MIIM_STRING;
        info.dwTypeData = text;
        info.cch = ARRAYSIZE(text);
        if (!GetMenuItemInfoW(seen.menu, i, TRUE, &info)) continue;
        seen.items.push_back({info.wID, info.fType, info.fState, info.hSubMenu, text});
        if (plan.pick && plan.pick[0] && seen.items.back().text == plan.pick) pick = i;
    }
    if (pick < 0) {
        PostMessageW(shown, WM_KEYDOWN, VK_ESCAPE, 0);
        return;
    }
    // The first press selects the first item.
    for (int i = 0; i <= pick; i++) PostMessageW(shown, WM_KEYDOWN, VK_DOWN, 0);
    PostMessageW(shown, WM_KEYDOWN, VK_RETURN, 0);
}

BOOL CALLBACK readControl(HWND control, LPARAM out) {
    Seen &seen = *(Seen *)out;
    const LONG style = GetWindowLongW(control, GWL_STYLE);
    const std::wstring name = className(control);
    if (name == L"Button")
        seen.buttons.push_back({GetDlgCtrlID(control), (style & BS_TYPEMASK) == BS_DEFPUSHBUTTON});
    else if (name == L"Static" && (style & SS_TYPEMASK) == SS_ICON)
        seen.icon = (HICON)SendMessageW(control, STM_GETICON, 0, 0);
    return TRUE;
}

void readAndAnswerBox(HWND shown, const Plan &plan, Seen &seen) {
    seen.boxes++;
    seen.boxOwner = GetWindow(shown, GW_OWNER);
    seen.ownerEnabled = seen.boxOwner ? IsWindowEnabled(seen.boxOwner) != 0 : true;
    seen.topmost = (GetWindowLongW(shown, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0;
    wchar_t text[512] = L"";
    GetDlgItemTextW(shown, 0xFFFF, text, ARRAYSIZE(text));
    seen.boxText = text;
    GetWindowTextW(shown, text, ARRAYSIZE(text));
    seen.boxCaption = text;
    seen.buttons.clear();
    seen.icon = NULL;
    EnumChildWindows(shown, readControl, (LPARAM)&seen);
    PostMessageW(shown, WM_COMMAND, plan.box == IDYES ? IDYES : IDNO, 0);
}

void user(const Plan &plan, const std::atomic<bool> &done, Seen &seen) {
    while (!done) {
        HWND shown = NULL;
        EnumWindows(findShown, (LPARAM)&shown);
        if (!shown) {
            Sleep(5);
            continue;
        }
        const bool menu = className(shown) == L"#32768";
        if (menu)
            readAndAnswerMenu(shown, plan, seen);
        else
            readAndAnswerBox(shown, plan, seen);
        // Answered once; wait for it to go, and close it by force when it does not.
        const DWORD start = GetTickCount();
        while (!done && IsWindow(shown) && IsWindowVisible(shown)) {
            if (GetTickCount() - start > 10000) {
                seen.stuck++;
                if (menu)
                    PostMessageW(shown, WM_KEYDOWN, VK_ESCAPE, 0);
                else
                    PostMessageW(shown, WM_COMMAND, IDNO, 0);
                Sleep(500);
                break;
            }
            Sleep(5);
        }
    }
}

// Runs the action on this thread while the user answers what it shows; returns what the user saw.
template <class Action> Seen answered(const Plan &plan, Action action) {
    Seen seen;
    std::atomic<bool> done(false);
    std::thread second([&] { user(plan, done, seen); });
    action();
    done = true;
    joinWithin(second, 30000, "the thread playing the user");
    return seen;
}

// --- Fixture ----------------------------------------------------------------------------------------

class Tray : public ::testing::Test {
protected:
    HWND decoy = NULL; // a visible window that holds the foreground until the host takes it

    static void SetUpTestSuite() {
        WNDCLASSW wc = {};
        wc.lpfnWndProc = hostProc;
        wc.hInstance = GetModuleHandleW(NULL);
        wc.lpszClassName = HOST_CLASS;
        RegisterClassW(&wc);
    }

    void SetUp() override {
        // The pointer goes to the menu point before any window appears: a fresh X server has it in the
        // middle of the screen, over the decoy, and the event of the decoy appearing under it would
        // otherwise carry that old position into the menu's own loop.
        SetCursorPos(MENU_POINT.x, MENU_POINT.y);
        window = CreateWindowExW(0, HOST_CLASS, WINDOW_TITLE, WS_OVERLAPPED, 0, 0, 0, 0, NULL, NULL,
                                 GetModuleHandleW(NULL), NULL);
        ASSERT_TRUE(window) << "error " << GetLastError();
        decoy = CreateWindowExW(0, L"STATIC", L"decoy", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 600, 400, 200, 100,
                                NULL, NULL, GetModuleHandleW(NULL), NULL);
        ASSERT_TRUE(decoy);
        pump();
        postedNulls = 0;
        menuNotices = 0;
        actOnCallbacks = false;
        callbacks.clear();
    }

    void TearDown() override {
        if (decoy) DestroyWindow(decoy);
        if (window) DestroyWindow(window);
        window = NULL;
    }

    // The state a callback meets: another window in the foreground, and nothing waiting in the queue.
    void prepare() {
        SetForegroundWindow(decoy);
        pump();
        postedNulls = 0;
        menuNotices = 0;
    }
};

// A window handle that no longer names a window.
HWND goneWindow() {
    HWND hwnd = CreateWindowExW(0, L"STATIC", L"gone", 0, 0, 0, 0, 0, NULL, NULL, NULL, NULL);
    if (hwnd) DestroyWindow(hwnd);
    return hwnd;
}

// --- trayAction -------------------------------------------------------------------------------------

TEST_F(Tray, ActionForEveryCallback) {
    // pick: nullptr means that no menu may appear; box: 0 means that no box may appear.
    struct Case {
        const char *what;
        LPARAM lParam;
        const wchar_t *pick;
        int box;
        int expected;
    };
    const Case cases[] = {
        {"left double-click", WM_LBUTTONDBLCLK, nullptr, 0, ACTION_OPEN},
        {"left button down", WM_LBUTTONDOWN, nullptr, 0, ACTION_NONE},
        {"left button up: a single click", WM_LBUTTONUP, nullptr, 0, ACTION_NONE},
        {"right button down", WM_RBUTTONDOWN, nullptr, 0, ACTION_NONE},
        {"right double-click", WM_RBUTTONDBLCLK, nullptr, 0, ACTION_NONE},
        {"middle button up", WM_MBUTTONUP, nullptr, 0, ACTION_NONE},
        {"mouse move", WM_MOUSEMOVE, nullptr, 0, ACTION_NONE},
        {"context menu of the newer callback form", WM_CONTEXTMENU, nullptr, 0, ACTION_NONE},
        {"selection of the newer callback form", NIN_SELECT, nullptr, 0, ACTION_NONE},
        {"right release packed with an icon id", MAKELPARAM(WM_RBUTTONUP, 1), nullptr, 0, ACTION_NONE},
        {"right release above 32 bits", ((LPARAM)1 << 32) | WM_RBUTTONUP, nullptr, 0, ACTION_NONE},
        {"right release, open chosen", WM_RBUTTONUP, OPEN_ITEM, 0, ACTION_OPEN},
        {"right release, close chosen, Yes", WM_RBUTTONUP, CLOSE_ITEM, IDYES, ACTION_CLOSE},
        {"right release, close chosen, No", WM_RBUTTONUP, CLOSE_ITEM, IDNO, ACTION_NONE},
        {"right release, menu dismissed", WM_RBUTTONUP, DISMISS, 0, ACTION_NONE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        prepare();
        int action = -1;
        const Seen seen = answered({c.pick, c.box}, [&] { action = trayActionAtMenuPoint(window, c.lParam); });
        pump();
        EXPECT_EQ(action, c.expected);
        EXPECT_EQ(seen.menus, c.pick ? 1 : 0);
        EXPECT_EQ(seen.boxes, c.box ? 1 : 0);
        EXPECT_EQ(seen.stuck, 0);
        EXPECT_EQ(menuNotices, 0) << "the menu notified its owner or sent a command";
        if (c.pick) {
            EXPECT_FALSE(IsMenu(seen.menu)) << "the menu outlived the call";
            EXPECT_EQ(postedNulls, 1) << "WM_NULL after tracking";
        } else {
            EXPECT_EQ(postedNulls, 0);
        }
    }
}

TEST_F(Tray, MenuItemsAndPlacement) {
    prepare();
    ASSERT_EQ(GetForegroundWindow(), decoy);
    int action = -1;
    const Seen seen = answered({DISMISS, 0}, [&] { action = trayActionAtMenuPoint(window, WM_RBUTTONUP); });
    EXPECT_EQ(action, ACTION_NONE);
    ASSERT_EQ(seen.menus, 1);
    ASSERT_EQ(seen.items.size(), 2u);
    const MenuItem expected[] = {{MENU_OPEN, MFT_STRING, MFS_ENABLED, NULL, OPEN_ITEM},
                                 {MENU_CLOSE, MFT_STRING, MFS_ENABLED, NULL, CLOSE_ITEM}};
    for (size_t i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen.items[i].id, expected[i].id);
        EXPECT_EQ(seen.items[i].type, expected[i].type);
        EXPECT_EQ(seen.items[i].state, expected[i].state) << "enabled, unchecked, not default";
        EXPECT_EQ(seen.items[i].submenu, expected[i].submenu);
        EXPECT_EQ(seen.items[i].text, expected[i].text);
    }
    EXPECT_EQ(seen.defaultItem, (UINT)-1);
    // The top-left corner stands at the cursor.
    EXPECT_EQ(seen.menuRect.left, MENU_POINT.x);
    EXPECT_EQ(seen.menuRect.top, MENU_POINT.y);
    // The hidden window took the foreground, so that a click elsewhere ends the menu.
    EXPECT_EQ(seen.foreground, window);
}

const Button *findButton(const Seen &seen, int id) {
    for (const Button &b : seen.buttons)
        if (b.id == id) return &b;
    return nullptr;
}

// --- confirmClose -----------------------------------------------------------------------------------

TEST_F(Tray, Confirmation) {
    struct Case {
        int answer;
        int expected;
    };
    const Case cases[] = {{IDYES, 1}, {IDNO, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        int result = -1;
        const Seen seen = answered({nullptr, c.answer}, [&] { result = confirmClose(window); });
        EXPECT_EQ(result, c.expected);
        ASSERT_EQ(seen.boxes, 1);
        EXPECT_EQ(seen.menus, 0);
        EXPECT_EQ(seen.boxOwner, window);
        EXPECT_FALSE(seen.ownerEnabled) << "the box is modal to its owner";
        EXPECT_EQ(seen.boxText, QUESTION);
        EXPECT_EQ(seen.boxCaption, L"ZEVIK");
        // Yes/No (Yes the default), the question icon, and nothing on top of every window.
        ASSERT_EQ(seen.buttons.size(), 2u);
        const Button *yes = findButton(seen, IDYES), *no = findButton(seen, IDNO);
        ASSERT_TRUE(yes && no);
        EXPECT_TRUE(yes->isDefault);
        EXPECT_FALSE(no->isDefault);
        EXPECT_EQ(seen.icon, LoadIconW(NULL, IDI_QUESTION));
        EXPECT_FALSE(seen.topmost);
    }
    EXPECT_TRUE(IsWindowEnabled(window));
}

// A menu or a box that cannot be shown (the owner is gone) counts as nothing chosen, as No.
TEST_F(Tray, WhatCannotBeShownCountsAsNothingChosen) {
    HWND gone = goneWindow();
    ASSERT_TRUE(gone);
    ASSERT_FALSE(IsWindow(gone));
    int action = -1, confirmed = -1;
    const Seen seen = answered({OPEN_ITEM, IDYES}, [&] {
        action = trayAction(gone, WM_RBUTTONUP);
        confirmed = confirmClose(gone);
    });
    EXPECT_EQ(action, ACTION_NONE);
    EXPECT_EQ(confirmed, 0);
    EXPECT_EQ(seen.menus, 0);
    EXPECT_EQ(seen.boxes, 0);
}

// --- The record and the notification area -----------------------------------------------------------

NOTIFYICONDATAW expectedRecord(const wchar_t *tip) {
    NOTIFYICONDATAW r;
    memset(&r, 0, sizeof r);
    r.cbSize = 976;
    r.hWnd = window;
    r.uID = 1;
    r.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    r.uCallbackMessage = MSG_TRAY;
    r.hIcon = LoadIconW(NULL, IDI_APPLICATION);
    lstrcpynW(r.szTip, tip, ARRAYSIZE(r.szTip));
    return r;
}

void expectRecord(const wchar_t *tip) {
    const NOTIFYICONDATAW want = expectedRecord(tip);
    EXPECT_EQ(tray.cbSize, 976u);
    EXPECT_EQ(tray.hWnd, window);
    EXPECT_EQ(tray.uID, 1u);
    EXPECT_EQ(tray.uFlags, 7u);
    EXPECT_EQ(tray.uCallbackMessage, 0x8001u);
    EXPECT_EQ(tray.hIcon, want.hIcon);
    EXPECT_EQ(std::wstring(tray.szTip), tip);
    // Everything else (state, balloon, version, GUID) stays zero, to the last byte of the tip field.
    EXPECT_EQ(memcmp(&tray, &want, sizeof want), 0) << "a field beyond the six set ones is not zero";
}

// Whether the notification area knows the icon: a modification that changes nothing succeeds only
// for an icon it has.
bool iconPresent() {
    NOTIFYICONDATAW probe = tray;
    probe.uFlags = 0;
    return Shell_NotifyIconW(NIM_MODIFY, &probe) != 0;
}

// The icon's record is zero until addTray, so removing it before then names no icon.
TEST_F(Tray, DeleteBeforeAddChangesNothing) {
    NOTIFYICONDATAW zero;
    memset(&zero, 0, sizeof zero);
    ASSERT_EQ(memcmp(&tray, &zero, sizeof zero), 0) << "needs a process of its own";
    deleteTray();
    EXPECT_EQ(memcmp(&tray, &zero, sizeof zero), 0);
    addTray();
    expectRecord(STARTING_TIP);
    EXPECT_TRUE(iconPresent());
    deleteTray();
}

TEST_F(Tray, RecordAndTips) {
    addTray();
    expectRecord(STARTING_TIP);
    setTrayRunning();
    expectRecord(RUNNING_TIP);
    setTrayRunning();
    expectRecord(RUNNING_TIP);
    deleteTray();
    expectRecord(RUNNING_TIP);
}

// --- The real notification area ----------------------------------------------------------------------

// The tip that the notification area keeps for the icon at this point of its window. Under Wine 8 each
// icon has a tooltip of its own, owned by the area's window, with one tool over the icon's rectangle;
// its text is read through a buffer in the area's process, as a tooltip answers only in its own
// address space. (Waiting for the tooltip to show does not work reliably here: after 100 ms without a
// move Wine takes the pointer position from the X server, which stands elsewhere.)
struct TipSearch {
    HWND trayWindow;
    POINT at;
    std::wstring text;
    int found;
};

BOOL CALLBACK readTip(HWND hwnd, LPARAM out) {
    TipSearch &search = *(TipSearch *)out;
    if (GetWindow(hwnd, GW_OWNER) != search.trayWindow || className(hwnd) != L"tooltips_class32") return TRUE;
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    HANDLE process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
    if (!process) return TRUE;
    const size_t TEXT_AT = 1024, TEXT_UNITS = 256;
    char *remote = (char *)VirtualAllocEx(process, NULL, 4096, MEM_COMMIT, PAGE_READWRITE);
    if (remote) {
        TTTOOLINFOW tool = {};
        tool.cbSize = sizeof tool;
        tool.lpszText = (LPWSTR)(remote + TEXT_AT);
        wchar_t text[TEXT_UNITS] = L"";
        SIZE_T moved = 0;
        DWORD_PTR answer = 0;
        if (WriteProcessMemory(process, remote, &tool, sizeof tool, &moved) &&
            WriteProcessMemory(process, remote + TEXT_AT, text, sizeof text, &moved) &&
            SendMessageTimeoutW(hwnd, TTM_ENUMTOOLSW, 0, (LPARAM)remote, SMTO_ABORTIFHUNG, 2000, &answer) &&
            answer && ReadProcessMemory(process, remote, &tool, sizeof tool, &moved) &&
            ReadProcessMemory(process, remote + TEXT_AT, text, sizeof text, &moved) &&
            PtInRect(&tool.rect, search.at)) {
            text[TEXT_UNITS - 1] = 0;
            search.text = text;
            search.found++;
        }
        VirtualFreeEx(process, remote, 0, MEM_RELEASE);
    }
    CloseHandle(process);
    return TRUE;
}

// The tip kept for the icon at that point; counts how many icons' tips cover it.
std::wstring tipAt(HWND trayWindow, POINT at, int *found) {
    TipSearch search = {trayWindow, at, L"", 0};
    EnumWindows(readTip, (LPARAM)&search);
    *found = search.found;
    return search.text;
}

// A click as the notification area receives it: mouse messages at a client point of its window. They
// are posted rather than made with SendInput, which under Wine also moves the pointer in the other
// prefixes' desktops on the same X display and would disturb the tests running there.
void click(HWND trayWindow, POINT at, const std::vector<UINT> &messages) {
    for (UINT msg : messages) PostMessageW(trayWindow, msg, 0, MAKELPARAM(at.x, at.y));
}

bool hasCallback(LPARAM lParam) {
    for (const Callback &c : callbacks)
        if (c.lParam == lParam) return true;
    return false;
}

// Finds the icon: the notification area sends our window a callback for the point under it. x is -1
// when no point answers; the callbacks seen are kept.
POINT findIcon(HWND trayWindow) {
    RECT client;
    GetClientRect(trayWindow, &client);
    callbacks.clear();
    // Two passes: an icon left by a program that has gone is removed when touched, and the rest move.
    POINT at = {-1, client.bottom / 2};
    for (int pass = 0; pass < 2 && at.x < 0; pass++) {
        for (LONG x = client.right - 2; x > client.right / 2 && at.x < 0; x -= 4) {
            PostMessageW(trayWindow, WM_MOUSEMOVE, 0, MAKELPARAM(x, at.y));
            if (pumpUntil([] { return !callbacks.empty(); }, 100)) at.x = x;
        }
    }
    return at;
}

// The steps against the real area, with the user answering on the second thread.
void driveRealIcon(HWND trayWindow) {
    addTray();
    EXPECT_TRUE(iconPresent());

    POINT at = findIcon(trayWindow);
    ASSERT_GE(at.x, 0) << "the icon answers at no point of the notification area";
    ASSERT_EQ(callbacks[0].wParam, 1u);
    ASSERT_EQ(callbacks[0].lParam, WM_MOUSEMOVE);

    // The tips as the notification area keeps them.
    int tips = 0;
    EXPECT_EQ(tipAt(trayWindow, at, &tips), STARTING_TIP);
    EXPECT_EQ(tips, 1);
    setTrayRunning();
    EXPECT_EQ(tipAt(trayWindow, at, &tips), RUNNING_TIP);
    EXPECT_EQ(tips, 1);

    // A double-click opens the panel; a right click brings the menu, where the user picks "open".
    callbacks.clear();
    click(trayWindow, at, {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_LBUTTONUP});
    EXPECT_TRUE(pumpUntil([] { return hasCallback(WM_LBUTTONDBLCLK); }, 3000));
    click(trayWindow, at, {WM_RBUTTONDOWN, WM_RBUTTONUP});
    EXPECT_TRUE(pumpUntil([] { return hasCallback(WM_RBUTTONUP); }, 5000));
    for (const Callback &c : callbacks) {
        SCOPED_TRACE(c.lParam);
        EXPECT_EQ(c.wParam, 1u);
        const bool opens = c.lParam == WM_LBUTTONDBLCLK || c.lParam == WM_RBUTTONUP;
        EXPECT_EQ(c.action, opens ? ACTION_OPEN : ACTION_NONE);
    }

    // Removed: the area no longer knows the icon, and nothing under that point reaches the window.
    deleteTray();
    EXPECT_FALSE(iconPresent());
    tipAt(trayWindow, at, &tips);
    EXPECT_EQ(tips, 0);
    pump();
    callbacks.clear();
    click(trayWindow, at, {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_RBUTTONUP});
    pumpUntil([] { return false; }, 500);
    EXPECT_TRUE(callbacks.empty());
}

TEST_F(Tray, RealNotificationArea) {
    HWND trayWindow = FindWindowW(L"Shell_TrayWnd", NULL);
    ASSERT_TRUE(trayWindow) << "no notification area: the prefix has no virtual desktop";
    actOnCallbacks = true;
    // The user stays for the whole run, so that a menu or a box where none belongs cannot hang it.
    const Seen seen = answered({OPEN_ITEM, IDNO}, [&] { driveRealIcon(trayWindow); });
    EXPECT_EQ(seen.menus, 1) << "only the right click brings the menu";
    EXPECT_EQ(seen.boxes, 0);
    EXPECT_EQ(seen.stuck, 0);
}

// A notification area made anew has forgotten the icon; the record brings it back as it stands, tip,
// callback and id, and a second try while it is there adds no other.
TEST_F(Tray, ReaddBringsTheRecordBackToTheRealArea) {
    HWND trayWindow = FindWindowW(L"Shell_TrayWnd", NULL);
    ASSERT_TRUE(trayWindow) << "no notification area: the prefix has no virtual desktop";
    addTray();
    setTrayRunning();
    const NOTIFYICONDATAW record = tray;
    NOTIFYICONDATAW forgotten = tray;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &forgotten));
    ASSERT_FALSE(iconPresent());
    readdTray();
    EXPECT_TRUE(iconPresent());
    readdTray();
    EXPECT_EQ(memcmp(&tray, &record, sizeof record), 0);

    POINT at = findIcon(trayWindow);
    ASSERT_GE(at.x, 0) << "the icon answers at no point of the notification area";
    EXPECT_EQ(callbacks[0].wParam, 1u);
    EXPECT_EQ(callbacks[0].lParam, WM_MOUSEMOVE);
    int tips = 0;
    EXPECT_EQ(tipAt(trayWindow, at, &tips), RUNNING_TIP);
    EXPECT_EQ(tips, 1);
    deleteTray();
    EXPECT_FALSE(iconPresent()) << "a second icon was left";
}

} // namespace
