/*
 * Checks the test fixtures themselves: a local HTTP server that can misbehave on request, a ZIP
 * writer, a planted installation folder and a helper that answers message boxes. The HTTP tests
 * register a response under a path, fetch it through startGet() or get(), and compare what arrived
 * with what the server recorded. The ZIP tests write packages into a temporary folder and read
 * them back through QuaZip, so the writer is not judged by its own code. A new server and network
 * manager are made before each test row and taken down after it, so recorded requests do not carry
 * over.
 */
#include "boxanswerer.h"
#include "installationfixture.h"
#include "testenvironment.h"
#include "testhelpers.h"
#include "testhttpserver.h"
#include "zipfixture.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <quazip.h>
#include <quazipfile.h>
#include <quazipfileinfo.h>

#include <memory>

#ifdef Q_OS_UNIX
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

// Upper bound for a wait, not a delay: the waiting loops end as soon as their condition holds, so
// a generous value costs time just when something has gone wrong.
constexpr int networkTimeoutMs = 30000;

// State of one request. The callbacks in startGet() keep a raw pointer to it, so it lives on the
// heap and stays at one address while its unique_ptr moves. The reply is also a child of the
// manager, so a Fetch has to be destroyed before the manager, or the reply would be deleted twice.
// Locals of a test meet this, since cleanup() runs after the test function has returned.
struct Fetch {
    ~Fetch() { delete reply; }

    // Check this first: until it is true, error and status still hold their defaults, and NoError
    // would read like success.
    bool finished = false;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    // Stays 0 when no HTTP answer came, for example after a refused connection, because the
    // missing attribute converts to 0.
    int status = 0;
    QByteArray body;
    QNetworkReply *reply = nullptr;
};

// Starts a request whose body collects into fetch->body as it arrives.
std::unique_ptr<Fetch> startGet(QNetworkAccessManager &manager, const QString &url,
                                bool head = false)
{
    auto fetch = std::make_unique<Fetch>();
    Fetch *f = fetch.get();
    const QNetworkRequest request{QUrl(url)};
    f->reply = head ? manager.head(request) : manager.get(request);
    // The reply is also the context object, so this connection ends with it and cannot fire into a
    // deleted Fetch.
    QObject::connect(f->reply, &QNetworkReply::readyRead, f->reply,
                     [f] { f->body += f->reply->readAll(); });
    // Bytes can still be buffered when the reply finishes, so they are drained before finished is
    // set; whoever sees finished as true also sees the complete body.
    QObject::connect(f->reply, &QNetworkReply::finished, f->reply, [f] {
        if (f->reply->isOpen()) // not after abort()
            f->body += f->reply->readAll();
        f->finished = true;
        f->error = f->reply->error();
        f->status = f->reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    });
    return fetch;
}

// Runs startGet() and handles events until the reply finishes or networkTimeoutMs has passed. A
// timeout is not reported separately: the Fetch comes back with finished still false, which is why
// callers verify that before anything else.
std::unique_ptr<Fetch> get(QNetworkAccessManager &manager, const QString &url,
                           bool head = false)
{
    std::unique_ptr<Fetch> fetch = startGet(manager, url, head);
    QElapsedTimer clock;
    clock.start();
    while (!fetch->finished && clock.elapsed() < networkTimeoutMs)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return fetch;
}

// Builds a reproducible body of capital letters in which misplaced data shows. The bytes start A,
// H, O, V, C and repeat every 26 within a run of 251, then i / 251 shifts the next run by one
// letter: byte 251 gives (1757 + 1) % 26 = 16, so Q, where the plain sequence would have P. The
// whole pattern therefore repeats after 26 * 251 = 6526 bytes instead of 26.
QByteArray patternBody(int size)
{
    QByteArray body(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        body[i] = char('A' + (i * 7 + i / 251) % 26);
    return body;
}

// Reads one entry whole and reports its checksum apart from its data, so a test can tell damaged
// content from an entry that could not be read. If the entry is absent or does not open, a marker
// text is returned and crcOk stays false. A null password means that none is given.
QByteArray readEntry(QuaZip &zip, const QString &name, const char *password, bool *crcOk)
{
    *crcOk = false;
    if (!zip.setCurrentFile(name))
        return "<missing>";
    QuaZipFile file(&zip);
    if (!file.open(QIODevice::ReadOnly, password))
        return "<cannot open>";
    const QByteArray data = file.readAll();
    // The checksum is compared when the entry is closed after being read to its end, so the order
    // must stay readAll(), close(), getZipError(); asking earlier would miss a mismatch.
    file.close();
    *crcOk = file.getZipError() == UNZ_OK;
    return data;
}

// A package with the awkward cases side by side: stored and deflated data, a folder, an empty
// file, and names that point outside the target folder. The order matters, because zipReadsBack()
// compares the name list in sequence.
QList<ZipFixture::Entry> sampleEntries()
{
    QList<ZipFixture::Entry> entries;
    // The calls below leave out the password, so all these entries stay unencrypted and can be
    // read with a null one.
    auto add = [&entries](const QString &name, const QByteArray &data, bool deflate,
                          const QByteArray &password = QByteArray()) {
        ZipFixture::Entry entry;
        entry.name = name;
        entry.data = data;
        entry.deflate = deflate;
        entry.password = password;
        entries.append(entry);
    };
    add(QStringLiteral("stored.txt"), "stored data, not compressed\n", false);
    // The trailing slash makes this a folder. It asks for deflate, yet zipReadsBack() expects it
    // to be stored, since there is nothing to compress.
    add(QStringLiteral("app/"), QByteArray(), true);
    add(QStringLiteral("app/deflated.bin"), patternBody(100000), true);
    // This name and the next two must come back exactly as written; a writer that tidied up paths
    // would make them useless as test input.
    add(QStringLiteral("../escape.txt"), "dot dot", false);
    add(QStringLiteral("/absolute.txt"), "absolute", true);
    add(QStringLiteral("C:\\Windows\\evil.dll"), "drive letter and backslashes", false);
    // No data, but not a folder: here the method must still read back as deflated.
    add(QStringLiteral("empty.txt"), QByteArray(), true);
    return entries;
}

} // namespace

