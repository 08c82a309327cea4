// The trial of a new version. After a swap left on trial, the new host is started (or one that already
// runs from the folder is watched) until it has shown that it runs, from outside and with nothing asked
// of the host or the service: still running after its 30 s start-up deadline with none of its own
// ownerless boxes up (it shows one at that deadline unless the address came, and another when its service
// ends unexpectedly), a node.exe of the installation's runtime alive, and that runtime listening on the
// loopback address. Then the swap is committed. Otherwise the new version is ended without losing
// anything, the previous one is put back whole and started, the failed trial is counted (the version is
// held after its second), and the user is told once whether it will be tried again. A stop that the user
// or Windows asks for meanwhile decides nothing against the new version, and neither does a service that
// hands over to a newer version's setup program, as it may.
#include "engine.h"
#include "../../include/names.h"

#include <stdio.h>
#include <string.h>
#include <wchar.h>

static const ULONGLONG EVIDENCE_MS = 32000; // the host's start-up deadline is 30 s from its start
static const ULONGLONG BOUND_MS = 60000;    // the evidence still incomplete then: the new version failed
static const DWORD TICK_MS = 50; // a close confirmation that a user answers is up for far longer
static const ULONGLONG CLOSE_MS = 60000;    // the host's own stop deadline is 45 s
static const ULONGLONG LINGER_MS = 2000;    // a host whose service has ended, left behind its own box
static const ULONGLONG LOCK_MS = HOST_LOCK_MS;
// After an end with 0 that nobody confirmed: the time for what explains it to show (a host started
// through the hand-over of a second start, the session's end asked of this process too, or the setup
// program that the host starts as it ends).
static const ULONGLONG AFTER_EXIT_MS = 15000;
static const wchar_t HOST_CLASS[] = L"" NAME_HOST_CLASS;
static const wchar_t SETUP_LOCK[] = L"" NAME_SETUP_LOCK;
// Exists while a trial watches its host: an update that a host starts as it ends meets the setup lock
// then, and waits for it rather than ending (a service may hand over to a newer version).
static const wchar_t WATCHING[] = L"" NAME_TRIAL_MARK;
static const wchar_t OPEN_BY_HAND[] = L" ZEVIK'i Başlat menüsünden açın.";
static const wchar_t REOPENED[] = L" ZEVIK yeniden açıldı; sipariş almaya devam edebilirsiniz.";
static const int MAX_PORTS = 4096;
// The host's own error boxes: ownerless, its caption, one button (OK) and one of these texts
// (src/WindowProc.cpp, src/Launcher.cpp). Any other box in its process (the shell's, when the panel's
// browser cannot be started) says nothing about the new version.
static const wchar_t HOST_CAPTION[] = L"ZEVIK";
static const wchar_t *const HOST_ERRORS[] = {
    L"ZEVIK açılamadı. Programı tekrar açın; sorun sürerse teknik destek isteyin.",
    L"ZEVIK zamanında kapanamadı. Uygulama kapatılacak; yeniden açınca teknik durum raporunu kontrol edin.",
    L"ZEVIK beklenmedik şekilde kapandı. Yeniden açın; sorun sürerse teknik destek isteyin.",
    L"ZEVIK başlatılamadı.",
    L"ZEVIK başlatılamadı. Kurulumu yeniden çalıştırın; sorun sürerse teknik destek isteyin.",
    L"Güncelleme kurulumu açılamadı. ZEVIK'i yeniden açıp tekrar deneyin.",
};

static wchar_t folderPath[PATH_UNITS]; // the installation, full and long form
static wchar_t folderOpened[PATH_UNITS]; // the same as its files are opened
static wchar_t hostImage[PATH_UNITS];  // folderPath\ZEVIK.exe
static wchar_t nodeImage[PATH_UNITS];  // folderPath\runtime\node.exe
static wchar_t workOpened[PATH_UNITS]; // the work folder as it is opened: the record owed lies there
static wchar_t failurePath[PATH_UNITS]; // the record of this trial's failure, in the work folder
static wchar_t failureDraft[PATH_UNITS];
static wchar_t updatesFolder[PATH_UNITS]; // ZEVIK-local\updates in the same form: announced setup programs
static DWORD setupProgramId;           // the setup program that started this trial, which may run from the folder
static wchar_t triedVersion[VERSION_UNITS];
static wchar_t previousVersion[VERSION_UNITS];
static HANDLE host;                    // the new version's host while it is watched
static DWORD hostId;
static ULONGLONG hostStarted;          // its creation, in sysClock's time
static int confirmSeen;                // the host's close confirmation was up: a stop is the user's
static HANDLE watchingMark;            // the host is watched (WATCHING)
static int sessionQueried;             // Windows asked whether the session may end: it may yet be cancelled,
                                       // but the host has stopped on the same question
