#include "installworker.h"

#include "deltamanifest.h"
#include "packagecheck.h"
#include "packageextractor.h"
#include "packageindex.h"
#include "releasemetadata.h"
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
    refusal = checkPackage(index);
    if (!refusal.isError())
        refusal = checkShortNames(index, package.target);
    if (!refusal.isError() && package.delta)
        refusal = readManifest(index, &manifest);
    if (refusal.isError()) {
        emit done(UpdateRun::Failed, refusal);
        return;
    }
    emit unpacking();
    unpack(index, package.delta ? &manifest : nullptr);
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

void InstallWorker::unpack(const PackageIndex &index, const DeltaManifest *manifest)
{
    // The old copies go once the run has heard that the new version is in.
    TidyUp tidyUp;
    PackageExtractor extractor(&index, package.target);
    extractor.setDelta(manifest);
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
