// The statement of freshness: what an online key signs about the answer, and how a
// build with such a key refuses an answer that is stale, rolled back or not the
// publisher's current one. Keys are real minisign keys, made at configure time
// without a password; the test signs as minisign does (libsodium), so that it runs
// where minisign does not, under Wine too.
#include "freshnessstatement.h"
#include "installationfixture.h"
#include "keylist.h"
#include "packagesignature.h"
#include "releasecheck.h"
#include "runlog.h"
#include "testenvironment.h"
#include "testhelpers.h"
#include "testhttpserver.h"
#include "updateconfig.h"
#include "updaterun.h"
#include "zipfixture.h"

#include <QNetworkAccessManager>
#include <QSignalSpy>

#include <sodium.h>

using namespace TestHelpers;

namespace {
// A minisign secret key made with -W: its fields in the clear.
struct SecretKey
{
    QByteArray id;
    QByteArray secret; // 64 bytes, Ed25519
};

// Takes the second line of a minisign secret key file and returns its two useful fields. On any
// failure, be it sodium_init, the length or the header, the key comes back with empty fields
// instead of an error, so callers test id.isEmpty(), as initTestCase does.
SecretKey readSecretKey(const QByteArray &line)
{
    // libsodium must be initialised before its other calls. A repeated call returns 1, not a
    // negative number, so reading several keys in a row passes here.
    if (sodium_init() < 0)
        return SecretKey();
    const QByteArray bytes = QByteArray::fromBase64(line.trimmed());
    SecretKey key;
    // "Ed", the KDF (none: two zero bytes), "B2", salt, limits, then the key id and key.
    if (bytes.size() != 158 || !bytes.startsWith("Ed") || bytes.mid(2, 2) != QByteArray(2, '\0'))
        return key;
    // The offsets follow from the field sizes: 2 + 2 + 2 bytes of algorithm names, 32 of salt and
    // 8 + 8 of limits make 54. The id takes 54 to 61 and the secret 62 to 125, and a 32-byte
    // checksum fills the rest up to 158.
    key.id = bytes.mid(54, 8);
    key.secret = bytes.mid(62, 64);
    return key;
}

// Makes one raw 64-byte signature. A key that readSecretKey could not read has an empty secret and
// gives an empty result here, so libsodium is never handed a buffer shorter than the 64 bytes it
// reads.
QByteArray ed25519(const SecretKey &key, const QByteArray &message)
{
    if (key.secret.size() != int(crypto_sign_SECRETKEYBYTES))
        return QByteArray();
    // The buffer may start uninitialised because the signing call fills all of it. The length
    // pointer can be null since a detached Ed25519 signature has a fixed size.
    QByteArray signature(crypto_sign_BYTES, Qt::Uninitialized);
    crypto_sign_detached(reinterpret_cast<unsigned char *>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char *>(message.constData()), quint64(message.size()),
                         reinterpret_cast<const unsigned char *>(key.secret.constData()));
    return signature;
}

// A .minisig text over data with this trusted comment, as minisign -S makes it.
QByteArray minisignText(const SecretKey &key, const QByteArray &data, const QByteArray &comment)
{
    // The data is hashed first and the hash is signed, which is what the algorithm name "ED"
    // announces; "Ed" would mean a signature over the data itself. The hash must have the full 64
    // bytes, or a verifier would compute a different one.
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char *>(data.constData()),
                       quint64(data.size()), nullptr, 0);
    // libsodium's Ed25519 is deterministic: the same key and data give the same 64 bytes each
    // time. The tests rely on it, since they compute a signature once for the answer and again for
    // a statement's digest or for a text replacement, and the two must be identical.
    const QByteArray signature = ed25519(key, QByteArray(reinterpret_cast<const char *>(hash), sizeof hash));
    // The second signature covers the first one plus the comment, without the "trusted comment: "
    // prefix. This ties the comment to the signed data: changing a character of it, or moving it
    // to another signature, makes the text fail to verify.
    return "untrusted comment: signature from minisign secret key\n" + ("ED" + key.id + signature).toBase64()
           + "\ntrusted comment: " + comment + '\n' + ed25519(key, signature + comment).toBase64() + '\n';
}

// libsodium's 64-byte secret is the 32-byte seed followed by the 32-byte public key, so the second
// half is the public key and nothing has to be derived.
SignatureKey publicKeyOf(const SecretKey &key)
{
    return SignatureKey{key.id, key.secret.mid(32)};
}

// The base64 line of its minisign.pub.
QByteArray publicLine(const SecretKey &key)
{
    // 2 + 8 + 32 bytes make 42, which base64 turns into 56 characters without padding. The line
    // therefore holds no '=', and base64 has neither ',' nor ';', so it fits into a key list's
    // fields.
    return ("Ed" + key.id + key.secret.mid(32)).toBase64();
}

// Joins the keys with commas for one field of a key list. An empty list gives an empty text, so
// keyList writes "freshness=" with nothing after it when no freshness key is named.
QByteArray publicLines(const QList<SecretKey> &keys)
{
    QList<QByteArray> lines;
    for (const SecretKey &key : keys)
        lines << publicLine(key);
    return lines.join(',');
}

