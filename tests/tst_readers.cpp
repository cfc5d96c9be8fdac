// The pure pieces the window relies on: the service's answer, the package's
// file name, entry names and progress values; and the inflater of large entries.
#include "checkurl.h"
#include "downloadfolder.h"
#include "downloadprogress.h"
#include "entryname.h"
#include "inflatepieces.h"
#include "packagefilename.h"
#include "releasemetadata.h"
#include "streaminflater.h"
#include "testenvironment.h"
#include "testhelpers.h"
#include "updateinfo.h"

#include <QTextCodec>
#include <QUrl>
#include <QUrlQuery>

// The slots share no members, so each can run alone and in any order. Slots named like a free
// function, such as packageFileName, hide it inside the class, which is why the tests call that
// function with a leading "::".
class ReadersTest : public QObject
{
    Q_OBJECT

private slots:
    void updateInfo_data();
    void updateInfo();
    void undecodableBytesBecomeReplacements();
    void signatureIsReadAsWritten();
    void offeredVersionIsRead();
    void versionOrder_data();
    void versionOrder();
    void versionOrderIsTotal();
    void deltasAreRead();
    void releaseComment_data();
    void releaseComment();

    void packageFileName_data();
    void packageFileName();
    void downloadFolderIsUnderHome();
    void folderFailureNamesItsCause();

    void checkUrl_data();
    void checkUrl();

    void entryNames_data();
    void entryNames();

    void progress_data();
    void progress();

    void largeEntryStream_data();
    void largeEntryStream();
};

// Readable tells whether the body could be parsed; update and url tell what it offered. An answer
// can be readable and offer nothing, which is not the same as a failed check.
void ReadersTest::updateInfo_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("readable");
    QTest::addColumn<bool>("update");
    QTest::addColumn<QString>("url");

    const QByteArray url = "http://example.test/update_2.0.zip";
    QTest::newRow("offer") << "<r><result>true</result><download>" + url + "</download></r>" << true << true << QString(url);
    // The root's name is free, and an update without a download is still an update, with an empty
    // address.
    QTest::newRow("any root name") << QByteArray("<anything><result>true</result></anything>") << true << true << QString();
    QTest::newRow("download first") << "<r><download>" + url + "</download><result>true</result></r>" << true << true << QString(url);
    QTest::newRow("false") << QByteArray("<r><result>false</result></r>") << true << false << QString();
    // The text is compared exactly: neither another case nor a blank or line break next to the
    // word counts as true. Download addresses are trimmed, as the indented rows further down show.
    QTest::newRow("TRUE") << QByteArray("<r><result>TRUE</result></r>") << true << false << QString();
    QTest::newRow("space before") << QByteArray("<r><result> true</result></r>") << true << false << QString();
    QTest::newRow("line break after") << QByteArray("<r><result>true\n</result></r>") << true << false << QString();
    // The address is reported even where no update is announced, so code that uses it has to look
    // at updateAvailable as well.
    QTest::newRow("no result") << QByteArray("<r><download>x.zip</download></r>") << true << false << QString("x.zip");
    // One true among several results is enough, and the false after it doesn't take it back.
    // Downloads follow another rule: there the last one counts.
    QTest::newRow("one of several results") << QByteArray("<r><result>no</result><result>true</result><result>false</result></r>") << true << true << QString();
    QTest::newRow("last download wins") << QByteArray("<r><download>a.zip</download><result>true</result><download>b.zip</download></r>") << true << true << QString("b.zip");
    // Only direct children of the root are read, so both the result and the download one level
    // deeper are passed over.
    QTest::newRow("nested one level") << QByteArray("<r><inner><result>true</result><download>a.zip</download></inner></r>") << true << false << QString();
    // The root itself is not its own child, whatever it is called.
    QTest::newRow("root named result") << QByteArray("<result>true</result>") << true << false << QString();
    // An element with a prefix is not taken for the plain result.
    QTest::newRow("namespace prefix") << QByteArray("<r xmlns:u=\"urn:u\"><u:result>true</u:result></r>") << true << false << QString();
    QTest::newRow("comments and pi between") << QByteArray("<r>\n  <!-- note -->\n  <?pi data?>\n  <result>true</result>\n  <download>a.zip</download>\n</r>") << true << true << QString("a.zip");
    QTest::newRow("cdata text") << QByteArray("<r><result><![CDATA[true]]></result><download><![CDATA[a&b.zip]]></download></r>") << true << true << QString("a&b.zip");
    // Text inside a grandchild is left out, so the result's own text is "tr" + "e", which is not
    // true.
    QTest::newRow("grandchild completes no result") << QByteArray("<r><result>tr<b>u</b>e</result></r>") << true << false << QString();
    // The same rule the other way round: without the x of the grandchild, "tr" + "ue" gives true.
    QTest::newRow("grandchild inside result") << QByteArray("<r><result>tr<b>x</b>ue</result></r>") << true << true << QString();
    QTest::newRow("grandchild inside download") << QByteArray("<u><result>true</result><download>http://h/a<b>X</b>.zip</download></u>") << true << true << QString("http://h/a.zip");
    // After the inner c closes, the Z still belongs to b and is left out. Reading resumes with
    // ".zip" when b closes, so the depth has to be counted, not just noted.
    QTest::newRow("deeper inside download") << QByteArray("<u><download>http://h/a<b>X<c>Y</c>Z</b>.zip<d/></download></u>") << true << false << QString("http://h/a.zip");
    QTest::newRow("cdata beside a grandchild") << QByteArray("<r><result><![CDATA[tr]]><b>x</b>ue</result><download><![CDATA[a&b]]><b><![CDATA[X]]></b>.zip</download></r>") << true << true << QString("a&b.zip");
    QTest::newRow("empty body") << QByteArray() << false << false << QString();
    // The br is not closed, so the page is no well-formed XML. That keeps a proxy's error page
    // from passing as an answer without an update.
    QTest::newRow("html page") << QByteArray("<html><body><h1>502 Bad Gateway</h1><br></body></html>") << false << false << QString();
    QTest::newRow("plain text") << QByteArray("Service unavailable") << false << false << QString();
    // Well-formed, hence readable, but without a result it offers nothing.
    QTest::newRow("error document") << QByteArray("<error><code>500</code></error>") << true << false << QString();
    // A document type alone is accepted; what makes an answer unreadable is the entity declaration
    // in the row further down.
    QTest::newRow("doctype without entities") << QByteArray("<!DOCTYPE result><r><result>true</result></r>") << true << true << QString();
    QTest::newRow("indented download") << "<r>\n  <result>true</result>\n  <download>\n    " + url + "\n  </download>\n</r>" << true << true << QString(url);
    QTest::newRow("download with tabs and CRLF") << "<r><result>true</result><download>\t" + url + " \r\n</download></r>" << true << true << QString(url);
    // The declared entity would expand to true, but declaring one is enough to refuse the
    // document.
    QTest::newRow("entity declarations") << QByteArray("<!DOCTYPE r [<!ENTITY t \"true\">]><r><result>&t;</result></r>") << false << false << QString();
    // Character references and the predefined entities still work. They may split the text into
    // pieces, which have to be joined again before the comparison.
    QTest::newRow("text spread over entities") << QByteArray("<r><result>tr&#117;e</result><download>a&amp;b</download></r>") << true << true << QString("a&b");
    // The piece after the comment holds nothing but a blank and is dropped. In the "line break
    // after" row the break is in the same piece as the word and therefore counts.
    QTest::newRow("whitespace text between pieces") << QByteArray("<r><result>true<!-- c --> </result></r>") << true << true << QString();
    // A complete true result comes first, yet nothing of it is reported once the rest can't be
    // read. The 100,000 open elements also show that the reader copes with depth instead of
    // running out of stack.
    QTest::newRow("deep nesting") << QByteArray("<r><result>true</result>") + QByteArray("<a>").repeated(100000) << false << false << QString();
}

