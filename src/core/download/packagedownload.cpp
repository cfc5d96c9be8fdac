#include "packagedownload.h"

#include "downloadfolder.h"
#include "packagefilename.h"
#include "runlog.h"
#include "updateconfig.h"
#include "writefully.h"

#include <QDebug>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStorageInfo>
#include <QTimer>
#include <QUrl>

namespace {
// A chunk of the download as it goes from the reply to the file.
constexpr qint64 downloadChunkSize = 256 * 1024;
// What the network thread may hold for the run before it stops reading.
constexpr qint64 downloadReadBufferSize = 1024 * 1024;
} // namespace

PackageDownload::PackageDownload(const UpdateConfig &runConfig, DownloadFolder *downloadFolder,
                                 QNetworkAccessManager *networkManager, RunLog *runLog, QObject *parent)
    : QObject(parent)
    , config(runConfig)
    , folder(downloadFolder)
    , network(networkManager)
    , log(runLog)
{
}

UpdateError PackageDownload::prepare(const OfferedPackage &toTake)
{
    package = toTake;
    current = Idle;
    resumedAt = 0;
    const PackageFileName name = packageFileName(package.url);
    if (name.unnamed)
        qDebug() << "DownloadManager:: downloading unknown file:" << package.url;
    UpdateError error = folder->make();
    if (error.isError())
        return error;
    savePath = folder->saveFileName(package.url);
    error = folder->removeEarlierFile(savePath);
    if (error.isError())
        return error;
    saveFile.setFileName(savePath);
    const QString savedName = QFileInfo(savePath).fileName();
    folder->listPackage(savedName);
    // The folder exists now: the log can go there.
    log->flush();
    // What an earlier run left of this address is continued; of any other, it goes.
    folder->removePartials(savedName);
    partial.prepare(savePath, package.url, package.signedSize);
    if (package.signedSize >= 0)
        return roomFor(package.signedSize - partial.offset());
    return UpdateError();
}

void PackageDownload::request()
{
    current = Asked;
    downloadReceived = partial.offset();
    QNetworkRequest request(QUrl(package.url, QUrl::TolerantMode));
    request.setTransferTimeout(config.downloadTimeout);
    partial.addRangeHeaders(&request);
    if (partial.offset() > 0)
        log->write(QStringLiteral("download: resuming at byte %1").arg(partial.offset()));
    reply = network->get(request);
    reply->setParent(this);
    // Bounded from the first byte: the run drains the reply as data comes, and
    // the first chunk that cannot be stored ends the download.
    reply->setReadBufferSize(downloadReadBufferSize);
    log->write(QStringLiteral("download: %1 into %2").arg(package.url, savePath));
    connect(reply, &QNetworkReply::sslErrors, this, [this](const QList<QSslError> &errors) {
        failure.noteTlsErrors(errors);
    });
    connect(reply, &QNetworkReply::metaDataChanged, this, &PackageDownload::checkDownloadSize);
    connect(reply, &QNetworkReply::readyRead, this, &PackageDownload::readBody);
    connect(reply, &QNetworkReply::errorOccurred, this, &PackageDownload::networkError);
    connect(reply, &QNetworkReply::downloadProgress, this, &PackageDownload::showProgress);
    connect(reply, &QNetworkReply::finished, this, &PackageDownload::finish);
    watchRate();
    if (reply->error() != QNetworkReply::NoError)
        networkError();
}

void PackageDownload::watchRate()
{
    if (config.minimumDownloadRate <= 0 || config.downloadRateWindow <= 0)
        return;
    if (!rateTimer) {
        rateTimer = new QTimer(this);
        connect(rateTimer, &QTimer::timeout, this, &PackageDownload::checkRate);
    }
    arrived = 0;
    samples = {qMakePair(qint64(0), qint64(0))};
    rateClock.start();
    // A tenth of the window: "any window" to within a tenth of it.
    rateTimer->start(qMax(50, config.downloadRateWindow / 10));
}

