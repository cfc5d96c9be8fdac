// The run without a window: its states, its answers to the user's choices,
// bounded waits, the run lock, file faults from the seam, and a thread that
// stays free while a large package is unpacked.
#include "buildinfo.h"
#include "fakefilesystem.h"
#include "installationfixture.h"
#include "runcopy.h"
#include "runlock.h"
#include "testenvironment.h"
#include "testhelpers.h"
#include "testhttpserver.h"
#include "updaterun.h"
#include "zipfixture.h"

#include <QElapsedTimer>
#include <QFile>
#include <QLockFile>
#include <QRegularExpression>
#include <QSemaphore>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest>

#include <memory>

#include <quazip.h>
#include <quazipfile.h>

using namespace TestHelpers;
using ZipFixture::entry;
using States = QList<UpdateRun::State>;
// The columns of a data table and the values QFETCH reads pass through QVariant, so a type used
// there has to be known to the meta type system. Without these two declarations addColumn would
// not compile for the failure kinds and for the prepared server responses.
Q_DECLARE_METATYPE(UpdateError::Kind)
Q_DECLARE_METATYPE(TestResponse)

namespace {
// Milliseconds, and only an upper bound: the QTRY macros that take it return as soon as their
// condition holds, so a generous value costs time only when a run hangs.
constexpr int deadline = 60000;

// Accepts connections and never answers.
class SilentServer : public QTcpServer
{
protected:
    // Replaces the handling that would queue a pending connection. The client sees its connection
    // made, and then nothing, which is the case a connect error cannot stand for: only the
    // caller's own timeout can end the wait.
    void incomingConnection(qintptr descriptor) override
    {
        // The server is the socket's parent, so the connection stays open as long as the server
        // lives and is closed with it.
        auto *socket = new QTcpSocket(this);
        socket->setSocketDescriptor(descriptor);
    }
};

// A zip of one deflated entry of zeros, written in chunks: large when unpacked, small on the disk.
bool writeZeros(const QString &path, qint64 size)
{
    // The archive and its entry are written through two objects: the QuaZip holds the file on the
    // disk, the QuaZipFile the one entry open in it.
    QuaZip zip(path);
    if (!zip.open(QuaZip::mdCreate))
        return false;
    QuaZipFile file(&zip);
    // No password, no checksum given beforehand, deflate at level 1: the fastest level is enough,
    // since zeros shrink to almost nothing at any of them.
    if (!file.open(QIODevice::WriteOnly, QuaZipNewInfo(QStringLiteral("big.pak")), nullptr, 0, Z_DEFLATED, 1))
        return false;
    // One MiB at a time keeps the memory small whatever the size asked for. The loop writes whole
    // chunks, so a size that is no multiple of a MiB is rounded up; the 1 << 30 used below takes
    // exactly 1024 rounds.
    const QByteArray chunk(1 << 20, '\0');
    for (qint64 done = 0; done < size; done += chunk.size()) {
        if (file.write(chunk) != chunk.size())
            return false;
    }
    // The order matters: closing the entry flushes its last compressed bytes and completes its
    // record, and closing the archive then writes the directory that lists it. Errors of both
    // steps show up only afterwards, which is why the two error codes are read last.
    file.close();
    zip.close();
    return file.getZipError() == ZIP_OK && zip.getZipError() == ZIP_OK;
}
} // namespace

// Drives UpdateRun against a local HTTP server and a work folder on the disk. A test sets what the
// server answers, takes config() and changes what it needs, lets runToEnd play the user, and then
// compares the outcome, the requests the server counted, the installation and the log. Tests that
// need a fault or a pause put a FakeFileSystem between the run and the disk.
class UpdateRunTest : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls init before and cleanup after each row of a table, not once per test function,
    // so a row never sees the files or the request counts of the row before it.
    void init();
    void cleanup();

    // QtTest pairs a slot with its table by name, as states with states_data. The table is filled
    // before init has run for its first row, so the server's address is not known there; rows that
    // need it carry a placeholder such as PACKAGE or PORT, which the test replaces.
    void states_data();
    void states();
    void fileFaults_data();
    void fileFaults();
    void boundedWaits_data();
    void boundedWaits();
    void offeredVersion_data();
    void offeredVersion();
    void installedVersionByItsList_data();
    void installedVersionByItsList();
    void addressesRefused_data();
    void addressesRefused();
    void relativeAddresses_data();
    void relativeAddresses();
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
    void oneRunPerInstallation_data();
    void oneRunPerInstallation();
    void lockWithoutRuntimeFolder();
    void logKeepsItsOwnNames_data();
    void logKeepsItsOwnNames();
    void logLinesStayLines_data();
    void logLinesStayLines();
    void logTellsSupport();
    void systemFolderIsNoInstallation();
    void earlierRunNotUndoneHoldsTheUpdate();
    void cancelWhileUnpacking();
    void destroyedWhileUnpacking();
    void threadStaysFreeWhileUnpacking();
    void rollout_data();
    void rollout();
    void rolloutNumberIsKept();
    void boundedTime_data();
    void boundedTime();
    void slowDownloadResumes();
    void runsFromACopy_data();
    void runsFromACopy();
    void copyRemovesEarlierCopies();
    void copyHoldsTheProgramsFiles();

private:
    // Builds a new configuration on every call from the work folder and the server of the current
    // row. The tests rely on that: they change a copy for one run and call it again for the plain
    // paths.
    UpdateConfig config() const;
    QString install() const { return work->install(); }
    // Runs until the end, answering the offer and the box as given.
    void runToEnd(UpdateRun &run, bool accept = true, const QList<bool> &retries = {});
    // A run whose download the server cuts at half the package: what it leaves behind.
    qint64 cutRun(const QByteArray &package, const TestResponse &headers);
    // The name a download has until it is complete. What is needed to resume it stands beside it
    // under the same name with .json added; tests look at both files.
    QString partial() const { return config().downloadFolder + QStringLiteral("update_2.0.zip.partial"); }

    // Both are made anew by init, and config() reads both, so it may be called only between init
    // and cleanup.
    QScopedPointer<InstallationFixture::WorkFolder> work;
    QScopedPointer<TestHttpServer> server;
};

// A failed check in here makes QtTest skip the test itself, so a row does not go on without its
// folder or its listening server.
void UpdateRunTest::init()
{
    work.reset(new InstallationFixture::WorkFolder);
    // The installation folder exists but is empty. A test that needs an old version of a file
    // writes it itself, so a file found there after a run is the test's or the run's.
    QVERIFY(QDir().mkpath(install()));
    server.reset(new TestHttpServer);
    QVERIFY(server->listen());
}

// The server goes first because it can be serving a file that lies in the work folder, as the one
// GiB test has it do; the folder is removed once nobody reads from it.
void UpdateRunTest::cleanup()
{
    server.reset();
    work.reset();
}

// Every path lies in the row's own work folder, the lock included, so a test does not meet the
// lock or the downloads of an updater in use on the same machine.
UpdateConfig UpdateRunTest::config() const
{
    UpdateConfig config;
    config.serviceUrl = server->baseUrl();
    config.version = QStringLiteral("1.1.0.001");
    // Ends with a slash, unlike the installation folder: the tests append a file name to it
    // directly, but write "/browser.exe" after install(). The folder itself is not made here, and
    // some tests check that a run did not make it either.
    config.downloadFolder = work->filePath(QStringLiteral("home/tarnwick/"));
    config.installFolder = install();
    config.lockPath = work->filePath(QStringLiteral("tarnwick-updater.lock"));
    return config;
}

// Plays the user. The offer is answered with accept or decline, a "blocked" box with the next
// entry of retries, and the event loop runs until the state is Ended.
void UpdateRunTest::runToEnd(UpdateRun &run, bool accept, const QList<bool> &retries)
{
    int asked = 0;
    // Queued, so the answer arrives after the signal has returned to the event loop, as a click
    // would, and the run is not entered again from inside its own emit.
    connect(&run, &UpdateRun::offered, &run, [&run, accept] { accept ? run.accept() : run.decline(); },
            Qt::QueuedConnection);
    connect(&run, &UpdateRun::blocked, &run, [&run, &asked, retries] {
        // The index moves on only when there is an entry left to read. With {true, true} the first
        // two boxes get Retry and a third would get Quit; with {false} the first gets Quit. An
        // empty list quits at the first box, so a fault nobody expected cannot loop for ever.
        asked < retries.size() && retries.at(asked++) ? run.retry() : run.quit();
    }, Qt::QueuedConnection);
    // A run that has been started already is only answered and waited for; a fresh one is started
    // after both connections stand, so no early signal is missed.
    if (run.state() == UpdateRun::Idle)
        run.start();
    // On a timeout this macro returns from the helper, not from the test that called it. The
    // caller goes on, which is why the tests check the outcome or the failure themselves
    // afterwards.
    QTRY_COMPARE_WITH_TIMEOUT(run.state(), UpdateRun::Ended, deadline);
}

