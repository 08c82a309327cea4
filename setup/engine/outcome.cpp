// What setup runs leave for the service in ZEVIK-local: the outcome of the last run, which the service
// reads at its next start, and the failed trials of each version: held after its second, a version is
// installed by no setup run again.
#include "engine.h"

#include <shlobj.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

static const char HELD_HEADER[] = "ZEVIK held versions 1\n";
// The longest held list read, far beyond what failed trials make: a longer one is no list of ours, and
// is never rewritten, so that no line of it is lost.
static const DWORD HELD_BYTES = 1 << 20;

alignas(8) static char heldRaw[HELD_BYTES + 1];                             // the file as it is on the disk
static char heldText[HELD_BYTES / 2 * 3 + VERSION_UNITS * 4 + 32]; // as UTF-8 with LF line ends
static int heldWhole;                                              // the list just read is all there is
static int damageOwed; // the record being settled says that the check during the trial found a damaged file

int localFolder(wchar_t *out) {
    if (SHGetFolderPathW(NULL, CSIDL_LOCAL_APPDATA, NULL, SHGFP_TYPE_CURRENT, out) != S_OK) return 0;
    size_t length = wcslen(out);
    if (length + 40 > (size_t)PATH_UNITS) return 0;
    wmemcpy(out + length, L"\\ZEVIK-local", 13);
    static wchar_t opened[PATH_UNITS];
    if (!extendedPath(out, opened)) return 0;
    CreateDirectoryW(opened, NULL); // made by the first run; what counts is that it is there
    return isFolder(opened);
}

// FOLDER\NAME as it is opened; FOLDER is ZEVIK-local in its plain form.
static int localFile(const wchar_t *folder, const wchar_t *name, wchar_t *out) {
    static wchar_t opened[PATH_UNITS];
    return extendedPath(folder, opened) && joinPath(out, opened, name);
}

// Written whole under another name and renamed over the old file: the service reads one record or the
// one before, never half of one.
static int replaceFile(const wchar_t *name, const char *bytes, DWORD length) {
    static wchar_t folder[PATH_UNITS], path[PATH_UNITS], draft[PATH_UNITS], draftName[64];
    _snwprintf(draftName, 64, L"%ls.new", name);
    draftName[63] = 0;
    if (!localFolder(folder) || !localFile(folder, name, path) || !localFile(folder, draftName, draft)) return 0;
    beginRetryStep(); // a write of its own, whatever step came before it
    if (!writeRetried(draft, bytes, length)) return 0;
    // The service may be reading the file it replaces.
    Retry retry;
    startRetry(&retry);
    while (!opReplace(draft, path))
        if (!retryAgain(&retry)) return 0;
    return 1;
}

int writeOutcome(const wchar_t *version, const wchar_t *result, const wchar_t *reason) {
    static wchar_t text[1024];
    static char bytes[4096];
    SYSTEMTIME now;
    GetSystemTime(&now);
    // The five lines that every reader knows, then whether the version is held now: a service announces
    // a version that failed once again at its next update check, and never a held one.
    int units = _snwprintf(text, 1024, L"ZEVIK update outcome 1\nversion %ls\nresult %ls\nreason %ls\ntime %04u-%02u-%02uT%02u:%02u:%02uZ\nheld %ls\n",
                           version, result, reason, now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond,
                           versionHeld(version) ? L"yes" : L"no");
    if (units <= 0 || units >= 1024) return EXIT_FAILED;
    // Last, only when the check during the trial found an installed file that differs from its manifest:
    // the service then fetches the full setup program, which writes such a file anew. A record without it
    // stays the six lines that every reader knows.
    if (installationDamaged() || damageOwed) {
        int more = _snwprintf(text + units, 1024 - units, L"damaged yes\n");
        if (more <= 0 || units + more >= 1024) return EXIT_FAILED;
        units += more;
    }
    int length = WideCharToMultiByte(CP_UTF8, 0, text, units, bytes, (int)sizeof bytes, NULL, NULL);
    if (length <= 0) return EXIT_FAILED;
    return replaceFile(L"update-outcome.txt", bytes, (DWORD)length) ? EXIT_OK : EXIT_FAILED;
}

