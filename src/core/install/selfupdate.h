#ifndef SELFUPDATE_H
#define SELFUPDATE_H

class QString;

// Windows: removes the files of the updater itself that its last update moved
// aside while they ran, in its folder and the plugin folders in it. Elsewhere a
// rename replaces a running program, and nothing is ever moved aside.
void removeMovedAside(const QString &programFolder);

#endif // SELFUPDATE_H
