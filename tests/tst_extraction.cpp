// Unpacking a package over an installation folder: what is written, what is
// passed over, and that a failure never costs an installed file.
#include "entrynamedecoding.h"
#include "fakefilesystem.h"
#include "fileidentity.h"
#include "installationfixture.h"
#include "packageextractor.h"
#include "releaselist.h"
#include "tempnames.h"
#include "threads.h"
#include "testenvironment.h"
#include "testhelpers.h"
#include "tmpfsmount.h"
#include "transaction.h"
#include "zipfixture.h"

#include <QDirIterator>
#include <QTextCodec>
#include <QtEndian>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#ifdef Q_OS_WIN
#include <windows.h>
#endif
#ifdef Q_OS_UNIX
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#endif

using Entries = QList<ZipFixture::Entry>;
using ZipFixture::entry;
using ZipFixture::dosEntry;
using ZipFixture::rawNameEntry;
using ZipFixture::unixEntry;
using Files = QMap<QString, QByteArray>; // relative path -> content; a path ending in "/" is a folder
// QFETCH and addColumn carry their values in a QVariant, so a column type needs this declaration.
// The aliases matter here: QMap<QString, QByteArray> written out has a comma, which the macro
// would take for a second argument. The declarations have to stay outside the unnamed namespace
// below.
Q_DECLARE_METATYPE(Entries)
Q_DECLARE_METATYPE(Files)
Q_DECLARE_METATYPE(ZipFixture::Entry)

using namespace TestHelpers;

namespace {
using InstallationFixture::plant;
using InstallationFixture::snapshot;

// Where the content is compared later, the test keeps the returned array and compares against
// that, so nothing rests on a second call giving the same bytes.
QByteArray noise(int size, quint32 seed)
{
    return ZipFixture::largeContent(size, seed);
}

#ifdef Q_OS_UNIX
// Permission bits (set-id and sticky included) of what the path names, or -1.
int modeOf(const QString &path)
{
    struct stat st;
    // lstat looks at the path itself, so a link is reported with its own bits and not with those
    // of its target. A mode is never negative, which keeps -1 apart from a file whose bits are all
    // clear.
    if (lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    // st_mode also holds the file type above these twelve bits: a plain file of mode 0755 reads
    // 0100755 and comes back as 0755.
    return int(st.st_mode & 07777);
}

bool isLink(const QString &path)
{
    // Asks about the path itself, so a link whose target does not exist still counts as a link.
    return QFileInfo(path).isSymLink();
}
#endif

// Flips a byte in the middle of the first entry's stored data.
QByteArray damageFirstEntry(QByteArray zip)
{
    // The local header at offset 0 has 30 fixed bytes, with the name's length at 26 and the extra
    // field's length at 28; name and extra field follow, then the data. For "browser.exe" with no
    // extra field the data begins at 30 + 11 + 0 = 41.
    const int data = 30 + qFromLittleEndian<quint16>(zip.constData() + 26) + qFromLittleEndian<quint16>(zip.constData() + 28);
    // The compressed size, at offset 18 of the same header. It has to be the real size and not
    // zero: with 0 the byte changed below would no longer belong to the entry's data.
    const int size = int(qFromLittleEndian<quint32>(zip.constData() + 18));
    // XOR with a value other than zero changes the byte whatever it was. The array came in by
    // value, so the caller's package stays as it was and can still serve as the undamaged one.
    zip[data + size / 2] = char(zip.at(data + size / 2) ^ 0x55);
    return zip;
}

// The system's codes the faults below are made of.
namespace Code {
#ifdef Q_OS_WIN
// These numbers go into the fake file system as they are, and fileSystemFaults expects the same
// number back in the reported error's code. They must therefore be the platform's own, since the
// kind of error is worked out from them.
const int inUse = ERROR_SHARING_VIOLATION;
const int diskFull = ERROR_DISK_FULL;
const int readOnly = ERROR_WRITE_PROTECT;
const int denied = ERROR_ACCESS_DENIED;
#else
// Linux gives this code for writing to the file of a running program. It stands for "in use" here
// because Linux has no sharing violation.
const int inUse = ETXTBSY;
const int diskFull = ENOSPC;
const int readOnly = EROFS;
const int denied = EACCES;
#endif
} // namespace Code

// The real file system, but one step fails for one path with a system code,
// as a busy, full, read-only or forbidden disk would, without root. A temporary
// file is hit by its destination's folder: its own name is random.
constexpr int noFault = -1;
// The operation comes as an int so that a test table can hold it beside noFault. That value
// matches no case below, so no fault is set up and the run meets the plain file system.
void failAt(FakeFileSystem *fileSystem, int operation, const QString &path, int code)
{
    // For "install/bin/browser.exe" this is "install/bin". A fault that matches by folder would
    // also hit other files staged there, so the entry under test should be the only one of the
    // package in its folder, as bin/browser.exe is in fileSystemFaults.
    const QString folder = QFileInfo(path).path();
    switch (operation) {
    case FakeFileSystem::CreateNew:
    case FakeFileSystem::Write:
        fileSystem->fail({FakeFileSystem::Operation(operation), FakeFileSystem::inFolder(folder), code});
        break;
    case FakeFileSystem::Flush:
        // Two faults are set for one step because the platforms flush differently: file by file,
        // or the whole file system at once. Whichever call the run makes finds its fault, and the
        // other one is simply not reached.
        fileSystem->fail({FakeFileSystem::Flush, FakeFileSystem::inFolder(folder), code});
        // Linux flushes the staged files with their file system, at the commit.
        fileSystem->fail({FakeFileSystem::FlushFileSystems, FakeFileSystem::is(folder), code});
        break;
    case FakeFileSystem::Replace:
    case FakeFileSystem::MakeFolder:
        // These two calls are given the final path and not a random temporary name, so the match
        // can be exact and the other entries pass.
        fileSystem->fail({FakeFileSystem::Operation(operation), FakeFileSystem::is(path), code});
        break;
    }
}

// The locale's codec for one test, as on a machine set up that way.
class LocaleCodec
{
public:
    // The current codec is read in the initialiser list, before the body replaces it. Read
    // afterwards, it would be the test's own codec, and the destructor would restore nothing.
    explicit LocaleCodec(const QByteArray &name)
        : saved(QTextCodec::codecForLocale())
    {
        QTextCodec::setCodecForLocale(QTextCodec::codecForName(name));
    }
    // A failed QCOMPARE returns from the test at once. Restoring in the destructor covers that way
    // out too, so the next test does not inherit this locale.
    ~LocaleCodec() { QTextCodec::setCodecForLocale(saved); }

private:
    // Not owned: Qt keeps its codecs itself, so this pointer is only handed back and must not be
    // deleted.
    QTextCodec *saved;
};

} // namespace

// Qt Test runs the private slots. A slot with a twin ending in _data is run once for each row the
// twin adds, and init and cleanup surround each of those runs, so rows share no folder and may
// stand in any order.
class ExtractionTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test knows init and cleanup by their names and does not run them as tests of their own.
    void init();
    void cleanup();

    void extract_data();
    void extract();
    void unreadablePackage_data();
    void unreadablePackage();
    void entryCountPastSixteenBits_data();
    void entryCountPastSixteenBits();
    void retryAfterBlockedFileStartsOver();
    void renameRefusedLaterInTheBatch();
    void linksAreReplacedNotFollowed();
    void permissions_data();
    void permissions();
    void leftoverTemporaryFilesGo_data();
    void leftoverTemporaryFilesGo();
    void heldRollBackKeepsEveryOldCopy_data();
    void heldRollBackKeepsEveryOldCopy();
    void heldSecondNameDoesNotHoldTheRun();
    void heldOldCopyIsCarriedOn_data();
    void heldOldCopyIsCarriedOn();
    void holdsAtTheCommit_data();
    void holdsAtTheCommit();
    void readOnlyFileIsReplaced();
    void readOnlyAttribute();
    void entryNameDecoding_data();
    void entryNameDecoding();
    void unflaggedNamesStayApart();
    void fullDiskKeepsInstalledFile();
    void readOnlyMountFails();
    void fileSystemFaults_data();
    void fileSystemFaults();
    void droppedFileBackAfterAStop();
    void cancel_data();
    void cancel();
    void progress();
    void loopsRunBesideBusyThreads();
    void installedList_data();
    void installedList();

private:
    // Both accessors go through root, which is filled in init. The _data slots run before init, so
    // they can't use them and give their paths relative to the installation instead.
    QString install() const { return root->install(); }
    QString package() const { return root->package(); }
    // The work folder of the current run, holding the installation folder and the path of the
    // package. It is null outside the time between init and cleanup.
    QScopedPointer<InstallationFixture::WorkFolder> root;
};

void ExtractionTest::init()
{
    // The name matters to more than package(): the extract row with a list line leading outside
    // names "../package.zip", which reaches this very file. Rename it and that row would no longer
    // show anything.
    root.reset(new InstallationFixture::WorkFolder(QStringLiteral("package.zip")));
    // The installation folder exists but is empty when a test starts. The package does not exist
    // yet; a test that wants one writes it.
    QVERIFY(QDir().mkpath(install()));
}

void ExtractionTest::cleanup()
{
    // Runs after a failed test as well, so the work folder does not outlive the row that used it.
    root.reset();
}

