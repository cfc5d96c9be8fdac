#include "testhttpserver.h"

#include "testhelpers.h"

#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <memory>

#if defined(Q_OS_WIN)
#include <winsock2.h>
#elif defined(Q_OS_UNIX)
#include <sys/socket.h>
#endif
#if defined(Q_OS_LINUX)
#include <linux/sockios.h>
#include <sys/ioctl.h>
#endif

namespace {

constexpr qint64 chunkSize = 64 * 1024;
constexpr qint64 highWaterMark = 4 * chunkSize; // keeps a big body file out of memory
constexpr int maxRequestSize = 64 * 1024;
constexpr int resetPollMs = 2;
constexpr int resetDrainTimeoutMs = 2000;

TestResponse notFoundResponse()
{
    TestResponse response;
    response.status = 404;
    response.reason = "Not Found";
    response.body = "<html><body><h1>404 Not Found</h1></body></html>\n";
    response.addHeader("Content-Type", "text/html");
    return response;
}

TestResponse errorResponse(int status, const QByteArray &reason)
{
    TestResponse response;
    response.status = status;
    response.reason = reason;
    response.body = reason + '\n';
    response.addHeader("Content-Type", "text/plain");
    return response;
}

bool hasHeader(const TestResponse &response, const QByteArray &name)
{
    return std::any_of(response.headers.cbegin(), response.headers.cend(),
                       [&name](const QPair<QByteArray, QByteArray> &header) {
                           return header.first.compare(name, Qt::CaseInsensitive) == 0;
                       });
}

// Gives the first match, or an empty value. A non-empty If-Range thus never matches a response
// that lacks the header it is compared with.
QByteArray headerValue(const TestResponse &response, const QByteArray &name)
{
    for (const auto &header : response.headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return header.second;
    }
    return QByteArray();
}

// A header of a request's head (the lines after the request line).
QByteArray requestField(const QByteArray &head, const QByteArray &name)
{
    for (const QByteArray &line : head.split('\n')) {
        // A line without a colon, or with nothing before it, is passed over. Trimming also removes
        // the carriage return that splitting at the newline leaves behind.
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0)
            return line.mid(colon + 1).trimmed();
    }
    return QByteArray();
}

// N of "Range: bytes=N-", or -1 for none (or any other form).
qint64 rangeStart(const QByteArray &range)
{
    if (!range.startsWith("bytes=") || !range.endsWith('-'))
        return -1;
    bool ok = false;
    // Cuts off the 6 characters of "bytes=" and the final dash: "bytes=400-" has 10 characters, so
    // 3 are taken and give 400. For "bytes=-" nothing is left and the conversion fails.
    const qint64 start = range.mid(6, range.size() - 7).toLongLong(&ok);
    return ok && start >= 0 ? start : -1;
}

// Bytes the kernel still holds for this socket, unsent or unacknowledged.
qint64 kernelSendQueue(qintptr descriptor)
{
#if defined(Q_OS_LINUX)
    // Where this can't be asked, the answer is 0 and a reset goes ahead without waiting.
    int pending = 0;
    if (ioctl(int(descriptor), SIOCOUTQ, &pending) == 0)
        return pending;
#else
    Q_UNUSED(descriptor)
#endif
    return 0;
}

// A zero linger time makes close() send RST instead of FIN.
void setAbortiveClose(qintptr descriptor)
{
#if defined(Q_OS_WIN) || defined(Q_OS_UNIX)
    linger option;
    option.l_onoff = 1;
    option.l_linger = 0;
#if defined(Q_OS_WIN)
    setsockopt(SOCKET(descriptor), SOL_SOCKET, SO_LINGER,
               reinterpret_cast<const char *>(&option), sizeof option);
#else
    setsockopt(int(descriptor), SOL_SOCKET, SO_LINGER, &option, sizeof option);
#endif
#else
    Q_UNUSED(descriptor)
#endif
}

} // namespace

TestResponse respond(const QByteArray &body, int status, const QByteArray &reason)
{
    TestResponse response;
    response.status = status;
    response.reason = reason;
    response.body = body;
    return response;
}

struct TestHttpServer::Connection {
    QTcpSocket *socket = nullptr;
    int index = -1; // of the request in targets
    QByteArray method;
    int status = 0;
    QByteArray request;
    bool responding = false;
    bool finished = false;
    TestResponse::Behaviour behaviour = TestResponse::Normal;
    QByteArray body;
    std::unique_ptr<QFile> file;
    QString path;
    qint64 sent = 0;
    qint64 sendLimit = 0;  // body bytes that may be queued so far
    qint64 finalLimit = 0; // body bytes to send before the behaviour's ending
    QTimer *timer = nullptr; // trickle ticks or waiting to reset
    // 2000 / 2 = 1000 polls at most, so a client that stops reading can't hold up the reset
    // forever.
    int resetPollsLeft = resetDrainTimeoutMs / resetPollMs;
};

