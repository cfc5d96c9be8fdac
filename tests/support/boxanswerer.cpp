#include "boxanswerer.h"

#include "windowparts.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

BoxAnswerer::BoxAnswerer(QWidget *answeredFor, QList<Answer> toGive)
    : window(answeredFor)
    , answers(std::move(toGive))
{
    connect(&timer, &QTimer::timeout, this, &BoxAnswerer::poll);
    // Often: the bench takes the moment the offer appears from here.
    timer.start(5);
}

void BoxAnswerer::poll()
{
    auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    if (!box || box == current || !box->isVisible())
        return;
    current = box;
    Box record;
    record.title = box->windowTitle();
    record.text = box->text();
    record.details = box->detailedText();
    record.icon = box->icon();
    record.hasParent = box->parentWidget() != nullptr;
    if (box->defaultButton())
        record.defaultButton = box->defaultButton()->text();
    for (QAbstractButton *button : box->buttons())
        record.buttons << button->text();
    if (window)
        record.labelBehind = WindowParts::progressLabel(*window)->text();
    if (!answers.isEmpty())
        record.answer = answers.first().button;
    seen << record;
    emit boxShown(record);
    if (answers.isEmpty()) {
        fail(box, record, QStringLiteral("no answer left"));
        return;
    }
    const Answer answer = answers.takeFirst();
    if (answer.button != QLatin1String("Escape") && !record.buttons.contains(answer.button)) {
        fail(box, record, QStringLiteral("no button \"%1\"").arg(answer.button));
        return;
    }
    // Answer from the event loop, not from inside the timer that found it.
    QTimer::singleShot(answer.afterMs, box, [box, answer] {
        if (answer.before)
            answer.before();
        if (answer.button == QLatin1String("Escape")) {
            QTest::keyClick(box, Qt::Key_Escape);
            return;
        }
        for (QAbstractButton *button : box->buttons()) {
            if (button->text() == answer.button) {
                button->click();
                return;
            }
        }
    });
}

void BoxAnswerer::fail(QMessageBox *box, const Box &record, const QString &why)
{
    const QString message = QStringLiteral("unexpected box (%1): \"%2\" \"%3\" with buttons [%4]")
                                .arg(why, record.title, record.text, record.buttons.join(QStringLiteral(", ")));
    if (failure.isEmpty())
        failure = message;
    emit unanswerable(message);
    // Inside a test function the test fails now (as a QVERIFY2 would: QEXPECT_FAIL holds for
    // it); a driver program hears the signal.
    if (QTest::currentTestFunction())
        QTest::qVerify(false, "a box the test expected", qPrintable(message), __FILE__, __LINE__);
    else
        qWarning("%s", qPrintable(message));
    // Closed from the event loop, as an answer would be: its exec() returns and the test goes on.
    QTimer::singleShot(0, box, [box] { box->done(QMessageBox::NoButton); });
}
