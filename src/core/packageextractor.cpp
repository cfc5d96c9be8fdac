#include "packageextractor.h"

#include "batchcommitter.h"
#include "deltapatch.h"
#include "streaminflater.h"
#include "entryattributes.h"
#include "entryname.h"
#include "entrynamedecoding.h"
#include "filesystem.h"
#include "wholeinflater.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <quazip.h>
#include <quazipfile.h>
#include <unzip.h>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <sys/stat.h>
#endif

namespace {
// Entries up to this size are inflated in one call; larger ones stream
// through zlib so that memory stays bounded whatever an entry holds.
constexpr quint64 wholeEntryLimit = 16 << 20;
// Large enough that a big entry costs few system calls, small enough to stay out of the way.
constexpr qint64 chunkSize = 1 << 20;
// A streamed entry starts its writeback this often, so that the flush at the commit finds little.
constexpr qint64 writebackInterval = 8 << 20;
constexpr uLong encryptedFlag = 1;
constexpr uLong utf8Flag = 1 << 11;
constexpr int maxNameSize = 0xffff;
const QLatin1String fileList(".tarnwick/files");

// What is at a destination, the link itself and not what it points to.
struct Existing
{
    bool exists = false;
    bool directory = false;
    int permissions = -1; // of a plain file, or of the file a link names
};

Existing lookAt(const QString &path)
{
    Existing existing;
#ifdef Q_OS_WIN
    const QFileInfo info(path);
    existing.exists = info.exists() || info.isSymLink();
    existing.directory = info.isDir() && !info.isSymLink();
#else
    const QByteArray name = QFile::encodeName(path);
    struct stat st;
    if (::lstat(name.constData(), &st) != 0)
        return existing;
    existing.exists = true;
    existing.directory = S_ISDIR(st.st_mode);
    if (S_ISLNK(st.st_mode) && ::stat(name.constData(), &st) != 0)
        return existing;
    if (S_ISREG(st.st_mode))
        existing.permissions = int(st.st_mode & 0777);
#endif
    return existing;
}

UpdateError setPermissions(QFile *file, int permissions, const QString &path)
{
#ifdef Q_OS_WIN
    Q_UNUSED(file)
    Q_UNUSED(permissions)
    Q_UNUSED(path)
    return UpdateError();
#else
    if (::fchmod(file->handle(), mode_t(permissions)) == 0)
        return UpdateError();
    return UpdateError::fromSystem(errno, path);
#endif
}


// A relative path as the file system tells files apart.
QString fileKey(const QString &relative)
{
#ifdef Q_OS_WIN
    return relative.toCaseFolded();
#else
    return relative;
#endif
}

// The relative paths a file list names; a line that could lead outside the
// installation, or names a folder, names nothing.
QStringList listedPaths(const QByteArray &list)
{
    QStringList paths;
    for (QByteArray line : list.split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        const QString name = QString::fromUtf8(line);
        if (name.isEmpty() || !isSafeEntryName(name) || isDirectoryEntry(name))
            continue;
        const QString relative = QDir::cleanPath(entryPath(name));
        if (relative != QLatin1String(".") && relative != fileList)
            paths << relative;
    }
    return paths;
}
} // namespace

PackageExtractor::PackageExtractor(const QString &archive, const QString &target)
    : packagePath(archive)
    , targetFolder(target)
{
}

PackageExtractor::PackageExtractor(QIODevice *archive, const QString &target)
    : targetFolder(target)
    , sharedPackage(archive)
{
    // Errors name the package by its file, where it has one.
    if (auto *file = qobject_cast<QFile *>(archive))
        packagePath = file->fileName();
}

PackageExtractor::~PackageExtractor() = default;

QString PackageExtractor::fileListName()
{
    return fileList;
}

void PackageExtractor::setEntryHandler(std::function<void(const QString &)> handler)
{
    entryHandler = std::move(handler);
}

void PackageExtractor::setProgressHandler(std::function<void(qint64, qint64)> handler)
{
    progressHandler = std::move(handler);
}

void PackageExtractor::setCancelFlag(const std::atomic<bool> *cancel)
{
    cancelFlag = cancel;
}

