// Drives the real host end to end under Wine: a temporary install layout with the scripted fake child,
// its reports, the recording browser and installers, the host's message boxes, menu and tray icon, and
// the end of the session.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

const int E2E_PATH = 1024;
const DWORD E2E_WAIT = 30000; // for anything that takes no deadline: Wine can be slow

// One install folder under the prefix's temp folder, and the names that its processes report under.
struct Layout {
    wchar_t root[E2E_PATH];    // the install folder: ZEVIK.exe, runtime\node.exe, app\src\host.mjs
    wchar_t exe[E2E_PATH];     // root\ZEVIK.exe
    wchar_t script[E2E_PATH];  // root\app\src\host.mjs: the fake child's script
    wchar_t report[E2E_PATH];  // root\report: what the fake processes and the recorders write
    wchar_t trace[E2E_PATH];   // where run-traced collects the traced calls; empty without it
    LONGLONG traceFrom;        // where this layout's part of the trace begins
    wchar_t tree[128];         // the event that every process of the child's tree holds while it runs
};

// ---- layout and processes -------------------------------------------------------------------------

// The full path of a file beside this test program (the build's bin folder).
std::wstring binFile(const wchar_t *file);
// Makes a fresh layout whose child runs SCRIPT as app\src\host.mjs. RUNTIME is copied to
// runtime\node.exe: the fake child by default, any other program beside this one by its file name or
// elsewhere by its full path (the real Node.js, say); null leaves the runtime missing. Sets E2E_REPORT_DIR
// and E2E_TREE_NAME in this process, so that every process started from here on reports into this
// layout. Returns false (with the reason printed) when something could not be made.
bool makeLayout(Layout *layout, const std::string &script, const wchar_t *runtime = L"fakenode.exe");
// The same with the fake child as the runtime, or with none.
bool makeLayout(Layout *layout, const std::string &script, bool withRuntime);
// Writes another script beside host.mjs, for the processes that the child spawns.
bool writeScript(const Layout *layout, const wchar_t *file, const std::string &text);
// Ends every host and fake process still running from this layout, then removes the folder (kept when
// the environment variable E2E_KEEP is set, to look at after a failure).
void removeLayout(const Layout *layout);

// A process of the prefix with its full image path.
struct RunningProcess {
    DWORD pid;
    DWORD parent;
    std::wstring image;
};
// Every process of the prefix but this one.
std::vector<RunningProcess> runningProcesses();
// Every process whose image lies inside FOLDER.
std::vector<RunningProcess> processesFrom(const std::wstring &folder);
// Ends, and waits for, every process that SELECTED picks.
void endProcesses(const std::function<bool(const RunningProcess &)> &selected);

// Starts the layout's ZEVIK.exe as a user would, with its calls of MessageBoxW, ShellExecuteW and
// Shell_NotifyIconW traced.
HANDLE startHost(const Layout *layout, DWORD *pid = nullptr);
// The environment that startHost gives the host, as NAME=VALUE strings.
std::vector<std::string> hostEnvironment();
// Waits for a process; true when it ended in time, with its exit code.
bool waitExit(HANDLE process, DWORD ms, DWORD *exitCode = nullptr);
bool isRunning(HANDLE process);
// Polls CONDITION until it holds or MS have passed.
bool waitUntil(const std::function<bool()> &condition, DWORD ms = E2E_WAIT);

// A whole file as bytes ("" when it cannot be read), and its complete lines without their line ends.
std::string readText(const std::wstring &path);
std::vector<std::string> textLines(const std::string &text);

// ---- the fake child's reports ---------------------------------------------------------------------

std::string readReport(const Layout *layout, const std::string &file); // "" when absent
bool reportExists(const Layout *layout, const std::string &file);
// Creates an empty report file: what a "waitfile" in a script waits for.
void touch(const Layout *layout, const std::string &file);
// The details of every EVENT line in NAME.log, in order ("start" gives the pids, "line" the input lines).
std::vector<std::string> events(const Layout *layout, const std::string &name, const std::string &event);
// The values of KEY in NAME.info, in order (one for most keys, one per variable for "env").
std::vector<std::string> infoValues(const Layout *layout, const std::string &name, const std::string &key);
std::string infoValue(const Layout *layout, const std::string &name, const std::string &key);
// True while any process of the child's tree holds the layout's event.
bool treeAlive(const Layout *layout);
// Opens the fake process NAME (by the pid in its report) for waiting and for its exit code and times.
HANDLE openReported(const Layout *layout, const std::string &name);

