// Unpacking a package over an installation folder: what is written, what is
// passed over, and that a failure never costs an installed file.
#include "packageextractor.h"
#include "testenvironment.h"
#include "testhelpers.h"
#include "zipfixture.h"

#include <QDirIterator>
#include <QProcess>

using Entries = QList<ZipFixture::Entry>;
using ZipFixture::entry;
using Files = QMap<QString, QByteArray>; // relative path -> content; a path ending in "/" is a folder
Q_DECLARE_METATYPE(Entries)
Q_DECLARE_METATYPE(Files)

using namespace TestHelpers;

namespace {
bool plant(const QString &root, const Files &files)
{
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        const QString path = root + QLatin1Char('/') + it.key();
        if (it.key().endsWith(QLatin1Char('/'))) {
            if (!QDir().mkpath(path))
                return false;
            continue;
        }
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(it.value()) != it.value().size())
            return false;
    }
    return true;
}

// Everything under root, so that a stray or temporary file shows up as a difference.
Files snapshot(const QString &root)
{
    Files files;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(root).relativeFilePath(path);
        if (it.fileInfo().isDir()) {
            files.insert(relative + QLatin1Char('/'), QByteArray());
        } else {
            QFile file(path);
            file.open(QIODevice::ReadOnly);
            files.insert(relative, file.readAll());
        }
    }
    return files;
}

QByteArray noise(int size, quint32 seed)
{
    return ZipFixture::largeContent(size, seed);
}

} // namespace

class ExtractionTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void extract_data();
    void extract();
    void unreadablePackage_data();
    void unreadablePackage();
    void retryAfterBlockedFileStartsOver();
    void fullDiskKeepsInstalledFile();
    void readOnlyMountBlocks();

private:
    QString install() const { return root->filePath(QStringLiteral("install")); }
    QString package() const { return root->filePath(QStringLiteral("package.zip")); }
    QScopedPointer<QTemporaryDir> root;
    QStringList mounts;
};

void ExtractionTest::init()
{
    root.reset(new QTemporaryDir);
    QVERIFY(QDir().mkpath(install()));
}

void ExtractionTest::cleanup()
{
    for (const QString &mount : qAsConst(mounts))
        run(QStringLiteral("umount"), {QStringLiteral("-l"), mount});
    mounts.clear();
    root.reset();
}

