#include "packagefilename.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>

PackageFileName packageFileName(const QString &downloadUrl)
{
    const QString path = QUrl(downloadUrl, QUrl::TolerantMode).path();
    const QFileInfo info(path);
    const QString segment = info.fileName();

    QString base = info.completeBaseName();
    QString suffix = info.suffix();
    // A decoded segment of "." or "..", or one holding a backslash, would point
    // outside the download folder on some platform.
    if (segment == QLatin1String(".") || segment == QLatin1String("..")
        || segment.contains(QLatin1Char('\\'))) {
        base.clear();
        if (suffix.contains(QLatin1Char('\\')))
            suffix.clear();
    }

    PackageFileName name;
    if (base.isEmpty()) {
        base = QStringLiteral("unnamed_download");
        name.unnamed = true;
    }
    name.fileName = base + QLatin1Char('.') + suffix;
    return name;
}

QString downloadFolder()
{
    return QDir::homePath() + QStringLiteral("/tarnwick/");
}
