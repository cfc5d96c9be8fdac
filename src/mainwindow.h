#ifndef MAINWINDOW_H
#define MAINWINDOW_H

#include <QFile>
#include <QLockFile>
#include <QMainWindow>
#include <QNetworkReply>
#include <QString>

class QKeyEvent;
class QNetworkAccessManager;
class MainWindowForm;

// The updater's only window: asks the update service, downloads the package
// and unpacks it over the installation in the working directory.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

protected:
    void keyPressEvent(QKeyEvent *event) override;

private slots:
    void on_openAndCancelBtn_clicked();
    void showUpdateInfo();
    void downloadFile();
    void downloadReadyRead();
    void error(QNetworkReply::NetworkError);
    void downloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void finished();

private:
    void requestUpdateInfo();
    void saveFileName();
    bool unzipUpdate();

    void reportNetworkError(QNetworkReply *reply);
    void recordFailure(const QString &text);
    void failDownload(const QString &text);
    void showStatus(const QString &text);
    void offerClose();

    MainWindowForm *ui = nullptr;
    QString downloadUrl;
    QString packageSignature; // the answer's "signature": the package's .minisig text
    QNetworkReply *updateInfoReply = nullptr;
    QNetworkReply *downloadReply = nullptr;
    QNetworkAccessManager *networkManager = nullptr;
    QFile saveFile;
    QByteArray downloadBuffer; // reused for every chunk of the download
    QString saveFilePath;
    QString saveFolderError; // why the download folder could not be made
    QLockFile runLock;       // one updater at a time for this user

    // The first thing that went wrong; the last screen names it instead of success.
    QString failure;
    // finished() has run: later notifications of either reply change nothing.
    bool flowEnded = false;
    // The button reads "Close": Enter and Escape close the window too.
    bool closeOffered = false;
};

#endif // MAINWINDOW_H
