#include "packageextractor.h"

#include "batchcommitter.h"
#include "deltapatch.h"
#include "streaminflater.h"
#include "entryattributes.h"
#include "entryname.h"
#include "entrybuffer.h"
#include "filesystem.h"
#include "packagecheck.h"
#include "sha256.h"
#include "wholeinflater.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "zipmethod.h"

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
// The compressed and inflated bytes of the entries being staged at once: a
// whole entry holds both, a streamed one a chunk of each.
constexpr qint64 memoryBudget = 64 << 20;
// Entries handed out ahead of the threads, which bounds the temporaries open at once.
constexpr int queuedPerThread = 4;
// How often run() looks at the cancel flag and reports progress while the threads work.
constexpr std::chrono::milliseconds pollInterval(50);
constexpr quint16 encryptedFlag = 1;
const QLatin1String fileList(".tarnwick/files");


UpdateError outOfMemory(const QString &path)
{
#ifdef Q_OS_WIN
    return UpdateError::fromSystem(ERROR_NOT_ENOUGH_MEMORY, path);
#else
    return UpdateError::fromSystem(ENOMEM, path);
#endif
}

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

// A file entry on its way from the package to its temporary.
struct PackageExtractor::StagedFile
{
    int index = 0; // in the package
    PackageEntry entry;
    QString path;     // the destination
    QString relative; // to the installation
    EntryAttributes attributes;
    int replacedPermissions = -1; // of the installed file, which a file without its own takes
    bool isFileList = false;
    const DeltaManifest::Entry *patch = nullptr; // a delta's patch entry: the line it makes
    const DeltaManifest::Entry *whole = nullptr; // a delta's whole file: its line, whose hash it must have
    std::unique_ptr<Sha256> hash;                // of what is written, for a whole file's line
    qint64 reserved = 0; // of the memory budget
    bool largePatch = false; // maps its old file and a scratch file: one at a time
    // Set by the thread that stages it, read by run() once finished.
    Step step = Step::Done;
    UpdateError error;
    std::unique_ptr<QFile> file; // the temporary, written whole and closed
    QByteArray fileList;
    bool listRead = false;
    bool finished = false;
};

// What a staging thread keeps from one entry to the next.
struct PackageExtractor::Worker
{
    explicit Worker(Staging &of)
        : staging(of)
    {
    }
    Staging &staging; // the run's, which outlives its threads
    WholeInflater whole;
    StreamInflater stream;
};

struct PackageExtractor::Staging
{
    std::mutex mutex; // guards everything below but the atomics and the package's own mutex
    std::condition_variable work;     // an entry queued, or the end
    std::condition_variable finished; // an entry finished
    std::deque<std::shared_ptr<StagedFile>> queue; // not started
    qint64 reserved = 0;
    int largePatches = 0;
    bool quit = false;
    // Entries after this one are not staged: one before it stopped the run.
    std::atomic<int> stopAfter{INT_MAX};
    std::mutex packageMutex; // one seek and read of the package at a time
    std::vector<std::thread> threads;
    // Owned by run()'s thread: handed out and not yet taken back, in the package's order.
    std::deque<std::shared_ptr<StagedFile>> inFlight;

    ~Staging()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            quit = true;
            stopAfter = -1;
        }
        work.notify_all();
        for (std::thread &thread : threads)
            thread.join();
    }
};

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


bool PackageExtractor::cancel()
{
    abandon();
    committer->rollBack();
    outcome = Cancelled;
    lastFailure = NoFailure;
    lastError = UpdateError();
    return false;
}

void PackageExtractor::reportProgress()
{
    if (progressHandler)
        progressHandler(qMin(readUpTo.load(), packageSize), packageSize);
}

void PackageExtractor::handleEntry(const QString &name)
{
    handledEntry = name;
    if (entryHandler)
        entryHandler(name);
}

