// A build that trusts a publisher's key, run as the user meets it: only a
// package that the key signed is unpacked; every other one changes nothing.
// Keys and signatures come from the real minisign program.
#include "boxanswerer.h"
#include "deltafixture.h"
#include "fakefilesystem.h"
#include "installationfixture.h"
#include "mainwindow.h"
#include "packagefilename.h"
#include "packagesignature.h"
#include "testenvironment.h"
#include "testhelpers.h"
#include "testhttpserver.h"
#include "updateconfig.h"
#include "windowparts.h"
#include "zipfixture.h"

#include <QProcess>
#include <QSettings>

#include <cstdio>

using namespace TestHelpers;
using WindowParts::buttonText;
using ZipFixture::entry;

namespace {

// minisign with the given arguments; true when it succeeded.
bool minisign(const QStringList &arguments)
{
    // The arguments go to the program as a list, without a shell, so a trusted comment holding
    // spaces and semicolons arrives as one argument and needs no quoting.
    QProcess process;
    // minisign's error text goes to the same stream as its output, so the single readAll() below
    // catches both.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("minisign"), arguments);
    // waitForFinished() is also false when the program could not be started, for instance because
    // it is not on the PATH. The exit status is tested before the exit code, since the code means
    // nothing after a crash.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        // Callers see only false, so this line in the test log is the one place that tells why
        // signing or key making failed.
        qWarning("minisign %s: %s", qPrintable(arguments.join(QLatin1Char(' '))), process.readAll().constData());
        return false;
    }
    return true;
}

// Replaces the characters <, >, & and the double quote, and keeps line breaks, which matter
// because a minisign signature is a text of separate lines. The input has to be UTF-8: it is
// decoded and encoded again on the way.
QByteArray xmlEscaped(const QByteArray &text)
{
    return QString::fromUtf8(text).toHtmlEscaped().toUtf8();
}
} // namespace

// Each test builds a zip, signs a comment about it, puts both on a local server and runs a real
// MainWindow against that server. The outcome is read from the status text, the requests the
// server counted and the files on disk. A function with the suffix _data fills the table for the
// test of the same name, and Qt Test runs init() and cleanup() around each row.
class SignedFlowTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void onlySignedPackagesInstall_data();
    void onlySignedPackagesInstall();
    void releaseIsChecked_data();
    void releaseIsChecked();
    void packageSwappedWhileTheBoxWaits();
    void deltasAreSigned_data();
    void deltasAreSigned();
    void resumedPackageIsChecked_data();
    void resumedPackageIsChecked();
    void filesAreBoundToTheSignature_data();
    void filesAreBoundToTheSignature();
    void targetIsChecked_data();
    void targetIsChecked();
    void offerShowsTheRelease();

private:
    QString install() const { return work->install(); }
    // Returns the text of the .minisig file, or an empty array when writing or signing failed. The
    // two cannot be mixed up by accident: serve() leaves the signature element out for an empty
    // array, so callers test for it first where they expect a signature.
    QByteArray sign(const QByteArray &package, const QString &secretKey, const QStringList &options = {});
    // What the publisher signs about a release, for a package of this size.
    static QString releaseComment(qint64 size, const QString &version = QStringLiteral("2.0.0.001"),
                                  const QString &product = QStringLiteral("Tarnwick Browser"),
                                  const QString &file = QStringLiteral("update_2.0.zip"));
    // An empty signature or version leaves its element out of the answer altogether, rather than
    // sending an empty one.
    void serve(const QByteArray &signature, const TestResponse &package, const QByteArray &version = QByteArray());

    // Lives as long as the test object, so the key pair made once in initTestCase() is there for
    // every row. The folder is deleted with the object.
    QTemporaryDir keys;
    // The path of the secret key file, in the form that sign() hands to minisign, not the key
    // itself.
    QString otherKey;
    // Created anew by init() and deleted by cleanup(). install() and sign() dereference it, so
    // neither may be called outside a running row.
    QScopedPointer<InstallationFixture::WorkFolder> work;
    QScopedPointer<TestHttpServer> server;
};

void SignedFlowTest::initTestCase()
{
    // A failure in initTestCase() makes Qt Test skip all the test functions, so a missing folder
    // or minisign shows up once here rather than in each row.
    QVERIFY(keys.isValid());
    // A key pair that the program does not trust.
    otherKey = keys.filePath(QStringLiteral("other.key"));
    // -W makes a key without a password. Otherwise minisign would ask for one, both here and at
    // each signing, and nobody is there to type it.
    QVERIFY(minisign({QStringLiteral("-G"), QStringLiteral("-W"), QStringLiteral("-p"),
                      keys.filePath(QStringLiteral("other.pub")), QStringLiteral("-s"), otherKey}));
}

// Runs before each row, not just before each function, so no row sees files, requests or settings
// of the one before. The old contents written here are what the tests compare with when an update
// must have changed nothing.
void SignedFlowTest::init()
{
    work.reset(new InstallationFixture::WorkFolder);
    QVERIFY(QDir().mkpath(install() + QStringLiteral("/res")));
    // Relative paths now resolve inside the installation. filesAreBoundToTheSignature() depends on
    // this when it turns the updater's relative temporary names into folders.
    QVERIFY(QDir::setCurrent(install()));
    QVERIFY(writeFile(install() + QStringLiteral("/browser.exe"), "old browser"));
    QVERIFY(writeFile(install() + QStringLiteral("/res/app.pak"), "old pak"));
    // A package or a partial download left by an earlier row would spoil the checks for an absent
    // file and could be resumed. Within one row the folder is kept, which
    // resumedPackageIsChecked() needs for its second run.
    QDir(downloadFolder()).removeRecursively();
    server.reset(new TestHttpServer);
    QVERIFY(server->listen());
    // Each row has a new server, so its address is written to the settings again, after listen()
    // has succeeded and before a window reads them.
    TestEnvironment::setUpdateInfo(QStringLiteral("serviceUrl"), server->baseUrl());
    // An update records the version it installed; every case starts from the default.
    TestEnvironment::setUpdateInfo(QStringLiteral("version"), QVariant());
}

