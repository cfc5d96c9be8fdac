#include "updaterun.h"

#include "batchcommitter.h"
#include "checkurl.h"
#include "packagecheck.h"
#include "packagefilename.h"
#include "partialdownload.h"
#include "releasemetadata.h"
#include "updateinfo.h"
#include "writefully.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>
#include <QLockFile>
#include <QNetworkAccessManager>
#include <QMetaEnum>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslError>
#include <QStorageInfo>
#include <QThread>
#include <QUrl>

namespace {
// A chunk of the download as it goes from the reply to the file.
constexpr qint64 downloadChunkSize = 256 * 1024;
// What the network thread may hold for the run before it stops reading.
constexpr qint64 downloadReadBufferSize = 1024 * 1024;
// An answer is a few lines; anything longer is not one, and must not fill the memory.
constexpr qint64 maxAnswerBytes = 1024 * 1024;
} // namespace

UpdateRun::UpdateRun(const UpdateConfig &runConfig, QObject *parent)
    : QObject(parent)
    , config(runConfig)
    , networkManager(new QNetworkAccessManager(this))
    , log(runConfig.logPath)
{
    qRegisterMetaType<UpdateError>();
    qRegisterMetaType<UpdateRun::State>();
    qRegisterMetaType<UpdateRun::Outcome>();
    qRegisterMetaType<InstallWorker::Outcome>();
}

