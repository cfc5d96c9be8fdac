/*
 * Puts a layer of armed faults in front of the real file system: an override that finds a fault
 * for its path returns it and leaves the disk alone, otherwise it hands over to FileSystem. Most
 * overrides go through call(), which counts, runs the hook and then asks hit(). The two that take
 * a list count once and ask hit() for each path. createNew() records the file's name, which
 * write() and flush() need later to match their faults.
 */
#include "fakefilesystem.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

FakeFileSystem::PathMatch FakeFileSystem::any()
{
    return [](const QString &) { return true; };
}

FakeFileSystem::PathMatch FakeFileSystem::is(const QString &path)
{
    return [path](const QString &candidate) { return candidate == path; };
}

FakeFileSystem::PathMatch FakeFileSystem::endsWith(const QString &suffix)
{
    return [suffix](const QString &candidate) { return candidate.endsWith(suffix); };
}

FakeFileSystem::PathMatch FakeFileSystem::inFolder(const QString &folder)
{
    // Cleaned because QFileInfo::path() has no trailing slash: "/a/b/" then matches "/a/b/x", but
    // not "/a/b/c/x".
    const QString clean = QDir::cleanPath(folder);
    return [clean](const QString &candidate) { return QFileInfo(candidate).path() == clean; };
}

FakeFileSystem::~FakeFileSystem() = default;

void FakeFileSystem::fail(const Fault &fault)
{
    const QMutexLocker locker(&mutex);
    // Matches are counted from the moment of arming, so earlier calls don't use up the fault's
    // from.
    faults.push_back({fault, 0});
}

void FakeFileSystem::clear()
{
    const QMutexLocker locker(&mutex);
    faults.clear();
}

int FakeFileSystem::calls(Operation operation) const
{
    return counts[operation].load();
}

UpdateError FakeFileSystem::call(Operation operation, const QString &path)
{
    // The atomic increment gives each thread its own number, without the mutex.
    const int number = ++counts[operation];
    // The hook runs with the mutex free: it may block its thread without stopping the others, or
    // call fail() and clear() itself.
    if (beforeCall)
        beforeCall(operation, path, number);
    return hit(operation, path);
}

UpdateError FakeFileSystem::hit(Operation operation, const QString &path)
{
    const QMutexLocker locker(&mutex);
    for (Armed &armed : faults) {
        const Fault &fault = armed.fault;
        if (fault.operation != operation || (fault.path && !fault.path(path)))
            continue;
        // Calls outside the window count too: with from 2 and times 2, matching calls 2 and 3
        // fail, 1 and 4 pass. A call failed by an earlier fault isn't counted by those armed after
        // it.
        const int number = ++armed.matched;
        if (number < fault.from || (fault.times >= 0 && number >= fault.from + fault.times))
            continue;
        UpdateError error = UpdateError::fromSystem(fault.code, path);
        if (fault.kind != UpdateError::NoError)
            error.kind = fault.kind;
        if (!fault.text.isEmpty())
            error.text = fault.text;
        return error;
    }
    return UpdateError();
}

QString FakeFileSystem::nameOf(const QFile *file) const
{
    const QMutexLocker locker(&mutex);
    return names.value(file);
}

UpdateError FakeFileSystem::createNew(QFile *file)
{
    // Read before the file is opened, while it still has its name.
    const QString name = file->fileName();
    const UpdateError fault = call(CreateNew, name);
    if (fault.isError())
        return fault;
    const UpdateError error = FileSystem::createNew(file);
    if (!error.isError()) {
        const QMutexLocker locker(&mutex);
        // The key is the object's address, so a later file at the same address replaces the entry.
        names.insert(file, name);
    }
    return error;
}

UpdateError FakeFileSystem::write(QFile *file, const char *data, qint64 size)
{
    const UpdateError fault = call(Write, nameOf(file));
    // Faults still hit when writes are discarded; without one, this returns success with nothing
    // written.
    if (fault.isError() || discardWrites)
        return fault;
    return FileSystem::write(file, data, size);
}

UpdateError FakeFileSystem::flush(QFile *file)
{
    const UpdateError fault = call(Flush, nameOf(file));
    return fault.isError() ? fault : FileSystem::flush(file);
}

UpdateError FakeFileSystem::flushFileSystems(const QStringList &folders)
{
    const int number = ++counts[FlushFileSystems];
    if (beforeCall)
        beforeCall(FlushFileSystems, folders.value(0), number);
    for (const QString &folder : folders) {
        // Each folder advances a fault's count, so from 2 can hit the second folder of the first
        // call.
        UpdateError fault = hit(FlushFileSystems, QDir::cleanPath(folder));
        if (fault.isError()) {
            fault.path = folders.first();
            return fault;
        }
    }
    return FileSystem::flushFileSystems(folders);
}

UpdateError FakeFileSystem::setReadOnly(const QString &path, bool readOnly)
{
    const UpdateError fault = call(SetReadOnly, path);
    return fault.isError() ? fault : FileSystem::setReadOnly(path, readOnly);
}

UpdateError FakeFileSystem::replace(const QString &from, const QString &to)
{
    const UpdateError fault = call(Replace, to);
    return fault.isError() ? fault : FileSystem::replace(from, to);
}

UpdateError FakeFileSystem::makeFolder(const QString &path)
{
    const UpdateError fault = call(MakeFolder, path);
    return fault.isError() ? fault : FileSystem::makeFolder(path);
}

UpdateError FakeFileSystem::remove(const QString &path)
{
    const UpdateError fault = call(Remove, path);
    return fault.isError() ? fault : FileSystem::remove(path);
}

UpdateError FakeFileSystem::link(const QString &existing, const QString &name)
{
    const UpdateError fault = call(Link, existing);
    return fault.isError() ? fault : FileSystem::link(existing, name);
}

UpdateError FakeFileSystem::removeFolder(const QString &path)
{
    const UpdateError fault = call(RemoveFolder, path);
    return fault.isError() ? fault : FileSystem::removeFolder(path);
}

UpdateError FakeFileSystem::flushFolder(const QString &path)
{
    const UpdateError fault = call(FlushFolder, path);
    return fault.isError() ? fault : FileSystem::flushFolder(path);
}

UpdateError FakeFileSystem::findInUse(const QString &folder, const QStringList &files)
{
    // One call for the whole list, but faults count file by file, and the first hit ends the
    // search.
    const int number = ++counts[FindInUse];
    if (beforeCall)
        beforeCall(FindInUse, folder, number);
    for (const QString &path : files) {
        const UpdateError fault = hit(FindInUse, path);
        if (fault.isError())
            return fault;
    }
    return FileSystem::findInUse(folder, files);
}

qint64 FakeFileSystem::freeBytes(const QString &folder)
{
    // Neither counted nor open to faults and the hook; only freeSpace changes the answer.
    return freeSpace == -2 ? FileSystem::freeBytes(folder) : freeSpace;
}