void SignedFlowTest::cleanup()
{
    // The server goes first, while the work folder still exists, because a response may take its
    // body from a file there, as the endless package does.
    server.reset();
    // The process has to leave the installation before the folder is deleted. Windows refuses to
    // remove a current directory, and elsewhere the process would be left standing in one that no
    // longer exists.
    QDir::setCurrent(QDir::tempPath());
    work.reset();
    // Hidden top-level widgets may linger until Qt deletes them, so only visible ones count. The
    // class name in the message tells which window or box a row left open.
    for (QWidget *widget : QApplication::topLevelWidgets())
        QVERIFY2(!widget->isVisible(), widget->metaObject()->className());
}

// The package is signed under a fixed local name that differs from the name offered to the
// updater. This does no harm, because the file name the updater compares is the one in the comment
// given with -t.
QByteArray SignedFlowTest::sign(const QByteArray &package, const QString &secretKey, const QStringList &options)
{
    const QString file = work->filePath(QStringLiteral("signed.zip"));
    // deltasAreSigned() signs two packages in one row under this same name. With the old signature
    // gone, what is read at the end can only belong to the package just written.
    QFile::remove(file + QStringLiteral(".minisig"));
    if (!writeFile(file, package))
        return QByteArray();
    // The caller's options follow the file: -t with the trusted comment, and -l for the legacy
    // format. Without an output name minisign writes the signature beside the file, with .minisig
    // added.
    if (!minisign(QStringList{QStringLiteral("-S"), QStringLiteral("-s"), secretKey, QStringLiteral("-m"), file} + options))
        return QByteArray();
    return readFile(file + QStringLiteral(".minisig"));
}

QString SignedFlowTest::releaseComment(qint64 size, const QString &version, const QString &product,
                                      const QString &file)
{
    // The three strings are filled in one pass, so a percent sign in one of them is not taken as a
    // place for the next. The size is a number and takes the place that is left, %4.
    return QStringLiteral("product=%1;version=%2;file=%3;size=%4").arg(product, version, file).arg(size);
}

// Sets both what the update check answers and what the package address delivers.
// resumedPackageIsChecked() calls it a second time in the same row to put another delivery in
// place of the first.
void SignedFlowTest::serve(const QByteArray &signature, const TestResponse &package, const QByteArray &version)
{
    QByteArray answer = "<update>\n  <result>true</result>\n  <download>" + server->url(packagePath).toUtf8() + "</download>\n";
    // Without a version here the signed comment is the only source of one, which is how most rows
    // of onlySignedPackagesInstall() and releaseIsChecked() run.
    if (!version.isEmpty())
        answer += "  <version>" + version + "</version>\n";
    // The signature sits on lines of its own between indented tags, so the reader has to cope with
    // the white space around it.
    if (!signature.isEmpty())
        answer += "  <signature>\n" + xmlEscaped(signature) + "  </signature>\n";
    answer += "</update>\n";
    server->setResponse(checkPath, respond(answer));
    server->setResponse(packagePath, package);
}

void SignedFlowTest::onlySignedPackagesInstall_data()
{
    // An empty change leaves package and signature as signed. The other values are matched
    // literally in the test function, so a new value needs a branch there too; without one the row
    // would run as the unaltered case.
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("expected"); // the status at the end
    // What the signature text alone tells is refused before the offer and the download.
    QTest::addColumn<bool>("beforeDownload");

    // This row and the next are the two that reach the download: a changed package byte cannot be
    // seen until the package is there, whereas the remaining faults already show in the signature
    // text.
    QTest::newRow("signed") << "" << "Update Finished." << false;
    QTest::newRow("one byte altered") << "alter package"
                                      << "Update Error: The package does not match its signature." << false;
    QTest::newRow("another key") << "other key" << "Update Error: The package is signed by an unknown key." << true;
    QTest::newRow("no signature") << "no signature" << "Update Error: The update package is not signed." << true;
    QTest::newRow("truncated signature") << "truncate signature"
                                         << "Update Error: The package signature cannot be read." << true;
    QTest::newRow("garbled signature") << "garble signature"
                                       << "Update Error: The package signature cannot be read." << true;
    // The last line of a minisign file is a second signature that covers the trusted comment, so
    // an edited comment is found without the package.
    QTest::newRow("trusted comment altered") << "alter comment"
                                             << "Update Error: The signature's trusted comment was altered." << true;
    QTest::newRow("legacy signature") << "legacy"
                                      << "Update Error: Legacy signatures are not accepted." << true;
}

void SignedFlowTest::onlySignedPackagesInstall()
{
    QFETCH(QString, change);
    QFETCH(QString, expected);
    QFETCH(bool, beforeDownload);

    QByteArray package = ZipFixture::bytes({entry(QStringLiteral("res/app.pak"), "new pak"),
                                            entry(QStringLiteral("browser.exe"), "new browser")});
    // The macro holds the path of the publisher's secret key file as a string literal, given when
    // the test is built. Its public half has to be among the keys built into the program, or the
    // "signed" row fails.
    const QString publisherKey = QStringLiteral(TARNWICK_TEST_SECRET_KEY);
    // The size is taken before the package is altered. The alteration keeps the length, so the
    // size check passes and the signature alone gives the change away.
    QStringList options{QStringLiteral("-t"), releaseComment(package.size())};
    if (change == QLatin1String("legacy"))
        options << QStringLiteral("-l");
    // Signing comes before the changes below, which then break a signature that was good.
    QByteArray signature = sign(package, change == QLatin1String("other key") ? otherKey : publisherKey, options);
    QVERIFY(!signature.isEmpty());
    // The four lines are the untrusted comment, the signature, the trusted comment and the
    // signature over that comment. The count is checked because the changes below pick lines by
    // index.
    QList<QByteArray> lines = signature.trimmed().split('\n');
    QCOMPARE(lines.size(), 4);

    // Flipping one bit with ^ always gives a different byte, which writing a fixed value would
    // not. Cutting the text drops its fourth line. Garbling swaps character 20 of the signature
    // line for "!", which base64 does not use, and keeps the line's length.
    if (change == QLatin1String("alter package"))
        package[package.size() / 2] = char(package.at(package.size() / 2) ^ 0x01);
    else if (change == QLatin1String("no signature"))
        signature.clear();
    else if (change == QLatin1String("truncate signature"))
        signature = lines.mid(0, 3).join('\n');
    else if (change == QLatin1String("garble signature"))
        signature.replace(lines.at(1), lines.at(1).left(20) + "!" + lines.at(1).mid(21));
    else if (change == QLatin1String("alter comment"))
        signature.replace("version=2.0.0.001", "version=9.9.9.999");
    // The responses have to be in place before the window exists, since the window starts asking
    // without any click from the test.
    serve(signature, respond(package));

    MainWindow window;
    window.show();
    // Each entry pairs the button to press with code to run at that box; {} runs nothing. A row
    // refused before the offer shows no box, so the answer stays unused and seen stays empty.
    BoxAnswerer answerer(&window, {{QStringLiteral("Update"), {}}});
    // The button reads "Close" after success and failure alike, so this waits for the end without
    // favouring either. Events are handled while it waits; the limit is 20 seconds.
    QTRY_COMPARE_WITH_TIMEOUT(buttonText(window), QStringLiteral("Close"), 20000);
    QCOMPARE(WindowParts::status(window), expected);
    QVERIFY(window.isVisible());
    // Counting boxes and requests shows when the refusal came, which the status text alone does
    // not tell: a signature fault must stop the update before the user is asked and before the
    // package is fetched.
    QCOMPARE(answerer.seen.size(), beforeDownload ? 0 : 1);
    QCOMPARE(server->requestCount(packagePath), beforeDownload ? 0 : 1);

    const bool installed = expected == QLatin1String("Update Finished.");
    QCOMPARE(readFile(install() + QStringLiteral("/browser.exe")), QByteArray(installed ? "new browser" : "old browser"));
    QCOMPARE(readFile(install() + QStringLiteral("/res/app.pak")), QByteArray(installed ? "new pak" : "old pak"));
    // The package stays where it was downloaded, as after any update.
    QCOMPARE(readFile(downloadFolder() + QStringLiteral("update_2.0.zip")),
             beforeDownload ? QByteArray("<absent>") : package);
    if (installed)
        QCOMPARE(QSettings().value(QStringLiteral("UpdateInfo/version")).toString(), QStringLiteral("2.0.0.001"));
    window.close();
}

