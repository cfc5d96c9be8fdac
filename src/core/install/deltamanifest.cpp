/*
 * Turns a delta package's manifest text into a DeltaManifest, or refuses it as a whole with a
 * reason. readDeltaManifest finds the entry in the package index, bounds its size and hands the
 * bytes to parseDeltaManifest, which also takes text directly. The work happens in
 * parseManifestInto: three header lines first, then one parseLine call per entry, with order and
 * duplicates checked between lines. The first line that fails ends the parse, and the caller's
 * manifest is then left empty.
 */
#include "deltamanifest.h"

#include "entryname.h"
#include "listfields.h"
#include "packageindex.h"

#include <QSet>

namespace {
const QLatin1String manifestName(".tarnwick/delta");
const QLatin1String patchPrefix(".tarnwick/patch/");
const QByteArray header = "tarnwick-delta\t1";
// A line for each file of a large release is far below this; more is no manifest.
constexpr int maxManifestBytes = 16 << 20;

// A release's relative path as the publisher writes it; the package's own
// entries are never the release's files, nor the updater's own names.
bool isReleasePath(const QString &path)
{
    // The comparison of the first component is needed beside isUpdaterName, which lets the
    // package's own names through: for ".tarnwick/files" as a file it returns false.
    return isWrittenPath(path)
           && path.section(QLatin1Char('/'), 0, 0).compare(QLatin1String(".tarnwick"), Qt::CaseInsensitive) != 0
           && !isUpdaterName(path, false);
}

bool isVersion(const QByteArray &field)
{
    // Blanks inside a version pass, blanks around it do not: "1.2 beta" is taken, " 1.2" is
    // refused.
    return !field.isEmpty() && field.trimmed() == field && !field.contains(';');
}

// One line after the header: its kind, its fields in their forms, a release's path.
bool parseLine(const QList<QByteArray> &fields, DeltaManifest::Entry *entry, QString *why, const QString &where)
{
    const QByteArray &kind = fields.at(0);
    // The field count is part of each match, so a patch line with four fields falls through to the
    // last branch instead of being read past its end.
    if (kind == "patch" && fields.size() == 5) {
        entry->kind = DeltaManifest::Patch;
        if (!isSha256Field(fields.at(2)) || !isSha256Field(fields.at(3)))
            return refuseWith(why, where + QStringLiteral("a hash is not 64 lowercase hex digits"));
        // The form must be checked before this: fromHex skips characters that are not hex digits,
        // so a damaged field would give a shorter hash and no error. 64 digits give the 32 bytes.
        entry->oldHash = QByteArray::fromHex(fields.at(2));
        entry->newHash = QByteArray::fromHex(fields.at(3));
        if (!readSizeField(fields.at(4), &entry->newSize))
            return refuseWith(why, where + QStringLiteral("the size is not a decimal number"));
    } else if (kind == "file" && fields.size() == 4) {
        entry->kind = DeltaManifest::File;
        if (!isSha256Field(fields.at(2)))
            return refuseWith(why, where + QStringLiteral("the hash is not 64 lowercase hex digits"));
        entry->newHash = QByteArray::fromHex(fields.at(2));
        if (!readSizeField(fields.at(3), &entry->newSize))
            return refuseWith(why, where + QStringLiteral("the size is not a decimal number"));
    } else if (kind == "remove" && fields.size() == 2) {
        // A remove line carries only its path: both hashes stay empty and newSize stays -1.
        entry->kind = DeltaManifest::Remove;
    } else {
        return refuseWith(why, where + QStringLiteral("not a patch, file or remove line"));
    }
    entry->path = QString::fromUtf8(fields.at(1));
    if (!isReleasePath(entry->path))
        return refuseWith(why, where + QStringLiteral("the path %1 is not a release's relative path").arg(entry->path));
    return true;
}

bool parseManifestInto(const QByteArray &text, DeltaManifest *manifest, QString *why);
} // namespace

