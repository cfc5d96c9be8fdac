#include "releasecheck.h"

#include "checkurl.h"
#include "packagefilename.h"
#include "releasemetadata.h"
#include "runlog.h"
#include "updateconfig.h"
#include "updateinfo.h"

#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

namespace {
// An answer is a few lines; anything longer is not one, and must not fill the memory.
constexpr qint64 maxAnswerBytes = 1024 * 1024;
// The longest a statement's serial binds: what a stolen freshness key can freeze.
constexpr int maxStatementDays = 31;
} // namespace

ReleaseCheck::ReleaseCheck(const UpdateConfig &runConfig, QNetworkAccessManager *networkManager, RunLog *runLog,
                           QObject *parent)
    : QObject(parent)
    , config(runConfig)
    , network(networkManager)
    , log(runLog)
{
}

void ReleaseCheck::start()
{
    if (current != Idle)
        return;
    current = Asking;
    QNetworkRequest request(checkUrl(config.serviceUrl, config.version));
    log->write(QStringLiteral("check: installed %1, asking %2").arg(config.version, request.url().toString()));
    // A server that accepts and never answers must not hold the window, nor the run lock.
    request.setTransferTimeout(config.checkTimeout);
    reply = network->get(request);
    reply->setParent(this);
    connect(reply, &QNetworkReply::errorOccurred, this, &ReleaseCheck::networkError);
    connect(reply, &QNetworkReply::readyRead, this, &ReleaseCheck::readAnswer);
    connect(reply, &QNetworkReply::sslErrors, this, [this](const QList<QSslError> &errors) {
        failure.noteTlsErrors(errors);
    });
    connect(reply, &QNetworkReply::finished, this, &ReleaseCheck::showUpdateInfo);
    if (reply->error() != QNetworkReply::NoError)
        networkError();
}

void ReleaseCheck::cancel()
{
    if (current != Asking)
        return;
    current = Cancelled;
    reply->abort();
}

void ReleaseCheck::fail(const UpdateError &error)
{
    current = Stopped;
    emit failed(error);
}

void ReleaseCheck::readAnswer()
{
    if (current != Asking)
        return;
    const qint64 room = maxAnswerBytes - answer.size();
    answer += reply->read(qMin(reply->bytesAvailable(), room + 1));
    if (answer.size() > maxAnswerBytes) {
        fail(UpdateError::make(UpdateError::AnswerTooLarge, reply->url().toString(), QString(), int(maxAnswerBytes)));
        reply->abort();
    }
}

void ReleaseCheck::showUpdateInfo()
{
    readAnswer();
    if (current != Asking)
        return;

    // A redirect is not followed, and no answer at all is no statement either:
    // say what came back.
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QByteArray location = reply->rawHeader("Location");
    const int statusCode = status.isValid() ? status.toInt() : -1;
    if (statusCode / 100 == 3 && !location.isEmpty()) {
        fail(UpdateError::make(UpdateError::Redirected, QString::fromUtf8(location), QString(), statusCode));
        return;
    }
    if (answer.isEmpty()) {
        fail(UpdateError::make(UpdateError::EmptyAnswer, QString(), QString(), statusCode));
        return;
    }
    const UpdateInfo info = readUpdateInfo(answer);
    if (!info.readable) {
        fail(UpdateError::make(UpdateError::UnreadableAnswer, QString(), info.text));
        return;
    }
    const UpdateError keys = takeKeyList(info);
    if (keys.isError()) {
        fail(keys);
        return;
    }
    // With a freshness key, even "no update" must be said by a statement that is current.
    if (!freshnessKeys().isEmpty()) {
        const UpdateError stale = checkStatement(info);
        if (stale.isError()) {
            fail(stale);
            return;
        }
    }
    // One static answer serves every installed version: it names what it offers.
    if (!info.updateAvailable || (info.hasVersion && compareVersions(info.version, config.version) <= 0)) {
        log->write(info.updateAvailable
                       ? QStringLiteral("no update: installed %1, offered %2, not newer").arg(config.version, info.version)
                       : QStringLiteral("no update: installed %1, the answer offers none").arg(config.version));
        current = Answered;
        emit noUpdate();
        return;
    }
    answerVersion = info.hasVersion ? info.version : QString();
    Offer offer = offerOf(info);
    const UpdateError refused = checkOffered(&offer.package);
    if (refused.isError()) {
        fail(refused);
        return;
    }
    const OfferedPackage &package = offer.package;
    log->write(QStringLiteral("offered: %1 at %2%3")
                   .arg(package.version.isEmpty() ? QStringLiteral("(no version)") : package.version, package.url,
                        package.delta ? QStringLiteral(" (a delta from %1)").arg(config.version) : QString()));
    current = Answered;
    emit offered(offer);
}

