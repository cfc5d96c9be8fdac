#include "downloadfolder.h"

#include "packagefilename.h"
#include "partialdownload.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <filesystem>
#include <system_error>

namespace {
// A list names a few packages; anything larger was not written by a run.
constexpr qint64 maxListBytes = 1024 * 1024;

// What the folder's own files are called, as Windows compares names: without
// case, and without the dots and spaces it drops at the end.
bool isOwnName(const QString &name)
{
    QString folded = name.toLower();
    while (folded.endsWith(QLatin1Char('.')) || folded.endsWith(QLatin1Char(' ')))
        folded.chop(1);
    static const char *const own[] = {"update.log", "update.log.1", "packages.list", "tarnwick-updater.lock"};
    for (const char *ownName : own) {
        if (folded == QLatin1String(ownName))
            return true;
    }
    // Another package's partial, or its state.
    return folded.endsWith(QLatin1String(".partial")) || folded.endsWith(QLatin1String(".partial.json"));
}

// Names that packageFileName() gives: one file right in the folder, and none of the folder's own.
bool isPackageName(const QString &name)
{
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\'))
           && name != QLatin1String("..") && name != QLatin1String(".") && !isOwnName(name);
}
} // namespace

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

DownloadFolder::DownloadFolder(const QString &path)
    : folder(path)
{
}

QString DownloadFolder::saveFileName(const QString &downloadUrl) const
{
    // A package named like the log or the list would be written over it, and
    // then removed as an earlier package by the next update.
    const QString name = packageFileName(downloadUrl).fileName;
    return folder + (isOwnName(name) ? name + QStringLiteral(".package") : name);
}

UpdateError DownloadFolder::make() const
{
    QString why;
    if (!makeFolder(folder, &why))
        return UpdateError::make(UpdateError::SaveFileOpen, folder, why);
    return UpdateError();
}

UpdateError DownloadFolder::removeEarlierFile(const QString &savePath) const
{
    const QFileInfo earlier(savePath);
    if ((earlier.exists() || earlier.isSymLink()) && !earlier.isDir()) {
        QFile old(savePath);
        if (!old.remove())
            return UpdateError::make(UpdateError::SaveFileOpen, savePath, old.errorString());
    }
    return UpdateError();
}

void DownloadFolder::listPackage(const QString &fileName) const
{
    QFile list(listPath());
    QByteArray names;
    if (list.open(QIODevice::ReadOnly | QIODevice::Text)) {
        names = list.read(maxListBytes);
        list.close();
    }
    if (!names.split('\n').contains(fileName.toUtf8()) && list.open(QIODevice::Append | QIODevice::Text))
        list.write(fileName.toUtf8() + '\n');
}

void DownloadFolder::removePartials(const QString &keptName) const
{
    for (const QString &name : listedNames()) {
        if (name != keptName)
            PartialDownload::remove(folder + name);
    }
}

QStringList DownloadFolder::removeEarlierPackages(const QString &keptName) const
{
    // Only what earlier runs saved, by the names they wrote down: nothing else in the folder is ours.
    const QStringList names = listedNames();
    QStringList removed;
    for (const QString &name : names) {
        const QFileInfo earlier(folder + name);
        if (name != keptName && earlier.isFile() && !earlier.isSymLink() && QFile::remove(earlier.filePath()))
            removed.append(name);
        PartialDownload::remove(folder + name);
    }
    QFile list(listPath());
    if (list.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        list.write(keptName.toUtf8() + '\n');
    return removed;
}

QStringList DownloadFolder::listedNames() const
{
    QFile list(listPath());
    if (list.size() > maxListBytes || !list.open(QIODevice::ReadOnly | QIODevice::Text))
        return QStringList();
    QStringList names;
    for (const QByteArray &line : list.readAll().split('\n')) {
        const QString name = QString::fromUtf8(line).trimmed();
        if (isPackageName(name))
            names.append(name);
    }
    return names;
}

QString DownloadFolder::listPath() const
{
    return folder + QStringLiteral("packages.list");
}