QString deltaManifestName()
{
    return manifestName;
}

QString deltaPatchPrefix()
{
    return patchPrefix;
}

bool parseDeltaManifest(const QByteArray &text, DeltaManifest *manifest, QString *why)
{
    // A manifest refused part way gives nothing of it.
    DeltaManifest parsed;
    const bool valid = parseManifestInto(text, &parsed, why);
    *manifest = valid ? std::move(parsed) : DeltaManifest();
    return valid;
}

namespace {
bool parseManifestInto(const QByteArray &text, DeltaManifest *manifest, QString *why)
{
    // Checked here as well as in readDeltaManifest, because text given straight to
    // parseDeltaManifest has passed no size check.
    if (text.size() > maxManifestBytes)
        return refuseWith(why, QStringLiteral("over %1 bytes").arg(maxManifestBytes));
    if (!isListText(text, why))
        return false;
    QList<QByteArray> lines = text.split('\n');
    lines.removeLast(); // after the final line end
    // Exactly three lines are enough: a manifest without entries is valid and leaves the list
    // empty.
    if (lines.size() < 3 || lines.at(0) != header)
        return refuseWith(why, QStringLiteral("no header line \"tarnwick-delta 1\""));
    const QList<QByteArray> from = lines.at(1).split('\t');
    const QList<QByteArray> to = lines.at(2).split('\t');
    if (from.size() != 2 || from.at(0) != "from" || !isVersion(from.at(1)))
        return refuseWith(why, QStringLiteral("line 2 is not \"from <version>\""));
    if (to.size() != 2 || to.at(0) != "to" || !isVersion(to.at(1)))
        return refuseWith(why, QStringLiteral("line 3 is not \"to <version>\""));
    manifest->from = QString::fromUtf8(from.at(1));
    manifest->to = QString::fromUtf8(to.at(1));

    // Null until the first entry is taken, so that entry is compared with nothing. The order is by
    // byte value: "B" (0x42) comes before "a" (0x61).
    QByteArray previous;
    QSet<QString> folded;
    for (int i = 3; i < lines.size(); ++i) {
        const QList<QByteArray> fields = lines.at(i).split('\t');
        const QString where = QStringLiteral("line %1: ").arg(i + 1);
        DeltaManifest::Entry entry;
        if (!parseLine(fields, &entry, why, where))
            return false;
        // Sorted as the publisher sorts, by the bytes: a path once, also as Windows compares names.
        if (!previous.isNull() && !(previous < fields.at(1)))
            return refuseWith(why, where + QStringLiteral("not sorted after the line before, or the same path again"));
        previous = fields.at(1);
        // The strict byte order already rules out the same bytes twice. The set finds different
        // spellings with one key, which need not be on neighbouring lines.
        const QString key = windowsPathKey(entry.path);
        if (folded.contains(key))
            return refuseWith(why, where + QStringLiteral("the path %1 is there twice").arg(entry.path));
        folded.insert(key);
        manifest->entries.push_back(entry);
    }
    return true;
}
} // namespace

// The manifest is emptied before the first check, so a refusal here leaves nothing of an earlier
// read.
bool readDeltaManifest(const PackageIndex &index, DeltaManifest *manifest, QString *why)
{
    *manifest = DeltaManifest();
    if (!index.isReadable())
        return refuseWith(why, QStringLiteral("the package cannot be read"));
    const int at = index.find(manifestName);
    if (at < 0)
        return refuseWith(why, QStringLiteral("the package has no %1").arg(manifestName));
    if (index.entries().at(at).uncompressedSize > quint64(maxManifestBytes))
        return refuseWith(why, QStringLiteral("the manifest is over %1 bytes").arg(maxManifestBytes));
    QByteArray text;
    if (!index.readEntry(at, maxManifestBytes, &text))
        return refuseWith(why, QStringLiteral("the manifest cannot be read"));
    return parseDeltaManifest(text, manifest, why);
}
