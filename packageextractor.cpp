#include "packageextractor.h"

#include "entryname.h"
#include "writefully.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <quazip.h>
#include <quazipfile.h>
#include <quazipfileinfo.h>

namespace {
// Large enough that a big entry costs few system calls, small enough to stay out of the way.
constexpr qint64 chunkSize = 1 << 20;
} // namespace

PackageExtractor::PackageExtractor(const QString &packagePath, const QString &targetFolder)
    : packagePath(packagePath)
    , targetFolder(targetFolder)
{
}

void PackageExtractor::setEntryHandler(std::function<void(const QString &)> handler)
{
    entryHandler = std::move(handler);
}

PackageExtractor::Failure PackageExtractor::failure() const
{
    return lastFailure;
}

QString PackageExtractor::entryName() const
{
    return currentEntry;
}

QString PackageExtractor::errorString() const
{
    return reason;
}

PackageExtractor::Outcome PackageExtractor::fail(Failure failure, const QString &why)
{
    lastFailure = failure;
    reason = why;
    return Failed;
}

PackageExtractor::Outcome PackageExtractor::run()
{
    lastFailure = NoFailure;
    currentEntry.clear();
    reason.clear();

    QFile file(packagePath);
    QuaZip zip(&file);
    // minizip refuses an archive without entries too: it is no update either.
    if (!zip.open(QuaZip::mdUnzip) || zip.getEntriesCount() == 0)
        return fail(PackageUnreadable);

    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        QuaZipFileInfo64 info;
        if (!zip.getCurrentFileInfo(&info))
            return fail(PackageUnreadable);
        currentEntry = info.name;
        if (entryHandler)
            entryHandler(currentEntry);
        switch (extractEntry(zip, info)) {
        case Step::Done:
        case Step::Skipped:
            break;
        case Step::Blocked:
            return Blocked;
        case Step::Failed:
            return Failed;
        }
    }
    // The walk also stops when the central directory is damaged part way.
    if (zip.getZipError() != UNZ_OK)
        return fail(PackageUnreadable);
    currentEntry.clear();
    zip.close();
    return Completed;
}

PackageExtractor::Step PackageExtractor::extractEntry(QuaZip &zip, const QuaZipFileInfo64 &info)
{
    if (!isSafeEntryName(info.name))
        return Step::Skipped;
    const QString relative = entryPath(info.name);
    const QString path = targetFolder.isEmpty() ? relative : targetFolder + QLatin1Char('/') + relative;

    if (isDirectoryEntry(info.name)) {
        if (QDir().mkpath(path))
            return Step::Done;
        fail(WriteFailed, QStringLiteral("%1: cannot create the folder").arg(path));
        return Step::Failed;
    }
    // Bit 0 of the general purpose flags: an encrypted entry, which the package never needs.
    if (info.flags & 1) {
        fail(EntryUnreadable);
        return Step::Failed;
    }
    return extractFile(zip, path, info.uncompressedSize);
}

PackageExtractor::Step PackageExtractor::extractFile(QuaZip &zip, const QString &path, quint64 size)
{
    const QFileInfo destination(path);
    // Files are only written into folders the installation already has.
    if (!destination.absoluteDir().exists())
        return Step::Skipped;
    if (destination.isDir())
        return Step::Blocked;

    QuaZipFile entry(&zip);
    if (!entry.open(QIODevice::ReadOnly)) {
        fail(EntryUnreadable);
        return Step::Failed;
    }

    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly)) {
        if (destination.exists())
            return Step::Blocked;
        fail(WriteFailed, QStringLiteral("%1: %2").arg(path, out.errorString()));
        return Step::Failed;
    }

    if (buffer.isEmpty())
        buffer.resize(int(chunkSize));
    quint64 total = 0;
    for (;;) {
        const qint64 got = entry.read(buffer.data(), chunkSize);
        if (got < 0) {
            fail(EntryUnreadable);
            return Step::Failed;
        }
        if (got == 0)
            break;
        if (!writeFully(&out, buffer.constData(), got)) {
            fail(WriteFailed, QStringLiteral("%1: %2").arg(path, out.errorString()));
            return Step::Failed;
        }
        total += quint64(got);
    }
    // Closing checks the CRC; a damaged or short entry must not replace anything.
    entry.close();
    if (entry.getZipError() != UNZ_OK || total != size) {
        fail(EntryUnreadable);
        return Step::Failed;
    }
    // Flushing first keeps the reason of a full disk, which commit() reports only vaguely.
    if (!out.flush()) {
        fail(WriteFailed, QStringLiteral("%1: %2").arg(path, out.errorString()));
        return Step::Failed;
    }
    if (!out.commit()) {
        if (out.error() == QFileDevice::RenameError && destination.exists())
            return Step::Blocked;
        fail(WriteFailed, QStringLiteral("%1: %2").arg(path, out.errorString()));
        return Step::Failed;
    }
    return Step::Done;
}
