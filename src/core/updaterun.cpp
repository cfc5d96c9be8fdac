#include "updaterun.h"

#include "buildinfo.h"
#include "filesystem.h"
#include "installaccess.h"
#include "installation.h"
#include "packagecheck.h"
#include "packagedownload.h"
#include "releasecheck.h"
#include "releaselist.h"
#include "releasemetadata.h"
#include "runcopy.h"
#include "transaction.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMetaEnum>
#include <QNetworkAccessManager>

#include <algorithm>
#include <cstdio>

UpdateRun::UpdateRun(const UpdateConfig &runConfig, QObject *parent)
    : QObject(parent)
    , config(runConfig)
    , log(runConfig.logPath)
    , folder(runConfig.downloadFolder)
    , networkManager(new QNetworkAccessManager(this))
    , check(new ReleaseCheck(config, networkManager, &log, this))
    , download(new PackageDownload(config, &folder, networkManager, &log, this))
    , installation(new Installation(config, this))
{
    qRegisterMetaType<UpdateError>();
    qRegisterMetaType<UpdateRun::State>();
    qRegisterMetaType<UpdateRun::Outcome>();

    connect(check, &ReleaseCheck::offered, this, &UpdateRun::showOffer);
    connect(check, &ReleaseCheck::noUpdate, this, [this] { end(NoUpdate); });
    connect(check, &ReleaseCheck::failed, this, &UpdateRun::fail);
    connect(download, &PackageDownload::progress, this, &UpdateRun::progressChanged);
    connect(download, &PackageDownload::downloaded, this, &UpdateRun::verifyPackage);
    connect(download, &PackageDownload::failed, this, &UpdateRun::fail);
    connect(installation, &Installation::unpacking, this, [this] { move(Event::Unpack); });
    // The worker's reports come queued: they may find the run past the installation.
    connect(installation, &Installation::progress, this, [this](qint64 done, qint64 total) {
        if (current == Installing)
            emit progressChanged(done, total);
    });
    connect(installation, &Installation::entryChanged, this, [this](const QString &name) {
        if (current == Installing)
            emit entryChanged(name);
    });
    connect(installation, &Installation::installed, this, &UpdateRun::newVersionIn);
    connect(installation, &Installation::finished, this, &UpdateRun::installDone);
}

UpdateRun::~UpdateRun()
{
    finishTidyUp();
    // The window that listens is on its way out: nothing more reaches it.
    disconnect();
    installation->stop();
    // What the worker said before it stopped is still queued; the run ends by it,
    // and the log says how. A window closed mid-download keeps what arrived, as a cancel does.
    closing = true;
    QCoreApplication::sendPostedEvents(installation, QEvent::MetaCall);
    if (current != Idle)
        end(Cancelled);
}

UpdateRun::State UpdateRun::state() const
{
    return current;
}

UpdateRun::Outcome UpdateRun::outcome() const
{
    return result;
}

UpdateError UpdateRun::failure() const
{
    return lastFailure;
}

UpdateRun::State UpdateRun::next(Event event) const
{
    // A pass of the installation starts with the signature, when one is required.
    const State pass = config.signaturesRequired ? Verifying : Installing;
    struct Move
    {
        State from;
        Event event;
        State to;
    };
    // A row to Ended is taken by end(), which every state but Ended also takes
    // on a failure or a cancel. An event without a row in the current state
    // comes late or out of turn, and changes nothing.
    const Move moves[] = {
        {Idle, Event::Ask, Checking},
        {Checking, Event::Offer, Offered},
        {Offered, Event::Accept, Downloading},
        {Offered, Event::Decline, Ended},
        {Downloading, Event::Downloaded, pass},
        {Verifying, Event::Unpack, Installing},
        {Verifying, Event::Block, Blocked},
        {Installing, Event::Block, Blocked},
        {Blocked, Event::Retry, pass},
        {Blocked, Event::Quit, Ended},
        // The delta does not fit: the whole package instead.
        {Verifying, Event::FallBack, Downloading},
        {Installing, Event::FallBack, Downloading},
    };
    for (const Move &row : moves) {
        if (row.from == current && row.event == event)
            return row.to;
    }
    return current;
}

