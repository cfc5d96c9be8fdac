#ifndef ZIPFIXTURE_H
#define ZIPFIXTURE_H

#include <QByteArray>
#include <QFileDevice>
#include <QList>
#include <QString>

// Zip packages built in code for tests. Output is deterministic (fixed
// timestamps, fixed compression level) except for encrypted entries, whose
// encryption header is salted with random bytes.
namespace ZipFixture {

struct Entry {
    QString name;          // stored exactly as given; a trailing "/" makes a directory entry
    QByteArray data;
    bool deflate = true;   // false: stored (method 0)
    QByteArray password;   // non-empty: traditional PKWARE encryption
    QFileDevice::Permissions permissions; // empty: rw-r--r-- for files, rwxr-xr-x for directories
};

Entry entry(const QString &name, const QByteArray &data = QByteArray(), bool deflate = true);

bool write(const QString &zipPath, const QList<Entry> &entries);
QByteArray bytes(const QList<Entry> &entries);

// One entry of seeded pseudo-random data, half compressible blocks and half
// noise, streamed so that memory stays small. Deflated entries use the
// fastest level to keep big packages cheap to build.
bool writeLarge(const QString &zipPath, const QString &name, qint64 size, quint32 seed,
                bool deflate);
QByteArray largeContent(qint64 size, quint32 seed);

// Flips one byte at the first occurrence of marker. Put the marker in the
// data of a stored entry (and not in any name) to get a CRC mismatch.
bool corruptEntryData(const QString &zipPath, const QByteArray &marker);
bool truncate(const QString &path, qint64 size);

} // namespace ZipFixture

#endif // ZIPFIXTURE_H
