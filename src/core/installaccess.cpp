/*
 * Tests whether the installation can be written and, where it cannot, provides the means to start
 * the program again with more rights. The command line passes from elevatedArguments() through
 * argumentsOf() and commandLineOf() to ShellExecuteExW, and the new run takes it apart with
 * readElevatedArguments(). Writer and reader share the option names below and a fixed order, so a
 * change to one needs the same change in the other.
 */
#include "installaccess.h"

#include "filesystem.h"
#include "tempnames.h"

#include <QDir>
#include <QFile>

#ifdef Q_OS_WIN
#include <windows.h>
#include <shellapi.h>
#endif

namespace {
const QLatin1String elevatedOption("--elevated");
const QLatin1String serviceUrlOption("--service-url");
const QLatin1String versionOption("--installed-version");
const QLatin1String afterOption("--after");

// One argument as CommandLineToArgvW reads it back: quoted where it holds a
// blank or a quote, backslashes before a quote doubled.
QString quoted(const QString &argument)
{
    // An empty argument needs its quotes too, or it would vanish from the command line and shift
    // those after it.
    if (!argument.isEmpty() && !argument.contains(QLatin1Char(' ')) && !argument.contains(QLatin1Char('\t'))
        && !argument.contains(QLatin1Char('"')))
        return argument;
    QString out = QStringLiteral("\"");
    // Backslashes are held back until the next character shows whether they must be doubled.
    int backslashes = 0;
    for (const QChar c : argument) {
        if (c == QLatin1Char('\\')) {
            ++backslashes;
            continue;
        }
        // One backslash before a quote becomes three: two for itself and one to escape the quote.
        if (c == QLatin1Char('"'))
            out += QString(2 * backslashes + 1, QLatin1Char('\\'));
        else
            out += QString(backslashes, QLatin1Char('\\'));
        backslashes = 0;
        out += c;
    }
    out += QString(2 * backslashes, QLatin1Char('\\'));
    out += QLatin1Char('"');
    return out;
}
} // namespace

UpdateError probeInstallation(const QString &installFolder, FileSystem *fileSystem)
{
    const QString folder = installFolder.isEmpty() ? QDir::currentPath() : installFolder;
    const QString path = QDir(folder).filePath(temporaryName());
    QFile probe(path);
    UpdateError error = fileSystem->createNew(&probe);
    if (!error.isError()) {
        probe.close(); // a file opened by its handle forgets its name
        error = fileSystem->remove(path);
    }
    // A probe that was made but could not be removed counts as unwritable too.
    if (!error.isError())
        return UpdateError();
    // Only kind and path are replaced; the system's code stays, and administratorMends() decides
    // by it.
    error.kind = UpdateError::InstallationUnwritable;
    error.path = QDir::toNativeSeparators(folder);
    return error;
}

bool administratorMends(const UpdateError &probed)
{
#ifdef Q_OS_WIN
    return probed.kind == UpdateError::InstallationUnwritable && probed.code == ERROR_ACCESS_DENIED;
#else
    Q_UNUSED(probed)
    return false; // sudo is the user's own to choose, not a prompt's
#endif
}

Elevation elevateWithShell(const ElevationRequest &request)
{
#ifdef Q_OS_WIN
    // These strings must outlive the call, since info only points into them.
    const std::wstring program = QDir::toNativeSeparators(request.program).toStdWString();
    const std::wstring parameters = commandLineOf(argumentsOf(request)).toStdWString();
    const std::wstring folder = QDir::toNativeSeparators(request.workingFolder).toStdWString();
    SHELLEXECUTEINFOW info = {};
    info.cbSize = sizeof info;
    // The call returns only when the launch is done, so this process may exit right after; errors
    // bring no message box of the shell's.
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"runas";
    info.lpFile = program.c_str();
    info.lpParameters = parameters.c_str();
    info.lpDirectory = folder.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (ShellExecuteExW(&info))
        return Elevation::Started;
    return GetLastError() == ERROR_CANCELLED ? Elevation::Declined : Elevation::Failed;
#else
    Q_UNUSED(request)
    return Elevation::Failed;
#endif
}

QStringList elevatedArguments(const QString &serviceUrl, const QString &version)
{
    return {elevatedOption, serviceUrlOption, serviceUrl, versionOption, version};
}

QStringList argumentsOf(const ElevationRequest &request)
{
    if (request.after.isEmpty())
        return request.arguments;
    // The pair must come last, as readElevatedArguments() looks for it at index 6 and cuts it off.
    return request.arguments + QStringList{afterOption, request.after};
}

bool readElevatedArguments(const QStringList &given, QString *serviceUrl, QString *version)
{
    // Exactly what elevatedArguments() gives, after the program's own name, with
    // or without the process to wait for: nothing else is an option.
    const QStringList arguments = given.size() == 8 && given.at(6) == afterOption ? given.mid(0, 6) : QStringList(given);
    // Index 0 is the program's name, so the five arguments make six. On false neither output is
    // touched.
    if (arguments.size() != 6 || arguments.at(1) != elevatedOption || arguments.at(2) != serviceUrlOption
        || arguments.at(4) != versionOption)
        return false;
    *serviceUrl = arguments.at(3);
    *version = arguments.at(5);
    return true;
}

QString commandLineOf(const QStringList &arguments)
{
    QStringList parts;
    for (const QString &argument : arguments)
        parts << quoted(argument);
    return parts.join(QLatin1Char(' '));
}
