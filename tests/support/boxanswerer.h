#ifndef BOXANSWERER_H
#define BOXANSWERER_H

#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>

// What a message box showed, and how it was answered.
struct Box
{
    QString title;
    QString text;
    QString details; // the box's detailed text
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString defaultButton;
    QStringList buttons;
    bool hasParent = false;
    QString labelBehind; // the main window's status text while the box was open
    QString answer;      // empty: none was left for it
};

// Answers modal boxes as they appear, one answer each: a button text, or
// "Escape". An optional action runs first, for example to free a locked file.
// A box it cannot answer (none left, or no such button) fails the running test
// at once with the box's text and buttons, and is closed: left open, its event
// loop would hold the test until Qt Test's watchdog ends the whole program.
class BoxAnswerer : public QObject
{
    Q_OBJECT
public:
    struct Answer
    {
        QString button;
        std::function<void()> before;
        int afterMs = 0; // how long the box stays open before the answer
    };

    // Boxes over answeredFor (or any modal box) get the answers, in order.
    BoxAnswerer(QWidget *answeredFor, QList<Answer> toGive);

    QList<Box> seen;
    QString failure; // what the first box it could not answer showed; empty: none

signals:
    // A box has appeared; its answer follows (after the handlers).
    void boxShown(const Box &box);
    void unanswerable(const QString &failure);

private:
    void poll();
    void fail(QMessageBox *box, const Box &record, const QString &why);

    QPointer<QWidget> window;
    QList<Answer> answers;
    QPointer<QMessageBox> current;
    QTimer timer;
};

#endif // BOXANSWERER_H
