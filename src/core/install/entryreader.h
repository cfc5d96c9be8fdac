#ifndef ENTRYREADER_H
#define ENTRYREADER_H

#include "packageindex.h"
#include "streaminflater.h"
#include "wholeinflater.h"

#include <atomic>
#include <functional>
#include <mutex>

class QIODevice;

// The package's bytes as the staging threads read them: one seek and read at
// a time (a plain file on Unix: read at the offset, side by side), and the sum
// of what every thread read, whichever entry it is of.
class PackageSource
{
public:
    explicit PackageSource(QIODevice *package);
    // Told after a read that passes a MiB of the package, on the reading thread; set while no thread reads.
    void setReadHandler(std::function<void()> handler) { onRead = std::move(handler); }

    bool read(qint64 offset, char *out, qint64 size);
    qint64 bytesRead() const { return readUpTo.load(); }

private:
    bool readAt(qint64 offset, char *out, qint64 size);

    QIODevice *package;
    int handle = -1;
    std::function<void()> onRead;
    std::mutex mutex;
    std::atomic<qint64> readUpTo{0};
};

// Reads one entry's data and drives the inflaters: a small entry is read and
// inflated whole (libdeflate), a large one streams through ISA-L a chunk at a
// time, so that memory stays bounded whatever an entry holds. What it makes
// goes to a sink; it never sees where that ends up. Each staging thread has one.
class EntryReader
{
public:
    enum Result {
        Done,      // every byte went to the sink, the size and CRC as the record says
        Unreadable,// damaged, short or long, or a method nothing here reads
        NoMemory,
        SinkFailed,// the sink said stop; it knows why
        Stopped,   // stop() said so between chunks
    };
    using Sink = std::function<bool(const char *data, qint64 size)>;
    using Stop = std::function<bool()>;

    // Entries up to this size are inflated in one call; larger ones stream through ISA-L,
    // as fast, within two chunks of the budget instead of their whole size twice.
    static constexpr quint64 wholeLimit = 1 << 20;
    static constexpr qint64 chunkSize = 1 << 20;

    explicit EntryReader(PackageSource &source);

    static bool isWhole(const PackageEntry &entry);
    // What reading it holds in memory at once.
    static qint64 memoryFor(const PackageEntry &entry);

    Result read(const PackageEntry &entry, const Sink &sink, const Stop &stop);
    // Raw bytes of the package, for a patch's frame.
    bool readStored(qint64 offset, char *out, qint64 size) { return source.read(offset, out, size); }

private:
    Result readWhole(const PackageEntry &entry, const Sink &sink);
    Result stream(const PackageEntry &entry, const Sink &sink, const Stop &stop);

    PackageSource &source;
    WholeInflater whole;
    StreamInflater streamer;
};

#endif // ENTRYREADER_H
