#include "batchcommitter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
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

#ifdef Q_OS_WIN
QString systemReason(DWORD code)
{
    wchar_t *text = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, code, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    const QString reason = QString::fromWCharArray(text).trimmed();
    LocalFree(text);
    return reason;
}

// The file's data and size on the disk; any handle of the file flushes it.
bool flushToDisk(QFile *file, QString *reason)
{
    file->close();
    const HANDLE handle = CreateFileW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(file->fileName()).utf16()),
                                      GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    const bool flushed = handle != INVALID_HANDLE_VALUE && FlushFileBuffers(handle);
    if (!flushed)
        *reason = systemReason(GetLastError());
    if (handle != INVALID_HANDLE_VALUE)
        CloseHandle(handle);
    return flushed;
}

const wchar_t *nativePath(const QString &path)
{
    return reinterpret_cast<const wchar_t *>(path.utf16());
}

// The updater's own program or a DLL it has loaded: Windows refuses to replace
// a running image, but lets it be renamed.
bool isOwnModule(const QString &path)
{
    return GetModuleHandleW(nativePath(QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath()))) != nullptr;
}

// Moves the running file aside under a temporary name, which the next run
// removes, and the new one into its place; on failure the running one goes back.
bool replaceOwnModule(const QString &from, const QString &to, DWORD *code)
{
    const QString aside = QDir::toNativeSeparators(folderOf(to) + BatchCommitter::temporaryName());
    const QString target = QDir::toNativeSeparators(to);
    if (!MoveFileExW(nativePath(target), nativePath(aside), MOVEFILE_WRITE_THROUGH)) {
        *code = GetLastError();
        return false;
    }
    if (MoveFileExW(nativePath(QDir::toNativeSeparators(from)), nativePath(target), MOVEFILE_WRITE_THROUGH))
        return true;
    *code = GetLastError();
    MoveFileExW(nativePath(aside), nativePath(target), MOVEFILE_WRITE_THROUGH);
    return false;
}

// False with blocked set when the destination is there but may not be replaced (the browser holds it).
bool replace(const QString &from, const QString &to, bool *blocked, QString *reason)
{
    if (MoveFileExW(nativePath(QDir::toNativeSeparators(from)), nativePath(QDir::toNativeSeparators(to)),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    DWORD code = GetLastError();
    if ((code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION) && isOwnModule(to)
        && replaceOwnModule(from, to, &code))
        return true;
    *blocked = QFileInfo::exists(to);
    *reason = systemReason(code);
    return false;
}
#else
bool flushToDisk(QFile *file, QString *reason)
{
    if (::fdatasync(file->handle()) == 0)
        return true;
    *reason = QString::fromLocal8Bit(std::strerror(errno));
    return false;
}

bool replace(const QString &from, const QString &to, bool *blocked, QString *reason)
{
    // rename() replaces a link itself, never what it points to.
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;
    const int error = errno;
    *reason = QString::fromLocal8Bit(std::strerror(error));
    *blocked = QFileInfo(to).exists() || QFileInfo(to).isSymLink();
    return false;
}
#endif
} // namespace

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

std::unique_ptr<QFile> BatchCommitter::createTemporary(const QString &destination, QString *reason)
{
    const QString folder = folderOf(destination);
    removeLeftovers(folder);
    for (int attempt = 0;; ++attempt) {
        const QString name = temporaryName();
        auto file = std::make_unique<QFile>(folder + name);
        if (file->open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)) {
            ownTemporaries.insert(name);
            return file;
        }
        // Only a name that is taken is worth another try.
        if (!file->exists() || attempt == 100) {
            *reason = file->errorString();
            return nullptr;
        }
    }
}

void BatchCommitter::discard(std::unique_ptr<QFile> file)
{
    if (file)
        file->remove();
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
    pending.push_back({entryName, destination, std::move(file)});
}

bool BatchCommitter::isFull() const
{
    return int(pending.size()) >= batchEntries || pendingBytes >= batchBytes;
}

bool BatchCommitter::isPending(const QString &destination) const
{
    return pendingDestinations.contains(destination);
}

void BatchCommitter::dropFrom(int index)
{
    for (int i = index; i < int(pending.size()); ++i)
        discard(std::move(pending[size_t(i)].file));
    pending.clear();
    pendingDestinations.clear();
    pendingBytes = 0;
}

BatchCommitter::Stop BatchCommitter::stopAt(int index, Stop stop, const QString &reason)
{
    stoppedEntry = pending[size_t(index)].entryName;
    stoppedPath = pending[size_t(index)].destination;
    stoppedReason = reason;
    dropFrom(index);
    return stop;
}

BatchCommitter::Stop BatchCommitter::commit()
{
    stoppedEntry.clear();
    stoppedPath.clear();
    stoppedReason.clear();
    // Every file on the disk first: a rename must never name data that a power cut can lose.
    int flushed = 0;
    QString flushReason;
    for (; flushed < int(pending.size()); ++flushed) {
        if (!flushToDisk(pending[size_t(flushed)].file.get(), &flushReason))
            break;
    }
    for (int i = 0; i < int(pending.size()); ++i) {
        if (i == flushed)
            return stopAt(i, WriteFailed, flushReason);
        Pending &entry = pending[size_t(i)];
        entry.file->close();
        bool blocked = false;
        QString reason;
        if (!replace(entry.file->fileName(), entry.destination, &blocked, &reason))
            return stopAt(i, blocked ? Blocked : WriteFailed, reason);
        entry.file.reset();
    }
    pending.clear();
    pendingDestinations.clear();
    pendingBytes = 0;
    return NoStop;
}

QString BatchCommitter::stopEntry() const
{
    return stoppedEntry;
}

QString BatchCommitter::stopPath() const
{
    return stoppedPath;
}

QString BatchCommitter::stopReason() const
{
    return stoppedReason;
}
