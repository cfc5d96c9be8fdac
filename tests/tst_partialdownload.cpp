// The rules of a resumed download without a network: what an earlier run left
// is kept only when it is safe to continue, and how an answer to a request for
// the rest decides between appending, starting over and keeping the bytes; and
// the download folder's list of what runs saved there, which anyone may have written.
#include "downloadfolder.h"
#include "installationfixture.h"
#include "partialdownload.h"
#include "testenvironment.h"
#include "testhelpers.h"

#include <QNetworkRequest>
#include <QtTest>

using namespace TestHelpers;
// Verdict travels through a QVariant in the data table of judge(): addColumn and QFETCH need the
// metatype declared, and the macro has to stand at global scope, outside the unnamed namespace
// below.
Q_DECLARE_METATYPE(PartialDownload::Verdict)

namespace {
// The address prepare() is asked to continue from. A state file that names another one must not be
// resumed.
const QString address = QStringLiteral("https://updates.example.com/update_2.0.zip");

// Builds the JSON note an earlier run would have left, by plain concatenation. Quotes in the
// validator are escaped, because an ETag carries its own: the value "v1" with its quotes is
// written as \"v1\". Nothing else is escaped, so a backslash in the validator or a quote in the
// address would give broken JSON.
QByteArray state(const QString &url, const QByteArray &validator, qint64 total, qint64 received)
{
    // The validator is copied first because replace() changes the array it is called on and the
    // parameter is const.
    return "{\"url\": \"" + url.toUtf8() + "\", \"validator\": \"" + QByteArray(validator).replace('"', "\\\"")
           + "\", \"total\": " + QByteArray::number(total) + ", \"received\": " + QByteArray::number(received) + "}";
}
} // namespace

// Qt Test pairs a slot with the _data slot of the same name and runs it once per row. A _data slot
// runs before init(), so it must not touch folder or package(), which are null or left over from
// an earlier test at that point.
class PartialDownloadTest : public QObject
{
    Q_OBJECT

private slots:
    // Runs before each test function and, in the table-driven ones, before each row, so the files
    // one row leaves behind can't decide the next.
    void init();

    void contentRange_data();
    void contentRange();
    void validator_data();
    void validator();
    void prepare_data();
    void prepare();
    void judge_data();
    void judge();
    void listedPartialsGo();
    void listedNames_data();
    void listedNames();
    void earlierPackagesGo();
    void linkIsNeverWrittenThrough();

private:
    QString package() const { return folder->package(); }

    QScopedPointer<InstallationFixture::WorkFolder> folder;
};

void PartialDownloadTest::init()
{
    // The new folder is built before reset() destroys the previous one, so there is no moment in
    // which the pointer is null between two rows.
    folder.reset(new InstallationFixture::WorkFolder(QStringLiteral("update_2.0.zip")));
}

void PartialDownloadTest::contentRange_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<qint64>("first");
    QTest::addColumn<qint64>("total");
    // Both ends of the range are inclusive: 40-99 is 60 bytes, and 99 is the last position of 100.
    QTest::newRow("the rest") << QByteArray("bytes 40-99/100") << true << qint64(40) << qint64(100);
    // The smallest valid range: position 0 to 0 is one byte of a total of one. Blanks around the
    // value don't matter.
    QTest::newRow("one byte, spaces around") << QByteArray(" bytes 0-0/1 ") << true << qint64(0) << qint64(1);
    QTest::newRow("total unknown") << QByteArray("bytes 40-99/*") << false << qint64(-1) << qint64(-1);
    // The numbers can be read but contradict each other. First and total are still filled in, 50
    // and 100, while a value of the wrong form leaves both at -1. Code that uses the result
    // therefore has to look at valid first.
    QTest::newRow("last before first") << QByteArray("bytes 50-40/100") << false << qint64(50) << qint64(100);
    // Position 100 would need a total of at least 101, as positions count from 0.
    QTest::newRow("last past the total") << QByteArray("bytes 40-100/100") << false << qint64(40) << qint64(100);
    QTest::newRow("416's form") << QByteArray("bytes */100") << false << qint64(-1) << qint64(-1);
    QTest::newRow("a request's form") << QByteArray("bytes=40-99/100") << false << qint64(-1) << qint64(-1);
    QTest::newRow("signed") << QByteArray("bytes -40-99/100") << false << qint64(-1) << qint64(-1);
    // Twenty digits don't fit a qint64. First stays at -1 too although 0 can be read: one number
    // out of range spoils the whole value.
    QTest::newRow("beyond 64 bits") << QByteArray("bytes 0-1/99999999999999999999") << false << qint64(-1) << qint64(-1);
}

