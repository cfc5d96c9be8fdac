// Runs the updater's own code for tools/bench and prints what it measured as
// key=value lines:
//   tarnwick-bench extract PACKAGE        unpacks PACKAGE over the working directory; the old
//       copies go after the clock stops, as they go after the window says "Update Finished."
//   tarnwick-bench floor FOLDER
//       the floor of any unpacking: FOLDER's files, read into memory first, written into the
//       working directory on 8 threads, then one syncfs
//   tarnwick-bench update download|finished
//       the whole window flow against the service in the settings, answering
//       the offer with "Update"; stops when the download ends or at "Update Finished."
//   tarnwick-bench patch OLD FRAME SIZE SHA256 OUT
//       applies a delta's zstd frame to OLD as the unpacking does, the new file into OUT
#include "boxanswerer.h"
#include "deltapatch.h"
#include "mainwindow.h"
#include "packageextractor.h"
#include "testhelpers.h"
#include "transaction.h"
#include "windowparts.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPushButton>
#include <QTimer>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

double cpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage); // every thread, the network one too
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// From here on VmHWM is the peak of what follows.
bool resetPeak()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

void print(const char *key, double value)
{
    std::printf("%s=%.6f\n", key, value);
}

int extract(const QString &package)
{
    // The window's label, as the real flow updates it for every entry.
    QLabel label;
    int entries = 0;
    PackageExtractor extractor(package, QString());
    extractor.setEntryHandler([&](const QString &name) {
        ++entries;
        label.setText(QCoreApplication::translate("MainWindow", "Unzip: %1").arg(name));
    });
    const double idle = double(TestHelpers::statusKib("VmRSS"));
    resetPeak();
    TidyUp tidyUp;
    QElapsedTimer clock;
    clock.start();
    const double cpu = cpuSeconds();
    const PackageExtractor::Outcome outcome = extractor.run();
    if (outcome != PackageExtractor::Completed) {
        std::fprintf(stderr, "extraction stopped at %s: outcome %d, failure %d %s\n",
                     qPrintable(extractor.entryName()), int(outcome), int(extractor.failure()),
                     qPrintable(extractor.errorString()));
        return 1;
    }
    print("extract_seconds", double(clock.nsecsElapsed()) / 1e9);
    print("extract_cpu_seconds", cpuSeconds() - cpu);
    print("entries", entries);
    print("idle_rss_kib", idle);
    print("extract_peak_kib", double(TestHelpers::statusKib("VmHWM")));
    const qint64 reported = clock.nsecsElapsed();
    tidyUp.finish();
    print("tidy_seconds", double(clock.nsecsElapsed() - reported) / 1e9);
    return 0;
}

