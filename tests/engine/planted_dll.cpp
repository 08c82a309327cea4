// A DLL named like a system library, as someone might place one beside a program: when it is loaded, it
// leaves a mark beside itself (its own file name with ".ran" added), and does nothing else.
#include <windows.h>

#include <wchar.h>

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    wchar_t mark[MAX_PATH + 8];
    DWORD units = GetModuleFileNameW(module, mark, MAX_PATH);
    if (units == 0 || units >= MAX_PATH) return TRUE;
    wmemcpy(mark + units, L".ran", 5);
    HANDLE file = CreateFileW(mark, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    return TRUE;
}