void ReadersTest::updateInfo()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, readable);
    QFETCH(bool, update);
    QFETCH(QString, url);

    const UpdateInfo info = readUpdateInfo(body);
    QCOMPARE(info.readable, readable);
    QCOMPARE(info.updateAvailable, update);
    QCOMPARE(info.downloadUrl, url);
    // The whole body is kept as text in unreadable cases too.
    QCOMPARE(info.text, QString::fromUtf8(body));
}

void ReadersTest::undecodableBytesBecomeReplacements()
{
    // GBK bytes under a declaration that names GBK: still read as UTF-8.
    const QByteArray gbk = QTextCodec::codecForName("GBK")->fromUnicode(QStringLiteral("更新"));
    // The declaration claims GBK, which a parser given the raw bytes would follow.
    const QByteArray body = "<?xml version=\"1.0\" encoding=\"GBK\"?><r><result>true</result><download>http://h/"
                            + gbk + ".zip</download></r>";
    const UpdateInfo info = readUpdateInfo(body);
    // Undecodable bytes alone don't make an answer unreadable; they just spoil the text they stand
    // in.
    QVERIFY(info.readable);
    QVERIFY(info.updateAvailable);
    QVERIFY(info.downloadUrl.startsWith(QStringLiteral("http://h/")));
    QVERIFY(info.downloadUrl.contains(QChar(QChar::ReplacementCharacter)));
    QVERIFY(!info.downloadUrl.contains(QStringLiteral("更新")));
}

// The expected names hold a dot even where the URL has none. A base name that is missing or not
// usable becomes unnamed_download and sets unnamed, while the suffix is kept.
void ReadersTest::packageFileName_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<bool>("unnamed");

    QTest::newRow("plain") << "http://h/files/update_2.0.zip" << "update_2.0.zip" << false;
    QTest::newRow("two dots") << "http://h/update.tar.zip" << "update.tar.zip" << false;
    // The query has a dot of its own, so it must be cut off before the suffix is looked for.
    QTest::newRow("query ignored") << "http://h/update.tar.zip?token=1&x=a.b" << "update.tar.zip" << false;
    QTest::newRow("fragment ignored") << "http://h/update.zip#part.2" << "update.zip" << false;
    QTest::newRow("no dot") << "http://h/download" << "download." << false;
    // The dot belongs to the folder v2.0, not to the last segment, so it must not be taken for the
    // start of a suffix.
    QTest::newRow("dotted folder") << "http://h/v2.0/download" << "download." << false;
    QTest::newRow("trailing slash") << "http://h/files/" << "unnamed_download." << true;
    QTest::newRow("empty path") << "http://h" << "unnamed_download." << true;
    QTest::newRow("empty url") << "" << "unnamed_download." << true;
    // With nothing before the dot there is no base name, but the suffix is still of use.
    QTest::newRow("suffix only") << "http://h/.zip" << "unnamed_download.zip" << true;
    QTest::newRow("percent decoded") << "http://h/update%20v2.zip" << "update v2.zip" << false;
    // %5C decodes to a backslash, which separates folders on Windows. The check therefore has to
    // come after decoding; on the raw URL this would look like one harmless segment.
    QTest::newRow("decoded backslash") << "http://h/..%5C..%5Cevil.zip" << "unnamed_download.zip" << true;
    QTest::newRow("backslash in name") << "http://h/a%5Cb.zip" << "unnamed_download.zip" << true;
    // Decodes to the parent folder, and joined to the download folder it would name the folder
    // above.
    QTest::newRow("dot dot") << "http://h/files/%2E%2E" << "unnamed_download." << true;
    QTest::newRow("dot") << "http://h/files/%2E" << "unnamed_download." << true;
}

