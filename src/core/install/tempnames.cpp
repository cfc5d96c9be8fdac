#include "tempnames.h"

#include <QRandomGenerator>

namespace {
const QLatin1String temporaryPrefix(".twk-");
constexpr int temporaryLetters = 6;
const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
} // namespace

QString temporaryName()
{
    QString name = temporaryPrefix;
    for (int i = 0; i < temporaryLetters; ++i)
        name += QLatin1Char(letters[QRandomGenerator::global()->bounded(int(sizeof letters) - 1)]);
    return name;
}

bool isTemporaryName(const QString &fileName)
{
    if (fileName.size() != temporaryPrefix.size() + temporaryLetters || !fileName.startsWith(temporaryPrefix))
        return false;
    for (int i = temporaryPrefix.size(); i < fileName.size(); ++i) {
        const QChar c = fileName.at(i);
        if (c.unicode() >= 128 || !c.isLetterOrNumber())
            return false;
    }
    return true;
}

QString temporaryNameFilter()
{
    return temporaryPrefix + QString(temporaryLetters, QLatin1Char('?'));
}

QString journalName()
{
    return QStringLiteral(".twk-journal");
}