// Qt Test runs the private slots in order, calls init() and cleanup() around each row, and takes
// the rows from the slot of the same name ending in _data. As the class is declared in a source
// file, the moc output has to be included at the end.
class FixturesTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void normalResponse_data();
    void normalResponse();
    void unknownPathIsNotFound();
    void connectionRefusedAfterClose();
    void brokenBody_data();
    void brokenBody();
    void tcpEnding_data();
    void tcpEnding();
    void stalledUntilStopped_data();
    void stalledUntilStopped();
    void trickleTakesItsTime();
    void largeBodyFileAndEarlyAbort();

    void zipReadsBack();
    void zipEncryptedEntry_data();
    void zipEncryptedEntry();
    void zipIsDeterministic();
    void zipWriteFailureLeavesNoFile();
    void corruptedEntryFailsCrc();
    void truncatedZipDoesNotOpen();
    void largeEntry_data();
    void largeEntry();
    void largeContentIsSeededAndStable();

    void installationShowsEveryChange_data();
    void installationShowsEveryChange();
    void unanswerableBoxFailsAtOnce_data();
    void unanswerableBoxFailsAtOnce();

private:
    // Declared before the manager so that, as in cleanup(), the manager is destroyed first.
    std::unique_ptr<TestHttpServer> server;
    std::unique_ptr<QNetworkAccessManager> manager;
};

void FixturesTest::init()
{
    server = std::make_unique<TestHttpServer>();
    QVERIFY(server->listen());
    manager = std::make_unique<QNetworkAccessManager>();
    // Requests go straight to the loopback server; a proxy configured on the machine could
    // otherwise answer in its place.
    manager->setProxy(QNetworkProxy::NoProxy);
}

void FixturesTest::cleanup()
{
    // The client side goes first, so its remaining connections are closed while the server still
    // exists.
    manager.reset();
    server.reset();
}

void FixturesTest::normalResponse_data()
{
    QTest::addColumn<bool>("sendContentLength");
    QTest::addColumn<bool>("fromFile");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("head");

    QTest::newRow("content-length") << true << false << patternBody(70000) << false;
    QTest::newRow("no content-length") << false << false << patternBody(70000) << false;
    // An empty body must still announce a length: the test expects the header to be present with
    // the value 0.
    QTest::newRow("empty body") << true << false << QByteArray() << false;
    QTest::newRow("body file") << true << true << patternBody(300000) << false;
    QTest::newRow("body file, no content-length") << false << true << patternBody(300000) << false;
    // A HEAD answer has no body but must carry the length the body would have, here 70000.
    QTest::newRow("head") << true << false << patternBody(70000) << true;
}