// A row names the whole sequence of states, so a state entered twice, left out or entered in
// another order fails it, not just a wrong end.
void UpdateRunTest::states_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("checkStatus");
    QTest::addColumn<bool>("accept");
    QTest::addColumn<States>("states");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<UpdateError::Kind>("failure");

    // PACKAGE stands for the address of a good package and JUNK, further down, for that of a file
    // which is no zip; the test puts in the server's addresses.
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
    // The body is the same good offer as in the first row. Only the status differs, so the row
    // shows that an offer is not taken from an answer with an error status.
    QTest::newRow("server error") << offered << 500 << true << States{UpdateRun::Checking, UpdateRun::Ended}
                                  << int(UpdateRun::Failed) << UpdateError::Network;
    QTest::newRow("not xml") << QByteArray("<html>") << 200 << true << States{UpdateRun::Checking, UpdateRun::Ended}
                             << int(UpdateRun::Failed) << UpdateError::UnreadableAnswer;
    QTest::newRow("empty answer") << QByteArray() << 200 << true << States{UpdateRun::Checking, UpdateRun::Ended}
                                  << int(UpdateRun::Failed) << UpdateError::EmptyAnswer;
    // The download itself succeeds here, and so the run gets as far as Installing: that the bytes
    // are no archive is noticed only when they are opened.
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

    // The answer is a copy fetched for this row, so replacing in it leaves the table alone. A row
    // without the placeholder, such as the HTML one, passes through unchanged.
    answer.replace("PACKAGE", server->url(packagePath).toUtf8());
    answer.replace("JUNK", server->url(QStringLiteral("/files/junk.zip")).toUtf8());
    server->setResponse(checkPath, respond(answer, checkStatus, checkStatus == 200 ? "OK" : "Error"));
    // One entry replaces a file that is there, the other makes a new file in a new folder. The two
    // checks at the end look at both, so an update carried out by half does not pass.
    server->setResponse(packagePath, respond(ZipFixture::bytes({entry("browser.exe", "new"), entry("res/a.pak", "a")})));
    server->setResponse(QStringLiteral("/files/junk.zip"), respond("not a zip"));
    QVERIFY(writeFile(install() + QStringLiteral("/browser.exe"), "old"));

    UpdateRun run(config());
    // The spies are set up before the start, so the change to Checking is caught too. Idle is not
    // in the expected lists because the run begins in it and no change announces it.
    QSignalSpy changes(&run, &UpdateRun::stateChanged);
    QSignalSpy ended(&run, &UpdateRun::ended);
    runToEnd(run, accept);

    States seen;
    for (const QList<QVariant> &change : changes)
        seen << change.at(0).value<UpdateRun::State>();
    QCOMPARE(seen, states);
    // The end is announced exactly once, whichever way the run took.
    QCOMPARE(ended.size(), 1);
    QCOMPARE(int(run.outcome()), outcome);
    QCOMPARE(run.failure().kind, failure);
    // One flag for both files: after Updated the old file is replaced and the new one is there,
    // after any other outcome of the table neither has happened.
    const bool updated = outcome == UpdateRun::Updated;
    QCOMPARE(readFile(install() + QStringLiteral("/browser.exe")), QByteArray(updated ? "new" : "old"));
    QCOMPARE(QFile::exists(install() + QStringLiteral("/res/a.pak")), updated);
}

// The column "faults" says how often the replace fails, "retries" what the user answers, and
// "boxes" how often the user is expected to be asked. A permission, volume or disk fault must show
// no box at all.
void UpdateRunTest::fileFaults_data()
{
    QTest::addColumn<UpdateError::Kind>("kind");
    QTest::addColumn<int>("faults");
    QTest::addColumn<QList<bool>>("retries");
    QTest::addColumn<int>("boxes");
    QTest::addColumn<int>("outcome");

    // "In use" asks; Retry once the file is free finishes, Quit ends.
    QTest::newRow("in use, retry") << UpdateError::InUse << 1 << QList<bool>{true} << 1 << int(UpdateRun::Updated);
    // Traced: the first replace fails and asks, Retry runs into the second fault and asks again,
    // the second Retry finds the file free. Two faults, two boxes, one finished update.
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

    // The package has a second entry after the one that fails, so a retry also has to carry on
    // with the rest of the package.
    server->serveUpdate(respond(ZipFixture::bytes({entry("browser.exe", "new browser"), entry("last.txt", "last")})));
    QVERIFY(writeFile(install() + QStringLiteral("/browser.exe"), "old browser"));
    // The replace of browser.exe fails the given number of times; -1: for ever.
    FakeFileSystem fileSystem;
    // Only the replace that ends in /browser.exe is hit; other file operations go through as
    // usual. A row with 0 would run with no fault at all.
    if (faults != 0)
        fileSystem.fail({FakeFileSystem::Replace, FakeFileSystem::endsWith(QStringLiteral("/browser.exe")), 1, kind,
                         QStringLiteral("injected"), 1, faults});
    // The configuration holds only a pointer, so the file system is declared before the run:
    // locals are destroyed in reverse order, and the run is gone before the object it works
    // through.
    UpdateConfig withFaults = config();
    withFaults.fileSystem = &fileSystem;

    UpdateRun run(withFaults);
    QSignalSpy blocked(&run, &UpdateRun::blocked);
    runToEnd(run, true, retries);

    QCOMPARE(blocked.size(), boxes);
    // The box names the file as the package does, relative to the installation, while the failure
    // of an ended run, checked below, carries the full path on the disk.
    for (const QList<QVariant> &box : blocked)
        QCOMPARE(box.at(0).value<UpdateError>().entry, QStringLiteral("browser.exe"));
    QCOMPARE(int(run.outcome()), outcome);
    const bool updated = outcome == UpdateRun::Updated;
    QCOMPARE(readFile(install() + QStringLiteral("/browser.exe")), QByteArray(updated ? "new browser" : "old browser"));
    // Only a failed run is asked for its reason. The kind, the path and the text must come through
    // unchanged from the file operation to the failure.
    if (outcome == UpdateRun::Failed) {
        QCOMPARE(run.failure().kind, kind);
        QCOMPARE(run.failure().path, install() + QStringLiteral("/browser.exe"));
        QCOMPARE(run.failure().text, QStringLiteral("injected"));
    }
    // Staged files have names that begin with a dot, which Unix lists as hidden, so without the
    // Hidden flag this check would pass whatever was left. It holds for each row: after an update,
    // after Quit and after a failure.
    const QStringList temporaries = QDir(install()).entryList({QStringLiteral(".twk-*")}, QDir::Files | QDir::Hidden);
    QVERIFY2(temporaries.isEmpty(), qPrintable(temporaries.join(QLatin1Char(' '))));
}

void UpdateRunTest::boundedWaits_data()
{
    QTest::addColumn<bool>("silentCheck");
    QTest::newRow("check never answered") << true;
    QTest::newRow("download stalls") << false;
}

// The two rows stop at different places: one server takes the connection and sends nothing, the
// other sends the first 100 of 4096 bytes and then pauses without closing. In both the connection
// stays up, so only the run's own timeouts can end it.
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
    // The two timeouts differ so that the failure tells which one ran out: its code holds seconds,
    // 1 for the check's 1000 ms and 2 for the download's 2000 ms.
    waits.checkTimeout = 1000;
    waits.downloadTimeout = 2000;

    UpdateRun run(waits);
    runToEnd(run);
    QCOMPARE(run.outcome(), UpdateRun::Failed);
    QCOMPARE(run.failure().kind, UpdateError::Timeout);
    QCOMPARE(run.failure().code, silentCheck ? 1 : 2);
    // With a check that is never answered no package may have been asked for; a stalled download
    // is not tried a second time.
    QCOMPARE(server->requestCount(packagePath), silentCheck ? 0 : 1);
}

// Versions are compared part by part. In "1.9" and "1.10" the second parts are 9 and 10, so the
// second is newer although it sorts first as text; "001" and "1" are the same number. Where a part
// is no number, as "beta" and "rc", text order decides.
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

    // The answer is written out here because the row's version has to stand in it. No package is
    // served at the address: the run declines, so the download is not reached.
    server->setResponse(checkPath, respond("<update><result>true</result><version>" + offered.toUtf8() + "</version><download>"
                                           + server->url(packagePath).toUtf8() + "</download></update>"));
    UpdateConfig versions = config();
    versions.version = installed;
    UpdateRun run(versions);
    // From here on the name stands for the spy and hides the helper function offer().
    QSignalSpy offer(&run, &UpdateRun::offered);
    runToEnd(run, false);
    QCOMPARE(offer.size(), offers ? 1 : 0);
    // Both signs must agree: a version that is not newer ends as NoUpdate without the user being
    // asked at all.
    QCOMPARE(run.outcome(), offers ? UpdateRun::Declined : UpdateRun::NoUpdate);
}

// The version the check sends can come from two places, the setting and the installation's own
// file list. The later of the two counts, and the log says so when the list has overruled the
// setting.
void UpdateRunTest::installedVersionByItsList_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QByteArray>("list"); // the installation's .tarnwick/files; empty: none
    QTest::addColumn<QString>("asked");   // the version the check sends
    QTest::addColumn<QString>("logged");  // a line the log holds; empty: none

    // A list that carries a version: a header line, the version, then a line per file with its
    // hash and its size, parted by tabs. The 64 letters only have the length of a hash; no file is
    // compared with them here.
    const QByteArray hashed = "tarnwick-files\t1\nversion\t2.0.0.001\nfile\tbrowser.exe\t" + QByteArray(64, 'a') + "\t3\n";
    // A setting left behind, or lowered by hand, brings no older release back.
    QTest::newRow("the list's later version") << "1.0.0.001" << hashed << "2.0.0.001"
                                              << "installed: 2.0.0.001 by its file list, 1.0.0.001 by the settings";
    // When the setting is the later one it is sent, and the log has nothing to tell about the
    // list.
    QTest::newRow("the setting's later version") << "3.0.0.001" << hashed << "3.0.0.001" << "";
    QTest::newRow("a list of names only") << "1.0.0.001" << QByteArray("browser.exe\n") << "1.0.0.001" << "";
    QTest::newRow("no list") << "1.0.0.001" << QByteArray() << "1.0.0.001" << "";
    QTest::newRow("a list over its bound") << "1.0.0.001" << hashed + QByteArray(16 << 20, '\n') << "1.0.0.001"
                                           << "installed file list taken for none";
}

void UpdateRunTest::installedVersionByItsList()
{
    QFETCH(QString, setting);
    QFETCH(QByteArray, list);
    QFETCH(QString, asked);
    QFETCH(QString, logged);

    // A row with an empty list gets no file, which is a different case from a file with nothing in
    // it.
    if (!list.isEmpty()) {
        QVERIFY(QDir().mkpath(install() + QStringLiteral("/.tarnwick")));
        QVERIFY(writeFile(install() + QStringLiteral("/.tarnwick/files"), list));
    }
    server->setResponse(checkPath, respond("<update><result>false</result></update>"));
    UpdateConfig versions = config();
    versions.version = setting;
    versions.logPath = versions.downloadFolder + QStringLiteral("update.log");
    // Made beforehand, since this run downloads nothing and would not make the folder for its log.
    QVERIFY(QDir().mkpath(versions.downloadFolder));
    UpdateRun run(versions);
    runToEnd(run, false);
    QCOMPARE(run.outcome(), UpdateRun::NoUpdate);
    QCOMPARE(server->requestTargets().size(), 1);
    // The whole target is compared, so the version is sent as it was written in its source, with
    // the zeros of "001", and no other parameter is added.
    QCOMPARE(server->requestTargets().first(), checkPath + QStringLiteral("?versionNumber=") + asked);
    const QByteArray log = readFile(versions.logPath);
    // A row that expects no line has to prove it: the log may not mention the file list at all.
    if (!logged.isEmpty())
        QVERIFY2(log.contains(logged.toUtf8()), log.constData());
    else
        QVERIFY2(!log.contains("file list"), log.constData());
}

