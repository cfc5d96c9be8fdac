#ifndef UPDATEERROR_H
#define UPDATEERROR_H

#include <QMetaType>
#include <QString>

// What went wrong, as close to the system's own report as it was found: the kind
// decides what follows, the code and text are what the system said. The window
// alone turns it into words.
struct UpdateError
{
    Q_GADGET

public:
    enum Kind {
        NoError,
        // A file or folder of the installation or the download folder.
        InUse,            // held by a running program (a sharing or lock violation): close it and retry
        FolderInTheWay,   // a folder stands where a file goes: move it and retry
        PermissionDenied, // no right to write there, or an immutable file
        ReadOnly,         // a read-only file system
        DiskFull,
        FileFailed,       // any other failure of a file operation
        FolderFailed,     // a folder the package needs cannot be made (a file stands there)
        // The package.
        PackageUnreadable, // not a zip, empty, or its directory is damaged
        EntryUnreadable,   // an entry's data is damaged, short, encrypted or of an unknown method
        SignatureRefused,  // code: the SignatureCheck
        PackageRefused,    // code: the PackageRefusal; entry and expected name the entries, text and expected the counts
        FolderRefused,     // code: the FolderRefusal; path: the folder, resolved
        // What the publisher signed about the release, checked before the download.
        ReleaseUnnamed,   // the trusted comment is not "product=...;version=...;file=...;size=..."
        OtherProduct,     // text: the signed product; expected: this program's
        OtherTarget,      // text: the signed target; expected: this build's (either empty: none)
        NotNewer,         // text: the signed version; expected: the installed one
        VersionMismatch,  // text: the signed version; expected: the answer's <version>
        OtherFile,        // text: the signed file name; expected: the download address's
        SizeMismatch,     // text: the bytes that came (or would have); expected: the signed size
        FromMismatch,     // a delta's signed "from": text: it; expected: the installed version
        // The statement of freshness that the answer carries, signed by a freshness key.
        StatementMissing,    // a build with a freshness key got an answer without one
        StatementRefused,    // code: the SignatureCheck against the freshness keys; text: an unreadable statement
        StatementExpired,    // text: when it expired (ISO 8601, UTC)
        StatementRolledBack, // text: its serial; expected: the highest serial seen
        StatementNotLatest,  // text: the answer's version (empty: it offers none); expected: the statement's latest
        StatementUncovered,  // path: the package whose signature the statement does not name
        KeyListRefused,      // code: the KeyListCheck of the answer's key list chain
        // A delta that does not fit the installation or itself: path: the file; expected: its "from".
        // The run then takes the whole package.
        DeltaMismatch,
        // The flow.
        Network,          // code: QNetworkReply::NetworkError; text: the reply's errorString
        Timeout,          // code: the seconds waited without a byte
        CheckTooSlow,     // code: the seconds the whole check may take
        DownloadTooSlow,  // code: the bytes a second it must keep up; expected: over how many seconds
        Truncated,        // the download ended short of its Content-Length; path: its address
        Redirected,       // code: the HTTP status; path: the Location
        EmptyAnswer,      // code: the HTTP status, or -1 without one
        UnreadableAnswer, // text: the answer as decoded
        AnswerTooLarge,   // code: the bytes an answer may have
        AddressRefused,   // path: the download address; code: 1 after an https check, else 0
        NoRoomForPackage, // path: the download folder; text: the package's bytes; expected: the free bytes
        SaveFileOpen,     // the package file or its folder; text: the system's reason
        SaveFileWrite,
        AlreadyRunning,   // path: the run lock
        LockFailed,       // the run lock cannot be taken; path and text say why
        // The installation, before the service is asked: path: the folder; code and text: the system's.
        InstallationUnwritable, // this run cannot write it
        AdministratorNeeded,    // an administrator could, but the prompt was declined or could not be shown
    };
    Q_ENUM(Kind)

    Kind kind = NoError;
    int code = 0;    // errno, GetLastError(), an HTTP status or a network error, by kind
    QString path;    // the file, folder or address it is about
    QString text;    // the system's own words, or the answer's text
    QString entry;   // the package entry it happened at, when there is one
    QString expected; // what a check wanted, where it compares

    bool isError() const { return kind != NoError; }
    // The two a user can mend by hand while the box waits.
    bool asksUser() const { return kind == InUse || kind == FolderInTheWay; }

    static UpdateError make(Kind kind, const QString &path = QString(), const QString &text = QString(), int code = 0);
    // A failed file operation, by errno (Unix) or GetLastError() (Windows).
    static UpdateError fromSystem(int code, const QString &path);
    // A folder standing where a file goes, as the system would say it.
    static UpdateError folderInTheWay(const QString &path);
    // For the log: the kind's name and every field that is set.
    QString describe() const;
};

Q_DECLARE_METATYPE(UpdateError)

#endif // UPDATEERROR_H