bool PackageExtractor::stopAtEntry(const UpdateError &error)
{
    abandon();
    // The label names the entry again before the box, also when it came earlier;
    // a flush of the whole file system names none.
    currentEntry = error.entry;
    if (!currentEntry.isEmpty())
        handleEntry(currentEntry);
    committer->rollBack();
    lastError = error;
    outcome = error.asksUser() ? Blocked : Failed;
    lastFailure = error.asksUser() ? NoFailure : WriteFailed;
    return false;
}

bool PackageExtractor::stop(Failure failure, UpdateError error)
{
    abandon();
    committer->rollBack();
    error.entry = currentEntry;
    lastError = error;
    // Only what the user can mend by hand asks; the rest ends the run.
    outcome = error.asksUser() ? Blocked : Failed;
    lastFailure = error.asksUser() ? NoFailure : failure;
    return false;
}

bool PackageExtractor::hasRoom(const QVector<PackageEntry> &entries)
{
    // Old and new files are on the disk together until the commit.
    const qint64 free = fileSystem->freeBytes(targetFolder);
    if (free < 0)
        return true;
    constexpr qint64 blockSlack = 4096;
    qint64 needed = blockSlack; // the journal
    for (const PackageEntry &entry : entries) {
        if (!isSafeEntryName(entry.name)
            || entryAttributes(entry.name, entry.versionMadeBy, entry.externalAttributes).directory)
            continue;
        const qint64 size = qint64(qMin<quint64>(entry.uncompressedSize, quint64(1) << 48));
        needed += (delta ? delta->stagedSize(QDir::cleanPath(entryPath(entry.name)), size) : size) + blockSlack;
        if (needed > free) {
            const QString relative = QDir::cleanPath(entryPath(entry.name));
            const QString path = targetFolder.isEmpty() ? relative : targetFolder + QLatin1Char('/') + relative;
            currentEntry = entry.name;
            handleEntry(entry.name);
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
    handledEntry.clear();
    knownFolders.clear();
    dispatchedFiles.clear();
    stagedFiles.clear();
    newFileList.clear();
    hasFileList = false;
    readUpTo = 0;
    packageSize = 0;
    staging.reset();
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

    package = sharedPackage;
    if (!package) {
        ownPackage.close(); // still open when the last run stopped
        ownPackage.setFileName(packagePath);
        ownPackage.open(QIODevice::ReadOnly);
        package = &ownPackage;
    }
    // The records as the package check reads them, whatever count the end record gives.
    QVector<PackageEntry> entries;
    if (!package->isOpen() || !readPackageEntries(package, &entries) || entries.isEmpty()) {
        ownPackage.close();
        unreadable(PackageUnreadable);
        return outcome;
    }
    packageSize = package->size();
    if (!hasRoom(entries))
        return outcome;

    startStaging();
    for (int i = 0; i < entries.size(); ++i) {
        if (isCancelled()) {
            cancel();
            return outcome;
        }
        if (!collect())
            return outcome;
        currentEntry = entries.at(i).name;
        handleEntry(currentEntry);
        if (isCancelled()) {
            cancel();
            return outcome;
        }
        if (!extractEntry(entries.at(i), i))
            return outcome;
        reportProgress();
    }
    if (!settle())
        return outcome;
    staging.reset();
    if (!commit())
        return outcome;
    currentEntry.clear();
    ownPackage.close();
    committer.reset();
    // The central directory, read last, is the rest of the package.
    readUpTo = packageSize;
    reportProgress();
    return Completed;
}

void PackageExtractor::startStaging()
{
    staging = std::make_unique<Staging>();
    const int count = BatchCommitter::threadCount();
    for (int i = 0; i < count; ++i)
        staging->threads.emplace_back(&PackageExtractor::stageLoop, this, staging.get());
}

void PackageExtractor::stageLoop(Staging *run)
{
    Staging &s = *run;
    Worker worker(s);
    std::unique_lock<std::mutex> lock(s.mutex);
    for (;;) {
        s.work.wait(lock, [&s] { return s.quit || !s.queue.empty(); });
        if (s.queue.empty())
            return;
        const std::shared_ptr<StagedFile> file = s.queue.front();
        s.queue.pop_front();
        lock.unlock();
        if (isCancelled())
            file->step = Step::Cancelled;
        else if (file->index > s.stopAfter)
            file->step = Step::Skipped;
        else
            file->step = stageFile(*file, worker);
        lock.lock();
        file->finished = true;
        s.reserved -= file->reserved;
        s.largePatches -= file->largePatch ? 1 : 0;
        s.finished.notify_all();
    }
}

bool PackageExtractor::dispatch(std::shared_ptr<StagedFile> file)
{
    Staging &s = *staging;
    const size_t queueLimit = s.threads.size() * queuedPerThread;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(s.mutex);
            // An entry larger than the budget waits until it is staged alone.
            const bool room = (s.reserved == 0 || s.reserved + file->reserved <= memoryBudget)
                              && !(file->largePatch && s.largePatches > 0);
            if (room && s.queue.size() < queueLimit) {
                s.reserved += file->reserved;
                s.largePatches += file->largePatch ? 1 : 0;
                s.queue.push_back(file);
                s.inFlight.push_back(std::move(file));
                s.work.notify_one();
                return true;
            }
            s.finished.wait_for(lock, pollInterval);
        }
        if (isCancelled())
            return cancel();
        if (!collect())
            return false;
        reportProgress();
    }
}

