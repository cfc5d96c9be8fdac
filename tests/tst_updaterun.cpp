// The run without a window: its states, its answers to the user's choices,
// bounded waits, the run lock, file faults from the seam, and a thread that
// stays free while a large package is unpacked.
#include "fakefilesystem.h"
#include "installationfixture.h"
#include "runlock.h"
#include "testenvironment.h"
#include "testhelpers.h"
#include "testhttpserver.h"
#include "updaterun.h"
#include "zipfixture.h"

#include <QElapsedTimer>
#include <QFile>
#include <QLockFile>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest>

#include <quazip.h>
#include <quazipfile.h>

using namespace TestHelpers;
using ZipFixture::entry;
using States = QList<UpdateRun::State>;
Q_DECLARE_METATYPE(UpdateError::Kind)
Q_DECLARE_METATYPE(TestResponse)

namespace {
constexpr int deadline = 60000;

// Accepts connections and never answers.
class SilentServer : public QTcpServer
{
protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QTcpSocket(this);
        socket->setSocketDescriptor(descriptor);
    }
};

// A zip of one deflated entry of zeros, written in chunks: large when unpacked, small on the disk.
bool writeZeros(const QString &path, qint64 size)
{
    QuaZip zip(path);
    if (!zip.open(QuaZip::mdCreate))
        return false;
    QuaZipFile file(&zip);
    if (!file.open(QIODevice::WriteOnly, QuaZipNewInfo(QStringLiteral("big.pak")), nullptr, 0, Z_DEFLATED, 1))
        return false;
    const QByteArray chunk(1 << 20, '\0');
    for (qint64 done = 0; done < size; done += chunk.size()) {
        if (file.write(chunk) != chunk.size())
            return false;
    }
    file.close();
    zip.close();
    return file.getZipError() == ZIP_OK && zip.getZipError() == ZIP_OK;
}
} // namespace

class UpdateRunTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void states_data();
    void states();
    void fileFaults_data();
    void fileFaults();
    void boundedWaits_data();
    void boundedWaits();
    void offeredVersion_data();
    void offeredVersion();
    void addressesRefused_data();
    void addressesRefused();
    void answerIsBounded_data();
    void answerIsBounded();
    void failedDownloadLeavesNothing_data();
    void failedDownloadLeavesNothing();
    void earlierPackagesGo_data();
    void earlierPackagesGo();
    void cutDownloadResumes_data();
    void cutDownloadResumes();
    void anotherStartIsNotAppended();
    void stopsKeepThePartial();
    void stalePartialsGo_data();
    void stalePartialsGo();
    void logTellsWhatHappened();
    void runLock_data();
    void runLock();
    void lockWithoutRuntimeFolder();
    void systemFolderIsNoInstallation();
    void earlierRunNotUndoneHoldsTheUpdate();
    void cancelWhileUnpacking();
    void threadStaysFreeWhileUnpacking();

private:
    UpdateConfig config() const;
    QString install() const { return work->install(); }
    // Runs until the end, answering the offer and the box as given.
    void runToEnd(UpdateRun &run, bool accept = true, const QList<bool> &retries = {});
    // A run whose download the server cuts at half the package: what it leaves behind.
    qint64 cutRun(const QByteArray &package, const TestResponse &headers);
    QString partial() const { return config().downloadFolder + QStringLiteral("update_2.0.zip.partial"); }

    QScopedPointer<InstallationFixture::WorkFolder> work;
    QScopedPointer<TestHttpServer> server;
};

void UpdateRunTest::init()
{
    work.reset(new InstallationFixture::WorkFolder);
    QVERIFY(QDir().mkpath(install()));
    server.reset(new TestHttpServer);
    QVERIFY(server->listen());
}

void UpdateRunTest::cleanup()
{
    server.reset();
    work.reset();
}

UpdateConfig UpdateRunTest::config() const
{
    UpdateConfig config;
    config.serviceUrl = server->baseUrl();
    config.version = QStringLiteral("1.1.0.001");
    config.downloadFolder = work->filePath(QStringLiteral("home/tarnwick/"));
    config.installFolder = install();
    config.lockPath = work->filePath(QStringLiteral("tarnwick-updater.lock"));
    return config;
}

void UpdateRunTest::runToEnd(UpdateRun &run, bool accept, const QList<bool> &retries)
{
    int asked = 0;
    connect(&run, &UpdateRun::offered, &run, [&run, accept] { accept ? run.accept() : run.decline(); },
            Qt::QueuedConnection);
    connect(&run, &UpdateRun::blocked, &run, [&run, &asked, retries] {
        asked < retries.size() && retries.at(asked++) ? run.retry() : run.quit();
    }, Qt::QueuedConnection);
    if (run.state() == UpdateRun::Idle)
        run.start();
    QTRY_COMPARE_WITH_TIMEOUT(run.state(), UpdateRun::Ended, deadline);
}

