#include "entryreader.h"

#include "entrybuffer.h"

#include <QFile>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <unistd.h>
#endif

namespace {
// Where a streamed entry stands: what went to the sink, checked as it goes.
struct Progress
{
    const PackageEntry &entry;
    const EntryReader::Sink &sink;
    quint64 total = 0;
    quint32 crc = 0;

    EntryReader::Result put(const char *data, qint64 length)
    {
        if (total + quint64(length) > entry.uncompressedSize)
            return EntryReader::Unreadable;
        if (!sink(data, length))
            return EntryReader::SinkFailed;
        crc = WholeInflater::crc32(crc, data, length);
        total += quint64(length);
        return EntryReader::Done;
    }
};
} // namespace

PackageSource::PackageSource(QIODevice *device)
    : package(device)
{
#ifdef Q_OS_UNIX
    // A plain file is read at each offset by its descriptor, by every thread at once.
    const auto *file = qobject_cast<const QFile *>(device);
    if (file && file->metaObject() == &QFile::staticMetaObject && file->isOpen() && !file->isSequential())
        handle = file->handle();
#endif
}

bool PackageSource::readAt(qint64 offset, char *out, qint64 size)
{
#ifdef Q_OS_UNIX
    qint64 done = 0;
    while (done < size) {
        const ssize_t got = ::pread(handle, out + done, size_t(size - done), off_t(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += got;
    }
    return true;
#else
    Q_UNUSED(offset)
    Q_UNUSED(out)
    Q_UNUSED(size)
    return false;
#endif
}

bool PackageSource::read(qint64 offset, char *out, qint64 size)
{
    // One read for the whole entry or chunk; through the device, by one thread at a time.
    if (offset <= 0)
        return false;
    if (handle >= 0) {
        if (!readAt(offset, out, size))
            return false;
    } else {
        std::lock_guard<std::mutex> lock(mutex);
        if (!package->seek(offset))
            return false;
        qint64 done = 0;
        while (done < size) {
            const qint64 got = package->read(out + done, size - done);
            if (got <= 0)
                return false;
            done += got;
        }
    }
    // Waiters hear of it once a MiB: a wake for each small entry would cost more than its staging.
    const qint64 before = readUpTo.fetch_add(size);
    if (onRead && (before >> 20) != ((before + size) >> 20))
        onRead();
    return true;
}

EntryReader::EntryReader(PackageSource &from)
    : source(from)
{
}

bool EntryReader::isWhole(const PackageEntry &entry)
{
    return entry.uncompressedSize <= wholeLimit && entry.compressedSize <= wholeLimit;
}

qint64 EntryReader::memoryFor(const PackageEntry &entry)
{
    // A whole entry holds both its compressed and inflated bytes, a streamed one a chunk of each.
    if (!isWhole(entry))
        return 2 * chunkSize;
    return qint64(entry.compressedSize + (entry.method == ZipMethod::stored ? 0 : entry.uncompressedSize));
}

EntryReader::Result EntryReader::read(const PackageEntry &entry, const Sink &sink, const Stop &stop)
{
    if (!entry.isReadable() || (entry.method == ZipMethod::stored && entry.compressedSize != entry.uncompressedSize))
        return Unreadable;
    return isWhole(entry) ? readWhole(entry, sink) : stream(entry, sink, stop);
}

EntryReader::Result EntryReader::readWhole(const PackageEntry &entry, const Sink &sink)
{
    const qint64 stored = qint64(entry.compressedSize);
    const qint64 size = qint64(entry.uncompressedSize);
    // Held only while this entry is staged: the budget counts them.
    const EntryBuffer compressed(stored);
    const EntryBuffer inflated(entry.method == ZipMethod::stored ? 0 : size);
    if (!compressed.data() || !inflated.data())
        return NoMemory;
    if (!source.read(entry.dataOffset, compressed.data(), stored))
        return Unreadable;
    const char *data = compressed.data();
    if (entry.method != ZipMethod::stored) {
        if (!whole.inflate(compressed.data(), stored, inflated.data(), size))
            return Unreadable;
        data = inflated.data();
    }
    if (WholeInflater::crc32(0, data, size) != entry.crc)
        return Unreadable;
    return sink(data, size) ? Done : SinkFailed;
}

EntryReader::Result EntryReader::stream(const PackageEntry &entry, const Sink &sink, const Stop &stop)
{
    // Raw reads of a whole chunk each; ISA-L inflates, libdeflate checks the CRC.
    const bool stored = entry.method == ZipMethod::stored;
    if (!stored && !streamer.reset())
        return Unreadable;
    const EntryBuffer buffer(chunkSize);
    const EntryBuffer compressedChunk(chunkSize);
    if (!buffer.data() || !compressedChunk.data())
        return NoMemory;
    Progress progress{entry, sink};
    quint64 left = entry.compressedSize;
    qint64 offset = entry.dataOffset;
    bool ended = false;
    while (!ended && (left > 0 || (!stored && streamer.pendingInput() > 0))) {
        if (stored || streamer.pendingInput() == 0) {
            if (stop())
                return Stopped;
            const qint64 want = qint64(qMin<quint64>(left, quint64(chunkSize)));
            if (!source.read(offset, compressedChunk.data(), want))
                return Unreadable;
            offset += want;
            left -= quint64(want);
            if (stored) {
                const Result put = progress.put(compressedChunk.data(), want);
                if (put != Done)
                    return put;
                continue;
            }
            streamer.setInput(compressedChunk.data(), want);
        }
        for (;;) {
            qint64 produced = 0;
            const StreamInflater::Result result = streamer.inflate(buffer.data(), chunkSize, &produced);
            if (result == StreamInflater::DataError)
                return Unreadable;
            const Result put = progress.put(buffer.data(), produced);
            if (put != Done)
                return put;
            if (result == StreamInflater::StreamEnd) {
                ended = true;
                break;
            }
            if (result == StreamInflater::OutputFull)
                continue;
            if (streamer.pendingInput() == 0)
                break;
            if (produced == 0)
                return Unreadable; // no progress is possible
        }
    }
    // A damaged, short or long entry must not replace anything.
    if ((!stored && !ended) || progress.total != entry.uncompressedSize || progress.crc != entry.crc)
        return Unreadable;
    return Done;
}
