#include "mainwindow.h"

#include "downloadprogress.h"
#include "mainwindowform.h"
#include "packageextractor.h"
#include "packagefilename.h"
#include "updateinfo.h"
#include "writefully.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTranslator>
#include <QUrl>

#ifndef TARNWICK_UPDATE_SERVICE
#define TARNWICK_UPDATE_SERVICE "http://127.0.0.1:8080"
#endif

namespace {
// A chunk of the download as it goes from the reply to the file.
constexpr qint64 downloadChunkSize = 256 * 1024;
// What the network thread may hold for the window before it stops reading.
constexpr qint64 downloadReadBufferSize = 1024 * 1024;

// A warning box with two buttons of its own; answers 0 for the first, 1 for the
// second, which is also what Escape and the box's close button give.
int askWithTwoButtons(QWidget *parent, const QString &title, const QString &text,
                      const QString &button0, const QString &button1)
{
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::NoButton, parent);
    QPushButton *first = box.addButton(button0, QMessageBox::ActionRole);
    QPushButton *second = box.addButton(button1, QMessageBox::ActionRole);
    box.setDefaultButton(first);
    box.setEscapeButton(second);
    box.exec();
    return box.clickedButton() == first ? 0 : 1;
}
} // namespace

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , ui(new MainWindowForm)
{
    // Looked up in the working directory, the browser's installation folder.
    auto *translator = new QTranslator(this);
    translator->load(QStringLiteral("update_zh_CN"));
    QCoreApplication::installTranslator(translator);

    ui->setupForm(this);
    // The label also shows what servers send (an error page, a URL): never as markup.
    ui->progressLabel->setTextFormat(Qt::PlainText);
    networkManager = new QNetworkAccessManager(this);
    requestUpdateInfo();
}

MainWindow::~MainWindow()
{
    delete ui;
}

void MainWindow::on_openAndCancelBtn_clicked()
{
    if (downloadReply)
        downloadReply->abort();
    close();
}

void MainWindow::requestUpdateInfo()
{
    QSettings settings;
    settings.beginGroup(QStringLiteral("UpdateInfo"));
    const QString version = settings.value(QStringLiteral("version"), QStringLiteral("1.1.0.001")).toString();
    QString service = settings.value(QStringLiteral("serviceUrl"), QStringLiteral(TARNWICK_UPDATE_SERVICE)).toString();
    settings.endGroup();
    while (service.endsWith(QLatin1Char('/')))
        service.chop(1);

    const QUrl url(service + QStringLiteral("/clientversion?versionNumber=") + version, QUrl::TolerantMode);
    updateInfoReply = networkManager->get(QNetworkRequest(url));
    updateInfoReply->setParent(this);
    connect(updateInfoReply, SIGNAL(error(QNetworkReply::NetworkError)),
            this, SLOT(error(QNetworkReply::NetworkError)));
    connect(updateInfoReply, SIGNAL(finished()), this, SLOT(showUpdateInfo()));

    if (updateInfoReply->error() != QNetworkReply::NoError) {
        reportNetworkError(updateInfoReply);
        finished();
    }
}

void MainWindow::showUpdateInfo()
{
    // Already ended by a check that failed at once.
    if (flowEnded)
        return;
    // An error answer is no statement about updates, whatever its body holds.
    if (!failure.isEmpty()) {
        finished();
        return;
    }

    const UpdateInfo info = readUpdateInfo(updateInfoReply->readAll());
    if (!info.readable) {
        // The start of the body tells what answered; all of a huge one would cost
        // the label seconds and gigabytes to lay out.
        constexpr int shownLength = 1000;
        const QString shown = info.text.size() > shownLength ? info.text.left(shownLength) + QChar(0x2026) : info.text;
        const QString text = tr("Update Error: ") + shown;
        ui->progressLabel->setText(text);
        recordFailure(text);
        finished();
        return;
    }
    if (info.hasDownloadUrl)
        downloadUrl = info.downloadUrl;

    if (info.updateAvailable) {
        const int answer = askWithTwoButtons(this, tr("Update Browser."), tr("Update Now. \n\n"),
                                             tr("Update"), tr("Cancel"));
        if (answer == 0)
            downloadFile();
        else
            close();
        return;
    }
    QMessageBox box(QMessageBox::Information, tr("Update Browser."), tr("No update."), QMessageBox::Ok);
    // Qt's own catalogue is not shipped: the button's text comes from ours.
    box.button(QMessageBox::Ok)->setText(tr("OK"));
    box.exec();
    close();
}

void MainWindow::downloadFile()
{
    if (downloadReply) // one download per run
        return;
    downloadReply = networkManager->get(QNetworkRequest(QUrl(downloadUrl, QUrl::TolerantMode)));
    downloadReply->setParent(this);
    connect(downloadReply, SIGNAL(readyRead()), this, SLOT(downloadReadyRead()));
    connect(downloadReply, SIGNAL(error(QNetworkReply::NetworkError)),
            this, SLOT(error(QNetworkReply::NetworkError)));
    connect(downloadReply, SIGNAL(downloadProgress(qint64,qint64)),
            this, SLOT(downloadProgress(qint64,qint64)));
    connect(downloadReply, SIGNAL(finished()), this, SLOT(finished()));

    saveFileName();

    if (downloadReply->error() != QNetworkReply::NoError) {
        reportNetworkError(downloadReply);
        finished();
    }
}

