#ifndef REPLYFAILURE_H
#define REPLYFAILURE_H

#include "updateerror.h"

#include <QList>
#include <QString>

class QNetworkReply;
class QSslError;

// Why a reply of the check or of the download failed, in the network stack's own words.
class ReplyFailure
{
public:
    // "SSL handshake failed" hides why: the first certificate error, which the reply reports before it, says it.
    void noteTlsErrors(const QList<QSslError> &errors);
    QString reason(const QNetworkReply *reply) const;
    // The transfer timeout aborts a reply as a cancel would: timeout (ms) names it.
    UpdateError error(const QNetworkReply *reply, int timeout) const;

private:
    QString tlsError;
};

#endif // REPLYFAILURE_H
