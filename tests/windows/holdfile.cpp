// Holds a file open as another program would: holdfile <file> share-delete|no-share-delete
// <ready-file> <stop-file>. It makes <ready-file> once the file is open and ends when
// <stop-file> exists, at the latest after 300 s.
#include <windows.h>

#include <cstring>

int main(int argc, char **argv)
{
    if (argc < 5)
        return 2;
    DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    if (std::strcmp(argv[2], "share-delete") == 0)
        share |= FILE_SHARE_DELETE;
    const HANDLE held = CreateFileA(argv[1], GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE)
        return 3;
    const HANDLE ready = CreateFileA(argv[3], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (ready == INVALID_HANDLE_VALUE)
        return 4;
    CloseHandle(ready);
    const ULONGLONG deadline = GetTickCount64() + 300000;
    while (GetFileAttributesA(argv[4]) == INVALID_FILE_ATTRIBUTES) {
        if (GetTickCount64() > deadline)
            return 1;
        Sleep(20);
    }
    CloseHandle(held);
    return 0;
}