// Writes whole seconds and drops the milliseconds. A time that went through a statement can thus
// differ slightly from the QDateTime it was made from; tests that compare the two convert the
// expected time the same way.
QByteArray isoUtc(const QDateTime &time)
{
    return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ")).toLatin1();
}

// Signature texts and key lists are put into the XML answer through this. Code that later searches
// the answer for such a text must escape it too, or the search would miss whenever a character had
// been replaced.
QByteArray xmlEscaped(const QByteArray &text)
{
    return QString::fromUtf8(text).toHtmlEscaped().toUtf8();
}
} // namespace

// Each test builds an answer, signs its parts with the keys below, serves it from a local HTTP
// server and looks at what a ReleaseCheck or a whole UpdateRun makes of it. Qt Test runs the
// private slots in the order they are declared. A _data function builds its table before init()
// has made the server for the first row, so tables must not use the server.
class TrustTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void statementForm_data();
    void statementForm();
    void statementDecides_data();
    void statementDecides();
    void statementSignsTheSteering_data();
    void statementSignsTheSteering();
    void highestSerialIsKept();
    void deltaNeedsTheStatement();
    void buildWithoutFreshnessKey();
    void keyListDecides_data();
    void keyListDecides();
    void keyListIsKept();
    void listedKeyInstalls();

private:
    // What one run of check() ended with. After an offer or "no update" the error keeps its
    // default, which the tests compare with NoError.
    struct Outcome
    {
        QString offered; // the address, or "no update", or empty after a failure
        QString notes;   // what the offer box would show
        UpdateError error;
    };
    Outcome check(const UpdateConfig &config);
    // The answer at the check's address, its "@SERVER@" the server's own.
    void serve(QByteArray answer);
    UpdateConfig config() const;
    QByteArray packageSignature(const QString &version = QStringLiteral("2.0.0.001")) const;
    QByteArray statement(const QByteArray &fields, const SecretKey &key) const;
    QByteArray statementFields(qint64 serial, const QDateTime &expires, const QString &latest,
                               const QByteArray &signature) const;
    QByteArray answer(const QByteArray &statementText, bool offers = true,
                      const QByteArray &version = "2.0.0.001") const;

    // Read here: a table of cases is made before initTestCase when one case is asked for.
    SecretKey release = readSecretKey(TARNWICK_TEST_SECRET_KEY_LINE);
    // The keys have separate duties: release signs packages, freshness signs statements, root and
    // newRoot sign key lists. The key in other is in none of the lists that config() fills, so
    // what it signs must be refused until a key list names it.
    SecretKey freshness = readSecretKey(TARNWICK_TEST_FRESHNESS_KEY_LINE);
    SecretKey other = readSecretKey(TARNWICK_TEST_OTHER_KEY_LINE);
    SecretKey root = readSecretKey(TARNWICK_TEST_ROOT_KEY_LINE);
    SecretKey newRoot = readSecretKey(TARNWICK_TEST_NEW_ROOT_KEY_LINE);
    // A key list: its comment signed by each of signers.
    static QByteArray keyList(qint64 serial, const QList<SecretKey> &releaseKeys, const QList<SecretKey> &freshnessKeys,
                              const QList<SecretKey> &signers, const QList<SecretKey> &roots = {});
    QByteArray withKeys(QByteArray answerText, const QByteArray &chain) const;
    // Replaced by init() before each test function and each table row; baseUrl() and url() must be
    // asked for anew within the test.
    QScopedPointer<TestHttpServer> server;
    // Most tests never download these bytes; they matter through their signature and their size,
    // which the signed comment states. listedKeyInstalls serves a real zip in their place.
    const QByteArray package = "the package's bytes";
};

void TrustTest::initTestCase()
{
    // An empty id means that the key line could not be read. Stopping here gives one clear
    // failure, where later tests would fail on empty signatures.
    QVERIFY(!release.id.isEmpty() && !freshness.id.isEmpty() && !other.id.isEmpty());
    // The test's signing is minisign's: its text verifies as one that minisign made.
    MinisignSignature parsed;
    QCOMPARE(verifySignatureText(minisignText(release, package, "c"), {publicKeyOf(release)}, &parsed),
             SignatureCheck::Verified);
}

// A new server for each row starts with no responses and with request counts at zero, which
// statementDecides needs when it expects no request for the package.
void TrustTest::init()
{
    server.reset(new TestHttpServer);
    QVERIFY(server->listen());
}

UpdateConfig TrustTest::config() const
{
    UpdateConfig config;
    config.serviceUrl = server->baseUrl();
    config.version = QStringLiteral("1.1.0.001");
    config.signaturesRequired = true;
    config.keys = {publicKeyOf(release)};
    config.freshnessKeys = {publicKeyOf(freshness)};
    return config;
}

QByteArray TrustTest::packageSignature(const QString &version) const
{
    return minisignText(release, package,
                        QStringLiteral("product=Tarnwick Browser;version=%1;file=update_2.0.zip;size=%2")
                            .arg(version)
                            .arg(package.size())
                            .toUtf8());
}

