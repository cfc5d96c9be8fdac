#include "zipfixture.h"

#include <QBuffer>
#include <QDateTime>
#include <QFile>
#include <QSaveFile>
#include <QtEndian>

#include <quacrc32.h>
#include <quazip.h>
#include <quazipfile.h>
#include <quazipnewinfo.h>

#include <algorithm>

using ZipFixture::splitMix64;

namespace {

// Local (DOS) time in the archive, so the same on every machine.
const QDateTime fixedEntryTime(QDate(2021, 3, 14), QTime(15, 9, 26));

constexpr qint64 contentBlockSize = 64 * 1024;
// 1 MiB, a whole number of blocks, so the offsets writeLarge hands to fillContent stay block
// aligned.
constexpr qint64 streamChunkSize = 16 * contentBlockSize;

// Each block is a pure function of (seed, index), so any chunking of the
// stream yields the same bytes. Even blocks repeat a short printable
// pattern (compress well), odd blocks are noise (do not compress).
void fillBlock(char *out, quint32 seed, qint64 index)
{
    // The product is taken before the xor and wraps at 64 bits. Because the multiplier is odd,
    // different indexes under one seed give different states.
    quint64 state = (quint64(seed) << 32) ^ quint64(index) * 0x2545f4914f6cdd1dULL;
    if (index % 2 == 0) {
        char pattern[64];
        for (char &c : pattern)
            c = char('a' + splitMix64(state) % 26);
        // Makes the block 1024 identical lines of 64 bytes.
        pattern[63] = '\n';
        for (qint64 i = 0; i < contentBlockSize; ++i)
            out[i] = pattern[i % 64];
    } else {
        ZipFixture::fillNoise(out, contentBlockSize, state);
    }
}

// Bytes [offset, offset + length) of the content; offset must be block aligned.
void fillContent(QByteArray &out, qint64 offset, qint64 length, quint32 seed)
{
    Q_ASSERT(offset % contentBlockSize == 0);
    out.resize(int(length));
    QByteArray block(int(contentBlockSize), Qt::Uninitialized);
    for (qint64 done = 0; done < length; done += contentBlockSize) {
        const qint64 n = std::min(contentBlockSize, length - done);
        // fillBlock writes a full block each time, so a shorter last piece goes through the
        // scratch block to keep from running past the end of out. For a length of 100000, the
        // first pass fills 65536 bytes in place and the second copies 34464.
        if (n == contentBlockSize) {
            fillBlock(out.data() + done, seed, (offset + done) / contentBlockSize);
        } else {
            fillBlock(block.data(), seed, (offset + done) / contentBlockSize);
            std::copy_n(block.constData(), n, out.data() + done);
        }
    }
}

QuaZipNewInfo newInfo(const QString &name, QFileDevice::Permissions permissions)
{
    QuaZipNewInfo info(name);
    info.dateTime = fixedEntryTime;
    // No permissions given means defaults: 0644 for a file, 0755 for a name ending in a slash,
    // which marks a directory.
    if (permissions == QFileDevice::Permissions()) {
        permissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser
                      | QFileDevice::WriteUser | QFileDevice::ReadGroup | QFileDevice::ReadOther;
        if (name.endsWith(QLatin1Char('/')))
            permissions |= QFileDevice::ExeOwner | QFileDevice::ExeUser | QFileDevice::ExeGroup
                           | QFileDevice::ExeOther;
    }
    info.setPermissions(permissions);
    return info;
}

// Local headers carry the real CRC and sizes (no data descriptors), so the
// encryption check byte must be the CRC's high byte, hence the CRC here.
bool addEntry(QuaZip &zip, const ZipFixture::Entry &entry)
{
    const bool isDirectory = entry.name.endsWith(QLatin1Char('/'));
    const bool deflate = entry.deflate && !isDirectory;
    const bool encrypt = !entry.password.isEmpty();
    // The CRC is needed up front only for encryption; otherwise 0 is passed.
    const quint32 crc = encrypt ? QuaCrc32().calculate(entry.data) : 0;

    const bool raw = !entry.rawName.isEmpty();
    // Set anew for each entry, since the setting belongs to the archive and would carry over from
    // the entry before.
    zip.setUtf8Enabled(!raw);
    QuaZipFile file(&zip);
    // fromLatin1 turns each raw byte into the character of the same value, and the ISO-8859-1
    // codec set in createZip turns it back, so arbitrary bytes survive as a name.
    if (!file.open(QIODevice::WriteOnly,
                   newInfo(raw ? QString::fromLatin1(entry.rawName) : entry.name, entry.permissions),
                   encrypt ? entry.password.constData() : nullptr, crc,
                   deflate ? Z_DEFLATED : 0, deflate ? 6 : 0))
        return false;
    const bool written = file.write(entry.data) == entry.data.size();
    file.close();
    // The error is read after close(), because closing finishes the compressed data and can fail
    // too.
    return written && file.getZipError() == ZIP_OK;
}

QuaZip *createZip(QIODevice *device, bool zip64)
{
    // The caller owns the returned archive and passes it to finishZip, which deletes it.
    auto *zip = new QuaZip(device);
    zip->setAutoClose(false); // QSaveFile must be committed, not closed
    zip->setUtf8Enabled(true);
    // Names without the UTF-8 flag are written byte for byte.
    zip->setFileNameCodec("ISO-8859-1");
    zip->setDataDescriptorWritingEnabled(false);
    zip->setZip64Enabled(zip64);
    if (!zip->open(QuaZip::mdCreate)) {
        delete zip;
        return nullptr;
    }
    return zip;
}

bool finishZip(QuaZip *zip, bool ok)
{
    // Closing writes the central directory, so the error is checked afterwards. It also happens
    // when an entry has failed, and ok then stays false.
    zip->close();
    ok = ok && zip->getZipError() == ZIP_OK;
    delete zip;
    return ok;
}

bool writeEntries(QIODevice *device, const QList<ZipFixture::Entry> &entries)
{
    QuaZip *zip = createZip(device, false);
    if (!zip)
        return false;
    bool ok = true;
    for (const ZipFixture::Entry &entry : entries) {
        if (!addEntry(*zip, entry)) {
            ok = false;
            break;
        }
    }
    return finishZip(zip, ok);
}

bool needsPatching(const ZipFixture::Entry &entry)
{
    // A negative host leaves the version and attributes as QuaZip wrote them.
    return !entry.rawName.isEmpty() || entry.host >= 0;
}

// "version made by", external attributes and the UTF-8 flag in the central
// directory (and that flag in the local headers), which QuaZip does not let us set.
bool patchHeaders(QByteArray &zip, const QList<ZipFixture::Entry> &entries)
{
    // The end record is sought from the back, as entry data could hold the same four bytes. Its
    // fixed part is 22 bytes, with the entry count at 10 and the directory's offset at 16.
    const int end = zip.lastIndexOf("PK\x05\x06");
    if (end < 0 || end + 22 > zip.size())
        return false;
    const int count = qFromLittleEndian<quint16>(zip.constData() + end + 10);
    int at = int(qFromLittleEndian<quint32>(zip.constData() + end + 16));
    // The loop pairs directory records with entries by position, so the counts have to match.
    if (count != entries.size())
        return false;
    for (const ZipFixture::Entry &entry : entries) {
        if (at + 46 > zip.size() || qFromLittleEndian<quint32>(zip.constData() + at) != 0x02014b50)
            return false;
        // The directory record holds the offset of its local header at 42.
        const int local = int(qFromLittleEndian<quint32>(zip.constData() + at + 42));
        if (!entry.rawName.isEmpty()) {
            // Bit 11 marks a name as UTF-8. It is cleared in both headers so that they agree, and
            // the other flags are kept.
            const quint16 flags = qFromLittleEndian<quint16>(zip.constData() + at + 8) & ~(1 << 11);
            qToLittleEndian<quint16>(flags, zip.data() + at + 8);
            qToLittleEndian<quint16>(qFromLittleEndian<quint16>(zip.constData() + local + 6) & ~(1 << 11),
                                     zip.data() + local + 6);
        }
        if (entry.host >= 0) {
            // The high byte of "version made by" names the host system, which tells a reader how
            // to interpret the external attributes.
            zip[at + 5] = char(entry.host);
            qToLittleEndian<quint32>(entry.externalAttributes, zip.data() + at + 38);
        }
        // A record is 46 fixed bytes plus name, extra field and comment. A 5-byte name with
        // neither of the others moves on by 51.
        at += 46 + qFromLittleEndian<quint16>(zip.constData() + at + 28)
              + qFromLittleEndian<quint16>(zip.constData() + at + 30)
              + qFromLittleEndian<quint16>(zip.constData() + at + 32);
    }
    return true;
}

} // namespace

