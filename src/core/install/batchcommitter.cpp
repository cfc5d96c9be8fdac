#include "batchcommitter.h"

#include "filesystem.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QUrl>

#include <QThread>

#include <algorithm>
#include <thread>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sched.h>
#endif

namespace {
constexpr int maxThreads = 8;
#ifndef Q_OS_WIN
constexpr qint64 writebackSize = 1 << 20;
#endif
const QLatin1String temporaryPrefix(".twk-");
constexpr int temporaryLetters = 6;
const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
const QLatin1String journalFile(".twk-journal");
const QByteArray journalHeader = "tarnwick-journal 1";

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

bool isFolder(const QString &path)
{
    const QFileInfo info(path);
    return info.isDir() && !info.isSymLink();
}


QByteArray encoded(const QString &name)
{
    return QUrl::toPercentEncoding(name);
}

QString decoded(const QByteArray &name)
{
    return QUrl::fromPercentEncoding(name);
}

QString prefixOf(const QString &folder)
{
    return folder.isEmpty() || folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
}
} // namespace

BatchCommitter::BatchCommitter(const QString &installFolder, FileSystem *files)
    : prefix(prefixOf(installFolder))
    , fileSystem(files ? files : FileSystem::native())
{
}

BatchCommitter::~BatchCommitter()
{
    rollBack();
}

QString BatchCommitter::temporaryName()
{
    QString name = temporaryPrefix;
    for (int i = 0; i < temporaryLetters; ++i)
        name += QLatin1Char(letters[QRandomGenerator::global()->bounded(int(sizeof letters) - 1)]);
    return name;
}

int BatchCommitter::threadCount()
{
    int count = 0;
#ifdef Q_OS_LINUX
    // The processors this process may run on: taskset and cgroups count.
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        count = CPU_COUNT(&set);
#endif
    if (count <= 0)
        count = QThread::idealThreadCount();
    return qBound(1, count, maxThreads);
}

QString BatchCommitter::journalName()
{
    return journalFile;
}

bool BatchCommitter::isTemporaryName(const QString &fileName)
{
    if (fileName.size() != temporaryPrefix.size() + temporaryLetters || !fileName.startsWith(temporaryPrefix))
        return false;
    for (int i = temporaryPrefix.size(); i < fileName.size(); ++i) {
        const QChar c = fileName.at(i);
        if (c.unicode() >= 128 || !c.isLetterOrNumber())
            return false;
    }
    return true;
}

void BatchCommitter::removeMovedAside(const QString &programFolder)
{
#ifdef Q_OS_WIN
    // The program's DLLs and the plugin folders beside it.
    const auto removeIn = [](const QDir &dir) {
        const QStringList found = dir.entryList({temporaryPrefix + QStringLiteral("??????")},
                                                QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks);
        for (const QString &name : found) {
            if (isTemporaryName(name))
                FileSystem::native()->remove(dir.filePath(name));
        }
    };
    const QDir dir(programFolder);
    removeIn(dir);
    for (const QString &name : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks))
        removeIn(QDir(dir.filePath(name)));
#else
    // A rename replaces a running program here: nothing is ever moved aside.
    Q_UNUSED(programFolder);
#endif
}

QString BatchCommitter::relative(const QString &path) const
{
    return path.mid(prefix.size());
}

UpdateError BatchCommitter::note(const QByteArray &line)
{
    if (!journal) {
        const UpdateError opened = openJournal();
        if (opened.isError())
            return opened;
    }
    return fileSystem->write(journal.get(), line.constData(), line.size());
}

UpdateError BatchCommitter::openJournal()
{
    // A run that ended without its journal has been recovered before this one starts.
    if (!prefix.isEmpty() && !isFolder(prefix)) {
        const UpdateError made = fileSystem->makeFolder(prefix);
        if (made.isError())
            return made;
    }
    const QString path = prefix + journalFile;
    if (present(path))
        fileSystem->remove(path);
    auto file = std::make_unique<QFile>(path);
    const UpdateError created = fileSystem->createNew(file.get());
    if (created.isError())
        return created;
    journal = std::move(file);
    return note(journalHeader + '\n');
}

std::unique_ptr<QFile> BatchCommitter::createTemporary(const QString &destination, UpdateError *error)
{
    const QString folder = folderOf(destination);
    for (int attempt = 0;; ++attempt) {
        const QString name = temporaryName();
        auto file = std::make_unique<QFile>(folder + name);
        UpdateError created = fileSystem->createNew(file.get());
        if (!created.isError()) {
            const std::lock_guard<std::mutex> lock(writtenMutex);
            written.insert(file.get(), {folder + name, destination});
            return file;
        }
        if (!isNameTaken(created) || attempt == 100) {
            created.path = destination;
            *error = created;
            return nullptr;
        }
    }
}

