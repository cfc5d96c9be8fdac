#include "packagefilename.h"

#include <QDir>
#include <QFile>
#include <QUrl>

#include <filesystem>
#include <system_error>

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

QString downloadFolder()
{
#ifdef Q_OS_WIN
    // %USERPROFILE%: Qt's home path asks the login token, which a test cannot redirect.
    const QString profile = qEnvironmentVariable("USERPROFILE");
    if (!profile.isEmpty())
        return QDir::cleanPath(QDir::fromNativeSeparators(profile)) + QStringLiteral("/tarnwick/");
#endif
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
