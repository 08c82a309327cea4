// The setup engine's shared declarations: the manifest of an installation, the file operations that
// every step goes through (so that a test program can fail or cut short any one of them), and the steps.
#pragma once

#include <windows.h>

static const int PATH_UNITS = 32768; // the longest path Windows handles, with its terminator
static const int REL_UNITS = 260;    // a path inside an installation, relative to its folder
static const int VERSION_UNITS = 64;
static const int MAX_FILES = 8192;   // files of one version

static const wchar_t MANIFEST_NAME[] = L"ZEVIK.manifest"; // the installed manifest, in the install folder
static const wchar_t WORK_NAME[] = L".setup";             // the engine's work folder inside an installation
static const wchar_t ENGINE_COPY[] = L"setupengine.exe";  // the engine's copy in ZEVIK-local, for the log-on and its boxes
static const wchar_t HOST_NAME[] = L"ZEVIK.exe";
// The current user's keys that the setup program, the trial and the uninstaller read and write.
static const wchar_t UNINSTALL_KEY[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\ZEVIK";
static const wchar_t RUN_KEY[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
static const wchar_t RUN_VALUE[] = L"ZEVIK"; // the user's choice to start ZEVIK with Windows
// Where Task Manager and Settings keep the marks that turn a Run value off, by the value's name.
static const wchar_t APPROVED_KEY[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
// The top-level items of an installation made before installations kept a manifest.
static const wchar_t *const LEGACY_ITEMS[] = {L"app", L"runtime", L"ZEVIK.ico", L"uninstall.exe", L"ZEVIK.exe"};

// Exit codes of the engine's commands.
static const int EXIT_OK = 0;
static const int EXIT_FAILED = 1;   // nothing changed: the previous state is whole
static const int EXIT_USAGE = 2;
static const int EXIT_MIXED = 3;    // a step could not be undone; its journal stays for the next run
static const int EXIT_PENDING = 4;  // a trial left undecided: the update is put back or tried again later
static const int EXIT_DAMAGED = 5;  // a journal that does not read: nothing changed, a full setup program repairs

// One file of a version: its path relative to the install folder, size and SHA-256 (lower-case hex).
struct ManifestFile {
    wchar_t path[REL_UNITS];
    ULONGLONG size;
    char sha256[65];
};

// What an installation is: its version and its files. The installed manifest itself is not listed.
struct Manifest {
    wchar_t version[VERSION_UNITS];
    int count;
    ManifestFile files[MAX_FILES];
};

// ---- file operations (fileops.cpp; a test program links its own) -------------------------------------
// Each returns nonzero on success and leaves the system's error code for the caller on failure. Every
// path the engine hands to Windows goes through one of these, in the form of extendedPath.
int opMove(const wchar_t *from, const wchar_t *to);   // a rename on one volume, written through
int opDelete(const wchar_t *path);                      // a file, read-only or not
int opMakeFolder(const wchar_t *path);                  // one level; an existing folder counts as made
int opRemoveFolder(const wchar_t *path);                // only an empty folder
int opWriteFile(const wchar_t *path, const char *bytes, DWORD length); // created anew, flushed to disk
int opFlushFile(const wchar_t *path);                   // a file's data to disk before the commit
int opLink(const wchar_t *existing, const wchar_t *link); // a second name for a file, else a copy of it
// The current user's registry values that an installation's record is made of (its Apps & features
// entry, the Run values): counted like the file operations, since the record is part of the transaction.
int opSetValue(const wchar_t *key, const wchar_t *name, DWORD type, const void *data, DWORD bytes);
int opDeleteValue(const wchar_t *key, const wchar_t *name); // a value already gone counts as deleted
int opDeleteKey(const wchar_t *key);                   // with its values; a key already gone counts as deleted
void opPause(DWORD ms);                                 // the back-off between tries
// The queries and the writes outside an installation, which a test program lets through uncounted.
DWORD opAttributes(const wchar_t *path);                // INVALID_FILE_ATTRIBUTES when it cannot be read
HANDLE opOpen(const wchar_t *path, DWORD access, DWORD share, DWORD disposition, DWORD flags);
HANDLE opFindFirst(const wchar_t *pattern, WIN32_FIND_DATAW *found);
// A rename over an existing file, written through: how the records outside an installation are written,
// so a test program counts it after all.
int opReplace(const wchar_t *from, const wchar_t *to);
int opCopy(const wchar_t *from, const wchar_t *to);     // over an existing file
DWORD opLongName(const wchar_t *path, wchar_t *out, DWORD units); // as GetLongPathNameW
ULONGLONG opClock();                                    // milliseconds, for the retries' bounds
HANDLE opOpenRead(const wchar_t *path);                 // for reading through, others may only read too

// ---- retries of the file operations (retry.cpp) ---------------------------------------------------------
// What a step's operations may wait for in vain together is bounded: every step of the engine begins
// anew, and so does a put-back, which must have time of its own after a failed swap.
void beginRetryStep();
// True for a failure that someone else holding the file explains (a scanner, an indexer): sharing and
// lock violations and a refused access. A missing file, a taken name or a full disk is no passing state.
int passingFailure(DWORD error);
// One operation's tries: startRetry before the first; after each failed one, with its error still
// set, retryAgain pauses and answers 1 when another try is due, 0 (the error kept) when not.
struct Retry {
    ULONGLONG started, deadline;
    DWORD pause;
};
void startRetry(Retry *retry);
int retryAgain(Retry *retry);
int moveRetried(const wchar_t *from, const wchar_t *to);
int deleteRetried(const wchar_t *path); // a file already gone counts as deleted
int makeFolderRetried(const wchar_t *path);
int removeFolderRetried(const wchar_t *path);
int writeRetried(const wchar_t *path, const char *bytes, DWORD length);
int flushRetried(const wchar_t *path);
int linkRetried(const wchar_t *existing, const wchar_t *link);
HANDLE openReadRetried(const wchar_t *path); // INVALID_HANDLE_VALUE when it cannot be had

// ---- why a step failed (retry.cpp) ------------------------------------------------------------------------
// The first cause that a failing step meets is the one it reports: what comes after it (a put-back that
// meets the same held file) follows from it. The reasons are the outcome record's words.
static const char REASON_BUSY[] = "busy";             // a process still runs from the install folder
static const char REASON_FILE_HELD[] = "file-held";   // another program (a scanner) holds a file
static const char REASON_DAMAGED[] = "damaged";       // the installation's own records cannot be read
static const char REASON_NO_SPACE[] = "no-space";     // the disk is full
static const char REASON_NOT_WRITABLE[] = "not-writable"; // the disk or the folder refuses writing
void noteFailure(const char *reason);
// Notes the cause that a failed operation's error code names; nothing for one that names none.
void noteFailedOperation(DWORD error);
// The reason noted first; "" when none was.
const char *stepFailure();
// Forgets the reason noted, for the next step of one process: a step's reason is its own.
void forgetFailure();

// ---- what the engine asks of the system (sysqueries.cpp; a test program links its own) -----------------
// The processes, the listener tables, the windows and the clock, so that a test program can answer as
// Windows does where Wine answers otherwise (owners of listeners, images with their links resolved).

// Called for every process that this user may look at, with its image as the system reports it (full
// path); the walk stops when it returns 0.
typedef int (*ProcessVisit)(DWORD id, DWORD parent, const wchar_t *image, void *context);
// 0 when the processes cannot be listed.
int sysProcesses(ProcessVisit visit, void *context);

// A TCP listener of the IPv4 (FAMILY 4, ADDRESS its first 4 bytes) or the IPv6 table (FAMILY 6).
struct Listener {
    int family;
    BYTE address[16]; // in network order
    USHORT port;      // in host order
    DWORD owner;      // the owning process; 0 where the system does not tell (Wine)
};
// Both tables' listeners into ROWS (up to ROOM); how many there are, or -1 when no table can be read.
int sysListeners(Listener *rows, int room);

// A visible top-level window and, for a dialog, what it shows.
struct WindowSeen {
    HWND handle;
    DWORD process;
    int owned;            // it has an owner window
    wchar_t className[64];
    wchar_t caption[64];
    wchar_t text[512];    // a message box's text
    int buttons;          // its buttons that show
};
typedef int (*WindowVisit)(const WindowSeen *window, void *context);
void sysWindows(WindowVisit visit, void *context);
// Milliseconds, as GetTickCount64 counts them.
ULONGLONG sysClock();

// ---- system libraries (manifest.cpp) ----------------------------------------------------------------------
// A function of a system library that is not one of Windows' known DLLs, loaded from System32 only: the
// engine's copy in ZEVIK-local runs at every log-on, and a DLL of that name placed beside it must not run.
// NULL when it cannot be had.
FARPROC systemFunction(const wchar_t *library, const char *name);

// ---- manifests (manifest.cpp) ----------------------------------------------------------------------------
int readManifest(const wchar_t *path, Manifest *manifest);
int writeManifest(const wchar_t *path, const Manifest *manifest);
// The files of an installation made before installations kept a manifest: its fixed top-level items.
int legacyManifest(const wchar_t *folder, Manifest *manifest);
// What a damaged installed manifest at PATH (cut short, overwritten) still tells, not trusted for content:
// the fixed items of FOLDER as above, every whole file line that still reads (size and digest dropped),
// and its version when that line reads. 0 only when the fixed items cannot be listed.
int damagedManifest(const wchar_t *folder, const wchar_t *path, Manifest *manifest);
// True when FOLDER, keeping no manifest, holds the host, the runtime or the service of such an installation.
int holdsLegacyHost(const wchar_t *folder);
int hashFile(const wchar_t *path, char sha256[65], ULONGLONG *size);
// The SHA-256 and size of what FILE holds from its position on, read in BUFFER; 0 when it could not be
// read whole or STOP (when given) was set meanwhile. loadHashing finds bcrypt's functions (in System32)
// once: a thread that hashes beside the main one is started after it.
int hashOpened(HANDLE file, unsigned char *buffer, DWORD bufferBytes, volatile LONG *stop, char sha256[65],
               ULONGLONG *size);
int loadHashing();
const ManifestFile *findFile(const Manifest *manifest, const wchar_t *path);
// Versions compare as their runs of digits, left to right; a further run is newer than none.
int compareVersions(const wchar_t *a, const wchar_t *b);
int validRelativePath(const wchar_t *path);

// ---- paths (manifest.cpp) --------------------------------------------------------------------------------
int joinPath(wchar_t *out, const wchar_t *folder, const wchar_t *relative);
// The form in which the engine opens a full path: \\?\ before a drive's path, \\?\UNC\ before a share's,
// so that Windows takes it as it is, past 260 units. Windows then normalises nothing: FULL must be a
// result of GetFullPathNameW (absolute, backslashes, no "." or ".." part), and what is joined to it
// must be valid relative paths. The plain form stays what is shown, compared and written to the registry.
int extendedPath(const wchar_t *full, wchar_t *out);
// A given folder, full and without a trailing backslash: PLAIN as it is named, OPENED as it is opened.
int folderForms(const wchar_t *given, wchar_t *plain, wchar_t *opened);
// The folder as processes report their images: absolute, long names, no trailing backslash.
int folderAsImagesName(const wchar_t *given, wchar_t *out);
// The one form in which the setup program compares and records an install folder: absolute, below a
// drive's root (not the root itself), no "." or ".." steps, no trailing backslash, the drive's letter in
// upper case, long names for the part that exists. 0 when GIVEN is not such a folder.
int normalFolder(const wchar_t *given, wchar_t *out);
// True when FOLDER (in that form) is the Windows folder or inside it, names compared as the file system does.
int insideWindows(const wchar_t *folder);
// These two, fileMovable and hashFile take the opened form.
int pathExists(const wchar_t *path);
int isFolder(const wchar_t *path);
int equalFolded(const wchar_t *a, const wchar_t *b);
// True when TEXT begins with the first UNITS units of PREFIX, ASCII case folded; a terminator among them
// must end TEXT there too.
int startsWithFolded(const wchar_t *text, const wchar_t *prefix, size_t units);
// True when the file can be opened for moving or deleting while letting others do anything: someone
// who holds it without sharing deletion makes the open fail. DELETE alone, so a read-only file passes.
int fileMovable(const wchar_t *path);

// ---- steps (transaction.cpp) ---------------------------------------------------------------------------
// Every step first puts back a transaction that an earlier run left unfinished, then settles the record
// that its end owes (recordOwed) and clears the work folder.
int recoverInstallation(const wchar_t *folder);
// The same in two halves, for a trial that starts the previous version between them: the put-back alone
// (a swap that had begun owes "rolled-back interrupted" unless its record says otherwise), and then,
// once the record is settled, the start-up step and the work folder go.
int putBackPending(const wchar_t *folder);
int finishRecovery(const wchar_t *folder);
// True when FOLDER holds a journal whose text does not read whole (cut short, garbage).
int journalDamaged(const wchar_t *folder);
// The recovery of a full setup program, which writes a whole version next: a journal that does not read
// is deleted with the work folder instead of failing the step with EXIT_DAMAGED.
int repairInstallation(const wchar_t *folder);
// Checks the version staged in .setup\new against its manifest, flushes it, and adds the files the
// setup program wrote itself (the uninstaller) to that manifest.
int sealStaged(const wchar_t *folder, const wchar_t *const *extraFiles, int extraCount);
// Puts into .setup\new every file of its manifest that the installation holds already, checked by size
// and SHA-256, as a hard link (a copy where none can be made), so that only what changed is written.
// With REQUIRE_ALL (a patch, which has written the files it carries first), every file of the manifest
// must then be there: 1 when one is missing, and the installation is not the patch's base.
int reuseInstalled(const wchar_t *folder, int requireAll);
// Swaps the staged version in; commits, or puts the previous one back whole. ON_TRIAL leaves the swap
// uncommitted instead, with the previous version set aside whole, until commitTrial or a put-back.
int swapStaged(const wchar_t *folder, int onTrial);
// Commits a swap left on trial: the entry says the new version, the previous version goes, and the
// outcome says installed. EXIT_FAILED when none is pending.
int commitTrial(const wchar_t *folder);
// The mark's text (UTF-8) when FOLDER holds a swap that is whole and on trial, NULL when none is; valid
// until the next step of the transaction.
const char *trialPending(const wchar_t *folder);
// Removes exactly the installation's own files, all or nothing, then the folders they leave empty.
int removeInstallation(const wchar_t *folder);

// ---- what a trial keeps outside the folder (entries.cpp) ----------------------------------------------------
// Appends to TEXT the lines that say how the Apps & features entry of FOLDER and the Run value stand now.
int describeEntries(const wchar_t *folder, char *text, int room);
// The value of line NAME ("NAME VALUE") of a trial's mark, decoded into OUT; 0 when there is none.
int markLine(const char *mark, const char *name, wchar_t *out, int units);
// Sets the entry of FOLDER and the Run value back as the lines of a trial's mark describe them: an entry
// that FOLDER had none of before goes.
void restoreEntries(const char *markText, const wchar_t *folder);
// Makes the entry of FOLDER, when there is one, say VERSION and its size (BYTES in all), unless it says
// that version already: the entry follows the files wherever no mark says how it stood.
void entryFollows(const wchar_t *folder, const wchar_t *version, ULONGLONG bytes);
// The same once VERSION is committed in FOLDER; with no entry at all (a first installation cut short before
// its setup program wrote one), the whole entry as the setup program writes it. 0 when it could not be.
int entryInstalled(const wchar_t *folder, const wchar_t *version, ULONGLONG bytes);
// The start-up step of an update on trial: a copy of this engine outside the folder, and a Run value of
// its own that decides the trial at the next log-on if this run does not live to.
int setResumeEntry(const wchar_t *folder);
void clearResumeEntry(const wchar_t *folder);

// ---- what setup runs leave for the service (outcome.cpp) ------------------------------------------------
// ZEVIK-local in the user's local application data, made when missing; 0 when it cannot be had.
int localFolder(wchar_t *out);
int writeOutcome(const wchar_t *version, const wchar_t *result, const wchar_t *reason);
// What the end of a transaction owes the service and the user: the outcome, and for a failed trial the
// user's message. It is written into the work folder (WORK, as it is opened) before the step that decides
// it, whole or not at all, and settled by whoever finishes the run: the outcome is written, then the
// message shown by a process that takes the record away before its box appears, so that however a run
// is cut short the outcome is written and the message shown once.
int recordOwed(const wchar_t *work, const wchar_t *version, const wchar_t *result, const wchar_t *reason,
               const wchar_t *message);
// Takes back the record owed in WORK: the step it was written for did not come.
void dropRecord(const wchar_t *work);
// The result of the record owed in WORK into RESULT; 0 when there is none that can be read.
int owedResult(const wchar_t *work, wchar_t *result, int units);
// Writes the outcome that WORK's record owes, then shows its message with CLOSING after it, or deletes
// the record when it has none.
void settleRecord(const wchar_t *work, const wchar_t *closing);
// A box of a record is up (or was, when a power cut took it down before the user answered it): its
// record waits in ZEVIK-local until the answer.
int boxUnanswered();
// At a log-on: a box that a power cut took down unanswered is owed once more, and settleRecord shows it.
// True when such a box is owed.
int showAgain();
// The tell command: shows TEXT in a box. Given the RECORD that owes it (a work folder's record, or the one
// owed again at a log-on), only the process that takes the record shows it, and keeps the record in
// ZEVIK-local until the user has answered.
int showTakenRecord(const wchar_t *text, const wchar_t *record);
// True once the box's process has taken RECORD (or an older engine's has deleted it).
int boxTaken(const wchar_t *record);
// The check during the trial found a damaged file: noted in WORK at once, so that the record of the
// trial's end says so whichever run writes it.
int noteDamage(const wchar_t *work);
int damageNoted(const wchar_t *work);
// The held list counts each version's failed trials on this PC, one line "VERSION COUNT" each; a line of
// the version alone (as older setup programs wrote it) holds it. A version is held from its second
// failed trial on: its setup programs change nothing any more.
static const int HOLD_AFTER = 2;
int failedTrials(const wchar_t *version);
int versionHeld(const wchar_t *version);
// Sets VERSION's count of failed trials to COUNT unless it is that much already, so that the same
// failure set again counts once.
int countFailedTrials(const wchar_t *version, int count);

// ---- the stat record of an installation (statrecord.cpp) ----------------------------------------------------
// Beside the installed manifest: each file's size, times and identity as they were when its version was
// committed, and the content that the manifest gave it then. FOLDER is the installation as it is opened.
static const wchar_t STAT_NAME[] = L"ZEVIK.stat";
// Records MANIFEST's files as FOLDER holds them now, except those that the last check could not vouch for.
int writeStatRecord(const wchar_t *folder, const Manifest *manifest);
int removeStatRecord(const wchar_t *folder);
// Reads FOLDER's record; 0 (and a record that vouches for nothing) when it is missing or damaged.
int loadStatRecord(const wchar_t *folder);
// True when the loaded record vouches that the file at INSTALLED, the installation's WANTED->path, holds
// WANTED's content: recorded with that size and hash, with size, times and identity unchanged since, and
// last written well before the record itself.
int statRecordVouches(const wchar_t *installed, const ManifestFile *wanted);
// Hashes every file of FOLDER's manifest against it in a low-priority thread, until endInstalledCheck,
// which waits for it (STOP: cut short, and nothing unchecked is vouched for).
int beginInstalledCheck(const wchar_t *folder);
void endInstalledCheck(int stop);
// The last check found a file that differs from the manifest: a reused file is the previous version's
// too, so only the full setup program mends it.
int installationDamaged();

// ---- the trial of a new version (trial.cpp) ---------------------------------------------------------------
// Watches the new version's host until it has shown that it runs, then commits; or ends it, puts the
// previous version back and starts that. RESUMED when the Run value started it at a log-on.
int runTrial(const wchar_t *folder, int resumed);
// On the road, the trial's start ahead of the setup program's last turn, which changes nothing that it
// reads: its paths, the setup programs' lock, the mark, and the outcome "trying" written by a thread of
// its own (runTrial waits for it before a host is started or watched). 0 when the folder is none;
// runTrial then starts as it would alone. watchTrial then makes the trial's window and hook while that
// turn runs.
int prepareTrial(const wchar_t *folder);
void watchTrial();
// Shows TEXT in a box of its own process, so that nothing else waits for the user's answer. With RECORD,
// that process takes the record before it shows the box, and shows none when the record is gone already;
// 0 when no such process could be started.
int tellUser(const wchar_t *text, const wchar_t *record = NULL);

// ---- an update's road in one process (road.cpp) ------------------------------------------------------------
// Recovers, reuses, seals, closes the host and waits for the folder (FREE_MS; the host's lock and whether a
// host was asked to close go to CLOSE_ANSWER, as close-host writes them), swaps and, when the setup program
// asks for it, tries the new version, taking turns with the setup program SETUP_ID through the events
// named from EVENTS; PATCH as reuse --all. The exit code is the failing step's own, or the trial's.
int runRoad(const wchar_t *folder, const wchar_t *setupId, const wchar_t *events, DWORD freeMs,
            const wchar_t *closeAnswer, int patch);
// The plan (planRun's arguments, OWNER the setup program) and, when its run goes on, the road in the same
// process on the plan's folder: the setup program reads the answer at the road's first turn, or at this
// process's end when the plan ended the run.
int runPlannedRoad(const wchar_t *version, const wchar_t *question, const wchar_t *answer, DWORD owner,
                   size_t longest, int patch, int silent, const wchar_t *events, DWORD freeMs,
                   const wchar_t *closeAnswer);

// ---- the folder watch (folderwatch.cpp) -------------------------------------------------------------------
// Waits until no process runs from the folder (this one and the one that started it aside) and every
// file of the installation can be moved; 1 when free within the limit.
int waitFree(const wchar_t *folder, DWORD limitMs);
// The processes other than this one and EXCEPT that run from inside FOLDER, or with IMAGE_ONLY that run
// the file at path FOLDER itself: their ids into IDS (up to ROOM); how many there are, or -1 when the
// processes cannot be listed. Told by what the files are, however the image's path is spelt.
int processesMatching(const wchar_t *folder, int imageOnly, DWORD except, DWORD *ids, int room);
// True when a process other than this one and EXCEPT runs an image from inside FOLDER (in the form of
// folderAsImagesName), or when that cannot be told.
int runsFromFolder(const wchar_t *folder, DWORD except);
// True while someone holds the host's lock: a host runs or is starting, or a setup program is changing files.
int hostLockStands();
// Waits at most LIMIT_MS until no process but the setup program runs from FOLDER; 0 when one still does.
int waitNoneRuns(const wchar_t *folder, DWORD limitMs);
// The process that started this one (the setup program, when one did); 0 when it cannot be told.
DWORD parentProcess();

// ---- the host's start and close (hostcontrol.cpp) --------------------------------------------------------------
// How long a start waits for a closing host's lock: as long as the close itself may take.
static const DWORD HOST_LOCK_MS = 60000;
// True when a host's window is there: a host runs.
int hostWindowShows();
// Starts the host of FOLDER (full, as folderAsImagesName gives it) with FOLDER as its working folder, as
// the first instance: unless CLOSED (this run asked a host to close), nothing while a host's window is
// there; then, pausing through PAUSE, at most HOST_LOCK_MS until nobody holds the host's lock, and
// nothing when a host's window is there then. 1 with the new process in PROCESS and ID (the caller
// closes it), 0 when a host runs, -1 when the folder holds no host or it could not be started.
int startFolderHost(const wchar_t *folder, int closed, void (*pause)(DWORD), HANDLE *process, DWORD *id);
// Frees FOLDER for a setup program (the process OWNER): takes the host's lock for it, asks a running host to
// close (WM_CLOSE to its window), writes to ANSWER (UTF-16, lines KEY=VALUE) the lock as a handle of
// OWNER's and whether a host was asked, then waits as waitFree does, at most LIMIT_MS. EXIT_OK when free.
int closeFolderHost(const wchar_t *folder, DWORD limitMs, const wchar_t *answer, DWORD owner);
// Takes the host's lock for the process OWNER: a handle of that process's, as a number; 0 when none could be
// had. It lives as long as that process or until it closes the handle.
ULONGLONG handHostLock(DWORD owner);

// ---- the uninstaller's decisions (uninstall.cpp) ----------------------------------------------------------
// The uninstaller's start (process OWNER): the setup programs' lock handed to it, its folder GIVEN and the
// folder that the Apps & features entry names in their one form, and whether that folder is the
// installation it belongs to, written to ANSWER (UTF-16, lines KEY=VALUE).
int planRemoval(const wchar_t *given, const wchar_t *answer, DWORD owner);
// After the removal of the installation in GIVEN: its emptied folder, the Run value that named it and the
// engine's copies go; ANSWER says whether the shortcut and the entry go ("shortcut=1", "entry=1"; ENTRY:
// the entry's folder at the uninstaller's start).
int finishRemoval(const wchar_t *given, const wchar_t *entry, const wchar_t *answer);

// ---- the start of a setup run (plan.cpp) ------------------------------------------------------------------
// What a folder holds for a setup program.
enum FolderKind { FOUND_INSTALLED, FOUND_LEGACY, FOUND_EMPTY, FOUND_FOREIGN };
static const wchar_t *const FOUND_NAMES[] = {L"installed", L"legacy", L"empty", L"foreign"}; // as answers say
// FOLDER's kind into KIND and, for an installation with a manifest, its version into VERSION
// (VERSION_UNITS); 0 when FOLDER is no path that can be opened.
int inspectFolder(const wchar_t *folder, int *kind, wchar_t *version);
// True when A and B, folders in normalFolder's form, name one folder as the file system compares names.
int sameFolder(const wchar_t *a, const wchar_t *b);
// Takes the setup programs' lock once and hands it to the process OWNER, into GIVEN as a handle of that
// process: 1 when held, 0 when another setup program holds it, -1 when it cannot be handed over.
int takeSetupLock(DWORD owner, ULONGLONG *given);
// Writes TEXT to FILE in UTF-16, as the setup program reads the engine's answers; 0 when it could not.
int writeAnswerText(const wchar_t *file, const wchar_t *text);
// A text value of the current user's KEY into OUT (UNITS) as NSIS's ReadRegStr gives it: a number's value
// in decimal, "" when missing or of another type.
void readUserText(const wchar_t *key, const wchar_t *name, wchar_t *out, int units);
// Decides the start of the setup program of VERSION (the process OWNER, which the lock is handed to)
// from its QUESTION (its folder and its command line) and writes the answer to ANSWER. LONGEST is the
// longest install folder that the setup program accepts (its own constant, which scripts/package checks
// the payload against); with PATCH a patch, with SILENT a run without pages.
int planRun(const wchar_t *version, const wchar_t *question, const wchar_t *answer, DWORD owner, size_t longest,
            int patch, int silent);
// The folder page's decision on GIVEN (folders of at most LONGEST units), written to ANSWER as the plan's
// is: the folder in its one form, what it holds, its version, and the text to refuse it with ("" when
// it is accepted).
int chooseFolder(const wchar_t *given, size_t longest, const wchar_t *answer);
// The folder of the last plan when its run goes on; NULL when the plan ended the run.
const wchar_t *plannedFolder();