UpdateError BatchCommitter::write(QFile *file, const char *data, qint64 size)
{
    UpdateError error = fileSystem->write(file, data, size);
    if (error.isError()) {
        const std::lock_guard<std::mutex> lock(writtenMutex);
        error.path = written.value(file).destination;
    }
    return error;
}

UpdateError BatchCommitter::finish(QFile *file, bool readOnly)
{
#ifdef Q_OS_WIN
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
    return error;
#else
    Q_UNUSED(readOnly)
    // The commit's one flush of the file system then finds little left to write;
    // small files it writes best all together.
    if (file->size() >= writebackSize)
        startWriteback(file);
#endif
    file->close();
    return UpdateError();
}

void BatchCommitter::discard(std::unique_ptr<QFile> file)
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

void BatchCommitter::startWriteback(QFile *file)
{
#ifdef Q_OS_LINUX
    ::sync_file_range(file->handle(), 0, 0, SYNC_FILE_RANGE_WRITE);
#else
    Q_UNUSED(file)
#endif
}

UpdateError BatchCommitter::makeFolder(const QString &path)
{
    QStringList missing;
    for (QString folder = QDir::cleanPath(path); folder.size() > prefix.size() && !present(folder);
         folder = QFileInfo(folder).path())
        missing.prepend(folder);
    // Noted before they are made: a kill right after must not leave them behind.
    for (const QString &folder : qAsConst(missing)) {
        const UpdateError noted = note("folder " + encoded(relative(folder)) + '\n');
        if (noted.isError())
            return noted;
    }
    madeFolders << missing;
    return fileSystem->makeFolder(path);
}

void BatchCommitter::append(const QString &entryName, const QString &destination, std::unique_ptr<QFile> file)
{
    QString temporary;
    {
        const std::lock_guard<std::mutex> lock(writtenMutex);
        temporary = written.take(file.get()).temporary;
    }
    const auto found = pendingIndex.constFind(destination);
    if (found != pendingIndex.constEnd()) {
        // The later of two entries for one file wins.
        Pending &earlier = pending[size_t(*found)];
        fileSystem->remove(earlier.temporary);
        earlier = Pending{entryName, destination, temporary, QString(), State::Staged};
    } else {
        pendingIndex.insert(destination, int(pending.size()));
        pending.push_back({entryName, destination, temporary, QString(), State::Staged});
    }
}

void BatchCommitter::drop(const QString &entryName, const QString &destination)
{
    if (pendingIndex.contains(destination))
        return; // the package has it again
    pendingIndex.insert(destination, int(pending.size()));
    Pending removal{entryName, destination, QString(), QString(), State::Staged};
    removal.removal = true;
    pending.push_back(std::move(removal));
}

void BatchCommitter::closeJournal()
{
    if (!journal)
        return;
    journal->close();
    if (!journalKept)
        fileSystem->remove(prefix + journalFile);
    journal.reset();
}

void BatchCommitter::rollBack()
{
    if (!journal && pending.empty() && madeFolders.isEmpty())
        return;
    bool kept = true;
    // Last moved first: each old file back over the new one, or the new one gone where there was none.
    for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
        Pending &entry = *it;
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
            fileSystem->remove(entry.aside);
            break;
        case State::Staged:
            break;
        }
        if (entry.state != State::In && !entry.removal)
            fileSystem->remove(entry.temporary);
        kept = kept && !undone.isError();
    }
    for (auto it = madeFolders.crbegin(); it != madeFolders.crend(); ++it)
        fileSystem->removeFolder(*it);
    if (!pending.empty()) {
        QSet<QString> folders;
        for (const Pending &entry : pending)
            folders.insert(folderOf(entry.destination));
        for (const QString &folder : qAsConst(folders))
            fileSystem->flushFolder(folder);
    }
    // What could not be put back is left to the next run's recovery, by the journal.
    journalKept = !kept;
    closeJournal();
    fileSystem->flushFolder(prefix);
    pending.clear();
    pendingIndex.clear();
    madeFolders.clear();
}

BatchCommitter::Stop BatchCommitter::stop(UpdateError error, const Pending *at)
{
    if (at) {
        error.entry = at->entryName;
        error.path = at->destination;
    }
    stopped = error;
    rollBack();
    return error.asksUser() ? Blocked : WriteFailed;
}