void ReadersTest::packageFileName()
{
    QFETCH(QString, url);
    QFETCH(QString, fileName);
    QFETCH(bool, unnamed);

    const PackageFileName name = ::packageFileName(url);
    QCOMPARE(name.fileName, fileName);
    QCOMPARE(name.unnamed, unnamed);
    // Whatever the URL, the name stays one file inside the download folder.
    const QString path = QDir::cleanPath(downloadFolder() + name.fileName);
    // cleanPath() has resolved any ".." by now, so a name that climbed out or added a folder would
    // change the parent compared here. absolutePath() returns no trailing slash, while
    // downloadFolder() has one.
    QCOMPARE(QFileInfo(path).absolutePath() + QLatin1Char('/'), downloadFolder());
}

void ReadersTest::downloadFolderIsUnderHome()
{
#ifdef Q_OS_WIN
    // The profile folder as the environment names it, where Qt's home path would not follow.
    QCOMPARE(downloadFolder(), QDir::fromNativeSeparators(qEnvironmentVariable("USERPROFILE")) + QStringLiteral("/tarnwick/"));
#else
    // The result ends in a slash, which the tests rely on when they append a file name directly.
    QCOMPARE(downloadFolder(), QDir::homePath() + QStringLiteral("/tarnwick/"));
#endif
}

void ReadersTest::signatureIsReadAsWritten()
{
    // The lines of a .minisig file, indented as an answer is; the last one counts,
    // and one inside another element does not.
    const QByteArray body = "<update>\n  <signature>old</signature>\n  <signature>\n    untrusted comment: x\n"
                            "    RUQ=\n    trusted comment: a &amp; b\n    AA==\n  </signature>\n"
                            "  <other><signature>nested</signature></other>\n</update>";
    // Two signatures stand right under the root and one inside another element; the second of the
    // direct ones is expected.
    const UpdateInfo info = readUpdateInfo(body);
    QVERIFY(info.readable);
    // Nothing is trimmed: the first line break, the indentation and the blanks before the closing
    // tag are all still there. XML escapes are resolved, so "&amp;" has become "&".
    QCOMPARE(info.signature, QStringLiteral("\n    untrusted comment: x\n    RUQ=\n    trusted comment: a & b\n    AA==\n  "));
    QVERIFY(readUpdateInfo("<update><result>true</result></update>").signature.isEmpty());
    // The own-text rule of the download holds here as well: the x of the inner element is left
    // out.
    QCOMPARE(readUpdateInfo("<update><signature>RUQ=<b>x</b>AA==</signature></update>").signature, QStringLiteral("RUQ=AA=="));
}

void ReadersTest::offeredVersionIsRead()
{
    // Two versions are direct children and one is nested. The later direct one wins, though it
    // isn't the last version in the document.
    const UpdateInfo info = readUpdateInfo("<u>\n <version>\n  2.0.0.001\n </version><version>3.0</version><x><version>9</version></x></u>");
    QVERIFY(info.readable);
    QVERIFY(info.hasVersion);
    // The last direct child, without the indentation around it.
    QCOMPARE(info.version, QStringLiteral("3.0"));
    // hasVersion is the flag for an answer that gave no version at all.
    QVERIFY(!readUpdateInfo("<u><result>true</result></u>").hasVersion);
}

void ReadersTest::deltasAreRead()
{
    // Each delta's children by their own text, the last of a name counting; a
    // delta anywhere but right under the root is none.
    const UpdateInfo info = readUpdateInfo(
        "<update>\n  <result>true</result>\n  <download>http://h/full.zip</download>\n"
        "  <delta>\n    <from> 1.9.0.004 </from>\n    <download>\n      http://h/d<b>X</b>1.zip\n    </download>\n"
        "    <signature>\n    untrusted comment: d\n  </signature>\n    <x><from>9</from></x>\n  </delta>\n"
        "  <delta><from>1.8</from><from>1.7</from></delta>\n"
        "  <other><delta><from>1.6</from><download>http://h/n.zip</download></delta></other>\n"
        "  <from>1.5</from>\n</update>");
    QVERIFY(info.readable);
    // The delta's own download, which comes later in the document, must not replace the one of the
    // full package.
    QCOMPARE(info.downloadUrl, QStringLiteral("http://h/full.zip"));
    // The only signature sits inside a delta, so the full package has none.
    QCOMPARE(info.signature, QString());
    // The third delta stands inside another element and isn't counted.
    QCOMPARE(info.deltas.size(), 2);
    // The blanks around the text are trimmed, and the from inside x is one level too deep to
    // count.
    QCOMPARE(info.deltas.at(0).from, QStringLiteral("1.9.0.004"));
    QVERIFY(info.deltas.at(0).hasDownloadUrl);
    QCOMPARE(info.deltas.at(0).downloadUrl, QStringLiteral("http://h/d1.zip"));
    QCOMPARE(info.deltas.at(0).signature, QStringLiteral("\n    untrusted comment: d\n  "));
    // Of the two in this delta the last counts. The 1.5 right under the root belongs to no delta.
    QCOMPARE(info.deltas.at(1).from, QStringLiteral("1.7"));
    // A delta without a download is still listed; the flag is what tells it apart.
    QVERIFY(!info.deltas.at(1).hasDownloadUrl);
    QVERIFY(readUpdateInfo("<update><result>true</result></update>").deltas.isEmpty());
}