void PartialDownloadTest::contentRange()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, valid);
    QFETCH(qint64, first);
    QFETCH(qint64, total);
    const ContentRange range = parseContentRange(value);
    QCOMPARE(range.valid, valid);
    QCOMPARE(range.first, first);
    QCOMPARE(range.total, total);
}

void PartialDownloadTest::validator_data()
{
    QTest::addColumn<QByteArray>("etag");
    QTest::addColumn<QByteArray>("lastModified");
    QTest::addColumn<QByteArray>("validator");
    const QByteArray date = "Sat, 19 Dec 2026 07:00:00 GMT";
    // A strong ETag wins over the date and keeps its quotes, since they are part of what If-Range
    // has to send back.
    QTest::newRow("strong ETag first") << QByteArray("\"5f-abc\"") << date << QByteArray("\"5f-abc\"");
    // A weak ETag doesn't promise the same bytes, which joining two halves of a file depends on,
    // so the date takes its place.
    QTest::newRow("weak ETag: the date") << QByteArray("W/\"5f-abc\"") << date << date;
    // An empty result means there is nothing to resume with; the "no validator" row of
    // prepare_data() shows the partial being dropped then.
    QTest::newRow("weak ETag alone") << QByteArray("W/\"5f-abc\"") << QByteArray() << QByteArray();
    // Without quotes this is no entity tag, so it is passed over just as a weak one is.
    QTest::newRow("unquoted ETag: the date") << QByteArray("5f-abc") << date << date;
    QTest::newRow("none") << QByteArray() << QByteArray() << QByteArray();
    // Nothing that could end the header it goes into.
    QTest::newRow("control character") << QByteArray("\"a\r\nX: y\"") << QByteArray("x\ny") << QByteArray();
}

void PartialDownloadTest::validator()
{
    QFETCH(QByteArray, etag);
    QFETCH(QByteArray, lastModified);
    QFETCH(QByteArray, validator);
    QCOMPARE(rangeValidator(etag, lastModified), validator);
}

// Two sizes meet here: total is what the state file noted, signedSize is what the caller of
// prepare() knows. In both, -1 stands for unknown.
void PartialDownloadTest::prepare_data()
{
    QTest::addColumn<QString>("url");         // the address the state names
    QTest::addColumn<QByteArray>("validator");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<qint64>("received");
    QTest::addColumn<int>("bytes");           // in the partial
    QTest::addColumn<qint64>("signedSize");
    QTest::addColumn<qint64>("offset");       // where the request starts; 0: all of it, and both files gone

    const QByteArray tag = "\"v1\"";
    QTest::newRow("resumable") << address << tag << qint64(100) << qint64(40) << 40 << qint64(-1) << qint64(40);
    QTest::newRow("signed") << address << tag << qint64(100) << qint64(40) << 40 << qint64(100) << qint64(40);
    // Written after the last note: not known to be whole, so asked for again.
    QTest::newRow("bytes past the note") << address << tag << qint64(100) << qint64(40) << 70 << qint64(-1) << qint64(40);
    // The note promises 40 bytes and the file holds 30, so a request from 40 would leave a hole of
    // ten bytes.
    QTest::newRow("fewer bytes than noted") << address << tag << qint64(100) << qint64(40) << 30 << qint64(-1) << qint64(0);
    QTest::newRow("another address") << QStringLiteral("https://mirror.example.com/update_2.0.zip") << tag << qint64(100)
                                     << qint64(40) << 40 << qint64(-1) << qint64(0);
    QTest::newRow("no validator") << address << QByteArray() << qint64(100) << qint64(40) << 40 << qint64(-1) << qint64(0);
    // Bytes are there, but none was noted as received, so none can be relied on.
    QTest::newRow("nothing noted") << address << tag << qint64(100) << qint64(0) << 40 << qint64(-1) << qint64(0);
    // With 100 of 100 received, the request would have to start at position 100, one past the last
    // byte. It starts over instead.
    QTest::newRow("all of it") << address << tag << qint64(100) << qint64(100) << 100 << qint64(-1) << qint64(0);
    // State and partial agree with each other, yet the noted total of 120 can't belong to a
    // package signed as 100 bytes.
    QTest::newRow("another size than signed") << address << tag << qint64(120) << qint64(40) << 40 << qint64(100)
                                              << qint64(0);
    // The noted total is unknown here, so it is the 110 received bytes themselves that show the
    // partial exceeds the signed 100.
    QTest::newRow("more than signed") << address << tag << qint64(-1) << qint64(110) << 110 << qint64(100) << qint64(0);
    // The empty address tells prepare() below to write no state file; the other state columns go
    // unused in this row.
    QTest::newRow("no state") << QString() << QByteArray() << qint64(0) << qint64(0) << 40 << qint64(-1) << qint64(0);
}

