/*
 * Writes a folder tree from a map of relative paths to contents, and reads one back into the same
 * form, so that two states compare with ==. A key ending in a slash is a folder. WorkFolder keeps
 * the snapshot taken after planting, and unchanged() holds the present tree against it, so
 * plantInstall() comes first.
 */
#include "installationfixture.h"

#include "testhelpers.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>

namespace InstallationFixture {

bool plant(const QString &root, const Files &files)
{
    if (!QDir().mkpath(root))
        return false;
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        const QString path = root + QLatin1Char('/') + it.key();
        // "bin/" makes a folder, "bin/app" a file with the value as its contents. A failure leaves
        // what was planted before it.
        if (it.key().endsWith(QLatin1Char('/')) ? !QDir().mkpath(path) : !TestHelpers::writeFile(path, it.value()))
            return false;
    }
    return true;
}

Files snapshot(const QString &root)
{
    Files files;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString relative = QDir(root).relativeFilePath(it.next());
        const QFileInfo info = it.fileInfo();
        // Links come first, since isDir() and isFile() follow them and would record the target
        // instead.
        if (info.isSymLink())
            files.insert(relative, "-> " + QFile::encodeName(info.symLinkTarget()));
        else if (info.isDir())
            files.insert(relative + QLatin1Char('/'), QByteArray());
        else if (!info.isFile()) // a pipe would hang a read
            files.insert(relative, "<not a file>");
        else
            files.insert(relative, TestHelpers::readFile(it.filePath()));
    }
    return files;
}

WorkFolder::WorkFolder(const QString &package) : packageName(package)
{
}

bool WorkFolder::plantInstall(const Files &files)
{
    if (!plant(install(), files))
        return false;
    // Taken from the disk, not from files, so folders that are only implied by a file's path are
    // included.
    planted = snapshot(install());
    return true;
}

bool WorkFolder::unchanged(QString *difference) const
{
    const Files now = snapshot(install());
    if (now == planted)
        return true;
    if (difference) {
        // A path in both maps appears twice, which does no harm: equal ones are skipped and the
        // first difference ends the loop. A file "a" turned into a folder gives "a: gone", as "a"
        // sorts before "a/".
        QStringList paths = planted.keys() + now.keys();
        std::sort(paths.begin(), paths.end());
        for (const QString &path : paths) {
            if (!now.contains(path))
                *difference = path + QStringLiteral(": gone");
            else if (!planted.contains(path))
                *difference = path + QStringLiteral(": added");
            else if (now.value(path) != planted.value(path))
                *difference = path + QStringLiteral(": changed");
            else
                continue;
            break;
        }
    }
    return false;
}

} // namespace InstallationFixture
