// Hostile input and hard conditions, with the updater run as a process of
// its own: huge, deep or self-multiplying answers, a server that trickles,
// packages with thousands of entries or lying sizes, a zip bomb and a full
// installation folder. The run always ends, its peak memory stays within a
// generous bound of an ordinary run's, the screen says what happened, and
// nothing installed is lost.
#include "testenvironment.h"
#include "testhttpserver.h"
#include "updaterprocess.h"
#include "testhelpers.h"
#include "tmpfsmount.h"
#include "zipfixture.h"

#include <quazip.h>
#include <quazipfile.h>
#include <quazipnewinfo.h>

#include <QDirIterator>
#include <QtEndian>

using namespace TestHelpers;
using ZipFixture::entry;

namespace {
constexpr int runTimeoutMs = 180000;
constexpr qint64 MiB = 1 << 20;

// Entities that multiply: each level names the one below ten times.
QByteArray billionLaughs(int levels)
{
    QByteArray dtd = "<!ENTITY l0 \"lol\">";
    for (int i = 1; i <= levels; ++i)
        dtd += "<!ENTITY l" + QByteArray::number(i) + " \""
               + QByteArray("&l" + QByteArray::number(i - 1) + ";").repeated(10) + "\">";
    return "<?xml version=\"1.0\"?><!DOCTYPE update [" + dtd + "]><update><result>true</result><x>&l"
           + QByteArray::number(levels) + ";</x></update>";
}

// One long entity named many times: no nesting, yet gigabytes of text.
QByteArray quadraticBlowup(int entitySize, int references)
{
    return "<?xml version=\"1.0\"?><!DOCTYPE update [<!ENTITY a \"" + QByteArray(entitySize, 'a')
           + "\">]><update><result>true</result><download>@URL@</download><x>" + QByteArray("&a;").repeated(references)
           + "</x></update>";
}

// The size fields of the one entry of a zip, in its local and central
// headers, replaced by a lie.
QByteArray withClaimedSize(QByteArray zip, quint32 size)
{
    const int local = zip.indexOf("PK\x03\x04");
    const int central = zip.indexOf("PK\x01\x02");
    if (local < 0 || central < 0)
        return QByteArray();
    const quint32 field = qToLittleEndian(size);
    const QByteArray bytes(reinterpret_cast<const char *>(&field), sizeof field);
    zip.replace(local + 22, int(sizeof field), bytes);
    zip.replace(central + 24, int(sizeof field), bytes);
    return zip;
}

// A deflated entry of zeros, streamed so that the test needs little memory.
bool writeZipBomb(const QString &path, const QString &name, qint64 size)
{
    QuaZip zip(path);
    if (!zip.open(QuaZip::mdCreate))
        return false;
    bool ok = false;
    {
        QuaZipFile file(&zip);
        if (file.open(QIODevice::WriteOnly, QuaZipNewInfo(name), nullptr, 0, Z_DEFLATED, 9)) {
            const QByteArray zeros(int(4 * MiB), '\0');
            ok = true;
            for (qint64 done = 0; ok && done < size; done += zeros.size())
                ok = file.write(zeros) == zeros.size();
            file.close();
            ok = ok && file.getZipError() == ZIP_OK;
        }
    }
    zip.close();
    return ok && zip.getZipError() == ZIP_OK;
}

// What a run came to: the text of a box after the offer, or else the last label.
QString outcome(const UpdaterProcess &updater)
{
    for (const QStringList &line : updater.lines()) {
        if (line.value(0) == QLatin1String("box") && line.value(2) != QLatin1String("Update Now. \n\n"))
            return QStringLiteral("box: ") + line.value(2);
    }
    return QStringLiteral("label: ") + updater.value(QStringLiteral("label"));
}
} // namespace

class FaultsTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void hostileAnswer_data();
    void hostileAnswer();
    void cancelWhileTrickling();
    void hostilePackage_data();
    void hostilePackage();
    void fullInstallationFolder();
    void unstorablePackage();

