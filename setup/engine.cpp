// The setup engine's entry: the one program that the setup program and the uninstaller carry and call
// for every step that changes or judges an installation folder.
//
//     setupengine inspect FOLDER          prints "installed VERSION", "legacy", "empty" or "foreign"
//     setupengine compare A B             prints "newer", "same" or "older" (A against B)
//     setupengine recover FOLDER          puts back a transaction that an earlier run left unfinished
//     setupengine wait FOLDER MS          waits until nothing runs from FOLDER and its files can move
//     setupengine reuse FOLDER [--all]    stages the files that the installation holds already
//     setupengine seal FOLDER [FILE...]   checks the staged version and adds FILEs to its manifest
//     setupengine swap FOLDER             swaps the staged version in: committed, or the old one whole
//     setupengine remove FOLDER           removes the installation's own files, all or nothing
//     setupengine outcome V RESULT REASON writes what a run of the setup program of version V came to
//
// Exit codes: 0 done; 1 failed with the previous state whole; 2 wrong arguments; 3 failed and a step
// could not be undone (its journal stays, and the next run puts it back).
#include "engine.h"

#include <shellapi.h>
#include <shlobj.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

static Manifest inspected; // the installed manifest that inspect reads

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

static int folderEmpty(const wchar_t *folder) {
    wchar_t pattern[PATH_UNITS];
    if (!joinPath(pattern, folder, L"*")) return 0;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) return 1;
    int empty = 1;
    do {
        if (wcscmp(found.cFileName, L".") != 0 && wcscmp(found.cFileName, L"..") != 0) empty = 0;
    } while (empty && FindNextFileW(search, &found));
    FindClose(search);
    return empty;
}

static int inspect(const wchar_t *folder) {
    wchar_t manifestPath[PATH_UNITS], workPath[PATH_UNITS];
    if (!joinPath(manifestPath, folder, MANIFEST_NAME) || !joinPath(workPath, folder, WORK_NAME)) return EXIT_USAGE;
    static wchar_t line[VERSION_UNITS + 16];
    if (pathExists(manifestPath) && readManifest(manifestPath, &inspected)) {
        _snwprintf(line, VERSION_UNITS + 16, L"installed %ls", inspected.version);
        line[VERSION_UNITS + 15] = 0;
        printLine(line);
    } else if (pathExists(manifestPath) || holdsLegacyHost(folder) || pathExists(workPath)) {
        printLine(L"legacy");
    } else if (!pathExists(folder) || (isFolder(folder) && folderEmpty(folder))) {
        printLine(L"empty");
    } else {
        printLine(L"foreign");
    }
    return EXIT_OK;
}

// The outcome of the last setup run, where the service reads it at its next start:
// %LOCALAPPDATA%\ZEVIK-local\update-outcome.txt, UTF-8, written whole under another name and renamed.
static int writeOutcome(const wchar_t *version, const wchar_t *result, const wchar_t *reason) {
    static wchar_t folder[PATH_UNITS], path[PATH_UNITS], draft[PATH_UNITS], text[1024];
    if (SHGetFolderPathW(NULL, CSIDL_LOCAL_APPDATA, NULL, SHGFP_TYPE_CURRENT, folder) != S_OK) return EXIT_FAILED;
    size_t length = wcslen(folder);
    if (length + 40 > (size_t)PATH_UNITS) return EXIT_FAILED;
    wmemcpy(folder + length, L"\\ZEVIK-local", 13);
    CreateDirectoryW(folder, NULL);
    if (!joinPath(path, folder, L"update-outcome.txt") || !joinPath(draft, folder, L"update-outcome.txt.new"))
        return EXIT_FAILED;
    SYSTEMTIME now;
    GetSystemTime(&now);
    int units = _snwprintf(text, 1024, L"ZEVIK update outcome 1\nversion %ls\nresult %ls\nreason %ls\ntime %04u-%02u-%02uT%02u:%02u:%02uZ\n",
                           version, result, reason, now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond);
    if (units <= 0 || units >= 1024) return EXIT_FAILED;
    static char bytes[4096];
    int length8 = WideCharToMultiByte(CP_UTF8, 0, text, units, bytes, (int)sizeof bytes, NULL, NULL);
    if (length8 <= 0 || !opWriteFile(draft, bytes, (DWORD)length8)) return EXIT_FAILED;
    return MoveFileExW(draft, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? EXIT_OK : EXIT_FAILED;
}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    int argc = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || argc < 3) return EXIT_USAGE;
    const wchar_t *command = argv[1], *folder = argv[2];
    int result = EXIT_USAGE;
    if (wcscmp(command, L"inspect") == 0 && argc == 3) {
        result = inspect(folder);
    } else if (wcscmp(command, L"compare") == 0 && argc == 4) {
        int order = compareVersions(argv[2], argv[3]);
        printLine(order > 0 ? L"newer" : order < 0 ? L"older" : L"same");
        result = EXIT_OK;
    } else if (wcscmp(command, L"recover") == 0 && argc == 3) {
        result = recoverInstallation(folder);
    } else if (wcscmp(command, L"wait") == 0 && argc == 4) {
        wchar_t *end = NULL;
        unsigned long limitMs = wcstoul(argv[3], &end, 10);
        if (end != argv[3] && !*end) result = waitFree(folder, limitMs) ? EXIT_OK : EXIT_FAILED;
    } else if (wcscmp(command, L"reuse") == 0 && (argc == 3 || (argc == 4 && wcscmp(argv[3], L"--all") == 0))) {
        result = reuseInstalled(folder, argc == 4);
    } else if (wcscmp(command, L"seal") == 0) {
        result = sealStaged(folder, argv + 3, argc - 3);
    } else if (wcscmp(command, L"swap") == 0 && argc == 3) {
        result = swapStaged(folder);
    } else if (wcscmp(command, L"outcome") == 0 && argc == 5) {
        result = writeOutcome(argv[2], argv[3], argv[4]);
    } else if (wcscmp(command, L"remove") == 0 && argc == 3) {
        result = recoverInstallation(folder);
        if (result == EXIT_OK) result = removeInstallation(folder);
    }
    LocalFree(argv);
    return result;
}
