// Unpacks a package the way the updater does, without a window, so that tests
// can trace its system calls or end it at a chosen step:
//   tarnwick-unpack [--stop-at N] [--no-links] [--report-first] PACKAGE FOLDER
// With --stop-at the process ends (exit code 77, nothing flushed or closed, as
// a kill would leave it) when the file system is called for the N-th time.
// With --no-links the file system has no hard links, as FAT has none.
// With --report-first the old copies go after the new version is in, as the
// window's run removes them after "Update Finished.": "reported" on stdout between.
// Exit code 0: the update is in; 1: it stopped.
#include "fakefilesystem.h"
#include "packageextractor.h"
#include "transaction.h"

#include <QCoreApplication>
#include <QStringList>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList arguments = app.arguments().mid(1);
    int stopAt = -1;
    bool noLinks = false;
    bool reportFirst = false;
    while (arguments.size() > 2) {
        if (arguments.first() == QLatin1String("--stop-at")) {
            stopAt = arguments.at(1).toInt();
            arguments = arguments.mid(2);
        } else if (arguments.first() == QLatin1String("--no-links")) {
            noLinks = true;
            arguments = arguments.mid(1);
        } else if (arguments.first() == QLatin1String("--report-first")) {
            reportFirst = true;
            arguments = arguments.mid(1);
        } else {
            break;
        }
    }
    if (arguments.size() != 2) {
        std::fputs("usage: tarnwick-unpack [--stop-at N] [--no-links] [--report-first] PACKAGE FOLDER\n", stderr);
        return 2;
    }
    FakeFileSystem fileSystem;
    if (noLinks)
        fileSystem.fail({FakeFileSystem::Link, FakeFileSystem::any(), EPERM});
    std::atomic<int> steps{0}; // the staging threads count too
    fileSystem.beforeCall = [stopAt, &steps](FakeFileSystem::Operation operation, const QString &, int) {
        if (operation != FakeFileSystem::FindInUse && operation != FakeFileSystem::SetReadOnly && ++steps == stopAt)
            std::_Exit(77);
    };
    std::unique_ptr<TidyUp> tidyUp;
    if (reportFirst)
        tidyUp = std::make_unique<TidyUp>();
    PackageExtractor extractor(arguments.at(0), arguments.at(1));
    extractor.setFileSystem(&fileSystem);
    if (extractor.run() == PackageExtractor::Completed) {
        if (tidyUp) {
            std::puts("reported");
            std::fflush(stdout);
            tidyUp->finish();
        }
        return 0;
    }
    std::fprintf(stderr, "%s\n", qPrintable(extractor.error().describe()));
    return 1;
}
