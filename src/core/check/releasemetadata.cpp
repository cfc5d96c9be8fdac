#include "releasemetadata.h"

#include <QStringList>

namespace {
bool allDigits(const QString &part)
{
    if (part.isEmpty())
        return false;
    for (const QChar c : part) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return true;
}

// Digits of any length, without overflowing: fewer digits is smaller once leading zeros are gone.
int compareNumbers(QString a, QString b)
{
    while (a.size() > 1 && a.startsWith(QLatin1Char('0')))
        a.remove(0, 1);
    while (b.size() > 1 && b.startsWith(QLatin1Char('0')))
        b.remove(0, 1);
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return a.compare(b);
}
} // namespace

int compareVersions(const QString &a, const QString &b)
{
    const QStringList left = a.split(QLatin1Char('.'));
    const QStringList right = b.split(QLatin1Char('.'));
    for (int i = 0; i < qMax(left.size(), right.size()); ++i) {
        const QString x = i < left.size() ? left.at(i) : QStringLiteral("0");
        const QString y = i < right.size() ? right.at(i) : QStringLiteral("0");
        const int order = allDigits(x) && allDigits(y) ? compareNumbers(x, y) : x.compare(y);
        if (order != 0)
            return order < 0 ? -1 : 1;
    }
    return 0;
}

namespace {
bool isLowerHex(const QString &text, int length)
{
    if (text.size() != length)
        return false;
    for (const QChar c : text) {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    }
    return true;
}
} // namespace

ReleaseMetadata parseReleaseComment(const QByteArray &trustedComment)
{
    ReleaseMetadata metadata;
    const QString text = QString::fromUtf8(trustedComment);
    const QStringList fields = text.split(QLatin1Char(';'));
    // Every comment names these, in this order; the rest follow, each at most once, in theirs.
    const char *const keys[] = {"product=", "version=", "file=", "size="};
    const char *const optionalKeys[] = {"list=", "from="};
    constexpr int required = int(sizeof keys / sizeof *keys);
    constexpr int optional = int(sizeof optionalKeys / sizeof *optionalKeys);
    if (fields.size() < required || fields.size() > required + optional)
        return metadata;
    QString values[required];
    for (int i = 0; i < required; ++i) {
        if (!fields.at(i).startsWith(QLatin1String(keys[i])))
            return metadata;
        values[i] = fields.at(i).mid(int(qstrlen(keys[i])));
        if (values[i].isEmpty())
            return metadata;
    }
    QString optionalValues[optional];
    int next = 0;
    for (int i = required; i < fields.size(); ++i) {
        while (next < optional && !fields.at(i).startsWith(QLatin1String(optionalKeys[next])))
            ++next;
        if (next == optional)
            return metadata; // unknown, twice or out of order
        optionalValues[next] = fields.at(i).mid(int(qstrlen(optionalKeys[next])));
        if (optionalValues[next].isEmpty())
            return metadata;
        ++next;
    }
    // The size in plain decimal digits, nothing around them.
    if (!allDigits(values[3]) || values[3].size() > 18)
        return metadata;
    const QString &list = optionalValues[0];
    if (!list.isEmpty() && !isLowerHex(list, 64))
        return metadata;
    metadata.product = values[0];
    metadata.version = values[1];
    metadata.file = values[2];
    metadata.size = values[3].toLongLong();
    metadata.list = QByteArray::fromHex(list.toLatin1());
    metadata.from = optionalValues[1];
    metadata.valid = true;
    return metadata;
}