// Builds the fixed fields in the order the parser demands; statementForm has a row in which
// another order is refused. Optional fields such as ";delta=", ";notes=" or ";rollout=" are
// appended by the tests, each with its own leading semicolon. The package field holds the digest
// of the signature text, not of the package.
QByteArray TrustTest::statementFields(qint64 serial, const QDateTime &expires, const QString &latest,
                                      const QByteArray &signature) const
{
    return "tarnwick-statement=1;serial=" + QByteArray::number(serial) + ";expires=" + isoUtc(expires)
           + ";latest=" + latest.toUtf8() + ";package=" + signatureDigest(signature);
}

// The fields serve both as the signed data and as the trusted comment. A verifier can thus take
// the data from the comment and needs no separate file.
QByteArray TrustTest::statement(const QByteArray &fields, const SecretKey &key) const
{
    return minisignText(key, fields, fields);
}

// With offers false just the result element changes: version, download and signature stay in the
// answer. An empty statementText leaves the statement element out altogether, which is how the
// tests produce StatementMissing.
QByteArray TrustTest::answer(const QByteArray &statementText, bool offers, const QByteArray &version) const
{
    QByteArray text = "<update>\n  <result>" + QByteArray(offers ? "true" : "false") + "</result>\n  <version>"
                      + version + "</version>\n  <download>@SERVER@" + packagePath.toUtf8()
                      + "</download>\n  <signature>\n" + xmlEscaped(packageSignature(QString::fromUtf8(version)))
                      + "  </signature>\n";
    if (!statementText.isEmpty())
        text += "  <statement>\n" + xmlEscaped(statementText) + "  </statement>\n";
    return text + "</update>\n";
}

// The address is filled in here and not in answer(), because tables of answers are built before
// the row's server exists. The argument is taken by value, so the replacement works on a copy and
// the caller's text keeps its marker.
void TrustTest::serve(QByteArray answer)
{
    server->setResponse(checkPath, respond(answer.replace("@SERVER@", server->baseUrl().toUtf8())));
}

// Runs one ReleaseCheck to its end and turns whichever of its three signals comes into an Outcome.
// It wants a response set by serve() beforehand, or the server has nothing to give at the check's
// address.
TrustTest::Outcome TrustTest::check(const UpdateConfig &runConfig)
{
    QNetworkAccessManager network;
    RunLog log;
    // Declared after the network manager and the log it is given pointers to, so that it is
    // destroyed before them.
    ReleaseCheck releaseCheck(runConfig, &network, &log);
    Outcome outcome;
    bool ended = false;
    // The signals are connected before start(), so a check that ends at once is caught too. The
    // lambdas write to this function's local variables, which is fine as long as the wait below
    // happens inside the function.
    connect(&releaseCheck, &ReleaseCheck::offered, this, [&](const Offer &offer) {
        outcome.offered = offer.package.url;
        outcome.notes = offer.notes;
        ended = true;
    });
    connect(&releaseCheck, &ReleaseCheck::noUpdate, this, [&] {
        outcome.offered = QStringLiteral("no update");
        ended = true;
    });
    connect(&releaseCheck, &ReleaseCheck::failed, this, [&](const UpdateError &error) {
        outcome.error = error;
        ended = true;
    });
    releaseCheck.start();
    // The wait runs the event loop, without which neither the client nor the server in this
    // process would get any further. After 60 seconds the text set here matches no expected offer,
    // so a comparison of offered fails with a readable reason.
    if (!QTest::qWaitFor([&] { return ended; }, 60000))
        outcome.offered = QStringLiteral("(the check did not end)");
    return outcome;
}

// All the rows start from one good head, and the refused ones mostly change a single thing in it.
// replace() edits in place, hence the QByteArray(head) copies.
void TrustTest::statementForm_data()
{
    QTest::addColumn<QByteArray>("comment");
    QTest::addColumn<bool>("valid");
    const QByteArray digest(64, 'a');
    const QByteArray head = "tarnwick-statement=1;serial=7;expires=2027-01-07T00:00:00Z;latest=2.0;package=" + digest;
    QTest::newRow("plain") << head << true;
    QTest::newRow("deltas, notes and a later field") << head + ";delta=1.0:" + digest + ";notes=" + digest
                                                            + ";rollout=50@2027-01-01T00:00:00Z" << true;
    QTest::newRow("another form") << QByteArray(head).replace("statement=1", "statement=2") << false;
    QTest::newRow("serial not a number") << QByteArray(head).replace("serial=7", "serial=-7") << false;
    // Nineteen nines are more than a qint64 can hold, whose largest value, 9223372036854775807,
    // also has 19 digits. A parser that let the number wrap round could take it for a small or
    // negative serial.
    QTest::newRow("serial too long") << QByteArray(head).replace("serial=7", "serial=" + QByteArray(19, '9')) << false;
    QTest::newRow("time without its zone") << QByteArray(head).replace("00:00:00Z", "00:00:00") << false;
    QTest::newRow("time with an offset") << QByteArray(head).replace("00:00:00Z", "00:00:00+02:00") << false;
    QTest::newRow("no latest") << QByteArray(head).replace("latest=2.0", "latest=") << false;
    QTest::newRow("digest in capitals") << head.toUpper().replace("TARNWICK-STATEMENT", "tarnwick-statement") << false;
    QTest::newRow("fields out of order") << "serial=7;tarnwick-statement=1;expires=2027-01-07T00:00:00Z;latest=2.0;package="
                                                + digest << false;
    // A delta is written as the version it starts from, a colon and the digest. With the digest
    // alone there would be no telling which installation it fits.
    QTest::newRow("delta without from") << head + ";delta=" + digest << false;
    QTest::newRow("notes twice") << head + ";notes=" + digest + ";notes=" + digest << false;
    QTest::newRow("a field without a value's sign") << head + ";critical" << false;
}

