// A delta's manifest and one of its patches: any manifest must parse to exact
// fields or be refused (and read as a release's file list, name nothing
// outside), and any frame over any old file must make exactly the file the
// manifest names or be refused, never crash or take memory without bound. Input: a 16-bit length and the manifest, a 32-bit length and the old
// file, then the frame.
#include "deltapatch.h"
#include "entryname.h"
#include "fuzzcheck.h"
#include "releaselist.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QtEndian>

#include <cstring>

namespace {
// What one input may make: a few bytes of frame can stand for gigabytes.
constexpr qint64 maxMade = 64 << 20;

QByteArray take(const uint8_t *&data, size_t &size, size_t length)
{
    length = std::min(length, size);
    const QByteArray piece(reinterpret_cast<const char *>(data), int(length));
    data += length;
    size -= length;
    return piece;
}

size_t takeLength(const uint8_t *&data, size_t &size, size_t bytes)
{
    size_t length = 0;
    for (size_t i = 0; i < bytes && size > 0; ++i, ++data, --size)
        length |= size_t(*data) << (8 * i);
    return length;
}

// The manifest's text again, from what was read.
QByteArray written(const DeltaManifest &manifest)
{
    QByteArray text = "tarnwick-delta\t1\nfrom\t" + manifest.from.toUtf8() + "\nto\t" + manifest.to.toUtf8() + '\n';
    for (const DeltaManifest::Entry &entry : manifest.entries) {
        const QByteArray path = entry.path.toUtf8();
        switch (entry.kind) {
        case DeltaManifest::Patch:
            text += "patch\t" + path + '\t' + entry.oldHash.toHex() + '\t' + entry.newHash.toHex() + '\t'
                    + QByteArray::number(entry.newSize) + '\n';
            break;
        case DeltaManifest::File:
            text += "file\t" + path + '\t' + entry.newHash.toHex() + '\t' + QByteArray::number(entry.newSize) + '\n';
            break;
        case DeltaManifest::Remove:
            text += "remove\t" + path + '\n';
            break;
        }
    }
    return text;
}

QByteArray made(const QByteArray &old, const DeltaManifest::Entry &entry, const QByteArray &frame,
                DeltaPatch::Step *step)
{
    QByteArray out;
    UpdateError error;
    *step = DeltaPatch::apply(old, entry, frame,
                              [&out](const char *piece, qint64 length) {
                                  if (out.size() + length > maxMade)
                                      return UpdateError::make(UpdateError::DiskFull);
                                  out.append(piece, int(length));
                                  return UpdateError();
                              },
                              &error);
    return out;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text = take(data, size, takeLength(data, size, 2));
    const QByteArray old = take(data, size, takeLength(data, size, 4));
    const QByteArray frame = take(data, size, size);

    DeltaManifest manifest;
    QString why;
    const bool valid = parseDeltaManifest(text, &manifest, &why);
    FUZZ_CHECK(valid == why.isEmpty(), why);
    FUZZ_CHECK(valid || (manifest.entries.empty() && manifest.from.isEmpty()), QString::fromUtf8(text));
    if (valid) {
        // Exactly what was written, each path one that stays inside the installation.
        FUZZ_CHECK(written(manifest) == text, QString::fromUtf8(text));
        for (const DeltaManifest::Entry &entry : manifest.entries) {
            FUZZ_CHECK(isSafeEntryName(entry.path) && !entry.path.contains(QLatin1Char('\\')), entry.path);
            FUZZ_CHECK(entry.kind == DeltaManifest::Remove || (entry.newHash.size() == 32 && entry.newSize >= 0),
                       entry.path);
        }
    }

    // The same text as a release's file list: whatever it names stays inside and is no name of the updater's.
    ReleaseList list;
    QString listWhy;
    const bool listValid = parseReleaseList(text, &list, &listWhy);
    FUZZ_CHECK(listValid == listWhy.isEmpty(), listWhy);
    for (const ReleaseList::File &file : list.files) {
        FUZZ_CHECK(isSafeEntryName(file.path) && !isUpdaterName(file.path, false), file.path);
        FUZZ_CHECK(!list.hashed || (file.sha256.size() == 32 && file.size >= 0), file.path);
        FUZZ_CHECK(list.find(file.path), file.path);
    }

    // The frame over the old file, as the manifest's first patch names it, or as itself.
    DeltaManifest::Entry entry;
    entry.kind = DeltaManifest::Patch;
    entry.newHash = QByteArray(32, '\0');
    entry.newSize = qint64(frame.size()) * 4;
    for (const DeltaManifest::Entry &line : manifest.entries) {
        if (line.kind == DeltaManifest::Patch && line.newSize <= maxMade) {
            entry = line;
            break;
        }
    }
    DeltaPatch::Step step;
    const QByteArray first = made(old, entry, frame, &step);
    FUZZ_CHECK(step != DeltaPatch::Cancelled, QString::number(int(step)));
    FUZZ_CHECK(qint64(first.size()) <= entry.newSize, QString::number(first.size()));
    if (step == DeltaPatch::Done) {
        FUZZ_CHECK(qint64(first.size()) == entry.newSize, QString::number(first.size()));
        FUZZ_CHECK(QCryptographicHash::hash(first, QCryptographicHash::Sha256) == entry.newHash, QString());
    }
    // Named by what it made, a frame that made all it names is taken, and makes the same again.
    entry.newHash = QCryptographicHash::hash(first, QCryptographicHash::Sha256);
    entry.newSize = first.size();
    const QByteArray again = made(old, entry, frame, &step);
    FUZZ_CHECK(step != DeltaPatch::Done || again == first, QString::number(again.size()));
    return 0;
}