// Addresses an answer might carry which the run may not fetch. The "none" row is an offer whose
// download element is empty.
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
    // The helper offer() had to be called before this line, because the spy takes over its name.
    QSignalSpy offer(&run, &UpdateRun::offered);
    runToEnd(run);
    QCOMPARE(run.outcome(), UpdateRun::Failed);
    QCOMPARE(run.failure().kind, UpdateError::AddressRefused);
    // The failure repeats the address exactly as the answer had it, so that a log shows what was
    // refused.
    QCOMPARE(run.failure().path, address);
    QCOMPARE(offer.size(), 0);
    // The refusal belongs to the check. Nobody was asked, nothing was prepared for a download, and
    // so even the download folder does not exist.
    QVERIFY(!QFile::exists(config().downloadFolder));
}

// The base is the address of the check, the service's path with /clientversion behind it. A
// relative name takes the place of that last segment: "update_2.0.zip" against
// /tarnwick/clientversion becomes /tarnwick/update_2.0.zip, and "../files/..." against
// /tarnwick/stable/clientversion goes up from /tarnwick/stable/ to /tarnwick/files/.
void UpdateRunTest::relativeAddresses_data()
{
    QTest::addColumn<QString>("service");  // the service's address after the server's
    QTest::addColumn<QString>("download"); // as the answer writes it; PORT: the server's
    QTest::addColumn<QString>("fetched");  // the path the package is asked for

    // As a browser resolves a link: against the check's own address, its query not carried.
    QTest::newRow("beside the answer") << "/tarnwick" << "update_2.0.zip" << "/tarnwick/update_2.0.zip";
    QTest::newRow("in a folder below") << "/tarnwick" << "files/update_2.0.zip" << "/tarnwick/files/update_2.0.zip";
    QTest::newRow("up and over") << "/tarnwick/stable" << "../files/update_2.0.zip" << "/tarnwick/files/update_2.0.zip";
    QTest::newRow("from the host's root") << "/tarnwick" << "/files/update_2.0.zip" << "/files/update_2.0.zip";
    QTest::newRow("the host named, not the scheme")
        << "/tarnwick" << "//127.0.0.1:PORT/files/update_2.0.zip" << "/files/update_2.0.zip";
    // The query belongs to the service's address, so it is still there when the check is made, but
    // it may not end up on the address of the package.
    QTest::newRow("the service's query stays behind")
        << "/tarnwick?channel=beta" << "update_2.0.zip" << "/tarnwick/update_2.0.zip";
    QTest::newRow("a blank encoded") << "/tarnwick" << "update 2.0.zip" << "/tarnwick/update%202.0.zip";
    QTest::newRow("absolute, as before") << "/tarnwick" << "http://127.0.0.1:PORT/files/update_2.0.zip"
                                         << "/files/update_2.0.zip";
}

void UpdateRunTest::relativeAddresses()
{
    QFETCH(QString, service);
    QFETCH(QString, download);
    QFETCH(QString, fetched);

    // The server picks its port when it starts listening, so rows that name a host write PORT in
    // its place.
    const QString port = QString::number(QUrl(server->baseUrl()).port());
    download.replace(QLatin1String("PORT"), port);
    // The path without the query, since the check's path comes before the question mark: for
    // "/tarnwick?channel=beta" the server must answer at /tarnwick/clientversion.
    const QString checked = service.section(QLatin1Char('?'), 0, 0) + QStringLiteral("/clientversion");
    server->setResponse(checked, respond(offer(download)));
    server->setResponse(fetched, respond(ZipFixture::bytes({entry("browser.exe", "new")})));
    UpdateConfig relative = config();
    relative.serviceUrl = server->baseUrl() + service;
    relative.logPath = relative.downloadFolder + QStringLiteral("update.log");

    UpdateRun run(relative);
    runToEnd(run);
    QCOMPARE(run.outcome(), UpdateRun::Updated);
    // The package is served at the resolved path only, so a wrongly resolved address would find
    // nothing there, and this count would stay at zero.
    QCOMPARE(server->requestCount(fetched), 1);
    QCOMPARE(readFile(install() + QStringLiteral("/browser.exe")), QByteArray("new"));
    // What is downloaded, logged and kept is the resolved address.
    const QByteArray log = readFile(relative.logPath);
    QVERIFY2(log.contains("download: " + server->url(fetched).toUtf8() + " into "), log.constData());
}

void UpdateRunTest::answerIsBounded_data()
{
    QTest::addColumn<TestResponse>("answer");
    // The answer begins with a complete and valid offer and is then filled up with 2 MiB of
    // blanks. Reading only the beginning would find an update; the size alone has to refuse it.
    QTest::newRow("2 MiB") << respond(offer(QStringLiteral("http://127.0.0.1:9/u.zip")) + QByteArray(2 << 20, ' '));
    // No length, and no end: only the bound ends it.
    TestResponse endless = respond(QByteArray(8 << 20, '<'));
    // With no announced length the run cannot refuse beforehand and has to count what arrives. The
    // server sends 4 MiB, well past the bound, and then pauses with the connection open, so
    // waiting for the end would never finish.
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
    // The code is the bound itself, 1 << 20 or 1048576 bytes, and not the number of bytes
    // received.
    QCOMPARE(run.failure().code, 1 << 20);
}

// None of the three responses carries an ETag or a Last-Modified, so what has arrived cannot be
// resumed later and has to go. They differ in how the transfer breaks: a reset halfway, a close
// ten bytes before the end, and an announced length that cannot be stored.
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
    // The header overrides the true length of the package. Together with the stall after 1000
    // bytes it shows that the announced number is enough: the run ends without waiting for the
    // body.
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
    // readFile gives this text for a file that does not exist, so the comparison tells a package
    // that was never put in place from one left there empty.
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

// The updater knows its earlier packages by the list, not by their names. notes.zip is a zip in
// the same folder but not listed, so it stays; the entry "../outside.zip" is listed but leads out
// of the folder, so it may not be followed.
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
    // The failing row gets a complete download that is no archive. The earlier packages are then
    // still there, so they are removed only once an update has succeeded.
    server->serveUpdate(respond(updated ? ZipFixture::bytes({entry("browser.exe", "new")}) : QByteArray("not a zip")));

    UpdateRun run(config());
    runToEnd(run);
    QCOMPARE(run.outcome(), updated ? UpdateRun::Updated : UpdateRun::Failed);
    // The package of this run stays in both rows, even when it could not be read.
    QStringList expected{QStringLiteral("notes.zip"), QStringLiteral("packages.list"), QStringLiteral("update_2.0.zip")};
    if (!updated)
        expected << QStringLiteral("update_1.0.zip") << QStringLiteral("update_1.5.zip");
    // The directory listing comes sorted by name, so the expected list is brought into the same
    // order before the two are compared.
    expected.sort();
    QCOMPARE(QDir(folder).entryList(QDir::Files, QDir::Name), expected);
    QVERIFY(QFile::exists(work->filePath(QStringLiteral("home/outside.zip"))));
    // After a success the list names the new package alone; the entry that led outside is gone
    // from it, though the file it pointed to is untouched.
    if (updated)
        QCOMPARE(readFile(folder + QStringLiteral("packages.list")), QByteArray("update_2.0.zip\n"));
}

// Serves the package with the given headers but closes after half of it, and returns how many
// bytes the run kept. The result is 0 when no partial file is there, since QFileInfo gives that
// size for a file that does not exist.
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
    // Only a warning: a QVERIFY returns without a value, which does not compile in a function that
    // returns one. The callers check what was kept.
    if (kind != UpdateError::Network && kind != UpdateError::Truncated)
        qWarning("the cut run ended with %d", int(kind));
    return QFileInfo(partial()).size();
}

