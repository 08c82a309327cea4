// The start of a setup run decided in one step: update or not, the setup programs' lock, the folder, the
// installed version and how this one relates to it, whether the run goes on, and the Run value's default.
#include "engine.h"
#include "../../include/names.h"

#include <shlobj.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

static const wchar_t SETUP_LOCK[] = L"" NAME_SETUP_LOCK;
static const wchar_t TRIAL_MARK[] = L"" NAME_TRIAL_MARK;
// Below the user's local application data: where the service puts downloaded updates, and the default
// install folder.
static const wchar_t UPDATES_TAIL[] = L"\\ZEVIK-local\\updates";
static const wchar_t DEFAULT_TAIL[] = L"\\Programs\\ZEVIK";
// An update that meets a trial's lock waits for it: 360 looks a quarter of a second apart, 90 s.
static const int SETUP_LOCK_TRIES = 360;
static const DWORD SETUP_LOCK_PAUSE_MS = 250;
static const int VALUE_UNITS = 2048;
static const int LINE_UNITS = 4096; // the command line read from the question, as NSIS's strings hold it

static Manifest inspected; // the installed manifest that an inspection reads

// What the setup program is told: each field becomes a line "KEY=VALUE" of the answer.
static struct {
    int updateMode;
    wchar_t folder[PATH_UNITS];           // the install folder; "" while not decided
    const wchar_t *found;                 // what the folder holds
    wchar_t installed[VERSION_UNITS];     // its version, when it holds one
    const wchar_t *relation;              // this version against it: "newer", "same", "older", "" when none
    int held;
    int runEntry;                         // the finish page's default for starting with Windows
    ULONGLONG lock;                       // the setup programs' lock as a handle of the setup program's own
    ULONGLONG hostLock;                   // an update's: the host's lock, the same way; 0 when not taken
    int taken;                            // the folder holds someone else's files (folderTaken)
    const wchar_t *say;                   // the key of the text to show; "" for none
    int startHost;                        // start the installed host before the run ends
    int exitCode;                         // the run ends now with it; -1 when it goes on
} plan;

static wchar_t question[PATH_UNITS + LINE_UNITS];
static wchar_t valueText[VALUE_UNITS];
static wchar_t switchFolder[PATH_UNITS], entryFolder[PATH_UNITS], normal[PATH_UNITS];

int sameFolder(const wchar_t *a, const wchar_t *b) {
    return CompareStringOrdinal(a, -1, b, -1, TRUE) == CSTR_EQUAL;
}

int inspectFolder(const wchar_t *given, int *kind, wchar_t *version) {
    static wchar_t plain[PATH_UNITS], folder[PATH_UNITS], manifestPath[PATH_UNITS], workPath[PATH_UNITS];
    static wchar_t pattern[PATH_UNITS];
    version[0] = 0;
    if (!folderForms(given, plain, folder) || !joinPath(manifestPath, folder, MANIFEST_NAME) ||
        !joinPath(workPath, folder, WORK_NAME) || !joinPath(pattern, folder, L"*"))
        return 0;
    if (pathExists(manifestPath) && readManifest(manifestPath, &inspected)) {
        *kind = FOUND_INSTALLED;
        wcsncpy(version, inspected.version, VERSION_UNITS - 1);
        version[VERSION_UNITS - 1] = 0;
    } else if (pathExists(manifestPath) || holdsLegacyHost(folder) || pathExists(workPath)) {
        *kind = FOUND_LEGACY;
    } else if (!pathExists(folder)) {
        *kind = FOUND_EMPTY;
    } else {
        int empty = isFolder(folder);
        WIN32_FIND_DATAW entry;
        HANDLE search = empty ? opFindFirst(pattern, &entry) : INVALID_HANDLE_VALUE;
        if (search != INVALID_HANDLE_VALUE) {
            do {
                if (wcscmp(entry.cFileName, L".") != 0 && wcscmp(entry.cFileName, L"..") != 0) empty = 0;
            } while (empty && FindNextFileW(search, &entry));
            FindClose(search);
        }
        *kind = empty ? FOUND_EMPTY : FOUND_FOREIGN;
    }
    return 1;
}

