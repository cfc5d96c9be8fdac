#ifndef SHA256_H
#define SHA256_H

#include <QByteArray>

#include <memory>

// SHA-256 of a stream of bytes. A delta hashes every file it patches twice, old
// and new: libcrypto does the work, with the processor's SHA instructions where
// it has them (measured a little faster than our own code on them was).
class Sha256
{
public:
    Sha256();
    ~Sha256();
    void addData(const char *data, qint64 size);
    QByteArray result(); // the 32-byte digest; the object is spent

private:
    struct Context;
    std::unique_ptr<Context> context;
};

#endif // SHA256_H
