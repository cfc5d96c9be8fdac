#include "selfupdate.h"

#include "filesystem.h"
#include "tempnames.h"

#include <QDir>
#include <QString>
#include <QStringList>

void removeMovedAside(const QString &programFolder)
{
#ifdef Q_OS_WIN
    // The program's DLLs and the plugin folders beside it.
    const auto removeIn = [](const QDir &dir) {
        const QStringList found = dir.entryList({temporaryNameFilter()},
                                                QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks);
        for (const QString &name : found) {
            if (isTemporaryName(name))
                FileSystem::native()->remove(dir.filePath(name));
        }
    };
    const QDir dir(programFolder);
    removeIn(dir);
    for (const QString &name : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks))
        removeIn(QDir(dir.filePath(name)));
#else
    Q_UNUSED(programFolder);
#endif
}
