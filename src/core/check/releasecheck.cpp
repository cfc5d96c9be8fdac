#include "releasecheck.h"

#include "checkurl.h"
#include "packagefilename.h"
#include "releasemetadata.h"
#include "rollout.h"
#include "runlog.h"
#include "updateconfig.h"
#include "updateinfo.h"

#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QTimer>
#include <QUrl>

namespace {
// An answer is a few lines; anything longer is not one, and must not fill the memory.
constexpr qint64 maxAnswerBytes = 1024 * 1024;
// The longest a statement's serial binds: what a stolen freshness key can freeze.
constexpr int maxStatementDays = 31;

// The release's notes as the offer box shows them; longer ones are cut there.
constexpr int maxNotesLength = 4000;

// Plain text of lines: no control characters but line breaks and tabs, and no
// more than the box shows.
QString plainNotes(const QString &text)
{
    QString notes;
    notes.reserve(qMin(text.size(), maxNotesLength + 1));
    for (int i = 0; i < text.size() && notes.size() <= maxNotesLength; ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('\r')) {
            if (i + 1 >= text.size() || text.at(i + 1) != QLatin1Char('\n'))
                notes += QLatin1Char('\n');
        } else if (c == QLatin1Char('\n') || c == QLatin1Char('\t') || (c.category() != QChar::Other_Control
                                                                    && c.category() != QChar::Other_Format)) {
            notes += c;
        }
    }
    notes = notes.trimmed();
    if (notes.size() <= maxNotesLength)
        return notes;
    // Cut between characters, never inside a pair of surrogates.
    int cut = maxNotesLength;
    if (notes.at(cut - 1).isHighSurrogate())
        --cut;
    return notes.left(cut) + QChar(0x2026);
}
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
    if (config.checkDeadline > 0) {
        deadline = new QTimer(this);
        deadline->setSingleShot(true);
        // A coarse timer may fire a twentieth early.
        deadline->setTimerType(Qt::PreciseTimer);
        connect(deadline, &QTimer::timeout, this, &ReleaseCheck::deadlinePassed);
        deadline->start(config.checkDeadline);
    }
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

void ReleaseCheck::deadlinePassed()
{
    if (current != Asking)
        return;
    // An answer that trickles in keeps the idle timeout away for ever.
    fail(UpdateError::make(UpdateError::CheckTooSlow, reply->url().toString(), QString(),
                           (config.checkDeadline + 999) / 1000));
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
    // Steering, not trust: it holds a genuine release back from some installations for a while.
    if (!rolloutReachesThis(info)) {
        current = Answered;
        emit noUpdate();
        return;
    }
    // Notes the statement does not sign are not the publisher's words: none are shown.
    if (info.hasNotes && stated && textDigest(info.notes) != statement.notes)
        log->write(QStringLiteral("notes: not the ones the statement signs; not shown"));
    else if (info.hasNotes)
        offer.notes = plainNotes(info.notes);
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
    // Another platform, edition or channel; a build that names none takes what names none.
    if (release.target != config.target)
        return refusal(UpdateError::OtherTarget, release.target, config.target);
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

// With a statement, the rollout and the critical flag are the ones it signs: an
// answer changed on the way could otherwise hold a genuine release back for good.
UpdateInfo ReleaseCheck::steeringOf(const UpdateInfo &info) const
{
    if (!stated)
        return info;
    UpdateInfo signedSteering = info;
    signedSteering.critical = statement.field(QStringLiteral("critical")) == QLatin1String("true");
    const QStringList rollout = statement.field(QStringLiteral("rollout")).split(QLatin1Char(','));
    signedSteering.hasRollout = rollout.size() == 2 || rollout.size() == 3;
    signedSteering.rollout = UpdateRollout();
    if (signedSteering.hasRollout) {
        signedSteering.rollout.start = rollout.at(0);
        signedSteering.rollout.share = rollout.at(1);
        signedSteering.rollout.days = rollout.value(2);
    }
    const bool same = signedSteering.critical == info.critical && signedSteering.hasRollout == info.hasRollout
                      && (!info.hasRollout
                          || (signedSteering.rollout.start == info.rollout.start
                              && signedSteering.rollout.share == info.rollout.share
                              && signedSteering.rollout.days == info.rollout.days));
    if (!same)
        log->write(QStringLiteral("rollout: the answer's is not the one its statement signs; the statement's holds"));
    return signedSteering;
}

bool ReleaseCheck::rolloutReachesThis(const UpdateInfo &answered) const
{
    const UpdateInfo info = steeringOf(answered);
    if (!info.hasRollout)
        return true;
    if (info.critical) {
        log->write(QStringLiteral("rollout: a critical release, offered to every installation"));
        return true;
    }
    const Rollout rollout = readRollout(info.rollout.start, info.rollout.share, info.rollout.days);
    if (!rollout.valid) {
        // Better late than to every installation at once.
        log->write(QStringLiteral("rollout: unreadable (start %1, share %2, days %3): not offered")
                       .arg(info.rollout.start, info.rollout.share, info.rollout.days));
        return false;
    }
    const int number = config.rolloutNumber >= 0 ? config.rolloutNumber
                                                 : int(QRandomGenerator::global()->bounded(maxRolloutNumber + 1));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const qint64 share = rolloutShareAt(rollout, now);
    const bool reached = rolloutReaches(rollout, number, now);
    log->write(QStringLiteral("rollout: from %1, now %2 of 1000000 installations; this one is number %3: %4")
                   .arg(rollout.start.toString(Qt::ISODate), share < 0 ? QStringLiteral("none") : QString::number(share))
                   .arg(number)
                   .arg(reached ? QStringLiteral("offered") : QStringLiteral("not yet offered")));
    return reached;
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
