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
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString defaultButton;
    QStringList buttons;
    bool hasParent = false;
    QString labelBehind; // the main window's status text while the box was open
    QString answer;      // empty: none was left for it
};

// Answers modal boxes as they appear, one answer each: a button text, or
// "Escape". An optional action runs first, for example to free a locked file.
// A box with no answer left stays open: the test fails on its own.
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

signals:
    // A box has appeared; its answer follows (after the handlers).
    void boxShown(const Box &box);

private:
    void poll();

    QPointer<QWidget> window;
    QList<Answer> answers;
    QPointer<QMessageBox> current;
    QTimer timer;
};

#endif // BOXANSWERER_H
