// The commit of a package as one change, seen from outside the process: ended
// at every step and recovered, the installation is the old version or the new
// one, with hard links or without; its system calls flush every staged file
// (with its file system) and the journal before the first rename; a program
// running from the installation holds the update back. And within: a stop part
// way puts every old file back, and the journal reads back as it was written,
// refusing what this program never writes.
#include "fakefilesystem.h"
#include "fileidentity.h"
#include "installationfixture.h"
#include "journal.h"
#include "packageextractor.h"
#include "tempnames.h"
#include "testenvironment.h"
#include "testhelpers.h"
#include "transaction.h"
#include "updaterprocess.h"
#include "zipfixture.h"

#include <QDirIterator>

#include <algorithm>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace TestHelpers;
using ZipFixture::entry;
using Files = QMap<QString, QByteArray>; // relative path -> content; a folder ends in "/", a link holds "-> target"

namespace {
constexpr int deadline = 60000;

using InstallationFixture::plant;
using InstallationFixture::snapshot;

// Each distinct line of an strace log: pid, call, arguments, result.
struct Call
{
    QString name;
    QStringList strings; // the quoted arguments
    QString first;       // the first argument as written
    long result = -1;
};

QList<Call> parseTrace(const QByteArray &log)
{
    static const QRegularExpression line(QStringLiteral("^(?:\\d+\\s+)?(\\w+)\\((.*)\\)\\s+=\\s+(-?\\d+)"));
    static const QRegularExpression quoted(QStringLiteral("\"((?:[^\"\\\\]|\\\\.)*)\""));
    static const QRegularExpression unfinished(QStringLiteral("^(\\d+)\\s+(.*) <unfinished \\.\\.\\.>$"));
    static const QRegularExpression resumed(QStringLiteral("^(\\d+)\\s+<\\.\\.\\. \\w+ resumed>(.*)$"));
    QList<Call> calls;
    QHash<QString, QString> begun; // by thread: a call that another thread's line cut short
    for (const QByteArray &raw : log.split('\n')) {
        QString text = QString::fromUtf8(raw);
        const QRegularExpressionMatch cut = unfinished.match(text);
        if (cut.hasMatch()) {
            begun.insert(cut.captured(1), cut.captured(2));
            continue;
        }
        // Where it ends is where it counts.
        const QRegularExpressionMatch rest = resumed.match(text);
        if (rest.hasMatch())
            text = begun.take(rest.captured(1)) + rest.captured(2);
        const QRegularExpressionMatch match = line.match(text);
        if (!match.hasMatch())
            continue;
        Call call;
        call.name = match.captured(1);
        call.first = match.captured(2).section(QLatin1Char(','), 0, 0).trimmed();
        call.result = match.captured(3).toLong();
        for (auto it = quoted.globalMatch(match.captured(2)); it.hasNext();)
            call.strings << it.next().captured(1);
        calls << call;
    }
    return calls;
}

bool isTemporary(const QString &path)
{
    return isTemporaryName(QFileInfo(path).fileName());
}

bool asLinkTarget(const QString &kind)
{
    return kind == QLatin1String("link");
}

// The release installed before the package: a replaced file at the top and in a
// folder, a kept one, and a file the new list drops.
Files oldRelease()
{
    return {{"browser.exe", "old browser"}, {"res/", ""}, {"res/app.pak", "old pak"}, {"keep.dll", "kept"},
            {"ext/", ""}, {"ext/old.dll", "old plugin"}, {".tarnwick/", ""},
            {".tarnwick/files", "browser.exe\next/old.dll\nres/app.pak\n"}};
}
} // namespace

Q_DECLARE_METATYPE(Journal::Move)
Q_DECLARE_METATYPE(QVector<Journal::Move>)
Q_DECLARE_METATYPE(Journal::Contents::State)

class CommitTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void stoppedAtEveryStep_data();
    void stoppedAtEveryStep();
    void rollBackPutsEveryOldFileBack_data();
    void rollBackPutsEveryOldFileBack();
    void journalReadsBackAsWritten_data();
    void journalReadsBackAsWritten();
    void journalReadBackStrictly_data();
    void journalReadBackStrictly();
    void unreadableJournalIsKept();
    void staleJournalAfterANewerInstall_data();
    void staleJournalAfterANewerInstall();
    void syscallOrder_data();
    void syscallOrder();
    void programRunningFromTheInstallation_data();
    void programRunningFromTheInstallation();

private:
    QString install() const { return work->install(); }
    QString package() const { return work->package(); }
    int unpack(const QStringList &arguments, QByteArray *errors = nullptr, QByteArray *output = nullptr);

    QScopedPointer<InstallationFixture::WorkFolder> work;
};

void CommitTest::init()
{
    work.reset(new InstallationFixture::WorkFolder);
    QVERIFY(work->isValid());
}