UpdateRun::~UpdateRun()
{
    // The window closed mid-download: what arrived is kept as a cancel keeps it.
    if (current == Downloading) {
        saveFile.close();
        partial.stop(downloadReceived, true);
    }
    stopWorker();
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

void UpdateRun::setState(State next)
{
    // Ended is final: late notifications of either reply or the worker change nothing.
    if (current == next || current == Ended)
        return;
    current = next;
    emit stateChanged(next);
}

void UpdateRun::end(Outcome outcome, const UpdateError &error)
{
    if (current == Ended)
        return;
    result = outcome;
    lastFailure = error;
    saveFile.close();
    // A download that stops short keeps what arrived for the next run, unless it cannot be the package's.
    if (current == Downloading && partial.stop(downloadReceived, error.kind != UpdateError::SizeMismatch))
        log.write(QStringLiteral("download: %1 bytes kept for the next run").arg(downloadReceived));
    // Nothing is offered any more: what an earlier offer left cannot be resumed.
    if (outcome == NoUpdate)
        PartialDownload::removeListed(config.downloadFolder);
    const char *outcomeName = QMetaEnum::fromType<Outcome>().valueToKey(outcome);
    log.write(error.isError() ? QStringLiteral("end: %1: %2").arg(QLatin1String(outcomeName), error.describe())
                              : QStringLiteral("end: %1").arg(QLatin1String(outcomeName)));
    log.flush();
    // The run lock stays held until the run is destroyed: the window may still show it.
    setState(Ended);
    emit ended(outcome, error);
}

void UpdateRun::fail(const UpdateError &error)
{
    end(Failed, error);
}

void UpdateRun::start()
{
    if (current != Idle)
        return;
    // Without a runtime folder the lock lies in the download folder, which may not exist yet.
    if (config.lockPath.startsWith(config.downloadFolder)) {
        QString why;
        if (!makeFolder(config.downloadFolder, &why)) {
            fail(UpdateError::make(UpdateError::LockFailed, config.lockPath, why));
            return;
        }
    }
    // A run holds the lock to its end, however long the download takes; the
    // lock of a run that was killed names a process that is gone and is taken over.
    runLock = std::make_unique<QLockFile>(config.lockPath);
    runLock->setStaleLockTime(0);
    if (!runLock->tryLock(0)) {
        // Another updater of this user may be downloading into the same file or
        // unpacking over the same installation: leave both to it. Any other
        // reason is no proof that none runs, so this one does not go ahead either.
        const bool held = runLock->error() == QLockFile::LockFailedError;
        // Its log is the other run's to write.
        if (held)
            log = RunLog();
        fail(UpdateError::make(held ? UpdateError::AlreadyRunning : UpdateError::LockFailed, config.lockPath,
                               QString(), int(runLock->error())));
        return;
    }
    // Started in a system folder or the home folder (a scheduler's default), this
    // is no installation: nothing is asked, downloaded, recovered or written.
    const UpdateError folder = checkInstallationFolder(config.installFolder);
    if (folder.isError()) {
        fail(folder);
        return;
    }
    // The lock is ours: no other run is using them any more.
    BatchCommitter::removeMovedAside(QCoreApplication::applicationDirPath());
    // What a killed update left, before anything else reads the installation.
    const UpdateError recovered = recoverInstallation(config.installFolder, config.fileSystem);
    if (recovered.isError())
        log.write(QStringLiteral("recovery: %1").arg(recovered.describe()));
    requestUpdateInfo();
}

void UpdateRun::requestUpdateInfo()
{
    setState(Checking);
    QNetworkRequest request(checkUrl(config.serviceUrl, config.version));
    log.write(QStringLiteral("check: installed %1, asking %2").arg(config.version, request.url().toString()));
    // A server that accepts and never answers must not hold the window, nor the run lock.
    request.setTransferTimeout(config.checkTimeout);
    updateInfoReply = networkManager->get(request);
    updateInfoReply->setParent(this);
    connect(updateInfoReply, &QNetworkReply::errorOccurred, this, [this] { networkError(updateInfoReply); });
    connect(updateInfoReply, &QNetworkReply::readyRead, this, &UpdateRun::readAnswer);
    connect(updateInfoReply, &QNetworkReply::sslErrors, this, &UpdateRun::noteTlsErrors);
    connect(updateInfoReply, &QNetworkReply::finished, this, &UpdateRun::showUpdateInfo);
    if (updateInfoReply->error() != QNetworkReply::NoError)
        networkError(updateInfoReply);
}

void UpdateRun::noteTlsErrors(const QList<QSslError> &errors)
{
    if (tlsError.isEmpty() && !errors.isEmpty())
        tlsError = errors.first().errorString();
}

void UpdateRun::readAnswer()
{
    if (current != Checking)
        return;
    const qint64 room = maxAnswerBytes - answer.size();
    answer += updateInfoReply->read(qMin(updateInfoReply->bytesAvailable(), room + 1));
    if (answer.size() > maxAnswerBytes) {
        fail(UpdateError::make(UpdateError::AnswerTooLarge, updateInfoReply->url().toString(), QString(),
                               int(maxAnswerBytes)));
        cancelling = true;
        updateInfoReply->abort();
    }
}

void UpdateRun::showUpdateInfo()
{
    readAnswer();
    if (current != Checking)
        return;

    // A redirect is not followed, and no answer at all is no statement either:
    // say what came back.
    const QVariant status = updateInfoReply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QByteArray location = updateInfoReply->rawHeader("Location");
    const int statusCode = status.isValid() ? status.toInt() : -1;
    if (statusCode / 100 == 3 && !location.isEmpty()) {
        fail(UpdateError::make(UpdateError::Redirected, QString::fromUtf8(location), QString(), statusCode));
        return;
    }
    const QByteArray body = answer;
    if (body.isEmpty()) {
        fail(UpdateError::make(UpdateError::EmptyAnswer, QString(), QString(), statusCode));
        return;
    }

    const UpdateInfo info = readUpdateInfo(body);
    if (!info.readable) {
        fail(UpdateError::make(UpdateError::UnreadableAnswer, QString(), info.text));
        return;
    }
    if (info.hasDownloadUrl)
        downloadUrl = info.downloadUrl;
    packageSignature = info.signature.toUtf8();
    // One static answer serves every installed version: it names what it offers.
    if (!info.updateAvailable || (info.hasVersion && compareVersions(info.version, config.version) <= 0)) {
        end(NoUpdate);
        return;
    }
    if (info.hasVersion)
        offeredVersion = info.version;
    answerVersion = offeredVersion;
    // A delta made from the installed version, when the answer also names the
    // whole package to fall back to.
    if (info.hasDownloadUrl) {
        for (const UpdateDelta &delta : info.deltas) {
            if (!delta.hasDownloadUrl || delta.from.isEmpty() || compareVersions(delta.from, config.version) != 0)
                continue;
            fullDownloadUrl = downloadUrl;
            fullSignature = packageSignature;
            downloadUrl = delta.downloadUrl;
            packageSignature = delta.signature.toUtf8();
            takingDelta = true;
            break;
        }
    }
    if (!checkAddress())
        return;
    if (config.signaturesRequired && !checkRelease(answerVersion))
        return;
    log.write(QStringLiteral("offered: %1 at %2%3")
                  .arg(offeredVersion.isEmpty() ? QStringLiteral("(no version)") : offeredVersion, downloadUrl,
                       takingDelta ? QStringLiteral(" (a delta from %1)").arg(config.version) : QString()));
    setState(Offered);
    emit offered();
}

bool UpdateRun::checkAddress()
{
    // Only what a web server serves; after an https check, nothing that anyone
    // on the way could swap.
    const QString scheme = QUrl(downloadUrl, QUrl::TolerantMode).scheme().toLower();
    const bool secureCheck = updateInfoReply->url().scheme().toLower() == QLatin1String("https");
    if (scheme == QLatin1String("https") || (scheme == QLatin1String("http") && !secureCheck))
        return true;
    fail(UpdateError::make(UpdateError::AddressRefused, downloadUrl, QString(), secureCheck ? 1 : 0));
    return false;
}

bool UpdateRun::checkRelease(const QString &offered)
{
    // The signature's global part covers its trusted comment, and needs no package.
    MinisignSignature signature;
    const SignatureCheck check = verifySignatureText(packageSignature, config.keys, &signature);
    if (check != SignatureCheck::Verified) {
        fail(UpdateError::make(UpdateError::SignatureRefused, downloadUrl, QString(), int(check)));
        return false;
    }
    const ReleaseMetadata release = parseReleaseComment(signature.trustedComment);
    const QString file = packageFileName(downloadUrl).fileName;
    const auto refuse = [this](UpdateError::Kind kind, const QString &found, const QString &expected) {
        UpdateError refusal = UpdateError::make(kind, downloadUrl, found);
        refusal.expected = expected;
        fail(refusal);
        return false;
    };
    if (!release.valid)
        return refuse(UpdateError::ReleaseUnnamed, QString::fromUtf8(signature.trustedComment), QString());
    if (release.product != config.product)
        return refuse(UpdateError::OtherProduct, release.product, config.product);
    // A genuine older release, put back, would reinstall what it got wrong.
    if (compareVersions(release.version, config.version) <= 0)
        return refuse(UpdateError::NotNewer, release.version, config.version);
    if (!offered.isEmpty() && compareVersions(release.version, offered) != 0)
        return refuse(UpdateError::VersionMismatch, release.version, offered);
    if (release.file != file)
        return refuse(UpdateError::OtherFile, release.file, file);
    // A delta's comment names the version it starts from, a whole package's none:
    // neither can pass for the other.
    if (takingDelta == release.from.isEmpty())
        return refuse(UpdateError::ReleaseUnnamed, QString::fromUtf8(signature.trustedComment), QString());
    if (takingDelta && compareVersions(release.from, config.version) != 0)
        return refuse(UpdateError::FromMismatch, release.from, config.version);
    signedSize = release.size;
    offeredVersion = release.version;
    return true;
}

bool UpdateRun::roomFor(qint64 bytes)
{
    const QStorageInfo storage(config.downloadFolder);
    const qint64 available = storage.isValid() ? storage.bytesAvailable() : -1;
    if (available < 0 || bytes <= available)
        return true;
    UpdateError error = UpdateError::make(UpdateError::NoRoomForPackage, config.downloadFolder, QString::number(bytes));
    error.expected = QString::number(available);
    fail(error);
    return false;
}

void UpdateRun::checkDownloadSize()
{
    if (current != Downloading || !judgeResponse())
        return;
    const QVariant length = downloadReply->header(QNetworkRequest::ContentLengthHeader);
    if (!length.isValid() || !downloadReply->rawHeader("Content-Encoding").isEmpty())
        return;
    // A 206 brings what the bytes already there lack.
    const qint64 bytes = length.toLongLong();
    if (signedSize >= 0 && partial.offset() + bytes != signedSize) {
        failDownload(sizeMismatch(partial.offset() + bytes));
        return;
    }
    if (!roomFor(bytes)) {
        cancelling = true;
        downloadReply->abort();
    }
}

UpdateError UpdateRun::sizeMismatch(qint64 bytes) const
{
    UpdateError error = UpdateError::make(UpdateError::SizeMismatch, downloadUrl, QString::number(bytes));
    error.expected = QString::number(signedSize);
    return error;
}

void UpdateRun::accept()
{
    if (current == Offered)
        downloadFile();
}

void UpdateRun::decline()
{
    if (current == Offered)
        end(Declined);
}

void UpdateRun::downloadFile()
{
    // Nothing could be stored: the package is not even asked for.
    if (!saveFileName())
        return;
    // What an earlier run left of this address is continued; of any other, it goes.
    PartialDownload::removeListed(config.downloadFolder, QFileInfo(saveFilePath).fileName());
    partial.prepare(saveFilePath, downloadUrl, signedSize);
    if (signedSize >= 0 && !roomFor(signedSize - partial.offset()))
        return;
    setState(Downloading);
    requestPackage();
}

void UpdateRun::requestPackage()
{
    responseJudged = false;
    downloadReceived = partial.offset();
    QNetworkRequest request(QUrl(downloadUrl, QUrl::TolerantMode));
    request.setTransferTimeout(config.downloadTimeout);
    partial.addRangeHeaders(&request);
    if (partial.offset() > 0)
        log.write(QStringLiteral("download: resuming at byte %1").arg(partial.offset()));
    downloadReply = networkManager->get(request);
    downloadReply->setParent(this);
    // Bounded from the first byte: the run drains the reply as data comes, and
    // the first chunk that cannot be stored ends the download.
    downloadReply->setReadBufferSize(downloadReadBufferSize);
    log.write(QStringLiteral("download: %1 into %2").arg(downloadUrl, saveFilePath));
    connect(downloadReply, &QNetworkReply::sslErrors, this, &UpdateRun::noteTlsErrors);
    connect(downloadReply, &QNetworkReply::metaDataChanged, this, &UpdateRun::checkDownloadSize);
    connect(downloadReply, &QNetworkReply::readyRead, this, &UpdateRun::downloadReadyRead);
    connect(downloadReply, &QNetworkReply::errorOccurred, this, [this] { networkError(downloadReply); });
    connect(downloadReply, &QNetworkReply::downloadProgress, this, &UpdateRun::downloadProgress);
    connect(downloadReply, &QNetworkReply::finished, this, &UpdateRun::finished);
    if (downloadReply->error() != QNetworkReply::NoError)
        networkError(downloadReply);
}

bool UpdateRun::saveFileName()
{
    const PackageFileName name = packageFileName(downloadUrl);
    if (name.unnamed)
        qDebug() << "DownloadManager:: downloading unknown file:" << downloadUrl;

    const QString folder = config.downloadFolder;
    QString why;
    if (!makeFolder(folder, &why)) {
        fail(UpdateError::make(UpdateError::SaveFileOpen, folder, why));
        return false;
    }
    saveFilePath = folder + name.fileName;
    // An earlier package left there must go, or it would be unpacked as this one.
    const QFileInfo earlier(saveFilePath);
    if ((earlier.exists() || earlier.isSymLink()) && !earlier.isDir()) {
        QFile old(saveFilePath);
        if (!old.remove()) {
            fail(UpdateError::make(UpdateError::SaveFileOpen, saveFilePath, old.errorString()));
            return false;
        }
    }
    saveFile.setFileName(saveFilePath);
    rememberPackage(name.fileName);
    log.flush();
    return true;
}

void UpdateRun::rememberPackage(const QString &fileName)
{
    // Written down before a byte arrives, so that a later update can remove it.
    QFile list(config.downloadFolder + QStringLiteral("packages.list"));
    QByteArray names;
    if (list.open(QIODevice::ReadOnly | QIODevice::Text)) {
        names = list.readAll();
        list.close();
    }
    if (!names.split('\n').contains(fileName.toUtf8()) && list.open(QIODevice::Append | QIODevice::Text))
        list.write(fileName.toUtf8() + '\n');
}

void UpdateRun::downloadReadyRead()
{
    if (current != Downloading)
        return;
    if (!judgeResponse()) {
        if (discardingBody)
            downloadReply->skip(downloadReply->bytesAvailable());
        return;
    }
    if (!saveFile.isOpen()) {
        const UpdateError opened = partial.open(&saveFile);
        if (opened.isError()) {
            failDownload(opened);
            return;
        }
    }
    // One buffer for the whole download: readAll() would allocate, fault in and
    // free an array as large as all that is buffered, at every notification.
    if (downloadBuffer.isEmpty())
        downloadBuffer.resize(int(downloadChunkSize));
    for (;;) {
        const qint64 got = downloadReply->read(downloadBuffer.data(), downloadBuffer.size());
        if (got <= 0)
            return;
        // Never more than the publisher signed: an endless package stops here.
        if (signedSize >= 0 && downloadReceived + got > signedSize) {
            failDownload(sizeMismatch(downloadReceived + got));
            return;
        }
        if (!writeFully(&saveFile, downloadBuffer.constData(), got)) {
            failDownload(UpdateError::make(UpdateError::SaveFileWrite, saveFile.fileName(), saveFile.errorString()));
            return;
        }
        downloadReceived += got;
        partial.noteProgress(&saveFile, downloadReceived);
    }
}

bool UpdateRun::judgeResponse()
{
    if (responseJudged)
        return !discardingBody;
    responseJudged = true;
    discardingBody = false;
    const qint64 offset = partial.offset();
    switch (partial.judge(ResponseHead::of(downloadReply))) {
    case PartialDownload::Append:
        resumedAt = offset;
        // The bar starts at the bytes already there.
        emit progressChanged(offset, partial.wholeSize());
        return true;
    case PartialDownload::Whole:
        resumedAt = 0;
        downloadReceived = 0;
        if (offset > 0)
            log.write(QStringLiteral("download: the server sent the whole package"));
        return true;
    case PartialDownload::Restart:
        // Once this reply has ended, which an error status does by itself.
        restarting = true;
        discardingBody = true;
        if (downloadReply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() < 400)
            downloadReply->abort();
        return false;
    case PartialDownload::Failure:
        // The error follows; the body is the server's page, no part of the package.
        discardingBody = true;
        return false;
    }
    return false;
}

void UpdateRun::restartDownload()
{
    log.write(QStringLiteral("download: the answer does not continue the bytes there (HTTP status %1, %2); starting over")
                  .arg(downloadReply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt())
                  .arg(QString::fromLatin1(downloadReply->rawHeader("Content-Range"))));
    // The old reply's late notifications must not reach the new one's handlers.
    QNetworkReply *old = downloadReply;
    old->disconnect(this);
    old->deleteLater();
    saveFile.close();
    restarting = false;
    requestPackage();
}

void UpdateRun::downloadProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    // Notifications queued by the network thread still arrive after an abort.
    // A resumed download counts from the bytes it continues.
    if (current == Downloading && !discardingBody)
        emit progressChanged(resumedAt + bytesReceived, bytesTotal < 0 ? -1 : resumedAt + bytesTotal);
}

