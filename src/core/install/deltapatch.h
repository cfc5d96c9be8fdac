#ifndef DELTAPATCH_H
#define DELTAPATCH_H

#include "updateerror.h"

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>

#include <functional>
#include <vector>

class Transaction;
using BatchCommitter = Transaction; // forwards until callers move
class QIODevice;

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
// The manifest of the delta package on device, bounded in size.
bool readDeltaManifest(QIODevice *package, DeltaManifest *manifest, QString *why = nullptr);

// The entry names a delta package uses beside the release's files.
QString deltaManifestName();
QString deltaPatchPrefix();

// SHA-256 of the file's whole content, read in chunks; empty when it cannot be read.
QByteArray fileSha256(const QString &path);

// One zstd frame that makes the new file from the old one, taken as its raw
// prefix. The old file is mapped read-only; what the frame makes goes to write
// piece by piece, never whole in memory beyond zstd's window.
class DeltaPatch
{
public:
    enum Step { Done, Differs, WriteFailed, Cancelled };
    // A new file up to this size is made in memory; a larger one in a mapped scratch file,
    // whose pages behind what is written go back to the page cache.
    static constexpr qint64 inMemoryLimit = 32 << 20;
    // What a larger one holds at most besides the old file's pages: the scratch file's
    // pages not yet given back and the frame's input.
    static constexpr qint64 scratchResident = 8 << 20;
    // read: bytes of the frame at an offset of the package; write: the next piece of the new file.
    using Read = std::function<bool(qint64 offset, char *out, qint64 size)>;
    using Write = std::function<UpdateError(const char *data, qint64 size)>;
    using Cancel = std::function<bool()>;

    // The frame lies at [offset, offset + size) of what read reads.
    static Step apply(const QString &oldPath, const DeltaManifest::Entry &entry, const Read &read, qint64 offset,
                      qint64 size, const Write &write, const Cancel &cancel, UpdateError *error);
    // The same from memory: the old file's bytes and the frame (the fuzz target's entry).
    static Step apply(const QByteArray &oldData, const DeltaManifest::Entry &entry, const QByteArray &frame,
                      const Write &write, UpdateError *error);
};

// A delta package as the unpacking follows it. Before anything is staged, every
// file a patch starts from must be installed with its old hash; each patch then
// makes its file into a staged temporary, each whole file is staged like any
// entry, and before the commit every new file is checked against its hash and
// size, and the removed files are dropped. Every mismatch is a DeltaMismatch,
// after which the run takes the whole package instead.
class DeltaInstall
{
public:
    enum class Role { Plain, Skip, Patch, Unlisted };

    DeltaInstall(DeltaManifest manifest, const QString &installFolder);

    UpdateError checkInstalled() const;
    // What the unpacking does with an entry, by its cleaned relative path.
    Role roleOf(const QString &relative, bool directory) const;
    // The manifest line of a patch entry, by its cleaned relative path; null: none.
    const DeltaManifest::Entry *patchOf(const QString &relative) const;
    // The "file" line of a whole file, by its relative path; null: none.
    const DeltaManifest::Entry *wholeOf(const QString &relative) const;
    // The bytes an entry takes on the disk once staged: a patch, the file it makes.
    qint64 stagedSize(const QString &relative, qint64 entrySize) const;
    // A patched or whole file staged as its line says (its hash checked as it was written).
    void noteMade(const QString &path);
    // Every line done: each patch applied, each whole file staged; the removed ones dropped.
    UpdateError finish(BatchCommitter *committer);

    // A DeltaMismatch about path.
    UpdateError mismatch(const QString &path) const;

private:
    QString destination(const QString &path) const;

    DeltaManifest plan;
    QString prefix;
    QHash<QString, int> byPath;
    QSet<QString> made;
};

#endif // DELTAPATCH_H
