#include "installworker.h"

#include "deltamanifest.h"
#include "installplan.h"
#include "packagecheck.h"
#include "packageextractor.h"
#include "packageindex.h"
#include "releaselist.h"
#include "releasemetadata.h"
#include "sha256.h"
#include "transaction.h"
#include "windowsnames.h"

#include <QFile>

namespace {
// About ten updates a second: more would only flood the window's event queue.
constexpr qint64 reportInterval = 100;
} // namespace

InstallWorker::InstallWorker(const Package &toInstall)
    : package(toInstall)
{
}

InstallWorker::~InstallWorker() = default;

void InstallWorker::cancel()
{
    cancelled = true;
}

void InstallWorker::install()
{
    if (cancelled) {
        emit done(UpdateRun::Cancelled, UpdateError());
        return;
    }
    // Before the package is even opened: a system or home folder is no installation.
    UpdateError refusal = checkInstallationFolder(package.target);
    if (!refusal.isError())
        refusal = verify();
    if (refusal.isError()) {
        emit done(UpdateRun::Failed, refusal);
        return;
    }
    // The whole package, before anything of it is written; its directory read once, for every step.
    const PackageIndex index(packageFile.get(), package.path);
    DeltaManifest manifest;
    ReleaseList list;
    bool hasList = false;
    refusal = checkPackage(index);
    if (!refusal.isError())
        refusal = checkShortNames(index, package.target);
    if (!refusal.isError())
        refusal = readFileList(index, &list, &hasList);
    if (!refusal.isError() && package.delta)
        refusal = readManifest(index, &manifest);
    if (refusal.isError()) {
        emit done(UpdateRun::Failed, refusal);
        return;
    }
    emit unpacking();
    unpack(index, package.delta ? &manifest : nullptr, hasList ? &list : nullptr);
}

UpdateError InstallWorker::readFileList(const PackageIndex &index, ReleaseList *list, bool *hasList) const
{
    // Read once, into memory: what the plan binds the files to is what was hashed here,
    // whatever replaces the entry's bytes on the disk afterwards.
    const auto refused = [&index](PackageRefusal why, const QString &named, const QString &text = QString()) {
        UpdateError error = UpdateError::make(UpdateError::PackageRefused, index.path(), text, int(why));
        error.entry = named;
        return error;
    };
    const QString name = InstallPlan::fileListName();
    const int at = fileListEntry(index);
    QByteArray text;
    const bool read = at >= 0 && index.readEntry(at, ReleaseList::maxBytes, &text);
    if (!package.listHash.isEmpty()) {
        if (!read)
            return refused(PackageRefusal::ListRefused, name, QStringLiteral("missing, unreadable or over the bound"));
        Sha256 hash;
        hash.addData(text.constData(), text.size());
        if (hash.result() != package.listHash)
            return refused(PackageRefusal::ListRefused, name, QStringLiteral("not the list that was signed"));
    }
    // Without a list, or one too large to read, nothing is removed, as before the lists.
    if (!read)
        return UpdateError();
    QString why;
    if (!parseReleaseList(text, list, &why))
        return refused(PackageRefusal::ListRefused, name, why);
    if (!list->updaterLine.isEmpty())
        return refused(PackageRefusal::UpdaterName, list->updaterLine);
    if (!package.listHash.isEmpty() && !list->hashed)
        return refused(PackageRefusal::ListRefused, name, QStringLiteral("no sizes and hashes"));
    // The list names the release it belongs to: the installation's version from now on.
    if (list->hashed && !package.offeredVersion.isEmpty()
        && compareVersions(list->version, package.offeredVersion) != 0)
        return refused(PackageRefusal::ListRefused, name, QStringLiteral("of version %1").arg(list->version));
    *hasList = true;
    return UpdateError();
}

UpdateError InstallWorker::verify()
{
    if (!packageFile) {
        packageFile = std::make_unique<QFile>(package.path);
        packageFile->open(QIODevice::ReadOnly);
    }
    // With a publisher's key built in, only what it signed is unpacked; a retry
    // verifies again, from the same handle.
    if (!package.signaturesRequired)
        return UpdateError();
    packageFile->seek(0);
    const SignatureCheck check = verifyPackageSignature(packageFile.get(), package.signature, package.keys);
    if (check == SignatureCheck::Verified)
        return UpdateError();
    return UpdateError::make(UpdateError::SignatureRefused, package.path, QString(), int(check));
}

UpdateError InstallWorker::readManifest(const PackageIndex &index, DeltaManifest *manifest) const
{
    // Before anything is staged: what it was made from must be what is installed.
    if (readDeltaManifest(index, manifest) && compareVersions(manifest->from, package.installedVersion) == 0
        && (package.offeredVersion.isEmpty() || compareVersions(manifest->to, package.offeredVersion) == 0))
        return UpdateError();
    UpdateError differs = UpdateError::make(UpdateError::DeltaMismatch, package.path);
    differs.expected = package.installedVersion;
    return differs;
}

void InstallWorker::unpack(const PackageIndex &index, const DeltaManifest *manifest, const ReleaseList *list)
{
    // The old copies go once the run has heard that the new version is in.
    TidyUp tidyUp;
    PackageExtractor extractor(&index, package.target);
    extractor.setDelta(manifest);
    extractor.setReleaseList(list);
    // A retry follows a stop whose rollback may have left work for the journal.
    extractor.setRecovers(!package.recovered || unpackedBefore);
    unpackedBefore = true;
    if (package.fileSystem)
        extractor.setFileSystem(package.fileSystem);
    extractor.setCancelFlag(&cancelled);
    entry.clear();
    reportedEntry.clear();
    sinceReport.invalidate();
    extractor.setEntryHandler([this](const QString &name) { entry = name; });
    extractor.setProgressHandler([this](qint64 done, qint64 total) { report(done, total, false); });

    const PackageExtractor::Outcome outcome = extractor.run();
    UpdateError error = extractor.error();
    if (error.entry.isEmpty())
        error.entry = extractor.entryName();
    switch (outcome) {
    case PackageExtractor::Completed: {
        const qint64 size = packageFile->size();
        report(size, size, true);
        emit installed();
        tidyUp.finish();
        emit done(UpdateRun::Updated, UpdateError());
        return;
    }
    case PackageExtractor::Cancelled:
        emit done(UpdateRun::Cancelled, UpdateError());
        return;
    case PackageExtractor::Blocked: // the error asks the user
    case PackageExtractor::Failed:
        break;
    }
    if (!error.isError())
        error = UpdateError::make(UpdateError::PackageUnreadable, package.path);
    emit done(UpdateRun::Failed, error);
}

void InstallWorker::report(qint64 done, qint64 total, bool force)
{
    if (!force && sinceReport.isValid() && sinceReport.elapsed() < reportInterval)
        return;
    sinceReport.start();
    if (entry != reportedEntry) {
        reportedEntry = entry;
        emit entryChanged(entry);
    }
    emit progress(done, total);
}