void PackageExtractor::setFileSystem(FileSystem *files)
{
    fileSystem = files;
}

void PackageExtractor::setDelta(DeltaInstall *plan)
{
    delta = plan;
}

UpdateError PackageExtractor::error() const
{
    return lastError;
}

PackageExtractor::Failure PackageExtractor::failure() const
{
    return lastFailure;
}

QString PackageExtractor::entryName() const
{
    return currentEntry;
}

QString PackageExtractor::path() const
{
    // error() names the package when it cannot be read; this was never about the package.
    return lastFailure == PackageUnreadable || lastFailure == EntryUnreadable ? QString() : lastError.path;
}

QString PackageExtractor::errorString() const
{
    return lastError.text;
}

bool PackageExtractor::isCancelled() const
{
    return cancelFlag && cancelFlag->load(std::memory_order_relaxed);
}

bool PackageExtractor::cancel()
{
    committer->rollBack();
    outcome = Cancelled;
    lastFailure = NoFailure;
    lastError = UpdateError();
    return false;
}

void PackageExtractor::reportProgress()
{
    if (progressHandler)
        progressHandler(qMin(readUpTo, packageSize), packageSize);
}

void PackageExtractor::dropObsolete()
{
    // Without a list of its own the package says nothing of what it dropped.
    if (!hasFileList)
        return;
    QFile installed(targetFolder.isEmpty() ? QString(fileList) : targetFolder + QLatin1Char('/') + fileList);
    if (!installed.open(QIODevice::ReadOnly))
        return; // an installation from before the lists: every file stays
    QSet<QString> kept = stagedFiles;
    for (const QString &relative : listedPaths(newFileList))
        kept.insert(fileKey(relative));
    for (const QString &relative : listedPaths(installed.readAll())) {
        const QString key = fileKey(relative);
        if (kept.contains(key))
            continue;
        kept.insert(key); // once
        const QString path = targetFolder.isEmpty() ? relative : targetFolder + QLatin1Char('/') + relative;
        const Existing existing = lookAt(path);
        if (existing.exists && !existing.directory)
            committer->drop(relative, path);
    }
}

bool PackageExtractor::commit()
{
    if (delta) {
        const UpdateError differs = delta->finish(committer.get());
        if (differs.isError())
            return stop(DeltaMismatch, differs);
    }
    dropObsolete();
    const BatchCommitter::Stop stopped = committer->commit(cancelFlag);
    if (stopped == BatchCommitter::NoStop)
        return true;
    if (stopped == BatchCommitter::Cancelled)
        return cancel();
    return stopAtEntry(committer->stopError());
}

bool PackageExtractor::stopAtEntry(const UpdateError &error)
{
    // The label names the entry again before the box, also when it came earlier.
    currentEntry = error.entry;
    if (entryHandler)
        entryHandler(currentEntry);
    committer->rollBack();
    lastError = error;
    outcome = error.asksUser() ? Blocked : Failed;
    lastFailure = error.asksUser() ? NoFailure : WriteFailed;
    return false;
}

bool PackageExtractor::stop(Failure failure, UpdateError error)
{
    committer->rollBack();
    error.entry = currentEntry;
    lastError = error;
    // Only what the user can mend by hand asks; the rest ends the run.
    outcome = error.asksUser() ? Blocked : Failed;
    lastFailure = error.asksUser() ? NoFailure : failure;
    return false;
}

