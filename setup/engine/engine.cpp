// The setup engine's entry: the one program that the setup program and the uninstaller carry and call
// for every step that changes or judges an installation folder.
//
//     setupengine inspect FOLDER [V]      prints "installed VERSION", "legacy", "empty" or "foreign"; given
//                                         the version V of a setup program, an installation's line goes on
//                                         with how V relates to it ("newer", "same", "older"), and "held"
//                                         when V is held here (its second trial here failed)
//     setupengine plan V QUESTION ANSWER PID LONGEST [--patch] [--silent] [--road EVENTS MS CLOSED]
//                                         decides the start of the setup program of version V (process
//                                         PID, which takes folders of at most LONGEST units): from
//                                         QUESTION (UTF-16: its folder, a line end, its command line) it
//                                         takes the setup programs' lock for that process (an update that
//                                         goes on: the host's lock too) and writes to
//                                         ANSWER (UTF-16, lines KEY=VALUE) the folder, what it holds and
//                                         whether it is taken (as choose says), the relation, the Run
//                                         value's default, and whether the run ends now, with which text
//                                         and exit code (plan.cpp); with
//                                         "--road EVENTS MS CLOSED" the same process goes on as road does on
//                                         the plan's folder when the run goes on (road.cpp)
//     setupengine folder GIVEN FILE       writes the folder GIVEN in the one form that setup programs compare
//                                         and record (normalFolder) to FILE, in UTF-16; prints "ok", "bad"
//                                         when GIVEN is not a folder below a drive's root, or "system" when
//                                         it lies inside the Windows folder (exit code 0 only for "ok")
//     setupengine choose FOLDER LONGEST ANSWER
//                                         the folder page's decision on FOLDER, chosen by hand: writes to
//                                         ANSWER as plan does the folder in its one form, what it holds,
//                                         its version, and the text that refuses it: "bad-folder",
//                                         "system-folder", "long-folder" (over LONGEST units) or
//                                         "folder-taken" (someone else's files, and not the default
//                                         folder), "" when it is accepted (plan.cpp)
//     setupengine compare A B             prints "newer", "same" or "older" (A against B)
//     setupengine recover FOLDER          puts back a transaction that an earlier run left unfinished
//                                         (5 when its journal does not read); with --repair (a full
//                                         setup program) such a journal goes with the work folder
//     setupengine wait FOLDER MS          waits until nothing runs from FOLDER and its files can move (MS
//                                         decimal, at most an hour)
//     setupengine reuse FOLDER [--all]    stages the files that the installation holds already
//     setupengine seal FOLDER [FILE...]   checks the staged version and adds FILEs to its manifest
//     setupengine swap FOLDER             swaps the staged version in: committed, or the old one whole
//     setupengine try FOLDER              swaps it in on trial: the old one waits whole, uncommitted
//     setupengine trial FOLDER            starts the version on trial and commits it or puts the old one back
//     setupengine resume FOLDER           the same at a log-on (the Run value that try writes)
//     setupengine road FOLDER ID EVENTS MS CLOSED [--patch]
//                                         an update in one process: recover, reuse, seal, the host's close
//                                         and wait (MS; CLOSED answered as close-host's ANSWER), swap
//                                         and, when asked, the trial, taking turns with the setup program
//                                         of process ID through the events named from EVENTS (road.cpp)
//     setupengine start-host FOLDER [--closed]
//                                         starts FOLDER's host as the first instance, in FOLDER: not while
//                                         a host's window is there; with --closed (the setup program asked
//                                         a host to close) after a wait for its lock first (hostcontrol.cpp);
//                                         exit code 0 only when it started one
//     setupengine close-host FOLDER MS ANSWER PID
//                                         frees FOLDER for the setup program of process PID: takes the
//                                         host's lock for it, asks a running host to close (WM_CLOSE),
//                                         writes to ANSWER (UTF-16) "lock=HANDLE" and "closed=1" or 0,
//                                         then waits as wait does (exit code 0 when free)
//     setupengine commit FOLDER           commits the version on trial
//     setupengine held V                  exit code 0 when version V is held here, 1 when not
//     setupengine tell TEXT [RECORD]      shows TEXT in a box of its own; given the record that owes it,
//                                         takes that first (shows nothing when it is gone already) and
//                                         keeps it until the box is answered, for the next log-on
//     setupengine unplan FOLDER ANSWER PID
//                                         decides the start of the uninstaller (process PID) in FOLDER:
//                                         takes the setup programs' lock for it and writes to ANSWER
//                                         (UTF-16, lines KEY=VALUE) the lock, the folder and the entry's
//                                         folder in their one form, and whether the run ends now because
//                                         another setup program runs or the folder is not the entry's
//                                         installation (uninstall.cpp)
//     setupengine finish-removal FOLDER ENTRY ANSWER
//                                         after a removal: the emptied folder (tried again for a few
//                                         seconds), the Run value when it names FOLDER and the engine's
//                                         copies go; ANSWER says whether the shortcut and the entry go
//                                         ("shortcut=1", "entry=1"; ENTRY: the entry's folder that unplan
//                                         answered)
//     setupengine remove FOLDER           removes the installation's own files, all or nothing
//     setupengine outcome V RESULT REASON writes what a run of the setup program of version V came to
//
// Given first, "--reason FILE" has a failed command (exit code 1 or 3) write to FILE why it failed, when it
// told: one word of the outcome record ("busy", "file-held", "damaged", "no-space", "not-writable").
//
// Exit codes: 0 done; 1 failed with the previous state whole; 2 wrong arguments; 3 failed and a step
// could not be undone (its journal stays, and the next run puts it back); 4 a trial left undecided or
// postponed (see trial.cpp); 5 a journal that does not read (nothing changed; a full setup program
// repairs the installation).
#include "engine.h"

