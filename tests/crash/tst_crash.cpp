// The updater killed (SIGKILL) at many moments of a download and of the
// unpacking of a package over 200 MiB: once what the kill left is recovered, as
// the next run does first, the installation is all old or all new, nothing else
// is in it, and the next run completes the update.
#include "transaction.h"
#include "testenvironment.h"
#include "testhttpserver.h"
#include "updaterprocess.h"
#include "testhelpers.h"
#include "zipfixture.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QRegularExpression>

using namespace TestHelpers;
using ZipFixture::entry;

namespace {
constexpr int runTimeoutMs = 300000;

// One file of the installation: what it holds before the update (nothing for
// a new file) and what the package brings (nothing for a file it leaves alone).
struct Installed
{
    QString path;
    QByteArray before; // digest; empty: the file is new
    QByteArray after;  // digest; empty: not in the package
};
} // namespace

class CrashTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void killDuringDownload_data();
    void killDuringDownload();
    void killDuringUnpacking_data();
    void killDuringUnpacking();
    void killsLandInsideEachStep();

private:
    void killAt(qint64 written);
    void plantOldInstallation();
    // Every file old, or (with everyNew, or when some are) every file new; nothing else there.
    void expectOldOrNew(bool everyNew, bool *updated = nullptr);
    // What the kill left, as the next run finds it, then recovered.
    void recover(bool *staged);
    void expectUpdateCompletes();

    QTemporaryDir shared;
    TestHttpServer server;
    QString packageFile;
    qint64 packageSize = 0;
    qint64 unpackedSize = 0;
    QByteArray packageDigest;
    QList<Installed> files;
    QMap<QString, QByteArray> oldContent;

    QScopedPointer<QTemporaryDir> user;
    QScopedPointer<UpdaterProcess> updater;
    int downloadKills = 0; // kills that found the package still incomplete
    int stagedKills = 0;   // kills that left staged files behind
};

void CrashTest::initTestCase()
{
    QVERIFY(shared.isValid());
    QVERIFY(server.listen());
    packageFile = shared.filePath(QStringLiteral("update_2.0.zip"));

    // Big entries, stored and deflated, between small ones; a folder that
    // exists and one the package makes.
    const QList<ZipFixture::Entry> entries{
        entry(QStringLiteral("readme.txt"), "new readme", true),
        entry(QStringLiteral("browser.exe"), ZipFixture::largeContent(112 << 20, 11), false),
        entry(QStringLiteral("version.txt"), "2.0.0.1", false),
        entry(QStringLiteral("lib/"), QByteArray(), false),
        entry(QStringLiteral("lib/core.dll"), ZipFixture::largeContent(64 << 20, 12), false),
        entry(QStringLiteral("res/app.pak"), ZipFixture::largeContent(64 << 20, 13), true),
        entry(QStringLiteral("plugins/"), QByteArray(), false),
        entry(QStringLiteral("plugins/new.dll"), ZipFixture::largeContent(2 << 20, 14), true),
    };
    QVERIFY(ZipFixture::write(packageFile, entries));
    packageSize = QFileInfo(packageFile).size();
    QVERIFY2(packageSize >= 200 << 20, qPrintable(QString::number(packageSize)));
    packageDigest = fileDigest(packageFile);

    oldContent = {{QStringLiteral("readme.txt"), "old readme"},
                  {QStringLiteral("browser.exe"), ZipFixture::largeContent(3 << 20, 21)},
                  {QStringLiteral("version.txt"), "1.1.0.001"},
                  {QStringLiteral("lib/core.dll"), "old core"},
                  {QStringLiteral("res/app.pak"), "old pak"},
                  {QStringLiteral("keep.dll"), "not in the package"}};
    for (const ZipFixture::Entry &e : entries) {
        if (e.name.endsWith(QLatin1Char('/')))
            continue;
        unpackedSize += e.data.size();
        files << Installed{e.name, oldContent.contains(e.name) ? digest(oldContent.value(e.name)) : QByteArray(),
                           digest(e.data)};
    }
    files << Installed{QStringLiteral("keep.dll"), digest(oldContent.value(QStringLiteral("keep.dll"))), QByteArray()};

    TestResponse package;
    package.bodyFile = packageFile;
    server.serveUpdate(package);
}