void ExtractionTest::extract_data()
{
    QTest::addColumn<Entries>("entries");
    QTest::addColumn<Files>("before");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<int>("failure");
    QTest::addColumn<Files>("after");
    QTest::addColumn<QStringList>("named");

    const QByteArray big = noise(3 << 20, 7);
    const int completed = PackageExtractor::Completed;
    const int none = PackageExtractor::NoFailure;

    QTest::newRow("new files")
        << Entries{entry("browser.exe", big), entry("readme.txt", "hello", false)} << Files{}
        << completed << none << Files{{"browser.exe", big}, {"readme.txt", "hello"}}
        << QStringList{"browser.exe", "readme.txt"};
    QTest::newRow("replaces an existing file")
        << Entries{entry("browser.exe", "new")} << Files{{"browser.exe", "old old old"}, {"keep.dll", "k"}}
        << completed << none << Files{{"browser.exe", "new"}, {"keep.dll", "k"}} << QStringList{"browser.exe"};
    QTest::newRow("empty entry")
        << Entries{entry("empty.dat")} << Files{{"empty.dat", "was full"}}
        << completed << none << Files{{"empty.dat", ""}} << QStringList{"empty.dat"};
    QTest::newRow("duplicate names: the later wins")
        << Entries{entry("a.txt", "first"), entry("a.txt", "second", false)} << Files{}
        << completed << none << Files{{"a.txt", "second"}} << QStringList{"a.txt", "a.txt"};
    QTest::newRow("existing folders, either separator")
        << Entries{entry("res/app.pak", "pak"), entry("res\\locale\\zh.pak", "zh")}
        << Files{{"res/", ""}, {"res/locale/", ""}}
        << completed << none
        << Files{{"res/", ""}, {"res/app.pak", "pak"}, {"res/locale/", ""}, {"res/locale/zh.pak", "zh"}}
        << QStringList{"res/app.pak", "res\\locale\\zh.pak"};
    QTest::newRow("missing folder is passed over")
        << Entries{entry("missing/x.dll", "x"), entry("after.txt", "a")} << Files{}
        << completed << none << Files{{"after.txt", "a"}} << QStringList{"missing/x.dll", "after.txt"};
    QTest::newRow("directory entries create folders")
        << Entries{entry("plugins/"), entry("plugins/a.dll", "a"), entry("deep/er/"), entry("win\\dir\\")}
        << Files{}
        << completed << none
        << Files{{"plugins/", ""}, {"plugins/a.dll", "a"}, {"deep/", ""}, {"deep/er/", ""}, {"win/", ""}, {"win/dir/", ""}}
        << QStringList{"plugins/", "plugins/a.dll", "deep/er/", "win\\dir\\"};
    QTest::newRow("unsafe names are passed over")
        << Entries{entry("../evil.txt", "e"), entry("/tmp/evil.txt", "e"), entry("\\evil.txt", "e"),
                   entry("C:\\evil.txt", "e"), entry("c:evil.txt", "e"), entry("a/../../evil.txt", "e"),
                   entry("..\\evil.txt", "e"), entry("../outside/"), entry("ok.txt", "ok")}
        << Files{{"a/", ""}}
        << completed << none << Files{{"a/", ""}, {"ok.txt", "ok"}}
        << QStringList{"../evil.txt", "/tmp/evil.txt", "\\evil.txt", "C:\\evil.txt", "c:evil.txt",
                       "a/../../evil.txt", "..\\evil.txt", "../outside/", "ok.txt"};
    QTest::newRow("a non-empty folder in the way blocks")
        << Entries{entry("first.txt", "1"), entry("locked.exe", "new"), entry("last.txt", "3")}
        << Files{{"locked.exe/", ""}, {"locked.exe/held", "h"}}
        << int(PackageExtractor::Blocked) << none
        << Files{{"first.txt", "1"}, {"locked.exe/", ""}, {"locked.exe/held", "h"}}
        << QStringList{"first.txt", "locked.exe"};

    Entries encrypted{entry("first.txt", "1"), entry("secret.dll", "new secret")};
    encrypted[1].password = "pw";
    QTest::newRow("encrypted entry fails, installed file kept")
        << encrypted << Files{{"secret.dll", "old secret"}}
        << int(PackageExtractor::Failed) << int(PackageExtractor::EntryUnreadable)
        << Files{{"first.txt", "1"}, {"secret.dll", "old secret"}} << QStringList{"first.txt", "secret.dll"};
}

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
    const Files aroundBefore = snapshot(root->path());

    PackageExtractor extractor(package(), install());
    QStringList seen;
    extractor.setEntryHandler([&seen](const QString &name) { seen << name; });
    QCOMPARE(int(extractor.run()), outcome);
    QCOMPARE(int(extractor.failure()), failure);
    QCOMPARE(seen, named);
    if (outcome != PackageExtractor::Completed)
        QCOMPARE(extractor.entryName(), named.last());
    QCOMPARE(snapshot(install()), after);

    // Nothing appears beside the installation folder.
    Files around = snapshot(root->path());
    Files aroundExpected = aroundBefore;
    for (auto it = around.begin(); it != around.end();)
        it = it.key().startsWith(QLatin1String("install/")) ? around.erase(it) : std::next(it);
    for (auto it = aroundExpected.begin(); it != aroundExpected.end();)
        it = it.key().startsWith(QLatin1String("install/")) ? aroundExpected.erase(it) : std::next(it);
    QCOMPARE(around, aroundExpected);
}

void ExtractionTest::unreadablePackage_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("failure");

    const QByteArray marker = "MARKER-0123456789-MARKER";
    const QByteArray good = ZipFixture::bytes({entry("first.txt", "1"), entry("browser.exe", "new " + marker, false)});
    QByteArray damaged = good;
    damaged[damaged.indexOf(marker) + 3] = 'x';

    QTest::newRow("damaged entry") << damaged << int(PackageExtractor::EntryUnreadable);
    QTest::newRow("truncated") << good.left(good.size() / 2) << int(PackageExtractor::PackageUnreadable);
    QTest::newRow("not a zip") << QByteArray("<html>Not Found</html>") << int(PackageExtractor::PackageUnreadable);
    QTest::newRow("empty file") << QByteArray() << int(PackageExtractor::PackageUnreadable);
    QTest::newRow("no entries") << ZipFixture::bytes({}) << int(PackageExtractor::PackageUnreadable);
}

