#ifndef DELTAPATCH_H
#define DELTAPATCH_H

#include "deltamanifest.h"
#include "updateerror.h"

#include <QByteArray>
#include <QString>

#include <functional>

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

#endif // DELTAPATCH_H