static int sessionEnding;              // Windows ends the session: the trial is left for the next log-on
static Listener knownListeners[MAX_PORTS]; // listeners before the new host started
static int knownCount;
static int trialStarted;               // startTrial is done: ahead of the setup program's last turn on the road
static HANDLE setupLock;               // the setup programs' lock, for the trial's whole time
static int marked;                     // a swap waits on trial
static const wchar_t *refusal;         // why the version on trial is not tried again; NULL when it is tried
static int watchingMade;               // the window and the hook
static HWINEVENTHOOK showHook;
static HANDLE outcomeWriter;           // writes the outcome "trying" while the setup program takes its turn
static wchar_t message[1024];

// ---- what runs from the folder ---------------------------------------------------------------------------

static int setPaths(const wchar_t *folder) {
    static wchar_t local[PATH_UNITS], updates[PATH_UNITS];
    // Without the updates folder no hand-over can be seen: an end with 0 is then judged as before.
    if (!localFolder(local) || !joinPath(updates, local, L"updates") || !folderAsImagesName(updates, updatesFolder))
        updatesFolder[0] = 0;
    setupProgramId = parentProcess();
    return folderAsImagesName(folder, folderPath) && extendedPath(folderPath, folderOpened) &&
           joinPath(hostImage, folderPath, HOST_NAME) && joinPath(nodeImage, folderPath, L"runtime\\node.exe") &&
           joinPath(workOpened, folderOpened, WORK_NAME) && joinPath(failurePath, folderOpened, L".setup\\failed") &&
           joinPath(failureDraft, folderOpened, L".setup\\failed.new");
}

// The processes that run IMAGE: their ids into IDS (up to ROOM); how many there are.
static int processesOf(const wchar_t *image, DWORD *ids, int room) {
    int count = processesMatching(image, 1, 0, ids, room);
    return count > 0 ? count : 0;
}

static ULONGLONG tickOfCreation(HANDLE process) {
    FILETIME created, exited, kernel, user, now;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return sysClock();
    GetSystemTimeAsFileTime(&now);
    ULONGLONG a = ((ULONGLONG)created.dwHighDateTime << 32) | created.dwLowDateTime;
    ULONGLONG b = ((ULONGLONG)now.dwHighDateTime << 32) | now.dwLowDateTime;
    ULONGLONG ago = b > a ? (b - a) / 10000 : 0;
    ULONGLONG tick = sysClock();
    return ago < tick ? tick - ago : 0;
}

// Watches the host that runs from the folder, if one does.
static int adoptHost() {
    DWORD id = 0;
    if (processesOf(hostImage, &id, 1) < 1) return 0;
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, id);
    if (!process) return 0;
    if (host) CloseHandle(host);
    host = process;
    hostId = id;
    hostStarted = tickOfCreation(process);
    return 1;
}

static void releaseHost() {
    if (host) CloseHandle(host);
    host = NULL;
    hostId = 0;
}

// ---- the session's end, seen by a hidden window -------------------------------------------------------------

// Windows asks every program in an order of its own, so the host may have heard the question, stopped
// and ended before this window hears it. Once asked, the trial decides nothing against the new version,
// even when the end is cancelled afterwards: the host stopped on the question all the same.
static LRESULT CALLBACK windowProc(HWND window, UINT messageId, WPARAM wParam, LPARAM lParam) {
    if (messageId == WM_QUERYENDSESSION) {
        sessionQueried = 1;
        return TRUE;
    }
    if (messageId == WM_ENDSESSION) {
        sessionQueried = 1;
        if (wParam) sessionEnding = 1;
        return 0;
    }
    return DefWindowProcW(window, messageId, wParam, lParam);
}

static void makeWindow() {
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = windowProc;
    windowClass.hInstance = GetModuleHandleW(NULL);
    windowClass.lpszClassName = L"ZEVIKSetupTrial";
    RegisterClassW(&windowClass);
    CreateWindowExW(0, windowClass.lpszClassName, L"", WS_POPUP, 0, 0, 0, 0, NULL, NULL, windowClass.hInstance, NULL);
}