TestHttpServer::TestHttpServer(QObject *parent)
    : QObject(parent)
    , tcpServer(new QTcpServer(this))
    , lineTimer(new QTimer(this))
{
    connect(tcpServer, &QTcpServer::newConnection, this, &TestHttpServer::acceptConnections);
    lineTimer->setSingleShot(true);
    connect(lineTimer, &QTimer::timeout, this, &TestHttpServer::pumpAll);
    lineClock.start();
}

TestHttpServer::~TestHttpServer()
{
    for (auto it = connections.cbegin(); it != connections.cend(); ++it) {
        // Deleting an open socket can emit disconnected, which would call dropConnection and
        // change the map during this loop, so the signals are cut first.
        it.key()->disconnect(this);
        delete it.key();
        delete it.value();
    }
    connections.clear();
}

bool TestHttpServer::listen()
{
    // Port 0 lets the system pick a free port, so servers running at the same time don't collide.
    // The number is kept in boundPort, so url() still works after close().
    if (!tcpServer->listen(QHostAddress::LocalHost, 0))
        return false;
    boundPort = tcpServer->serverPort();
    return true;
}

quint16 TestHttpServer::port() const
{
    return boundPort;
}

QString TestHttpServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(boundPort);
}

QString TestHttpServer::url(const QString &pathAndQuery) const
{
    return baseUrl() + pathAndQuery;
}

void TestHttpServer::setResponse(const QString &path, const TestResponse &response)
{
    responses.insert(path, response);
}

// Call it after listen(): the offer holds the full URL, and the port in it is 0 until then.
void TestHttpServer::serveUpdate(const TestResponse &package)
{
    setResponse(TestHelpers::checkPath, respond(TestHelpers::offer(url(TestHelpers::packagePath))));
    setResponse(TestHelpers::packagePath, package);
}

QStringList TestHttpServer::requestTargets() const
{
    return targets;
}

QList<QByteArray> TestHttpServer::requestHeaders() const
{
    return headers;
}

QByteArray TestHttpServer::requestHeader(int request, const QByteArray &name) const
{
    // An index out of range gives an empty head and so an empty result.
    const QList<QByteArray> lines = headers.value(request).split('\n');
    for (const QByteArray &line : lines) {
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0)
            return line.mid(colon + 1).trimmed();
    }
    return QByteArray();
}

int TestHttpServer::requestCount(const QString &path) const
{
    return int(std::count_if(targets.cbegin(), targets.cend(), [&path](const QString &target) {
        // The query is cut off before comparing, so "/clientversion?v=1" counts for
        // "/clientversion".
        return target.section(QLatin1Char('?'), 0, 0) == path;
    }));
}

int TestHttpServer::openConnectionCount() const
{
    return connections.size();
}

qint64 TestHttpServer::bytesSent(const QString &path) const
{
    return sentTo.value(path);
}

void TestHttpServer::setLineRate(qint64 bytesPerSecond)
{
    lineRate = std::max<qint64>(0, bytesPerSecond);
    lineFreeAtUs = lineClock.nsecsElapsed() / 1000;
}

// How many of wanted bytes the line takes now (at least one, or none while it is busy);
// those are booked on it.
qint64 TestHttpServer::lineAllows(qint64 wanted)
{
    if (lineRate == 0)
        return wanted;
    const qint64 nowUs = lineClock.nsecsElapsed() / 1000;
    if (lineFreeAtUs > nowUs) {
        if (!lineTimer->isActive())
            lineTimer->start(int(std::max<qint64>(1, (lineFreeAtUs - nowUs) / 1000)));
        return 0;
    }
    // Pieces of a twentieth of a second: even on a slow line, progress arrives steadily.
    const qint64 allowed = std::clamp<qint64>(lineRate / 20, 1, wanted);
    lineFreeAtUs = std::max(lineFreeAtUs, nowUs) + allowed * 1000000 / lineRate;
    return allowed;
}

void TestHttpServer::pumpAll()
{
    const QList<Connection *> all = connections.values();
    for (Connection *connection : all) {
        if (connections.contains(connection->socket))
            pump(connection);
    }
}

void TestHttpServer::stopStalls()
{
    // Works on a copy of the keys because closing a socket may remove its connection from the map.
    // The lookup below then yields null for one that has gone.
    const QList<QTcpSocket *> sockets = connections.keys();
    for (QTcpSocket *socket : sockets) {
        Connection *connection = connections.value(socket);
        if (!connection || !connection->responding)
            continue;
        if (connection->behaviour != TestResponse::Stall
            && connection->behaviour != TestResponse::Trickle)
            continue;
        if (connection->timer)
            connection->timer->stop();
        connection->finished = true;
        socket->disconnectFromHost(); // may drop the connection right away
    }
}

