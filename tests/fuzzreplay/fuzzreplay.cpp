// A fuzz target's inputs run again, linked with the target's own code: the
// seeds it starts from and every finding kept in its folder of
// tests/data/fuzz/. Each input runs in a process of its own, the way libFuzzer
// runs it, so that a crash, a failed FUZZ_CHECK or a sanitizer report fails the
// row of that one file and the other rows still run.
#include "testenvironment.h"
#include "testhelpers.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// Only some targets have one; libFuzzer declares it weak as well.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {
// The limits tools/fuzz gives libFuzzer (-timeout, -rss_limit_mb), so that a
// timeout or oom finding fails here for the reason it was found.
constexpr int timeoutMs = 30000;
constexpr long rssLimitMb = 2048;
const char runOneArgument[] = "--run-one";

// The child: one input, as libFuzzer hands it over (a buffer of exactly its
// size, no application object).
int runOne(int argc, char **argv)
{
    const QString path = QFile::decodeName(argv[2]);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", argv[2]);
        return 2;
    }
    const QByteArray content = file.readAll();
    const size_t size = size_t(content.size());
    std::unique_ptr<uint8_t[]> data(new uint8_t[size]);
    std::memcpy(data.get(), content.constData(), size);
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);
    LLVMFuzzerTestOneInput(data.get(), size);

    rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) == 0 && usage.ru_maxrss / 1024 > rssLimitMb) {
        std::fprintf(stderr, "peak memory %ld MB, above the %ld MB limit\n", usage.ru_maxrss / 1024, rssLimitMb);
        return 3;
    }
    return 0;
}
} // namespace

class FuzzReplayTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void input_data();
    void input();

private:
    QTemporaryDir seeds;
};

void FuzzReplayTest::initTestCase()
{
    QVERIFY(seeds.isValid());
    QVERIFY(TestHelpers::run(QStringLiteral(TARNWICK_FUZZ_SEEDS), {seeds.path()}));
    QVERIFY2(!QDir(seeds.filePath(QStringLiteral(TARNWICK_FUZZ_TARGET))).isEmpty(QDir::Files),
             "no seeds for " TARNWICK_FUZZ_TARGET);
}

void FuzzReplayTest::input_data()
{
    QTest::addColumn<QString>("path");
    // Hidden files are not inputs: git keeps an empty folder by one.
    const auto addFolder = [](const QString &folder, const QString &label) {
        for (const QFileInfo &file : QDir(folder).entryInfoList(QDir::Files, QDir::Name))
            QTest::newRow(qPrintable(label + file.fileName())) << file.filePath();
    };
    addFolder(seeds.filePath(QStringLiteral(TARNWICK_FUZZ_TARGET)), QStringLiteral("seed "));
    addFolder(QStringLiteral(TARNWICK_FUZZ_FINDINGS),
              QStringLiteral("tests/data/fuzz/" TARNWICK_FUZZ_TARGET "/"));
}

void FuzzReplayTest::input()
{
    QFETCH(QString, path);
    // The child's working and temporary folder: what the target leaves there goes with the row.
    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TMPDIR"), scratch.path());

    QProcess child;
    child.setProcessEnvironment(environment);
    child.setWorkingDirectory(scratch.path());
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(runOneArgument), path});
    QVERIFY2(child.waitForStarted(), qPrintable(child.errorString()));
    const bool finished = child.waitForFinished(timeoutMs);
    if (!finished) {
        child.kill();
        child.waitForFinished();
    }

    QString verdict;
    if (!finished)
        verdict = QStringLiteral("did not finish within %1 s").arg(timeoutMs / 1000);
    else if (child.exitStatus() == QProcess::CrashExit)
        verdict = QStringLiteral("crashed");
    else if (child.exitCode() != 0)
        verdict = QStringLiteral("exited with %1").arg(child.exitCode());
    if (!verdict.isEmpty()) {
        // What the target and the sanitizers said, as they said it.
        std::fputs(child.readAll().right(16000).constData(), stderr);
        QFAIL(qPrintable(QStringLiteral(TARNWICK_FUZZ_TARGET " on %1: %2").arg(path, verdict)));
    }
}

int main(int argc, char **argv)
{
    if (argc == 3 && qstrcmp(argv[1], runOneArgument) == 0)
        return runOne(argc, argv);
    QTemporaryDir root;
    TestEnvironment::isolate(root.path());
    QCoreApplication app(argc, argv);
    FuzzReplayTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "fuzzreplay.moc"
