#ifndef DELTAMANIFEST_H
#define DELTAMANIFEST_H

#include <QByteArray>
#include <QString>

#include <vector>

class PackageIndex;

// What a delta package says it does (its entry ".tarnwick/delta"): the files
// that take an installation of release "from" to release "to", each checked by
// its SHA-256.
struct DeltaManifest
{
    enum Kind { Patch, File, Remove };
    struct Entry
    {
        Kind kind = File;
        QString path;        // relative, '/' between folders
        QByteArray oldHash;  // 32 bytes, of the installed file a patch starts from
        QByteArray newHash;  // 32 bytes, of the file it makes
        qint64 newSize = -1;
    };
    QString from;
    QString to;
    std::vector<Entry> entries; // in the manifest's order, by path
};

// Reads a manifest exactly: the three header lines, then one line per file,
// sorted and without duplicates, every field in its form. False, with the
// reason in why, for anything else.
bool parseDeltaManifest(const QByteArray &text, DeltaManifest *manifest, QString *why = nullptr);
// The manifest of the indexed delta package, its entry read bounded in size.
bool readDeltaManifest(const PackageIndex &index, DeltaManifest *manifest, QString *why = nullptr);

// The entry names a delta package uses beside the release's files.
QString deltaManifestName();
QString deltaPatchPrefix();

#endif // DELTAMANIFEST_H
