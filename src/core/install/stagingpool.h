#ifndef STAGINGPOOL_H
#define STAGINGPOOL_H

#include "filestager.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class EntryReader;
class PackageSource;

// The staging of one installation, on the worker threads (WorkerThreads),
// with a reader of the package for each thread at work. What it stages at once stays
// within a memory budget (an entry larger than the budget is staged alone),
// one exclusive file at a time goes beside the others, and a few batches per
// thread wait queued, which bounds the temporaries open at once. A batch is
// staged by one thread, file after file: small files of one folder go
// together, so that threads seldom create files in the same folder and a hand
// over costs one wake per batch. Files are taken back in the order they were
// offered; the pool's owner is one thread.
class StagingPool
{
public:
    using Work = std::function<void(StagedFile &file, EntryReader &reader, const StagingPool &pool)>;
    using File = std::shared_ptr<StagedFile>;
    using Batch = std::vector<File>;

    // The compressed and inflated bytes of the entries being staged at once.
    static constexpr qint64 memoryBudget = 64 << 20;

    // Up to threads at once reading from source (which outlives the pool), each doing work.
    StagingPool(int threads, PackageSource *source, Work work);
    ~StagingPool(); // skips what is queued and waits for what is being staged
    StagingPool(const StagingPool &) = delete;
    StagingPool &operator=(const StagingPool &) = delete;

    // Queues the file when there is room for it; else waits until a file
    // finishes, a package read is done, or the interval passes, and gives false.
    bool offer(File file, std::chrono::milliseconds interval);
    // The same for files staged one after another on one thread, in their order; the
    // batch is left as it was when it gives false.
    bool offer(Batch &batch, std::chrono::milliseconds interval);
    // The next file in offered order once it is finished; null: none yet.
    File takeFinished();
    bool isEmpty() const;
    // Unless the first file handed out is finished: until a file finishes, a package read is done, or the interval passes.
    void waitForFirst(std::chrono::milliseconds interval);
    // Files of a later order than this are not staged: one of it stopped the run.
    void stopAfter(int order) { lastOrder = order; }
    bool isSkipped(int order) const { return order > lastOrder; }
    // Tells waiters that the package was read, for progress.
    void wake() { finished.notify_all(); }
    // Stops staging; once every file handed out is finished, gives them back.
    std::deque<File> abandon();

private:
    void stageNext();

    Work work;
    PackageSource *source;
    mutable std::mutex mutex;         // guards everything below but the atomics
    std::condition_variable finished; // a file finished, or the package read
    std::condition_variable idle;     // no batch of the pool left on the threads
    std::deque<Batch> queue;          // not started
    std::deque<File> inFlight;        // handed out and not yet taken back
    qint64 reserved = 0;
    int exclusive = 0;
    size_t queueLimit = 0;
    int posted = 0; // batches handed to the threads and not yet staged
    std::vector<std::unique_ptr<EntryReader>> readers; // of the threads not at work
    std::atomic<int> lastOrder{INT_MAX};
};

#endif // STAGINGPOOL_H