void PackageDownload::checkRate()
{
    if (!active()) {
        rateTimer->stop();
        return;
    }
    const qint64 now = rateClock.elapsed();
    samples.append(qMakePair(now, arrived));
    // The oldest sample kept is the last one a whole window old.
    const qint64 windowStart = now - config.downloadRateWindow;
    while (samples.size() > 1 && samples.at(1).first <= windowStart)
        samples.removeFirst();
    const QPair<qint64, qint64> &from = samples.first();
    if (from.first > windowStart)
        return;
    const qint64 elapsed = now - from.first;
    if ((arrived - from.second) * 1000 >= config.minimumDownloadRate * elapsed)
        return;
    rateTimer->stop();
    // What did arrive is kept for the next run, all of it.
    if (reply->bytesAvailable() > 0)
        readBody();
    if (!active())
        return;
    UpdateError slow = UpdateError::make(UpdateError::DownloadTooSlow, package.url, QString(),
                                         int(config.minimumDownloadRate));
    slow.expected = QString::number((config.downloadRateWindow + 999) / 1000);
    log->write(QStringLiteral("download: %1 bytes in the last %2 ms").arg(arrived - from.second).arg(elapsed));
    failAndAbort(slow);
}

void PackageDownload::cancel()
{
    if (!active())
        return;
    current = Cancelled;
    reply->abort();
}

bool PackageDownload::stop(bool keep)
{
    saveFile.close();
    current = Stopped;
    return partial.stop(downloadReceived, keep);
}

bool PackageDownload::active() const
{
    return current == Asked || current == Receiving || current == Discarding || current == Restarting;
}

bool PackageDownload::failIfRedirected()
{
    // Not followed, as the check's redirect is not: named, and what was there kept.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray location = reply->rawHeader("Location");
    if (status / 100 != 3 || location.isEmpty())
        return false;
    failAndAbort(UpdateError::make(UpdateError::Redirected, QString::fromUtf8(location), QString(), status));
    return true;
}

bool PackageDownload::judgeResponse()
{
    if (current != Asked)
        return current == Receiving;
    if (failIfRedirected())
        return false;
    const qint64 offset = partial.offset();
    switch (partial.judge(ResponseHead::of(reply))) {
    case PartialDownload::Append:
        resumedAt = offset;
        current = Receiving;
        // The bar starts at the bytes already there.
        emit progress(offset, partial.wholeSize());
        return true;
    case PartialDownload::Whole:
        resumedAt = 0;
        downloadReceived = 0;
        current = Receiving;
        if (offset > 0)
            log->write(QStringLiteral("download: the server sent the whole package"));
        return true;
    case PartialDownload::Restart:
        // Once this reply has ended, which an error status does by itself.
        current = Restarting;
        if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() < 400)
            reply->abort();
        return false;
    case PartialDownload::Failure:
        // The error follows; the body is the server's page, no part of the package.
        current = Discarding;
        return false;
    }
    return false;
}

void PackageDownload::checkDownloadSize()
{
    if (!judgeResponse())
        return;
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (!length.isValid() || !reply->rawHeader("Content-Encoding").isEmpty())
        return;
    // A 206 brings what the bytes already there lack.
    const qint64 bytes = length.toLongLong();
    if (package.signedSize >= 0 && partial.offset() + bytes != package.signedSize) {
        failAndAbort(sizeMismatch(partial.offset() + bytes));
        return;
    }
    const UpdateError room = roomFor(bytes);
    if (room.isError())
        failAndAbort(room);
}

void PackageDownload::readBody()
{
    if (!judgeResponse()) {
        if (current == Discarding || current == Restarting)
            arrived += qMax<qint64>(0, reply->skip(reply->bytesAvailable()));
        return;
    }
    if (!saveFile.isOpen()) {
        const UpdateError opened = partial.open(&saveFile);
        if (opened.isError()) {
            failAndAbort(opened);
            return;
        }
    }
    // One buffer for the whole download: readAll() would allocate, fault in and
    // free an array as large as all that is buffered, at every notification.
    if (buffer.isEmpty())
        buffer.resize(int(downloadChunkSize));
    for (;;) {
        const qint64 got = reply->read(buffer.data(), buffer.size());
        if (got <= 0)
            return;
        // Never more than the publisher signed: an endless package stops here.
        if (package.signedSize >= 0 && downloadReceived + got > package.signedSize) {
            failAndAbort(sizeMismatch(downloadReceived + got));
            return;
        }
        if (!writeFully(&saveFile, buffer.constData(), got)) {
            failAndAbort(UpdateError::make(UpdateError::SaveFileWrite, saveFile.fileName(), saveFile.errorString()));
            return;
        }
        downloadReceived += got;
        arrived += got;
        partial.noteProgress(&saveFile, downloadReceived);
    }
}

