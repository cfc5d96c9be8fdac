#ifndef MAINWINDOWFORM_H
#define MAINWINDOWFORM_H

class QLabel;
class QMainWindow;
class QProgressBar;
class QPushButton;
class QWidget;

// The window's widgets, written out by hand. The pointers do not own:
// the widgets belong to the window through the parent-child tree.
class MainWindowForm
{
public:
    QWidget *centralWidget = nullptr;
    QProgressBar *progressBar = nullptr;
    QLabel *progressLabel = nullptr;
    QPushButton *openAndCancelBtn = nullptr;

    void setupForm(QMainWindow *window);
};

#endif // MAINWINDOWFORM_H
