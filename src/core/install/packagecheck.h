#ifndef PACKAGECHECK_H
#define PACKAGECHECK_H

#include "updateerror.h"

#include <QString>
#include <QVector>

class QIODevice;

// Why a whole package is refused before anything of it is written: the code
// of UpdateError::PackageRefused.
enum class PackageRefusal {
    CountMismatch,      // text: the records the central directory holds; expected: the end record's count
    Overlap,            // entry and expected: two entries whose headers or data share bytes
    IntoDirectory,      // entry: an entry whose data runs into the central directory
    NamesFold,          // entry and expected: two paths that Windows takes for one
    FileAsFolder,       // entry: a file's path; expected: the entry that needs it as a folder
    ReservedName,       // entry: a name with a device name (CON, NUL, COM1, ...) as a component
    ForbiddenCharacter, // entry: a name with < > : " | ? * or a control character
    TrailingDotOrSpace, // entry: a name with a component ending in a dot or a space
};

// Why a folder is no place to unpack into: the code of UpdateError::FolderRefused.
enum class FolderRefusal {
    SystemFolder, // the system's own (on Windows the Windows folder or a drive's root; on Unix /, /usr, /etc, ...)
    HomeFolder,   // the user's home folder itself
    Unreachable,  // it does not exist or is no folder
};

// Reads the zip's central directory from the device, from its end record
// (zip64 records included) to its last record, and refuses the package when
// the unpacking would not see it as it is: a count that disagrees with the
// records, entries sharing bytes, a name Windows cannot hold as it is or takes
// for another. Names the unpacking skips (absolute, "..", NUL) are not judged.
// Also refuses up front what the unpacking would refuse part way: an
// encrypted entry, an unknown method, a local header that disagrees.
// Returns NoError, PackageUnreadable, EntryUnreadable or PackageRefused; path is
// the package's, for the error.
UpdateError checkPackage(QIODevice *package, const QString &path);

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
};

// Every entry of the package in the central directory's order, read as
// checkPackage() reads it: a count that only wrapped (65,537 entries counted
// as 1, without zip64 records), or 65,535, stands for the records found. False
// when the directory cannot be read or its count disagrees with its records.
bool readPackageEntries(QIODevice *package, QVector<PackageEntry> *entries);

// Whether an update may be unpacked into folder (empty: the working directory):
// not a system folder nor the home folder, compared with symbolic links resolved.
// Returns NoError or FolderRefused with the folder's path.
UpdateError checkInstallationFolder(const QString &folder);

#endif // PACKAGECHECK_H