// Each row is a package and an installation, with the result and the exact tree expected
// afterwards. Since the trees are compared whole, a temporary file or journal left behind fails a
// row just as a wrong content does.
void ExtractionTest::extract_data()
{
    QTest::addColumn<Entries>("entries");
    QTest::addColumn<Files>("before");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<int>("failure");
    QTest::addColumn<Files>("after");
    // The names the entry handler is given, in order and as they are stored in the package. When a
    // run does not complete, the last one is the entry that stopped it, and extract() compares
    // entryName() with it.
    QTest::addColumn<QStringList>("named");

    // 3 MiB. The array is used both for the entry and for the expected file, so the row compares
    // the same bytes.
    const QByteArray big = noise(3 << 20, 7);
    // The columns are int, and Qt Test insists that a streamed value has exactly its column's
    // type. Copying the enumerators into ints saves a cast in the rows below.
    const int completed = PackageExtractor::Completed;
    const int none = PackageExtractor::NoFailure;

    // The third argument of entry chooses how the data is held: deflated by default, stored when
    // it is false. The two entries thus cover both ways in the plainest case.
    QTest::newRow("new files")
        << Entries{entry("browser.exe", big), entry("readme.txt", "hello", false)} << Files{}
        << completed << none << Files{{"browser.exe", big}, {"readme.txt", "hello"}}
        << QStringList{"browser.exe", "readme.txt"};
    // keep.dll is not in the package and must come through unchanged: a run touches what the
    // package names and does not empty the folder first.
    QTest::newRow("replaces an existing file")
        << Entries{entry("browser.exe", "new")} << Files{{"browser.exe", "old old old"}, {"keep.dll", "k"}}
        << completed << none << Files{{"browser.exe", "new"}, {"keep.dll", "k"}} << QStringList{"browser.exe"};
    // An entry without data still replaces the file. The old content has to be gone, which would
    // not show if the file had been empty or absent before.
    QTest::newRow("empty entry")
        << Entries{entry("empty.dat")} << Files{{"empty.dat", "was full"}}
        << completed << none << Files{{"empty.dat", ""}} << QStringList{"empty.dat"};
    // Both entries are handed to the handler, hence a.txt twice among the names, but one file
    // results and it holds the second content.
    QTest::newRow("duplicate names: the later wins")
        << Entries{entry("a.txt", "first"), entry("a.txt", "second", false)} << Files{}
        << completed << none << Files{{"a.txt", "second"}} << QStringList{"a.txt", "a.txt"};
    // The backslash is a separator on every platform, so the second entry lands in res/locale. The
    // handler still receives the name with its backslashes, as the last column shows.
    QTest::newRow("existing folders, either separator")
        << Entries{entry("res/app.pak", "pak"), entry("res\\locale\\zh.pak", "zh")}
        << Files{{"res/", ""}, {"res/locale/", ""}}
        << completed << none
        << Files{{"res/", ""}, {"res/app.pak", "pak"}, {"res/locale/", ""}, {"res/locale/zh.pak", "zh"}}
        << QStringList{"res/app.pak", "res\\locale\\zh.pak"};
    // The snapshot lists folders too, so the row expects "deep/" as well as "deep/er/": the
    // parents of a missing folder are made along with it.
    QTest::newRow("missing folders are made")
        << Entries{entry("missing/x.dll", "x"), entry("deep/er/y.dll", "y"), entry("after.txt", "a")} << Files{}
        << completed << none
        << Files{{"missing/", ""}, {"missing/x.dll", "x"}, {"deep/", ""}, {"deep/er/", ""}, {"deep/er/y.dll", "y"},
                 {"after.txt", "a"}}
        << QStringList{"missing/x.dll", "deep/er/y.dll", "after.txt"};
    // Neither "plugins" nor "readme.txt" ends in a slash, so the attribute alone tells them apart:
    // 0x10 is the MS-DOS directory bit, 0x20 the archive bit of a plain file.
    QTest::newRow("a folder by its MS-DOS attribute")
        << Entries{dosEntry("plugins", {}, 0x10), entry("plugins/a.dll", "a"), dosEntry("readme.txt", "r", 0x20)}
        << Files{} << completed << none
        << Files{{"plugins/", ""}, {"plugins/a.dll", "a"}, {"readme.txt", "r"}}
        << QStringList{"plugins", "plugins/a.dll", "readme.txt"};
    // 040755 is the directory type 040000 with the permissions 0755. As in the row above, the name
    // has no trailing slash to go by.
    QTest::newRow("a folder by its Unix mode")
        << Entries{unixEntry("bin", {}, 040755), entry("bin/run.sh", "r")} << Files{} << completed << none
        << Files{{"bin/", ""}, {"bin/run.sh", "r"}} << QStringList{"bin", "bin/run.sh"};
    // browser.exe is an installed file, so no folder of that name can be made for x.dll. This ends
    // the run instead of asking the user: last.txt is never handed out, and first.txt, already
    // read, does not stay.
    QTest::newRow("a file where a folder is needed fails")
        << Entries{entry("first.txt", "1"), entry("browser.exe/x.dll", "x"), entry("last.txt", "3")}
        << Files{{"browser.exe", "old"}} << int(PackageExtractor::Failed) << int(PackageExtractor::FolderFailed)
        << Files{{"browser.exe", "old"}} << QStringList{"first.txt", "browser.exe/x.dll"};
    // The clash lies inside the package, since no lib is installed. It shows at the third entry,
    // so all three names are handed out, and neither first.txt nor lib may be found afterwards.
    QTest::newRow("a file of the package where a folder is needed fails")
        << Entries{entry("first.txt", "1"), entry("lib", "file"), entry("lib/x.dll", "x")}
        << Files{} << int(PackageExtractor::Failed) << int(PackageExtractor::FolderFailed)
        << Files{} << QStringList{"first.txt", "lib", "lib/x.dll"};
    // 83 Chinese characters are 249 bytes, 85 are 255: the longest name a folder takes.
    const QString name249 = QString(83, QChar(0x4e2d));
    const QString name255 = QString(85, QChar(0x6587));
    // A name of 255 bytes leaves no room for a suffix. A temporary file named after its
    // destination with something appended could not be created here, so the staging has to use a
    // short name of its own.
    QTest::newRow("names of 249 and 255 bytes, new and replaced")
        << Entries{entry(name249, "new 249"), entry("res/" + name255, "new 255"), entry("last.txt", "l")}
        << Files{{"res/", ""}, {"res/" + name255, "old 255"}} << completed << none
        << Files{{name249, "new 249"}, {"res/", ""}, {"res/" + name255, "new 255"}, {"last.txt", "l"}}
        << QStringList{name249, "res/" + name255, "last.txt"};
    // Windows takes such paths only as "\\?\" paths.
    QString deep;
    Files deepBefore;
    // Five nested folders of 60 letters each, "aaa.../" to "eee.../": 5 × 61 = 305 characters
    // before the installation's own path is even added. Every level is put into the map because
    // the snapshot lists each folder.
    for (int i = 0; i < 5; ++i) {
        deep += QString(60, QLatin1Char('a' + i)) + QLatin1Char('/');
        deepBefore.insert(deep, QByteArray());
    }
    // Copied while the map holds only the folders. From here on the two differ: the old file
    // before, the new one and the added folder after.
    Files deepAfter = deepBefore;
    deepBefore.insert(deep + "old.txt", "old");
    deepAfter.insert(deep + "old.txt", "new");
    deepAfter.insert(deep + "new/made.txt", "made");
    deepAfter.insert(deep + "new/", QByteArray());
    QTest::newRow("paths beyond 260 characters, new and replaced")
        << Entries{entry(deep + "old.txt", "new"), entry(deep + "new/made.txt", "made")} << deepBefore << completed
        << none << deepAfter << QStringList{deep + "old.txt", deep + "new/made.txt"};
    // 17 MiB, or 17,825,792 bytes: enough to take the path for entries that are not inflated in
    // one piece. The stored and the deflated entry share the content, so the expected tree needs
    // it only once.
    const QByteArray large = noise(17 << 20, 8);
    QTest::newRow("entries too large to inflate whole, deflated and stored")
        << Entries{entry("core.dll", large), entry("core.pak", large, false), entry("small.txt", "s")}
        << Files{{"core.dll", "old"}} << completed << none
        << Files{{"core.dll", large}, {"core.pak", large}, {"small.txt", "s"}}
        << QStringList{"core.dll", "core.pak", "small.txt"};
    Entries many;
    // A folder with something in it stands where locked.exe should go, so the last step can't
    // succeed. f7.txt is there to show that an old file is still the old one although its new
    // content was read long before the stop.
    const Files manyBefore{{"locked.exe/", ""}, {"locked.exe/held", "h"}, {"f7.txt", "old"}};
    QStringList manyNamed;
    for (int i = 0; i < 150; ++i) {
        const QString name = QStringLiteral("f%1.txt").arg(i);
        // The compression flag is i % 2, so even numbers are stored and odd ones deflated, and the
        // batches mix both.
        many << entry(name, name.toUtf8(), i % 2);
        manyNamed << name;
    }
    many << entry("locked.exe", "new") << entry("after.txt", "a");
    // after.txt is in the package but not in this list: the run stops at locked.exe and does not
    // hand it out.
    manyNamed << "locked.exe";
    QTest::newRow("a block after several flushed batches changes nothing")
        << many << manyBefore << int(PackageExtractor::Blocked) << none << manyBefore << manyNamed;
    // A trailing separator of either kind marks a folder entry. "deep/er/" has no entry for
    // "deep/" before it, so the parent must be made as well.
    QTest::newRow("directory entries create folders")
        << Entries{entry("plugins/"), entry("plugins/a.dll", "a"), entry("deep/er/"), entry("win\\dir\\")}
        << Files{}
        << completed << none
        << Files{{"plugins/", ""}, {"plugins/a.dll", "a"}, {"deep/", ""}, {"deep/er/", ""}, {"win/", ""}, {"win/dir/", ""}}
        << QStringList{"plugins/", "plugins/a.dll", "deep/er/", "win\\dir\\"};
    // Such an entry is skipped and does not stop the run: the handler still hears its name, the
    // result is Completed and ok.txt is written. The folder a exists so that "a/../../evil.txt"
    // would really lead out if it were followed. extract() looks at the surroundings too, where
    // "../evil.txt" would show.
    QTest::newRow("unsafe names are passed over")
        << Entries{entry("../evil.txt", "e"), entry("/tmp/evil.txt", "e"), entry("\\evil.txt", "e"),
                   entry("C:\\evil.txt", "e"), entry("c:evil.txt", "e"), entry("a/../../evil.txt", "e"),
                   entry("..\\evil.txt", "e"), entry("../outside/"), entry("ok.txt", "ok")}
        << Files{{"a/", ""}}
        << completed << none << Files{{"a/", ""}, {"ok.txt", "ok"}}
        << QStringList{"../evil.txt", "/tmp/evil.txt", "\\evil.txt", "C:\\evil.txt", "c:evil.txt",
                       "a/../../evil.txt", "..\\evil.txt", "../outside/", "ok.txt"};
    // A run that meets this is Blocked and not Failed, with no failure set: the user can move the
    // folder away and try again.
    QTest::newRow("a non-empty folder in the way blocks")
        << Entries{entry("first.txt", "1"), entry("locked.exe", "new"), entry("last.txt", "3")}
        << Files{{"locked.exe/", ""}, {"locked.exe/held", "h"}}
        << int(PackageExtractor::Blocked) << none
        << Files{{"locked.exe/", ""}, {"locked.exe/held", "h"}}
        << QStringList{"first.txt", "locked.exe"};

    // The release's file lists: what the installed one names and the new one
    // does not goes; what no list names is the user's.
    const QByteArray oldList = "a.txt\nb.txt\nplugins/old.dll\n";
    // The starting point for the rows below. The list names three files; user.txt stands in no
    // list, and "plugins/" stays in the results even when its one file goes, since folders are not
    // removed with their files.
    const Files listed{{".tarnwick/", ""}, {".tarnwick/files", oldList}, {"a.txt", "old a"}, {"b.txt", "old b"},
                       {"plugins/", ""}, {"plugins/old.dll", "old plugin"}, {"user.txt", "mine"}};
    QTest::newRow("a file the new list drops goes")
        << Entries{entry("a.txt", "new a"), entry("b.txt", "new b"), entry(".tarnwick/files", "a.txt\nb.txt\n")}
        << listed << completed << none
        << Files{{".tarnwick/", ""}, {".tarnwick/files", "a.txt\nb.txt\n"}, {"a.txt", "new a"}, {"b.txt", "new b"},
                 {"plugins/", ""}, {"user.txt", "mine"}}
        << QStringList{"a.txt", "b.txt", ".tarnwick/files"};
    Files kept = listed;
    kept.insert("a.txt", "new a");
    kept.insert("b.txt", "new b");
    // The expected tree still has the old list in .tarnwick/files: without a new one the installed
    // list is left as it is, and with it plugins/old.dll.
    QTest::newRow("a package without a list removes nothing")
        << Entries{entry("a.txt", "new a"), entry("b.txt", "new b")} << listed << completed << none << kept
        << QStringList{"a.txt", "b.txt"};
    // Only the list file is taken out; plugins/old.dll remains on the disk. With no old list
    // nothing says that this file came from a release, so the new list's silence about it is not
    // enough to remove it.
    Files unlisted = listed;
    unlisted.remove(".tarnwick/files");
    Files unlistedAfter = kept;
    unlistedAfter.insert(".tarnwick/files", "a.txt\n");
    QTest::newRow("an installation without a list keeps every file")
        << Entries{entry("a.txt", "new a"), entry("b.txt", "new b"), entry(".tarnwick/files", "a.txt\n")}
        << unlisted << completed << none << unlistedAfter << QStringList{"a.txt", "b.txt", ".tarnwick/files"};
    // The new list names a.txt alone, while the package brings b.txt and plugins/old.dll too. By
    // the lists both would be dropped, so the row shows that being an entry of the package counts
    // for more.
    Files entryKept = kept;
    entryKept.insert("plugins/old.dll", "new plugin");
    entryKept.insert(".tarnwick/files", "a.txt\n");
    QTest::newRow("an entry of the package stays though its list forgets it")
        << Entries{entry("a.txt", "new a"), entry("b.txt", "new b"), entry("plugins/old.dll", "new plugin"),
                   entry(".tarnwick/files", "a.txt\n")}
        << listed << completed << none << entryKept
        << QStringList{"a.txt", "b.txt", "plugins/old.dll", ".tarnwick/files"};
    // The package beside the installation is what such a line would reach.
    Files outward = listed;
    // The first three lines point at the package, once directly, once through an existing folder
    // and once with a backslash; the fourth names a folder. The last one is a proper line and its
    // file does go, so the bad lines are skipped one by one and don't spoil the list.
    outward.insert(".tarnwick/files",
                   "../package.zip\nplugins/../../package.zip\n..\\package.zip\nplugins/\nplugins/old.dll\n");
    QTest::newRow("a list line leading outside is passed over")
        << Entries{entry("a.txt", "new a"), entry(".tarnwick/files", "a.txt\n")} << outward << completed << none
        << Files{{".tarnwick/", ""}, {".tarnwick/files", "a.txt\n"}, {"a.txt", "new a"}, {"b.txt", "old b"},
                 {"plugins/", ""}, {"user.txt", "mine"}}
        << QStringList{"a.txt", ".tarnwick/files"};
    // Read within its bound, or taken for none: nothing is removed by what could not be read.
    Files huge = listed;
    // Padded with line ends to one byte over 16 MiB: the list is 28 bytes, so 16,777,217 - 28 =
    // 16,777,189 are added. The lines themselves stay valid, so the size is the only reason to
    // turn the list down.
    huge.insert(".tarnwick/files", oldList + QByteArray((16 << 20) + 1 - oldList.size(), '\n'));
    Files hugeAfter = kept;
    hugeAfter.insert(".tarnwick/files", "a.txt\nb.txt\n");
    // plugins/old.dll is dropped by the new list and would go if the installed one were read. That
    // it stays, while the run completes and the new list is written, is the point of the row.
    QTest::newRow("an installed list over its bound removes nothing")
        << Entries{entry("a.txt", "new a"), entry("b.txt", "new b"), entry(".tarnwick/files", "a.txt\nb.txt\n")}
        << huge << completed << none << hugeAfter << QStringList{"a.txt", "b.txt", ".tarnwick/files"};
    // The updater's own names are never the release's to remove.
    Files own = listed;
    // The lock's name is listed once in the root and once in a subfolder with other capitals. Both
    // files have to stay, so the comparison ignores case and looks at the last part of the path.
    own.insert(".tarnwick/files", oldList + ".twk-lock\nplugins/.TWK-Lock\n");
    own.insert(".twk-lock", "the run's lock");
    own.insert("plugins/.TWK-Lock", "a lock");
    Files ownAfter = own;
    // The ordinary line of the same list still takes effect, so the passed-over lines do not
    // switch the removal off.
    ownAfter.remove("plugins/old.dll");
    ownAfter.insert(".tarnwick/files", "a.txt\nb.txt\n");
    ownAfter.insert("a.txt", "new a");
    ownAfter.insert("b.txt", "new b");
    QTest::newRow("an installed list line naming the updater's own is passed over")
        << Entries{entry("a.txt", "new a"), entry("b.txt", "new b"), entry(".tarnwick/files", "a.txt\nb.txt\n")}
        << own << completed << none << ownAfter << QStringList{"a.txt", "b.txt", ".tarnwick/files"};

    // Windows takes "readme.txt." for readme.txt, which the release keeps, and "old.txt " for old.txt,
    // which it drops; elsewhere they name files that are not there.
    const Files dotted{{".tarnwick/", ""}, {".tarnwick/files", "old.txt \nreadme.txt.\n"}, {"old.txt", "old"},
                       {"readme.txt", "old readme"}};
    Files dottedAfter{{".tarnwick/", ""}, {".tarnwick/files", "readme.txt\n"}, {"readme.txt", "new readme"}};
#ifndef Q_OS_WIN
    // Elsewhere "old.txt " with its space is a different name from old.txt, so nothing matches the
    // installed file and it stays. On Windows it is the same file and goes.
    dottedAfter.insert("old.txt", "old");
#endif
    QTest::newRow("list lines with a trailing dot or space")
        << Entries{entry("readme.txt", "new readme"), entry(".tarnwick/files", "readme.txt\n")} << dotted << completed
        << none << dottedAfter << QStringList{"readme.txt", ".tarnwick/files"};

    // Only the second entry has a password. first.txt can be read without trouble, which makes the
    // row show that an entry already staged is dropped when a later one can't be read.
    Entries encrypted{entry("first.txt", "1"), entry("secret.dll", "new secret")};
    encrypted[1].password = "pw";
    QTest::newRow("encrypted entry fails, installed file kept")
        << encrypted << Files{{"secret.dll", "old secret"}}
        << int(PackageExtractor::Failed) << int(PackageExtractor::EntryUnreadable)
        << Files{{"secret.dll", "old secret"}} << QStringList{"first.txt", "secret.dll"};
}

