#include "installfolder.h"

#include <QDir>
#include <QFileInfo>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {
QString canonical(const QString &path)
{
    return QFileInfo(path).canonicalFilePath();
}

#ifdef Q_OS_WIN
constexpr Qt::CaseSensitivity pathCase = Qt::CaseInsensitive;

QString windowsFolder()
{
    wchar_t buffer[MAX_PATH + 1];
    const UINT length = GetSystemWindowsDirectoryW(buffer, MAX_PATH + 1);
    if (length == 0 || length > MAX_PATH)
        return QString();
    return canonical(QString::fromWCharArray(buffer, int(length)));
}
#else
constexpr Qt::CaseSensitivity pathCase = Qt::CaseSensitive;
#endif

bool isSystemFolder(const QString &folder)
{
    if (QDir(folder).isRoot())
        return true;
#ifdef Q_OS_WIN
    // The Windows folder and everything in it (System32, SysWOW64, ...).
    const QString windows = windowsFolder();
    return !windows.isEmpty()
           && (folder.compare(windows, pathCase) == 0
               || folder.startsWith(windows + QLatin1Char('/'), pathCase));
#else
    static const char *const systemFolders[] = {"/usr", "/usr/bin", "/usr/sbin", "/usr/lib", "/etc", "/bin",
                                                "/sbin", "/lib", "/lib64", "/var", "/boot", "/dev", "/proc",
                                                "/sys", "/tmp"};
    for (const char *system : systemFolders) {
        const QString resolved = canonical(QString::fromLatin1(system));
        if (!resolved.isEmpty() && resolved == folder)
            return true;
    }
    return false;
#endif
}

QString homeFolder()
{
#ifdef Q_OS_WIN
    // %USERPROFILE%, as the download folder: Qt's home path asks the login token.
    const QString profile = qEnvironmentVariable("USERPROFILE");
    if (!profile.isEmpty())
        return canonical(profile);
#endif
    return canonical(QDir::homePath());
}

UpdateError folderRefused(FolderRefusal why, const QString &folder)
{
    return UpdateError::make(UpdateError::FolderRefused, QDir::toNativeSeparators(folder), QString(), int(why));
}
} // namespace

UpdateError checkInstallationFolder(const QString &folder)
{
    const QString given = folder.isEmpty() ? QDir::currentPath() : folder;
    const QFileInfo info(given);
    const QString resolved = info.canonicalFilePath();
    if (resolved.isEmpty() || !info.isDir())
        return folderRefused(FolderRefusal::Unreachable, given);
    if (isSystemFolder(resolved))
        return folderRefused(FolderRefusal::SystemFolder, resolved);
    const QString home = homeFolder();
    if (!home.isEmpty() && resolved.compare(home, pathCase) == 0)
        return folderRefused(FolderRefusal::HomeFolder, resolved);
    return UpdateError();
}
