#ifndef FILESTAGER_H
#define FILESTAGER_H

#include "installplan.h"
#include "packageindex.h"
#include "updateerror.h"

#include <QFile>

#include <functional>
#include <memory>

class Transaction;
class EntryReader;
class StagingPool;

// A task on its way through a staging thread.
struct StagedFile
{
    enum Job {
        Write,       // the entry's data into a temporary beside its destination
        Patch,       // the patch's frame and the installed file make the temporary
        CheckSource, // the installed file a patch starts from has its old hash
    };
    enum class Step { Done, Unreadable, WriteFailed, Cancelled, Skipped, Differs };

    Job job = Write;
    int order = 0; // nothing is staged after one that failed
    const InstallTask *task = nullptr;
    PackageEntry entry;
    int replacedPermissions = -1; // of the installed file, which a file without its own takes
    qint64 reserved = 0;          // of the memory budget
    bool exclusive = false;       // maps its old file and a scratch file: one at a time
    // Set by the thread that stages it, read once finished.
    Step step = Step::Done;
    UpdateError error;
    std::unique_ptr<QFile> file; // the temporary, written whole and closed
    bool finished = false;
};

// What a staging thread does with a task: the temporary written through the
// transaction, its mode set, and checked against what the task expects (a
// delta's size and hash, hashed as it is written) before it is kept.
class FileStager
{
public:
    // cancelled: the user's flag.
    FileStager(Transaction *committer, std::function<bool()> cancelled);

    // What staging holds of the memory budget at once, and whether it is a large patch.
    static void reserve(StagedFile &file);
    // On a thread of pool, which tells whether the file comes after one that failed.
    void stage(StagedFile &file, EntryReader &reader, const StagingPool &pool) const;

private:
    using Step = StagedFile::Step;
    // Where one file is staged: its pool, and the thread's reader.
    struct On
    {
        EntryReader &reader;
        const StagingPool &pool;
    };
    Step stageFile(StagedFile &file, const On &on) const;
    Step write(StagedFile &file, const On &on, QFile *out) const;
    Step patch(StagedFile &file, const On &on, QFile *out) const;
    Step checkSource(const StagedFile &file) const;
    bool stopped(const StagedFile &file, const StagingPool &pool) const;

    Transaction *committer;
    std::function<bool()> cancelled;
};

#endif // FILESTAGER_H