// All comments here are properly signed by the publisher; what is wrong is the release they name
// or the bytes delivered for it. A refusal on the comment alone costs 0 package requests, one on
// the delivered size costs 1.
void SignedFlowTest::releaseIsChecked_data()
{
    QTest::addColumn<QString>("comment"); // SIZE stands for the package's size
    QTest::addColumn<QByteArray>("version"); // the answer's <version>
    QTest::addColumn<QString>("serving"); // "package", "one byte more", "endless"
    QTest::addColumn<QString>("expected");
    QTest::addColumn<int>("requests"); // of the package

    // The package does not exist yet when the table is filled, so -1 serves as a marker and is
    // turned into SIZE. This works because "-1" occurs nowhere else in the default comment. The
    // test puts the real size into both the comment and the expected message.
    const QString release = releaseComment(-1).replace(QStringLiteral("-1"), QStringLiteral("SIZE"));
    QTest::newRow("signed, with its version") << release << QByteArray("2.0.0.001") << "package"
                                              << "Update Finished." << 1;
    // An older genuine release, put back to reinstall a known hole.
    QTest::newRow("older release") << QString(release).replace(QStringLiteral("2.0.0.001"), QStringLiteral("1.0.0.001"))
                                   << QByteArray() << "package"
                                   << "Update Error: The signed version 1.0.0.001 is not newer than the installed version 1.1.0.001."
                                   << 0;
    QTest::newRow("the installed release") << QString(release).replace(QStringLiteral("2.0.0.001"), QStringLiteral("1.1.0.1"))
                                           << QByteArray() << "package"
                                           << "Update Error: The signed version 1.1.0.1 is not newer than the installed version 1.1.0.001."
                                           << 0;
    QTest::newRow("another product") << QString(release).replace(QStringLiteral("Tarnwick Browser"), QStringLiteral("Tarnwick Mail"))
                                     << QByteArray() << "package"
                                     << "Update Error: The update is signed for another product: Tarnwick Mail." << 0;
    // The signed version is newer than the installed one, so only its difference from the answer's
    // version can stop this row.
    QTest::newRow("not the offered version") << release << QByteArray("2.0.0.002") << "package"
                                             << "Update Error: The signed version 2.0.0.001 is not the offered version 2.0.0.002."
                                             << 0;
    QTest::newRow("another file") << QString(release).replace(QStringLiteral("update_2.0.zip"), QStringLiteral("update_3.0.zip"))
                                  << QByteArray() << "package"
                                  << "Update Error: The signature is for update_3.0.zip, not for update_2.0.zip." << 0;
    // Correctly signed free text without any of the name=value fields. A good signature is not
    // enough when it does not say what it signs.
    QTest::newRow("names no release") << "Tarnwick Browser 2.0.0.001" << QByteArray() << "package"
                                      << "Update Error: The signature does not name the release it signs." << 0;
    QTest::newRow("one byte more than signed") << release << QByteArray() << "one byte more"
                                               << "Update Error: The package does not have its signed size of SIZE bytes."
                                               << 1;
    // No length announced and no end: the signed size is where it stops.
    QTest::newRow("endless package") << release << QByteArray() << "endless"
                                     << "Update Error: The package does not have its signed size of SIZE bytes." << 1;
}

