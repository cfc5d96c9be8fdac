#ifndef RUNLOCK_H
#define RUNLOCK_H

#include <QString>

// The lock file that lets one updater run at a time for a user, in a folder only
// that user can write: the user's runtime folder, or without a usable one the
// download folder, never a shared or unwritable place.
QString runLockPath();
QString runLockPath(const QString &runtimeFolder, const QString &downloadFolder);

#endif // RUNLOCK_H
