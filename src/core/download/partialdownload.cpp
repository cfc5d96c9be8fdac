#include "partialdownload.h"

#include "filesystem.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace {
// How often a running download notes its bytes: a killed run loses at most this much.
constexpr qint64 noteStep = 8 * 1024 * 1024;
// The state is a few short lines; anything larger is not ours.
constexpr qint64 maxStateBytes = 64 * 1024;

bool isNumber(const QByteArray &text)
{
    if (text.isEmpty() || text.size() > 18)
        return false;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// A value that can go into a request header as it is: printable ASCII, short.
bool headerSafe(const QByteArray &value)
{
    if (value.isEmpty() || value.size() > 1024)
        return false;
    for (const char c : value) {
        if (c < 0x20 || c > 0x7e)
            return false;
    }
    return true;
}

// Files only, and a link rather than what it points to: never a folder.
void removeFile(const QString &path)
{
    const QFileInfo info(path);
    if (info.isSymLink() || info.isFile())
        QFile::remove(path);
}

QJsonObject readState(const QString &path)
{
    const QFileInfo info(path);
    if (!info.isFile() || info.isSymLink() || info.size() > maxStateBytes)
        return QJsonObject();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QJsonObject();
    return QJsonDocument::fromJson(file.readAll()).object();
}

qint64 number(const QJsonObject &state, const char *key)
{
    const QJsonValue value = state.value(QLatin1String(key));
    return value.isDouble() ? qint64(value.toDouble()) : -1;
}
} // namespace

ContentRange parseContentRange(const QByteArray &value)
{
    ContentRange range;
    const QByteArray text = value.trimmed();
    if (!text.startsWith("bytes "))
        return range;
    const QByteArray span = text.mid(6).trimmed();
    const int dash = span.indexOf('-');
    const int slash = span.indexOf('/');
    if (dash <= 0 || slash <= dash + 1)
        return range;
    const QByteArray first = span.left(dash);
    const QByteArray last = span.mid(dash + 1, slash - dash - 1);
    const QByteArray total = span.mid(slash + 1);
    if (!isNumber(first) || !isNumber(last) || !isNumber(total))
        return range;
    range.first = first.toLongLong();
    range.last = last.toLongLong();
    range.total = total.toLongLong();
    range.valid = range.first <= range.last && range.last < range.total;
    return range;
}

ResponseHead ResponseHead::of(const QNetworkReply *reply)
{
    ResponseHead head;
    head.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid())
        head.contentLength = length.toLongLong();
    head.contentRange = reply->rawHeader("Content-Range");
    head.contentEncoding = reply->rawHeader("Content-Encoding");
    head.etag = reply->rawHeader("ETag");
    head.lastModified = reply->rawHeader("Last-Modified");
    return head;
}

QByteArray rangeValidator(const QByteArray &etag, const QByteArray &lastModified)
{
    // An entity tag is a quoted string; "W/" marks a weak one, which If-Range may not carry.
    const QByteArray tag = etag.trimmed();
    if (tag.size() >= 2 && tag.startsWith('"') && tag.endsWith('"') && headerSafe(tag))
        return tag;
    const QByteArray date = lastModified.trimmed();
    return headerSafe(date) ? date : QByteArray();
}

QString PartialDownload::partialPath(const QString &packagePath)
{
    return packagePath + QStringLiteral(".partial");
}

QString PartialDownload::statePath(const QString &packagePath)
{
    return packagePath + QStringLiteral(".partial.json");
}

void PartialDownload::prepare(const QString &packagePath, const QString &address, qint64 packageSignedSize)
{
    package = packagePath;
    url = address;
    signedSize = packageSignedSize;
    validator.clear();
    total = -1;
    from = 0;
    noted = 0;

    const QFileInfo bytes(partialPath(package));
    const QJsonObject state = readState(statePath(package));
    const QByteArray kept = state.value(QStringLiteral("validator")).toString().toLatin1();
    const qint64 received = number(state, "received");
    const qint64 keptTotal = number(state, "total");
    // A size the server said that is not the signed one is not of this release.
    const qint64 whole = signedSize >= 0 ? signedSize : keptTotal;
    const bool usable = bytes.isFile() && !bytes.isSymLink() && state.value(QStringLiteral("url")).toString() == url
                        && headerSafe(kept) && received > 0 && bytes.size() >= received
                        && (whole < 0 || received < whole) && (keptTotal < 0 || keptTotal == whole);
    if (usable) {
        // Bytes written after the last note may not all have arrived whole: they come again.
        QFile file(bytes.filePath());
        if (bytes.size() == received || file.resize(received)) {
            validator = kept;
            total = whole;
            from = received;
            noted = received;
            return;
        }
    }
    discard();
}