void MainWindow::saveFileName()
{
    const PackageFileName name = packageFileName(downloadUrl);
    if (name.unnamed)
        qDebug() << "DownloadManager:: downloading unknown file:" << downloadUrl;

    const QString folder = downloadFolder();
    QDir().mkpath(folder);
    saveFilePath = folder + name.fileName;

    if (QFile::exists(saveFilePath))
        QFile::remove(saveFilePath);
    saveFile.setFileName(saveFilePath);
    if (saveFile.exists())
        saveFile.remove();
}

void MainWindow::downloadReadyRead()
{
    if (saveFile.fileName().isEmpty())
        return;
    if (!saveFile.isOpen()) {
        if (!saveFile.open(QIODevice::WriteOnly)) {
            // The data stays in the reply; the next chunk tries the open again.
            const QString text = tr("Error opening save file: %1").arg(saveFile.errorString());
            ui->progressLabel->setText(text);
            recordFailure(text);
            return;
        }
        // Now that every chunk has a place to go, the network thread may wait
        // for the disk instead of piling the package up in memory.
        downloadReply->setReadBufferSize(downloadReadBufferSize);
    }
    // One buffer for the whole download: readAll() would allocate, fault in and
    // free an array as large as all that is buffered, at every notification.
    if (downloadBuffer.isEmpty())
        downloadBuffer.resize(int(downloadChunkSize));
    for (;;) {
        const qint64 got = downloadReply->read(downloadBuffer.data(), downloadBuffer.size());
        if (got <= 0)
            return;
        if (!writeFully(&saveFile, downloadBuffer.constData(), got)) {
            const QString text = tr("Error saving: %1").arg(saveFile.errorString());
            ui->progressLabel->setText(text);
            recordFailure(text);
        }
    }
}

void MainWindow::error(QNetworkReply::NetworkError)
{
    // Direct callers name their reply through reportNetworkError(); here it is the sender.
    reportNetworkError(qobject_cast<QNetworkReply *>(sender()));
}

void MainWindow::downloadProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    const ProgressBarState state = progressBarState(bytesReceived, bytesTotal);
    // The maximum goes first: the bar drops a value that lies outside its current range.
    ui->progressBar->setMaximum(state.maximum);
    ui->progressBar->setValue(state.value);
    ui->progressLabel->setText(state.totalKnown ? tr("Downloading...") : tr("Start..."));
}

void MainWindow::finished()
{
    // Either reply may still report its end after the run has been decided.
    if (flowEnded)
        return;
    flowEnded = true;

    if (failure.isEmpty()) {
        ui->progressLabel->setText(tr("Updaing..."));
        // Flushing before closing keeps the reason of a full disk; close() forgets it.
        if (saveFile.isOpen() && !saveFile.flush())
            recordFailure(tr("Error saving: %1").arg(saveFile.errorString()));
    }
    saveFile.close();

    // A failed download is never unpacked.
    if (failure.isEmpty() && !unzipUpdate()) {
        close();
        return;
    }
    ui->progressLabel->setText(failure.isEmpty() ? tr("Update Finished.") : failure);
    // The label holds one line; the whole reason stays readable here.
    ui->progressLabel->setToolTip(failure);
    ui->openAndCancelBtn->setText(tr("Close"));
}

bool MainWindow::unzipUpdate()
{
    PackageExtractor extractor(saveFilePath, QString());
    extractor.setEntryHandler([this](const QString &name) {
        ui->progressLabel->setText(tr("Unzip: %1").arg(name));
    });
    for (;;) {
        switch (extractor.run()) {
        case PackageExtractor::Completed:
            return true;
        case PackageExtractor::Blocked:
            if (askWithTwoButtons(this, tr("Tarnwick Browser runing."),
                                  tr("Tarnwick Browser runing.\n Close. \n\n"), tr("Retry"), tr("Quit"))
                != 0)
                return false;
            break; // "Retry": the whole package again, from its first entry
        case PackageExtractor::Failed:
            switch (extractor.failure()) {
            case PackageExtractor::EntryUnreadable:
                recordFailure(tr("Update Error: Cannot unpack %1.").arg(extractor.entryName()));
                break;
            case PackageExtractor::WriteFailed:
                recordFailure(tr("Error saving: %1: %2").arg(extractor.path(), extractor.errorString()));
                break;
            case PackageExtractor::FolderFailed:
                recordFailure(tr("Error saving: %1: cannot create the folder").arg(extractor.path()));
                break;
            default:
                recordFailure(tr("Update Error: The update package cannot be read."));
                break;
            }
            return true;
        }
    }
}

void MainWindow::reportNetworkError(QNetworkReply *reply)
{
    if (flowEnded || !reply)
        return;
    const QString reason = reply->errorString();
    qDebug() << "DownloadItem::error" << reason << downloadUrl;
    const QString text = tr("Network Error: %1").arg(reason);
    ui->progressLabel->setText(text);
    ui->openAndCancelBtn->setText(tr("Close"));
    recordFailure(text);
}

void MainWindow::recordFailure(const QString &text)
{
    if (failure.isEmpty())
        failure = text;
}
