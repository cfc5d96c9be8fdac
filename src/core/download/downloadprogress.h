#ifndef DOWNLOADPROGRESS_H
#define DOWNLOADPROGRESS_H

#include <QtGlobal>

// What the progress bar shows for a download notification.
struct ProgressBarState
{
    int value = 0;
    int maximum = 0; // 0 with value 0: the bar shows that it is busy
    bool totalKnown = false;
};

// The bar holds ints: counts beyond that range are scaled down together,
// so that a package over 2 GiB still shows the right proportion.
ProgressBarState progressBarState(qint64 bytesReceived, qint64 bytesTotal);

#endif // DOWNLOADPROGRESS_H
