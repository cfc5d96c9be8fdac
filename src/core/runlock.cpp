#include "runlock.h"

#include "downloadfolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QSysInfo>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {
// QLockFile's own form: an older updater reads it as a live holder.
QByteArray holderText()
{
    return QByteArray::number(QCoreApplication::applicationPid()) + '\n'
           + QCoreApplication::applicationName().toUtf8() + '\n' + QSysInfo::machineHostName().toUtf8() + '\n';
}

#ifdef Q_OS_WIN
// Whether a handle that shares nothing holds the file, as a run's lock does; a
// file left on disk, or one about to go (delete pending), is no holder.
bool heldByAnother(const std::wstring &name)
{
    const HANDLE reader = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (reader != INVALID_HANDLE_VALUE) {
        CloseHandle(reader);
        return false;
    }
    const DWORD code = GetLastError();
    return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
}
#endif

// A run that lets its lock go removes the file first; one that opened the name
// just before holds a file no one else will find, and tries again.
constexpr int attempts = 8;
} // namespace

QString runLockPath()
{
#ifdef Q_OS_WIN
    // The user's own temporary folder; Windows gives every user one.
    const QString runtime = QDir::tempPath();
#else
    // XDG_RUNTIME_DIR, or a private folder that Qt makes for the user: never the
    // shared /tmp, where another user could take the name first. Qt gives none
    // when its fallback folder belongs to someone else.
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
#endif
    return runLockPath(runtime, downloadFolder());
}

QString runLockPath(const QString &runtimeFolder, const QString &downloadFolder)
{
    const QLatin1String name("tarnwick-updater.lock");
    if (runtimeFolder.isEmpty())
        return downloadFolder + name;
    return runtimeFolder + QLatin1Char('/') + name;
}

QString installationLockPath(const QString &installFolder)
{
    const QString folder = installFolder.isEmpty() ? QDir::currentPath() : installFolder;
#ifdef Q_OS_WIN
    return QDir(folder).filePath(QStringLiteral(".twk-lock"));
#else
    // The folder itself: a lock that leaves no file, not even after a kill.
    return folder;
#endif
}

RunLock::~RunLock()
{
    release();
}

#ifdef Q_OS_WIN
UpdateError RunLock::take(const QString &path)
{
    release();
    const std::wstring name = QDir::toNativeSeparators(path).toStdWString();
    for (int attempt = 0; attempt < attempts; ++attempt) {
        // Shared with no one, not even to read: a second updater's open fails
        // while this handle lives, and the system closes it with the process,
        // which removes the file. A link there is opened as itself, never followed.
        HANDLE opened = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT,
                                    nullptr);
        if (opened == INVALID_HANDLE_VALUE) {
            const DWORD code = GetLastError();
            if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION)
                return UpdateError::make(UpdateError::AlreadyRunning, path);
            if (code == ERROR_ACCESS_DENIED && GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES) {
                // An administrator's run made the file, which this user may not write:
                // only a live holder refuses a reader that shares everything.
                if (heldByAnother(name))
                    return UpdateError::make(UpdateError::AlreadyRunning, path);
                // Or another run's file is on its way out.
                if (attempt + 1 < attempts) {
                    Sleep(10);
                    continue;
                }
            }
            UpdateError error = UpdateError::fromSystem(int(code), path);
            error.kind = UpdateError::LockFailed;
            return error;
        }
        BY_HANDLE_FILE_INFORMATION info = {};
        if (!GetFileInformationByHandle(opened, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
            || info.nNumberOfLinks != 1) {
            // Planted, not ours: the handle removes that name as it closes, and nothing it pointed at.
            CloseHandle(opened);
            return UpdateError::make(UpdateError::LockFailed, path, QStringLiteral("not a plain file"));
        }
        const QByteArray text = holderText();
        DWORD written = 0;
        SetEndOfFile(opened);
        WriteFile(opened, text.constData(), DWORD(text.size()), &written, nullptr);
        handle = opened;
        lockPath = path;
        return UpdateError();
    }
    return UpdateError::make(UpdateError::LockFailed, path);
}

bool RunLock::isHeld() const
{
    return handle != nullptr;
}

void RunLock::release()
{
    if (!handle)
        return;
    // Opened to be deleted on close.
    CloseHandle(handle);
    handle = nullptr;
    lockPath.clear();
}
#else
UpdateError RunLock::take(const QString &path)
{
    release();
    const QByteArray name = QFile::encodeName(path);
    const int folder = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        if (::flock(folder, LOCK_EX | LOCK_NB) == 0) {
            fd = folder;
            return UpdateError();
        }
        const int code = errno;
        ::close(folder);
        if (code == EWOULDBLOCK)
            return UpdateError::make(UpdateError::AlreadyRunning, path);
        // NFS locks only what is open for writing: a file in the folder then.
        return takeFile(QDir(path).filePath(QStringLiteral(".twk-lock")));
    }
    return takeFile(path);
}

UpdateError RunLock::takeFile(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    const auto failure = [&path](int code) {
        UpdateError error = UpdateError::fromSystem(code, path);
        error.kind = UpdateError::LockFailed;
        return error;
    };
    for (int attempt = 0; attempt < attempts; ++attempt) {
        // Never through a link, and never waiting on a FIFO put there.
        const int flags = O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
        int opened = ::open(name.constData(), O_RDWR | flags, 0644);
        // Another user's lock over a shared installation can still be locked for reading.
        if (opened < 0 && errno == EACCES)
            opened = ::open(name.constData(), O_RDONLY | flags, 0644);
        if (opened < 0)
            return failure(errno);
        struct stat own = {};
        if (::fstat(opened, &own) != 0) {
            const int code = errno;
            ::close(opened);
            return failure(code);
        }
        if (!S_ISREG(own.st_mode) || own.st_nlink != 1) {
            ::close(opened);
            return UpdateError::make(UpdateError::LockFailed, path, QStringLiteral("not a plain file"));
        }
        if (::flock(opened, LOCK_EX | LOCK_NB) != 0) {
            const int code = errno;
            ::close(opened);
            if (code == EWOULDBLOCK)
                return UpdateError::make(UpdateError::AlreadyRunning, path);
            return failure(code);
        }
        // Still the file of that name: a holder that let go may have removed it meanwhile.
        struct stat named = {};
        if (::stat(name.constData(), &named) != 0 || named.st_dev != own.st_dev || named.st_ino != own.st_ino) {
            ::close(opened);
            continue;
        }
        // Only for whoever looks: the lock holds without it, and a read-only open writes nothing.
        const QByteArray text = holderText();
        if (::ftruncate(opened, 0) == 0) {
            const ssize_t written = ::pwrite(opened, text.constData(), size_t(text.size()), 0);
            Q_UNUSED(written)
        }
        fd = opened;
        lockPath = path;
        return UpdateError();
    }
    return UpdateError::make(UpdateError::LockFailed, path);
}

bool RunLock::isHeld() const
{
    return fd >= 0;
}

void RunLock::release()
{
    if (fd < 0)
        return;
    const QByteArray name = QFile::encodeName(lockPath);
    struct stat own = {};
    struct stat named = {};
    // Only our own file: whatever else took the name is left to its maker.
    if (!lockPath.isEmpty() && ::fstat(fd, &own) == 0 && ::stat(name.constData(), &named) == 0 && named.st_dev == own.st_dev
        && named.st_ino == own.st_ino)
        ::unlink(name.constData());
    ::close(fd);
    fd = -1;
    lockPath.clear();
}
#endif