void UpdateRunTest::states_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("checkStatus");
    QTest::addColumn<bool>("accept");
    QTest::addColumn<States>("states");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<UpdateError::Kind>("failure");

    const QByteArray offered = offer(QStringLiteral("PACKAGE"));
    QTest::newRow("update") << offered << 200 << true
                            << States{UpdateRun::Checking, UpdateRun::Offered, UpdateRun::Downloading,
                                      UpdateRun::Installing, UpdateRun::Ended}
                            << int(UpdateRun::Updated) << UpdateError::NoError;
    QTest::newRow("declined") << offered << 200 << false
                              << States{UpdateRun::Checking, UpdateRun::Offered, UpdateRun::Ended}
                              << int(UpdateRun::Declined) << UpdateError::NoError;
    QTest::newRow("no update") << noOffer() << 200 << true << States{UpdateRun::Checking, UpdateRun::Ended}
                               << int(UpdateRun::NoUpdate) << UpdateError::NoError;
    QTest::newRow("server error") << offered << 500 << true << States{UpdateRun::Checking, UpdateRun::Ended}
                                  << int(UpdateRun::Failed) << UpdateError::Network;
    QTest::newRow("not xml") << QByteArray("<html>") << 200 << true << States{UpdateRun::Checking, UpdateRun::Ended}
                             << int(UpdateRun::Failed) << UpdateError::UnreadableAnswer;
    QTest::newRow("empty answer") << QByteArray() << 200 << true << States{UpdateRun::Checking, UpdateRun::Ended}
                                  << int(UpdateRun::Failed) << UpdateError::EmptyAnswer;
    QTest::newRow("not a zip") << offer(QStringLiteral("JUNK")) << 200 << true
                               << States{UpdateRun::Checking, UpdateRun::Offered, UpdateRun::Downloading,
                                         UpdateRun::Installing, UpdateRun::Ended}
                               << int(UpdateRun::Failed) << UpdateError::PackageUnreadable;
}

void UpdateRunTest::states()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, checkStatus);
    QFETCH(bool, accept);
    QFETCH(States, states);
    QFETCH(int, outcome);
    QFETCH(UpdateError::Kind, failure);

    answer.replace("PACKAGE", server->url(packagePath).toUtf8());
    answer.replace("JUNK", server->url(QStringLiteral("/files/junk.zip")).toUtf8());
    server->setResponse(checkPath, respond(answer, checkStatus, checkStatus == 200 ? "OK" : "Error"));
    server->setResponse(packagePath, respond(ZipFixture::bytes({entry("browser.exe", "new"), entry("res/a.pak", "a")})));
    server->setResponse(QStringLiteral("/files/junk.zip"), respond("not a zip"));
    QVERIFY(writeFile(install() + QStringLiteral("/browser.exe"), "old"));

    UpdateRun run(config());
    QSignalSpy changes(&run, &UpdateRun::stateChanged);
    QSignalSpy ended(&run, &UpdateRun::ended);
    runToEnd(run, accept);

    States seen;
    for (const QList<QVariant> &change : changes)
        seen << change.at(0).value<UpdateRun::State>();
    QCOMPARE(seen, states);
    QCOMPARE(ended.size(), 1);
    QCOMPARE(int(run.outcome()), outcome);
    QCOMPARE(run.failure().kind, failure);
    const bool updated = outcome == UpdateRun::Updated;
    QCOMPARE(readFile(install() + QStringLiteral("/browser.exe")), QByteArray(updated ? "new" : "old"));
    QCOMPARE(QFile::exists(install() + QStringLiteral("/res/a.pak")), updated);
}

void UpdateRunTest::fileFaults_data()
{
    QTest::addColumn<UpdateError::Kind>("kind");
    QTest::addColumn<int>("faults");
    QTest::addColumn<QList<bool>>("retries");
    QTest::addColumn<int>("boxes");
    QTest::addColumn<int>("outcome");

    // "In use" asks; Retry once the file is free finishes, Quit ends.
    QTest::newRow("in use, retry") << UpdateError::InUse << 1 << QList<bool>{true} << 1 << int(UpdateRun::Updated);
    QTest::newRow("in use twice, retry twice")
        << UpdateError::InUse << 2 << QList<bool>{true, true} << 2 << int(UpdateRun::Updated);
    QTest::newRow("in use, quit") << UpdateError::InUse << -1 << QList<bool>{false} << 1 << int(UpdateRun::Quit);
    // What no Retry can mend ends the run at once, with its reason.
    QTest::newRow("no permission") << UpdateError::PermissionDenied << -1 << QList<bool>{} << 0
                                   << int(UpdateRun::Failed);
    QTest::newRow("read-only volume") << UpdateError::ReadOnly << -1 << QList<bool>{} << 0 << int(UpdateRun::Failed);
    QTest::newRow("full disk") << UpdateError::DiskFull << -1 << QList<bool>{} << 0 << int(UpdateRun::Failed);
}

void UpdateRunTest::fileFaults()
{
    QFETCH(UpdateError::Kind, kind);
    QFETCH(int, faults);
    QFETCH(QList<bool>, retries);
    QFETCH(int, boxes);
    QFETCH(int, outcome);

    server->serveUpdate(respond(ZipFixture::bytes({entry("browser.exe", "new browser"), entry("last.txt", "last")})));
    QVERIFY(writeFile(install() + QStringLiteral("/browser.exe"), "old browser"));
    // The replace of browser.exe fails the given number of times; -1: for ever.
    FakeFileSystem fileSystem;
    if (faults != 0)
        fileSystem.fail({FakeFileSystem::Replace, FakeFileSystem::endsWith(QStringLiteral("/browser.exe")), 1, kind,
                         QStringLiteral("injected"), 1, faults});
    UpdateConfig withFaults = config();
    withFaults.fileSystem = &fileSystem;

    UpdateRun run(withFaults);
    QSignalSpy blocked(&run, &UpdateRun::blocked);
    runToEnd(run, true, retries);

    QCOMPARE(blocked.size(), boxes);
    for (const QList<QVariant> &box : blocked)
        QCOMPARE(box.at(0).value<UpdateError>().entry, QStringLiteral("browser.exe"));
    QCOMPARE(int(run.outcome()), outcome);
    const bool updated = outcome == UpdateRun::Updated;
    QCOMPARE(readFile(install() + QStringLiteral("/browser.exe")), QByteArray(updated ? "new browser" : "old browser"));
    if (outcome == UpdateRun::Failed) {
        QCOMPARE(run.failure().kind, kind);
        QCOMPARE(run.failure().path, install() + QStringLiteral("/browser.exe"));
        QCOMPARE(run.failure().text, QStringLiteral("injected"));
    }
    const QStringList temporaries = QDir(install()).entryList({QStringLiteral(".twk-*")}, QDir::Files | QDir::Hidden);
    QVERIFY2(temporaries.isEmpty(), qPrintable(temporaries.join(QLatin1Char(' '))));
}

