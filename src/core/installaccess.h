#ifndef INSTALLACCESS_H
#define INSTALLACCESS_H

#include "updateerror.h"

#include <QString>
#include <QStringList>

#include <functional>

class FileSystem;

// Whether this user may change the installation, found before the service is
// asked: a file of the updater's own (a ".twk-" name) is made there and
// removed. NoError, or InstallationUnwritable with the folder as path and the
// system's code and words.
UpdateError probeInstallation(const QString &installFolder, FileSystem *fileSystem);
// Whether what the probe met is a matter of rights that an administrator has
// (Windows: access denied); a read-only medium is not.
bool administratorMends(const UpdateError &probed);

// This program started again with an administrator's rights, in the same
// working folder, told what the first run already knew.
struct ElevationRequest
{
    QString program;
    QStringList arguments;
    QString workingFolder;
    // This run (thisProcessToken()), which the new one waits for before it writes
    // the log or takes a lock; given after the arguments with "--after". Empty: none.
    QString after;
};
enum class Elevation {
    Started,  // the user allowed it: the new run goes on
    Declined, // the user said no to the prompt
    Failed,   // it could not be asked; code: the system's
};
using Elevate = std::function<Elevation(const ElevationRequest &request)>;
// Windows: ShellExecuteEx with the "runas" verb, which brings the UAC prompt.
// Elsewhere Failed.
Elevation elevateWithShell(const ElevationRequest &request);

// The arguments an elevated run is started with: "--elevated", and the
// service's address and the installed version that this run read.
QStringList elevatedArguments(const QString &serviceUrl, const QString &version);
// Reads them back: true when the arguments are an elevated run's (followed or
// not by "--after" and a process), with the address and version they carry set.
bool readElevatedArguments(const QStringList &arguments, QString *serviceUrl, QString *version);
// One command line of them, as CommandLineToArgvW and Qt split it again.
QString commandLineOf(const QStringList &arguments);
// What an elevated run is started with: the request's arguments, and "--after" with its after.
QStringList argumentsOf(const ElevationRequest &request);

#endif // INSTALLACCESS_H
