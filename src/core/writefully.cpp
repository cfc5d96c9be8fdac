/*
 * Feeds a buffer to a QIODevice, moving on by what each write took, until nothing is left.
 */
#include "writefully.h"

#include <QIODevice>

bool writeFully(QIODevice *device, const char *data, qint64 size)
{
    while (size > 0) {
        const qint64 written = device->write(data, size);
        if (written <= 0)
            return false;
        data += written;
        size -= written;
    }
    return true;
}