void UpdateRunTest::boundedWaits_data()
{
    QTest::addColumn<bool>("silentCheck");
    QTest::newRow("check never answered") << true;
    QTest::newRow("download stalls") << false;
}

void UpdateRunTest::boundedWaits()
{
    QFETCH(bool, silentCheck);

    SilentServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    TestResponse stalled = respond(QByteArray(4096, 'z'));
    stalled.behaviour = TestResponse::Stall;
    stalled.cutAfter = 100;
    server->serveUpdate(stalled);
    UpdateConfig waits = config();
    if (silentCheck)
        waits.serviceUrl = QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort());
    waits.checkTimeout = 1000;
    waits.downloadTimeout = 2000;

    UpdateRun run(waits);
    runToEnd(run);
    QCOMPARE(run.outcome(), UpdateRun::Failed);
    QCOMPARE(run.failure().kind, UpdateError::Timeout);
    QCOMPARE(run.failure().code, silentCheck ? 1 : 2);
    QCOMPARE(server->requestCount(packagePath), silentCheck ? 0 : 1);
}

void UpdateRunTest::offeredVersion_data()
{
    QTest::addColumn<QString>("installed");
    QTest::addColumn<QString>("offered");
    QTest::addColumn<bool>("offers");
    QTest::newRow("newer") << "1.1.0.001" << "2.0.0.001" << true;
    QTest::newRow("the same") << "2.0.0.001" << "2.0.0.001" << false;
    QTest::newRow("the same, written otherwise") << "2.0.0.1" << "2.0.0.001" << false;
    QTest::newRow("older") << "2.0.0.001" << "1.9" << false;
    QTest::newRow("numbers, not text") << "1.9" << "1.10" << true;
    QTest::newRow("text where a part is not a number") << "2.0.beta" << "2.0.rc" << true;
}

void UpdateRunTest::offeredVersion()
{
    QFETCH(QString, installed);
    QFETCH(QString, offered);
    QFETCH(bool, offers);

    server->setResponse(checkPath, respond("<update><result>true</result><version>" + offered.toUtf8() + "</version><download>"
                                           + server->url(packagePath).toUtf8() + "</download></update>"));
    UpdateConfig versions = config();
    versions.version = installed;
    UpdateRun run(versions);
    QSignalSpy offer(&run, &UpdateRun::offered);
    runToEnd(run, false);
    QCOMPARE(offer.size(), offers ? 1 : 0);
    QCOMPARE(run.outcome(), offers ? UpdateRun::Declined : UpdateRun::NoUpdate);
}

void UpdateRunTest::addressesRefused_data()
{
    QTest::addColumn<QString>("address");
    QTest::newRow("file") << QStringLiteral("file:///etc/passwd");
    QTest::newRow("data") << QStringLiteral("data:application/zip;base64,UEsFBgAAAAAAAAAAAAAAAAAAAAAAAA==");
    QTest::newRow("ftp") << QStringLiteral("ftp://127.0.0.1/update_2.0.zip");
    QTest::newRow("none") << QString();
}

void UpdateRunTest::addressesRefused()
{
    QFETCH(QString, address);
    server->setResponse(checkPath, respond(offer(address)));
    UpdateRun run(config());
    QSignalSpy offer(&run, &UpdateRun::offered);
    runToEnd(run);
    QCOMPARE(run.outcome(), UpdateRun::Failed);
    QCOMPARE(run.failure().kind, UpdateError::AddressRefused);
    QCOMPARE(run.failure().path, address);
    QCOMPARE(offer.size(), 0);
    QVERIFY(!QFile::exists(config().downloadFolder));
}

void UpdateRunTest::answerIsBounded_data()
{
    QTest::addColumn<TestResponse>("answer");
    QTest::newRow("2 MiB") << respond(offer(QStringLiteral("http://127.0.0.1:9/u.zip")) + QByteArray(2 << 20, ' '));
    // No length, and no end: only the bound ends it.
    TestResponse endless = respond(QByteArray(8 << 20, '<'));
    endless.sendContentLength = false;
    endless.behaviour = TestResponse::Stall;
    endless.cutAfter = 4 << 20;
    QTest::newRow("endless") << endless;
}

void UpdateRunTest::answerIsBounded()
{
    QFETCH(TestResponse, answer);
    server->setResponse(checkPath, answer);
    UpdateRun run(config());
    runToEnd(run);
    QCOMPARE(run.outcome(), UpdateRun::Failed);
    QCOMPARE(run.failure().kind, UpdateError::AnswerTooLarge);
    QCOMPARE(run.failure().code, 1 << 20);
}

void UpdateRunTest::failedDownloadLeavesNothing_data()
{
    QTest::addColumn<TestResponse>("package");
    QTest::addColumn<UpdateError::Kind>("failure");
    const QByteArray package = ZipFixture::bytes({entry("browser.exe", ZipFixture::largeContent(1 << 20, 3))});
    TestResponse reset = respond(package);
    reset.behaviour = TestResponse::ResetMidBody;
    reset.cutAfter = package.size() / 2;
    QTest::newRow("reset") << reset << UpdateError::Network;
    TestResponse shortBody = respond(package);
    shortBody.behaviour = TestResponse::ShortBody;
    shortBody.cutAfter = package.size() - 10;
    QTest::newRow("short") << shortBody << UpdateError::Network;
    // Announced larger than any disk: refused before a byte is stored.
    TestResponse huge = respond(package);
    huge.addHeader("Content-Length", "1000000000000000000");
    huge.behaviour = TestResponse::Stall;
    huge.cutAfter = 1000;
    QTest::newRow("larger than the free space") << huge << UpdateError::NoRoomForPackage;
}

