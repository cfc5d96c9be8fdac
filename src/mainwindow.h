#ifndef MAINWINDOW_H
#define MAINWINDOW_H

#include "updaterun.h"

#include <QMainWindow>
#include <QString>

class QCloseEvent;
class QKeyEvent;
class MainWindowForm;
struct UpdateConfig;
struct UpdateError;

// The updater's only window: shows the states of its run and asks the user
// what the run needs to know. The run itself lives in UpdateRun.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    // Reads the settings and the build's keys.
    explicit MainWindow(QWidget *parent = nullptr);
    explicit MainWindow(const UpdateConfig &config, QWidget *parent = nullptr);
    ~MainWindow() override;

    // The words for a failure, as the label shows them.
    static QString failureText(const UpdateError &error);
    // The run went on in a copy of this program before this window was shown: it never is.
    bool handedOver() const;

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private slots:
    void on_openAndCancelBtn_clicked();

private:
    void showState(UpdateRun::State state);
    void showProgress(qint64 done, qint64 total);
    void showEntry(const QString &name);
    void offerUpdate();
    void askToCloseBrowser(const UpdateError &error);
    void showFallback(const UpdateError &reason);
    void showEnd(UpdateRun::Outcome outcome, const UpdateError &error);
    void sayNoUpdate();

    void showStatus(const QString &text);
    void offerClose();

    MainWindowForm *ui = nullptr;
    UpdateRun *run = nullptr;
    // The button reads "Close": Enter and Escape close the window too.
    bool closeOffered = false;
    // What the label says while the whole package downloads after a delta; empty: the usual.
    QString fallbackStatus;
};

#endif // MAINWINDOW_H