void PartialDownloadTest::prepare()
{
    QFETCH(QString, url);
    QFETCH(QByteArray, validator);
    QFETCH(qint64, total);
    QFETCH(qint64, received);
    QFETCH(int, bytes);
    QFETCH(qint64, signedSize);
    QFETCH(qint64, offset);

    const QString bytesPath = PartialDownload::partialPath(package());
    const QString statePath = PartialDownload::statePath(package());
    // The files must be in place before prepare() runs, because it decides from what it finds on
    // disk.
    QVERIFY(writeFile(bytesPath, QByteArray(bytes, 'p')));
    if (!url.isEmpty())
        QVERIFY(writeFile(statePath, state(url, validator, total, received)));

    PartialDownload partial;
    partial.prepare(package(), address, signedSize);
    QCOMPARE(partial.offset(), offset);
    QNetworkRequest request;
    // Called for a fresh start as well, to show that it then adds no Range header.
    partial.addRangeHeaders(&request);
    if (offset > 0) {
        // The partial is cut back to what was noted. In the row with 70 bytes and a note of 40 it
        // must shrink to 40, or the appended rest would land 30 bytes too late.
        QCOMPARE(QFileInfo(bytesPath).size(), offset);
        // The range is left open at its end, as in "bytes=40-": everything from the offset on.
        QCOMPARE(request.rawHeader("Range"), "bytes=" + QByteArray::number(offset) + '-');
        // The validator must come back from the JSON without its escapes. It makes a server whose
        // file has changed send the whole of it, which judge() then sees as a 200.
        QCOMPARE(request.rawHeader("If-Range"), validator);
    } else {
        // Both files go together: a state without its bytes, or bytes without their state, would
        // be of no use to a later run.
        QVERIFY(!QFile::exists(bytesPath));
        QVERIFY(!QFile::exists(statePath));
        QVERIFY(!request.hasRawHeader("Range"));
    }
}