void UpdateRunTest::failedDownloadLeavesNothing()
{
    QFETCH(TestResponse, package);
    QFETCH(UpdateError::Kind, failure);
    server->serveUpdate(package);
    UpdateRun run(config());
    runToEnd(run);
    QCOMPARE(run.outcome(), UpdateRun::Failed);
    // Qt tells a cut body either as a closed connection or by its missing bytes.
    if (failure == UpdateError::Network)
        QVERIFY2(run.failure().kind == UpdateError::Network || run.failure().kind == UpdateError::Truncated,
                 qPrintable(QString::number(run.failure().kind)));
    else
        QCOMPARE(run.failure().kind, failure);
    QCOMPARE(readFile(config().downloadFolder + QStringLiteral("update_2.0.zip")), QByteArray("<absent>"));
    // Without a validator no part of it could be resumed.
    QCOMPARE(QDir(config().downloadFolder).entryList(QDir::Files), QStringList{QStringLiteral("packages.list")});
}

void UpdateRunTest::earlierPackagesGo_data()
{
    QTest::addColumn<bool>("updated");
    QTest::newRow("after an update") << true;
    QTest::newRow("after a failure") << false;
}

void UpdateRunTest::earlierPackagesGo()
{
    QFETCH(bool, updated);
    const QString folder = config().downloadFolder;
    QVERIFY(QDir().mkpath(folder));
    // What earlier runs saved, and what someone else put there.
    QVERIFY(writeFile(folder + QStringLiteral("update_1.0.zip"), "old package"));
    QVERIFY(writeFile(folder + QStringLiteral("update_1.5.zip"), "old package"));
    QVERIFY(writeFile(folder + QStringLiteral("packages.list"), "update_1.0.zip\nupdate_1.5.zip\n../outside.zip\n"));
    QVERIFY(writeFile(folder + QStringLiteral("notes.zip"), "the user's"));
    QVERIFY(writeFile(work->filePath(QStringLiteral("home/outside.zip")), "not in the folder"));
    server->serveUpdate(respond(updated ? ZipFixture::bytes({entry("browser.exe", "new")}) : QByteArray("not a zip")));

    UpdateRun run(config());
    runToEnd(run);
    QCOMPARE(run.outcome(), updated ? UpdateRun::Updated : UpdateRun::Failed);
    QStringList expected{QStringLiteral("notes.zip"), QStringLiteral("packages.list"), QStringLiteral("update_2.0.zip")};
    if (!updated)
        expected << QStringLiteral("update_1.0.zip") << QStringLiteral("update_1.5.zip");
    expected.sort();
    QCOMPARE(QDir(folder).entryList(QDir::Files, QDir::Name), expected);
    QVERIFY(QFile::exists(work->filePath(QStringLiteral("home/outside.zip"))));
    if (updated)
        QCOMPARE(readFile(folder + QStringLiteral("packages.list")), QByteArray("update_2.0.zip\n"));
}

qint64 UpdateRunTest::cutRun(const QByteArray &package, const TestResponse &headers)
{
    TestResponse cut = headers;
    cut.body = package;
    cut.behaviour = TestResponse::ShortBody;
    cut.cutAfter = package.size() / 2;
    server->serveUpdate(cut);
    UpdateRun run(config());
    runToEnd(run);
    const UpdateError::Kind kind = run.failure().kind;
    if (kind != UpdateError::Network && kind != UpdateError::Truncated)
        qWarning("the cut run ended with %d", int(kind));
    return QFileInfo(partial()).size();
}

void UpdateRunTest::cutDownloadResumes_data()
{
    QTest::addColumn<QByteArray>("etag");
    QTest::addColumn<QByteArray>("lastModified");
    QTest::addColumn<int>("ranges");    // how the second run's server answers a range
    QTest::addColumn<bool>("changed");  // the second run's package is another one, of another ETag
    QTest::addColumn<QByteArray>("ifRange"); // what the second run's request names; empty: it asks for all
    QTest::addColumn<bool>("resumed");
    QTest::addColumn<int>("requests");
    // At most, in packages, with the heads beside: what the cut run kept and what the next one was sent.
    // Bytes sent before the cut that Qt had not read yet are lost with the connection.
    QTest::addColumn<double>("fetched");

    const QByteArray date = "Sat, 19 Dec 2026 07:00:00 GMT";
    const int honour = TestResponse::HonourRanges;
    QTest::newRow("by ETag") << QByteArray("\"v1\"") << date << honour << false << QByteArray("\"v1\"") << true << 2 << 1.05;
    QTest::newRow("by Last-Modified") << QByteArray() << date << honour << false << date << true << 2 << 1.05;
    // If-Range may not carry a weak tag.
    QTest::newRow("weak ETag, by Last-Modified") << QByteArray("W/\"v1\"") << date << honour << false << date << true << 2 << 1.05;
    QTest::newRow("weak ETag alone") << QByteArray("W/\"v1\"") << QByteArray() << honour << false << QByteArray() << false
                                     << 2 << 1.55;
    QTest::newRow("no validator") << QByteArray() << QByteArray() << honour << false << QByteArray() << false << 2 << 1.55;
    QTest::newRow("server without ranges") << QByteArray("\"v1\"") << QByteArray() << int(TestResponse::IgnoreRanges) << false
                                           << QByteArray("\"v1\"") << false << 2 << 1.55;
    QTest::newRow("changed file") << QByteArray("\"v1\"") << QByteArray() << honour << true << QByteArray("\"v1\"") << false
                                  << 2 << 1.55;
    // Anything else starts over once, with a request for all of it.
    QTest::newRow("wrong start") << QByteArray("\"v1\"") << QByteArray() << int(TestResponse::WrongStart) << false
                                 << QByteArray("\"v1\"") << false << 3 << 3.0;
    QTest::newRow("wrong total") << QByteArray("\"v1\"") << QByteArray() << int(TestResponse::WrongTotal) << false
                                 << QByteArray("\"v1\"") << false << 3 << 3.0;
    QTest::newRow("416") << QByteArray("\"v1\"") << QByteArray() << int(TestResponse::Unsatisfiable) << false
                         << QByteArray("\"v1\"") << false << 3 << 3.0;
}

