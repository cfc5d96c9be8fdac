#ifndef DOWNLOADFOLDER_H
#define DOWNLOADFOLDER_H

#include "updateerror.h"

#include <QString>
#include <QStringList>

// The folder under the home folder that receives packages, with a trailing slash.
QString downloadFolder();

// Makes folder and its missing parents. On failure reason holds the system's
// own words for what stopped it ("Permission denied", "Not a directory").
bool makeFolder(const QString &folder, QString *reason);

// The folder that receives packages, and what runs keep there: packages.list
// names each package a run saved, one a line, so that a later run removes what
// earlier runs left and nothing else; beside a package, the partial of its
// download (PartialDownload). The list is outside input: a name that is not
// one file right in the folder is skipped.
class DownloadFolder
{
public:
    explicit DownloadFolder(const QString &path); // ends with a slash

    const QString &path() const { return folder; }
    // Where the package of downloadUrl is saved: the folder and packageFileName()'s
    // name, with ".package" after a name of the folder's own files (update.log,
    // packages.list, a partial).
    QString saveFileName(const QString &downloadUrl) const;

    // The folder with its missing parents.
    UpdateError make() const;
    // An earlier file at savePath goes, or it would be unpacked as this package.
    UpdateError removeEarlierFile(const QString &savePath) const;
    // Written down before a byte arrives, so that a later update can remove it.
    void listPackage(const QString &fileName) const;
    // The partials of every listed package but keptName's.
    void removePartials(const QString &keptName = QString()) const;
    // After an update: the packages that earlier runs saved and every partial go,
    // and the list names keptName alone. Returns the names of the packages removed.
    QStringList removeEarlierPackages(const QString &keptName) const;

    // What packages.list names, in its order, without what cannot be a package here.
    QStringList listedNames() const;

private:
    QString listPath() const;

    QString folder;
};

#endif // DOWNLOADFOLDER_H
