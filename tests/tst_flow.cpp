// The whole run as the window drives it, against a local server that can
// misbehave: check, offer, download, unpacking and every way they can fail.
#include "boxanswerer.h"
#include "fakefilesystem.h"
#include "installaccess.h"
#include "installationfixture.h"
#include "mainwindow.h"
#include "packagefilename.h"
#include "runcopy.h"
#include "runlock.h"
#include "testenvironment.h"
#include "testhttpserver.h"
#include "testhelpers.h"
#include "tmpfsmount.h"
#include "windowparts.h"
#include "zipfixture.h"

#include <QDirIterator>
#include <QLabel>
#include <QLockFile>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>

#ifdef Q_OS_WIN
#include <windows.h>
#include <shellapi.h>
#endif

using Entries = QList<ZipFixture::Entry>;
using ZipFixture::entry;
// In Qt 5, QTest::addColumn and QFETCH hand values over through QMetaType, so a type of the test's
// own must be declared before a table can have it as a column. The tables of checkFails and
// downloadFails do.
Q_DECLARE_METATYPE(TestResponse)

using namespace TestHelpers;
using WindowParts::buttonText;

namespace {
// One HTTPS answer with a certificate made for the test; verification is the client's affair.
class TlsServer : public QTcpServer
{
public:
    // The certificate, key and answer are kept as members, so the sockets that incomingConnection
    // sets up later do not depend on how long the caller's objects live.
    TlsServer(const QSslCertificate &serverCertificate, const QSslKey &serverKey, const QByteArray &answer)
        : certificate(serverCertificate)
        , key(serverKey)
        , body(answer)
    {
    }

protected:
    // QTcpServer would wrap the descriptor in a plain QTcpSocket and queue it for
    // nextPendingConnection. Here the descriptor goes straight to a QSslSocket and nothing is
    // queued: the connected lambdas serve the whole connection while the event loop runs.
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QSslSocket(this);
        socket->setSocketDescriptor(descriptor);
        // The certificate and key have to be in place before startServerEncryption below, because
        // the handshake presents them to the client.
        socket->setLocalCertificate(certificate);
        socket->setPrivateKey(key);
        // Reading is connected only once the handshake is complete, so the answer goes out over an
        // encrypted connection or not at all. The socket is the context object of both lambdas,
        // which ends them with it.
        connect(socket, &QSslSocket::encrypted, socket, [socket, this] {
            connect(socket, &QSslSocket::readyRead, socket, [socket, this] {
                // A GET request ends at its blank line, and that is the cue to answer. The path is
                // not looked at: whatever is asked for gets the same body.
                if (!socket->readAll().contains("\r\n\r\n"))
                    return;
                socket->write("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: "
                              + QByteArray::number(body.size()) + "\r\n\r\n" + body);
                // disconnectFromHost sends what is still waiting to be written before it closes,
                // so the answer is not cut off. The close also keeps the promise of the
                // "Connection: close" header.
                socket->disconnectFromHost();
            });
        });
        // A socket deletes itself once its connection has ended. One that is still open when the
        // server is destroyed goes with it, being its child.
        connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
        socket->startServerEncryption();
    }

private:
    QSslCertificate certificate;
    QSslKey key;
    QByteArray body;
};

// A forward proxy for hosts that no resolver knows: it answers every request with
// its body and keeps the request lines it was sent.
class ForwardProxy : public QTcpServer
{
public:
    explicit ForwardProxy(const QByteArray &answer)
        : body(answer)
    {
    }
    QStringList requestLines;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QTcpSocket(this);
        socket->setSocketDescriptor(descriptor);
        connect(socket, &QTcpSocket::readyRead, socket, [socket, this] {
            // The head of a request may arrive in several pieces, so they are gathered per socket
            // until the blank line is there. Until then the lambda returns and waits for the next
            // readyRead.
            buffered[socket] += socket->readAll();
            const QByteArray request = buffered.value(socket);
            if (!request.contains("\r\n\r\n"))
                return;
            // Only the text before the first line break is kept. The header lines after it play no
            // part in the comparison.
            requestLines << QString::fromLatin1(request.left(request.indexOf("\r\n")));
            socket->write("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: "
                          + QByteArray::number(body.size()) + "\r\n\r\n" + body);
            socket->disconnectFromHost();
        });
        // The buffer is keyed by the socket's address, which a later socket may be given again
        // once this one is deleted. Removing the entry first keeps a new connection from starting
        // with old bytes.
        connect(socket, &QTcpSocket::disconnected, socket, [socket, this] {
            buffered.remove(socket);
            socket->deleteLater();
        });
    }

private:
    QByteArray body;
    QHash<QTcpSocket *, QByteArray> buffered;
};

// A progress notification that the network thread queued before the download
// was aborted, delivered after it: under load Qt does deliver such late ones.
// Returns how many of the window's replies (check and download) sent one.
int notifyProgressLate(QMainWindow &window)
{
    // The callers compare this count with the number of requests the run made, which proves that
    // the replies still existed and that the signal really went out. Without it, an unchanged
    // label would prove nothing when no reply was found.
    int notified = 0;
    for (QNetworkReply *reply : window.findChildren<QNetworkReply *>()) {
        // A signal can be invoked by name through the meta-object. With a direct connection the
        // window's handlers for it have run by the time invokeMethod returns, so the caller can
        // look at the label at once. The values say 1 byte of 2, a progress that a handler still
        // at work would show.
        if (QMetaObject::invokeMethod(reply, "downloadProgress", Qt::DirectConnection, Q_ARG(qint64, 1),
                                      Q_ARG(qint64, 2)))
            ++notified;
    }
    return notified;
}

} // namespace

// Qt Test runs each private slot as a test, once per row of the table that the slot of the same
// name ending in _data fills. init() and cleanup() run around every row, so each row starts with a
// work folder and a server of its own. A _data slot runs before the init() of its rows and cannot
// use either of them.
class FlowTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void checkCarriesVersion_data();
    void checkCarriesVersion();
    void noUpdate_data();
    void noUpdate();
    void offerDeclined_data();
    void offerDeclined();
    void update_data();
    void update();
    void checkFails_data();
    void checkFails();
    void downloadFails_data();
    void downloadFails();
    void downloadFailsAtOnce();
    void unnamedPackage();
    void cannotStorePackage_data();
    void cannotStorePackage();
    void fullDownloadFolder();
    void unwritableInstallation_data();
    void unwritableInstallation();
    void elevatedCommandLine_data();
    void elevatedCommandLine();
    void lockedFile_data();
    void lockedFile();
    void cancelDuringDownload();
    void tlsIsVerified_data();
    void tlsIsVerified();
    void systemProxy();
    void staticAnswerServesEveryVersion();
    void stalePackageIsNeverUnpacked();
    void handWrittenSettings_data();
    void handWrittenSettings();
    void oneUpdaterAtATime_data();
    void oneUpdaterAtATime();
    void lockOfAnAdministratorsRun();
    void waitsForTheRunBefore();
    void copyInUseStays();
    void statusIsOneLine_data();
    void statusIsOneLine();
    void finishedWindowClosesByKey_data();
    void finishedWindowClosesByKey();
    void notesAreBounded_data();
    void notesAreBounded();

private:
    // Valid only between init() and cleanup(), since the path belongs to the work folder that
    // these two make and drop.
    QString install() const { return work->install(); }
    // downloadFolder() ends with a separator, so the name is simply appended. Where the folder
    // itself is meant, as for mkpath or remove, the tests take that separator off with chopped(1).
    QString saved(const QString &name = QStringLiteral("update_2.0.zip")) const
    {
        return downloadFolder() + name;
    }
    void runThroughNoUpdate();
    void plantInstall();
    // alsoThere: names beside the installation's own files, hidden ones included.
    void expectInstallUntouched(const QStringList &alsoThere = {});

    // Replaced by init() for each row and deleted by cleanup(). Everything a test puts under
    // install() goes with it.
    QScopedPointer<InstallationFixture::WorkFolder> work;
    QScopedPointer<TestHttpServer> server;
};

// The order matters: the folder must exist before it can become the current one, and the server
// must listen before its address, which holds the port, is stored for the window to read.
void FlowTest::init()
{
    work.reset(new InstallationFixture::WorkFolder);
    QVERIFY(QDir().mkpath(install()));
    // Most tests build MainWindow without a configuration and so never tell it a path. Being the
    // current folder is what ties such a window to install().
    QVERIFY(QDir::setCurrent(install()));
    // What the row before left is cleared in both shapes it can have: removeRecursively takes a
    // folder, and the line below takes a plain file of that name, which cannotStorePackage puts
    // there on purpose.
    QDir(downloadFolder().chopped(1)).removeRecursively();
    QFile::remove(downloadFolder().chopped(1));
    server.reset(new TestHttpServer);
    QVERIFY(server->listen());
    TestEnvironment::setUpdateInfo(QStringLiteral("serviceUrl"), server->baseUrl());
    // An invalid QVariant stands for no stored version, in which case the check carries 1.1.0.001.
    // It also clears the version that a successful update in an earlier test has stored.
    TestEnvironment::setUpdateInfo(QStringLiteral("version"), QVariant());
}

// The current folder is moved away before the work folder is deleted, because Windows does not
// remove a folder that a process has as its current one.
void FlowTest::cleanup()
{
    server.reset();
    QDir::setCurrent(QDir::tempPath());
    work.reset();
    // A test's window lives on the stack of the test function and is gone by now. A widget still
    // visible here has outlived its test, such as a message box without a parent, and fails the
    // row.
    for (QWidget *widget : QApplication::topLevelWidgets())
        QVERIFY2(!widget->isVisible(), widget->metaObject()->className());
}

// One run whose check says there is no update, answered with OK.
void FlowTest::runThroughNoUpdate()
{
    // The response must be set before the window is shown, as show() starts the run. The check's
    // answer comes in through the event loop, which turns in the waiting macro at the end, so the
    // answerer is in place before a box can open.
    server->setResponse(checkPath, respond(noOffer()));
    MainWindow window;
    window.show();
    BoxAnswerer answerer(&window, {{QStringLiteral("OK"), {}}});
    QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), 20000);
}

