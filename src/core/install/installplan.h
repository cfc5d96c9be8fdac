#ifndef INSTALLPLAN_H
#define INSTALLPLAN_H

#include "deltamanifest.h"
#include "entryattributes.h"
#include "releaselist.h"
#include "updateerror.h"

#include <QString>

#include <optional>
#include <vector>

class PackageIndex;

// One change the installation makes, found from the package's index before
// anything is staged.
struct InstallTask
{
    enum Kind {
        MakeFolder, // a folder entry
        WriteEntry, // an entry's data into its file
        PatchFile,  // a delta's patch entry applied to the installed file it names
        RemoveFile, // an installed file the release no longer has, if it is still there at the commit
        CheckFile,  // an installed file a delta leaves, which must be what the release lists before anything is staged
    };
    Kind kind = WriteEntry;
    int entry = -1;   // in the index; -1: none (a removal)
    QString relative; // to the installation, cleaned
    QString path;     // the destination
    EntryAttributes attributes;
    // A delta's line or the release list's file, which the made file must match (size and hash;
    // a patch's old file its old hash, a checked file its old hash and new size).
    std::optional<DeltaManifest::Entry> line;
};

// The tasks of one installation, in the package's order, the removals last.
// A whole package writes every entry whose name stays inside; with a file list
// of its own (fileListName()) it also removes each installed file that the
// installed list names and neither its list nor its entries do. A delta
// writes and patches exactly what its manifest's lines name, and removes what
// they remove; an entry without its line, or a line without its entry, is a
// DeltaMismatch, after which the run takes the whole package instead.
//
// With a hashed list every file the plan makes must be the list's, by size and
// hash: a whole package makes each listed file from its entry and no other
// (PackageRefused, NotAsListed, otherwise); a delta's lines must agree with the
// list, and the listed files it leaves are checked on the disk first
// (CheckFile). Without one, the installation's own hashed list checks what a
// delta leaves. A delta that removes a file its list keeps, or declares a size
// its frame could never make, does not fit.
class InstallPlan
{
public:
    InstallPlan() = default;
    // list: the package's own, read (and checked against its signature) by the caller; null: read here.
    // Null error: the plan is in *plan.
    static UpdateError forPackage(const PackageIndex &index, const QString &installFolder, const ReleaseList *list,
                                  InstallPlan *plan);
    static UpdateError forDelta(const PackageIndex &index, const QString &installFolder, const DeltaManifest &manifest,
                                const ReleaseList *list, InstallPlan *plan);

    // The entry listing the release's files, one path a line; kept in the installation as unpacked.
    static QString fileListName();
    // A DeltaMismatch about path, a delta made from version from.
    static UpdateError mismatch(const QString &path, const QString &from);

    const std::vector<InstallTask> &tasks() const { return list; }
    // The bytes a task's file takes on the disk once staged.
    static qint64 stagedSize(const InstallTask &task, qint64 entrySize);

private:
    explicit InstallPlan(const QString &installFolder);
    QString destination(const QString &relative) const;
    InstallTask &add(InstallTask::Kind kind, int entry, const QString &relative);
    void removeDropped(const ReleaseList *newList, const ReleaseList *installed);
    UpdateError bindWhole(const PackageIndex &index, const ReleaseList &released);
    UpdateError bindDelta(const DeltaManifest &manifest, const ReleaseList *released, const ReleaseList *installed);
    class Lines;
    UpdateError addDeltaEntry(const PackageIndex &index, int at, Lines &lines, const QString &from);

    QString prefix;
    std::vector<InstallTask> list;
};

#endif // INSTALLPLAN_H
