// An update's road in one engine process: recover, reuse, seal, wait, swap (on trial) and the trial, with
// the setup program writing its files and entries between them. Under Wine every process start costs about
// a tenth of a second, and the shop waits through each one; here the two programs take turns instead.
//
// The setup program names four events (BASE-engine, BASE-setup: auto-reset, the turns; BASE-stop and
// BASE-trial: manual-reset) and starts `road`, or at its own start `plan` with them: that process answers
// the plan first and, when the run goes on, walks the road on the plan's folder, its first turn telling
// the setup program that the answer is there (the setup program stops it when its run needs another
// folder, one that a page will ask for). At each turn the engine sets BASE-setup and waits for
// BASE-engine. A failed step ends the process with the code its own command gives, so the setup program
// knows by its own turn which step failed. BASE-stop ends the road where it is (the setup program failed
// for a reason of its own and clears up itself). The setup program's end does so too, up to the swap:
// whatever is staged stays, as an interrupted run leaves it, for the next run to clear. After the swap the
// trial goes on whatever becomes of the setup program: only the trial decides a swap on trial.
#include "engine.h"

#include <wchar.h>

static DWORD setupId;       // the setup program's process id, for the handles handed to it
static HANDLE setupProgram; // waited on beside the turns: the road never outlives it before the swap
static HANDLE engineTurn;
static HANDLE setupTurn;
static HANDLE stopAsked;
static HANDLE trialAsked;

static HANDLE openEvent(const wchar_t *base, const wchar_t *suffix) {
    wchar_t name[MAX_PATH];
    if (_snwprintf(name, MAX_PATH, L"%ls-%ls", base, suffix) < 0) return NULL;
    name[MAX_PATH - 1] = 0;
    return OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, name);
}

static ULONGLONG creationOf(HANDLE process) {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
    return ((ULONGLONG)created.dwHighDateTime << 32) | created.dwLowDateTime;
}

// The setup program by its id, taken only when it began before this process: an id that was set free
// and given again names a later process.
static HANDLE openSetupProgram(DWORD id) {
    if (id == 0) return NULL;
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
    if (!process) return NULL;
    ULONGLONG theirs = creationOf(process), ours = creationOf(GetCurrentProcess());
    if (!theirs || !ours || theirs > ours) {
        CloseHandle(process);
        return NULL;
    }
    return process;
}

// The id as the command line gives it: plain decimal digits; 0 when it is none.
static DWORD parseId(const wchar_t *text) {
    ULONGLONG id = 0;
    if (!*text) return 0;
    for (const wchar_t *at = text; *at; at++) {
        if (*at < L'0' || *at > L'9' || id > 0xFFFFFFFFull / 10) return 0;
        id = id * 10 + (ULONGLONG)(*at - L'0');
    }
    return id > 0xFFFFFFFFull ? 0 : (DWORD)id;
}

// The engine's turn back, once the setup program has been given its own: 1 when it came, 0 when the
// setup program asked to stop or has ended.
static int takeTurn() {
    HANDLE waited[3] = {engineTurn, stopAsked, setupProgram};
    return WaitForMultipleObjects(3, waited, FALSE, INFINITE) == WAIT_OBJECT_0;
}

// The setup program's turn; 1 once it hands the turn back, 0 when it asked to stop or has ended.
static int handOver() {
    return SetEvent(setupTurn) && takeTurn();
}

static void closeAll() {
    HANDLE *handles[] = {&setupProgram, &engineTurn, &setupTurn, &stopAsked, &trialAsked};
    for (HANDLE *handle : handles) {
        if (*handle) CloseHandle(*handle);
        *handle = NULL;
    }
}

static int walk(const wchar_t *folder, DWORD freeMs, int patch, const wchar_t *closeAnswer) {
    static wchar_t plain[PATH_UNITS], opened[PATH_UNITS], work[PATH_UNITS];
    if (!folderForms(folder, plain, opened) || !joinPath(work, opened, WORK_NAME)) return EXIT_USAGE;
    // The setup program may start the road before it knows that the run goes on (the plan's process
    // comes here once its answer is written), and closes a host that could run from a swap left half done.
    if (!handOver()) return EXIT_FAILED;
    // What an interrupted run left, first: a patch cannot repair a journal that does not read.
    if (pathExists(work)) {
        int result = patch ? recoverInstallation(folder) : repairInstallation(folder);
        if (result != EXIT_OK) return result;
    }
    // The setup program writes the new manifest (a patch: every file it carries, and the uninstaller).
    if (!handOver()) return EXIT_FAILED;
    forgetFailure();
    int result = reuseInstalled(folder, patch);
    // A full setup program writes whatever was not found; a patch has nothing else to take it from.
    if (patch && result != EXIT_OK) return result;
    if (!handOver()) return EXIT_FAILED;
    forgetFailure();
    static const wchar_t *const EXTRA[] = {L"uninstall.exe"};
    result = sealStaged(folder, EXTRA, 1);
    if (result != EXIT_OK) return result;
    // The setup program shows that the host closes; the engine takes the host's lock for it, asks a
    // running host to close and waits, as close-host does.
    if (!handOver()) return EXIT_FAILED;
    forgetFailure();
    result = closeFolderHost(folder, freeMs, closeAnswer, setupId);
    if (result != EXIT_OK) return result;
    // The setup program says whether the swap goes on trial.
    if (!handOver()) return EXIT_FAILED;
    forgetFailure();
    int onTrial = WaitForSingleObject(trialAsked, 0) == WAIT_OBJECT_0;
    result = swapStaged(folder, onTrial);
    if (result != EXIT_OK || !onTrial) return result;
    // The setup program writes its entries and lets go of the host's lock; the trial waits for that lock.
    // Its own start is done meanwhile: nothing of it depends on that turn.
    forgetFailure();
    prepareTrial(folder);
    if (SetEvent(setupTurn)) {
        watchTrial();
        takeTurn();
    }
    return runTrial(folder, 0);
}

static int openAll(DWORD id, const wchar_t *events) {
    setupId = id;
    setupProgram = openSetupProgram(id);
    engineTurn = openEvent(events, L"engine");
    setupTurn = openEvent(events, L"setup");
    stopAsked = openEvent(events, L"stop");
    trialAsked = openEvent(events, L"trial");
    return setupProgram && engineTurn && setupTurn && stopAsked && trialAsked;
}

int runRoad(const wchar_t *folder, const wchar_t *id, const wchar_t *events, DWORD freeMs,
            const wchar_t *closeAnswer, int patch) {
    int result = EXIT_USAGE;
    if (openAll(parseId(id), events)) result = walk(folder, freeMs, patch, closeAnswer);
    closeAll();
    return result;
}

int runPlannedRoad(const wchar_t *version, const wchar_t *question, const wchar_t *answer, DWORD owner,
                   size_t longest, int patch, int silent, const wchar_t *events, DWORD freeMs,
                   const wchar_t *closeAnswer) {
    int result = planRun(version, question, answer, owner, longest, patch, silent);
    const wchar_t *folder = plannedFolder();
    if (result != EXIT_OK || !folder) return result;
    // The road's first turn tells the setup program that the answer is there; without the events it ends
    // here as the plan alone would, and the setup program starts a road of its own.
    result = EXIT_USAGE;
    if (openAll(owner, events)) result = walk(folder, freeMs, patch, closeAnswer);
    closeAll();
    return result;
}
