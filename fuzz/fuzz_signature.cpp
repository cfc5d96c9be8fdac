// Signature texts from the service's answer: any text must parse to exact
// fields or be refused, and a genuine signature must fail once anything it
// covers changes.
//
// The first byte picks the mode. Even: the rest is a signature text, checked
// against a small package and a fixed key. Odd: the rest says what to sign
// with the fixed key and which bit of it to flip afterwards.
#include "fuzzcheck.h"
#include "packagesignature.h"
#include "releasemetadata.h"

#include <QBuffer>
#include <QByteArray>

#include <sodium.h>

namespace {
// The public half goes to the verifier and the secret half signs in checkTampering; both must come
// from the same key pair.
struct FixedKey
{
    SignatureKey key;
    unsigned char secret[crypto_sign_SECRETKEYBYTES];
};

// Built once, on first use, and the same in every run, so an input that libFuzzer saved fails
// again when it is replayed.
const FixedKey &fixedKey()
{
    static const FixedKey fixed = [] {
        FixedKey k;
        // sodium_init returns 1 when the library is already initialised and -1 when it fails, so
        // only a negative result counts.
        FUZZ_CHECK(sodium_init() >= 0, QStringLiteral("sodium_init"));
        // Sets the first byte to 7 and the others to zero. A constant seed gives a constant key
        // pair.
        unsigned char seed[crypto_sign_SEEDBYTES] = {7};
        unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
        crypto_sign_seed_keypair(publicKey, k.secret, seed);
        k.key.id = QByteArray("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
        k.key.key = QByteArray(reinterpret_cast<const char *>(publicKey), sizeof publicKey);
        return k;
    }();
    return fixed;
}

// The length pointer may be null because a detached signature always has crypto_sign_BYTES bytes.
QByteArray signBytes(const QByteArray &message)
{
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char *>(message.constData()),
                         size_t(message.size()), fixedKey().secret);
    return QByteArray(reinterpret_cast<const char *>(signature), sizeof signature);
}

// Opens a fresh buffer for each call, so an earlier check cannot leave the read position at the
// end of the package.
SignatureCheck verify(const QByteArray &content, const QByteArray &text)
{
    QBuffer package;
    package.setData(content);
    package.open(QIODevice::ReadOnly);
    return verifyPackageSignature(&package, text, {fixedKey().key});
}

void checkText(const QByteArray &text)
{
    const MinisignSignature signature = parseMinisignSignature(text);
    const SignatureCheck check = verify(QByteArrayLiteral("package"), text);
    // Missing is reserved for blank text, in both directions: " \n" must give it and "x" must not.
    FUZZ_CHECK((check == SignatureCheck::Missing) == text.trimmed().isEmpty(), QString::fromLatin1(text));
    // The verifier and the parser must agree: a text that does not parse is Malformed or Missing,
    // and one that parses is neither.
    FUZZ_CHECK((check == SignatureCheck::Malformed || check == SignatureCheck::Missing) == !signature.valid,
               QString::fromLatin1(text));
    if (!signature.valid)
        return;
    FUZZ_CHECK(signature.algorithm == "ED" || signature.algorithm == "Ed", QString::fromLatin1(text));
    // These exact sizes also let the fields be joined without separators further down.
    FUZZ_CHECK(signature.keyId.size() == 8 && signature.signature.size() == 64
                   && signature.globalSignature.size() == 64,
               QString::fromLatin1(text));
    FUZZ_CHECK(!signature.trustedComment.contains('\n'), QString::fromLatin1(text));

    // The check before the download judges the text as the whole check does.
    MinisignSignature parsed;
    const SignatureCheck textCheck = verifySignatureText(text, {fixedKey().key}, &parsed);
    // A bad file signature leaves the text check open, because only the package content can reveal
    // it. Any other result must be the same with and without the package.
    if (check == SignatureCheck::Verified)
        FUZZ_CHECK(textCheck == SignatureCheck::Verified, QString::fromLatin1(text));
    else if (check != SignatureCheck::BadFileSignature)
        FUZZ_CHECK(textCheck == check, QString::fromLatin1(text));
    FUZZ_CHECK(textCheck != SignatureCheck::Verified || parsed.trustedComment == signature.trustedComment,
               QString::fromLatin1(text));

    // What a release comment names reads back the same when written again.
    const ReleaseMetadata release = parseReleaseComment(signature.trustedComment);
    if (release.valid) {
        FUZZ_CHECK(release.size >= 0 && !release.version.isEmpty(), QString::fromLatin1(text));
        // All values go into one arg() call, which replaces the markers in a single pass. With
        // chained calls, a product named "%2" would be filled with the version.
        const QByteArray written = QStringLiteral("product=%1;version=%2;file=%3;size=%4")
                                       .arg(release.product, release.version, release.file,
                                            QString::number(release.size))
                                       .toUtf8();
        const ReleaseMetadata again = parseReleaseComment(written);
        FUZZ_CHECK(again.valid && again.product == release.product && again.version == release.version
                       && again.file == release.file && again.size == release.size,
                   QString::fromLatin1(text));
    }

    // The fields written out the way minisign writes them read back the same.
    const QByteArray canonical = "untrusted comment: x\n"
                                 + (signature.algorithm + signature.keyId + signature.signature).toBase64()
                                 + "\ntrusted comment: " + signature.trustedComment + "\n"
                                 + signature.globalSignature.toBase64() + "\n";
    // The untrusted comment is replaced by "x" and left out of the comparison, since it is not one
    // of the parsed fields checked here.
    const MinisignSignature again = parseMinisignSignature(canonical);
    FUZZ_CHECK(again.valid && again.algorithm == signature.algorithm && again.keyId == signature.keyId
                   && again.signature == signature.signature && again.trustedComment == signature.trustedComment
                   && again.globalSignature == signature.globalSignature,
               QString::fromLatin1(text));
}

// A signature made here, as minisign makes it, then one bit of what it covers flipped.
void checkTampering(const QByteArray &input)
{
    // Four bytes steer the test: the target, two for the position and one for the comment length.
    // Comment and content follow, and both may be empty.
    if (input.size() < 4)
        return;
    const int target = uchar(input.at(0)) % 5;
    const int position = uchar(input.at(1)) | (uchar(input.at(2)) << 8);
    // Limited to what is left: a length byte of 255 with 10 bytes remaining gives a comment of 10
    // and empty content.
    const int commentSize = qMin(int(uchar(input.at(3))), input.size() - 4);
    QByteArray comment = input.mid(4, commentSize);
    // A raw newline would split the comment line and spoil the genuine signature. Here byte 10
    // becomes 0x2a, an asterisk; printable characters move as well, "T" (84) to "t" (116).
    for (char &c : comment)
        c = char(0x20 + uchar(c) % 0x5f); // printable, as a one-line comment is
    QByteArray content = input.mid(4 + commentSize);

    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char *>(content.constData()),
                       size_t(content.size()), nullptr, 0);
    QByteArray keyId = fixedKey().key.id;
    // With the "ED" algorithm the signature covers the hash of the package, not the package
    // itself.
    QByteArray signature = signBytes(QByteArray(reinterpret_cast<const char *>(hash), sizeof hash));
    // The global signature covers the file signature followed by the comment, so it has to be made
    // after the one and before either is flipped.
    QByteArray global = signBytes(signature + comment);
    // Captures by reference, so each call writes out the fields as they are at that moment,
    // flipped bit included.
    const auto text = [&] {
        return "untrusted comment: signature from minisign secret key\n" + ("ED" + keyId + signature).toBase64()
               + "\ntrusted comment: " + comment + "\n" + global.toBase64() + "\n";
    };
    // The untouched signature must verify first; otherwise a refusal after the flip would prove
    // nothing.
    FUZZ_CHECK(verify(content, text()) == SignatureCheck::Verified, QString::fromLatin1(text()));
    FUZZ_CHECK(verifySignatureText(text(), {fixedKey().key}, nullptr) == SignatureCheck::Verified,
               QString::fromLatin1(text()));

