#ifndef UPDATECONFIG_H
#define UPDATECONFIG_H

#include "installaccess.h"
#include "packagesignature.h"
#include "runcopy.h"

#include <QDateTime>
#include <QList>
#include <QString>

class FileSystem;

// Everything a run depends on from outside, handed to it whole: the program
// fills it from its settings and build, a test from its own fixtures.
struct UpdateConfig
{
    QString serviceUrl;     // base address of the update service
    QString version;        // the installed version, sent with the check
    QString product = QStringLiteral("Tarnwick Browser"); // what signed releases must name
    // The platform, edition and channel signed releases must name; empty: they must name none.
    QString target;
    bool signaturesRequired = false;
    QList<SignatureKey> keys; // trusted publishers; empty with signatures required trusts nothing
    // The online keys that sign the answer's statement of freshness; empty: no statement is asked for.
    QList<SignatureKey> freshnessKeys;
    qint64 statementSerial = 0;  // the highest statement serial seen; a lower one is refused until
    QDateTime statementUntil;    // this time (UTC), when the statement that set it expired
    bool recordsStatement = false; // a statement taken raises the two in the settings
    // The offline root keys: with one, the answer's root-signed key list names the release and
    // freshness keys. Empty: key lists are not read.
    QList<SignatureKey> rootKeys;
    QByteArray keyChain;      // the newest key list chain taken, verified again at every run
    bool recordsKeys = false; // a newer chain taken is stored in the settings
    QString downloadFolder; // receives the package; ends with a slash
    QString installFolder;  // unpacked into; empty: the working directory
    QString lockPath;       // one run at a time holds it
    QString logPath;        // a few lines a run for support; empty: none
    int checkTimeout = 30000;    // ms without a byte before the check is given up
    int downloadTimeout = 60000; // the same for the download
    int checkDeadline = 60000;   // ms the whole check may take, however its answer trickles; 0: no bound
    // The download ends when fewer bytes than this a second arrive over a window; 0: no bound.
    qint64 minimumDownloadRate = 1024;
    int downloadRateWindow = 60000; // ms
    // This installation's place in a rollout, 0 to 999999, kept in the settings; -1: none
    // kept, one is drawn for the run.
    int rolloutNumber = -1;
    FileSystem *fileSystem = nullptr; // unpacking's file system; null: the real one
    bool recordsVersion = false; // an update writes the version it installed into the settings
    bool elevated = false;       // started again with an administrator's rights: never once more
    QString program;             // this program, to start again elevated; empty: not done
    Elevate elevate;             // how; null: ShellExecuteEx with "runas"
    // Deployed in the installation (programFolder is it), the run goes on in a copy of
    // the program's files (runcopy.h), so that none of the installation's is a running image.
    bool runsFromCopies = false;
    QString programFolder; // where this program runs from; empty: never copied
    StartCopy startCopy;   // how the copy starts; null: CreateProcess
    QString after;         // the run that started this one, waited for first ("--after"); empty: none

    // The settings store's "UpdateInfo" group (version, serviceUrl), the user's
    // download folder and run lock. The keys are the caller's to add.
    static UpdateConfig fromSettings(const QString &defaultServiceUrl);
    // The settings' "rolloutNumber", drawn and kept there the first time.
    static int keptRolloutNumber();
    // What fromSettings() reads as "version" from now on.
    static void recordInstalledVersion(const QString &version);
    // The serial of a statement taken, and until when it binds; read back by fromSettings().
    static void recordStatement(qint64 serial, const QDateTime &until);
    // What fromSettings() reads of the statements seen, into config.
    static void readStatementRecord(UpdateConfig *config);
    // The key list chain taken; read back by fromSettings() into keyChain.
    static void recordKeyChain(const QByteArray &chain);
};

#endif // UPDATECONFIG_H
