// Delta packages: the manifest read strictly, one patch applied, and the run
// that takes the delta made from the installed version, or the whole package of
// the same answer when the delta does not fit the installation.
#include "boxanswerer.h"
#include "deltafixture.h"
#include "deltapatch.h"
#include "releaselist.h"
#include "fakefilesystem.h"
#include "installationfixture.h"
#include "mainwindow.h"
#include "sha256.h"
#include "testenvironment.h"
#include "testhelpers.h"
#include "testhttpserver.h"
#include "updaterun.h"
#include "windowparts.h"
#include "zipfixture.h"

#include <QCryptographicHash>
#include <QSignalSpy>
#include <QStandardPaths>

#include <functional>

using namespace TestHelpers;
using DeltaFixture::Release;
using ManifestEdit = std::function<void(QByteArray &)>;
// Lets an edit pass through QVariant, which addColumn, newRow and QFETCH use to carry a row's
// values. The macro has to stand outside every namespace and before the first use as a column
// type.
Q_DECLARE_METATYPE(ManifestEdit)

namespace {
// The version config() reports as installed and the default version a delta is made from. The
// fallback message expected further down spells it out, so the two change together.
const QString fromVersion = QStringLiteral("1.9.0.004");
const QString toVersion = QStringLiteral("2.0.0.001");
const QString fullPath = QStringLiteral("/files/tarnwick-2.0.0.001.zip");
const QString deltaPath = QStringLiteral("/files/tarnwick-2.0.0.001-from-1.9.0.004.zip");
// Has the form of a SHA-256 in hex, so a manifest edited with it still parses and the mismatch
// shows only when contents are compared.
const QByteArray zeros(64, '0');

// Returns the 32 raw bytes, the form a parsed manifest entry holds, not the 64 hex digits of the
// manifest's text.
QByteArray hashOf(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
}

// The installed state. Tests rely on two things here: res/app.pak stands at index 1, as in
// toRelease(), and both versions of it are 11 * 2000 = 22000 bytes long, the number some manifest
// edits search for.
Release fromRelease()
{
    return {{QStringLiteral("browser.exe"), ZipFixture::largeContent(3 << 20, 1), 0755},
            {QStringLiteral("res/app.pak"), QByteArray("pak of 1.9 ").repeated(2000), 0644},
            {QStringLiteral("res/same.pak"), "the same in both", 0644},
            {QStringLiteral("old.txt"), "only in 1.9", 0644},
            {QStringLiteral("readme.txt"), "read me", 0644}};
}

// The state expected after an update. Against fromRelease() it holds a changed binary, a patched
// file with another mode, a new file, a file with only its mode changed and an untouched one;
// old.txt is missing and so must be removed.
Release toRelease()
{
    // Same size and seed as in fromRelease(), so the bytes are equal up to the edits below.
    QByteArray browser = ZipFixture::largeContent(3 << 20, 1);
    // The 21 inserted bytes shift all that follows, so a patch has to find its matches at moved
    // offsets. The next edit overwrites 12 bytes without changing the length: 3145728 + 21 =
    // 3145749 bytes in the end.
    browser.insert(1 << 20, "a new function of 2.0");
    browser.replace(2 << 20, 12, "patched here");
    return {{QStringLiteral("browser.exe"), browser, 0755},
            // A patched file with a mode of its own, a new one, one whose mode alone changed.
            {QStringLiteral("res/app.pak"), QByteArray("pak of 2.0 ").repeated(2000), 0755},
            {QStringLiteral("res/same.pak"), "the same in both", 0644},
            {QStringLiteral("plugins/new.dll"), "new in 2.0", 0644},
            {QStringLiteral("readme.txt"), "read me", 0600}};
}
} // namespace

// Qt Test runs each slot once for every row of its _data companion, on this one object. init() and
// cleanup() run around each row, so the members below carry nothing from one row to the next.
class DeltaTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void manifest_data();
    void manifest();
    void fileList_data();
    void fileList();
    void patch_data();
    void patch();
    void largeFileIsMadeOnTheDisk();
    void sha256_data();
    void sha256();
    void deltaInstallsTheRelease_data();
    void deltaInstallsTheRelease();
    void fallsBackToTheWholePackage_data();
    void fallsBackToTheWholePackage();
    void deltaBeyondTheRoomFallsBack();
    void failedCommitLeavesTheOldRelease();
    void relativeAddresses_data();
    void relativeAddresses();

private:
    // Valid only between init() and cleanup(), while the work folder exists.
    QString install() const { return work->install(); }
    UpdateConfig config() const;
    void serve(const QByteArray &delta, const QString &from = fromVersion);
    // The lists the case uses: "names" (one path a line), "hashed", or "installed" (only the installation's hashed).
    void useLists(const QString &form);
    // Empty for "installed" as well as "names": in both the new release's own list holds names
    // only. The package, the delta and the expected installation all take this value, so they
    // agree on the list's form.
    QString newListVersion() const { return listForm == QLatin1String("hashed") ? toVersion : QString(); }
    // Reads listForm at the time of the call, so useLists() has to come first. The edit changes
    // the manifest's text before it is packed, which lets a row build a delta that contradicts
    // itself.
    QByteArray makeDelta(const QString &from = fromVersion, const ManifestEdit &edit = {}) const
    {
        return DeltaFixture::delta(fromRelease(), toRelease(), from, toVersion, edit, !newListVersion().isEmpty());
    }

    QString listForm = QStringLiteral("names");

    QScopedPointer<InstallationFixture::WorkFolder> work;
    QScopedPointer<TestHttpServer> server;
};

