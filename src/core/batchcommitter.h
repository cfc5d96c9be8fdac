#ifndef BATCHCOMMITTER_H
#define BATCHCOMMITTER_H

#include "updateerror.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <vector>

#include <memory>

class FileSystem;
class QFile;

// Moves written entries over their destinations in batches, the way dpkg
// does: each file's writeback starts as soon as it is written, the whole
// batch is flushed to disk at once, and then renamed in archive order. An
// installed file so holds its old or its new content even after a power
// cut, at the cost of one wait for the disk per batch instead of per file.
class BatchCommitter
{
public:
    enum Stop { NoStop, Blocked, WriteFailed };

    // Changes the disk through fileSystem (not owned); null: the real one.
    explicit BatchCommitter(FileSystem *fileSystem = nullptr);
    ~BatchCommitter(); // whatever is still pending is dropped
    BatchCommitter(const BatchCommitter &) = delete;
    BatchCommitter &operator=(const BatchCommitter &) = delete;

    // A new temporary file of a short fixed-length name in the destination's
    // folder, open for writing; leftovers of a killed run in that folder go first.
    std::unique_ptr<QFile> createTemporary(const QString &destination, UpdateError *error);
    // All of data into a file of createTemporary(); the error names the destination.
    UpdateError write(QFile *file, const char *data, qint64 size);
    // Removes a temporary file that will not be committed.
    void discard(std::unique_ptr<QFile> file);
    // Starts the writeback of what has been written so far.
    static void startWriteback(QFile *file);

    // A temporary file, written whole, to be moved over destination.
    void append(const QString &entryName, const QString &destination, std::unique_ptr<QFile> file,
                qint64 size);
    bool isFull() const;
    bool isPending(const QString &destination) const;
    // Removes every pending file: none of them is committed.
    void dropPending();

    // Flushes and renames everything pending, in order. On a stop, the
    // entries before the one named are committed and it and the rest dropped.
    Stop commit();
    // Blocked when the error asks the user (a file in use, a folder in the way).
    UpdateError stopError() const; // with the entry that stopped the commit and its destination
    QString stopEntry() const;
    QString stopPath() const;
    QString stopReason() const;    // the file system's reason

    // Names of temporary files: ".twk-" and six letters or digits.
    static QString temporaryName();
    static bool isTemporaryName(const QString &fileName);
    // Windows: the files of the updater itself that its last update moved aside
    // while they ran, in its folder and the plugin folders in it.
    static void removeMovedAside(const QString &programFolder);

private:
    struct Pending
    {
        QString entryName;
        QString destination;
        QString temporary;
        std::unique_ptr<QFile> file;
    };
    static void removeTemporaries(const QString &folder, const QSet<QString> &keep = {});
    void removeLeftovers(const QString &folder);
    void remove(std::unique_ptr<QFile> file, const QString &temporary);
    void dropFrom(int index);
    Stop stopAt(int index, UpdateError error);

    FileSystem *fileSystem;
    // Open temporaries and where they go: a file opened by its descriptor forgets its name.
    struct Written
    {
        QString temporary;
        QString destination;
    };
    QHash<const QFile *, Written> written;
    std::vector<Pending> pending;
    QSet<QString> pendingDestinations;
    qint64 pendingBytes = 0;
    QSet<QString> cleanedFolders;
    QSet<QString> ownTemporaries; // file names; a folder reached by two paths is cleaned twice
    UpdateError stopped;
};

#endif // BATCHCOMMITTER_H