bool UpdateRun::allows(Event event) const
{
    return next(event) != current;
}

void UpdateRun::move(Event event)
{
    setState(next(event));
}

void UpdateRun::setState(State state)
{
    // Ended is final: late notifications of a part change nothing.
    if (current == state || current == Ended)
        return;
    current = state;
    emit stateChanged(state);
}

void UpdateRun::end(Outcome outcome, const UpdateError &error)
{
    if (current == Ended)
        return;
    result = outcome;
    lastFailure = error;
    // A download that stops short keeps what arrived for the next run, unless it cannot be the package's.
    if (current == Downloading && download->stop(error.kind != UpdateError::SizeMismatch))
        log.write(QStringLiteral("download: %1 bytes kept for the next run").arg(download->received()));
    // Nothing is offered any more: what an earlier offer left cannot be resumed.
    if (outcome == NoUpdate)
        folder.removePartials();
    // A failure of a run that holds the lock is logged even before the download folder was made.
    if (outcome == Failed && runLock.isHeld())
        log.setMakesFolder(true);
    const char *outcomeName = QMetaEnum::fromType<Outcome>().valueToKey(outcome);
    log.write(error.isError() ? QStringLiteral("end: %1: %2").arg(QLatin1String(outcomeName), error.describe())
                              : QStringLiteral("end: %1").arg(QLatin1String(outcomeName)));
    log.flush();
    // Nothing of the installation is touched any more. The user's lock stays
    // held until the run is destroyed: the window may still show it.
    installationLock.release();
    setState(Ended);
    emit ended(outcome, error);
}

void UpdateRun::fail(const UpdateError &error)
{
    end(Failed, error);
}

void UpdateRun::start()
{
    if (!allows(Event::Ask))
        return;
    // Started by an earlier run, which may still write the log and hold the locks (or, for
    // a copy, the installation's images): it lets go as it ends.
    const bool earlierEnded = config.after.isEmpty() || waitForProcess(config.after, 60000);
    if (runsFromCopy()) // the installation's own program is what starts again elevated
        config.program = QDir(installationPath()).filePath(QFileInfo(config.program).fileName());
    warnIfUnsigned();
    if (!takeRunLock())
        return;
    // Started in a system folder or the home folder (a scheduler's default), this
    // is no installation: nothing is asked, downloaded, recovered or written.
    const UpdateError installFolder = checkInstallationFolder(config.installFolder);
    if (installFolder.isError()) {
        fail(installFolder);
        return;
    }
    if (config.elevated)
        log.write(QStringLiteral("started again with an administrator's rights: service %1, version %2")
                      .arg(config.serviceUrl, config.version));
    if (!takeInstallationLock())
        return;
    // Only now is the log this run's: another may hold the installation.
    if (!config.signaturesRequired)
        log.write(unsignedWarning());
    logStart();
    if (!earlierEnded)
        log.write(QStringLiteral("the run that started this one had not ended after 60 s"));
    if (runsFromCopy())
        log.write(QStringLiteral("running from a copy: %1").arg(QDir::toNativeSeparators(config.programFolder)));
    // Recovery and everything after it are the copy's: from here the installation's own
    // program and DLLs could be put back or replaced only by moving the running ones aside.
    const bool handingOver = handsOverToCopy();
    if (handingOver && (!installationWritable() || handOver()))
        return;
    if (!recoverEarlierRun())
        return;
    readInstalledVersion();
    if (!handingOver && !installationWritable())
        return;
    move(Event::Ask);
    check->start();
}

QString UpdateRun::unsignedWarning()
{
    return QStringLiteral("this updater does not verify updates: it was built without a key "
                          "(TARNWICK_ALLOW_UNSIGNED) and installs any package the answer names");
}

