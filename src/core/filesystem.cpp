#include "filesystem.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStorageInfo>
#include <QStringList>

#ifdef Q_OS_WIN
#include "tempnames.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {
#ifdef Q_OS_WIN
// Converts a path for the wide Win32 calls. MAX_PATH is 260, so a path of 248 characters or more
// gets the mark.
std::wstring nativePath(const QString &path)
{
    QString native = QDir::toNativeSeparators(path);
    // Past MAX_PATH (less the 12 that a folder must leave) the calls take only a
    // full path marked not to be parsed.
    if (native.size() >= MAX_PATH - 12 && !native.startsWith(QLatin1String("\\\\?\\"))) {
        // The mark turns off the system's own parsing, so "..", "." and forward slashes have to be
        // resolved before it is added.
        native = QDir::toNativeSeparators(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
        // "\\server\share\x" becomes "\\?\UNC\server\share\x", and "C:\a\x" becomes "\\?\C:\a\x".
        native = native.startsWith(QLatin1String("\\\\")) ? QLatin1String("\\\\?\\UNC\\") + native.mid(2)
                                                      : QLatin1String("\\\\?\\") + native;
    }
    return native.toStdWString();
}

// A read-only file of the installation is still the updater's to replace.
bool clearReadOnly(const std::wstring &name)
{
    const DWORD attributes = GetFileAttributesW(name.c_str());
    // False also means that nothing was changed: callers then skip their second attempt, which
    // would meet the same refusal.
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_READONLY))
        return false;
    return SetFileAttributesW(name.c_str(), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
}

// Whether the file opens for writing, as no running image does. A read-only
// file refuses writing to anyone: its attribute is cleared for the probe and
// put back, or a running read-only browser.exe would be replaced under it.
bool opensForWriting(const std::wstring &name, DWORD attributes)
{
    const bool readOnly = attributes & FILE_ATTRIBUTE_READONLY;
    if (readOnly && !SetFileAttributesW(name.c_str(), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY)))
        return true; // not ours to change: the replace itself tells
    const HANDLE writable = CreateFileW(name.c_str(), GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD code = GetLastError();
    if (writable != INVALID_HANDLE_VALUE)
        CloseHandle(writable);
    if (readOnly)
        SetFileAttributesW(name.c_str(), attributes);
    if (writable != INVALID_HANDLE_VALUE)
        return true;
    return code != ERROR_SHARING_VIOLATION && code != ERROR_ACCESS_DENIED && code != ERROR_LOCK_VIOLATION;
}

// The handle still belongs to the file: callers use it while the file is open and must not close
// it.
HANDLE handleOf(QFile *file)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(file->handle()));
}

bool isFolder(const QString &path)
{
    const DWORD attributes = GetFileAttributesW(nativePath(path).c_str());
    // A junction or a directory link carries the reparse attribute and does not count as a folder
    // here.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)
        && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// The updater's own program or a DLL it has loaded: Windows refuses to replace
// a running image, but lets it be renamed.
bool isOwnModule(const QString &path)
{
    const std::wstring name = QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath()).toStdWString();
    // Given a full path, this finds a module only if it was loaded from that very file. It adds no
    // reference, so there is nothing to release.
    return GetModuleHandleW(name.c_str()) != nullptr;
}

QString asideName(const QString &to)
{
    const int slash = to.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? temporaryName() : to.left(slash + 1) + temporaryName();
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
    // No replace flag is needed, as the move before has freed the name.
    if (MoveFileExW(nativePath(from).c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH))
        return true;
    *code = GetLastError();
    // The failure's code is stored before this move, which may set a last error of its own.
    MoveFileExW(aside.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH);
    return false;
}

// Access denied by a replace is also what a running image or a file another
// program holds open gives: only a destination that refuses writing too is a
// matter of rights.
UpdateError::Kind accessDeniedKind(const QString &to)
{
    // Moving a file onto a folder is refused with access denied too, so this case is sorted out
    // before the probe.
    if (isFolder(to))
        return UpdateError::FolderInTheWay;
    // The probe shares everything and opens only what exists: it changes no content and fails only
    // through rights or another program's hold.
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
    // Tries the deepest folder first and climbs only while the parent is missing. For "a\b\c" with
    // just "a" there, the first call fails, the recursion makes "a\b", and the second call makes
    // "c".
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
    // An existing folder is a success, even one that another program made in the meantime. A file
    // of that name keeps the code, which makeFolder reports as FolderFailed.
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
    // Made at the first call and shared by all callers, who must not delete it.
    static FileSystem fileSystem;
    return &fileSystem;
}

#ifdef Q_OS_WIN

