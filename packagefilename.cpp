#include "packagefilename.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <filesystem>
#include <system_error>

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

bool makeFolder(const QString &folder, QString *reason)
{
    // QDir::mkpath() tells only that it failed; the user needs to know why.
#ifdef Q_OS_WIN
    const std::filesystem::path path(folder.toStdWString());
#else
    const std::filesystem::path path(QFile::encodeName(folder).toStdString());
#endif
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (!error)
        return true;
    // A file where the folder goes: "File exists" would leave the user guessing.
    if (error == std::errc::file_exists && !std::filesystem::is_directory(path))
        error = std::make_error_code(std::errc::not_a_directory);
    if (reason)
        *reason = QString::fromLocal8Bit(error.message().c_str());
    return false;
}