void UpdateRun::warnIfUnsigned()
{
    // Built on purpose without a key: whoever reads the console or the log must see it at every
    // run; the log once the lock says that it is this run's.
    if (config.signaturesRequired)
        return;
    std::fprintf(stderr, "tarnwick-updater: %s\n", qPrintable(unsignedWarning()));
    std::fflush(stderr);
}

void UpdateRun::readInstalledVersion()
{
    // The installation's own list names its release: a setting left behind
    // (or lowered by hand) does not make an older release newer. The later of
    // the two counts, so that neither brings an older release back.
    ReleaseList list;
    QString why;
    const InstalledList read = readInstalledList(config.installFolder, &list, &why);
    if (read == InstalledList::TooLarge || read == InstalledList::Unreadable)
        log.write(QStringLiteral("installed file list taken for none: %1").arg(why));
    if (read != InstalledList::Read || list.version.isEmpty() || compareVersions(list.version, config.version) <= 0)
        return;
    log.write(QStringLiteral("installed: %1 by its file list, %2 by the settings").arg(list.version, config.version));
    config.version = list.version;
}

bool UpdateRun::installationWritable()
{
    // Found out before the download, not after it.
    const UpdateError probed =
        probeInstallation(config.installFolder, config.fileSystem ? config.fileSystem : FileSystem::native());
    if (!probed.isError())
        return true;
    if (!administratorMends(probed) || config.elevated || config.program.isEmpty()) {
        fail(probed);
        return false;
    }
    ElevationRequest request;
    request.program = config.program;
    request.arguments = elevatedArguments(config.serviceUrl, config.version);
    request.workingFolder = installationPath();
    // It waits for this run to end before it writes the log.
    request.after = thisProcessToken();
    log.write(QStringLiteral("elevating: %1 %2 in %3: %4")
                  .arg(QDir::toNativeSeparators(request.program), commandLineOf(argumentsOf(request)),
                       QDir::toNativeSeparators(request.workingFolder), probed.describe()));
    // The elevated run takes the locks as its own.
    installationLock.release();
    runLock.release();
    const Elevation elevation = config.elevate ? config.elevate(request) : elevateWithShell(request);
    if (elevation == Elevation::Started) {
        end(Elevated);
        return false;
    }
    UpdateError needed = probed;
    needed.kind = UpdateError::AdministratorNeeded;
    needed.text = elevation == Elevation::Declined ? QStringLiteral("declined") : QStringLiteral("not asked");
    fail(needed);
    return false;
}

bool UpdateRun::takeRunLock()
{
    // Without a runtime folder the lock lies in the download folder, which may not exist yet.
    if (config.lockPath.startsWith(config.downloadFolder)) {
        QString why;
        if (!makeFolder(config.downloadFolder, &why)) {
            fail(UpdateError::make(UpdateError::LockFailed, config.lockPath, why));
            return false;
        }
    }
    // A run holds the lock to its end, however long the download takes. Another
    // updater of this user may be downloading into the same file: leave it to
    // it. Any other reason is no proof that none runs, so this one does not go
    // ahead either.
    const UpdateError taken = runLock.take(config.lockPath);
    if (taken.isError()) {
        refuseToRun(taken);
        return false;
    }
    return true;
}

bool UpdateRun::takeInstallationLock()
{
    // Before recovery: the journal of a live commit is not a killed run's. Its
    // holder may be another user, or the same one with another runtime folder.
    const UpdateError taken = installationLock.take(installationLockPath(config.installFolder));
    if (taken.isError()) {
        // Where the lock is a file in the installation, an installation this user
        // may not write cannot hold it either: that, not the lock, is the news.
        if (taken.kind == UpdateError::LockFailed && !installationWritable())
            return false;
        refuseToRun(taken);
        return false;
    }
    return true;
}

void UpdateRun::refuseToRun(const UpdateError &why)
{
    // Its log is the other run's to write.
    if (why.kind == UpdateError::AlreadyRunning)
        log = RunLog();
    fail(why);
}

