#include "mainwindow.h"

#include "batchcommitter.h"
#include "checkurl.h"
#include "downloadprogress.h"
#include "mainwindowform.h"
#include "packageextractor.h"
#include "packagefilename.h"
#include "packagesignature.h"
#include "runlock.h"
#include "updateinfo.h"
#include "writefully.h"

#include <QCoreApplication>
#include <QDebug>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTranslator>
#include <QUrl>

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

// A setting as the text that was written: an INI value with a comma in it
// comes back as a list.
QString settingText(const QSettings &settings, const QString &key, const QString &fallback)
{
    const QVariant value = settings.value(key, fallback);
    if (value.userType() == QMetaType::QStringList)
        return value.toStringList().join(QLatin1Char(','));
    return value.toString();
}

// Why a package was refused before anything of it was unpacked.
QString signatureFailureText(SignatureCheck check)
{
    switch (check) {
    case SignatureCheck::Verified:
        break;
    case SignatureCheck::Missing:
        return MainWindow::tr("Update Error: The update package is not signed.");
    case SignatureCheck::Malformed:
        return MainWindow::tr("Update Error: The package signature cannot be read.");
    case SignatureCheck::LegacyAlgorithm:
        return MainWindow::tr("Update Error: Legacy signatures are not accepted.");
    case SignatureCheck::UnknownKey:
        return MainWindow::tr("Update Error: The package is signed by an unknown key.");
    case SignatureCheck::BadFileSignature:
        return MainWindow::tr("Update Error: The package does not match its signature.");
    case SignatureCheck::BadTrustedComment:
        return MainWindow::tr("Update Error: The signature's trusted comment was altered.");
    case SignatureCheck::PackageUnreadable:
        return MainWindow::tr("Update Error: The update package cannot be read.");
    }
    return QString();
}

// Line breaks as spaces: the label has room for one line only.
QString oneLine(const QString &text)
{
    QString line;
    line.reserve(text.size());
    for (const QChar c : text) {
        const bool lineBreak = c == QLatin1Char('\n') || c == QLatin1Char('\r');
        if (!lineBreak)
            line += c;
        else if (!line.endsWith(QLatin1Char(' ')))
            line += QLatin1Char(' ');
    }
    return line;
}
} // namespace

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , ui(new MainWindowForm)
    , runLock(runLockPath())
{
    // Looked up in the working directory, the browser's installation folder.
    auto *translator = new QTranslator(this);
    translator->load(QStringLiteral("update_zh_CN"));
    QCoreApplication::installTranslator(translator);

    ui->setupForm(this);
    // The label also shows what servers send (an error page, a URL): never as markup.
    ui->progressLabel->setTextFormat(Qt::PlainText);
    networkManager = new QNetworkAccessManager(this);

    // A run holds the lock to its end, however long the download takes; the
    // lock of a run that was killed names a process that is gone and is taken over.
    runLock.setStaleLockTime(0);
    if (!runLock.tryLock(0) && runLock.error() == QLockFile::LockFailedError) {
        // Another updater of this user may be downloading into the same file
        // or unpacking over the same installation: leave both to it.
        showStatus(tr("An update is already running."));
        offerClose();
        flowEnded = true;
        return;
    }
    // The lock is ours: no other run is using them any more.
    BatchCommitter::removeMovedAside(QCoreApplication::applicationDirPath());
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
    // A settings file written by hand is UTF-8; the registry is not affected.
    settings.setIniCodec("UTF-8");
    settings.beginGroup(QStringLiteral("UpdateInfo"));
    const QString version = settingText(settings, QStringLiteral("version"), QStringLiteral("1.1.0.001"));
    const QString service = settingText(settings, QStringLiteral("serviceUrl"), QStringLiteral(TARNWICK_UPDATE_SERVICE));
    settings.endGroup();

    const QUrl url = checkUrl(service, version);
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

    // A redirect is not followed, and no answer at all is no statement either:
    // say what came back instead of a bare "Update Error: ".
    const QVariant status = updateInfoReply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QByteArray location = updateInfoReply->rawHeader("Location");
    const QByteArray body = updateInfoReply->readAll();
    QString unusable;
    if (status.isValid() && status.toInt() / 100 == 3 && !location.isEmpty())
        unusable = tr("Update Error: Redirected to %1 (HTTP status %2).")
                       .arg(QString::fromUtf8(location), status.toString());
    else if (body.isEmpty() && status.isValid())
        unusable = tr("Update Error: Empty answer (HTTP status %1).").arg(status.toString());
    else if (body.isEmpty())
        unusable = tr("Update Error: Empty answer.");
    if (!unusable.isEmpty()) {
        showStatus(unusable);
        recordFailure(unusable);
        finished();
        return;
    }

    const UpdateInfo info = readUpdateInfo(body);
    if (!info.readable) {
        // The start of the body tells what answered; all of a huge one would cost
        // the label seconds and gigabytes to lay out.
        constexpr int shownLength = 1000;
        const QString shown = info.text.size() > shownLength ? info.text.left(shownLength) + QChar(0x2026) : info.text;
        const QString text = tr("Update Error: ") + shown;
        showStatus(text);
        recordFailure(text);
        finished();
        return;
    }
    if (info.hasDownloadUrl)
        downloadUrl = info.downloadUrl;
    packageSignature = info.signature;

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
    if (downloadReply || flowEnded) // one download per run
        return;
    saveFileName();
    // Nothing could be stored: the package is not even asked for.
    if (!saveFolderError.isEmpty()) {
        failDownload(tr("Error opening save file: %1").arg(saveFolderError));
        return;
    }

    downloadReply = networkManager->get(QNetworkRequest(QUrl(downloadUrl, QUrl::TolerantMode)));
    downloadReply->setParent(this);
    // Bounded from the first byte: the window drains the reply as data comes,
    // and the first chunk that cannot be stored ends the download.
    downloadReply->setReadBufferSize(downloadReadBufferSize);
    connect(downloadReply, SIGNAL(readyRead()), this, SLOT(downloadReadyRead()));
    connect(downloadReply, SIGNAL(error(QNetworkReply::NetworkError)),
            this, SLOT(error(QNetworkReply::NetworkError)));
    connect(downloadReply, SIGNAL(downloadProgress(qint64,qint64)),
            this, SLOT(downloadProgress(qint64,qint64)));
    connect(downloadReply, SIGNAL(finished()), this, SLOT(finished()));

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
    makeFolder(folder, &saveFolderError);
    saveFilePath = folder + name.fileName;

    if (QFile::exists(saveFilePath))
        QFile::remove(saveFilePath);
    saveFile.setFileName(saveFilePath);
    if (saveFile.exists())
        saveFile.remove();
}