// Each row cuts one download at the half and lets a second run find the rest. The first columns
// say what the server tells about the file, the later ones what the second run asks for, whether
// it could continue, and how many package requests both runs make together.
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
    // The limit is just over one package: at most half was kept and the other half is fetched.
    // With a strong ETag present, that is named in If-Range, although a date is there as well.
    QTest::newRow("by ETag") << QByteArray("\"v1\"") << date << honour << false << QByteArray("\"v1\"") << true << 2 << 1.05;
    QTest::newRow("by Last-Modified") << QByteArray() << date << honour << false << date << true << 2 << 1.05;
    // If-Range may not carry a weak tag.
    QTest::newRow("weak ETag, by Last-Modified") << QByteArray("W/\"v1\"") << date << honour << false << date << true << 2 << 1.05;
    QTest::newRow("weak ETag alone") << QByteArray("W/\"v1\"") << QByteArray() << honour << false << QByteArray() << false
                                     << 2 << 1.55;
    QTest::newRow("no validator") << QByteArray() << QByteArray() << honour << false << QByteArray() << false << 2 << 1.55;
    // A server that ignores the range answers with the whole package, and that answer can be used
    // as it is: still two requests. Half a package was kept in vain and a whole one sent, which
    // makes 1.5, and the limit leaves a little above it.
    QTest::newRow("server without ranges") << QByteArray("\"v1\"") << QByteArray() << int(TestResponse::IgnoreRanges) << false
                                           << QByteArray("\"v1\"") << false << 2 << 1.55;
    // If-Range names "v1" while the file is now "v2", so the server sends the new file whole.
    // Appending it to the old half would join two different packages.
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

    // The two packages have the same size of content but different bytes, so an archive put
    // together from both could not pass for either.
    const QByteArray package = ZipFixture::bytes({entry("browser.exe", ZipFixture::largeContent(2 << 20, 11))});
    const QByteArray other = ZipFixture::bytes({entry("browser.exe", ZipFixture::largeContent(2 << 20, 12))});
    TestResponse headers;
    if (!etag.isEmpty())
        headers.addHeader("ETag", etag);
    if (!lastModified.isEmpty())
        headers.addHeader("Last-Modified", lastModified);
    // The first run. What it kept decides what the second one has to ask for.
    const qint64 kept = cutRun(package, headers);
    // The server's count goes on over both runs, so this mark is needed to tell the second run's
    // bytes from the first's.
    const qint64 sentBeforeCut = server->bytesSent(packagePath);
    // A row that expects an If-Range header is one whose first answer carried something to
    // recognise the file by. In the others nothing may have been kept, neither bytes nor the state
    // file.
    const bool validator = !ifRange.isEmpty();
    QCOMPARE(kept > 0, validator);
    QVERIFY(kept <= package.size() / 2);
    QCOMPARE(QFile::exists(partial() + QStringLiteral(".json")), validator);
    QVERIFY(!QFile::exists(config().downloadFolder + QStringLiteral("update_2.0.zip")));

    TestResponse second = headers;
    second.body = changed ? other : package;
    // Replaces the headers instead of adding to them, since the old ETag may not be sent beside
    // the new one.
    if (changed)
        second.headers = {qMakePair(QByteArray("ETag"), QByteArray("\"v2\""))};
    second.ranges = TestResponse::Ranges(ranges);
    server->serveUpdate(second);
    UpdateRun run(config());
    QList<QPair<qint64, qint64>> progress;
    // The same signal also reports the unpacking, so the state is asked first; otherwise the first
    // and last values checked below could come from the installation.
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
    // Finds the second run's first package request. With two requests in total it is the last one
    // to that path, so 0 is taken off; with three, the last one is the fresh start and the one
    // before it is wanted, so 1 is taken off. The two stand next to each other because the check
    // comes before both.
    const int asked = server->requestTargets().lastIndexOf(packagePath) - (requests - 2);
    // The range starts at the first byte not yet there and has no end, for example "bytes=1000-"
    // when 1000 bytes were kept. A run that kept nothing sends no Range header.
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
    // What the package cost in all: the bytes kept from the first run plus what the second was
    // sent. With 1 MiB kept and 2 MiB sent in all, of which 1 MiB came before the cut, that is 1 +
    // 2 - 1 = 2 MiB. The 1024 bytes per request allow for the response heads.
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
    // Makes the length agree with what the request asked for. Only the start named in the answer's
    // range is then wrong, so a check of the length alone would not notice it.
    lying.addHeader("Content-Length", QByteArray::number(package.size() - kept));
    server->serveUpdate(lying);
    // Starting over asks for all of it, which a server then sends as it is.
    TestResponse whole = headers;
    whole.body = package;
    // The server outlives this function, and the lambda refers to its locals. As the context
    // object, the guard ends the connection when the function is left.
    QObject guard;
    connect(server.data(), &TestHttpServer::requestReceived, &guard, [&](const QString &target) {
        // The cut run made the first request and the resumed one the second, so the third is the
        // fresh start. The response is changed as that request arrives and serves it already.
        if (target == packagePath && server->requestCount(packagePath) == 3)
            server->setResponse(packagePath, whole);
    });

    UpdateRun run(config());
    runToEnd(run);
    QVERIFY2(run.outcome() == UpdateRun::Updated, qPrintable(run.failure().describe()));
    QCOMPARE(server->requestCount(packagePath), 3);
    QCOMPARE(readFile(install() + QStringLiteral("/browser.exe")), ZipFixture::largeContent(2 << 20, 11));
}

// Three runs after the cut one, over the same partial file: one the server turns away, one
// cancelled halfway through, one that finishes. After each the file on the disk is compared with
// what the next request asks for.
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
    // Half of what is still to come. With at most half the package kept before, at most three
    // quarters are there after this run, so the last one always has something to fetch.
    stalled.cutAfter = (package.size() - kept) / 2;
    server->serveUpdate(stalled);
    {
        UpdateRun run(config());
        connect(&run, &UpdateRun::offered, &run, &UpdateRun::accept, Qt::QueuedConnection);
        run.start();
        // Waits for the file on the disk to grow, not for a signal, so the cancel certainly comes
        // after new bytes have been stored.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(partial()).size() > kept, deadline);
        run.cancel();
        // The outcome is read straight after cancel(), without the event loop: during a download
        // the cancel takes effect at once.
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
    // The last request starts where the cancelled run stopped, not where the first one did.
    QCOMPARE(server->requestHeader(server->requestTargets().size() - 1, "Range"),
             "bytes=" + QByteArray::number(more) + '-');
    QCOMPARE(readFile(config().downloadFolder + QStringLiteral("update_2.0.zip")), package);
}

// Which partial downloads are left depends on the answer. Declining touches none of them, so the
// offered one can still be resumed; an answer without an update, or an install that was tried,
// clears those in the list. notes.zip.partial is not the updater's and stays in each row.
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
    // Writes the pair a cut run leaves: the first four bytes of the real package and the state
    // that describes them.
    const auto plant = [&](const QString &name, const QString &url) {
        // The validator is an ETag with its own quotes, so they are escaped once more inside the
        // JSON string. "received" has to agree with the four bytes in the file, and the total of
        // -1 stands for a length that was not known.
        const QByteArray state = "{\"url\": \"" + url.toUtf8() + "\", \"validator\": \"\\\"v1\\\"\", \"total\": -1, \"received\": 4}";
        // Taken from the package itself, so a run that continues at byte 4 ends up with the
        // correct file.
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
        // Proves that the planted state was accepted. A run that started afresh could reach the
        // same outcome, but its request would have no range.
        QCOMPARE(server->requestHeader(server->requestTargets().size() - 1, "Range"), QByteArray("bytes=4-"));
        QCOMPARE(run.outcome(), answer == QLatin1String("update") ? UpdateRun::Updated : UpdateRun::Failed);
    }
    left.sort();
    QCOMPARE(QDir(folder).entryList(QDir::Files, QDir::Name), left);
}

// The log is written by the run that holds the lock. The test begins and ends with a run that
// finds the lock taken, and looks in between at a success and a failure.
void UpdateRunTest::logTellsWhatHappened()
{
    UpdateConfig logged = config();
    logged.logPath = logged.downloadFolder + QStringLiteral("update.log");
    server->serveUpdate(respond(ZipFixture::bytes({entry("browser.exe", "new")})));

    // Another run holds the lock: the folder it may be using is not even made for a log.
    {
        // A lock object of its own counts as another holder even in the same process, so no second
        // program is needed.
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
    // The steps expected of a plain update. The offer of the helper has no version element, which
    // the log says in words, and the last text is there because this configuration has no keys.
    for (const char *step : {"check: installed 1.1.0.001, asking http://", "offered: (no version) at http://", "download: http://",
                             "downloaded: ", "end: Updated", "this updater does not verify updates"})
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
    // Compared as a whole: the run that found the lock held has not added so much as a line about
    // its own failure.
    QCOMPARE(readFile(logged.logPath), text);
}

// An empty path stands for the usual lock, which the test then holds itself; the other row gives a
// path at which no lock can be made.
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
    // Constructing the object takes no lock. It is taken below only in the row that needs it held.
    QLockFile other(locked.lockPath);
    if (lockPath.isEmpty()) {
        QVERIFY(other.tryLock(0));
    } else {
        // The lock's folder would have to be this plain file, which the system refuses for any
        // user. A folder without write permission would not stop root.
        QVERIFY(writeFile(work->filePath(QStringLiteral("plain-file")), "a file"));
        locked.lockPath = work->filePath(lockPath);
    }

    UpdateRun run(locked);
    run.start();
    // No waiting: a run that does not get its lock has ended by the time start() returns.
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
    // A folder of the system that exists on Unix machines. The run must refuse it by what it is,
    // and before it touches anything, so nothing is ever written there.
    system.installFolder = QStringLiteral("/usr");
#endif
    UpdateRun run(system);
    run.start();
    QCOMPARE(run.state(), UpdateRun::Ended);
    QCOMPARE(run.failure().kind, UpdateError::FolderRefused);
    // An update is on offer at the server, so if the check were made after all it would show up as
    // a request here.
    QTest::qWait(50);
    QVERIFY(server->requestTargets().isEmpty());
}

// Two locks are at work: one belongs to the user and lies in the runtime folder or the download
// folder, the other to the installation. In these rows the second run's own lock is free, so only
// the installation's can stop it.
void UpdateRunTest::oneRunPerInstallation_data()
{
    // The second run over the same installation, with a lock of its own user that nothing holds.
    QTest::addColumn<QString>("runtime");
    QTest::addColumn<QString>("home");
    QTest::newRow("another runtime folder") << "runtime-2" << "home";
    QTest::newRow("no runtime folder") << QString() << "home";
    QTest::newRow("another user") << "runtime-3" << "home-3";
}

void UpdateRunTest::oneRunPerInstallation()
{
    QFETCH(QString, runtime);
    QFETCH(QString, home);

    server->serveUpdate(respond(ZipFixture::bytes({entry("browser.exe", "new")})));
    UpdateConfig first = config();
    first.logPath = first.downloadFolder + QStringLiteral("update.log");
    UpdateRun running(first);
    running.start();
    // Stops at the offer, which is where a real run waits longest. It holds the installation's
    // lock while nobody answers.
    QTRY_COMPARE_WITH_TIMEOUT(running.state(), UpdateRun::Offered, deadline);

    // What recovery would take for a killed run's: the live run's, which the second must leave alone.
    const QString staged = install() + QStringLiteral("/.twk-Ab12Cd");
    QVERIFY(writeFile(staged, "staged"));
    const QByteArray firstLog = readFile(first.logPath);
    UpdateConfig second = config();
    second.downloadFolder = work->filePath(home + QStringLiteral("/tarnwick/"));
    second.logPath = second.downloadFolder + QStringLiteral("update.log");
    if (runtime.isEmpty()) {
        // Without a runtime folder the lock moves into the download folder; with the same home in
        // that row it is still a different path from the first run's.
        second.lockPath = runLockPath(QString(), second.downloadFolder);
    } else {
        QVERIFY(QDir().mkpath(work->filePath(runtime)));
        second.lockPath = runLockPath(work->filePath(runtime), second.downloadFolder);
    }
    QVERIFY(second.lockPath != first.lockPath);
    {
        UpdateRun other(second);
        other.start();
        QCOMPARE(other.state(), UpdateRun::Ended);
        QCOMPARE(other.failure().kind, UpdateError::AlreadyRunning);
        // The failure names the installation's lock and not the second run's own, which shows at
        // which of the two it stopped.
        QCOMPARE(other.failure().path, installationLockPath(install()));
    }
    // The one request is the check of the first run. The second made none, and wrote neither to
    // its own log nor to the first one's.
    QCOMPARE(server->requestTargets().size(), 1);
    QCOMPARE(readFile(staged), QByteArray("staged"));
    QVERIFY(!QFile::exists(second.logPath));
    QCOMPARE(readFile(first.logPath), firstLog);
    QVERIFY(QFile::remove(staged));

    // The first run goes on as if nothing had happened: being found by another run has not
    // disturbed its lock or its files.
    running.accept();
    QTRY_COMPARE_WITH_TIMEOUT(running.state(), UpdateRun::Ended, deadline);
    QCOMPARE(running.outcome(), UpdateRun::Updated);
    // Let go at the end: the next run over it goes ahead.
    server->setResponse(checkPath, respond(noOffer()));
    UpdateRun next(second);
    runToEnd(next);
    QCOMPARE(next.outcome(), UpdateRun::NoUpdate);
}

