#include "threads.h"

#include <QThread>

#ifdef Q_OS_LINUX
#include <sched.h>
#endif

namespace {
constexpr int maxThreads = 8;
} // namespace

int threadCount()
{
    int count = 0;
#ifdef Q_OS_LINUX
    // The processors this process may run on: taskset and cgroups count.
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        count = CPU_COUNT(&set);
#endif
    if (count <= 0)
        count = QThread::idealThreadCount();
    return qBound(1, count, maxThreads);
}
