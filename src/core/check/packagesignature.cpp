#include "packagesignature.h"

#include <QFile>
#include <QIODevice>
#include <QString>
#include <QtDebug>

#include <sodium.h>

namespace {
const int keyIdBytes = 8;
const int keyBytes = 32;
const int signatureBytes = 64;
const int hashBytes = 64; // BLAKE2b-512, as minisign prehashes
const qint64 chunkBytes = 1 << 20;
// minisign's own limits on the two comment lines.
const int untrustedLineMaxBytes = 1024;
const int trustedLineMaxBytes = 8192;

const QByteArray untrustedPrefix = QByteArrayLiteral("untrusted comment: ");
const QByteArray trustedPrefix = QByteArrayLiteral("trusted comment: ");

// Strict base64 as minisign reads it: the whole line, the exact length,
// canonical padding and no stray bits.
bool decodeBase64(const QByteArray &text, int size, QByteArray *out)
{
    QByteArray bytes(size, Qt::Uninitialized);
    size_t decoded = 0;
    const char *end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char *>(bytes.data()), size_t(size), text.constData(),
                          size_t(text.size()), nullptr, &decoded, &end, sodium_base64_VARIANT_ORIGINAL)
            != 0
        || end != text.constData() + text.size() || decoded != size_t(size))
        return false;
    *out = bytes;
    return true;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Indentation that the answer's XML puts before a line; the comment after
// "trusted comment: " is signed, so its end is left alone.
QByteArray withoutIndentation(const QByteArray &line)
{
    int start = 0;
    while (start < line.size() && isBlank(line.at(start)))
        ++start;
    return line.mid(start);
}

QByteArray withoutBlanks(const QByteArray &line)
{
    QByteArray out = withoutIndentation(line);
    int end = out.size();
    while (end > 0 && isBlank(out.at(end - 1)))
        --end;
    out.truncate(end);
    return out;
}

bool hashPackage(QIODevice *package, unsigned char *hash)
{
    if (!package || !package->isOpen() || !package->isReadable())
        return false;
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, hashBytes);
    QByteArray buffer(int(chunkBytes), Qt::Uninitialized);
    for (;;) {
        const qint64 got = package->read(buffer.data(), chunkBytes);
        if (got < 0)
            return false;
        if (got == 0)
            break;
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char *>(buffer.constData()),
                                  static_cast<unsigned long long>(got));
    }
    crypto_generichash_final(&state, hash, hashBytes);
    return true;
}

bool verifies(const QByteArray &signature, const unsigned char *message, size_t size, const QByteArray &key)
{
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(signature.constData()), message,
                                       size, reinterpret_cast<const unsigned char *>(key.constData()))
           == 0;
}
} // namespace

bool parseSignatureKey(const QByteArray &line, SignatureKey *key)
{
    QByteArray bytes;
    if (!decodeBase64(line.trimmed(), 2 + keyIdBytes + keyBytes, &bytes) || !bytes.startsWith("Ed"))
        return false;
    key->id = bytes.mid(2, keyIdBytes);
    key->key = bytes.mid(2 + keyIdBytes);
    return true;
}

bool parseSignatureKeys(const QByteArray &list, QList<SignatureKey> *keys)
{
    keys->clear();
    // Base64 holds neither ';' nor white space, so either may separate keys.
    for (const QByteArray &piece : QByteArray(list).replace(';', ' ').simplified().split(' ')) {
        if (piece.isEmpty())
            continue;
        SignatureKey key;
        if (!parseSignatureKey(piece, &key)) {
            keys->clear();
            return false;
        }
        keys->append(key);
    }
    return true;
}

