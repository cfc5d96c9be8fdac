#include "releaselist.h"

#include "destination.h"
#include "entryattributes.h"
#include "entryname.h"
#include "listfields.h"
#include "packageindex.h"
#include "sha256.h"
#include "windowsnames.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>

namespace {
const QLatin1String listName(".tarnwick/files");
const QByteArray header = "tarnwick-files\t1";

bool inOwnFolder(const QString &relative)
{
    return relative.section(QLatin1Char('/'), 0, 0).compare(QLatin1String(".tarnwick"), Qt::CaseInsensitive) == 0;
}

class Parser
{
public:
    explicit Parser(ReleaseList *into) : list(into) {}

    // The first form: what may be a release's file is taken, the rest passed over.
    void namesOnly(const QByteArray &text)
    {
        for (QByteArray line : text.split('\n')) {
            if (line.endsWith('\r'))
                line.chop(1);
            const QString name = QString::fromUtf8(line);
            // A control character is in no name a release can hold: a TAB is a hashed list's.
            const bool control = std::any_of(name.cbegin(), name.cend(), [](QChar c) { return c.unicode() < 0x20; });
            if (name.isEmpty() || control || !isSafeEntryName(name) || isDirectoryEntry(name))
                continue;
            const QString relative = QDir::cleanPath(entryPath(name));
            if (relative != QLatin1String("."))
                add(installedName(relative), QByteArray(), -1);
        }
    }

    bool hashed(const QByteArray &text, QString *why)
    {
        if (!isListText(text, why))
            return false;
        QList<QByteArray> lines = text.split('\n');
        lines.removeLast(); // after the final line end
        const QList<QByteArray> version = lines.size() > 1 ? lines.at(1).split('\t') : QList<QByteArray>();
        if (version.size() != 2 || version.at(0) != "version" || version.at(1).isEmpty()
            || version.at(1).trimmed() != version.at(1) || version.at(1).contains(';'))
            return refuseWith(why, QStringLiteral("line 2 is not \"version <version>\""));
        list->version = QString::fromUtf8(version.at(1));
        QByteArray previous;
        QSet<QString> folded;
        for (int i = 2; i < lines.size(); ++i) {
            const QList<QByteArray> fields = lines.at(i).split('\t');
            const QString where = QStringLiteral("line %1: ").arg(i + 1);
            qint64 size = -1;
            if (fields.size() != 4 || fields.at(0) != "file")
                return refuseWith(why, where + QStringLiteral("not a file line"));
            if (!isSha256Field(fields.at(2)) || !readSizeField(fields.at(3), &size))
                return refuseWith(why, where + QStringLiteral("the hash or the size is not in its form"));
            const QString path = QString::fromUtf8(fields.at(1));
            if (!isWrittenPath(path))
                return refuseWith(why, where + QStringLiteral("the path %1 is not a release's relative path").arg(path));
            // Sorted as the publisher sorts, by the bytes: a path once, also as Windows compares names.
            if (!previous.isNull() && !(previous < fields.at(1)))
                return refuseWith(why, where + QStringLiteral("not sorted after the line before, or the same path again"));
            previous = fields.at(1);
            const QString key = windowsPathKey(path);
            if (folded.contains(key))
                return refuseWith(why, where + QStringLiteral("the path %1 is there twice").arg(path));
            folded.insert(key);
            add(path, QByteArray::fromHex(fields.at(2)), size);
        }
        list->hashed = true;
        return true;
    }

private:
    void add(const QString &relative, const QByteArray &sha256, qint64 size)
    {
        if (isUpdaterName(relative, false)) {
            if (list->updaterLine.isEmpty())
                list->updaterLine = relative;
            return;
        }
        // The package's own files there are no release's.
        if (inOwnFolder(relative))
            return;
        list->files.push_back({relative, sha256, size});
    }

    ReleaseList *list;
};
} // namespace

const ReleaseList::File *ReleaseList::find(const QString &relative) const
{
    const auto found = byKey.constFind(fileKey(relative));
    return found == byKey.constEnd() ? nullptr : &files[size_t(*found)];
}

bool parseReleaseList(const QByteArray &text, ReleaseList *list, QString *why)
{
    *list = ReleaseList();
    Parser parser(list);
    // Its header, whatever ends the line: a hashed list is never read as names.
    if (!text.startsWith(header + '\n') && !text.startsWith(header + '\r')) {
        parser.namesOnly(text);
    } else if (!parser.hashed(text, why)) {
        *list = ReleaseList();
        return false;
    }
    for (size_t i = 0; i < list->files.size(); ++i)
        list->byKey.insert(fileKey(list->files[i].path), int(i));
    Sha256 hash;
    hash.addData(text.constData(), text.size());
    list->textSha256 = hash.result();
    list->textSize = text.size();
    return true;
}

InstalledList readInstalledList(const QString &installFolder, ReleaseList *list, QString *why)
{
    *list = ReleaseList();
    const QString path = (installFolder.isEmpty() ? QString() : installFolder + QLatin1Char('/')) + listName;
    // A link to a device or a pipe would hold the run, or fill the memory.
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile() || info.isSymLink())
        return InstalledList::Missing;
    if (info.size() > ReleaseList::maxBytes) {
        refuseWith(why, QStringLiteral("%1 holds %2 bytes, over %3").arg(path).arg(info.size()).arg(ReleaseList::maxBytes));
        return InstalledList::TooLarge;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        refuseWith(why, QStringLiteral("%1: %2").arg(path, file.errorString()));
        return InstalledList::Unreadable;
    }
    // Read by chunks up to the bound, whatever size it says it has.
    QByteArray text;
    constexpr qint64 chunk = 1 << 20;
    for (;;) {
        const QByteArray got = file.read(qMin(chunk, ReleaseList::maxBytes + 1 - text.size()));
        if (got.isEmpty())
            break;
        text += got;
        if (text.size() > ReleaseList::maxBytes) {
            refuseWith(why, QStringLiteral("%1 is over %2 bytes").arg(path).arg(ReleaseList::maxBytes));
            return InstalledList::TooLarge;
        }
    }
    QString reason;
    if (!parseReleaseList(text, list, &reason)) {
        refuseWith(why, QStringLiteral("%1: %2").arg(path, reason));
        return InstalledList::Unreadable;
    }
    return InstalledList::Read;
}

int fileListEntry(const PackageIndex &index)
{
    int found = -1;
    const QVector<PackageEntry> &entries = index.entries();
    for (int i = 0; i < entries.size(); ++i) {
        const PackageEntry &entry = entries.at(i);
        if (!isSafeEntryName(entry.name)
            || entryAttributes(entry.name, entry.versionMadeBy, entry.externalAttributes).directory)
            continue;
        if (QDir::cleanPath(entryPath(entry.name)) == listName)
            found = i; // the later wins, as it would on the disk
    }
    return found;
}
