// The updater as a user runs it, with a hand that answers its boxes and can
// press Cancel, so that tests can run it as a process of its own, watch it
// and kill it. Lines on stdout, tab separated, flushed at once:
//   box <title> <text> <answer>    a box appeared and was answered
//   cancel <open|closed>           the window's button was pressed, and the window after it
//   label <text> / label-length <n> / button <text> / vmhwm-kib <n>   at the end
// Arguments: --answer BUTTON (repeatable; "Escape" presses Escape) and
// --cancel-on PREFIX (press the button once the label starts with PREFIX).
#include "mainwindow.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QTimer>
#include <QtTest/QTest>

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

QString peakResidentKib()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return QStringLiteral("0");
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return QString::fromLatin1(line.mid(6).trimmed().split(' ').value(0));
    }
    return QStringLiteral("0");
}
} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // The settings file is named after the program, not after this driver.
    QCoreApplication::setApplicationName(QStringLiteral("tarnwick-updater"));

    QStringList answers;
    QString cancelOn;
    const QStringList arguments = app.arguments();
    for (int i = 1; i + 1 < arguments.size(); i += 2) {
        if (arguments.at(i) == QLatin1String("--answer"))
            answers << arguments.at(i + 1);
        else if (arguments.at(i) == QLatin1String("--cancel-on"))
            cancelOn = arguments.at(i + 1);
    }

    MainWindow window;
    window.show();
    auto *label = window.findChild<QLabel *>(QStringLiteral("progressLabel"));
    auto *button = window.findChild<QPushButton *>(QStringLiteral("openAndCancelBtn"));

    bool reported = false;
    auto report = [&] {
        if (reported)
            return;
        reported = true;
        say({QStringLiteral("label"), label->text().left(300)});
        say({QStringLiteral("label-length"), QString::number(label->text().size())});
        say({QStringLiteral("button"), button->text()});
        say({QStringLiteral("vmhwm-kib"), peakResidentKib()});
    };
    QObject::connect(&app, &QCoreApplication::aboutToQuit, report);

    QPointer<QMessageBox> answered;
    bool cancelled = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (box && box != answered && box->isVisible()) {
            answered = box;
            const QString answer = answers.isEmpty() ? QString() : answers.takeFirst();
            say({QStringLiteral("box"), box->windowTitle(), box->text(), answer});
            if (answer.isEmpty()) {
                report();
                std::_Exit(3); // a box nobody expected: fail at once rather than hang
            }
            QTimer::singleShot(0, box, [box, answer] {
                if (answer == QLatin1String("Escape")) {
                    QTest::keyClick(box, Qt::Key_Escape);
                    return;
                }
                for (QAbstractButton *b : box->buttons()) {
                    if (b->text() == answer) {
                        b->click();
                        return;
                    }
                }
            });
            return;
        }
        if (box)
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
