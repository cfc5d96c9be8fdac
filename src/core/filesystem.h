#ifndef FILESYSTEM_H
#define FILESYSTEM_H

#include "updateerror.h"

#include <QtGlobal>

class QFile;
class QString;
class QStringList;

// Every call by which unpacking changes the disk. Each reports the system's
// error as it was; tests put a subclass in its place to make one step fail
// ("in use", a full disk, a read-only volume, no permission) without root.
// Files are created, written, flushed and removed from several threads at
// once, each file by one thread: a subclass must bear that.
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
    // Everything written to the file systems that hold these folders on the disk,
    // each file system once (Linux: syncfs); the error names the first folder of
    // the one that failed. Windows flushes file by file instead: nothing to do.
    virtual UpdateError flushFileSystems(const QStringList &folders);
    // Windows: sets or clears the file's read-only attribute. Elsewhere the
    // permission bits say it, and this does nothing.
    virtual UpdateError setReadOnly(const QString &path, bool readOnly);
    // Moves from over to, replacing a file (or a link itself) that is there.
    virtual UpdateError replace(const QString &from, const QString &to);
    // Makes a folder and its missing parents.
    virtual UpdateError makeFolder(const QString &path);
    virtual UpdateError remove(const QString &path);
    // A second name for an existing file; fails where the file system has no hard links.
    virtual UpdateError link(const QString &existing, const QString &name);
    // Removes an empty folder.
    virtual UpdateError removeFolder(const QString &path);
    // The folder's entries on the disk, so that renames in it survive a power cut.
    virtual UpdateError flushFolder(const QString &path);
    // The bytes a new file in the folder may take; -1 when the system cannot tell.
    virtual qint64 freeBytes(const QString &folder);
    // Whether a running program holds the installation: on Linux a process that
    // runs or maps a file in folder, on Windows one of files that cannot be opened
    // without sharing. InUse with the file as path and the holder in text.
    virtual UpdateError findInUse(const QString &folder, const QStringList &files);

    // The real one, shared and stateless.
    static FileSystem *native();
};

#endif // FILESYSTEM_H