int writingFloor(const QString &source)
{
    struct File
    {
        QByteArray path; // relative
        QByteArray data;
    };
    std::vector<File> files;
    QStringList folders;
    const QDir root(source);
    QDirIterator it(source, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = root.relativeFilePath(path);
        if (it.fileInfo().isDir()) {
            folders << relative;
            continue;
        }
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return 1;
        files.push_back({QFile::encodeName(relative), file.readAll()});
    }
    QElapsedTimer clock;
    clock.start();
    for (const QString &folder : qAsConst(folders))
        QDir().mkpath(folder);
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (size_t i = next++; i < files.size(); i = next++) {
                const int fd = ::open(files[i].path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                if (fd < 0 || ::write(fd, files[i].data.constData(), size_t(files[i].data.size())) != files[i].data.size())
                    failed = true;
                if (fd >= 0)
                    ::close(fd);
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    const int dot = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (failed || dot < 0 || ::syncfs(dot) != 0)
        return 1;
    ::close(dot);
    print("floor_seconds", double(clock.nsecsElapsed()) / 1e9);
    print("files", double(files.size()));
    return 0;
}

int update(bool stopAfterDownload)
{
    // The settings file the real program reads.
    QCoreApplication::setApplicationName(QStringLiteral("tarnwick-updater"));
    QElapsedTimer clock;
    clock.start();
    MainWindow window;
    window.show();

    auto *manager = window.findChild<QNetworkAccessManager *>();
    QLabel *label = WindowParts::progressLabel(window);
    QPushButton *button = WindowParts::button(window);
    if (!manager || !label || !button) {
        std::fprintf(stderr, "the window has changed: no network manager, label or button\n");
        return 1;
    }

    qint64 answeredAt = -1;
    double cpuAtAnswer = 0;
    qint64 downloadEndedAt = -1;
    int notifications = 0;
    int chunks = 0;
    bool hooked = false;
    int result = 1;

    // The manager hears of the end before the window does, so this runs before
    // the window starts unpacking.
    QObject::connect(manager, &QNetworkAccessManager::finished, [&](QNetworkReply *reply) {
        if (answeredAt < 0 || downloadEndedAt >= 0)
            return;
        downloadEndedAt = clock.nsecsElapsed();
        const qint64 bytes = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
        print("download_seconds", double(downloadEndedAt - answeredAt) / 1e9);
        print("download_cpu_seconds", cpuSeconds() - cpuAtAnswer);
        print("download_bytes", double(bytes));
        print("download_peak_kib", double(TestHelpers::statusKib("VmHWM")));
        print("download_end_rss_kib", double(TestHelpers::statusKib("VmRSS")));
        print("progress_notifications", notifications);
        print("ready_read_notifications", chunks);
        if (reply->error() != QNetworkReply::NoError) {
            std::fprintf(stderr, "download failed: %s\n", qPrintable(reply->errorString()));
            std::fflush(stdout);
            std::_Exit(1);
        }
        if (stopAfterDownload) {
            std::fflush(stdout);
            std::_Exit(0); // the unpacking is measured on its own
        }
        resetPeak();
    });

    // The offer is answered once it has settled: the size of a program that waits for its user.
    const auto answer = [&] {
        print("idle_rss_kib", double(TestHelpers::statusKib("VmRSS")));
        answeredAt = clock.nsecsElapsed();
        cpuAtAnswer = cpuSeconds();
    };
    BoxAnswerer answerer(&window, {{QStringLiteral("Update"), answer, 200}});
    QObject::connect(&answerer, &BoxAnswerer::boxShown, [&](const Box &box) {
        if (box.answer.isEmpty() || !box.buttons.contains(box.answer)) {
            std::fprintf(stderr, "unexpected box: %s\n", qPrintable(box.text));
            QCoreApplication::exit(1);
            return;
        }
        print("offer_seconds", double(clock.nsecsElapsed()) / 1e9);
    });

    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        if (now > qint64(600) * 1000000000) {
            std::fprintf(stderr, "no end after 600 s; the label reads: %s\n", qPrintable(label->text()));
            QCoreApplication::exit(1);
            return;
        }
        if (answeredAt < 0)
            return;
        if (!hooked) {
            // The reply exists from the answer on; the first few notifications may be missed.
            for (QNetworkReply *reply : window.findChildren<QNetworkReply *>()) {
                if (!reply->url().path().endsWith(QLatin1String("/clientversion"))) {
                    QObject::connect(reply, &QNetworkReply::downloadProgress, [&] { ++notifications; });
                    QObject::connect(reply, &QIODevice::readyRead, [&] { ++chunks; });
                    hooked = true;
                }
            }
        }
        if (QApplication::activeModalWidget())
            return;
        if (button->text() != QLatin1String("Close"))
            return;
        if (label->text() != QLatin1String("Update Finished.")) {
            std::fprintf(stderr, "the update failed: %s\n", qPrintable(label->text()));
            QCoreApplication::exit(1);
            return;
        }
        print("finished_seconds", double(now - answeredAt) / 1e9);
        print("extract_seconds", double(now - downloadEndedAt) / 1e9);
        print("extract_peak_kib", double(TestHelpers::statusKib("VmHWM")));
        result = 0;
        QCoreApplication::exit(0);
    });
    poll.start(5);
    const int code = QApplication::exec();
    return code == 0 ? result : code;
}

int patch(const QStringList &args)
{
    QFile frame(args.at(1));
    QFile out(args.at(4));
    if (!frame.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        std::fprintf(stderr, "cannot open the frame or the output\n");
        return 1;
    }
    DeltaManifest::Entry entry;
    entry.kind = DeltaManifest::Patch;
    entry.newSize = args.at(2).toLongLong();
    entry.newHash = QByteArray::fromHex(args.at(3).toLatin1());
    print("idle_rss_kib", double(TestHelpers::statusKib("VmRSS")));
    resetPeak();
    QElapsedTimer clock;
    clock.start();
    UpdateError error;
    const DeltaPatch::Step step = DeltaPatch::apply(
        args.at(0), entry,
        [&frame](qint64 offset, char *data, qint64 size) { return frame.seek(offset) && frame.read(data, size) == size; },
        0, frame.size(),
        [&out](const char *data, qint64 size) {
            return out.write(data, size) == size ? UpdateError() : UpdateError::make(UpdateError::FileFailed);
        },
        [] { return false; }, &error);
    if (step != DeltaPatch::Done) {
        std::fprintf(stderr, "the patch did not apply: %d %s\n", int(step), qPrintable(error.describe()));
        return 1;
    }
    print("patch_seconds", double(clock.nsecsElapsed()) / 1e9);
    print("patch_peak_kib", double(TestHelpers::statusKib("VmHWM")));
    print("old_kib", double(QFile(args.at(0)).size()) / 1024);
    return 0;
}
} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() == 2 && args.at(0) == QLatin1String("extract"))
        return extract(args.at(1));
    if (args.size() == 2 && args.at(0) == QLatin1String("update")
        && (args.at(1) == QLatin1String("download") || args.at(1) == QLatin1String("finished")))
        return update(args.at(1) == QLatin1String("download"));
    if (args.size() == 6 && args.at(0) == QLatin1String("patch"))
        return patch(args.mid(1));
    if (args.size() == 2 && args.at(0) == QLatin1String("floor"))
        return writingFloor(args.at(1));
    std::fprintf(stderr,
                 "usage: %s extract PACKAGE | floor FOLDER | update download|finished | patch OLD FRAME SIZE SHA256 OUT\n",
                 argv[0]);
    return 2;
}
