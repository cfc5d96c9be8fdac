// The updater as a user runs it, with a hand that answers its boxes and can
// press Cancel, so that tests can run it as a process of its own, watch it
// and kill it. Lines on stdout, tab separated, flushed at once:
//   box <title> <text> <answer>    a box appeared and was answered
//   cancel <open|closed>           the window's button was pressed, and the window after it
//   label <text> / button <text> / vmhwm-kib <n>   at the end
// Arguments: --answer BUTTON (repeatable; "Escape" presses Escape) and
// --cancel-on PREFIX (press the button once the label starts with PREFIX).
#include "boxanswerer.h"
#include "mainwindow.h"
#include "testhelpers.h"
#include "windowparts.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <QTimer>

#include <cstdio>

namespace {
void say(const QStringList &fields)
{
    QStringList escaped;
    for (QString field : fields)
        escaped << field.replace(QLatin1Char('\\'), QLatin1String("\\\\"))
                       .replace(QLatin1Char('\n'), QLatin1String("\\n"))
                       .replace(QLatin1Char('\t'), QLatin1String("\\t"));
    std::fputs(escaped.join(QLatin1Char('\t')).toUtf8().append('\n').constData(), stdout);
    std::fflush(stdout);
}
} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // The settings file is named after the program, not after this driver.
    QCoreApplication::setApplicationName(QStringLiteral("tarnwick-updater"));

    QList<BoxAnswerer::Answer> answers;
    QString cancelOn;
    const QStringList arguments = app.arguments();
    for (int i = 1; i + 1 < arguments.size(); i += 2) {
        if (arguments.at(i) == QLatin1String("--answer"))
            answers << BoxAnswerer::Answer{arguments.at(i + 1), {}};
        else if (arguments.at(i) == QLatin1String("--cancel-on"))
            cancelOn = arguments.at(i + 1);
    }

    MainWindow window;
    window.show();
    QLabel *label = WindowParts::progressLabel(window);
    QPushButton *button = WindowParts::button(window);

    bool reported = false;
    auto report = [&] {
        if (reported)
            return;
        reported = true;
        say({QStringLiteral("label"), label->text().left(300)});
        say({QStringLiteral("button"), button->text()});
        say({QStringLiteral("vmhwm-kib"), QString::number(qMax<qint64>(0, TestHelpers::statusKib("VmHWM")))});
    };
    QObject::connect(&app, &QCoreApplication::aboutToQuit, report);

    BoxAnswerer answerer(&window, answers);
    QObject::connect(&answerer, &BoxAnswerer::boxShown, [&](const Box &box) {
        say({QStringLiteral("box"), box.title, box.text, box.answer});
        if (box.answer.isEmpty()) {
            report();
            std::_Exit(3); // a box nobody expected: fail at once rather than hang
        }
    });

    bool cancelled = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (QApplication::activeModalWidget())
            return;
        if (!cancelOn.isEmpty() && !cancelled && label->text().startsWith(cancelOn)) {
            cancelled = true;
            button->click();
            // Cancel acts at once: the window is gone when the click returns.
            say({QStringLiteral("cancel"), window.isVisible() ? QStringLiteral("open") : QStringLiteral("closed")});
            return;
        }
        // The run has ended with the window still open.
        if (button->text() == QLatin1String("Close")) {
            report();
            app.quit();
        }
    });
    poll.start(10);
    return app.exec();
}
