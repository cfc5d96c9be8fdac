#ifndef INSTALLATION_H
#define INSTALLATION_H

#include "offer.h"
#include "updateerror.h"
#include "updaterun.h"

#include <QObject>
#include <QString>

#include <memory>

class InstallWorker;
class QThread;
struct UpdateConfig;

// The installation of a downloaded package: a worker on a thread of its own
// verifies it and unpacks it, and what the worker reports reaches the run
// queued, on the run's thread. One worker per package: it holds the package
// open from its first verification to the end, a retry included.
class Installation : public QObject
{
    Q_OBJECT

public:
    explicit Installation(const UpdateConfig &config, QObject *parent = nullptr);
    // A worker still unpacking stops before its next entry first.
    ~Installation() override;

    // The package at path is verified, then unpacked. The first call starts the
    // worker; a retry calls it again, and the same worker verifies once more,
    // from the handle it opened.
    void verifyAndUnpack(const QString &path, const OfferedPackage &package);
    // Safe at any time: the worker stops before its next entry, and reports Cancelled.
    void cancel();
    // The worker and its thread go: what it held open is closed, and a tidy-up
    // after installed() is waited for.
    void stop();

signals:
    void unpacking();
    // How far unpacking has read the package.
    void progress(qint64 done, qint64 total);
    void entryChanged(const QString &name);
    // The new version is in; finished(Updated) follows once the old copies are gone.
    void installed();
    // Updated, Cancelled or Failed; a failure whose error asks the user changed nothing.
    void finished(UpdateRun::Outcome outcome, const UpdateError &error);

private:
    const UpdateConfig &config;
    QThread *thread = nullptr;
    std::unique_ptr<InstallWorker> worker; // lives on thread
};

#endif // INSTALLATION_H