void CommitTest::cleanup()
{
    work.reset();
}

int CommitTest::unpack(const QStringList &arguments, QByteArray *errors, QByteArray *output)
{
    QProcess process;
    process.start(QStringLiteral(TARNWICK_UNPACK), arguments);
    if (!process.waitForFinished(deadline))
        return -1;
    if (errors)
        *errors = process.readAllStandardError();
    if (output)
        *output = process.readAllStandardOutput();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

void CommitTest::stoppedAtEveryStep_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::newRow("old files kept by a second name") << QStringList();
    // As on FAT: each old file is renamed aside, and a stop must bring it back.
    QTest::newRow("old files renamed aside") << QStringList{QStringLiteral("--no-links")};
    // As the window's run does: "Update Finished." first, then the old copies and the journal go.
    QTest::newRow("old copies removed after the report") << QStringList{QStringLiteral("--report-first")};
    QTest::newRow("renamed aside, removed after the report")
        << QStringList{QStringLiteral("--no-links"), QStringLiteral("--report-first")};
}

void CommitTest::stoppedAtEveryStep()
{
    QFETCH(QStringList, options);
    // A replaced file at the top and in a folder, a kept one, a new file in a new
    // folder, a link that is replaced, a file the new list drops.
    const Files old = oldRelease();
    QVERIFY(ZipFixture::write(package(), {entry("browser.exe", "new browser"), entry("res/app.pak", "new pak"),
                                          entry("plugins/deep/new.dll", "new plugin"), entry("lib.so", "new lib"),
                                          entry(".tarnwick/files", "browser.exe\nlib.so\nplugins/deep/new.dll\nres/app.pak\n")}));
    QVERIFY(plant(install(), old));
    QVERIFY(QFile::link(QStringLiteral("keep.dll"), install() + QStringLiteral("/lib.so")));
    const Files before = snapshot(install());
    QCOMPARE(unpack(options + QStringList{package(), install()}), 0);
    const Files after = snapshot(install());
    QCOMPARE(after.value(QStringLiteral("plugins/deep/new.dll")), QByteArray("new plugin"));
    QCOMPARE(after.value(QStringLiteral("lib.so")), QByteArray("new lib"));
    QVERIFY(!after.contains(QStringLiteral("ext/old.dll")));
    QVERIFY(after.contains(QStringLiteral("keep.dll")));

    int endedOld = 0;
    int endedNew = 0;
    int afterReport = 0;
    for (int step = 1;; ++step) {
        QVERIFY(QDir(install()).removeRecursively());
        QVERIFY(plant(install(), old));
        QVERIFY(QFile::link(QStringLiteral("keep.dll"), install() + QStringLiteral("/lib.so")));
        QByteArray said;
        const int code = unpack(QStringList{QStringLiteral("--stop-at"), QString::number(step)} + options
                                    + QStringList{package(), install()},
                                nullptr, &said);
        if (code == 0)
            break; // fewer steps than this: every one was stopped at
        QCOMPARE(code, 77);
        const bool reported = said.contains("reported");
        // What the next run does first.
        const UpdateError recovered = recoverInstallation(install());
        QVERIFY2(!recovered.isError(), qPrintable(recovered.describe()));
        const Files now = snapshot(install());
        QVERIFY2(now == before || now == after,
                 qPrintable(QStringLiteral("stopped at step %1: neither old nor new: %2")
                                .arg(step)
                                .arg(QStringList(now.keys()).join(QLatin1Char(' ')))));
        ++(now == before ? endedOld : endedNew);
        // What the user was told is what stays.
        if (reported) {
            ++afterReport;
            QVERIFY2(now == after, qPrintable(QStringLiteral("stopped at step %1 after the report: old").arg(step)));
        }
        QVERIFY(step < 1000);
    }
    qInfo("%d stops ended old, %d new, %d of them after the report", endedOld, endedNew, afterReport);
    // Stops came before the commit and after its last rename.
    QVERIFY(endedOld > 0);
    QVERIFY(endedNew > 0);
    QCOMPARE(afterReport > 0, options.contains(QStringLiteral("--report-first")));
}

void CommitTest::syscallOrder_data()
{
    QTest::addColumn<bool>("flushesPreloadedAway");
    QTest::newRow("as built") << false;
    // The check itself must see what is missing.
    QTest::newRow("fsync, fdatasync and syncfs preloaded away") << true;
}

