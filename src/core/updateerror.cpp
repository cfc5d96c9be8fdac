/*
 * Turns failure codes into an UpdateError and an UpdateError into one line for the log.
 * fromSystem() looks the code up twice, once for the kind that decides how the run goes on and
 * once for the system's own wording, with one pair of lookups for Windows and another for errno.
 * describe() goes the other way: it names the kind, then the code by its enumerator where one is
 * known, then the fields that are set.
 */
#include "updateerror.h"

#include "installfolder.h"
#include "packagecheck.h"
#include "packagesignature.h"

#include <QMetaEnum>
#include <QNetworkReply>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#endif

namespace {
#ifdef Q_OS_WIN
QString systemText(int code)
{
    wchar_t *text = nullptr;
    // The system allocates the buffer, hence the address of the pointer and the LocalFree() below.
    // Inserts are ignored because no arguments are passed for them.
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, DWORD(code), 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    // System messages end with a line break, which trimmed() takes off.
    const QString reason = QString::fromWCharArray(text).trimmed();
    LocalFree(text);
    return reason;
}

UpdateError::Kind kindOf(int code)
{
    switch (code) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE:
        // InUse and FolderInTheWay are the kinds asksUser() accepts: a code sorted here lets the
        // run block and wait for a retry, where the other kinds end it.
        return UpdateError::InUse;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
        return UpdateError::PermissionDenied;
    case ERROR_WRITE_PROTECT:
        return UpdateError::ReadOnly;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return UpdateError::DiskFull;
    // folderInTheWay() relies on this case to get its kind.
    case ERROR_DIRECTORY:
        return UpdateError::FolderInTheWay;
    default:
        // An unlisted code loses nothing but its class: fromSystem() still keeps the number and
        // the text.
        return UpdateError::FileFailed;
    }
}
#else
QString systemText(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

UpdateError::Kind kindOf(int code)
{
    switch (code) {
    case ETXTBSY:
    case EBUSY:
        return UpdateError::InUse;
    case EACCES:
    case EPERM:
        return UpdateError::PermissionDenied;
    case EROFS:
        return UpdateError::ReadOnly;
    case ENOSPC:
    case EDQUOT:
        return UpdateError::DiskFull;
    // rename() of a file over a folder.
    case EISDIR:
    case ENOTEMPTY:
        return UpdateError::FolderInTheWay;
    default:
        return UpdateError::FileFailed;
    }
}
#endif

const char *signatureCheckName(SignatureCheck check)
{
    switch (check) {
    case SignatureCheck::Verified:
        return "Verified";
    case SignatureCheck::Missing:
        return "Missing";
    case SignatureCheck::Malformed:
        return "Malformed";
    case SignatureCheck::LegacyAlgorithm:
        return "LegacyAlgorithm";
    case SignatureCheck::UnknownKey:
        return "UnknownKey";
    case SignatureCheck::BadFileSignature:
        return "BadFileSignature";
    case SignatureCheck::BadTrustedComment:
        return "BadTrustedComment";
    case SignatureCheck::PackageUnreadable:
        return "PackageUnreadable";
    }
    // Reached when the number cast by codeName() matches no enumerator; describe() then falls back
    // to the number.
    return nullptr;
}

const char *packageRefusalName(PackageRefusal refusal)
{
    switch (refusal) {
    case PackageRefusal::CountMismatch:
        return "CountMismatch";
    case PackageRefusal::Overlap:
        return "Overlap";
    case PackageRefusal::IntoDirectory:
        return "IntoDirectory";
    case PackageRefusal::NamesFold:
        return "NamesFold";
    case PackageRefusal::FileAsFolder:
        return "FileAsFolder";
    case PackageRefusal::ReservedName:
        return "ReservedName";
    case PackageRefusal::ForbiddenCharacter:
        return "ForbiddenCharacter";
    case PackageRefusal::TrailingDotOrSpace:
        return "TrailingDotOrSpace";
    case PackageRefusal::UpdaterName:
        return "UpdaterName";
    case PackageRefusal::ListRefused:
        return "ListRefused";
    case PackageRefusal::NotAsListed:
        return "NotAsListed";
    case PackageRefusal::ShortName:
        return "ShortName";
    }
    return nullptr;
}

const char *folderRefusalName(FolderRefusal refusal)
{
    switch (refusal) {
    case FolderRefusal::SystemFolder:
        return "SystemFolder";
    case FolderRefusal::HomeFolder:
        return "HomeFolder";
    case FolderRefusal::Unreachable:
        return "Unreachable";
    }
    return nullptr;
}

// The name of what a refusal's code stands for, as the code says it in the source; null where the code is a number.
const char *codeName(UpdateError::Kind kind, int code)
{
    // The kind says which enumeration the plain int belongs to, so the same number reads
    // differently under another kind.
    switch (kind) {
    case UpdateError::SignatureRefused:
        return signatureCheckName(SignatureCheck(code));
    case UpdateError::PackageRefused:
        return packageRefusalName(PackageRefusal(code));
    case UpdateError::FolderRefused:
        return folderRefusalName(FolderRefusal(code));
    case UpdateError::Network:
        // valueToKey() gives null for a value the enumeration lacks, which again leaves the number
        // to be printed.
        return QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(code);
    default:
        return nullptr;
    }
}
} // namespace

// The fields entry and expected stay empty here; a caller that has them sets them on the returned
// error.
UpdateError UpdateError::make(Kind kind, const QString &path, const QString &text, int code)
{
    UpdateError error;
    error.kind = kind;
    error.path = path;
    error.text = text;
    error.code = code;
    return error;
}

QString UpdateError::describe() const
{
    // On Linux, fromSystem(ENOSPC, "/a/b") reads "DiskFull code=28 path=/a/b text=No space left on
    // device". A code with a name is printed even when it is 0; without one, 0 counts as not set.
    QString line = QString::fromLatin1(QMetaEnum::fromType<Kind>().valueToKey(kind));
    // Support reads "UnknownKey" where the window said "signed by an unknown key"; a number would need the source.
    if (const char *name = codeName(kind, code))
        line += QStringLiteral(" reason=%1").arg(QLatin1String(name));
    else if (code != 0)
        line += QStringLiteral(" code=%1").arg(code);
    if (!entry.isEmpty())
        line += QStringLiteral(" entry=%1").arg(entry);
    if (!path.isEmpty())
        line += QStringLiteral(" path=%1").arg(path);
    // The text may be a whole answer of the service, so just its first 200 characters are quoted.
    if (!text.isEmpty())
        line += QStringLiteral(" text=%1").arg(text.left(200));
    if (!expected.isEmpty())
        line += QStringLiteral(" expected=%1").arg(expected);
    return line;
}

UpdateError UpdateError::fromSystem(int code, const QString &path)
{
    return make(kindOf(code), path, systemText(code), code);
}

// No call has to fail first: a fixed code goes through fromSystem(), so kind and wording match
// those of a real failure with that code.
UpdateError UpdateError::folderInTheWay(const QString &path)
{
#ifdef Q_OS_WIN
    return fromSystem(ERROR_DIRECTORY, path);
#else
    return fromSystem(EISDIR, path);
#endif
}