void SignedFlowTest::releaseIsChecked()
{
    QFETCH(QString, comment);
    QFETCH(QByteArray, version);
    QFETCH(QString, serving);
    QFETCH(QString, expected);
    QFETCH(int, requests);

    const QByteArray package = ZipFixture::bytes({entry(QStringLiteral("browser.exe"), "new browser")});
    const QString size = QString::number(package.size());
    const QByteArray signature = sign(package, QStringLiteral(TARNWICK_TEST_SECRET_KEY),
                                      {QStringLiteral("-t"), QString(comment).replace(QStringLiteral("SIZE"), size)});
    QVERIFY(!signature.isEmpty());
    // The extra byte is added after signing, so the comment still gives the size without it.
    TestResponse response = respond(package + (serving == QLatin1String("one byte more") ? "x" : ""));
    const QString endless = work->filePath(QStringLiteral("endless.bin"));
    if (serving == QLatin1String("endless")) {
        // The file begins with the genuine package and goes on for 32 MiB of filler. Its first
        // bytes therefore match what was signed, and the signed size is what has to end the
        // download.
        QVERIFY(writeFile(endless, package + QByteArray(32 << 20, 'x')));
        // Starts again from an empty response so that the body comes from the file and no longer
        // from the bytes set above. The file lies in the work folder and stays there until
        // cleanup().
        response = TestResponse();
        response.bodyFile = endless;
        response.sendContentLength = false;
    }
    serve(signature, response, version);

    MainWindow window;
    window.show();
    BoxAnswerer answerer(&window, {{QStringLiteral("Update"), {}}});
    QTRY_COMPARE_WITH_TIMEOUT(buttonText(window), QStringLiteral("Close"), 20000);
    // The same number that went into the signed comment is put into the expected text; rows
    // without SIZE are left as they are.
    QCOMPARE(WindowParts::status(window), QString(expected).replace(QStringLiteral("SIZE"), size));
    QCOMPARE(server->requestCount(packagePath), requests);
    // One number serves for both counts: a release that passes the comment check gives one offer
    // and one download, a refused one gives neither.
    QCOMPARE(answerer.seen.size(), requests);
    const bool installed = expected == QLatin1String("Update Finished.");
    QCOMPARE(readFile(install() + QStringLiteral("/browser.exe")), QByteArray(installed ? "new browser" : "old browser"));
    // A refused download leaves nothing behind that could pass for a package.
    if (!installed)
        QCOMPARE(readFile(downloadFolder() + QStringLiteral("update_2.0.zip")), QByteArray("<absent>"));
    window.close();
}

void SignedFlowTest::packageSwappedWhileTheBoxWaits()
{
    // A folder stands where browser.exe goes: the box waits, and meanwhile the
    // package in the download folder is replaced by one that nobody signed.
    const QByteArray package = ZipFixture::bytes({entry(QStringLiteral("res/app.pak"), "new pak"),
                                                  entry(QStringLiteral("browser.exe"), "new browser")});
    const QByteArray signature = sign(package, QStringLiteral(TARNWICK_TEST_SECRET_KEY),
                                      {QStringLiteral("-t"), releaseComment(package.size())});
    serve(signature, respond(package));
    // The file has to go before a folder can take its name. The inner folder keeps that folder
    // from being empty, so it cannot simply be removed or replaced as an empty one might be.
    QVERIFY(QFile::remove(install() + QStringLiteral("/browser.exe")));
    QVERIFY(QDir().mkpath(install() + QStringLiteral("/browser.exe/held")));

    const QString saved = downloadFolder() + QStringLiteral("update_2.0.zip");
    MainWindow window;
    window.show();
    // The first answer accepts the offer, the second belongs to the box about the blocked file.
    // The code captures local variables by reference, which holds because the window finishes its
    // work before this function returns.
    BoxAnswerer answerer(&window, {{QStringLiteral("Update"), {}},
                                   {QStringLiteral("Retry"), [&] {
                                        const QString swapped = saved + QStringLiteral(".swap");
                                        // The new zip has the same entry names as the signed one.
                                        // Unpacking it would succeed and show up as "evil" in the
                                        // files rather than as an error. A QVERIFY that fails in
                                        // here leaves only this lambda; the failure is still
                                        // recorded.
                                        QVERIFY(ZipFixture::write(swapped, {entry(QStringLiteral("res/app.pak"), "evil pak"),
                                                                            entry(QStringLiteral("browser.exe"), "evil")}));
                                        // ::rename puts the new file in place of the existing one
                                        // in a single step, whereas QFile::rename() refuses a
                                        // target that exists. A file handle already open keeps
                                        // referring to the old package.
                                        QVERIFY(::rename(QFile::encodeName(swapped).constData(),
                                                         QFile::encodeName(saved).constData()) == 0);
                                        // Clears the way for browser.exe, so the retry can succeed
                                        // and the test can see which package it unpacks.
                                        QVERIFY(QDir(install() + QStringLiteral("/browser.exe")).removeRecursively());
                                    }}});
    QTRY_COMPARE_WITH_TIMEOUT(buttonText(window), QStringLiteral("Close"), 20000);
    QCOMPARE(answerer.seen.size(), 2);
    // What was verified is what was unpacked.
    QCOMPARE(WindowParts::status(window), QStringLiteral("Update Finished."));
    QCOMPARE(readFile(install() + QStringLiteral("/browser.exe")), QByteArray("new browser"));
    QCOMPARE(readFile(install() + QStringLiteral("/res/app.pak")), QByteArray("new pak"));
    window.close();
}

// The two counts tell which way an update took: 1 and 0 for the delta alone, 0 and 0 for a refusal
// on a comment, 1 and 1 when the delta was fetched but did not fit and the whole package followed.
void SignedFlowTest::deltasAreSigned_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<int>("deltaRequests");
    QTest::addColumn<int>("fullRequests");

    QTest::newRow("signed delta") << "" << "Update Finished." << 1 << 0;
    // Refused like a package, and nothing follows it: not even the signed whole package.
    QTest::newRow("delta altered") << "alter delta" << "Update Error: The package does not match its signature." << 1 << 0;
    QTest::newRow("delta signed by another key") << "other key"
                                                 << "Update Error: The package is signed by an unknown key." << 0 << 0;
    QTest::newRow("delta's comment without from") << "no from"
                                                  << "Update Error: The signature does not name the release it signs."
                                                  << 0 << 0;
    QTest::newRow("delta from another version")
        << "from 1.0.0.001"
        << "Update Error: The signed update starts from version 1.0.0.001, not from the installed version 1.1.0.001."
        << 0 << 0;
    // No delta for this version: the whole package, whose comment must not pass for a delta's.
    QTest::newRow("whole package's comment with from") << "full from"
                                                       << "Update Error: The signature does not name the release it signs."
                                                       << 0 << 0;
    // The delta is properly signed, but the installed browser.exe is no longer the file it starts
    // from. That alone leads on to the whole package, unlike a bad signature, which ends the
    // update.
    QTest::newRow("delta unfit, whole package signed") << "unfit" << "Update Finished." << 1 << 1;
    // Falling back does not loosen the check: the whole package is held to its own signature as
    // well.
    QTest::newRow("delta unfit, whole package altered") << "unfit, alter full"
                                                        << "Update Error: The package does not match its signature." << 1 << 1;
}

