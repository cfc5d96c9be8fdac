#ifndef FUZZCHECK_H
#define FUZZCHECK_H

#include <QString>

#include <cstdio>
#include <cstdlib>

// Control characters spelled out, so that a NUL in a name shows in the report.
inline QByteArray fuzzVisible(const QString &text)
{
    QByteArray out;
    for (const char c : text.toUtf8()) {
        if (uchar(c) < 0x20 || c == '\\')
            out += "\\x" + QByteArray::number(uchar(c), 16).rightJustified(2, '0');
        else
            out += c;
    }
    return out;
}

// A broken property: say which, with the value that broke it, and abort so
// that libFuzzer keeps the input.
#define FUZZ_CHECK(condition, what)                                                            \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "FUZZ_CHECK failed: %s: %s\n", #condition,                    \
                         fuzzVisible(QString(what)).left(2000).constData());                   \
            std::abort();                                                                      \
        }                                                                                      \
    } while (false)

#endif // FUZZCHECK_H
