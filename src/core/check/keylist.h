#ifndef KEYLIST_H
#define KEYLIST_H

#include "packagesignature.h"

#include <QByteArray>
#include <QList>

// The keys a build's offline root keys vouch for, so that release and freshness keys
// can change without a new build. One list is the trusted comment
//   tarnwick-keys=1;serial=N;release=KEY[,KEY]...;freshness=[KEY[,KEY]...][;root=KEY[,KEY]...]
// (each KEY the base64 line of a minisign.pub) of one or more .minisig texts, one per
// root that signs it. A chain is such lists one after another, serials rising: each is
// signed by a root that the one before left in force (the build's for the first), and
// a list that names new roots ("root=") by each new one too.
struct KeyList
{
    qint64 serial = 0;
    QList<SignatureKey> release;
    QList<SignatureKey> freshness;
    QList<SignatureKey> roots; // in force after this list
};

enum class KeyListCheck {
    Verified,
    Malformed,       // not .minisig texts over key lists
    NotByRoot,       // a list without a signature by a root in force
    NewRootUnsigned, // a new root that did not sign the list that names it
    SerialNotRising, // a list whose serial is not above the one before it
};

// Verifies a chain from the build's roots; newest receives its last list.
KeyListCheck verifyKeyChain(const QByteArray &chain, const QList<SignatureKey> &roots, KeyList *newest);

#endif // KEYLIST_H