// A failed check here makes Qt Test skip the test function for this row, so the tests can count on
// an installed old release and a listening server.
void DeltaTest::init()
{
    // The folder comes first, because install() asks it for the path.
    work.reset(new InstallationFixture::WorkFolder);
    QVERIFY(DeltaFixture::install(install(), fromRelease()));
    server.reset(new TestHttpServer);
    QVERIFY(server->listen());
    // The object outlives the row, so a form chosen by the row before would otherwise stay in
    // force.
    listForm = QStringLiteral("names");
}

// For "names" the installation made by init() stands. The other forms install the old release
// again with its version, which gives the installation a list with hashes. Call this before
// changing installed files by hand, or the change is overwritten.
void DeltaTest::useLists(const QString &form)
{
    listForm = form;
    if (form != QLatin1String("names"))
        QVERIFY(DeltaFixture::install(install(), fromRelease(), fromVersion));
}

// Runs after failed rows too.
void DeltaTest::cleanup()
{
    server.reset();
    work.reset();
    // The test's own window is destroyed by now, so a widget still visible is a box or window that
    // was left open; its class name goes into the message.
    for (QWidget *widget : QApplication::topLevelWidgets())
        QVERIFY2(!widget->isVisible(), widget->metaObject()->className());
}

// Returns a fresh value each time, which tests then alter, for instance with a file system that
// fails. The server has to be listening already, since its address goes in.
UpdateConfig DeltaTest::config() const
{
    UpdateConfig config;
    config.serviceUrl = server->baseUrl();
    config.version = fromVersion;
    config.downloadFolder = work->filePath(QStringLiteral("home/tarnwick/"));
    config.installFolder = install();
    // A lock inside the work folder keeps a test run apart from an updater or another test running
    // on the same machine.
    config.lockPath = work->filePath(QStringLiteral("tarnwick-updater.lock"));
    return config;
}

// Sets up the answer, the whole package and the delta. The version in the answer's from element is
// separate from the one in the manifest: a caller that leaves it at the default can offer a delta
// as fitting whose manifest says otherwise.
void DeltaTest::serve(const QByteArray &delta, const QString &from)
{
    const QByteArray answer = "<update>\n  <result>true</result>\n  <version>" + toVersion.toUtf8()
                              + "</version>\n  <download>" + server->url(fullPath).toUtf8()
                              + "</download>\n  <delta>\n    <from>" + from.toUtf8() + "</from>\n    <download>"
                              + server->url(deltaPath).toUtf8() + "</download>\n  </delta>\n</update>\n";
    server->setResponse(TestHelpers::checkPath, respond(answer));
    // Served even where no test run should fetch it, so a request count of 0 means that the run
    // chose not to ask, not that the file was absent.
    server->setResponse(fullPath, respond(DeltaFixture::package(toRelease(), newListVersion())));
    server->setResponse(deltaPath, respond(delta));
}

// Most refused rows are a valid text with one flaw, so that a refusal points to one rule.
void DeltaTest::manifest_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("valid");

    // Decodes to 32 bytes of 0xaa, which manifest() compares with.
    const QByteArray hash = QByteArray(64, 'a');
    const QByteArray head = "tarnwick-delta\t1\nfrom\t1.9\nto\t2.0\n";
    const QByteArray patchLine = "patch\tbin/a.dll\t" + hash + '\t' + hash + "\t12\n";
    // README before bin/ is in order because capitals sort before small letters by character code.
    // An order that ignored case would put bin/ first and refuse this text.
    QTest::newRow("every kind") << head + "file\tREADME\t" + hash + "\t0\n" + patchLine + "remove\tbin/b.dll\n"
                                         + "file\tbin/c d.dll\t" + hash + "\t5\n"
                                << true;
    QTest::newRow("no entries") << head << true;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("another format version") << QByteArray("tarnwick-delta\t2\nfrom\t1.9\nto\t2.0\n") << false;
    QTest::newRow("header lines swapped") << QByteArray("tarnwick-delta\t1\nto\t2.0\nfrom\t1.9\n") << false;
    QTest::newRow("no from") << QByteArray("tarnwick-delta\t1\nfrom\t\nto\t2.0\n") << false;
    QTest::newRow("version with a blank") << QByteArray("tarnwick-delta\t1\nfrom\t1.9 \nto\t2.0\n") << false;
    // A text cut off within its last line must not pass for a complete one.
    QTest::newRow("no final line end") << head + patchLine.chopped(1) << false;
    QTest::newRow("CRLF") << QByteArray(head + patchLine).replace("\n", "\r\n") << false;
    QTest::newRow("spaces for tabs") << head + "remove bin/b.dll\n" << false;
    QTest::newRow("unknown kind") << head + "rename\tbin/a.dll\n" << false;
    QTest::newRow("a field short") << head + "patch\tbin/a.dll\t" + hash + "\t12\n" << false;
    QTest::newRow("a field more") << head + "remove\tbin/a.dll\textra\n" << false;
    QTest::newRow("uppercase hex") << head + "file\ta\t" + QByteArray(64, 'A') + "\t1\n" << false;
    QTest::newRow("short hash") << head + "file\ta\t" + QByteArray(63, 'a') + "\t1\n" << false;
    QTest::newRow("negative size") << head + "file\ta\t" + hash + "\t-1\n" << false;
    QTest::newRow("size with a leading zero") << head + "file\ta\t" + hash + "\t01\n" << false;
    // The number still fits a signed 64-bit integer, so the parser has to have a lower limit of
    // its own; catching overflow is not enough.
    QTest::newRow("size too large") << head + "file\ta\t" + hash + "\t1234567890123456789\n" << false;
    QTest::newRow("parent folder") << head + "remove\tbin/../../etc/passwd\n" << false;
    QTest::newRow("absolute") << head + "remove\t/etc/passwd\n" << false;
    QTest::newRow("drive letter") << head + "remove\tc:/windows/win.ini\n" << false;
    QTest::newRow("backslash") << head + "remove\tbin\\a.dll\n" << false;
    QTest::newRow("empty component") << head + "remove\tbin//a.dll\n" << false;
    QTest::newRow("a folder") << head + "remove\tbin/\n" << false;
    // The capital T checks that the package's own folder is recognised whatever the case.
    QTest::newRow("the package's own") << head + "remove\t.Tarnwick/files\n" << false;
    QTest::newRow("the journal") << head + "remove\t.twk-journal\n" << false;
    QTest::newRow("the journal as Windows compares") << head + "remove\t.TWK-Journal\n" << false;
    // The reserved names count in each folder, not just at the top.
    QTest::newRow("a temporary in a folder") << head + "file\tsub/.twk-abc123\t" + hash + "\t1\n" << false;
    QTest::newRow("the run lock") << head + "patch\t.twk-lock\t" + hash + '\t' + hash + "\t1\n" << false;
    QTest::newRow("control character") << head + "remove\tbin/a\x01.dll\n" << false;
    QTest::newRow("not UTF-8") << head + "remove\tbin/\xff.dll\n" << false;
    QTest::newRow("not sorted") << head + "remove\tb\n" + "remove\ta\n" << false;
    QTest::newRow("the same path twice") << head + "remove\ta\n" + "file\ta\t" + hash + "\t1\n" << false;
    // A.dll sorts before a.dll by character code, so the order rule is met and only the comparison
    // without case can refuse the pair.
    QTest::newRow("one path as Windows compares") << head + "remove\tA.dll\n" + "remove\ta.dll\n" << false;
    // In order as well, since a shorter name sorts before its own extension. Windows drops the
    // trailing dot and would see one file twice.
    QTest::newRow("one path with a trailing dot") << head + "remove\ta.dll\n" + "remove\ta.dll.\n" << false;
    // Nine bytes a line, 2097152 lines: 18 MiB of text.
    QTest::newRow("oversized") << head + QByteArray("remove\tx\n").repeated(2 << 20) << false;
}

