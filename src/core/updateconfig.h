#ifndef UPDATECONFIG_H
#define UPDATECONFIG_H

#include "installaccess.h"
#include "packagesignature.h"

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
    bool signaturesRequired = false;
    QList<SignatureKey> keys; // trusted publishers; empty with signatures required trusts nothing
    QString downloadFolder; // receives the package; ends with a slash
    QString installFolder;  // unpacked into; empty: the working directory
    QString lockPath;       // one run at a time holds it
    QString logPath;        // a few lines a run for support; empty: none
    int checkTimeout = 30000;    // ms without a byte before the check is given up
    int downloadTimeout = 60000; // the same for the download
    FileSystem *fileSystem = nullptr; // unpacking's file system; null: the real one
    bool recordsVersion = false; // an update writes the version it installed into the settings
    bool elevated = false;       // started again with an administrator's rights: never once more
    QString program;             // this program, to start again elevated; empty: not done
    Elevate elevate;             // how; null: ShellExecuteEx with "runas"

    // The settings store's "UpdateInfo" group (version, serviceUrl), the user's
    // download folder and run lock. The keys are the caller's to add.
    static UpdateConfig fromSettings(const QString &defaultServiceUrl);
    // What fromSettings() reads as "version" from now on.
    static void recordInstalledVersion(const QString &version);
};

#endif // UPDATECONFIG_H