// ---- the host's traced calls --------------------------------------------------------------------------

// A call that Wine traced, of any process started with startHost (and of what they started).
struct TracedCall {
    std::string thread;            // the thread id, in hexadecimal
    std::vector<std::string> args; // strings as their UTF-8 text, everything else as Wine writes it
};
// Every traced call of FUNCTION ("user32.MessageBoxW", "shell32.ShellExecuteW",
// "shell32.Shell_NotifyIconW"), in order.
std::vector<TracedCall> tracedCalls(const Layout *layout, const std::string &function);

// ---- browser and installers -------------------------------------------------------------------------

// Makes browser_recorder.exe the prefix's handler of http addresses.
bool registerBrowser();
// Every address the browser was started with, in order.
std::vector<std::string> browserUrls(const Layout *layout);
// The per-user updates folder that the host accepts installers from (made when missing).
std::wstring updatesFolder();
// Copies installer_recorder.exe into the updates folder as ZEVIK-VERSION.exe; returns its path.
std::wstring placeInstaller(const std::string &version);
// Empties the updates folder.
void clearUpdates();
// The lines of installer.log, in order.
std::vector<std::string> installerLog(const Layout *layout);
// A "key=value" field of a report line; "" when missing.
std::string field(const std::string &line, const std::string &key);

// ---- message boxes, menu, tray ------------------------------------------------------------------------

const int ICON_NONE = 0;
const int ICON_ERROR = 1;
const int ICON_QUESTION = 2;
const int ICON_OTHER = 3;
const int ICON_UNKNOWN = 4; // the box's call was not found in the trace
const int BUTTON_OK = 1;
const int BUTTON_YES = 2;
const int BUTTON_NO = 4;
const int BUTTON_OTHER = 8;

struct Box {
    HWND hwnd;
    HWND owner;
    std::wstring caption;
    std::wstring text;
    int buttons;  // BUTTON_* of the buttons it shows
    int icon;     // ICON_*, from the flags the host passed (the host's trace)
    UINT flags;   // those flags; 0 with ICON_UNKNOWN
};

// Every message box of the process, as it stands. LAYOUT may be null for a process that the host's trace
// does not cover: the icons are then ICON_UNKNOWN.
std::vector<Box> findBoxes(const Layout *layout, DWORD pid);
// Waits for a message box of the process; false when none came in time.
bool waitBox(const Layout *layout, DWORD pid, Box *box, DWORD ms = E2E_WAIT);
// Answers a box as its button would (IDOK, IDYES, IDNO) and waits until it is gone.
bool answerBox(const Box &box, int command);

// The host's hidden window (class ZEVIKDesktopHost) of that process; null when it has none.
HWND hostWindow(DWORD pid);
// Posts a tray callback to the host as the notification area does: wParam 1, lParam the mouse message.
bool postTray(HWND host, UINT mouseMessage);
// Waits for the process's popup menu and chooses its item INDEX (0 the first) with the keyboard; a
// negative INDEX dismisses the menu with Escape.
bool chooseMenuItem(DWORD pid, int index, DWORD ms = E2E_WAIT);
// Whether the notification area holds the icon (HOST, 1). Wine drops it by itself once HOST is gone.
bool trayIconShown(HWND host);
// The tips of every icon that the notification area shows now.
std::vector<std::wstring> trayTips();
// The centres of those icons, in the same order, as points of the notification area's window.
std::vector<POINT> trayIconCentres();

// ---- the session --------------------------------------------------------------------------------------

// Ends the Windows session of the prefix with the real wineboot, as a log-off does. This program owns
// no window, so wineboot neither asks it nor ends it. False when wineboot could not be run.
bool endSession();

// TEXT written so that a script's print or write gives it back unchanged (its backslashes doubled).
std::string scriptText(const std::string &text);

// UTF-8 of a wide string and back, for comparing reports with host texts.
std::string utf8(const std::wstring &text);
std::wstring wide(const std::string &text);