void CommitTest::syscallOrder()
{
    QFETCH(bool, flushesPreloadedAway);
    const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
    if (strace.isEmpty())
        QSKIP("no strace (tools/setup installs it)");
    QVERIFY(plant(install(), {{"a.txt", "old a"}, {"sub/", ""}, {"sub/b.txt", "old b"}}));
    QList<ZipFixture::Entry> entries;
    for (int i = 0; i < 70; ++i) // staged by several threads at once
        entries << entry(QStringLiteral("sub/f%1.txt").arg(i), "new");
    entries << entry("a.txt", "new a") << entry("sub/b.txt", "new b");
    QVERIFY(ZipFixture::write(package(), entries));

    const QString log = work->filePath(QStringLiteral("trace.log"));
    QProcess traced;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (flushesPreloadedAway)
        environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(TARNWICK_NOSYNC));
    // In the sanitizer build: LeakSanitizer cannot run under ptrace, and a preloaded
    // library comes before ASan's runtime. Elsewhere these options mean nothing.
    const QString asan = environment.value(QStringLiteral("ASAN_OPTIONS"));
    environment.insert(QStringLiteral("ASAN_OPTIONS"), asan + (asan.isEmpty() ? QString() : QStringLiteral(":"))
                                                           + QStringLiteral("detect_leaks=0:verify_asan_link_order=0"));
    traced.setProcessEnvironment(environment);
    traced.start(strace, {QStringLiteral("-f"), QStringLiteral("-s"), QStringLiteral("4096"), QStringLiteral("-o"), log,
                          QStringLiteral("-e"),
                          QStringLiteral("trace=openat,fsync,fdatasync,syncfs,rename,renameat,renameat2,link,linkat"),
                          QStringLiteral(TARNWICK_UNPACK), package(), install()});
    QVERIFY(traced.waitForFinished(deadline));
    QVERIFY2(traced.exitCode() == 0, traced.readAllStandardError().constData());
    QCOMPARE(readFile(install() + QStringLiteral("/sub/b.txt")), QByteArray("new b"));

    // Which file each descriptor is, and which of them reached the disk.
    QHash<long, QString> descriptors;
    QStringList opened;
    QSet<QString> flushed;
    QStringList early; // staged files renamed into place before they, and the journal, were flushed
    int movesIn = 0;
    const QString journal = install() + QLatin1Char('/') + journalName();
    const QList<Call> calls = parseTrace(readFile(log));
    for (const Call &call : calls) {
        if (call.name == QLatin1String("openat") && call.result >= 0 && !call.strings.isEmpty()) {
            descriptors.insert(call.result, call.strings.first());
            opened << call.strings.first();
        } else if ((call.name == QLatin1String("fsync") || call.name == QLatin1String("fdatasync")) && call.result == 0) {
            flushed.insert(descriptors.value(call.first.toLong()));
        } else if (call.name == QLatin1String("syncfs") && call.result == 0) {
            // Every file written so far; the journal is written after it, and flushed on its own.
            for (const QString &path : qAsConst(opened)) {
                if (path != journal)
                    flushed.insert(path);
            }
        } else if (call.name.startsWith(QLatin1String("rename")) && call.result == 0 && call.strings.size() == 2) {
            const QString from = call.strings.at(0);
            const QString to = call.strings.at(1);
            // A staged file over an installed name.
            if (!isTemporary(from) || isTemporary(to))
                continue;
            ++movesIn;
            if (!flushed.contains(from) || !flushed.contains(journal))
                early << QFileInfo(to).fileName();
        }
    }
    QCOMPARE(movesIn, entries.size());
    if (flushesPreloadedAway)
        QCOMPARE(early.size(), entries.size());
    else
        QVERIFY2(early.isEmpty(), qPrintable(early.join(QLatin1Char(' '))));
}

void CommitTest::programRunningFromTheInstallation_data()
{
    QTest::addColumn<bool>("mapsLibrary"); // runs /bin/sleep with a library of the installation preloaded
    QTest::addColumn<bool>("onlyAdds");    // the package replaces no installed file
    QTest::addColumn<bool>("readOnly");    // the running file has no write permission
    QTest::newRow("a program of it runs") << false << false << false;
    QTest::newRow("a library of it is mapped") << true << false << false;
    // It would load the new files beside its old ones.
    QTest::newRow("a program of it runs, the package only adds files") << false << true << false;
    // A package may mark its files read-only: the next update must see them run all the same.
    QTest::newRow("a read-only program of it runs") << false << false << true;
}