private:
    void plantInstallation();
    void expectInstallationKept();
    // Runs the updater to its end; outcomes lists what may truthfully show, as prefixes.
    void runUpdater(const QStringList &answers, const QStringList &outcomes, qint64 slackMiB);

    QTemporaryDir shared;
    qint64 ordinaryPeakKib = 0;
    QScopedPointer<QTemporaryDir> user;
    QScopedPointer<UpdaterProcess> updater;
    QScopedPointer<TestHttpServer> server;
};

void FaultsTest::initTestCase()
{
    QVERIFY(shared.isValid());
    // An ordinary small update sets the scale for memory.
    init();
    server->serveUpdate(respond(ZipFixture::bytes({entry(QStringLiteral("browser.exe"), "new browser")})));
    updater->start({QStringLiteral("--answer"), QStringLiteral("Update")});
    QVERIFY(updater->waitForEnd(runTimeoutMs));
    QVERIFY2(updater->endedWell(), updater->transcript().constData());
    QCOMPARE(updater->value(QStringLiteral("label")), QStringLiteral("Update Finished."));
    ordinaryPeakKib = updater->peakResidentKib();
    QVERIFY(ordinaryPeakKib > 0);
    qInfo("an ordinary run peaks at %lld MiB", ordinaryPeakKib / 1024);
    cleanup();
}

void FaultsTest::init()
{
    user.reset(new QTemporaryDir);
    updater.reset(new UpdaterProcess(user->path()));
    server.reset(new TestHttpServer);
    QVERIFY(server->listen());
    QVERIFY(updater->setService(server->baseUrl()));
    plantInstallation();
}

void FaultsTest::cleanup()
{
    if (updater && updater->process.state() != QProcess::NotRunning)
        updater->kill();
    updater.reset();
    server.reset();
    user.reset();
}

void FaultsTest::plantInstallation()
{
    QVERIFY(QDir().mkpath(updater->install() + QStringLiteral("/res")));
    QVERIFY(writeFile(updater->install() + QStringLiteral("/browser.exe"), "old browser"));
    QVERIFY(writeFile(updater->install() + QStringLiteral("/res/app.pak"), "old pak"));
}

void FaultsTest::expectInstallationKept()
{
    QCOMPARE(readFile(updater->install() + QStringLiteral("/browser.exe")), QByteArray("old browser"));
    QCOMPARE(readFile(updater->install() + QStringLiteral("/res/app.pak")), QByteArray("old pak"));
}

void FaultsTest::runUpdater(const QStringList &answers, const QStringList &outcomes, qint64 slackMiB)
{
    QStringList arguments;
    for (const QString &answer : answers)
        arguments << QStringLiteral("--answer") << answer;
    updater->start(arguments);
    QElapsedTimer clock;
    clock.start();
    QVERIFY2(updater->waitForEnd(runTimeoutMs), "the run did not end");
    qInfo("ended after %lld ms", clock.elapsed());
    QVERIFY2(updater->endedWell(), updater->transcript().constData());

    const QString shown = outcome(*updater);
    bool truthful = false;
    for (const QString &expected : outcomes)
        truthful = truthful || shown.startsWith(expected);
    QVERIFY2(truthful, qPrintable(shown.left(300)));

    const qint64 peak = updater->peakResidentKib();
    qInfo("peak %lld MiB", peak / 1024);
    QVERIFY2(peak <= ordinaryPeakKib + slackMiB * 1024,
             qPrintable(QStringLiteral("peak %1 MiB, an ordinary run %2 MiB").arg(peak / 1024).arg(ordinaryPeakKib / 1024)));
}

