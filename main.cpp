#include "mainwindow.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    // Qt's defaults on Linux, spelled out: without them the Windows registry is never read.
    QCoreApplication::setOrganizationName(QStringLiteral("Unknown Organization"));
    QCoreApplication::setApplicationName(QStringLiteral("tarnwick-updater"));
    MainWindow window;
    window.show();
    return app.exec();
}
