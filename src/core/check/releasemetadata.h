#ifndef RELEASEMETADATA_H
#define RELEASEMETADATA_H

#include <QByteArray>
#include <QString>

// A total order of versions. Parts between dots count by number where both are
// digits ("10" after "9"), and a word after any number ("2.0.rc" after
// "2.0.1"); a missing part counts as "0", so "2.0" equals "2.0.0". Right after a
// number, "-", "~" or a letter starts a pre-release, which comes before the
// release it leads to ("2.0.0-rc1", "2.0.1a", "2.0~beta" before "2.0.0", "2.0.1",
// "2.0"), and "+" a build, after it; their fields are ordered as semantic
// versioning orders a pre-release's ("rc.2" before "rc.10", "alpha" before
// "alpha.1" before "beta"). Negative, zero or positive, as a is before, equal
// to or after b. tools/tarnwick-publish orders them the same way.
int compareVersions(const QString &a, const QString &b);

// What the publisher signed about a release: the trusted comment
// "product=...;version=...;file=...;size=...", in that order; then, each
// optional and in this order, ";target=..." (the platform, edition and channel
// it is built for), ";list=..." (the SHA-256 of the package's file list, 64
// lowercase hex digits) and for a delta package ";from=...", the version it
// starts from.
struct ReleaseMetadata
{
    bool valid = false;
    QString product;
    QString version;
    QString file; // the package's file name
    qint64 size = -1;
    QByteArray list; // 32 bytes; empty: not signed
    QString target; // empty: it names none
    QString from; // empty: a whole package
};

ReleaseMetadata parseReleaseComment(const QByteArray &trustedComment);

#endif // RELEASEMETADATA_H
