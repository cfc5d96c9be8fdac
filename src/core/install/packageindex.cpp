#include "packageindex.h"

#include "entrynamedecoding.h"
#include "wholeinflater.h"

#include <QIODevice>
#include <QtEndian>

namespace {
constexpr quint32 localSignature = 0x04034b50;
constexpr quint32 centralSignature = 0x02014b50;
constexpr quint32 endSignature = 0x06054b50;
constexpr quint32 zip64EndSignature = 0x06064b50;
constexpr quint32 zip64LocatorSignature = 0x07064b50;
constexpr int localHeaderSize = 30;
constexpr int centralHeaderSize = 46;
constexpr int endRecordSize = 22;
constexpr int zip64EndSize = 56;
constexpr int zip64LocatorSize = 20;
// minizip looks this far back from the end for its end records.
constexpr qint64 endSearchLength = 0xffff;
constexpr quint16 descriptorFlag = 1 << 3;
constexpr quint16 utf8Flag = 1 << 11;
constexpr qint64 chunkSize = 1 << 20;
// Local headers of small entries lie close together; those of big ones should not cost a chunk each.
constexpr qint64 headerReadAhead = 4096;

quint16 u16(const char *at)
{
    return qFromLittleEndian<quint16>(at);
}

quint32 u32(const char *at)
{
    return qFromLittleEndian<quint32>(at);
}

quint64 u64(const char *at)
{
    return qFromLittleEndian<quint64>(at);
}

// Reads the device through a window of a chunk, so that a walk of many small
// records costs few system calls and bounded memory.
class Reader
{
public:
    explicit Reader(QIODevice *from)
        : device(from)
        , size(from->size())
    {
    }

    qint64 fileSize() const { return size; }

    // length bytes at offset, valid until the next call; null past the end or on a read error.
    // A miss reads ahead at least readAhead bytes.
    const char *at(quint64 offset, qint64 length, qint64 readAhead = chunkSize)
    {
        if (length < 0 || offset > quint64(size) || quint64(length) > quint64(size) - offset)
            return nullptr;
        const qint64 start = qint64(offset);
        if (start < windowStart || start + length > windowStart + window.size()) {
            if (!device->seek(start))
                return nullptr;
            window = device->read(qMax(length, readAhead));
            windowStart = start;
            if (window.size() < length)
                return nullptr;
        }
        return window.constData() + (start - windowStart);
    }

private:
    QIODevice *device;
    qint64 size;
    QByteArray window;
    qint64 windowStart = 0;
};

struct Directory
{
    quint64 start = 0; // where the first record is, in the file
    quint64 end = 0;   // where the end record (or the zip64 one) is
    quint64 base = 0;  // bytes before the archive (a self-extractor's), which its offsets leave out
    quint64 count = 0; // what the end record says
    bool zip64 = false;
};

// The last signature in minizip's search range at the file's end, or -1.
qint64 findBackwards(Reader &reader, quint32 signature)
{
    const qint64 size = reader.fileSize();
    const qint64 length = qMin(size, endSearchLength);
    const char *tail = reader.at(quint64(size - length), length);
    if (!tail)
        return -1;
    for (qint64 i = length - 4; i >= 0; --i) {
        // At the file's very start minizip takes it for not found.
        if (u32(tail + i) == signature)
            return size - length + i > 0 ? size - length + i : -1;
    }
    return -1;
}

// The end records as minizip reads them: a zip64 end record, found through its
// locator, wins over the plain one.
bool readEnd(Reader &reader, Directory *directory)
{
    quint64 endAt = 0;
    quint64 size = 0;
    quint64 offset = 0;
    bool zip64 = false;
    const qint64 locator = findBackwards(reader, zip64LocatorSignature);
    if (locator >= 0) {
        const char *record = reader.at(quint64(locator), zip64LocatorSize);
        if (record && u32(record + 4) == 0 && u32(record + 16) == 1) {
            const quint64 at = u64(record + 8);
            const char *signature = reader.at(at, 4);
            zip64 = signature && u32(signature) == zip64EndSignature;
            endAt = at;
        }
    }
    if (zip64) {
        const char *record = reader.at(endAt, zip64EndSize);
        if (!record || u32(record + 16) != 0 || u32(record + 20) != 0 || u64(record + 24) != u64(record + 32))
            return false;
        directory->count = u64(record + 32);
        size = u64(record + 40);
        offset = u64(record + 48);
    } else {
        const qint64 end = findBackwards(reader, endSignature);
        const char *record = end >= 0 ? reader.at(quint64(end), endRecordSize) : nullptr;
        if (!record || u16(record + 4) != 0 || u16(record + 6) != 0 || u16(record + 8) != u16(record + 10))
            return false;
        endAt = quint64(end);
        directory->count = u16(record + 10);
        size = u32(record + 12);
        offset = u32(record + 16);
    }
    if (offset > endAt || size > endAt - offset)
        return false;
    directory->zip64 = zip64;
    directory->end = endAt;
    directory->base = endAt - (offset + size);
    directory->start = endAt - size;
    return true;
}

// Every record from the directory's start until its end or a signature of
// something else, whatever the count says.
bool readRecords(Reader &reader, const Directory &directory, QVector<PackageIndex::Record> *records)
{
    quint64 at = directory.start;
    while (directory.end - at >= 4) {
        const char *signature = reader.at(at, 4);
        if (!signature)
            return false;
        if (u32(signature) != centralSignature)
            break;
        if (directory.end - at < centralHeaderSize)
            return false;
        const char *header = reader.at(at, centralHeaderSize);
        if (!header)
            return false;
        PackageIndex::Record record;
        record.versionMadeBy = u16(header + 4);
        record.flags = u16(header + 8);
        record.method = u16(header + 10);
        record.crc = u32(header + 16);
        record.compressedSize = u32(header + 20);
        record.uncompressedSize = u32(header + 24);
        record.nameLength = u16(header + 28);
        const quint16 extraLength = u16(header + 30);
        const quint16 commentLength = u16(header + 32);
        record.externalAttributes = u32(header + 38);
        record.localOffset = u32(header + 42);
        const quint64 length = quint64(centralHeaderSize) + record.nameLength + extraLength + commentLength;
        if (directory.end - at < length)
            return false;
        const char *rest = reader.at(at + centralHeaderSize, qint64(record.nameLength) + extraLength);
        if (!rest)
            return false;
        record.name = decodeEntryName(QByteArray(rest, record.nameLength), record.flags & utf8Flag);
        // The zip64 extra field, read as minizip does: only the fields that are all ones.
        const char *extra = rest + record.nameLength;
        for (int pos = 0; pos + 4 <= extraLength;) {
            const quint16 id = u16(extra + pos);
            const quint16 dataSize = u16(extra + pos + 2);
            int field = pos + 4;
            const int fieldEnd = qMin(int(extraLength), field + dataSize);
            if (id == 1) {
                for (quint64 *value : {&record.uncompressedSize, &record.compressedSize, &record.localOffset}) {
                    if (*value != 0xffffffffu)
                        continue;
                    if (field + 8 > fieldEnd)
                        return false;
                    *value = u64(extra + field);
                    field += 8;
                }
                break;
            }
            pos += 4 + dataSize;
        }
        records->append(record);
        at += length;
    }
    return true;
}

// A local header that says what its central record says (sizes and CRC may
// follow the data instead), as every zip reader that goes by it expects.
bool agrees(const char *header, const PackageIndex::Record &record)
{
    return u16(header + 8) == record.method && u16(header + 26) == record.nameLength
           && ((u16(header + 6) & descriptorFlag)
               || (u32(header + 14) == record.crc
                   && (u32(header + 18) == 0xffffffffu || u32(header + 18) == record.compressedSize)
                   && (u32(header + 22) == 0xffffffffu || u32(header + 22) == record.uncompressedSize)));
}

void readLocalHeader(Reader &reader, const Directory &directory, PackageIndex::Record *record)
{
    const quint64 at = directory.base + record->localOffset;
    record->headerAt = at;
    const char *header = at >= directory.base && at < directory.start
                             ? reader.at(at, localHeaderSize, headerReadAhead)
                             : nullptr;
    if (!header || u32(header) != localSignature)
        return;
    record->headerFound = true;
    record->headerAgrees = agrees(header, *record);
    record->dataStart = at + localHeaderSize + u16(header + 26) + u16(header + 28);
    if (record->headerAgrees && record->dataStart <= directory.start
        && record->compressedSize <= directory.start - record->dataStart)
        record->dataOffset = qint64(record->dataStart);
}
} // namespace

