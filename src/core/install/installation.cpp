/*
 * Runs the install worker on a thread of its own and passes its signals on as this object's. The
 * first verifyAndUnpack() builds worker and thread together, later calls reuse them, and stop()
 * takes both down, after which the next call builds a new pair.
 */
#include "installation.h"

#include "installworker.h"
#include "updateconfig.h"

#include <QThread>

Installation::Installation(const UpdateConfig &runConfig, QObject *parent)
    : QObject(parent)
    , config(runConfig)
{
}

Installation::~Installation()
{
    stop();
}

void Installation::verifyAndUnpack(const QString &path, const OfferedPackage &offered)
{
    // While a worker exists, path and offered are not looked at again: a different package needs
    // stop() first.
    if (!worker) {
        InstallWorker::Package package;
        package.path = path;
        package.target = config.installFolder;
        package.signaturesRequired = config.signaturesRequired;
        package.signature = offered.signature;
        package.keys = offered.keys ? *offered.keys : config.keys;
        package.fileSystem = config.fileSystem;
        package.delta = offered.delta;
        package.installedVersion = config.version;
        package.offeredVersion = offered.version;
        package.listHash = offered.listHash;
        // At the run's start, and the download touches nothing of the installation.
        package.recovered = true;
        worker = std::make_unique<InstallWorker>(package);
        thread = new QThread(this);
        worker->moveToThread(thread);
        connect(worker.get(), &InstallWorker::unpacking, this, &Installation::unpacking);
        connect(worker.get(), &InstallWorker::progress, this, &Installation::progress);
        connect(worker.get(), &InstallWorker::entryChanged, this, &Installation::entryChanged);
        connect(worker.get(), &InstallWorker::installed, this, &Installation::installed);
        connect(worker.get(), &InstallWorker::done, this, &Installation::finished);
        thread->start();
    }
    // Queued, so that install runs on the worker's thread and this call returns at once.
    QMetaObject::invokeMethod(worker.get(), &InstallWorker::install, Qt::QueuedConnection);
}

void Installation::cancel()
{
    // A direct call from this thread: a queued one would wait until install had returned to the
    // event loop.
    if (worker)
        worker->cancel();
}

void Installation::stop()
{
    if (!thread)
        return;
    // The order matters: cancelling lets install return, only then can the event loop act on quit,
    // and the worker is destroyed once wait() has seen its thread end.
    worker->cancel();
    thread->quit();
    thread->wait();
    worker.reset();
    // A fallback starts a worker and a thread of its own.
    thread->deleteLater();
    thread = nullptr;
}