Offer ReleaseCheck::offerOf(const UpdateInfo &info) const
{
    Offer offer;
    // Relative to the answer as it came, after any redirect; checked as resolved.
    const QUrl answerUrl = reply->url();
    offer.package.url = info.hasDownloadUrl ? resolveAddress(answerUrl, info.downloadUrl) : QString();
    offer.package.signature = info.signature.toUtf8();
    offer.package.version = answerVersion;
    // A delta made from the installed version, when the answer also names the
    // whole package to fall back to.
    if (!info.hasDownloadUrl)
        return offer;
    for (const UpdateDelta &delta : info.deltas) {
        if (!delta.hasDownloadUrl || delta.from.isEmpty() || compareVersions(delta.from, config.version) != 0)
            continue;
        // A delta that the statement does not name is not the publisher's current one: the whole package.
        if (stated && statement.deltaDigest(delta.from) != signatureDigest(delta.signature.toUtf8())) {
            log->write(QStringLiteral("delta from %1: not named by the statement; offering the whole package")
                           .arg(delta.from));
            continue;
        }
        offer.fallback = offer.package;
        offer.package.url = resolveAddress(answerUrl, delta.downloadUrl);
        offer.package.signature = delta.signature.toUtf8();
        offer.package.delta = true;
        break;
    }
    return offer;
}

UpdateError ReleaseCheck::checkOffered(OfferedPackage *package) const
{
    const UpdateError address = checkAddress(package->url);
    if (address.isError() || !config.signaturesRequired)
        return address;
    return checkRelease(package);
}

UpdateError ReleaseCheck::checkAddress(const QString &url) const
{
    // Only what a web server serves; after an https check, nothing that anyone
    // on the way could swap.
    const QString scheme = QUrl(url, QUrl::TolerantMode).scheme().toLower();
    const bool secureCheck = reply->url().scheme().toLower() == QLatin1String("https");
    if (scheme == QLatin1String("https") || (scheme == QLatin1String("http") && !secureCheck))
        return UpdateError();
    return UpdateError::make(UpdateError::AddressRefused, url, QString(), secureCheck ? 1 : 0);
}

UpdateError ReleaseCheck::checkRelease(OfferedPackage *package) const
{
    // The signature's global part covers its trusted comment, and needs no package.
    MinisignSignature signature;
    const SignatureCheck check = verifySignatureText(package->signature, releaseKeys(), &signature);
    if (check != SignatureCheck::Verified)
        return UpdateError::make(UpdateError::SignatureRefused, package->url, QString(), int(check));
    const ReleaseMetadata release = parseReleaseComment(signature.trustedComment);
    const QString file = packageFileName(package->url).fileName;
    const auto refusal = [package](UpdateError::Kind kind, const QString &found, const QString &expected) {
        UpdateError refused = UpdateError::make(kind, package->url, found);
        refused.expected = expected;
        return refused;
    };
    const QString comment = QString::fromUtf8(signature.trustedComment);
    if (!release.valid)
        return refusal(UpdateError::ReleaseUnnamed, comment, QString());
    if (release.product != config.product)
        return refusal(UpdateError::OtherProduct, release.product, config.product);
    // A genuine older release, put back, would reinstall what it got wrong.
    if (compareVersions(release.version, config.version) <= 0)
        return refusal(UpdateError::NotNewer, release.version, config.version);
    if (!answerVersion.isEmpty() && compareVersions(release.version, answerVersion) != 0)
        return refusal(UpdateError::VersionMismatch, release.version, answerVersion);
    if (release.file != file)
        return refusal(UpdateError::OtherFile, release.file, file);
    // A delta's comment names the version it starts from, a whole package's none:
    // neither can pass for the other.
    if (package->delta == release.from.isEmpty())
        return refusal(UpdateError::ReleaseUnnamed, comment, QString());
    if (package->delta && compareVersions(release.from, config.version) != 0)
        return refusal(UpdateError::FromMismatch, release.from, config.version);
    if (listed)
        package->keys = releaseKeys();
    package->signedSize = release.size;
    package->version = release.version;
    package->listHash = release.list;
    return UpdateError();
}

const QList<SignatureKey> &ReleaseCheck::releaseKeys() const
{
    return listed ? keyList.release : config.keys;
}

const QList<SignatureKey> &ReleaseCheck::freshnessKeys() const
{
    return listed ? keyList.freshness : config.freshnessKeys;
}