// A small installation with one file at the top and one in a subfolder, with contents that
// expectInstallUntouched() knows. Tests that check for an untouched installation must call this
// first.
void FlowTest::plantInstall()
{
    QVERIFY(QDir().mkpath(install() + QStringLiteral("/res")));
    QVERIFY(writeFile(install() + QStringLiteral("/browser.exe"), "old browser"));
    QVERIFY(writeFile(install() + QStringLiteral("/res/app.pak"), "old pak"));
}

// Compares the contents first and then the names at the top level, hidden ones included, so that a
// leftover temporary file fails the test as surely as a changed one. A QCOMPARE that fails in here
// returns from this helper only: the row is marked as failed, but the calling test runs on.
void FlowTest::expectInstallUntouched(const QStringList &alsoThere)
{
    QCOMPARE(readFile(install() + QStringLiteral("/browser.exe")), QByteArray("old browser"));
    QCOMPARE(readFile(install() + QStringLiteral("/res/app.pak")), QByteArray("old pak"));
    QStringList expected = QStringList{"browser.exe", "res"} + alsoThere;
    // The listing comes sorted by name, so the expected names have to be sorted too:
    // "browser.exe", "res" and an added ".twk-lock" become ".twk-lock", "browser.exe", "res".
    expected.sort();
    QCOMPARE(QDir(install()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name), expected);
}

void FlowTest::checkCarriesVersion_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QString>("target");
    QTest::newRow("stored") << QVariant(QStringLiteral("2.3.4.567")) << "/clientversion?versionNumber=2.3.4.567";
    QTest::newRow("none stored") << QVariant() << "/clientversion?versionNumber=1.1.0.001";
    // An unescaped # would begin the fragment of the URL, which is not sent to a server: the
    // request would ask about version 2.0 and lose "rc1".
    QTest::newRow("fragment sign") << QVariant(QStringLiteral("2.0#rc1")) << "/clientversion?versionNumber=2.0%23rc1";
    // An unescaped & would end the value and start a second parameter named x. The = sign is
    // escaped along with it.
    QTest::newRow("ampersand") << QVariant(QStringLiteral("2.0&x=1")) << "/clientversion?versionNumber=2.0%26x%3D1";
    // Servers that decode a query as form data read a bare + as a blank. Sent as %2B it stays a
    // plus, and the real blank goes as %20, so the two remain distinct.
    QTest::newRow("plus and space") << QVariant(QStringLiteral("1.0+beta 2")) << "/clientversion?versionNumber=1.0%2Bbeta%202";
}

void FlowTest::checkCarriesVersion()
{
    QFETCH(QVariant, stored);
    QFETCH(QString, target);

    TestEnvironment::setUpdateInfo(QStringLiteral("version"), stored);
    runThroughNoUpdate();
    // Comparing with a list of one target checks the number as well: the whole run made this
    // single request and no other.
    QCOMPARE(server->requestTargets(), QStringList{target});
}

// Three answers that offer nothing: a plain false, which wins although a download address stands
// beside it; no result element at all; and a true that sits one level too deep, under x, where it
// does not count.
void FlowTest::noUpdate_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("false") << QByteArray("<update><result>false</result><download>http://h/u.zip</download></update>");
    QTest::newRow("no result") << QByteArray("<update/>");
    QTest::newRow("nested") << QByteArray("<update><x><result>true</result></x></update>");
}

void FlowTest::noUpdate()
{
    QFETCH(QByteArray, body);
    server->setResponse(checkPath, respond(body));
    MainWindow window;
    window.show();
    BoxAnswerer answerer(&window, {{QStringLiteral("OK"), {}}});
    QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), 20000);

    QCOMPARE(answerer.seen.size(), 1);
    const Box box = answerer.seen.first();
    QCOMPARE(box.title, QStringLiteral("Update Browser."));
    QCOMPARE(box.text, QStringLiteral("No update."));
    QCOMPARE(box.icon, QMessageBox::Information);
    QCOMPARE(box.buttons, QStringList{QStringLiteral("OK")});
    // This box stands on its own, while the offer's box has a parent, as offerDeclined checks.
    QVERIFY(!box.hasParent);
    // labelBehind is what the window's label said while the box was up. The check had not replaced
    // its waiting text.
    QCOMPARE(box.labelBehind, QStringLiteral("Please wait..."));
    QCOMPARE(server->requestCount(packagePath), 0);
}

// Pressing Cancel and closing the box with Escape must both count as a refusal and end the run in
// the same way.
void FlowTest::offerDeclined_data()
{
    QTest::addColumn<QString>("answer");
    QTest::newRow("Cancel") << "Cancel";
    QTest::newRow("Escape") << "Escape";
}

void FlowTest::offerDeclined()
{
    QFETCH(QString, answer);
    // serveUpdate sets up both halves, the offer and the package. The package could therefore be
    // fetched, and the request count of zero below shows that declining is what prevented it.
    server->serveUpdate(respond(ZipFixture::bytes({entry("browser.exe", "new")})));
    plantInstall();
    MainWindow window;
    window.show();
    BoxAnswerer answerer(&window, {{answer, {}}});
    QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), 20000);

    QCOMPARE(answerer.seen.size(), 1);
    const Box box = answerer.seen.first();
    QCOMPARE(box.title, QStringLiteral("Update Browser."));
    QCOMPARE(box.text, QStringLiteral("Update Now. \n\n"));
    QCOMPARE(box.icon, QMessageBox::Warning);
    QCOMPARE(box.buttons, (QStringList{"Update", "Cancel"}));
    QCOMPARE(box.defaultButton, QStringLiteral("Update"));
    QVERIFY(box.hasParent);
    QCOMPARE(server->requestCount(packagePath), 0);
    QVERIFY(!QFile::exists(saved()));
    expectInstallUntouched();
}

// Without a Content-Length the body ends where the connection does, and its size is unknown until
// then. The update has to succeed all the same, only the progress bar has no total to be checked
// against.
void FlowTest::update_data()
{
    QTest::addColumn<bool>("contentLength");
    QTest::newRow("with Content-Length") << true;
    QTest::newRow("without Content-Length") << false;
}

void FlowTest::update()
{
    QFETCH(bool, contentLength);
    // 5 << 20 is 5,242,880 bytes, 5 MiB, so the package does not arrive in a single read and its
    // unpacking takes more than one small write.
    const QByteArray big = ZipFixture::largeContent(5 << 20, 3);
    // Covers the kinds of entry a package can hold: a replaced file at the top, a replaced file in
    // a folder that exists, a folder entry (the name ends in a slash, without data) and a new file
    // inside that new folder.
    const QByteArray package = ZipFixture::bytes({entry("browser.exe", big), entry("res/app.pak", "new pak"),
                                                  entry("plugins/", {}), entry("plugins/p.dll", "p")});
    TestResponse response = respond(package);
    response.sendContentLength = contentLength;
    server->serveUpdate(response);
    plantInstall();

    MainWindow window;
    window.show();
    BoxAnswerer answerer(&window, {{QStringLiteral("Update"), {}}});
    QTRY_COMPARE_WITH_TIMEOUT(WindowParts::status(window), QStringLiteral("Update Finished."), 30000);
    QCOMPARE(buttonText(window), QStringLiteral("Close"));
    QVERIFY(window.isVisible());

    QCOMPARE(readFile(install() + QStringLiteral("/browser.exe")), big);
    QCOMPARE(readFile(install() + QStringLiteral("/res/app.pak")), QByteArray("new pak"));
    QCOMPARE(readFile(install() + QStringLiteral("/plugins/p.dll")), QByteArray("p"));
    // The package stays in the download folder after a successful update, byte for byte as it was
    // served.
    QCOMPARE(readFile(saved()), package);
    QCOMPARE(server->requestCount(packagePath), 1);
    // Each request went to the host its address names, and the package was asked for whole.
    const QList<QByteArray> requests = server->requestHeaders();
    // Both lists hold one item per request, so an index means the same request in each. The loop
    // below relies on that.
    QCOMPARE(requests.size(), server->requestTargets().size());
    for (int request = 0; request < requests.size(); ++request) {
        QCOMPARE(server->requestHeader(request, "host"), "127.0.0.1:" + QByteArray::number(server->port()));
        QVERIFY2(server->requestHeader(request, "range").isEmpty(), requests.at(request).constData());
    }
    if (contentLength) {
        auto *bar = window.findChild<QProgressBar *>(QStringLiteral("progressBar"));
        // The announced length becomes the bar's maximum, and at the end its value has reached it:
        // both count bytes, so they equal the package's size.
        QCOMPARE(bar->maximum(), package.size());
        QCOMPARE(bar->value(), package.size());
    }

    // The button now closes the window.
    QTest::mouseClick(WindowParts::button(window), Qt::LeftButton);
    // No waiting here: QTest::mouseClick delivers the press and release directly, and the window
    // closes within that call.
    QVERIFY(!window.isVisible());
}

