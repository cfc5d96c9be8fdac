#ifndef RELEASECHECK_H
#define RELEASECHECK_H

#include "freshnessstatement.h"
#include "keylist.h"
#include "offer.h"
#include "replyfailure.h"
#include "updateerror.h"

#include <QByteArray>
#include <QObject>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;
class RunLog;
struct UpdateConfig;
struct UpdateInfo;

// The check: asks the service, reads its answer within a bound and trusts only
// what the publisher signed about the release. It ends once, with offered(),
// noUpdate() or failed(); whatever the reply says after that is ignored.
class ReleaseCheck : public QObject
{
    Q_OBJECT

public:
    enum State {
        Idle,
        Asking,    // the reply's body arrives
        Answered,  // it said what it offers, or nothing
        Cancelled, // the run's own abort: the reply's error that follows is no failure
        Stopped    // it failed, and late notifications of the reply change nothing
    };

    ReleaseCheck(const UpdateConfig &config, QNetworkAccessManager *network, RunLog *log, QObject *parent = nullptr);

    void start();
    void cancel();
    // Whether the run may take package: its address, and with signatures required
    // what the publisher signed about it. Fills in its signed size and version.
    UpdateError checkOffered(OfferedPackage *package) const;

signals:
    void offered(const Offer &offer);
    void noUpdate();
    void failed(const UpdateError &error);

private:
    void readAnswer();
    void showUpdateInfo();
    void networkError();
    void fail(const UpdateError &error);
    Offer offerOf(const UpdateInfo &info) const;
    UpdateError checkAddress(const QString &url) const;
    UpdateError checkRelease(OfferedPackage *package) const;
    UpdateError checkStatement(const UpdateInfo &info);
    UpdateError takeKeyList(const UpdateInfo &info);
    const QList<SignatureKey> &releaseKeys() const;
    const QList<SignatureKey> &freshnessKeys() const;
    UpdateInfo steeringOf(const UpdateInfo &info) const;
    bool rolloutReachesThis(const UpdateInfo &answered) const;
    void deadlinePassed();

    const UpdateConfig &config;
    QNetworkAccessManager *network = nullptr;
    RunLog *log = nullptr;
    State current = Idle;
    QNetworkReply *reply = nullptr;
    QTimer *deadline = nullptr; // the whole check's, however its answer trickles
    QByteArray answer;     // the body, bounded
    QString answerVersion; // the answer's <version>; empty: none
    ReplyFailure failure;
    bool stated = false;            // the answer's statement was checked: it decides what is offered
    FreshnessStatement statement;
    bool listed = false; // a key list is in force: its keys, not the build's
    KeyList keyList;
};

#endif // RELEASECHECK_H