void SignedFlowTest::deltasAreSigned()
{
    QFETCH(QString, change);
    QFETCH(QString, expected);
    QFETCH(int, deltaRequests);
    QFETCH(int, fullRequests);

    // Replaces the small files of init() with a full old release. browser.exe is 1 MiB, and
    // calling largeContent() again with the same arguments gives the same bytes, which the new
    // release builds on.
    const DeltaFixture::Release from{{QStringLiteral("browser.exe"), ZipFixture::largeContent(1 << 20, 5), 0755},
                                     {QStringLiteral("res/app.pak"), "old pak", 0644}};
    QByteArray browser = ZipFixture::largeContent(1 << 20, 5);
    // Six bytes give way to the six letters of "signed", so the file keeps its length and differs
    // only at offset 300000.
    browser.replace(300000, 6, "signed");
    // Together the two releases cover a large file with a small change, a small file with new
    // contents and a file that is new.
    const DeltaFixture::Release to{{QStringLiteral("browser.exe"), browser, 0755},
                                   {QStringLiteral("res/app.pak"), "new pak", 0644},
                                   {QStringLiteral("plugins/p.dll"), "p", 0644}};
    QVERIFY(DeltaFixture::install(install(), from));
    // Done after the old release is installed, which would otherwise overwrite it. The prefix also
    // matches "unfit, alter full".
    if (change.startsWith(QLatin1String("unfit")))
        QVERIFY(writeFile(install() + QStringLiteral("/browser.exe"), "changed by hand"));

    const QString deltaPath = QStringLiteral("/files/update_2.0-from-1.1.zip");
    QByteArray full = DeltaFixture::package(to);
    QByteArray delta = DeltaFixture::delta(from, to, QStringLiteral("1.1.0.001"), QStringLiteral("2.0.0.001"));
    const QString key = QStringLiteral(TARNWICK_TEST_SECRET_KEY);
    // In the "full from" row the whole package's comment gets a field that belongs to deltas, and
    // is then signed as it stands.
    const QString fullComment = releaseComment(full.size())
                                + (change == QLatin1String("full from") ? QStringLiteral(";from=1.1.0.001") : QString());
    QString deltaComment = releaseComment(delta.size(), QStringLiteral("2.0.0.001"), QStringLiteral("Tarnwick Browser"),
                                          QStringLiteral("update_2.0-from-1.1.zip"));
    if (change != QLatin1String("no from"))
        deltaComment += change.startsWith(QLatin1String("from ")) ? QStringLiteral(";from=") + change.mid(5)
                                                                   : QStringLiteral(";from=1.1.0.001");
    // Both packages are signed before either is altered below. As the flipped bit keeps their
    // length, the sizes in the comments stay right and only the signature check can fail.
    const QByteArray fullSignature = sign(full, key, {QStringLiteral("-t"), fullComment});
    const QByteArray deltaSignature = sign(delta, change == QLatin1String("other key") ? otherKey : key,
                                           {QStringLiteral("-t"), deltaComment});
    QVERIFY(!fullSignature.isEmpty() && !deltaSignature.isEmpty());
    if (change == QLatin1String("alter delta"))
        delta[delta.size() / 2] = char(delta.at(delta.size() / 2) ^ 0x01);
    if (change.endsWith(QLatin1String("alter full")))
        full[full.size() / 2] = char(full.at(full.size() / 2) ^ 0x01);

    const QByteArray answer = "<update>\n  <result>true</result>\n  <version>2.0.0.001</version>\n  <download>"
                              + server->url(packagePath).toUtf8() + "</download>\n  <signature>\n"
                              + xmlEscaped(fullSignature) + "  </signature>\n  <delta>\n    <from>"
                              + (change == QLatin1String("full from") ? "1.0.0.001" : "1.1.0.001")
                              + "</from>\n    <download>" + server->url(deltaPath).toUtf8()
                              + "</download>\n    <signature>\n" + xmlEscaped(deltaSignature)
                              + "    </signature>\n  </delta>\n</update>\n";
    server->setResponse(checkPath, respond(answer));
    server->setResponse(packagePath, respond(full));
    server->setResponse(deltaPath, respond(delta));

    MainWindow window;
    window.show();
    BoxAnswerer answerer(&window, {{QStringLiteral("Update"), {}}});
    QTRY_COMPARE_WITH_TIMEOUT(buttonText(window), QStringLiteral("Close"), 20000);
    QCOMPARE(WindowParts::status(window), expected);
    QCOMPARE(server->requestCount(deltaPath), deltaRequests);
    QCOMPARE(server->requestCount(packagePath), fullRequests);
    // An update that goes on from an unfit delta to the whole package makes two requests but asks
    // the user just once.
    QCOMPARE(answerer.seen.size(), deltaRequests + fullRequests > 0 ? 1 : 0);
    // The old copies go after "Update Finished." is shown, at the latest when the window closes.
    window.close();
    if (expected == QLatin1String("Update Finished.")) {
        // Compares the installation with the whole new release, not just with the files that
        // changed, and names what differs in the failure message.
        const QStringList differences = DeltaFixture::differences(install(), to);
        QVERIFY2(differences.isEmpty(), qPrintable(differences.join(QStringLiteral(", "))));
        QCOMPARE(QSettings().value(QStringLiteral("UpdateInfo/version")).toString(), QStringLiteral("2.0.0.001"));
    } else {
        // browser.exe is not compared here because the unfit row changed it by hand. res/app.pak
        // keeps its old text in every row, and plugins/p.dll exists only in the new release.
        QCOMPARE(readFile(install() + QStringLiteral("/res/app.pak")), QByteArray("old pak"));
        QVERIFY(!QFile::exists(install() + QStringLiteral("/plugins/p.dll")));
    }
}

void SignedFlowTest::resumedPackageIsChecked_data()
{
    QTest::addColumn<QString>("second"); // what the run after the cut gets
    QTest::addColumn<QString>("expected");
    QTest::newRow("the rest") << "rest" << "Update Finished.";
    // A server that kept its ETag for other bytes: the two halves are no signed package.
    QTest::newRow("the rest of other bytes") << "other bytes" << "Update Error: The package does not match its signature.";
    // The range it names fits; what it sends runs past the signed size.
    QTest::newRow("more than the rest") << "longer" << "Update Error: The package does not have its signed size of SIZE bytes.";
}