UpdateError ReleaseCheck::takeKeyList(const UpdateInfo &info)
{
    // A build without roots reads no list: its built-in keys are all it trusts.
    if (config.rootKeys.isEmpty())
        return UpdateError();
    // The stored chain is verified again: the settings are no proof of anything.
    KeyList stored;
    const bool haveStored = !config.keyChain.isEmpty()
                            && verifyKeyChain(config.keyChain, config.rootKeys, &stored) == KeyListCheck::Verified;
    KeyList offered;
    const QByteArray chain = info.keys.toUtf8();
    if (!chain.trimmed().isEmpty()) {
        const KeyListCheck check = verifyKeyChain(chain, config.rootKeys, &offered);
        if (check != KeyListCheck::Verified)
            return UpdateError::make(UpdateError::KeyListRefused, QString(), QString(), int(check));
    }
    // The newest list first: an older one served again cannot bring back a key it revoked.
    const bool takeOffered = !chain.trimmed().isEmpty() && (!haveStored || offered.serial > stored.serial);
    if (takeOffered) {
        keyList = offered;
        if (config.recordsKeys)
            UpdateConfig::recordKeyChain(chain);
    } else if (haveStored) {
        keyList = stored;
    } else {
        return UpdateError();
    }
    listed = true;
    log->write(QStringLiteral("keys: list %1 (%2), %3 release and %4 freshness keys")
                   .arg(QString::number(keyList.serial),
                        takeOffered ? QStringLiteral("from the answer") : QStringLiteral("stored"))
                   .arg(keyList.release.size())
                   .arg(keyList.freshness.size()));
    return UpdateError();
}

UpdateError ReleaseCheck::checkStatement(const UpdateInfo &info)
{
    if (info.statement.trimmed().isEmpty())
        return UpdateError::make(UpdateError::StatementMissing);
    // Only a freshness key: a release key signs packages, never what is current.
    MinisignSignature signature;
    const SignatureCheck check = verifySignatureText(info.statement.toUtf8(), freshnessKeys(), &signature);
    if (check != SignatureCheck::Verified)
        return UpdateError::make(UpdateError::StatementRefused, QString(), QString(), int(check));
    const FreshnessStatement found = parseFreshnessStatement(signature.trustedComment);
    if (!found.valid)
        return UpdateError::make(UpdateError::StatementRefused, QString(), QString::fromUtf8(signature.trustedComment),
                                 int(SignatureCheck::Malformed));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    if (found.expires <= now)
        return UpdateError::make(UpdateError::StatementExpired, QString(), found.expires.toString(Qt::ISODate));
    // An older statement, served again, would pick an older release or hide a newer one. A serial
    // binds only for as long as its statement could have been current, and a stolen freshness key
    // can push it at most that far.
    if (found.serial < config.statementSerial && now < config.statementUntil) {
        UpdateError refused = UpdateError::make(UpdateError::StatementRolledBack, QString(),
                                                QString::number(found.serial));
        refused.expected = QString::number(config.statementSerial);
        return refused;
    }
    log->write(QStringLiteral("statement: serial %1, expires %2, latest %3")
                   .arg(QString::number(found.serial), found.expires.toString(Qt::ISODate), found.latest));
    // A record that no longer binds gives way, or a serial a stolen key pushed up would end the protection.
    if (config.recordsStatement && (found.serial >= config.statementSerial || now >= config.statementUntil))
        UpdateConfig::recordStatement(found.serial, qMin(found.expires, now.addDays(maxStatementDays)));
    statement = found;
    stated = true;

    // Only the release that the statement names is offered, and it must be offered when it is newer.
    const bool offers = info.updateAvailable && info.hasVersion;
    const bool newer = compareVersions(found.latest, config.version) > 0;
    if ((newer || info.updateAvailable) && (!offers || compareVersions(info.version, found.latest) != 0)) {
        UpdateError refused = UpdateError::make(UpdateError::StatementNotLatest, QString(),
                                                offers ? info.version : QString());
        refused.expected = found.latest;
        // The installed version or an older one, offered again, is no update either way.
        if (!newer && offers && compareVersions(info.version, config.version) <= 0)
            return UpdateError();
        return refused;
    }
    if (newer && signatureDigest(info.signature.toUtf8()) != found.package)
        return UpdateError::make(UpdateError::StatementUncovered, info.downloadUrl);
    return UpdateError();
}

void ReleaseCheck::networkError()
{
    if (current != Asking && current != Cancelled)
        return;
    // Logged for the run's own abort too; the check has no package address yet.
    qDebug() << "DownloadItem::error" << failure.reason(reply) << QString();
    if (current == Cancelled)
        return;
    fail(failure.error(reply, config.checkTimeout));
}