// Addresses in this table point at port 9 because the row's server, and with it its port, does not
// exist yet. Nothing listens on port 9, so a redirect wrongly followed there would end in a
// network error and not in the text expected.
void FlowTest::checkFails_data()
{
    QTest::addColumn<TestResponse>("response");
    QTest::addColumn<bool>("refused");
    QTest::addColumn<QString>("expected"); // the label at the end; a trailing "*" matches any rest

    const QByteArray html = "<html><body><h1>Bad Gateway</h1><br></body></html>";
    // The empty response of this row is never served. The refused flag makes the test close the
    // server instead, so the connection itself is turned down.
    QTest::newRow("refused") << TestResponse() << true << "Network Error: Connection refused";
    // The body is a valid offer, yet the status decides: an error status must never lead to an
    // offer, whatever text comes with it.
    QTest::newRow("500 with an offer in its body")
        << respond(offer(QStringLiteral("http://127.0.0.1:9/u.zip")), 500, "Internal Server Error") << false
        << "Network Error: *";
    QTest::newRow("404 page") << respond(html, 404, "Not Found") << false << "Network Error: *";
    // A page with status 200 is no network error, so the check fails on its content, and the label
    // shows the page's source in full behind "Update Error: ".
    QTest::newRow("html page") << respond(html) << false << QString("Update Error: " + html);
    QTest::newRow("empty body") << respond(QByteArray()) << false
                                << "Update Error: Empty answer (HTTP status 200).";
    QTest::newRow("204 no content") << respond(QByteArray(), 204, "No Content") << false
                                    << "Update Error: Empty answer (HTTP status 204).";
    // The connection is reset after 20 bytes of the answer. The part that did arrive must not be
    // read as an answer.
    TestResponse cut = respond(offer(QStringLiteral("http://127.0.0.1:9/u.zip")));
    cut.behaviour = TestResponse::ResetMidBody;
    cut.cutAfter = 20;
    QTest::newRow("reset mid-answer") << cut << false << "Network Error: *";
    TestResponse moved = respond(QByteArray(), 302, "Found");
    moved.headers << qMakePair(QByteArray("Location"), QByteArray("http://127.0.0.1:9/clientversion"));
    QTest::newRow("302 not followed")
        << moved << false
        << "Update Error: Redirected to http://127.0.0.1:9/clientversion (HTTP status 302).";
    // The %1 inside this address looks like a placeholder of QString::arg. If the address were put
    // in first and the status by a second arg() call, that call would replace the %1 in the
    // address: "a%1b" would become "a302b" and the status would be missing at the end.
    TestResponse placeholder = respond(QByteArray(), 302, "Found");
    placeholder.headers << qMakePair(QByteArray("Location"), QByteArray("http://127.0.0.1:9/a%1b"));
    QTest::newRow("302 to an address holding %1")
        << placeholder << false << "Update Error: Redirected to http://127.0.0.1:9/a%1b (HTTP status 302).";
    // The rows above already hold their own copies of the response, so changing it here affects
    // only the row that follows. It keeps the status and the Location header and gains a body with
    // an offer, which must not be taken up.
    moved.body = offer(QStringLiteral("http://127.0.0.1:9/u.zip"));
    QTest::newRow("302 with an offer in its body")
        << moved << false
        << "Update Error: Redirected to http://127.0.0.1:9/clientversion (HTTP status 302).";
}

void FlowTest::checkFails()
{
    QFETCH(TestResponse, response);
    QFETCH(bool, refused);
    QFETCH(QString, expected);

    plantInstall();
    // The server was made listening by init(), so its stored address stays valid in form. Closing
    // it now leaves a port that refuses connections.
    if (refused)
        server->close();
    else
        server->setResponse(checkPath, response);
    // ignoreMessage must come before the message does, and it also demands it: the test fails if
    // the message never appears. The second quoted text is empty for a failed check, while a
    // failed download names the package's address there.
    if (expected.startsWith(QLatin1String("Network Error")))
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^DownloadItem::error \".+\" \"\"$")));

    MainWindow window;
    window.show();
    BoxAnswerer answerer(&window, {});
    QTRY_COMPARE_WITH_TIMEOUT(buttonText(window), QStringLiteral("Close"), 20000);
    // Give late notifications a chance to do harm.
    QTRY_VERIFY_WITH_TIMEOUT(server->openConnectionCount() == 0, 20000);
    // The server has seen its connections close by now. One more turn of the event loop delivers
    // what is still queued on the window's side, before the label is judged.
    QCoreApplication::processEvents();

    // Behind the star stands wording that comes from Qt or the system, so only the beginning is
    // compared: "Network Error: *" loses its last character and "Network Error: " must start the
    // label.
    if (expected.endsWith(QLatin1Char('*')))
        QVERIFY2(WindowParts::status(window).startsWith(expected.chopped(1)), qPrintable(WindowParts::status(window)));
    else
        QCOMPARE(WindowParts::status(window), expected);
    // An error page is shown as the text it is, not rendered.
    QCOMPARE(WindowParts::progressLabel(window)->textFormat(), Qt::PlainText);
    // A failure leaves the window open with its message and opens no box. The answerer was given
    // no answers, so it is there only to record one that should not have come.
    QVERIFY(window.isVisible());
    QVERIFY(answerer.seen.isEmpty());
    expectInstallUntouched();
    // Nothing was downloaded; the folder was made for the log alone, which tells the failure.
    QCOMPARE(QDir(downloadFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{QStringLiteral("update.log")});
    const QByteArray log = readFile(downloadFolder() + QStringLiteral("update.log"));
    // The failed check is written to the log as the end of the run, so the failure can be found
    // after the window has been closed.
    QVERIFY2(log.contains(" end: Failed: "), log.constData());
}

// The rows go from the outside in: error statuses, broken transfers, redirects, and then packages
// that arrive whole but must not be unpacked. A failure of transport gives "Network Error", a
// wrong answer or package "Update Error".
void FlowTest::downloadFails_data()
{
    QTest::addColumn<TestResponse>("response");
    QTest::addColumn<QString>("expected");

    const QByteArray package = ZipFixture::bytes({entry("browser.exe", ZipFixture::largeContent(1 << 20, 5))});
    QTest::newRow("404") << respond("<html>no such package</html>", 404, "Not Found") << "Network Error: *";
    QTest::newRow("500") << respond("oops", 500, "Internal Server Error") << "Network Error: *";
    TestResponse reset = respond(package);
    reset.behaviour = TestResponse::ResetMidBody;
    reset.cutAfter = package.size() / 2;
    QTest::newRow("reset mid-body") << reset << "Network Error: *";
    // The response announces the full length, but the body stops 100 bytes before it. Without the
    // comparison against the announced length, such a file would pass for a complete download.
    TestResponse shortBody = respond(package);
    shortBody.behaviour = TestResponse::ShortBody;
    shortBody.cutAfter = package.size() - 100;
    QTest::newRow("shorter than its Content-Length") << shortBody << "Network Error: *";
    TestResponse moved = respond("<html>moved</html>", 302, "Found");
    moved.headers << qMakePair(QByteArray("Location"), QByteArray("http://127.0.0.1:9/elsewhere.zip"));
    // Named as the check's redirect is, never followed, and its page never taken for the package.
    QTest::newRow("302 not followed") << moved
                                      << "Update Error: Redirected to http://127.0.0.1:9/elsewhere.zip (HTTP status 302).";
    // Following this would read a file of the user's own machine as if it were the package. It is
    // reported like any other redirect.
    TestResponse toFile = respond("root:x:0:0", 302, "Found");
    toFile.headers << qMakePair(QByteArray("Location"), QByteArray("file:///etc/passwd"));
    QTest::newRow("302 to a file") << toFile << "Update Error: Redirected to file:///etc/passwd (HTTP status 302).";
    // SELF stands for the package's own address, which holds the server's port and is not known in
    // a _data slot. downloadFails() fills it in, both in the header and in the expected text.
    // Followed, this redirect would go round in a circle.
    TestResponse toItself = respond(QByteArray(), 302, "Found");
    toItself.headers << qMakePair(QByteArray("Location"), QByteArray("SELF"));
    QTest::newRow("302 to itself") << toItself << "Update Error: Redirected to SELF (HTTP status 302).";
    QTest::newRow("not a zip") << respond("just text") << "Update Error: The update package cannot be read.";
    const QByteArray marker = "MARKER-MARKER-MARKER";
    // The marker has to stand in the archive as plain bytes for corruptEntryData to find it, so
    // this entry is stored and not deflated. The good entry comes first on purpose: it could
    // already be written when the damage in the second one is met.
    QByteArray damaged = ZipFixture::bytes({entry("res/app.pak", "new pak"), [&] {
        auto e = entry("browser.exe", "new browser " + marker);
        e.deflate = false;
        return e;
    }()});
    QVERIFY(ZipFixture::corruptEntryData(damaged, marker));
    QTest::newRow("damaged entry") << respond(damaged) << "Update Error: Cannot unpack browser.exe.";
    // Refused whole: the good entry before the bad one is not written either.
    QTest::newRow("names Windows takes for one")
        << respond(ZipFixture::bytes({entry("res/app.pak", "new pak"), entry("browser.exe", "new browser"),
                                      entry("Browser.exe", "new browser")}))
        << "Update Error: The package holds browser.exe and Browser.exe, which Windows takes for one name.";
    // The records are indexes into the entries, so {0, 1, 1} lists browser.exe twice while its
    // data is there once. That is why the expected message gives the same name two times.
    ZipFixture::RawZip overlapping;
    overlapping.entries = {{"res/app.pak", "new pak"}, {"browser.exe", "new browser"}};
    overlapping.records = {0, 1, 1};
    QTest::newRow("two records, one entry")
        << respond(ZipFixture::rawZip(overlapping))
        << "Update Error: The package's entries browser.exe and browser.exe share their data.";
}

void FlowTest::downloadFails()
{
    QFETCH(TestResponse, response);
    QFETCH(QString, expected);

    // QFETCH made a copy of the row's response, so the replacement changes this run only and not
    // the table.
    for (auto &header : response.headers)
        header.second.replace("SELF", server->url(packagePath).toUtf8());
    expected.replace(QLatin1String("SELF"), server->url(packagePath));
    server->serveUpdate(response);
    plantInstall();
    // The address contains dots and other characters that mean something in a regular expression,
    // so it is escaped to match only as itself. Unlike a failed check, the message has to name the
    // package's address.
    if (expected.startsWith(QLatin1String("Network Error")))
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^DownloadItem::error \".+\" \"%1\"$")
                                                            .arg(QRegularExpression::escape(server->url(packagePath)))));

    MainWindow window;
    window.show();
    BoxAnswerer answerer(&window, {{QStringLiteral("Update"), {}}});
    QTRY_COMPARE_WITH_TIMEOUT(buttonText(window), QStringLiteral("Close"), 20000);
    // First the connections are waited for, then the queued events are delivered. A message
    // overwritten by a late notification would show up in the comparison that follows.
    QTRY_VERIFY_WITH_TIMEOUT(server->openConnectionCount() == 0, 20000);
    QCoreApplication::processEvents();

    if (expected.endsWith(QLatin1Char('*')))
        QVERIFY2(WindowParts::status(window).startsWith(expected.chopped(1)), qPrintable(WindowParts::status(window)));
    else
        QCOMPARE(WindowParts::status(window), expected);
    QVERIFY(window.isVisible());
    // The one box seen is the offer. A failing download or package is told on the label, not in a
    // second box.
    QCOMPARE(answerer.seen.size(), 1);
    // The page that came with a redirect must not be left in the download folder under the
    // package's name, where it could pass for a package.
    if (expected.contains(QLatin1String("Redirected")))
        QVERIFY(!QFile::exists(downloadFolder() + QFileInfo(packagePath).fileName()));
    if (expected == QLatin1String("Update Error: Cannot unpack browser.exe.")) {
        // Not even the entry before the damaged one is in.
        QCOMPARE(readFile(install() + QStringLiteral("/res/app.pak")), QByteArray("old pak"));
        QCOMPARE(readFile(install() + QStringLiteral("/browser.exe")), QByteArray("old browser"));
    } else {
        expectInstallUntouched();
    }
}