namespace {
// The order is what compareVersions(a, b) must return: -1 where a is the older, 0 where they are
// equal, 1 where a is the newer.
struct VersionPair
{
    QString a;
    QString b;
    int order = 0;
};

// Reads the pairs from a tab-separated table in the source tree. A file that can't be opened gives
// an empty list and no error, so versionOrder() would just run fewer rows; the size check in
// versionOrderIsTotal() is what fails then.
QList<VersionPair> sharedVersionPairs()
{
    QList<VersionPair> pairs;
    QFile file(QStringLiteral(TARNWICK_SOURCE_DIR "/tests/data/version-order.txt"));
    if (!file.open(QIODevice::ReadOnly))
        return pairs;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split('\t');
        // Skips comments, empty lines and, without a word, lines that don't have exactly three
        // fields, such as one typed with blanks in place of tabs.
        if (line.startsWith('#') || fields.size() != 3)
            continue;
        // toInt() gives 0 for text that is no number, so a mistyped order would claim that the two
        // versions are equal.
        pairs.append({QString::fromUtf8(fields.at(0)), QString::fromUtf8(fields.at(1)), fields.at(2).toInt()});
    }
    return pairs;
}
} // namespace

void ReadersTest::versionOrder_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<int>("order");
    QTest::newRow("equal") << "2.0.0.001" << "2.0.0.001" << 0;
    // Parts are compared by value, so 001 and 1 are equal.
    QTest::newRow("leading zeros") << "2.0.0.001" << "2.0.0.1" << 0;
    QTest::newRow("missing parts are zero") << "2.0" << "2.0.0.0" << 0;
    // As text "10" would come before "9"; as numbers 9 is smaller than 10.
    QTest::newRow("by number") << "1.9" << "1.10" << -1;
    QTest::newRow("last part") << "1.1.0.001" << "1.1.0.002" << -1;
    // The first part that differs decides: 10 against 9, whatever follows.
    QTest::newRow("first part decides") << "10.0" << "9.99.99" << 1;
    // The second part has 21 digits and differs in the last one. A conversion to 64 bits would
    // overflow and lose the difference.
    QTest::newRow("longer than 64 bits") << "1.123456789012345678901" << "1.123456789012345678900" << 1;
    QTest::newRow("text where not a number") << "2.0.beta" << "2.0.rc" << -1;
    // A number sorts before text. The rule has to be the same wherever the two meet, or versions
    // could form a cycle.
    QTest::newRow("a number against text") << "2.0.1" << "2.0.rc" << -1;
    QTest::newRow("extra part") << "2.0" << "2.0.1" << -1;
    // The pairs tools/tarnwick-publish is held to as well.
    for (const VersionPair &pair : sharedVersionPairs())
        QTest::newRow(qPrintable(pair.a + QStringLiteral(" : ") + pair.b)) << pair.a << pair.b << pair.order;
}

void ReadersTest::versionOrderIsTotal()
{
    // Every version of the table against every two others: a cycle, such as
    // 2.0.10 < 2.0.1a < 2.0.2 < 2.0.10, would bring genuine old releases back.
    QStringList versions{QStringLiteral("2.0.0.001"), QStringLiteral("1.123456789012345678901"), QStringLiteral("rc"),
                         QStringLiteral("2.0.0-"), QStringLiteral("2.0.0+"), QStringLiteral("2.0..1"),
                         QStringLiteral("2.0.0-rc.1.x"), QStringLiteral("2.0.1a.5"), QStringLiteral("v2.0")};
    for (const VersionPair &pair : sharedVersionPairs())
        versions << pair.a << pair.b;
    // The table repeats versions across its pairs, and the loops below grow with the cube of the
    // count.
    versions.removeDuplicates();
    // Fails if the shared table was missing or nearly empty, as the list above has just nine
    // entries of its own.
    QVERIFY(versions.size() > 40);
    for (const QString &a : versions) {
        QCOMPARE(compareVersions(a, a), 0);
        for (const QString &b : versions) {
            const int ab = compareVersions(a, b);
            // Swapping the two must flip the sign exactly, so the result has to be -1, 0 or 1 and
            // not just any negative or positive number.
            QVERIFY2(ab == -compareVersions(b, a), qPrintable(a + QStringLiteral(" / ") + b));
            for (const QString &c : versions) {
                const int bc = compareVersions(b, c);
                const int ac = compareVersions(a, c);
                // If a comes no later than b, and b no later than c, then a must come no later
                // than c. It may equal c only where both steps were equal: -1 and 0 must give a
                // negative result. Triples in another order need no check here, since the loops
                // reach them in their sorted order as well.
                if (ab <= 0 && bc <= 0)
                    QVERIFY2(ac <= 0 && (ac < 0 || (ab == 0 && bc == 0)),
                             qPrintable(a + QStringLiteral(" / ") + b + QStringLiteral(" / ") + c));
            }
        }
    }
}

void ReadersTest::versionOrder()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(int, order);
    QCOMPARE(compareVersions(a, b), order);
    // The rows give one direction; the other is derived, so a comparison that favours its first
    // argument is caught.
    QCOMPARE(compareVersions(b, a), -order);
}

