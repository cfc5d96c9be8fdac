#ifndef ZIPMETHOD_H
#define ZIPMETHOD_H

#include <QtGlobal>

// The compression methods a package's entries may use: the zip format's numbers.
namespace ZipMethod {
constexpr quint16 stored = 0;
constexpr quint16 deflated = 8;
}

#endif // ZIPMETHOD_H
