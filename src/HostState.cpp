// The host state: one instance per process, zero at load time, owned by the main thread.
#include "host.h"

int quitting;
int ready;
wchar_t address[ADDRESS_UNITS];
wchar_t updateFile[PATH_UNITS];
HWND window;
HANDLE mutex;
HANDLE job;
HANDLE child;
HANDLE input;
HANDLE reader;
UINT taskbarCreated;
int nothingToStop;