void TrustTest::statementForm()
{
    QFETCH(QByteArray, comment);
    QFETCH(bool, valid);
    const FreshnessStatement statement = parseFreshnessStatement(comment);
    QCOMPARE(statement.valid, valid);
    // The values are compared for the one row that has a rollout field, as it also carries a delta
    // and notes. For the other rows the verdict on validity is the whole test.
    if (!valid || !comment.contains("rollout"))
        return;
    QCOMPARE(statement.serial, qint64(7));
    QCOMPARE(statement.expires, QDateTime(QDate(2027, 1, 7), QTime(0, 0), Qt::UTC));
    // The statement says "delta=1.0:" and the lookup asks for "1.0.0": versions are compared by
    // their numbers, so a trailing zero must not hide the delta.
    QCOMPARE(statement.deltaDigest(QStringLiteral("1.0.0")), QByteArray(64, 'a'));
    QCOMPARE(statement.notes, QByteArray(64, 'a'));
    // A field this program does not read stays for the checks that come with it.
    QCOMPARE(statement.field(QStringLiteral("rollout")), QStringLiteral("50@2027-01-01T00:00:00Z"));
}

void TrustTest::statementDecides_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("offered"); // "package", "no update" or empty
    QTest::addColumn<UpdateError::Kind>("failure");
    QTest::addColumn<QString>("text");

    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Seven days ahead leaves the statements current for the whole run, although the table is
    // built once before its rows are run.
    const QDateTime week = now.addDays(7);
    const QByteArray signature = packageSignature();
    // The good statement: serial 5, valid for a week, naming the offered version and the digest of
    // the very signature that answer() puts beside it. The rows below vary one of these or the key
    // that signs.
    const QByteArray current = statementFields(5, week, QStringLiteral("2.0.0.001"), signature);
    const QString none;
    QTest::newRow("current") << answer(statement(current, freshness)) << "package" << UpdateError::NoError << none;
    QTest::newRow("missing") << answer(QByteArray()) << none << UpdateError::StatementMissing << none;
    QTest::newRow("missing, no update said") << answer(QByteArray(), false) << none << UpdateError::StatementMissing
                                             << none;
    // Noon of the day before is at least 12 hours past at any time of day, so the row cannot turn
    // current by chance. It also has whole seconds, so the text in the error equals isoUtc() of
    // it.
    const QDateTime yesterday(now.date().addDays(-1), QTime(12, 0), Qt::UTC);
    QTest::newRow("expired") << answer(statement(statementFields(5, yesterday, QStringLiteral("2.0.0.001"), signature),
                                                 freshness))
                             << none << UpdateError::StatementExpired << QString::fromLatin1(isoUtc(yesterday));
    // A stale "no update" is a failure of its own, never "No update.".
    QTest::newRow("expired, no update said")
        << answer(statement(statementFields(5, yesterday, QStringLiteral("1.1.0.001"), signature), freshness), false)
        << none << UpdateError::StatementExpired << QString::fromLatin1(isoUtc(yesterday));
    QTest::newRow("signed by the release key") << answer(statement(current, release)) << none
                                               << UpdateError::StatementRefused << none;
    QTest::newRow("signed by another key") << answer(statement(current, other)) << none
                                           << UpdateError::StatementRefused << none;
    // The comment stands in the text in clear, so the serial can be changed from 5 to 6 without
    // the key, but the signature over the comment no longer fits.
    QByteArray altered = statement(current, freshness);
    altered.replace("serial=5", "serial=6");
    QTest::newRow("altered") << answer(altered) << none << UpdateError::StatementRefused << none;
    // Properly signed by the right key, so the signature passes and the form is what gets it
    // refused. The error then quotes the comment that was read.
    QTest::newRow("not a statement") << answer(statement("product=Tarnwick Browser;version=2.0", freshness)) << none
                                     << UpdateError::StatementRefused << "product=Tarnwick Browser;version=2.0";
    QTest::newRow("a newer latest than offered")
        << answer(statement(statementFields(5, week, QStringLiteral("3.0"), signature), freshness)) << none
        << UpdateError::StatementNotLatest << "2.0.0.001";
    QTest::newRow("an older latest than offered")
        << answer(statement(statementFields(5, week, QStringLiteral("1.5"), signature), freshness)) << none
        << UpdateError::StatementNotLatest << "2.0.0.001";
    // A mirror that drops the offer cannot freeze the user at "No update.".
    QTest::newRow("the offer hidden") << answer(statement(current, freshness), false) << none
                                      << UpdateError::StatementNotLatest << none;
    QTest::newRow("nothing newer") << answer(statement(statementFields(5, week, QStringLiteral("1.1.0.001"), signature),
                                                       freshness), false)
                                   << "no update" << UpdateError::NoError << none;
    QTest::newRow("another package's signature")
        << answer(statement(statementFields(5, week, QStringLiteral("2.0.0.001"), packageSignature(QStringLiteral("2.0"))),
                            freshness))
        << none << UpdateError::StatementUncovered << none;
}