void FlowTest::downloadFailsAtOnce()
{
    // Nothing listens on the discard port: the download fails before its first byte.
    const QString url = QStringLiteral("http://127.0.0.1:9/update_2.0.zip");
    server->setResponse(checkPath, respond(offer(url)));
    plantInstall();
    QVERIFY(QDir().mkpath(downloadFolder().chopped(1)));
    // A file under the package's name from an earlier run. The new download fails without
    // delivering a byte, so this file has to be gone at the end, or old content would stand where
    // the new package is expected.
    QVERIFY(writeFile(saved(), "stale package"));
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^DownloadItem::error \".+\" \"http://127.0.0.1:9/.*\"$")));

    MainWindow window;
    window.show();
    BoxAnswerer answerer(&window, {{QStringLiteral("Update"), {}}});
    QTRY_COMPARE_WITH_TIMEOUT(buttonText(window), QStringLiteral("Close"), 20000);
    QTest::qWait(200); // the reply's own queued notifications must change nothing

    QVERIFY2(WindowParts::status(window).startsWith(QStringLiteral("Network Error: ")), qPrintable(WindowParts::status(window)));
    QVERIFY(!QFile::exists(saved()));
    expectInstallUntouched();
}

// An address that ends in a slash gives no file name to save under. The download then uses
// "unnamed_download." (the dot is there, with no suffix after it), and the update goes through as
// usual.
void FlowTest::unnamedPackage()
{
    const QByteArray package = ZipFixture::bytes({entry("browser.exe", "new")});
    const QString url = server->url(QStringLiteral("/files/"));
    server->setResponse(checkPath, respond(offer(url)));
    server->setResponse(QStringLiteral("/files/"), respond(package));
    // This message is compared as a whole, with the address in quotes. As it must appear, it also
    // shows that the run went through the branch for a missing name.
    QTest::ignoreMessage(QtDebugMsg, qPrintable(QStringLiteral("DownloadManager:: downloading unknown file: \"%1\"").arg(url)));

    MainWindow window;
    window.show();
    BoxAnswerer answerer(&window, {{QStringLiteral("Update"), {}}});
    QTRY_COMPARE_WITH_TIMEOUT(WindowParts::status(window), QStringLiteral("Update Finished."), 20000);
    QCOMPARE(readFile(saved(QStringLiteral("unnamed_download."))), package);
    QCOMPARE(readFile(install() + QStringLiteral("/browser.exe")), QByteArray("new"));
}

// The requests column tells how far the run gets. With 0 the obstacle is met before the package is
// asked for; with 1 the request has gone out and the run has to end that transfer itself.
void FlowTest::cannotStorePackage_data()
{
    QTest::addColumn<QString>("obstacle");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<int>("requests"); // of the package
    // A file where the download folder should be: the folder cannot be made.
    QTest::newRow("folder is a file") << "file" << "Error opening save file: Not a directory" << 0;
    // A folder with something inside where the package goes: it cannot be opened.
#ifdef Q_OS_WIN
    QTest::newRow("package name is a folder") << "folder" << "Error opening save file: Access denied." << 1;
#else
    QTest::newRow("package name is a folder") << "folder" << "Error opening save file: Is a directory" << 1;
#endif
    // The home folder on a read-only file system: the cause is the file system's.
    QTest::newRow("home is read-only") << "read-only" << "Error opening save file: Read-only file system" << 0;
}

void FlowTest::cannotStorePackage()
{
    QFETCH(QString, obstacle);
    QFETCH(QString, expected);
    QFETCH(int, requests);

    const QString folder = downloadFolder().chopped(1);
    // Declared outside the branch that uses it, so that the object lives until the test ends and
    // not just until the closing brace of the branch.
    TmpfsMount readOnlyHome;
    if (obstacle == QLatin1String("file")) {
        QVERIFY(writeFile(folder, "in the way"));
    } else if (obstacle == QLatin1String("folder")) {
        // mkpath creates a folder named update_2.0.zip with a folder inside it. Being non-empty,
        // it cannot be removed by a simple rmdir to make room for the package.
        QVERIFY(QDir().mkpath(saved() + QStringLiteral("/held")));
    } else {
        const QString home = work->filePath(QStringLiteral("read-only-home"));
        QVERIFY(QDir().mkpath(home));
        // Mounting may not be possible where the test runs. The row is then skipped with the
        // reason, so that it does not count as a failure.
        if (!readOnlyHome.mount(home, 1))
            QSKIP(readOnlyHome.skipReason());
        QVERIFY(readOnlyHome.remountReadOnly());
    }
    const QByteArray oldHome = qgetenv("HOME");
    // A failing QVERIFY or QCOMPARE returns from the test at once, so HOME is put back by a guard.
    // The guard is declared after the mount object and therefore runs before that is destroyed.
    auto restoreHome = qScopeGuard([oldHome] { qputenv("HOME", oldHome); });
    if (obstacle == QLatin1String("read-only"))
        qputenv("HOME", QFile::encodeName(work->filePath(QStringLiteral("read-only-home"))));

    // A body that never ends: only the updater can end this download.
    const QByteArray package = ZipFixture::bytes({entry("browser.exe", ZipFixture::largeContent(4 << 20, 7))});
    // Half the package is sent and then nothing more, with the connection left open. If the window
    // did not abort the transfer, the wait for zero open connections below would run out.
    TestResponse endless = respond(package);
    endless.behaviour = TestResponse::Stall;
    endless.cutAfter = package.size() / 2;
    server->serveUpdate(endless);
    plantInstall();

    MainWindow window;
    window.show();
    BoxAnswerer answerer(&window, {{QStringLiteral("Update"), {}}});
    QTRY_COMPARE_WITH_TIMEOUT(buttonText(window), QStringLiteral("Close"), 20000);
    // The first failure to store ends the download and stays on the label.
    QCOMPARE(WindowParts::status(window), expected);
    QTRY_COMPARE_WITH_TIMEOUT(server->openConnectionCount(), 0, 20000);
    QCoreApplication::processEvents();
    QCOMPARE(WindowParts::status(window), expected);
    // The check always has a reply, and the package has one only if it was requested: 1 + 0 or 1 +
    // 1. The notification must leave the message as it is, which the next comparison checks.
    QCOMPARE(notifyProgressLate(window), 1 + requests);
    QCOMPARE(WindowParts::status(window), expected);
    QCOMPARE(server->requestCount(packagePath), requests);
    expectInstallUntouched();
}

// The obstacle is found before anything is asked of the server. What follows depends on whether
// the run can still gain rights: Windows may start an elevated run, while an elevated run and the
// other systems can only report the folder.
void FlowTest::unwritableInstallation_data()
{
    QTest::addColumn<QString>("obstacle"); // "denied": no right to create a file; "read-only": a read-only mount
    QTest::addColumn<bool>("elevated");    // this run was started elevated already
    QTest::addColumn<int>("answer");       // what the UAC prompt gives; -1: it is never shown
    QTest::addColumn<QString>("label");    // "@unwritable": the installation folder cannot be written
#ifdef Q_OS_WIN
    // %1 is filled in by the test, because the installation folder is not known until init() has
    // run.
    const QString needed = QStringLiteral("Administrator rights are needed to update %1.");
    QTest::newRow("access denied: started again elevated") << "denied" << false << int(Elevation::Started) << "";
    QTest::newRow("access denied, the prompt declined") << "denied" << false << int(Elevation::Declined) << needed;
    QTest::newRow("access denied, no prompt to show") << "denied" << false << int(Elevation::Failed) << needed;
    QTest::newRow("access denied though elevated") << "denied" << true << -1 << "@unwritable";
#else
    QTest::newRow("no permission") << "denied" << false << -1 << "@unwritable";
    QTest::newRow("a read-only file system") << "read-only" << false << -1 << "@unwritable";
#endif
}

void FlowTest::unwritableInstallation()
{
    QFETCH(QString, obstacle);
    QFETCH(bool, elevated);
    QFETCH(int, answer);
    QFETCH(QString, label);

    server->serveUpdate(respond(ZipFixture::bytes({entry("browser.exe", "new browser")})));
    plantInstall();
    TmpfsMount readOnly;
    FakeFileSystem fileSystem;
    if (obstacle == QLatin1String("read-only")) {
        // The installation folder is about to be covered by a mount. A process whose current
        // folder it is would stay in the covered one underneath, so the test leaves it first and
        // names the folder through config.installFolder.
        QVERIFY(QDir::setCurrent(QDir::tempPath()));
        if (!readOnly.mount(install(), 1))
            QSKIP(readOnly.skipReason());
        // The files planted above are hidden beneath the mount, which starts empty. They are
        // planted again inside it, while it can still be written.
        plantInstall();
        QVERIFY(readOnly.remountReadOnly());
    } else {
#ifdef Q_OS_WIN
        const int denied = ERROR_ACCESS_DENIED;
#else
        const int denied = EACCES;
#endif
        // Only creating a new file inside the installation folder fails, with the system's own
        // code for a missing right. Both the code and the kind of call have to fit, as the run
        // decides by them what to do.
        fileSystem.fail({FakeFileSystem::CreateNew, FakeFileSystem::inFolder(install()), denied});
    }
    UpdateConfig config = UpdateConfig::fromSettings(QString());
    config.installFolder = install();
    // The configuration holds a plain pointer to a local object, and the callback below refers to
    // locals too. They are declared before the window and so outlive it.
    config.fileSystem = &fileSystem;
    config.elevated = elevated;
    config.program = QStringLiteral("C:/Program Files/Tarnwick/tarnwick-updater.exe");
    QList<ElevationRequest> requests;
    // Takes the place of the system's prompt: it notes what was asked for and gives the row's
    // answer. In rows with -1 it must not be called, which the count of requests checks
    // afterwards.
    config.elevate = [&](const ElevationRequest &request) {
        requests << request;
        return Elevation(answer);
    };

    MainWindow window(config);
    window.show();
    // An empty label marks the row in which the elevated run has started. This window then closes
    // by itself, with nothing to report.
    if (label.isEmpty()) {
        // The elevated program's window takes over.
        QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), 20000);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(buttonText(window), QStringLiteral("Close"), 20000);
        const QString folder = QDir::toNativeSeparators(install());
        // The label may show a long text shortened, and the path of a work folder can be long. The
        // tooltip has the full message.
        const QString shown = window.findChild<QLabel *>(QStringLiteral("progressLabel"))->toolTip();
        if (label == QLatin1String("@unwritable")) {
            const QString start = QStringLiteral("Update Error: The installation folder %1 cannot be written: ").arg(folder);
            // The reason comes from the system and differs between platforms, so it is not
            // compared. The message must only be longer than its fixed beginning, which means that
            // some reason follows.
            QVERIFY2(shown.startsWith(start) && shown.size() > start.size(), qPrintable(shown));
        } else {
            QCOMPARE(shown, label.arg(folder));
        }
    }
    QCOMPARE(requests.size(), answer < 0 ? 0 : 1);
    if (answer >= 0) {
        QCOMPARE(requests.at(0).program, config.program);
        QCOMPARE(requests.at(0).workingFolder, install());
        QCOMPARE(requests.at(0).arguments, (QStringList{"--elevated", "--service-url", server->baseUrl(),
                                                        "--installed-version", "1.1.0.001"}));
    }
    // Neither asked nor downloaded, nothing written.
    QVERIFY2(server->requestTargets().isEmpty(), qPrintable(server->requestTargets().join(QLatin1Char(' '))));
    QVERIFY(!QFileInfo::exists(downloadFolder() + QStringLiteral("update_2.0.zip")));
    expectInstallUntouched();
}