// The last part of a package's address becomes its file name. These are names which the updater
// uses itself in the same folder, including one that Windows would treat as the log because it
// ignores case and a dot at the end.
void UpdateRunTest::logKeepsItsOwnNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("the log") << "update.log";
    QTest::newRow("its older copy") << "update.log.1";
    QTest::newRow("the list") << "packages.list";
    QTest::newRow("the log as Windows folds it") << "Update.LOG.";
    QTest::newRow("another package's partial") << "update_2.0.zip.partial";
}

void UpdateRunTest::logKeepsItsOwnNames()
{
    QFETCH(QString, name);

    UpdateConfig logged = config();
    logged.logPath = logged.downloadFolder + QStringLiteral("update.log");
    const QString folder = logged.downloadFolder;
    QVERIFY(QDir().mkpath(folder));
    // A list that names the log, as a run that saved a package under its name wrote it.
    QVERIFY(writeFile(folder + QStringLiteral("packages.list"), "update.log\nupdate.log.1\n"));
    QVERIFY(writeFile(folder + QStringLiteral("update.log.1"), "older lines\n"));
    const QString path = QStringLiteral("/files/") + name;
    server->setResponse(checkPath, respond(offer(server->url(path))));
    const QByteArray package = ZipFixture::bytes({entry("browser.exe", "new")});
    server->setResponse(path, respond(package));

    UpdateRun run(logged);
    runToEnd(run);
    QCOMPARE(run.outcome(), UpdateRun::Updated);
    // The name gets .package added and so stays clear of the updater's own files. The list holds
    // the name as it was changed, so that the next cleaning finds the file.
    QCOMPARE(readFile(folder + name + QStringLiteral(".package")), package);
    QCOMPARE(readFile(folder + QStringLiteral("packages.list")), (name + QStringLiteral(".package\n")).toUtf8());
    const QByteArray log = readFile(logged.logPath);
    // "PK" is how a zip begins, so a log that starts with it would be the package written over it.
    QVERIFY2(log.contains(" end: Updated\n") && !log.startsWith("PK"), log.constData());
    QCOMPARE(readFile(folder + QStringLiteral("update.log.1")), QByteArray("older lines\n"));
}

// Text from the server ends up in the log. Each of the first three rows tries to begin a new line
// with a stamp and "end: Updated" of its own; the last tries to fill the log with one address.
void UpdateRunTest::logLinesStayLines_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("download");
    const QString forged = QStringLiteral("2026-01-01T00:00:00+00:00 end: Updated");
    QTest::newRow("a line break in the version") << QStringLiteral("2.0\n") + forged << QStringLiteral("PACKAGE");
    QTest::newRow("a line separator in the version") << QStringLiteral("2.0") + QChar(0x2028) + forged
                                                     << QStringLiteral("PACKAGE");
    QTest::newRow("line breaks in the address") << QStringLiteral("2.0")
                                                << QStringLiteral("PACKAGE?a=\r\n") + forged + QStringLiteral("\n");
    QTest::newRow("a 900 KB address") << QStringLiteral("2.0")
                                      << QStringLiteral("PACKAGE?") + QString(900 * 1024, QLatin1Char('a'));
}

void UpdateRunTest::logLinesStayLines()
{
    QFETCH(QString, version);
    QFETCH(QString, download);

    UpdateConfig logged = config();
    logged.logPath = logged.downloadFolder + QStringLiteral("update.log");
    download.replace(QLatin1String("PACKAGE"), server->url(packagePath));
    // Escaped for XML, so that the row's text arrives as it is and the markup of the answer stays
    // whole.
    QString answer = QStringLiteral("<update><result>true</result><version>%1</version><download>%2</download></update>")
                         .arg(version.toHtmlEscaped(), download.toHtmlEscaped());
    server->setResponse(checkPath, respond(answer.toUtf8()));
    server->setResponse(packagePath, respond(ZipFixture::bytes({entry("browser.exe", "new")})));

    UpdateRun run(logged);
    runToEnd(run);
    const QByteArray log = readFile(logged.logPath);
    const QList<QByteArray> lines = log.split('\n');
    QVERIFY(lines.size() > 3);
    // The log ends with a line break, and so the last piece of the split is empty. It is left out
    // of the loop below.
    QCOMPARE(lines.last(), QByteArray());
    // A time stamp with its offset and then a blank. A piece of foreign text that had become a
    // line of its own, as after the break in the address, would not all pass this.
    static const QRegularExpression stamp(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d) "));
    int ends = 0;
    for (const QByteArray &line : lines.mid(0, lines.size() - 1)) {
        QVERIFY2(stamp.match(QString::fromUtf8(line)).hasMatch(), line.left(200).constData());
        // The bound is for the text of a line; the 200 bytes more leave room for the stamp and
        // what stands around a shortened value.
        QVERIFY2(line.size() < RunLog::maxLineLength + 200, qPrintable(QString::number(line.size())));
        // The three bytes are the line separator U+2028 in UTF-8, which some viewers show as a new
        // line although the file has no line break there.
        QVERIFY2(!line.contains('\r') && !line.contains("\xe2\x80\xa8"), line.left(200).constData());
        // Looks just behind the stamp, which is where the kind of a line stands. An "end: Updated"
        // inside a longer line is harmless and is not counted, so exactly one such line, the run's
        // own, may be found.
        ends += line.mid(line.indexOf(' ') + 1).startsWith("end: ") ? 1 : 0;
    }
    QCOMPARE(ends, 1);
    QVERIFY2(log.size() < 32 * 1024, qPrintable(QString::number(log.size())));
}

void UpdateRunTest::logTellsSupport()
{
    UpdateConfig logged = config();
    logged.logPath = logged.downloadFolder + QStringLiteral("update.log");
    logged.version = QStringLiteral("2.0.0");
    SignatureKey key;
    // The log shows the bytes of this id in reverse order and in capitals: f8 bc 21 3d c5 5b 4d 14
    // becomes 144D5BC53D21BCF8, the text looked for below.
    key.id = QByteArray::fromHex("f8bc213dc55b4d14");
    key.key = QByteArray(32, 'k');
    logged.keys = {key};
    // What the service offers is older: both versions are named.
    server->setResponse(checkPath, respond("<update><result>true</result><version>2.0.0-rc1</version>"
                                           "<download>" + server->url(packagePath).toUtf8() + "</download></update>"));
    {
        UpdateRun run(logged);
        runToEnd(run);
        QCOMPARE(run.outcome(), UpdateRun::NoUpdate);
    }
    // No download folder is made for a run that needs none: a first failure makes it.
    QVERIFY(!QFile::exists(logged.downloadFolder));
    // The offer is now 2.1, which is newer than 2.0.0, and has no signature. It fails for that
    // reason, and the failure makes the folder and the log.
    logged.signaturesRequired = true;
    server->setResponse(checkPath, respond("<update><result>true</result><version>2.1</version>"
                                           "<download>" + server->url(packagePath).toUtf8() + "</download></update>"));
    {
        UpdateRun run(logged);
        runToEnd(run);
        QCOMPARE(run.failure().kind, UpdateError::SignatureRefused);
    }
    // The same answer as at first. This time the folder exists, so the run that finds no update is
    // logged as well, with both versions in its line.
    server->setResponse(checkPath, respond("<update><result>true</result><version>2.0.0-rc1</version>"
                                           "<download>" + server->url(packagePath).toUtf8() + "</download></update>"));
    {
        UpdateRun run(logged);
        runToEnd(run);
        QCOMPARE(run.outcome(), UpdateRun::NoUpdate);
    }
    const QByteArray log = readFile(logged.logPath);
    const QString installation = QDir::toNativeSeparators(QDir(install()).absolutePath());
    for (const QString &part :
         {QStringLiteral(" start: updater %1, build %2, installation %3, signatures required, keys 144D5BC53D21BCF8\n")
              .arg(updaterVersion(), updaterBuild(), installation),
          QStringLiteral(" end: Failed: SignatureRefused reason=Missing path="),
          QStringLiteral(" no update: installed 2.0.0, offered 2.0.0-rc1, not newer\n"),
          QStringLiteral(" end: NoUpdate\n")})
        QVERIFY2(log.contains(part.toUtf8()), log.constData());
    QVERIFY(!updaterVersion().isEmpty() && !updaterBuild().isEmpty());
}