void TrustTest::statementDecides()
{
    QFETCH(QByteArray, answer);
    QFETCH(QString, offered);
    QFETCH(UpdateError::Kind, failure);
    QFETCH(QString, text);
    serve((answer));
    const Outcome outcome = check(config());
    QCOMPARE(outcome.error.kind, failure);
    // "package" in the table stands for an address that is known only now, once init() has started
    // this row's server.
    QCOMPARE(outcome.offered, offered == QLatin1String("package") ? server->url(packagePath) : offered);
    // For StatementNotLatest the text is compared even when the table leaves it empty: a hidden
    // offer has no version to report, and that is part of the expectation. For other failures an
    // empty text in the table means that the row does not look at it.
    if (failure == UpdateError::StatementNotLatest)
        QCOMPARE(outcome.error.text, text);
    else if (!text.isEmpty())
        QCOMPARE(outcome.error.text, text);
    // Nothing of the package is fetched before the answer is trusted.
    QCOMPARE(server->requestCount(packagePath), 0);
}

// The answer's own elements are unsigned and can be changed on the way. The rows pair them with
// the statement's fields to show that the signed field wins, and that a mismatch costs the notes
// or the rollout but not the offer.
void TrustTest::statementSignsTheSteering_data()
{
    QTest::addColumn<QByteArray>("elements"); // of the answer, beside its statement
    QTest::addColumn<QByteArray>("fields");   // of the statement, after its fixed ones
    QTest::addColumn<QString>("offered");     // "package" or "no update"
    QTest::addColumn<QString>("notes");

    const QByteArray notes = "<notes>Tabs open faster.</notes>\n";
    // The statement carries a digest of the notes, not their text. The notes are shown if the
    // digest of what the answer brings is the same; otherwise the release is still offered, with
    // empty notes.
    const QByteArray signedNotes = ";notes=" + textDigest(QStringLiteral("Tabs open faster."));
    const QByteArray nobody = "<rollout><start>2020-01-01T00:00:00Z</start><share>0</share></rollout>\n";
    const QString none;
    QTest::newRow("signed notes") << notes << signedNotes << "package" << "Tabs open faster.";
    QTest::newRow("notes changed on the way") << QByteArray("<notes>Install this now!</notes>\n") << signedNotes
                                              << "package" << none;
    QTest::newRow("notes the statement does not sign") << notes << QByteArray() << "package" << none;
    // A rollout to nobody, added on the way, would hold the release back for good.
    QTest::newRow("a rollout added on the way") << nobody << QByteArray() << "package" << none;
    // The other direction: a share of 0 signed in the statement holds the release back although
    // the answer says nothing of a rollout. Removing the element therefore does not release the
    // update early.
    QTest::newRow("the signed rollout, dropped on the way") << QByteArray() << QByteArray(";rollout=2020-01-01T00:00:00Z,0")
                                                            << "no update" << none;
    QTest::newRow("a signed critical release") << nobody << QByteArray(";critical=true") << "package" << none;
}

void TrustTest::statementSignsTheSteering()
{
    QFETCH(QByteArray, elements);
    QFETCH(QByteArray, fields);
    QFETCH(QString, offered);
    QFETCH(QString, notes);
    const QByteArray signature = packageSignature();
    QByteArray text = answer(statement(statementFields(5, QDateTime::currentDateTimeUtc().addDays(7),
                                                       QStringLiteral("2.0.0.001"), signature)
                                           + fields,
                                       freshness));
    // The closing tag occurs once in the answer, since embedded texts are escaped, so the elements
    // land once, just before the end.
    text.replace("</update>", elements + "</update>");
    serve(text);
    const Outcome outcome = check(config());
    QCOMPARE(outcome.error.kind, UpdateError::NoError);
    QCOMPARE(outcome.offered, offered == QLatin1String("package") ? server->url(packagePath) : offered);
    QCOMPARE(outcome.notes, notes);
}

