#include "streaminflater.h"

#include <isa-l/igzip_lib.h>

#include <limits>

// ISA-L's inflate runs about twice as fast as zlib's: the largest entry of a
// package, which one thread inflates alone, is what the unpacking waits for.
struct StreamInflater::Stream
{
    inflate_state state;
};

StreamInflater::StreamInflater()
    : stream(std::make_unique<Stream>())
{
    reset();
}

StreamInflater::~StreamInflater() = default;

bool StreamInflater::reset()
{
    // Raw deflate, as zip entries hold it; the entry's CRC is checked by the caller.
    isal_inflate_init(&stream->state);
    stream->state.crc_flag = ISAL_DEFLATE;
    return true;
}

void StreamInflater::setInput(const char *data, qint64 size)
{
    Q_ASSERT(size >= 0 && size <= std::numeric_limits<uint32_t>::max());
    stream->state.next_in = reinterpret_cast<uint8_t *>(const_cast<char *>(data));
    stream->state.avail_in = uint32_t(size);
}

qint64 StreamInflater::pendingInput() const
{
    return stream->state.avail_in;
}

StreamInflater::Result StreamInflater::inflate(char *out, qint64 capacity, qint64 *produced)
{
    Q_ASSERT(capacity >= 0 && capacity <= std::numeric_limits<uint32_t>::max());
    inflate_state &state = stream->state;
    state.next_out = reinterpret_cast<uint8_t *>(out);
    state.avail_out = uint32_t(capacity);
    const int status = isal_inflate(&state);
    *produced = capacity - qint64(state.avail_out);
    if (status < 0)
        return DataError;
    if (state.block_state == ISAL_BLOCK_FINISH)
        return StreamEnd;
    return state.avail_out == 0 ? OutputFull : NeedInput;
}
