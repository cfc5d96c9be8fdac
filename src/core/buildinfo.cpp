/*
 * Returns two strings fixed at compile time from build macros.
 */
#include "buildinfo.h"

#include "buildid.h"

QString updaterVersion()
{
    return QStringLiteral(TARNWICK_UPDATER_VERSION);
}

QString updaterBuild()
{
    return QStringLiteral(TARNWICK_BUILD_ID);
}
