#include "sha256.h"

// The SHA256_* calls rather than EVP_Digest*: no context or provider lookup per file (a delta
// hashes thousands of small ones), and a static link pulls in the hashing alone, where EVP
// would add 4 MB to the Windows program.
#define OPENSSL_API_COMPAT 10101
#include <openssl/sha.h>

struct Sha256::Context
{
    SHA256_CTX state;
};

Sha256::Sha256() : context(std::make_unique<Context>())
{
    SHA256_Init(&context->state);
}

Sha256::~Sha256() = default;

void Sha256::addData(const char *data, qint64 size)
{
    if (size > 0)
        SHA256_Update(&context->state, data, size_t(size));
}

QByteArray Sha256::result()
{
    QByteArray digest(SHA256_DIGEST_LENGTH, Qt::Uninitialized);
    SHA256_Final(reinterpret_cast<unsigned char *>(digest.data()), &context->state);
    return digest;
}
