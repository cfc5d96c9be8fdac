#include "deltapatch.h"

#include "batchcommitter.h"
#include "entrybuffer.h"
#include "entryname.h"
#include "sha256.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <quazip.h>
#include <quazipfile.h>

// ZSTD_d_stableOutBuffer: zstd writes straight into the new file's buffer, and keeps no window of its own.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#endif

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {
const QLatin1String manifestName(".tarnwick/delta");
const QLatin1String patchPrefix(".tarnwick/patch/");
const QByteArray header = "tarnwick-delta\t1";
// A line for each file of a large release is far below this; more is no manifest.
constexpr int maxManifestBytes = 16 << 20;
constexpr qint64 chunkSize = 1 << 20;
// zstd's own default limit: a frame that asks for less is always taken.
constexpr int defaultWindowLog = 27;
constexpr qint64 keptBehind = 4 << 20;
constexpr qint64 dropInterval = 1 << 20;
constexpr qint64 oldDropInterval = 16 << 20;
static_assert(keptBehind + 2 * dropInterval + chunkSize <= DeltaPatch::scratchResident,
              "the staging budget counts this much for a large patch");

bool fail(QString *why, const QString &reason)
{
    if (why)
        *why = reason;
    return false;
}

bool isLowerHex(const QByteArray &field)
{
    if (field.size() != 64)
        return false;
    for (const char c : field) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// Plain decimal, as the publisher writes a size: no sign, no leading zero, no overflow.
bool readSize(const QByteArray &field, qint64 *size)
{
    if (field.isEmpty() || field.size() > 18 || (field.size() > 1 && field.startsWith('0')))
        return false;
    for (const char c : field) {
        if (c < '0' || c > '9')
            return false;
    }
    *size = field.toLongLong();
    return true;
}

// A release's relative path as the publisher writes it: what an entry name may
// be, with '/' only, and no empty, "." or ".." component.
bool isReleasePath(const QString &path)
{
    if (!isSafeEntryName(path) || path.contains(QLatin1Char('\\')))
        return false;
    for (const QString &part : path.split(QLatin1Char('/'))) {
        if (part.isEmpty() || part == QLatin1String("."))
            return false;
    }
    // The package's own entries are never the release's files.
    return path.section(QLatin1Char('/'), 0, 0).compare(QLatin1String(".tarnwick"), Qt::CaseInsensitive) != 0;
}

bool isVersion(const QByteArray &field)
{
    return !field.isEmpty() && field.trimmed() == field && !field.contains(';');
}

struct DCtxFree
{
    void operator()(ZSTD_DCtx *context) const { ZSTD_freeDCtx(context); }
};

int windowLogFor(qint64 bytes)
{
    int log = 10;
    while (log < 62 && (qint64(1) << log) < bytes)
        ++log;
    return log;
}

// Takes the pages of [data, data + size) out of this process's memory; a
// shared file mapping keeps their content in the page cache.
void dropPages(char *data, qint64 size)
{
    if (size <= 0)
        return;
#ifdef Q_OS_WIN
    // Unlocking pages that are not locked takes them out of the working set.
    VirtualUnlock(data, SIZE_T(size));
#else
    ::madvise(data, size_t(size), MADV_DONTNEED);
#endif
}

// The frame's whole work, from the old bytes and a source of the frame's bytes,
// into output (room for the new file). drop: pages of output may go back to the page cache.
DeltaPatch::Step runPatch(const char *oldData, qint64 oldSize, const DeltaManifest::Entry &entry,
                          const std::function<qint64(char *out, qint64 size)> &next, qint64 frameSize, char *output,
                          bool drop, const DeltaPatch::Write &write, const DeltaPatch::Cancel &cancel,
                          UpdateError *error)
{
    QByteArray input(int(qMin<qint64>(frameSize, chunkSize)), Qt::Uninitialized);
    // The header first: the frame must name the manifest's size, the room it is given.
    qint64 left = frameSize;
    qint64 got = next(input.data(), qMin<qint64>(left, input.size()));
    if (got <= 0)
        return DeltaPatch::Differs;
    left -= got;
    if (ZSTD_getFrameContentSize(input.constData(), size_t(got)) != quint64(entry.newSize)
        || ZSTD_getDictID_fromFrame(input.constData(), size_t(got)) != 0)
        return DeltaPatch::Differs;
    // The window reaches back over the whole old file and what is made so far;
    // zstd refuses a frame that asks for more.
    const ZSTD_bounds bounds = ZSTD_dParam_getBounds(ZSTD_d_windowLogMax);
    const int allowed = qBound(defaultWindowLog, windowLogFor(qMax(oldSize, entry.newSize)) + 1, bounds.upperBound);

    std::unique_ptr<ZSTD_DCtx, DCtxFree> context(ZSTD_createDCtx());
    if (!context || ZSTD_isError(ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, allowed))
        || ZSTD_isError(ZSTD_DCtx_setParameter(context.get(), ZSTD_d_stableOutBuffer, 1))
        || ZSTD_isError(ZSTD_DCtx_refPrefix(context.get(), oldSize > 0 ? oldData : nullptr, size_t(oldSize))))
        return DeltaPatch::Differs;

    Sha256 hash;
    static char none;
    // The same buffer for every call, as stableOutBuffer wants: the whole new file.
    ZSTD_outBuffer out{output ? output : &none, size_t(entry.newSize), 0};
    // The frame is handed over a little at a time: a few bytes of a patch can make
    // megabytes, and only between calls can what was made leave the memory.
    ZSTD_inBuffer in{input.constData(), 0, 0};
    size_t piece = 256;
    qint64 dropped = 0;
    qint64 oldDropped = 0;
    for (;;) {
        if (in.pos == size_t(got) && left > 0) {
            if (cancel && cancel())
                return DeltaPatch::Cancelled;
            got = next(input.data(), qMin<qint64>(left, input.size()));
            if (got <= 0)
                return DeltaPatch::Differs;
            left -= got;
            in = ZSTD_inBuffer{input.constData(), 0, 0};
        }
        in.size = qMin(size_t(got), in.pos + piece);
        const bool noInput = in.pos == in.size;
        const size_t before = out.pos;
        const size_t result = ZSTD_decompressStream(context.get(), &out, &in);
        if (ZSTD_isError(result))
            return DeltaPatch::Differs;
        const size_t produced = out.pos - before;
        if (produced > size_t(1 << 20))
            piece = qMax<size_t>(16, piece / 2);
        else if (produced < size_t(256 << 10))
            piece = qMin<size_t>(size_t(chunkSize), piece * 2);
        if (out.pos > before) {
            const char *made = static_cast<const char *>(out.dst) + before;
            hash.addData(made, qint64(out.pos - before));
            *error = write(made, qint64(out.pos - before));
            if (error->isError())
                return DeltaPatch::WriteFailed;
        }
        // What lies well behind is rarely read again; when it is, the page cache has it.
        // From the start each time: pages a match read back in go again too.
        if (drop && qint64(out.pos) - keptBehind - dropped >= dropInterval) {
            const qint64 upTo = (qint64(out.pos) - keptBehind) & ~qint64(0xffff);
            dropPages(output, upTo);
            dropped = upTo;
        }
        // The old file's pages too, now and then: the matches to come map again only what they read.
        if (drop && qint64(out.pos) - oldDropped >= oldDropInterval) {
            dropPages(const_cast<char *>(oldData), oldSize);
            oldDropped = qint64(out.pos);
        }
        if (result == 0)
            break;
        // Cut short: nothing more can come.
        if (noInput && left == 0 && out.pos == before)
            return DeltaPatch::Differs;
    }
    // One frame and nothing after it.
    if (in.pos != size_t(got) || left != 0 || qint64(out.pos) != entry.newSize)
        return DeltaPatch::Differs;
    if (hash.result() != entry.newHash)
        return DeltaPatch::Differs;
    return DeltaPatch::Done;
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
    if (text.size() > maxManifestBytes)
        return fail(why, QStringLiteral("over %1 bytes").arg(maxManifestBytes));
    if (!text.endsWith('\n'))
        return fail(why, QStringLiteral("the last line has no line end"));
    if (QString::fromUtf8(text).toUtf8() != text)
        return fail(why, QStringLiteral("not UTF-8"));
    for (const char c : text) {
        if ((uchar(c) < 0x20 && c != '\t' && c != '\n') || c == 0x7f)
            return fail(why, QStringLiteral("a control character"));
    }
    QList<QByteArray> lines = text.split('\n');
    lines.removeLast(); // after the final line end
    if (lines.size() < 3 || lines.at(0) != header)
        return fail(why, QStringLiteral("no header line \"tarnwick-delta 1\""));
    const QList<QByteArray> from = lines.at(1).split('\t');
    const QList<QByteArray> to = lines.at(2).split('\t');
    if (from.size() != 2 || from.at(0) != "from" || !isVersion(from.at(1)))
        return fail(why, QStringLiteral("line 2 is not \"from <version>\""));
    if (to.size() != 2 || to.at(0) != "to" || !isVersion(to.at(1)))
        return fail(why, QStringLiteral("line 3 is not \"to <version>\""));
    manifest->from = QString::fromUtf8(from.at(1));
    manifest->to = QString::fromUtf8(to.at(1));

    QByteArray previous;
    QSet<QString> folded;
    for (int i = 3; i < lines.size(); ++i) {
        const QList<QByteArray> fields = lines.at(i).split('\t');
        const QString where = QStringLiteral("line %1: ").arg(i + 1);
        DeltaManifest::Entry entry;
        const QByteArray &kind = fields.at(0);
        if (kind == "patch" && fields.size() == 5) {
            entry.kind = DeltaManifest::Patch;
            if (!isLowerHex(fields.at(2)) || !isLowerHex(fields.at(3)))
                return fail(why, where + QStringLiteral("a hash is not 64 lowercase hex digits"));
            entry.oldHash = QByteArray::fromHex(fields.at(2));
            entry.newHash = QByteArray::fromHex(fields.at(3));
            if (!readSize(fields.at(4), &entry.newSize))
                return fail(why, where + QStringLiteral("the size is not a decimal number"));
        } else if (kind == "file" && fields.size() == 4) {
            entry.kind = DeltaManifest::File;
            if (!isLowerHex(fields.at(2)))
                return fail(why, where + QStringLiteral("the hash is not 64 lowercase hex digits"));
            entry.newHash = QByteArray::fromHex(fields.at(2));
            if (!readSize(fields.at(3), &entry.newSize))
                return fail(why, where + QStringLiteral("the size is not a decimal number"));
        } else if (kind == "remove" && fields.size() == 2) {
            entry.kind = DeltaManifest::Remove;
        } else {
            return fail(why, where + QStringLiteral("not a patch, file or remove line"));
        }
        entry.path = QString::fromUtf8(fields.at(1));
        if (!isReleasePath(entry.path))
            return fail(why, where + QStringLiteral("the path %1 is not a release's relative path").arg(entry.path));
        // Sorted as the publisher sorts, by the bytes: a path once, also as Windows compares names.
        if (!previous.isNull() && !(previous < fields.at(1)))
            return fail(why, where + QStringLiteral("not sorted after the line before, or the same path again"));
        previous = fields.at(1);
        const QString key = entry.path.toCaseFolded();
        if (folded.contains(key))
            return fail(why, where + QStringLiteral("the path %1 is there twice").arg(entry.path));
        folded.insert(key);
        manifest->entries.push_back(entry);
    }
    return true;
}
} // namespace