void UpdateRunTest::cutDownloadResumes()
{
    QFETCH(QByteArray, etag);
    QFETCH(QByteArray, lastModified);
    QFETCH(int, ranges);
    QFETCH(bool, changed);
    QFETCH(QByteArray, ifRange);
    QFETCH(bool, resumed);
    QFETCH(int, requests);
    QFETCH(double, fetched);

    const QByteArray package = ZipFixture::bytes({entry("browser.exe", ZipFixture::largeContent(2 << 20, 11))});
    const QByteArray other = ZipFixture::bytes({entry("browser.exe", ZipFixture::largeContent(2 << 20, 12))});
    TestResponse headers;
    if (!etag.isEmpty())
        headers.addHeader("ETag", etag);
    if (!lastModified.isEmpty())
        headers.addHeader("Last-Modified", lastModified);
    const qint64 kept = cutRun(package, headers);
    const qint64 sentBeforeCut = server->bytesSent(packagePath);
    const bool validator = !ifRange.isEmpty();
    QCOMPARE(kept > 0, validator);
    QVERIFY(kept <= package.size() / 2);
    QCOMPARE(QFile::exists(partial() + QStringLiteral(".json")), validator);
    QVERIFY(!QFile::exists(config().downloadFolder + QStringLiteral("update_2.0.zip")));

    TestResponse second = headers;
    second.body = changed ? other : package;
    if (changed)
        second.headers = {qMakePair(QByteArray("ETag"), QByteArray("\"v2\""))};
    second.ranges = TestResponse::Ranges(ranges);
    server->serveUpdate(second);
    UpdateRun run(config());
    QList<QPair<qint64, qint64>> progress;
    connect(&run, &UpdateRun::progressChanged, &run, [&](qint64 done, qint64 total) {
        if (run.state() == UpdateRun::Downloading)
            progress << qMakePair(done, total);
    });
    runToEnd(run);
    QCOMPARE(run.outcome(), UpdateRun::Updated);
    QCOMPARE(readFile(install() + QStringLiteral("/browser.exe")),
             ZipFixture::largeContent(2 << 20, changed ? 12 : 11));
    QCOMPARE(readFile(config().downloadFolder + QStringLiteral("update_2.0.zip")), changed ? other : package);
    QVERIFY(!QFile::exists(partial()));
    QVERIFY(!QFile::exists(partial() + QStringLiteral(".json")));

    QCOMPARE(server->requestCount(packagePath), requests);
    const int asked = server->requestTargets().lastIndexOf(packagePath) - (requests - 2);
    QCOMPARE(server->requestHeader(asked, "Range"), validator ? "bytes=" + QByteArray::number(kept) + '-' : QByteArray());
    QCOMPARE(server->requestHeader(asked, "If-Range"), ifRange);
    if (requests == 3) // starting over asks for all of it
        QVERIFY(server->requestHeader(server->requestTargets().size() - 1, "Range").isEmpty());
    // The bar starts at the bytes already there, and ends at the whole package.
    QVERIFY(!progress.isEmpty());
    if (resumed)
        QCOMPARE(progress.first(), qMakePair(kept, qint64(package.size())));
    const qint64 size = (changed ? other : package).size();
    QCOMPARE(progress.last(), qMakePair(size, size));
    const qint64 sent = server->bytesSent(packagePath);
    qInfo("%lld bytes sent for a package of %d, %lld of them before the cut, %lld kept", sent, package.size(),
          sentBeforeCut, kept);
    const qint64 used = kept + sent - sentBeforeCut;
    QVERIFY2(used <= qint64(fetched * package.size()) + 1024 * requests, qPrintable(QString::number(used)));
}

void UpdateRunTest::anotherStartIsNotAppended()
{
    // A 206 of the length the rest has, whose range starts elsewhere: appended,
    // its bytes would stand at the wrong place in the package.
    const QByteArray package = ZipFixture::bytes({entry("browser.exe", ZipFixture::largeContent(2 << 20, 11))});
    TestResponse headers;
    headers.addHeader("ETag", "\"v1\"");
    const qint64 kept = cutRun(package, headers);
    QVERIFY(kept > 0);
    TestResponse lying = headers;
    lying.body = package;
    lying.ranges = TestResponse::WrongStart;
    lying.addHeader("Content-Length", QByteArray::number(package.size() - kept));
    server->serveUpdate(lying);
    // Starting over asks for all of it, which a server then sends as it is.
    TestResponse whole = headers;
    whole.body = package;
    QObject guard;
    connect(server.data(), &TestHttpServer::requestReceived, &guard, [&](const QString &target) {
        if (target == packagePath && server->requestCount(packagePath) == 3)
            server->setResponse(packagePath, whole);
    });

    UpdateRun run(config());
    runToEnd(run);
    QVERIFY2(run.outcome() == UpdateRun::Updated, qPrintable(run.failure().describe()));
    QCOMPARE(server->requestCount(packagePath), 3);
    QCOMPARE(readFile(install() + QStringLiteral("/browser.exe")), ZipFixture::largeContent(2 << 20, 11));
}