// Waits up to MS for the host's end while the window takes its messages.
static void pause(DWORD ms) {
    ULONGLONG until = GetTickCount64() + ms;
    for (;;) {
        MSG msg;
        while (PeekMessageW(&msg, NULL, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        ULONGLONG now = GetTickCount64();
        if (now >= until || sessionEnding) return;
        DWORD left = (DWORD)(until - now);
        DWORD count = host ? 1 : 0;
        if (MsgWaitForMultipleObjects(count, &host, FALSE, left, QS_ALLINPUT) == WAIT_OBJECT_0 && host) return;
    }
}

// ---- evidence -----------------------------------------------------------------------------------------------

// Every window that the host shows is reported here as well, however briefly it stays: a close
// confirmation (a box that the host window owns) means that a stop which follows is the user's.
static void CALLBACK windowShown(HWINEVENTHOOK, DWORD, HWND window, LONG object, LONG child, DWORD, DWORD) {
    if (!window || object != OBJID_WINDOW || child != CHILDID_SELF) return;
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    wchar_t name[16] = L"";
    if (pid != hostId || !hostId || !GetClassNameW(window, name, 16) || wcscmp(name, L"#32770") != 0) return;
    if (GetWindow(window, GW_OWNER)) confirmSeen = 1;
}

struct BoxScan {
    DWORD pid;
    int ownerless; // one of the host's error boxes
    int owned;     // its close confirmation, owned by its window
};

static int hostsErrorBox(const WindowSeen *window) {
    if (window->owned || wcscmp(window->caption, HOST_CAPTION) != 0 || window->buttons != 1)
        return 0;
    for (size_t i = 0; i < sizeof HOST_ERRORS / sizeof HOST_ERRORS[0]; i++)
        if (wcscmp(window->text, HOST_ERRORS[i]) == 0) return 1;
    return 0;
}

static int scanWindow(const WindowSeen *window, void *context) {
    BoxScan *scan = (BoxScan *)context;
    if (window->process != scan->pid || wcscmp(window->className, L"#32770") != 0) return 1;
    if (window->owned) scan->owned = 1;
    else if (hostsErrorBox(window)) scan->ownerless = 1;
    return 1;
}

static const BYTE LOOPBACK4[4] = {127, 0, 0, 1};

// Whether a connection to 127.0.0.1 reaches the listener: an IPv4 one on the loopback or any address,
// or an IPv6 one on the any address "::", which is what a plain listen(port) of Node makes, dual-stack.
// The table does not tell a "::" socket that is IPv6-only from a dual-stack one; it is counted all the
// same, since the service listens as Node does unless it asks otherwise. "::1" alone is not reachable
// at the address the service announces.
static int reachableAtLoopback(const Listener *row) {
    static const BYTE ANY[16] = {};
    if (row->family == 4) return memcmp(row->address, LOOPBACK4, 4) == 0 || memcmp(row->address, ANY, 4) == 0;
    return row->family == 6 && memcmp(row->address, ANY, 16) == 0;
}

// The listeners reachable at 127.0.0.1 into ROWS (up to ROOM); whether the system names their processes.
static int listeners(Listener *rows, int room, int *ownersKnown) {
    static Listener table[MAX_PORTS];
    *ownersKnown = 0;
    int all = sysListeners(table, MAX_PORTS);
    int count = 0;
    for (int i = 0; i < all && i < MAX_PORTS && count < room; i++) {
        if (table[i].owner) *ownersKnown = 1;
        if (reachableAtLoopback(&table[i])) rows[count++] = table[i];
    }
    return count;
}

// The runtime listens: a loopback listener of one of its processes where the system names owners;
// where it names none, a loopback listener that was not there before the new host started.
static int runtimeListens(const DWORD *nodes, int nodeCount) {
    static Listener rows[MAX_PORTS];
    int known = 0;
    int count = listeners(rows, MAX_PORTS, &known);
    for (int i = 0; i < count; i++) {
        if (known) {
            for (int n = 0; n < nodeCount; n++)
                if (rows[i].owner == nodes[n]) return 1;
            continue;
        }
        int seenBefore = 0;
        for (int k = 0; k < knownCount && !seenBefore; k++)
            seenBefore = knownListeners[k].family == rows[i].family && knownListeners[k].port == rows[i].port;
        if (!seenBefore) return 1;
    }
    return 0;
}

// ---- the host's start and end ---------------------------------------------------------------------------

// The new version's host, started as the setup program starts one (startFolderHost): a host that came up
// meanwhile is the one watched.
static int startHost() {
    HANDLE process = NULL;
    DWORD id = 0;
    int started = startFolderHost(folderPath, 1, pause, &process, &id);
    if (started == 0) return adoptHost();
    if (started < 0) return 0;
    releaseHost();
    host = process;
    hostId = id;
    hostStarted = sysClock();
    return 1;
}

static int closeAsked; // WM_CLOSE reached the watched host's window

// Something runs from the folder besides the watched host and the setup program that waits for this
// trial (a user may run a copy kept in the folder; it holds nothing of the installation).
static int othersRunFromFolder() {
    static DWORD ids[64];
    int count = processesMatching(folderPath, 0, hostId, ids, 64);
    if (count < 0 || count > 64) return 1; // cannot tell, or more than the list holds
    for (int i = 0; i < count; i++)
        if (ids[i] != setupProgramId) return 1;
    return 0;
}

// A setup program of the updates folder runs, other than the one that started this trial: one that a
// host started as it ended.
static int updateRuns() {
    return updatesFolder[0] && processesMatching(updatesFolder, 0, setupProgramId, NULL, 0) > 0;
}

static BOOL CALLBACK closeHostWindow(HWND window, LPARAM param) {
    DWORD pid = 0;
    wchar_t name[32] = L"";
    GetWindowThreadProcessId(window, &pid);
    GetClassNameW(window, name, 32);
    if (pid == (DWORD)param && wcscmp(name, HOST_CLASS) == 0 && PostMessageW(window, WM_CLOSE, 0, 0)) closeAsked = 1;
    return TRUE;
}

// Asks the host to close as the setup program does, and waits for it under its own deadline. Nothing is
// ended while a service runs from the folder; a host whose service has ended holds nothing, so one that
// lingers behind its own box is ended. 1 when no host of the folder runs any more.
static int endHost() {
    ULONGLONG until = GetTickCount64() + CLOSE_MS;
    for (;;) {
        if (!host && !adoptHost()) return 1;
        closeAsked = 0;
        ULONGLONG lingering = 0;
        while (WaitForSingleObject(host, 0) == WAIT_TIMEOUT) {
            ULONGLONG now = GetTickCount64();
            if (now >= until || sessionEnding) return 0;
            // A host that has only just started has no window yet: asked as soon as it has one.
            if (!closeAsked) EnumWindows(closeHostWindow, (LPARAM)hostId);
            if (closeAsked && !othersRunFromFolder()) {
                if (!lingering) lingering = now;
                else if (now - lingering >= LINGER_MS) TerminateProcess(host, 1);
            } else {
                lingering = 0;
            }
            pause(TICK_MS);
        }
        releaseHost();
    }
}

// ---- the trial --------------------------------------------------------------------------------------------

enum Verdict { RUNS, FAILED, STOPPED, UNDECIDED, HANDED_OVER };

// Watches the host until the evidence is complete, or something shows that it will not be.
static Verdict watch(const wchar_t **reason) {
    unsigned looks = 0;
    for (;;) {
        if (sessionEnding) return UNDECIDED;
        if (WaitForSingleObject(host, 0) == WAIT_OBJECT_0) {
            DWORD code = 1;
            GetExitCodeProcess(host, &code);
            int wasConfirmed = confirmSeen;
            releaseHost();
            // An end with 0 that the user did not confirm is an orderly end all the same: a second start
            // handed over to the first (the host that runs is the one to watch), Windows is ending the
            // session, or the service has an update to install now and announced it before it ended (the
            // host starts that setup program as it ends, before its process is gone).
            ULONGLONG until = GetTickCount64() + AFTER_EXIT_MS;
            while (code == 0 && !wasConfirmed && GetTickCount64() < until) {
                if (adoptHost()) break;
                if (sessionQueried) return UNDECIDED;
                if (updateRuns()) return HANDED_OVER;
                pause(TICK_MS);
            }
            if (host) continue;
            if (sessionQueried) return UNDECIDED;
            if (code == 0 && wasConfirmed) return STOPPED;
            *reason = L"host-ended";
            return FAILED;
        }
        BoxScan scan = {hostId, 0, 0};
        sysWindows(scanWindow, &scan);
        if (scan.owned) confirmSeen = 1;
        if (scan.ownerless) {
            *reason = L"host-box";
            return FAILED;
        }
        ULONGLONG elapsed = sysClock() - hostStarted;
        // The processes and listeners are looked at every fourth look only; the boxes at every look.
        if (elapsed >= EVIDENCE_MS && !scan.owned && ++looks % 4 == 1) {
            static DWORD nodes[64];
            int nodeCount = processesOf(nodeImage, nodes, 64);
            if (nodeCount > 64) nodeCount = 64;
            if (nodeCount > 0 && runtimeListens(nodes, nodeCount)) return RUNS;
            if (elapsed >= BOUND_MS) {
                *reason = nodeCount > 0 ? L"not-listening" : L"no-service";
                return FAILED;
            }
        }
        pause(TICK_MS);
    }
}

// ---- the count of failed trials ----------------------------------------------------------------------
//
// A failed trial is counted exactly once, however often its rollback is cut short and started again.
// Before anything else the failure is recorded in the trial's work folder (.setup\failed: the version,
// the reason and the count that this failure makes, written aside and renamed), and only then set in the
// held list. A run that finds the record (the next log-on, after a power cut) finishes the rollback with
// the reason and the count that it names instead of trying the version again, and setting a count that
// the list holds already changes nothing. The record goes with the work folder once the previous version
// is back. A trial cut short before its record was written had not failed: it is tried again, uncounted.

static const char FAILURE_HEADER[] = "ZEVIK failed trial 1\n";

static wchar_t failureReason[32];
static int failureCount; // the failed trials of the tried version with this one

// The record of this trial's failure, when there is one for the tried version.
static int readFailure() {
    static char text[512];
    HANDLE file = opOpen(failurePath, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (file == INVALID_HANDLE_VALUE) return 0;
    DWORD length = 0;
    BOOL ok = ReadFile(file, text, sizeof text - 1, &length, NULL);
    CloseHandle(file);
    size_t header = strlen(FAILURE_HEADER);
    if (!ok || length < header || memcmp(text, FAILURE_HEADER, header) != 0) return 0;
    text[length] = 0;
    wchar_t version[VERSION_UNITS], count[16];
    if (!markLine(text, "version", version, VERSION_UNITS) || wcscmp(version, triedVersion) != 0 ||
        !markLine(text, "reason", failureReason, 32) || !markLine(text, "count", count, 16))
        return 0;
    failureCount = _wtoi(count);
    return failureCount > 0;
}

// Records the failure of this trial (once: a record there already stands), then counts it.
static void countFailure(const wchar_t *reason) {
    if (!readFailure()) {
        lstrcpynW(failureReason, reason, 32);
        failureCount = failedTrials(triedVersion) + 1;
        static char text[512];
        int length = snprintf(text, sizeof text, "%sversion %ls\nreason %ls\ncount %d\n", FAILURE_HEADER, triedVersion,
                              failureReason, failureCount);
        if (length > 0 && length < (int)sizeof text) {
            if (deleteRetried(failureDraft) && writeRetried(failureDraft, text, (DWORD)length))
                moveRetried(failureDraft, failurePath);
        }
    }
    countFailedTrials(triedVersion, failureCount);
}

// What the user is told of a rollback, up to the sentence on the previous version's start, which the run
// that starts it adds as it settles the record.
static const wchar_t *rolledBackText() {
    static wchar_t previous[VERSION_UNITS + 4];
    previous[0] = 0;
    if (previousVersion[0] && wcscmp(previousVersion, L"-") != 0) _snwprintf(previous, VERSION_UNITS + 4, L" (%ls)", previousVersion);
    previous[VERSION_UNITS + 3] = 0;
    _snwprintf(message, 1024, L"ZEVIK'in yeni sürümü (%ls) bu bilgisayarda düzgün çalışmadı ve geri alındı; %ls Önceki sürüm%ls geri kondu.",
               triedVersion,
               failureCount >= HOLD_AFTER ? L"bu sürüm bir daha denenmeyecek." : L"bir sonraki güncellemede bir kez daha denenecek.",
               previous);
    message[1023] = 0;
    return message;
}

// The end of a put-back: the previous version started (unless START is 0: the user's close, or an update
// that waits), the record settled with what the start came to, and the work folder cleared.
static int settleAndFinish(int start) {
    // A host that runs already (the one that the Run value started at a log-on) is the one to keep.
    int started = start && (hostWindowShows() || startHost());
    settleRecord(workOpened, !start ? L"" : started ? REOPENED : OPEN_BY_HAND);
    return finishRecovery(folderPath);
}

static int leaveDamaged(const wchar_t *version);

// The new version failed or is held: ended, the previous version put back and started, the user told.
// REASON is the failure's, or "held" for a version that is held already and was not tried.
static int rollBack(const wchar_t *reason) {
    if (wcscmp(reason, L"held") == 0) {
        lstrcpynW(failureReason, reason, 32);
        failureCount = failedTrials(triedVersion);
    } else {
        countFailure(reason); // first: a run cut short from here on finishes the rollback and does not try it again
    }
    // What the rollback owes, before anything moves: a run cut short from here on writes and tells it.
    recordOwed(workOpened, triedVersion, L"rolled-back", failureReason, rolledBackText());
    if (!endHost() || !waitFree(folderPath, (DWORD)CLOSE_MS)) {
        writeOutcome(triedVersion, L"failed", L"stuck");
        _snwprintf(message, 1024, L"ZEVIK'in yeni sürümü (%ls) düzgün çalışmadı ve kapatılamadı. Bilgisayarı yeniden başlatın: ZEVIK açılırken önceki sürüm geri konur.",
                   triedVersion);
        message[1023] = 0;
        tellUser(message);
        return EXIT_MIXED;
    }
    int result = putBackPending(folderPath);
    if (result == EXIT_DAMAGED) return leaveDamaged(triedVersion);
    if (result == EXIT_MIXED) {
        writeOutcome(triedVersion, L"failed", L"mixed");
        tellUser(L"ZEVIK'in dosyalarının bir kısmı yerine konamadı. Bilgisayarı yeniden başlatın; yarım kalan iş ZEVIK açılırken tamamlanır.");
        return EXIT_MIXED;
    }
    // A damaged file that the new version reused is the previous version's file as well: never trusted again.
    if (installationDamaged() || damageNoted(workOpened)) removeStatRecord(folderOpened);
    settleAndFinish(1);
    return EXIT_FAILED;
}

// ---- a journal that does not read ---------------------------------------------------------------------------

// Nothing can be put back from it, and closing ZEVIK for it would only leave the shop without ZEVIK: the
// host that runs is left running (or the one in the folder started), the user is told once, and the
// log-on's step goes, since it can do nothing more. The files stay for a full setup program to repair.
static int leaveDamaged(const wchar_t *version) {
    // At a log-on the ZEVIK value starts the host at the same moment: one that holds its lock is coming.
    int running = 0;
    for (ULONGLONG until = GetTickCount64() + LOCK_MS; !running && GetTickCount64() < until && hostLockStands(); pause(100))
        running = adoptHost();
    if (!running) running = adoptHost() || startHost();
    if (version && version[0]) writeOutcome(version, L"failed", L"damaged");
    tellUser(running ? L"ZEVIK'in yarım kalmış bir güncellemesinin kaydı okunamadı; dosyaları kendiliğinden onarılamadı. "
                       L"ZEVIK açık; dosyaları onarmak için ZEVIK'in tam kurulum programını çalıştırın."
                     : L"ZEVIK'in yarım kalmış bir güncellemesinin kaydı okunamadı; dosyaları kendiliğinden onarılamadı ve "
                       L"ZEVIK açılamadı. ZEVIK'in tam kurulum programını çalıştırın: dosyaları onarır.");
    clearResumeEntry(folderPath);
    return EXIT_DAMAGED;
}

// The version that the stage holds, when its manifest still reads; "" when not.
static const wchar_t *stagedVersion() {
    static Manifest staged;
    static wchar_t stagedManifest[PATH_UNITS];
    staged.version[0] = 0;
    if (joinPath(stagedManifest, folderOpened, L".setup\\new\\ZEVIK.manifest") && pathExists(stagedManifest) &&
        !readManifest(stagedManifest, &staged))
        staged.version[0] = 0;
    return staged.version;
}

// A swap cut short (a power cut, a kill) before its trial began, or whose mark cannot be read: put back
// (the put-back owes "rolled-back interrupted" for the version it took out), and ZEVIK started again.
static int putBackCutShort() {
    if (!endHost() || !waitFree(folderPath, (DWORD)CLOSE_MS)) return EXIT_MIXED;
    int result = putBackPending(folderPath);
    if (result == EXIT_MIXED) return result;
    settleAndFinish(1);
    return EXIT_FAILED;
}

static int atLogOn; // resumed by the Run value, not by a setup program

// A run ended after its files were decided (committed, or put back) and before its record was settled:
// the outcome written and the user told now, and ZEVIK started unless the user had closed it. At a log-on,
// a box that a power cut took down before the user had answered it is shown once more.
static int settleLeftOver() {
    static wchar_t result[32];
    int unanswered = atLogOn && showAgain();
    if (!owedResult(workOpened, result, 32)) {
        if (unanswered) return settleAndFinish(1);
        return finishRecovery(folderPath); // nothing is pending; leftovers go
    }
    int postponed = wcscmp(result, L"postponed") == 0;
    settleAndFinish(!postponed);
    return wcscmp(result, L"rolled-back") == 0 ? EXIT_FAILED : postponed ? EXIT_PENDING : EXIT_OK;
}

// The outcome "trying" for the version tried, and the loopback listeners before the new host starts (a
// thread's entry, or called in place).
static DWORD WINAPI writeTrying(void *) {
    writeOutcome(triedVersion, L"trying", L"-");
    int ownersKnown = 0;
    knownCount = listeners(knownListeners, MAX_PORTS, &ownersKnown);
    return 0;
}

// The outcome's writer beside is done: nothing else writes a record or a step's failure meanwhile.
static void endOutcomeWriter() {
    if (!outcomeWriter) return;
    WaitForSingleObject(outcomeWriter, INFINITE);
    CloseHandle(outcomeWriter);
    outcomeWriter = NULL;
}

// The new host started (or the running one watched), and the verdict carried out.
static int tryNewVersion() {
    // What the new version's service reads at its first start is its own trial, not the run before: the
    // record is written before any host is started or watched.
    if (!outcomeWriter) writeTrying(NULL);
    int adopted = adoptHost();
    endOutcomeWriter();
    if (adopted) {
        knownCount = 0; // only a host that this trial starts is judged by the listeners it finds new
    } else if (!startHost()) {
        return rollBack(L"host-ended");
    }
    const wchar_t *reason = L"-";
    watchingMark = CreateMutexW(NULL, FALSE, WATCHING); // let go of with the setup lock
    // The setup program that started this trial holds the setup lock too, until its own end, which comes
    // after this process's: the mark goes with it as well, so that an update that the host started as it
    // ended and that looks for the lock in between still waits for it rather than ending unseen.
    if (watchingMark && !atLogOn) {
        HANDLE setupProgram = OpenProcess(PROCESS_DUP_HANDLE, FALSE, setupProgramId);
        HANDLE given = NULL;
        if (setupProgram) {
            DuplicateHandle(GetCurrentProcess(), watchingMark, setupProgram, &given, 0, FALSE, DUPLICATE_SAME_ACCESS);
            CloseHandle(setupProgram);
        }
    }
    // The whole check of the installed files runs while the trial waits anyway: the update's road reused
    // what the stat record vouched for without reading it.
    beginInstalledCheck(folderOpened);
    Verdict verdict = watch(&reason);
    // Its result goes into the record and the outcome of a verdict; a run left undecided does not wait.
    endInstalledCheck(verdict != RUNS && verdict != FAILED);
    if (installationDamaged()) noteDamage(workOpened);
    if (verdict == RUNS) {
        // The commit writes the entry and the outcome itself, as part of it.
        if (commitTrial(folderPath) != EXIT_OK) return EXIT_PENDING; // still on trial: the next start decides
        return EXIT_OK;
    }
    // What the host shows once Windows asked to end the session (a box among it) is Windows' doing.
    if (verdict == FAILED && sessionQueried) verdict = UNDECIDED;
    if (verdict == FAILED) return rollBack(reason);
    // The session ends, or its end was cancelled after the host had stopped for it: the trial stays
    // pending, and the start at the next log-on (or the next setup run) decides it.
    if (verdict == UNDECIDED) return EXIT_PENDING;
    // The user closed ZEVIK, or its service handed over to a newer version's setup program: nothing
    // against the new version. The previous one comes back, without a start, and the lock goes with
    // this process, so that the setup program which waits for it finds the last version that has run
    // here, installs over that and starts ZEVIK; the user's close may be followed by an update as well.
    if (!waitFree(folderPath, (DWORD)CLOSE_MS)) return EXIT_PENDING;
    recordOwed(workOpened, triedVersion, L"postponed", verdict == HANDED_OVER ? L"handed-over" : L"stopped", NULL);
    int result = putBackPending(folderPath);
    if (result != EXIT_OK) return result;
    result = settleAndFinish(0);
    return result != EXIT_OK ? result : EXIT_PENDING;
}

// The trial's start: its paths, the setup programs' lock, the mark and what it says of the version tried.
// 1 to go on; 0 when a log-on meets a setup program that holds the lock already (it decides the folder
// itself); -1 when the folder is none.
static int startTrial(const wchar_t *folder, int resumed) {
    if (!setPaths(folder)) return -1;
    // The setup programs' lock, held for the trial's whole time even when the setup program that started
    // it is ended meanwhile. At a log-on, a setup program that holds it already decides the folder itself.
    setupLock = CreateMutexW(NULL, FALSE, SETUP_LOCK);
    if (resumed && (!setupLock || GetLastError() == ERROR_ALREADY_EXISTS)) {
        if (setupLock) CloseHandle(setupLock);
        setupLock = NULL;
        return 0;
    }
    const char *mark = trialPending(folderPath); // read at once: the next step of the transaction reuses it
    marked = mark != NULL;
    if (marked) {
        markLine(mark, "version", triedVersion, VERSION_UNITS);
        markLine(mark, "previous", previousVersion, VERSION_UNITS);
    }
    // A trial that failed already (its rollback cut short, or its host could not be closed) is not tried
    // again, and neither is a version held meanwhile.
    refusal = NULL;
    if (marked) refusal = readFailure() ? failureReason : versionHeld(triedVersion) ? L"held" : NULL;
    trialStarted = 1;
    return 1;
}

// The window that hears the session's end, and the hook that sees the host's boxes.
static void startWatching() {
    if (watchingMade) return;
    makeWindow();
    showHook = SetWinEventHook(EVENT_OBJECT_SHOW, EVENT_OBJECT_SHOW, NULL, windowShown, 0, 0,
                               WINEVENT_OUTOFCONTEXT | WINEVENT_SKIPOWNPROCESS);
    watchingMade = 1;
}

int prepareTrial(const wchar_t *folder) {
    if (startTrial(folder, 0) <= 0) return 0;
    // The record goes beside: its write waits for the disk, and the host's start waits for it.
    if (marked && !refusal) outcomeWriter = CreateThread(NULL, 0, writeTrying, NULL, 0, NULL);
    return 1;
}

void watchTrial() {
    if (trialStarted) startWatching();
}

int runTrial(const wchar_t *folder, int resumed) {
    atLogOn = resumed;
    if (!trialStarted) {
        int started = startTrial(folder, resumed);
        if (started < 0) return EXIT_USAGE;
        if (started == 0) return EXIT_OK;
    }
    startWatching();
    int result;
    static wchar_t journal[PATH_UNITS];
    if (!marked) {
        if (journalDamaged(folderPath)) {
            result = leaveDamaged(stagedVersion());
        } else if (joinPath(journal, folderOpened, L".setup\\journal") && pathExists(journal)) {
            result = putBackCutShort();
        } else {
            result = settleLeftOver();
        }
    } else {
        result = refusal ? rollBack(refusal) : tryNewVersion();
    }
    endOutcomeWriter();
    releaseHost();
    if (showHook) UnhookWinEvent(showHook);
    if (watchingMark) CloseHandle(watchingMark);
    if (setupLock) CloseHandle(setupLock);
    return result;
}

// Starts the box's process from PROGRAM. With RECORD, 1 only once that process has taken the record (moved
// it out of the work folder): the record is the box's from then on, and nothing of this run may take it
// first (the work folder's removal). An engine copy of an older setup program knows no record, and ends
// without taking it.
static int startBox(const wchar_t *program, const wchar_t *text, const wchar_t *record) {
    static wchar_t commandLine[PATH_UNITS];
    int units = record ? _snwprintf(commandLine, PATH_UNITS, L"\"%ls\" tell \"%ls\" \"%ls\"", program, text, record)
                       : _snwprintf(commandLine, PATH_UNITS, L"\"%ls\" tell \"%ls\"", program, text);
    if (units <= 0 || units >= PATH_UNITS) return 0;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(program, commandLine, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process)) return 0;
    CloseHandle(process.hThread);
    static const ULONGLONG TAKE_MS = 20000;
    for (ULONGLONG until = GetTickCount64() + TAKE_MS; record && !boxTaken(record) && GetTickCount64() < until;)
        if (WaitForSingleObject(process.hProcess, 20) == WAIT_OBJECT_0) break;
    CloseHandle(process.hProcess);
    return !record || boxTaken(record);
}

// The box runs in a process of its own, started from the engine's copy in ZEVIK-local (outside the
// install folder and the setup program's temporary folder), so that nothing waits for the answer; from
// this engine itself when there is no copy, or the copy did not take the record.
int tellUser(const wchar_t *text, const wchar_t *record) {
    static wchar_t folder[PATH_UNITS], program[PATH_UNITS], opened[PATH_UNITS];
    if (localFolder(folder) && joinPath(program, folder, ENGINE_COPY) && extendedPath(program, opened) &&
        pathExists(opened) && startBox(program, text, record))
        return 1;
    DWORD units = GetModuleFileNameW(NULL, program, PATH_UNITS);
    return units > 0 && units < (DWORD)PATH_UNITS && startBox(program, text, record);
}
