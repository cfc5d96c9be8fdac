#include "replyfailure.h"

#include <QNetworkReply>
#include <QSslError>

void ReplyFailure::noteTlsErrors(const QList<QSslError> &errors)
{
    if (tlsError.isEmpty() && !errors.isEmpty())
        tlsError = errors.first().errorString();
}

QString ReplyFailure::reason(const QNetworkReply *reply) const
{
    return reply->error() == QNetworkReply::SslHandshakeFailedError && !tlsError.isEmpty() ? tlsError
                                                                                           : reply->errorString();
}

UpdateError ReplyFailure::error(const QNetworkReply *reply, int timeout) const
{
    // Only the run's own aborts are a cancel, and those are never reported.
    if (reply->error() == QNetworkReply::OperationCanceledError)
        return UpdateError::make(UpdateError::Timeout, reply->url().toString(), reason(reply), (timeout + 999) / 1000);
    return UpdateError::make(UpdateError::Network, reply->url().toString(), reason(reply), int(reply->error()));
}
