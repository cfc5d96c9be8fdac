#ifndef FAKEFILESYSTEM_H
#define FAKEFILESYSTEM_H

#include "filesystem.h"

#include <QHash>
#include <QMutex>
#include <QString>

#include <atomic>
#include <functional>
#include <vector>

// The real file system, with faults on demand: an operation fails at its k-th
// call on matching paths with the system's code, as a busy, full, read-only or
// forbidden disk would, without root. It counts every call, and can run a
// hook before each (to hold a thread, or end the process at a step). Called
// from the staging threads at once, as the real one is.
class FakeFileSystem : public FileSystem
{
public:
    enum Operation {
        CreateNew,
        Write,
        Flush,
        FlushFileSystems, // each folder given, cleaned; the error names the first
        SetReadOnly,
        Replace,          // the path is the one replaced (to)
        MakeFolder,
        Remove,
        Link,             // the path is the existing file
        RemoveFolder,
        FlushFolder,
        FindInUse,        // each file given; the error names it
        OperationCount
    };
    // Which paths a fault hits. A temporary file is hit by its folder: its own name is random.
    using PathMatch = std::function<bool(const QString &path)>;
    static PathMatch any();
    static PathMatch is(const QString &path);
    static PathMatch endsWith(const QString &suffix);
    static PathMatch inFolder(const QString &folder); // files directly in it

    struct Fault
    {
        Operation operation;
        PathMatch path;
        int code;                                      // errno or GetLastError(): the kind and words the system gives
        UpdateError::Kind kind = UpdateError::NoError; // in place of the code's kind
        QString text = QString();                      // in place of the system's words
        int from = 1;   // the first matching call that fails
        int times = -1; // how many fail from there on; -1: every one
    };

    ~FakeFileSystem() override;
    void fail(const Fault &fault);
    void clear(); // no more faults
    int calls(Operation operation) const;
    // Before each call: the operation, its path and its number among that operation's calls.
    std::function<void(Operation operation, const QString &path, int call)> beforeCall;
    bool discardWrites = false; // written as fast as it comes, with no disk in the way
    qint64 freeSpace = -2;      // what freeBytes() says; -2: what the disk says

    UpdateError createNew(QFile *file) override;
    UpdateError write(QFile *file, const char *data, qint64 size) override;
    UpdateError flush(QFile *file) override;
    UpdateError flushFileSystems(const QStringList &folders) override;
    UpdateError setReadOnly(const QString &path, bool readOnly) override;
    UpdateError replace(const QString &from, const QString &to) override;
    UpdateError makeFolder(const QString &path) override;
    UpdateError remove(const QString &path) override;
    UpdateError link(const QString &existing, const QString &name) override;
    UpdateError removeFolder(const QString &path) override;
    UpdateError flushFolder(const QString &path) override;
    UpdateError findInUse(const QString &folder, const QStringList &files) override;
    qint64 freeBytes(const QString &folder) override;

private:
    struct Armed
    {
        Fault fault;
        int matched = 0;
    };
    // Counts the call and runs the hook; the fault for path, if one hits it.
    UpdateError call(Operation operation, const QString &path);
    UpdateError hit(Operation operation, const QString &path);
    QString nameOf(const QFile *file) const;

    std::atomic<int> counts[OperationCount] = {};
    mutable QMutex mutex; // guards what follows
    std::vector<Armed> faults;
    QHash<const QFile *, QString> names; // a file opened by its descriptor forgets its name
};

#endif // FAKEFILESYSTEM_H
