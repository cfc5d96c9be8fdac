#ifndef WINDOWSNAMES_H
#define WINDOWSNAMES_H

#include "updateerror.h"

#include <QString>

class PackageIndex;

// Names that Windows takes for one: it compares each path component without
// its trailing dots and spaces and with each UTF-16 unit upper-cased, and
// finds a file by its short (8.3) alias too.

// A relative path as Windows compares it.
QString windowsKey(const QString &relative);
// The file Windows means by a relative path: each component without its
// trailing dots and spaces ("readme.txt." is readme.txt).
QString windowsStoredName(const QString &relative);
// What a path that the installation's lists or a delta name stands for on
// this system: windowsStoredName() on Windows, the path itself elsewhere.
QString installedName(const QString &relative);

// The relative path with each component that holds a '~' and is an installed
// file's or folder's short alias in its long name, as Windows finds it below
// installFolder (Windows; elsewhere, and where nothing is found, as it is).
QString longInstalledPath(const QString &installFolder, const QString &relative);

// Windows: PackageRefused (PackageRefusal::ShortName) for the first entry with
// a component, holding a '~', that names an installed file or folder of
// another long name by its short alias, as "TARNWI~1.EXE" names
// TarnwickBrowser.exe: written, it would replace that file. NoError
// elsewhere, and for a component that names nothing installed.
UpdateError checkShortNames(const PackageIndex &index, const QString &installFolder);

#endif // WINDOWSNAMES_H
