#include "releasemetadata.h"

#include <QStringList>
#include <QVector>

namespace {
bool allDigits(const QString &part)
{
    if (part.isEmpty())
        return false;
    for (const QChar c : part) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return true;
}

bool isDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

bool isSeparator(QChar c)
{
    return c == QLatin1Char('.') || c == QLatin1Char('-') || c == QLatin1Char('~') || c == QLatin1Char('_')
           || c == QLatin1Char('+');
}

// Digits of any length, without overflowing: fewer digits is smaller once leading zeros are gone.
int compareNumbers(QString a, QString b)
{
    while (a.size() > 1 && a.startsWith(QLatin1Char('0')))
        a.remove(0, 1);
    while (b.size() > 1 && b.startsWith(QLatin1Char('0')))
        b.remove(0, 1);
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return a.compare(b);
}

int sign(int order)
{
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

// A run of digits, or of other characters without the separators in it.
struct Token
{
    bool number = false;
    QString text;
};
using Tokens = QVector<Token>;

Tokens tokensOf(const QString &text)
{
    Tokens tokens;
    int i = 0;
    while (i < text.size()) {
        Token token;
        token.number = isDigit(text.at(i));
        for (; i < text.size() && isDigit(text.at(i)) == token.number; ++i) {
            if (token.number || !isSeparator(text.at(i)))
                token.text += text.at(i);
        }
        if (!token.text.isEmpty())
            tokens.append(token);
    }
    return tokens;
}

// As semantic versioning orders the fields of a pre-release: numbers before
// words, and a list before any longer one that it begins.
int compareTokens(const Tokens &a, const Tokens &b)
{
    for (int i = 0; i < qMin(a.size(), b.size()); ++i) {
        const Token &x = a.at(i);
        const Token &y = b.at(i);
        if (x.number != y.number)
            return x.number ? -1 : 1;
        const int order = sign(x.number ? compareNumbers(x.text, y.text) : x.text.compare(y.text));
        if (order != 0)
            return order;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// A part between dots: nothing, a number, or a word; in that order.
struct Part
{
    enum Kind { Empty, Number, Word } kind = Number;
    QString digits = QStringLiteral("0");
    Tokens word;
};

int compareParts(const Part &a, const Part &b)
{
    if (a.kind != b.kind)
        return a.kind < b.kind ? -1 : 1;
    if (a.kind == Part::Number)
        return sign(compareNumbers(a.digits, b.digits));
    if (a.kind == Part::Word)
        return compareTokens(a.word, b.word);
    return 0;
}

// The parts, then what ends them: a pre-release ("-rc1", "a", "~beta" right
// after a number) before the bare release, and a build ("+1") after it.
struct Version
{
    QVector<Part> parts;
    enum End { PreRelease, Release, Build } end = Release;
    Tokens suffix;
};

Version versionOf(const QString &text)
{
    Version version;
    int i = 0;
    for (;;) {
        Part part;
        if (i < text.size() && isDigit(text.at(i))) {
            const int first = i;
            while (i < text.size() && isDigit(text.at(i)))
                ++i;
            part.digits = text.mid(first, i - first);
            version.parts.append(part);
            if (i == text.size())
                return version;
            const QChar next = text.at(i);
            if (next != QLatin1Char('.')) {
                version.end = next == QLatin1Char('+') ? Version::Build : Version::PreRelease;
                // One separator says where the suffix starts; a letter is the suffix.
                version.suffix = tokensOf(text.mid(isSeparator(next) ? i + 1 : i));
                return version;
            }
        } else {
            const int dot = text.indexOf(QLatin1Char('.'), i);
            const int last = dot < 0 ? text.size() : dot;
            part.kind = last == i ? Part::Empty : Part::Word;
            part.word = tokensOf(text.mid(i, last - i));
            version.parts.append(part);
            if (dot < 0)
                return version;
            i = dot;
        }
        ++i; // past the dot
    }
}
} // namespace

int compareVersions(const QString &a, const QString &b)
{
    const Version left = versionOf(a);
    const Version right = versionOf(b);
    // A missing part is a 0: "2.0" is "2.0.0".
    const Part zero;
    for (int i = 0; i < qMax(left.parts.size(), right.parts.size()); ++i) {
        const int order = compareParts(i < left.parts.size() ? left.parts.at(i) : zero,
                                       i < right.parts.size() ? right.parts.at(i) : zero);
        if (order != 0)
            return order;
    }
    if (left.end != right.end)
        return left.end < right.end ? -1 : 1;
    return compareTokens(left.suffix, right.suffix);
}

namespace {
bool isLowerHex(const QString &text, int length)
{
    if (text.size() != length)
        return false;
    for (const QChar c : text) {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    }
    return true;
}
} // namespace

ReleaseMetadata parseReleaseComment(const QByteArray &trustedComment)
{
    ReleaseMetadata metadata;
    const QString text = QString::fromUtf8(trustedComment);
    const QStringList fields = text.split(QLatin1Char(';'));
    // Every comment names these, in this order; the rest follow, each at most once, in theirs.
    const char *const keys[] = {"product=", "version=", "file=", "size="};
    const char *const optionalKeys[] = {"target=", "list=", "from="};
    constexpr int required = int(sizeof keys / sizeof *keys);
    constexpr int optional = int(sizeof optionalKeys / sizeof *optionalKeys);
    if (fields.size() < required || fields.size() > required + optional)
        return metadata;
    QString values[required];
    for (int i = 0; i < required; ++i) {
        if (!fields.at(i).startsWith(QLatin1String(keys[i])))
            return metadata;
        values[i] = fields.at(i).mid(int(qstrlen(keys[i])));
        if (values[i].isEmpty())
            return metadata;
    }
    QString optionalValues[optional];
    int next = 0;
    for (int i = required; i < fields.size(); ++i) {
        while (next < optional && !fields.at(i).startsWith(QLatin1String(optionalKeys[next])))
            ++next;
        if (next == optional)
            return metadata; // unknown, twice or out of order
        optionalValues[next] = fields.at(i).mid(int(qstrlen(optionalKeys[next])));
        if (optionalValues[next].isEmpty())
            return metadata;
        ++next;
    }
    // The size in plain decimal digits, nothing around them.
    if (!allDigits(values[3]) || values[3].size() > 18)
        return metadata;
    const QString &list = optionalValues[1];
    if (!list.isEmpty() && !isLowerHex(list, 64))
        return metadata;
    metadata.product = values[0];
    metadata.version = values[1];
    metadata.file = values[2];
    metadata.size = values[3].toLongLong();
    metadata.target = optionalValues[0];
    metadata.list = QByteArray::fromHex(list.toLatin1());
    metadata.from = optionalValues[2];
    metadata.valid = true;
    return metadata;
}
