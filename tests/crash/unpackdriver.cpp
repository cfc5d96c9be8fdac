// Unpacks a package the way the updater does, without a window, so that tests
// can trace its system calls or end it at a chosen step:
//   tarnwick-unpack [--stop-at N] PACKAGE FOLDER
// With --stop-at the process ends (exit code 77, nothing flushed or closed, as
// a kill would leave it) when the file system is called for the N-th time.
// Exit code 0: the update is in; 1: it stopped.
#include "filesystem.h"
#include "packageextractor.h"

#include <QCoreApplication>
#include <QStringList>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {
class StoppingFileSystem : public FileSystem
{
public:
    explicit StoppingFileSystem(int at)
        : stopAt(at)
    {
    }

    UpdateError createNew(QFile *file) override
    {
        step();
        return FileSystem::createNew(file);
    }
    UpdateError write(QFile *file, const char *data, qint64 size) override
    {
        step();
        return FileSystem::write(file, data, size);
    }
    UpdateError flush(QFile *file) override
    {
        step();
        return FileSystem::flush(file);
    }
    UpdateError flushFileSystems(const QStringList &folders) override
    {
        step();
        return FileSystem::flushFileSystems(folders);
    }
    UpdateError replace(const QString &from, const QString &to) override
    {
        step();
        return FileSystem::replace(from, to);
    }
    UpdateError makeFolder(const QString &path) override
    {
        step();
        return FileSystem::makeFolder(path);
    }
    UpdateError remove(const QString &path) override
    {
        step();
        return FileSystem::remove(path);
    }
    UpdateError link(const QString &existing, const QString &name) override
    {
        step();
        return FileSystem::link(existing, name);
    }
    UpdateError removeFolder(const QString &path) override
    {
        step();
        return FileSystem::removeFolder(path);
    }
    UpdateError flushFolder(const QString &path) override
    {
        step();
        return FileSystem::flushFolder(path);
    }

private:
    bool step()
    {
        if (++steps == stopAt)
            std::_Exit(77);
        return true;
    }

    int stopAt;
    std::atomic<int> steps{0}; // the staging threads count too
};
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList arguments = app.arguments().mid(1);
    int stopAt = -1;
    if (arguments.size() == 4 && arguments.first() == QLatin1String("--stop-at")) {
        stopAt = arguments.at(1).toInt();
        arguments = arguments.mid(2);
    }
    if (arguments.size() != 2) {
        std::fputs("usage: tarnwick-unpack [--stop-at N] PACKAGE FOLDER\n", stderr);
        return 2;
    }
    StoppingFileSystem fileSystem(stopAt);
    PackageExtractor extractor(arguments.at(0), arguments.at(1));
    extractor.setFileSystem(&fileSystem);
    if (extractor.run() == PackageExtractor::Completed)
        return 0;
    std::fprintf(stderr, "%s\n", qPrintable(extractor.error().describe()));
    return 1;
}
