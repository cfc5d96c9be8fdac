#ifndef PACKAGEINDEX_H
#define PACKAGEINDEX_H

#include <QByteArray>
#include "zipmethod.h"

#include <QString>
#include <QVector>

class QIODevice;

// An entry as its central record gives it, and where its data starts.
struct PackageEntry
{
    QString name;
    quint16 versionMadeBy = 0;
    quint16 flags = 0;
    quint16 method = 0;
    quint32 crc = 0;
    quint64 compressedSize = 0;
    quint64 uncompressedSize = 0;
    quint32 externalAttributes = 0;
    qint64 dataOffset = -1; // -1: no local header that agrees with the record, or data past the directory

    // Neither encrypted (bit 0 of the flags), which a package never needs, nor of a method nothing here reads.
    bool isReadable() const
    {
        return !(flags & ZipMethod::encryptedFlag) && (method == ZipMethod::stored || method == ZipMethod::deflated);
    }
};

// The package's central directory, read once from its end record (zip64
// records included) to its last record, with each entry's local header: what
// the package check judges and every later step of an installation reads.
// A count that only wrapped (65,537 entries counted as 1, without zip64
// records), or 65,535, stands for the records found.
class PackageIndex
{
public:
    // What the check needs beyond the entry: where its local header is and what it says.
    struct Record : PackageEntry
    {
        quint16 nameLength = 0;
        quint64 localOffset = 0;
        quint64 headerAt = 0;      // in the file
        bool headerFound = false;  // a local header's signature, before the directory
        bool headerAgrees = false; // and it says what the record says
        quint64 dataStart = 0;     // after the local header's name and extra field
    };

    // Reads the directory of the open device (not owned; left open). path names the package in errors.
    PackageIndex(QIODevice *package, const QString &path);

    // The end records and every record could be read.
    bool hasDirectory() const { return directoryRead; }
    // And the end record's count agrees with the records found.
    bool isReadable() const { return directoryRead && countAgrees(); }
    bool countAgrees() const;
    quint64 declaredCount() const { return count; }
    quint64 directoryStart() const { return start; }

    const QVector<PackageEntry> &entries() const { return packageEntries; }
    const QVector<Record> &records() const { return packageRecords; }
    QIODevice *device() const { return package; }
    QString path() const { return packagePath; }
    qint64 size() const { return packageSize; }

    // The first entry of exactly this name; -1: none.
    int find(const QString &name) const;
    // An entry's whole data, inflated and its CRC checked, when it holds at most limit bytes.
    bool readEntry(int index, qint64 limit, QByteArray *data) const;

private:
    void read();

    QIODevice *package;
    QString packagePath;
    qint64 packageSize = 0;
    bool directoryRead = false;
    bool zip64 = false;
    quint64 count = 0;
    quint64 start = 0;
    QVector<Record> packageRecords;
    QVector<PackageEntry> packageEntries;
};

#endif // PACKAGEINDEX_H
