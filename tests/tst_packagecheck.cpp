// The whole package judged before anything is written: its central directory
// read from its end records, its entries' bytes, its names by Windows' rules;
// and the folder it would be unpacked into.
#include "deltafixture.h"
#include "deltamanifest.h"
#include "installationfixture.h"
#include "installworker.h"
#include "packagecheck.h"
#include "packageextractor.h"
#include "packageindex.h"
#include "testenvironment.h"
#include "testhelpers.h"
#include "zipfixture.h"

#include <QBuffer>
#include <QFileInfo>
#include <QSignalSpy>
#include <QtEndian>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

using Entries = QList<ZipFixture::Entry>;
using ZipFixture::entry;
// The test tables store the kind in a QVariant through addColumn and QFETCH, which needs the type
// known to Qt's meta-type system. The refusal columns are plain int instead, so that -1 can stand
// for no refusal.
Q_DECLARE_METATYPE(UpdateError::Kind)
Q_DECLARE_METATYPE(PackageRefusal)
Q_DECLARE_METATYPE(FolderRefusal)

using namespace TestHelpers;

namespace {
// The home folder the updater judges: on Windows %USERPROFILE%, which the test environment moves.
QString home()
{
#ifdef Q_OS_WIN
    // Turned to forward slashes, because the rows and the fixtures append paths such as "/browser"
    // to it.
    return QDir::fromNativeSeparators(qEnvironmentVariable("USERPROFILE"));
#else
    return QDir::homePath();
#endif
}

// A label for the packages that live in memory: no file of this name is opened here. names()
// compares it with error.path, so it shows that the check hands on the path it was given.
const QString checkedPath = QStringLiteral("update.zip");

// Judges a package straight from memory by the overload that takes a device. directoryIsReadOnce()
// uses the other overload, which takes an index already read.
UpdateError check(const QByteArray &zip)
{
    QBuffer buffer;
    buffer.setData(zip);
    buffer.open(QIODevice::ReadOnly);
    return checkPackage(&buffer, checkedPath);
}

// A name that ends in a slash becomes a folder entry without data; any other gets its own name as
// content. The order of the list is kept in the package, which matters to the rows where the first
// or the last of two names is reported.
QByteArray zipOf(const QStringList &names)
{
    Entries entries;
    for (const QString &name : names)
        entries << entry(name, name.endsWith(QLatin1Char('/')) ? QByteArray() : name.toUtf8());
    return ZipFixture::bytes(entries);
}

// count small stored entries, "f00000" on.
ZipFixture::RawZip manyEntries(int count)
{
    // Five digits keep the names distinct and equally long up to 100,000 entries, enough for the
    // 65,537 asked for below, whose last is "f65536". The one byte of data runs through the
    // alphabet: entry 27 holds "b".
    ZipFixture::RawZip zip;
    zip.entries.reserve(count);
    for (int i = 0; i < count; ++i)
        zip.entries.append({QByteArray("f") + QByteArray::number(i).rightJustified(5, '0'), QByteArray(1, char('a' + i % 26))});
    return zip;
}

// The order counts for the callers: browser.exe has the first local header, which
// claimCompressed() changes, and res/app.pak the second, which the damaged header row looks for.
ZipFixture::RawZip threeEntries()
{
    ZipFixture::RawZip zip;
    zip.entries = {{"browser.exe", "new browser"}, {"res/app.pak", "new pak"}, {"readme.txt", "read me"}};
    return zip;
}

// Where each read of the package began and ended; unbuffered, so that no read reaches ahead.
class ReadLog : public QBuffer
{
public:
    // Half-open ranges, in the order of the reads: 100 bytes taken at offset 40 are kept as {40,
    // 140}.
    QVector<QPair<qint64, qint64>> reads;

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        // The position is taken before the base class reads, so that it is the start of the range
        // whatever the read does to it. A read that fails or gives nothing leaves no range.
        const qint64 at = pos();
        const qint64 got = QBuffer::readData(data, maxSize);
        if (got > 0)
            reads.append({at, at + got});
        return got;
    }
};

// The first central record's compressed size, as a liar would write it.
QByteArray claimCompressed(QByteArray zip, quint32 size)
{
    // Finds the first central record by its signature. The package must have one, and must begin
    // with its first local header, since that header is changed at a fixed offset from byte 0.
    const int central = zip.indexOf("PK\x01\x02");
    // In the zip format the compressed size lies 20 bytes into a central record and 18 into a
    // local header, little-endian in both. Both are changed alike, so that the two agree and the
    // size itself is what must be caught.
    qToLittleEndian<quint32>(size, zip.data() + central + 20);
    qToLittleEndian<quint32>(size, zip.data() + 18);
    return zip;
}
} // namespace

// A slot with a _data partner runs once for each of its rows, and QTest calls init() and cleanup()
// around each run. So a row finds an empty installation folder and may write into it without
// regard to the rows before.
class PackageCheckTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void names_data();
    void names();
    void directory_data();
    void directory();
    void zip64IsUnpackedWhole();
    void installationFolder_data();
    void installationFolder();
    void refusedPackageChangesNothing_data();
    void refusedPackageChangesNothing();
    void shortNameOfAnInstalledFile_data();
    void shortNameOfAnInstalledFile();
    void listedShortNames();
    void directoryIsReadOnce();

private:
    // Valid between init() and cleanup(), while work holds a folder.
    QString install() const { return work->install(); }

    QScopedPointer<InstallationFixture::WorkFolder> work;
};