UpdateError FileSystem::createNew(QFile *file)
{
    const QString path = file->fileName();
    // CREATE_NEW fails when the name is taken, so an existing file is never overwritten.
    const HANDLE handle = CreateFileW(nativePath(path).c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return UpdateError::fromSystem(int(GetLastError()), path);
    // The descriptor owns the handle from here on, and the QFile the descriptor.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    // Without a descriptor the handle is still ours to close. The empty file just made is deleted
    // too, so that a failure leaves nothing behind.
    if (fd == -1) {
        CloseHandle(handle);
        DeleteFileW(nativePath(path).c_str());
        return UpdateError::fromSystem(ERROR_TOO_MANY_OPEN_FILES, path);
    }
    if (!file->open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        // Closing the descriptor closes the handle with it; a CloseHandle as well would close it
        // twice.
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
        // WriteFile counts in 32 bits: 4 GiB cast straight to a DWORD would be 0. In pieces of at
        // most 1 GiB it takes four calls or more.
        if (!WriteFile(handle, data, DWORD(qMin<qint64>(size, 1 << 30)), &written, nullptr))
            return UpdateError::fromSystem(int(GetLastError()), file->fileName());
        data += written;
        size -= written;
    }
    return UpdateError();
}

UpdateError FileSystem::flush(QFile *file)
{
    // The data went to this handle past the QFile, so there is no buffer of Qt's to empty first.
    if (!FlushFileBuffers(handleOf(file)))
        return UpdateError::fromSystem(int(GetLastError()), file->fileName());
    return UpdateError();
}

UpdateError FileSystem::flushFileSystems(const QStringList &folders)
{
    // Nothing is flushed here though success is returned: on Windows a caller that needs the data
    // on the disk has to call flush for each file.
    Q_UNUSED(folders)
    return UpdateError();
}

UpdateError FileSystem::setReadOnly(const QString &path, bool readOnly)
{
    const std::wstring name = nativePath(path);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return UpdateError::fromSystem(int(GetLastError()), path);
    // Changes the one bit and keeps the others, such as hidden or system. When nothing differs,
    // the call below is skipped.
    const DWORD wanted = readOnly ? attributes | FILE_ATTRIBUTE_READONLY : attributes & ~DWORD(FILE_ATTRIBUTE_READONLY);
    if (wanted != attributes && !SetFileAttributesW(name.c_str(), wanted))
        return UpdateError::fromSystem(int(GetLastError()), path);
    return UpdateError();
}

// Up to three attempts: a plain move, the same after clearing the target's read-only attribute,
// and for a module of the running updater the detour through an aside name. No attempt may copy,
// so both paths must lie on one volume.
UpdateError FileSystem::replace(const QString &from, const QString &to)
{
    const std::wstring source = nativePath(from);
    const std::wstring target = nativePath(to);
    if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return UpdateError();
    DWORD code = GetLastError();
    if (code == ERROR_ACCESS_DENIED && clearReadOnly(target)) {
        if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return UpdateError();
        // The later attempt's code decides what follows and what is reported.
        code = GetLastError();
    }
    // A file of the updater's own can fail with either code. If the detour fails as well, it puts
    // its own reason into code.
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
    // Cleaning drops a trailing slash: with "a/b/" the recursion would otherwise split off "a/b"
    // itself instead of the parent "a".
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
    const std::wstring name = nativePath(path);
    if (DeleteFileW(name.c_str()))
        return UpdateError();
    const DWORD code = GetLastError();
    // Retried only if the attribute was really cleared. Should the retry fail, the code of the
    // first attempt is still the one reported.
    if (code == ERROR_ACCESS_DENIED && clearReadOnly(name) && DeleteFileW(name.c_str()))
        return UpdateError();
    return UpdateError::fromSystem(int(code), path);
}

UpdateError FileSystem::link(const QString &existing, const QString &name)
{
    // A running image is moved aside instead: a second name of it could not be removed.
    if (isOwnModule(existing))
        return UpdateError::fromSystem(ERROR_ACCESS_DENIED, existing);
    // CreateHardLinkW takes the new name first, the reverse of this method's order. It fails if
    // that name exists.
    if (CreateHardLinkW(nativePath(name).c_str(), nativePath(existing).c_str(), nullptr))
        return UpdateError();
    return UpdateError::fromSystem(int(GetLastError()), existing);
}

UpdateError FileSystem::removeFolder(const QString &path)
{
    // Succeeds for an empty folder only; one that still has content is left as it is and gives an
    // error.
    if (RemoveDirectoryW(nativePath(path).c_str()))
        return UpdateError();
    return UpdateError::fromSystem(int(GetLastError()), path);
}

UpdateError FileSystem::flushFolder(const QString &path)
{
    // Every move is made with MOVEFILE_WRITE_THROUGH.
    Q_UNUSED(path)
    return UpdateError();
}

UpdateError FileSystem::findInUse(const QString &folder, const QStringList &files)
{
    Q_UNUSED(folder)
    for (const QString &path : files) {
        // Moved aside at the commit: Windows lets a running image be renamed.
        if (isOwnModule(path))
            continue;
        const std::wstring name = nativePath(path);
        QElapsedTimer waited;
        waited.start();
        for (;;) {
            const HANDLE probe = CreateFileW(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                             FILE_ATTRIBUTE_NORMAL, nullptr);
            if (probe != INVALID_HANDLE_VALUE) {
                CloseHandle(probe);
                break;
            }
            const DWORD code = GetLastError();
            if (code != ERROR_SHARING_VIOLATION && code != ERROR_LOCK_VIOLATION)
                break;
            // A virus scanner holds a file briefly: only a longer hold is the browser's.
            if (waited.elapsed() >= 2000)
                return UpdateError::fromSystem(int(code), path);
            Sleep(100);
        }
        // A running program's image opens for reading, but never for writing.
        const DWORD attributes = GetFileAttributesW(name.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES)
            continue;
        if (!opensForWriting(name, attributes))
            return UpdateError::fromSystem(ERROR_SHARING_VIOLATION, path);
    }
    return UpdateError();
}

#else

// O_EXCL makes the call fail if the name exists, even as a dangling link, so nothing is
// overwritten or written through a link. O_CLOEXEC keeps the descriptor from programs started
// later.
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
    // Until this open succeeds the descriptor is not the QFile's, so the failure path closes it
    // and removes the new file itself.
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
        // The system may take less than asked: if 60 of 100 bytes go out, the next round offers
        // the remaining 40 from data + 60. A size of 0 writes nothing and succeeds.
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
    // fdatasync waits for the data and the size needed to read it back, but not for times. The
    // file's name is made durable by flushFolder.
    if (::fdatasync(file->handle()) != 0)
        return UpdateError::fromSystem(errno, file->fileName());
    return UpdateError();
}

