#ifndef THREADS_H
#define THREADS_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Threads worth running at once for staging and tidying up: the processors
// this process may run on, at most 8.
int threadCount();

// The one set of threads that stages, hashes and tidies up, started at the
// first use and kept for the process: a commit's steps and the removal of the
// old copies run on the threads that staged instead of starting their own.
// Its tasks are short (a batch of files, a share of a loop), so that one
// user never holds the threads from another.
class WorkerThreads
{
public:
    static WorkerThreads &shared();

    ~WorkerThreads(); // waits for the tasks queued
    WorkerThreads(const WorkerThreads &) = delete;
    WorkerThreads &operator=(const WorkerThreads &) = delete;

    int count() const { return int(threads.size()); }
    // Runs task on one of the threads, later.
    void post(std::function<void()> task);
    // work(i) for every i below items, on up to workers threads at once, the
    // calling thread one of them; returns once every i is done.
    void forEach(size_t items, int workers, const std::function<void(size_t)> &work);

private:
    explicit WorkerThreads(int count);
    void loop();

    std::mutex mutex;
    std::condition_variable queued;
    std::deque<std::function<void()>> tasks;
    bool quit = false;
    std::vector<std::thread> threads;
};

#endif // THREADS_H