void PackageCheckTest::init()
{
    // A new folder for each row. The installation folder inside it is made here because the folder
    // check refuses one that does not exist, and because the tests write files into it at once.
    work.reset(new InstallationFixture::WorkFolder);
    QVERIFY(work->isValid());
    QVERIFY(QDir().mkpath(install()));
}

void PackageCheckTest::cleanup()
{
    // installationFolder() can make a folder inside the work folder the current one. Windows does
    // not remove a directory that is some process's current one, so the test steps out before the
    // work folder goes.
    QDir::setCurrent(QDir::tempPath());
    work.reset();
}

// Each row is a list of entry names in package order and the verdict on them. For two names that
// fold into one, entry is the earlier and expected the later, cut down to the part that clashes:
// "Res/a.pak" and "res/b.pak" give "Res" and "res". For a file in the way of a folder, entry is
// the file and expected the path through it, whichever came first.
void PackageCheckTest::names_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<int>("refusal"); // -1: accepted
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("expected");
    const int accepted = -1;
    // The last two arguments stay empty for accepted names, where names() does not look at them.
    const auto row = [](const char *name, const QStringList &names, int refusal, const QString &entry = QString(),
                        const QString &expected = QString()) {
        QTest::newRow(name) << names << refusal << entry << expected;
    };
    const int folds = int(PackageRefusal::NamesFold);
    const int fileAsFolder = int(PackageRefusal::FileAsFolder);
    const int reserved = int(PackageRefusal::ReservedName);
    const int forbidden = int(PackageRefusal::ForbiddenCharacter);
    const int trailing = int(PackageRefusal::TrailingDotOrSpace);

    row("plain names", {"browser.exe", "res/", "res/app.pak", "res/sub/x.dll", "说明/用户指南.txt", ".hidden"}, accepted);
    row("an exact duplicate: the later wins", {"a.txt", "a.txt"}, accepted);
    row("one folder, with and without its entry", {"res/a.pak", "res/", "res/b.pak"}, accepted);
    row("backslash and slash name one path", {"res\\a.pak", "res/a.pak"}, accepted);
    // The first four would each be refused if they were judged: CON and NUL are devices, "?" is
    // forbidden and "b." ends in a dot. They are absolute, climb with ".." or begin with a drive,
    // and the row expects the check to pass over them for that.
    row("skipped names are not judged", {"/abs/CON", "../a?.txt", "c:/NUL", "a/../b.", "ok.txt"}, accepted);
    row("./ and // are one path", {"res/./a.pak", "res//a.pak"}, accepted);
    // QString::toUpper() turns "ß" into "SS", so folding names with it would refuse this pair. The
    // comparison has to go character by character, as one that cannot change the length of a name.
    row("ß and SS stay apart, as NTFS keeps them", {"ß.txt", "SS.txt"}, accepted);
    // Near misses of the device rule: a longer word, two digits after COM, no digit at all, or a
    // further character before the dot. They guard against matching by prefix alone.
    row("names that only look like devices", {"CONSOLE.txt", "COM10", "LPT", "nul_.txt", "auxiliary/x", "com.txt"},
        accepted);

    row("case", {"Lib.dll", "lib.dll"}, folds, "Lib.dll", "lib.dll");
    row("case of a folder", {"Res/a.pak", "res/b.pak"}, folds, "Res", "res");
    row("case of a folder entry", {"Res/", "res/"}, folds, "Res", "res");
    row("case beyond ASCII", {"Ä.txt", "ä.txt"}, folds, "Ä.txt", "ä.txt");
    // With "a.txt" beside it, "a.txt." is reported as a clash of names and not as a trailing dot;
    // "a." alone, further down, gets the other refusal. A change in the order of the two checks
    // would show here.
    row("a trailing dot", {"a.txt", "a.txt."}, folds, "a.txt", "a.txt.");
    row("a trailing space", {"a.txt", "a.txt "}, folds, "a.txt", "a.txt ");
    row("a folder's trailing dot", {"res/a", "res./b"}, folds, "res", "res.");
    // Folding takes precedence over the file standing in a folder's way: "A" and "a" differ in
    // case, so the pair is a fold, and expected names the folder "a" rather than the entry "a/b".
    row("a file folded with a folder", {"A", "a/b"}, folds, "A", "a");

    row("a file, then a path through it", {"a", "a/b"}, fileAsFolder, "a", "a/b");
    row("a path, then a file in its way", {"a/b", "a"}, fileAsFolder, "a", "a/b");
    row("a file and a folder entry", {"a", "a/"}, fileAsFolder, "a", "a/");
    row("a folder entry and a file", {"a/", "a"}, fileAsFolder, "a", "a/");

    // A device is recognised by what stands before the first dot, without regard to case or to
    // spaces before that dot: "NUL.tar.gz" and "nul .txt" both come down to NUL. The harmless
    // "ok.txt" in front shows that the error names the offending entry and not the first.
    for (const char *device : {"CON", "con", "PRN", "AUX", "NUL", "COM0", "COM1", "COM9", "LPT1", "LPT9", "Lpt5",
                               "aux.txt", "lpt1.dll", "NUL.tar.gz", "nul .txt", "CONIN$", "CONOUT$"})
        row(qPrintable(QStringLiteral("device %1").arg(QLatin1String(device))), {"ok.txt", device}, reserved,
            device);
    // The superscript digits one, two and three, which Windows takes for digits in COM and LPT
    // names. They are given by code point because they are easily mistaken for plain digits in the
    // source.
    for (const QString &device : {QStringLiteral("COM") + QChar(0x00b9), QStringLiteral("com") + QChar(0x00b2),
                                  QStringLiteral("LPT") + QChar(0x00b3) + QStringLiteral(".txt")})
        row(qPrintable(QStringLiteral("device %1").arg(device)), {device}, reserved, device);
    // Every part of a path is judged, not the last alone, but the error carries the whole entry
    // name.
    row("a device as a folder", {"res/Com1/x.dll"}, reserved, "res/Com1/x.dll");
    row("a device as a folder entry", {"aux/"}, reserved, "aux/");

    // Two literals are split because a hex escape takes in all the hex digits that follow: "\x01b"
    // would be the single character 0x1b, not 0x01 and then "b". The colon rows cover streams, in
    // a file name and in a folder's.
    for (const char *name : {"a<b", "a>b", "a\"b", "a|b", "a?b.txt", "a*b", "ab:c", "a.txt:stream", "a.txt::$DATA",
                             "a\x01" "b", "a\tb", "a\x1f" "b", "res/x:y/z"})
        row(qPrintable(QStringLiteral("character in %1").arg(QString::fromLatin1(name).toHtmlEscaped())), {name},
            forbidden, name);

    row("a dot at the end", {"a."}, trailing, "a.");
    row("a space at the end", {"a "}, trailing, "a ");
    // Three dots are an ordinary name to the path rules, unlike "." and "..", so it is the
    // trailing dot that refuses them.
    row("dots only", {"res/.../x"}, trailing, "res/.../x");
    row("a folder ending in a dot", {"res./x"}, trailing, "res./x");
    row("a folder entry ending in a space", {"res /"}, trailing, "res /");

    const int updaters = int(PackageRefusal::UpdaterName);
    // The edge of the reserved names from the allowed side. A part of a path is the updater's when
    // it begins with ".twk-": ".twk" and ".twkx" lack the hyphen, "a.twk-journal" does not begin
    // with it and "twk-journal" lacks the dot.
    row("the package's own files", {".tarnwick/", ".tarnwick/files", ".tarnwick/delta", ".tarnwick/patch/",
                                    ".tarnwick/patch/res/app.pak", "twk-journal", "a.twk-journal", ".twk", "res/.twkx"},
        accepted);
    // Under ".tarnwick" just the files "files" and "delta" and the folder "patch" are allowed, in
    // exactly this spelling. So ".Tarnwick/files" is refused for its case, ".tarnwick/files/" for
    // being a folder, and ".tarnwick" for being a file. The ".twk-" prefix is refused at any depth
    // and in any case.
    for (const char *name : {".twk-journal", ".TWK-Journal", ".twk-lock", "sub/.twk-abc123", "res/.Twk-x/a.dll",
                             ".twk-dir/", ".tarnwick/other", ".tarnwick/other/", ".Tarnwick/files", ".TARNWICK/delta",
                             ".tarnwick/files/", ".tarnwick/Patch/a", ".tarnwick"})
        row(qPrintable(QStringLiteral("the updater's %1").arg(QLatin1String(name))), {"ok.txt", name}, updaters, name);
}