void PackageDownload::showProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    // Notifications queued by the network thread still arrive after an abort.
    // A resumed download counts from the bytes it continues.
    if (current == Asked || current == Receiving)
        emit progress(resumedAt + bytesReceived, bytesTotal < 0 ? -1 : resumedAt + bytesTotal);
}

void PackageDownload::finish()
{
    // Qt 5 can end a reply whose server closed early as if complete, when the
    // close is read before the error it raises: what it holds is read first,
    // and the length it announced decides.
    if ((current == Asked || current == Receiving) && reply->bytesAvailable() > 0)
        readBody();
    // A redirect without a body, or with its head read only now.
    if (current == Asked && failIfRedirected())
        return;
    if (current == Restarting) {
        restart();
        return;
    }
    // An error page in answer to a resumed request is a failure, whatever Qt made of it.
    if (current == Discarding) {
        fail(UpdateError::make(UpdateError::Network, package.url, reply->errorString(), int(reply->error())));
        return;
    }
    // A cancel aborts the reply, which then finishes as if cut.
    if (current != Asked && current != Receiving)
        return;
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    const bool identity = reply->rawHeader("Content-Encoding").isEmpty();
    if (identity && length.isValid() && downloadReceived - resumedAt < length.toLongLong()) {
        qDebug() << "DownloadItem::error" << "The download ended before its announced length" << package.url;
        fail(UpdateError::make(UpdateError::Truncated, package.url));
        return;
    }
    if (package.signedSize >= 0 && downloadReceived != package.signedSize) {
        fail(sizeMismatch(downloadReceived));
        return;
    }
    // Flushing before closing keeps the reason of a full disk; close() forgets it.
    if (saveFile.isOpen() && !saveFile.flush()) {
        fail(UpdateError::make(UpdateError::SaveFileWrite, savePath, saveFile.errorString()));
        return;
    }
    saveFile.close();
    const UpdateError named = partial.complete();
    if (named.isError()) {
        fail(named);
        return;
    }
    log->write(QStringLiteral("downloaded: %1 bytes").arg(downloadReceived));
    current = Complete;
    emit downloaded();
}

void PackageDownload::restart()
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    log->write(QStringLiteral("download: the answer does not continue the bytes there (HTTP status %1, %2); starting over")
                   .arg(status)
                   .arg(QString::fromLatin1(reply->rawHeader("Content-Range"))));
    // The old reply's late notifications must not reach the new one's handlers.
    QNetworkReply *old = reply;
    old->disconnect(this);
    old->deleteLater();
    saveFile.close();
    request();
}

void PackageDownload::networkError()
{
    // The reply that is given up for a request of the whole package.
    if (current == Restarting || (!active() && current != Cancelled))
        return;
    qDebug() << "DownloadItem::error" << failure.reason(reply) << package.url;
    // Our own abort says nothing about the network.
    if (current == Cancelled)
        return;
    // What arrived before the cut is kept for the next run, all of it.
    if (reply->bytesAvailable() > 0)
        readBody();
    if (current == Stopped)
        return;
    fail(failure.error(reply, config.downloadTimeout));
}

void PackageDownload::fail(const UpdateError &error)
{
    // The run stops the download as it ends, and keeps what it can.
    emit failed(error);
    current = Stopped;
}

void PackageDownload::failAndAbort(const UpdateError &error)
{
    fail(error);
    // Aborting ends the reply at once; its late notifications find the download stopped.
    reply->abort();
}

UpdateError PackageDownload::roomFor(qint64 bytes) const
{
    const QStorageInfo storage(folder->path());
    const qint64 available = storage.isValid() ? storage.bytesAvailable() : -1;
    if (available < 0 || bytes <= available)
        return UpdateError();
    UpdateError error = UpdateError::make(UpdateError::NoRoomForPackage, folder->path(), QString::number(bytes));
    error.expected = QString::number(available);
    return error;
}

UpdateError PackageDownload::sizeMismatch(qint64 bytes) const
{
    UpdateError error = UpdateError::make(UpdateError::SizeMismatch, package.url, QString::number(bytes));
    error.expected = QString::number(package.signedSize);
    return error;
}