bool PackageExtractor::collect()
{
    Staging &s = *staging;
    for (;;) {
        std::shared_ptr<StagedFile> file;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            if (s.inFlight.empty() || !s.inFlight.front()->finished)
                return true;
            file = s.inFlight.front();
            s.inFlight.pop_front();
        }
        if (file->step != Step::Done) {
            // Taken in the package's order: the first entry that failed is the one named.
            return stagedFailed(*file);
        }
        if (file->isFileList) {
            // A list too large to read at once is taken for none: nothing goes.
            hasFileList = file->listRead;
            newFileList = file->fileList;
        }
        if (file->patch || file->whole)
            delta->noteMade(file->relative);
        committer->append(file->entry.name, file->path, std::move(file->file));
        stagedFiles.insert(fileKey(file->relative));
    }
}

bool PackageExtractor::settle()
{
    while (staging && !staging->inFlight.empty()) {
        if (!collect())
            return false;
        if (isCancelled())
            return cancel();
        std::unique_lock<std::mutex> lock(staging->mutex);
        if (!staging->inFlight.empty() && !staging->inFlight.front()->finished)
            staging->finished.wait_for(lock, pollInterval);
        lock.unlock();
        reportProgress();
    }
    return true;
}

void PackageExtractor::abandon()
{
    if (!staging)
        return;
    Staging &s = *staging;
    s.stopAfter = -1;
    std::deque<std::shared_ptr<StagedFile>> left;
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        s.finished.wait(lock, [&s] {
            for (const auto &file : s.inFlight) {
                if (!file->finished)
                    return false;
            }
            return true;
        });
        left.swap(s.inFlight);
    }
    for (const auto &file : left)
        committer->discard(std::move(file->file));
    staging.reset();
}

bool PackageExtractor::stagedFailed(const StagedFile &file)
{
    staging->stopAfter = file.index;
    // The entries before it are finished already; those after it end at their next chunk.
    if (file.step == Step::Cancelled || file.step == Step::Skipped || isCancelled())
        return cancel();
    currentEntry = file.entry.name;
    if (handledEntry != currentEntry)
        handleEntry(currentEntry);
    if (file.step == Step::Unreadable)
        return unreadable(EntryUnreadable);
    if (file.step == Step::Differs)
        return stop(DeltaMismatch, delta->mismatch(file.path));
    return stop(WriteFailed, file.error);
}

