#include "checkurl.h"

#include <QUrl>

QUrl checkUrl(const QString &serviceUrl, const QString &version)
{
    // A fragment is never sent; a query must come after the path that is added.
    QString base = serviceUrl.section(QLatin1Char('#'), 0, 0);
    const int queryStart = base.indexOf(QLatin1Char('?'));
    QString query;
    if (queryStart >= 0) {
        query = base.mid(queryStart + 1);
        base.truncate(queryStart);
    }
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    if (!query.isEmpty() && !query.endsWith(QLatin1Char('&')))
        query += QLatin1Char('&');

    // Encoded as one value: "#", "&", "+" and spaces in a version must not cut,
    // split or change it. The characters of ordinary versions stay as they are.
    const QString value = QString::fromLatin1(QUrl::toPercentEncoding(version));
    return QUrl(base + QStringLiteral("/clientversion?") + query + QStringLiteral("versionNumber=") + value,
                QUrl::TolerantMode);
}

QString resolveAddress(const QUrl &answerUrl, const QString &address)
{
    if (address.isEmpty())
        return address;
    const QUrl reference(address, QUrl::TolerantMode);
    if (!reference.isValid() || !reference.isRelative())
        return address;
    return answerUrl.resolved(reference).toString(QUrl::FullyEncoded);
}
