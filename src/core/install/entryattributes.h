#ifndef ENTRYATTRIBUTES_H
#define ENTRYATTRIBUTES_H

#include <QString>

// What an entry's "version made by" and external attributes say about it.
struct EntryAttributes
{
    bool directory = false;  // by its name, its MS-DOS attribute or its Unix mode
    int permissions = -1;    // rwx bits (0777 at most) of an entry made on Unix; -1: none given
    bool readOnly = false;   // a file with the MS-DOS read-only attribute
};

EntryAttributes entryAttributes(const QString &name, quint16 versionMadeBy, quint32 externalAttributes);

#endif // ENTRYATTRIBUTES_H
