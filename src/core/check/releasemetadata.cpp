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

ReleaseMetadata parseReleaseComment(const QByteArray &trustedComment)
{
    ReleaseMetadata metadata;
    const QString text = QString::fromUtf8(trustedComment);
    const QStringList fields = text.split(QLatin1Char(';'));
    const char *const keys[] = {"product=", "version=", "file=", "size="};
    // Said or not, but never twice nor out of their order.
    const char *const optionalKeys[] = {"target=", "from="};
    constexpr int required = 4;
    constexpr int optional = 2;
    if (fields.size() < required || fields.size() > required + optional)
        return metadata;
    QString values[required + optional];
    int next = 0; // the first optional key the next field may name
    for (int i = 0; i < fields.size(); ++i) {
        int slot = i;
        if (i >= required) {
            while (next < optional && !fields.at(i).startsWith(QLatin1String(optionalKeys[next])))
                ++next;
            if (next == optional)
                return metadata;
            slot = required + next++;
        } else if (!fields.at(i).startsWith(QLatin1String(keys[i]))) {
            return metadata;
        }
        const char *key = slot < required ? keys[slot] : optionalKeys[slot - required];
        values[slot] = fields.at(i).mid(int(qstrlen(key)));
        if (values[slot].isEmpty())
            return metadata;
    }
    // The size in plain decimal digits, nothing around them.
    if (!allDigits(values[3]) || values[3].size() > 18)
        return metadata;
    metadata.product = values[0];
    metadata.version = values[1];
    metadata.file = values[2];
    metadata.size = values[3].toLongLong();
    metadata.target = values[4];
    metadata.from = values[5];
    metadata.valid = true;
    return metadata;
}
