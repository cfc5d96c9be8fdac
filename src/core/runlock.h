#ifndef RUNLOCK_H
#define RUNLOCK_H

#include <QString>

// The lock file that lets one updater run at a time for a user. It lies outside
// the download folder and the installation, in a folder only that user can write.
QString runLockPath();

#endif // RUNLOCK_H
