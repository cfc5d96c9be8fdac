#include "packageextractor.h"

#include "transaction.h"
#include "destination.h"
#include "entryreader.h"
#include "filestager.h"
#include "filesystem.h"
#include "installplan.h"
#include "packagecheck.h"
#include "packageindex.h"
#include "stagingpool.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#endif

namespace {
// How often run() looks at the cancel flag and reports progress while the threads work.
constexpr std::chrono::milliseconds pollInterval(50);
// Small files of one folder go to a thread together, up to so many or so much of the budget.
constexpr size_t batchFiles = 128;
constexpr qint64 batchBytes = 2 << 20;

UpdateError diskFull(const QString &path)
{
#ifdef Q_OS_WIN
    return UpdateError::fromSystem(ERROR_DISK_FULL, path);
#else
    return UpdateError::fromSystem(ENOSPC, path);
#endif
}
} // namespace

// What one run holds: the transaction, the package and its index, the plan, the staging.
// The pool goes first, then what its threads read and write.
struct PackageExtractor::Run
{
    Run(const QString &folder, FileSystem *fileSystem)
        : committer(folder, fileSystem)
        , destinations(&committer)
    {
    }
    Transaction committer;
    Destinations destinations;
    QFile ownPackage; // opened when no device was given
    std::unique_ptr<PackageIndex> ownIndex;
    const PackageIndex *index = nullptr;
    InstallPlan plan;
    std::unique_ptr<PackageSource> source;
    std::unique_ptr<FileStager> stager;
    std::unique_ptr<StagingPool> pool;
    StagingPool::Batch batch; // small files not yet handed to the pool, all in batchFolder
    QString batchFolder;
    qint64 batchReserved = 0;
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

PackageExtractor::PackageExtractor(const PackageIndex *index, const QString &target)
    : packagePath(index->path())
    , targetFolder(target)
    , sharedIndex(index)
{
}

PackageExtractor::~PackageExtractor() = default;

QString PackageExtractor::fileListName()
{
    return InstallPlan::fileListName();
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

void PackageExtractor::setDelta(const DeltaManifest *manifest)
{
    delta = manifest;
}

void PackageExtractor::setReleaseList(const ReleaseList *list)
{
    releaseList = list;
}

void PackageExtractor::setRecovers(bool recover)
{
    recovers = recover;
}

UpdateError PackageExtractor::error() const
{
    return result.error;
}

PackageExtractor::Failure PackageExtractor::failure() const
{
    return result.failure;
}

QString PackageExtractor::entryName() const
{
    return currentEntry;
}

QString PackageExtractor::path() const
{
    // error() names the package when it cannot be read; this was never about the package.
    const Failure failure = result.failure;
    return failure == PackageUnreadable || failure == EntryUnreadable ? QString() : result.error.path;
}

QString PackageExtractor::errorString() const
{
    return result.error.text;
}

bool PackageExtractor::isCancelled() const
{
    return cancelFlag && cancelFlag->load(std::memory_order_relaxed);
}

PackageExtractor::Outcome PackageExtractor::run()
{
    result = Result();
    currentEntry.clear();
    handledEntry.clear();
    if (!fileSystem)
        fileSystem = FileSystem::native();
    current = std::make_unique<Run>(targetFolder, fileSystem);
    // index -> plan -> staged -> committed; each step stops the run itself.
    const UpdateError recovered = recovers ? recoverInstallation(targetFolder, fileSystem) : UpdateError();
    const bool done = recovered.isError()
                          ? stop(WriteFailed, recovered)
                          : readIndex() && makePlan() && startStaging() && hasRoom() && stageAll() && commit();
    if (done) {
        currentEntry.clear();
        // The central directory, read last, is the rest of the package.
        if (progressHandler)
            progressHandler(current->index->size(), current->index->size());
    }
    current.reset();
    return result.outcome;
}

bool PackageExtractor::readIndex()
{
    Run &run = *current;
    run.index = sharedIndex;
    if (!run.index) {
        QIODevice *package = sharedPackage;
        if (!package) {
            run.ownPackage.setFileName(packagePath);
            run.ownPackage.open(QIODevice::ReadOnly);
            package = &run.ownPackage;
        }
        run.ownIndex = std::make_unique<PackageIndex>(package, packagePath);
        run.index = run.ownIndex.get();
    }
    // The records as the package check reads them, whatever count the end record gives.
    QIODevice *package = run.index->device();
    if (!package || !package->isOpen() || !run.index->isReadable() || run.index->entries().isEmpty())
        return unreadable(PackageUnreadable);
    run.source = std::make_unique<PackageSource>(package);
    return true;
}

bool PackageExtractor::makePlan()
{
    Run &run = *current;
    const UpdateError refused = delta ? InstallPlan::forDelta(*run.index, targetFolder, *delta, releaseList, &run.plan)
                                      : InstallPlan::forPackage(*run.index, targetFolder, releaseList, &run.plan);
    if (!refused.isError())
        return true;
    if (refused.kind == UpdateError::DeltaMismatch)
        return stop(DeltaMismatch, refused);
    // A file the list does not bind: named by its entry.
    currentEntry = refused.entry;
    handleEntry(currentEntry);
    return stop(EntryUnreadable, refused);
}

bool PackageExtractor::hasRoom()
{
    // Old and new files are on the disk together until the commit.
    const qint64 free = fileSystem->freeBytes(targetFolder);
    if (free < 0)
        return true;
    constexpr qint64 blockSlack = 4096;
    qint64 needed = blockSlack; // the journal
    for (const InstallTask &task : current->plan.tasks()) {
        if (task.kind != InstallTask::WriteEntry && task.kind != InstallTask::PatchFile)
            continue;
        const PackageEntry &entry = current->index->entries().at(task.entry);
        const qint64 size = qint64(qMin<quint64>(entry.uncompressedSize, quint64(1) << 48));
        needed += qMin(InstallPlan::stagedSize(task, size), qint64(1) << 48) + blockSlack;
        if (needed > free) {
            // A delta that needs more than the disk holds is no delta of this installation:
            // the whole package judges the room for itself.
            if (delta)
                return stop(DeltaMismatch, InstallPlan::mismatch(task.path, delta->from));
            currentEntry = entry.name;
            handleEntry(entry.name);
            return stop(WriteFailed, diskFull(task.path));
        }
    }
    return true;
}

bool PackageExtractor::startStaging()
{
    Run &run = *current;
    run.stager = std::make_unique<FileStager>(&run.committer, [this] { return isCancelled(); });
    const FileStager *stager = run.stager.get();
    run.pool = std::make_unique<StagingPool>(
        threadCount(), run.source.get(),
        [stager](StagedFile &file, EntryReader &reader, const StagingPool &pool) { stager->stage(file, reader, pool); });
    // A delta starts from exactly the files it was made from, or not at all.
    return !delta || checkSources();
}

bool PackageExtractor::stageAll()
{
    Run &run = *current;
    const std::vector<InstallTask> &tasks = run.plan.tasks();
    size_t next = 0;
    for (int i = 0; i < run.index->entries().size(); ++i) {
        if (!announce(i))
            return false;
        for (; next < tasks.size() && tasks[next].entry == i; ++next) {
            if (!perform(tasks[next]))
                return false;
        }
        reportProgress();
    }
    return settle();
}

bool PackageExtractor::checkSources()
{
    // Hashed side by side on the staging threads, the largest first, before anything is staged.
    std::vector<std::pair<qint64, const InstallTask *>> sources;
    for (const InstallTask &task : current->plan.tasks()) {
        if (task.kind == InstallTask::PatchFile || task.kind == InstallTask::CheckFile)
            sources.emplace_back(QFileInfo(task.path).size(), &task);
    }
    std::stable_sort(sources.begin(), sources.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    int order = 0;
    for (const auto &source : sources) {
        auto file = std::make_shared<StagedFile>();
        file->job = StagedFile::CheckSource;
        file->order = order++;
        file->task = source.second;
        FileStager::reserve(*file);
        if (!dispatch(std::move(file)))
            return false;
    }
    return settle();
}

bool PackageExtractor::announce(int entry)
{
    if (isCancelled())
        return cancel();
    if (!collect())
        return false;
    currentEntry = current->index->entries().at(entry).name;
    handleEntry(currentEntry);
    return !isCancelled() || cancel();
}

bool PackageExtractor::perform(const InstallTask &task)
{
    switch (task.kind) {
    case InstallTask::MakeFolder:
        return makeFolder(task.path);
    case InstallTask::WriteEntry:
    case InstallTask::PatchFile:
        return stageTask(task);
    case InstallTask::RemoveFile:
        break; // at the commit
    case InstallTask::CheckFile:
        break; // before the staging
    }
    return true;
}

bool PackageExtractor::makeFolder(const QString &path)
{
    const UpdateError made = current->destinations.makeFolder(path);
    return !made.isError() || (settle() && stop(FolderFailed, made));
}

bool PackageExtractor::stageTask(const InstallTask &task)
{
    const PackageEntry &entry = current->index->entries().at(task.entry);
    if (task.kind == InstallTask::WriteEntry && !entry.isReadable())
        return settle() && unreadable(EntryUnreadable);
    auto file = std::make_shared<StagedFile>();
    bool folderFailed = false;
    const UpdateError prepared =
        current->destinations.prepareFile(task.path, targetFolder, &file->replacedPermissions, &folderFailed);
    if (prepared.isError())
        return settle() && stop(folderFailed ? FolderFailed : WriteFailed, prepared);
    file->job = task.kind == InstallTask::PatchFile ? StagedFile::Patch : StagedFile::Write;
    file->order = task.entry;
    file->task = &task;
    file->entry = entry;
    FileStager::reserve(*file);
    return batch(std::move(file));
}

bool PackageExtractor::batch(File file)
{
    Run &run = *current;
    const QString &path = file->task->path;
    const QStringRef folder = path.leftRef(path.lastIndexOf(QLatin1Char('/')) + 1);
    const bool small = file->job == StagedFile::Write && !file->exclusive && EntryReader::isWhole(file->entry);
    const bool full = run.batch.size() >= batchFiles || run.batchReserved + file->reserved > batchBytes;
    if (!run.batch.empty() && (!small || full || folder != run.batchFolder) && !dispatchBatch())
        return false;
    if (!small)
        return dispatch(std::move(file));
    if (run.batch.empty())
        run.batchFolder = folder.toString();
    run.batchReserved += file->reserved;
    run.batch.push_back(std::move(file));
    return true;
}

bool PackageExtractor::dispatchBatch()
{
    Run &run = *current;
    run.batchReserved = 0;
    return run.batch.empty() || dispatch(run.batch);
}

bool PackageExtractor::dispatch(File file)
{
    StagingPool::Batch one{std::move(file)};
    return dispatch(one);
}

bool PackageExtractor::dispatch(StagingPool::Batch &files)
{
    StagingPool &pool = *current->pool;
    while (!pool.offer(files, pollInterval)) {
        if (isCancelled())
            return cancel();
        if (!collect())
            return false;
        reportProgress();
    }
    return true;
}

bool PackageExtractor::collect()
{
    Run &run = *current;
    while (File file = run.pool->takeFinished()) {
        // Taken in the order handed out: the first that failed is the one named.
        if (file->step != StagedFile::Step::Done)
            return stagedFailed(*file);
        if (file->job != StagedFile::CheckSource)
            run.committer.append(file->entry.name, file->task->path, std::move(file->file));
    }
    return true;
}

bool PackageExtractor::settle()
{
    // What waits to be handed over comes before whatever stops the run: the first failure is named.
    if (!dispatchBatch())
        return false;
    while (!current->pool->isEmpty()) {
        if (!collect())
            return false;
        if (isCancelled())
            return cancel();
        current->pool->waitForFirst(pollInterval);
        reportProgress();
    }
    return true;
}

bool PackageExtractor::stagedFailed(const StagedFile &file)
{
    current->pool->stopAfter(file.order);
    // The files before it are finished already; those after it end at their next chunk.
    if (file.step == StagedFile::Step::Cancelled || file.step == StagedFile::Step::Skipped || isCancelled())
        return cancel();
    // A patch's installed file is no entry.
    currentEntry = file.job == StagedFile::CheckSource ? QString() : file.entry.name;
    if (!currentEntry.isEmpty() && handledEntry != currentEntry)
        handleEntry(currentEntry);
    if (file.step == StagedFile::Step::Unreadable)
        return unreadable(EntryUnreadable);
    if (file.step == StagedFile::Step::Differs && delta)
        return stop(DeltaMismatch, InstallPlan::mismatch(file.task->path, delta->from));
    // Not the bytes its list names: changed since the package was verified, or packed wrong.
    if (file.step == StagedFile::Step::Differs) {
        UpdateError refused = UpdateError::make(UpdateError::PackageRefused, packagePath, QString(),
                                                int(PackageRefusal::NotAsListed));
        return stop(EntryUnreadable, refused);
    }
    return stop(WriteFailed, file.error);
}

bool PackageExtractor::commit()
{
    Run &run = *current;
    run.pool.reset();
    for (const InstallTask &task : run.plan.tasks()) {
        if (task.kind != InstallTask::RemoveFile)
            continue;
        const Existing existing = lookAt(task.path);
        if (existing.exists && !existing.directory)
            run.committer.drop(task.relative, task.path);
    }
    const Transaction::Stop stopped = run.committer.commit(cancelFlag);
    if (stopped == Transaction::NoStop)
        return true;
    if (stopped == Transaction::Cancelled)
        return cancel();
    return stopAtEntry(run.committer.stopError());
}

void PackageExtractor::abandon()
{
    Run &run = *current;
    run.batch.clear(); // nothing of it was staged
    if (!run.pool)
        return;
    for (const File &file : run.pool->abandon())
        run.committer.discard(std::move(file->file));
    run.pool.reset();
}

bool PackageExtractor::cancel()
{
    abandon();
    current->committer.rollBack();
    result = Result();
    result.outcome = Cancelled;
    return false;
}

void PackageExtractor::reportProgress()
{
    if (!progressHandler || !current->source)
        return;
    const qint64 size = current->index->size();
    progressHandler(qMin(current->source->bytesRead(), size), size);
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
    current->committer.rollBack();
    result.error = error;
    result.outcome = error.asksUser() ? Blocked : Failed;
    result.failure = error.asksUser() ? NoFailure : WriteFailed;
    return false;
}

bool PackageExtractor::stop(Failure failure, UpdateError error)
{
    abandon();
    current->committer.rollBack();
    error.entry = currentEntry;
    result.error = error;
    // Only what the user can mend by hand asks; the rest ends the run.
    result.outcome = error.asksUser() ? Blocked : Failed;
    result.failure = error.asksUser() ? NoFailure : failure;
    return false;
}

bool PackageExtractor::unreadable(Failure failure)
{
    return stop(failure, UpdateError::make(failure == PackageUnreadable ? UpdateError::PackageUnreadable
                                                                        : UpdateError::EntryUnreadable,
                                           packagePath));
}