void readUserText(const wchar_t *key, const wchar_t *name, wchar_t *out, int units) {
    DWORD bytes = (DWORD)units * sizeof(wchar_t), type = 0;
    out[0] = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &type,
                     out, &bytes) == ERROR_SUCCESS)
        return;
    out[0] = 0;
    DWORD number = 0;
    bytes = sizeof number;
    if (RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_REG_DWORD, &type, &number, &bytes) == ERROR_SUCCESS)
        _snwprintf(out, (size_t)units, L"%lu", number);
    out[units - 1] = 0;
}

// FOLDER\TAIL below the user's local application data; 0 when that cannot be had.
static int belowLocalData(const wchar_t *tail, wchar_t *out) {
    static wchar_t local[MAX_PATH];
    if (SHGetFolderPathW(NULL, CSIDL_LOCAL_APPDATA, NULL, SHGFP_TYPE_CURRENT, local) != S_OK) return 0;
    size_t head = wcslen(local), rest = wcslen(tail);
    if (head + rest + 1 > (size_t)PATH_UNITS) return 0;
    wmemcpy(out, local, head);
    wmemcpy(out + head, tail, rest + 1);
    return 1;
}

// The question's two lines: the setup program's folder, and its command line as Windows gave it.
static int readQuestion(const wchar_t *file, const wchar_t **exeFolder, const wchar_t **line) {
    static wchar_t full[PATH_UNITS], opened[PATH_UNITS];
    DWORD units = GetFullPathNameW(file, PATH_UNITS, full, NULL);
    if (units == 0 || units >= (DWORD)PATH_UNITS || !extendedPath(full, opened)) return 0;
    HANDLE handle = opOpenRead(opened);
    if (handle == INVALID_HANDLE_VALUE) return 0;
    DWORD got = 0, room = (DWORD)(sizeof question - sizeof(wchar_t));
    BOOL read = ReadFile(handle, question, room, &got, NULL);
    CloseHandle(handle);
    if (!read || got == room) return 0; // a question longer than any that a setup program asks
    question[got / sizeof(wchar_t)] = 0;
    wchar_t *text = question;
    if (text[0] == 0xFEFF) text++;
    wchar_t *end = wcschr(text, L'\n');
    if (!end) return 0;
    *end = 0;
    if (end > text && end[-1] == L'\r') end[-1] = 0;
    wchar_t *rest = end + 1;
    size_t length = wcslen(rest);
    while (length > 0 && (rest[length - 1] == L'\n' || rest[length - 1] == L'\r')) rest[--length] = 0;
    *exeFolder = text;
    *line = rest;
    return 1;
}

// The folder of the last " /D=" of the command line, which NSIS takes as the rest of the line without
// a check: 1 with it in OUT, 0 when none was given, -1 when it is empty or holds a quote (which no
// folder's name holds, and which the setup program's later arguments to the engine could not carry).
static int folderSwitch(const wchar_t *line, wchar_t *out) {
    const wchar_t *given = NULL;
    for (const wchar_t *at = wcsstr(line, L" /D="); at; at = wcsstr(at + 1, L" /D=")) given = at + 4;
    if (!given) return 0;
    size_t length = wcslen(given);
    if (length == 0 || length >= (size_t)PATH_UNITS || wcschr(given, L'"')) return -1;
    wmemcpy(out, given, length + 1);
    return 1;
}

// True when the parameters ask for /DOWNGRADE as NSIS's GetOptions finds an option: a slash outside
// quotes followed by the option's name, case folded.
static int downgradeAsked(const wchar_t *line) {
    static const wchar_t OPTION[] = L"DOWNGRADE";
    const wchar_t *at = line;
    // The program's own name, quoted or not, is no parameter.
    if (*at == L'"') {
        const wchar_t *close = wcschr(at + 1, L'"');
        at = close ? close + 1 : at + wcslen(at);
    } else {
        while (*at && *at != L' ' && *at != L'\t') at++;
    }
    wchar_t quote = 0;
    for (; *at; at++) {
        if (quote) {
            if (*at == quote) quote = 0;
        } else if (*at == L'"' || *at == L'\'' || *at == L'`') {
            quote = *at;
        } else if (*at == L'/' && startsWithFolded(at + 1, OPTION, wcslen(OPTION))) {
            return 1;
        }
    }
    return 0;
}