// Plants the row's tree, writes its package and runs the extractor once. It then compares the
// result, the names handed out, the installation and what lies around it.
void ExtractionTest::extract()
{
    QFETCH(Entries, entries);
    QFETCH(Files, before);
    QFETCH(int, outcome);
    QFETCH(int, failure);
    QFETCH(Files, after);
    QFETCH(QStringList, named);

    QVERIFY(plant(install(), before));
    QVERIFY(ZipFixture::write(package(), entries));
    // Taken after the package is written, so that the package belongs to the expected surroundings
    // and its loss or change would show.
    const Files aroundBefore = snapshot(root->path());

    PackageExtractor extractor(package(), install());
    QStringList seen;
    extractor.setEntryHandler([&seen](const QString &name) { seen << name; });
    // The enums are compared as ints because the columns hold ints, and QCOMPARE wants the same
    // type on both sides.
    QCOMPARE(int(extractor.run()), outcome);
    QCOMPARE(int(extractor.failure()), failure);
    QCOMPARE(seen, named);
    if (outcome != PackageExtractor::Completed)
        QCOMPARE(extractor.entryName(), named.last());
    QCOMPARE(snapshot(install()), after);

    // Nothing appears beside the installation folder.
    Files around = snapshot(root->path());
    // The installation's own files are meant to change and are checked above, so they are taken
    // out of both maps: "install/a.txt" is dropped, "package.zip" stays. The loops advance through
    // erase's return value, because erasing makes the current iterator invalid.
    Files aroundExpected = aroundBefore;
    for (auto it = around.begin(); it != around.end();)
        it = it.key().startsWith(QLatin1String("install/")) ? around.erase(it) : std::next(it);
    for (auto it = aroundExpected.begin(); it != aroundExpected.end();)
        it = it.key().startsWith(QLatin1String("install/")) ? aroundExpected.erase(it) : std::next(it);
    QCOMPARE(around, aroundExpected);
}

// Two kinds of row: a package whose directory reads well but whose entry does not, which gives
// EntryUnreadable, and a file that cannot be opened as a package at all, which gives
// PackageUnreadable.
void ExtractionTest::unreadablePackage_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("damaged"); // a marker in stored data, damaged in the written package
    QTest::addColumn<qint64>("cutTo");       // the written package cut to this size; -1: whole
    QTest::addColumn<int>("failure");

    // A text that is easy to find again in the finished package. Its entry is stored, not
    // deflated, since compressed data would not contain these bytes as they stand.
    const QByteArray marker = "MARKER-0123456789-MARKER";
    const QByteArray good = ZipFixture::bytes({entry("first.txt", "1"), entry("browser.exe", "new " + marker, false)});

    QTest::newRow("damaged entry") << good << marker << qint64(-1) << int(PackageExtractor::EntryUnreadable);
    // The damaged rows cross two choices, stored or deflated and small or 17 MiB, because a large
    // entry is read in pieces and so finds the damage on another path than one inflated whole.
    const QByteArray deflated = ZipFixture::bytes({entry("browser.exe", noise(64 << 10, 3))});
    QTest::newRow("damaged deflated entry") << damageFirstEntry(deflated) << QByteArray() << qint64(-1)
                                            << int(PackageExtractor::EntryUnreadable);
    const QByteArray large = ZipFixture::bytes({entry("browser.exe", noise(17 << 20, 4), false)});
    QTest::newRow("damaged large entry") << damageFirstEntry(large) << QByteArray() << qint64(-1)
                                         << int(PackageExtractor::EntryUnreadable);
    const QByteArray largeDeflated = ZipFixture::bytes({entry("browser.exe", noise(17 << 20, 5))});
    QTest::newRow("damaged large deflated entry") << damageFirstEntry(largeDeflated) << QByteArray() << qint64(-1)
                                                  << int(PackageExtractor::EntryUnreadable);
    Entries shrunk{entry("browser.exe", "0123456789")};
    QByteArray lying = ZipFixture::bytes(shrunk);
    // The signature of the central directory's header. The uncompressed size is at offset 24 there
    // and at 22 in the local header, which begins at 0 as this is the only entry. Both are
    // changed, so the headers agree with each other and only the data contradicts them. The
    // replacement gives its length, 4, since its zero bytes would end a plain string.
    const int central = lying.indexOf("PK\x01\x02");
    // Claims 4 bytes, holds 10: the uncompressed size in the central and the local header.
    for (const int at : {central + 24, 22})
        lying.replace(at, 4, QByteArray("\x04\x00\x00\x00", 4));
    QTest::newRow("entry longer than it claims") << lying << QByteArray() << qint64(-1)
                                                 << int(PackageExtractor::EntryUnreadable);
    // A zip file's directory and end record are at its end, so half a file has lost the means of
    // finding any entry, even those whose data is whole.
    QTest::newRow("truncated") << good << QByteArray() << qint64(good.size() / 2)
                               << int(PackageExtractor::PackageUnreadable);
    QTest::newRow("not a zip") << QByteArray("<html>Not Found</html>") << QByteArray() << qint64(-1)
                               << int(PackageExtractor::PackageUnreadable);
    QTest::newRow("empty file") << QByteArray() << QByteArray() << qint64(-1) << int(PackageExtractor::PackageUnreadable);
    // A well-formed zip with nothing in it. It is still taken for an unreadable package, since
    // completing without writing a file would look like a successful update.
    QTest::newRow("no entries") << ZipFixture::bytes({}) << QByteArray() << qint64(-1)
                                << int(PackageExtractor::PackageUnreadable);
}

void ExtractionTest::unreadablePackage()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, damaged);
    QFETCH(qint64, cutTo);
    QFETCH(int, failure);

    QVERIFY(plant(install(), {{"browser.exe", "old"}}));
    QVERIFY(writeFile(package(), bytes));
    // The damage is done to the written file and not to the bytes. The rows that bring bytes
    // already damaged leave this column empty and skip the step.
    if (!damaged.isEmpty())
        QVERIFY(ZipFixture::corruptEntryData(package(), damaged));
    if (cutTo >= 0)
        QVERIFY(ZipFixture::truncate(package(), cutTo));

    PackageExtractor extractor(package(), install());
    QCOMPARE(int(extractor.run()), int(PackageExtractor::Failed));
    QCOMPARE(int(extractor.failure()), failure);
    // The old file must be there with its old content even where its own new entry was the damaged
    // one.
    QCOMPARE(snapshot(install()).value(QStringLiteral("browser.exe")), QByteArray("old"));
    QVERIFY(!snapshot(install()).contains(QStringLiteral("browser.exe.")) );
    // Any other name fails the test, so a temporary file or a journal left in the folder is found
    // here whatever it is called.
    for (const QString &name : snapshot(install()).keys())
        QVERIFY2(name == QLatin1String("browser.exe") || name == QLatin1String("first.txt"), qPrintable(name));

    // A missing package reads the same as an unreadable one.
    PackageExtractor missing(root->filePath(QStringLiteral("absent.zip")), install());
    QCOMPARE(int(missing.run()), int(PackageExtractor::Failed));
    QCOMPARE(int(missing.failure()), int(PackageExtractor::PackageUnreadable));
}

// The zip end record counts its entries in 16 bits. 65,535 is the largest number that fits and
// also the mark that zip64 records follow; 65,537 keeps only its low bits, 65,537 - 65,536 = 1. In
// both cases the walk has to find the true number from the directory itself.
void ExtractionTest::entryCountPastSixteenBits_data()
{
    QTest::addColumn<int>("count");
    // The end record says 65,535, which minizip's walk took for "more than fit".
    QTest::newRow("65,535 entries") << 65535;
    // The end record's count wrapped to 1, as unzip, bsdtar and Python's zipfile take it.
    QTest::newRow("65,537 entries without zip64 records") << 65537;
}

void ExtractionTest::entryCountPastSixteenBits()
{
#ifdef Q_OS_WIN
    // The walk is the same code everywhere; 65,536 files would take the Wine round a quarter of an hour.
    QSKIP("65,536 files: run on Linux");
#endif
    QFETCH(int, count);
    ZipFixture::RawZip raw;
    raw.entries.reserve(count);
    // Spreads the files over 64 folders, so that 65 becomes "d1/f65". The full number is part of
    // the name, so no two entries share a path and the count of files can be compared with the
    // count of entries.
    const auto nameOf = [](int i) { return QStringLiteral("d%1/f%2").arg(i % 64).arg(i); };
    // Each file holds its own number, so an entry written under a neighbour's name would show in
    // the content check at the end.
    for (int i = 0; i < count; ++i)
        raw.entries.append({nameOf(i).toUtf8(), QByteArray::number(i)});
    QVERIFY(writeFile(package(), ZipFixture::rawZip(raw)));

    PackageExtractor extractor(package(), install());
    QCOMPARE(extractor.run(), PackageExtractor::Completed);
    int files = 0;
    // Counts the files below all the folders; QDir::Files leaves the folders themselves out. The
    // step it.next() only moves on, its result is not needed.
    for (QDirIterator it(install(), QDir::Files, QDirIterator::Subdirectories); it.hasNext(); it.next())
        ++files;
    QCOMPARE(files, count);
    // The first, the last, and those beside the 16-bit boundary.
    for (const int i : {0, 1, 65534, count - 2, count - 1})
        QCOMPARE(readFile(install() + QLatin1Char('/') + nameOf(i)), QByteArray::number(i));
}

