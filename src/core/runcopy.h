#ifndef RUNCOPY_H
#define RUNCOPY_H

#include "updateerror.h"

#include <QString>
#include <QStringList>

#include <functional>

// Windows will not let the image of a running program or a loaded DLL be
// replaced by a rename. An updater deployed in the installation therefore runs
// from a copy of its own files, so that each file of the installation, its own
// included, is replaced in one rename and a kill leaves the old or the new file
// at every name. The copy goes into a fresh folder of the updater's own in the
// installation, .tarnwick/run-<16 hex digits> (a name no package can hold), never
// where a standard user could plant a DLL for an elevated run. A copy found on
// disk is never run: each run makes its own, and a later run removes it.

// The folder that holds the copies: .tarnwick in the installation.
QString runCopiesFolder(const QString &installFolder);
// A fresh copy folder's name: "run-" and 16 random lowercase hex digits.
QString newRunCopyName();
bool isRunCopyName(const QString &name);
// Whether two paths name one folder, as the system compares them.
bool isSameFolder(const QString &a, const QString &b);
// Whether programFolder is a copy folder of that installation: how a copy knows
// it is one (by where it runs, never by an argument).
bool isRunCopyFolder(const QString &programFolder, const QString &installFolder);

// What a copy runs with, relative to programFolder: the program, each module
// loaded from programFolder itself, and every file of the plugin folders that
// Qt loads from beside the program (platforms, styles, imageformats, ...).
QStringList runCopyFiles(const QString &programFolder, const QString &program, const QStringList &loadedModules);
// Windows: the file of each module this process has loaded. Elsewhere none.
QStringList loadedModules();

// Makes folder, which must not exist yet, in a parent that is no link, and
// copies each of files (relative to programFolder) into it: opened with no link
// followed at either end, each written whole and its size checked before the
// copy can run. bytes: how many were copied.
UpdateError makeRunCopy(const QString &programFolder, const QStringList &files, const QString &folder, qint64 *bytes);
// Removes a copy folder and all in it, following no link: a link is removed as
// itself. False when something stayed (a copy still running).
bool removeRunCopy(const QString &folder);
// Removes the copy folders that earlier runs left in the installation, but
// keep (this run's). What is still in use stays for the next run. The names
// of the folders that stayed.
QStringList removeEarlierRunCopies(const QString &installFolder, const QString &keep);

// This process as a later one can wait for it: its id and its start time, so
// that another process given the same id later is not taken for it.
QString thisProcessToken();
// Waits until the process of token has ended (or was never there), at most
// timeoutMs. False when it still runs at the deadline.
bool waitForProcess(const QString &token, int timeoutMs);

struct CopyStart
{
    QString program;       // the copy's program
    QStringList arguments; // after the program's own name
    QString workingFolder;
};
using StartCopy = std::function<UpdateError(const CopyStart &start)>;
// Windows: CreateProcess, nothing inherited. Elsewhere it fails.
UpdateError startCopy(const CopyStart &start);

// The option a started program is told to wait for its parent with, and its
// value: the arguments end with it, after nothing or an elevated run's five.
QString afterOption();
// The token after afterOption() at the end of arguments (the program's name
// first); empty when there is none.
QString readAfterArgument(const QStringList &arguments);

#endif // RUNCOPY_H
