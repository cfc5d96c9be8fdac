#ifndef PACKAGESIGNATURE_H
#define PACKAGESIGNATURE_H

#include <QByteArray>
#include <QList>

class QIODevice;
class QString;

// A minisign public key: the base64 line of a minisign.pub file, decoded.
struct SignatureKey
{
    QByteArray id;  // 8 bytes
    QByteArray key; // 32 bytes, Ed25519
};

// The four lines of a .minisig file, decoded.
struct MinisignSignature
{
    bool valid = false;         // the text has the exact form; says nothing of the signatures
    QByteArray algorithm;       // "ED": over the file's BLAKE2b-512 hash; "Ed": legacy, over the file
    QByteArray keyId;           // 8 bytes
    QByteArray signature;       // 64 bytes
    QByteArray trustedComment;  // the line after "trusted comment: ", byte for byte
    QByteArray globalSignature; // 64 bytes, over signature + trustedComment
};

// What checking a package against its signature found. Only Verified lets it be unpacked.
enum class SignatureCheck {
    Verified,
    Missing,           // no signature text at all
    Malformed,         // not the four lines of a .minisig file
    LegacyAlgorithm,   // "Ed": signed without prehashing, refused
    UnknownKey,        // signed by a key that is not trusted
    BadFileSignature,  // the package is not what the key signed
    BadTrustedComment, // the trusted comment or its global signature was changed
    PackageUnreadable, // the package file cannot be opened or read
};

// One key, the base64 line of a minisign.pub file; white space around it is ignored.
bool parseSignatureKey(const QByteArray &line, SignatureKey *key);

// Keys separated by ';' or white space (empty pieces are skipped). False, and no
// keys, if any piece is not a key.
bool parseSignatureKeys(const QByteArray &list, QList<SignatureKey> *keys);

// Whether this build trusts any key: without one, packages are installed unchecked.
bool signaturesRequired();

// The keys built into the program (TARNWICK_UPDATE_PUBLIC_KEY).
QList<SignatureKey> builtInSignatureKeys();
// The freshness keys built in (TARNWICK_UPDATE_FRESHNESS_KEY): with one, every answer
// must carry a current statement signed by it.
QList<SignatureKey> builtInFreshnessKeys();
// The offline root keys built in (TARNWICK_UPDATE_ROOT_KEY): with one, the answer's
// root-signed key list decides the release and freshness keys.
QList<SignatureKey> builtInRootKeys();

// The text of a .minisig file, as it arrives in the service's answer.
MinisignSignature parseMinisignSignature(const QByteArray &text);

// Checks what a signature text says without the package: its form, its key and
// the global signature over its trusted comment, which parsed receives. So an
// answer's claims about its release are known to be the publisher's before the
// package is downloaded.
SignatureCheck verifySignatureText(const QByteArray &signatureText, const QList<SignatureKey> &keys,
                                   MinisignSignature *parsed);

// Checks the package against the signature text and the trusted keys, reading
// it in chunks. An empty key list trusts nothing.
SignatureCheck verifyPackageSignature(const QString &packagePath, const QString &signatureText,
                                      const QList<SignatureKey> &keys);
SignatureCheck verifyPackageSignature(QIODevice *package, const QByteArray &signatureText,
                                      const QList<SignatureKey> &keys);

#endif // PACKAGESIGNATURE_H