void CommitTest::programRunningFromTheInstallation()
{
    QFETCH(bool, mapsLibrary);
    QFETCH(bool, onlyAdds);
    QFETCH(bool, readOnly);
    const QString held = install() + (mapsLibrary ? QStringLiteral("/lib/libheld.so") : QStringLiteral("/bin/sleep"));
    QVERIFY(QDir().mkpath(QFileInfo(held).path()));
    QVERIFY(QFile::copy(mapsLibrary ? QStringLiteral(TARNWICK_NOSYNC) : QStringLiteral("/bin/sleep"), held));
    QVERIFY(QFile::setPermissions(held, QFile::permissions(held) | QFile::ExeOwner));
    if (readOnly)
        QVERIFY(QFile::setPermissions(held, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup));
    QVERIFY(plant(install(), {{"browser.exe", "old browser"}}));
    QList<ZipFixture::Entry> entries{entry("readme.txt", "new readme")};
    if (!onlyAdds)
        entries.prepend(entry("browser.exe", "new browser"));
    QVERIFY(ZipFixture::write(package(), entries));

    QProcess holder;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (mapsLibrary)
        environment.insert(QStringLiteral("LD_PRELOAD"), held);
    holder.setProcessEnvironment(environment);
    holder.start(mapsLibrary ? QStringLiteral("/bin/sleep") : held, {QStringLiteral("300")});
    QVERIFY(holder.waitForStarted(deadline));
    const QString pid = QString::number(holder.processId());
    const QString watched = QStringLiteral("/proc/%1/%2").arg(pid, mapsLibrary ? QStringLiteral("maps") : QStringLiteral("exe"));
    const QString canonical = QFileInfo(held).canonicalFilePath();
    QVERIFY(pollUntil([&] {
        return mapsLibrary ? readFile(watched).contains(QFile::encodeName(canonical))
                           : QFileInfo(watched).symLinkTarget() == canonical;
    }, deadline));
    const Files before = snapshot(install());

    PackageExtractor extractor(package(), install());
    QCOMPARE(extractor.run(), PackageExtractor::Blocked);
    const UpdateError error = extractor.error();
    QCOMPARE(error.kind, UpdateError::InUse);
    QCOMPARE(error.path, held);
    QVERIFY2(error.text.contains(QStringLiteral("(%1)").arg(pid)), qPrintable(error.text));
    QVERIFY2(error.text.startsWith(QStringLiteral("sleep")), qPrintable(error.text));
    // Nothing replaced, nothing staged left.
    QCOMPARE(snapshot(install()), before);

    // Retry once it has ended.
    holder.kill();
    QVERIFY(holder.waitForFinished(deadline));
    QCOMPARE(extractor.run(), PackageExtractor::Completed);
    QCOMPARE(readFile(install() + QStringLiteral("/browser.exe")), onlyAdds ? QByteArray("old browser") : QByteArray("new browser"));
    QCOMPARE(readFile(install() + QStringLiteral("/readme.txt")), QByteArray("new readme"));
}

void CommitTest::rollBackPutsEveryOldFileBack_data()
{
    QTest::addColumn<bool>("links");      // the file system has hard links
    QTest::addColumn<bool>("asideFails"); // the last old file cannot be moved aside; else its new one cannot be moved in
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("stop");

    const int blocked = Transaction::Blocked;
    const int failed = Transaction::WriteFailed;
    QTest::newRow("second names, the last file in use") << true << false << ETXTBSY << blocked;
    // As on FAT: every old file renamed aside before the stop must come back.
    QTest::newRow("renamed aside, the last file in use") << false << false << ETXTBSY << blocked;
    QTest::newRow("renamed aside, the last file refused") << false << false << EACCES << failed;
    QTest::newRow("renamed aside, the last old file refused its move") << false << true << EACCES << failed;
}

void CommitTest::rollBackPutsEveryOldFileBack()
{
    QFETCH(bool, links);
    QFETCH(bool, asideFails);
    QFETCH(int, code);
    QFETCH(int, stop);

    const Files before{{"a.txt", "old a"}, {"sub/", ""}, {"sub/b.txt", "old b"}, {"gone.txt", "old gone"},
                       {"z/", ""}, {"z/z.txt", "old z"}};
    QVERIFY(plant(install(), before));
    const QString last = install() + QStringLiteral("/z/z.txt");
    FakeFileSystem fileSystem;
    if (!links)
        fileSystem.fail({FakeFileSystem::Link, FakeFileSystem::any(), EPERM});
    // The last file's folder holds nothing else: a temporary name replaced there is its old file going aside.
    const FakeFileSystem::PathMatch aside = [folder = QFileInfo(last).path()](const QString &path) {
        return QFileInfo(path).path() == folder && isTemporary(path);
    };
    // Once: the rollback's own moves succeed.
    fileSystem.fail({FakeFileSystem::Replace, asideFails ? aside : FakeFileSystem::is(last), code,
                     UpdateError::NoError, QString(), 1, 1});

    Transaction transaction(install(), &fileSystem);
    QVERIFY(!transaction.makeFolder(install() + QStringLiteral("/new/deep")).isError());
    const QList<QPair<QString, QByteArray>> files{{QStringLiteral("a.txt"), "new a"},
                                                  {QStringLiteral("sub/b.txt"), "new b"},
                                                  {QStringLiteral("new/deep/n.txt"), "new n"},
                                                  {QStringLiteral("z/z.txt"), "new z"}};
    for (const auto &file : files) {
        const QString destination = install() + QLatin1Char('/') + file.first;
        UpdateError error;
        std::unique_ptr<QFile> staged = transaction.createTemporary(destination, &error);
        QVERIFY2(staged, qPrintable(error.describe()));
        QVERIFY(!transaction.write(staged.get(), file.second.constData(), file.second.size()).isError());
        QVERIFY(!transaction.finish(staged.get()).isError());
        transaction.append(file.first, destination, std::move(staged));
    }
    transaction.drop(QStringLiteral("gone.txt"), install() + QStringLiteral("/gone.txt"));

    QCOMPARE(int(transaction.commit(nullptr)), stop);
    const UpdateError error = transaction.stopError();
    QCOMPARE(error.code, code);
    QCOMPARE(error.path, last);
    QCOMPARE(error.entry, QStringLiteral("z/z.txt"));
    QVERIFY(fileSystem.calls(FakeFileSystem::Link) > 0);
    // Every old file back, the dropped one too; no new file or folder, no temporary, no journal.
    QCOMPARE(snapshot(install()), before);
}