void PackageCheckTest::names()
{
    QFETCH(QStringList, names);
    QFETCH(int, refusal);
    QFETCH(QString, entry);
    QFETCH(QString, expected);

    const QByteArray zip = zipOf(names);
    QVERIFY(!zip.isEmpty());
    const UpdateError error = check(zip);
    if (refusal < 0) {
        QVERIFY2(!error.isError(), qPrintable(error.describe()));
        return;
    }
    // The kind goes first because it tells how to read code: a PackageRefusal here, a
    // FolderRefusal in installationFolder(). Cast under the wrong kind, the number could match by
    // chance.
    QCOMPARE(error.kind, UpdateError::PackageRefused);
    QCOMPARE(PackageRefusal(error.code), PackageRefusal(refusal));
    QCOMPARE(error.entry, entry);
    QCOMPARE(error.expected, expected);
    QCOMPARE(error.path, checkedPath);
}

// Packages whose structure is at stake rather than their names. For a wrong count, text is the
// number of entries found and expected the number the end record claims; for an overlap, entry and
// expected are the two records' names. raw is reused from row to row, so what one row sets stays
// until raw is assigned anew.
void PackageCheckTest::directory_data()
{
    QTest::addColumn<QByteArray>("zip");
    QTest::addColumn<UpdateError::Kind>("kind");
    QTest::addColumn<int>("refusal");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("expected");
    const auto noRefusal = -1;
    const auto refused = UpdateError::PackageRefused;

    ZipFixture::RawZip raw = threeEntries();
    QTest::newRow("hand-made, whole") << ZipFixture::rawZip(raw) << UpdateError::NoError << noRefusal << "" << "" << "";
    raw.before = QByteArray(1000, 'x');
    QTest::newRow("behind a self-extractor") << ZipFixture::rawZip(raw) << UpdateError::NoError << noRefusal << ""
                                             << "" << "";
    raw = threeEntries();
    raw.zip64 = true;
    QTest::newRow("zip64 end records") << ZipFixture::rawZip(raw) << UpdateError::NoError << noRefusal << "" << ""
                                       << "";
    // zip64 is still set from the row before, so the false count is the one in the zip64 records.
    raw.count = 2;
    QTest::newRow("zip64 count short") << ZipFixture::rawZip(raw) << refused << int(PackageRefusal::CountMismatch)
                                       << "3" << "" << "2";

    // 300 is far below 65,536, so a count of 2 cannot be one that wrapped, and the row must be
    // refused.
    raw = manyEntries(300);
    raw.count = 2;
    QTest::newRow("300 entries, counted 2") << ZipFixture::rawZip(raw) << refused
                                            << int(PackageRefusal::CountMismatch) << "300" << "" << "2";
    raw = threeEntries();
    raw.count = 5;
    QTest::newRow("3 entries, counted 5") << ZipFixture::rawZip(raw) << refused << int(PackageRefusal::CountMismatch)
                                          << "3" << "" << "5";
    // unzip takes such a count for one that wrapped, and so does the unpacking.
    QTest::newRow("65,537 entries, counted 1") << ZipFixture::rawZip(manyEntries(65537)) << UpdateError::NoError
                                               << noRefusal << "" << "" << "";
    // 65,535 is the largest count the 16-bit field holds, and also the mark that sends a reader on
    // to zip64 records. There are none here, so it has to be taken as the plain number it is.
    QTest::newRow("65,535 entries") << ZipFixture::rawZip(manyEntries(65535)) << UpdateError::NoError << noRefusal
                                    << "" << "" << "";
    // 65,537 wraps to 65,537 - 65,536 = 1. A count of 2 therefore fits neither the real number nor
    // the wrapped one, and text gives the full number found.
    raw = manyEntries(65537);
    raw.count = 2;
    QTest::newRow("65,537 entries, counted 2") << ZipFixture::rawZip(raw) << refused
                                               << int(PackageRefusal::CountMismatch) << "65537" << "" << "2";
    raw = manyEntries(65537);
    raw.zip64 = true;
    QTest::newRow("65,537 entries with zip64 records") << ZipFixture::rawZip(raw) << UpdateError::NoError << noRefusal
                                                       << "" << "" << "";

    raw = threeEntries();
    // Four central records for three entries, with entry 0 listed twice. Both records lead to the
    // same local header, so entry and expected give the same name.
    raw.records = {0, 1, 0, 2};
    raw.entries[0].first = "a.txt";
    QTest::newRow("two records, one local header") << ZipFixture::rawZip(raw) << refused
                                                   << int(PackageRefusal::Overlap) << "" << "a.txt" << "a.txt";
    // One entry of 65,536 bytes listed 1,000 times would unpack to 65,536,000 bytes from a package
    // hardly bigger than the entry itself. The overlap is found from the records, before anything
    // is unpacked.
    ZipFixture::RawZip bomb;
    bomb.entries = {{"big.bin", QByteArray(1 << 16, 'z')}};
    for (int i = 0; i < 1000; ++i)
        bomb.records << 0;
    QTest::newRow("1,000 records, one entry") << ZipFixture::rawZip(bomb) << refused << int(PackageRefusal::Overlap)
                                              << "" << "big.bin" << "big.bin";
    const QByteArray plain = ZipFixture::rawZip(threeEntries());
    // The claimed size is that of the whole package. As the data begins after the local header, it
    // would end past the end of the file and so run over the directory. No second entry is
    // involved, so expected stays empty.
    QTest::newRow("data into the directory") << claimCompressed(plain, quint32(plain.size())) << refused
                                             << int(PackageRefusal::IntoDirectory) << "" << "browser.exe" << "";
    QByteArray local = plain;
    // The search starts at 1 to step over the first local header at 0 and so finds that of
    // res/app.pak. Changing the last byte of its signature leaves the central directory whole: the
    // damage shows when the entry itself is looked at.
    local[plain.indexOf("PK\x03\x04", 1) + 3] = 'x';
    QTest::newRow("a damaged local header") << local << UpdateError::EntryUnreadable << noRefusal << "" << "res/app.pak"
                                            << "";
    // The encrypted entry comes second, after a readable one, so the error has to point at the
    // right one.
    ZipFixture::Entry secret = entry(QStringLiteral("secret.txt"), "secret");
    secret.password = "pw";
    QTest::newRow("an encrypted entry") << ZipFixture::bytes({entry(QStringLiteral("a.txt"), "a"), secret})
                                        << UpdateError::EntryUnreadable << noRefusal << "" << "secret.txt" << "";
    QTest::newRow("not a zip") << QByteArray("just text") << UpdateError::PackageUnreadable << noRefusal << "" << ""
                               << "";
    // Cut off just before the first central record, so the end records are gone too. The local
    // headers that remain do not make a package, and no entry can be blamed.
    QTest::newRow("no directory") << plain.left(plain.indexOf("PK\x01\x02")) << UpdateError::PackageUnreadable
                                  << noRefusal << "" << "" << "";
}

