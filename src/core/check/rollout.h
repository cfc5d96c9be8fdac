#ifndef ROLLOUT_H
#define ROLLOUT_H

#include <QDateTime>
#include <QString>

// Each installation keeps a number from 0 to this one; a share of p percent
// reaches the numbers below p * 10,000.
constexpr int maxRolloutNumber = 999999;

// A release offered to a share of the installations from a start time, a share
// that may grow evenly to all of them over some days.
struct Rollout
{
    bool valid = false;
    QDateTime start;  // in UTC
    qint64 share = 0; // millionths of the installations at the start
    double days = 0;  // to reach all of them; 0: the share stays as it is
};

// The texts of a "rollout"'s "start" (ISO 8601 with Z or an offset), "share"
// (percent, up to four decimals) and "days" (optional, not negative).
Rollout readRollout(const QString &start, const QString &share, const QString &days);

// Millionths of the installations reached at now; -1 before the start.
qint64 rolloutShareAt(const Rollout &rollout, const QDateTime &now);

bool rolloutReaches(const Rollout &rollout, int number, const QDateTime &now);

#endif // ROLLOUT_H
