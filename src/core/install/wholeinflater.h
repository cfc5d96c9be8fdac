#ifndef WHOLEINFLATER_H
#define WHOLEINFLATER_H

#include <QtGlobal>

struct libdeflate_decompressor;

// Inflates a raw deflate stream whose uncompressed size is known, in one
// call (libdeflate: about twice zlib's speed), and checks its CRC-32.
class WholeInflater
{
public:
    WholeInflater();
    ~WholeInflater();
    WholeInflater(const WholeInflater &) = delete;
    WholeInflater &operator=(const WholeInflater &) = delete;

    // True when the stream fills out exactly.
    bool inflate(const char *in, qint64 inSize, char *out, qint64 outSize);

    // Continues crc (0 to start) over data.
    static quint32 crc32(quint32 crc, const char *data, qint64 size);

private:
    libdeflate_decompressor *decompressor = nullptr;
};

#endif // WHOLEINFLATER_H
