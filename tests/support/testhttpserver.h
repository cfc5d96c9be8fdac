#ifndef TESTHTTPSERVER_H
#define TESTHTTPSERVER_H

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>

class QTcpServer;
class QTcpSocket;
class QTimer;

struct TestResponse {
    enum Behaviour {
        Normal,       // whole response, then close
        ResetMidBody, // headers and cutAfter body bytes, then a TCP reset
        ShortBody,    // headers and cutAfter body bytes, then a graceful close
        Stall,        // headers and cutAfter body bytes, then silence until stopStalls()
        Trickle       // headers, then one body byte every trickleIntervalMs, then close
    };
    // What a request for part of the body ("Range: bytes=N-") gets. Its If-Range is
    // held against the response's ETag, else its Last-Modified: another one gets it whole.
    enum Ranges {
        IgnoreRanges, // the whole body, as a server without ranges sends it
        HonourRanges, // a 206 of the rest
        WrongStart,   // a 206 that starts halfway to where it was asked
        WrongTotal,   // a 206 of the rest whose Content-Range names one byte more in all
        Unsatisfiable // a 416
    };
    int status = 200;
    QByteArray reason = "OK";
    QByteArray body;
    // Extra headers. A Content-Length or a 206's Content-Range given here replaces
    // the computed one (to lie about the size).
    QList<QPair<QByteArray, QByteArray>> headers;
    bool sendContentLength = true; // false: the body ends when the connection closes
    Behaviour behaviour = Normal;
    qint64 cutAfter = 0;
    int trickleIntervalMs = 1000;
    QString bodyFile; // when set, the body is streamed from this file instead of body
    Ranges ranges = IgnoreRanges;

    void addHeader(const QByteArray &name, const QByteArray &value)
    {
        headers.append(qMakePair(name, value));
    }
};

// A whole response with this body.
TestResponse respond(const QByteArray &body, int status = 200, const QByteArray &reason = "OK");

// HTTP/1.1 server on 127.0.0.1 for tests, in the caller's thread. Every
// response closes its connection. Paths without a response get a 404.
class TestHttpServer : public QObject
{
    Q_OBJECT
public:
    explicit TestHttpServer(QObject *parent = nullptr);
    ~TestHttpServer() override;

    bool listen();
    quint16 port() const;
    QString baseUrl() const;
    QString url(const QString &pathAndQuery) const;

    void setResponse(const QString &path, const TestResponse &response);
    // The update service: the check offers the package at packagePath, which gets package.
    void serveUpdate(const TestResponse &package);

    QStringList requestTargets() const;
    QList<QByteArray> requestHeaders() const; // header lines after the request line
    QByteArray requestHeader(int request, const QByteArray &name) const;
    int requestCount(const QString &path) const;
    int openConnectionCount() const;
    // What the server wrote in answer to requests of this path, heads included.
    qint64 bytesSent(const QString &path) const;

    // Every body from now on shares one line of this many bytes a second, as a user's
    // connection would; 0: as fast as the sockets take them.
    void setLineRate(qint64 bytesPerSecond);

    void stopStalls();
    void close();

signals:
    void requestReceived(const QString &target);
    // A response's connection is gone: request is its index in requestTargets(); body
    // bytes are those handed to the socket, which a cut may not have delivered.
    void responseEnded(int request, const QByteArray &method, int status, qint64 bodyBytes);

private:
    struct Connection;

    void acceptConnections();
    void readRequest(Connection *connection);
    void startResponse(Connection *connection, const QByteArray &method, const QString &path,
                       const QByteArray &requestHead = QByteArray());
    void pump(Connection *connection);
    void trickleByte(Connection *connection);
    qint64 lineAllows(qint64 wanted);
    void pumpAll();
    void finishBody(Connection *connection);
    void resetConnection(Connection *connection);
    void dropConnection(QTcpSocket *socket);

    QTcpServer *tcpServer;
    quint16 boundPort = 0;
    QHash<QString, TestResponse> responses;
    QStringList targets;
    QList<QByteArray> headers;
    QHash<QTcpSocket *, Connection *> connections;
    QHash<QString, qint64> sentTo;
    qint64 lineRate = 0;
    qint64 lineFreeAtUs = 0; // on lineClock: when the line has sent all it was given
    QElapsedTimer lineClock;
    QTimer *lineTimer = nullptr;
};

#endif // TESTHTTPSERVER_H
