#ifndef FILEIDENTITY_H
#define FILEIDENTITY_H

#include <QByteArray>

class QString;

// What makes a file the one a run put in place: its size, the file itself on
// its volume, and when it was last written. A rename keeps all of it; a
// newer install that writes over the file, or puts another in its place,
// changes it. Empty when the file cannot be looked at.
QByteArray fileIdentity(const QString &path); // a link itself, never what it points to
#ifndef _WIN32
// The same of a regular file open on handle, whose size goes to size: no path looked up.
QByteArray fileIdentity(int handle, long long *size);
#endif

#endif // FILEIDENTITY_H
