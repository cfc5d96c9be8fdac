/*
 * Decides whether a gradual rollout has reached a given number. readRollout parses three texts
 * into a Rollout, valid only if all are well formed; rolloutShareAt turns it and a time into a
 * threshold, and rolloutReaches admits the numbers below that.
 */
#include "rollout.h"

#include <QRegularExpression>

#include <cmath>

namespace {
constexpr qint64 everyone = qint64(maxRolloutNumber) + 1;

// A plain decimal: digits, and at most `decimals` of them after one dot.
bool readDecimal(const QString &text, int decimals, double *value)
{
    const QRegularExpression form(QStringLiteral("^[0-9]{1,6}(\\.[0-9]{1,%1})?$").arg(decimals));
    if (!form.match(text).hasMatch())
        return false;
    *value = text.toDouble();
    return true;
}
} // namespace

Rollout readRollout(const QString &start, const QString &share, const QString &days)
{
    Rollout rollout;
    // A date without its offset would be read in the local time of each installation.
    const bool offset = start.endsWith(QLatin1Char('Z'))
                        || QRegularExpression(QStringLiteral("[+-][0-9]{2}:[0-9]{2}$")).match(start).hasMatch();
    rollout.start = QDateTime::fromString(start, Qt::ISODate).toUTC();
    double percent = 0;
    if (!offset || !rollout.start.isValid() || !readDecimal(share, 4, &percent) || percent > 100)
        return rollout;
    if (!days.isEmpty() && !readDecimal(days, 3, &rollout.days))
        return rollout;
    // In ten-thousandths of a percent, hence the four decimals: "12.5" gives 125000. Rounding
    // absorbs floating-point error.
    rollout.share = qint64(std::llround(percent * 10000));
    rollout.valid = true;
    return rollout;
}

qint64 rolloutShareAt(const Rollout &rollout, const QDateTime &now)
{
    // No number is below -1, so an invalid or unstarted rollout reaches nobody.
    if (!rollout.valid || now < rollout.start)
        return -1;
    // Without a growth period the share stays fixed; this also keeps zero out of the division
    // below.
    if (rollout.days <= 0)
        return rollout.share;
    const double elapsedDays = double(rollout.start.msecsTo(now)) / (24.0 * 3600 * 1000);
    // Linear growth: 5 days into 10, half of those outside the initial share have been added.
    const double grown = double(rollout.share) + double(everyone - rollout.share) * elapsedDays / rollout.days;
    // Capped before the cast, so a start long past cannot overflow it.
    return grown >= double(everyone) ? everyone : qint64(grown);
}

bool rolloutReaches(const Rollout &rollout, int number, const QDateTime &now)
{
    return number >= 0 && number < rolloutShareAt(rollout, now);
}