// Covers the well-behaved answer from both sides: first what the client received, then what the
// server recorded. The body comes from memory or from a file and must look the same to the client
// either way.
void FixturesTest::normalResponse()
{
    QFETCH(bool, sendContentLength);
    QFETCH(bool, fromFile);
    QFETCH(QByteArray, body);
    QFETCH(bool, head);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    TestResponse response;
    response.sendContentLength = sendContentLength;
    response.addHeader("X-Fixture", "yes");
    if (fromFile) {
        response.bodyFile = dir.filePath(QStringLiteral("body.bin"));
        QFile file(response.bodyFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(body), qint64(body.size()));
    } else {
        response.body = body;
    }
    // Registered without a query, while the request below carries one, so the server has to match
    // on the path alone.
    server->setResponse(QStringLiteral("/package"), response);
    // The spy must exist before the request is sent, or the first signal would be missed.
    QSignalSpy received(server.get(), &TestHttpServer::requestReceived);

    const auto fetch = get(*manager, server->url(QStringLiteral("/package?version=1.2")), head);
    QVERIFY(fetch->finished);
    QCOMPARE(fetch->error, QNetworkReply::NoError);
    QCOMPARE(fetch->status, 200);
    const QByteArray expectedBody = head ? QByteArray() : body;
    QCOMPARE(fetch->body.size(), expectedBody.size());
    QVERIFY(fetch->body == expectedBody);
    // Without a length the client learns the end of the body from the closing connection, which is
    // why the Connection header is checked as well.
    QCOMPARE(fetch->reply->hasRawHeader("Content-Length"), sendContentLength);
    if (sendContentLength)
        QCOMPARE(fetch->reply->rawHeader("Content-Length"), QByteArray::number(body.size()));
    QCOMPARE(fetch->reply->rawHeader("X-Fixture"), QByteArray("yes"));
    QCOMPARE(fetch->reply->rawHeader("Connection").toLower(), QByteArray("close"));

    // Qt 5 sends a request once more when it handles the server's close before
    // the first byte of the answer (it takes it for a dropped idle connection);
    // on a loaded machine the close that follows a short answer can come first.
    // Whatever arrived must be this request, recorded once per arrival.
    const int arrived = server->requestTargets().size();
    QVERIFY2(arrived == 1 || arrived == 2, qPrintable(server->requestTargets().join(QLatin1Char(' '))));
    for (const QString &target : server->requestTargets())
        QCOMPARE(target, QStringLiteral("/package?version=1.2"));
    // Counting goes by path: the bare path finds each arrival, while the same text with its query
    // finds none, although requestTargets() keeps the query.
    QCOMPARE(server->requestCount(QStringLiteral("/package")), arrived);
    QCOMPARE(server->requestCount(QStringLiteral("/package?version=1.2")), 0);
    QCOMPARE(server->requestHeaders().size(), arrived);
    QCOMPARE(server->requestHeader(0, "host"),
             QByteArray("127.0.0.1:") + QByteArray::number(server->port()));
    QCOMPARE(received.count(), arrived);
    QCOMPARE(received.at(0).at(0).toString(), QStringLiteral("/package?version=1.2"));
    // The client can finish before the server has noticed its side closing, so this is awaited
    // rather than checked once.
    QTRY_COMPARE_WITH_TIMEOUT(server->openConnectionCount(), 0, networkTimeoutMs);
}

void FixturesTest::unknownPathIsNotFound()
{
    server->setResponse(QStringLiteral("/known"), TestResponse());
    // The query contains the name of the registered path, to show that it plays no part in the
    // lookup and the answer is still 404.
    const auto fetch = get(*manager, server->url(QStringLiteral("/unknown?known")));
    QVERIFY(fetch->finished);
    QCOMPARE(fetch->status, 404);
    QCOMPARE(fetch->error, QNetworkReply::ContentNotFoundError);
    QCOMPARE(fetch->reply->rawHeader("Content-Type"), QByteArray("text/html"));
    QVERIFY(fetch->body.contains("404"));
    QCOMPARE(server->requestCount(QStringLiteral("/unknown")), 1);
}

void FixturesTest::connectionRefusedAfterClose()
{
    // The port is noted before closing, because url() below must still lead to the address where
    // nobody listens any more.
    const quint16 port = server->port();
    server->close();
    QCOMPARE(server->port(), port);
    const auto fetch = get(*manager, server->url(QStringLiteral("/anything")));
    QVERIFY(fetch->finished);
    QCOMPARE(fetch->error, QNetworkReply::ConnectionRefusedError);
}

void FixturesTest::brokenBody_data()
{
    QTest::addColumn<int>("behaviour");
    // Empty means that the server writes the true body length; any other value is sent in its
    // place.
    QTest::addColumn<QByteArray>("lyingContentLength");

    QTest::newRow("reset mid body") << int(TestResponse::ResetMidBody) << QByteArray();
    QTest::newRow("short body") << int(TestResponse::ShortBody) << QByteArray();
    QTest::newRow("content-length beyond body") << int(TestResponse::Normal) << QByteArray("200000");
}

