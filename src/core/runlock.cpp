#include "runlock.h"

#include <QDir>
#include <QStandardPaths>

QString runLockPath()
{
#ifdef Q_OS_WIN
    // The user's own temporary folder; Windows gives every user one.
    const QString folder = QDir::tempPath();
#else
    // XDG_RUNTIME_DIR, or a private folder that Qt makes for the user: never the
    // shared /tmp, where another user could take the name first.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
#endif
    return folder + QStringLiteral("/tarnwick-updater.lock");
}
