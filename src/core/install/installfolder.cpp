/*
 * Decides whether a folder may take an installation, and answers with an empty error or a refusal
 * that carries its reason. The folder is resolved to its canonical path first, and so are the
 * folders it is compared with, so a link or a relative spelling does not hide a match. System and
 * shared folders are tested before home and profile folders, and the first match gives the reason.
 * The lists are gathered anew for each check, from the system on Windows and mostly from fixed
 * paths elsewhere.
 */
#include "installfolder.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <iterator>

#ifdef Q_OS_WIN
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
#endif

namespace {
// Empty for a path that does not exist, so the callers must rule out an empty result before they
// compare.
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
    // 0 is a failure, and a length above MAX_PATH is the size the call would have needed, with no
    // usable text in the buffer.
    if (length == 0 || length > MAX_PATH)
        return QString();
    return canonical(QString::fromWCharArray(buffer, int(length)));
}

QString knownFolder(REFKNOWNFOLDERID id)
{
    PWSTR path = nullptr;
    const HRESULT found = SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &path);
    const QString folder = SUCCEEDED(found) && path ? QString::fromWCharArray(path) : QString();
    // The shell allocates the path and the caller frees it, after a failure too; a null pointer
    // does no harm here.
    CoTaskMemFree(path);
    return folder.isEmpty() ? QString() : canonical(folder);
}

// Where every user's programs, data and profiles lie.
QStringList sharedFolders()
{
    QStringList folders;
    for (REFKNOWNFOLDERID id : {FOLDERID_ProgramFiles, FOLDERID_ProgramFilesX86, FOLDERID_ProgramFilesX64,
                                FOLDERID_ProgramData, FOLDERID_UserProfiles}) {
        const QString folder = knownFolder(id);
        if (!folder.isEmpty())
            folders << folder;
    }
    return folders;
}

QString profilesFolder()
{
    return knownFolder(FOLDERID_UserProfiles);
}

// Each profile the machine knows, also one outside the profiles' folder.
QStringList profileFolders()
{
    QStringList profiles;
    HKEY list = nullptr;
    // The 64-bit view is named so that a 32-bit build reads the same list.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList", 0,
                      KEY_READ | KEY_WOW64_64KEY, &list) != ERROR_SUCCESS)
        return profiles;
    wchar_t sid[256];
    for (DWORD i = 0;; ++i) {
        // Set again for each key, because the call overwrites it with the length of the name it
        // returned.
        DWORD length = DWORD(std::size(sid));
        if (RegEnumKeyExW(list, i, sid, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        wchar_t path[MAX_PATH + 1] = {};
        // One character of the zeroed buffer is held back, so the text ends in a null even when it
        // fills the rest.
        DWORD size = sizeof path - sizeof(wchar_t);
        if (RegGetValueW(list, sid, L"ProfileImagePath", RRF_RT_REG_SZ, nullptr, path, &size)
            == ERROR_SUCCESS) {
            const QString profile = canonical(QString::fromWCharArray(path));
            if (!profile.isEmpty())
                profiles << profile;
        }
    }
    RegCloseKey(list);
    return profiles;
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
    // The added slash keeps the match to whole names: with C:/Windows, C:/Windows/Temp matches and
    // C:/WindowsApps does not. Without the empty check, the prefix would be a lone slash and match
    // network paths such as //server/share.
    return !windows.isEmpty()
           && (folder.compare(windows, pathCase) == 0
               || folder.startsWith(windows + QLatin1Char('/'), pathCase));
#else
    static const char *const systemFolders[] = {"/usr", "/usr/bin", "/usr/sbin", "/usr/lib", "/etc", "/bin",
                                                "/sbin", "/lib", "/lib64", "/var", "/boot", "/dev", "/proc",
                                                "/sys", "/tmp"};
    // Unlike the Windows branch, this matches only the listed folders themselves: /usr/lib is
    // refused, /usr/lib/app passes. Resolving each one also covers systems where /bin is a link to
    // /usr/bin.
    for (const char *system : systemFolders) {
        const QString resolved = canonical(QString::fromLatin1(system));
        if (!resolved.isEmpty() && resolved == folder)
            return true;
    }
    return false;
#endif
}

#ifndef Q_OS_WIN
// Where programs, data and profiles of every user lie.
QStringList sharedFolders()
{
    QStringList folders;
    for (const char *shared : {"/opt", "/usr/local", "/home"}) {
        const QString resolved = canonical(QString::fromLatin1(shared));
        if (!resolved.isEmpty())
            folders << resolved;
    }
    return folders;
}

QString profilesFolder()
{
    return canonical(QStringLiteral("/home"));
}

QStringList profileFolders()
{
    // No list is read here, so a home outside /home is caught only when it is the current user's,
    // through homeFolder().
    return QStringList();
}
#endif

bool isSharedFolder(const QString &folder)
{
    const QStringList shared = sharedFolders();
    return std::any_of(shared.cbegin(), shared.cend(),
                       [&](const QString &known) { return folder.compare(known, pathCase) == 0; });
}

// A user's profile itself: any folder right in the profiles' folder (Public and
// Default too), or one the machine lists as a profile.
bool isProfileFolder(const QString &folder)
{
    const QString profiles = profilesFolder();
    // Looks at the direct parent only: with C:/Users, C:/Users/Public is refused and
    // C:/Users/Public/App is not.
    if (!profiles.isEmpty() && QFileInfo(folder).path().compare(profiles, pathCase) == 0)
        return true;
    const QStringList known = profileFolders();
    return std::any_of(known.cbegin(), known.cend(),
                       [&](const QString &profile) { return folder.compare(profile, pathCase) == 0; });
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
    // A missing folder resolves to nothing and a plain file fails isDir(); the refusal then names
    // the path as given, since there may be no resolved one.
    if (resolved.isEmpty() || !info.isDir())
        return folderRefused(FolderRefusal::Unreachable, given);
    // Goes first, so /home itself is refused as a SystemFolder, and a folder right inside it as a
    // HomeFolder below.
    if (isSystemFolder(resolved) || isSharedFolder(resolved))
        return folderRefused(FolderRefusal::SystemFolder, resolved);
    const QString home = homeFolder();
    if ((!home.isEmpty() && resolved.compare(home, pathCase) == 0) || isProfileFolder(resolved))
        return folderRefused(FolderRefusal::HomeFolder, resolved);
    return UpdateError();
}
