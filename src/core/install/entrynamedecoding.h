#ifndef ENTRYNAMEDECODING_H
#define ENTRYNAMEDECODING_H

#include <QByteArray>
#include <QString>

// An entry name as the archive stores it, turned into text so that two
// different stored names never become the same text: UTF-8 when the entry
// says so (general purpose flag bit 11), else the locale's codec when it
// reads the name without loss (packages made on Chinese Windows rely on it),
// else code page 437, the zip format's own.
QString decodeEntryName(const QByteArray &stored, bool utf8Flag);

// Code page 437: every byte has a character of its own.
QString decodeCodePage437(const QByteArray &stored);

#endif // ENTRYNAMEDECODING_H