// Each row answers the same request, for the bytes from 40 on of a 100-byte package. A
// contentLength of -1 stands for an answer that gave none.
void PartialDownloadTest::judge_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("contentRange");
    QTest::addColumn<qint64>("contentLength");
    QTest::addColumn<QByteArray>("encoding");
    QTest::addColumn<PartialDownload::Verdict>("verdict");

    const QByteArray rest = "bytes 40-99/100";
    // The three numbers agree: the range starts at the offset, ends at 99, and 99 - 40 + 1 is the
    // length of 60.
    QTest::newRow("the rest") << 206 << rest << qint64(60) << QByteArray() << PartialDownload::Append;
    // A missing length is no contradiction, so the range alone is enough to append.
    QTest::newRow("the rest, no length") << 206 << rest << qint64(-1) << QByteArray() << PartialDownload::Append;
    QTest::newRow("another start") << 206 << QByteArray("bytes 20-99/100") << qint64(80) << QByteArray()
                                   << PartialDownload::Restart;
    // The length is what the bytes there lack: only the range's start tells where the body goes.
    QTest::newRow("another start, the length right") << 206 << QByteArray("bytes 20-99/100") << qint64(60) << QByteArray()
                                                     << PartialDownload::Restart;
    QTest::newRow("a later start, the length right") << 206 << QByteArray("bytes 50-99/100") << qint64(60) << QByteArray()
                                                     << PartialDownload::Restart;
    QTest::newRow("another start, no length") << 206 << QByteArray("bytes 20-99/100") << qint64(-1) << QByteArray()
                                              << PartialDownload::Restart;
    // Consistent in itself, as 40 to 100 is 61 bytes, but a total of 101 is not the 100 noted
    // before: the file has changed.
    QTest::newRow("another total") << 206 << QByteArray("bytes 40-100/101") << qint64(61) << QByteArray()
                                   << PartialDownload::Restart;
    // Start, total and length fit, but the range stops at 79 and would leave the last 20 bytes
    // missing.
    QTest::newRow("not to the end") << 206 << QByteArray("bytes 40-79/100") << qint64(40) << QByteArray()
                                    << PartialDownload::Restart;
    QTest::newRow("length disagrees") << 206 << rest << qint64(50) << QByteArray() << PartialDownload::Restart;
    // The body is coded, so its bytes are not the package's own from position 40 on and can't be
    // joined to them.
    QTest::newRow("compressed") << 206 << rest << qint64(60) << QByteArray("gzip") << PartialDownload::Restart;
    QTest::newRow("no Content-Range") << 206 << QByteArray() << qint64(60) << QByteArray() << PartialDownload::Restart;
    QTest::newRow("whole, If-Range failed") << 200 << QByteArray() << qint64(100) << QByteArray() << PartialDownload::Whole;
    // The server can't serve the asked range, so asking again with the same offset would bring the
    // same answer; the kept bytes have to go.
    QTest::newRow("416") << 416 << QByteArray("bytes */100") << qint64(0) << QByteArray() << PartialDownload::Restart;
    QTest::newRow("redirect") << 302 << QByteArray() << qint64(0) << QByteArray() << PartialDownload::Restart;
    // An error says nothing about the package, so the 40 bytes stay. The four bytes of the error's
    // body must not be added to them.
    QTest::newRow("server error") << 503 << QByteArray() << qint64(4) << QByteArray() << PartialDownload::Failure;
}

void PartialDownloadTest::judge()
{
    QFETCH(int, status);
    QFETCH(QByteArray, contentRange);
    QFETCH(qint64, contentLength);
    QFETCH(QByteArray, encoding);
    QFETCH(PartialDownload::Verdict, verdict);

    const QString bytesPath = PartialDownload::partialPath(package());
    const QString statePath = PartialDownload::statePath(package());
    QVERIFY(writeFile(bytesPath, QByteArray(40, 'p')));
    QVERIFY(writeFile(statePath, state(address, "\"v1\"", 100, 40)));
    PartialDownload partial;
    partial.prepare(package(), address, 100);
    // Proves the partial was taken up. Otherwise the Restart rows, which expect offset 0 and no
    // files, could pass without judge() doing anything.
    QCOMPARE(partial.offset(), qint64(40));

    ResponseHead head;
    head.status = status;
    head.contentRange = contentRange;
    head.contentLength = contentLength;
    head.contentEncoding = encoding;
    // Differs from the "v1" in the state so that the Whole branch can tell a rewritten state from
    // the old one. The Append rows carry it too and still append.
    head.etag = "\"v2\"";
    // judge() does more than name a verdict: it has already changed offset and files when it
    // returns, and the switch checks that.
    QCOMPARE(partial.judge(head), verdict);
    switch (verdict) {
    case PartialDownload::Append:
    case PartialDownload::Failure:
        // Continued, or kept for the next run as it is.
        QCOMPARE(partial.offset(), qint64(40));
        QCOMPARE(QFileInfo(bytesPath).size(), qint64(40));
        break;
    case PartialDownload::Whole:
        // From byte 0, under the new version's ETag.
        QCOMPARE(partial.offset(), qint64(0));
        QCOMPARE(QFileInfo(bytesPath).size(), qint64(0));
        QVERIFY(readFile(statePath).contains("\\\"v2\\\""));
        break;
    case PartialDownload::Restart:
        QCOMPARE(partial.offset(), qint64(0));
        QVERIFY(!QFile::exists(bytesPath));
        QVERIFY(!QFile::exists(statePath));
        break;
    }
}

