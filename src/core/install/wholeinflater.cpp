/*
 * One libdeflate decompressor is allocated with the object and serves its inflate() calls one
 * after another, while crc32() needs no object.
 */
#include "wholeinflater.h"

#include <libdeflate.h>

WholeInflater::WholeInflater()
    : decompressor(libdeflate_alloc_decompressor())
{
}

WholeInflater::~WholeInflater()
{
    if (decompressor)
        libdeflate_free_decompressor(decompressor);
}

bool WholeInflater::inflate(const char *in, qint64 inSize, char *out, qint64 outSize)
{
    // A failed allocation shows up here as a failed inflate; a negative size would become huge in
    // the casts to size_t.
    if (!decompressor || inSize < 0 || outSize < 0)
        return false;
    // Without an actual size libdeflate insists that the output is filled exactly.
    return libdeflate_deflate_decompress(decompressor, in, size_t(inSize), out, size_t(outSize), nullptr)
           == LIBDEFLATE_SUCCESS;
}

quint32 WholeInflater::crc32(quint32 crc, const char *data, qint64 size)
{
    return libdeflate_crc32(crc, data, size_t(size));
}