    const auto flip = [&](QByteArray &bytes) {
        if (bytes.isEmpty())
            return false;
        // The remainder picks the byte and the top three bits pick the bit. Position 0x2007 (8199)
        // on a 12-byte comment flips bit 1 of byte 3.
        bytes[position % bytes.size()] = char(bytes.at(position % bytes.size()) ^ (1 << (position >> 13)));
        return true;
    };
    switch (target) {
    case 0:
        if (flip(content)) {
            FUZZ_CHECK(verify(content, text()) == SignatureCheck::BadFileSignature, QString::fromLatin1(text()));
            // The text still holds: only the package tells.
            FUZZ_CHECK(verifySignatureText(text(), {fixedKey().key}, nullptr) == SignatureCheck::Verified,
                       QString::fromLatin1(text()));
        }
        break;
    case 1:
        // keyId is a copy, so the key given to the verifier keeps its id and no longer matches the
        // text.
        flip(keyId);
        FUZZ_CHECK(verify(content, text()) == SignatureCheck::UnknownKey, QString::fromLatin1(text()));
        break;
    case 2:
        flip(signature);
        // The global signature covers these bytes too and breaks with them, so this result also
        // fixes the order: the file signature is judged first.
        FUZZ_CHECK(verify(content, text()) == SignatureCheck::BadFileSignature, QString::fromLatin1(text()));
        break;
    case 3:
        // The exact result is left open because a flip can break the layout itself: an asterisk
        // (0x2a) with bit 5 flipped is a newline.
        if (flip(comment))
            FUZZ_CHECK(verify(content, text()) != SignatureCheck::Verified, QString::fromLatin1(text()));
        break;
    default:
        flip(global);
        FUZZ_CHECK(verify(content, text()) == SignatureCheck::BadTrustedComment, QString::fromLatin1(text()));
        // This fault lies wholly in the text, so it must be found without the package.
        FUZZ_CHECK(verifySignatureText(text(), {fixedKey().key}, nullptr) == SignatureCheck::BadTrustedComment,
                   QString::fromLatin1(text()));
        break;
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Without a first byte there is no mode to read, and the length below would be negative.
    if (size == 0)
        return 0;
    // Refers to the fuzzer's buffer without copying it, which works because both checks finish
    // before this function returns.
    const QByteArray rest = QByteArray::fromRawData(reinterpret_cast<const char *>(data) + 1, int(size) - 1);
    if (data[0] & 1)
        checkTampering(rest);
    else
        checkText(rest);
    return 0;
}