void UpdateRunTest::stopsKeepThePartial()
{
    const QByteArray package = ZipFixture::bytes({entry("browser.exe", ZipFixture::largeContent(2 << 20, 13))});
    TestResponse headers;
    headers.addHeader("ETag", "\"v1\"");
    const qint64 kept = cutRun(package, headers);
    QVERIFY(kept > 0);

    // An error status is no answer about the bytes there: they wait for the next run.
    TestResponse unavailable = respond("busy", 503, "Service Unavailable");
    unavailable.addHeader("ETag", "\"v1\"");
    server->serveUpdate(unavailable);
    {
        UpdateRun run(config());
        runToEnd(run);
        QCOMPARE(run.failure().kind, UpdateError::Network);
    }
    QCOMPARE(QFileInfo(partial()).size(), kept);
    QCOMPARE(server->requestHeader(server->requestTargets().size() - 1, "Range"), "bytes=" + QByteArray::number(kept) + '-');

    // Cancelled as more comes: that stays too.
    TestResponse stalled = headers;
    stalled.body = package;
    stalled.ranges = TestResponse::HonourRanges;
    stalled.behaviour = TestResponse::Stall;
    stalled.cutAfter = (package.size() - kept) / 2;
    server->serveUpdate(stalled);
    {
        UpdateRun run(config());
        connect(&run, &UpdateRun::offered, &run, &UpdateRun::accept, Qt::QueuedConnection);
        run.start();
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(partial()).size() > kept, deadline);
        run.cancel();
        QVERIFY2(run.outcome() == UpdateRun::Cancelled, qPrintable(run.failure().describe()));
    }
    const qint64 more = QFileInfo(partial()).size();
    QVERIFY2(more > kept && more <= kept + stalled.cutAfter, qPrintable(QString::number(more)));

    TestResponse rest = headers;
    rest.body = package;
    rest.ranges = TestResponse::HonourRanges;
    server->serveUpdate(rest);
    UpdateRun run(config());
    runToEnd(run);
    QCOMPARE(run.outcome(), UpdateRun::Updated);
    QCOMPARE(server->requestHeader(server->requestTargets().size() - 1, "Range"),
             "bytes=" + QByteArray::number(more) + '-');
    QCOMPARE(readFile(config().downloadFolder + QStringLiteral("update_2.0.zip")), package);
}

void UpdateRunTest::stalePartialsGo_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QStringList>("left");
    const QStringList theirs{QStringLiteral("notes.zip.partial"), QStringLiteral("packages.list")};
    const QStringList earlier{QStringLiteral("update_1.5.zip.partial"), QStringLiteral("update_1.5.zip.partial.json")};
    const QStringList offered{QStringLiteral("update_2.0.zip.partial"), QStringLiteral("update_2.0.zip.partial.json")};
    QTest::newRow("declined") << "decline" << theirs + earlier + offered;
    QTest::newRow("nothing offered") << "no update" << theirs;
    QTest::newRow("updated") << "update" << theirs + QStringList{QStringLiteral("update_2.0.zip")};
    // Resumed, and then not a package: it is not resumed again.
    QTest::newRow("resumed, then unreadable") << "junk" << theirs;
}

void UpdateRunTest::stalePartialsGo()
{
    QFETCH(QString, answer);
    QFETCH(QStringList, left);

    const QByteArray package = answer == QLatin1String("junk") ? QByteArray("not a zip")
                                                              : ZipFixture::bytes({entry("browser.exe", "new")});
    const QString folder = config().downloadFolder;
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(writeFile(folder + QStringLiteral("packages.list"), "update_1.5.zip\nupdate_2.0.zip\n"));
    const auto plant = [&](const QString &name, const QString &url) {
        const QByteArray state = "{\"url\": \"" + url.toUtf8() + "\", \"validator\": \"\\\"v1\\\"\", \"total\": -1, \"received\": 4}";
        return writeFile(folder + name + QStringLiteral(".partial"), package.left(4))
               && writeFile(folder + name + QStringLiteral(".partial.json"), state);
    };
    QVERIFY(plant(QStringLiteral("update_1.5.zip"), server->url(QStringLiteral("/files/update_1.5.zip"))));
    QVERIFY(plant(QStringLiteral("update_2.0.zip"), server->url(packagePath)));
    QVERIFY(writeFile(folder + QStringLiteral("notes.zip.partial"), "the user's"));
    TestResponse served = respond(package);
    served.addHeader("ETag", "\"v1\"");
    served.ranges = TestResponse::HonourRanges;
    server->serveUpdate(served);
    if (answer == QLatin1String("no update"))
        server->setResponse(checkPath, respond(noOffer()));

    UpdateRun run(config());
    runToEnd(run, answer != QLatin1String("decline"));
    if (answer == QLatin1String("update") || answer == QLatin1String("junk")) {
        QCOMPARE(server->requestHeader(server->requestTargets().size() - 1, "Range"), QByteArray("bytes=4-"));
        QCOMPARE(run.outcome(), answer == QLatin1String("update") ? UpdateRun::Updated : UpdateRun::Failed);
    }
    left.sort();
    QCOMPARE(QDir(folder).entryList(QDir::Files, QDir::Name), left);
}

