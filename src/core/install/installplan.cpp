#include "installplan.h"

#include "deltamanifest.h"
#include "deltapatch.h"
#include "destination.h"
#include "entryname.h"
#include "packageindex.h"
#include "windowsnames.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QSet>

namespace {
// A release list far longer than any release's: it is read whole.
constexpr qint64 maxFileListBytes = 16 << 20;
const QLatin1String fileList(".tarnwick/files");

// The relative paths a file list names; a line that could lead outside the
// installation, or names a folder, names nothing.
QStringList listedPaths(const QByteArray &list)
{
    QStringList paths;
    for (QByteArray line : list.split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        const QString name = QString::fromUtf8(line);
        if (name.isEmpty() || !isSafeEntryName(name) || isDirectoryEntry(name))
            continue;
        const QString relative = QDir::cleanPath(entryPath(name));
        if (relative != QLatin1String(".") && relative != fileList)
            paths << installedName(relative);
    }
    return paths;
}

// The files a release keeps, as the system tells them apart: what the plan
// writes or patches, and what the package's own list names.
QSet<QString> keptFiles(const std::vector<InstallTask> &tasks, const PackageIndex &index)
{
    QSet<QString> kept;
    for (const InstallTask &task : tasks) {
        if (task.kind != InstallTask::WriteEntry && task.kind != InstallTask::PatchFile)
            continue;
        kept.insert(fileKey(task.relative));
        QByteArray list;
        if (task.relative == fileList && index.readEntry(task.entry, maxFileListBytes, &list)) {
            for (const QString &relative : listedPaths(list))
                kept.insert(fileKey(relative));
        }
    }
    return kept;
}

// A removal that names a file the release keeps by its 8.3 alias would remove
// that file: it goes. The others name their file by its long name, once.
void keepAliasedFiles(std::vector<InstallTask> *tasks, const QString &installFolder, const PackageIndex &index)
{
    QSet<QString> kept;
    bool keptKnown = false;
    QSet<QString> removed;
    for (auto task = tasks->begin(); task != tasks->end();) {
        if (task->kind != InstallTask::RemoveFile) {
            ++task;
            continue;
        }
        const QString named = longInstalledPath(installFolder, task->relative);
        if (named != task->relative) {
            if (!keptKnown) {
                kept = keptFiles(*tasks, index);
                keptKnown = true;
            }
            if (kept.contains(fileKey(named))) {
                task = tasks->erase(task);
                continue;
            }
            task->path = task->path.left(task->path.size() - task->relative.size()) + named;
            task->relative = named;
        }
        if (removed.contains(fileKey(named))) {
            task = tasks->erase(task);
            continue;
        }
        removed.insert(fileKey(named));
        ++task;
    }
}

// Without ".." a cleaned name stays inside; "a/./b" and "a//b" are then one path.
QString relativeOf(const PackageEntry &entry)
{
    return QDir::cleanPath(entryPath(entry.name));
}
} // namespace

// The delta's lines by path, and which of them an entry of the package makes.
class InstallPlan::Lines
{
public:
    explicit Lines(const DeltaManifest &of)
        : manifest(of)
        , made(of.entries.size(), false)
    {
        for (size_t i = 0; i < manifest.entries.size(); ++i)
            byPath.insert(manifest.entries[i].path, i);
    }
    // The line of this kind for path, now made by an entry; null: none.
    const DeltaManifest::Entry *take(const QString &path, DeltaManifest::Kind kind)
    {
        const auto found = byPath.constFind(path);
        if (found == byPath.constEnd() || manifest.entries[*found].kind != kind)
            return nullptr;
        made[*found] = true;
        return &manifest.entries[*found];
    }
    // The first patch or file line no entry made.
    const DeltaManifest::Entry *unmade() const
    {
        for (size_t i = 0; i < made.size(); ++i) {
            if (!made[i] && manifest.entries[i].kind != DeltaManifest::Remove)
                return &manifest.entries[i];
        }
        return nullptr;
    }

private:
    const DeltaManifest &manifest;
    QHash<QString, size_t> byPath;
    std::vector<bool> made;
};

InstallPlan::InstallPlan(const QString &installFolder)
    : prefix(installFolder.isEmpty() ? QString() : installFolder + QLatin1Char('/'))
{
}

QString InstallPlan::fileListName()
{
    return fileList;
}

UpdateError InstallPlan::mismatch(const QString &path, const QString &from)
{
    UpdateError error = UpdateError::make(UpdateError::DeltaMismatch, path);
    error.expected = from;
    return error;
}

QString InstallPlan::destination(const QString &relative) const
{
    return prefix + relative;
}

InstallTask &InstallPlan::add(InstallTask::Kind kind, int entry, const QString &relative)
{
    InstallTask task;
    task.kind = kind;
    task.entry = entry;
    task.relative = relative;
    task.path = destination(relative);
    list.push_back(std::move(task));
    return list.back();
}

qint64 InstallPlan::stagedSize(const InstallTask &task, qint64 entrySize)
{
    if (task.kind != InstallTask::PatchFile)
        return entrySize;
    // A large file is made in a scratch file first, beside its staged copy.
    const qint64 size = task.line->newSize;
    return size > DeltaPatch::inMemoryLimit ? 2 * size : size;
}

