/*
 * Inflates raw deflate data piece by piece through zlib. The caller readies the stream with
 * reset(), hands over input, then calls inflate() until the result asks for more input or reports
 * the end.
 */
#include "streaminflater.h"

#include <zlib.h>

struct StreamInflater::Stream
{
    z_stream z = {};
    bool ready = false;
};

StreamInflater::StreamInflater()
    : stream(std::make_unique<Stream>())
{
}

StreamInflater::~StreamInflater()
{
    if (stream->ready)
        inflateEnd(&stream->z);
}

bool StreamInflater::reset()
{
    // Later calls reuse the allocated state; only the first one sets it up.
    if (stream->ready)
        return inflateReset(&stream->z) == Z_OK;
    // Negative window bits: raw deflate, as zip entries hold it.
    stream->ready = inflateInit2(&stream->z, -MAX_WBITS) == Z_OK;
    return stream->ready;
}

void StreamInflater::setInput(const char *data, qint64 size)
{
    stream->z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
    stream->z.avail_in = uInt(size);
}

qint64 StreamInflater::pendingInput() const
{
    return stream->z.avail_in;
}

StreamInflater::Result StreamInflater::inflate(char *out, qint64 capacity, qint64 *produced)
{
    z_stream &z = stream->z;
    z.next_out = reinterpret_cast<Bytef *>(out);
    z.avail_out = uInt(capacity);
    const int status = ::inflate(&z, Z_NO_FLUSH);
    *produced = capacity - qint64(z.avail_out);
    switch (status) {
    case Z_STREAM_END:
        return StreamEnd;
    case Z_OK:
        // A full buffer wins even if the input ran out too: the next call then makes no progress
        // and returns NeedInput.
        return z.avail_out == 0 ? OutputFull : NeedInput;
    case Z_BUF_ERROR: // no progress possible: out of input
        return NeedInput;
    default:
        return DataError;
    }
}
