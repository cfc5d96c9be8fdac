#include "transaction.h"

#include "fileidentity.h"
#include "filesystem.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace {
#ifndef Q_OS_WIN
constexpr qint64 writebackSize = 1 << 20;
#endif

QString folderOf(const QString &path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : path.left(slash + 1);
}

// Only a name that is taken is worth another try.
bool isNameTaken(const UpdateError &error)
{
#ifdef Q_OS_WIN
    return error.code == ERROR_FILE_EXISTS || error.code == ERROR_ALREADY_EXISTS;
#else
    return error.code == EEXIST;
#endif
}

// Anything at path, a dangling link too.
bool present(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

bool isReadOnly(const QString &path)
{
#ifdef Q_OS_WIN
    const DWORD attributes = GetFileAttributesW(reinterpret_cast<const wchar_t *>(
        QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath()).utf16()));
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
#else
    Q_UNUSED(path)
    return false;
#endif
}

#ifdef Q_OS_WIN
// Held by another program so that it cannot be renamed or replaced (opened
// without sharing its deletion): InUse naming it. Any other answer is left to
// the move itself.
UpdateError heldAgainstMoving(const QString &path)
{
    const std::wstring name = QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath()).toStdWString();
    const HANDLE probe = CreateFileW(name.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
        CloseHandle(probe);
        return UpdateError();
    }
    const DWORD code = GetLastError();
    if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION)
        return UpdateError::fromSystem(int(code), path);
    return UpdateError();
}

bool isFolder(const QString &path)
{
    const QFileInfo info(path);
    return info.isDir() && !info.isSymLink();
}
#endif

QString prefixOf(const QString &folder)
{
    return folder.isEmpty() || folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
}

bool isCancelled(const std::atomic<bool> *cancel)
{
    return cancel && cancel->load(std::memory_order_relaxed);
}