void CrashTest::init()
{
    user.reset(new QTemporaryDir);
    updater.reset(new UpdaterProcess(user->path()));
    QVERIFY(updater->setService(server.baseUrl()));
    plantOldInstallation();
}

void CrashTest::cleanup()
{
    if (updater && updater->process.state() != QProcess::NotRunning)
        updater->kill();
    updater.reset();
    user.reset();
}

void CrashTest::plantOldInstallation()
{
    QVERIFY(QDir().mkpath(updater->install() + QStringLiteral("/res")));
    QVERIFY(QDir().mkpath(updater->install() + QStringLiteral("/lib")));
    for (auto it = oldContent.cbegin(); it != oldContent.cend(); ++it)
        QVERIFY(writeFile(updater->install() + QLatin1Char('/') + it.key(), it.value()));
}

void CrashTest::killAt(qint64 written)
{
    updater->start({QStringLiteral("--answer"), QStringLiteral("Update")});
    QVERIFY(pollUntil([&] {
        return updater->process.state() == QProcess::NotRunning || updater->bytesWritten() >= written;
    }, runTimeoutMs));
    QVERIFY2(updater->process.state() == QProcess::Running, updater->transcript().constData());
    updater->kill();
    QCOMPARE(updater->process.exitStatus(), QProcess::CrashExit);
}