void ExtractionTest::retryAfterBlockedFileStartsOver()
{
    // The folder has to hold something: an empty one might simply give way to the file, and then
    // nothing would block.
    QVERIFY(plant(install(), {{"locked.exe/", ""}, {"locked.exe/held", "h"}}));
    QVERIFY(ZipFixture::write(package(), {entry("first.txt", "1"), entry("locked.exe", "new")}));

    PackageExtractor extractor(package(), install());
    QStringList seen;
    extractor.setEntryHandler([&seen](const QString &name) { seen << name; });
    QCOMPARE(extractor.run(), PackageExtractor::Blocked);
    // The result is not checked, because a blocked run leaves no first.txt to remove. The line
    // makes sure that the file found at the end was written by the second run.
    QFile::remove(install() + QStringLiteral("/first.txt"));

    QVERIFY(QDir(install() + QStringLiteral("/locked.exe")).removeRecursively());
    QCOMPARE(extractor.run(), PackageExtractor::Completed);
    // The same extractor is run twice and the handler hears the whole package twice. The second
    // run does not go on at locked.exe; it starts again from the first entry.
    QCOMPARE(seen, (QStringList{"first.txt", "locked.exe", "first.txt", "locked.exe"}));
    QCOMPARE(snapshot(install()), (Files{{"first.txt", "1"}, {"locked.exe", "new"}}));
}

void ExtractionTest::renameRefusedLaterInTheBatch()
{
    // The browser takes b.txt while later entries are written: its rename is refused.
    QVERIFY(ZipFixture::write(package(), {entry("a.txt", "a"), entry("b.txt", "b"), entry("c.txt", "c")}));
    PackageExtractor extractor(package(), install());
    QStringList seen;
    // By the time c.txt is announced b.txt has been taken in, so a check made when an entry is
    // read has already passed. The folder planted here is met only when the files are moved to
    // their places.
    extractor.setEntryHandler([&](const QString &name) {
        seen << name;
        // The size is checked so that this happens in the first run only. In the second run c.txt
        // is the seventh name heard, and the folder must not come back.
        if (name == QLatin1String("c.txt") && seen.size() == 3)
            QVERIFY(plant(install(), {{"b.txt/", ""}, {"b.txt/held", "h"}}));
    });
    QCOMPARE(extractor.run(), PackageExtractor::Blocked);
    QCOMPARE(extractor.failure(), PackageExtractor::NoFailure);
    QCOMPARE(extractor.entryName(), QStringLiteral("b.txt"));
    // The label names the blocked entry again before the box.
    QCOMPARE(seen, (QStringList{"a.txt", "b.txt", "c.txt", "b.txt"}));
    // a.txt comes before b.txt and yet is not there: one refused move takes the whole batch back.
    QCOMPARE(snapshot(install()), (Files{{"b.txt/", ""}, {"b.txt/held", "h"}}));

    QVERIFY(QDir(install() + QStringLiteral("/b.txt")).removeRecursively());
    QCOMPARE(extractor.run(), PackageExtractor::Completed);
    QCOMPARE(snapshot(install()), (Files{{"a.txt", "a"}, {"b.txt", "b"}, {"c.txt", "c"}}));
}

void ExtractionTest::linksAreReplacedNotFollowed()
{
#ifndef Q_OS_UNIX
    QSKIP("QFile::link makes a shortcut on Windows, which the file system does not follow");
#else
    const QString outside = root->filePath(QStringLiteral("outside.txt"));
    QVERIFY(writeFile(outside, "outside"));
    // lib.so.1 and real-plugins are what two of the links below point to. lib.so.1 is an entry
    // too, so its content tells whether writing lib.so went through the link: it would then read
    // "stub".
    QVERIFY(plant(install(), {{"lib.so.1", "old lib"}, {"real-plugins/", ""}, {"real-plugins/old.dll", "o"}}));
    QVERIFY(QFile::link(QStringLiteral("lib.so.1"), install() + QStringLiteral("/lib.so")));
    QVERIFY(QFile::link(outside, install() + QStringLiteral("/far.txt")));
    // This link leads to a file in a folder that does not exist. Opening the path for writing
    // would follow it out of the installation, so the test checks afterwards that no "nowhere" has
    // appeared.
    QVERIFY(QFile::link(root->filePath(QStringLiteral("nowhere/made.txt")), install() + QStringLiteral("/dangling.txt")));
    QVERIFY(QFile::link(QStringLiteral("real-plugins"), install() + QStringLiteral("/plugins")));
    QVERIFY(ZipFixture::write(package(), {entry("lib.so.1", "new lib"), entry("lib.so", "stub"),
                                          entry("far.txt", "far"), entry("dangling.txt", "d", false),
                                          entry("real-plugins/first.dll", "f"), entry("plugins/new.dll", "n")}));

    PackageExtractor extractor(package(), install());
    QCOMPARE(extractor.run(), PackageExtractor::Completed);
    QCOMPARE(readFile(install() + QStringLiteral("/lib.so.1")), QByteArray("new lib"));
    // An ordinary file with the entry's content must stand where each of the three file links was.
    // The content alone would not do, as it reads the same through a link that was followed.
    for (const auto &file : {qMakePair(QStringLiteral("lib.so"), QByteArray("stub")),
                             qMakePair(QStringLiteral("far.txt"), QByteArray("far")),
                             qMakePair(QStringLiteral("dangling.txt"), QByteArray("d"))}) {
        QVERIFY2(!isLink(install() + QLatin1Char('/') + file.first), qPrintable(file.first));
        QCOMPARE(readFile(install() + QLatin1Char('/') + file.first), file.second);
    }
    // far.txt pointed at this file. Its old text shows that the link was replaced and its target
    // left alone.
    QCOMPARE(readFile(outside), QByteArray("outside"));
    QVERIFY(!QFileInfo::exists(root->filePath(QStringLiteral("nowhere"))));
    // A folder the installation reaches through a link is its layout: used as it is.
    QVERIFY(isLink(install() + QStringLiteral("/plugins")));
    QCOMPARE(readFile(install() + QStringLiteral("/real-plugins/new.dll")), QByteArray("n"));
    // Reached by two paths in one batch, the folder keeps the files of both.
    QCOMPARE(readFile(install() + QStringLiteral("/real-plugins/first.dll")), QByteArray("f"));
#endif
}

// The expected modes count on the umask 022 that permissions() sets: a new file without usable
// bits gets 0666 less 022, which is 0644.
void ExtractionTest::permissions_data()
{
#ifndef Q_OS_UNIX
    QSKIP("Windows files have no Unix mode bits");
#endif
    QTest::addColumn<ZipFixture::Entry>("packed");
    QTest::addColumn<int>("installedMode"); // -1: no file before
    QTest::addColumn<int>("mode");
    QTest::addColumn<QByteArray>("content");

    // 0100755 is the plain file type 0100000 with the permissions 0755. The installed mode -1
    // means that nothing stands there before.
    QTest::newRow("Unix, new executable") << unixEntry("bin/run.sh", "#!/bin/sh", 0100755) << -1 << 0755
                                          << QByteArray("#!/bin/sh");
    // When both sides have Unix bits the package's win: 0750 from the entry, and not the installed
    // 0600.
    QTest::newRow("Unix, replaces a file of other bits") << unixEntry("bin/run.sh", "#!/bin/sh", 0100750) << 0600
                                                          << 0750 << QByteArray("#!/bin/sh");
    // Here the type part of the mode is zero. The permissions are used all the same, so a missing
    // type does not mean missing bits.
    QTest::newRow("Unix, bits without a file type") << unixEntry("bin/run.sh", "x", 0700) << -1 << 0700 << QByteArray("x");
    // 0107777 carries all twelve bits; the upper three, 07000, are cut off and 0777 is left.
    QTest::newRow("Unix, set-id and sticky bits are dropped") << unixEntry("bin/run.sh", "x", 0107777) << -1 << 0777
                                                               << QByteArray("x");
    // 0120777 is the type of a symbolic link, whose data is the path it points to. No link is
    // made: that path becomes the content of a plain file, and the link's 0777 is not used either.
    QTest::newRow("Unix, a link entry is a plain file") << unixEntry("bin/run.sh", "target", 0120777) << -1 << 0644
                                                         << QByteArray("target");
    QTest::newRow("MS-DOS, new file") << dosEntry("bin/run.sh", "x", 0x20) << -1 << 0644 << QByteArray("x");
    // An MS-DOS entry has no Unix bits to bring, so the installed file's are carried over. 0751 is
    // unlike any default, so it can't come out by chance.
    QTest::newRow("MS-DOS, replaced file keeps its bits") << dosEntry("bin/run.sh", "x", 0x20) << 0751 << 0751
                                                           << QByteArray("x");
    // QuaZip writes its entries as made on Unix, rw-r--r--.
    QTest::newRow("QuaZip's entries bring their bits") << entry("bin/run.sh", "x") << 0700 << 0644 << QByteArray("x");
}

void ExtractionTest::permissions()
{
#ifdef Q_OS_UNIX
    QFETCH(ZipFixture::Entry, packed);
    QFETCH(int, installedMode);
    QFETCH(int, mode);
    QFETCH(QByteArray, content);

    // The umask belongs to the whole process. It is fixed so that the expected modes do not depend
    // on who runs the test, and it is put back before the outcome is compared, as a failed
    // comparison leaves the function.
    const mode_t savedMask = umask(022);
    const QString path = install() + QStringLiteral("/bin/run.sh");
    QVERIFY(QDir().mkpath(install() + QStringLiteral("/bin")));
    if (installedMode >= 0) {
        QVERIFY(writeFile(path, "old"));
        // chmod is not subject to the umask, so the installed file gets exactly the row's bits.
        QVERIFY(chmod(QFile::encodeName(path).constData(), mode_t(installedMode)) == 0);
    }
    QVERIFY(ZipFixture::write(package(), {packed}));
    PackageExtractor extractor(package(), install());
    const PackageExtractor::Outcome outcome = extractor.run();
    umask(savedMask);
    QCOMPARE(outcome, PackageExtractor::Completed);
    QVERIFY(!isLink(path));
    QCOMPARE(readFile(path), content);
    // Compared as octal text, so that a failure shows "755" and "644" and not their decimal
    // values.
    QCOMPARE(QString::number(modeOf(path), 8), QString::number(mode, 8));
#endif
}

void ExtractionTest::leftoverTemporaryFilesGo_data()
{
    // Null and empty are different here: only a null array means that no journal is written at
    // all.
    QTest::addColumn<QByteArray>("journal"); // null: none
    QTest::addColumn<bool>("gone");          // the temporaries go

    // Noted before the first temporary in each folder, the one reached through a link too.
    QTest::newRow("a run killed while staging")
        << QByteArray("tarnwick-journal 2 0123456789abcdef\nstage .\nstage res\nstage keep\nstage linked\n") << true;
    // It named no folder: its temporaries anywhere in the installation, no link followed.
    QTest::newRow("an earlier release's run killed while staging") << QByteArray("tarnwick-journal 1\n") << true;
    // Nothing says they are the updater's.
    QTest::newRow("no journal") << QByteArray() << false;
}