#include <shellapi.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

// Writes a line to standard output as UTF-8 (the setup program reads it through a pipe).
static void printLine(const wchar_t *text) {
    char bytes[512];
    int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes, (int)sizeof bytes - 2, NULL, NULL);
    if (length <= 0) return;
    bytes[length - 1] = '\n';
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD written = 0;
    if (output && output != INVALID_HANDLE_VALUE) WriteFile(output, bytes, (DWORD)length, &written, NULL);
}

// A time limit in milliseconds, as plain decimal digits and at most an hour: a negative number would wrap
// into weeks of waiting, and no step of a setup run may wait longer than that.
static int parseLimit(const wchar_t *text, DWORD *ms) {
    static const DWORD LONGEST_MS = 3600000;
    if (!*text) return 0;
    ULONGLONG value = 0;
    for (const wchar_t *at = text; *at; at++) {
        if (*at < L'0' || *at > L'9') return 0;
        value = value * 10 + (ULONGLONG)(*at - L'0');
        if (value > LONGEST_MS) return 0;
    }
    *ms = (DWORD)value;
    return 1;
}

static int inspect(const wchar_t *given, const wchar_t *comingVersion) {
    static wchar_t version[VERSION_UNITS], line[VERSION_UNITS + 32];
    int kind = FOUND_FOREIGN;
    if (!inspectFolder(given, &kind, version)) return EXIT_USAGE;
    if (kind != FOUND_INSTALLED) {
        printLine(FOUND_NAMES[kind]);
    } else if (comingVersion) {
        int order = compareVersions(comingVersion, version);
        _snwprintf(line, VERSION_UNITS + 32, L"installed %ls %ls%ls", version,
                   order > 0 ? L"newer" : order < 0 ? L"older" : L"same", versionHeld(comingVersion) ? L" held" : L"");
        line[VERSION_UNITS + 31] = 0;
        printLine(line);
    } else {
        _snwprintf(line, VERSION_UNITS + 32, L"installed %ls", version);
        line[VERSION_UNITS + 31] = 0;
        printLine(line);
    }
    return EXIT_OK;
}

// The setup program reads the folder from FILE: its output pipe would take it through a code page.
static int answerFolder(const wchar_t *given, const wchar_t *file) {
    static wchar_t normal[PATH_UNITS], full[PATH_UNITS], opened[PATH_UNITS];
    if (!normalFolder(given, normal)) {
        printLine(L"bad");
        return EXIT_FAILED;
    }
    if (insideWindows(normal)) {
        printLine(L"system");
        return EXIT_FAILED;
    }
    DWORD units = GetFullPathNameW(file, PATH_UNITS, full, NULL);
    if (units == 0 || units >= (DWORD)PATH_UNITS || !extendedPath(full, opened) ||
        !writeRetried(opened, (const char *)normal, (DWORD)(wcslen(normal) * sizeof(wchar_t))))
        return EXIT_FAILED;
    printLine(L"ok");
    return EXIT_OK;
}

