#ifndef INSTALLPLAN_H
#define INSTALLPLAN_H

#include "deltamanifest.h"
#include "entryattributes.h"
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
    };
    Kind kind = WriteEntry;
    int entry = -1;   // in the index; -1: none (a removal)
    QString relative; // to the installation, cleaned
    QString path;     // the destination
    EntryAttributes attributes;
    // A delta's line the made file must match (size and hash; a patch's old file its old hash).
    std::optional<DeltaManifest::Entry> line;
};

// The tasks of one installation, in the package's order, the removals last.
// A whole package writes every entry whose name stays inside; with a file list
// of its own (fileListName()) it also removes each installed file that the
// installed list names and neither its list nor its entries do. A delta
// writes and patches exactly what its manifest's lines name, and removes what
// they remove; an entry without its line, or a line without its entry, is a
// DeltaMismatch, after which the run takes the whole package instead.
class InstallPlan
{
public:
    InstallPlan() = default;
    static InstallPlan forPackage(const PackageIndex &index, const QString &installFolder);
    // Null error: the plan is in *plan.
    static UpdateError forDelta(const PackageIndex &index, const QString &installFolder, const DeltaManifest &manifest,
                                InstallPlan *plan);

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
    void removeDropped(const PackageIndex &index);
    class Lines;
    UpdateError addDeltaEntry(const PackageIndex &index, int at, Lines &lines, const QString &from);

    QString prefix;
    std::vector<InstallTask> list;
};

#endif // INSTALLPLAN_H