void FlowTest::elevatedCommandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("plain") << QStringList{"--elevated", "--service-url", "https://u.example", "--installed-version", "1.1"};
    QTest::newRow("blanks and quotes") << QStringList{"--elevated", "--service-url", "https://u.example/a b\"c",
                                                      "--installed-version", "2.0 beta"};
    QTest::newRow("backslashes before a quote and at the end")
        << QStringList{"--elevated", "--service-url", "C:\\a b\\", "--installed-version", "x\\\"y"};
    // An empty value has to be written as a pair of quotes. Left out, it would vanish, and the
    // arguments after it would move up by one.
    QTest::newRow("empty") << QStringList{"--elevated", "--service-url", "", "--installed-version", ""};
}

void FlowTest::elevatedCommandLine()
{
    QFETCH(QStringList, arguments);
    // What the elevated run reads back, split as Windows splits a command line.
#ifndef Q_OS_WIN
    QSKIP("the command line of ShellExecuteEx is Windows' to split");
#else
    // CommandLineToArgvW treats the first word as the program, by rules of its own, so a program
    // name is put in front and is dropped again with mid(1) below.
    const QString line = QStringLiteral("tarnwick-updater.exe ") + commandLineOf(arguments);
    int count = 0;
    LPWSTR *split = CommandLineToArgvW(reinterpret_cast<const wchar_t *>(line.utf16()), &count);
    QVERIFY(split);
    QStringList back;
    for (int i = 0; i < count; ++i)
        back << QString::fromWCharArray(split[i]);
    // The array and its strings are one block that the caller must release with LocalFree. The
    // loop above has copied each string before that.
    LocalFree(split);
    QCOMPARE(back.mid(1), arguments);
    QString serviceUrl;
    QString version;
    QVERIFY(readElevatedArguments(back, &serviceUrl, &version));
    QCOMPARE(serviceUrl, arguments.at(2));
    QCOMPARE(version, arguments.at(4));
    // Anything else is no elevated run's.
    QVERIFY(!readElevatedArguments(back.mid(0, 5), &serviceUrl, &version));
    // Told which run to wait for, it is one all the same.
    ElevationRequest request;
    request.arguments = arguments;
    request.after = thisProcessToken();
    // argumentsOf turns the whole request into arguments, including the token of the run to wait
    // for. The result has to pass the same reading as the shorter form, and the token has to come
    // back unchanged.
    const QStringList withAfter = QStringList{QStringLiteral("tarnwick-updater.exe")} + argumentsOf(request);
    QVERIFY(readElevatedArguments(withAfter, &serviceUrl, &version));
    QCOMPARE(readAfterArgument(withAfter), thisProcessToken());
    // The first six items are the program and its five arguments. With an unknown argument between
    // them and --after, the token is not accepted, even though it is a valid one.
    QVERIFY(readAfterArgument(withAfter.mid(0, 6) << QStringLiteral("--more") << QStringLiteral("--after")
                                                  << thisProcessToken()).isEmpty());
    // The << operator appends to back itself, so this check has to stay the last one that uses the
    // list.
    QVERIFY(!readElevatedArguments(back << QStringLiteral("--more"), &serviceUrl, &version));
#endif
}

void FlowTest::fullDownloadFolder()
{
    const QString folder = downloadFolder().chopped(1);
    QVERIFY(QDir().mkpath(folder));
    TmpfsMount smallDisk;
    if (!smallDisk.mount(folder, 1))
        QSKIP(smallDisk.skipReason());
    // Without a length to judge it by beforehand, the disk fills as it comes.
    TestResponse unannounced = respond(ZipFixture::bytes({entry("browser.exe", ZipFixture::largeContent(3 << 20, 9))}));
    // An announced length would allow the run to see in advance that the package does not fit.
    // Left out, the failure comes in the middle of writing, which is the case wanted here.
    unannounced.sendContentLength = false;
    server->serveUpdate(unannounced);
    plantInstall();

    MainWindow window;
    window.show();
    BoxAnswerer answerer(&window, {{QStringLiteral("Update"), {}}});
    QTRY_COMPARE_WITH_TIMEOUT(buttonText(window), QStringLiteral("Close"), 20000);
    QVERIFY2(WindowParts::status(window).startsWith(QStringLiteral("Error saving: ")), qPrintable(WindowParts::status(window)));
    // The reason is the system's, not a shrug.
    QVERIFY2(!WindowParts::status(window).contains(QStringLiteral("Unknown error")), qPrintable(WindowParts::status(window)));
    // The text is kept and compared again after the late notification, since the part that the
    // system words is not known in advance.
    const QString failure = WindowParts::status(window);
    // Both the check and the package were requested in this run, so there are two replies.
    QCOMPARE(notifyProgressLate(window), 2);
    QCOMPARE(WindowParts::status(window), failure);
    expectInstallUntouched();
}

void FlowTest::lockedFile_data()
{
    QTest::addColumn<bool>("retry");
    QTest::newRow("Retry once freed") << true;
    QTest::newRow("Quit") << false;
}

void FlowTest::lockedFile()
{
    QFETCH(bool, retry);
    // The blocked file stands between two others on purpose. After Quit, the one before it must be
    // back to its old content, and the one after it must never have been written.
    const QByteArray package = ZipFixture::bytes({entry("res/app.pak", "new pak"), entry("browser.exe", "new browser"),
                                                  entry("last.txt", "last")});
    server->serveUpdate(respond(package));
    // A non-empty folder where browser.exe goes stops its replacement, also for root.
    QVERIFY(QDir().mkpath(install() + QStringLiteral("/res")));
    QVERIFY(writeFile(install() + QStringLiteral("/res/app.pak"), "old pak"));
    QVERIFY(QDir().mkpath(install() + QStringLiteral("/browser.exe/held")));

    MainWindow window;
    window.show();
    const QString blocker = install() + QStringLiteral("/browser.exe");
    QList<BoxAnswerer::Answer> answers{{QStringLiteral("Update"), {}}};
    // The answer to the second box carries an action that removes the blocking folder, so the name
    // is free when the run tries browser.exe again. The other row uses Escape, which must act as
    // Quit.
    if (retry)
        answers << BoxAnswerer::Answer{QStringLiteral("Retry"), [blocker] { QDir(blocker).removeRecursively(); }};
    else
        answers << BoxAnswerer::Answer{QStringLiteral("Escape"), {}};
    BoxAnswerer answerer(&window, answers);

    if (retry) {
        QTRY_COMPARE_WITH_TIMEOUT(WindowParts::status(window), QStringLiteral("Update Finished."), 20000);
        QCOMPARE(readFile(blocker), QByteArray("new browser"));
        QCOMPARE(readFile(install() + QStringLiteral("/last.txt")), QByteArray("last"));
        QCOMPARE(readFile(install() + QStringLiteral("/res/app.pak")), QByteArray("new pak"));
    } else {
        // Quit leaves the installation as it was.
        QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), 20000);
        QVERIFY(QFileInfo(blocker).isDir());
        QVERIFY(!QFile::exists(install() + QStringLiteral("/last.txt")));
        QCOMPARE(readFile(install() + QStringLiteral("/res/app.pak")), QByteArray("old pak"));
        // The names of files only: browser.exe is a folder here and res is one too, so an empty
        // list means that no temporary or half-written file was left at the top of the
        // installation.
        QCOMPARE(QDir(install()).entryList(QDir::Files | QDir::Hidden), QStringList());
    }

    // The offer comes first and the box about the blocked file second. In the Retry row a third
    // box would mean that the new attempt had failed again.
    QCOMPARE(answerer.seen.size(), 2);
    const Box box = answerer.seen.at(1);
    QCOMPARE(box.title, QStringLiteral("Tarnwick Browser runing."));
    QCOMPARE(box.text, QStringLiteral("Tarnwick Browser runing.\n Close. \n\n"));
    QCOMPARE(box.icon, QMessageBox::Warning);
    QCOMPARE(box.buttons, (QStringList{"Retry", "Quit"}));
    QCOMPARE(box.defaultButton, QStringLiteral("Retry"));
    QCOMPARE(box.labelBehind, QStringLiteral("Unzip: browser.exe"));
}

