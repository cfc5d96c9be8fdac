#include "entryname.h"

#include <QStringList>

namespace {
bool isSeparator(QChar c)
{
    return c == QLatin1Char('/') || c == QLatin1Char('\\');
}

} // namespace

QString windowsFolded(const QString &component)
{
    QString key = component;
    while (key.endsWith(QLatin1Char('.')) || key.endsWith(QLatin1Char(' ')))
        key.chop(1);
    for (QChar &c : key)
        c = c.toUpper();
    return key;
}

bool isSafeEntryName(const QString &name)
{
    if (name.isEmpty() || isSeparator(name.front()))
        return false;
    // The system reads a path only up to its first NUL: "a/..\0b" would be "a/..".
    if (name.contains(QChar(0)))
        return false;
    if (name.size() >= 2 && name.at(1) == QLatin1Char(':') && name.at(0).unicode() < 128
        && name.at(0).isLetter())
        return false;
    // A ".." component: two dots between separators or the ends of the name.
    for (int start = 0; start <= name.size();) {
        int end = start;
        while (end < name.size() && !isSeparator(name.at(end)))
            ++end;
        if (end - start == 2 && name.at(start) == QLatin1Char('.') && name.at(start + 1) == QLatin1Char('.'))
            return false;
        start = end + 1;
    }
    return true;
}

bool isDirectoryEntry(const QString &name)
{
    if (name.isEmpty())
        return false;
    if (isSeparator(name.back()))
        return true;
    // "." and "res/." name folders too, never files.
    return name.back() == QLatin1Char('.') && (name.size() == 1 || isSeparator(name.at(name.size() - 2)));
}

QString entryPath(const QString &name)
{
    QString path = name;
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return path;
}

bool isUpdaterName(const QString &relative, bool directory)
{
    const QStringList components = relative.split(QLatin1Char('/'));
    for (const QString &component : components) {
        if (windowsFolded(component).startsWith(QLatin1String(".TWK-")))
            return true;
    }
    if (windowsFolded(components.first()) != QLatin1String(".TARNWICK"))
        return false;
    // The package's own, exactly as the publisher writes them.
    if (relative == QLatin1String(".tarnwick") || relative == QLatin1String(".tarnwick/patch"))
        return !directory;
    if (relative == QLatin1String(".tarnwick/files") || relative == QLatin1String(".tarnwick/delta"))
        return directory;
    return !relative.startsWith(QLatin1String(".tarnwick/patch/"));
}
