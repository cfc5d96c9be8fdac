#include "mainwindow.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    // The window is 450x120 device-independent pixels: at 200% it takes twice the
    // pixels instead of cutting its doubled texts. Windows reports the user's exact
    // scale (125%, 150%, ...), which is used as it is; an X server reports a
    // measured density such as 100 dpi, which would only blur the window by 4%.
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
#ifdef Q_OS_WIN
    QApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
#else
    QApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::RoundPreferFloor);
#endif
    QApplication app(argc, argv);
    // Qt's defaults on Linux, spelled out: without them the Windows registry is never read.
    QCoreApplication::setOrganizationName(QStringLiteral("Unknown Organization"));
    QCoreApplication::setApplicationName(QStringLiteral("tarnwick-updater"));
    MainWindow window;
    // The copy of this program that the run went on in shows the window.
    if (window.handedOver())
        return 0;
    window.show();
    return app.exec();
}
