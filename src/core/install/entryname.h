#ifndef ENTRYNAME_H
#define ENTRYNAME_H

#include <QString>

// Whether a package entry name stays inside the folder it is unpacked into:
// not empty, not absolute (slash, backslash, drive letter), without a ".."
// component and without a NUL.
bool isSafeEntryName(const QString &name);

// A directory entry's name ends with a separator, or with a "." component.
bool isDirectoryEntry(const QString &name);

// The entry name as a relative path with '/' separators; both slash and
// backslash separate folders in package names.
QString entryPath(const QString &name);

#endif // ENTRYNAME_H
