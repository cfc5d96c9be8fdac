#ifndef PACKAGEEXTRACTOR_H
#define PACKAGEEXTRACTOR_H

#include "updateerror.h"

#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

class Transaction;
struct DeltaManifest;
class FileSystem;
class InstallPlan;
struct InstallTask;
class PackageIndex;
class QIODevice;
struct ReleaseList;
struct StagedFile;

// Unpacks a zip package over a folder as one change: the package's index
// makes a plan of tasks (InstallPlan), every file of it is staged in a
// temporary beside its destination, and only when the whole plan is staged
// are they all moved in (see Transaction). A stop of any kind leaves the
// installation as it was; a kill, as the next run's recovery finds it. Knows
// nothing of windows: the caller decides what the user sees and whether to
// run again after a blocked file. May run on a worker thread: the cancel flag
// and the handlers are its only contact. The files are staged by a pool of
// threads of its own (StagingPool), within a memory budget; the handlers are
// called on the thread that calls run().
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
    // The same through the index already read from it (not owned), which the run reads again never.
    PackageExtractor(const PackageIndex *index, const QString &target);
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
    // Unpacks the package as a delta of this manifest (not owned); null: a whole package.
    void setDelta(const DeltaManifest *manifest);
    // The package's file list as the caller read and checked it (not owned); null: the plan reads it.
    void setReleaseList(const ReleaseList *list);
    // Whether run() first recovers what a killed run left (the default); false
    // where the caller has just done so and nothing has touched the folder since.
    void setRecovers(bool recovers);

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
    struct Run;
    using File = std::shared_ptr<StagedFile>;

    bool readIndex();
    bool makePlan();
    bool startStaging();
    bool hasRoom();
    bool stageAll();
    bool checkSources();
    bool announce(int entry);
    bool perform(const InstallTask &task);
    bool makeFolder(const QString &path);
    bool stageTask(const InstallTask &task);
    bool batch(File file);
    bool dispatchBatch();
    bool dispatch(File file);
    bool dispatch(std::vector<File> &files);
    bool collect();
    bool settle();
    bool stagedFailed(const StagedFile &file);
    bool commit();
    void abandon();
    bool stop(Failure failure, UpdateError error);
    bool stopAtEntry(const UpdateError &error);
    bool unreadable(Failure failure);
    bool cancel();
    bool isCancelled() const;
    void reportProgress();
    void handleEntry(const QString &name);

    QString packagePath;
    QString targetFolder;
    QIODevice *sharedPackage = nullptr;
    const PackageIndex *sharedIndex = nullptr;
    std::function<void(const QString &)> entryHandler;
    std::function<void(qint64, qint64)> progressHandler;
    const std::atomic<bool> *cancelFlag = nullptr;
    FileSystem *fileSystem = nullptr;
    const DeltaManifest *delta = nullptr;
    const ReleaseList *releaseList = nullptr;
    bool recovers = true;

    // How the last run ended.
    struct Result
    {
        Outcome outcome = Completed;
        Failure failure = NoFailure;
        UpdateError error;
    } result;
    QString currentEntry;
    QString handledEntry; // the last name given to the entry handler
    std::unique_ptr<Run> current; // what one run holds, from its start to its end
};

#endif // PACKAGEEXTRACTOR_H
