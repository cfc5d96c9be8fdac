#ifndef PACKAGEDOWNLOAD_H
#define PACKAGEDOWNLOAD_H

#include "offer.h"
#include "partialdownload.h"
#include "replyfailure.h"
#include "updateerror.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>

class DownloadFolder;
class QNetworkAccessManager;
class QNetworkReply;
class QTimer;
class RunLog;
struct UpdateConfig;

// The download of one package into the download folder: the reply's head
// decides whether its body continues what an earlier run left (PartialDownload),
// and nothing longer than the publisher signed, nor larger than the disk's free
// room, is stored. It ends once, with downloaded() or failed(), or when the run stops it.
class PackageDownload : public QObject
{
    Q_OBJECT

public:
    enum State {
        Idle,
        Asked,      // the request is out; the answer's head is not judged yet
        Receiving,  // the body is the package, or its rest: it goes into the partial
        Discarding, // an error page: its error follows, and the partial waits for the next run
        Restarting, // the answer does not continue the bytes there: once it ends, the whole package is asked for
        Cancelled,  // the run's own abort: the error that follows is no failure
        Stopped,    // it failed or was stopped: late notifications of the reply change nothing
        Complete    // all of it arrived, under the package's name
    };

    PackageDownload(const UpdateConfig &config, DownloadFolder *folder, QNetworkAccessManager *network, RunLog *log,
                    QObject *parent = nullptr);

    // Readies the folder and the partial for package. An error: nothing can be
    // stored, or there is no room for it; nothing is asked then.
    UpdateError prepare(const OfferedPackage &package);
    void request();
    void cancel();
    // The download stopped short: what arrived is kept for the next run when keep.
    // True: it was.
    bool stop(bool keep);

    QString path() const { return savePath; }
    qint64 received() const { return downloadReceived; }
    // The bytes there came in two sittings: this reply continued an earlier one's.
    bool resumed() const { return resumedAt > 0; }

signals:
    // Bytes of the whole package (total -1 when unknown).
    void progress(qint64 done, qint64 total);
    void downloaded();
    void failed(const UpdateError &error);

private:
    bool active() const;
    bool failIfRedirected();
    bool judgeResponse();
    void checkDownloadSize();
    void readBody();
    void showProgress(qint64 bytesReceived, qint64 bytesTotal);
    void finish();
    void restart();
    void networkError();
    void watchRate();
    void checkRate();
    void fail(const UpdateError &error);
    // The reply goes on otherwise: it is aborted once the run has ended.
    void failAndAbort(const UpdateError &error);
    UpdateError roomFor(qint64 bytes) const;
    UpdateError sizeMismatch(qint64 bytes) const;

    const UpdateConfig &config;
    DownloadFolder *folder = nullptr;
    QNetworkAccessManager *network = nullptr;
    RunLog *log = nullptr;
    State current = Idle;
    OfferedPackage package;
    QString savePath;
    QFile saveFile;
    QNetworkReply *reply = nullptr;
    PartialDownload partial;
    QByteArray buffer;           // reused for every chunk
    qint64 downloadReceived = 0; // in the partial, those it was resumed from included
    qint64 resumedAt = 0;        // where this reply's body goes on; 0: from the first byte
    // The rate over the last window: a server that trickles keeps the idle timeout away.
    QTimer *rateTimer = nullptr;
    QElapsedTimer rateClock;
    qint64 arrived = 0;                    // bytes of this request's bodies so far
    QList<QPair<qint64, qint64>> samples;  // (ms on rateClock, arrived), oldest first
    ReplyFailure failure;
};

#endif // PACKAGEDOWNLOAD_H