// In each row the announced length exceeds what is delivered. The first two rows announce 100000
// and stop after 12345 bytes; the last delivers all 100000 but announces 200000.
void FixturesTest::brokenBody()
{
    QFETCH(int, behaviour);
    QFETCH(QByteArray, lyingContentLength);

    const QByteArray body = patternBody(100000);
    TestResponse response;
    response.body = body;
    response.behaviour = TestResponse::Behaviour(behaviour);
    // Has no effect in the row with normal behaviour, which is expected to deliver the whole body.
    response.cutAfter = 12345;
    if (!lyingContentLength.isEmpty())
        response.addHeader("Content-Length", lyingContentLength);
    server->setResponse(QStringLiteral("/package"), response);

    const auto fetch = get(*manager, server->url(QStringLiteral("/package")));
    QVERIFY(fetch->finished);
    QCOMPARE(fetch->reply->rawHeader("Content-Length"),
             lyingContentLength.isEmpty() ? QByteArray::number(body.size()) : lyingContentLength);
    const int expected = lyingContentLength.isEmpty() ? int(response.cutAfter) : body.size();
    QCOMPARE(fetch->body.size(), expected);
    // What did arrive must be an exact prefix, so a cut may lose the tail but not alter or reorder
    // anything.
    QVERIFY(fetch->body == body.left(expected));
    // The body ends short of what its header announced. Whether Qt 5 calls that an
    // error depends on timing: when its read slot finds the socket closed and drained
    // before its queued error slot runs, it ends the reply as if no length had been
    // given. So the shortfall is checked, not the error.
    QVERIFY2(fetch->body.size() < fetch->reply->rawHeader("Content-Length").toInt(),
             "an incomplete body must end short of its Content-Length");
}

void FixturesTest::tcpEnding_data()
{
    QTest::addColumn<int>("behaviour");
    QTest::addColumn<bool>("reset");

    QTest::newRow("reset mid body") << int(TestResponse::ResetMidBody) << true;
    QTest::newRow("short body") << int(TestResponse::ShortBody) << false;
}