// The format is strict: product, version, file and size in that order, then optionally target,
// then optionally from. The valid rows must use the product and file name that releaseComment()
// compares with. In the invalid rows the columns after valid are fillers, as the test returns
// before reading them.
void ReadersTest::releaseComment_data()
{
    QTest::addColumn<QByteArray>("comment");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("version");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("target");
    QTest::newRow("release") << QByteArray("product=Tarnwick Browser;version=2.0.0.001;file=tarnwick-2.0.0.001.zip;size=1234567")
                             << true << "2.0.0.001" << qint64(1234567) << "" << "";
    QTest::newRow("delta") << QByteArray("product=Tarnwick Browser;version=2.0.0.001;file=tarnwick-2.0.0.001.zip;size=1234567;from=1.9.0.004")
                           << true << "2.0.0.001" << qint64(1234567) << "1.9.0.004" << "";
    // A field that is present must have a value; a release without from has to leave the field
    // out.
    QTest::newRow("empty from") << QByteArray("product=T;version=2.0;file=a.zip;size=1;from=") << false << "" << qint64(-1) << "" << "";
    // The right fields in another place are refused, so there is just one way to write a given
    // release.
    QTest::newRow("from first") << QByteArray("from=1.9;product=T;version=2.0;file=a.zip;size=1") << false << ""
                                << qint64(-1) << "" << "";
    QTest::newRow("from twice") << QByteArray("product=T;version=2.0;file=a.zip;size=1;from=1.9;from=1.8") << false << ""
                                << qint64(-1) << "" << "";
    // A trailing semicolon opens a further, empty field and is refused.
    QTest::newRow("a semicolon after from") << QByteArray("product=T;version=2.0;file=a.zip;size=1;from=1.9;") << false
                                            << "" << qint64(-1) << "" << "";
    QTest::newRow("older form") << QByteArray("Tarnwick Browser 2.0.0.001") << false << "" << qint64(-1) << "" << "";
    QTest::newRow("fields out of order") << QByteArray("version=2.0;product=Tarnwick Browser;file=a.zip;size=1") << false << ""
                                         << qint64(-1) << "" << "";
    // Unknown fields are refused, not skipped.
    QTest::newRow("a field more") << QByteArray("product=T;version=2.0;file=a.zip;size=1;x=y") << false << "" << qint64(-1) << "" << "";
    QTest::newRow("empty version") << QByteArray("product=T;version=;file=a.zip;size=1") << false << "" << qint64(-1) << "" << "";
    // Plain digits are wanted: neither an exponent nor, in the next row, a sign is accepted.
    QTest::newRow("size not a number") << QByteArray("product=T;version=2.0;file=a.zip;size=1e6") << false << "" << qint64(-1) << "" << "";
    QTest::newRow("negative size") << QByteArray("product=T;version=2.0;file=a.zip;size=-1") << false << "" << qint64(-1) << "" << "";
    // Twenty digits are more than a qint64 holds, and the comment is refused instead of the size
    // wrapping around or being cut.
    QTest::newRow("size beyond 64 bits") << QByteArray("product=T;version=2.0;file=a.zip;size=99999999999999999999") << false
                                         << "" << qint64(-1) << "" << "";
    // The target is taken as it stands, slashes included, and isn't split into parts.
    QTest::newRow("target") << QByteArray("product=Tarnwick Browser;version=2.0.0.001;file=tarnwick-2.0.0.001.zip;size=12;target=windows-x64/zh_CN/stable")
                            << true << "2.0.0.001" << qint64(12) << "" << "windows-x64/zh_CN/stable";
    // Both optional fields together, in the one order that is accepted; the row after the next
    // line swaps them and is refused.
    QTest::newRow("target, then from") << QByteArray("product=Tarnwick Browser;version=2.0.0.001;file=tarnwick-2.0.0.001.zip;size=12;target=w;from=1.9")
                                       << true << "2.0.0.001" << qint64(12) << "1.9" << "w";
    QTest::newRow("from, then target") << QByteArray("product=T;version=2.0;file=a.zip;size=1;from=1.9;target=w") << false
                                       << "" << qint64(-1) << "" << "";
    QTest::newRow("target before size") << QByteArray("product=T;version=2.0;file=a.zip;target=w;size=1") << false
                                        << "" << qint64(-1) << "" << "";
    QTest::newRow("empty target") << QByteArray("product=T;version=2.0;file=a.zip;size=1;target=") << false << ""
                                  << qint64(-1) << "" << "";
    QTest::newRow("target twice") << QByteArray("product=T;version=2.0;file=a.zip;size=1;target=w;target=w") << false << ""
                                  << qint64(-1) << "" << "";
    // Nothing is trimmed, so " version" with its blank is not the field version.
    QTest::newRow("blank around") << QByteArray("product=T; version=2.0;file=a.zip;size=1") << false << "" << qint64(-1) << "" << "";
}

void ReadersTest::releaseComment()
{
    QFETCH(QByteArray, comment);
    QFETCH(bool, valid);
    QFETCH(QString, version);
    QFETCH(qint64, size);
    QFETCH(QString, from);
    QFETCH(QString, target);
    const ReleaseMetadata release = parseReleaseComment(comment);
    QCOMPARE(release.valid, valid);
    // For a refused comment nothing but the flag is specified, so the other members are not looked
    // at.
    if (!valid)
        return;
    QCOMPARE(release.product, QStringLiteral("Tarnwick Browser"));
    QCOMPARE(release.version, version);
    QCOMPARE(release.file, QStringLiteral("tarnwick-2.0.0.001.zip"));
    QCOMPARE(release.size, size);
    QCOMPARE(release.from, from);
    QCOMPARE(release.target, target);
}

