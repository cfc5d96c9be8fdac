#ifndef OFFER_H
#define OFFER_H

#include "packagesignature.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

// A package that the service's answer names, and what vouches for it.
struct OfferedPackage
{
    QString url;
    QByteArray signature;   // the answer's "signature" for it: the package's .minisig text
    QString version;        // what the answer or the signature names; empty: not said
    qint64 signedSize = -1; // the package's size as the publisher signed it; -1: unsigned
    bool delta = false;     // made from the installed version
    std::optional<QList<SignatureKey>> keys; // the release keys of the answer's key list; none: the build's
    QByteArray listHash;    // the SHA-256 of its file list as the publisher signed it; empty: not signed
};

// What a check offers: the package to take, and when that is a delta, the
// whole package to take in its place if the delta does not fit the installation.
struct Offer
{
    OfferedPackage package;
    std::optional<OfferedPackage> fallback;
    QString notes; // the release's notes as plain text, bounded; empty: none
};

#endif // OFFER_H