// Qt reports a reset and a graceful close alike, so look at the socket itself.
void FixturesTest::tcpEnding()
{
#ifdef Q_OS_UNIX
    QFETCH(int, behaviour);
    QFETCH(bool, reset);

    TestResponse response;
    response.body = patternBody(5000);
    response.behaviour = TestResponse::Behaviour(behaviour);
    response.cutAfter = 3000;
    server->setResponse(QStringLiteral("/package"), response);

    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    QVERIFY(fd >= 0);
    // The checks below return from the function when they fail, so the descriptor is closed by a
    // guard rather than at the end.
    const auto closeFd = qScopeGuard([fd] { ::close(fd); });
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(server->port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Loopback connect and a small send complete without the server's event loop.
    QCOMPARE(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    const QByteArray request = "GET /package HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    QCOMPARE(::send(fd, request.constData(), size_t(request.size()), 0), ssize_t(request.size()));

    // Waiting here also runs the event loop, which lets the server accept the connection and read
    // the request.
    QTRY_COMPARE_WITH_TIMEOUT(server->requestCount(QStringLiteral("/package")), 1, networkTimeoutMs);
    // Reading starts after the server has let go of the connection, so the answer and the way it
    // ended are already there for the non-blocking reads.
    QTRY_COMPARE_WITH_TIMEOUT(server->openConnectionCount(), 0, networkTimeoutMs);

    QByteArray received;
    char buffer[4096];
    ssize_t n = 0;
    // Ends in one of two expected ways: 0 for a graceful close, -1 with ECONNRESET for a reset.
    // Since the call does not block, a connection left open would give -1 with another error and
    // fail the test instead of hanging it.
    while ((n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
        received.append(buffer, int(n));
    // Saved at once, because later calls may overwrite errno.
    const int error = errno;
    if (reset) {
        QCOMPARE(n, ssize_t(-1));
        QCOMPARE(error, ECONNRESET);
    } else {
        QCOMPARE(n, ssize_t(0));
    }
    const int headerEnd = received.indexOf("\r\n\r\n");
    QVERIFY(headerEnd > 0);
    QVERIFY(received.startsWith("HTTP/1.1 200 OK\r\n"));
    QVERIFY(received.contains("\r\nContent-Length: 5000\r\n"));
    // The 4 skips the blank line that ends the headers. Of the 5000 bytes announced, exactly the
    // first 3000 must follow.
    QVERIFY(received.mid(headerEnd + 4) == response.body.left(3000));
#else
    QSKIP("needs POSIX sockets");
#endif
}

void FixturesTest::stalledUntilStopped_data()
{
    QTest::addColumn<int>("behaviour");
    // For the stall this is the exact number of bytes that may arrive, equal to cutAfter below;
    // for the trickle it is just enough to show that bytes are flowing.
    QTest::addColumn<int>("waitForBytes");

    QTest::newRow("stall") << int(TestResponse::Stall) << 500;
    QTest::newRow("trickle") << int(TestResponse::Trickle) << 3;
}

void FixturesTest::stalledUntilStopped()
{
    QFETCH(int, behaviour);
    QFETCH(int, waitForBytes);

    const QByteArray body = patternBody(2000);
    TestResponse response;
    response.body = body;
    response.behaviour = TestResponse::Behaviour(behaviour);
    response.cutAfter = 500;
    response.trickleIntervalMs = 10; // 2000 bytes would take 20 s: stopped long before
    server->setResponse(QStringLiteral("/slow"), response);

    // Uses startGet() because get() would wait for an end that does not come until stopStalls() is
    // called.
    const auto fetch = startGet(*manager, server->url(QStringLiteral("/slow")));
    QTRY_VERIFY_WITH_TIMEOUT(fetch->body.size() >= waitForBytes, networkTimeoutMs);
    QVERIFY(!fetch->finished);
    // The trickle may have moved past its minimum by now, so the exact count holds for the stall
    // alone.
    if (behaviour == TestResponse::Stall)
        QCOMPARE(fetch->body.size(), waitForBytes);
    QCOMPARE(server->openConnectionCount(), 1);

    // Ends the held connection short of the announced 2000 bytes, which the client must report as
    // an error.
    server->stopStalls();
    QTRY_VERIFY_WITH_TIMEOUT(fetch->finished, networkTimeoutMs);
    QVERIFY(fetch->error != QNetworkReply::NoError);
    QVERIFY(fetch->body.size() < body.size());
    // How far a trickle got depends on timing, so the comparison uses whatever length arrived.
    QVERIFY(fetch->body == body.left(fetch->body.size()));
    QTRY_COMPARE_WITH_TIMEOUT(server->openConnectionCount(), 0, networkTimeoutMs);
}

// Five bytes at 40 ms each take about 200 ms. The limit is 160 ms, one interval less, so early
// timers do not fail the test while a body sent in one go does.
void FixturesTest::trickleTakesItsTime()
{
    const int intervalMs = 40;
    TestResponse response;
    response.body = "12345";
    response.behaviour = TestResponse::Trickle;
    response.trickleIntervalMs = intervalMs;
    server->setResponse(QStringLiteral("/slow"), response);

    QElapsedTimer clock;
    clock.start();
    const auto fetch = get(*manager, server->url(QStringLiteral("/slow")));
    QVERIFY(fetch->finished);
    QCOMPARE(fetch->error, QNetworkReply::NoError);
    QCOMPARE(fetch->body, response.body);
    // Five ticks; coarse timers may fire up to 5 % early.
    QVERIFY2(clock.elapsed() >= 4 * intervalMs, qPrintable(QString::number(clock.elapsed())));
}

void FixturesTest::largeBodyFileAndEarlyAbort()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("package.bin"));
    const qint64 size = 64 * 1024 * 1024;
    // Written without compression, so the package is slightly larger than its 64 MiB payload and
    // the transfer lasts long enough to be interrupted.
    QVERIFY(ZipFixture::writeLarge(path, QStringLiteral("payload"), size, 7, false));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCryptographicHash fileHash(QCryptographicHash::Sha1);
    // Reads the file to its end for the reference hash; the file stays open because its size is
    // needed again below.
    QVERIFY(fileHash.addData(&file));

    TestResponse response;
    response.bodyFile = path;
    server->setResponse(QStringLiteral("/package.zip"), response);

    // Abort after the first bytes: the server must drop the connection quietly.
    auto aborted = startGet(*manager, server->url(QStringLiteral("/package.zip")));
    // Waiting for the first bytes makes sure that the abort hits a running transfer and not a
    // request still on its way.
    QTRY_VERIFY_WITH_TIMEOUT(!aborted->body.isEmpty(), networkTimeoutMs);
    aborted->reply->abort();
    QTRY_COMPARE_WITH_TIMEOUT(server->openConnectionCount(), 0, networkTimeoutMs);

    // Then a whole download, hashed as it arrives to keep memory small.
    const std::unique_ptr<QNetworkReply> owner(
        manager->get(QNetworkRequest(QUrl(server->url(QStringLiteral("/package.zip"))))));
    QNetworkReply *reply = owner.get();
    QCryptographicHash hash(QCryptographicHash::Sha1);
    qint64 received = 0;
    connect(reply, &QNetworkReply::readyRead, reply, [&] {
        const QByteArray data = reply->readAll();
        received += data.size();
        hash.addData(data);
    });
    // Created before events are handled again, so the finished signal cannot slip past it.
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(networkTimeoutMs * 2));
    // Picks up what was buffered after the last readyRead; without it both the count and the hash
    // could fall short.
    const QByteArray rest = reply->readAll();
    received += rest.size();
    hash.addData(rest);
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QCOMPARE(received, file.size());
    QCOMPARE(hash.result(), fileHash.result());
    // One request from the aborted download and one from the complete one.
    QCOMPARE(server->requestCount(QStringLiteral("/package.zip")), 2);
}

// Writes the sample package, then checks the name list, the recorded properties and the content of
// each entry through QuaZip.
void FixturesTest::zipReadsBack()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("package.zip"));
    const QList<ZipFixture::Entry> entries = sampleEntries();
    QVERIFY(ZipFixture::write(path, entries));

    QuaZip zip(path);
    QVERIFY(zip.open(QuaZip::mdUnzip));
    QStringList names;
    for (const ZipFixture::Entry &entry : entries)
        names.append(entry.name);
    QCOMPARE(zip.getFileNameList(), names);

    for (const ZipFixture::Entry &entry : entries) {
        QVERIFY(zip.setCurrentFile(entry.name));
        QuaZipFileInfo64 info;
        QVERIFY(zip.getCurrentFileInfo(&info));
        // Folders count as stored whatever they asked for: app/ requests deflate but must show
        // method 0, while empty.txt must show deflated.
        const bool stored = !entry.deflate || entry.name.endsWith(QLatin1Char('/'));
        QCOMPARE(info.method, quint16(stored ? 0 : Z_DEFLATED));
        // The lowest flag bit marks an encrypted entry.
        QCOMPARE(info.flags & 1, 0);
        QCOMPARE(info.uncompressedSize, quint64(entry.data.size()));
        bool crcOk = false;
        QCOMPARE(readEntry(zip, entry.name, nullptr, &crcOk), entry.data);
        QVERIFY2(crcOk, qPrintable(entry.name));
    }
    if (!QTest::currentTestFailed()) {
        QVERIFY(zip.setCurrentFile(QStringLiteral("app/deflated.bin")));
        QuaZipFileInfo64 info;
        QVERIFY(zip.getCurrentFileInfo(&info));
        // Shows that the data was really compressed and not just labelled so: 100000 bytes of
        // repeating pattern must shrink to under 25000.
        QVERIFY(info.compressedSize < info.uncompressedSize / 4);
    }
}

