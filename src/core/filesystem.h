#ifndef FILESYSTEM_H
#define FILESYSTEM_H

#include "updateerror.h"

#include <QtGlobal>

class QFile;
class QString;

// Every call by which unpacking changes the disk. Each reports the system's
// error as it was; tests put a subclass in its place to make one step fail
// ("in use", a full disk, a read-only volume, no permission) without root.
class FileSystem
{
public:
    virtual ~FileSystem();

    // Creates file's name, which must not exist yet, and opens it for unbuffered writing.
    virtual UpdateError createNew(QFile *file);
    // All of data, or the error that stopped it.
    virtual UpdateError write(QFile *file, const char *data, qint64 size);
    // The file's data and size on the disk.
    virtual UpdateError flush(QFile *file);
    // Moves from over to, replacing a file (or a link itself) that is there.
    virtual UpdateError replace(const QString &from, const QString &to);
    // Makes a folder and its missing parents.
    virtual UpdateError makeFolder(const QString &path);
    virtual UpdateError remove(const QString &path);

    // The real one, shared and stateless.
    static FileSystem *native();
};

#endif // FILESYSTEM_H