// Checks the parser's contract: a reason is given exactly when the text is refused, and a refused
// text leaves no entries that a caller could act on by mistake.
void DeltaTest::manifest()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, valid);

    DeltaManifest manifest;
    QString why;
    QCOMPARE(parseDeltaManifest(text, &manifest, &why), valid);
    QVERIFY2(valid == why.isEmpty(), qPrintable(why));
    if (!valid) {
        QVERIFY(manifest.entries.empty());
        return;
    }
    QCOMPARE(manifest.from, QStringLiteral("1.9"));
    QCOMPARE(manifest.to, QStringLiteral("2.0"));
    // Ends the row without entries here; the one valid row left is "every kind", which the indexes
    // below belong to.
    if (manifest.entries.empty())
        return;
    QCOMPARE(int(manifest.entries.size()), 4);
    const DeltaManifest::Entry &patched = manifest.entries.at(1);
    QCOMPARE(patched.kind, DeltaManifest::Patch);
    QCOMPARE(patched.path, QStringLiteral("bin/a.dll"));
    // The hash arrives decoded, 64 hex digits as 32 bytes.
    QCOMPARE(patched.oldHash, QByteArray(32, char(0xaa)));
    QCOMPARE(patched.newSize, 12);
    // A blank inside a path is kept, since fields are split at tabs only.
    QCOMPARE(manifest.entries.at(3).path, QStringLiteral("bin/c d.dll"));
}

