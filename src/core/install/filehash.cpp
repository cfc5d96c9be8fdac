/*
 * Feeds a file to the hash through one reused 1 MiB buffer, so memory does not grow with the file;
 * an empty file still reaches result().
 */
#include "filehash.h"

#include "sha256.h"

#include <QFile>

namespace {
constexpr int chunkSize = 1 << 20;
} // namespace

QByteArray fileSha256(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    Sha256 hash;
    QByteArray buffer(chunkSize, Qt::Uninitialized);
    for (;;) {
        const qint64 got = file.read(buffer.data(), buffer.size());
        if (got < 0)
            return QByteArray();
        if (got == 0)
            break;
        hash.addData(buffer.constData(), got);
    }
    return hash.result();
}
