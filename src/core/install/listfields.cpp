/*
 * Strict checks for the fields and the whole text of package lists, each a pass or fail with no
 * attempt to repair the input. They keep no state and may be called in any order. The SHA-256
 * check rests on the hex one, and the text check gives its reasons through refuseWith.
 */
#include "listfields.h"

#include "entryname.h"

#include <QStringList>

bool isLowerHexField(const QByteArray &field, int digits)
{
    if (field.size() != digits)
        return false;
    for (const char c : field) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

bool isSha256Field(const QByteArray &field)
{
    return isLowerHexField(field, 64);
}

bool readSizeField(const QByteArray &field, qint64 *size)
{
    // Eighteen digits reach at most 999999999999999999, below the qint64 limit, so toLongLong
    // cannot overflow. "0" passes, "007" does not; on refusal *size keeps its old value.
    if (field.isEmpty() || field.size() > 18 || (field.size() > 1 && field.startsWith('0')))
        return false;
    for (const char c : field) {
        if (c < '0' || c > '9')
            return false;
    }
    *size = field.toLongLong();
    return true;
}

bool isWrittenPath(const QString &path)
{
    if (!isSafeEntryName(path) || path.contains(QLatin1Char('\\')))
        return false;
    for (const QString &part : path.split(QLatin1Char('/'))) {
        if (part.isEmpty() || part == QLatin1String("."))
            return false;
    }
    return true;
}

QString windowsPathKey(const QString &path)
{
    QStringList components = path.split(QLatin1Char('/'));
    for (QString &component : components)
        component = windowsFolded(component);
    return components.join(QLatin1Char('/'));
}

bool isListText(const QByteArray &text, QString *why)
{
    if (!text.endsWith('\n'))
        return refuseWith(why, QStringLiteral("the last line has no line end"));
    // Bad bytes decode to U+FFFD, which encodes differently, so the round trip exposes them.
    if (QString::fromUtf8(text).toUtf8() != text)
        return refuseWith(why, QStringLiteral("not UTF-8"));
    for (const char c : text) {
        if ((uchar(c) < 0x20 && c != '\t' && c != '\n') || c == 0x7f)
            return refuseWith(why, QStringLiteral("a control character"));
    }
    return true;
}

bool refuseWith(QString *why, const QString &reason)
{
    if (why)
        *why = reason;
    return false;
}
