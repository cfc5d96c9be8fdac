#ifndef FRESHNESSSTATEMENT_H
#define FRESHNESSSTATEMENT_H

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QPair>
#include <QString>

// What the online freshness key signs about the answer, as the trusted comment of
// a minisign signature (over the same text):
//   tarnwick-statement=1;serial=N;expires=YYYY-MM-DDTHH:MM:SSZ;latest=VERSION;
//   package=SHA256[;delta=FROM:SHA256]...[;notes=SHA256][;name=value]...
// "package" and each "delta" are the SHA-256 of the decoded global signature of
// the answer's <signature> for that package, so the statement covers what the
// release key signed without being able to sign a release itself. Fields after
// the fixed four may come in any order; a name this program does not read is
// kept in "other" for the checks of later fields.
struct FreshnessStatement
{
    bool valid = false;
    qint64 serial = 0;
    QDateTime expires; // UTC
    QString latest;    // the version the publisher offers now
    QByteArray package; // 64 lowercase hex digits
    QList<QPair<QString, QByteArray>> deltas; // (from, digest)
    QByteArray notes;   // SHA-256 of the answer's notes text; empty: it has none
    QList<QPair<QString, QString>> other;

    // The digest that the statement gives for a delta from this version; empty: none.
    QByteArray deltaDigest(const QString &from) const;
    // The value of a field this program does not read itself; empty: not there.
    QString field(const QString &name) const;
};

FreshnessStatement parseFreshnessStatement(const QByteArray &trustedComment);

// SHA-256, in lowercase hex, of the global signature of a .minisig text; empty when
// the text is none.
QByteArray signatureDigest(const QByteArray &signatureText);

// SHA-256 in lowercase hex of a text as UTF-8, as the statement names the notes.
QByteArray textDigest(const QString &text);

#endif // FRESHNESSSTATEMENT_H