void PackageCheckTest::directory()
{
    QFETCH(QByteArray, zip);
    QFETCH(UpdateError::Kind, kind);
    QFETCH(int, refusal);
    QFETCH(QString, text);
    QFETCH(QString, entry);
    QFETCH(QString, expected);

    const UpdateError error = check(zip);
    QCOMPARE(error.kind, kind);
    // Where no refusal is expected, code is left alone. The three texts are compared in every row,
    // so a detail filled in where none belongs fails the test as well.
    if (refusal >= 0)
        QCOMPARE(PackageRefusal(error.code), PackageRefusal(refusal));
    QCOMPARE(error.text, text);
    QCOMPARE(error.entry, entry);
    QCOMPARE(error.expected, expected);
}

void PackageCheckTest::zip64IsUnpackedWhole()
{
    // What is read from the zip64 records is what minizip walks.
    ZipFixture::RawZip raw = threeEntries();
    raw.zip64 = true;
    // Seven bytes before the first entry, so that the extractor has to cope with zip64 records and
    // with a shifted start at once.
    raw.before = "MZ stub";
    const QByteArray zip = ZipFixture::rawZip(raw);
    QVERIFY(!check(zip).isError());
    // check() read from a buffer of its own, so the extractor gets a fresh one that stands at its
    // beginning.
    QBuffer buffer;
    buffer.setData(zip);
    QVERIFY(buffer.open(QIODevice::ReadOnly));
    PackageExtractor extractor(&buffer, install());
    QCOMPARE(extractor.run(), PackageExtractor::Completed);
    for (const auto &e : raw.entries)
        QCOMPARE(readFile(install() + QLatin1Char('/') + QString::fromUtf8(e.first)), e.second);
}

