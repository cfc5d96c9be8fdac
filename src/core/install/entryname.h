#ifndef ENTRYNAME_H
#define ENTRYNAME_H

#include <QString>

// Whether a package entry name stays inside the folder it is unpacked into:
// not empty, not absolute (slash, backslash, drive letter), without a ".."
// component and without a NUL.
bool isSafeEntryName(const QString &name);

// A directory entry's name ends with a separator, or with a "." component.
bool isDirectoryEntry(const QString &name);

// A name's component as Windows compares it: without trailing dots and spaces,
// each UTF-16 unit upper-cased on its own as NTFS's table does.
QString windowsFolded(const QString &component);

// The entry name as a relative path with '/' separators; both slash and
// backslash separate folders in package names.
QString entryPath(const QString &name);

// Whether a relative path ('/' between folders, cleaned) names what the updater
// keeps for itself, as Windows compares names (case and trailing dots and spaces
// aside): a ".twk-" name in any folder (the journal, the run lock, the
// temporaries), or anything in ".tarnwick" but the package's own files there
// (".tarnwick/files", ".tarnwick/delta" and what lies in ".tarnwick/patch/").
// directory: the path names a folder.
bool isUpdaterName(const QString &relative, bool directory);

#endif // ENTRYNAME_H