bool readDeltaManifest(QIODevice *package, DeltaManifest *manifest, QString *why)
{
    QuaZip zip(package);
    zip.setAutoClose(false);
    if (!zip.open(QuaZip::mdUnzip))
        return fail(why, QStringLiteral("the package cannot be read"));
    if (!zip.setCurrentFile(manifestName, QuaZip::csSensitive))
        return fail(why, QStringLiteral("the package has no %1").arg(manifestName));
    QuaZipFileInfo64 info;
    if (!zip.getCurrentFileInfo(&info) || info.uncompressedSize > quint64(maxManifestBytes))
        return fail(why, QStringLiteral("the manifest is over %1 bytes").arg(maxManifestBytes));
    QuaZipFile entry(&zip);
    if (!entry.open(QIODevice::ReadOnly))
        return fail(why, QStringLiteral("the manifest cannot be read"));
    const QByteArray text = entry.read(maxManifestBytes + 1);
    entry.close();
    if (entry.getZipError() != UNZ_OK || quint64(text.size()) != info.uncompressedSize)
        return fail(why, QStringLiteral("the manifest cannot be read"));
    return parseDeltaManifest(text, manifest, why);
}

QByteArray fileSha256(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    Sha256 hash;
    QByteArray buffer(int(chunkSize), Qt::Uninitialized);
    for (;;) {
        const qint64 got = file.read(buffer.data(), buffer.size());
        if (got < 0)
            return QByteArray();
        if (got == 0)
            break;
        hash.addData(buffer.constData(), got);
    }
    return hash.result();
}