// The run ends here with exit code 2, after the text of KEY ("" for none).
static void refuse(const wchar_t *key) {
    plan.say = key;
    plan.exitCode = 2;
}

int takeSetupLock(DWORD owner, ULONGLONG *given) {
    *given = 0;
    HANDLE ownerProcess = OpenProcess(PROCESS_DUP_HANDLE, FALSE, owner);
    if (!ownerProcess) return -1;
    HANDLE lock = CreateMutexW(NULL, FALSE, SETUP_LOCK);
    DWORD error = GetLastError();
    int held = 0;
    if (lock && error != ERROR_ALREADY_EXISTS) {
        HANDLE handed = NULL;
        held = DuplicateHandle(GetCurrentProcess(), lock, ownerProcess, &handed, 0, FALSE, DUPLICATE_SAME_ACCESS) ? 1 : -1;
        *given = (ULONGLONG)(UINT_PTR)handed;
    }
    if (lock) CloseHandle(lock);
    CloseHandle(ownerProcess);
    return held;
}

// One setup program at a time, the uninstaller among them: a second one would write into (or remove)
// the same folder. The lock is the mutex's existence, so nobody waits with a handle of it open; once
// taken it is handed to the setup program (OWNER), whose process it then lives as long as. An update that
// meets a trial's lock (the trial marks it with TRIAL_MARK) waits for it: that trial watches a host whose
// service has handed over to this update, and it puts the last version that ran here back and lets go.
// 1 when held, 0 when another setup program holds it, -1 when it cannot be handed over.
static int holdSetupLock(DWORD owner) {
    int held = 0, waiting = 0;
    for (int tries = 1;; tries++) {
        held = takeSetupLock(owner, &plan.lock);
        // Taken by another, or the name is some other object's: either way not this run's to take.
        if (held != 0) break;
        if (tries == 1 && plan.updateMode) {
            HANDLE mark = OpenMutexW(SYNCHRONIZE, FALSE, TRIAL_MARK);
            if (mark) {
                CloseHandle(mark);
                waiting = 1;
            }
        }
        if (!waiting || tries >= SETUP_LOCK_TRIES) break;
        Sleep(SETUP_LOCK_PAUSE_MS);
    }
    return held;
}

// The rules that a folder chosen by hand is held to, with /D= and on the folder page: GIVEN into OUT in
// its one form; the key of the text that refuses it, NULL when none does.
static const wchar_t *folderRefusal(const wchar_t *given, size_t longest, wchar_t *out) {
    if (!normalFolder(given, out)) {
        out[0] = 0;
        return L"bad-folder";
    }
    if (insideWindows(out)) return L"system-folder";
    if (wcslen(out) > longest) return L"long-folder";
    return NULL;
}

// One installation per user: the one that the Apps & features entry names, where it is. A folder given
// with /D= is checked as the folder page checks one; another folder than the installation's is refused,
// since a second copy would leave the first one orphaned with its entry taken. 0 when refused.
static int findInstallation(const wchar_t *line, size_t longest, int *kind) {
    int given = folderSwitch(line, switchFolder);
    if (given < 0) {
        refuse(L"bad-folder");
        return 0;
    }
    if (given) {
        const wchar_t *refusal = folderRefusal(switchFolder, longest, normal);
        if (refusal) {
            refuse(refusal);
            return 0;
        }
        wcscpy(switchFolder, normal);
    }
    readUserText(UNINSTALL_KEY, L"InstallLocation", entryFolder, PATH_UNITS);
    if (entryFolder[0]) {
        // Older setup programs recorded the folder as they were given it.
        if (normalFolder(entryFolder, normal)) wcscpy(entryFolder, normal);
        wcscpy(plan.folder, entryFolder);
        if (!inspectFolder(plan.folder, kind, plan.installed)) *kind = FOUND_FOREIGN;
        if (*kind == FOUND_INSTALLED || *kind == FOUND_LEGACY) {
            if (given && !sameFolder(switchFolder, entryFolder)) {
                refuse(L"installed-elsewhere");
                return 0;
            }
            return 1;
        }
    }
    // No installation where the entry points (or no entry): the folder of /D=, else the default one.
    if (given) {
        wcscpy(plan.folder, switchFolder);
    } else {
        if (!belowLocalData(DEFAULT_TAIL, plan.folder)) return 0;
        if (normalFolder(plan.folder, normal)) wcscpy(plan.folder, normal);
    }
    if (!inspectFolder(plan.folder, kind, plan.installed)) *kind = FOUND_FOREIGN;
    return 1;
}

