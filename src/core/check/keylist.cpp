/*
 * Follows a chain of signed key lists from the build's roots to its last list. The chain is cut
 * into links, one for each run of signatures over the same comment, and the links are checked in
 * order. The roots in force and the last serial pass from link to link, and one bad link refuses
 * the whole chain.
 */
#include "keylist.h"

#include <QRegularExpression>
#include <QStringList>

namespace {
struct Link
{
    QByteArray comment;
    QList<QByteArray> signatures; // each a .minisig text
};

bool parseKeys(const QString &text, QList<SignatureKey> *keys)
{
    keys->clear();
    // No text is a valid, empty list, but a stray comma is not: "KEY," leaves an empty piece that
    // is no key.
    if (text.isEmpty())
        return true;
    for (const QString &piece : text.split(QLatin1Char(','))) {
        SignatureKey key;
        if (!parseSignatureKey(piece.toLatin1(), &key))
            return false;
        keys->append(key);
    }
    return true;
}

// The fields of one list; roots untouched when it names none.
bool parseList(const QByteArray &comment, KeyList *list, bool *namesRoots)
{
    const QStringList fields = QString::fromUtf8(comment).split(QLatin1Char(';'));
    if ((fields.size() != 4 && fields.size() != 5) || fields.at(0) != QLatin1String("tarnwick-keys=1")
        || !fields.at(1).startsWith(QLatin1String("serial=")) || !fields.at(2).startsWith(QLatin1String("release="))
        || !fields.at(3).startsWith(QLatin1String("freshness=")))
        return false;
    static const QRegularExpression number(QStringLiteral("\\A\\d{1,18}\\z"));
    // Skips the length of "serial="; the 8, 10 and 5 below do the same for their prefixes.
    const QString serial = fields.at(1).mid(7);
    if (!number.match(serial).hasMatch())
        return false;
    list->serial = serial.toLongLong();
    if (!parseKeys(fields.at(2).mid(8), &list->release) || !parseKeys(fields.at(3).mid(10), &list->freshness))
        return false;
    *namesRoots = fields.size() == 5;
    if (!*namesRoots)
        return true;
    if (!fields.at(4).startsWith(QLatin1String("root=")))
        return false;
    // Read aside first, so a failure leaves the roots already in list. An empty "root=" is
    // refused, as nobody could sign the next list.
    QList<SignatureKey> roots;
    if (!parseKeys(fields.at(4).mid(5), &roots) || roots.isEmpty())
        return false;
    list->roots = roots;
    return true;
}

// The .minisig texts of the chain, grouped by the list they sign.
bool splitChain(const QByteArray &chain, QList<Link> *links)
{
    QList<QByteArray> lines;
    for (QByteArray line : chain.split('\n')) {
        line = line.trimmed();
        if (!line.isEmpty())
            lines.append(line);
    }
    if (lines.isEmpty() || lines.size() % 4 != 0)
        return false;
    for (int i = 0; i < lines.size(); i += 4) {
        const QByteArray text = lines.at(i) + '\n' + lines.at(i + 1) + '\n' + lines.at(i + 2) + '\n' + lines.at(i + 3) + '\n';
        const MinisignSignature signature = parseMinisignSignature(text);
        if (!signature.valid)
            return false;
        // Only neighbours are grouped: comments X, X, Y make two links, while X, Y, X make three
        // and cannot pass, as serials must rise.
        if (links->isEmpty() || links->last().comment != signature.trustedComment)
            links->append(Link{signature.trustedComment, {}});
        links->last().signatures.append(text);
    }
    return true;
}

bool signedBy(const Link &link, const SignatureKey &key)
{
    for (const QByteArray &text : link.signatures) {
        // One key at a time, to learn whether this very root signed. What is verified is the
        // signature over the comment, which is the list itself.
        if (verifySignatureText(text, {key}, nullptr) == SignatureCheck::Verified)
            return true;
    }
    return false;
}

bool holds(const QList<SignatureKey> &keys, const SignatureKey &key)
{
    for (const SignatureKey &other : keys) {
        // The id is only a label in the key line, so the key bytes must match too.
        if (other.id == key.id && other.key == key.key)
            return true;
    }
    return false;
}
} // namespace

KeyListCheck verifyKeyChain(const QByteArray &chain, const QList<SignatureKey> &builtInRoots, KeyList *newest)
{
    QList<Link> links;
    if (!splitChain(chain, &links))
        return KeyListCheck::Malformed;
    QList<SignatureKey> roots = builtInRoots;
    KeyList list;
    // Below the lowest serial, so the first list may have 0.
    qint64 previous = -1;
    for (const Link &link : links) {
        bool namesRoots = false;
        KeyList next;
        // A list without "root=" keeps the roots in force.
        next.roots = roots;
        if (!parseList(link.comment, &next, &namesRoots))
            return KeyListCheck::Malformed;
        if (next.serial <= previous)
            return KeyListCheck::SerialNotRising;
        bool byRoot = false;
        for (const SignatureKey &root : roots)
            byRoot = byRoot || signedBy(link, root);
        if (!byRoot)
            return KeyListCheck::NotByRoot;
        // A new root proves that its holder made the change, beside the old one.
        for (const SignatureKey &root : next.roots) {
            // With A in force, a list naming B and C needs signatures by A, B and C; a root that
            // stays need not sign.
            if (namesRoots && !holds(roots, root) && !signedBy(link, root))
                return KeyListCheck::NewRootUnsigned;
        }
        roots = next.roots;
        previous = next.serial;
        list = next;
    }
    *newest = list;
    return KeyListCheck::Verified;
}
