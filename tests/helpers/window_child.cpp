// A child for the window tests: reads its standard input to the end and exits with the number it read
// there (0 when there was none), so a test decides when the child ends and with which code. It first writes
// one byte to its standard output, if it has one: the test then knows that its start-up is over.
#include <windows.h>
#include <stdlib.h>

int wmain() {
    HANDLE started = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD wrote = 0;
    if (started && started != INVALID_HANDLE_VALUE) {
        WriteFile(started, "+", 1, &wrote, NULL);
        CloseHandle(started);
    }
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    char text[32] = {};
    DWORD length = 0;
    DWORD got = 0;
    while (length < sizeof(text) - 1 && ReadFile(in, text + length, sizeof(text) - 1 - length, &got, NULL) &&
           got > 0)
        length += got;
    return (int)strtoul(text, NULL, 10);
}