void UpdateRun::finished()
{
    // A cancel aborts the reply, which then finishes as if cut.
    if (current != Downloading || cancelling)
        return;
    if (restarting) {
        restartDownload();
        return;
    }
    // An error page in answer to a resumed request is a failure, whatever Qt made of it.
    if (discardingBody) {
        fail(UpdateError::make(UpdateError::Network, downloadUrl, downloadReply->errorString(), int(downloadReply->error())));
        return;
    }
    // Qt 5 can end a reply whose server closed early as if complete, when the
    // close is read before the error it raises: the length it announced decides.
    if (downloadReply->bytesAvailable() > 0)
        downloadReadyRead();
    const QVariant length = downloadReply->header(QNetworkRequest::ContentLengthHeader);
    const bool identity = downloadReply->rawHeader("Content-Encoding").isEmpty();
    if (current == Downloading && identity && length.isValid() && downloadReceived - resumedAt < length.toLongLong()) {
        qDebug() << "DownloadItem::error" << "The download ended before its announced length" << downloadUrl;
        fail(UpdateError::make(UpdateError::Truncated, downloadUrl));
        return;
    }
    if (current != Downloading)
        return;
    if (signedSize >= 0 && downloadReceived != signedSize) {
        fail(sizeMismatch(downloadReceived));
        return;
    }
    // Flushing before closing keeps the reason of a full disk; close() forgets it.
    if (saveFile.isOpen() && !saveFile.flush()) {
        fail(UpdateError::make(UpdateError::SaveFileWrite, saveFilePath, saveFile.errorString()));
        return;
    }
    saveFile.close();
    const UpdateError named = partial.complete();
    if (named.isError()) {
        fail(named);
        return;
    }
    log.write(QStringLiteral("downloaded: %1 bytes").arg(downloadReceived));
    unzipUpdate();
}