DeltaPatch::Step DeltaPatch::apply(const QString &oldPath, const DeltaManifest::Entry &entry, const Read &read,
                                   qint64 offset, qint64 size, const Write &write, const Cancel &cancel,
                                   UpdateError *error)
{
    QFile old(oldPath);
    if (!old.open(QIODevice::ReadOnly))
        return Differs;
    const qint64 oldSize = old.size();
    // Mapped, not read: the page cache holds it, and only what the patch refers to is touched.
    const uchar *mapped = oldSize > 0 ? old.map(0, oldSize) : nullptr;
    if (oldSize > 0 && !mapped)
        return Differs;
    qint64 at = offset;
    const auto next = [&](char *out, qint64 want) -> qint64 {
        if (!read(at, out, want))
            return -1;
        at += want;
        return want;
    };
    const char *oldData = reinterpret_cast<const char *>(mapped);
    if (entry.newSize <= inMemoryLimit) {
        // Not from the heap, which would keep the largest file made for good.
        const EntryBuffer made(entry.newSize);
        if (!made.data())
            return Differs;
        return runPatch(oldData, oldSize, entry, next, size, made.data(), false, write, cancel, error);
    }

    // A scratch file beside the destination, a name that recovery removes after a kill.
    const QString scratchPath = QFileInfo(oldPath).path() + QLatin1Char('/') + BatchCommitter::temporaryName();
    QFile scratch(scratchPath);
    if (!scratch.open(QIODevice::ReadWrite | QIODevice::NewOnly)) {
        *error = UpdateError::make(UpdateError::FileFailed, oldPath, scratch.errorString());
        return WriteFailed;
    }
    const auto abandon = [&scratch, &scratchPath](Step step) {
        scratch.close();
        QFile::remove(scratchPath);
        return step;
    };
    // Its blocks taken now: a full disk must fail here, never as a fault in the mapping.
#ifdef Q_OS_WIN
    if (!scratch.resize(entry.newSize)) {
        *error = UpdateError::fromSystem(int(GetLastError()), oldPath);
        return abandon(WriteFailed);
    }
#else
    const int reserved = ::posix_fallocate(scratch.handle(), 0, off_t(entry.newSize));
    if (reserved != 0) {
        *error = UpdateError::fromSystem(reserved, oldPath);
        return abandon(WriteFailed);
    }
#endif
    uchar *made = scratch.map(0, entry.newSize);
    if (!made) {
        *error = UpdateError::make(UpdateError::FileFailed, oldPath, scratch.errorString());
        return abandon(WriteFailed);
    }
    const Step step = runPatch(oldData, oldSize, entry, next, size, reinterpret_cast<char *>(made), true, write,
                               cancel, error);
    scratch.unmap(made);
    return abandon(step);
}