QString fileNameOf(const QString &path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

// Threads worth starting for items of per-file work: each gets at least
// perThread of them, and the calling thread is one.
int workersFor(size_t items, size_t perThread)
{
    return int(std::min(size_t(::threadCount()), items / perThread + 1));
}

// work(i) for every i below count, on workers threads at once: the staging threads.
void inParallel(size_t count, int workers, const std::function<void(size_t)> &work)
{
    WorkerThreads::shared().forEach(count, workers, work);
}

// Windows: a hold at the commit as brief as a virus scanner's is waited out,
// as the in-use check waits. Elsewhere a rename is never held up.
UpdateError patiently(const std::function<UpdateError()> &step)
{
#ifdef Q_OS_WIN
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
    for (;;) {
        UpdateError error = step();
        if (error.kind != UpdateError::InUse || std::chrono::steady_clock::now() >= until)
            return error;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
#else
    return step();
#endif
}

thread_local TidyUp *currentTidyUp = nullptr;
} // namespace

TidyUp::TidyUp()
    : outer(currentTidyUp)
{
    currentTidyUp = this;
}

TidyUp::~TidyUp()
{
    finish();
    currentTidyUp = outer;
}

TidyUp *TidyUp::current()
{
    return currentTidyUp;
}

void TidyUp::finish()
{
    for (const Left &commit : left) {
        // An old copy still held (the updater's own program on Windows) is the
        // next run's to remove, by the journal.
        if (Transaction::removeOldCopies(commit.oldCopies, commit.fileSystem))
            commit.fileSystem->remove(commit.prefix + ::journalName());
        commit.fileSystem->flushFolder(commit.prefix);
    }
    left.clear();
}

Transaction::Transaction(const QString &installFolder, FileSystem *files)
    : prefix(prefixOf(installFolder))
    , fileSystem(files ? files : FileSystem::native())
    , journal(prefix, fileSystem)
{
    // One journal at a time in an installation: the one left to tidy up goes first.
    if (TidyUp *later = TidyUp::current())
        later->finish();
}

Transaction::~Transaction()
{
    rollBack();
}

QString Transaction::relative(const QString &path) const
{
    return path.mid(prefix.size());
}

std::unique_ptr<QFile> Transaction::createTemporary(const QString &destination, UpdateError *error)
{
    const QString folder = folderOf(destination);
    // Named before the first temporary is made there: recovery removes them by
    // the journal, wherever the folder lies. Held while the line is written, so
    // that no other thread makes a temporary there before the journal names it.
    {
        const std::lock_guard<std::mutex> lock(stagingMutex);
        if (!stagingFolders.contains(folder)) {
            QString relativeFolder = relative(folder);
            relativeFolder.chop(relativeFolder.endsWith(QLatin1Char('/')) ? 1 : 0);
            UpdateError journaled = journal.noteStaging(relativeFolder);
            if (journaled.isError()) {
                journaled.path = destination;
                *error = journaled;
                return nullptr;
            }
            stagingFolders.insert(folder);
        }
    }
    for (int attempt = 0;; ++attempt) {
        const QString name = ::temporaryName();
        auto file = std::make_unique<QFile>(folder + name);
        UpdateError created = fileSystem->createNew(file.get());
        if (!created.isError()) {
            const std::lock_guard<std::mutex> lock(writtenMutex);
            written.insert(file.get(), {folder + name, destination, QByteArray()});
            return file;
        }
        if (!isNameTaken(created) || attempt == 100) {
            created.path = destination;
            *error = created;
            return nullptr;
        }
    }
}

UpdateError Transaction::write(QFile *file, const char *data, qint64 size)
{
    UpdateError error = fileSystem->write(file, data, size);
    if (error.isError()) {
        const std::lock_guard<std::mutex> lock(writtenMutex);
        error.path = written.value(file).destination;
    }
    return error;
}

UpdateError Transaction::finish(QFile *file, bool readOnly, int permissions)
{
#ifdef Q_OS_WIN
    Q_UNUSED(permissions)
    // Windows flushes no more than a file at a time: each by the thread that wrote it.
    UpdateError error = fileSystem->flush(file);
    Written names;
    {
        const std::lock_guard<std::mutex> lock(writtenMutex);
        names = written.value(file);
    }
    file->close();
    // The attribute is the file's own: the rename takes it along.
    if (!error.isError() && readOnly)
        error = fileSystem->setReadOnly(names.temporary, true);
    if (error.isError())
        error.path = names.destination;
    else
        noteIdentity(file, names.temporary);
    return error;
#else
    Q_UNUSED(readOnly)
    // Of the open file, written whole: what a look by its name after the close would
    // give, a change of mode aside.
    struct stat st;
    const QByteArray identity = ::fstat(file->handle(), &st) == 0 ? fileIdentity(st) : QByteArray();
    // Most entries ask for the mode the umask gave the file already.
    if (permissions >= 0 && (identity.isEmpty() || int(st.st_mode & 07777) != permissions)
        && ::fchmod(file->handle(), mode_t(permissions)) != 0) {
        const std::lock_guard<std::mutex> lock(writtenMutex);
        return UpdateError::fromSystem(errno, written.value(file).destination);
    }
    // The commit's one flush of the file system then finds little left to write;
    // small files it writes best all together.
    if (!identity.isEmpty() && st.st_size >= writebackSize)
        startWriteback(file);
    file->close();
    const std::lock_guard<std::mutex> lock(writtenMutex);
    const auto found = written.find(file);
    if (found != written.end())
        found->identity = identity;
    return UpdateError();
#endif
}

// What the destination will be once the file is moved there: recovery rolls
// back only a file that still is.
void Transaction::noteIdentity(const QFile *file, const QString &temporary)
{
    const QByteArray identity = fileIdentity(temporary);
    const std::lock_guard<std::mutex> lock(writtenMutex);
    const auto found = written.find(file);
    if (found != written.end())
        found->identity = identity;
}

void Transaction::discard(std::unique_ptr<QFile> file)
{
    if (!file)
        return;
    QString temporary;
    {
        const std::lock_guard<std::mutex> lock(writtenMutex);
        temporary = written.take(file.get()).temporary;
    }
    // Windows deletes no file that is still open.
    file->close();
    fileSystem->remove(temporary);
}

void Transaction::startWriteback(QFile *file)
{
#ifdef Q_OS_LINUX
    ::sync_file_range(file->handle(), 0, 0, SYNC_FILE_RANGE_WRITE);
#else
    Q_UNUSED(file)
#endif
}

UpdateError Transaction::makeFolder(const QString &path, QStringList *made)
{
    QStringList missing;
    for (QString folder = QDir::cleanPath(path); folder.size() > prefix.size() && !present(folder);
         folder = QFileInfo(folder).path())
        missing.prepend(folder);
    // Noted before they are made: a kill right after must not leave them behind.
    for (const QString &folder : qAsConst(missing)) {
        const UpdateError noted = journal.noteFolder(relative(folder));
        if (noted.isError())
            return noted;
    }
    madeFolders << missing;
    const UpdateError error = fileSystem->makeFolder(path);
    if (made && !error.isError())
        *made << missing;
    return error;
}

void Transaction::append(const QString &entryName, const QString &destination, std::unique_ptr<QFile> file)
{
    Written staged;
    {
        const std::lock_guard<std::mutex> lock(writtenMutex);
        staged = written.take(file.get());
    }
    const auto found = pendingIndex.constFind(destination);
    if (found != pendingIndex.constEnd()) {
        // The later of two entries for one file wins.
        Pending &earlier = pending[size_t(*found)];
        fileSystem->remove(earlier.temporary);
        earlier = Pending{entryName, destination, staged.temporary, QString(), staged.identity, State::Staged};
    } else {
        pendingIndex.insert(destination, int(pending.size()));
        pending.push_back({entryName, destination, staged.temporary, QString(), staged.identity, State::Staged});
    }
}

void Transaction::drop(const QString &entryName, const QString &destination)
{
    if (pendingIndex.contains(destination))
        return; // the package has it again
    pendingIndex.insert(destination, int(pending.size()));
    Pending removal{entryName, destination, QString(), QString(), QByteArray(), State::Staged};
    removal.removal = true;
    pending.push_back(std::move(removal));
}

// Each old file back over the new one, or the new one gone where there was
// none; true when nothing was left undone.
bool Transaction::putBack(Pending &entry)
{
    UpdateError undone;
    switch (entry.state) {
    case State::In:
        undone = entry.aside.isEmpty() ? fileSystem->remove(entry.destination)
                                       : fileSystem->replace(entry.aside, entry.destination);
        break;
    case State::MovedAside:
        undone = fileSystem->replace(entry.aside, entry.destination);
        break;
    case State::Linked:
        // The old file is in place either way; a second name left over goes at the next recovery.
        if (fileSystem->remove(entry.aside).isError() && present(entry.aside))
            undone = UpdateError::make(UpdateError::FileFailed, entry.aside);
        break;
    case State::Staged:
        break;
    }
    // A staged file that stays is the next recovery's to remove, by the journal.
    if (entry.state != State::In && !entry.removal && fileSystem->remove(entry.temporary).isError()
        && present(entry.temporary))
        return false;
    return !undone.isError();
}

void Transaction::flushFolders(bool movedOnly)
{
    QSet<QString> folders;
    for (const Pending &entry : pending) {
        // A dropped file that was not there moved nothing.
        if (!movedOnly || !entry.removal || !entry.aside.isEmpty())
            folders.insert(folderOf(entry.destination));
    }
    const QStringList list = folders.values();
#ifndef Q_OS_WIN
    // After the moves one syncfs of each file system puts every rename on the
    // disk, sooner than a flush of each folder. A rollback has removed folders.
    if (movedOnly && !fileSystem->flushFileSystems(list).isError())
        return;
#endif
    inParallel(size_t(list.size()), workersFor(size_t(list.size()), 4),
               [&](size_t i) { fileSystem->flushFolder(list.at(int(i))); });
}

// Forgets what was staged and closes the journal, kept when keep says so.
void Transaction::end(bool keep)
{
    // An earlier run's old copies go with this journal, or stay named in it.
    if (!removeOldCopies(carriedCopies(), fileSystem))
        keep = true;
    journal.close(keep);
    fileSystem->flushFolder(prefix);
    forget();
}

void Transaction::forget()
{
    pending.clear();
    pendingIndex.clear();
    madeFolders.clear();
    const std::lock_guard<std::mutex> lock(stagingMutex);
    stagingFolders.clear();
}

void Transaction::rollBack()
{
    if (!journal.isOpen() && pending.empty() && madeFolders.isEmpty())
        return;
    bool kept = true;
    // Last moved first.
    for (auto it = pending.rbegin(); it != pending.rend(); ++it)
        kept = putBack(*it) && kept;
    for (auto it = madeFolders.crbegin(); it != madeFolders.crend(); ++it)
        fileSystem->removeFolder(*it);
    flushFolders(false);
    // What could not be put back is left to the next run's recovery, by the journal.
    end(!kept);
}

UpdateError Transaction::at(UpdateError error, const Pending &entry) const
{
    error.entry = entry.entryName;
    // A staged copy that another program holds is named as it is.
    if (error.path != entry.temporary || entry.temporary.isEmpty())
        error.path = entry.destination;
    return error;
}

Transaction::Stop Transaction::stop(UpdateError error, const Pending *entry)
{
    stopped = entry ? at(error, *entry) : error;
    rollBack();
    return stopped.asksUser() ? Blocked : WriteFailed;
}

// Every staged file on the disk: a rename must never name data that a power cut can lose.
UpdateError Transaction::flushStaged()
{
    QStringList staged{prefix.isEmpty() ? QStringLiteral(".") : prefix.left(prefix.size() - 1)};
    QSet<QString> stagedIn;
    for (const Pending &entry : pending) {
        const QString folder = folderOf(entry.destination);
        if (!entry.removal && !stagedIn.contains(folder)) {
            stagedIn.insert(folder);
            staged << folder;
        }
    }
    return stagedIn.isEmpty() ? UpdateError() : fileSystem->flushFileSystems(staged);
}

// Dropped files go first: a stop at any file of the package then puts them back too.
void Transaction::removalsFirst()
{
    std::stable_partition(pending.begin(), pending.end(), [](const Pending &entry) { return entry.removal; });
    pendingIndex.clear();
    for (size_t i = 0; i < pending.size(); ++i)
        pendingIndex.insert(pending[i].destination, int(i));
}

// The entries from from on, by folder, each folder's in their order.
std::vector<std::vector<size_t>> Transaction::byFolder(size_t from) const
{
    std::vector<std::vector<size_t>> groups;
    QHash<QString, size_t> groupOf;
    for (size_t i = from; i < pending.size(); ++i) {
        const QString folder = folderOf(pending[i].destination);
        auto found = groupOf.find(folder);
        if (found == groupOf.end()) {
            found = groupOf.insert(folder, groups.size());
            groups.emplace_back();
        }
        groups[*found].push_back(i);
    }
    return groups;
}

// What stands at each destination, looked at once for the check, the journal and the moves.
void Transaction::lookAtDestinations()
{
    inParallel(pending.size(), workersFor(pending.size(), 64), [this](size_t i) {
        Pending &entry = pending[i];
#ifdef Q_OS_WIN
        entry.present = present(entry.destination);
        entry.folder = isFolder(entry.destination);
#else
        struct stat st;
        entry.present = ::lstat(QFile::encodeName(entry.destination).constData(), &st) == 0;
        entry.folder = entry.present && S_ISDIR(st.st_mode);
#endif
    });
}

// Nothing is replaced while anything stops the whole: a folder where a file
// goes, a program running from the installation.
UpdateError Transaction::checkNothingInTheWay()
{
    lookAtDestinations();
    QStringList existing;
    for (const Pending &entry : pending) {
        if (entry.removal) {
            // Only a file goes; a folder the user made in its place stays.
            if (entry.present && !entry.folder)
                existing << entry.destination;
            continue;
        }
        if (entry.folder)
            return at(UpdateError::folderInTheWay(entry.destination), entry);
        if (entry.present)
            existing << entry.destination;
    }
    // Even with nothing of it replaced: on Linux a program running from the
    // installation would mix its old files with the new ones it loads later.
    UpdateError inUse = fileSystem->findInUse(prefix, existing);
    if (inUse.isError()) {
        for (const Pending &entry : pending) {
            if (entry.destination == inUse.path)
                inUse.entry = entry.entryName;
        }
    }
    return inUse;
}

// Names a place aside for every old file, and journals every file the moves
// touch before the first of them.
UpdateError Transaction::writeJournal()
{
    // Each old file's place is in its folder: folders are named on several threads.
    const std::vector<std::vector<size_t>> groups = byFolder(0);
    inParallel(groups.size(), workersFor(pending.size(), 64), [this, &groups](size_t g) {
        QSet<QString> asides;
        for (const size_t i : groups[g]) {
            Pending &entry = pending[i];
            if (!entry.present || entry.folder)
                continue; // a dropped file that is not there, or a folder, stays as it is
            const QString folder = folderOf(entry.destination);
            do
                entry.aside = folder + ::temporaryName();
            while (asides.contains(entry.aside) || present(entry.aside));
            asides.insert(entry.aside);
        }
    });
    std::vector<const Pending *> moved;
    moved.reserve(pending.size());
    for (const Pending &entry : pending) {
        if (!entry.removal || !entry.aside.isEmpty())
            moved.push_back(&entry); // a dropped file with nothing to remove has no line
    }
    constexpr size_t linesPerPart = 4096;
    std::vector<QByteArray> parts((moved.size() + linesPerPart - 1) / linesPerPart);
    inParallel(parts.size(), workersFor(moved.size(), linesPerPart), [&](size_t part) {
        QVector<Journal::Move> moves;
        const size_t end = std::min(moved.size(), (part + 1) * linesPerPart);
        for (size_t i = part * linesPerPart; i < end; ++i) {
            const Pending &entry = *moved[i];
            moves.append({relative(entry.destination), entry.removal ? QString() : fileNameOf(entry.temporary),
                          entry.aside.isEmpty() ? QString() : fileNameOf(entry.aside), entry.identity});
        }
        parts[part] = Journal::lines(moves);
    });
    QByteArray lines;
    for (const QByteArray &part : parts)
        lines += part;
    // The staged files' names went to the disk with their file system, before the journal names them.
    return journal.noteLines(lines);
}

UpdateError Transaction::moveIn(Pending &entry)
{
    if (entry.removal) {
        // One rename: the file is either in place or aside, never both nor neither.
        if (entry.aside.isEmpty())
            return UpdateError();
        const UpdateError moved = patiently([&] { return fileSystem->replace(entry.destination, entry.aside); });
        if (!moved.isError())
            entry.state = State::In;
        return moved;
    }
#ifdef Q_OS_WIN
    // Nothing is linked or moved while either file is held: a stop then leaves
    // no second name behind, and names the file that is held.
    const UpdateError held = patiently([&] {
        UpdateError error = heldAgainstMoving(entry.temporary);
        if (!error.isError() && entry.present)
            error = heldAgainstMoving(entry.destination);
        return error;
    });
    if (held.isError())
        return held;
#endif
    if (!entry.aside.isEmpty()) {
        // A second name keeps the old file and leaves no moment without one. Not
        // for a read-only file on Windows: its replace clears the attribute, which
        // both names share, and a rollback would bring it back without.
        if (!isReadOnly(entry.destination) && !fileSystem->link(entry.destination, entry.aside).isError()) {
            entry.state = State::Linked;
        } else {
            const UpdateError moved = patiently([&] { return fileSystem->replace(entry.destination, entry.aside); });
            if (moved.isError())
                return moved;
            entry.state = State::MovedAside;
        }
    }
    const UpdateError replaced = patiently([&] { return fileSystem->replace(entry.temporary, entry.destination); });
    if (!replaced.isError())
        entry.state = State::In;
    return replaced;
}

// Dropped files first, one after another; then the files of each folder on a
// thread, several folders at once. The first failure stops every thread before
// its next file, and all is rolled back.
Transaction::Stop Transaction::moveIn(const std::atomic<bool> *cancel)
{
    std::atomic<bool> halted{false};
    std::atomic<bool> cancelled{false};
    std::mutex failureMutex;
    UpdateError failure;
    const Pending *failedAt = nullptr;
    const auto moveOne = [&](Pending &entry) {
        if (halted.load(std::memory_order_relaxed))
            return false;
        if (isCancelled(cancel)) {
            cancelled = true;
            halted = true;
            return false;
        }
        const UpdateError moved = moveIn(entry);
        if (!moved.isError())
            return true;
        const std::lock_guard<std::mutex> lock(failureMutex);
        if (!failedAt) {
            failure = moved;
            failedAt = &entry;
        }
        halted = true;
        return false;
    };
    size_t removals = 0;
    while (removals < pending.size() && pending[removals].removal && moveOne(pending[removals]))
        ++removals;
    if (!halted) {
        const std::vector<std::vector<size_t>> groups = byFolder(removals);
        inParallel(groups.size(), workersFor(pending.size() - removals, 16), [&](size_t g) {
            for (const size_t i : groups[g]) {
                if (!moveOne(pending[i]))
                    return;
            }
        });
    }
    if (failedAt)
        return stop(failure, failedAt);
    if (cancelled) {
        rollBack();
        return Cancelled;
    }
    flushFolders(true);
    return NoStop;
}

QStringList Transaction::carriedCopies() const
{
    QStringList files;
    for (const QString &copy : journal.carried())
        files << prefix + copy;
    return files;
}

QStringList Transaction::oldCopies() const
{
    QStringList files;
    for (const Pending &entry : pending) {
        if (!entry.aside.isEmpty())
            files << entry.aside;
    }
    return files;
}

// The new version is in: what is left is tidying up, which recovery would also do.
// Several threads at once: freeing an old file's blocks and pages takes longer than its rename.
// The updater's own running files on Windows stay until its next run.
bool Transaction::removeOldCopies(const QStringList &files, FileSystem *fileSystem)
{
    std::atomic<bool> all{true};
    inParallel(size_t(files.size()), workersFor(size_t(files.size()), 16), [&](size_t i) {
        const QString &file = files.at(int(i));
        if (fileSystem->remove(file).isError() && present(file))
            all = false;
    });
    return all;
}

Transaction::Stop Transaction::commit(const std::atomic<bool> *cancel)
{
    stopped = UpdateError();
    if (isCancelled(cancel)) {
        rollBack();
        return Cancelled;
    }
    UpdateError error = flushStaged();
    if (error.isError())
        return stop(error);
    removalsFirst();
    error = checkNothingInTheWay();
    if (!error.isError())
        error = writeJournal();
    if (error.isError())
        return stop(error);
    const Stop moved = moveIn(cancel);
    if (moved != NoStop)
        return moved;
    if (TidyUp *later = TidyUp::current()) {
        // The journal stays until the old copies are gone.
        later->left.push_back({prefix, fileSystem, oldCopies() + carriedCopies()});
        journal.close(true);
        forget();
        return NoStop;
    }
    end(!removeOldCopies(oldCopies(), fileSystem));
    return NoStop;
}

UpdateError Transaction::stopError() const
{
    return stopped;
}

namespace {
// A move of the journal, by full paths.
struct Record
{
    QString destination;
    QString staged; // empty: a file the package dropped
    QString aside;  // empty: there was no old file
    QByteArray identity; // what the run put at destination; empty: not known
    bool removal = false;
};

QVector<Record> recordsOf(const QVector<Journal::Move> &moves, const QString &prefix)
{
    QVector<Record> records;
    records.reserve(moves.size());
    for (const Journal::Move &move : moves) {
        const QString destination = prefix + move.destination;
        const QString at = folderOf(destination);
        records << Record{destination, move.isRemoval() ? QString() : at + move.staged,
                          move.aside.isEmpty() ? QString() : at + move.aside, move.identity, move.isRemoval()};
    }
    return records;
}

// The run's new file at the destination, as far as the journal can tell.
bool isOurs(const Record &record)
{
    return record.identity.isEmpty() || fileIdentity(record.destination) == record.identity;
}

// Every new file in place: only the old copies were still to go.
bool everyNewIn(const QVector<Record> &records)
{
    for (const Record &record : records) {
        if (record.removal ? present(record.destination) : present(record.staged) || !isOurs(record))
            return false;
    }
    return true;
}

// The old copies that could not be removed.
QStringList removeOldCopies(const QVector<Record> &records, FileSystem *files)
{
    QStringList kept;
    for (const Record &record : records) {
        if (!record.aside.isEmpty() && present(record.aside) && files->remove(record.aside).isError()
            && present(record.aside))
            kept << record.aside;
    }
    return kept;
}

// Last moved first: each old file back where it was, each new one gone; a
// file that is no longer what the run left (a newer install's) stays, and its
// old copy goes. The first failure to put a file back; *superseded counts the
// files left as they are, *kept the copies no longer needed that could not go.
UpdateError undo(const QVector<Record> &records, FileSystem *files, int *superseded, QStringList *kept)
{
    UpdateError first;
    const auto keep = [&first](const UpdateError &error) {
        if (error.isError() && !first.isError())
            first = error;
    };
    // A second name of the file in place, or the old copy of one written over since:
    // one still held is no reason to hold the run.
    const auto drop = [files, kept](const QString &copy) {
        if (files->remove(copy).isError() && present(copy))
            *kept << copy;
    };
    for (auto it = records.crbegin(); it != records.crend(); ++it) {
        const Record &record = *it;
        const bool hasAside = !record.aside.isEmpty() && present(record.aside);
        if (record.removal) {
            // Renamed aside or not at all: back where it was, unless a file has come since.
            if (hasAside && !present(record.destination)) {
                keep(files->replace(record.aside, record.destination));
            } else if (hasAside) {
                ++*superseded;
                drop(record.aside);
            }
        } else if (present(record.staged)) {
            // Not moved in: the old file is where it was (a second name aside), or moved aside.
            if (hasAside && present(record.destination))
                drop(record.aside);
            else if (hasAside)
                keep(files->replace(record.aside, record.destination));
        } else if (present(record.destination) && !isOurs(record)) {
            // Put back already, or written over since: either way not the run's to undo.
            if (hasAside) {
                ++*superseded;
                drop(record.aside);
            }
        } else if (record.aside.isEmpty()) {
            if (present(record.destination))
                keep(files->remove(record.destination));
        } else if (hasAside) {
            keep(files->replace(record.aside, record.destination));
        }
    }
    return first;
}

// The updater's temporaries right in folder, never through a link of their own.
void removeTemporariesIn(const QString &folder, const QSet<QString> &kept, FileSystem *files)
{
    const QDir dir(folder.isEmpty() ? QStringLiteral(".") : folder);
    const QStringList found = dir.entryList({temporaryNameFilter()},
                                            QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks);
    for (const QString &name : found) {
        const QString path = folder + name;
        if (::isTemporaryName(name) && !kept.contains(path))
            files->remove(path);
    }
}

// An earlier release's journal names no folder it staged in: its temporaries
// anywhere in the installation, no link followed.
void removeEveryTemporary(const QString &folder, FileSystem *files)
{
    QDirIterator it(folder.isEmpty() ? QStringLiteral(".") : folder, {temporaryNameFilter()},
                    QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (::isTemporaryName(it.fileName()))
            files->remove(path);
    }
}

// The staged files no move took: those the records name, and any other in the folders staged in.
void removeStaged(const Journal::Contents &journal, const QVector<Record> &records, const QString &folder,
                  const QString &prefix, const QSet<QString> &kept, FileSystem *files)
{
    for (const Record &record : records) {
        if (!record.staged.isEmpty() && present(record.staged))
            files->remove(record.staged);
    }
    // Cut before its first line was whole, it may be an earlier release's.
    if (journal.version < 2) {
        removeEveryTemporary(folder, files);
        return;
    }
    for (const QString &staging : journal.staging)
        removeTemporariesIn(staging.isEmpty() ? prefix : prefix + staging + QLatin1Char('/'), kept, files);
}
} // namespace

Recovery recoverEarlierUpdate(const QString &folder, FileSystem *fileSystem)
{
    FileSystem *files = fileSystem ? fileSystem : FileSystem::native();
    const QString prefix = prefixOf(folder);
    const QString journalPath = prefix + ::journalName();
    const Journal::Contents journal = Journal::read(prefix);
    Recovery recovery;
    switch (journal.state) {
    case Journal::Contents::Missing:
        return recovery;
    case Journal::Contents::Refused:
        // Not ours: nothing it names is touched, nor is it. A commit replaces it with its own.
        recovery.journalLeft = true;
        recovery.note = QStringLiteral("%1 refused and left as it is: %2").arg(journalPath, journal.reason);
        return recovery;
    case Journal::Contents::Unreadable:
        recovery.journalLeft = true;
        recovery.error = UpdateError::make(UpdateError::FileFailed, journalPath, journal.reason);
        recovery.note = QStringLiteral("%1 cannot be read, kept for the next run: %2").arg(journalPath, journal.reason);
        return recovery;
    case Journal::Contents::Cut:
    case Journal::Contents::Complete:
        break;
    }
    const QVector<Record> records = recordsOf(journal.moves, prefix);
    const bool complete = journal.state == Journal::Contents::Complete;
    const bool finished = complete && everyNewIn(records);
    // Garbage whatever this run did: an earlier run's copies it carried on.
    QStringList kept;
    for (const QString &copy : journal.left) {
        const QString path = prefix + copy;
        if (present(path) && files->remove(path).isError() && present(path))
            kept << path;
    }
    if (finished) {
        kept += removeOldCopies(records, files);
    } else if (complete) {
        int superseded = 0;
        const UpdateError undone = undo(records, files, &superseded, &kept);
        if (superseded > 0)
            recovery.note = QStringLiteral("%1 files changed since run %2, left as they are")
                                .arg(superseded)
                                .arg(QString::fromLatin1(journal.run));
        if (undone.isError()) {
            // Every old copy stays with the journal: the next run puts them back.
            recovery.error = undone;
            recovery.journalLeft = true;
            recovery.note += (recovery.note.isEmpty() ? QString() : QStringLiteral("; "))
                             + QStringLiteral("run %1 not undone, kept for the next run: %2")
                                   .arg(QString::fromLatin1(journal.run), undone.describe());
            return recovery;
        }
    }
    const QSet<QString> keptSet(kept.cbegin(), kept.cend());
    removeStaged(journal, records, folder, prefix, keptSet, files);
    // Made for the new version, which is not in.
    if (!finished) {
        for (auto at = journal.folders.crbegin(); at != journal.folders.crend(); ++at)
            files->removeFolder(prefix + *at);
    }
    QSet<QString> touched;
    for (const Record &record : records)
        touched.insert(folderOf(record.destination));
    for (const QString &at : qAsConst(touched))
        files->flushFolder(at);
    if (!kept.isEmpty()) {
        // Every file is where it belongs; only copies still held are left, for
        // the next run. A journal of them alone: the next commit's carries them on.
        QStringList relativeKept;
        for (const QString &copy : qAsConst(kept))
            relativeKept << copy.mid(prefix.size());
        Journal::keepOnly(prefix, relativeKept, files);
        recovery.journalLeft = true;
        recovery.note += (recovery.note.isEmpty() ? QString() : QStringLiteral("; "))
                         + QStringLiteral("%1 old copies still held, kept for the next run").arg(kept.size());
        return recovery;
    }
    const UpdateError removed = files->remove(journalPath);
    files->flushFolder(prefix);
    if (removed.isError() && present(journalPath)) {
        recovery.error = removed;
        recovery.journalLeft = true;
    }
    return recovery;
}

UpdateError recoverInstallation(const QString &folder, FileSystem *fileSystem)
{
    return recoverEarlierUpdate(folder, fileSystem).error;
}