void CommitTest::journalReadsBackAsWritten_data()
{
    QTest::addColumn<QStringList>("folders");
    QTest::addColumn<QStringList>("staging");
    QTest::addColumn<QVector<Journal::Move>>("moves");
    QTest::addColumn<bool>("committed");
    QTest::addColumn<QByteArray>("written"); // RUN: the run's own name
    QTest::addColumn<QByteArray>("earlier"); // as earlier releases wrote the same, without what they did not note

    const QByteArray identity = "11-2049-1234567-1700000000.123456789";
    QTest::newRow("folders noted while staging, then killed")
        << QStringList{QStringLiteral("plugins"), QStringLiteral("plugins/deep")}
        << QStringList{QString(), QStringLiteral("plugins/deep")} << QVector<Journal::Move>() << false
        << QByteArray("tarnwick-journal 2 RUN\nfolder plugins\nstage .\nfolder plugins%2Fdeep\nstage plugins%2Fdeep\n")
        << QByteArray("tarnwick-journal 1\nfolder plugins\nfolder plugins%2Fdeep\n");
    QTest::newRow("a commit of new, replaced and dropped files")
        << QStringList{QStringLiteral("new")} << QStringList{QStringLiteral("new")}
        << QVector<Journal::Move>{{QStringLiteral("browser.exe"), QStringLiteral(".twk-Ab12Cd"), QStringLiteral(".twk-000000"), identity},
                                  {QStringLiteral("new/x.txt"), QStringLiteral(".twk-zzzzzz"), QString(), QByteArray()},
                                  {QStringLiteral("old.dll"), QString(), QStringLiteral(".twk-QQQQQQ"), QByteArray()}}
        << true
        << QByteArray("tarnwick-journal 2 RUN\nfolder new\nstage new\nfile browser.exe .twk-Ab12Cd .twk-000000 ") + identity
               + QByteArray("\nfile new%2Fx.txt .twk-zzzzzz - -\nremove old.dll .twk-QQQQQQ\nend\n")
        << QByteArray("tarnwick-journal 1\nfolder new\nfile browser.exe .twk-Ab12Cd .twk-000000\n"
                      "file new%2Fx.txt .twk-zzzzzz -\nremove old.dll .twk-QQQQQQ\nend\n");
    QTest::newRow("spaces, percent signs, a file named -, other scripts")
        << QStringList{QStringLiteral("中文 文件夹")} << QStringList()
        << QVector<Journal::Move>{{QStringLiteral("中文 文件夹/100%.txt"), QStringLiteral(".twk-a1B2c3"), QString(), QByteArray()},
                                  {QStringLiteral("-"), QStringLiteral(".twk-d4E5f6"), QStringLiteral(".twk-g7H8i9"), QByteArray()}}
        << true
        << QByteArray("tarnwick-journal 2 RUN\nfolder %E4%B8%AD%E6%96%87%20%E6%96%87%E4%BB%B6%E5%A4%B9\n"
                      "file %E4%B8%AD%E6%96%87%20%E6%96%87%E4%BB%B6%E5%A4%B9%2F100%25.txt .twk-a1B2c3 - -\n"
                      "file - .twk-d4E5f6 .twk-g7H8i9 -\nend\n")
        << QByteArray("tarnwick-journal 1\nfolder %E4%B8%AD%E6%96%87%20%E6%96%87%E4%BB%B6%E5%A4%B9\n"
                      "file %E4%B8%AD%E6%96%87%20%E6%96%87%E4%BB%B6%E5%A4%B9%2F100%25.txt .twk-a1B2c3 -\n"
                      "file - .twk-d4E5f6 .twk-g7H8i9\nend\n");
    QTest::newRow("a commit that changes nothing") << QStringList() << QStringList() << QVector<Journal::Move>() << true
                                                   << QByteArray("tarnwick-journal 2 RUN\nend\n")
                                                   << QByteArray("tarnwick-journal 1\nend\n");
}

