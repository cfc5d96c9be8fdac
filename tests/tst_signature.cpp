// Signed packages: keys and signatures are made by the real minisign program,
// so that what is checked is the peer's format, not a copy of ours.
#include "packagesignature.h"
#include "testenvironment.h"

#include <QCoreApplication>
#include <QProcess>

#include <algorithm>

// Checks the package verifier and its parsers with good, altered and badly formed text.
// initTestCase has to run first: it makes three key pairs in folder and signs package, and the
// later tests build on these files and on signedByA. The data functions bend that one good
// signature through joined, withLine and withBytes, so that a row differs from it in one chosen
// respect. verify then runs each row through both the verifier and the parser. The declaration on
// this line lets SignatureCheck values stand in a data column.
Q_DECLARE_METATYPE(SignatureCheck)

namespace {
const char *checkName(SignatureCheck check)
{
    switch (check) {
    case SignatureCheck::Verified: return "Verified";
    case SignatureCheck::Missing: return "Missing";
    case SignatureCheck::Malformed: return "Malformed";
    case SignatureCheck::LegacyAlgorithm: return "LegacyAlgorithm";
    case SignatureCheck::UnknownKey: return "UnknownKey";
    case SignatureCheck::BadFileSignature: return "BadFileSignature";
    case SignatureCheck::BadTrustedComment: return "BadTrustedComment";
    case SignatureCheck::PackageUnreadable: return "PackageUnreadable";
    }
    return "?";
}

// Bytes that no two rows share by accident.
QByteArray packageContent(int size, int seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // The arithmetic wraps modulo 2^32, which is defined for unsigned types, and the output takes
    // the top byte because the low bits of such a sequence repeat after a short period. Size and
    // seed alone fix the content, so it is the same on every run.
    quint32 state = 2166136261u ^ quint32(seed);
    for (char &c : bytes) {
        state = state * 16777619u + 12345u;
        c = char(state >> 24);
    }
    return bytes;
}

QList<QByteArray> lines(const QByteArray &signature)
{
    // Trimming first keeps the final line break from adding an empty fifth piece. A whole
    // signature gives four: untrusted comment, file signature, trusted comment, global signature.
    return signature.trimmed().split('\n');
}

QByteArray joined(const QList<QByteArray> &lines, const QByteArray &separator = "\n", const QByteArray &end = "\n")
{
    QByteArray text;
    for (const QByteArray &line : lines)
        text += line + separator;
    // The loop also puts a separator after the last line; it is cut off here and end takes its
    // place. For an empty list there is nothing to cut and the result is end alone.
    text.chop(separator.size());
    return text + end;
}

QByteArray withLine(const QByteArray &signature, int index, const QByteArray &line)
{
    QList<QByteArray> all = lines(signature);
    all[index] = line;
    return joined(all);
}

// Decodes a base64 line, changes its bytes and encodes it again, so that only
// the content is wrong, never the encoding.
template<typename Change>
QByteArray withBytes(const QByteArray &signature, int index, Change change)
{
    // Index 1 decodes to 74 bytes: 2 for the algorithm, 8 for the key id, 64 for the signature.
    // Index 3 decodes to the 64 bytes of the global signature. The offsets in the rows below count
    // in these bytes.
    QByteArray bytes = QByteArray::fromBase64(lines(signature).at(index));
    change(bytes);
    return withLine(signature, index, bytes.toBase64());
}
} // namespace

class SignatureTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void verify_data();
    void verify();
    void unreadablePackage();
    void largePackageIsStreamed();

    void parsedFields();
    void keys_data();
    void keys();
    void builtInKeys();

private:
    QString path(const QString &name) const { return folder.filePath(name); }
    void makeKey(const QString &name);
    QByteArray publicKey(const QString &name) const;
    QByteArray sign(const QString &file, const QString &key, const QStringList &options = {});
    QByteArray signContent(const QByteArray &content, const QString &key, const QStringList &options = {});
    bool runMinisign(const QStringList &arguments);

    QTemporaryDir folder;
    QByteArray package;
    QByteArray signedByA;
    // Counts up for each content and each signature file, so that no name is used twice: the first
    // signContent writes content-1 and then signature-2.minisig.
    int files = 0;
};

