// The update service's answer: any bytes must give an answer the window can
// act on, and never crash or hang the reader.
#include "fuzzcheck.h"
#include "releasemetadata.h"
#include "updateinfo.h"

#include <QByteArray>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray body = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    const UpdateInfo info = readUpdateInfo(body);

    // Only a readable answer offers anything.
    FUZZ_CHECK(info.readable || (!info.updateAvailable && !info.hasDownloadUrl), info.text);
    FUZZ_CHECK(info.hasDownloadUrl || info.downloadUrl.isEmpty(), info.downloadUrl);
    // A document has a root element, so its text is never empty.
    FUZZ_CHECK(!info.readable || !info.text.isEmpty(), info.text);
    FUZZ_CHECK(info.readable || !info.hasVersion, info.text);
    FUZZ_CHECK(info.readable || info.deltas.isEmpty(), info.text);
    for (const UpdateDelta &delta : info.deltas) {
        FUZZ_CHECK(delta.from == delta.from.trimmed(), delta.from);
        FUZZ_CHECK(delta.hasDownloadUrl || delta.downloadUrl.isEmpty(), delta.downloadUrl);
    }
    FUZZ_CHECK(info.version == info.version.trimmed(), info.version);

    // The version order is an order: reflexive, antisymmetric and transitive, whatever the text.
    const QString other = info.text.left(info.text.size() / 2);
    const QString third = info.text.mid(info.text.size() / 2);
    FUZZ_CHECK(compareVersions(info.version, info.version) == 0, info.version);
    FUZZ_CHECK(compareVersions(info.version, other) == -compareVersions(other, info.version), info.version + other);
    const QString versions[] = {info.version, other, third};
    for (const QString &a : versions) {
        for (const QString &b : versions) {
            for (const QString &c : versions) {
                const int ab = compareVersions(a, b);
                const int bc = compareVersions(b, c);
                const int ac = compareVersions(a, c);
                FUZZ_CHECK(!(ab <= 0 && bc <= 0) || (ac <= 0 && (ac < 0 || (ab == 0 && bc == 0))),
                           a + QLatin1Char('|') + b + QLatin1Char('|') + c);
            }
        }
    }
    return 0;
}