bool PackageExtractor::hasRoom(QuaZip &zip)
{
    // Old and new files are on the disk together until the commit.
    const qint64 free = fileSystem->freeBytes(targetFolder);
    if (free < 0)
        return true;
    constexpr qint64 blockSlack = 4096;
    qint64 needed = blockSlack; // the journal
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        unz_file_info64 info;
        if (unzGetCurrentFileInfo64(zip.getUnzFile(), &info, nameBuffer.data(), uLong(nameBuffer.size()), nullptr, 0,
                                    nullptr, 0)
            != UNZ_OK)
            return true; // the walk below reports it
        const QString name = decodeEntryName(QByteArray(nameBuffer.constData(), int(info.size_filename)),
                                             info.flag & utf8Flag);
        if (!isSafeEntryName(name)
            || entryAttributes(name, quint16(info.version), quint32(info.external_fa)).directory)
            continue;
        const qint64 size = qint64(qMin<quint64>(info.uncompressed_size, quint64(1) << 48));
        needed += (delta ? delta->stagedSize(QDir::cleanPath(entryPath(name)), size) : size) + blockSlack;
        if (needed > free) {
            const QString relative = QDir::cleanPath(entryPath(name));
            const QString path = targetFolder.isEmpty() ? relative : targetFolder + QLatin1Char('/') + relative;
            currentEntry = name;
            if (entryHandler)
                entryHandler(name);
#ifdef Q_OS_WIN
            return stop(WriteFailed, UpdateError::fromSystem(ERROR_DISK_FULL, path));
#else
            return stop(WriteFailed, UpdateError::fromSystem(ENOSPC, path));
#endif
        }
    }
    return true;
}

bool PackageExtractor::unreadable(Failure failure)
{
    return stop(failure, UpdateError::make(failure == PackageUnreadable ? UpdateError::PackageUnreadable
                                                                        : UpdateError::EntryUnreadable,
                                           packagePath));
}

PackageExtractor::Outcome PackageExtractor::run()
{
    outcome = Completed;
    lastFailure = NoFailure;
    lastError = UpdateError();
    currentEntry.clear();
    knownFolders.clear();
    stagedFiles.clear();
    newFileList.clear();
    hasFileList = false;
    readUpTo = 0;
    packageSize = 0;
    if (!fileSystem)
        fileSystem = FileSystem::native();
    committer = std::make_unique<BatchCommitter>(targetFolder, fileSystem);
    const UpdateError recovered = recoverInstallation(targetFolder, fileSystem);
    if (recovered.isError()) {
        stop(WriteFailed, recovered);
        return outcome;
    }
    // A delta starts from exactly the files it was made from, or not at all.
    if (delta) {
        const UpdateError differs = delta->checkInstalled();
        if (differs.isError()) {
            stop(DeltaMismatch, differs);
            return outcome;
        }
    }
    if (!inflater) {
        inflater = std::make_unique<WholeInflater>();
        streamInflater = std::make_unique<StreamInflater>();
    }
    nameBuffer.resize(maxNameSize);

    package = sharedPackage;
    if (!package) {
        ownPackage.close(); // still open when the last run stopped
        ownPackage.setFileName(packagePath);
        ownPackage.open(QIODevice::ReadOnly);
        package = &ownPackage;
    }
    // One device for minizip and for the entries' data: minizip seeks before each read.
    QuaZip zip(package);
    zip.setAutoClose(false);
    // minizip refuses an archive without entries too: it is no update either.
    if (!package->isOpen() || !zip.open(QuaZip::mdUnzip) || zip.getEntriesCount() == 0) {
        ownPackage.close();
        unreadable(PackageUnreadable);
        return outcome;
    }
    packageSize = package->size();
    if (!hasRoom(zip))
        return outcome;

    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        if (isCancelled()) {
            cancel();
            return outcome;
        }
        unz_file_info64 info;
        if (unzGetCurrentFileInfo64(zip.getUnzFile(), &info, nameBuffer.data(), uLong(nameBuffer.size()), nullptr, 0,
                                    nullptr, 0)
            != UNZ_OK) {
            unreadable(PackageUnreadable);
            return outcome;
        }
        const QString name = decodeEntryName(QByteArray(nameBuffer.constData(), int(info.size_filename)),
                                             info.flag & utf8Flag);
        currentEntry = name;
        if (entryHandler)
            entryHandler(name);
        if (isCancelled()) {
            cancel();
            return outcome;
        }
        if (!extractEntry(zip, info, name))
            return outcome;
        reportProgress();
    }
    // The walk also stops when the central directory is damaged part way.
    if (zip.getZipError() != UNZ_OK) {
        unreadable(PackageUnreadable);
        return outcome;
    }
    if (!commit())
        return outcome;
    currentEntry.clear();
    zip.close();
    ownPackage.close();
    committer.reset();
    // The central directory, read last, is the rest of the package.
    readUpTo = packageSize;
    reportProgress();
    return Completed;
}

