#include "runlog.h"

#include "downloadfolder.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

namespace {
constexpr qint64 rotateAt = 512 * 1024;

QString escaped(QChar c)
{
    switch (c.unicode()) {
    case '\n':
        return QStringLiteral("\\n");
    case '\r':
        return QStringLiteral("\\r");
    case '\t':
        return QStringLiteral("\\t");
    default:
        return QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
    }
}

// What a viewer may take for the end of a line, or not show at all.
bool breaksLine(QChar c)
{
    const ushort u = c.unicode();
    return u < 0x20 || u == 0x7f || u == 0x85 || u == 0x2028 || u == 0x2029;
}

QString timestamp()
{
    // With the offset: support reads logs from users in every time zone.
    const QDateTime now = QDateTime::currentDateTime();
    return now.toOffsetFromUtc(now.offsetFromUtc()).toString(Qt::ISODate);
}
} // namespace

RunLog::RunLog(const QString &logPath)
    : path(logPath)
{
}

QString RunLog::oneLine(const QString &text)
{
    QString line;
    line.reserve(qMin(text.size(), maxLineLength) + 16);
    int i = 0;
    for (; i < text.size() && line.size() < maxLineLength; ++i) {
        const QChar c = text.at(i);
        if (breaksLine(c))
            line += escaped(c);
        else
            line += c;
    }
    if (i < text.size()) {
        // Not between the halves of a surrogate pair.
        if (line.at(line.size() - 1).isHighSurrogate()) {
            line.chop(1);
            --i;
        }
        line += QStringLiteral("... (%1 more characters)").arg(text.size() - i);
    }
    return line;
}

void RunLog::write(const QString &line)
{
    if (path.isEmpty())
        return;
    waiting << timestamp() + QLatin1Char(' ') + oneLine(line);
    flush();
}

void RunLog::setMakesFolder(bool makes)
{
    makesFolder = makes;
}

void RunLog::flush()
{
    if (path.isEmpty() || waiting.isEmpty())
        return;
    const QString folder = QFileInfo(path).absolutePath();
    if (!QFileInfo(folder).isDir() && !(makesFolder && makeFolder(folder, nullptr)))
        return;
    // Before each write, so that no run, however many lines it has, grows it past its bound.
    if (QFileInfo(path).size() > rotateAt) {
        const QString older = path + QStringLiteral(".1");
        QFile::remove(older);
        QFile::rename(path, older);
    }
    QFile file(path);
    // A log that cannot be written costs the run nothing.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
        return;
    for (const QString &line : qAsConst(waiting))
        file.write(line.toUtf8() + '\n');
    waiting.clear();
}