void FlowTest::cancelDuringDownload()
{
    const QByteArray package = ZipFixture::bytes({entry("browser.exe", ZipFixture::largeContent(2 << 20, 4))});
    // A byte now and then: progress is reported, the transfer never ends by itself.
    TestResponse trickle = respond(package);
    trickle.behaviour = TestResponse::Trickle;
    trickle.trickleIntervalMs = 50;
    server->serveUpdate(trickle);
    plantInstall();
    // Cancelling must abort the transfer and not just hide the window: the message about the
    // canceled operation is required by the test.
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^DownloadItem::error \"Operation canceled\" \".*\"$")));

    MainWindow window;
    window.show();
    BoxAnswerer answerer(&window, {{QStringLiteral("Update"), {}}});
    // Waiting for this text makes sure that the transfer is running when the button is pressed.
    // Pressed earlier, the click would test a cancel during the check.
    QTRY_COMPARE_WITH_TIMEOUT(WindowParts::status(window), QStringLiteral("Downloading..."), 20000);
    // During a download the same button that later says "Close" cancels. The window has to be
    // hidden as soon as the click returns, without waiting for the network.
    QTest::mouseClick(WindowParts::button(window), Qt::LeftButton);
    QVERIFY(!window.isVisible());
    expectInstallUntouched();
}

void FlowTest::tlsIsVerified_data()
{
    QTest::addColumn<bool>("trusted");
    QTest::addColumn<bool>("offersHttp");
    QTest::newRow("untrusted certificate") << false << false;
    QTest::newRow("trusted certificate") << true << false;
    // Anyone on the way could swap a plain http package: it is refused before it is offered.
    QTest::newRow("http package after an https check") << true << true;
}

void FlowTest::tlsIsVerified()
{
    QFETCH(bool, trusted);
    QFETCH(bool, offersHttp);
    if (!QSslSocket::supportsSsl())
        QSKIP("no TLS library");
    const QString keyFile = work->filePath(QStringLiteral("key.pem"));
    const QString certificateFile = work->filePath(QStringLiteral("cert.pem"));
    // openssl req needs a configuration: the test brings its own, so that none has to come
    // from the machine (the Windows round names none, and plants one that leaves no ciphers).
    const QString configFile = work->filePath(QStringLiteral("openssl.cnf"));
    QVERIFY(writeFile(configFile, "[req]\ndistinguished_name = dn\n[dn]\n"));
    if (!run(QStringLiteral("openssl"), {"req", "-config", configFile, "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                                         "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                                         "-keyout", keyFile, "-out", certificateFile}))
        QSKIP("openssl cannot make a certificate");
    QFile keyPem(keyFile);
    QVERIFY(keyPem.open(QIODevice::ReadOnly));
    const QSslKey key(&keyPem, QSsl::Rsa);
    const QList<QSslCertificate> certificates = QSslCertificate::fromPath(certificateFile);
    QCOMPARE(certificates.size(), 1);

    // The default configuration belongs to the whole process. It is put back at the end, or the
    // certificate added for one row would also be accepted in every test after it.
    const QSslConfiguration original = QSslConfiguration::defaultConfiguration();
    if (trusted) {
        QSslConfiguration configuration = original;
        // The certificate is self-signed and thus its own issuer, so adding it to the authorities
        // is all it takes to make its chain verify.
        configuration.addCaCertificate(certificates.first());
        QSslConfiguration::setDefaultConfiguration(configuration);
    }
    auto restore = qScopeGuard([original] { QSslConfiguration::setDefaultConfiguration(original); });

    const QString httpPackage = server->url(packagePath);
    // The check goes to the TLS server, while the offered address belongs to the plain server from
    // init(). The package exists there, and the count of zero requests below shows that it was
    // refused by its address alone.
    TlsServer tls(certificates.first(), key, offersHttp ? offer(httpPackage) : noOffer());
    QVERIFY(tls.listen(QHostAddress::LocalHost));
    TestEnvironment::setUpdateInfo(QStringLiteral("serviceUrl"), QStringLiteral("https://127.0.0.1:%1").arg(tls.serverPort()));
    // Only a failed handshake is logged this way. In the other rows the check itself succeeds, and
    // a demanded message that never came would fail them.
    if (!trusted)
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^DownloadItem::error \".+\" \"\"$")));

    MainWindow window;
    window.show();
    // The OK is needed only in the row that ends with "No update." In the other two no box may
    // open, which they check through the list of boxes seen.
    BoxAnswerer answerer(&window, {{QStringLiteral("OK"), {}}});
    if (offersHttp) {
        QTRY_COMPARE_WITH_TIMEOUT(buttonText(window), QStringLiteral("Close"), 20000);
        QCOMPARE(WindowParts::status(window),
                 QStringLiteral("Update Error: The package address %1 is not https, as the check was.").arg(httpPackage));
        QVERIFY(answerer.seen.isEmpty());
        QCOMPARE(server->requestCount(packagePath), 0);
    } else if (trusted) {
        QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), 20000);
        QCOMPARE(answerer.seen.size(), 1);
        QCOMPARE(answerer.seen.first().text, QStringLiteral("No update."));
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(buttonText(window), QStringLiteral("Close"), 20000);
        QVERIFY2(WindowParts::status(window).startsWith(QStringLiteral("Network Error: ")), qPrintable(WindowParts::status(window)));
        // The certificate's own fault, not a bare "SSL handshake failed".
        const QString tooltip = WindowParts::progressLabel(window)->toolTip();
        QVERIFY2(tooltip.contains(QStringLiteral("self-signed")), qPrintable(tooltip));
        QVERIFY(answerer.seen.isEmpty());
    }
}

void FlowTest::staticAnswerServesEveryVersion()
{
    // One answer for every user, as a static file: it names the version it offers.
    const QString url = server->url(packagePath);
    server->setResponse(checkPath, respond("<update><result>true</result><version>2.0.0.001</version><download>"
                                           + url.toUtf8() + "</download></update>"));
    server->setResponse(packagePath, respond(ZipFixture::bytes({entry("browser.exe", "new browser")})));
    plantInstall();
    {
        // The block ends the first window before the second is made. A run keeps its lock until it
        // ends, so a window still alive here would make the next one report an update already
        // running.
        MainWindow window;
        window.show();
        BoxAnswerer answerer(&window, {{QStringLiteral("Update"), {}}});
        QTRY_COMPARE_WITH_TIMEOUT(WindowParts::status(window), QStringLiteral("Update Finished."), 20000);
        window.close();
    }
    QCOMPARE(readFile(install() + QStringLiteral("/browser.exe")), QByteArray("new browser"));
    // Read after the run, the settings show that the version named in the answer was stored once
    // the update had succeeded. It replaces the missing version that init() had set.
    QSettings settings;
    QCOMPARE(settings.value(QStringLiteral("UpdateInfo/version")).toString(), QStringLiteral("2.0.0.001"));

    // The next run asks with the version it installed, and the same answer offers nothing.
    MainWindow again;
    again.show();
    BoxAnswerer answerer(&again, {{QStringLiteral("OK"), {}}});
    QTRY_VERIFY_WITH_TIMEOUT(!again.isVisible(), 20000);
    QCOMPARE(answerer.seen.size(), 1);
    QCOMPARE(answerer.seen.first().text, QStringLiteral("No update."));
    // The single request is that of the first run. The second one compared the stored version with
    // the offered one and did not ask for the package again.
    QCOMPARE(server->requestCount(packagePath), 1);
    QVERIFY(server->requestTargets().last().endsWith(QStringLiteral("versionNumber=2.0.0.001")));
}

void FlowTest::stalePackageIsNeverUnpacked()
{
    // A package of an earlier run that cannot be removed must not pass for this one.
    const QString home = work->filePath(QStringLiteral("read-only-home"));
    QVERIFY(QDir().mkpath(home));
    TmpfsMount readOnlyHome;
    if (!readOnlyHome.mount(home, 1))
        QSKIP(readOnlyHome.skipReason());
    // The old package has to be planted before the mount becomes read-only. After that, the run
    // can neither replace nor remove it.
    QVERIFY(QDir().mkpath(home + QStringLiteral("/tarnwick")));
    QVERIFY(ZipFixture::write(home + QStringLiteral("/tarnwick/update_2.0.zip"), {entry("browser.exe", "stale browser")}));
    QVERIFY(readOnlyHome.remountReadOnly());
    const QByteArray oldHome = qgetenv("HOME");
    auto restoreHome = qScopeGuard([oldHome] { qputenv("HOME", oldHome); });
    qputenv("HOME", QFile::encodeName(home));
    // The package served is empty. If the run went on regardless, the only readable package in
    // reach would be the old one, and its "stale browser" would show up in the installation.
    server->serveUpdate(respond(QByteArray()));
    plantInstall();

    MainWindow window;
    window.show();
    BoxAnswerer answerer(&window, {{QStringLiteral("Update"), {}}});
    QTRY_COMPARE_WITH_TIMEOUT(buttonText(window), QStringLiteral("Close"), 20000);
    QCOMPARE(WindowParts::status(window), QStringLiteral("Error opening save file: Read-only file system"));
    QCOMPARE(server->requestCount(packagePath), 0);
    expectInstallUntouched();
}

void FlowTest::systemProxy()
{
#ifdef Q_OS_WIN
    QSKIP("Windows names its proxy in its own settings: the Windows round sets them for the program");
#endif
    // The service's host does not resolve: only the proxy that the system names reaches it.
    ForwardProxy proxy(noOffer());
    QVERIFY(proxy.listen(QHostAddress::LocalHost));
    const QByteArray oldProxy = qgetenv("http_proxy");
    const QByteArray oldNoProxy = qgetenv("no_proxy");
    auto restore = qScopeGuard([oldProxy, oldNoProxy] {
        // qgetenv gives a null array for a variable that is not set and an empty one for a
        // variable set to nothing. The distinction is kept so that the environment ends up exactly
        // as it was.
        if (oldProxy.isNull())
            qunsetenv("http_proxy");
        else
            qputenv("http_proxy", oldProxy);
        if (oldNoProxy.isNull())
            qunsetenv("no_proxy");
        else
            qputenv("no_proxy", oldNoProxy);
    });
    qputenv("http_proxy", "http://127.0.0.1:" + QByteArray::number(proxy.serverPort()));
    // A no_proxy entry from the machine could exempt the host from the proxy, and the request
    // would then fail on the name.
    qunsetenv("no_proxy");
    // Names under .invalid are reserved and never resolve, so a run that tried to connect directly
    // could not succeed by chance.
    TestEnvironment::setUpdateInfo(QStringLiteral("serviceUrl"), QStringLiteral("http://updates.tarnwick.invalid"));

    MainWindow window;
    window.show();
    BoxAnswerer answerer(&window, {{QStringLiteral("OK"), {}}});
    QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), 20000);
    QCOMPARE(answerer.seen.size(), 1);
    QCOMPARE(answerer.seen.first().text, QStringLiteral("No update."));
    QCOMPARE(proxy.requestLines,
             QStringList{"GET http://updates.tarnwick.invalid/clientversion?versionNumber=1.1.0.001 HTTP/1.1"});
}