void UpdateRun::unzipUpdate()
{
    if (!worker) {
        InstallWorker::Package package;
        package.path = saveFilePath;
        package.target = config.installFolder;
        package.signaturesRequired = config.signaturesRequired;
        package.signature = packageSignature;
        package.keys = config.keys;
        package.fileSystem = config.fileSystem;
        package.delta = takingDelta;
        package.installedVersion = config.version;
        package.offeredVersion = offeredVersion;
        worker = std::make_unique<InstallWorker>(package);
        workerThread = new QThread(this);
        worker->moveToThread(workerThread);
        connect(worker.get(), &InstallWorker::unpacking, this, [this] {
            if (current == Verifying)
                setState(Installing);
        });
        connect(worker.get(), &InstallWorker::progress, this, [this](qint64 done, qint64 total) {
            if (current == Installing)
                emit progressChanged(done, total);
        });
        connect(worker.get(), &InstallWorker::entryChanged, this, [this](const QString &name) {
            if (current == Installing)
                emit entryChanged(name);
        });
        connect(worker.get(), &InstallWorker::done, this, &UpdateRun::installDone);
        workerThread->start();
    }
    setState(config.signaturesRequired ? Verifying : Installing);
    QMetaObject::invokeMethod(worker.get(), &InstallWorker::install, Qt::QueuedConnection);
}

