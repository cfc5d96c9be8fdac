#include "sha256.h"

// The SHA256_* calls rather than EVP_Digest*: no context or provider lookup per file (a delta
// hashes thousands of small ones), and a static link pulls in the hashing alone, where EVP
// would add 4 MB to the Windows program.
#define OPENSSL_API_COMPAT 10101
#include <openssl/sha.h>

#include <atomic>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#define TARNWICK_CPUID 1
#endif

namespace {

std::atomic<bool> shaAllowed{true};

bool cpuHasSha()
{
#ifdef TARNWICK_CPUID
    // By cpuid itself: not every compiler's __builtin_cpu_supports knows "sha".
    static const bool has = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (!__get_cpuid(1, &a, &b, &c, &d))
            return false;
        const bool ssse3 = c & (1u << 9);
        const bool sse41 = c & (1u << 19);
        if (!__get_cpuid_count(7, 0, &a, &b, &c, &d))
            return false;
        return ssse3 && sse41 && (b & (1u << 29));
    }();
    return has;
#else
    return false;
#endif
}

} // namespace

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

bool Sha256::hasShaInstructions()
{
    return cpuHasSha() && shaAllowed.load();
}

void Sha256::setShaInstructionsAllowed(bool allowed)
{
    shaAllowed = allowed;
}