void ReadersTest::folderFailureNamesItsCause()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString reason;
    // None of the three folders exists yet, so the missing parents have to be made as well. The
    // trailing slash must do no harm.
    QVERIFY(makeFolder(dir.filePath(QStringLiteral("a/b/c/")), &reason));
    QVERIFY(QFileInfo(dir.filePath(QStringLiteral("a/b/c"))).isDir());
    // Asking again for a folder that is already there is a success, which a second run depends on.
    QVERIFY(makeFolder(dir.filePath(QStringLiteral("a/b/c/")), &reason));

    // A plain file in the way, used in three places below: as a parent of the wanted folder, as
    // the folder itself, and with a trailing slash. The same cause must be named for each.
    QFile blocker(dir.filePath(QStringLiteral("file")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QVERIFY(!makeFolder(dir.filePath(QStringLiteral("file/tarnwick/")), &reason));
    QCOMPARE(reason, QStringLiteral("Not a directory"));
    QVERIFY(!makeFolder(dir.filePath(QStringLiteral("file")), &reason));
    QCOMPARE(reason, QStringLiteral("Not a directory"));
    QVERIFY(!makeFolder(dir.filePath(QStringLiteral("file/")), &reason));
    QCOMPARE(reason, QStringLiteral("Not a directory"));
}

// The last column is compared byte for byte, since encoding is what can go wrong here. The service
// address may bring a path, slashes at its end, a query or a fragment of its own.
void ReadersTest::checkUrl_data()
{
    QTest::addColumn<QString>("service");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QByteArray>("sent"); // the address as it goes on the wire

    const QString base = QStringLiteral("https://updates.example.com/tarnwick");
    QTest::newRow("ordinary") << base << "1.1.0.001" << QByteArray("https://updates.example.com/tarnwick/clientversion?versionNumber=1.1.0.001");
    // Slashes at the end are removed before the path is added, so no empty segment comes before
    // clientversion.
    QTest::newRow("trailing slashes") << base + "//" << "1.1.0.001" << QByteArray("https://updates.example.com/tarnwick/clientversion?versionNumber=1.1.0.001");
    QTest::newRow("host only") << "http://127.0.0.1:8080" << "2.0" << QByteArray("http://127.0.0.1:8080/clientversion?versionNumber=2.0");
    // The parameter is sent even when it is empty, so the request keeps its form.
    QTest::newRow("empty version") << base << "" << QByteArray("https://updates.example.com/tarnwick/clientversion?versionNumber=");
    // A bare "#" would start the fragment, which isn't sent: the service would see 2.0 instead of
    // 2.0#rc1.
    QTest::newRow("fragment sign") << base << "2.0#rc1" << QByteArray("https://updates.example.com/tarnwick/clientversion?versionNumber=2.0%23rc1");
    // Left bare, the "&" would end the version and make channel a parameter of its own.
    QTest::newRow("ampersand and equals") << base << "2.0&channel=beta" << QByteArray("https://updates.example.com/tarnwick/clientversion?versionNumber=2.0%26channel%3Dbeta");
    // Many servers read a bare "+" in a query as a blank, so it goes out as %2B, and the blank as
    // %20.
    QTest::newRow("plus and space") << base << "1.0+beta 2" << QByteArray("https://updates.example.com/tarnwick/clientversion?versionNumber=1.0%2Bbeta%202");
    // The percent sign itself must be encoded, or it would be read as the start of an escape.
    QTest::newRow("percent") << base << "100%" << QByteArray("https://updates.example.com/tarnwick/clientversion?versionNumber=100%25");
    QTest::newRow("chinese") << base << QString::fromUtf8("版本1") << QByteArray("https://updates.example.com/tarnwick/clientversion?versionNumber=%E7%89%88%E6%9C%AC1");
    // The path goes in before the service's own query, and the version comes after the parameters
    // already there.
    QTest::newRow("service with a query") << base + "?channel=beta" << "1.1.0.001" << QByteArray("https://updates.example.com/tarnwick/clientversion?channel=beta&versionNumber=1.1.0.001");
    QTest::newRow("service with a query and slash") << base + "/?a=1&b=2" << "1.1" << QByteArray("https://updates.example.com/tarnwick/clientversion?a=1&b=2&versionNumber=1.1");
    // The fragment of the service address is dropped, as it has no place in a request.
    QTest::newRow("service with a fragment") << base + "#top" << "1.1" << QByteArray("https://updates.example.com/tarnwick/clientversion?versionNumber=1.1");
}

void ReadersTest::checkUrl()
{
    QFETCH(QString, service);
    QFETCH(QString, version);
    QFETCH(QByteArray, sent);

    const QUrl url = ::checkUrl(service, version);
    QVERIFY2(url.isValid(), qPrintable(url.errorString()));
    // toEncoded() gives the bytes that are sent; a readable form of the URL could hide a missing
    // escape.
    QCOMPARE(url.toEncoded(), sent);
    // The service reads back exactly the version that was stored.
    QCOMPARE(QUrlQuery(url).queryItemValue(QStringLiteral("versionNumber"), QUrl::FullyDecoded), version);
}

// The path column is the name with its backslashes turned into slashes, and is given for unsafe
// names too. That a name can be converted says nothing about whether it may be written.
void ReadersTest::entryNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("safe");
    QTest::addColumn<bool>("directory");
    QTest::addColumn<QString>("path");

    QTest::newRow("file") << "browser.exe" << true << false << "browser.exe";
    QTest::newRow("in folder") << "res/app.pak" << true << false << "res/app.pak";
    QTest::newRow("backslash folder") << "res\\app.pak" << true << false << "res/app.pak";
    QTest::newRow("directory") << "res/" << true << true << "res/";
    // A backslash at the end marks a folder just as a slash does.
    QTest::newRow("backslash directory") << "res\\" << true << true << "res/";
    // Two dots are a parent only when they are a whole component; inside a name they are ordinary
    // characters.
    QTest::newRow("dots inside a name") << "a..b/c...d" << true << false << "a..b/c...d";
    QTest::newRow("current folder") << "./a" << true << false << "./a";
    QTest::newRow("parent") << "../a" << false << false << "../a";
    // Refused for having a parent component at all, wherever it stands.
    QTest::newRow("parent inside") << "a/../../b" << false << false << "a/../../b";
    // Backslashes count as separators in the check as well, otherwise this would look like one odd
    // file name.
    QTest::newRow("parent via backslash") << "a\\..\\b" << false << false << "a/../b";
    QTest::newRow("parent at end") << "a/.." << false << false << "a/..";
    QTest::newRow("absolute") << "/etc/passwd" << false << false << "/etc/passwd";
    QTest::newRow("absolute backslash") << "\\windows\\x.dll" << false << false << "/windows/x.dll";
    QTest::newRow("drive letter") << "C:\\x.dll" << false << false << "C:/x.dll";
    // Without a slash after the colon Windows takes the path from the current folder of that
    // drive, so it is no name below the target folder either.
    QTest::newRow("drive relative") << "c:x.dll" << false << false << "c:x.dll";
    QTest::newRow("empty") << "" << false << false << "";
    // The length of 6 keeps the NUL and the b after it. A system call that takes a C string would
    // stop at the NUL and see "a/..", a parent.
    QTest::newRow("NUL hides a parent") << QString::fromUtf8("a/..\0b", 6) << false << false << QString::fromUtf8("a/..\0b", 6);
    // Eleven characters, the NUL and an x make 13. Cut at the NUL, it would be the same file as
    // browser.exe.
    QTest::newRow("NUL shortens a name") << QString::fromUtf8("browser.exe\0x", 13) << false << false << QString::fromUtf8("browser.exe\0x", 13);
    // A last component of "." names the folder itself, so there is no file to write even without a
    // slash at the end.
    QTest::newRow("dot names a folder") << "." << true << true << ".";
    QTest::newRow("trailing dot component") << "res/." << true << true << "res/.";
    // A leading dot makes a hidden file, not a folder: the whole component has to be a single dot.
    QTest::newRow("dot file") << "res/.hidden" << true << false << "res/.hidden";
    QTest::newRow("name ending in a dot") << "readme." << true << false << "readme.";
}