void FlowTest::handWrittenSettings_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("target");
    // Each of the two characters is three bytes in UTF-8, E7 89 88 and E6 9C AC, and each byte is
    // escaped by itself. A file read in another encoding would give different bytes.
    QTest::newRow("UTF-8 version") << QString(QStringLiteral("version=版本1")).toUtf8()
                                   << "/clientversion?versionNumber=%E7%89%88%E6%9C%AC1";
    // In an INI file QSettings takes an unquoted comma as the separator of a list, so this value
    // reads as the two strings "1.1" and "beta". The request has to carry them joined again, with
    // the comma as %2C.
    QTest::newRow("comma in version") << QByteArray("version=1.1,beta") << "/clientversion?versionNumber=1.1%2Cbeta";
    QTest::newRow("ordinary") << QByteArray("version=1.1.0.002") << "/clientversion?versionNumber=1.1.0.002";
}

void FlowTest::handWrittenSettings()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, target);

#ifdef Q_OS_WIN
    // The registry values as a person writes them with reg.exe, not as QSettings would.
    const QString key = QStringLiteral("HKCU\\Software\\%1\\%2\\UpdateInfo")
                            .arg(QCoreApplication::organizationName(), QCoreApplication::applicationName());
    // Everything after the first = sign is the value: "version=1.1,beta" gives "1.1,beta".
    const QString version = QString::fromUtf8(line.mid(line.indexOf('=') + 1));
    for (const auto &value : {qMakePair(QStringLiteral("serviceUrl"), server->baseUrl()),
                              qMakePair(QStringLiteral("version"), version)})
        QVERIFY(run(QStringLiteral("reg"), {QStringLiteral("add"), key, QStringLiteral("/v"), value.first,
                                           QStringLiteral("/t"), QStringLiteral("REG_SZ"), QStringLiteral("/d"),
                                           value.second, QStringLiteral("/f")}));
    auto restore = qScopeGuard([] { QSettings().remove(QStringLiteral("UpdateInfo")); });
#else
    // The file as a person writes it with an editor, not as QSettings would.
    const QString file = QSettings().fileName();
    // The file is written with these two keys alone, so the service address has to stand in it
    // beside the version under test.
    QVERIFY(writeFile(file, "[UpdateInfo]\nserviceUrl=" + server->baseUrl().toUtf8() + "\n" + line + "\n"));
    auto restore = qScopeGuard([file] { QFile::remove(file); });
#endif
    runThroughNoUpdate();
    QCOMPARE(server->requestTargets(), QStringList{target});
}

void FlowTest::oneUpdaterAtATime_data()
{
    // holderAlive says whether a run really holds the lock, holder says who made it or whom its
    // file names, and ofInstallation chooses between the lock of the user's run and that of the
    // installation.
    QTest::addColumn<bool>("holderAlive");
    QTest::addColumn<QString>("holder");
    QTest::addColumn<bool>("ofInstallation");
    QTest::newRow("another updater runs") << true << "QLockFile" << false;
    QTest::newRow("left by a killed updater") << false << "ended" << false;
    // The system gives a dead updater's id to the next one, as Wine does at once.
    QTest::newRow("naming this process, not holding it") << false << "this process" << false;
    QTest::newRow("another updater runs over the installation") << true << "RunLock" << true;
    QTest::newRow("the installation's, naming this process") << false << "this process" << true;
}

void FlowTest::oneUpdaterAtATime()
{
    QFETCH(bool, holderAlive);
    QFETCH(QString, holder);
    QFETCH(bool, ofInstallation);

    server->serveUpdate(respond(ZipFixture::bytes({entry("browser.exe", "new browser")})));
    plantInstall();
    // A file left at the installation's lock on Linux, where the lock is the folder, is only a file.
    const QString lockFile = ofInstallation ? install() + QStringLiteral("/.twk-lock") : runLockPath();
    // In the rows without a living holder this lock is taken as well, but just to obtain a file in
    // the genuine format, which is then altered.
    QLockFile other(runLockPath());
    RunLock otherRun;
    if (holder == QLatin1String("RunLock"))
        QVERIFY(!otherRun.take(installationLockPath(QString())).isError());
    else
        QVERIFY(other.tryLock(0));
    if (!holderAlive) {
        // The same lock, naming a process that has ended, or this one.
        QFile lock(runLockPath());
        // The file is read while the lock is held, because unlock() removes it. Written again
        // afterwards with another id, it is a lock file that nobody holds.
        QVERIFY(lock.open(QIODevice::ReadOnly));
        const QByteArray contents = lock.readAll();
        lock.close();
        other.unlock();
        QByteArray pid = QByteArray::number(QCoreApplication::applicationPid());
        if (holder == QLatin1String("ended")) {
            QProcess ended;
#ifdef Q_OS_WIN
            ended.start(QStringLiteral("cmd.exe"), {QStringLiteral("/c"), QStringLiteral("exit")});
#else
            ended.start(QStringLiteral("true"), QStringList());
#endif
            QVERIFY(ended.waitForStarted(20000));
            // The id has to be taken before waitForFinished, since QProcess reports 0 once the
            // process is over. Waiting for the end then makes sure that the id names no running
            // process when the lock is examined.
            pid = QByteArray::number(qint64(ended.processId()));
            QVERIFY(ended.waitForFinished(20000));
        }
        // The first line of the file is the process id. Only that is exchanged:
        // "123\nname\nhost\n" with the id 456 becomes "456\nname\nhost\n", so the rest still fits
        // this machine.
        QVERIFY(writeFile(lockFile, pid + contents.mid(contents.indexOf('\n'))));
    }
    auto removeLock = qScopeGuard([lockFile] { QFile::remove(lockFile); });

    MainWindow window;
    window.show();
    if (holderAlive) {
        BoxAnswerer answerer(&window, {});
        // Compared without waiting: the lock is tried while the window is being shown, before the
        // event loop turns.
        QCOMPARE(WindowParts::status(window), QStringLiteral("An update is already running."));
        QCOMPARE(buttonText(window), QStringLiteral("Close"));
        QCoreApplication::processEvents();
        QVERIFY(answerer.seen.isEmpty());
        // Not even the check: neither the package folder nor the installation is touched.
        QVERIFY(server->requestTargets().isEmpty());
        // The log would be written to this folder, so its absence shows that a refused run leaves
        // no trace there either.
        QVERIFY(!QFile::exists(downloadFolder().chopped(1)));
#ifdef Q_OS_WIN
        // The other run's lock, held while it runs.
        expectInstallUntouched(ofInstallation ? QStringList{QStringLiteral(".twk-lock")} : QStringList());
#else
        expectInstallUntouched();
#endif
        window.close();
        return;
    }
    BoxAnswerer answerer(&window, {{QStringLiteral("Update"), {}}});
    QTRY_COMPARE_WITH_TIMEOUT(WindowParts::status(window), QStringLiteral("Update Finished."), 20000);
    QCOMPARE(readFile(install() + QStringLiteral("/browser.exe")), QByteArray("new browser"));
    // The run holds the lock until it ends.
    QLockFile next(runLockPath());
    // tryLock(0) does not wait. The window has finished its work but still exists, and the lock is
    // its for as long as that lasts.
    QVERIFY(!next.tryLock(0));
    window.close();
}

void FlowTest::lockOfAnAdministratorsRun()
{
#ifndef Q_OS_WIN
    QSKIP("only Windows' lock is a file, which another account's run can leave unwritable to this user");
#else
    // An administrator's run made the lock, which this user may only read (under Wine: read-only).
    server->serveUpdate(respond(ZipFixture::bytes({entry("browser.exe", "new browser")})));
    plantInstall();
    const QString lockFile = install() + QStringLiteral("/.twk-lock");
    QVERIFY(writeFile(lockFile, "4242\ntarnwick-updater\nanother\n"));
    const std::wstring name = QDir::toNativeSeparators(lockFile).toStdWString();
    QVERIFY(SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_READONLY));
    // DeleteFileW refuses a file that is marked read-only, so the attribute is cleared first.
    // Otherwise the work folder could not be removed either.
    auto removeLock = qScopeGuard([&name] {
        SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(name.c_str());
    });
    // Held as that run holds it, sharing nothing.
    const HANDLE held = CreateFileW(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    QVERIFY(held != INVALID_HANDLE_VALUE);
    {
        // The lock and the window are gone at the end of this block, before the handle is closed,
        // so neither can influence the second half of the test.
        RunLock lock;
        QCOMPARE(lock.take(lockFile).kind, UpdateError::AlreadyRunning);
        MainWindow window;
        window.show();
        QCOMPARE(WindowParts::status(window), QStringLiteral("An update is already running."));
        QVERIFY(server->requestTargets().isEmpty());
        window.close();
    }
    CloseHandle(held);
    // Wine lets its root open a read-only file for writing: there only the Windows round's
    // admin_lock case (an immutable lock) meets a lock this user cannot open for writing.
    const HANDLE writable = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (writable != INVALID_HANDLE_VALUE) {
        // The probing handle is closed before the skip, which returns from the test and runs the
        // guard that deletes the file.
        CloseHandle(writable);
        QSKIP("a read-only file still opens for writing here");
    }
    // Left on disk, it proves nothing: not taken for a run, and left where it is.
    RunLock lock;
    // The file cannot be opened for writing, but nobody holds it. The error must therefore be a
    // failed lock and not a running update, which would send the user looking for a window that
    // does not exist.
    const UpdateError left = lock.take(lockFile);
    QVERIFY2(left.kind == UpdateError::LockFailed, qPrintable(left.describe()));
    QVERIFY(QFileInfo::exists(lockFile));
#endif
}

