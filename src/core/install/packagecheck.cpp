/*
 * Judges a package by its index in four stages: the record count, the names, the local headers,
 * then shared bytes. The first error ends the check, so a package with several faults reports the
 * earliest stage's. The name stage carries one table across the records, since a clash shows only
 * between two entries. The header stage bounds the data of the entries whose headers were found
 * and collects their byte spans, which the last stage sorts and compares.
 */
#include "packagecheck.h"

#include "entryattributes.h"
#include "entryname.h"

#include <QDir>
#include <QHash>
#include <QIODevice>

#include <algorithm>

namespace {
UpdateError refused(PackageRefusal why, const QString &path, const QString &entry = QString(),
                    const QString &expected = QString())
{
    UpdateError error = UpdateError::make(UpdateError::PackageRefused, path, QString(), int(why));
    error.entry = entry;
    error.expected = expected;
    return error;
}

UpdateError checkCount(const PackageIndex &index)
{
    if (index.countAgrees())
        return UpdateError();
    UpdateError error = refused(PackageRefusal::CountMismatch, index.path(), QString(),
                                QString::number(index.declaredCount()));
    error.text = QString::number(index.records().size());
    return error;
}

bool isForbidden(QChar c)
{
    static const QString forbidden = QStringLiteral("<>:\"|?*");
    return c.unicode() < 32 || forbidden.contains(c);
}

bool isReserved(const QString &component)
{
    static const QStringList devices = [] {
        QStringList names = {QStringLiteral("CON"), QStringLiteral("PRN"), QStringLiteral("AUX"),
                             QStringLiteral("NUL"), QStringLiteral("CONIN$"), QStringLiteral("CONOUT$")};
        // The superscript digits one, two and three count as well: Windows reserves COM and LPT
        // followed by them just as by plain digits.
        const QString digits = QStringLiteral("0123456789") + QChar(0x00b9) + QChar(0x00b2) + QChar(0x00b3);
        for (const QChar digit : digits) {
            names << QStringLiteral("COM") + digit;
            names << QStringLiteral("LPT") + digit;
        }
        return names;
    }();
    // Windows reads "nul.txt" and "nul .tar.gz" as the device too.
    QString base = component.left(component.indexOf(QLatin1Char('.')));
    // For "nul .tar.gz" the cut at the first dot leaves "nul ", and this loop makes it "nul".
    // Without a dot indexOf gives -1, and left(-1) is the whole name. The whole base must match,
    // so "console" passes.
    while (base.endsWith(QLatin1Char(' ')))
        base.chop(1);
    return devices.contains(base, Qt::CaseInsensitive);
}

// What is known of a path, stored under its folded key. The first entry to bring the path in fixes
// its spelling and kind, and later entries are held to both.
struct Seen
{
    QString path;  // as the package names it, '/' between components
    bool folder = false;
    QString user;  // the entry that made it a folder or a file
};

// Walks the name from the top down, entering every leading folder in the table as well as the full
// path, so that "a/b/c.txt" claims "a" and "a/b" as folders even when the package has no entries
// for them. The table must outlive the call and serve all records.
UpdateError checkName(const PackageIndex::Record &record, QHash<QString, Seen> *seen, const QString &path)
{
    const QString relative = QDir::cleanPath(entryPath(record.name));
    if (relative == QLatin1String("."))
        return UpdateError();
    const bool directory = entryAttributes(record.name, record.versionMadeBy, record.externalAttributes).directory;
    const QStringList components = relative.split(QLatin1Char('/'));
    QString prefix;
    QString key;
    for (int i = 0; i < components.size(); ++i) {
        const QString &component = components.at(i);
        const bool last = i == components.size() - 1;
        prefix += (i ? QStringLiteral("/") : QString()) + component;
        key += (i ? QStringLiteral("/") : QString()) + windowsFolded(component);
        const bool folder = !last || directory;
        const QString user = folder && last ? relative + QLatin1Char('/') : relative;
        const auto found = seen->constFind(key);
        if (found == seen->constEnd()) {
            // With "Data/a.txt" seen, "data/b.txt" finds the key of its first component under the
            // spelling "Data" and is refused below as NamesFold.
            seen->insert(key, {prefix, folder, user});
        } else if (found->path != prefix) {
            return refused(PackageRefusal::NamesFold, path, found->path, prefix);
        } else if (found->folder != folder) {
            // Either order is caught, and the file is named first in both: "a" then "a/b" finds a
            // file where a folder is needed, "a/b" then "a" finds a folder where a file is to go.
            return folder ? refused(PackageRefusal::FileAsFolder, path, found->path, user)
                          : refused(PackageRefusal::FileAsFolder, path, prefix, found->user);
        }
        if (std::any_of(component.cbegin(), component.cend(), isForbidden))
            return refused(PackageRefusal::ForbiddenCharacter, path, record.name);
        if (isReserved(component))
            return refused(PackageRefusal::ReservedName, path, record.name);
        if (component.endsWith(QLatin1Char('.')) || component.endsWith(QLatin1Char(' ')))
            return refused(PackageRefusal::TrailingDotOrSpace, path, record.name);
    }
    // Unpacked, it would be taken for the journal, a temporary or the lock, or replace the list.
    if (isUpdaterName(relative, directory))
        return refused(PackageRefusal::UpdaterName, path, record.name);
    return UpdateError();
}

struct Span
{
    quint64 start;
    quint64 end;
    int record;
};

// What the unpacking refuses at an entry when it comes to it, found here
// before anything is written; the spans of the entries' headers and data.
UpdateError checkLocalHeaders(const PackageIndex &index, QVector<Span> *spans)
{
    const QString &path = index.path();
    const quint64 directoryStart = index.directoryStart();
    for (int i = 0; i < index.records().size(); ++i) {
        const PackageIndex::Record &record = index.records().at(i);
        const bool unpacked = isSafeEntryName(record.name)
                              && !entryAttributes(record.name, record.versionMadeBy, record.externalAttributes).directory;
        const UpdateError unreadable = UpdateError::make(UpdateError::EntryUnreadable, path);
        // Without a header there is no span to record. That is tolerated for folders and skipped
        // names, which take no data from the package; for a file, the header's offset decides
        // which error is given.
        if (!record.headerFound) {
            if (!unpacked)
                continue;
            UpdateError error = record.headerAt < directoryStart ? unreadable : refused(PackageRefusal::IntoDirectory, path);
            error.entry = record.name;
            return error;
        }
        if (unpacked && (!record.headerAgrees || !record.isReadable())) {
            UpdateError error = unreadable;
            error.entry = record.name;
            return error;
        }
        const quint64 dataStart = record.dataStart;
        // Compared by subtraction, since dataStart plus a huge compressedSize could wrap round.
        // The first test keeps the subtraction from going below zero. With the directory at 1000
        // and data at 900, a size of 100 fits and 101 is refused.
        if (dataStart > directoryStart || record.compressedSize > directoryStart - dataStart)
            return refused(PackageRefusal::IntoDirectory, path, record.name);
        // Folders and skipped names are recorded too, so a file cannot share bytes with them
        // unnoticed.
        spans->append({record.headerAt, dataStart + record.compressedSize, i});
    }
    return UpdateError();
}

// Once sorted by start, a span need only be compared with the one reaching furthest so far. Ends
// are exclusive: 0-50 and 50-80 merely touch and pass, while a third span starting at 79 is
// refused against the second. The spans come by value, so sorting leaves the caller's order alone.
UpdateError checkOverlaps(QVector<Span> spans, const QVector<PackageIndex::Record> &records, const QString &path)
{
    std::sort(spans.begin(), spans.end(), [](const Span &a, const Span &b) { return a.start < b.start; });
    int furthest = -1;
    for (int i = 0; i < spans.size(); ++i) {
        if (furthest >= 0 && spans.at(i).start < spans.at(furthest).end)
            return refused(PackageRefusal::Overlap, path, records.at(spans.at(furthest).record).name,
                           records.at(spans.at(i).record).name);
        if (furthest < 0 || spans.at(i).end > spans.at(furthest).end)
            furthest = i;
    }
    return UpdateError();
}

} // namespace

UpdateError checkPackage(const PackageIndex &index)
{
    const QString &path = index.path();
    if (!index.hasDirectory())
        return UpdateError::make(UpdateError::PackageUnreadable, path);
    UpdateError error = checkCount(index);
    if (error.isError())
        return error;

    QHash<QString, Seen> seen;
    for (const PackageIndex::Record &record : index.records()) {
        // Such a name also stays out of the table, so it cannot clash with one that is unpacked.
        if (!isSafeEntryName(record.name))
            continue; // the unpacking skips it
        error = checkName(record, &seen, path);
        if (error.isError())
            return error;
    }

    QVector<Span> spans;
    error = checkLocalHeaders(index, &spans);
    if (error.isError())
        return error;
    return checkOverlaps(spans, index.records(), path);
}

UpdateError checkPackage(QIODevice *package, const QString &path)
{
    if (!package || !package->isOpen())
        return UpdateError::make(UpdateError::PackageUnreadable, path);
    return checkPackage(PackageIndex(package, path));
}
