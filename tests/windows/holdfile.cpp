// Holds a file open as another program would: holdfile <file> share-delete|no-share-delete|no-share
// <ready-file> <stop-file> [--release-after MS]. It makes <ready-file> once the file is open and ends
// when <stop-file> exists, at the latest after 300 s. With --release-after it lets go MS milliseconds
// after an updater's staged file (.twk-??????) appears in the file's folder, as a virus scanner would
// briefly hold a file that is about to be replaced.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

static bool stagedFileIn(const std::string &folder)
{
    WIN32_FIND_DATAA found;
    const HANDLE search = FindFirstFileA((folder + ".twk-??????").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return false;
    FindClose(search);
    return true;
}

int main(int argc, char **argv)
{
    if (argc < 5)
        return 2;
    DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    if (std::strcmp(argv[2], "share-delete") == 0)
        share |= FILE_SHARE_DELETE;
    else if (std::strcmp(argv[2], "no-share") == 0)
        share = 0;
    int releaseAfter = -1;
    if (argc >= 7 && std::strcmp(argv[5], "--release-after") == 0)
        releaseAfter = std::atoi(argv[6]);
    const HANDLE held = CreateFileA(argv[1], GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE)
        return 3;
    const HANDLE ready = CreateFileA(argv[3], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (ready == INVALID_HANDLE_VALUE)
        return 4;
    CloseHandle(ready);
    std::string folder = argv[1];
    const size_t slash = folder.find_last_of("\\/");
    folder = slash == std::string::npos ? std::string() : folder.substr(0, slash + 1);
    const ULONGLONG deadline = GetTickCount64() + 300000;
    while (GetFileAttributesA(argv[4]) == INVALID_FILE_ATTRIBUTES) {
        if (GetTickCount64() > deadline)
            return 1;
        if (releaseAfter >= 0 && stagedFileIn(folder)) {
            Sleep(DWORD(releaseAfter)); // the hold itself, not a wait for a state
            break;
        }
        Sleep(releaseAfter >= 0 ? 2 : 20);
    }
    CloseHandle(held);
    return 0;
}
