#ifndef DELTAFIXTURE_H
#define DELTAFIXTURE_H

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>

// Releases, their whole packages and the deltas between them, made in code the
// way the publisher makes them: sorted entries, Unix modes, ".tarnwick/files",
// and for a delta its manifest and zstd patches made with the old file as prefix.
namespace DeltaFixture {

struct File
{
    QString path;
    QByteArray data;
    int mode = 0644;
};
using Release = QList<File>;

QByteArray sha256Hex(const QByteArray &data);
// One zstd frame (level 19, long mode; level 3 beyond 8 MiB) that makes to from from.
QByteArray patch(const QByteArray &from, const QByteArray &to);
// The release's ".tarnwick/files": with a version, in the hashed form that names it and
// each file's SHA-256 and size; without, one path a line, as the publisher wrote it before.
QByteArray fileList(const Release &release, const QString &listVersion = QString());
QByteArray package(const Release &release, const QString &listVersion = QString());
// The delta from one release to the next; edit may change the manifest's text before it is packed.
// hashedList: its file list in the hashed form, of toVersion.
QByteArray delta(const Release &from, const Release &to, const QString &fromVersion, const QString &toVersion,
                 const std::function<void(QByteArray &manifest)> &edit = {}, bool hashedList = false);
// The release's files and its file list, as an installation holds them.
bool install(const QString &folder, const Release &release, const QString &listVersion = QString());
// What differs between the folder and the release (files, contents, modes), one line each; empty: nothing.
QStringList differences(const QString &folder, const Release &release, const QString &listVersion = QString());

} // namespace DeltaFixture

#endif // DELTAFIXTURE_H
