#include "installplan.h"

#include "deltamanifest.h"
#include "deltapatch.h"
#include "destination.h"
#include "entryname.h"
#include "packagecheck.h"
#include "packageindex.h"
#include "windowsnames.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QSet>

namespace {
const QLatin1String fileList(".tarnwick/files");
// zstd makes at most a block of 128 KiB from the 4 bytes of an RLE block: a frame
// that declares more than this for each of its bytes cannot be what it says.
constexpr qint64 largestExpansion = 32768;
constexpr qint64 frameSlack = 128 << 10;

// The package's own list where the caller read none: one that cannot be read, is
// over the bound or out of its form is none.
bool readPackageList(const PackageIndex &index, ReleaseList *list)
{
    const int at = fileListEntry(index);
    QByteArray text;
    return at >= 0 && index.readEntry(at, ReleaseList::maxBytes, &text) && parseReleaseList(text, list);
}

UpdateError notAsListed(const PackageIndex &index, const QString &entry)
{
    UpdateError error = UpdateError::make(UpdateError::PackageRefused, index.path(), QString(),
                                          int(PackageRefusal::NotAsListed));
    error.entry = entry;
    return error;
}

// The list as unpacked is the one read and checked, whatever its entry holds by then.
void bindListEntry(std::vector<InstallTask> &tasks, const ReleaseList &list)
{
    for (InstallTask &task : tasks) {
        if (task.kind != InstallTask::WriteEntry || task.relative != fileList)
            continue;
        DeltaManifest::Entry line;
        line.kind = DeltaManifest::File;
        line.path = task.relative;
        line.newHash = list.textSha256;
        line.newSize = list.textSize;
        task.line = line;
    }
}

DeltaManifest::Entry listedLine(const ReleaseList::File &file)
{
    DeltaManifest::Entry line;
    line.kind = DeltaManifest::File;
    line.path = file.path;
    line.newHash = file.sha256;
    line.newSize = file.size;
    return line;
}

// The files a release keeps, as the system tells them apart: what the plan
// writes or patches, and what the package's own list names.
QSet<QString> keptFiles(const std::vector<InstallTask> &tasks, const ReleaseList *list)
{
    QSet<QString> kept;
    for (const InstallTask &task : tasks) {
        if (task.kind == InstallTask::WriteEntry || task.kind == InstallTask::PatchFile)
            kept.insert(fileKey(task.relative));
    }
    if (list) {
        for (const ReleaseList::File &file : list->files)
            kept.insert(fileKey(file.path));
    }
    return kept;
}

// A removal that names a file the release keeps by its 8.3 alias would remove
// that file: it goes. The others name their file by its long name, once.
void keepAliasedFiles(std::vector<InstallTask> *tasks, const QString &installFolder, const ReleaseList *list)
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
                kept = keptFiles(*tasks, list);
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

UpdateError InstallPlan::forPackage(const PackageIndex &index, const QString &installFolder, const ReleaseList *list,
                                    InstallPlan *plan)
{
    InstallPlan made(installFolder);
    const QVector<PackageEntry> &entries = index.entries();
    for (int i = 0; i < entries.size(); ++i) {
        const PackageEntry &entry = entries.at(i);
        if (!isSafeEntryName(entry.name))
            continue;
        const EntryAttributes attributes =
            entryAttributes(entry.name, entry.versionMadeBy, entry.externalAttributes);
        InstallTask &task = made.add(attributes.directory ? InstallTask::MakeFolder : InstallTask::WriteEntry, i,
                                     relativeOf(entry));
        task.attributes = attributes;
    }
    ReleaseList read;
    if (!list && readPackageList(index, &read))
        list = &read;
    if (list && list->hashed) {
        const UpdateError unlisted = made.bindWhole(index, *list);
        if (unlisted.isError())
            return unlisted;
    }
    if (list)
        bindListEntry(made.list, *list);
    ReleaseList installed;
    const bool hasInstalled = list && readInstalledList(installFolder, &installed) == InstalledList::Read;
    made.removeDropped(list, hasInstalled ? &installed : nullptr);
    keepAliasedFiles(&made.list, installFolder, list);
    *plan = std::move(made);
    return UpdateError();
}

UpdateError InstallPlan::bindWhole(const PackageIndex &index, const ReleaseList &released)
{
    // Each file made is the one listed, and each one listed is made: the installation is the release.
    QSet<QString> made;
    for (InstallTask &task : list) {
        if (task.kind != InstallTask::WriteEntry || task.relative == fileList)
            continue;
        const ReleaseList::File *file = released.find(task.relative);
        if (!file)
            return notAsListed(index, index.entries().at(task.entry).name);
        task.line = listedLine(*file);
        made.insert(fileKey(file->path));
    }
    for (const ReleaseList::File &file : released.files) {
        if (!made.contains(fileKey(file.path)))
            return notAsListed(index, file.path);
    }
    return UpdateError();
}

void InstallPlan::removeDropped(const ReleaseList *newList, const ReleaseList *installed)
{
    // Without a list of its own the package says nothing of what it dropped; an
    // installation from before the lists, or whose list is over its bound, keeps every file.
    if (!newList || !installed)
        return;
    QSet<QString> kept;
    for (const InstallTask &task : list) {
        if (task.kind == InstallTask::WriteEntry || task.kind == InstallTask::PatchFile
            || task.kind == InstallTask::RemoveFile) // a delta's, once
            kept.insert(fileKey(task.relative));
    }
    for (const ReleaseList::File &file : newList->files)
        kept.insert(fileKey(file.path));
    for (const ReleaseList::File &file : installed->files) {
        const QString key = fileKey(file.path);
        if (kept.contains(key))
            continue;
        kept.insert(key); // once
        add(InstallTask::RemoveFile, -1, file.path);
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
        // A size no frame of this length makes would only be found on a full disk.
        if (quint64(patch->newSize) > entry.compressedSize * quint64(largestExpansion) + quint64(frameSlack))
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
    if (!whole || entry.uncompressedSize != quint64(whole->newSize))
        return mismatch(task.path, from);
    task.line = *whole;
    return UpdateError();
}

UpdateError InstallPlan::forDelta(const PackageIndex &index, const QString &installFolder,
                                  const DeltaManifest &manifest, const ReleaseList *list, InstallPlan *plan)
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
    ReleaseList read;
    if (!list && readPackageList(index, &read))
        list = &read;
    // A line that the system takes for a file the release keeps would remove that file.
    const QSet<QString> kept = keptFiles(made.list, list);
    for (const DeltaManifest::Entry &line : manifest.entries) {
        if (line.kind != DeltaManifest::Remove)
            continue;
        // The release keeps it as it is named: the delta was made wrong.
        const ReleaseList::File *listed = list ? list->find(line.path) : nullptr;
        if (listed && listed->path == line.path)
            return mismatch(made.destination(line.path), manifest.from);
        // Named otherwise, as Windows takes names: the line removes nothing.
        if (listed || kept.contains(fileKey(line.path)))
            continue;
        made.add(InstallTask::RemoveFile, -1, installedName(line.path));
    }
    ReleaseList installed;
    const bool hasInstalled = readInstalledList(installFolder, &installed) == InstalledList::Read;
    const UpdateError differs = made.bindDelta(manifest, list, hasInstalled ? &installed : nullptr);
    if (differs.isError())
        return differs;
    if (list)
        bindListEntry(made.list, *list);
    made.removeDropped(list, hasInstalled ? &installed : nullptr);
    keepAliasedFiles(&made.list, installFolder, list);
    *plan = std::move(made);
    return UpdateError();
}

UpdateError InstallPlan::bindDelta(const DeltaManifest &manifest, const ReleaseList *released,
                                   const ReleaseList *installed)
{
    QSet<QString> touched;
    for (const InstallTask &task : list) {
        if (task.kind == InstallTask::WriteEntry || task.kind == InstallTask::PatchFile
            || task.kind == InstallTask::RemoveFile)
            touched.insert(fileKey(task.relative));
    }
    // What it makes is what the release lists.
    const bool bound = released && released->hashed;
    if (bound) {
        for (const InstallTask &task : list) {
            if (!task.line)
                continue;
            const ReleaseList::File *file = released->find(task.relative);
            if (!file || file->sha256 != task.line->newHash || file->size != task.line->newSize)
                return mismatch(task.path, manifest.from);
        }
    }
    // What it leaves must already be the release's: by the new list where it is
    // hashed, else by the installation's own, for the files the new one keeps.
    const ReleaseList *expected = bound ? released : installed && installed->hashed ? installed : nullptr;
    if (!expected)
        return UpdateError();
    std::vector<DeltaManifest::Entry> checks;
    for (const ReleaseList::File &file : expected->files) {
        if (touched.contains(fileKey(file.path)) || (expected != released && released && !released->find(file.path)))
            continue;
        DeltaManifest::Entry line = listedLine(file);
        line.oldHash = file.sha256;
        checks.push_back(line);
    }
    for (DeltaManifest::Entry &line : checks)
        add(InstallTask::CheckFile, -1, line.path).line = std::move(line);
    return UpdateError();
}
