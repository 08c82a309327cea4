// A child for the reader's tests: reads its standard input until it ends, then exits with the code given
// as its only argument.
#include <windows.h>
#include <stdlib.h>

int wmain(int argc, wchar_t **argv) {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    char buffer[256];
    DWORD got = 0;
    while (ReadFile(in, buffer, sizeof buffer, &got, NULL) && got > 0) {
    }
    return argc > 1 ? (int)wcstoul(argv[1], NULL, 10) : 0;
}