void UpdateRun::installDone(InstallWorker::Outcome outcome, const UpdateError &error)
{
    if (current != Verifying && current != Installing)
        return;
    switch (outcome) {
    case InstallWorker::Installed:
        // The same static answer then says "No update." to the next run.
        if (config.recordsVersion && !offeredVersion.isEmpty())
            UpdateConfig::recordInstalledVersion(offeredVersion);
        removeEarlierPackages();
        end(Updated);
        return;
    case InstallWorker::Blocked:
        log.write(QStringLiteral("blocked: %1").arg(error.describe()));
        setState(Blocked);
        emit blocked(error);
        return;
    case InstallWorker::Cancelled:
        end(Cancelled);
        return;
    case InstallWorker::Failed:
        if (takingDelta && error.kind == UpdateError::DeltaMismatch) {
            fallBack(error);
            return;
        }
        // Bytes of two sittings that fail the checks are not resumed again: the next run fetches them whole.
        if (resumedAt > 0 && (error.kind == UpdateError::SignatureRefused || error.kind == UpdateError::PackageUnreadable
                              || error.kind == UpdateError::EntryUnreadable || error.kind == UpdateError::PackageRefused)) {
            QFile::remove(saveFilePath);
            log.write(QStringLiteral("removed the resumed package, which failed its checks"));
        }
        fail(error);
        return;
    }
}

