#ifndef DESTINATION_H
#define DESTINATION_H

#include "updateerror.h"

#include <QSet>
#include <QString>

class Transaction;

// What is at a destination, the link itself and not what it points to.
struct Existing
{
    bool exists = false;
    bool directory = false;
    int permissions = -1; // of a plain file, or of the file a link names
};

Existing lookAt(const QString &path);

// A relative path as the file system tells files apart.
QString fileKey(const QString &relative);

// Where one installation's files and folders may go: every folder a file
// needs is made once, never where a file of the same package goes, and no
// file replaces a folder.
class Destinations
{
public:
    explicit Destinations(Transaction *committer);

    // The folder and those above it, through the transaction; FolderFailed when a file is in the way.
    UpdateError makeFolder(const QString &path);
    // Ready to stage a file at path below installFolder: its folders made (FolderFailed), no
    // folder in its place (a folder in the way). replacedPermissions: the file's it replaces.
    UpdateError prepareFile(const QString &path, const QString &installFolder, int *replacedPermissions,
                            bool *folderFailed);

private:
    Transaction *committer;
    QSet<QString> knownFolders;
    QSet<QString> newFolders; // made by this run, parents too, by fileKey(): nothing installed is in them
    QSet<QString> files; // destinations of the files staged or being staged
};

#endif // DESTINATION_H
