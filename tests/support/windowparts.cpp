/*
 * Finds the updater window's label and button by object name among its child widgets and reads
 * their texts for tests.
 */
#include "windowparts.h"

#include <QLabel>
#include <QPushButton>

namespace WindowParts {

QLabel *progressLabel(const QWidget &window)
{
    return window.findChild<QLabel *>(QStringLiteral("progressLabel"));
}

QPushButton *button(const QWidget &window)
{
    return window.findChild<QPushButton *>(QStringLiteral("openAndCancelBtn"));
}

QString status(const QWidget &window)
{
    const QLabel *label = progressLabel(window);
    // A tooltip, when there is one, takes precedence over the label's text.
    return label->toolTip().isEmpty() ? label->text() : label->toolTip();
}

QString buttonText(const QWidget &window)
{
    return button(window)->text();
}

} // namespace WindowParts