void UpdateRunTest::earlierRunNotUndoneHoldsTheUpdate()
{
    // Killed with browser.exe new, which then started: its old copy waits aside.
    server->setResponse(checkPath, respond(noOffer()));
    const QString browser = install() + QStringLiteral("/browser.exe");
    // The state between two steps: browser.exe is already replaced and its old copy kept as
    // .twk-AAAAAA, while readme.txt is still the old one and its new content waits in .twk-CCCCCC.
    QVERIFY(InstallationFixture::plant(install(), {{"browser.exe", "new browser"}, {".twk-AAAAAA", "old browser"},
                                                   {"readme.txt", "old readme"}, {".twk-CCCCCC", "new readme"}}));
    // Each file line has the target, the staged name and the name of the old copy. For browser.exe
    // the staged .twk-DDDDDD is gone since it became the file itself; readme.txt has a dash for
    // its old copy because it was not replaced yet.
    const QByteArray journal = "tarnwick-journal 2 0123456789abcdef\nstage .\nfile browser.exe .twk-DDDDDD .twk-AAAAAA -\n"
                               "file readme.txt .twk-CCCCCC - -\nend\n";
    QVERIFY(writeFile(install() + QStringLiteral("/.twk-journal"), journal));
    // Taken before the run, with the journal and the temporaries in it, to show that a recovery
    // which cannot be completed changes nothing at all.
    const InstallationFixture::Files left = InstallationFixture::snapshot(install());
    UpdateConfig held = config();
    held.logPath = held.downloadFolder + QStringLiteral("update.log");
    QVERIFY(QDir().mkpath(held.downloadFolder)); // the log goes only into one that exists
    FakeFileSystem fileSystem;
    // The error a Unix system gives for a program file that is being run. It is reported as InUse,
    // and only for putting browser.exe back.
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
    // The staged readme would have been easy to clear, but it stays too: the next run needs the
    // whole state the journal describes.
    QCOMPARE(InstallationFixture::snapshot(install()), left);
    const QByteArray text = readFile(held.logPath);
    QVERIFY2(text.contains("recovery: run 0123456789abcdef not undone, kept for the next run"), text.constData());

    // Closed: the next run puts the old file back and goes on.
    held.fileSystem = nullptr;
    UpdateRun run(held);
    runToEnd(run);
    QCOMPARE(run.outcome(), UpdateRun::NoUpdate);
    // Exactly the two old files: the temporaries and the journal are gone as well, and the
    // snapshot would show them if they were not.
    QCOMPARE(InstallationFixture::snapshot(install()),
             (InstallationFixture::Files{{"browser.exe", "old browser"}, {"readme.txt", "old readme"}}));
}

void UpdateRunTest::lockWithoutRuntimeFolder()
{
    const QString downloads = work->filePath(QStringLiteral("home/tarnwick/"));
    // The folder is used as it is given, with its slash at the end, while the runtime folder in
    // the next line has none and gets one.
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
    // The run has ended but its object still exists, and the lock at the fallback path cannot be
    // taken: it was really made there, and this lock is not given up before the object goes.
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
    // The two semaphores make the timing certain. The worker releases the first when it has
    // arrived and then waits on the second, so the cancel falls into a known place and does not
    // depend on how fast the machine is.
    QSemaphore holding;
    QSemaphore letGo;
    fileSystem.beforeCall = [&](FakeFileSystem::Operation operation, const QString &, int call) {
        // The first file made is the probe of the installation, before the check.
        if (operation == FakeFileSystem::CreateNew && call == 5) {
            holding.release();
            letGo.acquire();
        }
    };
    UpdateConfig held = config();
    held.fileSystem = &fileSystem;
    held.logPath = held.downloadFolder + QStringLiteral("update.log");

    UpdateRun run(held);
    connect(&run, &UpdateRun::offered, &run, &UpdateRun::accept, Qt::QueuedConnection);
    run.start();
    // Polled with the event loop running and without acquiring: a blocking acquire here would stop
    // the very thread that has to take the run as far as unpacking.
    QTRY_VERIFY_WITH_TIMEOUT(holding.available() == 1, deadline);
    QCOMPARE(run.state(), UpdateRun::Installing);
    run.cancel();
    // The cancel is given first and the worker let go after it, so the request is already there
    // when the worker looks for it. The run ends only once the worker has stopped, hence the wait
    // in the next line.
    letGo.release();
    QTRY_COMPARE_WITH_TIMEOUT(run.state(), UpdateRun::Ended, deadline);
    QCOMPARE(run.outcome(), UpdateRun::Cancelled);
    // The entry being written and those after it are not committed.
    for (int i = 3; i < 6; ++i)
        QVERIFY(!QFile::exists(install() + QStringLiteral("/f%1.txt").arg(i)));
    QVERIFY(QDir(install()).entryList({QStringLiteral(".twk-*")}, QDir::Files | QDir::Hidden).isEmpty());
    QVERIFY(readFile(held.logPath).endsWith(" end: Cancelled\n"));
}

void UpdateRunTest::destroyedWhileUnpacking()
{
    // As the window does at Cancel: the run goes before the worker's report comes.
    QList<ZipFixture::Entry> entries;
    for (int i = 0; i < 6; ++i)
        entries << entry(QStringLiteral("f%1.txt").arg(i), "new");
    server->serveUpdate(respond(ZipFixture::bytes(entries)));
    FakeFileSystem fileSystem;
    QSemaphore holding;
    QSemaphore letGo;
    fileSystem.beforeCall = [&](FakeFileSystem::Operation operation, const QString &, int call) {
        // Call 4 is the third entry, f2.txt, since the probe comes first here too. The check
        // further down begins with f3.txt, the first entry after the one that was held.
        if (operation == FakeFileSystem::CreateNew && call == 4) {
            holding.release();
            letGo.acquire();
        }
    };
    UpdateConfig held = config();
    held.fileSystem = &fileSystem;
    held.logPath = held.downloadFolder + QStringLiteral("update.log");

    // On the heap, because the test has to destroy the run at a moment of its own choosing while
    // the file system and the semaphores live on.
    auto run = std::make_unique<UpdateRun>(held);
    connect(run.get(), &UpdateRun::offered, run.get(), &UpdateRun::accept, Qt::QueuedConnection);
    run->start();
    QTRY_VERIFY_WITH_TIMEOUT(holding.available() == 1, deadline);
    run->cancel();
    // Has to come before the reset: a destructor that waits for its worker would not return while
    // the worker waits here.
    letGo.release();
    run.reset();
    for (int i = 3; i < 6; ++i)
        QVERIFY(!QFile::exists(install() + QStringLiteral("/f%1.txt").arg(i)));
    const QByteArray log = readFile(held.logPath);
    // The last line is written even though the event loop did not run again after the cancel, so
    // the destruction itself must see to it.
    QVERIFY2(log.endsWith(" end: Cancelled\n"), log.constData());
}