// The steps build on each other through the stored record: serial 9 is kept, 8 is refused, 9 and
// 10 pass, a lapsed record of 1000000 gives way to 10, and 11 is kept for a limited time. Their
// order must stay.
void TrustTest::highestSerialIsKept()
{
    const QDateTime week = QDateTime::currentDateTimeUtc().addDays(7);
    const QByteArray signature = packageSignature();
    UpdateConfig first = config();
    // config() does not ask for recording, so a check that should leave its statement's serial
    // behind has to be told to.
    first.recordsStatement = true;
    serve((answer(statement(statementFields(9, week, QStringLiteral("2.0.0.001"),
                                                                            signature), freshness))));
    QCOMPARE(check(first).error.kind, UpdateError::NoError);

    // The next run reads what the first one saw: an older statement served again is refused.
    UpdateConfig next = config();
    UpdateConfig::readStatementRecord(&next);
    QCOMPARE(next.statementSerial, qint64(9));
    // The expected time goes through isoUtc() as well, because the statement carried it without
    // milliseconds; comparing with week directly would nearly always fail.
    QCOMPARE(next.statementUntil, QDateTime::fromString(QString::fromLatin1(isoUtc(week)), Qt::ISODate));
    serve((answer(statement(statementFields(8, week, QStringLiteral("2.0.0.001"),
                                                                            signature), freshness))));
    const Outcome rolledBack = check(next);
    QCOMPARE(rolledBack.error.kind, UpdateError::StatementRolledBack);
    // The error names both serials: text has the one served, expected the lowest that would have
    // been accepted.
    QCOMPARE(rolledBack.error.text, QStringLiteral("8"));
    QCOMPARE(rolledBack.error.expected, QStringLiteral("9"));

    // The same statement again, and a newer one, pass.
    for (const qint64 serial : {9, 10}) {
        serve((answer(statement(
                                           statementFields(serial, week, QStringLiteral("2.0.0.001"), signature),
                                           freshness))));
        QCOMPARE(check(next).error.kind, UpdateError::NoError);
    }

    // A serial binds only while its statement could be current: what a stolen key pushed up
    // holds for one expiry period at most.
    UpdateConfig::recordStatement(1000000, QDateTime::currentDateTimeUtc().addSecs(-1));
    UpdateConfig::readStatementRecord(&next);
    next.recordsStatement = true;
    // The server still gives the loop's last answer, serial 10. That is far below 1000000, yet it
    // passes because the record's time ran out a second ago.
    QCOMPARE(check(next).error.kind, UpdateError::NoError);
    // ...and the record that no longer binds gives way to the statement taken.
    UpdateConfig::readStatementRecord(&next);
    QCOMPARE(next.statementSerial, qint64(10));
    // And never longer than 31 days, whatever the statement said.
    UpdateConfig far = config();
    far.recordsStatement = true;
    serve((answer(statement(
                                       statementFields(11, QDateTime::currentDateTimeUtc().addYears(5),
                                                       QStringLiteral("2.0.0.001"), signature),
                                       freshness))));
    QCOMPARE(check(far).error.kind, UpdateError::NoError);
    UpdateConfig::readStatementRecord(&far);
    QCOMPARE(far.statementSerial, qint64(11));
    // The clock is read again here, later than when the record was made, so a limit of exactly 31
    // days counted from that moment still satisfies the comparison.
    QVERIFY(far.statementUntil <= QDateTime::currentDateTimeUtc().addDays(31));
}

void TrustTest::deltaNeedsTheStatement()
{
    // A delta from the installed version is offered only when the statement names its signature.
    const QDateTime week = QDateTime::currentDateTimeUtc().addDays(7);
    const QByteArray signature = packageSignature();
    // The signed comment must fit the case: "delta bytes" is 11 bytes long, and from names the
    // version that config() has installed.
    const QByteArray deltaSignature = minisignText(
        release, "delta bytes",
        "product=Tarnwick Browser;version=2.0.0.001;file=delta.zip;size=11;from=1.1.0.001");
    const QByteArray delta = "  <delta>\n    <from>1.1.0.001</from>\n    <download>@SERVER@/delta.zip"
                             "</download>\n    <signature>\n" + xmlEscaped(deltaSignature) + "    </signature>\n  </delta>\n";
    const QByteArray fields = statementFields(3, week, QStringLiteral("2.0.0.001"), signature);
    // Both turns serve the same delta with the same valid release signature; the statement's delta
    // field is all that differs. Without it the check falls back to the full package and does not
    // fail.
    for (const bool named : {true, false}) {
        const QByteArray stated = named ? fields + ";delta=1.1.0.001:" + signatureDigest(deltaSignature) : fields;
        QByteArray text = answer(statement(stated, freshness));
        text.replace("</update>", delta + "</update>");
        serve((text));
        const Outcome outcome = check(config());
        QCOMPARE(outcome.error.kind, UpdateError::NoError);
        QCOMPARE(outcome.offered, named ? server->url(QStringLiteral("/delta.zip")) : server->url(packagePath));
    }
}

void TrustTest::buildWithoutFreshnessKey()
{
    // Today's builds, with a release key alone, ask for no statement and read none.
    UpdateConfig today = config();
    today.freshnessKeys.clear();
    // The second answer carries a statement that is malformed and signed by a stranger. With a
    // freshness key it would be refused, so an offer here shows that it was not looked at.
    for (const QByteArray &text : {answer(QByteArray()), answer(statement("not a statement", other))}) {
        serve((text));
        const Outcome outcome = check(today);
        QCOMPARE(outcome.error.kind, UpdateError::NoError);
        QCOMPARE(outcome.offered, server->url(packagePath));
    }
}