void PartialDownloadTest::listedPartialsGo()
{
    const QString dir = folder->path() + QLatin1Char('/');
    // Two plain names and a path. The path must be dropped as a whole, not cut to its last part,
    // or outside.zip.partial in the folder itself would be taken for a listed one.
    QVERIFY(writeFile(dir + QStringLiteral("packages.list"), "a.zip\nb.zip\n../outside.zip\n"));
    for (const char *name : {"a.zip.partial", "a.zip.partial.json", "b.zip.partial", "b.zip.partial.json",
                             "c.zip.partial", "b.zip"})
        QVERIFY(writeFile(dir + QLatin1String(name), "x"));
    QVERIFY(QDir().mkpath(folder->filePath(QStringLiteral("sub"))));
    QVERIFY(writeFile(folder->filePath(QStringLiteral("sub/outside.zip.partial")), "x"));
    QVERIFY(writeFile(folder->filePath(QStringLiteral("outside.zip.partial")), "x"));

    const DownloadFolder downloads(dir);
    // The named package keeps its partial and its state; a.zip loses both.
    downloads.removePartials(QStringLiteral("b.zip"));
    // The kept one's, those that no list names, and the packages themselves stay.
    QCOMPARE(QDir(dir).entryList(QDir::Files, QDir::Name),
             (QStringList{"b.zip", "b.zip.partial", "b.zip.partial.json", "c.zip.partial", "outside.zip.partial",
                          "packages.list"}));
    // Without a name b.zip's partial and state go too. The package b.zip and the list itself are
    // not partials and stay.
    downloads.removePartials();
    QCOMPARE(QDir(dir).entryList(QDir::Files, QDir::Name),
             (QStringList{"b.zip", "c.zip.partial", "outside.zip.partial", "packages.list"}));
}

void PartialDownloadTest::listedNames_data()
{
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<QStringList>("names");

    QTest::newRow("one a line") << QByteArray("a.zip\nb.zip\n") << QStringList{"a.zip", "b.zip"};
    // Blanks, tabs and the CR of a CR LF are trimmed off, and lines left empty give no name.
    QTest::newRow("spaces, CR and empty lines") << QByteArray("\n  a.zip \r\n\n\tb.zip") << QStringList{"a.zip", "b.zip"};
    // Slashes, backslashes and drive letters rule a line out on every platform, as the row has no
    // #ifdef. The last line shows that refused lines don't end the reading.
    QTest::newRow("paths") << QByteArray("../a.zip\n/etc/passwd\nsub/b.zip\n..\\c.zip\nC:\\d.zip\ne.zip\n")
                           << QStringList{"e.zip"};
    QTest::newRow("the folder and its parent") << QByteArray(".\n..\n") << QStringList();
    // The length is given because a plain literal would end at the NUL: 5 + 1 + 7 + 5 + 1 = 19
    // bytes. The name ends at the NUL, and the path after it is lost.
    QTest::newRow("a NUL inside a name") << QByteArray("a.zip\0/../../b.zip\n", 19) << QStringList{"a.zip"};
    // Undecodable bytes become replacement characters and the name is kept, not dropped.
    QTest::newRow("not UTF-8") << QByteArray("\xff\xfe.zip\n") << QStringList{QString::fromUtf8("\xff\xfe.zip")};
    QByteArray huge;
    // Lines of 6 bytes are added until 1,048,576 is passed, which gives 1,048,578: two bytes over.
    // Such a list yields no names although each line is a good one.
    while (huge.size() <= 1024 * 1024)
        huge += "a.zip\n";
    QTest::newRow("larger than runs write") << huge << QStringList();
}