void FixturesTest::zipEncryptedEntry_data()
{
    QTest::addColumn<bool>("deflate");
    QTest::newRow("stored") << false;
    QTest::newRow("deflated") << true;
}

void FixturesTest::zipEncryptedEntry()
{
    QFETCH(bool, deflate);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("secret.zip"));
    ZipFixture::Entry entry;
    entry.name = QStringLiteral("secret.txt");
    entry.data = patternBody(5000);
    entry.deflate = deflate;
    entry.password = "correct horse";
    QVERIFY(ZipFixture::write(path, {entry}));
    QFile raw(path);
    QVERIFY(raw.open(QIODevice::ReadOnly));
    // The plain text must not be found in the raw file. The stored row is the telling one, since
    // compression alone would already hide it in the other.
    QVERIFY(!raw.readAll().contains(entry.data.left(100)));

    QuaZip zip(path);
    QVERIFY(zip.open(QuaZip::mdUnzip));
    QVERIFY(zip.setCurrentFile(entry.name));
    QuaZipFileInfo64 info;
    QVERIFY(zip.getCurrentFileInfo(&info));
    QCOMPARE(info.flags & 1, 1);

    bool crcOk = false;
    QCOMPARE(readEntry(zip, entry.name, "correct horse", &crcOk), entry.data);
    QVERIFY(crcOk);
    // A wrong password can pass the short check at the start of an entry, so a failed open is not
    // demanded: a bad checksum or different data counts too. The cast gives both list elements the
    // same type, which the loop needs.
    for (const char *wrong : {static_cast<const char *>(nullptr), "wrong password"}) {
        const QByteArray data = readEntry(zip, entry.name, wrong, &crcOk);
        QVERIFY2(!crcOk || data != entry.data, wrong ? wrong : "no password");
    }
}

// The same entries must give the same bytes, in memory or on disk and on repeated calls, so tests
// can compare packages byte by byte.
void FixturesTest::zipIsDeterministic()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("package.zip"));
    const QList<ZipFixture::Entry> entries = sampleEntries();
    const QByteArray inMemory = ZipFixture::bytes(entries);
    QVERIFY(!inMemory.isEmpty());
    QVERIFY(ZipFixture::write(path, entries));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll() == inMemory);
    QVERIFY(ZipFixture::bytes(entries) == inMemory);

    QuaZip zip(path);
    QVERIFY(zip.open(QuaZip::mdUnzip));
    QVERIFY(zip.goToFirstFile());
    QuaZipFileInfo64 info;
    QVERIFY(zip.getCurrentFileInfo(&info));
    // A fixed time stamp keeps the clock out of the result. ZIP stores times in steps of two
    // seconds, so the even 26 survives the round trip.
    QCOMPARE(info.dateTime, QDateTime(QDate(2021, 3, 14), QTime(15, 9, 26)));
}