bool SignatureTest::runMinisign(const QStringList &arguments)
{
    QProcess minisign;
    minisign.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    minisign.start(QStringLiteral("minisign"), arguments);
    // Standard input ends at once, so a question from minisign meets the end of input and cannot
    // hold up the test until the time limit.
    minisign.closeWriteChannel();
    // A loaded machine may be slow, never this slow.
    if (!minisign.waitForFinished(120000)) {
        qWarning() << "minisign did not finish:" << arguments << minisign.errorString();
        return false;
    }
    minisign.readAllStandardOutput();
    // The exit code has a meaning only after a normal exit, hence the order. A program that could
    // not be started has already left through the failed wait.
    return minisign.exitStatus() == QProcess::NormalExit && minisign.exitCode() == 0;
}

void SignatureTest::makeKey(const QString &name)
{
    // -W makes a key without a password, so that sign can run with nobody to type one. A failure
    // here counts against initTestCase, and QtTest then skips the test functions.
    QVERIFY(runMinisign({QStringLiteral("-G"), QStringLiteral("-W"), QStringLiteral("-p"), path(name + QStringLiteral(".pub")),
                         QStringLiteral("-s"), path(name + QStringLiteral(".key"))}));
}

QByteArray SignatureTest::publicKey(const QString &name) const
{
    QFile file(path(name + QStringLiteral(".pub")));
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    // The second line of minisign.pub; the first is its untrusted comment.
    return file.readAll().split('\n').value(1);
}

QByteArray SignatureTest::sign(const QString &file, const QString &key, const QStringList &options)
{
    // The output is named with -x, so the signature does not land beside the package. The options
    // come last and may set the trusted comment (-t) or choose the legacy form (-l). An empty
    // result stands for a failure.
    const QString signature = path(QStringLiteral("signature-%1.minisig").arg(++files));
    if (!runMinisign(QStringList{QStringLiteral("-S"), QStringLiteral("-s"), path(key + QStringLiteral(".key")),
                                 QStringLiteral("-m"), file, QStringLiteral("-x"), signature}
                     + options))
        return QByteArray();
    QFile text(signature);
    return text.open(QIODevice::ReadOnly) ? text.readAll() : QByteArray();
}

QByteArray SignatureTest::signContent(const QByteArray &content, const QString &key, const QStringList &options)
{
    const QString file = path(QStringLiteral("content-%1").arg(++files));
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly) || out.write(content) != content.size())
        return QByteArray();
    // QFile buffers what is written; closing hands all of it over before minisign, another
    // process, reads the file.
    out.close();
    return sign(file, key, options);
}