// Two windows run one after the other on the same download folder: the first is cut off halfway
// and leaves a partial file, the second has to go on from it. The signature is the same both
// times, so what varies is the bytes of the second delivery.
void SignedFlowTest::resumedPackageIsChecked()
{
    QFETCH(QString, second);
    QFETCH(QString, expected);

    const QByteArray package = ZipFixture::bytes({entry(QStringLiteral("browser.exe"), ZipFixture::largeContent(512 << 10, 21))});
    const QByteArray signature = sign(package, QStringLiteral(TARNWICK_TEST_SECRET_KEY),
                                      {QStringLiteral("-t"), releaseComment(package.size())});
    QVERIFY(!signature.isEmpty());
    const QString saved = downloadFolder() + QStringLiteral("update_2.0.zip");
    // The status a run ends with, once the window offers to close.
    const auto runWindow = [] {
        // A new window for each run, as if the program had been started again; what passes between
        // the runs has to come from disk or the settings.
        MainWindow window;
        window.show();
        BoxAnswerer answerer(&window, {{QStringLiteral("Update"), {}}});
        // qWaitFor() is used because the QTRY macros return from the enclosing function without a
        // value, and this lambda has to return a string. A run that never ends yields "(still
        // running)", which fails the caller's comparison.
        const bool ended = QTest::qWaitFor([&window] { return buttonText(window) == QLatin1String("Close"); }, 20000);
        const QString shown = ended ? WindowParts::status(window) : QStringLiteral("(still running)");
        window.close();
        return shown;
    };

    // The response carries the ETag "v1" and breaks off after half of the package, so that
    // something is kept to resume from.
    TestResponse cut = respond(package);
    cut.addHeader("ETag", "\"v1\"");
    cut.behaviour = TestResponse::ShortBody;
    cut.cutAfter = package.size() / 2;
    serve(signature, cut);
    // Only the start of the text is compared, since the rest is the network layer's description of
    // the broken connection.
    QVERIFY(runWindow().startsWith(QStringLiteral("Network Error: ")));
    // Read from disk rather than taken as cutAfter, because the number of bytes that were saved is
    // what the next Range header must start from.
    const qint64 kept = QFileInfo(saved + QStringLiteral(".partial")).size();
    QVERIFY(kept > 0);

    // The same ETag as before makes the server claim that the file has not changed, so the updater
    // has reason to continue instead of starting over.
    TestResponse rest = respond(package);
    rest.addHeader("ETag", "\"v1\"");
    rest.ranges = TestResponse::HonourRanges;
    if (second == QLatin1String("other bytes")) {
        // 100 bytes before the end is well past the half at which the first delivery stopped, so
        // the kept part is genuine and the changed byte comes with the second.
        rest.body[package.size() - 100] = char(rest.body.at(package.size() - 100) ^ 0x01);
    } else if (second == QLatin1String("longer")) {
        // The header promises just the missing range. With 500 of 1000 bytes kept it would read
        // "bytes 500-999/1000", yet 64 KiB more follow. No length is sent, so the excess shows
        // only as the bytes arrive.
        rest.body += QByteArray(64 << 10, 'x');
        rest.sendContentLength = false;
        rest.addHeader("Content-Range", "bytes " + QByteArray::number(kept) + '-' + QByteArray::number(package.size() - 1)
                                            + '/' + QByteArray::number(package.size()));
    }
    serve(signature, rest);
    QCOMPARE(runWindow(), QString(expected).replace(QStringLiteral("SIZE"), QString::number(package.size())));
    // The last request of the run is the one for the package, and it has to ask for everything
    // from the kept size on. Without this check a download started from scratch would pass the
    // first row too.
    QCOMPARE(server->requestHeader(server->requestTargets().size() - 1, "Range"), "bytes=" + QByteArray::number(kept) + '-');
    const bool installed = expected == QLatin1String("Update Finished.");
    QCOMPARE(readFile(install() + QStringLiteral("/browser.exe")),
             installed ? ZipFixture::largeContent(512 << 10, 21) : QByteArray("old browser"));
    // What failed its checks is not resumed again: the next run fetches all of it.
    QCOMPARE(readFile(saved), installed ? package : QByteArray("<absent>"));
    // Neither the partial file nor the .json file beside it may remain, whether the run succeeded
    // or not.
    QVERIFY(!QFile::exists(saved + QStringLiteral(".partial")));
    QVERIFY(!QFile::exists(saved + QStringLiteral(".partial.json")));
}

// The package signature is good in all these rows. What varies is whether the entries agree with
// the package's own file list, and that list with the hash in the signed comment, at the moment of
// unpacking.
void SignedFlowTest::filesAreBoundToTheSignature_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("expected");

    QTest::newRow("bound") << "" << "Update Finished.";
    // Same length, CRC kept: only the list's hash tells.
    QTest::newRow("an entry rewritten after the check")
        << "rewrite browser.exe" << "Update Error: The package's browser.exe is not the file its list names.";
    QTest::newRow("the list rewritten after the check")
        << "rewrite .tarnwick/files" << "Update Error: The package's .tarnwick/files is not the file its list names.";
    QTest::newRow("another list than signed")
        << "sign another list" << "Update Error: The package's file list .tarnwick/files is damaged or not the one that was signed.";
    QTest::newRow("a list without hashes, signed")
        << "names only" << "Update Error: The package's file list .tarnwick/files is damaged or not the one that was signed.";
    QTest::newRow("a file the list does not name") << "unlisted file"
                                                   << "Update Error: The package's res/extra.pak is not the file its list names.";
    QTest::newRow("a listed file the package lacks") << "listed, missing"
                                                     << "Update Error: The package's res/gone.pak is not the file its list names.";
    QTest::newRow("a list naming the journal") << "journal listed"
                                               << "Update Error: The package holds .twk-journal, a name the updater keeps for itself.";
    // What publishers signed before the lists were hashed installs as it did.
    QTest::newRow("signed without a list hash") << "no list hash" << "Update Finished.";
}

