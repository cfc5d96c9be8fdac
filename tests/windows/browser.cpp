// Stands in for the running browser: Windows locks the image of a running program.
// Ends when the file named by its first argument exists, at the latest after 300 s.
#include <windows.h>

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    const ULONGLONG deadline = GetTickCount64() + 300000;
    while (GetFileAttributesA(argv[1]) == INVALID_FILE_ATTRIBUTES) {
        if (GetTickCount64() > deadline)
            return 1;
        Sleep(20);
    }
    return 0;
}
