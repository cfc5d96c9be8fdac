#ifndef RELEASELIST_H
#define RELEASELIST_H

#include <QByteArray>
#include <QHash>
#include <QString>

#include <vector>

class PackageIndex;

// The release's file list, ".tarnwick/files": an entry of the package, kept in
// the installation as unpacked. Two forms. The first names each file, one path
// a line. The hashed one binds each file to its bytes, fields separated by one
// TAB, lines sorted by path:
//
//   tarnwick-files	1
//   version	<version>
//   file	<path>	<sha256, 64 lowercase hex digits>	<size>
//
// A line of the first form that could lead outside, names a folder or the
// package's own files names nothing; one naming the updater's own names
// (isUpdaterName) is noted in updaterLine. The hashed form is read exactly:
// anything else in it and the whole list is refused.
struct ReleaseList
{
    struct File
    {
        QString path;      // relative, '/' between folders, cleaned
        QByteArray sha256; // 32 bytes; empty in the first form
        qint64 size = -1;  // -1 in the first form
    };
    bool hashed = false;
    QString version; // the hashed form's release
    std::vector<File> files;
    QString updaterLine; // the first line naming the updater's own; empty: none
    // The list's own bytes as read: what the installation keeps is this list.
    QByteArray textSha256;
    qint64 textSize = -1;

    // The file of this relative path, as the installation's file system compares it; null: not listed.
    const File *find(const QString &relative) const;
    bool isEmpty() const { return files.empty(); }

    // The longest list read, the package's or the installation's: far beyond any release's.
    static constexpr qint64 maxBytes = 16 << 20;

private:
    friend bool parseReleaseList(const QByteArray &text, ReleaseList *list, QString *why);
    QHash<QString, int> byKey;
};

// False, with the reason in why, for a hashed list that is not exactly in its
// form (the list is then empty); the first form always reads.
bool parseReleaseList(const QByteArray &text, ReleaseList *list, QString *why = nullptr);

// The installation's own list, read within maxBytes from a regular file only.
enum class InstalledList {
    Read,
    Missing,   // none, or not a regular file: an installation from before the lists
    TooLarge,  // over maxBytes: taken for none
    Unreadable // cannot be read, or a hashed list out of its form: taken for none
};
InstalledList readInstalledList(const QString &installFolder, ReleaseList *list, QString *why = nullptr);

// The entry of the package that is its list (its last file entry of that path); -1: none.
int fileListEntry(const PackageIndex &index);

#endif // RELEASELIST_H