// An empty folder has the check go by the working directory, which the second column sets. The
// names that begin with "@" become real paths in installationFolder(), since they depend on the
// machine and on the row's work folder.
void PackageCheckTest::installationFolder_data()
{
    QTest::addColumn<QString>("folder"); // "@install": a folder of the test's; "@link": a link to /usr
    QTest::addColumn<QString>("workingDirectory");
    QTest::addColumn<int>("refusal"); // -1: accepted
    const int accepted = -1;
    const int system = int(FolderRefusal::SystemFolder);
    QTest::newRow("an installation") << "@install" << "" << accepted;
    QTest::newRow("the working directory, an installation") << "" << "@install" << accepted;
    QTest::newRow("a folder in the home folder") << "@home/browser" << "" << accepted;
    QTest::newRow("the home folder") << "@home" << "" << int(FolderRefusal::HomeFolder);
    QTest::newRow("the working directory, the home folder") << "" << "@home" << int(FolderRefusal::HomeFolder);
    QTest::newRow("no such folder") << "@install/missing" << "" << int(FolderRefusal::Unreachable);
    QTest::newRow("a file") << "@install/file" << "" << int(FolderRefusal::Unreachable);
#ifdef Q_OS_WIN
    QTest::newRow("System32") << "C:\\Windows\\System32" << "" << system;
    QTest::newRow("System32, lower case, as the working directory") << "" << "c:\\windows\\system32" << system;
    QTest::newRow("the Windows folder") << "C:\\Windows" << "" << system;
    QTest::newRow("a drive's root") << "C:\\" << "" << system;
    // Where every user's programs, data and profiles lie; a folder of the browser's in them is its installation.
    QTest::newRow("Program Files is no installation") << "C:\\Program Files" << "" << system;
    QTest::newRow("Program Files (x86), lower case") << "c:\\program files (x86)" << "" << system;
    QTest::newRow("ProgramData") << "C:\\ProgramData" << "" << system;
    QTest::newRow("Users as the working directory") << "" << "C:\\Users" << system;
    QTest::newRow("Program Files\\Tarnwick") << "@programFiles/Tarnwick" << "" << accepted;
    QTest::newRow("a profile: Public") << "C:\\Users\\Public" << "" << int(FolderRefusal::HomeFolder);
    QTest::newRow("the user's own profile, not the home folder the test gives") << "@profile" << ""
                                                                                << int(FolderRefusal::HomeFolder);
    QTest::newRow("a folder in a profile") << "C:\\Users\\Public\\Tarnwick" << "" << accepted;
#else
    // Folders of the system itself. /tmp is refused as a folder, while one inside it is accepted
    // further down: the place is judged, not all that lies below it.
    for (const char *folder : {"/", "/usr", "/usr/bin", "/usr/lib", "/etc", "/bin", "/sbin", "/lib", "/var", "/boot",
                               "/dev", "/proc", "/sys", "/tmp"})
        QTest::newRow(folder) << folder << "" << system;
    QTest::newRow("/usr as the working directory") << "" << "/usr" << system;
    QTest::newRow("/usr/ with a slash") << "/usr/" << "" << system;
    // The path leads back to /usr, so comparing it as written with a list of folders would not be
    // enough. The link in the next row needs more still: its text does not mention /usr at all.
    QTest::newRow("/usr/share/.. ") << "/usr/share/.." << "" << system;
    QTest::newRow("a link to /usr") << "@link" << "" << system;
    QTest::newRow("a folder in /tmp") << "@install" << "" << accepted;
    // These hold many programs or many users' folders, so none of them is one program's own
    // installation.
    for (const char *folder : {"/opt", "/usr/local", "/home"})
        QTest::newRow(folder) << folder << "" << system;
    QTest::newRow("a folder right in /home") << "@profile" << "" << int(FolderRefusal::HomeFolder);
#endif
}

