#ifndef CHECKURL_H
#define CHECKURL_H

#include <QString>

class QUrl;

// The address of the version check: the service's base address, "/clientversion"
// and the installed version as the one value of "versionNumber". A query that
// the base address carries stays in front of it.
QUrl checkUrl(const QString &serviceUrl, const QString &version);

// An address the answer names, taken as a browser takes a link: a relative one
// against the answer's own address, so that a site moves by copying. An absolute
// address stays as written, and no address stays none.
QString resolveAddress(const QUrl &answerUrl, const QString &address);

#endif // CHECKURL_H
