/*
 * Reads, writes and hashes files, runs programs, builds the update service's answers, and makes
 * raw deflate streams. The functions are independent and keep no state; those that can fail say so
 * by their return value.
 */
#include "testhelpers.h"

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>

#include <zlib.h>

namespace TestHelpers {

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArrayLiteral("<absent>");
}

bool writeFile(const QString &path, const QByteArray &data)
{
    // Opening truncates a file that exists. The parent folder must be there already.
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

QByteArray fileDigest(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArrayLiteral("<absent>");
    QCryptographicHash hash(QCryptographicHash::Sha1);
    // Reads through the device, so the file need not fit in memory. The result is the raw 20
    // bytes, not hex, and can be compared with digest().
    hash.addData(&file);
    return hash.result();
}

QByteArray digest(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha1);
}

bool run(const QString &program, const QStringList &arguments, QByteArray *output)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // Also false when the program can't be started or runs longer than 30 seconds.
    const bool ok = process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit
                    && process.exitCode() == 0;
    if (output)
        *output = process.readAll();
    return ok;
}

QByteArray offer(const QString &url)
{
    return "<update><result>true</result><download>" + url.toUtf8() + "</download></update>";
}

QByteArray noOffer()
{
    return QByteArrayLiteral("<update><result>false</result></update>");
}

qint64 statusKib(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // The colon keeps a field from matching a longer name that begins with it. A line "VmRSS:
    // 1234 kB" gives 1234.
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

QByteArray rawDeflate(const QByteArray &data, int level, bool fixedCodes, int flushEvery)
{
    z_stream z = {};
    // Negative window bits make zlib leave out its own header and checksum.
    if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 9, fixedCodes ? Z_FIXED : Z_DEFAULT_STRATEGY) != Z_OK)
        return QByteArray();
    QByteArray out(int(deflateBound(&z, uLong(data.size()))) + 64 * (data.size() / qMax(flushEvery, 1) + 1),
                   Qt::Uninitialized);
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = uInt(out.size());
    const int piece = flushEvery > 0 ? flushEvery : qMax(data.size(), 1);
    int status = Z_OK;
    // Empty data still needs one pass to end the stream, hence the 1. With a flush every 100
    // bytes, 250 bytes go in as 100, 100 and 50, and the last piece gets Z_FINISH instead of a
    // flush.
    for (int at = 0; status == Z_OK && at < data.size() + (data.isEmpty() ? 1 : 0); at += piece) {
        const int length = qMin(piece, data.size() - at);
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData() + at));
        z.avail_in = uInt(length);
        const bool last = at + length >= data.size();
        status = deflate(&z, last ? Z_FINISH : Z_FULL_FLUSH);
    }
    const bool ended = status == Z_STREAM_END;
    out.resize(int(z.total_out));
    deflateEnd(&z);
    return ended ? out : QByteArray();
}

} // namespace TestHelpers
