#ifndef TMPFSMOUNT_H
#define TMPFSMOUNT_H

#include <QByteArray>
#include <QString>

// A small tmpfs mounted over a folder for one test, unmounted when it goes: a
// full disk, or once read-only, a folder that not even root can write to.
// Mounting takes root; where it cannot be done the test skips:
//     TmpfsMount disk;
//     if (!disk.mount(folder, 2))
//         QSKIP(disk.skipReason());
class TmpfsMount
{
public:
    TmpfsMount() = default;
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount &) = delete;
    TmpfsMount &operator=(const TmpfsMount &) = delete;

    bool mount(const QString &folder, int sizeMib);
    // What is planted on it stays; nothing more can be written.
    bool remountReadOnly();
    const char *skipReason() const { return reason.constData(); }

private:
    QString mountedOn;
    QByteArray reason;
};

#endif // TMPFSMOUNT_H