DeltaPatch::Step DeltaPatch::apply(const QByteArray &oldData, const DeltaManifest::Entry &entry,
                                   const QByteArray &frame, const Write &write, UpdateError *error)
{
    qint64 at = 0;
    const auto next = [&](char *out, qint64 want) -> qint64 {
        want = qMin<qint64>(want, frame.size() - at);
        memcpy(out, frame.constData() + at, size_t(want));
        at += want;
        return want;
    };
    if (frame.isEmpty() || entry.newSize > inMemoryLimit)
        return Differs;
    QByteArray made(int(entry.newSize), Qt::Uninitialized);
    return runPatch(oldData.constData(), oldData.size(), entry, next, frame.size(), made.data(), false, write,
                    Cancel(), error);
}

DeltaInstall::DeltaInstall(DeltaManifest manifest, const QString &installFolder)
    : plan(std::move(manifest))
    , prefix(installFolder.isEmpty() ? QString() : installFolder + QLatin1Char('/'))
{
    for (int i = 0; i < int(plan.entries.size()); ++i)
        byPath.insert(plan.entries[size_t(i)].path, i);
}

QString DeltaInstall::destination(const QString &path) const
{
    // As the unpacking names a destination, so that the staged files are found by it.
    return prefix + path;
}

UpdateError DeltaInstall::mismatch(const QString &path) const
{
    UpdateError error = UpdateError::make(UpdateError::DeltaMismatch, path);
    error.expected = plan.from;
    return error;
}