void ReadersTest::entryNames()
{
    QFETCH(QString, name);
    QFETCH(bool, safe);
    QFETCH(bool, directory);
    QFETCH(QString, path);

    QCOMPARE(isSafeEntryName(name), safe);
    QCOMPARE(isDirectoryEntry(name), directory);
    QCOMPARE(entryPath(name), path);
}

void ReadersTest::progress_data()
{
    QTest::addColumn<qint64>("received");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("maximum");
    QTest::addColumn<bool>("known");

    // Value and maximum are both 0, the range that a QProgressBar shows as busy. The flag tells
    // this apart from a total that is known to be zero.
    QTest::newRow("unknown total") << qint64(5000) << qint64(-1) << 0 << 0 << false;
    QTest::newRow("zero total") << qint64(10) << qint64(0) << 10 << 0 << true;
    QTest::newRow("half") << qint64(512) << qint64(1024) << 512 << 1024 << true;
    // The largest total that goes through as it is, since a progress bar takes int values.
    QTest::newRow("at the int limit") << qint64(INT_MAX) << qint64(INT_MAX) << INT_MAX << INT_MAX << true;
    // 5 GiB: both halved until they fit, keeping the proportion.
    QTest::newRow("over 4 GiB") << (qint64(5) << 29) << (qint64(5) << 30) << (5 << 27) << (5 << 28) << true;
}

void ReadersTest::progress()
{
    QFETCH(qint64, received);
    QFETCH(qint64, total);
    QFETCH(int, value);
    QFETCH(int, maximum);
    QFETCH(bool, known);

    // Traced for the 5 GiB row: the total of 5,368,709,120 is halved twice to 1,342,177,280, the
    // first value within the int limit of 2,147,483,647. The received 2,684,354,560 is halved as
    // often, to 671,088,640, and so stays at one half.
    const ProgressBarState state = progressBarState(received, total);
    QCOMPARE(state.value, value);
    QCOMPARE(state.maximum, maximum);
    QCOMPARE(state.totalKnown, known);
}

namespace {
// Words from a small vocabulary: text that deflate codes with Huffman tables of its own.
QByteArray words(int size, quint32 seed)
{
    static const char *const vocabulary[] = {"tab ", "window ", "render", "(", ");\n", "0x1f", "css ", "\t", "const "};
    QByteArray text;
    while (text.size() < size) {
        seed = seed * 1103515245u + 12345u;
        // Takes the upper half of the seed, as the low bits of such a generator repeat after a few
        // steps. The 9 is the number of words in the vocabulary and has to change with it.
        text += vocabulary[(seed >> 16) % 9];
    }
    // The last word may go past the wanted size and is cut off.
    text.resize(size);
    return text;
}

// Bytes in which deflate finds next to nothing to repeat. The array starts uninitialised, which is
// fine because the loop writes each byte.
QByteArray noise(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &byte : bytes) {
        seed = seed * 1103515245u + 12345u;
        byte = char(seed >> 24);
    }
    return bytes;
}

} // namespace