// Two formats go through one parser. A plain list of names is read leniently and lines that do not
// fit are skipped; a list that opens with the tarnwick-files header is read strictly and refused
// as a whole for one bad line.
void DeltaTest::fileList_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("hashed");
    QTest::addColumn<QStringList>("paths");
    QTest::addColumn<QString>("updaterLine");

    const QByteArray hash(64, 'a');
    const QByteArray head = "tarnwick-files\t1\nversion\t2.0\n";
    const auto line = [hash](const QByteArray &path) { return "file\t" + path + '\t' + hash + "\t5\n"; };
    // Of nine lines two remain. The backslash becomes a slash and the carriage return goes; the
    // blank line, the parent and absolute paths, the folder, the package's own list and the line
    // with a tab are dropped. None of them sets updaterLine.
    QTest::newRow("names") << QByteArray("a.txt\nsub\\b.txt\r\n\n../up\n/abs\nfolder/\n.tarnwick/files\nfile\tc.txt\n") << true
                           << false << QStringList{"a.txt", "sub/b.txt"} << QString();
    // Both reserved names are left out of the files, but only the first is reported, in the
    // spelling it had in the list.
    QTest::newRow("names, the journal") << QByteArray("a.txt\n.TWK-Journal\nsub/.twk-abc123\n") << true << false
                                        << QStringList{"a.txt"} << ".TWK-Journal";
    QTest::newRow("hashed") << head + line("a.txt") + line("sub/b.txt") << true << true
                            << QStringList{"a.txt", "sub/b.txt"} << QString();
    QTest::newRow("hashed, no files") << head << true << true << QStringList() << QString();
    // A reserved name does not make a hashed list invalid: its line is left out of the files and
    // reported through updaterLine, so the caller can decide.
    QTest::newRow("hashed, the journal") << head + line(".twk-journal") + line("a.txt") << true << true
                                         << QStringList{"a.txt"} << ".twk-journal";
    // Unlike in the plain form, where .tarnwick/files is passed over silently, a line in this
    // folder is reported here.
    QTest::newRow("hashed, in the package's own folder") << head + line(".tarnwick/x") << true << true << QStringList()
                                                         << ".tarnwick/x";
    // A refused list must come back empty: not marked as hashed, without files and without a
    // reported line. fileList() checks these on refused rows too.
    const auto invalid = [](const char *name, const QByteArray &text) {
        QTest::newRow(name) << text << false << false << QStringList() << QString();
    };
    // The first line alone settles the format. A damaged hashed list is refused and not read again
    // as a list of names.
    invalid("no version", "tarnwick-files\t1\n" + line("a.txt"));
    invalid("an empty version", "tarnwick-files\t1\nversion\t\n");
    invalid("no final line end", (head + line("a.txt")).chopped(1));
    // The plain form accepts this line end, the hashed one does not.
    invalid("CRLF", QByteArray(head + line("a.txt")).replace("\n", "\r\n"));
    invalid("a field short", head + "file\ta.txt\t" + hash + '\n');
    invalid("a field more", head + "file\ta.txt\t" + hash + "\t5\tx\n");
    invalid("another kind", head + "remove\ta.txt\n");
    invalid("uppercase hex", head + "file\ta\t" + QByteArray(64, 'A') + "\t5\n");
    invalid("size with a leading zero", head + "file\ta\t" + hash + "\t05\n");
    invalid("size too large", head + "file\ta\t" + hash + "\t1234567890123456789\n");
    invalid("parent folder", head + line("a/../../b"));
    invalid("absolute", head + line("/etc/passwd"));
    // Not turned into a slash here, as it is in the plain form.
    invalid("backslash", head + line("sub\\a"));
    invalid("empty component", head + line("sub//a"));
    invalid("a folder", head + line("sub/"));
    invalid("not sorted", head + line("b") + line("a"));
    // In order by character code, so this row reaches the check for duplicates.
    invalid("twice as Windows compares", head + line("A") + line("a"));
    // Windows drops a name's trailing dots: "a." is the file "a" there.
    invalid("twice with a trailing dot", head + line("a") + line("a."));
    invalid("not UTF-8", head + line("\xff"));
    invalid("a control character", head + line("a\x01"));
}

// Compares the result field by field for accepted and refused texts alike.
void DeltaTest::fileList()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, valid);
    QFETCH(bool, hashed);
    QFETCH(QStringList, paths);
    QFETCH(QString, updaterLine);

    ReleaseList list;
    QString why;
    QCOMPARE(parseReleaseList(text, &list, &why), valid);
    QVERIFY2(valid == why.isEmpty(), qPrintable(why));
    QCOMPARE(list.hashed, hashed);
    QStringList found;
    for (const ReleaseList::File &file : list.files)
        found << file.path;
    QCOMPARE(found, paths);
    QCOMPARE(list.updaterLine, updaterLine);
    for (const QString &path : paths)
        QVERIFY(list.find(path));
    QVERIFY(!list.find(QStringLiteral("other")));
    // Plain names carry neither version nor hash, and front() of an empty list would be undefined
    // behaviour.
    if (hashed && !paths.isEmpty()) {
        QCOMPARE(list.version, QStringLiteral("2.0"));
        QCOMPARE(list.files.front().sha256, QByteArray(32, char(0xaa)));
        QCOMPARE(list.files.front().size, 5);
    }
}

// Each row gives the old bytes, the frame and what the manifest claims of the result. The refused
// rows damage one of the three and leave the others as in "applies".
void DeltaTest::patch_data()
{
    QTest::addColumn<QByteArray>("old");
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QByteArray>("newHash");
    QTest::addColumn<qint64>("newSize");
    QTest::addColumn<bool>("applies");

    const QByteArray old = ZipFixture::largeContent(1 << 20, 7);
    QByteArray made = old;
    // Eight bytes more, 1048584 in all, with the second half of the old data moved along.
    made.insert(500000, "inserted");
    const QByteArray frame = DeltaFixture::patch(old, made);
    const qint64 size = made.size();
    QTest::newRow("applies") << old << frame << hashOf(made) << size << true;
    // What the publisher's zstd writes, long mode, level 19 (where this machine has zstd: not under Wine).
    QTemporaryDir files;
    // The files are needed only until the frame is read into the row; the temporary folder goes
    // when this function returns.
    const QString oldFile = files.filePath(QStringLiteral("old.bin"));
    const QString newFile = files.filePath(QStringLiteral("new.bin"));
    const QString frameFile = files.filePath(QStringLiteral("frame.zst"));
    if (!QStandardPaths::findExecutable(QStringLiteral("zstd")).isEmpty()) {
        QVERIFY(writeFile(oldFile, old) && writeFile(newFile, made));
        // The window of 2^27 bytes, 128 MiB, is well above the 1 MiB of old data, so matches
        // anywhere in it are within reach.
        QVERIFY(run(QStringLiteral("zstd"), {QStringLiteral("-q"), QStringLiteral("-19"), QStringLiteral("--long=27"),
                                             QStringLiteral("--patch-from=") + oldFile, newFile, QStringLiteral("-o"),
                                             frameFile}));
        QTest::newRow("made by zstd --patch-from") << old << readFile(frameFile) << hashOf(made) << size << true;
    }
    // With no old data the frame has to carry the whole file by itself.
    QTest::newRow("from nothing") << QByteArray() << DeltaFixture::patch({}, made) << hashOf(made) << size << true;
    QTest::newRow("to nothing") << old << DeltaFixture::patch(old, {}) << hashOf({}) << qint64(0) << true;
    QByteArray otherOld = old;
    // One bit differs and the size is the same, so comparing lengths could not tell this file from
    // the right one.
    otherOld[700000] = char(otherOld.at(700000) ^ 1);
    QTest::newRow("another old file") << otherOld << frame << hashOf(made) << size << false;
    QTest::newRow("cut short") << old << frame.left(frame.size() - 5) << hashOf(made) << size << false;
    QTest::newRow("bytes after the frame") << old << frame + "x" << hashOf(made) << size << false;
    // The zstd format allows frames one after another, and a plain decoder would go on into the
    // second. A patch has to be exactly one frame.
    QTest::newRow("a second frame") << old << frame + frame << hashOf(made) << size << false;
    // The frame itself is good here; the size promised by the manifest has to be held against what
    // it really makes.
    QTest::newRow("the manifest's size differs") << old << frame << hashOf(made) << size + 1 << false;
    QTest::newRow("the manifest's hash differs") << old << frame << hashOf("other") << size << false;
    QTest::newRow("not zstd") << old << QByteArray("PK\x03\x04 not a frame") << hashOf(made) << size << false;
    QTest::newRow("empty") << old << QByteArray() << hashOf(made) << size << false;
}