void TestHttpServer::close()
{
    // Only stops new connections; those already open carry on.
    tcpServer->close();
}

void TestHttpServer::acceptConnections()
{
    while (QTcpSocket *socket = tcpServer->nextPendingConnection()) {
        socket->setParent(this);
        auto *connection = new Connection;
        connection->socket = socket;
        connections.insert(socket, connection);

        connect(socket, &QTcpSocket::readyRead, this,
                [this, connection] { readRequest(connection); });
        connect(socket, &QTcpSocket::bytesWritten, this, [this, connection] { pump(connection); });
        connect(socket, &QTcpSocket::disconnected, this,
                [this, socket] { dropConnection(socket); });
        connect(socket, &QTcpSocket::errorOccurred, this, [this, socket] {
            // An error that leaves the socket unconnected must free the connection too. If
            // disconnected arrives as well, the second dropConnection finds nothing to do.
            if (socket->state() == QAbstractSocket::UnconnectedState)
                dropConnection(socket);
        });
        // Data may have arrived before the signals were connected.
        if (socket->bytesAvailable() > 0)
            readRequest(connection);
    }
}

void TestHttpServer::readRequest(Connection *connection)
{
    QTcpSocket *socket = connection->socket;
    if (connection->responding) {
        socket->readAll(); // nothing after the request matters
        return;
    }
    connection->request += socket->readAll();
    int end = connection->request.indexOf("\r\n\r\n");
    if (end < 0) {
        if (connection->request.size() > maxRequestSize)
            socket->abort();
        return;
    }

    const QByteArray head = connection->request.left(end);
    const int lineEnd = head.indexOf("\r\n");
    const QByteArray requestLine = lineEnd < 0 ? head : head.left(lineEnd);
    const QList<QByteArray> fields = requestLine.split(' ');
    if (fields.size() != 3 || !fields.at(2).startsWith("HTTP/")) {
        connection->responding = true;
        startResponse(connection, QByteArray(), QString());
        return;
    }

    const QString target = QString::fromLatin1(fields.at(1));
    connection->index = targets.size();
    connection->method = fields.at(0);
    targets.append(target);
    headers.append(lineEnd < 0 ? QByteArray() : head.mid(lineEnd + 2) + "\r\n");
    connection->responding = true;
    // Emitted first so that a test can still change the response for this request.
    emit requestReceived(target);
    startResponse(connection, fields.at(0), target.section(QLatin1Char('?'), 0, 0), headers.last());
}

void TestHttpServer::startResponse(Connection *connection, const QByteArray &method,
                                   const QString &path, const QByteArray &requestHead)
{
    TestResponse response = method.isEmpty() ? errorResponse(400, "Bad Request")
                                             : responses.value(path, notFoundResponse());
    qint64 bodySize = response.body.size();
    if (!response.bodyFile.isEmpty()) {
        connection->file = std::make_unique<QFile>(response.bodyFile);
        if (connection->file->open(QIODevice::ReadOnly)) {
            bodySize = connection->file->size();
        } else {
            qWarning("TestHttpServer: cannot open body file %s",
                     qPrintable(response.bodyFile));
            connection->file.reset();
            response = errorResponse(500, "Internal Server Error");
            bodySize = response.body.size();
        }
    }

    // A request for the rest, of the version the response is.
    const qint64 asked = rangeStart(requestField(requestHead, "Range"));
    const QByteArray ifRange = requestField(requestHead, "If-Range");
    // An entity tag is quoted and compared strongly; anything else is a date.
    const bool sameVersion = ifRange.isEmpty()
                             || (ifRange.startsWith('"') ? ifRange == headerValue(response, "ETag")
                                                         : ifRange == headerValue(response, "Last-Modified"));
    if (response.ranges != TestResponse::IgnoreRanges && response.status == 200 && asked >= 0 && sameVersion) {
        const qint64 whole = bodySize;
        if (response.ranges == TestResponse::Unsatisfiable || asked >= whole) {
            response = errorResponse(416, "Range Not Satisfiable");
            response.addHeader("Content-Range", "bytes */" + QByteArray::number(whole));
            connection->file.reset();
            bodySize = response.body.size();
        } else {
            const qint64 start = response.ranges == TestResponse::WrongStart ? asked / 2 : asked;
            const qint64 total = response.ranges == TestResponse::WrongTotal ? whole + 1 : whole;
            response.status = 206;
            response.reason = "Partial Content";
            if (!hasHeader(response, "Content-Range"))
                response.addHeader("Content-Range", "bytes " + QByteArray::number(start) + '-'
                                                        + QByteArray::number(whole - 1) + '/' + QByteArray::number(total));
            if (connection->file)
                connection->file->seek(start);
            else
                response.body = response.body.mid(int(start));
            bodySize = whole - start;
        }
    }
    connection->path = path;
    connection->status = response.status;

    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' '
                      + response.reason + "\r\n";
    if (response.sendContentLength && !hasHeader(response, "Content-Length"))
        head += "Content-Length: " + QByteArray::number(bodySize) + "\r\n";
    if (!hasHeader(response, "Connection"))
        head += "Connection: close\r\n";
    for (const auto &header : qAsConst(response.headers))
        head += header.first + ": " + header.second + "\r\n";
    head += "\r\n";

    connection->behaviour = response.behaviour;
    connection->body = response.body;
    switch (response.behaviour) {
    case TestResponse::Normal:
    case TestResponse::Trickle:
        connection->finalLimit = bodySize;
        break;
    case TestResponse::ResetMidBody:
    case TestResponse::ShortBody:
    case TestResponse::Stall:
        connection->finalLimit = std::clamp<qint64>(response.cutAfter, 0, bodySize);
        break;
    }
    if (method == "HEAD")
        connection->finalLimit = 0;

    connection->socket->write(head);
    sentTo[path] += head.size();
    if (response.behaviour == TestResponse::Trickle && connection->finalLimit > 0) {
        connection->timer = new QTimer(connection->socket);
        connection->timer->setInterval(std::max(1, response.trickleIntervalMs));
        connect(connection->timer, &QTimer::timeout, this,
                [this, connection] { trickleByte(connection); });
        connection->timer->start();
    } else {
        connection->sendLimit = connection->finalLimit;
    }
    pump(connection);
}

