#ifndef WRITEFULLY_H
#define WRITEFULLY_H

#include <QtGlobal>

class QIODevice;

// Writes all of data, going on after a short write so that a real failure
// (a full disk) surfaces with its own error string. False when any byte is lost.
bool writeFully(QIODevice *device, const char *data, qint64 size);

#endif // WRITEFULLY_H