void UpdateRun::logStart()
{
    QStringList keys;
    for (const SignatureKey &key : qAsConst(config.keys)) {
        // As minisign shows a key's id.
        QByteArray id = key.id;
        std::reverse(id.begin(), id.end());
        keys << QString::fromLatin1(id.toHex().toUpper());
    }
    log.write(QStringLiteral("start: updater %1, build %2, installation %3, signatures %4, keys %5")
                  .arg(updaterVersion(), updaterBuild(), QDir::toNativeSeparators(QDir(installationPath()).absolutePath()),
                       config.signaturesRequired ? QStringLiteral("required") : QStringLiteral("not required"),
                       keys.isEmpty() ? QStringLiteral("none") : keys.join(QLatin1Char(','))));
}

bool UpdateRun::recoverEarlierRun()
{
    // What a killed update left, before anything else touches the installation:
    // the program's own folder may be it, and its old copies the journal's.
    const Recovery recovered = recoverEarlierUpdate(config.installFolder, config.fileSystem);
    if (!recovered.note.isEmpty())
        log.write(QStringLiteral("recovery: %1").arg(recovered.note));
    // Not undone: no update goes over it, and the next run tries again.
    if (recovered.error.isError()) {
        fail(recovered.error);
        return false;
    }
    // The lock is ours: no other run is using them any more. With a journal
    // left they are its to clear.
    if (!recovered.journalLeft)
        removeMovedAside(runsFromCopy() ? installationPath() : QCoreApplication::applicationDirPath());
    const QString ownCopy = runsFromCopy() ? config.programFolder : QString();
    for (const QString &name : removeEarlierRunCopies(installationPath(), ownCopy))
        log.write(QStringLiteral("the copy %1 is still in use, kept for the next run").arg(name));
    return true;
}

QString UpdateRun::installationPath() const
{
    return config.installFolder.isEmpty() ? QDir::currentPath() : config.installFolder;
}

bool UpdateRun::runsFromCopy() const
{
    return !config.programFolder.isEmpty() && isRunCopyFolder(config.programFolder, installationPath());
}

bool UpdateRun::handsOverToCopy() const
{
    return config.runsFromCopies && !config.program.isEmpty() && !config.programFolder.isEmpty() && !runsFromCopy()
           && isSameFolder(config.programFolder, installationPath());
}

bool UpdateRun::handOver()
{
    QElapsedTimer took;
    took.start();
    const QString copyFolder = QDir(runCopiesFolder(installationPath())).filePath(newRunCopyName());
    const QStringList files = runCopyFiles(config.programFolder, config.program, loadedModules());
    qint64 bytes = 0;
    UpdateError error = makeRunCopy(config.programFolder, files, copyFolder, &bytes);
    CopyStart copy;
    copy.program = QDir(copyFolder).filePath(QFileInfo(config.program).fileName());
    // What this run was told, and whom to wait for: nothing that names a path.
    if (config.elevated)
        copy.arguments = elevatedArguments(config.serviceUrl, config.version);
    copy.arguments << afterOption() << thisProcessToken();
    copy.workingFolder = installationPath();
    if (!error.isError()) {
        error = config.startCopy ? config.startCopy(copy) : startCopy(copy);
        if (error.isError())
            removeRunCopy(copyFolder);
    }
    if (error.isError()) {
        log.write(QStringLiteral("not running from a copy, going on in place: %1").arg(error.describe()));
        return false;
    }
    log.write(QStringLiteral("handing over to a copy: %1 %2 (%3 files, %4 KiB, made in %5 ms)")
                  .arg(QDir::toNativeSeparators(copy.program), commandLineOf(copy.arguments))
                  .arg(files.size())
                  .arg((bytes + 1023) / 1024)
                  .arg(took.elapsed()));
    end(HandedOver);
    return true;
}

