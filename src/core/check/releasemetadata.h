#ifndef RELEASEMETADATA_H
#define RELEASEMETADATA_H

#include <QByteArray>
#include <QString>

// Orders versions part by part at the dots: numerically where both parts are
// all digits ("10" after "9"), else as text; a missing part counts as "0", so
// "2.0" equals "2.0.0". Negative, zero or positive, as a is before, equal to or
// after b.
int compareVersions(const QString &a, const QString &b);

// What the publisher signed about a release: the trusted comment
// "product=...;version=...;file=...;size=...", in that order; then, each where
// it is said and in this order, ";target=..." (the platform, edition and channel
// it is built for) and, for a delta package, ";from=..." (the version it starts from).
struct ReleaseMetadata
{
    bool valid = false;
    QString product;
    QString version;
    QString file; // the package's file name
    qint64 size = -1;
    QString target; // empty: it names none
    QString from; // empty: a whole package
};

ReleaseMetadata parseReleaseComment(const QByteArray &trustedComment);

#endif // RELEASEMETADATA_H