void FaultsTest::hostileAnswer_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QStringList>("answers");
    QTest::addColumn<QStringList>("outcomes");
    // Slack over an ordinary run's peak: generous, as a sanitizer's quarantine
    // alone may hold a few hundred MiB, yet far below what a blow-up costs.
    QTest::addColumn<qint64>("slackMiB");

    const QByteArray nested = QByteArray("<a>").repeated(100000) + QByteArray("</a>").repeated(100000);
    // The package URL is filled in by the test: the server's port is not known yet.
    // An answer is a few lines: past 1 MiB it is refused as it comes, and never held whole.
    const QString tooLong = QStringLiteral("label: Update Error: The answer is over 1024 KiB.");
    QTest::newRow("40 MB that is no XML")
        << "<html><body>" + QByteArray(40 * MiB, 'x') << QStringList() << QStringList{tooLong} << qint64(64);
    QTest::newRow("40 MB around an offer")
        << QByteArray("<update><result>true</result><download>@URL@</download><!--" + QByteArray(40 * MiB, 'x') + "--></update>")
        << QStringList() << QStringList{tooLong} << qint64(64);
    QTest::newRow("2 MB answer")
        << QByteArray("<update><result>true</result><download>@URL@</download><!--" + QByteArray(2 * MiB, 'x') + "--></update>")
        << QStringList() << QStringList{tooLong} << qint64(64);
    QTest::newRow("100000 nested elements")
        << "<update>" + nested + "</update>" << QStringList{"OK"}
        << QStringList{"box: No update.", "label: Update Error: "} << qint64(512);
    QTest::newRow("100000 nested elements before an offer")
        << "<update>" + nested + "<result>true</result><download>@URL@</download></update>" << QStringList{"Update"}
        << QStringList{"label: Update Finished.", "label: Update Error: "} << qint64(512);
    QTest::newRow("billion laughs") << billionLaughs(9) << QStringList{"OK"}
                                    << QStringList{"box: No update.", "label: Update Error: "} << qint64(512);
    QTest::newRow("quadratic blowup") << quadraticBlowup(100000, 10000) << QStringList{"Update"}
                                      << QStringList{"label: Update Finished.", "label: Update Error: "} << qint64(512);
}

void FaultsTest::hostileAnswer()
{
    QFETCH(QByteArray, body);
    QFETCH(QStringList, answers);
    QFETCH(QStringList, outcomes);
    QFETCH(qint64, slackMiB);

    server->setResponse(checkPath, respond(body.replace("@URL@", server->url(packagePath).toUtf8())));
    server->setResponse(packagePath, respond(ZipFixture::bytes({entry(QStringLiteral("readme.txt"), "new readme")})));

    runUpdater(answers, outcomes, slackMiB);
    expectInstallationKept();
}

void FaultsTest::cancelWhileTrickling()
{
    TestResponse trickle = respond(ZipFixture::bytes({entry(QStringLiteral("browser.exe"), ZipFixture::largeContent(MiB, 3))}));
    trickle.behaviour = TestResponse::Trickle;
    trickle.trickleIntervalMs = 1000;
    server->serveUpdate(trickle);

    updater->start({QStringLiteral("--answer"), QStringLiteral("Update"), QStringLiteral("--cancel-on"),
                    QStringLiteral("Downloading...")});
    QVERIFY2(updater->waitForEnd(runTimeoutMs), "Cancel did not end the run");
    QVERIFY2(updater->endedWell(), updater->transcript().constData());
    QCOMPARE(updater->value(QStringLiteral("cancel")), QStringLiteral("closed"));
    expectInstallationKept();
}

