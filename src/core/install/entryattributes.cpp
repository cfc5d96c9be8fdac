#include "entryattributes.h"

#include "entryname.h"

namespace {
constexpr int unixHost = 3;
constexpr quint32 dosReadOnly = 0x01;
constexpr quint32 dosDirectory = 0x10;
constexpr quint32 typeMask = 0170000;
constexpr quint32 regularType = 0100000;
constexpr quint32 directoryType = 0040000;
} // namespace

EntryAttributes entryAttributes(const QString &name, quint16 versionMadeBy, quint32 externalAttributes)
{
    EntryAttributes attributes;
    const bool madeOnUnix = (versionMadeBy >> 8) == unixHost;
    const quint32 mode = externalAttributes >> 16;
    attributes.directory = isDirectoryEntry(name) || (externalAttributes & dosDirectory)
                           || (madeOnUnix && (mode & typeMask) == directoryType);
    // Only plain files take the bits; set-user-id, set-group-id and sticky never.
    // A link's mode (0777) says nothing about the file it is written as.
    if (madeOnUnix && mode != 0 && !attributes.directory
        && ((mode & typeMask) == regularType || (mode & typeMask) == 0))
        attributes.permissions = int(mode & 0777);
    attributes.readOnly = !attributes.directory && (externalAttributes & dosReadOnly);
    return attributes;
}
