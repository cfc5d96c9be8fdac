/*
 * Works out what Windows makes of relative paths, one component between slashes at a time.
 * windowsKey() and windowsStoredName() are string work on any system, while longInstalledPath()
 * and checkShortNames() ask the disk, and only on Windows. Those two walk a path from its top,
 * look up just the components with a '~' and stop at the first that names nothing.
 */
#include "windowsnames.h"

#include "entryname.h"
#include "packagecheck.h"
#include "packageindex.h"

#include <QDir>
#include <QHash>
#include <QStringList>

#ifdef Q_OS_WIN
#include <windows.h>

#include <vector>
#endif

namespace {
QString withoutTrailingDotsAndSpaces(const QString &component)
{
    QString stored = component;
    // Dots and spaces go in any mixture, so "a. ." becomes "a".
    while (stored.endsWith(QLatin1Char('.')) || stored.endsWith(QLatin1Char(' ')))
        stored.chop(1);
    // "..." is no name Windows drops to nothing.
    return stored.isEmpty() ? component : stored;
}

#ifdef Q_OS_WIN
// The long name of what path names on the disk; empty when nothing is there.
QString longName(const QString &path)
{
    const std::wstring name = QDir::toNativeSeparators(path).toStdWString();
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    DWORD length = GetLongPathNameW(name.c_str(), buffer.data(), DWORD(buffer.size()));
    // On success the length leaves out the terminating null and so is below the buffer's size;
    // otherwise it is the size needed, null included, and a second call is made with room for it.
    if (length >= buffer.size()) {
        buffer.assign(length + 1, L'\0');
        length = GetLongPathNameW(name.c_str(), buffer.data(), DWORD(buffer.size()));
    }
    if (length == 0 || length >= buffer.size())
        return QString();
    const QString found = QString::fromWCharArray(buffer.data(), int(length));
    // Only the last component is wanted. Without a backslash lastIndexOf() gives -1, and mid(0)
    // keeps the whole name.
    return found.mid(found.lastIndexOf(QLatin1Char('\\')) + 1);
}
#endif
} // namespace

QString windowsKey(const QString &relative)
{
    QStringList components = relative.split(QLatin1Char('/'));
    for (QString &component : components) {
        component = withoutTrailingDotsAndSpaces(component);
        // Unit by unit the length cannot change: "ß" stays as it is, where QString::toUpper()
        // would make "SS" of it.
        for (QChar &c : component)
            c = c.toUpper();
    }
    return components.join(QLatin1Char('/'));
}

QString windowsStoredName(const QString &relative)
{
    QStringList components = relative.split(QLatin1Char('/'));
    for (QString &component : components)
        component = withoutTrailingDotsAndSpaces(component);
    return components.join(QLatin1Char('/'));
}

QString installedName(const QString &relative)
{
#ifdef Q_OS_WIN
    return windowsStoredName(relative);
#else
    return relative;
#endif
}

QString longInstalledPath(const QString &installFolder, const QString &relative)
{
#ifdef Q_OS_WIN
    if (!relative.contains(QLatin1Char('~')))
        return relative;
    const QString base = installFolder.isEmpty() ? QString() : installFolder + QLatin1Char('/');
    QStringList components = relative.split(QLatin1Char('/'));
    QString prefix;
    for (QString &component : components) {
        if (component.contains(QLatin1Char('~'))) {
            const QString found = longName(base + prefix + component);
            // Components already replaced keep their long names; this one and the rest stay as
            // given.
            if (found.isEmpty())
                break; // nothing there, nor below
            component = found;
        }
        // The next lookup goes through the long name just found.
        prefix += component + QLatin1Char('/');
    }
    return components.join(QLatin1Char('/'));
#else
    Q_UNUSED(installFolder)
    return relative;
#endif
}

UpdateError checkShortNames(const PackageIndex &index, const QString &installFolder)
{
#ifdef Q_OS_WIN
    const QString base = installFolder.isEmpty() ? QString() : installFolder + QLatin1Char('/');
    QHash<QString, QString> looked; // a prefix with a '~' in its last component: its long name, or empty
    for (const PackageIndex::Record &record : index.records()) {
        if (!isSafeEntryName(record.name) || !record.name.contains(QLatin1Char('~')))
            continue;
        const QStringList components = QDir::cleanPath(entryPath(record.name)).split(QLatin1Char('/'));
        QString prefix;
        for (const QString &component : components) {
            prefix += (prefix.isEmpty() ? QString() : QStringLiteral("/")) + component;
            if (!component.contains(QLatin1Char('~')))
                continue;
            // Entries below the same folder ask the disk about it once.
            auto found = looked.find(prefix);
            if (found == looked.end())
                found = looked.insert(prefix, longName(base + prefix));
            if (found->isEmpty())
                break; // nothing of that name: the entry makes it
            // A file whose real long name holds a '~' comes back as itself, perhaps in other case,
            // and is no alias.
            if (found->compare(component, Qt::CaseInsensitive) != 0) {
                UpdateError error = UpdateError::make(UpdateError::PackageRefused, index.path(), QString(),
                                                      int(PackageRefusal::ShortName));
                error.entry = record.name;
                // For "bin/TARNWI~1.EXE" this keeps "bin/" and adds the long name, giving
                // "bin/TarnwickBrowser.exe".
                error.expected = prefix.left(prefix.size() - component.size()) + *found;
                return error;
            }
        }
    }
#else
    Q_UNUSED(index)
    Q_UNUSED(installFolder)
#endif
    return UpdateError();
}
