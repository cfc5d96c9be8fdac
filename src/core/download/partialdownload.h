#ifndef PARTIALDOWNLOAD_H
#define PARTIALDOWNLOAD_H

#include "updateerror.h"

#include <QByteArray>
#include <QString>

class QFile;
class QNetworkReply;
class QNetworkRequest;

// "bytes <first>-<last>/<total>" of a 206; valid only when all three are numbers
// and first <= last < total.
struct ContentRange
{
    qint64 first = -1;
    qint64 last = -1;
    qint64 total = -1;
    bool valid = false;
};
ContentRange parseContentRange(const QByteArray &value);

// What of a response's head decides how its body goes on.
struct ResponseHead
{
    int status = 0;
    qint64 contentLength = -1; // -1: not sent
    QByteArray contentRange;
    QByteArray contentEncoding;
    QByteArray etag;
    QByteArray lastModified;

    static ResponseHead of(const QNetworkReply *reply);
};

// What a request for the rest may name in If-Range: a strong ETag, else
// Last-Modified. A weak ETag may not be used there. Empty: nothing can be resumed.
QByteArray rangeValidator(const QByteArray &etag, const QByteArray &lastModified);

// A package's download that a cut may stop and a later run resume. The bytes
// arrive in "<package>.partial"; beside it "<package>.partial.json" keeps what a
// request for the rest needs to be safe: the address, the validator the server
// sent, the whole size and the bytes that arrived. A download without a
// validator keeps nothing once it stops.
class PartialDownload
{
public:
    enum Verdict {
        Append,  // a 206 that continues the bytes already there
        Whole,   // the body is the package from its first byte
        Restart, // it does not fit what is there: that goes, and the whole package is asked for
        Failure  // an error status: its body is no part of the package, and what is there stays
    };

    static QString partialPath(const QString &packagePath);
    static QString statePath(const QString &packagePath);

    // Keeps what an earlier run left for packagePath only when it was of this
    // address, has a validator and agrees with itself and with the signed size
    // (-1: unsigned); anything else goes.
    void prepare(const QString &packagePath, const QString &url, qint64 signedSize);
    // The bytes there that the request asks past; 0: the whole package is asked for.
    qint64 offset() const { return from; }
    // The whole package's size as the server or the signature said it; -1: unknown.
    qint64 wholeSize() const { return total; }
    void addRangeHeaders(QNetworkRequest *request) const;
    Verdict judge(const ResponseHead &head);
    // The partial, opened to continue at offset(); the package's own name must be
    // free for it to take at the end.
    UpdateError open(QFile *file) const;
    // Every few MiB the bytes written so far are flushed and noted, so that a run
    // that is killed can be resumed too.
    void noteProgress(QFile *file, qint64 received);
    // The download stopped short: what arrived is kept for the next run (true), or goes.
    bool stop(qint64 received, bool keep);
    void discard();
    // All of it arrived: it takes the package's name.
    UpdateError complete();

    // What a download of packagePath left: its bytes and its state.
    static void remove(const QString &packagePath);

private:
    bool save(qint64 received);

    QString package;
    QString url;
    QByteArray validator;
    qint64 signedSize = -1;
    qint64 total = -1; // the whole package's size as the server said it; -1: unknown
    qint64 from = 0;
    qint64 noted = 0;
};

#endif // PARTIALDOWNLOAD_H