void UpdateRun::fallBack(UpdateError reason)
{
    log.write(QStringLiteral("delta: %1; downloading the whole package").arg(reason.describe()));
    // The worker holds the delta's handle; the whole package gets a worker of its own.
    stopWorker();
    takingDelta = false;
    downloadUrl = fullDownloadUrl;
    packageSignature = fullSignature;
    signedSize = -1;
    reason.expected = config.version;
    emit fallingBack(reason);
    // The whole package passes its own checks, as if it had been offered alone.
    if (!checkAddress())
        return;
    if (config.signaturesRequired && !checkRelease(answerVersion))
        return;
    downloadFile();
}

void UpdateRun::retry()
{
    if (current != Blocked)
        return;
    // The whole package again, from its first entry, verified again.
    log.write(QStringLiteral("retry"));
    unzipUpdate();
}

void UpdateRun::quit()
{
    if (current == Blocked)
        end(Quit);
}

void UpdateRun::cancel()
{
    switch (current) {
    case Verifying:
    case Installing:
        // The worker stops before its next entry and reports; until then the run goes on.
        worker->cancel();
        return;
    case Ended:
        return;
    default:
        break;
    }
    cancelling = true;
    if (updateInfoReply)
        updateInfoReply->abort();
    if (downloadReply)
        downloadReply->abort();
    end(Cancelled);
}