// A number of plain decimal digits, 1 to MOST.
static int parseNumber(const wchar_t *text, ULONGLONG most, ULONGLONG *value) {
    *value = 0;
    if (!*text) return 0;
    for (const wchar_t *at = text; *at; at++) {
        if (*at < L'0' || *at > L'9') return 0;
        *value = *value * 10 + (ULONGLONG)(*at - L'0');
        if (*value > most) return 0;
    }
    return *value > 0;
}

// Sleep as the pause of a start that has no window to serve meanwhile.
static void sleepFor(DWORD ms) { Sleep(ms); }

static int startHostCommand(const wchar_t *given, int closed) {
    static wchar_t folder[PATH_UNITS];
    if (!folderAsImagesName(given, folder)) return EXIT_USAGE;
    HANDLE process = NULL;
    DWORD id = 0;
    if (startFolderHost(folder, closed, sleepFor, &process, &id) != 1) return EXIT_FAILED;
    CloseHandle(process);
    return EXIT_OK;
}

// plan's arguments: V QUESTION ANSWER PID LONGEST, then the flags in any order.
static int answerPlan(wchar_t **args, int count) {
    ULONGLONG owner = 0, longest = 0;
    int patch = 0, silent = 0;
    const wchar_t *events = NULL, *closeAnswer = NULL;
    DWORD freeMs = 0;
    if (!parseNumber(args[3], 0xFFFFFFFFull, &owner) || !parseNumber(args[4], PATH_UNITS - 1, &longest))
        return EXIT_USAGE;
    for (int i = 5; i < count; i++) {
        if (wcscmp(args[i], L"--patch") == 0) {
            patch = 1;
        } else if (wcscmp(args[i], L"--silent") == 0) {
            silent = 1;
        } else if (wcscmp(args[i], L"--road") == 0 && !events && i + 3 < count && args[i + 1][0] &&
                   parseLimit(args[i + 2], &freeMs) && args[i + 3][0]) {
            events = args[i + 1];
            closeAnswer = args[i + 3];
            i += 3;
        } else {
            return EXIT_USAGE;
        }
    }
    if (events)
        return runPlannedRoad(args[0], args[1], args[2], (DWORD)owner, (size_t)longest, patch, silent, events, freeMs,
                              closeAnswer);
    return planRun(args[0], args[1], args[2], (DWORD)owner, (size_t)longest, patch, silent);
}