void FixturesTest::zipWriteFailureLeavesNoFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The parent folders do not exist, so opening the file must fail; neither writer may create
    // them or leave anything behind.
    const QString path = dir.filePath(QStringLiteral("missing/dir/package.zip"));
    QVERIFY(!ZipFixture::write(path, sampleEntries()));
    QVERIFY(!QFile::exists(path));
    QVERIFY(!ZipFixture::writeLarge(path, QStringLiteral("big"), 1000, 1, true));
    QVERIFY(!QFile::exists(path));
}

void FixturesTest::corruptedEntryFailsCrc()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("package.zip"));
    ZipFixture::Entry good;
    good.name = QStringLiteral("good.txt");
    good.data = "fine";
    ZipFixture::Entry bad;
    bad.name = QStringLiteral("bad.txt");
    bad.data = "before CORRUPTME after";
    // Stored, so that the marker appears literally in the file and corruptEntryData() can find it.
    bad.deflate = false;
    QVERIFY(ZipFixture::write(path, {good, bad}));
    const qint64 size = QFileInfo(path).size();
    // A marker that does not occur must be reported as a failure, or a test could go on with an
    // undamaged package.
    QVERIFY(!ZipFixture::corruptEntryData(path, "NOT-IN-THERE"));
    QVERIFY(ZipFixture::corruptEntryData(path, "CORRUPTME"));
    // Damage must replace bytes without moving any, so that the offsets in the ZIP directory still
    // fit and the other entry stays readable.
    QCOMPARE(QFileInfo(path).size(), size);

    QuaZip zip(path);
    QVERIFY(zip.open(QuaZip::mdUnzip));
    bool crcOk = false;
    QCOMPARE(readEntry(zip, good.name, nullptr, &crcOk), good.data);
    QVERIFY(crcOk);
    const QByteArray data = readEntry(zip, bad.name, nullptr, &crcOk);
    QCOMPARE(data.size(), bad.data.size());
    QVERIFY(data != bad.data);
    QVERIFY(!crcOk);
}

void FixturesTest::truncatedZipDoesNotOpen()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("package.zip"));
    QVERIFY(ZipFixture::write(path, sampleEntries()));
    // A ZIP keeps its directory at the end, so the first half alone has no list of entries and
    // cannot be opened.
    const qint64 half = QFileInfo(path).size() / 2;
    QVERIFY(ZipFixture::truncate(path, half));
    QCOMPARE(QFileInfo(path).size(), half);
    QuaZip zip(path);
    QVERIFY(!zip.open(QuaZip::mdUnzip));
    QVERIFY(!ZipFixture::truncate(dir.filePath(QStringLiteral("absent.zip")), 10));
}

void FixturesTest::largeEntry_data()
{
    QTest::addColumn<bool>("deflate");
    QTest::newRow("stored") << false;
    QTest::newRow("deflated") << true;
}

// Writes an entry of about 50 MiB and compares it in pieces with the content recomputed from the
// same size and seed.
void FixturesTest::largeEntry()
{
    QFETCH(bool, deflate);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("large.zip"));
    const qint64 size = 50 * 1024 * 1024 + 12345; // not a whole number of blocks
    const quint32 seed = 42;
    QVERIFY(ZipFixture::writeLarge(path, QStringLiteral("data/large.bin"), size, seed, deflate));

    const qint64 zipSize = QFileInfo(path).size();
    // For 52441145 bytes the compressed package must lie between about 21.0 and 36.7 million
    // bytes.
    if (deflate) // half of it is compressible, half is noise
        QVERIFY2(zipSize > size * 4 / 10 && zipSize < size * 7 / 10, qPrintable(QString::number(zipSize)));
    else
        QVERIFY(zipSize > size);

    const QByteArray expected = ZipFixture::largeContent(size, seed);
    QCOMPARE(qint64(expected.size()), size);
    QuaZip zip(path);
    QVERIFY(zip.open(QuaZip::mdUnzip));
    QCOMPARE(zip.getFileNameList(), QStringList{QStringLiteral("data/large.bin")});
    QVERIFY(zip.goToFirstFile());
    QuaZipFile file(&zip);
    QVERIFY(file.open(QIODevice::ReadOnly));
    qint64 offset = 0;
    while (!file.atEnd()) {
        const QByteArray chunk = file.read(1024 * 1024);
        // A read error yields an empty chunk without reaching the end, which would otherwise keep
        // this loop running forever.
        QVERIFY(!chunk.isEmpty());
        // Must come before the comparison, which looks at the expected data in place and would
        // read past its end if the entry were too long.
        QVERIFY2(offset + chunk.size() <= size, "entry longer than written");
        QVERIFY2(chunk == QByteArray::fromRawData(expected.constData() + offset, chunk.size()),
                 qPrintable(QStringLiteral("differs in the chunk at %1").arg(offset)));
        offset += chunk.size();
    }
    // The loop would accept an entry that ends early; this check does not.
    QCOMPARE(offset, size);
    file.close();
    QCOMPARE(file.getZipError(), UNZ_OK);
}

