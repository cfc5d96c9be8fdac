#ifndef UPDATERUN_H
#define UPDATERUN_H

#include "installworker.h"
#include "partialdownload.h"
#include "runlog.h"
#include "updateconfig.h"
#include "updateerror.h"

#include <QFile>
#include <QObject>
#include <QString>

#include <memory>

class QLockFile;
class QNetworkAccessManager;
class QNetworkReply;
class QSslError;
class QThread;

// One run of the updater, from the check to the end, without a window: it
// asks the service, offers the update, downloads the package (or the delta made
// from the installed version, and the whole package when that delta does not
// fit) and hands it to a worker that verifies and unpacks it. setState() is the one place that moves
// between the states; the window shows them and passes on the user's answers.
class UpdateRun : public QObject
{
    Q_OBJECT

public:
    enum State {
        Idle,
        Checking,    // the service is asked
        Offered,     // an update exists: accept() or decline()
        Downloading,
        Verifying,   // the package's signature is checked
        Installing,  // entries are unpacked
        Blocked,     // a file is in use: retry() or quit()
        Ended        // see outcome() and failure()
    };
    Q_ENUM(State)

    enum Outcome { Running, Updated, NoUpdate, Declined, Quit, Cancelled, Failed };
    Q_ENUM(Outcome)

    explicit UpdateRun(const UpdateConfig &config, QObject *parent = nullptr);
    // A worker still unpacking stops before its next entry first.
    ~UpdateRun() override;

    State state() const;
    Outcome outcome() const;
    UpdateError failure() const;

    // Takes the run lock and asks the service.
    void start();
    void accept();
    void decline();
    void retry();
    void quit();
    // The download stops at once; unpacking before its next entry.
    void cancel();

signals:
    void stateChanged(UpdateRun::State state);
    // A download's bytes (total -1 when unknown), or how far unpacking has read the package.
    void progressChanged(qint64 done, qint64 total);
    void entryChanged(const QString &name);
    void offered();
    void blocked(const UpdateError &error);
    // The delta did not fit the installation (nothing of it was kept): the whole
    // package downloads now. reason.expected: the installed version.
    void fallingBack(const UpdateError &reason);
    void ended(UpdateRun::Outcome outcome, const UpdateError &error);

private:
    void setState(State next);
    void end(Outcome outcome, const UpdateError &error = UpdateError());
    void fail(const UpdateError &error);

    void requestUpdateInfo();
    void readAnswer();
    void noteTlsErrors(const QList<QSslError> &errors);
    void showUpdateInfo();
    bool checkAddress();
    bool checkRelease(const QString &offered);
    bool roomFor(qint64 bytes);
    void checkDownloadSize();
    UpdateError sizeMismatch(qint64 bytes) const;
    void downloadFile();
    void requestPackage();
    bool judgeResponse();
    void restartDownload();
    bool saveFileName();
    void rememberPackage(const QString &fileName);
    void downloadReadyRead();
    void downloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void finished();
    void unzipUpdate();
    void installDone(InstallWorker::Outcome outcome, const UpdateError &error);
    void fallBack(UpdateError reason);

    void networkError(QNetworkReply *reply);
    void failDownload(const UpdateError &error);
    void stopWorker();
    void removeEarlierPackages();

    UpdateConfig config;
    State current = Idle;
    Outcome result = Running;
    UpdateError lastFailure;

    std::unique_ptr<QLockFile> runLock;
    QNetworkAccessManager *networkManager = nullptr;
    QNetworkReply *updateInfoReply = nullptr;
    QNetworkReply *downloadReply = nullptr;
    QString downloadUrl;
    QByteArray packageSignature; // the answer's "signature": the package's .minisig text
    QByteArray answer;           // the check's body, bounded
    QString offeredVersion;      // what the answer or its signature names; empty: not said
    qint64 signedSize = -1;      // the package's size as the publisher signed it
    QString answerVersion;       // the answer's <version>; empty: none
    bool takingDelta = false;    // downloadUrl and packageSignature are a delta's
    QString fullDownloadUrl;     // the whole package's, while a delta is taken
    QByteArray fullSignature;
    QFile saveFile;
    QString saveFilePath;
    QByteArray downloadBuffer; // reused for every chunk of the download
    qint64 downloadReceived = 0; // bytes in the partial, those it was resumed from included
    PartialDownload partial;
    qint64 resumedAt = 0;        // where this reply's body goes on; 0: from the first byte
    bool responseJudged = false;
    bool discardingBody = false; // an error page, while the partial waits for the next run
    bool restarting = false;     // the reply ends, and the whole package is asked for
    bool cancelling = false;   // our own abort, not the transfer timeout
    QString tlsError;          // the first TLS error of either reply, which the handshake failure hides
    RunLog log;

    QThread *workerThread = nullptr;
    std::unique_ptr<InstallWorker> worker; // lives on workerThread
};

#endif // UPDATERUN_H