void TestHttpServer::pump(Connection *connection)
{
    if (!connection->responding || connection->finished)
        return;
    QTcpSocket *socket = connection->socket;
    while (connection->sent < connection->sendLimit && socket->bytesToWrite() < highWaterMark) {
        const qint64 n = lineAllows(std::min(chunkSize, connection->sendLimit - connection->sent));
        if (n == 0)
            break; // the line's timer pumps again
        const QByteArray data = connection->file
                                    ? connection->file->read(n)
                                    : connection->body.mid(int(connection->sent), int(n));
        if (data.isEmpty()) {
            // The body file shrank or failed; end the body where it stopped.
            connection->sendLimit = connection->finalLimit = connection->sent;
            break;
        }
        socket->write(data);
        connection->sent += data.size();
        sentTo[connection->path] += data.size();
    }
    if (connection->sent == connection->finalLimit && socket->bytesToWrite() == 0)
        finishBody(connection);
}

void TestHttpServer::trickleByte(Connection *connection)
{
    // Each tick releases one more body byte: 10 bytes at 50 ms take about half a second.
    if (connection->sendLimit < connection->finalLimit)
        ++connection->sendLimit;
    // Stopped before pump, which may end and free the connection.
    if (connection->sendLimit == connection->finalLimit)
        connection->timer->stop();
    pump(connection);
}

void TestHttpServer::finishBody(Connection *connection)
{
    // Set before the socket is closed, because closing may free the connection and because a late
    // bytesWritten must not finish it twice.
    connection->finished = true;
    switch (connection->behaviour) {
    case TestResponse::Normal:
    case TestResponse::ShortBody:
    case TestResponse::Trickle:
        // An orderly close. After ShortBody it comes before the announced length is reached.
        connection->socket->disconnectFromHost();
        break;
    case TestResponse::ResetMidBody:
        resetConnection(connection);
        break;
    case TestResponse::Stall:
        break; // silent until stopStalls() or destruction
    }
}

void TestHttpServer::resetConnection(Connection *connection)
{
    // A reset discards whatever the kernel has not delivered yet, so wait
    // (briefly) until the cut part of the body has really reached the client.
    QTcpSocket *socket = connection->socket;
    // The timer calls this method again, so it is created only on the first pass.
    if (!connection->timer) {
        connection->timer = new QTimer(socket);
        connection->timer->setSingleShot(true);
        connection->timer->setInterval(resetPollMs);
        connect(connection->timer, &QTimer::timeout, this,
                [this, connection] { resetConnection(connection); });
    }
    if (kernelSendQueue(socket->socketDescriptor()) > 0 && connection->resetPollsLeft > 0) {
        --connection->resetPollsLeft;
        connection->timer->start();
        return;
    }
    connection->timer->stop();
    // The option has to be set while the descriptor is still open, so it comes before abort().
    setAbortiveClose(socket->socketDescriptor());
    socket->abort(); // drops the connection
}

void TestHttpServer::dropConnection(QTcpSocket *socket)
{
    Connection *connection = connections.take(socket);
    if (!connection)
        return;
    socket->disconnect(this);
    if (connection->timer)
        connection->timer->stop();
    socket->deleteLater();
    if (connection->index >= 0)
        emit responseEnded(connection->index, connection->method, connection->status, connection->sent);
    delete connection;
}