bool PackageExtractor::extractEntry(QuaZip &zip, const unz_file_info64 &info, const QString &name)
{
    if (!isSafeEntryName(name))
        return true;
    const EntryAttributes attributes = entryAttributes(name, quint16(info.version), quint32(info.external_fa));
    // Without ".." a cleaned name stays inside; "a/./b" and "a//b" are then one path.
    const QString relative = QDir::cleanPath(entryPath(name));
    const QString path = targetFolder.isEmpty() ? relative : targetFolder + QLatin1Char('/') + relative;
    if (delta) {
        switch (delta->roleOf(relative, attributes.directory)) {
        case DeltaInstall::Role::Plain:
            break;
        case DeltaInstall::Role::Skip:
            return true;
        case DeltaInstall::Role::Patch:
            return extractPatch(zip, info, name, relative, attributes);
        case DeltaInstall::Role::Unlisted:
            return stop(DeltaMismatch, delta->mismatch(path));
        }
    }
    if (attributes.directory)
        return makeFolder(path);
    if (!extractFile(zip, info, name, path, attributes))
        return false;
    stagedFiles.insert(fileKey(relative));
    return true;
}

bool PackageExtractor::makeFolder(const QString &path)
{
    if (knownFolders.contains(path))
        return true;
    // A file of the package where a folder goes: the two cannot both be.
    bool waiting = committer->isPending(path);
    int slash = path.indexOf(QLatin1Char('/'));
    for (; !waiting && slash >= 0; slash = path.indexOf(QLatin1Char('/'), slash + 1))
        waiting = committer->isPending(path.left(slash));
    if (waiting) {
        const QString file = slash < 0 ? path : path.left(slash);
#ifdef Q_OS_WIN
        UpdateError inTheWay = UpdateError::fromSystem(ERROR_DIRECTORY, file);
#else
        UpdateError inTheWay = UpdateError::fromSystem(ENOTDIR, file);
#endif
        inTheWay.kind = UpdateError::FolderFailed;
        return stop(FolderFailed, inTheWay);
    }
    const UpdateError made = committer->makeFolder(path);
    if (made.isError())
        return stop(FolderFailed, made);
    knownFolders.insert(path);
    return true;
}

bool PackageExtractor::extractFile(QuaZip &zip, const unz_file_info64 &info, const QString &name,
                                   const QString &path, const EntryAttributes &attributes)
{
    // An encrypted entry (bit 0), which the package never needs, or a method nothing here reads.
    if ((info.flag & encryptedFlag) || (info.compression_method != 0 && info.compression_method != Z_DEFLATED))
        return unreadable(EntryUnreadable);

    const int slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash > targetFolder.size() && !makeFolder(path.left(slash)))
        return false;
    const Existing existing = lookAt(path);
    if (existing.directory)
        return stop(WriteFailed, UpdateError::folderInTheWay(path));

    UpdateError error;
    std::unique_ptr<QFile> out = committer->createTemporary(path, &error);
    if (!out)
        return stop(WriteFailed, error);

    const quint64 size = info.uncompressed_size;
    if (size <= wholeEntryLimit && info.compressed_size <= wholeEntryLimit) {
        const char *data = nullptr;
        if (!readWhole(zip, info, &data)) {
            committer->discard(std::move(out));
            return unreadable(EntryUnreadable);
        }
        if (QDir::cleanPath(entryPath(name)) == fileList) {
            newFileList = QByteArray(data, int(size));
            hasFileList = true;
        }
        error = committer->write(out.get(), data, qint64(size));
        if (error.isError()) {
            committer->discard(std::move(out));
            return stop(WriteFailed, error);
        }
    } else {
        // A list too large to read at once is taken for none: nothing goes.
        if (QDir::cleanPath(entryPath(name)) == fileList)
            hasFileList = false;
        const Step streamed = streamEntry(zip, info, out.get(), &error);
        if (streamed != Step::Done) {
            committer->discard(std::move(out));
            if (streamed == Step::Cancelled)
                return cancel();
            return streamed == Step::Unreadable ? unreadable(EntryUnreadable) : stop(WriteFailed, error);
        }
    }

    // Unix entries bring their rwx bits; others keep those of the file they replace.
    const int permissions = attributes.permissions >= 0 ? attributes.permissions : existing.permissions;
    if (permissions >= 0) {
        error = setPermissions(out.get(), permissions, path);
        if (error.isError()) {
            committer->discard(std::move(out));
            return stop(WriteFailed, error);
        }
    }
    BatchCommitter::startWriteback(out.get());
    error = committer->append(name, path, std::move(out), qint64(size));
    return !error.isError() || stopAtEntry(error);
}

