#include "filestager.h"

#include "transaction.h"
#include "deltapatch.h"
#include "destination.h"
#include "entryreader.h"
#include "filehash.h"
#include "sha256.h"
#include "stagingpool.h"

#include <QFileInfo>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#endif

namespace {
// A streamed entry starts its writeback this often, so that the flush at the commit finds little.
constexpr qint64 writebackInterval = 8 << 20;

UpdateError outOfMemory(const QString &path)
{
#ifdef Q_OS_WIN
    return UpdateError::fromSystem(ERROR_NOT_ENOUGH_MEMORY, path);
#else
    return UpdateError::fromSystem(ENOMEM, path);
#endif
}

// Writes into a temporary, starting its writeback now and then when asked to.
class Output
{
public:
    Output(Transaction *transaction, QFile *file, bool startsWriteback)
        : committer(transaction), out(file), writeback(startsWriteback)
    {
    }
    UpdateError write(const char *data, qint64 size)
    {
        const UpdateError written = committer->write(out, data, size);
        sinceWriteback += size;
        if (writeback && sinceWriteback >= writebackInterval) {
            Transaction::startWriteback(out);
            sinceWriteback = 0;
        }
        return written;
    }

private:
    Transaction *committer;
    QFile *out;
    bool writeback;
    qint64 sinceWriteback = 0;
};
} // namespace

FileStager::FileStager(Transaction *transaction, std::function<bool()> isCancelled)
    : committer(transaction)
    , cancelled(std::move(isCancelled))
{
}

void FileStager::reserve(StagedFile &file)
{
    if (file.job == StagedFile::CheckSource) {
        file.reserved = EntryReader::chunkSize; // hashed through one buffer
        return;
    }
    if (file.job == StagedFile::Write) {
        file.reserved = EntryReader::memoryFor(file.entry);
        return;
    }
    // A patch maps the old file and holds the file it makes while it is small; a large
    // one gives the pages it made back as it goes. One large one at a time, beside the
    // other entries: memory stays within the largest old file and the budget.
    const qint64 newSize = file.task->line->newSize;
    file.exclusive = newSize > DeltaPatch::inMemoryLimit;
    file.reserved = file.exclusive ? DeltaPatch::scratchResident : newSize + EntryReader::chunkSize;
}

bool FileStager::stopped(const StagedFile &file, const StagingPool &pool) const
{
    return cancelled() || pool.isSkipped(file.order);
}

void FileStager::stage(StagedFile &file, EntryReader &reader, const StagingPool &pool) const
{
    if (cancelled())
        file.step = Step::Cancelled;
    else if (pool.isSkipped(file.order))
        file.step = Step::Skipped;
    else if (file.job == StagedFile::CheckSource)
        file.step = checkSource(file);
    else
        file.step = stageFile(file, On{reader, pool});
}

FileStager::Step FileStager::checkSource(const StagedFile &file) const
{
    const QString &path = file.task->path;
    const QFileInfo info(path);
    if (!info.isFile())
        return Step::Differs;
    // A file the delta leaves is also its listed size, known before it is read.
    if (file.task->kind == InstallTask::CheckFile && info.size() != file.task->line->newSize)
        return Step::Differs;
    if (fileSha256(path) != file.task->line->oldHash)
        return Step::Differs;
    return Step::Done;
}

FileStager::Step FileStager::stageFile(StagedFile &file, const On &on) const
{
    const QString &path = file.task->path;
    std::unique_ptr<QFile> out = committer->createTemporary(path, &file.error);
    if (!out)
        return Step::WriteFailed;
    Step step = file.job == StagedFile::Patch ? patch(file, on, out.get()) : write(file, on, out.get());
    if (step == Step::Done) {
        // Unix entries bring their rwx bits; others keep those of the file they replace.
        const EntryAttributes &attributes = file.task->attributes;
        const int permissions = attributes.permissions >= 0 ? attributes.permissions : file.replacedPermissions;
        file.error = committer->finish(out.get(), attributes.readOnly, permissions);
        if (file.error.isError())
            step = Step::WriteFailed;
    }
    if (step != Step::Done) {
        committer->discard(std::move(out));
        return step;
    }
    file.file = std::move(out);
    return Step::Done;
}

FileStager::Step FileStager::write(StagedFile &file, const On &on, QFile *out) const
{
    const std::optional<DeltaManifest::Entry> &line = file.task->line;
    const std::unique_ptr<Sha256> hash = line ? std::make_unique<Sha256>() : nullptr;
    Output output(committer, out, !EntryReader::isWhole(file.entry));
    const auto sink = [&](const char *data, qint64 size) {
        if (hash)
            hash->addData(data, size);
        file.error = output.write(data, size);
        return !file.error.isError();
    };
    switch (on.reader.read(file.entry, sink, [this, &file, &on] { return stopped(file, on.pool); })) {
    case EntryReader::Done:
        break;
    case EntryReader::Unreadable:
        return Step::Unreadable;
    case EntryReader::NoMemory:
        file.error = outOfMemory(file.task->path);
        return Step::WriteFailed;
    case EntryReader::SinkFailed:
        return Step::WriteFailed;
    case EntryReader::Stopped:
        return cancelled() ? Step::Cancelled : Step::Skipped;
    }
    // A delta's whole file is what its line signed, or the delta does not fit.
    if (line && (file.entry.uncompressedSize != quint64(line->newSize) || hash->result() != line->newHash))
        return Step::Differs;
    return Step::Done;
}

FileStager::Step FileStager::patch(StagedFile &file, const On &on, QFile *out) const
{
    Output output(committer, out, true);
    const auto read = [&on](qint64 at, char *data, qint64 size) { return on.reader.readStored(at, data, size); };
    const auto write = [&output](const char *data, qint64 size) { return output.write(data, size); };
    const auto stop = [this, &file, &on] { return stopped(file, on.pool); };
    switch (DeltaPatch::apply(file.task->path, *file.task->line, read, file.entry.dataOffset,
                              qint64(file.entry.compressedSize), write, stop, &file.error)) {
    case DeltaPatch::Done:
        return Step::Done;
    case DeltaPatch::WriteFailed:
        return Step::WriteFailed;
    case DeltaPatch::Cancelled:
        return cancelled() ? Step::Cancelled : Step::Skipped;
    case DeltaPatch::Differs:
        break;
    }
    return Step::Differs;
}