MinisignSignature parseMinisignSignature(const QByteArray &text)
{
    MinisignSignature signature;
    // The element's text may be indented, end with a line break or come with CRLF.
    QList<QByteArray> lines = text.trimmed().split('\n');
    if (lines.size() != 4)
        return signature;
    for (QByteArray &line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
        // minisign ends a line at the first CR or NUL, so it never signs a comment holding one.
        if (line.contains('\r') || line.contains('\0'))
            return signature;
        line = withoutIndentation(line);
    }
    if (!lines.at(0).startsWith(untrustedPrefix) || lines.at(0).size() > untrustedLineMaxBytes
        || !lines.at(2).startsWith(trustedPrefix) || lines.at(2).size() > trustedLineMaxBytes)
        return signature;

    QByteArray bytes;
    if (!decodeBase64(withoutBlanks(lines.at(1)), 2 + keyIdBytes + signatureBytes, &bytes))
        return signature;
    const QByteArray algorithm = bytes.left(2);
    if (algorithm != "ED" && algorithm != "Ed")
        return signature;
    QByteArray globalSignature;
    if (!decodeBase64(withoutBlanks(lines.at(3)), signatureBytes, &globalSignature))
        return signature;

    signature.valid = true;
    signature.algorithm = algorithm;
    signature.keyId = bytes.mid(2, keyIdBytes);
    signature.signature = bytes.mid(2 + keyIdBytes);
    signature.trustedComment = lines.at(2).mid(trustedPrefix.size());
    signature.globalSignature = globalSignature;
    return signature;
}

namespace {
// What the text alone tells: its form, and whether its key is trusted.
SignatureCheck readSignature(const QByteArray &signatureText, const QList<SignatureKey> &keys,
                             MinisignSignature *signature, const SignatureKey **trusted)
{
    if (signatureText.trimmed().isEmpty())
        return SignatureCheck::Missing;
    *signature = parseMinisignSignature(signatureText);
    if (!signature->valid)
        return SignatureCheck::Malformed;
    // Legacy signatures cover the whole file, which would have to sit in memory.
    if (signature->algorithm != "ED")
        return SignatureCheck::LegacyAlgorithm;
    for (const SignatureKey &key : keys) {
        if (key.id == signature->keyId) {
            *trusted = &key;
            return SignatureCheck::Verified;
        }
    }
    return SignatureCheck::UnknownKey;
}

// The global signature, over the file's signature and the trusted comment.
bool commentVerifies(const MinisignSignature &signature, const SignatureKey &key)
{
    const QByteArray signedComment = signature.signature + signature.trustedComment;
    return verifies(signature.globalSignature, reinterpret_cast<const unsigned char *>(signedComment.constData()),
                    size_t(signedComment.size()), key.key);
}
} // namespace

SignatureCheck verifySignatureText(const QByteArray &signatureText, const QList<SignatureKey> &keys,
                                   MinisignSignature *parsed)
{
    MinisignSignature signature;
    const SignatureKey *trusted = nullptr;
    const SignatureCheck read = readSignature(signatureText, keys, &signature, &trusted);
    if (read != SignatureCheck::Verified)
        return read;
    if (sodium_init() < 0 || !commentVerifies(signature, *trusted))
        return SignatureCheck::BadTrustedComment;
    if (parsed)
        *parsed = signature;
    return SignatureCheck::Verified;
}

SignatureCheck verifyPackageSignature(const QString &packagePath, const QString &signatureText,
                                      const QList<SignatureKey> &keys)
{
    QFile package(packagePath);
    // A package that does not open is reported as unreadable once the text has been judged.
    package.open(QIODevice::ReadOnly);
    return verifyPackageSignature(&package, signatureText.toUtf8(), keys);
}

SignatureCheck verifyPackageSignature(QIODevice *package, const QByteArray &signatureText,
                                      const QList<SignatureKey> &keys)
{
    MinisignSignature signature;
    const SignatureKey *trusted = nullptr;
    const SignatureCheck read = readSignature(signatureText, keys, &signature, &trusted);
    if (read != SignatureCheck::Verified)
        return read;
    // Without a working library nothing can be trusted.
    if (sodium_init() < 0)
        return SignatureCheck::BadFileSignature;

    unsigned char hash[hashBytes];
    if (!hashPackage(package, hash))
        return SignatureCheck::PackageUnreadable;
    if (!verifies(signature.signature, hash, sizeof hash, trusted->key))
        return SignatureCheck::BadFileSignature;
    if (!commentVerifies(signature, *trusted))
        return SignatureCheck::BadTrustedComment;
    return SignatureCheck::Verified;
}