bool PackageExtractor::extractEntry(const PackageEntry &entry, int index)
{
    const QString &name = entry.name;
    if (!isSafeEntryName(name))
        return true;
    const EntryAttributes attributes = entryAttributes(name, entry.versionMadeBy, entry.externalAttributes);
    // Without ".." a cleaned name stays inside; "a/./b" and "a//b" are then one path.
    QString relative = QDir::cleanPath(entryPath(name));
    QString path = targetFolder.isEmpty() ? relative : targetFolder + QLatin1Char('/') + relative;
    const DeltaManifest::Entry *patch = nullptr;
    const DeltaManifest::Entry *wholeLine = nullptr;
    if (delta) {
        switch (delta->roleOf(relative, attributes.directory)) {
        case DeltaInstall::Role::Plain:
            wholeLine = attributes.directory ? nullptr : delta->wholeOf(relative);
            break;
        case DeltaInstall::Role::Skip:
            return true;
        case DeltaInstall::Role::Patch:
            // Staged at the file it makes; stored as zstd wrote it, or the delta was made wrong.
            patch = delta->patchOf(relative);
            relative = patch->path;
            path = targetFolder.isEmpty() ? relative : targetFolder + QLatin1Char('/') + relative;
            if ((entry.flags & encryptedFlag) || entry.method != 0 || entry.compressedSize != entry.uncompressedSize)
                return settle() && stop(DeltaMismatch, delta->mismatch(path));
            break;
        case DeltaInstall::Role::Unlisted:
            return settle() && stop(DeltaMismatch, delta->mismatch(path));
        }
    }
    if (attributes.directory)
        return makeFolder(path);

    // An encrypted entry (bit 0), which the package never needs, or a method nothing here reads.
    if ((entry.flags & encryptedFlag) || (entry.method != 0 && entry.method != ZipMethod::deflated))
        return settle() && unreadable(EntryUnreadable);
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash > targetFolder.size() && !makeFolder(path.left(slash)))
        return false;

    const Existing existing = lookAt(path);
    if (existing.directory)
        return settle() && stop(WriteFailed, UpdateError::folderInTheWay(path));

    auto file = std::make_shared<StagedFile>();
    file->replacedPermissions = existing.permissions;
    file->index = index;
    file->entry = entry;
    file->path = path;
    file->relative = relative;
    file->attributes = attributes;
    file->isFileList = relative == fileList;
    file->patch = patch;
    file->whole = wholeLine;
    if (wholeLine)
        file->hash = std::make_unique<Sha256>();
    const bool whole = entry.uncompressedSize <= wholeEntryLimit && entry.compressedSize <= wholeEntryLimit;
    file->reserved = whole ? qint64(entry.compressedSize + (entry.method == 0 ? 0 : entry.uncompressedSize))
                           : 2 * chunkSize;
    // A patch maps the old file and holds the file it makes while it is small; a large
    // one gives the pages it made back as it goes. One large one at a time, beside the
    // other entries: memory stays within the largest old file and the budget.
    if (patch) {
        file->largePatch = patch->newSize > DeltaPatch::inMemoryLimit;
        file->reserved = file->largePatch ? DeltaPatch::scratchResident : patch->newSize + chunkSize;
    }
    dispatchedFiles.insert(path);
    return dispatch(std::move(file));
}

bool PackageExtractor::makeFolder(const QString &path)
{
    if (knownFolders.contains(path))
        return true;
    // A file of the package where a folder goes: the two cannot both be.
    bool waiting = dispatchedFiles.contains(path);
    int slash = path.indexOf(QLatin1Char('/'));
    for (; !waiting && slash >= 0; slash = path.indexOf(QLatin1Char('/'), slash + 1))
        waiting = dispatchedFiles.contains(path.left(slash));
    if (waiting) {
        const QString file = slash < 0 ? path : path.left(slash);
#ifdef Q_OS_WIN
        UpdateError inTheWay = UpdateError::fromSystem(ERROR_DIRECTORY, file);
#else
        UpdateError inTheWay = UpdateError::fromSystem(ENOTDIR, file);
#endif
        inTheWay.kind = UpdateError::FolderFailed;
        return settle() && stop(FolderFailed, inTheWay);
    }
    const UpdateError made = committer->makeFolder(path);
    if (made.isError())
        return settle() && stop(FolderFailed, made);
    knownFolders.insert(path);
    return true;
}

