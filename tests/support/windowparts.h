#ifndef WINDOWPARTS_H
#define WINDOWPARTS_H

#include <QString>

class QLabel;
class QPushButton;
class QWidget;

// The parts of the updater's window that tests read and press, found by their object names.
namespace WindowParts {

QLabel *progressLabel(const QWidget &window);
QPushButton *button(const QWidget &window);

// The status as the user can read it: the line, or its tooltip where the line is cut.
QString status(const QWidget &window);
QString buttonText(const QWidget &window);

} // namespace WindowParts

#endif // WINDOWPARTS_H
