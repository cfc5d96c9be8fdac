#ifndef CHECKURL_H
#define CHECKURL_H

#include <QString>

class QUrl;

// The address of the version check: the service's base address, "/clientversion"
// and the installed version as the one value of "versionNumber". A query that
// the base address carries stays in front of it.
QUrl checkUrl(const QString &serviceUrl, const QString &version);

#endif // CHECKURL_H