BatchCommitter::Stop BatchCommitter::commit(const std::atomic<bool> *cancel)
{
    stopped = UpdateError();
    const auto cancelled = [cancel] { return cancel && cancel->load(std::memory_order_relaxed); };
    if (cancelled()) {
        rollBack();
        return Cancelled;
    }
    // Every file on the disk first: a rename must never name data that a power cut can lose.
    QStringList staged{prefix.isEmpty() ? QStringLiteral(".") : prefix.left(prefix.size() - 1)};
    QSet<QString> stagedIn;
    for (const Pending &entry : pending) {
        const QString folder = folderOf(entry.destination);
        if (!entry.removal && !stagedIn.contains(folder)) {
            stagedIn.insert(folder);
            staged << folder;
        }
    }
    if (!stagedIn.isEmpty()) {
        const UpdateError flushed = fileSystem->flushFileSystems(staged);
        if (flushed.isError())
            return stop(flushed, nullptr);
    }

    // Dropped files go first: a stop at any file of the package then puts them back too.
    std::stable_partition(pending.begin(), pending.end(), [](const Pending &entry) { return entry.removal; });
    pendingIndex.clear();
    for (size_t i = 0; i < pending.size(); ++i)
        pendingIndex.insert(pending[i].destination, int(i));

    // Nothing is replaced while anything stops the whole.
    QStringList existing;
    for (const Pending &entry : pending) {
        if (entry.removal) {
            // Only a file goes; a folder the user made in its place stays.
            if (present(entry.destination) && !isFolder(entry.destination))
                existing << entry.destination;
            continue;
        }
        if (isFolder(entry.destination))
            return stop(UpdateError::folderInTheWay(entry.destination), &entry);
        if (present(entry.destination))
            existing << entry.destination;
    }
    UpdateError inUse = fileSystem->findInUse(prefix, existing);
    if (inUse.isError()) {
        for (const Pending &entry : pending) {
            if (entry.destination == inUse.path)
                inUse.entry = entry.entryName;
        }
        return stop(inUse, nullptr);
    }

    // The journal names every file the moves touch before the first of them.
    QSet<QString> asides;
    QSet<QString> folders;
    QByteArray lines;
    for (Pending &entry : pending) {
        const QString folder = folderOf(entry.destination);
        if (entry.removal && (!present(entry.destination) || isFolder(entry.destination)))
            continue; // nothing to remove: no aside, no line
        folders.insert(folder);
        if (present(entry.destination)) {
            do
                entry.aside = folder + temporaryName();
            while (asides.contains(entry.aside) || present(entry.aside));
            asides.insert(entry.aside);
        }
        if (entry.removal) {
            lines += "remove " + encoded(relative(entry.destination)) + ' '
                     + encoded(QFileInfo(entry.aside).fileName()) + '\n';
            continue;
        }
        lines += "file " + encoded(relative(entry.destination)) + ' ' + encoded(QFileInfo(entry.temporary).fileName())
                 + ' ' + (entry.aside.isEmpty() ? QByteArray("-") : encoded(QFileInfo(entry.aside).fileName()))
                 + '\n';
    }
    lines += "end\n";
    // The staged files' names went to the disk with their file system, before the journal names them.
    UpdateError journalled = note(lines);
    if (!journalled.isError())
        journalled = fileSystem->flush(journal.get());
    if (!journalled.isError())
        journalled = fileSystem->flushFolder(prefix);
    if (journalled.isError())
        return stop(journalled, nullptr);

    for (Pending &entry : pending) {
        if (cancelled()) {
            rollBack();
            return Cancelled;
        }
        if (entry.removal) {
            // One rename: the file is either in place or aside, never both nor neither.
            if (entry.aside.isEmpty())
                continue;
            const UpdateError moved = fileSystem->replace(entry.destination, entry.aside);
            if (moved.isError())
                return stop(moved, &entry);
            entry.state = State::In;
            continue;
        }
        if (!entry.aside.isEmpty()) {
            // A second name keeps the old file and leaves no moment without one. Not
            // for a read-only file on Windows: its replace clears the attribute, which
            // both names share, and a rollback would bring it back without.
            if (!isReadOnly(entry.destination) && !fileSystem->link(entry.destination, entry.aside).isError()) {
                entry.state = State::Linked;
            } else {
                const UpdateError moved = fileSystem->replace(entry.destination, entry.aside);
                if (moved.isError())
                    return stop(moved, &entry);
                entry.state = State::MovedAside;
            }
        }
        const UpdateError replaced = fileSystem->replace(entry.temporary, entry.destination);
        if (replaced.isError())
            return stop(replaced, &entry);
        entry.state = State::In;
    }
    for (const QString &folder : qAsConst(folders))
        fileSystem->flushFolder(folder);

    // The new version is in: what is left is tidying up, which recovery would also do.
    // Several threads at once: freeing an old file's blocks and pages takes longer than its rename.
    // The updater's own running files on Windows stay until its next run.
    QStringList asideFiles;
    for (const Pending &entry : pending) {
        if (!entry.aside.isEmpty())
            asideFiles << entry.aside;
    }
    const int removers = qMin(threadCount(), int(asideFiles.size() / 16) + 1);
    std::vector<std::thread> threads;
    for (int t = 1; t < removers; ++t) {
        threads.emplace_back([this, &asideFiles, t, removers] {
            for (int i = t; i < asideFiles.size(); i += removers)
                fileSystem->remove(asideFiles.at(i));
        });
    }
    for (int i = 0; i < asideFiles.size(); i += removers)
        fileSystem->remove(asideFiles.at(i));
    for (std::thread &thread : threads)
        thread.join();
    pending.clear();
    pendingIndex.clear();
    madeFolders.clear();
    journalKept = false;
    closeJournal();
    fileSystem->flushFolder(prefix);
    return NoStop;
}

