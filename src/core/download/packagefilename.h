#ifndef PACKAGEFILENAME_H
#define PACKAGEFILENAME_H

#include <QString>

struct PackageFileName
{
    QString fileName; // base, a dot and suffix; the dot is there even without a suffix
    bool unnamed = false; // the URL gave no usable base, "unnamed_download" stands in
};

// The name under which the package of downloadUrl is stored in the download folder.
PackageFileName packageFileName(const QString &downloadUrl);

#endif // PACKAGEFILENAME_H