PackageExtractor::Step PackageExtractor::stageFile(StagedFile &file, Worker &worker)
{
    std::unique_ptr<QFile> out = committer->createTemporary(file.path, &file.error);
    if (!out)
        return Step::WriteFailed;
    const bool whole = file.entry.uncompressedSize <= wholeEntryLimit && file.entry.compressedSize <= wholeEntryLimit;
    Step step = file.patch ? stagePatch(file, worker, out.get())
                : whole    ? writeWhole(file, worker, out.get())
                           : streamEntry(file, worker, out.get());
    // A delta's whole file is what its line signed, or the delta does not fit.
    if (step == Step::Done && file.whole
        && (file.entry.uncompressedSize != quint64(file.whole->newSize) || file.hash->result() != file.whole->newHash))
        step = Step::Differs;
    if (step == Step::Done) {
        // Unix entries bring their rwx bits; others keep those of the file they replace.
        const int permissions =
            file.attributes.permissions >= 0 ? file.attributes.permissions : file.replacedPermissions;
        if (permissions >= 0)
            file.error = setPermissions(out.get(), permissions, file.path);
        if (!file.error.isError())
            file.error = committer->finish(out.get(), file.attributes.readOnly);
        if (file.error.isError())
            step = Step::WriteFailed;
    }
    if (step != Step::Done) {
        committer->discard(std::move(out));
        return step;
    }
    file.file = std::move(out);
    return Step::Done;
}

PackageExtractor::Step PackageExtractor::writeWhole(StagedFile &file, Worker &worker, QFile *out)
{
    const PackageEntry &entry = file.entry;
    const qint64 stored = qint64(entry.compressedSize);
    const qint64 size = qint64(entry.uncompressedSize);
    if (entry.method == 0 && stored != size)
        return Step::Unreadable;
    // Held only while this entry is staged: the budget counts them.
    const EntryBuffer compressed(stored);
    const EntryBuffer inflated(entry.method == 0 ? 0 : size);
    if (!compressed.data() || !inflated.data()) {
        file.error = outOfMemory(file.path);
        return Step::WriteFailed;
    }
    if (!readStored(worker, entry.dataOffset, compressed.data(), stored))
        return Step::Unreadable;
    const char *data = compressed.data();
    if (entry.method != 0) {
        if (!worker.whole.inflate(compressed.data(), stored, inflated.data(), size))
            return Step::Unreadable;
        data = inflated.data();
    }
    if (WholeInflater::crc32(0, data, size) != entry.crc)
        return Step::Unreadable;
    if (file.isFileList) {
        file.fileList = QByteArray(data, int(size));
        file.listRead = true;
    }
    if (file.hash)
        file.hash->addData(data, size);
    file.error = committer->write(out, data, size);
    return file.error.isError() ? Step::WriteFailed : Step::Done;
}

