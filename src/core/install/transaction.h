#ifndef TRANSACTION_H
#define TRANSACTION_H

#include "journal.h"
#include "selfupdate.h"
#include "tempnames.h"
#include "threads.h"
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

// Within its scope on one thread, a commit that has put the new version in
// leaves the rest, removing the old copies and then the journal, to finish(),
// so that its caller can say the update is in first. Should the process die
// before, recoverInstallation() finishes it from the journal. Without one a
// commit tidies up before it returns.
class TidyUp
{
public:
    TidyUp();
    ~TidyUp(); // finishes what is left
    TidyUp(const TidyUp &) = delete;
    TidyUp &operator=(const TidyUp &) = delete;

    // The old copies of every commit since, then each one's journal.
    void finish();
    // This thread's, or null.
    static TidyUp *current();

private:
    friend class Transaction;
    struct Left
    {
        QString prefix;
        FileSystem *fileSystem;
        QStringList oldCopies;
    };
    std::vector<Left> left;
    TidyUp *outer;
};

// Puts a whole package in place at once, so that the installation holds its
// old version or its new one, whatever stops the run. Every file is first
// staged in a temporary file beside its destination, by several threads at
// once. Its data goes to the disk before the journal: on Linux writeback
// starts as each file is written and one syncfs() of the installation's file
// system at the commit waits for all of it; on Windows the thread that wrote a
// file flushes it. Only when all of them are staged and no program runs from
// the installation is the journal written and flushed; then each old file is
// kept under a temporary name (a hard link where the file system has them,
// else renamed aside) and the new one renamed over it. A failure or a cancel
// before the end puts every old file back; after a kill, recoverInstallation()
// does. A file the package drops is moved aside like an old one, with nothing
// put in its place.
class Transaction
{
public:
    enum Stop { NoStop, Blocked, WriteFailed, Cancelled };

    // Changes the disk through fileSystem (not owned); null: the real one.
    explicit Transaction(const QString &installFolder, FileSystem *fileSystem = nullptr);
    ~Transaction(); // whatever is not committed is rolled back
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;

    // These four may be called from several threads at once, each for files of its own.
    // A new temporary file of a short fixed-length name in the destination's
    // folder, open for writing.
    std::unique_ptr<QFile> createTemporary(const QString &destination, UpdateError *error);
    // All of data into a file of createTemporary(); the error names the destination.
    UpdateError write(QFile *file, const char *data, qint64 size);
    // Closes a file written whole: on Windows flushed first and marked read-only
    // when asked, on Linux its writeback started and given these rwx bits (-1: as made).
    UpdateError finish(QFile *file, bool readOnly = false, int permissions = -1);
    // Removes a temporary file that will not be committed.
    void discard(std::unique_ptr<QFile> file);
    // Starts the writeback of what has been written so far.
    static void startWriteback(QFile *file);
    // Makes a folder and its missing parents; a rollback removes those it made.
    // made, when given, gets those it made.
    UpdateError makeFolder(const QString &path, QStringList *made = nullptr);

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

private:
    enum class State { Staged, Linked, MovedAside, In };
    struct Pending
    {
        QString entryName;
        QString destination;
        QString temporary;
        QString aside; // where the old file is kept; empty: there is none
        QByteArray identity; // the staged file's, which the destination takes on
        State state = State::Staged;
        bool removal = false; // no temporary: the destination goes
        // What stood at the destination when the commit looked.
        bool present = false; // anything, a dangling link too
        bool folder = false;  // a folder, not a link to one
    };
    UpdateError flushStaged();
    void removalsFirst();
    std::vector<std::vector<size_t>> byFolder(size_t from) const;
    void lookAtDestinations();
    UpdateError checkNothingInTheWay();
    UpdateError writeJournal();
    Stop moveIn(const std::atomic<bool> *cancel);
    UpdateError moveIn(Pending &entry);
    QStringList oldCopies() const;
    // An earlier run's old copies that the journal carries on: end() removes them.
    QStringList carriedCopies() const;
    // True when every one is gone.
    static bool removeOldCopies(const QStringList &files, FileSystem *fileSystem);
    bool putBack(Pending &entry);
    void flushFolders(bool movedOnly);
    void noteIdentity(const QFile *file, const QString &temporary);
    void end(bool keep);
    void forget();
    friend class TidyUp;
    Stop stop(UpdateError error, const Pending *entry = nullptr);
    UpdateError at(UpdateError error, const Pending &entry) const;
    QString relative(const QString &path) const;

    QString prefix; // the installation folder and a slash, or nothing for the working directory
    FileSystem *fileSystem;
    // Open temporaries and where they go: a file opened by its descriptor forgets its name.
    struct Written
    {
        QString temporary;
        QString destination;
        QByteArray identity; // once finished
    };
    QHash<const QFile *, Written> written; // guarded by writtenMutex
    mutable std::mutex writtenMutex;
    std::vector<Pending> pending;
    QHash<QString, int> pendingIndex; // by destination
    QStringList madeFolders;
    QSet<QString> stagingFolders; // noted in the journal; guarded by stagingMutex
    std::mutex stagingMutex;
    // The folders the package makes are noted as they are made, the files at the commit.
    Journal journal;
    UpdateError stopped;
};

// What recovery did with the journal an earlier run left.
struct Recovery
{
    // The journal is kept, and every old copy with it: something could not be
    // put back (a file held) or the journal cannot be read now. No update may
    // start over it; the next run tries again.
    UpdateError error;
    bool journalLeft = false; // a journal is still there: kept, or refused and left alone
    QString note;             // for the log: a journal refused, files changed since the run
};

// Finishes or undoes, by its journal, what a killed run left in folder (the
// installation; empty: the working directory), and removes the temporaries
// its journal names. Only a journal this program wrote is obeyed, and only a
// file still as the run left it is rolled back: a newer install stays.
Recovery recoverEarlierUpdate(const QString &folder, FileSystem *fileSystem = nullptr);
// The same; the error only.
UpdateError recoverInstallation(const QString &folder, FileSystem *fileSystem = nullptr);

#endif // TRANSACTION_H