// A folder that holds someone else's files is not ZEVIK's to install into, unless it is the default one,
// where the user may have kept files after an uninstall: ZEVIK never lands among another program's files.
static int folderTaken(const wchar_t *folder, int kind) {
    static wchar_t fallback[PATH_UNITS], fallbackNormal[PATH_UNITS];
    if (kind != FOUND_FOREIGN) return 0;
    if (!belowLocalData(DEFAULT_TAIL, fallback)) return 1;
    if (normalFolder(fallback, fallbackNormal)) wcscpy(fallback, fallbackNormal);
    return !sameFolder(folder, fallback);
}

// Which version is installed and how this one relates to it. An update never installs an older version
// or the installed one: it changes nothing and starts the host again at once. /S refuses an older version
// unless /DOWNGRADE is given; the wizard asks. A version whose trial failed here is not tried again.
static void chooseRoad(const wchar_t *version, int kind, int patch, int silent, const wchar_t *line) {
    if (kind != FOUND_INSTALLED && kind != FOUND_LEGACY) {
        plan.installed[0] = 0;
        if (patch) {
            // A patch carries only what changed: without its base it has nothing to take the rest from.
            writeOutcome(version, L"needs-full-setup", L"no-installation");
            refuse(plan.updateMode ? L"" : L"patch-no-base");
        } else if (plan.updateMode) {
            writeOutcome(version, L"failed", L"no-installation"); // nothing to update
            refuse(L"");
        }
        return;
    }
    if (kind == FOUND_LEGACY) {
        // A version before manifests: the Apps & features entry's.
        readUserText(UNINSTALL_KEY, L"DisplayVersion", plan.installed, VERSION_UNITS);
        if (!plan.installed[0]) wcscpy(plan.installed, L"0");
    }
    int order = compareVersions(version, plan.installed);
    plan.relation = order > 0 ? L"newer" : order < 0 ? L"older" : L"same";
    plan.held = versionHeld(version);
    if (plan.held) {
        writeOutcome(version, L"refused", L"held");
        plan.startHost = plan.updateMode;
        refuse(plan.updateMode || silent ? L"" : L"held");
    } else if (plan.updateMode && order <= 0) {
        writeOutcome(version, L"refused", plan.relation);
        plan.startHost = 1;
        refuse(L"");
    } else if (silent && order < 0 && !downgradeAsked(line)) {
        writeOutcome(version, L"refused", L"older");
        refuse(L"");
    }
}

int writeAnswerText(const wchar_t *file, const wchar_t *text) {
    static wchar_t full[PATH_UNITS], opened[PATH_UNITS];
    DWORD units = GetFullPathNameW(file, PATH_UNITS, full, NULL);
    return units > 0 && units < (DWORD)PATH_UNITS && extendedPath(full, opened) &&
           writeRetried(opened, (const char *)text, (DWORD)(wcslen(text) * sizeof(wchar_t)));
}

static int appendAnswer(wchar_t *text, size_t room, const wchar_t *key, const wchar_t *value) {
    size_t at = wcslen(text);
    int made = _snwprintf(text + at, room - at, L"%ls=%ls\n", key, value);
    return made >= 0 && at + (size_t)made < room;
}