PackageExtractor::Step PackageExtractor::streamEntry(StagedFile &file, Worker &worker, QFile *out)
{
    // Raw reads of a whole chunk each; ISA-L inflates, libdeflate checks the CRC.
    const PackageEntry &entry = file.entry;
    const int method = entry.method;
    if (method == 0 && entry.compressedSize != entry.uncompressedSize)
        return Step::Unreadable;
    if (method != 0 && !worker.stream.reset())
        return Step::Unreadable;
    const EntryBuffer buffer(chunkSize);
    const EntryBuffer compressedChunk(chunkSize);
    if (!buffer.data() || !compressedChunk.data()) {
        file.error = outOfMemory(file.path);
        return Step::WriteFailed;
    }
    StreamInflater &inflater = worker.stream;
    const quint64 size = entry.uncompressedSize;
    quint64 left = entry.compressedSize;
    qint64 offset = entry.dataOffset;
    quint64 total = 0;
    quint32 crc = 0;
    qint64 sinceWriteback = 0;
    bool ended = false;
    auto put = [&](const char *data, qint64 length) {
        if (total + quint64(length) > size)
            return Step::Unreadable;
        if (file.hash)
            file.hash->addData(data, length);
        file.error = committer->write(out, data, length);
        if (file.error.isError())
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
        if (left == 0 && (method == 0 || inflater.pendingInput() == 0))
            break;
        if (method == 0 || inflater.pendingInput() == 0) {
            if (isCancelled())
                return Step::Cancelled;
            if (file.index > worker.staging.stopAfter)
                return Step::Skipped;
            const qint64 want = qint64(qMin<quint64>(left, quint64(chunkSize)));
            if (!readStored(worker, offset, compressedChunk.data(), want))
                return Step::Unreadable;
            offset += want;
            left -= quint64(want);
            if (method == 0) {
                const Step step = put(compressedChunk.data(), want);
                if (step != Step::Done)
                    return step;
                continue;
            }
            inflater.setInput(compressedChunk.data(), want);
        }
        for (;;) {
            qint64 produced = 0;
            const StreamInflater::Result result = inflater.inflate(buffer.data(), chunkSize, &produced);
            if (result == StreamInflater::DataError)
                return Step::Unreadable;
            const Step step = put(buffer.data(), produced);
            if (step != Step::Done)
                return step;
            if (result == StreamInflater::StreamEnd) {
                ended = true;
                break;
            }
            if (result == StreamInflater::OutputFull)
                continue;
            if (inflater.pendingInput() == 0)
                break;
            if (produced == 0)
                return Step::Unreadable; // no progress is possible
        }
    }
    // A damaged, short or long entry must not replace anything.
    if ((method != 0 && !ended) || total != size || crc != entry.crc)
        return Step::Unreadable;
    return Step::Done;
}

PackageExtractor::Step PackageExtractor::stagePatch(StagedFile &file, Worker &worker, QFile *out)
{
    qint64 sinceWriteback = 0;
    const auto read = [this, &worker](qint64 at, char *data, qint64 size) { return readStored(worker, at, data, size); };
    const auto write = [&](const char *data, qint64 size) {
        const UpdateError written = committer->write(out, data, size);
        sinceWriteback += size;
        if (sinceWriteback >= writebackInterval) {
            BatchCommitter::startWriteback(out);
            sinceWriteback = 0;
        }
        return written;
    };
    const auto stopped = [this, &file, &worker] { return isCancelled() || file.index > worker.staging.stopAfter; };
    switch (DeltaPatch::apply(file.path, *file.patch, read, file.entry.dataOffset, qint64(file.entry.compressedSize),
                              write, stopped, &file.error)) {
    case DeltaPatch::Done:
        return Step::Done;
    case DeltaPatch::WriteFailed:
        return Step::WriteFailed;
    case DeltaPatch::Cancelled:
        return isCancelled() ? Step::Cancelled : Step::Skipped;
    case DeltaPatch::Differs:
        break;
    }
    return Step::Differs;
}

bool PackageExtractor::readStored(Worker &worker, qint64 offset, char *out, qint64 size)
{
    // One read of the package for the whole entry or chunk, by one thread at a time.
    if (offset <= 0)
        return false;
    std::lock_guard<std::mutex> lock(worker.staging.packageMutex);
    if (!package->seek(offset))
        return false;
    qint64 done = 0;
    while (done < size) {
        const qint64 got = package->read(out + done, size - done);
        if (got <= 0)
            return false;
        done += got;
    }
    // The sum of what every thread read grows with each chunk, whichever entry it is of; run() reports it.
    readUpTo += size;
    worker.staging.finished.notify_all();
    return true;
}