void ExtractionTest::leftoverTemporaryFilesGo()
{
    QFETCH(QByteArray, journal);
    // False in the row without a journal: files that merely look like temporaries are then left
    // alone, because the installation might own them.
    QFETCH(bool, gone);
    // What a killed run leaves, in folders the package touches and in one it does not.
    const Files leftovers{{".twk-Ab12Cd", "partial"}, {"res/.twk-000000", "partial"}, {"keep/.twk-zzzzzz", "partial"},
                          {".twk-notmine.txt", "the installation's"}, {"res/app.pak", "old"}, {"res/", ""},
                          {"keep/", ""}};
    // The temporaries' names are ".twk-" and six characters. ".twk-notmine.txt" begins the same
    // way but goes on differently, and it must survive in every row.
    QVERIFY(plant(install(), leftovers));
    // A folder reached through a link inside the installation (Windows: no such link here).
    const Files elsewhere{{".twk-L1nked", "partial"}, {"data.bin", "the user's"}};
    const QString linkedFolder = root->filePath(QStringLiteral("elsewhere"));
    QVERIFY(plant(linkedFolder, elsewhere));
#ifndef Q_OS_WIN
    QVERIFY(QFile::link(linkedFolder, install() + QStringLiteral("/linked")));
    // The linked folder is cleaned only if the journal names it. The older journal names no
    // folders and makes the run search the installation, and that search does not go through
    // links.
    const bool viaLink = journal.contains("stage linked");
#else
    const bool viaLink = false;
#endif
    if (!journal.isNull())
        QVERIFY(writeFile(install() + QStringLiteral("/.twk-journal"), journal));
    QVERIFY(ZipFixture::write(package(), {entry("browser.exe", "new"), entry("res/app.pak", "new pak")}));
    PackageExtractor extractor(package(), install());
    QCOMPARE(extractor.run(), PackageExtractor::Completed);
    // The journal is not in the expected tree of any row: it has done its work once the
    // temporaries are gone, and the run's own is removed when it completes.
    Files expected{{".twk-notmine.txt", "the installation's"}, {"browser.exe", "new"}, {"res/", ""},
                   {"res/app.pak", "new pak"}, {"keep/", ""}};
#ifndef Q_OS_WIN
    // The snapshot shows a link as "-> " and its target, so this also checks that the link itself
    // was kept. The path is canonical because the work folder may itself be reached through a
    // link.
    expected.insert(QStringLiteral("linked"), "-> " + QFile::encodeName(QFileInfo(linkedFolder).canonicalFilePath()));
#endif
    if (!gone) {
        expected.insert(QStringLiteral(".twk-Ab12Cd"), "partial");
        expected.insert(QStringLiteral("res/.twk-000000"), "partial");
        expected.insert(QStringLiteral("keep/.twk-zzzzzz"), "partial");
    }
    QCOMPARE(snapshot(install()), expected);
    // What lies behind the link is compared separately, as the first snapshot shows only the link.
    // data.bin has to stay in either case; the row decides about the temporary beside it.
    QCOMPARE(snapshot(linkedFolder),
             viaLink ? (Files{{"data.bin", "the user's"}}) : elsewhere);
}

void ExtractionTest::heldRollBackKeepsEveryOldCopy_data()
{
    QTest::addColumn<bool>("inProcess"); // the commit's own rollback could not finish; else a killed run's recovery
    // One file held so that the commit stops, another held once it is new, so
    // that the rollback cannot put it back.
    QTest::newRow("the commit's rollback, a new file held") << true;
    // Killed right after browser.exe moved in; the new one then started.
    QTest::newRow("recovery after a kill, the new program running") << false;
}

// Both rows come to the same state by different ways: browser.exe is new and can't be put back.
// From there the test is common: a recovery that is still refused changes nothing, and one that is
// not restores everything.
void ExtractionTest::heldRollBackKeepsEveryOldCopy()
{
    QFETCH(bool, inProcess);
    const Files before{{"a.txt", "old a"}, {"browser.exe", "old browser"}, {"z.txt", "old z"}};
    QVERIFY(plant(install(), before));
    const QString browser = install() + QStringLiteral("/browser.exe");
    FakeFileSystem held;
    // Held from the second replace on: the first is the move in.
    held.fail({FakeFileSystem::Replace, FakeFileSystem::is(browser), Code::inUse, UpdateError::NoError, QString(),
               inProcess ? 2 : 1});
    if (inProcess) {
        // z.txt is appended last, so it stops the commit when a.txt and browser.exe are already
        // in, and the roll-back has something to do.
        held.fail({FakeFileSystem::Replace, FakeFileSystem::is(install() + QStringLiteral("/z.txt")), Code::inUse});
        // The transaction is driven by hand, without the extractor, so that its stop and the state
        // it leaves can be seen directly. The journal and the old copy stay because the roll-back
        // could not finish.
        Transaction transaction(install(), &held);
        for (const QString &name : {QStringLiteral("a.txt"), QStringLiteral("browser.exe"), QStringLiteral("z.txt")}) {
            const QString destination = install() + QLatin1Char('/') + name;
            UpdateError error;
            // Null on failure, with the reason in error, so it is checked before the file is used.
            // Then the order is fixed: write, finish, and append, which takes the file over and
            // leaves this pointer empty.
            std::unique_ptr<QFile> staged = transaction.createTemporary(destination, &error);
            QVERIFY2(staged, qPrintable(error.describe()));
            // a.txt gets "new a" and z.txt "new z", made from the first letter of the name.
            const QByteArray data = name == QLatin1String("browser.exe") ? QByteArray("new browser")
                                                                          : "new " + name.left(1).toUtf8();
            QVERIFY(!transaction.write(staged.get(), data.constData(), data.size()).isError());
            QVERIFY(!transaction.finish(staged.get()).isError());
            transaction.append(name, destination, std::move(staged));
        }
        QCOMPARE(transaction.commit(nullptr), Transaction::Blocked);
        // Two files are held by now, but the error names the one that stopped the commit, not
        // browser.exe, which only the roll-back ran into.
        QCOMPARE(transaction.stopError().path, install() + QStringLiteral("/z.txt"));
    } else {
        // As the kill left it: browser.exe new and its old copy aside, a.txt staged beside its old file.
        QVERIFY(plant(install(), {{"browser.exe", "new browser"}, {".twk-AAAAAA", "old browser"},
                                  {".twk-CCCCCC", "new a"}}));
        // a.txt had not been moved yet: its old file is in place and .twk-BBBBBB is a second copy
        // of it, with the new content waiting in .twk-CCCCCC.
        QVERIFY(QFile::copy(install() + QStringLiteral("/a.txt"), install() + QStringLiteral("/.twk-BBBBBB")));
        // A file line gives the destination, the temporary name of the new file, the name of the
        // old copy and the new file's identity. browser.exe has moved in, so its .twk-DDDDDD no
        // longer exists and the identity is taken from browser.exe itself; for a.txt it is taken
        // from .twk-CCCCCC. The files have to be planted before this line, as their identities are
        // read here.
        const QByteArray journal = "tarnwick-journal 2 0123456789abcdef\nstage .\nfile browser.exe .twk-DDDDDD .twk-AAAAAA "
                                   + fileIdentity(browser) + "\nfile a.txt .twk-CCCCCC .twk-BBBBBB "
                                   + fileIdentity(install() + QStringLiteral("/.twk-CCCCCC")) + "\nend\n";
        QVERIFY(writeFile(install() + QLatin1Char('/') + journalName(), journal));
        // The next run's recovery, while it runs.
        const Recovery recovery = recoverEarlierUpdate(install(), &held);
        QCOMPARE(recovery.error.kind, UpdateError::InUse);
        QCOMPARE(recovery.error.path, browser);
        // The journal has to stay while a move is still to be undone; without it the next run
        // could not tell that .twk-AAAAAA is the old browser.exe.
        QVERIFY(recovery.journalLeft);
    }
    // The journal and browser.exe's old copy are kept for the next run.
    const Files left = snapshot(install());
    QVERIFY(left.contains(journalName()));
    QCOMPARE(left.value(QStringLiteral("browser.exe")), QByteArray("new browser"));
    // Searched by content because the commit picks a random name for the copy. Exactly one:
    // neither lost nor made again by the roll-back.
    QCOMPARE(std::count(left.cbegin(), left.cend(), QByteArray("old browser")), 1);
    // Held still: nothing changes, and nothing is removed.
    QCOMPARE(recoverEarlierUpdate(install(), &held).error.kind, UpdateError::InUse);
    QCOMPARE(snapshot(install()), left);
    // Nothing held any more: every old file back, nothing of the run left.
    const Recovery recovery = recoverEarlierUpdate(install());
    // This call is given no fake file system, so the faults are out of the way and the recovery
    // can finish.
    QVERIFY2(!recovery.error.isError(), qPrintable(recovery.error.describe()));
    QVERIFY(!recovery.journalLeft);
    // Equal to the very first tree, so the staged files and copies are gone along with the
    // journal.
    QCOMPARE(snapshot(install()), before);
}

void ExtractionTest::heldSecondNameDoesNotHoldTheRun()
{
    // Killed before a.txt moved in: its old file is in place, a second name of it aside, held by a scanner.
    QVERIFY(plant(install(), {{"a.txt", "old a"}, {".twk-BBBBBB", "old a"}, {".twk-CCCCCC", "new a"}}));
    // The dash stands where the new file's identity would be. "end" closes the journal, so the run
    // had named all its moves before it was killed.
    QVERIFY(writeFile(install() + QLatin1Char('/') + journalName(),
                      "tarnwick-journal 2 0123456789abcdef\nstage .\nfile a.txt .twk-CCCCCC .twk-BBBBBB -\nend\n"));
    FakeFileSystem held;
    // Only the removal of the copy fails. Replacing and the other removals work, so the recovery
    // can do everything else.
    held.fail({FakeFileSystem::Remove, FakeFileSystem::endsWith(QStringLiteral("/.twk-BBBBBB")), Code::inUse});
    const Recovery recovery = recoverEarlierUpdate(install(), &held);
    // A copy that can't be removed yet is no error: a.txt already has its old content, so the
    // installation is right and the next update may go on. The note tells about it and the journal
    // remembers it.
    QVERIFY2(!recovery.error.isError(), qPrintable(recovery.error.describe()));
    QVERIFY(recovery.journalLeft);
    QVERIFY2(recovery.note.contains(QStringLiteral("still held")), qPrintable(recovery.note));
    Files left = snapshot(install());
    const Journal::Contents kept = Journal::read(install() + QLatin1Char('/'));
    // Takes the journal out of the tree and checks on the way that it was there, since remove
    // returns the number of entries taken out.
    QVERIFY(left.remove(journalName()));
    QCOMPARE(left, (Files{{"a.txt", "old a"}, {".twk-BBBBBB", "old a"}}));
    // A journal of the copy alone: the rest of the run is done.
    QCOMPARE(kept.state, Journal::Contents::Complete);
    // With no moves left a later recovery has nothing to put back and can't touch a.txt again,
    // even if an update has changed it in the meantime.
    QVERIFY(kept.moves.isEmpty());
    QCOMPARE(kept.left, QStringList{QStringLiteral(".twk-BBBBBB")});
    // Let go: the next run removes it, and then the journal.
    const Recovery later = recoverEarlierUpdate(install());
    QVERIFY2(!later.error.isError(), qPrintable(later.error.describe()));
    QVERIFY(!later.journalLeft);
    QCOMPARE(snapshot(install()), (Files{{"a.txt", "old a"}}));
}

void ExtractionTest::heldOldCopyIsCarriedOn_data()
{
    QTest::addColumn<bool>("commits"); // the next run commits; else it stops before its commit
    QTest::newRow("the next run commits") << true;
    QTest::newRow("the next run stops before its commit") << false;
}

