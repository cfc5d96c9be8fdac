// The publisher's keys that this program trusts. A file of its own, compiled
// with the key list: a program built with other keys links another copy of it
// in place of the library's.
#include "packagesignature.h"

#include <QByteArray>
#include <QtDebug>

#ifndef TARNWICK_UPDATE_PUBLIC_KEY
#define TARNWICK_UPDATE_PUBLIC_KEY ""
#endif

bool signaturesRequired()
{
    // A key list that does not parse still requires signatures: it trusts nothing.
    return !QByteArray(TARNWICK_UPDATE_PUBLIC_KEY).trimmed().isEmpty();
}

QList<SignatureKey> builtInSignatureKeys()
{
    QList<SignatureKey> keys;
    if (!parseSignatureKeys(TARNWICK_UPDATE_PUBLIC_KEY, &keys))
        qWarning("TARNWICK_UPDATE_PUBLIC_KEY holds a malformed key; no package will verify");
    return keys;
}