void CommitTest::journalReadsBackAsWritten()
{
    QFETCH(QStringList, folders);
    QFETCH(QStringList, staging);
    QFETCH(QVector<Journal::Move>, moves);
    QFETCH(bool, committed);
    QFETCH(QByteArray, written);
    QFETCH(QByteArray, earlier);

    const QString prefix = install() + QLatin1Char('/');
    QByteArray run;
    {
        Journal journal(prefix, FileSystem::native());
        run = journal.run();
        for (const QString &folder : qAsConst(folders)) {
            QVERIFY(!journal.noteFolder(folder).isError());
            if (staging.contains(folder))
                QVERIFY(!journal.noteStaging(folder).isError());
            else if (folder == folders.first() && staging.contains(QString()))
                QVERIFY(!journal.noteStaging(QString()).isError());
        }
        if (committed)
            QVERIFY(!journal.noteMoves(moves).isError());
        journal.close(true);
    }
    QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{16}$")).match(QString::fromLatin1(run)).hasMatch(), run.constData());
    QCOMPARE(readFile(prefix + journalName()), QByteArray(written).replace("RUN", run));
    Journal::Contents contents = Journal::read(prefix);
    QCOMPARE(contents.state, committed ? Journal::Contents::Complete : Journal::Contents::Cut);
    QCOMPARE(contents.version, 2);
    QCOMPARE(contents.run, run);
    QCOMPARE(contents.folders, folders);
    QCOMPARE(contents.staging, staging);
    QCOMPARE(contents.moves, committed ? moves : QVector<Journal::Move>());

    // A journal an earlier release left reads back as it always did.
    QVERIFY(writeFile(prefix + journalName(), earlier));
    contents = Journal::read(prefix);
    QCOMPARE(contents.state, committed ? Journal::Contents::Complete : Journal::Contents::Cut);
    QCOMPARE(contents.version, 1);
    QCOMPARE(contents.folders, folders);
    QVERIFY(contents.staging.isEmpty());
    QVector<Journal::Move> unknown = committed ? moves : QVector<Journal::Move>();
    for (Journal::Move &move : unknown)
        move.identity.clear();
    QCOMPARE(contents.moves, unknown);
}

void CommitTest::journalReadBackStrictly_data()
{
    QTest::addColumn<QByteArray>("data"); // null: no journal
    QTest::addColumn<QString>("kind");    // "link": a link to a file of that data; "fifo", "zero", "huge"
    QTest::addColumn<Journal::Contents::State>("state");
    QTest::addColumn<QStringList>("folders");

    const QByteArray header = "tarnwick-journal 1\n";
    const QByteArray current = "tarnwick-journal 2 0123456789abcdef\n";
    const auto refused = [&](const char *name, const QByteArray &data) {
        QTest::newRow(name) << data << QString() << Journal::Contents::Refused << QStringList();
    };
    const auto cut = [&](const char *name, const QByteArray &data, const QStringList &folders) {
        QTest::newRow(name) << data << QString() << Journal::Contents::Cut << folders;
    };
    const auto planted = [&](const char *name, const QString &kind) {
        QTest::newRow(name) << current + "stage .\n" << kind << Journal::Contents::Refused << QStringList();
    };
    QTest::newRow("no journal") << QByteArray() << QString() << Journal::Contents::Missing << QStringList();
    // A kill leaves the last line cut short: the whole lines before it still count.
    cut("killed before its first line", QByteArray(""), {});
    cut("its first line cut short", "tarnwick-jour", {});
    cut("a folder line cut short", header + "folder a\nfolder b%2", {QStringLiteral("a")});
    cut("moves without their end", header + "folder a\nfile a.txt .twk-Ab12Cd -\n", {QStringLiteral("a")});
    cut("the end cut short", header + "folder a\nfile a.txt .twk-Ab12Cd -\nen", {QStringLiteral("a")});
    cut("staging noted, then killed", current + "folder a\nstage a\nstage .\n", {QStringLiteral("a")});
    // Read as before, each of these would reach beside the installation.
    refused("a kept name outside", header + "file a.txt .twk-Ab12Cd ..%2Foutside%2Fvictim\nend\n");
    refused("a new file outside", header + "file ..%2Foutside%2Fvictim .twk-Ab12Cd -\nfile a.txt .twk-Zz99Zz -\nend\n");
    refused("a folder outside", header + "folder ..%2Foutside%2Fempty\n");
    refused("a folder outside by backslashes", header + "folder a%5C..%5C..%5Coutside%5Cempty\n");
    refused("an absolute folder", header + "folder %2Fsrv%2Fempty\n");
    refused("a drive", header + "folder C%3A%5CWindows\n");
    refused("a NUL in a name", header + "folder a%00b\n");
    refused("staging outside", current + "stage ..%2Foutside\n");
    refused("staging in an absolute folder", current + "stage %2Fsrv\n");
    // An old copy to remove is only ever a temporary of the installation.
    refused("an old copy outside", current + "left ..%2Foutside%2F.twk-Ab12Cd\nend\n");
    refused("an old copy that is not a temporary", current + "left a.txt\nend\n");
    refused("an old copy after staging began", current + "stage .\nleft .twk-Zz99Zz\n");
    refused("an old copy in an earlier release's journal", header + "left .twk-Zz99Zz\nend\n");
    // Nothing this program writes.
    refused("another header", "tarnwick-journal 3\nend\n");
    refused("a run that is not one", "tarnwick-journal 2 ../../x\nend\n");
    refused("an unknown kind of line", header + "rename a.txt .twk-Ab12Cd\nend\n");
    refused("an empty line", header + "\nend\n");
    refused("a field too many", header + "file a.txt .twk-Ab12Cd - -\nend\n");
    refused("an identity that is not one", current + "file a.txt .twk-Ab12Cd - %2E%2E\nend\n");
    refused("staging in an earlier release's journal", header + "stage .\n");
    refused("a staged name that is not a temporary one", header + "file b.txt a.txt -\nend\n");
    refused("a dropped file kept nowhere", header + "remove a.txt -\nend\n");
    refused("a name not percent-encoded", header + "folder " + QStringLiteral("中文").toUtf8() + "\n");
    refused("a name that is not UTF-8", header + "folder %FF\n");
    refused("a folder after the moves", header + "file a.txt .twk-Ab12Cd -\nfolder b\nend\n");
    refused("anything after the end", header + "end\nfolder b\n");
    refused("a line beyond the bound", header + "folder " + QByteArray(Journal::maxLineBytes, 'a') + "\n");
    // Planted in its place: none may hang the start, fill the memory or be followed.
    QTest::newRow("a link in its place") << header + "folder a\n" << QStringLiteral("link") << Journal::Contents::Refused
                                         << QStringList();
    planted("a link to a journal of this program", QStringLiteral("link"));
    planted("a pipe", QStringLiteral("fifo"));
    planted("a link to /dev/zero", QStringLiteral("zero"));
    planted("beyond the bound", QStringLiteral("huge"));
}