void PackageCheckTest::installationFolder()
{
    QFETCH(QString, folder);
    QFETCH(QString, workingDirectory);
    QFETCH(int, refusal);

    // The accepted row "@home/browser" needs the folder to exist; without it the answer would be
    // Unreachable. The file written next does the same for the row that names a file where a
    // folder is wanted.
    QVERIFY(QDir().mkpath(home() + QStringLiteral("/browser")));
    QVERIFY(writeFile(install() + QStringLiteral("/file"), "x"));
    QString madeForTheRow;
    const auto resolve = [&](QString path) {
        path.replace(QLatin1String("@install"), install()).replace(QLatin1String("@home"), home());
#ifdef Q_OS_UNIX
        // Made on demand inside the work folder, so it goes away with it.
        if (path == QLatin1String("@link")) {
            path = work->filePath(QStringLiteral("link"));
            if (!QFile::link(QStringLiteral("/usr"), path))
                return QString();
        }
#endif
#ifdef Q_OS_WIN
        // Made for the row, as an installer would; "@profile": the profile Windows gives this user.
        if (path.startsWith(QLatin1String("@programFiles/"))) {
            // "@programFiles" is 13 characters long, so mid(13) keeps "/Tarnwick" and appends it
            // to the real folder, wherever this machine has it.
            path = qEnvironmentVariable("ProgramFiles") + path.mid(13);
            madeForTheRow = path;
        } else if (path == QLatin1String("@profile")) {
            // HOMEPATH has no drive, so SystemDrive is put before it, as in "C:" and
            // "\Users\name". USERPROFILE would not do: the test environment moves it, and this row
            // wants a profile that is not home().
            path = qEnvironmentVariable("SystemDrive") + qEnvironmentVariable("HOMEPATH");
        } else if (path.startsWith(QLatin1String("C:\\Users\\Public\\"))) {
            madeForTheRow = path;
        }
        if (!madeForTheRow.isEmpty() && !QDir().mkpath(madeForTheRow))
            return QString();
#else
        if (path == QLatin1String("@profile")) {
            const QStringList users = QDir(QStringLiteral("/home")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
            path = users.isEmpty() ? QString() : QStringLiteral("/home/") + users.first();
        }
#endif
        return path;
    };
    folder = resolve(folder);
#ifdef Q_OS_UNIX
    if (folder.isEmpty())
        QSKIP("no folder in /home");
#endif
    const auto removeMade = qScopeGuard([&] {
        if (!madeForTheRow.isEmpty())
            QDir(madeForTheRow).removeRecursively();
    });
    if (!workingDirectory.isEmpty())
        QVERIFY(QDir::setCurrent(resolve(workingDirectory)));

    const UpdateError error = checkInstallationFolder(folder);
    if (refusal < 0) {
        QVERIFY2(!error.isError(), qPrintable(error.describe()));
        return;
    }
    QCOMPARE(error.kind, UpdateError::FolderRefused);
    QCOMPARE(FolderRefusal(error.code), FolderRefusal(refusal));
    // Just that a path is given: a row may leave the folder empty, so there is not one text to
    // compare with for all of them.
    QVERIFY(!error.path.isEmpty());
}

// One package or folder for each stage that can refuse: names, devices, the count, the lists
// inside the package and the target. Each is run through the whole InstallWorker rather than the
// check alone.
void PackageCheckTest::refusedPackageChangesNothing_data()
{
    QTest::addColumn<QByteArray>("zip");
    QTest::addColumn<QString>("target"); // "@install", or the home folder "@home"
    QTest::addColumn<UpdateError::Kind>("kind");

    // Good entries first: a check per entry would have written them.
    QTest::newRow("names that fold, last") << ZipFixture::bytes({entry("browser.exe", "new"), entry("Lib.dll", "1"),
                                                                  entry("lib.dll", "2")})
                                           << "@install" << UpdateError::PackageRefused;
    QTest::newRow("a device name, last") << zipOf({"browser.exe", "res/app.pak", "res/aux.txt"}) << "@install"
                                         << UpdateError::PackageRefused;
    ZipFixture::RawZip raw = manyEntries(300);
    raw.count = 2;
    QTest::newRow("300 entries, counted 2") << ZipFixture::rawZip(raw) << "@install" << UpdateError::PackageRefused;
    // A list line naming the journal would have the next update move the journal aside.
    QTest::newRow("a list naming the journal")
        << ZipFixture::bytes({entry("browser.exe", "new"), entry(".tarnwick/files", "browser.exe\n.twk-journal\n")})
        << "@install" << UpdateError::PackageRefused;
    // The first line announces a list with hashes, but the line after it is a bare name with none.
    QTest::newRow("a hashed list out of its form")
        << ZipFixture::bytes({entry("browser.exe", "new"), entry(".tarnwick/files", "tarnwick-files\t1\nbrowser.exe\n")})
        << "@install" << UpdateError::PackageRefused;
    // Nothing is wrong with this package, so the refusal can come from the target alone.
    QTest::newRow("a good package, into the home folder") << zipOf({"browser.exe"}) << "@home"
                                                          << UpdateError::FolderRefused;
}

void PackageCheckTest::refusedPackageChangesNothing()
{
    QFETCH(QByteArray, zip);
    QFETCH(QString, target);
    QFETCH(UpdateError::Kind, kind);

    const QString folder = target == QLatin1String("@home") ? home() : install();
    // An old browser.exe is there to be overwritten, so an early write shows in its content.
    QVERIFY(writeFile(folder + QStringLiteral("/browser.exe"), "old"));
    const QString package = work->filePath(QStringLiteral("update.zip"));
    QVERIFY(writeFile(package, zip));
    // Taken after browser.exe is written and with hidden files included, so that a journal or lock
    // file left behind would show in the second listing. It covers the top level, where the 300
    // small entries would also turn up.
    const QStringList before = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);

    InstallWorker::Package toInstall;
    toInstall.path = package;
    toInstall.target = folder;
    InstallWorker worker(toInstall);
    // QSignalSpy keeps the arguments of a signal as QVariant, so both types must be registered
    // before the spies are made.
    qRegisterMetaType<UpdateRun::Outcome>();
    qRegisterMetaType<UpdateError>();
    QSignalSpy unpacking(&worker, &InstallWorker::unpacking);
    QSignalSpy done(&worker, &InstallWorker::done);
    // Called directly and not through a thread, so the work is over when it returns and the spies
    // can be read without waiting.
    worker.install();
    QCOMPARE(done.size(), 1);
    QCOMPARE(done.at(0).at(0).value<UpdateRun::Outcome>(), UpdateRun::Failed);
    QCOMPARE(done.at(0).at(1).value<UpdateError>().kind, kind);
    // The failure alone could also come from halfway through. That unpacking was not announced
    // shows that the package was refused before that stage.
    QCOMPARE(unpacking.size(), 0);
    QCOMPARE(readFile(folder + QStringLiteral("/browser.exe")), QByteArray("old"));
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), before);
    QFile::remove(folder + QStringLiteral("/browser.exe"));
}

