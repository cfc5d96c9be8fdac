#include "runcopy.h"

#include "installaccess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSet>

#ifdef Q_OS_WIN
#include <windows.h>
#include <psapi.h>
#else
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {
const QLatin1String runPrefix("run-");
constexpr int runDigits = 16;

// The folders of Qt's plugins that a deployed updater carries or may carry.
const char *const pluginFolders[] = {"platforms", "styles", "imageformats", "iconengines", "platformthemes",
                                     "generic", "bearer", "tls", "networkinformation"};

QString absoluteClean(const QString &path)
{
    return QDir::cleanPath(QFileInfo(path.isEmpty() ? QDir::currentPath() : path).absoluteFilePath());
}

QString comparable(const QString &path)
{
    // The real path where there is one: a link or another spelling names the same folder.
    const QString canonical = QFileInfo(path.isEmpty() ? QDir::currentPath() : path).canonicalFilePath();
    const QString clean = canonical.isEmpty() ? absoluteClean(path) : canonical;
#ifdef Q_OS_WIN
    return clean.toUpper();
#else
    return clean;
#endif
}

#ifdef Q_OS_WIN
std::wstring nativeName(const QString &path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

UpdateError systemError(const QString &path)
{
    return UpdateError::fromSystem(int(GetLastError()), QDir::toNativeSeparators(path));
}

// A folder that is itself, not a junction or a link to one elsewhere.
UpdateError plainFolder(const QString &path)
{
    const DWORD attributes = GetFileAttributesW(nativeName(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return systemError(path);
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return UpdateError::make(UpdateError::FolderFailed, QDir::toNativeSeparators(path),
                                 QStringLiteral("not a plain folder"));
    return UpdateError();
}

UpdateError makeFreshFolder(const QString &path)
{
    if (!CreateDirectoryW(nativeName(path).c_str(), nullptr))
        return systemError(path);
    return UpdateError();
}

UpdateError copyOne(const QString &from, const QString &to, qint64 *bytes)
{
    // Nobody writes it while it is read; a link is opened as itself, and refused.
    const HANDLE source = CreateFileW(nativeName(from).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (source == INVALID_HANDLE_VALUE)
        return systemError(from);
    BY_HANDLE_FILE_INFORMATION info = {};
    if (!GetFileInformationByHandle(source, &info)
        || (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
        CloseHandle(source);
        return UpdateError::make(UpdateError::FileFailed, QDir::toNativeSeparators(from), QStringLiteral("not a plain file"));
    }
    const qint64 size = (qint64(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    const HANDLE target = CreateFileW(nativeName(to).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (target == INVALID_HANDLE_VALUE) {
        const UpdateError error = systemError(to);
        CloseHandle(source);
        return error;
    }
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    qint64 copied = 0;
    UpdateError error;
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(source, buffer.data(), DWORD(buffer.size()), &read, nullptr)) {
            error = systemError(from);
            break;
        }
        if (read == 0)
            break;
        DWORD written = 0;
        if (!WriteFile(target, buffer.constData(), read, &written, nullptr) || written != read) {
            error = systemError(to);
            break;
        }
        copied += read;
    }
    if (!error.isError() && copied != size)
        error = UpdateError::make(UpdateError::FileFailed, QDir::toNativeSeparators(from), QStringLiteral("changed while copied"));
    CloseHandle(source);
    if (!CloseHandle(target) && !error.isError())
        error = systemError(to);
    *bytes += copied;
    return error;
}

bool removeTree(const QString &folder)
{
    bool all = true;
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(nativeName(folder + QStringLiteral("/*")).c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const QString name = QString::fromWCharArray(found.cFileName);
            if (name == QLatin1String(".") || name == QLatin1String(".."))
                continue;
            const QString path = folder + QLatin1Char('/') + name;
            const std::wstring native = nativeName(path);
            const DWORD attributes = found.dwFileAttributes;
            if (attributes & FILE_ATTRIBUTE_READONLY)
                SetFileAttributesW(native.c_str(), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
            bool removed;
            if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
                // The link itself, never what it points to.
                removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(native.c_str())
                                                                  : DeleteFileW(native.c_str());
            else if (attributes & FILE_ATTRIBUTE_DIRECTORY)
                removed = removeTree(path);
            else
                removed = DeleteFileW(native.c_str());
            all = all && removed;
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    return RemoveDirectoryW(nativeName(folder).c_str()) && all;
}

quint64 startTimeOf(HANDLE process)
{
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user))
        return 0;
    return (quint64(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}
#else
UpdateError systemError(int code, const QString &path)
{
    return UpdateError::fromSystem(code, path);
}

UpdateError plainFolder(const QString &path)
{
    struct stat st = {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return systemError(errno, path);
    if (!S_ISDIR(st.st_mode))
        return UpdateError::make(UpdateError::FolderFailed, path, QStringLiteral("not a plain folder"));
    return UpdateError();
}

UpdateError makeFreshFolder(const QString &path)
{
    if (::mkdir(QFile::encodeName(path).constData(), 0755) != 0)
        return systemError(errno, path);
    return UpdateError();
}

UpdateError copyOne(const QString &from, const QString &to, qint64 *bytes)
{
    const int source = ::open(QFile::encodeName(from).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (source < 0)
        return systemError(errno, from);
    struct stat st = {};
    if (::fstat(source, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(source);
        return UpdateError::make(UpdateError::FileFailed, from, QStringLiteral("not a plain file"));
    }
    const int target = ::open(QFile::encodeName(to).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              st.st_mode & 0755);
    if (target < 0) {
        const int code = errno;
        ::close(source);
        return systemError(code, to);
    }
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    qint64 copied = 0;
    UpdateError error;
    for (;;) {
        const ssize_t got = ::read(source, buffer.data(), size_t(buffer.size()));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            error = systemError(errno, from);
            break;
        }
        if (got == 0)
            break;
        ssize_t done = 0;
        while (done < got) {
            const ssize_t put = ::write(target, buffer.constData() + done, size_t(got - done));
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0) {
                error = systemError(put < 0 ? errno : EIO, to);
                break;
            }
            done += put;
        }
        if (error.isError())
            break;
        copied += got;
    }
    if (!error.isError() && copied != qint64(st.st_size))
        error = UpdateError::make(UpdateError::FileFailed, from, QStringLiteral("changed while copied"));
    ::close(source);
    if (::close(target) != 0 && !error.isError())
        error = systemError(errno, to);
    *bytes += copied;
    return error;
}

bool removeTree(const QString &folder)
{
    bool all = true;
    const QByteArray name = QFile::encodeName(folder);
    if (DIR *dir = ::opendir(name.constData())) {
        while (const dirent *entry = ::readdir(dir)) {
            const QByteArray child = entry->d_name;
            if (child == "." || child == "..")
                continue;
            const QByteArray path = name + '/' + child;
            struct stat st = {};
            if (::lstat(path.constData(), &st) != 0) {
                all = false;
                continue;
            }
            const bool removed = S_ISDIR(st.st_mode) ? removeTree(QFile::decodeName(path)) : ::unlink(path.constData()) == 0;
            all = all && removed;
        }
        ::closedir(dir);
    }
    return ::rmdir(name.constData()) == 0 && all;
}
#endif
} // namespace

QString runCopiesFolder(const QString &installFolder)
{
    return QDir(absoluteClean(installFolder)).filePath(QStringLiteral(".tarnwick"));
}

QString newRunCopyName()
{
    const quint64 id = QRandomGenerator::system()->generate64();
    return runPrefix + QStringLiteral("%1").arg(id, runDigits, 16, QLatin1Char('0'));
}

bool isRunCopyName(const QString &name)
{
    if (name.size() != runPrefix.size() + runDigits || !name.startsWith(runPrefix, Qt::CaseInsensitive))
        return false;
    for (int i = runPrefix.size(); i < name.size(); ++i) {
        const char c = name.at(i).toLower().toLatin1();
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

bool isSameFolder(const QString &a, const QString &b)
{
    return comparable(a) == comparable(b);
}

bool isRunCopyFolder(const QString &programFolder, const QString &installFolder)
{
    const QFileInfo program(absoluteClean(programFolder));
    return isRunCopyName(program.fileName()) && isSameFolder(program.path(), runCopiesFolder(installFolder));
}

QStringList runCopyFiles(const QString &programFolder, const QString &program, const QStringList &loadedModules)
{
    const QDir top(absoluteClean(programFolder));
    const QString topKey = comparable(top.path());
    QStringList files;
    QSet<QString> seen;
    const auto add = [&](const QString &relative) {
#ifdef Q_OS_WIN
        const QString key = relative.toUpper();
#else
        const QString key = relative;
#endif
        if (!seen.contains(key)) {
            seen.insert(key);
            files << relative;
        }
    };
    const auto addIfInTop = [&](const QString &path) {
        const QFileInfo file(absoluteClean(path));
        if (comparable(file.path()) == topKey)
            add(file.fileName());
    };
    addIfInTop(program);
    for (const QString &module : loadedModules)
        addIfInTop(module);
    for (const char *folder : pluginFolders) {
        const QString name = QLatin1String(folder);
        const QFileInfo info(top.filePath(name));
        if (!info.isDir() || info.isSymLink())
            continue;
        const QStringList found = QDir(info.filePath()).entryList(QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDir::Name);
        for (const QString &file : found)
            add(name + QLatin1Char('/') + file);
    }
    return files;
}

QStringList loadedModules()
{
    QStringList paths;
#ifdef Q_OS_WIN
    HMODULE modules[1024];
    DWORD needed = 0;
    if (!EnumProcessModules(GetCurrentProcess(), modules, sizeof modules, &needed))
        return paths;
    const DWORD count = qMin<DWORD>(needed / sizeof(HMODULE), DWORD(sizeof modules / sizeof(HMODULE)));
    for (DWORD i = 0; i < count; ++i) {
        wchar_t name[32768];
        const DWORD size = GetModuleFileNameW(modules[i], name, DWORD(sizeof name / sizeof name[0]));
        if (size > 0 && size < sizeof name / sizeof name[0])
            paths << QDir::fromNativeSeparators(QString::fromWCharArray(name, int(size)));
    }
#endif
    return paths;
}

UpdateError makeRunCopy(const QString &programFolder, const QStringList &files, const QString &folder, qint64 *bytes)
{
    *bytes = 0;
    const QString parent = QFileInfo(folder).path();
    UpdateError error = plainFolder(parent);
    if (error.isError() && error.kind != UpdateError::FolderFailed) {
        // No .tarnwick yet: made here, then checked like any other.
        error = makeFreshFolder(parent);
        if (!error.isError())
            error = plainFolder(parent);
    }
    if (error.isError())
        return error;
    error = makeFreshFolder(folder);
    if (error.isError())
        return error;
    const QDir from(absoluteClean(programFolder));
    const QDir to(folder);
    QSet<QString> made;
    for (const QString &file : files) {
        const int slash = file.lastIndexOf(QLatin1Char('/'));
        if (slash > 0 && !made.contains(file.left(slash))) {
            error = makeFreshFolder(to.filePath(file.left(slash)));
            if (error.isError())
                break;
            made.insert(file.left(slash));
        }
        error = copyOne(from.filePath(file), to.filePath(file), bytes);
        if (error.isError())
            break;
    }
    // Half a copy is nothing to keep.
    if (error.isError())
        removeTree(folder);
    return error;
}

bool removeRunCopy(const QString &folder)
{
    return removeTree(folder);
}

QStringList removeEarlierRunCopies(const QString &installFolder, const QString &keep)
{
    QStringList stayed;
    const QString copies = runCopiesFolder(installFolder);
    if (plainFolder(copies).isError())
        return stayed;
    const QStringList found = QDir(copies).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QString &name : found) {
        const QString path = QDir(copies).filePath(name);
        if (!isRunCopyName(name) || (!keep.isEmpty() && isSameFolder(path, keep)) || plainFolder(path).isError())
            continue;
        if (!removeRunCopy(path))
            stayed << name;
    }
    return stayed;
}

QString thisProcessToken()
{
#ifdef Q_OS_WIN
    return QStringLiteral("%1.%2").arg(GetCurrentProcessId()).arg(startTimeOf(GetCurrentProcess()));
#else
    return QStringLiteral("%1.0").arg(qint64(::getpid()));
#endif
}

bool waitForProcess(const QString &token, int timeoutMs)
{
    const int dot = token.indexOf(QLatin1Char('.'));
    bool pidRead = false;
    bool timeRead = false;
    const qulonglong pid = token.left(dot).toULongLong(&pidRead);
    const qulonglong started = token.mid(dot + 1).toULongLong(&timeRead);
    if (dot <= 0 || !pidRead || !timeRead || pid == 0 || pid > 0xffffffffu)
        return true;
#ifdef Q_OS_WIN
    if (pid == GetCurrentProcessId() && started != startTimeOf(GetCurrentProcess()))
        return true;
    // Gone, or another account's process: its log and its locks are not this run's to wait for.
    const HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
    if (!process)
        return true;
    // The same id given to another process since.
    const quint64 startedNow = startTimeOf(process);
    if (startedNow != 0 && startedNow != started) {
        CloseHandle(process);
        return true;
    }
    const DWORD waited = WaitForSingleObject(process, DWORD(qMax(0, timeoutMs)));
    CloseHandle(process);
    return waited != WAIT_TIMEOUT;
#else
    // Only Windows hands over to a copy.
    Q_UNUSED(started)
    Q_UNUSED(timeoutMs)
    return true;
#endif
}

UpdateError startCopy(const CopyStart &start)
{
#ifdef Q_OS_WIN
    const QString program = QDir::toNativeSeparators(start.program);
    std::wstring commandLine = (commandLineOf(QStringList{program}) + QLatin1Char(' ') + commandLineOf(start.arguments))
                                   .trimmed()
                                   .toStdWString();
    const std::wstring folder = QDir::toNativeSeparators(start.workingFolder).toStdWString();
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(program.toStdWString().c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                        folder.c_str(), &startup, &process))
        return systemError(start.program);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return UpdateError();
#else
    return UpdateError::make(UpdateError::FileFailed, start.program, QStringLiteral("only Windows runs a copy"));
#endif
}

QString afterOption()
{
    return QStringLiteral("--after");
}

QString readAfterArgument(const QStringList &arguments)
{
    const int n = arguments.size();
    if (n < 3 || arguments.at(n - 2) != afterOption())
        return QString();
    QString serviceUrl;
    QString version;
    if (n == 3 || (n == 8 && readElevatedArguments(arguments.mid(0, 6), &serviceUrl, &version)))
        return arguments.at(n - 1);
    return QString();
}
