#ifndef PACKAGECHECK_H
#define PACKAGECHECK_H

#include "installfolder.h"
#include "packageindex.h"
#include "updateerror.h"

#include <QString>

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
    UpdaterName,        // entry: a name the updater keeps for itself (isUpdaterName), in the package or its file list
    ListRefused,        // entry: the file list; text: why it is not the one signed, or not in its form
    NotAsListed,        // entry: a file the package makes other than its hashed list names, or a listed one it lacks
    ShortName,          // entry: a name with an installed file's 8.3 alias; expected: that file's long path
};

// Refuses the package when the unpacking would not see it as it is: a count
// that disagrees with the records, entries sharing bytes, a name Windows
// cannot hold as it is or takes for another, or the updater's own names. Names the unpacking skips
// (absolute, "..", NUL) are not judged. Also refuses up front what the
// unpacking would refuse part way: an encrypted entry, an unknown method, a
// local header that disagrees. Reads nothing beyond the index.
// Returns NoError, PackageUnreadable, EntryUnreadable or PackageRefused; the
// path is the index's, for the error.
UpdateError checkPackage(const PackageIndex &index);
// The same over a package read from device for the check alone.
UpdateError checkPackage(QIODevice *package, const QString &path);

#endif // PACKAGECHECK_H
