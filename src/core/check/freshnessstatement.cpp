/*
 * Turns the trusted comment of a freshness signature into a FreshnessStatement and computes the
 * digests that the statement is compared with. Only the form is judged: no signature is verified
 * and no expiry is held against the clock, so a caller verifies the comment before parsing and
 * tests expires afterwards. Digests are lowercase hex on both sides, which makes a plain byte
 * comparison enough.
 */
#include "freshnessstatement.h"

#include "packagesignature.h"
#include "releasemetadata.h"
#include "sha256.h"

#include <QRegularExpression>
#include <QStringList>

namespace {
bool isDigest(const QString &text)
{
    // \z rather than $, which would also accept a line break after the last digit.
    static const QRegularExpression hex(QStringLiteral("\\A[0-9a-f]{64}\\z"));
    return hex.match(text).hasMatch();
}

QByteArray hexDigest(const QByteArray &bytes)
{
    Sha256 hash;
    hash.addData(bytes.constData(), bytes.size());
    return hash.result().toHex();
}

// Exactly YYYY-MM-DDTHH:MM:SSZ: a time without its zone would shift with the user's.
QDateTime parseUtc(const QString &text)
{
    static const QRegularExpression form(QStringLiteral("\\A\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z\\z"));
    if (!form.match(text).hasMatch())
        return QDateTime();
    // The pattern checks the shape only: 2023-02-30T00:00:00Z passes it and comes back invalid
    // here.
    QDateTime time = QDateTime::fromString(text, Qt::ISODate);
    return time.isValid() ? time.toUTC() : QDateTime();
}
} // namespace

QByteArray FreshnessStatement::deltaDigest(const QString &from) const
{
    for (const auto &delta : deltas) {
        // Matched as versions, not as text; of two equal ones the first counts.
        if (compareVersions(delta.first, from) == 0)
            return delta.second;
    }
    return QByteArray();
}

QString FreshnessStatement::field(const QString &name) const
{
    for (const auto &pair : other) {
        if (pair.first == name)
            return pair.second;
    }
    return QString();
}

FreshnessStatement parseFreshnessStatement(const QByteArray &trustedComment)
{
    // Fields are filled as they are read, so a refused statement may already hold a serial: test
    // valid first.
    FreshnessStatement statement;
    const QStringList fields = QString::fromUtf8(trustedComment).split(QLatin1Char(';'));
    const char *const fixed[] = {"tarnwick-statement", "serial", "expires", "latest", "package"};
    if (fields.size() < 5)
        return statement;
    QString values[5];
    for (int i = 0; i < 5; ++i) {
        const QString prefix = QLatin1String(fixed[i]) + QLatin1Char('=');
        if (!fields.at(i).startsWith(prefix))
            return statement;
        values[i] = fields.at(i).mid(prefix.size());
    }
    // Another form is another program's: refused whole rather than half read.
    if (values[0] != QLatin1String("1"))
        return statement;
    // Eighteen digits stay below the qint64 limit of about 9.2e18, so toLongLong cannot overflow.
    static const QRegularExpression number(QStringLiteral("\\A\\d{1,18}\\z"));
    if (!number.match(values[1]).hasMatch())
        return statement;
    statement.serial = values[1].toLongLong();
    statement.expires = parseUtc(values[2]);
    statement.latest = values[3];
    if (!statement.expires.isValid() || statement.latest.isEmpty() || !isDigest(values[4]))
        return statement;
    statement.package = values[4].toLatin1();
    for (int i = 5; i < fields.size(); ++i) {
        const QString &field = fields.at(i);
        const int equals = field.indexOf(QLatin1Char('='));
        // A field without a name or "=" refuses the statement, and so does a closing ";", which
        // leaves an empty field.
        if (equals <= 0)
            return statement;
        const QString name = field.left(equals);
        const QString value = field.mid(equals + 1);
        if (name == QLatin1String("delta")) {
            // The last colon, as a digest holds none: "1:2:" and 64 hex digits give the version
            // "1:2".
            const int colon = value.lastIndexOf(QLatin1Char(':'));
            if (colon <= 0 || !isDigest(value.mid(colon + 1)))
                return statement;
            statement.deltas.append({value.left(colon), value.mid(colon + 1).toLatin1()});
        } else if (name == QLatin1String("notes")) {
            if (!isDigest(value) || !statement.notes.isEmpty())
                return statement;
            statement.notes = value.toLatin1();
        } else {
            statement.other.append({name, value});
        }
    }
    statement.valid = true;
    return statement;
}

QByteArray signatureDigest(const QByteArray &signatureText)
{
    // Hashes the decoded bytes, so indentation or CRLF line ends do not change the digest.
    const MinisignSignature signature = parseMinisignSignature(signatureText);
    if (!signature.valid)
        return QByteArray();
    return hexDigest(signature.globalSignature);
}

QByteArray textDigest(const QString &text)
{
    return hexDigest(text.toUtf8());
}