void ExtractionTest::heldOldCopyIsCarriedOn()
{
    QFETCH(bool, commits);
    // A finished run's old copy, held by a scanner, in a folder the next run does not stage in.
    QVERIFY(plant(install(), {{"a.txt", "new a"}, {"sub/", ""}, {"sub/b.txt", "new b"}, {"sub/.twk-BBBBBB", "old b"}}));
    // The slash of the path is written as %2F in a file line, while the stage line names the
    // folder alone. sub/b.txt is new and its new file has left .twk-CCCCCC, so what remains of
    // that run is the old copy.
    QVERIFY(writeFile(install() + QLatin1Char('/') + journalName(),
                      "tarnwick-journal 2 0123456789abcdef\nstage sub\nfile sub%2Fb.txt .twk-CCCCCC .twk-BBBBBB -\nend\n"));
    const QStringList copy{QStringLiteral("sub/.twk-BBBBBB")};
    FakeFileSystem held;
    held.fail({FakeFileSystem::Remove, FakeFileSystem::endsWith(QStringLiteral("/sub/.twk-BBBBBB")), Code::inUse});
    const Recovery recovery = recoverEarlierUpdate(install(), &held);
    QVERIFY2(!recovery.error.isError(), qPrintable(recovery.error.describe()));
    QVERIFY(recovery.journalLeft);
    // The journal left names the copy alone.
    Journal::Contents left = Journal::read(install() + QLatin1Char('/'));
    QCOMPARE(left.state, Journal::Contents::Complete);
    QVERIFY(left.moves.isEmpty());
    QCOMPARE(left.left, copy);
    {
        // The next run, the copy still held: its journal names it from the start, and at its end.
        Transaction transaction(install(), &held);
        UpdateError error;
        std::unique_ptr<QFile> staged = transaction.createTemporary(install() + QStringLiteral("/a.txt"), &error);
        QVERIFY2(staged, qPrintable(error.describe()));
        QVERIFY(!transaction.write(staged.get(), "newer a", 7).isError());
        QVERIFY(!transaction.finish(staged.get()).isError());
        transaction.append(QStringLiteral("a.txt"), install() + QStringLiteral("/a.txt"), std::move(staged));
        left = Journal::read(install() + QLatin1Char('/'));
        // Cut means that the journal has no end yet: the file is staged but the moves are not
        // settled. The held copy is named already at this point.
        QCOMPARE(left.state, Journal::Contents::Cut);
        QCOMPARE(left.left, copy);
        if (commits)
            QCOMPARE(transaction.commit(nullptr), Transaction::NoStop);
    }
    left = Journal::read(install() + QLatin1Char('/'));
    // The run's own entries are gone from the journal, by the commit or by the stop, and the held
    // copy is still there in both.
    QCOMPARE(left.left, copy);
    QCOMPARE(readFile(install() + QStringLiteral("/sub/.twk-BBBBBB")), QByteArray("old b"));
    // Let go: the next run removes it, and then the journal.
    const Recovery later = recoverEarlierUpdate(install());
    QVERIFY2(!later.error.isError(), qPrintable(later.error.describe()));
    QVERIFY(!later.journalLeft);
    // a.txt shows which row ran: "newer a" if the transaction committed, "new a" if it stopped. In
    // neither case does anything temporary remain.
    QCOMPARE(snapshot(install()), (Files{{"a.txt", commits ? "newer a" : "new a"}, {"sub/", ""}, {"sub/b.txt", "new b"}}));
}

void ExtractionTest::holdsAtTheCommit_data()
{
    // The two ways of holding a file differ in what they test: a fault counted in calls, or a real
    // Windows handle, which is counted in milliseconds.
    QTest::addColumn<bool>("handle"); // Windows: held by a handle opened once the journal names every move
    QTest::addColumn<int>("holds");   // replaces of browser.exe that find it held (-1: every one); a handle's milliseconds
    QTest::addColumn<int>("outcome");
    // As a virus scanner holds a file it sees change: waited out.
    QTest::newRow("held briefly") << false << 3 << int(PackageExtractor::Completed);
    QTest::newRow("held for good") << false << -1 << int(PackageExtractor::Blocked);
    QTest::newRow("a handle held briefly at the commit") << true << 300 << int(PackageExtractor::Completed);
    QTest::newRow("a handle held at the commit for good") << true << -1 << int(PackageExtractor::Blocked);
}

void ExtractionTest::holdsAtTheCommit()
{
    QFETCH(bool, handle);
    QFETCH(int, holds);
    QFETCH(int, outcome);
#ifndef Q_OS_WIN
    // Of the four rows only "held for good" runs outside Windows. It needs no waiting out, as its
    // error is refused every time.
    if (handle || holds > 0)
        QSKIP("a rename on Linux is never held");
#endif
    const Files before{{"a.txt", "old a"}, {"browser.exe", "old browser"}};
    QVERIFY(plant(install(), before));
    QVERIFY(ZipFixture::write(package(), {entry("a.txt", "new a"), entry("browser.exe", "new browser")}));
    const QString browser = install() + QStringLiteral("/browser.exe");
    FakeFileSystem held;
#ifdef Q_OS_WIN
    // Declared out here because the callback set below refers to both while the extractor runs,
    // long after the block that sets it has been left.
    HANDLE holder = INVALID_HANDLE_VALUE;
    std::thread release;
#endif
    if (!handle) {
        // The last two values are the first matching call that fails and how many fail in all: 1
        // and 3 refuse the first three replaces and let the fourth through, and -1 refuses every
        // one.
        held.fail({FakeFileSystem::Replace, FakeFileSystem::is(browser), Code::inUse, UpdateError::NoError, QString(),
                   1, holds});
    } else {
#ifdef Q_OS_WIN
        // Taken once the journal names every move, after the in-use check: without sharing its deletion.
        const QString journal = install() + QLatin1Char('/') + journalName();
        // The journal's path is copied into the callback, as the variable goes out of scope before
        // the run; the rest outlives it and is taken by reference.
        held.beforeCall = [&, journal](FakeFileSystem::Operation operation, const QString &, int) {
            // The hold is taken once, at a folder flush that finds the journal closed with "end".
            // Earlier the check for files in use would notice it, and the test would not reach the
            // commit.
            if (operation != FakeFileSystem::FlushFolder || holder != INVALID_HANDLE_VALUE
                || !readFile(journal).endsWith("end\n"))
                return;
            // Sharing allows reading and writing but not deletion, so others can open the file
            // while Windows refuses to replace it.
            holder = CreateFileW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(browser).utf16()), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (holds > 0) {
                // The handle is closed from another thread, because this callback runs inside the
                // extractor's call: sleeping here would only delay the run and the replace would
                // never meet the hold.
                release = std::thread([&holder, holds] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(holds)); // the hold itself
                    CloseHandle(holder);
                });
            }
        };
#endif
    }
    PackageExtractor extractor(package(), install());
    extractor.setFileSystem(&held);
    // Kept, not compared at once: a failed comparison would return with the handle open and the
    // thread not joined, and destroying a joinable thread ends the program.
    const int ran = int(extractor.run());
#ifdef Q_OS_WIN
    if (release.joinable())
        release.join();
    // Closing a handle does not change the variable, so it still tells whether one was taken. A
    // hold without a time limit has no thread and is closed here.
    const bool wasHeld = holder != INVALID_HANDLE_VALUE;
    if (wasHeld && holds < 0)
        CloseHandle(holder);
    // Without a hold the row that expects Completed would pass and prove nothing.
    if (handle)
        QVERIFY2(wasHeld, "no hold was taken at the commit");
#endif
    QCOMPARE(ran, outcome);
    if (outcome == PackageExtractor::Completed) {
        QCOMPARE(snapshot(install()), (Files{{"a.txt", "new a"}, {"browser.exe", "new browser"}}));
        return;
    }
    // The box names the file held; everything is as it was, no second name or journal left.
    QCOMPARE(extractor.error().kind, UpdateError::InUse);
    QCOMPARE(extractor.error().path, browser);
    // a.txt comes before browser.exe in the package, so its old content here also means that its
    // move was taken back.
    QCOMPARE(snapshot(install()), before);
}

void ExtractionTest::readOnlyFileIsReplaced()
{
    // The file is moved over and not opened for writing, so its own write permission does not
    // decide whether it can be replaced.
    const QString path = install() + QStringLiteral("/browser.exe");
    QVERIFY(plant(install(), {{"browser.exe", "old"}}));
    // On Windows the read-only attribute.
    QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::ReadUser));
    QVERIFY(ZipFixture::write(package(), {entry("browser.exe", "new")}));
    PackageExtractor extractor(package(), install());
    QCOMPARE(extractor.run(), PackageExtractor::Completed);
    QCOMPARE(snapshot(install()), (Files{{"browser.exe", "new"}}));
}

void ExtractionTest::readOnlyAttribute()
{
    // Asks for the owner's write bit, which on Windows reflects the read-only attribute, so one
    // test serves both platforms.
    const auto isReadOnly = [](const QString &path) { return !(QFile::permissions(path) & QFileDevice::WriteOwner); };
#ifdef Q_OS_WIN
    // New files take the entry's MS-DOS attribute.
    QVERIFY(ZipFixture::write(package(), {dosEntry("ro.dll", "r", 0x21), dosEntry("rw.dll", "w", 0x20)}));
    // 0x21 is the archive bit 0x20 with the read-only bit 0x01, and 0x20 is the archive bit alone,
    // so the two entries differ in that one bit.
    PackageExtractor unpacked(package(), install());
    QCOMPARE(unpacked.run(), PackageExtractor::Completed);
    QCOMPARE(readFile(install() + QStringLiteral("/ro.dll")), QByteArray("r"));
    QVERIFY(isReadOnly(install() + QStringLiteral("/ro.dll")));
    QVERIFY(!isReadOnly(install() + QStringLiteral("/rw.dll")));
#endif
    // A read-only installed file replaced, then put back by a rollback: read-only still.
    const QString browser = install() + QStringLiteral("/browser.exe");
    QVERIFY(plant(install(), {{"browser.exe", "old"}}));
    QVERIFY(QFile::setPermissions(browser, QFileDevice::ReadOwner | QFileDevice::ReadUser));
    QVERIFY(ZipFixture::write(package(), {entry("browser.exe", "new"), entry("z.txt", "z")}));
    FakeFileSystem fileSystem;
    // z.txt is the second entry and is refused at its move, after browser.exe. The code for a
    // denied permission gives Failed, so no one is asked and the roll-back follows directly.
    fileSystem.fail({FakeFileSystem::Replace, FakeFileSystem::is(install() + QStringLiteral("/z.txt")), Code::denied});
    PackageExtractor extractor(package(), install());
    extractor.setFileSystem(&fileSystem);
    QCOMPARE(extractor.run(), PackageExtractor::Failed);
    // Both the content and the attribute are checked: a roll-back that wrote the old bytes into a
    // fresh file would bring back the first and lose the second.
    QCOMPARE(readFile(browser), QByteArray("old"));
    QVERIFY(isReadOnly(browser));
    QVERIFY(!QFile::exists(install() + QStringLiteral("/z.txt")));
}

// The order of choices the rows pin down: UTF-8 if the bytes are valid UTF-8 and flagged,
// otherwise the locale's codec, and code page 437 where the bytes don't fit.
void ExtractionTest::entryNameDecoding_data()
{
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<bool>("utf8Flag");
    QTest::addColumn<QByteArray>("locale");
    QTest::addColumn<QString>("name");

    const QByteArray chinese = QStringLiteral("中文/说明.txt").toUtf8();
    // The locale is set to ISO-8859-1 on purpose. It can decode any byte, so a name read by the
    // locale in spite of the flag would come out as wrong letters and be noticed.
    QTest::newRow("flagged UTF-8") << chinese << true << QByteArray("ISO-8859-1") << QStringLiteral("中文/说明.txt");
    QTest::newRow("unflagged UTF-8 on a UTF-8 machine") << chinese << false << QByteArray("UTF-8")
                                                       << QStringLiteral("中文/说明.txt");
    QTest::newRow("GBK on a Chinese Windows machine")
        << QTextCodec::codecForName("GBK")->fromUnicode(QStringLiteral("中文/说明.txt")) << false << QByteArray("GBK")
        << QStringLiteral("中文/说明.txt");
    // A lone 0x82 can't begin a character in UTF-8, so the locale's codec fails. In code page 437
    // it is é.
    QTest::newRow("not UTF-8 on a UTF-8 machine: code page 437") << QByteArray("caf\x82.txt") << false
                                                                 << QByteArray("UTF-8") << QStringLiteral("café.txt");
    // Samples from both ends and the middle of the range: 0x80 is Ç, 0x9f ƒ, 0xb0 a shade block,
    // 0xe1 ß and 0xff the no-break space.
    QTest::newRow("code page 437's upper half") << QByteArray("\x80\x9f\xb0\xe1\xff") << false << QByteArray("UTF-8")
                                                << QStringLiteral("Çƒ░ß\u00a0");
    // The flag promises UTF-8 but 0x8a can't begin a character, so the promise is not kept and the
    // name is read as if it had no flag: 0x8a is è.
    QTest::newRow("flagged but not UTF-8: code page 437") << QByteArray("caf\x8a.txt") << true << QByteArray("UTF-8")
                                                          << QStringLiteral("cafè.txt");
    QTest::newRow("ASCII") << QByteArray("res/app.pak") << false << QByteArray("UTF-8") << QStringLiteral("res/app.pak");
}