void UpdateRunTest::logTellsWhatHappened()
{
    UpdateConfig logged = config();
    logged.logPath = logged.downloadFolder + QStringLiteral("update.log");
    server->serveUpdate(respond(ZipFixture::bytes({entry("browser.exe", "new")})));

    // Another run holds the lock: the folder it may be using is not even made for a log.
    {
        QLockFile other(logged.lockPath);
        QVERIFY(other.tryLock(0));
        UpdateRun run(logged);
        run.start();
        QCOMPARE(run.failure().kind, UpdateError::AlreadyRunning);
        QVERIFY(!QFile::exists(logged.downloadFolder));
    }

    {
        UpdateRun run(logged);
        runToEnd(run);
        QCOMPARE(run.outcome(), UpdateRun::Updated);
    }
    QByteArray text = readFile(logged.logPath);
    for (const char *step : {"check: installed 1.1.0.001, asking http://", "offered: (no version) at http://", "download: http://",
                             "downloaded: ", "end: Updated"})
        QVERIFY2(text.contains(step), text.constData());

    // A failure names its cause; a log grown past half a MiB starts anew beside its older copy.
    QVERIFY(writeFile(logged.logPath, QByteArray(600 * 1024, '.') + '\n'));
    server->serveUpdate(respond("not a zip"));
    {
        UpdateRun run(logged);
        runToEnd(run);
    }
    text = readFile(logged.logPath);
    QVERIFY2(text.contains("end: Failed: PackageUnreadable path="), text.constData());
    QVERIFY(text.size() < 4096);
    QCOMPARE(QFileInfo(logged.logPath + QStringLiteral(".1")).size(), qint64(600 * 1024 + 1));

    // The log is the running one's: a run that finds it writes nothing there.
    QLockFile other(logged.lockPath);
    QVERIFY(other.tryLock(0));
    UpdateRun blocked(logged);
    blocked.start();
    QCOMPARE(blocked.failure().kind, UpdateError::AlreadyRunning);
    QCOMPARE(readFile(logged.logPath), text);
}

void UpdateRunTest::runLock_data()
{
    QTest::addColumn<QString>("lockPath");
    QTest::addColumn<UpdateError::Kind>("failure");
    QTest::newRow("held by a live updater") << QString() << UpdateError::AlreadyRunning;
    // Root may write anywhere, but not below a plain file.
    QTest::newRow("cannot be made") << QStringLiteral("plain-file/tarnwick-updater.lock") << UpdateError::LockFailed;
}

void UpdateRunTest::runLock()
{
    QFETCH(QString, lockPath);
    QFETCH(UpdateError::Kind, failure);

    server->serveUpdate(respond(ZipFixture::bytes({entry("browser.exe", "new")})));
    UpdateConfig locked = config();
    QLockFile other(locked.lockPath);
    if (lockPath.isEmpty()) {
        QVERIFY(other.tryLock(0));
    } else {
        QVERIFY(writeFile(work->filePath(QStringLiteral("plain-file")), "a file"));
        locked.lockPath = work->filePath(lockPath);
    }

    UpdateRun run(locked);
    run.start();
    QCOMPARE(run.state(), UpdateRun::Ended);
    QCOMPARE(run.failure().kind, failure);
    QCOMPARE(run.failure().path, locked.lockPath);
    // Not even the check: the one that holds the lock, or might, is left alone.
    QTest::qWait(50);
    QVERIFY(server->requestTargets().isEmpty());
    QVERIFY(!QFile::exists(install() + QStringLiteral("/browser.exe")));
}

void UpdateRunTest::systemFolderIsNoInstallation()
{
    // As a scheduler starts it, in a system folder: not even the check is made.
    server->serveUpdate(respond(ZipFixture::bytes({entry("browser.exe", "new")})));
    UpdateConfig system = config();
#ifdef Q_OS_WIN
    system.installFolder = QDir::fromNativeSeparators(qEnvironmentVariable("SystemRoot")) + QStringLiteral("/System32");
#else
    system.installFolder = QStringLiteral("/usr");
#endif
    UpdateRun run(system);
    run.start();
    QCOMPARE(run.state(), UpdateRun::Ended);
    QCOMPARE(run.failure().kind, UpdateError::FolderRefused);
    QTest::qWait(50);
    QVERIFY(server->requestTargets().isEmpty());
}

void UpdateRunTest::earlierRunNotUndoneHoldsTheUpdate()
{
    // Killed with browser.exe new, which then started: its old copy waits aside.
    server->setResponse(checkPath, respond(noOffer()));
    const QString browser = install() + QStringLiteral("/browser.exe");
    QVERIFY(InstallationFixture::plant(install(), {{"browser.exe", "new browser"}, {".twk-AAAAAA", "old browser"},
                                                   {"readme.txt", "old readme"}, {".twk-CCCCCC", "new readme"}}));
    const QByteArray journal = "tarnwick-journal 2 0123456789abcdef\nstage .\nfile browser.exe .twk-DDDDDD .twk-AAAAAA -\n"
                               "file readme.txt .twk-CCCCCC - -\nend\n";
    QVERIFY(writeFile(install() + QStringLiteral("/.twk-journal"), journal));
    const InstallationFixture::Files left = InstallationFixture::snapshot(install());
    UpdateConfig held = config();
    held.logPath = held.downloadFolder + QStringLiteral("update.log");
    QVERIFY(QDir().mkpath(held.downloadFolder)); // the log goes only into one that exists
    FakeFileSystem fileSystem;
    fileSystem.fail({FakeFileSystem::Replace, FakeFileSystem::is(browser), ETXTBSY});
    held.fileSystem = &fileSystem;
    {
        // No update goes over it: not even the check is made, and the log says why.
        UpdateRun run(held);
        run.start();
        QCOMPARE(run.state(), UpdateRun::Ended);
        QCOMPARE(run.failure().kind, UpdateError::InUse);
        QCOMPARE(run.failure().path, browser);
    }
    QTest::qWait(50);
    QVERIFY(server->requestTargets().isEmpty());
    QCOMPARE(InstallationFixture::snapshot(install()), left);
    const QByteArray text = readFile(held.logPath);
    QVERIFY2(text.contains("recovery: run 0123456789abcdef not undone, kept for the next run"), text.constData());

    // Closed: the next run puts the old file back and goes on.
    held.fileSystem = nullptr;
    UpdateRun run(held);
    runToEnd(run);
    QCOMPARE(run.outcome(), UpdateRun::NoUpdate);
    QCOMPARE(InstallationFixture::snapshot(install()),
             (InstallationFixture::Files{{"browser.exe", "old browser"}, {"readme.txt", "old readme"}}));
}

