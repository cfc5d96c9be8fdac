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
struct stat;
// The same from what stat() or fstat() told of a file.
QByteArray fileIdentity(const struct stat &st);
#endif

#endif // FILEIDENTITY_H
