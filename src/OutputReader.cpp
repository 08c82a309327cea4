// The reader thread: frames the child's standard output into lines, recognises the address and installer
// announcements, and hands them to the main thread together with the child's exit code.
#include "host.h"

#include <stdlib.h>
#include <string.h>

static const char ADDRESS_PREFIX[] = "Local development address: ";
static const char ADDRESS_ORIGIN[] = "http://127.0.0.1:";
static const unsigned ADDRESS_ORIGIN_BYTES = sizeof ADDRESS_ORIGIN - 1;
static const char ADDRESS_FRAGMENT[] = "/#setup=";
static const unsigned ADDRESS_FRAGMENT_BYTES = sizeof ADDRESS_FRAGMENT - 1;
static const char INSTALLER_PREFIX[] = "Desktop update installer: ";
static_assert(sizeof ADDRESS_PREFIX - 1 == ADDRESS_PREFIX_BYTES, "ADDRESS_PREFIX_BYTES is off");
static_assert(sizeof INSTALLER_PREFIX - 1 == INSTALLER_PREFIX_BYTES, "INSTALLER_PREFIX_BYTES is off");
static const unsigned PORT_DIGITS_MAX = 5;
static const unsigned TOKEN_MIN = 32;
static const unsigned TOKEN_MAX = 128;
static const int DECODE_UNITS_MAX = 32768;

// One item handed from the reader to the main thread. Posted messages only say that an item is waiting:
// anyone on the desktop can post these numbers, so the strings and the exit code never travel in them.
struct Handover {
    Handover *next;
    UINT msg;       // MSG_ADDRESS, MSG_UPDATE or MSG_EXITED
    wchar_t *text;  // heap string for the first two; owned by the queue until taken
    DWORD exitCode; // for MSG_EXITED
};

static SRWLOCK handoverLock = SRWLOCK_INIT; // guards the queue below; held only for a few instructions
static Handover *handoverHead;              // oldest item, taken first by the main thread
static Handover *handoverTail;              // newest item, appended by the reader
static Handover exitItem;                   // the exit report, made once, needs no allocation

static int isTokenByte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

int isAddressLine(const char *text) {
    if (strncmp(text, ADDRESS_PREFIX, ADDRESS_PREFIX_BYTES) != 0) return 0;
    const char *origin = text + ADDRESS_PREFIX_BYTES;
    if (strncmp(origin, ADDRESS_ORIGIN, ADDRESS_ORIGIN_BYTES) != 0) return 0;
    const char *port = origin + ADDRESS_ORIGIN_BYTES;
    unsigned digits = 0;
    unsigned value = 0;
    while (port[digits] >= '0' && port[digits] <= '9') {
        if (digits == PORT_DIGITS_MAX) return 0; // a sixth digit
        value = value * 10 + (unsigned)(port[digits] - '0');
        digits++;
    }
    if (digits == 0 || value < 1 || value > 65535) return 0;
    const char *fragment = port + digits;
    if (strncmp(fragment, ADDRESS_FRAGMENT, ADDRESS_FRAGMENT_BYTES) != 0) return 0;
    const char *token = fragment + ADDRESS_FRAGMENT_BYTES;
    unsigned length = 0;
    while (length <= TOKEN_MAX && isTokenByte(token[length])) length++;
    return token[length] == 0 && length >= TOKEN_MIN && length <= TOKEN_MAX;
}

int isInstallerLine(const char *text) {
    return strncmp(text, INSTALLER_PREFIX, INSTALLER_PREFIX_BYTES) == 0;
}

wchar_t *decode(const char *text) {
    int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, NULL, 0);
    if (units < 1 || units > DECODE_UNITS_MAX) return NULL;
    wchar_t *result = (wchar_t *)calloc((size_t)units, sizeof(wchar_t));
    if (!result) return NULL;
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, result, units);
    return result;
}

// Unlinks an item that was appended last; the lock is held.
static void unlinkTail(Handover *item) {
    Handover *prev = NULL;
    for (Handover *at = handoverHead; at && at != item; at = at->next) prev = at;
    if (prev) prev->next = NULL;
    else handoverHead = NULL;
    handoverTail = prev;
}

// Queues an item and posts its notice. Returns 0 when the notice could not be posted; the item is then
// taken back, and a string stays the caller's to free. The post happens under the lock so that the main
// thread cannot take the item between the post and its withdrawal.
static int handOver(UINT msg, wchar_t *text, DWORD exitCode) {
    Handover *item = msg == MSG_EXITED ? &exitItem : (Handover *)calloc(1, sizeof(Handover));
    if (!item) return 0;
    item->next = NULL;
    item->msg = msg;
    item->text = text;
    item->exitCode = exitCode;
    AcquireSRWLockExclusive(&handoverLock);
    if (handoverTail) handoverTail->next = item;
    else handoverHead = item;
    handoverTail = item;
    WPARAM wParam = msg == MSG_EXITED ? (WPARAM)exitCode : 0;
    int posted = PostMessageW(window, msg, wParam, 0) != 0;
    if (!posted) unlinkTail(item);
    ReleaseSRWLockExclusive(&handoverLock);
    if (!posted && item != &exitItem) free(item);
    return posted;
}

int takeHandover(UINT msg, wchar_t **text, DWORD *exitCode) {
    AcquireSRWLockExclusive(&handoverLock);
    Handover *item = handoverHead;
    if (item && item->msg == msg) {
        handoverHead = item->next;
        if (!handoverHead) handoverTail = NULL;
    } else {
        item = NULL;
    }
    ReleaseSRWLockExclusive(&handoverLock);
    if (!item) return 0;
    if (text) *text = item->text;
    else free(item->text);
    if (exitCode) *exitCode = item->exitCode;
    if (item != &exitItem) free(item);
    return 1;
}

// Forwards one announcement from the given offset of a complete line.
static void forward(UINT msg, const char *text) {
    wchar_t *converted = decode(text);
    if (!converted) return;
    if (!handOver(msg, converted, 0)) free(converted);
}

static void examineLine(const char *line) {
    if (isAddressLine(line)) forward(MSG_ADDRESS, line + ADDRESS_PREFIX_BYTES);
    else if (isInstallerLine(line)) forward(MSG_UPDATE, line + INSTALLER_PREFIX_BYTES);
}

DWORD WINAPI readOutput(LPVOID param) {
    HANDLE outRead = (HANDLE)param; // ours from the moment the thread starts; closed at the end
    char line[LINE_MAX + 1];        // at most 32767 bytes of content and a terminator
    unsigned length = 0;
    for (;;) {
        char byte;
        DWORD got = 0;
        if (!ReadFile(outRead, &byte, 1, &got, NULL) || got == 0) break;
        if (byte != '\n') {
            if (length == LINE_MAX) break; // overlong: stop reading at once, unexamined
            line[length++] = byte;
            continue;
        }
        if (length > 0 && line[length - 1] == '\r') length--;
        line[length] = 0; // the text ends at its first zero byte, which may come earlier
        examineLine(line);
        length = 0;
    }
    CloseHandle(outRead);
    WaitForSingleObject(child, INFINITE);
    DWORD exitCode = 1;
    if (!GetExitCodeProcess(child, &exitCode)) exitCode = 1;
    handOver(MSG_EXITED, NULL, exitCode);
    return 0;
}