UpdateError FileSystem::flushFileSystems(const QStringList &folders)
{
    // One syncfs waits for the data of every file written, far sooner than a flush of each.
    QSet<dev_t> flushed;
    for (const QString &folder : folders) {
        const QByteArray name = QFile::encodeName(folder.isEmpty() ? QStringLiteral(".") : folder);
        struct stat st;
        if (::stat(name.constData(), &st) != 0)
            return UpdateError::fromSystem(errno, folder);
        // Folders on the same file system share a device number, so three folders on one disk cost
        // a single syncfs.
        if (flushed.contains(st.st_dev))
            continue;
        const int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return UpdateError::fromSystem(errno, folder);
        const int synced = ::syncfs(fd);
        // Taken before the close, which may set errno itself.
        const int code = errno;
        ::close(fd);
        if (synced != 0)
            return UpdateError::fromSystem(code, folder);
        flushed.insert(st.st_dev);
    }
    return UpdateError();
}

UpdateError FileSystem::setReadOnly(const QString &path, bool readOnly)
{
    // The read-only attribute is applied on Windows only; here the call succeeds without looking
    // at the path.
    Q_UNUSED(path)
    Q_UNUSED(readOnly)
    return UpdateError();
}

// The rename is atomic: another program sees the old file or the new one, never a part. Both paths
// must be on one file system, else it fails with EXDEV, and a crash may undo it until flushFolder
// has run on the folder.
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
    // Makes missing parents too and sets no error when the folder is already there.
    std::filesystem::create_directories(folder, error);
    if (!error)
        return UpdateError();
    // A file where the folder goes: "File exists" would leave the user guessing.
    if ((error == std::errc::file_exists && !std::filesystem::is_directory(folder))
        || error == std::errc::not_a_directory) {
        // Both cases are reported with ENOTDIR, whichever code came, and with the kind that
        // Windows gives for them.
        UpdateError inTheWay = UpdateError::fromSystem(ENOTDIR, path);
        inTheWay.kind = UpdateError::FolderFailed;
        return inTheWay;
    }
    return UpdateError::fromSystem(error.value(), path);
}

UpdateError FileSystem::remove(const QString &path)
{
    // Takes away the name alone: a link goes and its target stays, and a program that has the file
    // open keeps its content until it closes it.
    if (::unlink(QFile::encodeName(path).constData()) != 0)
        return UpdateError::fromSystem(errno, path);
    return UpdateError();
}

UpdateError FileSystem::link(const QString &existing, const QString &name)
{
    // Adds a second name for the same content, without copying. It fails if the name is taken or
    // lies on another file system.
    if (::link(QFile::encodeName(existing).constData(), QFile::encodeName(name).constData()) != 0)
        return UpdateError::fromSystem(errno, existing);
    return UpdateError();
}

