#include "zipfixture.h"

#include <QBuffer>
#include <QDateTime>
#include <QFile>
#include <QSaveFile>

#include <quacrc32.h>
#include <quazip.h>
#include <quazipfile.h>
#include <quazipnewinfo.h>

#include <algorithm>

namespace {

// Local (DOS) time in the archive, so the same on every machine.
const QDateTime fixedEntryTime(QDate(2021, 3, 14), QTime(15, 9, 26));

constexpr qint64 contentBlockSize = 64 * 1024;
constexpr qint64 streamChunkSize = 16 * contentBlockSize;

quint64 splitMix64(quint64 &state)
{
    quint64 z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Each block is a pure function of (seed, index), so any chunking of the
// stream yields the same bytes. Even blocks repeat a short printable
// pattern (compress well), odd blocks are noise (do not compress).
void fillBlock(char *out, quint32 seed, qint64 index)
{
    quint64 state = (quint64(seed) << 32) ^ quint64(index) * 0x2545f4914f6cdd1dULL;
    if (index % 2 == 0) {
        char pattern[64];
        for (char &c : pattern)
            c = char('a' + splitMix64(state) % 26);
        pattern[63] = '\n';
        for (qint64 i = 0; i < contentBlockSize; ++i)
            out[i] = pattern[i % 64];
    } else {
        for (qint64 i = 0; i < contentBlockSize; i += 8) {
            const quint64 r = splitMix64(state);
            for (int b = 0; b < 8; ++b)
                out[i + b] = char(r >> (8 * b));
        }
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
    const quint32 crc = encrypt ? QuaCrc32().calculate(entry.data) : 0;

    QuaZipFile file(&zip);
    if (!file.open(QIODevice::WriteOnly, newInfo(entry.name, entry.permissions),
                   encrypt ? entry.password.constData() : nullptr, crc,
                   deflate ? Z_DEFLATED : 0, deflate ? 6 : 0))
        return false;
    const bool written = file.write(entry.data) == entry.data.size();
    file.close();
    return written && file.getZipError() == ZIP_OK;
}

QuaZip *createZip(QIODevice *device, bool zip64)
{
    auto *zip = new QuaZip(device);
    zip->setAutoClose(false); // QSaveFile must be committed, not closed
    zip->setUtf8Enabled(true);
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

} // namespace

namespace ZipFixture {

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
    return buffer.data();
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
        QuaZipFile file(zip);
        if (file.open(QIODevice::WriteOnly, newInfo(name, {}), nullptr, 0,
                      deflate ? Z_DEFLATED : 0, deflate ? Z_BEST_SPEED : 0)) {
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
        chunkStart += window.size() - keep;
    }
    return false;
}

bool truncate(const QString &path, qint64 size)
{
    return QFile::exists(path) && QFile::resize(path, size);
}

} // namespace ZipFixture