void SignatureTest::initTestCase()
{
    QVERIFY(folder.isValid());
    for (const QString &name : {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")})
        makeKey(name);
    package = packageContent(200000, 1);
    signedByA = signContent(package, QStringLiteral("a"), {QStringLiteral("-t"), QStringLiteral("Tarnwick 2.0")});
    QCOMPARE(lines(signedByA).size(), 4);
}

void SignatureTest::verify_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("signature");
    QTest::addColumn<QByteArray>("keys");
    QTest::addColumn<SignatureCheck>("expected");

    const QByteArray a = publicKey(QStringLiteral("a"));
    const QByteArray b = publicKey(QStringLiteral("b"));
    const QByteArray c = publicKey(QStringLiteral("c"));
    const QByteArray s = signedByA;
    const QList<QByteArray> l = lines(s);
    const SignatureCheck ok = SignatureCheck::Verified;

    QTest::newRow("signed") << package << s << a << ok;
    QTest::newRow("right key second of three") << package << s << c + ";" + a + ";" + b << ok;
    QTest::newRow("default trusted comment") << package << signContent(package, QStringLiteral("a")) << a << ok;
    QTest::newRow("unicode trusted comment") << package
        << signContent(package, QStringLiteral("a"), {QStringLiteral("-t"), QStringLiteral("版本 2.0\tstable")}) << a << ok;
    QTest::newRow("empty package") << QByteArray() << signContent(QByteArray(), QStringLiteral("a")) << a << ok;

    // The text arrives as an XML element's content.
    QTest::newRow("indented in the answer") << package << "\n    " + joined(l, "\n    ", "\n  ") << a << ok;
    QTest::newRow("tab indentation") << package << joined(l, "\n\t\t") << a << ok;
    QTest::newRow("crlf line ends") << package << joined(l, "\r\n", "\r\n") << a << ok;
    QTest::newRow("no final line break") << package << joined(l, "\n", "") << a << ok;
    QTest::newRow("blanks after base64") << package << withLine(s, 1, l.at(1) + "  ") << a << ok;
    QTest::newRow("untrusted comment changed") << package << withLine(s, 0, "untrusted comment: anything") << a << ok;

    // The generator fixes byte 1000, so this row holds as long as that byte is something other
    // than 0x42. Another seed or formula has to keep it so.
    QTest::newRow("one byte altered") << QByteArray(package).replace(1000, 1, "\x42", 1) << s << a
                                      << SignatureCheck::BadFileSignature;
    QTest::newRow("byte appended") << package + "x" << s << a << SignatureCheck::BadFileSignature;
    QTest::newRow("last byte cut") << package.left(package.size() - 1) << s << a << SignatureCheck::BadFileSignature;
    QTest::newRow("signed by another key") << package << signContent(package, QStringLiteral("b")) << a
                                           << SignatureCheck::UnknownKey;
    QTest::newRow("no trusted keys") << package << s << QByteArray() << SignatureCheck::UnknownKey;
    QTest::newRow("another key's signature under this key id")
        << package << withBytes(signContent(package, QStringLiteral("b")), 1, [&](QByteArray &bytes) {
               // Bytes 2 to 9 are the key id. With the id of a in place the key is found, and the
               // check against that key is what fails; left alone, this signature would end as
               // UnknownKey.
               bytes.replace(2, 8, QByteArray::fromBase64(a).mid(2, 8));
           })
        << a << SignatureCheck::BadFileSignature;
    // Byte 40 lies in the signature proper, bytes 10 to 73, so the key id still matches. The
    // global signature covers these bytes too; the row expects the file signature to be reported
    // first.
    QTest::newRow("file signature altered")
        << package << withBytes(s, 1, [](QByteArray &bytes) { bytes[40] = char(bytes[40] ^ 1); }) << a
        << SignatureCheck::BadFileSignature;

    QTest::newRow("trusted comment altered") << package << withLine(s, 2, "trusted comment: Tarnwick 2.1") << a
                                             << SignatureCheck::BadTrustedComment;
    // Blanks count here because the comment's exact bytes are signed, unlike the blanks after a
    // base64 line, which are accepted above.
    QTest::newRow("blank added to trusted comment") << package << withLine(s, 2, l.at(2) + " ") << a
                                                    << SignatureCheck::BadTrustedComment;
    QTest::newRow("global signature altered")
        << package << withBytes(s, 3, [](QByteArray &bytes) { bytes[10] = char(bytes[10] ^ 0x80); }) << a
        << SignatureCheck::BadTrustedComment;
    {
        // A trusted comment the key did sign, but for another package.
        const QList<QByteArray> other = lines(signContent(packageContent(1000, 2), QStringLiteral("a"),
                                                          {QStringLiteral("-t"), QStringLiteral("Tarnwick 2.0")}));
        // Both comments read Tarnwick 2.0, so their text cannot tell the packages apart. The
        // global signature covers the file signature and the comment together, and this one was
        // made over another file signature.
        QTest::newRow("comment and global signature of another package")
            << package << joined({l.at(0), l.at(1), other.at(2), other.at(3)}) << a << SignatureCheck::BadTrustedComment;
    }

    QTest::newRow("legacy form") << package << signContent(package, QStringLiteral("a"), {QStringLiteral("-l")}) << a
                                 << SignatureCheck::LegacyAlgorithm;
    // ED becomes Ed, the mark of a signature over the content itself instead of its hash. The mark
    // alone is enough for the refusal, although the rest is genuine.
    QTest::newRow("prehashed marked legacy")
        << package << withBytes(s, 1, [](QByteArray &bytes) { bytes[1] = 'd'; }) << a << SignatureCheck::LegacyAlgorithm;

    const SignatureCheck malformed = SignatureCheck::Malformed;
    QTest::newRow("missing") << package << QByteArray() << a << SignatureCheck::Missing;
    QTest::newRow("white space only") << package << QByteArray("\n   \n") << a << SignatureCheck::Missing;
    QTest::newRow("unknown algorithm")
        << package << withBytes(s, 1, [](QByteArray &bytes) { bytes[1] = 'X'; }) << a << malformed;
    QTest::newRow("truncated in the middle") << package << s.left(s.size() / 2) << a << malformed;
    QTest::newRow("three lines") << package << joined(l.mid(0, 3)) << a << malformed;
    QTest::newRow("five lines") << package << s + "trusted comment: more\n" << a << malformed;
    QTest::newRow("two signatures") << package << s + s << a << malformed;
    QTest::newRow("blank line between") << package << joined(l, "\n\n") << a << malformed;
    QTest::newRow("garbled base64") << package << withLine(s, 1, QByteArray(l.at(1)).replace(20, 1, "*")) << a << malformed;
    QTest::newRow("space inside base64") << package << withLine(s, 1, QByteArray(l.at(1)).insert(20, ' ')) << a << malformed;
    QTest::newRow("base64 one character short") << package << withLine(s, 1, l.at(1).mid(1)) << a << malformed;
    QTest::newRow("padding dropped") << package << withLine(s, 3, QByteArray(l.at(3)).replace("=", "")) << a << malformed;
    // The remaining 73 bytes still encode to proper base64, so the length is what gives them away.
    QTest::newRow("signature bytes cut")
        << package << withBytes(s, 1, [](QByteArray &bytes) { bytes.chop(1); }) << a << malformed;
    QTest::newRow("global signature too long")
        << package << withBytes(s, 3, [](QByteArray &bytes) { bytes += '\0'; }) << a << malformed;
    {
        // The last character before "==" carries four bits that must be zero.
        const QByteArray alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        QByteArray global = l.at(3);
        const int at = global.size() - 3;
        // The last group holds one byte, so its second character has two data bits and an index
        // divisible by 16. Setting the lowest bit turns A into B or Q into R. A lenient decoder
        // would return the same 64 bytes and notice nothing.
        global[at] = alphabet.at(alphabet.indexOf(global.at(at)) | 1);
        QTest::newRow("stray bits before padding") << package << withLine(s, 3, global) << a << malformed;
    }
    QTest::newRow("untrusted prefix missing") << package << withLine(s, 0, "signature from minisign") << a << malformed;
    QTest::newRow("trusted prefix without space")
        << package << withLine(s, 2, QByteArray(l.at(2)).replace("trusted comment: ", "trusted comment:")) << a
        << malformed;
    QTest::newRow("carriage return in trusted comment")
        << package << withLine(s, 2, "trusted comment: Tarnwick\r2.0") << a << malformed;
    // The length is given because a plain C string would end at the NUL: 17 bytes of prefix, 12 of
    // comment, the NUL and the x make 31.
    QTest::newRow("nul in trusted comment")
        << package << withLine(s, 2, QByteArray("trusted comment: Tarnwick 2.0\0x", 31)) << a << malformed;
    QTest::newRow("two carriage returns at line ends") << package << joined(l, "\r\r\n") << a << malformed;
    QTest::newRow("lines swapped") << package << joined({l.at(0), l.at(3), l.at(2), l.at(1)}) << a << malformed;
    QTest::newRow("public key as signature") << package << withLine(s, 1, a) << a << malformed;
}

void SignatureTest::verify()
{
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, signature);
    QFETCH(QByteArray, keys);
    QFETCH(SignatureCheck, expected);

    QList<SignatureKey> trusted;
    QVERIFY(parseSignatureKeys(keys, &trusted));
    const QString file = path(QStringLiteral("package.zip"));
    QFile out(file);
    QVERIFY(out.open(QIODevice::WriteOnly));
    QCOMPARE(out.write(content), qint64(content.size()));
    out.close();

    const SignatureCheck check = verifyPackageSignature(file, QString::fromUtf8(signature), trusted);
    // Compared as names, so that a failure prints a word and not a number.
    QCOMPARE(checkName(check), checkName(expected));
    // The parser alone tells well-formed text apart.
    const bool wellFormed = expected != SignatureCheck::Missing && expected != SignatureCheck::Malformed;
    QCOMPARE(parseMinisignSignature(signature).valid, wellFormed);
}

