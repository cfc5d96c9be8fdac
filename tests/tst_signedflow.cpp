// A build that trusts a publisher's key, run as the user meets it: only a
// package that the key signed is unpacked; every other one changes nothing.
// Keys and signatures come from the real minisign program.
#include "boxanswerer.h"
#include "mainwindow.h"
#include "packagefilename.h"
#include "testenvironment.h"
#include "testhelpers.h"
#include "testhttpserver.h"
#include "windowparts.h"
#include "zipfixture.h"

#include <QProcess>

using namespace TestHelpers;
using WindowParts::buttonText;
using ZipFixture::entry;

namespace {

// minisign with the given arguments; true when it succeeded.
bool minisign(const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("minisign"), arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        qWarning("minisign %s: %s", qPrintable(arguments.join(QLatin1Char(' '))), process.readAll().constData());
        return false;
    }
    return true;
}

QByteArray xmlEscaped(const QByteArray &text)
{
    return QString::fromUtf8(text).toHtmlEscaped().toUtf8();
}
} // namespace

class SignedFlowTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void onlySignedPackagesInstall_data();
    void onlySignedPackagesInstall();

private:
    QString install() const { return work->filePath(QStringLiteral("install")); }
    QByteArray sign(const QByteArray &package, const QString &secretKey, const QStringList &options = {});

    QTemporaryDir keys;
    QString otherKey;
    QScopedPointer<QTemporaryDir> work;
    QScopedPointer<TestHttpServer> server;
};

void SignedFlowTest::initTestCase()
{
    QVERIFY(keys.isValid());
    // A key pair that the program does not trust.
    otherKey = keys.filePath(QStringLiteral("other.key"));
    QVERIFY(minisign({QStringLiteral("-G"), QStringLiteral("-W"), QStringLiteral("-p"),
                      keys.filePath(QStringLiteral("other.pub")), QStringLiteral("-s"), otherKey}));
}

void SignedFlowTest::init()
{
    work.reset(new QTemporaryDir);
    QVERIFY(QDir().mkpath(install() + QStringLiteral("/res")));
    QVERIFY(QDir::setCurrent(install()));
    QVERIFY(writeFile(install() + QStringLiteral("/browser.exe"), "old browser"));
    QVERIFY(writeFile(install() + QStringLiteral("/res/app.pak"), "old pak"));
    QDir(downloadFolder()).removeRecursively();
    server.reset(new TestHttpServer);
    QVERIFY(server->listen());
    TestEnvironment::setUpdateInfo(QStringLiteral("serviceUrl"), server->baseUrl());
}

void SignedFlowTest::cleanup()
{
    server.reset();
    QDir::setCurrent(QDir::tempPath());
    work.reset();
    for (QWidget *widget : QApplication::topLevelWidgets())
        QVERIFY2(!widget->isVisible(), widget->metaObject()->className());
}

QByteArray SignedFlowTest::sign(const QByteArray &package, const QString &secretKey, const QStringList &options)
{
    const QString file = work->filePath(QStringLiteral("signed.zip"));
    QFile::remove(file + QStringLiteral(".minisig"));
    if (!writeFile(file, package))
        return QByteArray();
    if (!minisign(QStringList{QStringLiteral("-S"), QStringLiteral("-s"), secretKey, QStringLiteral("-m"), file} + options))
        return QByteArray();
    return readFile(file + QStringLiteral(".minisig"));
}

void SignedFlowTest::onlySignedPackagesInstall_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("expected"); // the status at the end

    QTest::newRow("signed") << "" << "Update Finished.";
    QTest::newRow("one byte altered") << "alter package"
                                      << "Update Error: The package does not match its signature.";
    QTest::newRow("another key") << "other key" << "Update Error: The package is signed by an unknown key.";
    QTest::newRow("no signature") << "no signature" << "Update Error: The update package is not signed.";
    QTest::newRow("truncated signature") << "truncate signature"
                                         << "Update Error: The package signature cannot be read.";
    QTest::newRow("garbled signature") << "garble signature"
                                       << "Update Error: The package signature cannot be read.";
    QTest::newRow("trusted comment altered") << "alter comment"
                                             << "Update Error: The signature's trusted comment was altered.";
    QTest::newRow("legacy signature") << "legacy"
                                      << "Update Error: Legacy signatures are not accepted.";
}

void SignedFlowTest::onlySignedPackagesInstall()
{
    QFETCH(QString, change);
    QFETCH(QString, expected);

    QByteArray package = ZipFixture::bytes({entry(QStringLiteral("res/app.pak"), "new pak"),
                                            entry(QStringLiteral("browser.exe"), "new browser")});
    const QString publisherKey = QStringLiteral(TARNWICK_TEST_SECRET_KEY);
    QStringList options{QStringLiteral("-t"), QStringLiteral("tarnwick 2.0 & <friends>")};
    if (change == QLatin1String("legacy"))
        options << QStringLiteral("-l");
    QByteArray signature = sign(package, change == QLatin1String("other key") ? otherKey : publisherKey, options);
    QVERIFY(!signature.isEmpty());
    QList<QByteArray> lines = signature.trimmed().split('\n');
    QCOMPARE(lines.size(), 4);

    if (change == QLatin1String("alter package"))
        package[package.size() / 2] = char(package.at(package.size() / 2) ^ 0x01);
    else if (change == QLatin1String("no signature"))
        signature.clear();
    else if (change == QLatin1String("truncate signature"))
        signature = lines.mid(0, 3).join('\n');
    else if (change == QLatin1String("garble signature"))
        signature.replace(lines.at(1), lines.at(1).left(20) + "!" + lines.at(1).mid(21));
    else if (change == QLatin1String("alter comment"))
        signature.replace("tarnwick 2.0", "tarnwick 9.9");

    QByteArray answer = "<update>\n  <result>true</result>\n  <download>" + server->url(packagePath).toUtf8() + "</download>\n";
    if (change != QLatin1String("no signature"))
        answer += "  <signature>\n" + xmlEscaped(signature) + "  </signature>\n";
    answer += "</update>\n";
    server->setResponse(checkPath, respond(answer));
    server->setResponse(packagePath, respond(package));

    MainWindow window;
    window.show();
    BoxAnswerer answerer(&window, {{QStringLiteral("Update"), {}}});
    QTRY_COMPARE_WITH_TIMEOUT(buttonText(window), QStringLiteral("Close"), 20000);
    QCOMPARE(WindowParts::status(window), expected);
    QVERIFY(window.isVisible());
    QCOMPARE(answerer.seen.size(), 1);

    const bool installed = expected == QLatin1String("Update Finished.");
    QCOMPARE(readFile(install() + QStringLiteral("/browser.exe")), QByteArray(installed ? "new browser" : "old browser"));
    QCOMPARE(readFile(install() + QStringLiteral("/res/app.pak")), QByteArray(installed ? "new pak" : "old pak"));
    // The package stays where it was downloaded, as after any update.
    QCOMPARE(readFile(downloadFolder() + QStringLiteral("update_2.0.zip")), package);
    window.close();
}

TARNWICK_TEST_MAIN(SignedFlowTest)
#include "tst_signedflow.moc"
