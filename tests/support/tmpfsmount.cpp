/*
 * Runs the system's mount and umount commands to put a size-limited tmpfs over a folder. mountedOn
 * is set only after a successful mount, and both the remount and the destructor do nothing while
 * it is empty.
 */
#include "tmpfsmount.h"

#include "testhelpers.h"

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

using TestHelpers::run;

TmpfsMount::~TmpfsMount()
{
    // Lazily: a process that still has a file open there does not keep it mounted.
    if (!mountedOn.isEmpty())
        run(QStringLiteral("umount"), {QStringLiteral("-l"), mountedOn});
}

bool TmpfsMount::mount(const QString &folder, int sizeMib)
{
#ifdef Q_OS_UNIX
    if (geteuid() != 0) {
        reason = "needs root to mount a tmpfs";
        return false;
    }
    QByteArray errors;
    // On failure the command's own error text goes into the skip reason, and mountedOn stays as it
    // was.
    if (!run(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                       QStringLiteral("size=%1m").arg(sizeMib), QStringLiteral("tmpfs"), folder},
             &errors)) {
        reason = "cannot mount a tmpfs: " + errors.trimmed();
        return false;
    }
    // From here on the destructor has something to unmount.
    mountedOn = folder;
    return true;
#else
    Q_UNUSED(folder)
    Q_UNUSED(sizeMib)
    reason = "no tmpfs to mount on this system";
    return false;
#endif
}

bool TmpfsMount::remountReadOnly()
{
    return !mountedOn.isEmpty()
           && run(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("remount,ro"), mountedOn});
}
