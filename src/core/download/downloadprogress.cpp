#include "downloadprogress.h"

#include <limits>

ProgressBarState progressBarState(qint64 bytesReceived, qint64 bytesTotal)
{
    ProgressBarState state;
    if (bytesTotal == -1) // the server did not tell the size
        return state;
    state.totalKnown = true;
    constexpr qint64 limit = std::numeric_limits<int>::max();
    while (bytesReceived > limit || bytesTotal > limit) {
        bytesReceived >>= 1;
        bytesTotal >>= 1;
    }
    state.value = int(bytesReceived);
    state.maximum = int(bytesTotal);
    return state;
}