PackageExtractor::Step PackageExtractor::streamEntry(QuaZip &zip, const unz_file_info64 &info, QFile *out,
                                                     UpdateError *error)
{
    // Raw reads of a whole chunk each; zlib inflates, libdeflate checks the CRC.
    QuaZipFile entry(&zip);
    int method = 0;
    int level = 0;
    if (!entry.open(QIODevice::ReadOnly, &method, &level, true) || (method == 0 && info.compressed_size != info.uncompressed_size))
        return Step::Unreadable;
    if (method != 0 && !streamInflater->reset())
        return Step::Unreadable;
    if (buffer.isEmpty()) {
        buffer.resize(int(chunkSize));
        compressedChunk.resize(int(chunkSize));
    }
    const quint64 size = info.uncompressed_size;
    quint64 left = info.compressed_size;
    qint64 offset = qint64(unzGetCurrentFileZStreamPos64(zip.getUnzFile()));
    quint64 total = 0;
    quint32 crc = 0;
    qint64 sinceWriteback = 0;
    bool ended = false;
    auto put = [&](const char *data, qint64 length) {
        if (total + quint64(length) > size)
            return Step::Unreadable;
        *error = committer->write(out, data, length);
        if (error->isError())
            return Step::WriteFailed;
        crc = WholeInflater::crc32(crc, data, length);
        total += quint64(length);
        sinceWriteback += length;
        if (sinceWriteback >= writebackInterval) {
            BatchCommitter::startWriteback(out);
            sinceWriteback = 0;
        }
        return Step::Done;
    };
    while (!ended) {
        if (left == 0 && (method == 0 || streamInflater->pendingInput() == 0))
            break;
        if (method == 0 || streamInflater->pendingInput() == 0) {
            if (isCancelled())
                return Step::Cancelled;
            const qint64 want = qint64(qMin<quint64>(left, quint64(chunkSize)));
            if (!readStored(offset, compressedChunk.data(), want))
                return Step::Unreadable;
            const qint64 got = want;
            offset += got;
            left -= quint64(got);
            reportProgress();
            if (method == 0) {
                const Step step = put(compressedChunk.constData(), got);
                if (step != Step::Done)
                    return step;
                continue;
            }
            streamInflater->setInput(compressedChunk.constData(), got);
        }
        for (;;) {
            qint64 produced = 0;
            const StreamInflater::Result result = streamInflater->inflate(buffer.data(), chunkSize, &produced);
            if (result == StreamInflater::DataError)
                return Step::Unreadable;
            const Step step = put(buffer.constData(), produced);
            if (step != Step::Done)
                return step;
            if (result == StreamInflater::StreamEnd) {
                ended = true;
                break;
            }
            if (result == StreamInflater::OutputFull)
                continue;
            if (streamInflater->pendingInput() == 0)
                break;
            if (produced == 0)
                return Step::Unreadable; // no progress is possible
        }
    }
    entry.close();
    // A damaged, short or long entry must not replace anything.
    if ((method != 0 && !ended) || total != size || crc != quint32(info.crc))
        return Step::Unreadable;
    return Step::Done;
}

bool PackageExtractor::readStored(qint64 offset, char *out, qint64 size)
{
    // QuaZip finds the entry's data; reading it in one call spares minizip's
    // 16 KiB steps, each with a seek, a byte-wise copy and a CRC of the raw bytes.
    if (offset <= 0 || !package->seek(offset))
        return false;
    qint64 done = 0;
    while (done < size) {
        const qint64 got = package->read(out + done, size - done);
        if (got <= 0)
            return false;
        done += got;
    }
    readUpTo = qMax(readUpTo, offset + size);
    return true;
}

