// The start-up peer: a Qt Widgets program that shows a window and exits once
// the window has been painted.
#include <QApplication>
#include <QTimer>
#include <QWidget>

namespace {
class Window : public QWidget
{
protected:
    void paintEvent(QPaintEvent *event) override
    {
        QWidget::paintEvent(event);
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    }
};
} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    Window window;
    window.resize(450, 120);
    window.setWindowTitle(QStringLiteral("Minimal"));
    window.show();
    return app.exec();
}