namespace ZipFixture {

quint64 splitMix64(quint64 &state)
{
    // The caller's state moves on by a fixed odd step, so it takes 2^64 calls to repeat; the
    // mixing below works on a copy.
    quint64 z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

void fillNoise(char *out, qint64 size, quint64 &state)
{
    // Each draw supplies eight bytes, lowest first, so the result does not depend on the machine's
    // byte order. A size of 10 takes two draws and drops six bytes of the second.
    for (qint64 i = 0; i < size; i += 8) {
        const quint64 r = splitMix64(state);
        for (qint64 b = 0; b < 8 && i + b < size; ++b)
            out[i + b] = char(r >> (8 * b));
    }
}

Entry unixEntry(const QString &name, const QByteArray &data, quint32 mode)
{
    Entry e = entry(name, data);
    e.host = 3;
    // Unix mode bits sit in the upper half, and a directory also gets the DOS directory bit. Mode
    // 0100644 gives 0x81a40000, and 040755 gives 0x41ed0010.
    e.externalAttributes = mode << 16 | ((mode & 0170000) == 0040000 ? 0x10 : 0);
    return e;
}

Entry dosEntry(const QString &name, const QByteArray &data, quint32 attributes)
{
    Entry e = entry(name, data);
    e.host = 0;
    e.externalAttributes = attributes;
    return e;
}

Entry rawNameEntry(const QByteArray &rawName, const QByteArray &data)
{
    // With the name left empty, addEntry does not treat the entry as a directory even if rawName
    // ends in a slash.
    Entry e = entry(QString(), data);
    e.rawName = rawName;
    return e;
}

Entry entry(const QString &name, const QByteArray &data, bool deflate)
{
    Entry e;
    e.name = name;
    e.data = data;
    e.deflate = deflate;
    return e;
}

bool write(const QString &zipPath, const QList<Entry> &entries)
{
    // Patching needs the whole archive in memory; other archives are written straight to the file.
    if (std::any_of(entries.cbegin(), entries.cend(), needsPatching)) {
        const QByteArray zip = bytes(entries);
        QSaveFile out(zipPath);
        // bytes() reports failure as an empty array, which is refused here before the target is
        // opened.
        return !zip.isEmpty() && out.open(QIODevice::WriteOnly) && out.write(zip) == zip.size() && out.commit();
    }
    QSaveFile out(zipPath);
    if (!out.open(QIODevice::WriteOnly))
        return false;
    if (!writeEntries(&out, entries)) {
        out.cancelWriting();
        return false;
    }
    return out.commit();
}

QByteArray bytes(const QList<Entry> &entries)
{
    QBuffer buffer;
    if (!buffer.open(QIODevice::WriteOnly) || !writeEntries(&buffer, entries))
        return QByteArray();
    QByteArray zip = buffer.data();
    // A failed patch gives an empty array too, not a half-patched archive.
    if (std::any_of(entries.cbegin(), entries.cend(), needsPatching) && !patchHeaders(zip, entries))
        return QByteArray();
    return zip;
}

QByteArray rawZip(const RawZip &zip)
{
    // The value is put in little-endian order first, so appending its memory gives the zip byte
    // order on any machine.
    auto put16 = [](QByteArray &out, quint16 value) {
        const quint16 le = qToLittleEndian(value);
        out.append(reinterpret_cast<const char *>(&le), 2);
    };
    auto put32 = [](QByteArray &out, quint32 value) {
        const quint32 le = qToLittleEndian(value);
        out.append(reinterpret_cast<const char *>(&le), 4);
    };
    auto put64 = [](QByteArray &out, quint64 value) {
        const quint64 le = qToLittleEndian(value);
        out.append(reinterpret_cast<const char *>(&le), 8);
    };
    constexpr quint16 utf8 = 1 << 11;
    constexpr quint16 dosTime = 0x7a4d;
    constexpr quint16 dosDate = 0x526e;
    QByteArray out = zip.before;
    QList<quint32> offsets;
    QList<quint32> crcs;
    for (const auto &entry : zip.entries) {
        const quint32 crc = QuaCrc32().calculate(entry.second);
        // Offsets count from the end of the before bytes, as if the archive started there.
        offsets << quint32(out.size() - zip.before.size());
        crcs << crc;
        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, utf8);
        put16(out, 0); // stored
        put16(out, dosTime);
        put16(out, dosDate);
        put32(out, crc);
        put32(out, quint32(entry.second.size()));
        put32(out, quint32(entry.second.size()));
        put16(out, quint16(entry.first.size()));
        put16(out, 0);
        out += entry.first;
        out += entry.second;
    }
    // Indexes of the entries the directory lists, each of which must exist in entries. An empty
    // list means each entry once, while {0, 0} lists the first twice and {1} leaves it out.
    QList<int> records = zip.records;
    if (records.isEmpty()) {
        for (int i = 0; i < zip.entries.size(); ++i)
            records << i;
    }
    const quint64 directoryStart = quint64(out.size() - zip.before.size());
    for (const int i : records) {
        const auto &entry = zip.entries.at(i);
        put32(out, 0x02014b50);
        put16(out, 20);
        put16(out, 20);
        put16(out, utf8);
        put16(out, 0);
        put16(out, dosTime);
        put16(out, dosDate);
        put32(out, crcs.at(i));
        put32(out, quint32(entry.second.size()));
        put32(out, quint32(entry.second.size()));
        put16(out, quint16(entry.first.size()));
        put16(out, 0); // extra
        put16(out, 0); // comment
        put16(out, 0); // disk
        put16(out, 0); // internal attributes
        put32(out, 0); // external attributes
        put32(out, offsets.at(i));
        out += entry.first;
    }
    const quint64 directorySize = quint64(out.size() - zip.before.size()) - directoryStart;
    // A count of 0 or more is written as given, even if it differs from the number of records.
    const quint64 count = zip.count >= 0 ? quint64(zip.count) : quint64(records.size());
    if (zip.zip64) {
        const quint64 end64 = quint64(out.size() - zip.before.size());
        put32(out, 0x06064b50);
        // The size of the rest of the record: 56 bytes in all, less 12 for the signature and this
        // field.
        put64(out, 44);
        put16(out, 45);
        put16(out, 45);
        put32(out, 0);
        put32(out, 0);
        put64(out, count);
        put64(out, count);
        put64(out, directorySize);
        put64(out, directoryStart);
        put32(out, 0x07064b50);
        put32(out, 0);
        // Unlike the directory's offset, this one includes the before bytes.
        put64(out, end64 + quint64(zip.before.size()));
        put32(out, 1);
    }
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    // Entries on this disk, then entries in total. With zip64, all-ones values here and below send
    // the reader to the zip64 record.
    for (int twice = 0; twice < 2; ++twice)
        put16(out, zip.zip64 ? 0xffff : quint16(count));
    put32(out, zip.zip64 ? 0xffffffffu : quint32(directorySize));
    put32(out, zip.zip64 ? 0xffffffffu : quint32(directoryStart));
    put16(out, 0);
    return out;
}

bool writeLarge(const QString &zipPath, const QString &name, qint64 size, quint32 seed,
                bool deflate)
{
    QSaveFile out(zipPath);
    if (size < 0 || !out.open(QIODevice::WriteOnly))
        return false;
    // Noise grows a little when deflated; leave room before the 32-bit limit.
    QuaZip *zip = createZip(&out, size > 0xf0000000LL);
    if (!zip)
        return false;

    bool ok = false;
    {
        // This scope ends the file's life before finishZip deletes the archive it refers to.
        QuaZipFile file(zip);
        if (file.open(QIODevice::WriteOnly, newInfo(name, {}), nullptr, 0,
                      deflate ? Z_DEFLATED : 0, deflate ? Z_BEST_SPEED : 0)) {
            // A size of 0 skips the loop and still succeeds, with an empty entry.
            ok = true;
            QByteArray chunk;
            for (qint64 offset = 0; ok && offset < size; offset += streamChunkSize) {
                fillContent(chunk, offset, std::min(streamChunkSize, size - offset), seed);
                ok = file.write(chunk) == chunk.size();
            }
            file.close();
            ok = ok && file.getZipError() == ZIP_OK;
        }
    }
    if (!finishZip(zip, ok)) {
        out.cancelWriting();
        return false;
    }
    return out.commit();
}

QByteArray largeContent(qint64 size, quint32 seed)
{
    // A size of 0 or less gives empty content.
    QByteArray content;
    if (size > 0)
        fillContent(content, 0, size, seed);
    return content;
}

bool corruptEntryData(const QString &zipPath, const QByteArray &marker)
{
    QFile file(zipPath);
    if (marker.isEmpty() || !file.open(QIODevice::ReadWrite))
        return false;
    // Scan in chunks with an overlap so big packages need not fit in memory.
    const qint64 overlap = marker.size() - 1;
    qint64 chunkStart = 0;
    QByteArray carry;
    while (!file.atEnd()) {
        const QByteArray window = carry + file.read(streamChunkSize);
        const int at = window.indexOf(marker);
        if (at >= 0) {
            const qint64 pos = chunkStart + at;
            char c = window.at(at);
            c = char(c ^ 0xff);
            return file.seek(pos) && file.write(&c, 1) == 1;
        }
        const qint64 keep = std::min<qint64>(overlap, window.size());
        carry = window.right(int(keep));
        // Keeps chunkStart at the file position of the next window's first byte. With a 4-byte
        // marker, a first window of 1048576 bytes moves it to 1048573.
        chunkStart += window.size() - keep;
    }
    return false;
}

bool corruptEntryData(QByteArray &zip, const QByteArray &marker)
{
    // An empty marker would match at 0, so it is ruled out first. Only the first match is changed,
    // and flipping all its bits guarantees a different byte.
    const int at = marker.isEmpty() ? -1 : zip.indexOf(marker);
    if (at < 0)
        return false;
    zip[at] = char(zip.at(at) ^ 0xff);
    return true;
}

bool truncate(const QString &path, qint64 size)
{
    return QFile::exists(path) && QFile::resize(path, size);
}

namespace {
const quint32 *crcTable()
{
    static quint32 table[256];
    static const bool made = [] {
        for (quint32 i = 0; i < 256; ++i) {
            quint32 c = i;
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        return true;
    }();
    Q_UNUSED(made)
    return table;
}

// The four bytes that take CRC-32's register from before to after: each step's
// table index follows from the top byte of the register it made, back to front.
QByteArray crcBridge(quint32 before, quint32 after)
{
    const quint32 *table = crcTable();
    int index[4];
    quint32 state = after;
    for (int k = 3; k >= 0; --k) {
        int i = 0;
        while ((table[i] >> 24) != (state >> 24))
            ++i;
        index[k] = i;
        state = (state ^ table[i]) << 8;
    }
    QByteArray bytes(4, '\0');
    state = before;
    for (int k = 0; k < 4; ++k) {
        bytes[k] = char((state ^ quint32(index[k])) & 0xff);
        state = (state >> 8) ^ table[index[k]];
    }
    return bytes;
}
} // namespace

bool rewriteStoredEntry(const QString &zipPath, const QString &name, qint64 offset, const QByteArray &data)
{
    QFile file(zipPath);
    if (!file.open(QIODevice::ReadWrite))
        return false;
    const QByteArray zip = file.readAll();
    const QByteArray wanted = name.toUtf8();
    // The entry's record in the central directory: its CRC, sizes and local header.
    for (int at = zip.indexOf("PK\x01\x02"); at >= 0 && at + 46 <= zip.size(); at = zip.indexOf("PK\x01\x02", at + 4)) {
        const uchar *record = reinterpret_cast<const uchar *>(zip.constData()) + at;
        const int nameLength = qFromLittleEndian<quint16>(record + 28);
        if (zip.mid(at + 46, nameLength) != wanted || qFromLittleEndian<quint16>(record + 10) != 0)
            continue;
        const quint32 crc = qFromLittleEndian<quint32>(record + 16);
        const qint64 size = qFromLittleEndian<quint32>(record + 20);
        const qint64 header = qFromLittleEndian<quint32>(record + 42);
        const uchar *local = reinterpret_cast<const uchar *>(zip.constData()) + header;
        const qint64 start = header + 30 + qFromLittleEndian<quint16>(local + 26) + qFromLittleEndian<quint16>(local + 28);
        if (offset < 0 || offset + data.size() > size - 4 || start + size > zip.size())
            return false;
        QByteArray content = zip.mid(int(start), int(size));
        content.replace(int(offset), data.size(), data);
        quint32 state = 0xffffffffu;
        for (int i = 0; i < content.size() - 4; ++i)
            state = (state >> 8) ^ crcTable()[(state ^ uchar(content.at(i))) & 0xff];
        content.replace(content.size() - 4, 4, crcBridge(state, ~crc));
        return file.seek(start) && file.write(content) == content.size() && file.flush();
    }
    return false;
}

} // namespace ZipFixture
