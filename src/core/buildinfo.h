#ifndef BUILDINFO_H
#define BUILDINFO_H

#include <QString>

// What support needs to know of this program: its version, the build it came
// from and the keys it trusts, as the run log's first line of a run.
QString updaterVersion();
QString updaterBuild();

#endif // BUILDINFO_H
