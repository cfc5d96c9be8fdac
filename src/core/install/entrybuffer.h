#ifndef ENTRYBUFFER_H
#define ENTRYBUFFER_H

#include <QtGlobal>

#include <cstdlib>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <sys/mman.h>
#endif

// Memory for one entry's data; a large one is given back to the system as
// soon as the entry is staged: each thread's heap would keep its largest entry
// for good, and the budget would no longer bound what the process holds.
class EntryBuffer
{
public:
    explicit EntryBuffer(qint64 size)
        : length(size_t(qMax<qint64>(size, 1)))
    {
        // Small ones come from the heap: a mapping each would cost more than the entry.
        if (length < mappedSize) {
            bytes = static_cast<char *>(std::malloc(length));
            return;
        }
#ifdef Q_OS_WIN
        bytes = static_cast<char *>(VirtualAlloc(nullptr, length, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
#else
        void *mapped = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        bytes = mapped == MAP_FAILED ? nullptr : static_cast<char *>(mapped);
#endif
    }
    ~EntryBuffer()
    {
        if (!bytes)
            return;
        if (length < mappedSize) {
            std::free(bytes);
            return;
        }
#ifdef Q_OS_WIN
        VirtualFree(bytes, 0, MEM_RELEASE);
#else
        ::munmap(bytes, length);
#endif
    }
    EntryBuffer(const EntryBuffer &) = delete;
    EntryBuffer &operator=(const EntryBuffer &) = delete;

    char *data() const { return bytes; }

private:
    static constexpr size_t mappedSize = 1 << 20;
    size_t length;
    char *bytes = nullptr;
};

#endif // ENTRYBUFFER_H