static int writeAnswer(const wchar_t *file) {
    static wchar_t text[PATH_UNITS + 1024];
    wchar_t lock[24], hostLock[24], exitCode[8];
    _snwprintf(lock, 24, L"%llu", plan.lock);
    lock[23] = 0;
    _snwprintf(hostLock, 24, L"%llu", plan.hostLock);
    hostLock[23] = 0;
    _snwprintf(exitCode, 8, L"%d", plan.exitCode);
    exitCode[7] = 0;
    text[0] = 0;
    size_t room = sizeof text / sizeof text[0];
    int whole = appendAnswer(text, room, L"update", plan.updateMode ? L"1" : L"0") &&
                appendAnswer(text, room, L"lock", lock) && appendAnswer(text, room, L"host-lock", hostLock) &&
                appendAnswer(text, room, L"folder", plan.folder) &&
                appendAnswer(text, room, L"found", plan.found) &&
                appendAnswer(text, room, L"taken", plan.taken ? L"1" : L"0") &&
                appendAnswer(text, room, L"installed", plan.installed) &&
                appendAnswer(text, room, L"relation", plan.relation) &&
                appendAnswer(text, room, L"held", plan.held ? L"1" : L"0") &&
                appendAnswer(text, room, L"run-entry", plan.runEntry ? L"1" : L"0") &&
                appendAnswer(text, room, L"start-host", plan.startHost ? L"1" : L"0") &&
                appendAnswer(text, room, L"say", plan.say) &&
                appendAnswer(text, room, L"exit", plan.exitCode < 0 ? L"" : exitCode);
    return whole && writeAnswerText(file, text);
}

int planRun(const wchar_t *version, const wchar_t *questionFile, const wchar_t *answerFile, DWORD owner,
            size_t longest, int patch, int silent) {
    static wchar_t updates[PATH_UNITS], updatesNormal[PATH_UNITS], exeNormal[PATH_UNITS];
    const wchar_t *exeFolder = NULL, *line = NULL;
    if (!version[0] || !readQuestion(questionFile, &exeFolder, &line)) return EXIT_USAGE;
    memset(&plan, 0, sizeof plan);
    plan.found = L"";
    plan.relation = L"";
    plan.say = L"";
    plan.exitCode = -1;
    // Started from the per-user updates folder: the host has just ended to let this update run. Both in
    // the one form, compared as the file system compares names, whatever the user's language.
    plan.updateMode = belowLocalData(UPDATES_TAIL, updates) && normalFolder(updates, updatesNormal) &&
                      normalFolder(exeFolder, exeNormal) && sameFolder(exeNormal, updatesNormal);
    int held = holdSetupLock(owner);
    int kind = FOUND_FOREIGN;
    if (held == 0) {
        refuse(plan.updateMode ? L"" : L"setup-running");
    } else if (held < 0) {
        refuse(L"unplanned");
    } else if (findInstallation(line, longest, &kind)) {
        plan.found = FOUND_NAMES[kind];
        plan.taken = folderTaken(plan.folder, kind);
        chooseRoad(version, kind, patch, silent, line);
        // A first installation starts with Windows unless the user says otherwise; a later one keeps the
        // user's choice as the Run value shows it.
        readUserText(RUN_KEY, RUN_VALUE, valueText, VALUE_UNITS);
        plan.runEntry = !plan.relation[0] || valueText[0];
    } else if (plan.exitCode < 0) {
        refuse(L"unplanned");
    }
    // An update's host has ended to let it run: from here on a start of ZEVIK.exe finds the lock taken and
    // runs nothing, neither the old version nor a half-written one, until the new version is in place.
    if (plan.updateMode && plan.exitCode < 0) plan.hostLock = handHostLock(owner);
    return writeAnswer(answerFile) ? EXIT_OK : EXIT_FAILED;
}

// The folder page's decision on a folder chosen by hand, by the rules that /D= is held to.
int chooseFolder(const wchar_t *given, size_t longest, const wchar_t *answerFile) {
    static wchar_t text[PATH_UNITS + 256], version[VERSION_UNITS];
    int kind = FOUND_FOREIGN;
    version[0] = 0;
    const wchar_t *say = folderRefusal(given, longest, normal);
    if (!say) {
        if (!inspectFolder(normal, &kind, version)) kind = FOUND_FOREIGN;
        say = folderTaken(normal, kind) ? L"folder-taken" : L"";
    }
    text[0] = 0;
    size_t room = sizeof text / sizeof text[0];
    int whole = appendAnswer(text, room, L"folder", normal) && appendAnswer(text, room, L"found", FOUND_NAMES[kind]) &&
                appendAnswer(text, room, L"installed", version) && appendAnswer(text, room, L"say", say);
    return whole && writeAnswerText(answerFile, text) ? EXIT_OK : EXIT_FAILED;
}

const wchar_t *plannedFolder() { return plan.exitCode < 0 ? plan.folder : NULL; }