bool PackageExtractor::readWhole(QuaZip &zip, const unz_file_info64 &info, const char **data)
{
    const qint64 stored = qint64(info.compressed_size);
    const qint64 size = qint64(info.uncompressed_size);
    QuaZipFile entry(&zip);
    int method = 0;
    int level = 0;
    if (!entry.open(QIODevice::ReadOnly, &method, &level, true))
        return false;
    compressed.resize(int(stored));
    const bool read = readStored(qint64(unzGetCurrentFileZStreamPos64(zip.getUnzFile())), compressed.data(), stored);
    entry.close();
    if (!read)
        return false;
    if (method == 0) {
        if (stored != size)
            return false;
        *data = compressed.constData();
    } else {
        inflated.resize(int(size));
        if (!inflater->inflate(compressed.constData(), stored, inflated.data(), size))
            return false;
        *data = inflated.constData();
    }
    return WholeInflater::crc32(0, *data, size) == quint32(info.crc);
}

// A delta's patch entry: the installed file and the entry's zstd frame make the
// new file, staged beside it like any entry's.
bool PackageExtractor::extractPatch(QuaZip &zip, const unz_file_info64 &info, const QString &name,
                                    const QString &relative, const EntryAttributes &attributes)
{
    const DeltaManifest::Entry *line = delta->patchOf(relative);
    const QString path = targetFolder.isEmpty() ? line->path : targetFolder + QLatin1Char('/') + line->path;
    // A patch is stored as zstd wrote it; anything else is a delta made wrong, which the whole package mends.
    if ((info.flag & encryptedFlag) || info.compression_method != 0 || info.compressed_size != info.uncompressed_size)
        return stop(DeltaMismatch, delta->mismatch(path));
    const Existing existing = lookAt(path);
    if (existing.directory)
        return stop(WriteFailed, UpdateError::folderInTheWay(path));

    UpdateError error;
    std::unique_ptr<QFile> out = committer->createTemporary(path, &error);
    if (!out)
        return stop(WriteFailed, error);
    QuaZipFile entry(&zip);
    int method = 0;
    int level = 0;
    if (!entry.open(QIODevice::ReadOnly, &method, &level, true)) {
        committer->discard(std::move(out));
        return unreadable(EntryUnreadable);
    }
    const qint64 offset = qint64(unzGetCurrentFileZStreamPos64(zip.getUnzFile()));
    entry.close();
    qint64 sinceWriteback = 0;
    const auto read = [this](qint64 at, char *data, qint64 size) {
        const bool done = readStored(at, data, size);
        reportProgress();
        return done;
    };
    const auto write = [&](const char *data, qint64 size) {
        const UpdateError written = committer->write(out.get(), data, size);
        sinceWriteback += size;
        if (sinceWriteback >= writebackInterval) {
            BatchCommitter::startWriteback(out.get());
            sinceWriteback = 0;
        }
        return written;
    };
    const DeltaPatch::Step step = DeltaPatch::apply(path, *line, read, offset, qint64(info.compressed_size), write,
                                                    [this] { return isCancelled(); }, &error);
    if (step != DeltaPatch::Done) {
        committer->discard(std::move(out));
        if (step == DeltaPatch::Cancelled)
            return cancel();
        return step == DeltaPatch::WriteFailed ? stop(WriteFailed, error) : stop(DeltaMismatch, delta->mismatch(path));
    }
    // The entry's mode is the new file's.
    const int permissions = attributes.permissions >= 0 ? attributes.permissions : existing.permissions;
    if (permissions >= 0) {
        error = setPermissions(out.get(), permissions, path);
        if (error.isError()) {
            committer->discard(std::move(out));
            return stop(WriteFailed, error);
        }
    }
    BatchCommitter::startWriteback(out.get());
    delta->notePatched(line->path);
    stagedFiles.insert(fileKey(line->path));
    error = committer->append(name, path, std::move(out), line->newSize);
    return !error.isError() || stopAtEntry(error);
}