void ExtractionTest::entryNameDecoding()
{
    QFETCH(QByteArray, stored);
    QFETCH(bool, utf8Flag);
    QFETCH(QByteArray, locale);
    QFETCH(QString, name);
    LocaleCodec codec(locale);
    QCOMPARE(decodeEntryName(stored, utf8Flag), name);
}

void ExtractionTest::unflaggedNamesStayApart()
{
    LocaleCodec codec("UTF-8");
    // The first two names differ in one byte that is not UTF-8. If both bytes became the same
    // replacement character, the second file would overwrite the first. The third is valid UTF-8
    // without the flag, so each name is judged for itself and not the package as a whole.
    QVERIFY(ZipFixture::write(package(), {rawNameEntry("caf\x82.txt", "first"), rawNameEntry("caf\x8a.txt", "second"),
                                          rawNameEntry(QStringLiteral("说明.txt").toUtf8(), "utf-8")}));
    PackageExtractor extractor(package(), install());
    QStringList seen;
    extractor.setEntryHandler([&seen](const QString &name) { seen << name; });
    QCOMPARE(extractor.run(), PackageExtractor::Completed);
    QCOMPARE(seen, (QStringList{QStringLiteral("café.txt"), QStringLiteral("cafè.txt"), QStringLiteral("说明.txt")}));
    QCOMPARE(snapshot(install()), (Files{{QStringLiteral("café.txt"), "first"}, {QStringLiteral("cafè.txt"), "second"},
                                         {QStringLiteral("说明.txt"), "utf-8"}}));
}

void ExtractionTest::fullDiskKeepsInstalledFile()
{
    const QString small = install();
    TmpfsMount disk;
    // Mounted over the installation folder itself, so the package beside it lies on the ordinary
    // disk and can be written in full. Where no mount can be made the test is skipped, not failed.
    if (!disk.mount(small, 2))
        QSKIP(disk.skipReason());

    // 600 KiB for the old file and 3 MiB for the new one: the first fits on the small disk and the
    // second does not. The old file is therefore at risk if it is touched before the new one is
    // complete.
    const QByteArray old = noise(600 * 1024, 1);
    QVERIFY(plant(small, {{"browser.exe", old}}));
    const QByteArray fresh = noise(3 << 20, 2);
    QVERIFY(ZipFixture::write(package(), {entry("browser.exe", fresh)}));

    PackageExtractor extractor(package(), small);
    QCOMPARE(extractor.run(), PackageExtractor::Failed);
    QCOMPARE(extractor.failure(), PackageExtractor::WriteFailed);
    // The path names the file that was to be installed and not the temporary file the write really
    // failed on, whose random name would tell the user nothing.
    QCOMPARE(extractor.path(), small + QStringLiteral("/browser.exe"));
    QCOMPARE(extractor.error().kind, UpdateError::DiskFull);
    QVERIFY2(!extractor.errorString().isEmpty(), "no reason");
    // The disk here is really full, so the reason comes from the system. This catches a code that
    // was lost or overwritten on its way to the message.
    QVERIFY2(!extractor.errorString().contains(QStringLiteral("Unknown error")), qPrintable(extractor.errorString()));
    // The partly written temporary file must be gone as well, since it would keep the disk full.
    QCOMPARE(snapshot(small), (Files{{"browser.exe", old}}));
}

void ExtractionTest::readOnlyMountFails()
{
    const QString locked = install();
    TmpfsMount disk;
    if (!disk.mount(locked, 1))
        QSKIP(disk.skipReason());
    // The file has to be planted before the next line, while the disk still takes writes.
    QVERIFY(plant(locked, {{"browser.exe", "old"}}));
    QVERIFY(disk.remountReadOnly());
    QVERIFY(ZipFixture::write(package(), {entry("browser.exe", "new")}));

    // Not even a closed browser would let it be written: no Retry box.
    PackageExtractor extractor(package(), locked);
    QCOMPARE(extractor.run(), PackageExtractor::Failed);
    QCOMPARE(extractor.failure(), PackageExtractor::WriteFailed);
    QCOMPARE(extractor.error().kind, UpdateError::ReadOnly);
    QCOMPARE(extractor.error().path, locked + QStringLiteral("/browser.exe"));
    // The error names both sides of the stop: the path on the disk and the entry in the package.
    QCOMPARE(extractor.error().entry, QStringLiteral("browser.exe"));
    QCOMPARE(extractor.entryName(), QStringLiteral("browser.exe"));
    QCOMPARE(snapshot(locked), (Files{{"browser.exe", "old"}}));
}

void ExtractionTest::fileSystemFaults_data()
{
    // An operation of the fake file system, or noFault for the row whose obstacle is planted on
    // the disk instead.
    QTest::addColumn<int>("step");
    QTest::addColumn<QString>("at"); // relative to the installation
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("folderInTheWay");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<int>("failure");
    QTest::addColumn<int>("kind");

    const QString browser = QStringLiteral("bin/browser.exe");
    const int blocked = PackageExtractor::Blocked;
    const int failed = PackageExtractor::Failed;
    const int writeFailed = PackageExtractor::WriteFailed;
    // Together the rows show where the line runs: a file in use or a folder in the way is
    // something the user can clear, so the run is Blocked; a full or read-only disk or a denied
    // permission is not, so it is Failed.
    QTest::newRow("in use at replace: the box")
        << int(FakeFileSystem::Replace) << browser << Code::inUse << false << blocked
        << int(PackageExtractor::NoFailure) << int(UpdateError::InUse);
    QTest::newRow("full disk at write")
        << int(FakeFileSystem::Write) << browser << Code::diskFull << false << failed << writeFailed
        << int(UpdateError::DiskFull);
    QTest::newRow("full disk at flush")
        << int(FakeFileSystem::Flush) << browser << Code::diskFull << false << failed << writeFailed
        << int(UpdateError::DiskFull);
    QTest::newRow("read-only at create: no box")
        << int(FakeFileSystem::CreateNew) << browser << Code::readOnly << false << failed << writeFailed
        << int(UpdateError::ReadOnly);
    QTest::newRow("permission denied at replace: no box")
        << int(FakeFileSystem::Replace) << browser << Code::denied << false << failed << writeFailed
        << int(UpdateError::PermissionDenied);
    // A refused folder is reported as FolderFailed, though the error still names the entry that
    // needed it.
    QTest::newRow("permission denied for a folder")
        << int(FakeFileSystem::MakeFolder) << QStringLiteral("bin") << Code::denied << false << failed
        << int(PackageExtractor::FolderFailed) << int(UpdateError::PermissionDenied);
    // The code 0 is only a filler: no fault is set up, and the code is not compared for this row.
    QTest::newRow("a folder in the way: the box")
        << int(noFault) << browser << 0 << true << blocked << int(PackageExtractor::NoFailure)
        << int(UpdateError::FolderInTheWay);
}

void ExtractionTest::fileSystemFaults()
{
    QFETCH(int, step);
    QFETCH(QString, at);
    QFETCH(int, code);
    QFETCH(bool, folderInTheWay);
    QFETCH(int, outcome);
    QFETCH(int, failure);
    QFETCH(int, kind);

    // The fault rows start with old versions of two entries, so that a change to either would
    // show. In the other row a non-empty folder takes the place of browser.exe.
    const Files before = folderInTheWay ? Files{{"bin/", ""}, {"bin/browser.exe/", ""}, {"bin/browser.exe/held", "h"}}
                                        : Files{{"first.txt", "old first"}, {"bin/", ""},
                                                {"bin/browser.exe", "old browser"}};
    QVERIFY(plant(install(), before));
    QVERIFY(ZipFixture::write(package(), {entry("first.txt", "1"), entry("bin/browser.exe", "new browser"),
                                          entry("last.txt", "3")}));
    FakeFileSystem fileSystem;
    failAt(&fileSystem, step, install() + QLatin1Char('/') + at, code);

    PackageExtractor extractor(package(), install());
    extractor.setFileSystem(&fileSystem);
    QStringList seen;
    extractor.setEntryHandler([&seen](const QString &name) { seen << name; });
    QCOMPARE(int(extractor.run()), outcome);
    QCOMPARE(int(extractor.failure()), failure);
    const UpdateError error = extractor.error();
    QCOMPARE(int(error.kind), kind);
    // asksUser and the outcome are worked out from the same error and must agree, or a box would
    // be shown for something no retry can mend.
    QCOMPARE(error.asksUser(), outcome == PackageExtractor::Blocked);
    if (step != noFault)
        QCOMPARE(error.code, code);
#ifdef Q_OS_WIN
    const bool wholeFileSystem = false;
#else
    // Linux flushes every staged file at once with their file system: its folder, no entry.
    const bool wholeFileSystem = step == FakeFileSystem::Flush;
#endif
    QCOMPARE(error.path, wholeFileSystem ? install() : install() + QLatin1Char('/') + at);
    QVERIFY2(!error.text.isEmpty(), "no reason");
    QCOMPARE(error.entry, wholeFileSystem ? QString() : QStringLiteral("bin/browser.exe"));
    QCOMPARE(extractor.entryName(), error.entry);
    // When an entry is named, the handler must have heard it last, so that what the user sees fits
    // the error.
    if (!wholeFileSystem)
        QCOMPARE(seen.last(), error.entry);
    // The installation as it was: no entry in, no temporary file left.
    QCOMPARE(snapshot(install()), before);

    // Once mended, a new run completes.
    fileSystem.clear();
    // The planted folder is not a fault of the fake file system, so clear() does not take it away.
    if (folderInTheWay)
        QVERIFY(QDir(install() + QStringLiteral("/bin/browser.exe")).removeRecursively());
    QCOMPARE(extractor.run(), PackageExtractor::Completed);
    // The error of the first run must not survive a good one, as the same extractor is used for
    // both.
    QVERIFY(!extractor.error().isError());
    QCOMPARE(snapshot(install()),
             (Files{{"first.txt", "1"}, {"bin/", ""}, {"bin/browser.exe", "new browser"}, {"last.txt", "3"}}));
}

void ExtractionTest::droppedFileBackAfterAStop()
{
    const Files before{{".tarnwick/", ""}, {".tarnwick/files", "a.txt\nplugins/old.dll\nz.txt\n"}, {"a.txt", "old a"},
                       {"plugins/", ""}, {"plugins/old.dll", "old plugin"}, {"z.txt", "old z"}};
    QVERIFY(plant(install(), before));
    QVERIFY(ZipFixture::write(package(), {entry("a.txt", "new a"), entry("z.txt", "new z"),
                                          entry(".tarnwick/files", "a.txt\nz.txt\n")}));
    // The last file of the package is refused once the dropped one is aside.
    FakeFileSystem fileSystem;
    // The dropped file is put aside before z.txt is moved, so at this refusal the old plugin is no
    // longer at its place and the roll-back has to bring it back, not only the replaced a.txt.
    fileSystem.fail({FakeFileSystem::Replace, FakeFileSystem::is(install() + QStringLiteral("/z.txt")), Code::denied});
    PackageExtractor extractor(package(), install());
    extractor.setFileSystem(&fileSystem);
    QCOMPARE(extractor.run(), PackageExtractor::Failed);
    QCOMPARE(extractor.error().path, install() + QStringLiteral("/z.txt"));
    QCOMPARE(snapshot(install()), before);

    fileSystem.clear();
    QCOMPARE(extractor.run(), PackageExtractor::Completed);
    // The same package then completes, and the dropped file goes for good while its folder stays,
    // empty.
    QCOMPARE(snapshot(install()), (Files{{".tarnwick/", ""}, {".tarnwick/files", "a.txt\nz.txt\n"}, {"a.txt", "new a"},
                                         {"plugins/", ""}, {"z.txt", "new z"}}));
}

void ExtractionTest::cancel_data()
{
    QTest::addColumn<Entries>("entries");
    QTest::addColumn<QString>("cancelAt"); // set by the entry handler at this entry; empty: halfway through the package

    Entries small;
    for (int i = 0; i < 150; ++i)
        small << entry(QStringLiteral("f%1.txt").arg(i), QByteArray("new ") + QByteArray::number(i), i % 2);
    // Ten small entries, so the stop comes early; the next row needs the full 150 to have a batch
    // flushed before entry 100.
    QTest::newRow("at entry 5") << small.mid(0, 10) << QStringLiteral("f5.txt");
    QTest::newRow("at entry 100, after a flushed batch") << small << QStringLiteral("f100.txt");
    // The large entry makes up nearly all of the package, so half of the package's bytes falls
    // inside its data.
    QTest::newRow("inside a large entry")
        << Entries{entry("first.txt", "new first"), entry("core.dll", noise(17 << 20, 9)), entry("last.txt", "new last")}
        << QString();
}