// Windows may give a long file name a second, short one. An entry under that short name would land
// in the installed file though the two names look unrelated, so the refused rows use real aliases
// and the accepted ones a tilde name without a file and the long name itself.
void PackageCheckTest::shortNameOfAnInstalledFile_data()
{
    QTest::addColumn<QString>("name"); // "@alias": the short name Windows gave the installed file
    QTest::addColumn<bool>("refused");
    QTest::newRow("the alias beside the long name") << "@alias" << true;
    QTest::newRow("the alias in lower case") << "@alias lower" << true;
    QTest::newRow("a folder's alias") << "@folder/a.dll" << true;
    QTest::newRow("a tilde name that names nothing installed") << "DATA~1.BIN" << false;
    QTest::newRow("the long name") << "TarnwickBrowser.exe" << false;
}

void PackageCheckTest::shortNameOfAnInstalledFile()
{
#ifndef Q_OS_WIN
    QSKIP("Windows alone finds a file by its 8.3 alias");
#else
    QFETCH(QString, name);
    QFETCH(bool, refused);

    const QString browser = install() + QStringLiteral("/TarnwickBrowser.exe");
    QVERIFY(writeFile(browser, "browser 1.1"));
    QVERIFY(QDir().mkpath(install() + QStringLiteral("/Localisations")));
    const auto shortName = [](const QString &path) {
        wchar_t buffer[MAX_PATH + 1];
        // On success the function returns the length without the final null, on failure 0, and if
        // the buffer is too small the size it needs. Hence both bounds are tested before the
        // buffer is read. The file must exist already, as the alias is looked up on the volume.
        const DWORD length = GetShortPathNameW(QDir::toNativeSeparators(path).toStdWString().c_str(), buffer, MAX_PATH + 1);
        const QString got = length > 0 && length <= MAX_PATH ? QString::fromWCharArray(buffer, int(length)) : QString();
        // Keeps the last part of the path. For an empty result lastIndexOf gives -1, so mid(0)
        // stays empty and the caller can see the failure.
        return got.mid(got.lastIndexOf(QLatin1Char('\\')) + 1);
    };
    const QString alias = shortName(browser);
    const QString folderAlias = shortName(install() + QStringLiteral("/Localisations"));
    // Short names can be switched off for a volume. Windows then gives back the long name, and the
    // row would test nothing.
    if (alias.isEmpty() || alias == QLatin1String("TarnwickBrowser.exe") || !alias.contains(QLatin1Char('~')))
        QSKIP("this volume keeps no short names");
    // "@folder" is 7 characters long, so mid(7) keeps "/a.dll", and an alias like LOCALI~1 makes
    // "LOCALI~1/a.dll". The tilde name and the long name are used as they stand.
    const QString entryName = name == QLatin1String("@alias")         ? alias
                              : name == QLatin1String("@alias lower") ? alias.toLower()
                              : name.startsWith(QLatin1String("@folder/")) ? folderAlias + name.mid(7)
                                                                           : name;
    const QString package = work->filePath(QStringLiteral("update.zip"));
    // readme.txt comes first on purpose: if entries were written as they are judged, it would lie
    // in the folder before the alias is refused.
    QVERIFY(ZipFixture::write(package, {entry("readme.txt", "read me 2.0"), entry(entryName, "alias 2.0")}));

    InstallWorker::Package toInstall;
    toInstall.path = package;
    toInstall.target = install();
    InstallWorker worker(toInstall);
    qRegisterMetaType<UpdateRun::Outcome>();
    qRegisterMetaType<UpdateError>();
    QSignalSpy done(&worker, &InstallWorker::done);
    worker.install();
    QCOMPARE(done.size(), 1);
    const UpdateError error = done.at(0).at(1).value<UpdateError>();
    if (refused) {
        QCOMPARE(error.kind, UpdateError::PackageRefused);
        QCOMPARE(PackageRefusal(error.code), PackageRefusal::ShortName);
        QCOMPARE(error.entry, entryName);
        // The error names the long name the alias belongs to. For an entry inside a folder that is
        // the folder, the part that was aliased, and not the file.
        QCOMPARE(error.expected, name.startsWith(QLatin1String("@folder/")) ? QStringLiteral("Localisations")
                                                                          : QStringLiteral("TarnwickBrowser.exe"));
        QCOMPARE(readFile(browser), QByteArray("browser 1.1"));
        QVERIFY(!QFileInfo::exists(install() + QStringLiteral("/readme.txt")));
    } else {
        QVERIFY2(!error.isError(), qPrintable(error.describe()));
        QCOMPARE(readFile(install() + QLatin1Char('/') + entryName), QByteArray("alias 2.0"));
    }
#endif
}

