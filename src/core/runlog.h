#ifndef RUNLOG_H
#define RUNLOG_H

#include <QString>
#include <QStringList>

// A few lines a run for whoever has to find out later what happened: appended
// to a file in the download folder. The folder is made for it only once the
// run holds its lock (setMakesFolder): a run that finds another one running
// must leave it alone. Rotated at half a MiB, so that the log and its one older
// copy stay under 1 MiB. Each line starts with the local time and its offset
// from UTC; what a line quotes from outside (an address, a version) cannot
// break it, nor make it longer than maxLineLength.
class RunLog
{
public:
    explicit RunLog(const QString &path = QString());

    void write(const QString &line);
    // Writes what waited for the folder, if it exists now.
    void flush();
    void setMakesFolder(bool makes);

    static constexpr int maxLineLength = 2000;
    // Control characters and line separators as escapes, and the end of a long
    // line left out, with how many characters were.
    static QString oneLine(const QString &text);

private:
    QString path;
    QStringList waiting;
    bool makesFolder = false;
};

#endif // RUNLOG_H