UpdateError DeltaInstall::checkInstalled() const
{
    struct Installed
    {
        QString path;
        QByteArray expected;
        qint64 size = -1; // -1: not a file
        QByteArray hash;
    };
    std::vector<Installed> files;
    for (const DeltaManifest::Entry &entry : plan.entries) {
        if (entry.kind != DeltaManifest::Patch)
            continue;
        const QString path = destination(entry.path);
        const QFileInfo info(path);
        files.push_back({path, entry.oldHash, info.isFile() ? info.size() : -1, QByteArray()});
    }
    // Hashed side by side, the largest first: the staging waits for the check.
    std::vector<size_t> order(files.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&files](size_t a, size_t b) { return files[a].size > files[b].size; });
    std::atomic<size_t> next{0};
    const auto hashSome = [&files, &order, &next] {
        for (size_t i = next++; i < order.size(); i = next++) {
            Installed &file = files[order[i]];
            if (file.size >= 0)
                file.hash = fileSha256(file.path);
        }
    };
    std::vector<std::thread> threads;
    const int count = qMin(BatchCommitter::threadCount(), int(files.size()));
    for (int t = 1; t < count; ++t)
        threads.emplace_back(hashSome);
    hashSome();
    for (std::thread &thread : threads)
        thread.join();
    // The first that differs in the manifest's order, whichever thread found it.
    for (const Installed &file : files) {
        if (file.size < 0 || file.hash != file.expected)
            return mismatch(file.path);
    }
    return UpdateError();
}

DeltaInstall::Role DeltaInstall::roleOf(const QString &relative, bool directory) const
{
    if (relative == manifestName)
        return Role::Skip;
    if (relative.startsWith(patchPrefix) || relative + QLatin1Char('/') == patchPrefix) {
        if (directory)
            return Role::Skip;
        return patchOf(relative) ? Role::Patch : Role::Unlisted;
    }
    if (directory || relative == QLatin1String(".tarnwick/files"))
        return Role::Plain;
    const auto found = byPath.constFind(relative);
    if (found != byPath.constEnd() && plan.entries[size_t(*found)].kind == DeltaManifest::File)
        return Role::Plain;
    return Role::Unlisted;
}

const DeltaManifest::Entry *DeltaInstall::patchOf(const QString &relative) const
{
    if (!relative.startsWith(patchPrefix))
        return nullptr;
    const auto found = byPath.constFind(relative.mid(patchPrefix.size()));
    if (found == byPath.constEnd() || plan.entries[size_t(*found)].kind != DeltaManifest::Patch)
        return nullptr;
    return &plan.entries[size_t(*found)];
}

const DeltaManifest::Entry *DeltaInstall::wholeOf(const QString &relative) const
{
    const auto found = byPath.constFind(relative);
    if (found == byPath.constEnd() || plan.entries[size_t(*found)].kind != DeltaManifest::File)
        return nullptr;
    return &plan.entries[size_t(*found)];
}

qint64 DeltaInstall::stagedSize(const QString &relative, qint64 entrySize) const
{
    const DeltaManifest::Entry *entry = patchOf(relative);
    if (!entry)
        return entrySize;
    // A large file is made in a scratch file first, beside its staged copy.
    return entry->newSize > DeltaPatch::inMemoryLimit ? 2 * entry->newSize : entry->newSize;
}

void DeltaInstall::noteMade(const QString &path)
{
    made.insert(path);
}

UpdateError DeltaInstall::finish(BatchCommitter *committer)
{
    for (const DeltaManifest::Entry &entry : plan.entries) {
        const QString path = destination(entry.path);
        switch (entry.kind) {
        case DeltaManifest::Patch:
        case DeltaManifest::File:
            if (!made.contains(entry.path))
                return mismatch(path);
            break;
        case DeltaManifest::Remove: {
            const QFileInfo installed(path);
            if ((installed.exists() || installed.isSymLink()) && !(installed.isDir() && !installed.isSymLink()))
                committer->drop(entry.path, path);
            break;
        }
        }
    }
    return UpdateError();
}
