// The tests' HTTP server as a program of its own, for the end-to-end tests, the Windows round
// and the bench: it serves a folder, with ranges and validators, and misbehaves on request.
//
//   tarnwick-test-server --folder DIR [--rate BYTES_PER_SECOND] [--cut-first FRACTION]
//                        [--trickle-first MS] [--proxy-for HOST] [--lifetime SECONDS]
//
// A path names the file under DIR (the query left out); each gets a strong ETag and a
// Last-Modified, and "Range: bytes=N-" a 206 of the rest when If-Range (if any) names the file
// as it is. --rate: every download shares one line of that speed. --cut-first: the first
// download other than a check announces its whole length and closes after that fraction of
// it. --trickle-first: the first download other than a check sends one byte every MS
// milliseconds (its head at once). --proxy-for: a forward proxy that serves DIR as http://HOST/... (any other host: 502).
// Prints the port it listens on the way Python's http.server does, logs each response with
// its Range, If-Range, status and the body bytes it sent to stderr, and ends by itself.
#include "testhttpserver.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QTimer>
#include <QUrl>

#include <cstdio>

namespace {

struct Options
{
    QString folder;
    qint64 rate = 0;
    double cutFirst = -1;
    int trickleFirstMs = 0;
    QString proxyHost;
    int lifetimeSeconds = 1800;
};

QByteArray httpDate(const QDateTime &when)
{
    return QLocale::c().toString(when.toUTC(), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss")).toLatin1() + " GMT";
}

TestResponse failure(int status, const QByteArray &reason)
{
    TestResponse response = respond(reason + '\n', status, reason);
    response.addHeader("Content-Type", "text/plain");
    return response;
}

// The file that a request's path names under the folder, or empty when there is none.
QString fileFor(const QString &folder, const QString &path)
{
    const QString decoded = QUrl::fromPercentEncoding(path.toLatin1());
    const QFileInfo info(folder + QLatin1Char('/') + decoded);
    const QString canonical = info.canonicalFilePath();
    if (canonical.isEmpty() || !info.isFile() || !canonical.startsWith(folder + QLatin1Char('/')))
        return QString();
    return canonical;
}

class FaultServer : public QObject
{
public:
    explicit FaultServer(const Options &given) : options(given)
    {
        server.setLineRate(given.rate);
        connect(&server, &TestHttpServer::requestReceived, this, &FaultServer::answer);
        connect(&server, &TestHttpServer::responseEnded, this, &FaultServer::log);
    }

    bool listen() { return server.listen(); }
    quint16 port() const { return server.port(); }

private:
    // Called before the server reads its table of responses: this request's is set here.
    void answer(const QString &target)
    {
        const QString key = target.section(QLatin1Char('?'), 0, 0);
        QString path = key;
        if (!options.proxyHost.isEmpty()) {
            const QUrl url(target);
            if (url.scheme() != QLatin1String("http") || url.host() != options.proxyHost) {
                server.setResponse(key, failure(502, "Bad Gateway"));
                return;
            }
            path = url.path(QUrl::FullyEncoded);
        }
        const QString file = fileFor(options.folder, path);
        if (file.isEmpty()) {
            server.setResponse(key, failure(404, "Not Found"));
            return;
        }
        const QFileInfo info(file);
        const bool check = info.fileName() == QLatin1String("clientversion");
        TestResponse response;
        response.bodyFile = file;
        response.ranges = TestResponse::HonourRanges;
        response.addHeader("ETag", '"' + QByteArray::number(info.size(), 16) + '-'
                                       + QByteArray::number(info.lastModified().toMSecsSinceEpoch(), 16) + '"');
        response.addHeader("Last-Modified", httpDate(info.lastModified()));
        response.addHeader("Content-Type", check ? "application/xml" : "application/octet-stream");
        if (check)
            response.addHeader("Cache-Control", "no-cache");
        if (!check && options.cutFirst >= 0 && !cutDone) {
            cutDone = true;
            const int request = server.requestTargets().size() - 1;
            const QByteArray range = server.requestHeader(request, "Range");
            const qint64 start = range.startsWith("bytes=") ? range.mid(6).split('-').value(0).toLongLong() : 0;
            response.behaviour = TestResponse::ShortBody;
            response.cutAfter = qint64(double(qMax<qint64>(0, info.size() - start)) * options.cutFirst);
        }
        if (!check && options.trickleFirstMs > 0 && !trickleDone) {
            trickleDone = true;
            response.behaviour = TestResponse::Trickle;
            response.trickleIntervalMs = options.trickleFirstMs;
        }
        server.setResponse(key, response);
    }

    void log(int request, const QByteArray &method, int status, qint64 bodyBytes)
    {
        // One arg() for all: a target's own "%41" must not be taken for a marker.
        const QString line = QStringLiteral("\"%1 %2 HTTP/1.1\" %3 range=%4 if-range=%5 sent=%6\n")
                                 .arg(QString::fromLatin1(method), server.requestTargets().value(request),
                                      QString::number(status),
                                      QString::fromLatin1(server.requestHeader(request, "Range")),
                                      QString::fromLatin1(server.requestHeader(request, "If-Range")),
                                      QString::number(bodyBytes));
        std::fputs(line.toUtf8().constData(), stderr);
        std::fflush(stderr);
    }

    Options options;
    TestHttpServer server;
    bool cutDone = false;
    bool trickleDone = false;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("The tests' HTTP server: serves a folder, and misbehaves on request."));
    parser.addHelpOption();
    const QCommandLineOption folder(QStringLiteral("folder"), QStringLiteral("The folder to serve."), QStringLiteral("dir"));
    const QCommandLineOption rate(QStringLiteral("rate"), QStringLiteral("One line for every download, of this many bytes a second."),
                                  QStringLiteral("bytes"));
    const QCommandLineOption cutFirst(QStringLiteral("cut-first"),
                                      QStringLiteral("Close the first download after this fraction of it."), QStringLiteral("fraction"));
    const QCommandLineOption trickleFirst(QStringLiteral("trickle-first"),
                                          QStringLiteral("Send the first download one byte every this many milliseconds."),
                                          QStringLiteral("ms"));
    const QCommandLineOption proxyFor(QStringLiteral("proxy-for"), QStringLiteral("Be a forward proxy for this host alone."),
                                      QStringLiteral("host"));
    const QCommandLineOption lifetime(QStringLiteral("lifetime"), QStringLiteral("End after this many seconds (1800)."),
                                      QStringLiteral("seconds"));
    parser.addOptions({folder, rate, cutFirst, trickleFirst, proxyFor, lifetime});
    parser.process(app);

    Options options;
    options.folder = QFileInfo(parser.value(folder)).canonicalFilePath();
    bool ok = !options.folder.isEmpty() && QFileInfo(options.folder).isDir();
    if (parser.isSet(rate))
        options.rate = ok ? parser.value(rate).toLongLong(&ok) : 0;
    if (ok && parser.isSet(cutFirst)) {
        options.cutFirst = parser.value(cutFirst).toDouble(&ok);
        ok = ok && options.cutFirst >= 0 && options.cutFirst <= 1;
    }
    if (ok && parser.isSet(trickleFirst)) {
        options.trickleFirstMs = parser.value(trickleFirst).toInt(&ok);
        ok = ok && options.trickleFirstMs > 0;
    }
    if (ok && parser.isSet(lifetime))
        options.lifetimeSeconds = parser.value(lifetime).toInt(&ok);
    options.proxyHost = parser.value(proxyFor);
    if (!ok || options.rate < 0 || options.lifetimeSeconds <= 0) {
        std::fputs("tarnwick-test-server: needs --folder DIR (an existing folder); see --help\n", stderr);
        return 2;
    }

    FaultServer server(options);
    if (!server.listen()) {
        std::fputs("tarnwick-test-server: cannot listen on 127.0.0.1\n", stderr);
        return 1;
    }
    std::printf("Serving HTTP on 127.0.0.1 port %u\n", unsigned(server.port()));
    std::fflush(stdout);
    QTimer::singleShot(options.lifetimeSeconds * 1000, &app, &QCoreApplication::quit);
    return app.exec();
}