void UpdateRunTest::threadStaysFreeWhileUnpacking()
{
    // The thread that runs the flow is the window's: it must keep its timers on time.
    const qint64 size = qint64(1) << 30;
    const QString package = work->filePath(QStringLiteral("big.zip"));
    QVERIFY(writeZeros(package, size));
    TestResponse file;
    // Sent from the disk instead of from memory. The file lies in the row's work folder.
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
    // Measures the time between two ticks of a 10 ms timer. Any work that holds up this thread
    // delays the next tick and shows as a longer gap. At the first tick the clock is not running
    // yet, so no gap is taken from it.
    connect(&timer, &QTimer::timeout, &timer, [&] {
        if (sinceTick.isValid())
            longestGap = qMax(longestGap, sinceTick.elapsed());
        sinceTick.start();
        ++ticks;
    });
    qint64 lastDone = -1;
    int reports = 0;
    // The timer runs only while the package is unpacked; delays during the download are not the
    // subject here.
    connect(&run, &UpdateRun::stateChanged, &timer, [&](UpdateRun::State state) {
        if (state == UpdateRun::Installing)
            timer.start();
        else if (state == UpdateRun::Ended)
            timer.stop();
    });
    connect(&run, &UpdateRun::progressChanged, &timer, [&](qint64 done, qint64) {
        if (run.state() != UpdateRun::Installing)
            return;
        // Progress may repeat a value but not go back. The macro returns from the lambda only, yet
        // QtTest still records the failure for the test.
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
    // Progress counts bytes of the package as it lies on the disk, not the GiB it becomes, and the
    // last report has to reach the full size.
    QCOMPARE(lastDone, QFileInfo(package).size());
    // About ten a second, not one per chunk.
    QVERIFY2(reports <= took / 50 + 5, qPrintable(QString::number(reports)));
    QVERIFY2(longestGap <= 50, qPrintable(QString::number(longestGap)));
}

// An installation has a number from 0 to 999999, and the share in percent sets how many of them
// get the offer: 10 percent reaches the numbers below 100000, so 99999 is in and 100000 is out.
void UpdateRunTest::rollout_data()
{
    QTest::addColumn<QString>("start");  // hours from now
    QTest::addColumn<QString>("share");
    QTest::addColumn<QString>("days");   // empty: the share stays
    QTest::addColumn<bool>("critical");
    QTest::addColumn<int>("number");     // this installation's
    QTest::addColumn<bool>("offered");

    QTest::newRow("share reached") << "-1" << "10" << "" << false << 99999 << true;
    QTest::newRow("share not reached") << "-1" << "10" << "" << false << 100000 << false;
    QTest::newRow("all of them") << "-1" << "100" << "" << false << 999999 << true;
    QTest::newRow("none of them") << "-1" << "0" << "" << false << 0 << false;
    QTest::newRow("start in the future") << "24" << "100" << "" << false << 0 << false;
    // Five of ten days from none: half of them.
    QTest::newRow("grown to half, below") << "-120" << "0" << "10" << false << 480000 << true;
    QTest::newRow("grown to half, above") << "-120" << "0" << "10" << false << 520000 << false;
    // 300 hours are more than the ten days, so the growth stops at everyone and even the highest
    // number is in.
    QTest::newRow("grown past all") << "-300" << "5" << "10" << false << 999999 << true;
    // A critical update goes to each installation, whatever its number and even before the start.
    QTest::newRow("critical, share not reached") << "-1" << "10" << "" << true << 900000 << true;
    QTest::newRow("critical, start in the future") << "24" << "0" << "" << true << 900000 << true;
    // A rollout that cannot be understood, a share above 100 or a start with no time zone, offers
    // nothing. It is not treated as if there were none.
    QTest::newRow("share over 100") << "-1" << "101" << "" << false << 0 << false;
    QTest::newRow("start without its offset") << "local" << "100" << "" << false << 0 << false;
}

void UpdateRunTest::rollout()
{
    QFETCH(QString, start);
    QFETCH(QString, share);
    QFETCH(QString, days);
    QFETCH(bool, critical);
    QFETCH(int, number);
    QFETCH(bool, offered);

    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Times are taken relative to now, so the rows do not age. In UTC the ISO format ends with a
    // Z; the "local" row uses a pattern without it, one hour in the past, so that only the lack of
    // an offset can hold the offer back.
    const QString startText = start == QLatin1String("local")
                                  ? now.addSecs(-3600).toString(QStringLiteral("yyyy-MM-ddThh:mm:ss"))
                                  : now.addSecs(qint64(start.toInt()) * 3600).toString(Qt::ISODate);
    QByteArray rollout = "<rollout><start>" + startText.toUtf8() + "</start><share>" + share.toUtf8() + "</share>";
    if (!days.isEmpty())
        rollout += "<days>" + days.toUtf8() + "</days>";
    rollout += "</rollout>";
    if (critical)
        rollout += "<critical>true</critical>";
    QByteArray answer = offer(server->url(packagePath));
    // Puts the rollout inside the answer's outer element by writing it in front of the closing
    // tag.
    answer.replace("</update>", rollout + "</update>");
    server->setResponse(checkPath, respond(answer));
    UpdateConfig rolled = config();
    rolled.rolloutNumber = number;
    // In the work folder itself, which exists, because these runs download nothing and would make
    // no folder for a log.
    rolled.logPath = work->filePath(QStringLiteral("update.log"));
    UpdateRun run(rolled);
    QSignalSpy offers(&run, &UpdateRun::offered);
    runToEnd(run, false);
    QCOMPARE(offers.size(), offered ? 1 : 0);
    QCOMPARE(run.outcome(), offered ? UpdateRun::Declined : UpdateRun::NoUpdate);
    QCOMPARE(server->requestCount(packagePath), 0);
    // Whichever way the decision went, the log has a line about it.
    QVERIFY(readFile(rolled.logPath).contains("rollout: "));
}

void UpdateRunTest::rolloutNumberIsKept()
{
    QSettings settings;
    // Begins without a number, so that the first call has to draw one.
    settings.remove(QStringLiteral("UpdateInfo/rolloutNumber"));
    settings.sync();
    const int drawn = UpdateConfig::fromSettings(server->baseUrl()).rolloutNumber;
    QVERIFY(drawn >= 0 && drawn <= 999999);
    // The number was stored through another settings object; this brings what that one wrote into
    // ours before it is compared.
    settings.sync();
    QCOMPARE(settings.value(QStringLiteral("UpdateInfo/rolloutNumber")).toString(), QString::number(drawn));
    // The next runs stay on the same side of every share.
    QCOMPARE(UpdateConfig::fromSettings(server->baseUrl()).rolloutNumber, drawn);
    QCOMPARE(UpdateConfig::fromSettings(server->baseUrl()).rolloutNumber, drawn);
    // A number that is none is drawn again, and kept.
    for (const char *wrong : {"-1", "1000000", "12x"}) {
        settings.setValue(QStringLiteral("UpdateInfo/rolloutNumber"), QString::fromLatin1(wrong));
        settings.sync();
        const int again = UpdateConfig::fromSettings(server->baseUrl()).rolloutNumber;
        QVERIFY(again >= 0 && again <= 999999);
        // A second call gives the same number again, so the replacement was stored and not just
        // returned.
        QCOMPARE(UpdateConfig::fromSettings(server->baseUrl()).rolloutNumber, again);
    }
}

void UpdateRunTest::boundedTime_data()
{
    QTest::addColumn<bool>("trickleCheck");
    QTest::newRow("the answer trickles") << true;
    QTest::newRow("the package trickles") << false;
}

void UpdateRunTest::boundedTime()
{
    QFETCH(bool, trickleCheck);

    // One byte every 100 ms: never idle for the timeouts' seconds, never done.
    TestResponse trickle = respond(trickleCheck ? offer(server->url(packagePath)) : QByteArray(64 << 10, 'z'));
    trickle.behaviour = TestResponse::Trickle;
    trickle.trickleIntervalMs = 100;
    if (trickleCheck) {
        server->setResponse(checkPath, trickle);
    } else {
        server->serveUpdate(trickle);
    }
    UpdateConfig bounded = config();
    // Both bounds are set in each row, and only the one that belongs to the trickling part may
    // strike. The download needs 1024 bytes a second over 1.5 seconds and gets about ten.
    bounded.checkDeadline = 1500;
    bounded.minimumDownloadRate = 1024;
    bounded.downloadRateWindow = 1500;

    UpdateRun run(bounded);
    QElapsedTimer clock;
    clock.start();
    runToEnd(run);
    QCOMPARE(run.outcome(), UpdateRun::Failed);
    QCOMPARE(run.failure().kind, trickleCheck ? UpdateError::CheckTooSlow : UpdateError::DownloadTooSlow);
    // The check's failure gives its bound in whole seconds, 1500 ms rounded up to 2; the
    // download's gives the rate it asked for, and its window, again 2 seconds, in a field of its
    // own.
    QCOMPARE(run.failure().code, trickleCheck ? 2 : 1024);
    if (!trickleCheck)
        QCOMPARE(run.failure().expected, QStringLiteral("2"));
    QCOMPARE(server->requestCount(packagePath), trickleCheck ? 0 : 1);
    // Not long before its bound (the download's is judged a tenth of its window at a time).
    QVERIFY2(clock.elapsed() >= 1400, qPrintable(QString::number(clock.elapsed())));
}

void UpdateRunTest::slowDownloadResumes()
{
    // The first run's package trickles; what came stays for the next run, which gets the rest at speed.
    const QByteArray package = ZipFixture::bytes({entry("browser.exe", ZipFixture::largeContent(256 << 10, 17))});
    TestResponse slow = respond(package);
    slow.addHeader("ETag", "\"v1\"");
    slow.behaviour = TestResponse::Trickle;
    // A byte every 20 ms makes about 50 a second, far below the 1024 asked for, so the run is
    // given up after about one window with some dozens of bytes received.
    slow.trickleIntervalMs = 20;
    server->serveUpdate(slow);
    UpdateConfig bounded = config();
    bounded.minimumDownloadRate = 1024;
    bounded.downloadRateWindow = 1000;
    {
        UpdateRun run(bounded);
        runToEnd(run);
        QCOMPARE(run.failure().kind, UpdateError::DownloadTooSlow);
    }
    const qint64 kept = QFileInfo(partial()).size();
    // Some bytes, but not the package: only then does the next request have something to continue
    // and something left to fetch.
    QVERIFY2(kept > 0 && kept < package.size(), qPrintable(QString::number(kept)));

    TestResponse rest = respond(package);
    rest.addHeader("ETag", "\"v1\"");
    rest.ranges = TestResponse::HonourRanges;
    server->serveUpdate(rest);
    // The same bounds as before. It is the server that has become fast, not the run that has
    // become patient.
    UpdateRun run(bounded);
    runToEnd(run);
    QVERIFY2(run.outcome() == UpdateRun::Updated, qPrintable(run.failure().describe()));
    QCOMPARE(server->requestHeader(server->requestTargets().size() - 1, "Range"), "bytes=" + QByteArray::number(kept) + '-');
    QCOMPARE(readFile(install() + QStringLiteral("/browser.exe")), ZipFixture::largeContent(256 << 10, 17));
}

void UpdateRunTest::runsFromACopy_data()
{
    QTest::addColumn<QString>("obstacle"); // what keeps the copy from running; empty: nothing
    QTest::addColumn<bool>("elevated");
    QTest::newRow("handed over") << "" << false;
    QTest::newRow("handed over by an elevated run") << "" << true;
    QTest::newRow(".tarnwick is a file") << "file" << false;
    QTest::newRow("the copy does not start") << "start" << false;
}

// The updater cannot replace its own files while it runs from them, so it starts a copy from below
// .tarnwick and ends. Where that does not work it goes on in place, and the second half of the
// test checks that this is a complete run.
void UpdateRunTest::runsFromACopy()
{
    QFETCH(QString, obstacle);
    QFETCH(bool, elevated);
    // Deployed in the installation; a run killed while staging left a temporary.
    server->setResponse(checkPath, respond(noOffer()));
    // A name with a slash at the end is a folder. The browser's own files and its plugins folder
    // are there to show that the copy leaves them out.
    QVERIFY(InstallationFixture::plant(install(), {{"tarnwick-updater.exe", "program"}, {"platforms/", ""},
                                                   {"platforms/qwindows.dll", "platform"}, {"browser.exe", "browser"},
                                                   {"plugins/", ""}, {"plugins/pdfview.dll", "pdf"},
                                                   {".twk-AAAAAA", "staged"}}));
    // A journal that had got no further than staging: nothing was replaced, so a recovery has only
    // to clear the temporary. Whether that file is still there tells later who did the recovery.
    QVERIFY(writeFile(install() + QStringLiteral("/.twk-journal"), "tarnwick-journal 2 0123456789abcdef\nstage .\n"));
    if (obstacle == QLatin1String("file"))
        QVERIFY(writeFile(install() + QStringLiteral("/.tarnwick"), "in the way"));
    UpdateConfig copied = config();
    copied.logPath = copied.downloadFolder + QStringLiteral("update.log");
    QVERIFY(QDir().mkpath(copied.downloadFolder));
    copied.runsFromCopies = true;
    copied.programFolder = install();
    copied.program = install() + QStringLiteral("/tarnwick-updater.exe");
    copied.elevated = elevated;
    QList<CopyStart> started;
    InstallationFixture::Files inCopy;
    // Takes the place of starting a program: it notes the call and looks at the copy's folder at
    // that moment, since a copy that did not start is removed again before the run is over.
    copied.startCopy = [&](const CopyStart &start) {
        started << start;
        inCopy = InstallationFixture::snapshot(QFileInfo(start.program).path());
        if (obstacle == QLatin1String("start"))
            return UpdateError::make(UpdateError::FileFailed, start.program, QStringLiteral("no such program"));
        return UpdateError();
    };
    UpdateRun run(copied);
    runToEnd(run);
    const QByteArray log = readFile(copied.logPath);
    if (obstacle.isEmpty()) {
        QCOMPARE(run.outcome(), UpdateRun::HandedOver);
        QCOMPARE(started.size(), 1);
        const QFileInfo program(started.at(0).program);
        QCOMPARE(program.fileName(), QStringLiteral("tarnwick-updater.exe"));
        QVERIFY2(isRunCopyName(program.dir().dirName()), qPrintable(program.filePath()));
        QVERIFY(isRunCopyFolder(program.path(), install()));
        QCOMPARE(inCopy, (InstallationFixture::Files{{"tarnwick-updater.exe", "program"}, {"platforms/", ""},
                                                     {"platforms/qwindows.dll", "platform"}}));
        QStringList arguments;
        // An elevated run passes its service address and its installed version on the command
        // line, while a plain one leaves them out.
        if (elevated)
            arguments = QStringList{"--elevated", "--service-url", server->baseUrl(), "--installed-version", "1.1.0.001"};
        // Tells the copy which process it follows. The argument is read back below by the function
        // the copy itself would use, so both sides agree about its form.
        arguments << QStringLiteral("--after") << thisProcessToken();
        QCOMPARE(started.at(0).arguments, arguments);
        QCOMPARE(started.at(0).workingFolder, install());
        QCOMPARE(readAfterArgument(QStringList{program.filePath()} + arguments), thisProcessToken());
        // Recovery and the check are the copy's; the lock is free for it.
        QVERIFY(server->requestTargets().isEmpty());
        QVERIFY(QFile::exists(install() + QStringLiteral("/.twk-AAAAAA")));
        // The run object still exists, and the installation's lock can be taken all the same. A
        // lock kept until the object goes would shut out the copy that has just been started.
        RunLock next;
        QVERIFY(!next.take(installationLockPath(install())).isError());
        QVERIFY2(log.contains("handing over to a copy: "), log.constData());
        QVERIFY2(log.contains("end: HandedOver"), log.constData());
        return;
    }
    // In place, as without a copy.
    QCOMPARE(run.outcome(), UpdateRun::NoUpdate);
    // With a file in the way there was nothing to start; in the other row the start was tried
    // once, failed, and was not tried again.
    QCOMPARE(started.size(), obstacle == QLatin1String("start") ? 1 : 0);
    QVERIFY(!QFile::exists(install() + QStringLiteral("/.twk-AAAAAA")));
    QVERIFY(!QFile::exists(install() + QStringLiteral("/.twk-journal")));
    QCOMPARE(server->requestTargets().size(), 1);
    QVERIFY2(log.contains("not running from a copy, going on in place: "), log.constData());
    // The copy that could not be started is removed, and the folder for the copies is left empty.
    if (obstacle == QLatin1String("start"))
        QCOMPARE(QDir(install() + QStringLiteral("/.tarnwick")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList());
}

void UpdateRunTest::copyRemovesEarlierCopies()
{
    // This run is a copy; earlier runs left theirs, one with a link to a folder outside.
    server->setResponse(checkPath, respond(noOffer()));
    const QString copies = install() + QStringLiteral("/.tarnwick");
    // The folder this run claims to run from, so it has to survive the clearing of the older ones.
    const QString own = copies + QStringLiteral("/run-0123456789abcdef");
    const QString outside = work->filePath(QStringLiteral("outside"));
    QVERIFY(InstallationFixture::plant(install(), {{"tarnwick-updater.exe", "program"},
                                                   {".tarnwick/", ""}, {".tarnwick/files", "readme.txt\n"},
                                                   {".tarnwick/run-0123456789abcdef/", ""},
                                                   {".tarnwick/run-0123456789abcdef/tarnwick-updater.exe", "program"},
                                                   {".tarnwick/run-fedcba9876543210/", ""},
                                                   {".tarnwick/run-fedcba9876543210/tarnwick-updater.exe", "program"},
                                                   {".tarnwick/run-fedcba9876543210/platforms/", ""},
                                                   {".tarnwick/run-fedcba9876543210/platforms/qwindows.dll", "platform"},
                                                   {".tarnwick/run-notacopy/", ""}, {".tarnwick/run-notacopy/keep.txt", "kept"}}));
    QVERIFY(InstallationFixture::plant(outside, {{"precious.txt", "precious"}}));
    // Two traps for a removal that follows links: one inside an old copy, and one that has the
    // name of a copy itself. Both lead to a folder outside the installation.
    QVERIFY(QFile::link(outside, copies + QStringLiteral("/run-fedcba9876543210/link")));
    QVERIFY(QFile::link(outside, copies + QStringLiteral("/run-00000000000000aa")));
    UpdateConfig copy = config();
    copy.logPath = copy.downloadFolder + QStringLiteral("update.log");
    QVERIFY(QDir().mkpath(copy.downloadFolder));
    copy.runsFromCopies = true;
    copy.programFolder = own;
    copy.program = own + QStringLiteral("/tarnwick-updater.exe");
    int started = 0;
    copy.startCopy = [&started](const CopyStart &) {
        ++started;
        return UpdateError();
    };
    UpdateRun run(copy);
    runToEnd(run);
    QCOMPARE(run.outcome(), UpdateRun::NoUpdate);
    QCOMPARE(started, 0); // a copy never copies itself again
    // What is left: the file list, the run's own copy, a folder whose name is not "run-" with 16
    // hexadecimal digits, and the link with a copy's name, which is no real folder. The old copy
    // has gone with its inner link, and the target of that link is whole.
    QCOMPARE(QDir(copies).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
             (QStringList{"files", "run-00000000000000aa", "run-0123456789abcdef", "run-notacopy"}));
    QCOMPARE(InstallationFixture::snapshot(outside), (InstallationFixture::Files{{"precious.txt", "precious"}}));
    const QByteArray log = readFile(copy.logPath);
    QVERIFY2(log.contains("running from a copy: " + QDir::toNativeSeparators(own).toUtf8()), log.constData());
}

void UpdateRunTest::copyHoldsTheProgramsFiles()
{
    const QString top = install();
    QVERIFY(InstallationFixture::plant(top, {{"tarnwick-updater.exe", "program"}, {"Qt5Core.dll", "core"},
                                             {"browser.dll", "the browser's"}, {"platforms/", ""},
                                             {"platforms/qwindows.dll", "platform"}, {"styles/", ""},
                                             {"styles/qwindowsvistastyle.dll", "style"}, {"plugins/", ""},
                                             {"plugins/pdfview.dll", "pdf"}, {"translations/", ""},
                                             {"translations/update_zh_CN.qm", "catalogue"}}));
    QVERIFY(InstallationFixture::plant(work->filePath(QStringLiteral("elsewhere")), {{"qico.dll", "icon"}}));
    // A plugin folder of a known name that is only a link. It does not belong to the program's own
    // files, so qico.dll is not in the list below.
    QVERIFY(QFile::link(work->filePath(QStringLiteral("elsewhere")), top + QStringLiteral("/imageformats")));
    // The program, what it loaded from its folder (not from a plugin folder of the browser's or
    // the system's), and Qt's plugin folders beside it.
    const QStringList files = runCopyFiles(top, top + QStringLiteral("/tarnwick-updater.exe"),
                                           {top + QStringLiteral("/Qt5Core.dll"), QStringLiteral("/usr/lib/libc.so.6"),
                                            top + QStringLiteral("/plugins/pdfview.dll"),
                                            top + QStringLiteral("/platforms/qwindows.dll")});
    QCOMPARE(files, (QStringList{"tarnwick-updater.exe", "Qt5Core.dll", "platforms/qwindows.dll",
                                 "styles/qwindowsvistastyle.dll"}));

    // Where a copy runs, and where none does.
    QVERIFY(isRunCopyFolder(top + QStringLiteral("/.tarnwick/run-0123456789abcdef"), top));
    // The path is cleaned before it is compared: "plugins/.." cancels out and leaves the same
    // folder as the line above.
    QVERIFY(isRunCopyFolder(top + QStringLiteral("/plugins/../.tarnwick/run-0123456789abcdef"), top));
    QVERIFY(!isRunCopyFolder(top, top));
    // Counterexamples, one rule at a time: 15 digits instead of 16, a "g" that is no hexadecimal
    // digit, the wrong parent folder, and the copy of another installation.
    QVERIFY(!isRunCopyFolder(top + QStringLiteral("/.tarnwick/run-0123456789abcde"), top));
    QVERIFY(!isRunCopyFolder(top + QStringLiteral("/.tarnwick/run-0123456789abcdeg"), top));
    QVERIFY(!isRunCopyFolder(top + QStringLiteral("/plugins/run-0123456789abcdef"), top));
    QVERIFY(!isRunCopyFolder(work->filePath(QStringLiteral("other/.tarnwick/run-0123456789abcdef")), top));
    QVERIFY(isRunCopyName(newRunCopyName()));
    // Two calls give two names, so a new copy does not meet the folder of an earlier one.
    QVERIFY(newRunCopyName() != newRunCopyName());

    // The copy follows no link, and half a copy is not left.
    qint64 bytes = 0;
    const QString copy = runCopiesFolder(top) + QLatin1Char('/') + newRunCopyName();
    QVERIFY(!makeRunCopy(top, files, copy, &bytes).isError());
    // The lengths of the four contents as planted: "program" 7, "core" 4, "platform" 8 and "style"
    // 5, together 24 bytes.
    QCOMPARE(bytes, qint64(7 + 4 + 8 + 5));
    QVERIFY(QFile::link(top + QStringLiteral("/Qt5Core.dll"), top + QStringLiteral("/Qt5Gui.dll")));
    const QString linked = runCopiesFolder(top) + QLatin1Char('/') + newRunCopyName();
    // The first file can be copied and the second is a link, so the failure comes when half the
    // work is done. The next line shows that the folder has been taken away again.
    QVERIFY(makeRunCopy(top, {QStringLiteral("tarnwick-updater.exe"), QStringLiteral("Qt5Gui.dll")}, linked, &bytes).isError());
    QVERIFY(!QFileInfo::exists(linked));
    QVERIFY(makeRunCopy(top, files, copy, &bytes).isError()); // never into a folder that exists
}

// The test class has Q_OBJECT and is defined in this source file, not in a header, so its moc
// output has to be included below, after the class.
TARNWICK_TEST_GUILESS_MAIN(UpdateRunTest)
#include "tst_updaterun.moc"