// The outcome is kept as an int, so the enum needs no metatype declaration as Verdict does in the
// other test. The data column is compared only for streams that end as they should.
void ReadersTest::largeEntryStream_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<int>("inPiece");
    QTest::addColumn<int>("outRoom");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QByteArray>("data"); // what it makes to its end

    using TestHelpers::rawDeflate;
    using InflatePieces::CutShort;
    using InflatePieces::Ends;
    using InflatePieces::Refused;
    const QByteArray text = words(300000, 1);
    // More room on both sides than the 300,000 bytes need, so nothing has to be interrupted.
    QTest::newRow("dynamic codes in large pieces") << rawDeflate(text, 6) << (1 << 20) << (1 << 20) << int(Ends) << text;
    const QByteArray small = words(20000, 2);
    // With one byte of input at a time the inflater must be able to stop in the middle of a code
    // or a table and go on with the next byte.
    QTest::newRow("dynamic codes a byte at a time") << rawDeflate(small, 9) << 1 << 1000 << int(Ends) << small;
    // The opposite squeeze: with room for one byte, a match has to be handed out over many calls.
    QTest::newRow("room for a byte at a time") << rawDeflate(small, 1) << 4096 << 1 << int(Ends) << small;
    QTest::newRow("fixed codes") << rawDeflate(text, 6, true) << 4096 << 4096 << int(Ends) << text;
    const QByteArray random = noise(200000, 3);
    // Level 0 stores without compressing. A stored block holds at most 65,535 bytes, so 200,000
    // need at least four, and pieces of 3 bytes split their 4-byte length fields.
    QTest::newRow("stored blocks") << rawDeflate(random, 0) << 3 << 1000 << int(Ends) << random;
    // Matches reach back across almost the whole window.
    const QByteArray twice = noise(32000, 4).repeated(3);
    // With room for just 333 bytes, what a match refers to has long left the output buffer, so the
    // inflater must keep a window of its own. The distance of 32,000 is close to deflate's limit
    // of 32,768.
    QTest::newRow("matches 32,000 bytes back") << rawDeflate(twice, 9) << 7 << 333 << int(Ends) << twice;
    QTest::newRow("full flushes between pieces") << rawDeflate(text, 6, false, 1000) << 4096 << 65536 << int(Ends) << text;
    // Even an empty entry has a stream, with an end to be found in it.
    QTest::newRow("empty entry") << rawDeflate(QByteArray(), 6) << 4096 << 4096 << int(Ends) << QByteArray();
    // What follows the end of the stream must be neither inflated nor taken for an error.
    QTest::newRow("bytes after the end") << rawDeflate(small, 6) + "trailing" << 4096 << 4096 << int(Ends) << small;

    // The last five bytes are missing. That has to be told apart from Refused: the stream was good
    // as far as it went.
    QTest::newRow("cut short") << rawDeflate(text, 6).chopped(5) << 4096 << 4096 << int(CutShort) << QByteArray();
    // Deflate reads bits from the low end: in 0x07 the first marks the last block, and the next
    // two give type 3, which is reserved.
    QTest::newRow("reserved block type") << QByteArray("\x07\x00\x00\x00", 4) << 4096 << 4096 << int(Refused)
                                         << QByteArray();
    // A fixed block whose first code copies from before the start.
    QTest::newRow("distance before the start") << QByteArray("\x03\x02\x00", 3) << 4096 << 4096 << int(Refused)
                                               << QByteArray();
    // A stored block gives its length twice, the second time with its bits inverted. After 5 that
    // would be 0xFFFA, but 0 follows.
    QTest::newRow("stored length and its complement disagree") << QByteArray("\x01\x05\x00\x00\x00hello", 10) << 4096
                                                               << 4096 << int(Refused) << QByteArray();
}

void ReadersTest::largeEntryStream()
{
    QFETCH(QByteArray, stream);
    QFETCH(int, inPiece);
    QFETCH(int, outRoom);
    QFETCH(int, outcome);
    QFETCH(QByteArray, data);
    // An empty stream would mean that rawDeflate() failed, since even the empty entry makes some
    // bytes.
    QVERIFY(!stream.isEmpty());

    // One inflater per staging thread: the entry before may have stopped half way.
    StreamInflater inflater;
    // Half of another entry leaves the inflater in the middle of a block, with a filled window.
    // The row with a distance before the start depends on this: if old bytes were still in the
    // window, the copy would succeed instead of being refused.
    const QByteArray before = TestHelpers::rawDeflate(words(100000, 9), 6);
    QByteArray half;
    QCOMPARE(int(InflatePieces::inflate(inflater, before.left(before.size() / 2), 4096, 4096, &half)),
             int(InflatePieces::CutShort));

    QByteArray made;
    QCOMPARE(int(InflatePieces::inflate(inflater, stream, inPiece, outRoom, &made)), outcome);
    // QVERIFY2 with the two sizes, since printing arrays of this length would help nobody.
    if (outcome == InflatePieces::Ends)
        QVERIFY2(made == data, qPrintable(QStringLiteral("%1 bytes made of %2").arg(made.size()).arg(data.size())));
}

// As the class is declared in this .cpp, its moc output is included after it.
TARNWICK_TEST_GUILESS_MAIN(ReadersTest)
#include "tst_readers.moc"