UpdateError BatchCommitter::stopError() const
{
    return stopped;
}

UpdateError recoverInstallation(const QString &folder, FileSystem *fileSystem)
{
    FileSystem *files = fileSystem ? fileSystem : FileSystem::native();
    const QString prefix = prefixOf(folder);
    const QString journalPath = prefix + journalFile;
    struct Record
    {
        QString destination;
        QString staged;
        QString aside;
        bool removal = false; // a file the package dropped: staged is empty
    };
    QList<Record> records;
    QStringList folders;
    bool complete = false;
    QFile journal(journalPath);
    const bool journalled = journal.open(QIODevice::ReadOnly);
    if (journalled) {
        const QList<QByteArray> lines = journal.readAll().split('\n');
        journal.close();
        bool valid = !lines.isEmpty() && lines.first() == journalHeader;
        for (int i = 1; valid && i < lines.size(); ++i) {
            const QList<QByteArray> fields = lines.at(i).split(' ');
            if (fields.first() == "folder" && fields.size() == 2) {
                folders << prefix + decoded(fields.at(1));
            } else if (fields.first() == "file" && fields.size() == 4) {
                const QString destination = prefix + decoded(fields.at(1));
                const QString at = folderOf(destination);
                records << Record{destination, at + decoded(fields.at(2)),
                                  fields.at(3) == "-" ? QString() : at + decoded(fields.at(3))};
            } else if (fields.first() == "remove" && fields.size() == 3) {
                const QString destination = prefix + decoded(fields.at(1));
                records << Record{destination, QString(), folderOf(destination) + decoded(fields.at(2)), true};
            } else if (fields.first() == "end") {
                complete = true;
                break;
            } else if (!lines.at(i).isEmpty()) {
                valid = false; // cut short by the kill
            }
        }
    }

    UpdateError first;
    const auto keep = [&first](const UpdateError &error) {
        if (error.isError() && !first.isError())
            first = error;
    };
    // Every new file in place: only the old copies were still to go.
    bool everyNewIn = complete;
    for (const Record &record : qAsConst(records))
        everyNewIn = everyNewIn && (record.removal ? !present(record.destination) : !present(record.staged));
    if (complete && everyNewIn) {
        for (const Record &record : qAsConst(records)) {
            if (!record.aside.isEmpty() && present(record.aside))
                files->remove(record.aside);
        }
    } else if (complete) {
        for (auto it = records.crbegin(); it != records.crend(); ++it) {
            const Record &record = *it;
            if (record.removal) {
                // Renamed aside or not at all: back where it was.
                if (present(record.aside) && !present(record.destination))
                    keep(files->replace(record.aside, record.destination));
            } else if (present(record.staged)) {
                // Not moved in: the old file is where it was, or moved aside.
                if (!record.aside.isEmpty() && present(record.aside))
                    keep(present(record.destination) ? files->remove(record.aside)
                                                     : files->replace(record.aside, record.destination));
            } else if (record.aside.isEmpty()) {
                if (present(record.destination))
                    keep(files->remove(record.destination));
            } else if (present(record.aside)) {
                keep(files->replace(record.aside, record.destination));
            }
        }
    }

    // The staged files of a run that did not end, anywhere in the installation.
    QDirIterator it(folder.isEmpty() ? QStringLiteral(".") : folder,
                    {temporaryPrefix + QStringLiteral("??????")},
                    QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (BatchCommitter::isTemporaryName(it.fileName()))
            files->remove(path);
    }
    if (!everyNewIn) {
        for (auto at = folders.crbegin(); at != folders.crend(); ++at)
            files->removeFolder(*at);
    }
    if (journalled && !first.isError()) {
        QSet<QString> touched;
        for (const Record &record : qAsConst(records))
            touched.insert(folderOf(record.destination));
        for (const QString &at : qAsConst(touched))
            files->flushFolder(at);
        keep(files->remove(journalPath));
        files->flushFolder(prefix);
    }
    return first;
}