// Uses the overload that works in memory. oldHash stays unset, so a row's outcome rests on the
// frame, the new size and the new hash.
void DeltaTest::patch()
{
    QFETCH(QByteArray, old);
    QFETCH(QByteArray, frame);
    QFETCH(QByteArray, newHash);
    QFETCH(qint64, newSize);
    QFETCH(bool, applies);

    DeltaManifest::Entry entry;
    entry.kind = DeltaManifest::Patch;
    entry.path = QStringLiteral("a.dll");
    entry.newHash = newHash;
    entry.newSize = newSize;
    QByteArray made;
    UpdateError error;
    // The new bytes come out through the callback in one or more pieces. A default UpdateError
    // returned from it means that the piece was taken.
    const DeltaPatch::Step step = DeltaPatch::apply(
        old, entry, frame,
        [&made](const char *data, qint64 size) {
            made.append(data, int(size));
            return UpdateError();
        },
        &error);
    // Compares only success with failure; which other step a refusal ends in is left open.
    QCOMPARE(step == DeltaPatch::Done, applies);
    if (applies)
        QCOMPARE(hashOf(made), newHash);
}

void DeltaTest::largeFileIsMadeOnTheDisk()
{
    // Beyond what is made in memory: through a mapped scratch file beside the old one.
    const QByteArray old = ZipFixture::largeContent(40 << 20, 9);
    // The result is 41943040 + 13 = 41943053 bytes: the late insertion adds 13 and the early
    // replacement keeps the length. The edits lie 29 MiB apart, so most of the old file has to be
    // reached.
    QByteArray made = old;
    made.insert(30 << 20, "inserted late");
    made.replace(1 << 20, 7, "changed");
    const QByteArray frame = DeltaFixture::patch(old, made);
    QVERIFY(!frame.isEmpty());
    const QString oldPath = work->filePath(QStringLiteral("large.dll"));
    QVERIFY(writeFile(oldPath, old));
    DeltaManifest::Entry entry;
    entry.kind = DeltaManifest::Patch;
    entry.path = QStringLiteral("large.dll");
    entry.newHash = hashOf(made);
    entry.newSize = made.size();

    // Hashed as it arrives, so the test need not hold a second copy of the 40 MiB.
    QCryptographicHash written(QCryptographicHash::Sha256);
    qint64 writtenSize = 0;
    UpdateError error;
    // This overload opens the old file by path and fetches the frame through a reader, given where
    // the frame starts and how long it is.
    const DeltaPatch::Step step = DeltaPatch::apply(
        oldPath, entry,
        [&frame](qint64 offset, char *out, qint64 size) {
            // A read outside the frame fails the patch instead of copying bytes from beyond the
            // array.
            if (offset < 0 || offset + size > frame.size())
                return false;
            memcpy(out, frame.constData() + offset, size_t(size));
            return true;
        },
        0, frame.size(),
        [&](const char *data, qint64 size) {
            written.addData(data, int(size));
            writtenSize += size;
            return UpdateError();
        },
        [] { return false; }, &error);
    QCOMPARE(step, DeltaPatch::Done);
    QCOMPARE(writtenSize, qint64(made.size()));
    QCOMPARE(written.result(), hashOf(made));
    // The scratch file is gone, the old file as it was.
    QCOMPARE(QDir(work->path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("large.dll")});
    // Patching must only read the old file, since an update that fails later still needs it.
    QCOMPARE(readFile(oldPath), old);
}

// The updater's own SHA-256 is held against Qt's. The first loop varies the length, the second the
// way one length is cut into pieces.
void DeltaTest::sha256_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("piece"); // bytes handed over at a time; 0: all at once

    // Around the padding's edges (55/56 bytes fit one final block, 64 needs two) and a large stream.
    for (const int size : {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 1000003})
        QTest::addRow("%d bytes", size) << size << 0;
    // SHA-256 works on blocks of 64 bytes. Pieces of 1, 7, 63 and 65 leave part of a block waiting
    // between calls, 64 fits exactly and 4096 brings 64 blocks at once.
    for (const int piece : {1, 7, 63, 64, 65, 4096})
        QTest::addRow("100000 bytes by %d", piece) << 100000 << piece;
}

