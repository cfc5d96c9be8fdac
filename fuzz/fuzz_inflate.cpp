// The inflater of large entries against zlib's: any stream zlib inflates it
// inflates to the same bytes, whatever the pieces it is fed in and the room it
// is given. What zlib refuses it may take or refuse; the entry's CRC and size
// still stand between it and a file.
// Input: one byte that picks the pieces' sizes, then a raw deflate stream.
// Both inflaters are the system's, not instrumented: the search is guided by
// little more than this file's own branches.
#include "fuzzcheck.h"
#include "inflatepieces.h"
#include "streaminflater.h"

#include <QByteArray>

#include <zlib.h>

namespace {
// A few bytes of stream can stand for gigabytes.
constexpr int maxMade = 256 << 10;

struct Outcome
{
    QByteArray made;
    bool ended = false;
};

Outcome withZlib(const QByteArray &stream)
{
    Outcome outcome;
    z_stream z = {};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK)
        return outcome;
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(stream.constData()));
    z.avail_in = uInt(stream.size());
    char out[65536];
    for (;;) {
        z.next_out = reinterpret_cast<Bytef *>(out);
        z.avail_out = sizeof out;
        const int status = inflate(&z, Z_NO_FLUSH);
        outcome.made.append(out, int(sizeof out - z.avail_out));
        if (status == Z_STREAM_END) {
            outcome.ended = true;
            break;
        }
        if ((status != Z_OK && status != Z_BUF_ERROR) || z.avail_out != 0 || outcome.made.size() > maxMade)
            break;
    }
    inflateEnd(&z);
    return outcome;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const QByteArray stream(reinterpret_cast<const char *>(data) + 1, int(size - 1));
    const Outcome expected = withZlib(stream);
    if (!expected.ended)
        return 0;
    // Pieces from a byte at a time to the whole; room from a byte to more than any stream here makes.
    static const int pieces[] = {1, 3, 64, 4096, 1 << 20};
    StreamInflater inflater;
    const int inPiece = pieces[data[0] % 5];
    const int outRoom = pieces[(data[0] / 5) % 5];
    // Twice with one inflater: each staging thread resets its own for every entry.
    for (int round = 0; round < 2; ++round) {
        QByteArray made;
        const InflatePieces::Outcome got =
            InflatePieces::inflate(inflater, stream, inPiece, outRoom, &made, expected.made.size());
        const QString what = QStringLiteral("outcome %1, %2 bytes made, zlib made %3")
                                 .arg(int(got)).arg(made.size()).arg(expected.made.size());
        FUZZ_CHECK(got == InflatePieces::Ends, what);
        FUZZ_CHECK(made == expected.made, what);
    }
    return 0;
}
