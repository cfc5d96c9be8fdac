/*
 * Appends time-stamped lines to a log file and holds them in memory while its folder is absent or
 * the file cannot be opened. write() queues a line and calls flush(), which tries the whole queue
 * in order; an empty path turns both off.
 */
#include "runlog.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

namespace {
constexpr qint64 rotateAt = 512 * 1024;
} // namespace

RunLog::RunLog(const QString &logPath)
    : path(logPath)
{
}

void RunLog::write(const QString &line)
{
    if (path.isEmpty())
        return;
    waiting << QDateTime::currentDateTime().toString(Qt::ISODate) + QLatin1Char(' ') + line;
    flush();
}

void RunLog::flush()
{
    if (path.isEmpty() || waiting.isEmpty() || !QFileInfo(QFileInfo(path).absolutePath()).isDir())
        return;
    if (!rotated) {
        // Set before the size is looked at, so one object rotates at most once.
        rotated = true;
        if (QFileInfo(path).size() > rotateAt) {
            const QString older = path + QStringLiteral(".1");
            QFile::remove(older);
            QFile::rename(path, older);
        }
    }
    QFile file(path);
    // A log that cannot be written costs the run nothing.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
        return;
    for (const QString &line : qAsConst(waiting))
        file.write(line.toUtf8() + '\n');
    waiting.clear();
}
