#include "threads.h"

#include <QThread>

#include <atomic>
#include <memory>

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

WorkerThreads &WorkerThreads::shared()
{
    static WorkerThreads workers(threadCount());
    return workers;
}

WorkerThreads::WorkerThreads(int count)
{
    for (int i = 0; i < count; ++i)
        threads.emplace_back(&WorkerThreads::loop, this);
}

WorkerThreads::~WorkerThreads()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        quit = true;
    }
    queued.notify_all();
    for (std::thread &thread : threads)
        thread.join();
}

void WorkerThreads::loop()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        queued.wait(lock, [this] { return quit || !tasks.empty(); });
        if (tasks.empty())
            return;
        const std::function<void()> task = std::move(tasks.front());
        tasks.pop_front();
        lock.unlock();
        task();
        lock.lock();
    }
}

void WorkerThreads::post(std::function<void()> task)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        tasks.push_back(std::move(task));
    }
    queued.notify_one();
}

void WorkerThreads::forEach(size_t items, int workers, const std::function<void(size_t)> &work)
{
    // The helpers share the items with the caller; one that starts only after
    // the caller is done finds the loop closed, so nothing waits for threads that are busy elsewhere.
    struct Loop
    {
        std::atomic<size_t> next{0};
        std::mutex mutex;
        std::condition_variable left;
        int running = 0;
        bool closed = false;
    };
    const auto shared = std::make_shared<Loop>();
    const std::function<void(size_t)> *toDo = &work;
    const auto share = [shared, items, toDo] {
        for (size_t i = shared->next++; i < items; i = shared->next++)
            (*toDo)(i);
    };
    for (int t = 1; t < qMin(workers, count()); ++t) {
        post([shared, share] {
            {
                std::lock_guard<std::mutex> lock(shared->mutex);
                if (shared->closed)
                    return;
                ++shared->running;
            }
            share();
            std::lock_guard<std::mutex> lock(shared->mutex);
            if (--shared->running == 0)
                shared->left.notify_all();
        });
    }
    share();
    std::unique_lock<std::mutex> lock(shared->mutex);
    shared->closed = true;
    shared->left.wait(lock, [&] { return shared->running == 0; });
}