PackageIndex::PackageIndex(QIODevice *device, const QString &path)
    : package(device)
    , packagePath(path)
{
    if (package && package->isOpen())
        read();
}

void PackageIndex::read()
{
    Reader reader(package);
    packageSize = reader.fileSize();
    Directory directory;
    if (!readEnd(reader, &directory) || !readRecords(reader, directory, &packageRecords)) {
        packageRecords.clear();
        return;
    }
    directoryRead = true;
    zip64 = directory.zip64;
    count = directory.count;
    start = directory.start;
    packageEntries.reserve(packageRecords.size());
    for (Record &record : packageRecords) {
        readLocalHeader(reader, directory, &record);
        packageEntries.append(record);
    }
}

bool PackageIndex::countAgrees() const
{
    // unzip and its kin take a count that only wrapped for the records', and so
    // does the unpacking, which walks the records read here.
    const quint64 found = quint64(packageRecords.size());
    return found == count || (!zip64 && found % 0x10000 == count);
}

int PackageIndex::find(const QString &name) const
{
    for (int i = 0; i < packageEntries.size(); ++i) {
        if (packageEntries.at(i).name == name)
            return i;
    }
    return -1;
}

bool PackageIndex::readEntry(int index, qint64 limit, QByteArray *data) const
{
    if (index < 0 || index >= packageEntries.size())
        return false;
    const PackageEntry &entry = packageEntries.at(index);
    if (entry.dataOffset <= 0 || entry.uncompressedSize > quint64(limit) || entry.compressedSize > quint64(limit)
        || !entry.isReadable() || (entry.method == ZipMethod::stored && entry.compressedSize != entry.uncompressedSize))
        return false;
    if (!package->seek(entry.dataOffset))
        return false;
    const QByteArray stored = package->read(qint64(entry.compressedSize));
    if (quint64(stored.size()) != entry.compressedSize)
        return false;
    QByteArray inflated = stored;
    if (entry.method == ZipMethod::deflated) {
        inflated = QByteArray(int(entry.uncompressedSize), Qt::Uninitialized);
        WholeInflater inflater;
        if (!inflater.inflate(stored.constData(), stored.size(), inflated.data(), inflated.size()))
            return false;
    }
    if (WholeInflater::crc32(0, inflated.constData(), inflated.size()) != entry.crc)
        return false;
    *data = inflated;
    return true;
}