void FlowTest::waitsForTheRunBefore()
{
#ifndef Q_OS_WIN
    QSKIP("only Windows hands a run over to another process");
#else
    // This process runs: waited for until the deadline.
    QElapsedTimer waited;
    waited.start();
    // waitForProcess gives false when the time runs out while the process is still there. The
    // limit of 250 ms below leaves some room for timers that fire a little early.
    QVERIFY(!waitForProcess(thisProcessToken(), 300));
    QVERIFY(waited.elapsed() >= 250);
    // Its id with another start time is another process, which has ended.
    const QString id = thisProcessToken().section(QLatin1Char('.'), 0, 0);
    waited.restart();
    QVERIFY(waitForProcess(id + QStringLiteral(".1"), 60000));
    // Far below the 60 seconds allowed, so the call came back because it saw that the process was
    // not the one meant, and not because it had waited to the end.
    QVERIFY(waited.elapsed() < 30000);
    // Another process: waited for while it runs, and no longer once it has ended.
    QProcess other;
    // /k keeps the command interpreter open after its start, so it runs until it is killed below.
    other.start(QStringLiteral("cmd.exe"), {QStringLiteral("/q"), QStringLiteral("/k")});
    QVERIFY(other.waitForStarted(20000));
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(other.processId()));
    QVERIFY(process);
    FILETIME created, exited, kernel, user;
    QVERIFY(GetProcessTimes(process, &created, &exited, &kernel, &user));
    CloseHandle(process);
    // A FILETIME is a 64-bit count in two halves of 32 bits. The high half is shifted up and the
    // low one put in beneath: high 1 and low 5 give 4294967301. Widening to quint64 must come
    // before the shift, or the bits would be lost.
    const QString token = QStringLiteral("%1.%2").arg(other.processId())
                              .arg((quint64(created.dwHighDateTime) << 32) | created.dwLowDateTime);
    QVERIFY(!waitForProcess(token, 300));
    other.kill();
    QVERIFY(waitForProcess(token, 60000));
    QVERIFY(other.waitForFinished(20000));
#endif
}

void FlowTest::copyInUseStays()
{
#ifndef Q_OS_WIN
    QSKIP("only Windows keeps a running program's files from being removed");
#else
    // An earlier run's copy whose program still runs (held as a running image is, without delete sharing).
    const QString copy = install() + QStringLiteral("/.tarnwick/run-0123456789abcdef");
    QVERIFY(InstallationFixture::plant(install(), {{".tarnwick/", ""}, {".tarnwick/run-0123456789abcdef/", ""},
                                                   {".tarnwick/run-0123456789abcdef/tarnwick-updater.exe", "program"},
                                                   {".tarnwick/run-0123456789abcdef/Qt5Core.dll", "core"}}));
    const std::wstring program = QDir::toNativeSeparators(copy + QStringLiteral("/tarnwick-updater.exe")).toStdWString();
    // Sharing for reading but not for deleting makes Windows refuse to remove the file while this
    // handle is open.
    const HANDLE running = CreateFileW(program.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    QVERIFY(running != INVALID_HANDLE_VALUE);
    // The function returns the names of the copies it could not remove. The program must still be
    // there afterwards, so that the run that uses it is not harmed.
    QCOMPARE(removeEarlierRunCopies(install(), QString()), QStringList{QStringLiteral("run-0123456789abcdef")});
    QVERIFY(QFileInfo::exists(copy + QStringLiteral("/tarnwick-updater.exe")));
    CloseHandle(running);
    // The next run removes the rest.
    QCOMPARE(removeEarlierRunCopies(install(), QString()), QStringList());
    QVERIFY(!QFileInfo::exists(copy));
#endif
}

void FlowTest::statusIsOneLine_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("several lines") << QByteArray("Service unavailable\nTry again later\r\nor call us\n");
    // The sentence has 14 characters and is repeated 12 times, 168 in all, too wide for the label.
    // It contains no blank, so shortening cannot depend on finding one to cut at.
    QTest::newRow("long chinese") << QString(QStringLiteral("服务暂时不可用，请稍后再试。")).repeated(12).toUtf8();
}

void FlowTest::statusIsOneLine()
{
    QFETCH(QByteArray, body);
    server->setResponse(checkPath, respond(body));

    MainWindow window;
    window.show();
    BoxAnswerer answerer(&window, {});
    QTRY_COMPARE_WITH_TIMEOUT(buttonText(window), QStringLiteral("Close"), 20000);
    const auto *status = WindowParts::progressLabel(window);
    const QString shown = status->text();
    QVERIFY2(!shown.contains(QLatin1Char('\n')) && !shown.contains(QLatin1Char('\r')), qPrintable(shown));
    // Measured with the label's own font, since the number of characters says little about the
    // width: Chinese ones are much wider than Latin ones.
    QVERIFY2(status->fontMetrics().horizontalAdvance(shown) <= status->contentsRect().width(), qPrintable(shown));
    // The label may alter and shorten the text, but the tooltip keeps it in full, line breaks
    // included.
    QCOMPARE(status->toolTip(), QStringLiteral("Update Error: ") + QString::fromUtf8(body));
    if (shown.endsWith(QChar(0x2026))) {
        // Cut between characters, at the end, and said so.
        QString start = shown.chopped(1);
        // The shown text without its ellipsis must not be empty, and must not end in the first
        // half of a surrogate pair, which would mean that a character was cut in two.
        QVERIFY(!start.isEmpty() && !QChar(start.back()).isHighSurrogate());
        // The label shows blanks where the text has line breaks, so both sides are brought to one
        // form before they are compared: "a\r\nb" becomes "a  b" and, simplified, "a b".
        QString whole = status->toolTip();
        for (QChar &c : whole)
            if (c == QLatin1Char('\n') || c == QLatin1Char('\r'))
                c = QLatin1Char(' ');
        QVERIFY2(whole.simplified().startsWith(start.simplified()), qPrintable(shown));
    } else {
        QCOMPARE(shown.simplified(), status->toolTip().simplified());
    }
    window.close();
}

void FlowTest::finishedWindowClosesByKey_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<bool>("failed");
    QTest::newRow("Enter after success") << int(Qt::Key_Return) << false;
    QTest::newRow("keypad Enter after success") << int(Qt::Key_Enter) << false;
    QTest::newRow("Escape after success") << int(Qt::Key_Escape) << false;
    QTest::newRow("Escape after a failure") << int(Qt::Key_Escape) << true;
    QTest::newRow("Enter after a failure") << int(Qt::Key_Return) << true;
}

// Success and failure both end with a button that says "Close", and in both cases the keys have to
// work without a click into the window first.
void FlowTest::finishedWindowClosesByKey()
{
    QFETCH(int, key);
    QFETCH(bool, failed);

    if (failed) {
        // Any text that is no valid answer will do, as the run only has to end in a failure. The
        // prepared "Update" answer is then not used, because no offer appears.
        server->setResponse(checkPath, respond("not an answer"));
    } else {
        server->serveUpdate(respond(ZipFixture::bytes({entry("browser.exe", "new browser")})));
        plantInstall();
    }
    MainWindow window;
    window.show();
    BoxAnswerer answerer(&window, {{QStringLiteral("Update"), {}}});
    QTRY_COMPARE_WITH_TIMEOUT(buttonText(window), QStringLiteral("Close"), 20000);
    QVERIFY(window.isVisible());
    // The key goes where a person's would: to the widget that has the focus.
    QApplication::setActiveWindow(&window);
    // focusWidget() is null when no child has the focus. The key then goes to the window itself,
    // which has to deal with it too.
    QWidget *target = window.focusWidget() ? window.focusWidget() : &window;
    QTest::keyClick(target, Qt::Key(key));
    QVERIFY(!window.isVisible());
}

void FlowTest::notesAreBounded_data()
{
    QTest::addColumn<QString>("notes"); // the text of <notes>, unescaped
    QTest::addColumn<QString>("details");

    // In spite of its name this holds 3999 characters, one less than the bound, so that each row
    // can decide what the 4000th is.
    const QString long4000 = QString(3999, QLatin1Char('a'));
    QTest::newRow("plain") << "Faster tabs.\n\tFewer crashes." << "Faster tabs.\n\tFewer crashes.";
    QTest::newRow("at its bound") << long4000 + QLatin1Char('b') << long4000 + QLatin1Char('b');
    // 3999 + 2 makes 4001 characters, one too many. The first 4000 stay, up to the b, and the
    // ellipsis comes in addition to them.
    QTest::newRow("over its bound, cut") << long4000 + QStringLiteral("bc") << long4000 + QStringLiteral("b\u2026");
    // A pair of surrogates is never cut in two.
    QTest::newRow("cut before a pair") << long4000 + QStringLiteral("\U0001F600x") << long4000 + QStringLiteral("\u2026");
    // Marks that turn the text around or hide parts of it are no part of plain text.
    QTest::newRow("format characters") << "abc\u202Edef\u200Bghi" << "abcdefghi";
    // Notes of nothing but white space count as no notes.
    QTest::newRow("blank") << "  \n  " << "";
}

void FlowTest::notesAreBounded()
{
    QFETCH(QString, notes);
    QFETCH(QString, details);

    QByteArray answer = offer(server->url(packagePath));
    // The escaping makes the notes plain text inside the XML, so that the parser returns exactly
    // what the row holds. They are inserted before the closing tag and leave the rest of the offer
    // as it is.
    answer.replace("</update>", "<notes>" + notes.toHtmlEscaped().toUtf8() + "</notes></update>");
    server->setResponse(checkPath, respond(answer));
    MainWindow window;
    window.show();
    BoxAnswerer answerer(&window, {{QStringLiteral("Cancel"), {}}});
    QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), 20000);
    QCOMPARE(answerer.seen.size(), 1);
    QCOMPARE(answerer.seen.first().text, QStringLiteral("Update Now. \n\n"));
    // No version, no signed size: the notes alone, and no details at all without them.
    QCOMPARE(answerer.seen.first().details, details);
    // QMessageBox adds a button for showing the details when there are any, which makes three
    // beside Update and Cancel. Without details there must be just these two.
    QCOMPARE(answerer.seen.first().buttons.size(), details.isEmpty() ? 2 : 3);
}

// A class with Q_OBJECT that is defined in a .cpp file needs the code that moc generates for it in
// the same file, after the class. That is what the include below brings in.
TARNWICK_TEST_MAIN(FlowTest)
#include "tst_flow.moc"
