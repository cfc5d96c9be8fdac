#ifndef INSTALLATIONFIXTURE_H
#define INSTALLATIONFIXTURE_H

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QTemporaryDir>

// An installation on disk for a test: planted from a table of files and read back whole, so
// that a stray temporary file or a change half made shows as a difference.
namespace InstallationFixture {

// Relative path -> content; a folder ends in "/", a symbolic link holds "-> target",
// a pipe or a device "<not a file>".
using Files = QMap<QString, QByteArray>;

bool plant(const QString &root, const Files &files); // root is made if missing
Files snapshot(const QString &root);                 // everything under root; links not followed

// One test's work folder: the installation in it, the package beside it.
class WorkFolder : public QTemporaryDir
{
public:
    explicit WorkFolder(const QString &package = QStringLiteral("update.zip"));

    QString install() const { return filePath(QStringLiteral("install")); }
    QString package() const { return filePath(packageName); }

    // Plants the installation and remembers what it then holds, for unchanged().
    bool plantInstall(const Files &files);
    // Whether the installation holds what was planted, nothing more; else difference
    // (when given) names the first path that differs.
    bool unchanged(QString *difference = nullptr) const;

private:
    QString packageName;
    Files planted;
};

} // namespace InstallationFixture

#endif // INSTALLATIONFIXTURE_H
