#ifndef INSTALLWORKER_H
#define INSTALLWORKER_H

#include "packagesignature.h"
#include "updateerror.h"
#include "updaterun.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>

#include <atomic>
#include <memory>

class FileSystem;
class PackageIndex;
struct DeltaManifest;
class QFile;
struct ReleaseList;

// Verifies the downloaded package and unpacks it, on a thread of its own so
// that the window stays painted and its button answers. Reports through
// signals, which reach the flow queued; progress at most about ten times a
// second. Once the new version is in it says installed(), then removes the
// old copies, which no cancel stops. Each pass ends with done(): Updated, Cancelled, or Failed with the
// error, which leaves the installation as it was when it asks the user
// (error.asksUser(): a file in use, a folder in the way) and a retry can mend it.
class InstallWorker : public QObject
{
    Q_OBJECT

public:
    struct Package
    {
        QString path;
        QString target; // empty: the working directory
        bool signaturesRequired = false;
        QByteArray signature; // the .minisig text of the answer
        QList<SignatureKey> keys;
        FileSystem *fileSystem = nullptr;
        // A delta package: it must start from the installed version and end at the offered one.
        bool delta = false;
        QString installedVersion;
        QString offeredVersion; // empty: not said
        // The SHA-256 of the package's file list as the publisher signed it; empty: not signed.
        QByteArray listHash;
        // The caller recovered the installation just before: the first pass need not again.
        bool recovered = false;
    };

    explicit InstallWorker(const Package &package);
    ~InstallWorker() override;

    // Safe from any thread: the run stops before the next entry, and nothing
    // after it is committed.
    void cancel();

public slots:
    // One pass: verify, then unpack from the first entry; a retry calls it again.
    void install();

signals:
    void unpacking();
    void progress(qint64 done, qint64 total);
    void entryChanged(const QString &name);
    void installed();
    void done(UpdateRun::Outcome outcome, const UpdateError &error);

private:
    // The package opened once, and its signature checked when one is required.
    UpdateError verify();
    UpdateError readManifest(const PackageIndex &index, DeltaManifest *manifest) const;
    UpdateError readFileList(const PackageIndex &index, ReleaseList *list, bool *hasList) const;
    void unpack(const PackageIndex &index, const DeltaManifest *manifest, const ReleaseList *list);
    void report(qint64 done, qint64 total, bool force);

    Package package;
    // Opened once: what is verified is what is unpacked, whatever replaces the file meanwhile.
    std::unique_ptr<QFile> packageFile;
    bool unpackedBefore = false; // a pass has reached the unpacking
    std::atomic<bool> cancelled{false};
    QElapsedTimer sinceReport;
    QString entry;
    QString reportedEntry;
};

#endif // INSTALLWORKER_H
