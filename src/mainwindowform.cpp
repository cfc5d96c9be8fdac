/*
 * Builds a fixed-size window with a progress bar, a text label and one button, placed by
 * coordinates without a layout. setupForm fills the form's pointers, so it must run before they
 * are used.
 */
#include "mainwindowform.h"

#include <QCoreApplication>
#include <QIcon>
#include <QLabel>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>

void MainWindowForm::setupForm(QMainWindow *window)
{
    if (window->objectName().isEmpty())
        window->setObjectName(QStringLiteral("MainWindow"));
    window->resize(450, 120);
    // Equal minimum and maximum stop the user resizing the window; the coordinates below would not
    // adapt.
    window->setMinimumSize(QSize(450, 120));
    window->setMaximumSize(QSize(450, 120));

    QIcon icon;
    icon.addFile(QStringLiteral(":/update.ico"), QSize(), QIcon::Normal, QIcon::Off);
    window->setWindowIcon(icon);

    centralWidget = new QWidget(window);
    centralWidget->setObjectName(QStringLiteral("centralWidget"));

    progressBar = new QProgressBar(centralWidget);
    progressBar->setObjectName(QStringLiteral("progressBar"));
    // One pixel wider than the window on purpose: the frame's last column is clipped.
    progressBar->setGeometry(QRect(10, 20, 441, 23));
    // A new bar starts reset, below its minimum; 0 puts it at the start of its range.
    progressBar->setValue(0);

    progressLabel = new QLabel(centralWidget);
    progressLabel->setObjectName(QStringLiteral("progressLabel"));
    progressLabel->setGeometry(QRect(10, 50, 411, 21));

    openAndCancelBtn = new QPushButton(centralWidget);
    // Qt's connectSlotsByName would pair this name with on_openAndCancelBtn_clicked; nothing is
    // connected here.
    openAndCancelBtn->setObjectName(QStringLiteral("openAndCancelBtn"));
    openAndCancelBtn->setGeometry(QRect(350, 70, 75, 23));

    window->setCentralWidget(centralWidget);

    // Translations are looked up by context and source text; without a match the English shows.
    window->setWindowTitle(QCoreApplication::translate("MainWindow", "Update TWK Browser", nullptr));
    progressLabel->setText(QCoreApplication::translate("MainWindow", "Please wait...", nullptr));
    openAndCancelBtn->setText(QCoreApplication::translate("MainWindow", "Cancel", nullptr));
}