void SignatureTest::unreadablePackage()
{
    QList<SignatureKey> keys;
    QVERIFY(parseSignatureKeys(publicKey(QStringLiteral("a")), &keys));
    const QString text = QString::fromUtf8(signedByA);
    QCOMPARE(checkName(verifyPackageSignature(path(QStringLiteral("absent.zip")), text, keys)),
             checkName(SignatureCheck::PackageUnreadable));
    QCOMPARE(checkName(verifyPackageSignature(folder.path(), text, keys)), checkName(SignatureCheck::PackageUnreadable));
    // The text is judged before the package is looked at.
    QCOMPARE(checkName(verifyPackageSignature(path(QStringLiteral("absent.zip")), QStringLiteral("x"), keys)),
             checkName(SignatureCheck::Malformed));
    QCOMPARE(checkName(verifyPackageSignature(nullptr, signedByA, keys)), checkName(SignatureCheck::PackageUnreadable));
}

void SignatureTest::largePackageIsStreamed()
{
    // Larger than a chunk many times over, and not a multiple of one.
    const QString file = path(QStringLiteral("large.zip"));
    QFile out(file);
    QVERIFY(out.open(QIODevice::WriteOnly));
    for (int i = 0; i < 48; ++i)
        QVERIFY(out.write(packageContent(1 << 20, i)) == 1 << 20);
    QVERIFY(out.write("end", 3) == 3);
    out.close();
    const QByteArray signature = sign(file, QStringLiteral("b"));
    QList<SignatureKey> keys;
    QVERIFY(parseSignatureKeys(publicKey(QStringLiteral("a")) + " " + publicKey(QStringLiteral("b")), &keys));
    QCOMPARE(checkName(verifyPackageSignature(file, QString::fromUtf8(signature), keys)),
             checkName(SignatureCheck::Verified));

    // ReadWrite keeps the content, where WriteOnly alone would truncate it. The last byte turns
    // from d into E at the same size, so a verifier that dropped the final partial chunk would not
    // see the change.
    QVERIFY(out.open(QIODevice::ReadWrite));
    QVERIFY(out.seek(out.size() - 1));
    QVERIFY(out.write("E", 1) == 1);
    out.close();
    QCOMPARE(checkName(verifyPackageSignature(file, QString::fromUtf8(signature), keys)),
             checkName(SignatureCheck::BadFileSignature));
}