void CrashTest::expectOldOrNew(bool everyNew, bool *updated)
{
    QStringList known;
    QStringList mismatched;
    // The first file the package changes says which version the rest must be.
    bool isNew = everyNew;
    bool decided = everyNew;
    for (const Installed &file : qAsConst(files)) {
        known << file.path;
        const QByteArray now = fileDigest(updater->install() + QLatin1Char('/') + file.path);
        const QByteArray before = file.before.isEmpty() ? QByteArrayLiteral("<absent>") : file.before;
        const QByteArray after = file.after.isEmpty() ? before : file.after;
        if (!decided && before != after) {
            isNew = now == after;
            decided = true;
        }
        if (now != (isNew ? after : before))
            mismatched << file.path;
    }
    QVERIFY2(mismatched.isEmpty(), qPrintable(QStringLiteral("a mix of versions, %1 not %2: %3")
                                                  .arg(isNew ? QStringLiteral("new") : QStringLiteral("old"))
                                                  .arg(mismatched.join(QLatin1Char(' ')))));
    if (updated)
        *updated = isNew;
    // A leftover temporary file, the journal, or anything else would show here.
    QDirIterator it(updater->install(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString relative = QDir(updater->install()).relativeFilePath(it.next());
        QVERIFY2(known.contains(relative), qPrintable(relative + QStringLiteral(" is a stray file")));
    }
}

void CrashTest::recover(bool *staged)
{
    static const QRegularExpression temporary(QStringLiteral("^\\.twk-[A-Za-z0-9]{6}$"));
    *staged = false;
    QDirIterator it(updater->install(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        *staged = *staged || temporary.match(it.fileName()).hasMatch();
    }
    const UpdateError recovered = recoverInstallation(updater->install());
    QVERIFY2(!recovered.isError(), qPrintable(recovered.describe()));
}

void CrashTest::expectUpdateCompletes()
{
    updater->start({QStringLiteral("--answer"), QStringLiteral("Update")});
    QVERIFY2(updater->waitForEnd(runTimeoutMs), "the next run did not end");
    QVERIFY2(updater->endedWell(), updater->transcript().constData());
    QCOMPARE(updater->value(QStringLiteral("label")), QStringLiteral("Update Finished."));
    QCOMPARE(updater->boxes(), QStringList{QStringLiteral("Update Browser.")});
    expectOldOrNew(true);
    QCOMPARE(fileDigest(updater->downloadFolder() + QStringLiteral("/update_2.0.zip")), packageDigest);
}

void CrashTest::killDuringDownload_data()
{
    QTest::addColumn<int>("part");
    QTest::addColumn<bool>("resumable"); // the server sends an ETag and honours ranges
    for (int part = 1; part <= 4; ++part)
        QTest::addRow("at %d/6 of the package", part) << part << false;
    QTest::addRow("at 3/6 of the package, resumed") << 3 << true;
}

void CrashTest::killDuringDownload()
{
    QFETCH(int, part);
    QFETCH(bool, resumable);
    TestResponse package;
    package.bodyFile = packageFile;
    if (resumable) {
        package.addHeader("ETag", "\"crash-1\"");
        package.ranges = TestResponse::HonourRanges;
    }
    server.serveUpdate(package);
    killAt(packageSize * part / 6);
    const qint64 kept = QFileInfo(updater->downloadFolder() + QStringLiteral("/update_2.0.zip.partial")).size();
    const qint64 sentBefore = server.bytesSent(packagePath);
    const QByteArray state = readFile(updater->downloadFolder() + QStringLiteral("/update_2.0.zip.partial.json"));
    bool staged = false;
    recover(&staged);
    bool updated = false;
    expectOldOrNew(false, &updated);
    QVERIFY(!updated);
    // The data may reach the file in big writes, so the kill can come late.
    if (QFileInfo(updater->downloadFolder() + QStringLiteral("/update_2.0.zip")).size() < packageSize) {
        ++downloadKills;
        // Nothing of a broken download is unpacked.
        for (const Installed &file : qAsConst(files)) {
            const QByteArray before = file.before.isEmpty() ? QByteArrayLiteral("<absent>") : file.before;
            QCOMPARE(fileDigest(updater->install() + QLatin1Char('/') + file.path), before);
        }
    }
    expectUpdateCompletes();
    const QByteArray range = server.requestHeader(server.requestTargets().size() - 1, "Range");
    if (!resumable) {
        QVERIFY2(range.isEmpty(), range.constData());
        return;
    }
    // From the last bytes the killed run noted, which lag its writes by at most a few MiB.
    QVERIFY2(range.startsWith("bytes="),
             (state + readFile(updater->downloadFolder() + QStringLiteral("/update.log"))).constData());
    const qint64 from = range.mid(6, range.size() - 7).toLongLong();
    QVERIFY2(from > 0 && from <= kept && from >= kept - (16 << 20), qPrintable(QStringLiteral("%1 of %2").arg(from).arg(kept)));
    QVERIFY(server.bytesSent(packagePath) - sentBefore <= packageSize - from + 4096);
}

void CrashTest::killDuringUnpacking_data()
{
    QTest::addColumn<int>("part");
    for (int part = 1; part <= 12; ++part)
        QTest::addRow("at %d/13 of the entries", part) << part;
}

void CrashTest::killDuringUnpacking()
{
    QFETCH(int, part);
    // The download writes the package once; then the entries are written.
    killAt(packageSize + unpackedSize * part / 13);
    bool staged = false;
    recover(&staged);
    bool updated = false;
    expectOldOrNew(false, &updated);
    qInfo("after the kill: %s, %s", staged ? "staged files left" : "no staged files", updated ? "new" : "old");
    if (staged)
        ++stagedKills;
    expectUpdateCompletes();
}

void CrashTest::killsLandInsideEachStep()
{
    // Otherwise the kills above proved little.
    QVERIFY2(downloadKills > 0, "no kill came during a download");
    QVERIFY2(stagedKills > 0, "no kill came while the package was staged");
}

TARNWICK_TEST_MAIN(CrashTest)
#include "tst_crash.moc"
