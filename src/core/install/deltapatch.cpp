#include "deltapatch.h"

#include "transaction.h"
#include "entrybuffer.h"
#include "sha256.h"

#include <QFile>
#include <QFileInfo>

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

#include <memory>

namespace {
constexpr qint64 chunkSize = 1 << 20;
// zstd's own default limit: a frame that asks for less is always taken.
constexpr int defaultWindowLog = 27;
constexpr qint64 keptBehind = 4 << 20;
constexpr qint64 dropInterval = 1 << 20;
constexpr qint64 oldDropInterval = 16 << 20;
static_assert(keptBehind + 2 * dropInterval + chunkSize <= DeltaPatch::scratchResident,
              "the staging budget counts this much for a large patch");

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

using Next = std::function<qint64(char *out, qint64 size)>;

// The frame's whole work, from the old bytes and a source of the frame's bytes,
// into output (room for the new file). drop: pages of output may go back to the page cache.
class FrameRun
{
public:
    FrameRun(const char *old, qint64 size, const DeltaManifest::Entry &line, const Next &source, qint64 frameSize,
             char *room, bool dropsPages)
        : oldData(old), oldSize(size), entry(line), next(source), left(frameSize), output(room), drop(dropsPages)
        , input(int(qMin<qint64>(frameSize, chunkSize)), Qt::Uninitialized)
    {
    }

    DeltaPatch::Step run(const DeltaPatch::Write &write, const DeltaPatch::Cancel &cancel, UpdateError *error);

private:
    bool start();
    bool refill();
    void giveBackPages();

    const char *oldData;
    qint64 oldSize;
    const DeltaManifest::Entry &entry;
    const Next &next;
    qint64 left; // of the frame, not yet read
    char *output;
    bool drop;
    QByteArray input;
    qint64 got = 0; // in input
    std::unique_ptr<ZSTD_DCtx, DCtxFree> context;
    ZSTD_outBuffer out{nullptr, 0, 0};
    ZSTD_inBuffer in{nullptr, 0, 0};
    qint64 dropped = 0;
    qint64 oldDropped = 0;
};

bool FrameRun::refill()
{
    got = next(input.data(), qMin<qint64>(left, input.size()));
    if (got <= 0)
        return false;
    left -= got;
    in = ZSTD_inBuffer{input.constData(), 0, 0};
    return true;
}

bool FrameRun::start()
{
    // The header first: the frame must name the manifest's size, the room it is given.
    if (!refill())
        return false;
    if (ZSTD_getFrameContentSize(input.constData(), size_t(got)) != quint64(entry.newSize)
        || ZSTD_getDictID_fromFrame(input.constData(), size_t(got)) != 0)
        return false;
    // The window reaches back over the whole old file and what is made so far;
    // zstd refuses a frame that asks for more.
    const ZSTD_bounds bounds = ZSTD_dParam_getBounds(ZSTD_d_windowLogMax);
    const int allowed = qBound(defaultWindowLog, windowLogFor(qMax(oldSize, entry.newSize)) + 1, bounds.upperBound);
    context.reset(ZSTD_createDCtx());
    if (!context || ZSTD_isError(ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, allowed))
        || ZSTD_isError(ZSTD_DCtx_setParameter(context.get(), ZSTD_d_stableOutBuffer, 1))
        || ZSTD_isError(ZSTD_DCtx_refPrefix(context.get(), oldSize > 0 ? oldData : nullptr, size_t(oldSize))))
        return false;
    static char none;
    // The same buffer for every call, as stableOutBuffer wants: the whole new file.
    out = ZSTD_outBuffer{output ? output : &none, size_t(entry.newSize), 0};
    return true;
}

void FrameRun::giveBackPages()
{
    if (!drop)
        return;
    // What lies well behind is rarely read again; when it is, the page cache has it.
    // From the start each time: pages a match read back in go again too.
    if (qint64(out.pos) - keptBehind - dropped >= dropInterval) {
        const qint64 upTo = (qint64(out.pos) - keptBehind) & ~qint64(0xffff);
        dropPages(output, upTo);
        dropped = upTo;
    }
    // The old file's pages too, now and then: the matches to come map again only what they read.
    if (qint64(out.pos) - oldDropped >= oldDropInterval) {
        dropPages(const_cast<char *>(oldData), oldSize);
        oldDropped = qint64(out.pos);
    }
}

DeltaPatch::Step FrameRun::run(const DeltaPatch::Write &write, const DeltaPatch::Cancel &cancel, UpdateError *error)
{
    if (!start())
        return DeltaPatch::Differs;
    Sha256 hash;
    // The frame is handed over a little at a time: a few bytes of a patch can make
    // megabytes, and only between calls can what was made leave the memory.
    size_t piece = 256;
    for (;;) {
        if (in.pos == size_t(got) && left > 0) {
            if (cancel && cancel())
                return DeltaPatch::Cancelled;
            if (!refill())
                return DeltaPatch::Differs;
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
        if (produced > 0) {
            const char *made = static_cast<const char *>(out.dst) + before;
            hash.addData(made, qint64(produced));
            *error = write(made, qint64(produced));
            if (error->isError())
                return DeltaPatch::WriteFailed;
        }
        giveBackPages();
        if (result == 0)
            break;
        // Cut short: nothing more can come.
        if (noInput && left == 0 && produced == 0)
            return DeltaPatch::Differs;
    }
    // One frame and nothing after it, and what it made is what the line says.
    if (in.pos != size_t(got) || left != 0 || qint64(out.pos) != entry.newSize || hash.result() != entry.newHash)
        return DeltaPatch::Differs;
    return DeltaPatch::Done;
}

DeltaPatch::Step runPatch(const char *oldData, qint64 oldSize, const DeltaManifest::Entry &entry, const Next &next,
                          qint64 frameSize, char *output, bool drop, const DeltaPatch::Write &write,
                          const DeltaPatch::Cancel &cancel, UpdateError *error)
{
    FrameRun frame(oldData, oldSize, entry, next, frameSize, output, drop);
    return frame.run(write, cancel, error);
}
} // namespace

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
    const QString scratchPath = QFileInfo(oldPath).path() + QLatin1Char('/') + temporaryName();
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