void SignatureTest::parsedFields()
{
    const MinisignSignature signature = parseMinisignSignature(signedByA);
    QVERIFY(signature.valid);
    QCOMPARE(signature.algorithm, QByteArray("ED"));
    SignatureKey key;
    QVERIFY(parseSignatureKey(publicKey(QStringLiteral("a")), &key));
    QCOMPARE(signature.keyId, key.id);
    QCOMPARE(signature.signature.size(), 64);
    QCOMPARE(signature.trustedComment, QByteArray("Tarnwick 2.0"));
    QCOMPARE(signature.globalSignature.size(), 64);
}

void SignatureTest::keys_data()
{
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("count");

    const QByteArray a = publicKey(QStringLiteral("a"));
    const QByteArray b = publicKey(QStringLiteral("b"));
    QFile file(path(QStringLiteral("a.pub")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray wholeFile = file.readAll();

    QTest::newRow("one") << a << true << 1;
    QTest::newRow("two") << a + ";" + b << true << 2;
    QTest::newRow("blanks and empty pieces") << " " + a + " ;; " + b + ";\n" << true << 2;
    QTest::newRow("empty") << QByteArray() << true << 0;
    QTest::newRow("the whole minisign.pub") << wholeFile << false << 0;
    QTest::newRow("one character short") << a.mid(1) << false << 0;
    // Forty characters decode properly, but to 30 bytes and not the 42 of a key. One bad piece
    // spoils the whole list: the good key is not handed out either.
    QTest::newRow("one good, one bad") << a + ";" + b.left(40) << false << 0;
    // RX in place of RW changes the second byte from 0x64 to 0x74, so the key no longer starts
    // with Ed.
    QTest::newRow("not Ed25519") << QByteArray("RX" + a.mid(2)) << false << 0;
    QTest::newRow("signature line") << lines(signedByA).at(1) << false << 0;
    QTest::newRow("garbled") << QByteArray(a).replace(10, 1, "*") << false << 0;
}

void SignatureTest::keys()
{
    QFETCH(QByteArray, list);
    QFETCH(bool, valid);
    QFETCH(int, count);

    QList<SignatureKey> keys;
    QCOMPARE(parseSignatureKeys(list, &keys), valid);
    QCOMPARE(keys.size(), count);
    for (const SignatureKey &key : keys) {
        QCOMPARE(key.id.size(), 8);
        QCOMPARE(key.key.size(), 32);
    }
    if (count == 0)
        return;
    // minisign names a key by its id as a little-endian number in hex, without
    // leading zeros: one key in sixteen has fewer than sixteen digits.
    QFile file(path(QStringLiteral("a.pub")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QByteArray id = keys.first().id;
    std::reverse(id.begin(), id.end());
    // Going through a number drops the zeros: id bytes EF CD AB 89 67 45 23 01 reverse to
    // 0123456789ABCDEF and print as 123456789ABCDEF. The rows that get here list key a first, so
    // its file is the one to compare with.
    const QByteArray digits = QByteArray::number(id.toHex().toULongLong(nullptr, 16), 16).toUpper();
    const QByteArray line = file.readLine().trimmed();
    QVERIFY2(line.endsWith(' ' + digits), line.constData());
}

void SignatureTest::builtInKeys()
{
    QList<SignatureKey> expected;
    QVERIFY(parseSignatureKeys(TARNWICK_BUILT_IN_KEYS, &expected));
    const QList<SignatureKey> keys = builtInSignatureKeys();
    QCOMPARE(keys.size(), expected.size());
    for (int i = 0; i < keys.size(); ++i)
        QCOMPARE(keys.at(i).key, expected.at(i).key);
    // Holds for a build with keys and for one without: signatures are demanded exactly when the
    // built-in list has an entry.
    QCOMPARE(signaturesRequired(), !expected.isEmpty());
}

int main(int argc, char **argv)
{
    // Made first and so destroyed last, after the test and the application. The isolation is in
    // place before the application object exists.
    QTemporaryDir root;
    TestEnvironment::isolate(root.path());
    QCoreApplication app(argc, argv);
    SignatureTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_signature.moc"
