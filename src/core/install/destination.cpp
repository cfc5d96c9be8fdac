/*
 * Checks where one installation's files and folders may go and what is already there. prepareFile
 * has makeFolder create the parent folder through the transaction, inspects the destination with
 * lookAt and then records the path as taken. makeFolder consults those records, so a folder is
 * refused where a file was prepared earlier. Folders the transaction reports as newly made spare
 * prepareFile the look at the disk for most files inside them.
 */
#include "destination.h"

#include "transaction.h"
#include "windowsnames.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <sys/stat.h>
#endif

Existing lookAt(const QString &path)
{
    Existing existing;
#ifdef Q_OS_WIN
    const QFileInfo info(path);
    // exists() follows a link, so a link whose target is gone is found only by isSymLink().
    existing.exists = info.exists() || info.isSymLink();
    existing.directory = info.isDir() && !info.isSymLink();
#else
    const QByteArray name = QFile::encodeName(path);
    struct stat st;
    if (::lstat(name.constData(), &st) != 0)
        return existing;
    existing.exists = true;
    existing.directory = S_ISDIR(st.st_mode);
    // The second call overwrites st with the link's target, after directory was taken from the
    // link itself. A dangling link therefore exists, is no directory and keeps permissions at -1.
    if (S_ISLNK(st.st_mode) && ::stat(name.constData(), &st) != 0)
        return existing;
    if (S_ISREG(st.st_mode))
        existing.permissions = int(st.st_mode & 0777);
#endif
    return existing;
}

QString fileKey(const QString &relative)
{
#ifdef Q_OS_WIN
    return windowsKey(relative);
#else
    return relative;
#endif
}

Destinations::Destinations(Transaction *transaction)
    : committer(transaction)
{
}

UpdateError Destinations::makeFolder(const QString &path)
{
    if (knownFolders.contains(path))
        return UpdateError();
    // A file of the package where a folder goes: the two cannot both be.
    bool waiting = files.contains(path);
    int slash = path.indexOf(QLatin1Char('/'));
    for (; !waiting && slash >= 0; slash = path.indexOf(QLatin1Char('/'), slash + 1))
        waiting = files.contains(path.left(slash));
    if (waiting) {
        const QString file = slash < 0 ? path : path.left(slash);
#ifdef Q_OS_WIN
        UpdateError inTheWay = UpdateError::fromSystem(ERROR_DIRECTORY, file);
#else
        UpdateError inTheWay = UpdateError::fromSystem(ENOTDIR, file);
#endif
        inTheWay.kind = UpdateError::FolderFailed;
        return inTheWay;
    }
    QStringList madeNow;
    const UpdateError made = committer->makeFolder(path, &madeNow);
    if (!made.isError())
        knownFolders.insert(path);
    // Done after a failure too: parents may have been made before the folder that failed.
    for (const QString &folder : qAsConst(madeNow))
        newFolders.insert(fileKey(folder));
    return made;
}

UpdateError Destinations::prepareFile(const QString &path, const QString &installFolder, int *replacedPermissions,
                                      bool *folderFailed)
{
    *folderFailed = false;
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    bool inNewFolder = false;
    // With installFolder "app" (size 3), "app/x.dll" has its last slash at 3 and needs no folder;
    // "app/lib/x.dll" has it at 7, so "app/lib" is made.
    if (slash > installFolder.size()) {
        const QString folder = path.left(slash);
        const UpdateError made = makeFolder(folder);
        if (made.isError()) {
            *folderFailed = true;
            return made;
        }
        inNewFolder = newFolders.contains(fileKey(folder));
    }
    // In a folder this run made, only a folder of its own can be in the way; the commit looks again.
    const Existing existing = inNewFolder && !newFolders.contains(fileKey(path)) ? Existing() : lookAt(path);
    if (existing.directory)
        return UpdateError::folderInTheWay(path);
    *replacedPermissions = existing.permissions;
    files.insert(path);
    return UpdateError();
}