void FixturesTest::largeContentIsSeededAndStable()
{
    const QByteArray whole = ZipFixture::largeContent(300000, 1);
    QCOMPARE(whole.size(), 300000);
    // A shorter content is a prefix of a longer one with the same seed, even when the length is
    // not a round number.
    QVERIFY(ZipFixture::largeContent(100001, 1) == whole.left(100001));
    QVERIFY(ZipFixture::largeContent(300000, 1) == whole);
    QVERIFY(ZipFixture::largeContent(300000, 2) != whole);
    QVERIFY(ZipFixture::largeContent(0, 1).isEmpty());
}

// A change is a verb, a space and a path inside the installation; the difference is the exact text
// that unchanged() must report. An empty change leaves the installation as planted.
void FixturesTest::installationShowsEveryChange_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("difference");
    QTest::newRow("none") << QString() << QString();
    QTest::newRow("content") << "write browser.exe" << "browser.exe: changed";
    QTest::newRow("stray temporary file") << "write res/.app.pak.tmp" << "res/.app.pak.tmp: added";
    QTest::newRow("empty folder gone") << "remove empty/" << "empty/: gone";
#ifdef Q_OS_UNIX
    QTest::newRow("file turned link") << "link browser.exe" << "browser.exe: changed";
#endif
}

// What a test of a failed update relies on: any change at all to the planted installation shows.
void FixturesTest::installationShowsEveryChange()
{
    QFETCH(QString, change);
    QFETCH(QString, difference);
    InstallationFixture::WorkFolder work;
    QVERIFY(work.isValid());
    QVERIFY(work.plantInstall({{"browser.exe", "old browser"}, {"res/", ""}, {"res/app.pak", "old pak"}, {"empty/", ""}}));
    QCOMPARE(InstallationFixture::snapshot(work.install()).keys(),
             (QStringList{"browser.exe", "empty/", "res/", "res/app.pak"}));

    // Takes everything after the first space, so "write res/.app.pak.tmp" gives res/.app.pak.tmp.
    // With an empty change none of the branches below applies and the path goes unused.
    const QString path = work.install() + QLatin1Char('/') + change.section(QLatin1Char(' '), 1);
    if (change.startsWith(QLatin1String("write")))
        QVERIFY(TestHelpers::writeFile(path, "new"));
    else if (change.startsWith(QLatin1String("remove")))
        QVERIFY(QDir(path).removeRecursively());
    else if (change.startsWith(QLatin1String("link")))
        QVERIFY(QFile::remove(path) && QFile::link(QStringLiteral("res/app.pak"), path));

    QString found;
    // The return value and the reported text must agree: true with an empty text, or false with
    // the one difference.
    QCOMPARE(work.unchanged(&found), difference.isEmpty());
    QCOMPARE(found, difference);
}

void FixturesTest::unanswerableBoxFailsAtOnce_data()
{
    QTest::addColumn<QStringList>("answers");
    QTest::addColumn<QString>("why");
    QTest::newRow("no answer left") << QStringList() << QStringLiteral("no answer left");
    // The box below offers Yes and No, so an answer exists here but names a button that cannot be
    // pressed.
    QTest::newRow("no such button") << QStringList{QStringLiteral("Update")} << QStringLiteral("no button \"Update\"");
}

// A box the test did not expect fails it with what the box showed, and is closed: exec()
// returns here instead of holding the test until the watchdog.
void FixturesTest::unanswerableBoxFailsAtOnce()
{
    QFETCH(QStringList, answers);
    QFETCH(QString, why);
    QList<BoxAnswerer::Answer> toGive;
    for (const QString &answer : answers)
        toGive << BoxAnswerer::Answer{answer, {}};
    // Has to exist before exec(), which blocks until the box is closed.
    BoxAnswerer answerer(nullptr, toGive);
    QMessageBox box(QMessageBox::Question, QStringLiteral("Tarnwick"), QStringLiteral("Install now?"),
                    QMessageBox::Yes | QMessageBox::No);

    // Applies to the next check that runs. The box is executed before the comparison around it is
    // made, so the failure raised by the answerer uses up the expectation and the comparison then
    // has to pass normally.
    QEXPECT_FAIL("", "the answerer fails the test on the box it cannot answer", Continue);
    QCOMPARE(box.exec(), int(QMessageBox::NoButton));
    QCOMPARE(answerer.failure, QStringLiteral("unexpected box (%1): \"Tarnwick\" \"Install now?\" with buttons [&Yes, &No]").arg(why));
    // The box is recorded even though it could not be answered.
    QCOMPARE(answerer.seen.size(), 1);
}

TARNWICK_TEST_MAIN(FixturesTest)
#include "tst_fixtures.moc"
