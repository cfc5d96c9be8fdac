#include "filesystem.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_WIN
#include "batchcommitter.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <system_error>
#include <unistd.h>
#endif

namespace {
#ifdef Q_OS_WIN
std::wstring nativePath(const QString &path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

HANDLE handleOf(QFile *file)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(file->handle()));
}

bool isFolder(const QString &path)
{
    const DWORD attributes = GetFileAttributesW(nativePath(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)
        && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// The updater's own program or a DLL it has loaded: Windows refuses to replace
// a running image, but lets it be renamed.
bool isOwnModule(const QString &path)
{
    return GetModuleHandleW(nativePath(QFileInfo(path).absoluteFilePath()).c_str()) != nullptr;
}

QString asideName(const QString &to)
{
    const int slash = to.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? BatchCommitter::temporaryName() : to.left(slash + 1) + BatchCommitter::temporaryName();
}

// Moves the running file aside under a temporary name, which the next run
// removes, and the new one into its place; on failure the running one goes back.
bool replaceOwnModule(const QString &from, const QString &to, DWORD *code)
{
    const std::wstring aside = nativePath(asideName(to));
    const std::wstring target = nativePath(to);
    if (!MoveFileExW(target.c_str(), aside.c_str(), MOVEFILE_WRITE_THROUGH)) {
        *code = GetLastError();
        return false;
    }
    if (MoveFileExW(nativePath(from).c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH))
        return true;
    *code = GetLastError();
    MoveFileExW(aside.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH);
    return false;
}

// Access denied by a replace is also what a running image or a file another
// program holds open gives: only a destination that refuses writing too is a
// matter of rights.
UpdateError::Kind accessDeniedKind(const QString &to)
{
    if (isFolder(to))
        return UpdateError::FolderInTheWay;
    const HANDLE probe = CreateFileW(nativePath(to).c_str(), GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
        CloseHandle(probe);
        return UpdateError::InUse;
    }
    return GetLastError() == ERROR_ACCESS_DENIED ? UpdateError::PermissionDenied : UpdateError::InUse;
}

// Makes path and its missing parents; 0, or the code that stopped it.
DWORD makeFolders(const std::wstring &path)
{
    if (CreateDirectoryW(path.c_str(), nullptr))
        return 0;
    DWORD code = GetLastError();
    if (code == ERROR_PATH_NOT_FOUND) {
        const size_t slash = path.find_last_of(L'\\');
        if (slash == std::wstring::npos || slash == 0)
            return code;
        const DWORD parent = makeFolders(path.substr(0, slash));
        if (parent != 0)
            return parent;
        if (CreateDirectoryW(path.c_str(), nullptr))
            return 0;
        code = GetLastError();
    }
    if (code == ERROR_ALREADY_EXISTS) {
        const DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            return 0;
    }
    return code;
}
#endif
} // namespace

FileSystem::~FileSystem() = default;

FileSystem *FileSystem::native()
{
    static FileSystem fileSystem;
    return &fileSystem;
}

#ifdef Q_OS_WIN

UpdateError FileSystem::createNew(QFile *file)
{
    const QString path = file->fileName();
    const HANDLE handle = CreateFileW(nativePath(path).c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return UpdateError::fromSystem(int(GetLastError()), path);
    // The descriptor owns the handle from here on, and the QFile the descriptor.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (fd == -1) {
        CloseHandle(handle);
        DeleteFileW(nativePath(path).c_str());
        return UpdateError::fromSystem(ERROR_TOO_MANY_OPEN_FILES, path);
    }
    if (!file->open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        _close(fd);
        DeleteFileW(nativePath(path).c_str());
        return UpdateError::make(UpdateError::FileFailed, path, file->errorString());
    }
    return UpdateError();
}

UpdateError FileSystem::write(QFile *file, const char *data, qint64 size)
{
    const HANDLE handle = handleOf(file);
    while (size > 0) {
        DWORD written = 0;
        if (!WriteFile(handle, data, DWORD(qMin<qint64>(size, 1 << 30)), &written, nullptr))
            return UpdateError::fromSystem(int(GetLastError()), file->fileName());
        data += written;
        size -= written;
    }
    return UpdateError();
}

UpdateError FileSystem::flush(QFile *file)
{
    if (!FlushFileBuffers(handleOf(file)))
        return UpdateError::fromSystem(int(GetLastError()), file->fileName());
    return UpdateError();
}

UpdateError FileSystem::replace(const QString &from, const QString &to)
{
    if (MoveFileExW(nativePath(from).c_str(), nativePath(to).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return UpdateError();
    DWORD code = GetLastError();
    if ((code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION) && isOwnModule(to)
        && replaceOwnModule(from, to, &code))
        return UpdateError();
    UpdateError error = UpdateError::fromSystem(int(code), to);
    if (code == ERROR_ACCESS_DENIED)
        error.kind = accessDeniedKind(to);
    return error;
}

UpdateError FileSystem::makeFolder(const QString &path)
{
    const DWORD code = makeFolders(nativePath(QDir::cleanPath(path)));
    if (code == 0)
        return UpdateError();
    UpdateError error = UpdateError::fromSystem(int(code), path);
    // A file where the folder goes.
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_DIRECTORY)
        error.kind = UpdateError::FolderFailed;
    return error;
}

UpdateError FileSystem::remove(const QString &path)
{
    if (DeleteFileW(nativePath(path).c_str()))
        return UpdateError();
    return UpdateError::fromSystem(int(GetLastError()), path);
}

#else

UpdateError FileSystem::createNew(QFile *file)
{
    const QString path = file->fileName();
    const QByteArray name = QFile::encodeName(path);
    int fd;
    do
        fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return UpdateError::fromSystem(errno, path);
    if (!file->open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        ::unlink(name.constData());
        return UpdateError::make(UpdateError::FileFailed, path, file->errorString());
    }
    return UpdateError();
}

UpdateError FileSystem::write(QFile *file, const char *data, qint64 size)
{
    while (size > 0) {
        const ssize_t written = ::write(file->handle(), data, size_t(size));
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return UpdateError::fromSystem(errno, file->fileName());
        // Nothing taken and no reason given: the device is no place for the file.
        if (written == 0)
            return UpdateError::fromSystem(EIO, file->fileName());
        data += written;
        size -= written;
    }
    return UpdateError();
}

UpdateError FileSystem::flush(QFile *file)
{
    if (::fdatasync(file->handle()) != 0)
        return UpdateError::fromSystem(errno, file->fileName());
    return UpdateError();
}

UpdateError FileSystem::replace(const QString &from, const QString &to)
{
    // rename() replaces a link itself, never what it points to.
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
        return UpdateError::fromSystem(errno, to);
    return UpdateError();
}

UpdateError FileSystem::makeFolder(const QString &path)
{
    const std::filesystem::path folder(QFile::encodeName(path).toStdString());
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (!error)
        return UpdateError();
    // A file where the folder goes: "File exists" would leave the user guessing.
    if ((error == std::errc::file_exists && !std::filesystem::is_directory(folder))
        || error == std::errc::not_a_directory) {
        UpdateError inTheWay = UpdateError::fromSystem(ENOTDIR, path);
        inTheWay.kind = UpdateError::FolderFailed;
        return inTheWay;
    }
    return UpdateError::fromSystem(error.value(), path);
}

UpdateError FileSystem::remove(const QString &path)
{
    if (::unlink(QFile::encodeName(path).constData()) != 0)
        return UpdateError::fromSystem(errno, path);
    return UpdateError();
}

#endif
