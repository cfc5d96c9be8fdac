#include "packagefilename.h"

#include <QUrl>

PackageFileName packageFileName(const QString &downloadUrl)
{
    const QString path = QUrl(downloadUrl, QUrl::TolerantMode).path();
    // The segment after the last '/', split by hand: QFileInfo would also split at a
    // decoded backslash on Windows and so name the file differently there.
    const QString segment = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    const int dot = segment.lastIndexOf(QLatin1Char('.'));
    QString base = dot < 0 ? segment : segment.left(dot);
    QString suffix = dot < 0 ? QString() : segment.mid(dot + 1);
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
