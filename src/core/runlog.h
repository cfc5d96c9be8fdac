#ifndef RUNLOG_H
#define RUNLOG_H

#include <QString>
#include <QStringList>

// A few lines a run for whoever has to find out later what happened: appended
// to a file in the download folder, and only once that folder exists (a run
// that finds another one running must leave it alone). Rotated at half a MiB,
// so that the log and its one older copy stay under 1 MiB.
class RunLog
{
public:
    explicit RunLog(const QString &path = QString());

    void write(const QString &line);
    // Writes what waited for the folder, if it exists now.
    void flush();

private:
    QString path;
    QStringList waiting;
    bool rotated = false;
};

#endif // RUNLOG_H