void DeltaTest::sha256()
{
    QFETCH(int, size);
    QFETCH(int, piece);

    const QByteArray data = ZipFixture::largeContent(size, quint32(size + piece));
    Sha256 hash;
    // The second condition lets size 0 in once, so that addData is called with no bytes. With
    // piece 0 the body runs once for everything. By 7, 100000 bytes take 14285 full pieces and a
    // last one of 5.
    for (int at = 0; at < size || (at == 0 && size == 0); at += qMax(piece, 1)) {
        const int count = piece > 0 ? qMin(piece, size - at) : size;
        hash.addData(data.constData() + at, count);
        if (piece == 0)
            break;
    }
    // Hex on both sides makes a mismatch readable in the test's output.
    QCOMPARE(hash.result().toHex(), QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

// An empty edit leaves the manifest as it was made. In all these rows the delta must be enough
// without the whole package.
void DeltaTest::deltaInstallsTheRelease_data()
{
    QTest::addColumn<QString>("lists");
    QTest::addColumn<ManifestEdit>("edit");
    QTest::newRow("names only") << "names" << ManifestEdit();
    // Each file the delta leaves is hashed against the release's list first.
    QTest::newRow("hashed") << "hashed" << ManifestEdit();
    QTest::newRow("only the installed list hashed") << "installed" << ManifestEdit();
    // Windows takes RES/SAME.PAK for res/same.pak, which the release keeps as it is: the line removes nothing.
    const QByteArray header = "to\t" + toVersion.toUtf8() + '\n';
    // The line goes directly behind the header because its capital R sorts before every small
    // letter; at the end it would break the manifest's order. The file must still be there
    // afterwards.
    QTest::newRow("a remove line of a kept file in other case")
        << "names" << ManifestEdit([header](QByteArray &text) { text.replace(header, header + "remove\tRES/SAME.PAK\n"); });
}

// Runs the whole path through the window: the offer, the click on Update, the delta's download and
// the installation.
void DeltaTest::deltaInstallsTheRelease()
{
    QFETCH(QString, lists);
    QFETCH(ManifestEdit, edit);
    // Before makeDelta(), which takes the form of the lists from here.
    useLists(lists);
    const QByteArray delta = makeDelta(fromVersion, edit);
    // A delta at all only where it is much smaller than the whole package.
    QVERIFY2(delta.size() * 10 < DeltaFixture::package(toRelease()).size(), qPrintable(QString::number(delta.size())));
    serve(delta);

    MainWindow window(config());
    window.show();
    // Stands in for the user and presses Update in the offer's box.
    BoxAnswerer answerer(&window, {{QStringLiteral("Update"), {}}});
    QTRY_COMPARE_WITH_TIMEOUT(WindowParts::status(window), QStringLiteral("Update Finished."), 30000);
    window.close();

    // Byte for byte the release: contents, modes, the dropped file gone, nothing left beside.
    const QStringList differences = DeltaFixture::differences(install(), toRelease(), newListVersion());
    QVERIFY2(differences.isEmpty(), qPrintable(differences.join(QStringLiteral(", "))));
    // The right files alone would not prove that the delta was used; the counts do.
    QCOMPARE(server->requestCount(deltaPath), 1);
    QCOMPARE(server->requestCount(fullPath), 0);
}

// installedChange is a verb and a path, or empty for an installation left alone. The rows fall
// into three groups: the installation does not match, the delta contradicts itself, or a file the
// delta does not touch is wrong.
void DeltaTest::fallsBackToTheWholePackage_data()
{
    QTest::addColumn<QString>("installedChange");
    QTest::addColumn<QString>("manifestFrom");
    QTest::addColumn<ManifestEdit>("edit");
    QTest::addColumn<QString>("lists");

    const ManifestEdit none;
    QTest::newRow("an installed file changed") << "change res/app.pak" << fromVersion << none << "names";
    QTest::newRow("an installed file missing") << "remove browser.exe" << fromVersion << none << "names";
    // The answer still offers the delta for the installed version, so the mismatch can be seen
    // only in the manifest, after the download.
    QTest::newRow("made from another version") << "" << "1.8.0.002" << none << "names";
    // What the publisher got wrong is found before anything moves.
    const QByteArray newDll = DeltaFixture::sha256Hex("new in 2.0");
    // The edited hash belongs to plugins/new.dll, which the delta carries whole.
    QTest::newRow("a whole file differs from its hash")
        << "" << fromVersion << ManifestEdit([newDll](QByteArray &text) { text.replace(newDll, zeros); })
        << "names";
    const QByteArray patched = DeltaFixture::sha256Hex(QByteArray("pak of 2.0 ").repeated(2000));
    QTest::newRow("a patched file differs from its hash")
        << "" << fromVersion << ManifestEdit([patched](QByteArray &text) { text.replace(patched, zeros); })
        << "names";
    // plugins/newer.dll keeps its place in the order, so the text parses. The package now has an
    // entry without a line and the manifest a line without an entry.
    QTest::newRow("an entry the manifest does not name")
        << "" << fromVersion
        << ManifestEdit([](QByteArray &text) { text.replace("file\tplugins/new.dll", "file\tplugins/newer.dll"); })
        << "names";
    // A line whose entry the package lacks: the file would stay old.
    const QByteArray same = DeltaFixture::sha256Hex("the same in both");
    // res/same.pak sorts behind res/app.pak, the last path of the release, so appending keeps the
    // manifest in order. Hash and size, 16 bytes, are right; just the entry is missing.
    QTest::newRow("a file line without its entry")
        << "" << fromVersion
        << ManifestEdit([same](QByteArray &text) { text += "file\tres/same.pak\t" + same + "\t16\n"; }) << "names";
    QTest::newRow("a patch line without its entry")
        << "" << fromVersion
        << ManifestEdit([same](QByteArray &text) { text += "patch\tres/same.pak\t" + same + '\t' + same + "\t16\n"; })
        << "names";
    // The release keeps it: a delta that removed it would lose a file under "Update Finished.".
    const ManifestEdit removesKept([](QByteArray &text) { text += "remove\tres/same.pak\n"; });
    // The manifest parses and the file exists, so only the release's own list can show that the
    // removal is wrong. Both forms of that list have to suffice, hence two rows.
    QTest::newRow("a remove of a file its list keeps") << "" << fromVersion << removesKept << "names";
    QTest::newRow("a remove of a file its hashed list keeps") << "" << fromVersion << removesKept << "hashed";
    // Far more than its few bytes of frame could make, and than the disk holds.
    QTest::newRow("a size no frame of its length makes")
        << "" << fromVersion << ManifestEdit([](QByteArray &text) { text.replace("\t22000\n", "\t1000000000000\n"); })
        << "names";
    // A file the delta does not touch, changed or gone: the installation would not be the release.
    QTest::newRow("an untouched file changed") << "change res/same.pak" << fromVersion << none << "hashed";
    // Needs lists with hashes: plain names say nothing about what an untouched file should
    // contain.
    QTest::newRow("an untouched file missing") << "remove res/same.pak" << fromVersion << none << "hashed";
    QTest::newRow("an untouched file changed, by the installed list") << "change res/same.pak" << fromVersion << none
                                                                      << "installed";
}

// Whatever the reason for the misfit, the run must leave the old installation alone, say why,
// fetch the whole package without asking again and end with the complete release.
void DeltaTest::fallsBackToTheWholePackage()
{
    QFETCH(QString, installedChange);
    QFETCH(QString, manifestFrom);
    QFETCH(ManifestEdit, edit);
    QFETCH(QString, lists);

    useLists(lists);
    // section() drops the verb: "change res/app.pak" gives res/app.pak. For an empty change the
    // path is unused, since neither branch applies.
    const QString changed = install() + QLatin1Char('/') + installedChange.section(QLatin1Char(' '), 1);
    if (installedChange.startsWith(QLatin1String("change")))
        QVERIFY(writeFile(changed, "changed by hand"));
    else if (installedChange.startsWith(QLatin1String("remove")))
        QVERIFY(QFile::remove(changed));
    // The from version of the answer keeps its default even when manifestFrom differs.
    serve(makeDelta(manifestFrom, edit));

    MainWindow window(config());
    auto *run = window.findChild<UpdateRun *>();
    QVERIFY(run);
    QStringList saidAtFallback;
    // The state is recorded while the signal is handled, because the whole package soon replaces
    // both the status text and the files.
    connect(run, &UpdateRun::fallingBack, this, [&] {
        saidAtFallback << WindowParts::status(window);
        // Nothing of the delta was kept.
        const QString installedList = lists == QLatin1String("names") ? QString() : fromVersion;
        // Compared with the old release, its list in the form useLists() installed.
        QStringList differences = DeltaFixture::differences(install(), fromRelease(), installedList);
#ifdef Q_OS_WIN
        // The run's own lock, held while it runs.
        differences.removeOne(QStringLiteral("extra .twk-lock"));
#endif
        saidAtFallback << differences.join(QStringLiteral(", "));
    });
    window.show();
    BoxAnswerer answerer(&window, {{QStringLiteral("Update"), {}}});
    QTRY_COMPARE_WITH_TIMEOUT(WindowParts::status(window), QStringLiteral("Update Finished."), 30000);
    window.close();

    // Each fallback adds two strings, so exactly two also means that it happened once.
    QCOMPARE(saidAtFallback.size(), 2);
    QCOMPARE(saidAtFallback.at(0),
             QStringLiteral("The installed files differ from version 1.9.0.004; downloading the whole update."));
    // In the other rows the change made by hand would itself be listed as a difference.
    if (installedChange.isEmpty())
        QCOMPARE(saidAtFallback.at(1), QString());
    QCOMPARE(answerer.seen.size(), 1); // the offer; no second question
    // The whole package also repairs the file that was changed or removed by hand.
    const QStringList differences = DeltaFixture::differences(install(), toRelease(), newListVersion());
    QVERIFY2(differences.isEmpty(), qPrintable(differences.join(QStringLiteral(", "))));
    QCOMPARE(server->requestCount(deltaPath), 1);
    QCOMPARE(server->requestCount(fullPath), 1);
}

void DeltaTest::deltaBeyondTheRoomFallsBack()
{
    // A patch that declares no more than its frame could make, but more than the
    // disk has free; the whole package fits.
    const QByteArray frame = DeltaFixture::patch(fromRelease().at(1).data, toRelease().at(1).data);
    QVERIFY(!frame.isEmpty());
    // 32768 bytes for each byte of the frame, a claim that looks possible and so has to be stopped
    // by the free space instead.
    const qint64 declared = qint64(frame.size()) * 32768;
    // Matches the end of the line for res/app.pak by its size of 22000. The rest of the manifest
    // stays as it was.
    serve(makeDelta(fromVersion, [declared](QByteArray &text) {
        text.replace("\t22000\n", "\t" + QByteArray::number(declared) + '\n');
    }));
    qint64 whole = 0;
    for (const DeltaFixture::File &file : toRelease())
        whole += file.data.size();
    FakeFileSystem fileSystem;
    // The release's contents plus 256 KiB, or 262144 bytes.
    fileSystem.freeSpace = whole + (256 << 10);
    // Guards the test's premise: with a frame of 17 bytes or more the declared size is over
    // 524288, twice the margin left above the release's contents.
    QVERIFY2(declared > 2 * (256 << 10), qPrintable(QString::number(declared)));
    UpdateConfig tight = config();
    tight.fileSystem = &fileSystem;

    MainWindow window(tight);
    auto *run = window.findChild<UpdateRun *>();
    QVERIFY(run);
    QSignalSpy fallingBack(run, &UpdateRun::fallingBack);
    window.show();
    BoxAnswerer answerer(&window, {{QStringLiteral("Update"), {}}});
    // Waits for the button instead of the final text, so a run that ends in an error fails at once
    // at the next line with its message, not after 30 seconds.
    QTRY_COMPARE_WITH_TIMEOUT(WindowParts::buttonText(window), QStringLiteral("Close"), 30000);
    QCOMPARE(WindowParts::status(window), QStringLiteral("Update Finished."));
    window.close();
    QCOMPARE(fallingBack.size(), 1);
    const QStringList differences = DeltaFixture::differences(install(), toRelease());
    QVERIFY2(differences.isEmpty(), qPrintable(differences.join(QStringLiteral(", "))));
    QCOMPARE(server->requestCount(fullPath), 1);
}

void DeltaTest::failedCommitLeavesTheOldRelease()
{
    // Patched, whole and dropped files are one change: a refusal part way undoes all of it.
    serve(DeltaFixture::delta(fromRelease(), toRelease(), fromVersion, toVersion));
    // Nothing moved over one destination, as a file system without the right would.
    FakeFileSystem fileSystem;
    // Only the move onto res/app.pak is refused. Files put in place before it have to be put back,
    // and those after it must not be touched.
    fileSystem.fail({FakeFileSystem::Replace, FakeFileSystem::endsWith(QStringLiteral("/res/app.pak")), 13,
                     UpdateError::PermissionDenied, QStringLiteral("injected")});
    UpdateConfig refusing = config();
    refusing.fileSystem = &fileSystem;

    MainWindow window(refusing);
    window.show();
    BoxAnswerer answerer(&window, {{QStringLiteral("Update"), {}}});
    QTRY_COMPARE_WITH_TIMEOUT(WindowParts::buttonText(window), QStringLiteral("Close"), 30000);
    // The message names the destination that refused and passes on the file system's own text.
    QCOMPARE(WindowParts::status(window),
             QStringLiteral("Error saving: %1/res/app.pak: injected").arg(install()));
    window.close();
    const QStringList differences = DeltaFixture::differences(install(), fromRelease());
    QVERIFY2(differences.isEmpty(), qPrintable(differences.join(QStringLiteral(", "))));
    // A failure that is no misfit is not mended by the whole package either.
    QCOMPARE(server->requestCount(fullPath), 0);
}

// Both rows download the delta; the second also resolves the whole package's name.
void DeltaTest::relativeAddresses_data()
{
    QTest::addColumn<bool>("fits");
    QTest::newRow("the delta") << true;
    QTest::newRow("the whole package after a delta that does not fit") << false;
}

void DeltaTest::relativeAddresses()
{
    QFETCH(bool, fits);

    // The site as it lies in a folder: the answer names its packages by their file names.
    const QString site = QStringLiteral("/site/");
    // The downloads are bare file names, without scheme, host or folder, so they have to be
    // resolved against the address the answer came from.
    const QByteArray answer = "<update>\n  <result>true</result>\n  <version>" + toVersion.toUtf8()
                              + "</version>\n  <download>tarnwick-2.0.0.001.zip</download>\n  <delta>\n    <from>"
                              + fromVersion.toUtf8()
                              + "</from>\n    <download>tarnwick-2.0.0.001-from-1.9.0.004.zip</download>\n"
                                "  </delta>\n</update>\n";
    server->setResponse(site + QStringLiteral("clientversion"), respond(answer));
    server->setResponse(site + QStringLiteral("tarnwick-2.0.0.001.zip"), respond(DeltaFixture::package(toRelease())));
    server->setResponse(site + QStringLiteral("tarnwick-2.0.0.001-from-1.9.0.004.zip"),
                        respond(DeltaFixture::delta(fromRelease(), toRelease(), fromVersion, toVersion)));
    // The delta patches this file, so the change makes it unfit.
    if (!fits)
        QVERIFY(writeFile(install() + QStringLiteral("/res/app.pak"), "changed by hand"));
    UpdateConfig relative = config();
    // The slash at the end of site matters: without it, resolving a file name would replace the
    // last part of the path and lose the folder.
    relative.serviceUrl = server->baseUrl() + site;

    // The run is driven without a window here, so accept() takes the place of the click on Update.
    UpdateRun run(relative);
    // Queued, so that accept() is called from the event loop once the code emitting the signal has
    // returned, not from within it.
    connect(&run, &UpdateRun::offered, &run, &UpdateRun::accept, Qt::QueuedConnection);
    run.start();
    // Waits for the end whatever the outcome, so that a failure shows in the next comparison and
    // not as a timeout.
    QTRY_COMPARE_WITH_TIMEOUT(run.state(), UpdateRun::Ended, 30000);
    QCOMPARE(run.outcome(), UpdateRun::Updated);
    const QStringList differences = DeltaFixture::differences(install(), toRelease());
    QVERIFY2(differences.isEmpty(), qPrintable(differences.join(QStringLiteral(", "))));
    QCOMPARE(server->requestCount(site + QStringLiteral("tarnwick-2.0.0.001-from-1.9.0.004.zip")), 1);
    // Fetching the whole package when the delta fits would be a waste; not fetching it otherwise
    // would leave the update undone.
    QCOMPARE(server->requestCount(site + QStringLiteral("tarnwick-2.0.0.001.zip")), fits ? 0 : 1);
}

// The class with Q_OBJECT is defined in this source file, so the code moc generates for it is
// included below, where the full class is known.
TARNWICK_TEST_MAIN(DeltaTest)
#include "tst_delta.moc"