void ExtractionTest::unreadablePackage()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, failure);

    QVERIFY(plant(install(), {{"browser.exe", "old"}}));
    QFile file(package());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    file.close();

    PackageExtractor extractor(package(), install());
    QCOMPARE(int(extractor.run()), int(PackageExtractor::Failed));
    QCOMPARE(int(extractor.failure()), failure);
    QCOMPARE(snapshot(install()).value(QStringLiteral("browser.exe")), QByteArray("old"));
    QVERIFY(!snapshot(install()).contains(QStringLiteral("browser.exe.")) );
    for (const QString &name : snapshot(install()).keys())
        QVERIFY2(name == QLatin1String("browser.exe") || name == QLatin1String("first.txt"), qPrintable(name));

    // A missing package reads the same as an unreadable one.
    PackageExtractor missing(root->filePath(QStringLiteral("absent.zip")), install());
    QCOMPARE(int(missing.run()), int(PackageExtractor::Failed));
    QCOMPARE(int(missing.failure()), int(PackageExtractor::PackageUnreadable));
}

void ExtractionTest::retryAfterBlockedFileStartsOver()
{
    QVERIFY(plant(install(), {{"locked.exe/", ""}, {"locked.exe/held", "h"}}));
    QVERIFY(ZipFixture::write(package(), {entry("first.txt", "1"), entry("locked.exe", "new")}));

    PackageExtractor extractor(package(), install());
    QStringList seen;
    extractor.setEntryHandler([&seen](const QString &name) { seen << name; });
    QCOMPARE(extractor.run(), PackageExtractor::Blocked);
    QFile::remove(install() + QStringLiteral("/first.txt"));

    QVERIFY(QDir(install() + QStringLiteral("/locked.exe")).removeRecursively());
    QCOMPARE(extractor.run(), PackageExtractor::Completed);
    QCOMPARE(seen, (QStringList{"first.txt", "locked.exe", "first.txt", "locked.exe"}));
    QCOMPARE(snapshot(install()), (Files{{"first.txt", "1"}, {"locked.exe", "new"}}));
}

void ExtractionTest::fullDiskKeepsInstalledFile()
{
    const QString small = install();
    if (!run(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                       QStringLiteral("size=2m"), QStringLiteral("tmpfs"), small}))
        QSKIP("needs to mount a tmpfs (root)");
    mounts << small;

    const QByteArray old = noise(600 * 1024, 1);
    QVERIFY(plant(small, {{"browser.exe", old}}));
    const QByteArray fresh = noise(3 << 20, 2);
    QVERIFY(ZipFixture::write(package(), {entry("browser.exe", fresh)}));

    PackageExtractor extractor(package(), small);
    QCOMPARE(extractor.run(), PackageExtractor::Failed);
    QCOMPARE(extractor.failure(), PackageExtractor::WriteFailed);
    QVERIFY2(extractor.errorString().contains(QStringLiteral("browser.exe")), qPrintable(extractor.errorString()));
    QVERIFY2(!extractor.errorString().contains(QStringLiteral("Unknown error")), qPrintable(extractor.errorString()));
    QCOMPARE(snapshot(small), (Files{{"browser.exe", old}}));
}

void ExtractionTest::readOnlyMountBlocks()
{
    const QString locked = install();
    if (!run(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                       QStringLiteral("size=1m"), QStringLiteral("tmpfs"), locked}))
        QSKIP("needs to mount a tmpfs (root)");
    mounts << locked;
    QVERIFY(plant(locked, {{"browser.exe", "old"}}));
    QVERIFY(run(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("remount,ro"), locked}));
    QVERIFY(ZipFixture::write(package(), {entry("browser.exe", "new")}));

    PackageExtractor extractor(package(), locked);
    QCOMPARE(extractor.run(), PackageExtractor::Blocked);
    QCOMPARE(extractor.entryName(), QStringLiteral("browser.exe"));
    QCOMPARE(snapshot(locked), (Files{{"browser.exe", "old"}}));
}

TARNWICK_TEST_MAIN(ExtractionTest)
#include "tst_extraction.moc"
