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
    QByteArray rawName;    // non-empty: the name's bytes exactly, without the UTF-8 flag; name unused
    int host = -1;         // "version made by" host (0 MS-DOS, 3 Unix); -1: what QuaZip writes
    quint32 externalAttributes = 0; // with host set: the whole field, Unix mode << 16 | MS-DOS attributes
};

Entry entry(const QString &name, const QByteArray &data = QByteArray(), bool deflate = true);
// An entry made on Unix with this st_mode (file type and permission bits), as Info-ZIP's zip writes it.
Entry unixEntry(const QString &name, const QByteArray &data, quint32 mode);
// An entry made on MS-DOS/Windows with these attributes (0x10: a folder).
Entry dosEntry(const QString &name, const QByteArray &data, quint32 attributes);
// An entry whose name is stored as these bytes, in no declared encoding.
Entry rawNameEntry(const QByteArray &rawName, const QByteArray &data);

bool write(const QString &zipPath, const QList<Entry> &entries);
QByteArray bytes(const QList<Entry> &entries);

// A zip written byte by byte, for what QuaZip does not write: stored entries
// with UTF-8 names behind a central directory that may lie. Fast enough for
// tens of thousands of entries.
struct RawZip {
    QList<QPair<QByteArray, QByteArray>> entries; // name, data
    QList<int> records; // the central directory's records, by entry; empty: one for each entry
    qint64 count = -1;  // the end record's count; -1: the records' (cut to 16 bits without zip64)
    bool zip64 = false; // zip64 end record and locator; the plain end record's fields all ones
    QByteArray before;  // bytes before the archive, as a self-extractor has
};
QByteArray rawZip(const RawZip &zip);

// One entry of seeded pseudo-random data, half compressible blocks and half
// noise, streamed so that memory stays small. Deflated entries use the
// fastest level to keep big packages cheap to build.
bool writeLarge(const QString &zipPath, const QString &name, qint64 size, quint32 seed,
                bool deflate);
QByteArray largeContent(qint64 size, quint32 seed);

// The generator behind largeContent (SplitMix64), for other code that makes data from a seed.
quint64 splitMix64(quint64 &state);
// size bytes of noise, eight from each step of the generator.
void fillNoise(char *out, qint64 size, quint64 &state);

// Flips one byte at the first occurrence of marker. Put the marker in the
// data of a stored entry (and not in any name) to get a CRC mismatch.
bool corruptEntryData(const QString &zipPath, const QByteArray &marker);
bool corruptEntryData(QByteArray &zip, const QByteArray &marker);
bool truncate(const QString &path, qint64 size);

// Writes data over the stored entry name's data at offset, in place, as another
// process could while the package is open; the entry's last four bytes are then
// chosen so that its CRC stays what the directory says. The data must end four
// bytes before the entry's.
bool rewriteStoredEntry(const QString &zipPath, const QString &name, qint64 offset, const QByteArray &data);

} // namespace ZipFixture

#endif // ZIPFIXTURE_H