// The reason of a failed command, for the setup program that asked with --reason.
static void writeReason(const wchar_t *file) {
    static wchar_t full[PATH_UNITS], opened[PATH_UNITS];
    const char *reason = stepFailure();
    DWORD units = GetFullPathNameW(file, PATH_UNITS, full, NULL);
    if (reason[0] && units > 0 && units < (DWORD)PATH_UNITS && extendedPath(full, opened))
        opWriteFile(opened, reason, (DWORD)strlen(reason));
}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    // Before anything loads a library: none from this program's own folder or the current one, where the
    // copy in ZEVIK-local would run whatever DLL is placed beside it.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    int argc = 0;
    wchar_t **given = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!given) return EXIT_USAGE;
    wchar_t **argv = given;
    const wchar_t *reasonFile = NULL;
    if (argc >= 3 && wcscmp(argv[1], L"--reason") == 0) {
        reasonFile = argv[2];
        argv += 2;
        argc -= 2;
    }
    if (argc < 3) {
        LocalFree(given);
        return EXIT_USAGE;
    }
    const wchar_t *command = argv[1], *folder = argv[2];
    int result = EXIT_USAGE;
    if (wcscmp(command, L"inspect") == 0 && (argc == 3 || argc == 4)) {
        result = inspect(folder, argc == 4 ? argv[3] : NULL);
    } else if (wcscmp(command, L"folder") == 0 && argc == 4) {
        result = answerFolder(argv[2], argv[3]);
    } else if (wcscmp(command, L"choose") == 0 && argc == 5) {
        ULONGLONG longest = 0;
        if (parseNumber(argv[3], PATH_UNITS - 1, &longest)) result = chooseFolder(folder, (size_t)longest, argv[4]);
    } else if (wcscmp(command, L"compare") == 0 && argc == 4) {
        int order = compareVersions(argv[2], argv[3]);
        printLine(order > 0 ? L"newer" : order < 0 ? L"older" : L"same");
        result = EXIT_OK;
    } else if (wcscmp(command, L"recover") == 0 && argc == 3) {
        result = recoverInstallation(folder);
    } else if (wcscmp(command, L"recover") == 0 && argc == 4 && wcscmp(argv[3], L"--repair") == 0) {
        result = repairInstallation(folder);
    } else if (wcscmp(command, L"wait") == 0 && argc == 4) {
        DWORD limitMs = 0;
        if (parseLimit(argv[3], &limitMs)) result = waitFree(folder, limitMs) ? EXIT_OK : EXIT_FAILED;
    } else if (wcscmp(command, L"reuse") == 0 && (argc == 3 || (argc == 4 && wcscmp(argv[3], L"--all") == 0))) {
        result = reuseInstalled(folder, argc == 4);
    } else if (wcscmp(command, L"seal") == 0) {
        result = sealStaged(folder, argv + 3, argc - 3);
    } else if ((wcscmp(command, L"swap") == 0 || wcscmp(command, L"try") == 0) && argc == 3) {
        result = swapStaged(folder, wcscmp(command, L"try") == 0);
    } else if (wcscmp(command, L"road") == 0 && (argc == 7 || (argc == 8 && wcscmp(argv[7], L"--patch") == 0))) {
        DWORD limitMs = 0;
        if (parseLimit(argv[5], &limitMs) && argv[6][0])
            result = runRoad(folder, argv[3], argv[4], limitMs, argv[6], argc == 8);
    } else if (wcscmp(command, L"start-host") == 0 &&
               (argc == 3 || (argc == 4 && wcscmp(argv[3], L"--closed") == 0))) {
        result = startHostCommand(folder, argc == 4);
    } else if (wcscmp(command, L"close-host") == 0 && argc == 6) {
        DWORD limitMs = 0;
        ULONGLONG owner = 0;
        if (parseLimit(argv[3], &limitMs) && parseNumber(argv[5], 0xFFFFFFFFull, &owner))
            result = closeFolderHost(folder, limitMs, argv[4], (DWORD)owner);
    } else if (wcscmp(command, L"commit") == 0 && argc == 3) {
        result = commitTrial(folder);
    } else if ((wcscmp(command, L"trial") == 0 || wcscmp(command, L"resume") == 0) && argc == 3) {
        result = runTrial(folder, wcscmp(command, L"resume") == 0);
    } else if (wcscmp(command, L"held") == 0 && argc == 3) {
        result = versionHeld(argv[2]) ? EXIT_OK : EXIT_FAILED;
    } else if (wcscmp(command, L"tell") == 0 && (argc == 3 || argc == 4)) {
        result = showTakenRecord(argv[2], argc == 4 ? argv[3] : NULL);
    } else if (wcscmp(command, L"outcome") == 0 && argc == 5) {
        result = writeOutcome(argv[2], argv[3], argv[4]);
    } else if (wcscmp(command, L"plan") == 0 && argc >= 7) {
        result = answerPlan(argv + 2, argc - 2);
    } else if (wcscmp(command, L"unplan") == 0 && argc == 5) {
        ULONGLONG owner = 0;
        if (parseNumber(argv[4], 0xFFFFFFFFull, &owner)) result = planRemoval(folder, argv[3], (DWORD)owner);
    } else if (wcscmp(command, L"finish-removal") == 0 && argc == 5) {
        result = finishRemoval(folder, argv[3], argv[4]);
    } else if (wcscmp(command, L"remove") == 0 && argc == 3) {
        result = recoverInstallation(folder);
        if (result == EXIT_OK) result = removeInstallation(folder);
    }
    if (reasonFile && (result == EXIT_FAILED || result == EXIT_MIXED)) writeReason(reasonFile);
    LocalFree(given);
    return result;
}