void SignedFlowTest::filesAreBoundToTheSignature()
{
    QFETCH(QString, change);
    QFETCH(QString, expected);

    // Large enough that what the package's reads keep buffered never reaches its end.
    const QByteArray browser = ZipFixture::largeContent(1 << 20, 33);
    DeltaFixture::Release release{{QStringLiteral("browser.exe"), browser, 0755},
                                  {QStringLiteral("res/app.pak"), "new pak", 0644}};
    // An empty version gives the "names only" form of the list. Its hash is still the one that
    // gets signed, so that row fails for what the list lacks and not for a wrong hash.
    QByteArray list = DeltaFixture::fileList(release, change == QLatin1String("names only") ? QString()
                                                                                             : QStringLiteral("2.0.0.001"));
    // A line holds the kind, path, SHA-256 and length, separated by tabs; "gone" is 4 bytes long.
    // No entry is added for it, so the list promises a file that the package does not have.
    if (change == QLatin1String("listed, missing"))
        list += "file\tres/gone.pak\t" + DeltaFixture::sha256Hex("gone") + "\t4\n";
    // The search finds the line break before the first file line, and + 1 puts the new line right
    // after that break, ahead of browser.exe. The journal is given as an empty file of length 0.
    if (change == QLatin1String("journal listed"))
        list.insert(list.indexOf("\nfile\t") + 1, "file\t.twk-journal\t" + DeltaFixture::sha256Hex("") + "\t0\n");
    // The modes are complete Unix ones in octal: 040755 is a folder, 0100644 a regular file.
    // Below, 0100000 adds the same regular file type to the permissions of each release file.
    QList<ZipFixture::Entry> entries{ZipFixture::unixEntry(QStringLiteral(".tarnwick/"), {}, 040755),
                                     ZipFixture::unixEntry(QStringLiteral(".tarnwick/files"), list, 0100644)};
    // Stored without compression, an entry has its plain bytes in the zip, so rewriteStoredEntry()
    // can write over them in place at a known offset.
    entries.last().deflate = false;
    for (const DeltaFixture::File &file : release) {
        entries << ZipFixture::unixEntry(file.path, file.data, 0100000 | quint32(file.mode));
        entries.last().deflate = false;
    }
    // Added after the list was made, so the list does not mention it.
    if (change == QLatin1String("unlisted file"))
        entries << entry(QStringLiteral("res/extra.pak"), "extra");
    const QByteArray package = ZipFixture::bytes(entries);
    // Only the hash in the comment changes; the package keeps its real list and the zip itself is
    // signed as it is.
    const QByteArray signedList = change == QLatin1String("sign another list") ? QByteArray("another") : list;
    QString comment = releaseComment(package.size());
    if (change != QLatin1String("no list hash"))
        comment += QStringLiteral(";list=") + QString::fromLatin1(DeltaFixture::sha256Hex(signedList));
    const QByteArray signature = sign(package, QStringLiteral(TARNWICK_TEST_SECRET_KEY), {QStringLiteral("-t"), comment});
    QVERIFY(!signature.isEmpty());
    serve(signature, respond(package), "2.0.0.001");

    // Between the check and the staging, another process writes over an entry of the saved package.
    FakeFileSystem fileSystem;
    std::atomic<bool> rewritten{false};
    // "rewrite " is eight characters long, so what remains is the name of the entry to write over.
    // It is empty in the other rows, which turns the hook below off.
    const QString rewrite = change.startsWith(QLatin1String("rewrite ")) ? change.mid(8) : QString();
    // The folder in which the updater creates the temporary file for that entry. .tarnwick is
    // joined on as text because it does not exist yet, and canonicalFilePath() returns nothing for
    // a missing path. Resolving links in the installation's path makes it comparable with
    // folderOf().
    const QString stagedIn = QFileInfo(install()).canonicalFilePath()
                             + (rewrite == QLatin1String("browser.exe") ? QString() : QStringLiteral("/.tarnwick"));
    // The temporary is named in its destination's folder, relative to the installation.
    const auto folderOf = [](const QString &path) { return QFileInfo(QFileInfo(path).absolutePath()).canonicalFilePath(); };
    fileSystem.beforeCall = [&](FakeFileSystem::Operation operation, const QString &path, int) {
        // The installation's write probe before the check is no staging: the package is not there yet.
        const QString saved = downloadFolder() + QStringLiteral("update_2.0.zip");
        // The order counts: exchange(true) comes last, so the flag is set only by a call that
        // meets all the other conditions. From then on it returns true and the entry is not
        // written a second time.
        if (rewrite.isEmpty() || operation != FakeFileSystem::CreateNew || folderOf(path) != stagedIn
            || !QFile::exists(saved) || rewritten.exchange(true))
            return;
        // Offset 600000 lies past the middle of the 1048576 bytes of browser.exe, far from what
        // has been read ahead when the staging begins.
        const bool done = rewrite == QLatin1String("browser.exe")
                              ? ZipFixture::rewriteStoredEntry(saved, rewrite, 600000, "attacker's code")
                              : ZipFixture::rewriteStoredEntry(saved, rewrite, 20, "9");
        QVERIFY(done);
    };
    // These tests fill in the configuration themselves because a window made without one offers no
    // way to put the fake file system in. The signature requirement and the keys are therefore set
    // by hand here.
    UpdateConfig config = UpdateConfig::fromSettings(server->baseUrl());
    config.signaturesRequired = true;
    config.keys = builtInSignatureKeys();
    // The configuration holds just a pointer, so the fake file system has to outlive the window.
    // It does, being declared earlier in this function and so destroyed later.
    config.fileSystem = &fileSystem;

    MainWindow window(config);
    window.show();
    BoxAnswerer answerer(&window, {{QStringLiteral("Update"), {}}});
    QTRY_COMPARE_WITH_TIMEOUT(buttonText(window), QStringLiteral("Close"), 20000);
    QCOMPARE(WindowParts::status(window), expected);
    // Confirms that the hook fired in the rows that ask for it and stayed out of the others. If
    // the updater staged its files elsewhere, this would tell.
    QCOMPARE(rewritten.load(), !rewrite.isEmpty());
    window.close();
    const bool installed = expected == QLatin1String("Update Finished.");
    // A mismatch that shows only while files are being staged must still leave both old files in
    // place, so nothing may be moved into the installation before all entries have been checked.
    QCOMPARE(readFile(install() + QStringLiteral("/browser.exe")), installed ? browser : QByteArray("old browser"));
    QCOMPARE(readFile(install() + QStringLiteral("/res/app.pak")), QByteArray(installed ? "new pak" : "old pak"));
    if (installed)
        QCOMPARE(readFile(install() + QStringLiteral("/.tarnwick/files")), list);
    else
        QVERIFY(!QFile::exists(install() + QStringLiteral("/.tarnwick/files")));
}