UpdateError FileSystem::removeFolder(const QString &path)
{
    // As on Windows, a folder that is not empty stays and gives an error.
    if (::rmdir(QFile::encodeName(path).constData()) != 0)
        return UpdateError::fromSystem(errno, path);
    return UpdateError();
}

UpdateError FileSystem::flushFolder(const QString &path)
{
    const QByteArray name = QFile::encodeName(path.isEmpty() ? QStringLiteral(".") : path);
    const int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return UpdateError::fromSystem(errno, path);
    // Syncing the folder itself makes renames, new names and removals in it survive a crash;
    // flushing the files does not promise that.
    const int flushed = ::fsync(fd);
    const int code = errno;
    ::close(fd);
    if (flushed != 0)
        return UpdateError::fromSystem(code, path);
    return UpdateError();
}

// Looks through /proc for another process whose program or mapped files lie in the folder and
// returns the first one found. Processes whose entries may not be read are passed over, so success
// means that none was seen.
UpdateError FileSystem::findInUse(const QString &folder, const QStringList &files)
{
    // Linux replaces a running program or a mapped library by a rename; it is
    // the program that would then mix its old files with new ones.
    Q_UNUSED(files)
    const QString root = QFileInfo(folder.isEmpty() ? QStringLiteral(".") : folder).canonicalFilePath();
    // A folder that does not exist has no canonical path, and nothing can be running from it.
    if (root.isEmpty())
        return UpdateError();
    // The closing slash keeps "/opt/app" from matching "/opt/app2/x".
    const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    const QString own = QString::number(qint64(::getpid()));
    // The kernel gives resolved paths, but the error shows the caller's spelling: for folder
    // "app", a hit on "/opt/app/lib/x.so" is shown as "app/lib/x.so".
    const QString shown = folder.isEmpty() ? QString() : QDir::cleanPath(folder) + QLatin1Char('/');
    const QStringList processes = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &pid : processes) {
        bool number = false;
        // Process folders have numbers for names; others, such as "sys", are skipped.
        pid.toLongLong(&number);
        if (!number || pid == own)
            continue;
        const QString base = QStringLiteral("/proc/") + pid;
        QStringList used;
        char target[4096];
        // readlink adds no terminating NUL, so the returned size sets the length. It is -1 for a
        // kernel thread, a process that has ended or one we may not look at.
        const ssize_t size = ::readlink(QFile::encodeName(base + QStringLiteral("/exe")).constData(), target,
                                        sizeof target - 1);
        if (size > 0)
            used << QFile::decodeName(QByteArray(target, int(size)));
        QFile maps(base + QStringLiteral("/maps"));
        if (maps.open(QIODevice::ReadOnly)) {
            for (const QByteArray &line : maps.readAll().split('\n')) {
                // The path is the last field of a line and the fields before it hold no slash.
                // Anonymous memory and names such as "[heap]" have none either and drop out.
                const int slash = line.indexOf('/');
                if (slash >= 0)
                    used << QFile::decodeName(line.mid(slash));
            }
        }
        for (const QString &path : qAsConst(used)) {
            // A file already replaced is no longer the installation's.
            if (!path.startsWith(prefix) || path.endsWith(QLatin1String(" (deleted)")))
                continue;
            QFile comm(base + QStringLiteral("/comm"));
            comm.open(QIODevice::ReadOnly);
            const QString name = QString::fromLocal8Bit(comm.readAll()).trimmed();
            // The detail reads like "viewer (1234)", so the user can tell which program to close.
            // If the process has just ended, the name is empty.
            return UpdateError::make(UpdateError::InUse, shown + path.mid(prefix.size()),
                                     QStringLiteral("%1 (%2)").arg(name, pid), ETXTBSY);
        }
    }
    return UpdateError();
}

#endif

qint64 FileSystem::freeBytes(const QString &folder)
{
    // The nearest folder that exists: the package may make the rest.
    QString path = QFileInfo(folder.isEmpty() ? QStringLiteral(".") : folder).absoluteFilePath();
    // For "/opt/app/new" with only "/opt" there, the loop climbs twice and "/opt" is measured.
    while (!QFileInfo::exists(path)) {
        const QString up = QFileInfo(path).path();
        // The root is its own parent; without this check a root that does not exist, such as an
        // absent drive, would loop forever.
        if (up == path)
            break;
        path = up;
    }
    const QStorageInfo storage(path);
    // Counts what the current user may fill, which can be less than all that is free. -1 means
    // unknown, so callers must tell it from a full disk, which gives 0.
    return storage.isValid() && storage.isReady() ? storage.bytesAvailable() : -1;
}