void PartialDownloadTest::listedNames()
{
    QFETCH(QByteArray, list);
    QFETCH(QStringList, names);

    const QString dir = folder->path() + QLatin1Char('/');
    QVERIFY(writeFile(dir + QStringLiteral("packages.list"), list));
    QCOMPARE(DownloadFolder(dir).listedNames(), names);
}

void PartialDownloadTest::earlierPackagesGo()
{
    // Only listed files right in the folder go: never what a listed link points to, nor a listed folder.
    const QString dir = folder->path() + QStringLiteral("/tarnwick/");
    QVERIFY(QDir().mkpath(dir + QStringLiteral("held")));
    // Lies beside the download folder, where both the listed "../elsewhere.zip" and the listed
    // link lead.
    QVERIFY(writeFile(folder->filePath(QStringLiteral("elsewhere.zip")), "the user's"));
    for (const char *name : {"old.zip", "old.zip.partial", "new.zip", "new.zip.partial.json", "mine.zip"})
        QVERIFY(writeFile(dir + QLatin1String(name), "x"));
#ifndef Q_OS_WIN
    // Left out on Windows, where QFile::link() makes a shortcut file and not a link in the file
    // system.
    QVERIFY(QFile::link(folder->filePath(QStringLiteral("elsewhere.zip")), dir + QStringLiteral("link.zip")));
#endif
    QVERIFY(writeFile(dir + QStringLiteral("packages.list"), "old.zip\nlink.zip\nheld\nnew.zip\n../elsewhere.zip\n"));

    const DownloadFolder downloads(dir);
    // The result names removed packages, not partials: old.zip.partial goes unreported. The state
    // of new.zip goes as well, although new.zip itself is kept. Afterwards the list holds just the
    // kept name, so the link and the folder are no longer listed but still exist.
    QCOMPARE(downloads.removeEarlierPackages(QStringLiteral("new.zip")), QStringList{"old.zip"});
    QStringList left{"mine.zip", "new.zip", "packages.list"};
#ifndef Q_OS_WIN
    // Goes in front because the listing below is sorted by name.
    left.prepend(QStringLiteral("link.zip"));
#endif
    // QDir::System also lists a link whose target is gone, so the link is seen whatever happened
    // to the file behind it.
    QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::System, QDir::Name), left);
    QVERIFY(QFileInfo(dir + QStringLiteral("held")).isDir());
    QCOMPARE(readFile(folder->filePath(QStringLiteral("elsewhere.zip"))), QByteArray("the user's"));
    // Written as text: Windows ends its lines with CR LF.
    QCOMPARE(readFile(dir + QStringLiteral("packages.list")).replace("\r\n", "\n"), QByteArray("new.zip\n"));
}

void PartialDownloadTest::linkIsNeverWrittenThrough()
{
#ifdef Q_OS_WIN
    QSKIP("a link needs rights that a Windows user rarely has");
#endif
    // A partial that points elsewhere: the link goes, what it points to stays as it was.
    const QString target = folder->filePath(QStringLiteral("elsewhere"));
    // Forty bytes, just as many as the state notes, so size, address and validator would all allow
    // resuming. The link is the one reason left to refuse.
    QVERIFY(writeFile(target, QByteArray(40, 't')));
    const QString bytesPath = PartialDownload::partialPath(package());
    QVERIFY(QFile::link(target, bytesPath));
    QVERIFY(writeFile(PartialDownload::statePath(package()), state(address, "\"v1\"", 100, 40)));
    PartialDownload partial;
    partial.prepare(package(), address, 100);
    QCOMPARE(partial.offset(), qint64(0));
    QVERIFY(!QFileInfo(bytesPath).isSymLink());
    QFile file;
    // With the link gone, open() has to create a plain file at the partial's path.
    QVERIFY(!partial.open(&file).isError());
    QVERIFY(file.write("new") == 3);
    // Closing flushes the buffer. Were the target read earlier, bytes written through a link might
    // not show yet.
    file.close();
    QCOMPARE(readFile(target), QByteArray(40, 't'));
}

// The test class is declared in this .cpp, so the moc output has to be included after it.
TARNWICK_TEST_GUILESS_MAIN(PartialDownloadTest)
#include "tst_partialdownload.moc"