void UpdateRun::showOffer(const Offer &checked)
{
    offer = checked;
    move(Event::Offer);
    emit offered();
}

void UpdateRun::accept()
{
    if (allows(Event::Accept))
        downloadPackage(Event::Accept);
}

void UpdateRun::decline()
{
    if (allows(Event::Decline))
        end(Declined);
}

void UpdateRun::downloadPackage(Event event)
{
    // Nothing could be stored: the package is not even asked for.
    const UpdateError refused = download->prepare(offer.package);
    if (refused.isError()) {
        fail(refused);
        return;
    }
    move(event);
    download->request();
}

void UpdateRun::verifyPackage()
{
    move(Event::Downloaded);
    installation->verifyAndUnpack(download->path(), offer.package);
}

void UpdateRun::newVersionIn()
{
    if (current != Installing)
        return;
    // The same static answer then says "No update." to the next run.
    if (config.recordsVersion && !offer.package.version.isEmpty())
        UpdateConfig::recordInstalledVersion(offer.package.version);
    for (const QString &name : folder.removeEarlierPackages(QFileInfo(download->path()).fileName()))
        log.write(QStringLiteral("removed the earlier package %1").arg(name));
    tidyingUp = true;
    emit installed();
}

void UpdateRun::finishTidyUp()
{
    if (!tidyingUp || current == Ended)
        return;
    // The worker's last step; what it reports after is for a run that has ended.
    installation->stop();
    end(Updated);
}

void UpdateRun::installDone(Outcome outcome, const UpdateError &error)
{
    if (current != Verifying && current != Installing)
        return;
    switch (outcome) {
    case Updated:
        end(Updated);
        return;
    case Cancelled:
        end(Cancelled);
        return;
    default:
        installFailed(error);
        return;
    }
}

void UpdateRun::installFailed(const UpdateError &error)
{
    // Nothing was changed, and the user can mend it.
    if (error.asksUser()) {
        log.write(QStringLiteral("blocked: %1").arg(error.describe()));
        move(Event::Block);
        emit blocked(error);
        return;
    }
    if (offer.fallback && error.kind == UpdateError::DeltaMismatch && !closing) {
        fallBack(error);
        return;
    }
    // Bytes of two sittings that fail the checks are not resumed again: the next run fetches them whole.
    const bool unsound = error.kind == UpdateError::SignatureRefused || error.kind == UpdateError::PackageUnreadable
                         || error.kind == UpdateError::EntryUnreadable || error.kind == UpdateError::PackageRefused;
    if (unsound && download->resumed()) {
        QFile::remove(download->path());
        log.write(QStringLiteral("removed the resumed package, which failed its checks"));
    }
    fail(error);
}

void UpdateRun::fallBack(UpdateError reason)
{
    log.write(QStringLiteral("delta: %1; downloading the whole package").arg(reason.describe()));
    // The worker holds the delta's handle; the whole package gets a worker of its own.
    installation->stop();
    offer.package = *offer.fallback;
    offer.fallback.reset();
    reason.expected = config.version;
    emit fallingBack(reason);
    // The whole package passes its own checks, as if it had been offered alone.
    const UpdateError refused = check->checkOffered(&offer.package);
    if (refused.isError()) {
        fail(refused);
        return;
    }
    downloadPackage(Event::FallBack);
}

void UpdateRun::retry()
{
    if (!allows(Event::Retry))
        return;
    // The whole package again, from its first entry, verified again.
    log.write(QStringLiteral("retry"));
    move(Event::Retry);
    installation->verifyAndUnpack(download->path(), offer.package);
}

void UpdateRun::quit()
{
    if (allows(Event::Quit))
        end(Quit);
}

void UpdateRun::cancel()
{
    switch (current) {
    case Verifying:
    case Installing:
        // The worker stops before its next entry and reports; until then the run goes on.
        installation->cancel();
        return;
    case Ended:
        return;
    default:
        break;
    }
    check->cancel();
    download->cancel();
    end(Cancelled);
}
