// Shared declarations of the ZEVIK desktop host: messages, timers, host state and the functions that the
// entry, the window procedure, the tray, the installer check and the output reader offer each other.
#pragma once

#include <windows.h>
#include <shellapi.h>
#include "names.h"

// Application messages, all posted to the host window.
const UINT MSG_TRAY = WM_APP + 1;    // notification area: wParam icon id, lParam the mouse message
const UINT MSG_ADDRESS = WM_APP + 2; // reader: a panel address is waiting in the hand-over
const UINT MSG_EXITED = WM_APP + 3;  // reader: the child's exit code is waiting in the hand-over
const UINT MSG_UPDATE = WM_APP + 4;  // reader: an installer path is waiting in the hand-over
const UINT MSG_OPEN = WM_APP + 5;    // a second start of the host asks for the panel

// One-shot deadlines on the host window.
const UINT_PTR TIMER_START = 1;
const UINT TIMER_START_MS = 30000;
const UINT_PTR TIMER_STOP = 2;
const UINT TIMER_STOP_MS = 45000;

// Buffer sizes, in UTF-16 units, terminator included.
const int ADDRESS_UNITS = 2048;
const int PATH_UNITS = 32768;

// The child's line limit in bytes, terminator excluded.
const unsigned LINE_MAX = 32767;

// The contract with the child and with a second start.
const char SHUTDOWN_COMMAND[] = "shutdown\n"; // written once, without the terminator
const DWORD SHUTDOWN_COMMAND_BYTES = sizeof SHUTDOWN_COMMAND - 1;
const wchar_t MUTEX_NAME[] = L"" NAME_HOST_LOCK;
const wchar_t WINDOW_CLASS[] = L"" NAME_HOST_CLASS;
const wchar_t WINDOW_TITLE[] = L"ZEVIK";
const wchar_t CAPTION[] = L"ZEVIK";
const wchar_t RUNTIME_FORMAT[] = L"%ls\\runtime\\node.exe";
const wchar_t APP_FORMAT[] = L"%ls\\app";
const wchar_t COMMAND_FORMAT[] = L"\"%ls\" \"%ls\\app\\src\\host.mjs\" --desktop-stdio";
const wchar_t ENV_DATA_DIR[] = L"ZEVIK_DATA_DIR";           // removed before the child starts
const wchar_t ENV_PUBLIC_ORIGIN[] = L"ZEVIK_PUBLIC_ORIGIN"; // removed before the child starts

// Tray menu commands and the actions that a tray callback yields.
const UINT MENU_OPEN = 1;
const UINT MENU_CLOSE = 2;
const int ACTION_NONE = 0;
const int ACTION_OPEN = 1;
const int ACTION_CLOSE = 2;

// Host state, owned by the main thread; zero at load time.
extern int quitting;                    // a stop has been requested
extern int ready;                       // the panel address has arrived
extern wchar_t address[ADDRESS_UNITS];  // the panel URL, always terminated
extern wchar_t updateFile[PATH_UNITS];  // the accepted installer path; empty means none
extern NOTIFYICONDATAW tray;            // the icon's record
extern HWND window;                     // the hidden host window
extern HANDLE mutex;                    // the single-instance lock
extern HANDLE job;                      // the kill-on-close job that holds the child
extern HANDLE child;                    // the child process
extern HANDLE input;                    // write end of the child's stdin; null once a stop closed it
extern HANDLE reader;                   // the reader thread
extern UINT taskbarCreated;             // the shell's message that its notification area is new; 0: none
// Nothing is left to stop: the child's end was handled, start-up failed and cleaned up, or the run loop
// has ended. A close request then writes nothing, arms no deadline and so shows nothing.
extern int nothingToStop;

// Output reader and its hand-over to the main thread.
DWORD WINAPI readOutput(LPVOID outRead);
wchar_t *decode(const char *text);
int isAddressLine(const char *text);
int isInstallerLine(const char *text);
const unsigned ADDRESS_PREFIX_BYTES = 27; // the forwarded URL starts here
const unsigned INSTALLER_PREFIX_BYTES = 26;
// Takes the oldest item that the reader handed over, if it is of this message's kind: the string for
// MSG_ADDRESS and MSG_UPDATE (the caller frees it), the exit code for MSG_EXITED. Returns 0 when the
// reader handed nothing of that kind over, 1 otherwise.
int takeHandover(UINT msg, wchar_t **text, DWORD *exitCode);

// Installer acceptance.
int validUpdate(const wchar_t *candidate);

// Tray icon and menu.
void addTray();
void setTrayRunning();
void readdTray();
void deleteTray();
int trayAction(HWND hwnd, LPARAM lParam);
UINT showTrayMenu(HWND hwnd);
int confirmClose(HWND hwnd);

// Window procedure and its shared actions.
LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
void requestStop();
void openPanel();
