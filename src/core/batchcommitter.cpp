#include "batchcommitter.h"

#include "filesystem.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#endif

namespace {
// About what one flush of the disk takes in at once without making a kill cost much.
constexpr int batchEntries = 64;
constexpr qint64 batchBytes = 32 << 20;

const QLatin1String temporaryPrefix(".twk-");
constexpr int temporaryLetters = 6;
const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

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
} // namespace

BatchCommitter::BatchCommitter(FileSystem *files)
    : fileSystem(files ? files : FileSystem::native())
{
}

QString BatchCommitter::temporaryName()
{
    QString name = temporaryPrefix;
    for (int i = 0; i < temporaryLetters; ++i)
        name += QLatin1Char(letters[QRandomGenerator::global()->bounded(int(sizeof letters) - 1)]);
    return name;
}

BatchCommitter::~BatchCommitter()
{
    dropFrom(0);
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

void BatchCommitter::removeTemporaries(const QString &folder, const QSet<QString> &keep)
{
    const QDir dir(folder);
    const QStringList found = dir.entryList({temporaryPrefix + QStringLiteral("??????")},
                                            QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks);
    for (const QString &name : found) {
        if (isTemporaryName(name) && !keep.contains(name))
            QFile::remove(dir.filePath(name));
    }
}

void BatchCommitter::removeMovedAside(const QString &programFolder)
{
#ifdef Q_OS_WIN
    // The program's DLLs and the plugin folders beside it.
    removeTemporaries(programFolder);
    const QDir dir(programFolder);
    for (const QString &name : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks))
        removeTemporaries(dir.filePath(name));
#else
    // A rename replaces a running program here: nothing is ever moved aside.
    Q_UNUSED(programFolder);
#endif
}

void BatchCommitter::removeLeftovers(const QString &folder)
{
    if (cleanedFolders.contains(folder))
        return;
    cleanedFolders.insert(folder);
    removeTemporaries(folder, ownTemporaries);
}

std::unique_ptr<QFile> BatchCommitter::createTemporary(const QString &destination, UpdateError *error)
{
    const QString folder = folderOf(destination);
    removeLeftovers(folder);
    for (int attempt = 0;; ++attempt) {
        const QString name = temporaryName();
        auto file = std::make_unique<QFile>(folder + name);
        UpdateError created = fileSystem->createNew(file.get());
        if (!created.isError()) {
            ownTemporaries.insert(name);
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
    if (error.isError())
        error.path = written.value(file).destination;
    return error;
}

void BatchCommitter::remove(std::unique_ptr<QFile> file, const QString &temporary)
{
    if (!file)
        return;
    // Windows deletes no file that is still open.
    file->close();
    fileSystem->remove(temporary);
}

void BatchCommitter::discard(std::unique_ptr<QFile> file)
{
    if (!file)
        return;
    const QString temporary = written.take(file.get()).temporary;
    remove(std::move(file), temporary);
}

void BatchCommitter::startWriteback(QFile *file)
{
#ifdef Q_OS_LINUX
    ::sync_file_range(file->handle(), 0, 0, SYNC_FILE_RANGE_WRITE);
#else
    Q_UNUSED(file)
#endif
}

void BatchCommitter::append(const QString &entryName, const QString &destination, std::unique_ptr<QFile> file,
                            qint64 size)
{
    pendingDestinations.insert(destination);
    pendingBytes += size;
    const QString temporary = written.take(file.get()).temporary;
    pending.push_back({entryName, destination, temporary, std::move(file)});
}

bool BatchCommitter::isFull() const
{
    return int(pending.size()) >= batchEntries || pendingBytes >= batchBytes;
}

bool BatchCommitter::isPending(const QString &destination) const
{
    return pendingDestinations.contains(destination);
}

void BatchCommitter::dropPending()
{
    dropFrom(0);
}

void BatchCommitter::dropFrom(int index)
{
    for (int i = index; i < int(pending.size()); ++i)
        remove(std::move(pending[size_t(i)].file), pending[size_t(i)].temporary);
    pending.clear();
    pendingDestinations.clear();
    pendingBytes = 0;
}

BatchCommitter::Stop BatchCommitter::stopAt(int index, UpdateError error)
{
    error.entry = pending[size_t(index)].entryName;
    error.path = pending[size_t(index)].destination;
    stopped = error;
    dropFrom(index);
    return error.asksUser() ? Blocked : WriteFailed;
}

BatchCommitter::Stop BatchCommitter::commit()
{
    stopped = UpdateError();
    // Every file on the disk first: a rename must never name data that a power cut can lose.
    int flushed = 0;
    UpdateError flushError;
    for (; flushed < int(pending.size()); ++flushed) {
        flushError = fileSystem->flush(pending[size_t(flushed)].file.get());
        if (flushError.isError())
            break;
    }
    for (int i = 0; i < int(pending.size()); ++i) {
        if (i == flushed)
            return stopAt(i, flushError);
        Pending &entry = pending[size_t(i)];
        entry.file->close();
        const UpdateError replaced = fileSystem->replace(entry.temporary, entry.destination);
        if (replaced.isError())
            return stopAt(i, replaced);
        entry.file.reset();
    }
    pending.clear();
    pendingDestinations.clear();
    pendingBytes = 0;
    return NoStop;
}

UpdateError BatchCommitter::stopError() const
{
    return stopped;
}

QString BatchCommitter::stopEntry() const
{
    return stopped.entry;
}

QString BatchCommitter::stopPath() const
{
    return stopped.path;
}

QString BatchCommitter::stopReason() const
{
    return stopped.text;
}