// Writes one list as a minisign text per signer, all over the same comment, one after the other. A
// rotation of the root is thus one list in two texts. Without roots the root field is left out,
// which is different from naming none. The lists of a chain are joined by plain concatenation,
// oldest first.
QByteArray TrustTest::keyList(qint64 serial, const QList<SecretKey> &releaseKeys,
                             const QList<SecretKey> &freshnessKeys, const QList<SecretKey> &signers,
                             const QList<SecretKey> &roots)
{
    QByteArray comment = "tarnwick-keys=1;serial=" + QByteArray::number(serial) + ";release=" + publicLines(releaseKeys)
                         + ";freshness=" + publicLines(freshnessKeys);
    if (!roots.isEmpty())
        comment += ";root=" + publicLines(roots);
    QByteArray text;
    for (const SecretKey &signer : signers)
        text += minisignText(signer, comment, comment);
    return text;
}

// Puts the chain into the answer as its last element. The answer is a copy, so the caller's text
// stays without keys.
QByteArray TrustTest::withKeys(QByteArray answerText, const QByteArray &chain) const
{
    return answerText.replace("</update>", "  <keys>\n" + xmlEscaped(chain) + "  </keys>\n</update>");
}

void TrustTest::keyListDecides_data()
{
    QTest::addColumn<QByteArray>("chain");
    QTest::addColumn<bool>("byOther"); // the package is signed by the stranger's key, not the built-in one
    QTest::addColumn<UpdateError::Kind>("failure");
    QTest::addColumn<int>("code");

    const int none = 0;
    QTest::newRow("no list: the built-in key") << QByteArray() << false << UpdateError::NoError << none;
    QTest::newRow("the list keeps the built-in key") << keyList(2, {release}, {}, {root}) << false
                                                     << UpdateError::NoError << none;
    // A leaked release key is revoked, and its replacement trusted, without a new build.
    QTest::newRow("a revoked key") << keyList(2, {other}, {}, {root}) << false << UpdateError::SignatureRefused
                                   << int(SignatureCheck::UnknownKey);
    QTest::newRow("its replacement") << keyList(2, {other}, {}, {root}) << true << UpdateError::NoError << none;
    QTest::newRow("not signed by a root") << keyList(2, {other}, {}, {release}) << true << UpdateError::KeyListRefused
                                          << int(KeyListCheck::NotByRoot);
    QByteArray altered = keyList(2, {release}, {}, {root});
    // Just the readable comment changes, so no root's signature fits it any more. The failure is
    // the same as for a list signed by a stranger: NotByRoot.
    altered.replace("serial=2", "serial=3");
    QTest::newRow("altered") << altered << false << UpdateError::KeyListRefused << int(KeyListCheck::NotByRoot);
    QTest::newRow("not a key list") << QByteArray("nothing of the kind") << false << UpdateError::KeyListRefused
                                    << int(KeyListCheck::Malformed);
    // A new root: the old one and the new one sign the list that names it; later lists need the new one alone.
    const QByteArray rotation = keyList(2, {release}, {}, {root, newRoot}, {newRoot});
    QTest::newRow("a new root, signed by old and new") << rotation + keyList(3, {other}, {}, {newRoot}) << true
                                                       << UpdateError::NoError << none;
    QTest::newRow("a new root, signed by the old alone") << keyList(2, {release}, {}, {root}, {newRoot})
                                                         << false << UpdateError::KeyListRefused
                                                         << int(KeyListCheck::NewRootUnsigned);
    QTest::newRow("a new root, signed by the new alone") << keyList(2, {release}, {}, {newRoot}, {newRoot})
                                                         << false << UpdateError::KeyListRefused
                                                         << int(KeyListCheck::NotByRoot);
    QTest::newRow("the old root, after the new one took over")
        << rotation + keyList(3, {other}, {}, {root}) << true << UpdateError::KeyListRefused
        << int(KeyListCheck::NotByRoot);
    // Equal counts as not rising: the rotation has serial 2 and so has the list after it. With 3,
    // as in the row "a new root, signed by old and new", the same successor is accepted.
    QTest::newRow("serials not rising") << rotation + keyList(2, {other}, {}, {newRoot}) << true
                                        << UpdateError::KeyListRefused << int(KeyListCheck::SerialNotRising);
    // A freshness key from the list asks for a statement as a built-in one does.
    QTest::newRow("a listed freshness key") << keyList(2, {release}, {freshness}, {root}) << false
                                            << UpdateError::StatementMissing << none;
}

void TrustTest::keyListDecides()
{
    QFETCH(QByteArray, chain);
    QFETCH(bool, byOther);
    QFETCH(UpdateError::Kind, failure);
    QFETCH(int, code);
    UpdateConfig rooted = config();
    // The built-in freshness key is removed, so that a demand for a statement can come from the
    // key list alone, as the row "a listed freshness key" expects.
    rooted.freshnessKeys.clear();
    rooted.rootKeys = {publicKeyOf(root)};
    QByteArray text = answer(QByteArray());
    // Swaps the package's signature for one by the other key with the same comment, so the signer
    // is the only difference. The search finds the old text because signing it again gives the
    // same bytes; if the two comments drifted apart, a row could fail for the wrong reason.
    if (byOther)
        text.replace(xmlEscaped(packageSignature()),
                     xmlEscaped(minisignText(other, package,
                                             "product=Tarnwick Browser;version=2.0.0.001;file=update_2.0.zip;size="
                                                 + QByteArray::number(package.size()))));
    serve(chain.isEmpty() ? text : withKeys(text, chain));
    const Outcome outcome = check(rooted);
    QCOMPARE(outcome.error.kind, failure);
    QCOMPARE(outcome.error.code, code);
    if (failure == UpdateError::NoError)
        QCOMPARE(outcome.offered, server->url(packagePath));
}

