// Stands in for the running browser: Windows locks the image of a running program.
// browser <stop-file> <ready-file>: makes <ready-file> once it runs and ends when
// <stop-file> exists, at the latest after 300 s.
#include <windows.h>

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    const HANDLE ready = CreateFileA(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (ready == INVALID_HANDLE_VALUE)
        return 3;
    CloseHandle(ready);
    const ULONGLONG deadline = GetTickCount64() + 300000;
    while (GetFileAttributesA(argv[1]) == INVALID_FILE_ATTRIBUTES) {
        if (GetTickCount64() > deadline)
            return 1;
        Sleep(20);
    }
    return 0;
}
