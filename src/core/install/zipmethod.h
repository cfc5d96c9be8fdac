#ifndef ZIPMETHOD_H
#define ZIPMETHOD_H

#include <QtGlobal>

// The compression methods a package's entries may use, the zip format's numbers, and its flag of an encrypted entry.
namespace ZipMethod {
constexpr quint16 stored = 0;
constexpr quint16 deflated = 8;
constexpr quint16 encryptedFlag = 1;
}

#endif // ZIPMETHOD_H