InstallPlan InstallPlan::forPackage(const PackageIndex &index, const QString &installFolder)
{
    InstallPlan plan(installFolder);
    const QVector<PackageEntry> &entries = index.entries();
    for (int i = 0; i < entries.size(); ++i) {
        const PackageEntry &entry = entries.at(i);
        if (!isSafeEntryName(entry.name))
            continue;
        const EntryAttributes attributes =
            entryAttributes(entry.name, entry.versionMadeBy, entry.externalAttributes);
        InstallTask &task = plan.add(attributes.directory ? InstallTask::MakeFolder : InstallTask::WriteEntry, i,
                                     relativeOf(entry));
        task.attributes = attributes;
    }
    plan.removeDropped(index);
    keepAliasedFiles(&plan.list, installFolder, index);
    return plan;
}

void InstallPlan::removeDropped(const PackageIndex &index)
{
    // Without a list of its own the package says nothing of what it dropped;
    // a list too large to read at once is taken for none: nothing goes.
    int listEntry = -1;
    QSet<QString> kept;
    for (const InstallTask &task : list) {
        if (task.kind == InstallTask::WriteEntry || task.kind == InstallTask::PatchFile)
            kept.insert(fileKey(task.relative));
        if (task.kind == InstallTask::WriteEntry && task.relative == fileList)
            listEntry = task.entry;
    }
    QByteArray newList;
    if (listEntry < 0 || !index.readEntry(listEntry, maxFileListBytes, &newList))
        return;
    QFile installed(destination(fileList));
    if (!installed.open(QIODevice::ReadOnly))
        return; // an installation from before the lists: every file stays
    for (const InstallTask &task : list) {
        if (task.kind == InstallTask::RemoveFile)
            kept.insert(fileKey(task.relative)); // a delta's, once
    }
    for (const QString &relative : listedPaths(newList))
        kept.insert(fileKey(relative));
    for (const QString &relative : listedPaths(installed.readAll())) {
        const QString key = fileKey(relative);
        if (kept.contains(key))
            continue;
        kept.insert(key); // once
        add(InstallTask::RemoveFile, -1, relative);
    }
}

UpdateError InstallPlan::addDeltaEntry(const PackageIndex &index, int at, Lines &lines, const QString &from)
{
    const PackageEntry &entry = index.entries().at(at);
    const EntryAttributes attributes = entryAttributes(entry.name, entry.versionMadeBy, entry.externalAttributes);
    const QString relative = relativeOf(entry);
    const QString patchPrefix = deltaPatchPrefix();
    if (relative == deltaManifestName())
        return UpdateError();
    if (relative.startsWith(patchPrefix) || relative + QLatin1Char('/') == patchPrefix) {
        if (attributes.directory)
            return UpdateError();
        const DeltaManifest::Entry *patch =
            relative.startsWith(patchPrefix) ? lines.take(relative.mid(patchPrefix.size()), DeltaManifest::Patch) : nullptr;
        if (!patch)
            return mismatch(destination(relative), from);
        // Staged at the file it makes; stored as zstd wrote it, or the delta was made wrong.
        if (!entry.isReadable() || entry.method != ZipMethod::stored || entry.compressedSize != entry.uncompressedSize)
            return mismatch(destination(patch->path), from);
        InstallTask &task = add(InstallTask::PatchFile, at, patch->path);
        task.attributes = attributes;
        task.line = *patch;
        return UpdateError();
    }
    InstallTask &task = add(attributes.directory ? InstallTask::MakeFolder : InstallTask::WriteEntry, at, relative);
    task.attributes = attributes;
    if (attributes.directory || relative == fileList)
        return UpdateError();
    const DeltaManifest::Entry *whole = lines.take(relative, DeltaManifest::File);
    if (!whole)
        return mismatch(task.path, from);
    task.line = *whole;
    return UpdateError();
}

UpdateError InstallPlan::forDelta(const PackageIndex &index, const QString &installFolder,
                                  const DeltaManifest &manifest, InstallPlan *plan)
{
    InstallPlan made(installFolder);
    Lines lines(manifest);
    for (int i = 0; i < index.entries().size(); ++i) {
        if (!isSafeEntryName(index.entries().at(i).name))
            continue;
        const UpdateError differs = made.addDeltaEntry(index, i, lines, manifest.from);
        if (differs.isError())
            return differs;
    }
    // A line whose entry the package lacks would leave its file as it was.
    if (const DeltaManifest::Entry *missing = lines.unmade())
        return mismatch(made.destination(missing->path), manifest.from);
    // A line that the system takes for a file the release keeps would remove that file.
    const QSet<QString> kept = keptFiles(made.list, index);
    for (const DeltaManifest::Entry &line : manifest.entries) {
        if (line.kind == DeltaManifest::Remove && !kept.contains(fileKey(line.path)))
            made.add(InstallTask::RemoveFile, -1, installedName(line.path));
    }
    made.removeDropped(index);
    keepAliasedFiles(&made.list, installFolder, index);
    *plan = std::move(made);
    return UpdateError();
}