void ExtractionTest::cancel()
{
    QFETCH(Entries, entries);
    QFETCH(QString, cancelAt);

    Files before;
    // Every entry has an old file under its name, so any one that was replaced before the stop
    // would show.
    for (const ZipFixture::Entry &packed : entries)
        before.insert(packed.name, "old");
    QVERIFY(plant(install(), before));
    QVERIFY(ZipFixture::write(package(), entries));

    // Atomic because the flag may be read while the entries are worked on in other threads. The
    // extractor keeps only its address, so it has to outlive the run.
    std::atomic<bool> cancelled{false};
    PackageExtractor extractor(package(), install());
    extractor.setCancelFlag(&cancelled);
    // For the row with an empty cancelAt no entry's name matches, and the progress handler below
    // sets the flag instead.
    extractor.setEntryHandler([&](const QString &name) {
        if (name == cancelAt)
            cancelled = true;
    });
    int readAfterCancel = 0;
    extractor.setProgressHandler([&](qint64 done, qint64 total) {
        // Counted before the flag is set below, so the call that cancels is not counted itself.
        // Anything above zero means that reading went on after the stop.
        readAfterCancel += cancelled ? 1 : 0;
        if (cancelAt.isEmpty() && done > total / 2)
            cancelled = true;
    });
    QCOMPARE(extractor.run(), PackageExtractor::Cancelled);
    // Not another chunk or entry is read.
    QCOMPARE(readAfterCancel, 0);
    QCOMPARE(extractor.failure(), PackageExtractor::NoFailure);
    // A stop the user asked for is neither a failure nor an error, so there is nothing to report.
    QVERIFY(!extractor.error().isError());

    // Not one entry in, no temporary file left.
    QCOMPARE(snapshot(install()), before);

    // Without the flag the same extractor completes.
    cancelled = false;
    // Both handlers are still in place and set the flag again in the second run. That has no
    // effect because the extractor no longer looks at it.
    extractor.setCancelFlag(nullptr);
    QCOMPARE(extractor.run(), PackageExtractor::Completed);
    for (const ZipFixture::Entry &packed : entries)
        QCOMPARE(readFile(install() + QLatin1Char('/') + packed.name), packed.data);
}

void ExtractionTest::progress()
{
    const Entries entries{entry("res/"), entry("res/app.pak", "pak"), entry("core.dll", noise(17 << 20, 10)),
                          entry("readme.txt", "r", false)};
    QVERIFY(ZipFixture::write(package(), entries));
    // Progress is measured in bytes of the package file and not of the unpacked files, so its end
    // is the size on the disk.
    const qint64 size = QFileInfo(package()).size();

    // What was heard, in order: an entry by its name, progress by its count of bytes.
    QStringList heard;
    // Below any real value, so a first call with 0 bytes done passes the check that progress does
    // not go back.
    qint64 last = -1;
    int calls = 0;
    PackageExtractor extractor(package(), install());
    extractor.setEntryHandler([&heard](const QString &name) { heard << name; });
    // Equal values are allowed, as an entry without data moves nothing. A failed check inside this
    // function leaves only the function; Qt Test still records it and the test fails.
    extractor.setProgressHandler([&](qint64 done, qint64 total) {
        QCOMPARE(total, size);
        QVERIFY2(done >= last && done <= total, qPrintable(QStringLiteral("%1 after %2").arg(done).arg(last)));
        last = done;
        ++calls;
        heard << QStringLiteral("progress %1").arg(done);
    });
    QCOMPARE(extractor.run(), PackageExtractor::Completed);
    QCOMPARE(last, size);
    // At least once after each entry, and more than once during the large one.
    const auto isProgress = [](const QString &item) { return item.startsWith(QLatin1String("progress ")); };
    // Looks at each name and the item after it: a name followed by another name, or by nothing,
    // means that an entry was finished without a word of progress.
    for (int i = 0; i < heard.size(); ++i) {
        if (!isProgress(heard.at(i)))
            QVERIFY2(i + 1 < heard.size() && isProgress(heard.at(i + 1)), qPrintable(heard.at(i)));
    }
    // The entries after the large one are handed out while it is staged: its
    // chunks show as progress that moves before the end.
    QSet<QString> during;
    // Collects the different values heard after core.dll is announced, without the final one. A
    // set is used so that repeated calls with the same value don't pass for movement.
    for (int i = heard.indexOf(QStringLiteral("core.dll")); i < heard.size(); ++i) {
        if (isProgress(heard.at(i)) && heard.at(i) != QStringLiteral("progress %1").arg(size))
            during.insert(heard.at(i));
    }
    QVERIFY2(during.size() > 2, qPrintable(heard.join(QLatin1Char(' '))));
    // The package has four entries, so at least five calls are needed: one after each and more
    // within the large one.
    QVERIFY(calls > entries.size());
}

void ExtractionTest::loopsRunBesideBusyThreads()
{
    // Every worker thread held by another task (an installation staging): a
    // commit's loop is done by its caller alone and waits for none of them.
    WorkerThreads &workers = WorkerThreads::shared();
    std::mutex mutex;
    std::condition_variable released;
    // Guarded by the mutex, since the waiting tasks read it under the lock. holding is atomic
    // instead because the test's own thread reads it without the lock.
    bool release = false;
    std::atomic<int> holding{0};
    for (int i = 0; i < workers.count(); ++i) {
        // A task counts itself and then waits. Waiting gives the mutex back, so the next task can
        // get in and count itself too; the condition in wait also covers a wake-up without a
        // cause.
        workers.post([&] {
            std::unique_lock<std::mutex> lock(mutex);
            ++holding;
            released.wait(lock, [&] { return release; });
        });
    }
    QElapsedTimer waited;
    waited.start();
    // Waits until the last worker is taken, for 60 seconds at most, so that a pool that never gets
    // there fails the test and does not hang it.
    while (holding < workers.count() && waited.elapsed() < 60000)
        QTest::qWait(10);
    // Stored and checked at the end. Returning here would destroy the mutex and the condition
    // while the tasks still wait on them.
    const bool held = holding == workers.count();
    std::vector<int> done(1000, 0);
    std::atomic<bool> looped{false};
    // The loop runs in a thread of its own: if it did wait for a worker, the test could still go
    // on, let the workers go and report it.
    std::thread caller([&] {
        // Each index has its own element of the vector, so the counts need no lock as long as no
        // index is handed out twice. The last check makes sure of that: every element must be
        // exactly 1.
        workers.forEach(done.size(), workers.count(), [&](size_t i) { ++done[i]; });
        looped = true;
    });
    while (!looped && waited.elapsed() < 120000)
        QTest::qWait(10);
    // Read before the workers are let go. Afterwards a loop that had waited for them would finish
    // as well, and the difference would be lost.
    const bool loopedAlone = looped;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    released.notify_all();
    // Joined before the checks, as a failed one would return and destroy the thread while it is
    // joinable.
    caller.join();
    QVERIFY(held);
    QVERIFY(loopedAlone);
    QCOMPARE(int(std::count(done.begin(), done.end(), 1)), int(done.size()));
}

void ExtractionTest::installedList_data()
{
    // A key that installedList() turns into a file, not the content itself: the bounds need 16
    // MiB, and the later kinds are not files at all.
    QTest::addColumn<QString>("plant"); // what stands at .tarnwick/files
    QTest::addColumn<int>("read");      // InstalledList
    QTest::addColumn<QStringList>("paths");

    // The file for this row has five lines and two of them count, as installedList() shows.
    QTest::newRow("names") << "names" << int(InstalledList::Read) << QStringList{"a.txt", "sub/b.txt"};
    QTest::newRow("hashed") << "hashed" << int(InstalledList::Read) << QStringList{"a.txt"};
    // Unreadable and Missing are different results: a list that is there but breaks its form comes
    // with a reason, while one that is absent does not need any.
    QTest::newRow("hashed, out of its form") << "hashed, unsorted" << int(InstalledList::Unreadable) << QStringList();
    QTest::newRow("at its bound") << "bound" << int(InstalledList::Read) << QStringList{"a.txt"};
    QTest::newRow("a byte over its bound") << "bound + 1" << int(InstalledList::TooLarge) << QStringList();
    // Something that is not a plain file counts as no list at all and not as a bad one.
    QTest::newRow("a folder") << "folder" << int(InstalledList::Missing) << QStringList();
    QTest::newRow("none") << "" << int(InstalledList::Missing) << QStringList();
#ifndef Q_OS_WIN
    // Neither holds the run nor fills the memory.
    QTest::newRow("a FIFO") << "fifo" << int(InstalledList::Missing) << QStringList();
    // /dev/zero never ends, so reading it to the end would not return; what the link leads to has
    // to be looked at before it is read.
    QTest::newRow("a link to a device") << "device" << int(InstalledList::Missing) << QStringList();
#endif
}

void ExtractionTest::installedList()
{
    // This variable hides the plant() helper inside the function, so the files below are made with
    // writeFile and mkpath.
    QFETCH(QString, plant);
    QFETCH(int, read);
    QFETCH(QStringList, paths);

    const QString path = install() + QStringLiteral("/.tarnwick/files");
    QVERIFY(QDir().mkpath(install() + QStringLiteral("/.tarnwick")));
    // 64 hexadecimal digits, which is a SHA-256 in text form. Each pair "aa" is one byte 0xaa, so
    // 32 such bytes are expected at the end.
    const QByteArray hash(64, 'a');
    // For "names", the line end \r\n is taken off and "sub//b.txt" becomes "sub/b.txt"; the line
    // leading out, the folder and the list itself are left out. "hashed, unsorted" puts b before
    // a. For "bound", "a.txt" and its line end are 6 bytes, filled up with 16 MiB - 6 line ends to
    // exactly 16,777,216, and "bound + 1" adds one more.
    if (plant == QLatin1String("names"))
        QVERIFY(writeFile(path, "a.txt\r\nsub//b.txt\n../up.txt\nfolder/\n.tarnwick/files\n"));
    else if (plant == QLatin1String("hashed"))
        QVERIFY(writeFile(path, "tarnwick-files\t1\nversion\t2.0\nfile\ta.txt\t" + hash + "\t5\n"));
    else if (plant == QLatin1String("hashed, unsorted"))
        QVERIFY(writeFile(path, "tarnwick-files\t1\nversion\t2.0\nfile\tb\t" + hash + "\t5\nfile\ta\t" + hash + "\t5\n"));
    else if (plant.startsWith(QLatin1String("bound")))
        QVERIFY(writeFile(path, "a.txt\n" + QByteArray((16 << 20) - 6 + (plant.endsWith(QLatin1String("1")) ? 1 : 0), '\n')));
    else if (plant == QLatin1String("folder"))
        QVERIFY(QDir().mkpath(path));
#ifndef Q_OS_WIN
    else if (plant == QLatin1String("fifo"))
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    else if (plant == QLatin1String("device"))
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), path));
#endif

    ReleaseList list;
    QString why;
    QCOMPARE(int(readInstalledList(install(), &list, &why)), read);
    // A reason is asked for only where a list is there and can't be used. A missing one is the
    // normal case of an installation without a list.
    QVERIFY2(read == int(InstalledList::Read) || read == int(InstalledList::Missing) || !why.isEmpty(), "no reason");
    QStringList found;
    for (const ReleaseList::File &file : list.files)
        found << file.path;
    // The lists that are not read have no paths in their rows, so this also checks that a refused
    // list leaves no files behind in the result.
    QCOMPARE(found, paths);
    // Only this form carries a version, sizes and hashes; the plain list of names has nothing to
    // fill them with.
    if (plant == QLatin1String("hashed")) {
        QCOMPARE(list.version, QStringLiteral("2.0"));
        QCOMPARE(list.files.front().size, 5);
        QCOMPARE(list.files.front().sha256, QByteArray(32, char(0xaa)));
    }
}

// Provides main for this one test class. The include after it is needed because the class with
// Q_OBJECT is declared in this source and not in a header, so moc's code for it has to be compiled
// here.
TARNWICK_TEST_GUILESS_MAIN(ExtractionTest)
#include "tst_extraction.moc"