void CommitTest::journalReadBackStrictly()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, kind);
    QFETCH(Journal::Contents::State, state);
    QFETCH(QStringList, folders);

    const Files outside{{"victim", "not the updater's"}, {"empty/", ""}, {".twk-Ou7s1d", "not the updater's"}};
    QVERIFY(plant(work->filePath(QStringLiteral("outside")), outside));
    QVERIFY(plant(install(), {{"a.txt", "installed"}, {".twk-Zz99Zz", "staged"}}));
    const QString journal = install() + QLatin1Char('/') + journalName();
    const QString linked = work->filePath(QStringLiteral("linked"));
    if (kind == QLatin1String("link")) {
        QVERIFY(writeFile(linked, data) && QFile::link(linked, journal));
    } else if (kind == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(QFile::encodeName(journal).constData(), 0600), 0);
    } else if (kind == QLatin1String("zero")) {
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), journal));
    } else if (kind == QLatin1String("huge")) {
        QVERIFY(writeFile(journal, data));
        QFile file(journal);
        QVERIFY(file.resize(Journal::maxBytes + 1)); // sparse: nothing is written
    } else if (!data.isNull()) {
        QVERIFY(writeFile(journal, data));
    }
    const Files before = snapshot(install());

    const Journal::Contents contents = Journal::read(install() + QLatin1Char('/'));
    QCOMPARE(contents.state, state);
    QCOMPARE(contents.folders, folders);
    QVERIFY(contents.moves.isEmpty());
    const Recovery recovery = recoverEarlierUpdate(install());
    QVERIFY2(!recovery.error.isError(), qPrintable(recovery.error.describe()));
    QCOMPARE(snapshot(work->filePath(QStringLiteral("outside"))), outside);
    if (asLinkTarget(kind))
        QCOMPARE(readFile(linked), data);
    switch (state) {
    case Journal::Contents::Refused:
        // Nothing it names is touched, nor is it; the log says so.
        QCOMPARE(snapshot(install()), before);
        QVERIFY(recovery.journalLeft);
        QVERIFY2(recovery.note.contains(QStringLiteral("refused")), qPrintable(recovery.note));
        break;
    case Journal::Contents::Missing:
        // Without a journal no name is known to be the updater's.
        QCOMPARE(snapshot(install()), before);
        QVERIFY(!recovery.journalLeft);
        break;
    default:
        // Killed while staging: the temporaries and the journal go.
        QCOMPARE(snapshot(install()), (Files{{"a.txt", "installed"}}));
        QVERIFY(!recovery.journalLeft);
        break;
    }
}

