#ifndef BATCHCOMMITTER_H
#define BATCHCOMMITTER_H

#include "updateerror.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

class FileSystem;
class QFile;

// Puts a whole package in place at once, so that the installation holds its
// old version or its new one, whatever stops the run. Every file is first
// staged in a temporary file beside its destination, by several threads at
// once. Its data goes to the disk before the journal: on Linux writeback
// starts as each file is written and one syncfs() of the installation's file
// system at the commit waits for all of it; on Windows the thread that wrote a
// file flushes it. Only when all of them are staged
// and no program runs from the installation is the journal (".twk-journal" in
// the installation) written and flushed; then each old file is kept under a
// temporary name (a hard link where the file system has them, else renamed
// aside) and the new one renamed over it. A failure or a cancel before the end
// puts every old file back; after a kill, recoverInstallation() does. A file
// the package drops is moved aside like an old one, with nothing put in its place.
class BatchCommitter
{
public:
    enum Stop { NoStop, Blocked, WriteFailed, Cancelled };

    // Changes the disk through fileSystem (not owned); null: the real one.
    explicit BatchCommitter(const QString &installFolder, FileSystem *fileSystem = nullptr);
    ~BatchCommitter(); // whatever is not committed is rolled back
    BatchCommitter(const BatchCommitter &) = delete;
    BatchCommitter &operator=(const BatchCommitter &) = delete;

    // These four may be called from several threads at once, each for files of its own.
    // A new temporary file of a short fixed-length name in the destination's
    // folder, open for writing.
    std::unique_ptr<QFile> createTemporary(const QString &destination, UpdateError *error);
    // All of data into a file of createTemporary(); the error names the destination.
    UpdateError write(QFile *file, const char *data, qint64 size);
    // Closes a file written whole: on Windows flushed first and marked read-only
    // when asked, on Linux its writeback started.
    UpdateError finish(QFile *file, bool readOnly = false);
    // Removes a temporary file that will not be committed.
    void discard(std::unique_ptr<QFile> file);
    // Starts the writeback of what has been written so far.
    static void startWriteback(QFile *file);
    // Makes a folder and its missing parents; a rollback removes those it made.
    UpdateError makeFolder(const QString &path);

    // A temporary file, finished, to be moved over destination; of two for one
    // destination the later appended wins.
    void append(const QString &entryName, const QString &destination, std::unique_ptr<QFile> file);
    // An installed file the package no longer has: moved aside at the commit,
    // removed with the old copies, put back by a rollback.
    void drop(const QString &entryName, const QString &destination);
    // Everything as it was before the first file: old files back, staged files and made folders gone.
    void rollBack();

    // Checks that no folder stands where a file goes and that nothing runs from
    // the installation, then flushes the file system, journals and moves in everything staged.
    // On any stop everything is rolled back.
    Stop commit(const std::atomic<bool> *cancel);
    // Blocked when the error asks the user (a file in use, a folder in the way).
    UpdateError stopError() const; // with the entry that stopped the commit and its destination

    // Names of temporary files: ".twk-" and six letters or digits.
    static QString temporaryName();
    static bool isTemporaryName(const QString &fileName);
    static QString journalName();
    // Threads worth running at once for staging and tidying up: the processors
    // this process may run on, at most 8.
    static int threadCount();
    // Windows: the files of the updater itself that its last update moved aside
    // while they ran, in its folder and the plugin folders in it.
    static void removeMovedAside(const QString &programFolder);

private:
    enum class State { Staged, Linked, MovedAside, In };
    struct Pending
    {
        QString entryName;
        QString destination;
        QString temporary;
        QString aside; // where the old file is kept; empty: there is none
        State state = State::Staged;
        bool removal = false; // no temporary: the destination goes
    };
    // A line of the journal, which is begun with the first: the folders the
    // package makes are noted as they are made, the files at the commit.
    UpdateError note(const QByteArray &line);
    UpdateError openJournal();
    Stop stop(UpdateError error, const Pending *at);
    void closeJournal();
    QString relative(const QString &path) const;

    QString prefix; // the installation folder and a slash, or nothing for the working directory
    FileSystem *fileSystem;
    // Open temporaries and where they go: a file opened by its descriptor forgets its name.
    struct Written
    {
        QString temporary;
        QString destination;
    };
    QHash<const QFile *, Written> written; // guarded by writtenMutex
    mutable std::mutex writtenMutex;
    std::vector<Pending> pending;
    QHash<QString, int> pendingIndex; // by destination
    QStringList madeFolders;
    std::unique_ptr<QFile> journal;
    bool journalKept = false; // a rollback failed: recovery finishes it
    UpdateError stopped;
};

// Finishes or undoes, by its journal, what a killed run left in folder (the
// installation; empty: the working directory), and removes every temporary
// file of the updater in it and its folders. The first failure, if any.
UpdateError recoverInstallation(const QString &folder, FileSystem *fileSystem = nullptr);

#endif // BATCHCOMMITTER_H
