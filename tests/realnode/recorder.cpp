// A browser that only records: registered as the http handler, it appends each URL it is asked to open,
// as one UTF-8 line, to the log file named by its first argument.  Usage: recorder.exe LOG URL
#include <windows.h>

int wmain(int argc, wchar_t **argv) {
    if (argc != 3) return 2;
    char line[8192];
    int bytes = WideCharToMultiByte(CP_UTF8, 0, argv[2], -1, line, (int)sizeof line - 1, NULL, NULL);
    if (bytes <= 0) return 1;
    line[bytes - 1] = '\n'; // in place of the terminator
    // Opened for appending with sharing, so that several opens in a row each leave their own line.
    HANDLE log = CreateFileW(argv[1], FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, NULL);
    if (log == INVALID_HANDLE_VALUE) return 1;
    DWORD written = 0;
    BOOL ok = WriteFile(log, line, (DWORD)bytes, &written, NULL);
    CloseHandle(log);
    return ok && written == (DWORD)bytes ? 0 : 1;
}