void PackageCheckTest::listedShortNames()
{
#ifndef Q_OS_WIN
    QSKIP("Windows alone finds a file by its 8.3 alias");
#else
    // The installed list names both files by their aliases: the kept one stays, the dropped one goes.
    const QString browser = install() + QStringLiteral("/TarnwickBrowser.exe");
    const QString dropped = install() + QStringLiteral("/DroppedInThisRelease.txt");
    QVERIFY(writeFile(browser, "browser 1.1"));
    QVERIFY(writeFile(dropped, "dropped"));
    const auto shortName = [](const QString &path) {
        wchar_t buffer[MAX_PATH + 1];
        const DWORD length = GetShortPathNameW(QDir::toNativeSeparators(path).toStdWString().c_str(), buffer, MAX_PATH + 1);
        const QString got = length > 0 && length <= MAX_PATH ? QString::fromWCharArray(buffer, int(length)) : QString();
        return got.mid(got.lastIndexOf(QLatin1Char('\\')) + 1);
    };
    const QString browserAlias = shortName(browser);
    const QString droppedAlias = shortName(dropped);
    if (!browserAlias.contains(QLatin1Char('~')) || !droppedAlias.contains(QLatin1Char('~')))
        QSKIP("this volume keeps no short names");
    QVERIFY(QDir().mkpath(install() + QStringLiteral("/.tarnwick")));
    // The plain form of the list, one name on a line, standing for what an earlier installation
    // left.
    QVERIFY(writeFile(install() + QStringLiteral("/.tarnwick/files"), (browserAlias + '\n' + droppedAlias + '\n').toUtf8()));
    const QString package = work->filePath(QStringLiteral("update.zip"));
    // The new list gives the browser by its long name and leaves the dropped file out. Compared as
    // text, the old alias would be missing from the new list too, and the browser just installed
    // would be removed as dropped.
    QVERIFY(ZipFixture::write(package, {entry("TarnwickBrowser.exe", "browser 2.0"),
                                        entry(".tarnwick/files", "TarnwickBrowser.exe\n")}));

    InstallWorker::Package toInstall;
    toInstall.path = package;
    toInstall.target = install();
    InstallWorker worker(toInstall);
    qRegisterMetaType<UpdateRun::Outcome>();
    qRegisterMetaType<UpdateError>();
    QSignalSpy done(&worker, &InstallWorker::done);
    worker.install();
    QCOMPARE(done.size(), 1);
    QVERIFY2(!done.at(0).at(1).value<UpdateError>().isError(), qPrintable(done.at(0).at(1).value<UpdateError>().describe()));
    // The two halves of the rule: the file that is still listed has the new content, and the one
    // no longer listed is gone, though the old list knew both by alias.
    QCOMPARE(readFile(browser), QByteArray("browser 2.0"));
    QVERIFY(!QFileInfo::exists(dropped));
#endif
}

void PackageCheckTest::directoryIsReadOnce()
{
    // A delta, which needs the most of it: the check, the manifest and the unpacking go by one index.
    const DeltaFixture::Release from{{QStringLiteral("browser.exe"), ZipFixture::largeContent(1 << 20, 3), 0755},
                                     {QStringLiteral("readme.txt"), "read me", 0644}};
    // The new release differs from the old in one file and adds another, while readme.txt stays as
    // it is, so changed, new and untouched files all occur. Five bytes replace five, so
    // browser.exe keeps its length of 1 MiB.
    DeltaFixture::Release to = from;
    to[0].data.replace(1000, 5, "new!!");
    to << DeltaFixture::File{QStringLiteral("plugins/new.dll"), "new", 0644};
    QVERIFY(DeltaFixture::install(install(), from));
    ReadLog package;
    package.setData(DeltaFixture::delta(from, to, QStringLiteral("1.0"), QStringLiteral("2.0")));
    // A buffered device would fetch more than was asked for, and a read of the last entry could
    // reach into the directory without anyone wanting it there.
    QVERIFY(package.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
    // The directory is read here, and the log is then emptied, so that what it holds afterwards
    // comes from the three users of the index. The index and the device are used through pointers
    // and references and must outlive them.
    const PackageIndex index(&package, checkedPath);
    QVERIFY(index.isReadable());
    package.reads.clear();

    QCOMPARE(checkPackage(index).kind, UpdateError::NoError);
    DeltaManifest manifest;
    QVERIFY(readDeltaManifest(index, &manifest));
    // Given the index and not the device, as the other extraction test does; from the device it
    // would have to find the directory for itself.
    PackageExtractor extractor(&index, install());
    extractor.setDelta(&manifest);
    QCOMPARE(extractor.run(), PackageExtractor::Completed);
    const QStringList differences = DeltaFixture::differences(install(), to);
    QVERIFY2(differences.isEmpty(), qPrintable(differences.join(QStringLiteral(", "))));
    // Without a single read the loop below would pass without checking anything.
    QVERIFY(!package.reads.isEmpty());
    // No range may end beyond the start of the directory. If that starts at 5,000, a read of
    // {4900, 5000} passes and one of {4990, 5010} fails, even though it begins in front of it.
    for (const auto &read : qAsConst(package.reads))
        QVERIFY2(read.second <= qint64(index.directoryStart()), qPrintable(QString::number(read.first)));
}

// The class with Q_OBJECT is defined in this source file and not in a header, so the moc output
// has to be included after it.
TARNWICK_TEST_GUILESS_MAIN(PackageCheckTest)
#include "tst_packagecheck.moc"