void PartialDownload::addRangeHeaders(QNetworkRequest *request) const
{
    if (from == 0)
        return;
    request->setRawHeader("Range", "bytes=" + QByteArray::number(from) + '-');
    request->setRawHeader("If-Range", validator);
    // Ranges count the bytes as sent: a compressed answer could not continue these.
    request->setRawHeader("Accept-Encoding", "identity");
}

PartialDownload::Verdict PartialDownload::judge(const ResponseHead &head)
{
    const bool identity = head.contentEncoding.isEmpty() || head.contentEncoding.trimmed() == "identity";
    const bool ranged = from > 0;
    Verdict verdict = Whole;
    if (ranged) {
        if (head.status == 206) {
            const ContentRange range = parseContentRange(head.contentRange);
            const bool fits = identity && range.valid && range.first == from && range.last + 1 == range.total
                              && (total < 0 || range.total == total)
                              && (head.contentLength < 0 || head.contentLength == range.total - from);
            verdict = fits ? Append : Restart;
            if (fits)
                total = range.total;
        } else if (head.status == 200) {
            verdict = Whole; // a server without ranges, or a file that changed: If-Range sends it whole
        } else if (head.status >= 400 && head.status != 416) {
            verdict = Failure;
        } else {
            verdict = Restart;
        }
    }

    switch (verdict) {
    case Append:
    case Failure:
        break;
    case Restart:
        discard();
        from = 0;
        validator.clear();
        total = -1;
        break;
    case Whole:
        from = 0;
        noted = 0;
        // Only the package itself, sent as it is, can be continued later.
        validator = head.status == 200 && identity ? rangeValidator(head.etag, head.lastModified) : QByteArray();
        total = validator.isEmpty() ? -1 : head.contentLength;
        if (signedSize >= 0 && total >= 0 && total != signedSize)
            validator.clear();
        if (QFileInfo(partialPath(package)).isFile())
            QFile(partialPath(package)).resize(0);
        if (validator.isEmpty() || !save(0))
            removeFile(statePath(package));
        break;
    }
    return verdict;
}

UpdateError PartialDownload::open(QFile *file) const
{
    if (QFileInfo(package).isDir()) {
        // A folder where the package goes: the system's reason, as opening it gives it.
        QFile probe(package);
        if (!probe.open(QIODevice::WriteOnly))
            return UpdateError::make(UpdateError::SaveFileOpen, package, probe.errorString());
    }
    file->setFileName(partialPath(package));
    if (!file->open(from > 0 ? QIODevice::WriteOnly | QIODevice::Append : QIODevice::WriteOnly))
        return UpdateError::make(UpdateError::SaveFileOpen, file->fileName(), file->errorString());
    return UpdateError();
}

void PartialDownload::noteProgress(QFile *file, qint64 received)
{
    if (validator.isEmpty() || received - noted < noteStep)
        return;
    if (file->flush())
        save(received);
}

bool PartialDownload::stop(qint64 received, bool keep)
{
    if (keep && !validator.isEmpty() && received > 0 && save(received))
        return true;
    discard();
    return false;
}

void PartialDownload::discard()
{
    remove(package);
    noted = 0;
}

UpdateError PartialDownload::complete()
{
    removeFile(statePath(package));
    const QString bytes = partialPath(package);
    // Not a byte came: there is no package, as a download of nothing leaves none.
    if (!QFileInfo(bytes).isFile())
        return UpdateError();
    removeFile(package);
    QFile file(bytes);
    if (!file.rename(package))
        return UpdateError::make(UpdateError::SaveFileOpen, package, file.errorString());
    return UpdateError();
}

void PartialDownload::remove(const QString &packagePath)
{
    removeFile(partialPath(packagePath));
    removeFile(statePath(packagePath));
    removeFile(statePath(packagePath) + QStringLiteral(".new"));
}

bool PartialDownload::save(qint64 received)
{
    QJsonObject state;
    state.insert(QStringLiteral("url"), url);
    state.insert(QStringLiteral("validator"), QString::fromLatin1(validator));
    state.insert(QStringLiteral("total"), double(total));
    state.insert(QStringLiteral("received"), double(received));
    // Beside it, then renamed over it: a run killed as it writes leaves the last note
    // whole. Not synced: QSaveFile's sync would flush the download's own bytes with
    // it at every note, and a lost note only costs bytes fetched again.
    const QString path = statePath(package);
    QFile file(path + QStringLiteral(".new"));
    const QByteArray text = QJsonDocument(state).toJson();
    const bool written = file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size()
                         && file.flush();
    file.close();
    if (!written || FileSystem().replace(file.fileName(), path).isError()) {
        QFile::remove(file.fileName());
        return false;
    }
    noted = received;
    return true;
}
