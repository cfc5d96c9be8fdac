#ifndef RUNLOCK_H
#define RUNLOCK_H

#include "updateerror.h"

#include <QString>

// The lock file that lets one updater run at a time for a user, in a folder only
// that user can write: the user's runtime folder, or without a usable one the
// download folder, never a shared or unwritable place. Two installations of one
// user share the download folder, and so this lock.
QString runLockPath();
QString runLockPath(const QString &runtimeFolder, const QString &downloadFolder);

// The lock of an installation: one updater at a time over it, whatever the
// user, session or runtime folder. Empty: the working directory. On Windows the
// file .twk-lock in its top folder; elsewhere the folder itself.
QString installationLockPath(const QString &installFolder);

// A lock that the system holds for the process and lets go when the process
// ends, however it ends: flock() on Linux, a handle that shares nothing (and
// removes the file as it closes) on Windows. A lock file left by a killed run is
// only a file, taken by the next run, and a process id it names (the system may
// give it to the next updater) decides nothing. The file holds the holder's id
// for whoever looks, in QLockFile's form, so that an older updater sees it as
// held too. On Linux a folder is locked as itself.
class RunLock
{
public:
    RunLock() = default;
    RunLock(const RunLock &) = delete;
    RunLock &operator=(const RunLock &) = delete;
    ~RunLock();

    // AlreadyRunning when another holds it, LockFailed (the system's code and
    // words) when it cannot be made; path: the lock file either way.
    UpdateError take(const QString &path);
    bool isHeld() const;
    // The file goes while it is still held, so that no one takes a name about to vanish.
    void release();

private:
#ifndef Q_OS_WIN
    UpdateError takeFile(const QString &path);
#endif

    QString lockPath; // the file to remove as it is let go; empty: none
#ifdef Q_OS_WIN
    void *handle = nullptr;
#else
    int fd = -1;
#endif
};

#endif // RUNLOCK_H