// The held list's bytes as UTF-8 with LF line ends, into heldText: it may have been saved by an editor,
// with a byte-order mark, CRLF line ends or in UTF-16. Its length, or -1 when it is none of these.
static int decodeHeld(DWORD length) {
    const unsigned char *raw = (const unsigned char *)heldRaw;
    int bytes = 0;
    if (length >= 2 && raw[0] == 0xFF && raw[1] == 0xFE) {
        int units = (int)((length - 2) / 2);
        if (units == 0) return 0;
        bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, (const wchar_t *)(heldRaw + 2), units, heldText,
                                    (int)sizeof heldText - 1, NULL, NULL);
        if (bytes <= 0) return -1;
    } else {
        DWORD start = length >= 3 && raw[0] == 0xEF && raw[1] == 0xBB && raw[2] == 0xBF ? 3 : 0;
        bytes = (int)(length - start);
        memcpy(heldText, heldRaw + start, (size_t)bytes);
    }
    int kept = 0;
    for (int i = 0; i < bytes; i++)
        if (heldText[i] != '\r' || (i + 1 < bytes && heldText[i + 1] != '\n')) heldText[kept++] = heldText[i];
    return kept;
}

// The held list's text, or just its header when there is none yet; its length in bytes. heldWhole says
// whether that is the whole list.
static DWORD readHeld() {
    static wchar_t folder[PATH_UNITS], path[PATH_UNITS];
    DWORD length = 0;
    heldWhole = 1;
    if (localFolder(folder) && localFile(folder, L"held-versions.txt", path)) {
        HANDLE file = opOpen(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
        if (file != INVALID_HANDLE_VALUE) {
            DWORD got = 0;
            while (length <= HELD_BYTES && ReadFile(file, heldRaw + length, HELD_BYTES + 1 - length, &got, NULL) && got > 0)
                length += got;
            CloseHandle(file);
            if (length > HELD_BYTES) {
                heldWhole = 0;
                length = HELD_BYTES;
            }
        }
    }
    int decoded = decodeHeld(length);
    size_t header = strlen(HELD_HEADER);
    if (decoded < (int)header || memcmp(heldText, HELD_HEADER, header) != 0) {
        memcpy(heldText, HELD_HEADER, header);
        decoded = (int)header;
    }
    heldText[decoded] = 0;
    return (DWORD)decoded;
}

// VERSION's line in the held list just read ("VERSION" or "VERSION COUNT"): where it starts, its length
// in LINE_BYTES; NULL when the version is not listed.
static char *heldLine(const wchar_t *version, size_t *lineBytes) {
    char wanted[VERSION_UNITS * 4];
    int bytes = WideCharToMultiByte(CP_UTF8, 0, version, -1, wanted, (int)sizeof wanted, NULL, NULL);
    if (bytes <= 1) return NULL;
    size_t length = (size_t)bytes - 1;
    for (char *line = heldText + strlen(HELD_HEADER); *line;) {
        char *end = strchr(line, '\n');
        size_t lineLength = end ? (size_t)(end - line) : strlen(line);
        if (lineLength >= length && memcmp(line, wanted, length) == 0 && (lineLength == length || line[length] == ' ')) {
            *lineBytes = lineLength;
            return line;
        }
        if (!end) break;
        line = end + 1;
    }
    return NULL;
}

// The count of a line: the digits after the version; a line of the version alone holds it.
static int lineCount(const char *line, size_t lineBytes) {
    const char *blank = (const char *)memchr(line, ' ', lineBytes);
    if (!blank) return HOLD_AFTER;
    int count = 0;
    for (const char *digit = blank + 1; digit < line + lineBytes; digit++) {
        if (*digit < '0' || *digit > '9') return HOLD_AFTER; // damaged: kept as held, never tried a third time
        if (count < 1000) count = count * 10 + (*digit - '0');
    }
    return count;
}

int failedTrials(const wchar_t *version) {
    readHeld();
    size_t lineBytes = 0;
    const char *line = heldLine(version, &lineBytes);
    return line ? lineCount(line, lineBytes) : 0;
}

int versionHeld(const wchar_t *version) { return failedTrials(version) >= HOLD_AFTER; }

int countFailedTrials(const wchar_t *version, int count) {
    static char written[sizeof heldText + 32];
    DWORD length = readHeld();
    size_t lineBytes = 0;
    char *line = heldLine(version, &lineBytes);
    if (line && lineCount(line, lineBytes) >= count) return 1; // counted already: a resumed rollback
    if (!heldWhole) return 0;
    // The version's line in its place (or at the end), every other line as it was.
    size_t before = line ? (size_t)(line - heldText) : length;
    size_t after = line ? before + lineBytes : length;
    if (after < length && heldText[after] == '\n') after++;
    memcpy(written, heldText, before);
    size_t at = before;
    if (at > 0 && written[at - 1] != '\n') written[at++] = '\n';
    int bytes = WideCharToMultiByte(CP_UTF8, 0, version, -1, written + at, VERSION_UNITS * 4, NULL, NULL);
    if (bytes <= 1) return 0;
    at += (size_t)bytes - 1;
    at += (size_t)snprintf(written + at, 16, " %d\n", count);
    memcpy(written + at, heldText + after, length - after);
    at += length - after;
    return replaceFile(L"held-versions.txt", written, (DWORD)at);
}

// ---- the record that a transaction's end owes ---------------------------------------------------------

static const char RECORD_HEADER[] = "ZEVIK record 1\n";
static const int RECORD_BYTES = 4096;
static char recordText[RECORD_BYTES];

static int recordPaths(const wchar_t *work, wchar_t *path, wchar_t *draft) {
    return joinPath(path, work, L"record") && (!draft || joinPath(draft, work, L"record.new"));
}

// The record of a box that is up, in ZEVIK-local: its process took it from the work folder (or from
// AGAIN) and deletes it once the user has answered. A power cut meanwhile leaves it, and the next log-on
// shows the box once more from AGAIN. Outside the install folder, which the run that settled the record
// clears as it ends.
static const wchar_t SHOWN[] = L"message-shown.txt";
static const wchar_t AGAIN[] = L"message-again.txt";
static const wchar_t TAKEN[] = L"taken"; // the work folder's record, while its box's process moves it out
// Found by the check during the trial, before any record of the trial's end is written: a run that
// finishes the trial after a cut checks nothing again.
static const wchar_t DAMAGE_NOTE[] = L"damaged";

int noteDamage(const wchar_t *work) {
    static wchar_t path[PATH_UNITS];
    static const char NOTE[] = "ZEVIK damaged 1\n";
    return joinPath(path, work, DAMAGE_NOTE) && writeRetried(path, NOTE, (DWORD)strlen(NOTE));
}

int damageNoted(const wchar_t *work) {
    static wchar_t path[PATH_UNITS];
    return joinPath(path, work, DAMAGE_NOTE) && pathExists(path);
}

// Appends "NAME VALUE\n" in UTF-8 at AT; the new end, or -1 when it does not fit.
static int appendRecordLine(int at, const char *name, const wchar_t *value) {
    int made = snprintf(recordText + at, (size_t)(RECORD_BYTES - at), "%s ", name);
    if (made <= 0 || at + made >= RECORD_BYTES) return -1;
    at += made;
    int bytes = WideCharToMultiByte(CP_UTF8, 0, value, -1, recordText + at, RECORD_BYTES - at - 1, NULL, NULL);
    if (bytes <= 1) return -1;
    at += bytes - 1;
    recordText[at++] = '\n';
    recordText[at] = 0;
    return at;
}

int recordOwed(const wchar_t *work, const wchar_t *version, const wchar_t *result, const wchar_t *reason,
               const wchar_t *message) {
    static wchar_t path[PATH_UNITS], draft[PATH_UNITS];
    if (!version[0] || !recordPaths(work, path, draft)) return 0;
    int at = (int)strlen(RECORD_HEADER);
    memcpy(recordText, RECORD_HEADER, (size_t)at + 1);
    at = appendRecordLine(at, "version", version);
    if (at > 0) at = appendRecordLine(at, "result", result);
    if (at > 0) at = appendRecordLine(at, "reason", reason);
    if (at > 0 && message && message[0]) at = appendRecordLine(at, "message", message);
    if (at > 0 && (installationDamaged() || damageNoted(work))) at = appendRecordLine(at, "damaged", L"yes");
    if (at <= 0) return 0;
    // Written aside and renamed over the one before: a record is there whole or not at all.
    if (!writeRetried(draft, recordText, (DWORD)at)) return 0;
    Retry retry;
    startRetry(&retry);
    while (!opReplace(draft, path))
        if (!retryAgain(&retry)) return 0;
    return 1;
}

void dropRecord(const wchar_t *work) {
    static wchar_t path[PATH_UNITS];
    if (recordPaths(work, path, NULL)) deleteRetried(path);
}

// The record NAME in WORK into recordText; 0 when there is none, or none that can be read.
static int readRecordNamed(const wchar_t *work, const wchar_t *name) {
    static wchar_t path[PATH_UNITS];
    if (!joinPath(path, work, name)) return 0;
    HANDLE file = opOpen(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (file == INVALID_HANDLE_VALUE) return 0;
    DWORD length = 0;
    BOOL ok = ReadFile(file, recordText, RECORD_BYTES - 1, &length, NULL);
    CloseHandle(file);
    size_t header = strlen(RECORD_HEADER);
    if (!ok || length < header || memcmp(recordText, RECORD_HEADER, header) != 0) return 0;
    recordText[length] = 0;
    return 1;
}

static int readRecord(const wchar_t *work) { return readRecordNamed(work, L"record"); }

int owedResult(const wchar_t *work, wchar_t *result, int units) {
    result[0] = 0;
    return readRecord(work) && markLine(recordText, "result", result, units);
}

// Shows the message of the record at PATH (just read) with CLOSING after it, in a box whose process takes
// the record; deletes the record when it has none.
static void tellRecord(const wchar_t *path, const wchar_t *closing) {
    static wchar_t message[1024], shown[1200];
    if (!markLine(recordText, "message", message, 1024)) {
        deleteRetried(path);
        return;
    }
    _snwprintf(shown, 1200, L"%ls%ls", message, closing);
    shown[1199] = 0;
    // The box's process takes the record away itself: a run ended from here on has told the user, or the
    // record waits for the next log-on as that of a box that was up.
    if (!tellUser(shown, path)) deleteRetried(path);
}

// ZEVIK-local\NAME as it is opened.
static int localPath(const wchar_t *name, wchar_t *out) {
    static wchar_t folder[PATH_UNITS];
    return localFolder(folder) && localFile(folder, name, out);
}

// The text of ZEVIK-local\NAME into recordText when it is a record; 0 when not.
static int readLocalRecord(const wchar_t *name, wchar_t *path) {
    static wchar_t folder[PATH_UNITS], opened[PATH_UNITS];
    if (!localPath(name, path) || !localFolder(folder) || !extendedPath(folder, opened)) return 0;
    return readRecordNamed(opened, name);
}

void settleRecord(const wchar_t *work, const wchar_t *closing) {
    static wchar_t path[PATH_UNITS], version[VERSION_UNITS], result[32], reason[32], damaged[8];
    if (recordPaths(work, path, NULL) && pathExists(path)) {
        if (!readRecord(work) || !markLine(recordText, "version", version, VERSION_UNITS) ||
            !markLine(recordText, "result", result, 32) || !markLine(recordText, "reason", reason, 32)) {
            deleteRetried(path); // a record cut short owes nothing that can be told
        } else {
            damageOwed = markLine(recordText, "damaged", damaged, 8) && wcscmp(damaged, L"yes") == 0;
            writeOutcome(version, result, reason);
            damageOwed = 0;
            tellRecord(path, closing);
        }
    }
    // A box that a power cut took down unanswered: its outcome was written long ago, and a later run may
    // have written another since. Only the box is owed.
    if (localPath(AGAIN, path) && pathExists(path)) {
        if (readLocalRecord(AGAIN, path)) tellRecord(path, closing);
        else deleteRetried(path);
    }
}

int boxUnanswered() {
    static wchar_t path[PATH_UNITS];
    return localPath(SHOWN, path) && pathExists(path);
}

int showAgain() {
    static wchar_t shown[PATH_UNITS], again[PATH_UNITS];
    if (!localPath(SHOWN, shown) || !localPath(AGAIN, again)) return 0;
    if (pathExists(shown) && !pathExists(again)) moveRetried(shown, again);
    return pathExists(again);
}

// The folder of the work folder WORK (as it is opened) in its plain form; 0 when it is none.
static int folderOfWork(const wchar_t *work, wchar_t *folder) {
    static const wchar_t DRIVE[] = L"\\\\?\\", SHARE[] = L"\\\\?\\UNC\\";
    if (startsWithFolded(work, SHARE, wcslen(SHARE))) {
        folder[0] = L'\\'; // \\?\UNC\server\share as \\server\share
        lstrcpynW(folder + 1, work + wcslen(SHARE) - 1, PATH_UNITS - 1);
    } else {
        lstrcpynW(folder, startsWithFolded(work, DRIVE, wcslen(DRIVE)) ? work + wcslen(DRIVE) : work, PATH_UNITS);
    }
    wchar_t *slash = wcsrchr(folder, L'\\');
    if (!slash) return 0;
    *slash = 0;
    return folder[0] != 0;
}

// The work folder of a record at RECORD (WORK\record), into WORK; 0 when RECORD is no such record.
static int workOfRecord(const wchar_t *record, wchar_t *work) {
    static const wchar_t WORK_TAIL[] = L"\\.setup";
    const wchar_t *name = wcsrchr(record, L'\\');
    if (!name || !equalFolded(name + 1, L"record")) return 0;
    size_t units = (size_t)(name - record), tail = wcslen(WORK_TAIL);
    if (units <= tail || units >= (size_t)PATH_UNITS || !startsWithFolded(record + units - tail, WORK_TAIL, tail)) return 0;
    wmemcpy(work, record, units);
    work[units] = 0;
    return 1;
}

int boxTaken(const wchar_t *record) {
    static wchar_t work[PATH_UNITS], taken[PATH_UNITS];
    if (pathExists(record)) return 0;
    return !workOfRecord(record, work) || !joinPath(taken, work, TAKEN) || !pathExists(taken);
}

// Takes RECORD for the box about to show: the one process whose rename takes it goes on. A record of a
// work folder is moved out into SHOWN (through TAKEN: the install folder may lie on another volume), with
// its folder, so that the box's answer can clear what stayed for it. FOLDER: the installation's, or "".
static int takeRecord(const wchar_t *record, wchar_t *folder) {
    static wchar_t work[PATH_UNITS], taken[PATH_UNITS], shown[PATH_UNITS], again[PATH_UNITS];
    folder[0] = 0;
    if (!localPath(SHOWN, shown) || !localPath(AGAIN, again)) return 0;
    int fromWork = workOfRecord(record, work);
    if (!fromWork && !equalFolded(record, again)) return 0; // no record of the engine's own
    const wchar_t *target = fromWork ? (joinPath(taken, work, TAKEN) ? taken : NULL) : shown;
    if (!target) return 0;
    Retry retry;
    startRetry(&retry);
    int took = 0;
    for (;;) {
        took = opReplace(record, target);
        if (took || !retryAgain(&retry)) break;
    }
    if (!took) return 0;
    static wchar_t local[PATH_UNITS], opened[PATH_UNITS];
    if (!fromWork) {
        if (localFolder(local) && extendedPath(local, opened) && readRecordNamed(opened, SHOWN))
            markLine(recordText, "folder", folder, PATH_UNITS);
        return 1;
    }
    // Written whole before the work folder's copy goes: a cut in between leaves one or both, never none.
    if (readRecordNamed(work, TAKEN) && folderOfWork(work, folder)) {
        int at = (int)strlen(recordText);
        if (recordText[at - 1] == '\n') at = appendRecordLine(at, "folder", folder);
        if (at > 0) replaceFile(SHOWN, recordText, (DWORD)at);
    }
    deleteRetried(taken);
    return 1;
}

int showTakenRecord(const wchar_t *text, const wchar_t *record) {
    static wchar_t folder[PATH_UNITS], shown[PATH_UNITS], plain[PATH_UNITS], opened[PATH_UNITS], work[PATH_UNITS],
        journal[PATH_UNITS], owed[PATH_UNITS];
    if (record && !takeRecord(record, folder)) return EXIT_FAILED; // told already, or being told
    MessageBoxW(NULL, text, L"ZEVIK", MB_OK | MB_ICONWARNING | MB_SETFOREGROUND | MB_TOPMOST);
    if (!record) return EXIT_OK;
    // Answered: nothing is owed any more. The log-on's step stayed for this box alone when nothing else
    // is pending in the folder; a run that still has work there clears it itself.
    if (localPath(SHOWN, shown)) deleteRetried(shown);
    if (folder[0] && folderForms(folder, plain, opened) && joinPath(work, opened, WORK_NAME) &&
        joinPath(journal, work, L"journal") && joinPath(owed, work, L"record") && !pathExists(journal) &&
        !pathExists(owed) && !boxUnanswered())
        clearResumeEntry(folder);
    return EXIT_OK;
}
