#ifndef PACKAGEEXTRACTOR_H
#define PACKAGEEXTRACTOR_H

#include "updateerror.h"

#include <QByteArray>
#include <QFile>
#include <QSet>
#include <QString>
#include <QVector>

#include <atomic>
#include <functional>
#include <memory>

class Transaction;
using BatchCommitter = Transaction; // forwards until callers move
class DeltaInstall;
class FileSystem;
class QIODevice;
struct PackageEntry;

// Unpacks a zip package over a folder as one change: every file entry is
// staged in a temporary file beside its destination, and only when the whole
// package is staged are they all moved in (see BatchCommitter). A package
// with a file list (fileListName()) also removes, in the same change, each
// installed file that the installed list names and its own does not. A stop of any
// kind leaves the installation as it was; a kill, as the next run's recovery
// finds it. Folders the package needs are made. Knows nothing of windows: the
// caller decides what the user sees and whether to run again after a blocked
// file. May run on a worker thread: the cancel flag and the handlers are its
// only contact. The entries' data is inflated and written by staging threads
// of its own, within a memory budget; the handlers are called on the thread
// that calls run().
class PackageExtractor
{
public:
    enum Outcome {
        Completed, // every entry was handled
        Blocked,   // the user can mend it (error().asksUser()); nothing was changed
        Failed,    // the package or an entry could not be read, or a file or folder could not be written; nothing was changed
        Cancelled  // the cancel flag was set; nothing was changed
    };
    enum Failure { NoFailure, PackageUnreadable, EntryUnreadable, WriteFailed, FolderFailed, DeltaMismatch };

    // Unpacks the zip at archive into target; an empty target is the working directory.
    PackageExtractor(const QString &archive, const QString &target);
    // Reads the package from this open device only, so that what was verified
    // through it is what is unpacked. Not owned; left open.
    PackageExtractor(QIODevice *archive, const QString &target);
    ~PackageExtractor();

    // Called with each entry name before the entry is handled, and again with
    // the entry that blocked or failed when that is found after later ones.
    void setEntryHandler(std::function<void(const QString &)> handler);
    // Called often with how many bytes of the package file have been read and
    // its size: at least once per entry, and as the chunks of a large entry are read.
    void setProgressHandler(std::function<void(qint64 done, qint64 total)> handler);
    // Read before each entry and each chunk of a large entry; may be set from another thread.
    void setCancelFlag(const std::atomic<bool> *cancel);
    // Where files are written (not owned); the real file system unless set.
    void setFileSystem(FileSystem *fileSystem);
    // Unpacks the package as a delta of this plan (not owned); null: a whole package.
    void setDelta(DeltaInstall *delta);

    // The entry listing the release's files, one path a line; kept in the installation as unpacked.
    static QString fileListName();

    // One pass over the whole package, from its first entry, after recovering
    // what a killed run left in the folder.
    Outcome run();

    // What stopped the run, with the entry it happened at; NoError after Completed and Cancelled.
    UpdateError error() const;
    Failure failure() const;
    QString entryName() const;   // the entry that blocked or failed
    QString path() const;        // the file or folder that could not be written
    QString errorString() const; // the file system's reason for WriteFailed

private:
    enum class Step { Done, Unreadable, WriteFailed, Cancelled, Skipped, Differs };
    struct StagedFile;
    struct Staging;
    struct Worker;
    bool extractEntry(const PackageEntry &entry, int index);
    bool makeFolder(const QString &path);
    // Runs on a staging thread: the entry's data into a temporary beside its destination.
    Step stageFile(StagedFile &file, Worker &worker);
    Step writeWhole(StagedFile &file, Worker &worker, QFile *out);
    Step streamEntry(StagedFile &file, Worker &worker, QFile *out);
    // A delta's patch entry: the installed file and the entry's zstd frame make the new file.
    Step stagePatch(StagedFile &file, Worker &worker, QFile *out);
    bool readStored(Worker &worker, qint64 offset, char *out, qint64 size);
    void stageLoop(Staging *run);
    void startStaging();
    bool dispatch(std::shared_ptr<StagedFile> file);
    bool collect();
    bool settle();
    void abandon();
    bool stagedFailed(const StagedFile &file);
    bool stop(Failure failure, UpdateError error);
    bool stopAtEntry(const UpdateError &error);
    bool unreadable(Failure failure);
    bool hasRoom(const QVector<PackageEntry> &entries);
    bool commit();
    void dropObsolete();
    bool isCancelled() const;
    bool cancel();
    void reportProgress();
    void handleEntry(const QString &name);

    QString packagePath;
    QString targetFolder;
    std::function<void(const QString &)> entryHandler;
    std::function<void(qint64, qint64)> progressHandler;
    const std::atomic<bool> *cancelFlag = nullptr;
    FileSystem *fileSystem = nullptr;
    DeltaInstall *delta = nullptr;
    Outcome outcome = Completed;
    Failure lastFailure = NoFailure;
    UpdateError lastError;
    QString currentEntry;
    QString handledEntry; // the last name given to the entry handler
    qint64 packageSize = 0;
    std::atomic<qint64> readUpTo{0}; // the bytes of the package read, by every thread

    // Reused for every entry of a run.
    QIODevice *sharedPackage = nullptr;
    QFile ownPackage;          // opened by run() when no device was given
    QIODevice *package = nullptr; // the one the directory and the entries' data are read from
    std::unique_ptr<BatchCommitter> committer;
    std::unique_ptr<Staging> staging;
    QSet<QString> knownFolders;
    QSet<QString> dispatchedFiles; // destinations of the files staged or being staged
    QSet<QString> stagedFiles; // relative paths, as compared on this system
    QByteArray newFileList;
    bool hasFileList = false;
};

#endif // PACKAGEEXTRACTOR_H
