#include "runlock.h"

#include "downloadfolder.h"

#include <QDir>
#include <QStandardPaths>

QString runLockPath()
{
#ifdef Q_OS_WIN
    // The user's own temporary folder; Windows gives every user one.
    const QString runtime = QDir::tempPath();
#else
    // XDG_RUNTIME_DIR, or a private folder that Qt makes for the user: never the
    // shared /tmp, where another user could take the name first. Qt gives none
    // when its fallback folder belongs to someone else.
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
#endif
    return runLockPath(runtime, downloadFolder());
}

QString runLockPath(const QString &runtimeFolder, const QString &downloadFolder)
{
    const QLatin1String name("tarnwick-updater.lock");
    if (runtimeFolder.isEmpty())
        return downloadFolder + name;
    return runtimeFolder + QLatin1Char('/') + name;
}