void FaultsTest::hostilePackage_data()
{
    QTest::addColumn<QString>("packageFile");
    QTest::addColumn<QStringList>("outcomes");
    QTest::addColumn<QString>("checkedFile"); // relative path in the installation
    QTest::addColumn<qint64>("checkedSize");  // -1: still its old content
    QTest::addColumn<qint64>("slackMiB");

    // Thousands of entries in a hundred new folders.
    QList<ZipFixture::Entry> many;
    for (int folder = 0; folder < 100; ++folder) {
        const QString path = QStringLiteral("plugins/f%1/").arg(folder);
        if (folder == 0)
            many << entry(QStringLiteral("plugins/"));
        many << entry(path);
        for (int file = 0; file < 50; ++file)
            many << entry(path + QStringLiteral("p%1.dll").arg(file), QByteArray::number(folder * 50 + file));
    }
    const QString manyFile = shared.filePath(QStringLiteral("many.zip"));
    QVERIFY(ZipFixture::write(manyFile, many));
    QTest::newRow("5000 entries") << manyFile << QStringList{"label: Update Finished."}
                                  << QStringLiteral("plugins/f99/p49.dll") << qint64(4) << qint64(512);

    const QString liarFile = shared.filePath(QStringLiteral("liar.zip"));
    const QByteArray liar = withClaimedSize(ZipFixture::bytes({entry(QStringLiteral("browser.exe"), "tiny")}), 0xfffffff0u);
    QVERIFY(!liar.isEmpty() && writeFile(liarFile, liar));
    QTest::newRow("an entry that claims 4 GiB")
        << liarFile << QStringList{"label: Update Error: Cannot unpack browser.exe."} << QStringLiteral("browser.exe")
        << qint64(-1) << qint64(512);

    const QString bombFile = shared.filePath(QStringLiteral("bomb.zip"));
    QVERIFY(writeZipBomb(bombFile, QStringLiteral("res/app.pak"), 1024 * MiB));
    QVERIFY(QFileInfo(bombFile).size() < 4 * MiB);
    QTest::newRow("1 GiB from 1 MiB (zip bomb)") << bombFile << QStringList{"label: Update Finished."}
                                                 << QStringLiteral("res/app.pak") << 1024 * MiB << qint64(512);
}

void FaultsTest::hostilePackage()
{
    QFETCH(QString, packageFile);
    QFETCH(QStringList, outcomes);
    QFETCH(QString, checkedFile);
    QFETCH(qint64, checkedSize);
    QFETCH(qint64, slackMiB);

    TestResponse package;
    package.bodyFile = packageFile;
    server->serveUpdate(package);

    runUpdater({QStringLiteral("Update")}, outcomes, slackMiB);
    const QString path = updater->install() + QLatin1Char('/') + checkedFile;
    if (checkedSize < 0)
        expectInstallationKept();
    else
        QCOMPARE(QFileInfo(path).size(), checkedSize);
    if (checkedFile.startsWith(QLatin1String("plugins/"))) {
        int count = 0;
        QDirIterator it(updater->install() + QStringLiteral("/plugins"), QDir::Files, QDirIterator::Subdirectories);
        for (; it.hasNext(); it.next())
            ++count;
        QCOMPARE(count, 5000);
        QCOMPARE(readFile(path), QByteArray("4999"));
    }
}

void FaultsTest::fullInstallationFolder()
{
    const QString install = updater->install();
    TmpfsMount smallDisk;
    if (!smallDisk.mount(install, 4))
        QSKIP(smallDisk.skipReason());
    plantInstallation();

    server->serveUpdate(respond(ZipFixture::bytes({entry(QStringLiteral("res/app.pak"), "new pak"),
                                                   entry(QStringLiteral("browser.exe"), ZipFixture::largeContent(8 * MiB, 5))})));

    runUpdater({QStringLiteral("Update")}, {QStringLiteral("label: Error saving: ")}, 512);
    // Refused before anything is written: all of it as it was.
    QCOMPARE(readFile(install + QStringLiteral("/res/app.pak")), QByteArray("old pak"));
    QCOMPARE(readFile(install + QStringLiteral("/browser.exe")), QByteArray("old browser"));
    QCOMPARE(QDir(install).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("browser.exe")});
}

void FaultsTest::unstorablePackage()
{
    // A folder with something inside where the package goes: it cannot be opened,
    // while the server has 400 MiB to send.
    const QString packageName = QFileInfo(packagePath).fileName();
    QVERIFY(QDir().mkpath(updater->downloadFolder() + QLatin1Char('/') + packageName + QStringLiteral("/held")));
    TestResponse package;
    package.bodyFile = shared.filePath(QStringLiteral("endless.bin"));
    QFile body(package.bodyFile);
    QVERIFY(body.open(QIODevice::WriteOnly) && body.resize(400 * MiB));
    body.close();
    server->serveUpdate(package);

    // The first failure ends the download: memory stays small and the label names it.
    runUpdater({QStringLiteral("Update")}, {QStringLiteral("label: Error opening save file: Is a directory")}, 64);
    expectInstallationKept();
}

TARNWICK_TEST_MAIN(FaultsTest)
#include "tst_faults.moc"