void UpdateRunTest::lockWithoutRuntimeFolder()
{
    const QString downloads = work->filePath(QStringLiteral("home/tarnwick/"));
    QCOMPARE(runLockPath(QString(), downloads), downloads + QStringLiteral("tarnwick-updater.lock"));
    QCOMPARE(runLockPath(QStringLiteral("/run/user/7"), downloads), QStringLiteral("/run/user/7/tarnwick-updater.lock"));

    // The download folder is made for it, and the run goes on.
    server->setResponse(checkPath, respond(noOffer()));
    UpdateConfig fallback = config();
    fallback.lockPath = runLockPath(QString(), fallback.downloadFolder);
    UpdateRun run(fallback);
    runToEnd(run);
    QCOMPARE(run.outcome(), UpdateRun::NoUpdate);
    QLockFile other(fallback.lockPath);
    QVERIFY(!other.tryLock(0));
}

void UpdateRunTest::cancelWhileUnpacking()
{
    // Six small entries, the worker held as it starts the fourth.
    QList<ZipFixture::Entry> entries;
    for (int i = 0; i < 6; ++i)
        entries << entry(QStringLiteral("f%1.txt").arg(i), "new");
    server->serveUpdate(respond(ZipFixture::bytes(entries)));
    FakeFileSystem fileSystem;
    QSemaphore holding;
    QSemaphore letGo;
    fileSystem.beforeCall = [&](FakeFileSystem::Operation operation, const QString &, int call) {
        if (operation == FakeFileSystem::CreateNew && call == 4) {
            holding.release();
            letGo.acquire();
        }
    };
    UpdateConfig held = config();
    held.fileSystem = &fileSystem;

    UpdateRun run(held);
    connect(&run, &UpdateRun::offered, &run, &UpdateRun::accept, Qt::QueuedConnection);
    run.start();
    QTRY_VERIFY_WITH_TIMEOUT(holding.available() == 1, deadline);
    QCOMPARE(run.state(), UpdateRun::Installing);
    run.cancel();
    letGo.release();
    QTRY_COMPARE_WITH_TIMEOUT(run.state(), UpdateRun::Ended, deadline);
    QCOMPARE(run.outcome(), UpdateRun::Cancelled);
    // The entry being written and those after it are not committed.
    for (int i = 3; i < 6; ++i)
        QVERIFY(!QFile::exists(install() + QStringLiteral("/f%1.txt").arg(i)));
    QVERIFY(QDir(install()).entryList({QStringLiteral(".twk-*")}, QDir::Files | QDir::Hidden).isEmpty());
}

void UpdateRunTest::threadStaysFreeWhileUnpacking()
{
    // The thread that runs the flow is the window's: it must keep its timers on time.
    const qint64 size = qint64(1) << 30;
    const QString package = work->filePath(QStringLiteral("big.zip"));
    QVERIFY(writeZeros(package, size));
    TestResponse file;
    file.bodyFile = package;
    server->serveUpdate(file);
    // Unpacking as fast as it inflates, with no disk in the way.
    FakeFileSystem fileSystem;
    fileSystem.discardWrites = true;
    UpdateConfig big = config();
    big.fileSystem = &fileSystem;

    UpdateRun run(big);
    QElapsedTimer sinceTick;
    qint64 longestGap = 0;
    int ticks = 0;
    QTimer timer;
    timer.setInterval(10);
    connect(&timer, &QTimer::timeout, &timer, [&] {
        if (sinceTick.isValid())
            longestGap = qMax(longestGap, sinceTick.elapsed());
        sinceTick.start();
        ++ticks;
    });
    qint64 lastDone = -1;
    int reports = 0;
    connect(&run, &UpdateRun::stateChanged, &timer, [&](UpdateRun::State state) {
        if (state == UpdateRun::Installing)
            timer.start();
        else if (state == UpdateRun::Ended)
            timer.stop();
    });
    connect(&run, &UpdateRun::progressChanged, &timer, [&](qint64 done, qint64) {
        if (run.state() != UpdateRun::Installing)
            return;
        QVERIFY(done >= lastDone);
        lastDone = done;
        ++reports;
    });
    QElapsedTimer unpacking;
    connect(&run, &UpdateRun::stateChanged, &timer, [&](UpdateRun::State state) {
        if (state == UpdateRun::Installing)
            unpacking.start();
    });
    runToEnd(run);
    const qint64 took = unpacking.elapsed();
    QCOMPARE(run.outcome(), UpdateRun::Updated);
    qInfo("1 GiB unpacked in %lld ms; %d ticks, longest gap %lld ms; %d progress reports", took, ticks, longestGap,
          reports);
    QCOMPARE(lastDone, QFileInfo(package).size());
    // About ten a second, not one per chunk.
    QVERIFY2(reports <= took / 50 + 5, qPrintable(QString::number(reports)));
    QVERIFY2(longestGap <= 50, qPrintable(QString::number(longestGap)));
}

TARNWICK_TEST_GUILESS_MAIN(UpdateRunTest)
#include "tst_updaterun.moc"