// A target is compared as a whole and by exact case, and naming none is a value of its own: it
// agrees only with none on the other side.
void SignedFlowTest::targetIsChecked_data()
{
    QTest::addColumn<QString>("built"); // the build's target; empty: none
    QTest::addColumn<QString>("named"); // the comment's; empty: none
    QTest::addColumn<QString>("expected");

    QTest::newRow("the same target") << "windows-x64/en/stable" << "windows-x64/en/stable" << "Update Finished.";
    QTest::newRow("neither names one") << "" << "" << "Update Finished.";
    // The Chinese edition's genuine release, served to an English installation.
    QTest::newRow("another edition") << "windows-x64/en/stable" << "windows-x64/zh_CN/stable"
                                     << "Update Error: The update is signed for windows-x64/zh_CN/stable, not for windows-x64/en/stable.";
    QTest::newRow("another channel") << "windows-x64/en/stable" << "windows-x64/en/beta"
                                     << "Update Error: The update is signed for windows-x64/en/beta, not for windows-x64/en/stable.";
    QTest::newRow("a target's case") << "windows-x64/en/stable" << "Windows-x64/en/stable"
                                     << "Update Error: The update is signed for Windows-x64/en/stable, not for windows-x64/en/stable.";
    QTest::newRow("the build names none") << "" << "windows-x64/en/stable"
                                          << "Update Error: The update is signed for windows-x64/en/stable; this updater takes no target.";
    QTest::newRow("the release names none") << "windows-x64/en/stable" << ""
                                            << "Update Error: The update is signed for no target; this updater takes windows-x64/en/stable.";
}

void SignedFlowTest::targetIsChecked()
{
    QFETCH(QString, built);
    QFETCH(QString, named);
    QFETCH(QString, expected);

    const QByteArray package = ZipFixture::bytes({entry(QStringLiteral("browser.exe"), "new browser")});
    // With no target named the field is left out entirely, not written as an empty ;target=.
    QString comment = releaseComment(package.size());
    if (!named.isEmpty())
        comment += QStringLiteral(";target=") + named;
    const QByteArray signature = sign(package, QStringLiteral(TARNWICK_TEST_SECRET_KEY), {QStringLiteral("-t"), comment});
    QVERIFY(!signature.isEmpty());
    serve(signature, respond(package), "2.0.0.001");

    UpdateConfig config = UpdateConfig::fromSettings(server->baseUrl());
    config.signaturesRequired = true;
    config.keys = builtInSignatureKeys();
    // Set in every row, so an empty value stands for a build without a target, whatever the
    // settings gave.
    config.target = built;
    MainWindow window(config);
    window.show();
    BoxAnswerer answerer(&window, {{QStringLiteral("Update"), {}}});
    QTRY_COMPARE_WITH_TIMEOUT(buttonText(window), QStringLiteral("Close"), 20000);
    QCOMPARE(WindowParts::status(window), expected);
    const bool installed = expected == QLatin1String("Update Finished.");
    // Another target is refused before the offer: no request for the package reaches the server.
    QCOMPARE(answerer.seen.size(), installed ? 1 : 0);
    QCOMPARE(server->requestCount(packagePath), installed ? 1 : 0);
    QCOMPARE(readFile(install() + QStringLiteral("/browser.exe")), QByteArray(installed ? "new browser" : "old browser"));
    window.close();
}

void SignedFlowTest::offerShowsTheRelease()
{
    // Version, size and notes under the box's details; its text stays as it always was.
    const QByteArray package = ZipFixture::bytes({entry(QStringLiteral("browser.exe"), ZipFixture::largeContent(3 << 20, 4))});
    const QByteArray signature = sign(package, QStringLiteral(TARNWICK_TEST_SECRET_KEY),
                                      {QStringLiteral("-t"), releaseComment(package.size())});
    QVERIFY(!signature.isEmpty());
    server->setResponse(packagePath, respond(package));
    // A blank line, leading blanks, a bullet and Chinese characters: the details have to show all
    // of them unchanged.
    const QString notes = QStringLiteral("Tabs open faster.\n\n  \u2022 Fixes the crash at start.\n\u65b0\u7248");
    // The answer with its notes, escaped as XML escapes them.
    QByteArray withNotes = "<update>\n  <result>true</result>\n  <version>2.0.0.001</version>\n  <download>"
                           + server->url(packagePath).toUtf8() + "</download>\n  <signature>\n" + xmlEscaped(signature)
                           + "  </signature>\n  <notes>\n" + notes.toHtmlEscaped().toUtf8() + " &lt;b&gt;\n  </notes>\n</update>\n";
    server->setResponse(checkPath, respond(withNotes));

    MainWindow window;
    window.show();
    BoxAnswerer answerer(&window, {{QStringLiteral("Cancel"), {}}});
    // Cancelling closes the window, so the test waits for it to vanish instead of for a "Close"
    // button.
    QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), 20000);
    QCOMPARE(answerer.seen.size(), 1);
    const Box box = answerer.seen.first();
    QCOMPARE(box.text, QStringLiteral("Update Now. \n\n"));
    // Tenths of a MiB, rounded up: adding the divisor less one before the division does that.
    // 3145728 bytes give 30, shown as 3.0, while 3145900 bytes give 31, shown as 3.1.
    const qint64 tenths = (package.size() * 10 + (1 << 20) - 1) / (1 << 20);
    QCOMPARE(box.details, QStringLiteral("Version: 2.0.0.001\nDownload: %1.%2 MiB\n\n").arg(tenths / 10).arg(tenths % 10)
                              + notes + QStringLiteral(" <b>"));
    QVERIFY(box.buttons.contains(QStringLiteral("Update")) && box.buttons.contains(QStringLiteral("Cancel")));
    // The size in the box thus comes from the signed comment: nothing of the package has been
    // requested.
    QCOMPARE(server->requestCount(packagePath), 0);
}

// Supplies the main function of this test program. The .moc file is included below because the
// class with Q_OBJECT is defined in a source file and not in a header.
TARNWICK_TEST_MAIN(SignedFlowTest)
#include "tst_signedflow.moc"