void TrustTest::keyListIsKept()
{
    UpdateConfig rooted = config();
    rooted.freshnessKeys.clear();
    rooted.rootKeys = {publicKeyOf(root)};
    rooted.recordsKeys = true;
    // The list that revokes the built-in key is taken and stored...
    serve(withKeys(answer(QByteArray()), keyList(5, {other}, {}, {root})));
    // The package is signed by the key that this list has just revoked, so the check ends in a
    // failure. The list is stored all the same, which the next lines depend on: a revocation must
    // not wait for a successful update.
    QCOMPARE(check(rooted).error.code, int(SignatureCheck::UnknownKey));

    UpdateConfig next = UpdateConfig::fromSettings(server->baseUrl());
    QVERIFY(!next.keyChain.isEmpty());
    // Only the chain is carried over from the settings; the keys, root and version stay those of
    // the test's own configuration.
    rooted.keyChain = next.keyChain;
    // ...and obeyed when an answer carries none, or an older one that still names the revoked key.
    for (const QByteArray &chain : {QByteArray(), keyList(4, {release}, {}, {root})}) {
        serve(chain.isEmpty() ? answer(QByteArray()) : withKeys(answer(QByteArray()), chain));
        const Outcome outcome = check(rooted);
        QCOMPARE(outcome.error.kind, UpdateError::SignatureRefused);
        QCOMPARE(outcome.error.code, int(SignatureCheck::UnknownKey));
    }
    // A stored chain that no root signed is nothing: the settings are no proof.
    rooted.keyChain = keyList(9, {other}, {}, {other});
    serve(answer(QByteArray()));
    QCOMPARE(check(rooted).error.kind, UpdateError::NoError);
    // Today's builds, without a root, read no list at all.
    UpdateConfig today = config();
    today.freshnessKeys.clear();
    serve(withKeys(answer(QByteArray()), keyList(5, {other}, {}, {root})));
    QCOMPARE(check(today).error.kind, UpdateError::NoError);
}

// Goes through a whole UpdateRun, from the check to the replaced file, where the other tests stop
// at the answer. The built-in release key signs nothing that is installed here: the list from the
// root names other, and other signed the zip.
void TrustTest::listedKeyInstalls()
{
    // The package is verified again before it is unpacked: with the listed key, not the built-in one.
    InstallationFixture::WorkFolder work;
    QVERIFY(QDir().mkpath(work.install()));
    QVERIFY(writeFile(work.install() + QStringLiteral("/browser.exe"), "old"));
    const QByteArray zip = ZipFixture::bytes({ZipFixture::entry(QStringLiteral("browser.exe"), "new")});
    const QByteArray signature = minisignText(
        other, zip, "product=Tarnwick Browser;version=2.0.0.001;file=update_2.0.zip;size=" + QByteArray::number(zip.size()));
    QByteArray text = answer(QByteArray());
    // answer() signs the fixed package bytes, so its signature is exchanged for one over the real
    // zip, with that zip's size in the comment.
    text.replace(xmlEscaped(packageSignature()), xmlEscaped(signature));
    serve(withKeys(text, keyList(2, {other}, {}, {root})));
    server->setResponse(packagePath, respond(zip));

    UpdateConfig rooted = config();
    rooted.freshnessKeys.clear();
    rooted.rootKeys = {publicKeyOf(root)};
    // The downloads, the installation and the lock all lie in the test's work folder, so the run
    // does not touch a real installation or its lock.
    rooted.downloadFolder = work.filePath(QStringLiteral("home/tarnwick/"));
    rooted.installFolder = work.install();
    rooted.lockPath = work.filePath(QStringLiteral("tarnwick-updater.lock"));
    UpdateRun run(rooted);
    // The queued connection calls accept() from the event loop, after the run has finished
    // emitting offered, and not from inside that signal.
    connect(&run, &UpdateRun::offered, &run, &UpdateRun::accept, Qt::QueuedConnection);
    run.start();
    QVERIFY(QTest::qWaitFor([&run] { return run.state() == UpdateRun::Ended; }, 60000));
    // The failure is compared before the outcome, so that a run that went wrong reports its reason
    // and not merely that it did not update.
    QCOMPARE(run.failure().kind, UpdateError::NoError);
    QCOMPARE(run.outcome(), UpdateRun::Updated);
    QCOMPARE(readFile(work.install() + QStringLiteral("/browser.exe")), QByteArray("new"));
}

TARNWICK_TEST_GUILESS_MAIN(TrustTest)

#include "tst_trust.moc"
