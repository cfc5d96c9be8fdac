// The commit of a package as one change, seen from outside the process: ended
// at every step and recovered, the installation is the old version or the new
// one; its system calls flush every staged file (with its file system) and
// the journal before the first rename; a program running from the installation holds the update back.
#include "batchcommitter.h"
#include "installationfixture.h"
#include "packageextractor.h"
#include "testenvironment.h"
#include "testhelpers.h"
#include "updaterprocess.h"
#include "zipfixture.h"

#include <QDirIterator>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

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
    return BatchCommitter::isTemporaryName(QFileInfo(path).fileName());
}
} // namespace

class CommitTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void stoppedAtEveryStep();
    void syscallOrder_data();
    void syscallOrder();
    void programRunningFromTheInstallation_data();
    void programRunningFromTheInstallation();

private:
    QString install() const { return work->install(); }
    QString package() const { return work->package(); }
    int unpack(const QStringList &arguments, QByteArray *errors = nullptr);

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

int CommitTest::unpack(const QStringList &arguments, QByteArray *errors)
{
    QProcess process;
    process.start(QStringLiteral(TARNWICK_UNPACK), arguments);
    if (!process.waitForFinished(deadline))
        return -1;
    if (errors)
        *errors = process.readAllStandardError();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

void CommitTest::stoppedAtEveryStep()
{
    // A replaced file at the top and in a folder, a kept one, a new file in a new
    // folder, a link that is replaced, a file the new list drops.
    const Files old{{"browser.exe", "old browser"}, {"res/", ""}, {"res/app.pak", "old pak"}, {"keep.dll", "kept"},
                    {"ext/", ""}, {"ext/old.dll", "old plugin"}, {".tarnwick/", ""},
                    {".tarnwick/files", "browser.exe\next/old.dll\nres/app.pak\n"}};
    QVERIFY(ZipFixture::write(package(), {entry("browser.exe", "new browser"), entry("res/app.pak", "new pak"),
                                          entry("plugins/deep/new.dll", "new plugin"), entry("lib.so", "new lib"),
                                          entry(".tarnwick/files", "browser.exe\nlib.so\nplugins/deep/new.dll\nres/app.pak\n")}));
    QVERIFY(plant(install(), old));
    QVERIFY(QFile::link(QStringLiteral("keep.dll"), install() + QStringLiteral("/lib.so")));
    const Files before = snapshot(install());
    QCOMPARE(unpack({package(), install()}), 0);
    const Files after = snapshot(install());
    QCOMPARE(after.value(QStringLiteral("plugins/deep/new.dll")), QByteArray("new plugin"));
    QCOMPARE(after.value(QStringLiteral("lib.so")), QByteArray("new lib"));
    QVERIFY(!after.contains(QStringLiteral("ext/old.dll")));
    QVERIFY(after.contains(QStringLiteral("keep.dll")));

    int endedOld = 0;
    int endedNew = 0;
    for (int step = 1;; ++step) {
        QVERIFY(QDir(install()).removeRecursively());
        QVERIFY(plant(install(), old));
        QVERIFY(QFile::link(QStringLiteral("keep.dll"), install() + QStringLiteral("/lib.so")));
        const int code = unpack({QStringLiteral("--stop-at"), QString::number(step), package(), install()});
        if (code == 0)
            break; // fewer steps than this: every one was stopped at
        QCOMPARE(code, 77);
        // What the next run does first.
        const UpdateError recovered = recoverInstallation(install());
        QVERIFY2(!recovered.isError(), qPrintable(recovered.describe()));
        const Files now = snapshot(install());
        QVERIFY2(now == before || now == after,
                 qPrintable(QStringLiteral("stopped at step %1: neither old nor new: %2")
                                .arg(step)
                                .arg(QStringList(now.keys()).join(QLatin1Char(' ')))));
        ++(now == before ? endedOld : endedNew);
        QVERIFY(step < 1000);
    }
    qInfo("%d stops ended old, %d new", endedOld, endedNew);
    // Stops came before the commit and after its last rename.
    QVERIFY(endedOld > 0);
    QVERIFY(endedNew > 0);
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
    const QString journal = install() + QLatin1Char('/') + BatchCommitter::journalName();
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
    QTest::newRow("a program of it runs") << false;
    QTest::newRow("a library of it is mapped") << true;
}

void CommitTest::programRunningFromTheInstallation()
{
    QFETCH(bool, mapsLibrary);
    const QString held = install() + (mapsLibrary ? QStringLiteral("/lib/libheld.so") : QStringLiteral("/bin/sleep"));
    QVERIFY(QDir().mkpath(QFileInfo(held).path()));
    QVERIFY(QFile::copy(mapsLibrary ? QStringLiteral(TARNWICK_NOSYNC) : QStringLiteral("/bin/sleep"), held));
    QVERIFY(QFile::setPermissions(held, QFile::permissions(held) | QFile::ExeOwner));
    QVERIFY(plant(install(), {{"browser.exe", "old browser"}}));
    QVERIFY(ZipFixture::write(package(), {entry("browser.exe", "new browser"), entry("readme.txt", "new readme")}));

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
    QCOMPARE(readFile(install() + QStringLiteral("/browser.exe")), QByteArray("new browser"));
    QCOMPARE(readFile(install() + QStringLiteral("/readme.txt")), QByteArray("new readme"));
}

TARNWICK_TEST_GUILESS_MAIN(CommitTest)
#include "tst_commit.moc"
