#ifndef SHA256_H
#define SHA256_H

#include <QByteArray>

#include <cstdint>

// SHA-256 of a stream of bytes. A delta hashes every file it patches twice, old
// and new, so where the processor has SHA instructions they do the work (about
// eight times portable code); elsewhere plain C rounds do.
class Sha256
{
public:
    Sha256();
    void addData(const char *data, qint64 size);
    QByteArray result(); // the 32-byte digest; the object is spent

    // Whether this processor takes the fast path; tests compare both.
    static bool hasShaInstructions();
    static void setShaInstructionsAllowed(bool allowed);

private:
    void compress(const unsigned char *blocks, size_t count);

    uint32_t state[8];
    uint64_t length = 0;
    unsigned char block[64];
    size_t used = 0;
};

#endif // SHA256_H