void CommitTest::unreadableJournalIsKept()
{
    // Held by another program, or no right to read it: it may be a journal
    // with old copies to put back, so nothing is touched and no update goes on.
    const QByteArray data = "tarnwick-journal 2 0123456789abcdef\nstage .\nfile a.txt .twk-Zz99Zz - -\nend\n";
    QVERIFY(plant(install(), {{"a.txt", "installed"}, {".twk-Zz99Zz", "staged"}, {".twk-journal", data}}));
    const Files before = snapshot(install());
    // Root reads any file: no descriptor left is what makes it unreadable here.
    struct rlimit limit;
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    std::vector<int> taken;
    for (int fd; (fd = ::dup(0)) >= 0;) {
        taken.push_back(fd);
        if (taken.size() == 1) {
            struct rlimit low = limit;
            low.rlim_cur = rlim_t(fd + 8);
            QCOMPARE(::setrlimit(RLIMIT_NOFILE, &low), 0);
        }
    }
    const Journal::Contents contents = Journal::read(install() + QLatin1Char('/'));
    const Recovery recovery = recoverEarlierUpdate(install());
    for (const int fd : taken)
        ::close(fd);
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    QCOMPARE(contents.state, Journal::Contents::Unreadable);
    QVERIFY(recovery.error.isError());
    QCOMPARE(recovery.error.path, install() + QLatin1Char('/') + journalName());
    QVERIFY(recovery.journalLeft);
    QCOMPARE(snapshot(install()), before);
    // Once it can be read, it is recovered.
    const Recovery later = recoverEarlierUpdate(install());
    QVERIFY2(!later.error.isError(), qPrintable(later.error.describe()));
    QCOMPARE(snapshot(install()), (Files{{"a.txt", "installed"}}));
}

void CommitTest::staleJournalAfterANewerInstall_data()
{
    QTest::addColumn<bool>("inPlace"); // the installer writes over each file; else puts a new one in its place
    QTest::newRow("written over in place") << true;
    QTest::newRow("put in place by a rename") << false;
}

void CommitTest::staleJournalAfterANewerInstall()
{
    QFETCH(bool, inPlace);
    const Files old = oldRelease();
    QVERIFY(ZipFixture::write(package(), {entry("browser.exe", "new browser"), entry("res/app.pak", "new pak"),
                                          entry("plugins/deep/new.dll", "new plugin"),
                                          entry(".tarnwick/files", "browser.exe\nplugins/deep/new.dll\nres/app.pak\n")}));
    // What another installer of a later release writes, of the same sizes as the run's own files.
    const Files newer{{"browser.exe", "3.0 browser"}, {"res/app.pak", "3.0 pak"}, {"plugins/deep/new.dll", "3.0 plugin"},
                      {".tarnwick/files", "browser.exe\nplugins/deep/new.dll\nres/app.pak\n"}};
    int stops = 0;
    for (int step = 1;; ++step) {
        QVERIFY(QDir(install()).removeRecursively());
        QVERIFY(plant(install(), old));
        const int code = unpack({QStringLiteral("--stop-at"), QString::number(step), package(), install()});
        if (code == 0)
            break;
        QCOMPARE(code, 77);
        ++stops;
        for (auto it = newer.cbegin(); it != newer.cend(); ++it) {
            const QString path = install() + QLatin1Char('/') + it.key();
            QVERIFY(QDir().mkpath(QFileInfo(path).path()));
            if (inPlace) {
                QFile file(path);
                QVERIFY(file.open(QIODevice::ReadWrite)); // the same file, not emptied first
                QCOMPARE(file.write(it.value()), qint64(it.value().size()));
                QVERIFY(file.resize(it.value().size()));
            } else {
                QVERIFY(writeFile(path + QStringLiteral(".new"), it.value()));
                QCOMPARE(::rename(QFile::encodeName(path + QStringLiteral(".new")).constData(),
                                  QFile::encodeName(path).constData()),
                         0);
            }
        }
        const Recovery recovery = recoverEarlierUpdate(install());
        QVERIFY2(!recovery.error.isError(), qPrintable(recovery.error.describe()));
        // The newer install stays whole, and nothing of the run is left.
        const Files now = snapshot(install());
        for (auto it = newer.cbegin(); it != newer.cend(); ++it)
            QVERIFY2(now.value(it.key()) == it.value(),
                     qPrintable(QStringLiteral("stopped at step %1: %2 is %3")
                                    .arg(step)
                                    .arg(it.key(), QString::fromUtf8(now.value(it.key())))));
        for (auto it = now.cbegin(); it != now.cend(); ++it)
            QVERIFY2(!QFileInfo(it.key()).fileName().startsWith(QLatin1String(".twk-")),
                     qPrintable(QStringLiteral("stopped at step %1: %2 left").arg(step).arg(it.key())));
        QVERIFY(step < 1000);
    }
    QVERIFY(stops > 0);
}

TARNWICK_TEST_GUILESS_MAIN(CommitTest)
#include "tst_commit.moc"
