#ifndef UPDATERUN_H
#define UPDATERUN_H

#include "downloadfolder.h"
#include "offer.h"
#include "runlock.h"
#include "runlog.h"
#include "updateconfig.h"
#include "updateerror.h"

#include <QObject>
#include <QString>

#include <memory>

class Installation;
class PackageDownload;
class QNetworkAccessManager;
class ReleaseCheck;

// One run of the updater, from the check to the end, without a window: it
// asks the service (ReleaseCheck), offers the update, downloads the package
// (PackageDownload; the delta made from the installed version, and the whole
// package when that delta does not fit) and hands it to a worker that verifies
// and unpacks it (Installation). It routes what the parts report through one
// table of states; the window shows them and passes on the user's answers.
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

    // How the run, or one pass of the installation, ended; the error says why.
    // Elevated: the run goes on in this program started again with an administrator's rights.
    // HandedOver: it goes on in a copy of this program (runcopy.h), which shows its own window.
    enum Outcome { Running, Updated, NoUpdate, Declined, Quit, Cancelled, Failed, Elevated, HandedOver };
    Q_ENUM(Outcome)

    explicit UpdateRun(const UpdateConfig &config, QObject *parent = nullptr);
    // A worker still unpacking stops before its next entry first.
    ~UpdateRun() override;

    State state() const;
    Outcome outcome() const;
    UpdateError failure() const;
    // What offered() offers: the package, its version and size, the release's notes.
    const Offer &currentOffer() const { return offer; }

    // Takes the run lock and asks the service.
    void start();
    void accept();
    void decline();
    void retry();
    void quit();
    // The download stops at once; unpacking before its next entry.
    void cancel();
    // Once installed() has come: waits for the old copies to go, and the run ends Updated.
    void finishTidyUp();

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
    // The new version is in and its version noted; the run ends Updated once the
    // old copies are gone, or at finishTidyUp().
    void installed();
    void ended(UpdateRun::Outcome outcome, const UpdateError &error);

private:
    // What moves the run from one state to the next: the table is in next().
    enum class Event { Ask, Offer, Accept, Decline, Downloaded, Unpack, Block, Retry, Quit, FallBack };

    State next(Event event) const;
    bool allows(Event event) const;
    void move(Event event);
    void setState(State state);
    void end(Outcome outcome, const UpdateError &error = UpdateError());
    void fail(const UpdateError &error);

    static QString unsignedWarning();
    void warnIfUnsigned();
    bool takeRunLock();
    bool takeInstallationLock();
    void refuseToRun(const UpdateError &why);
    void logStart();
    bool recoverEarlierRun(); // false: the run has ended
    void readInstalledVersion();
    bool installationWritable();
    bool runsFromCopy() const;
    bool handsOverToCopy() const;
    bool handOver(); // true: the run has ended, a copy goes on
    QString installationPath() const;
    void showOffer(const Offer &offer);
    void downloadPackage(Event event);
    void verifyPackage();
    void newVersionIn();
    void installDone(Outcome outcome, const UpdateError &error);
    void installFailed(const UpdateError &error);
    void fallBack(UpdateError reason);

    UpdateConfig config;
    State current = Idle;
    Outcome result = Running;
    UpdateError lastFailure;
    Offer offer;
    bool tidyingUp = false; // installed() said, Updated not yet
    bool closing = false;   // being destroyed: what the worker still says ends the run, nothing new starts
    RunLog log;
    DownloadFolder folder;

    RunLock runLock;          // the user's: the download folder is shared by their installations
    RunLock installationLock; // the installation's, whoever runs over it
    QNetworkAccessManager *networkManager = nullptr;
    ReleaseCheck *check = nullptr;
    PackageDownload *download = nullptr;
    Installation *installation = nullptr;
};

#endif // UPDATERUN_H