void UpdateRun::networkError(QNetworkReply *reply)
{
    if (current == Ended || !reply)
        return;
    // The reply that is given up for a request of the whole package.
    if (reply == downloadReply && restarting)
        return;
    // "SSL handshake failed" hides why: the certificate's own error says it.
    const QString reason = reply->error() == QNetworkReply::SslHandshakeFailedError && !tlsError.isEmpty()
                               ? tlsError
                               : reply->errorString();
    qDebug() << "DownloadItem::error" << reason << downloadUrl;
    // Our own abort says nothing about the network.
    if (cancelling)
        return;
    // What arrived before the cut is kept for the next run, all of it.
    if (reply == downloadReply && current == Downloading && reply->bytesAvailable() > 0)
        downloadReadyRead();
    // The transfer timeout aborts the reply as a cancel would; only ours is a cancel.
    if (reply->error() == QNetworkReply::OperationCanceledError && !cancelling) {
        const int timeout = reply == updateInfoReply ? config.checkTimeout : config.downloadTimeout;
        fail(UpdateError::make(UpdateError::Timeout, reply->url().toString(), reason, (timeout + 999) / 1000));
        return;
    }
    fail(UpdateError::make(UpdateError::Network, reply->url().toString(), reason, int(reply->error())));
}

void UpdateRun::failDownload(const UpdateError &error)
{
    fail(error);
    // Aborting ends the reply at once; its late notifications find the run ended.
    cancelling = true;
    if (downloadReply)
        downloadReply->abort();
}

void UpdateRun::removeEarlierPackages()
{
    // Only what earlier runs saved, by the names they wrote down: nothing else in the folder is ours.
    const QString listPath = config.downloadFolder + QStringLiteral("packages.list");
    QFile list(listPath);
    const QString kept = QFileInfo(saveFilePath).fileName();
    if (list.open(QIODevice::ReadOnly | QIODevice::Text)) {
        for (const QByteArray &line : list.readAll().split('\n')) {
            const QString name = QString::fromUtf8(line).trimmed();
            // Names that packageFileName() gives: one file right in the folder.
            if (name.isEmpty() || name == kept || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\'))
                || name == QLatin1String("..") || name == QLatin1String("."))
                continue;
            const QFileInfo earlier(config.downloadFolder + name);
            if (earlier.isFile() && !earlier.isSymLink() && QFile::remove(earlier.filePath()))
                log.write(QStringLiteral("removed the earlier package %1").arg(name));
        }
        list.close();
    }
    // Before the list forgets their names.
    PartialDownload::removeListed(config.downloadFolder);
    if (list.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        list.write(kept.toUtf8() + '\n');
}

void UpdateRun::stopWorker()
{
    if (!workerThread)
        return;
    worker->cancel();
    workerThread->quit();
    workerThread->wait();
    worker.reset();
    // A fallback starts a worker and a thread of its own.
    workerThread->deleteLater();
    workerThread = nullptr;
}