void MainWindow::downloadReadyRead()
{
    if (saveFile.fileName().isEmpty() || flowEnded)
        return;
    if (!saveFile.isOpen() && !saveFile.open(QIODevice::WriteOnly)) {
        failDownload(tr("Error opening save file: %1").arg(saveFile.errorString()));
        return;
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
            failDownload(tr("Error saving: %1").arg(saveFile.errorString()));
            return;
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
    // Notifications queued by the network thread still arrive after an abort:
    // the label keeps the text that ended the run.
    if (flowEnded)
        return;
    const ProgressBarState state = progressBarState(bytesReceived, bytesTotal);
    // The maximum goes first: the bar drops a value that lies outside its current range.
    ui->progressBar->setMaximum(state.maximum);
    ui->progressBar->setValue(state.value);
    showStatus(state.totalKnown ? tr("Downloading...") : tr("Start..."));
}

void MainWindow::finished()
{
    // Either reply may still report its end after the run has been decided.
    if (flowEnded)
        return;
    flowEnded = true;

    if (failure.isEmpty()) {
        showStatus(tr("Updaing..."));
        // Flushing before closing keeps the reason of a full disk; close() forgets it.
        if (saveFile.isOpen() && !saveFile.flush())
            recordFailure(tr("Error saving: %1").arg(saveFile.errorString()));
    }
    saveFile.close();

    // With a publisher's key built in, only what it signed is unpacked; the
    // package read back from the disk is what is checked.
    if (failure.isEmpty() && signaturesRequired()) {
        const SignatureCheck check = verifyPackageSignature(saveFilePath, packageSignature, builtInSignatureKeys());
        if (check != SignatureCheck::Verified)
            recordFailure(signatureFailureText(check));
    }

    // A failed download is never unpacked.
    if (failure.isEmpty() && !unzipUpdate()) {
        close();
        return;
    }
    showStatus(failure.isEmpty() ? tr("Update Finished.") : failure);
    // The label holds one line; the whole reason stays readable here.
    ui->progressLabel->setToolTip(failure);
    offerClose();
}

bool MainWindow::unzipUpdate()
{
    PackageExtractor extractor(saveFilePath, QString());
    extractor.setEntryHandler([this](const QString &name) {
        showStatus(tr("Unzip: %1").arg(name));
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
        case PackageExtractor::Cancelled: // as Quit: what is in stays, the rest as it was
            return false;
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
    // After the first failure the run is decided; so is the text that names it.
    if (flowEnded || !reply || !failure.isEmpty())
        return;
    const QString reason = reply->errorString();
    qDebug() << "DownloadItem::error" << reason << downloadUrl;
    const QString text = tr("Network Error: %1").arg(reason);
    showStatus(text);
    offerClose();
    recordFailure(text);
}

void MainWindow::recordFailure(const QString &text)
{
    if (failure.isEmpty())
        failure = text;
}

void MainWindow::failDownload(const QString &text)
{
    showStatus(text);
    recordFailure(text);
    // Aborting ends the reply at once; finished() would otherwise wait for its
    // notification, and it tells apart nothing that the abort leaves to do.
    if (downloadReply)
        downloadReply->abort();
    finished();
}

void MainWindow::showStatus(const QString &text)
{
    const QString line = oneLine(text);
    const QLabel *label = ui->progressLabel;
    const QString shown = label->fontMetrics().elidedText(line, Qt::ElideRight, label->contentsRect().width());
    ui->progressLabel->setText(shown);
    // What does not fit stays readable in the tooltip.
    ui->progressLabel->setToolTip(shown == text ? QString() : text);
}

void MainWindow::offerClose()
{
    ui->openAndCancelBtn->setText(tr("Close"));
    closeOffered = true;
}

void MainWindow::keyPressEvent(QKeyEvent *event)
{
    // Once the run is over the window answers Enter and Escape as a dialog does.
    if (closeOffered) {
        switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Escape:
            on_openAndCancelBtn_clicked();
            return;
        default:
            break;
        }
    }
    QMainWindow::keyPressEvent(event);
}
