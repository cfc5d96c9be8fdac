#include "stagingpool.h"

#include "entryreader.h"
#include "threads.h"

namespace {
// Batches handed out ahead of the threads, which bounds the temporaries open at once.
constexpr int queuedPerThread = 4;
} // namespace

StagingPool::StagingPool(int count, PackageSource *from, Work toDo)
    : work(std::move(toDo))
    , source(from)
    , queueLimit(size_t(qMax(count, 1)) * queuedPerThread)
{
    source->setReadHandler([this] { wake(); });
}

StagingPool::~StagingPool()
{
    lastOrder = -1;
    std::unique_lock<std::mutex> lock(mutex);
    idle.wait(lock, [this] { return posted == 0; });
    lock.unlock();
    source->setReadHandler({});
}

// One batch, the oldest queued, on a worker thread.
void StagingPool::stageNext()
{
    std::unique_lock<std::mutex> lock(mutex);
    const Batch batch = std::move(queue.front());
    queue.pop_front();
    std::unique_ptr<EntryReader> reader;
    if (!readers.empty()) {
        reader = std::move(readers.back());
        readers.pop_back();
    }
    lock.unlock();
    if (!reader)
        reader = std::make_unique<EntryReader>(*source);
    for (const File &file : batch)
        work(*file, *reader, *this);
    lock.lock();
    readers.push_back(std::move(reader));
    for (const File &file : batch) {
        file->finished = true;
        reserved -= file->reserved;
        exclusive -= file->exclusive ? 1 : 0;
    }
    finished.notify_all();
    if (--posted == 0)
        idle.notify_all();
}

bool StagingPool::offer(File file, std::chrono::milliseconds interval)
{
    Batch batch{std::move(file)};
    return offer(batch, interval);
}

bool StagingPool::offer(Batch &batch, std::chrono::milliseconds interval)
{
    qint64 size = 0;
    int exclusives = 0;
    for (const File &file : batch) {
        size += file->reserved;
        exclusives += file->exclusive ? 1 : 0;
    }
    std::unique_lock<std::mutex> lock(mutex);
    // A batch larger than the budget waits until it is staged alone.
    const bool room = (reserved == 0 || reserved + size <= memoryBudget) && !(exclusives > 0 && exclusive > 0);
    if (!room || queue.size() >= queueLimit) {
        finished.wait_for(lock, interval);
        return false;
    }
    reserved += size;
    exclusive += exclusives;
    inFlight.insert(inFlight.end(), batch.begin(), batch.end());
    queue.push_back(std::move(batch));
    batch.clear();
    ++posted;
    lock.unlock();
    // Each task stages the oldest batch: files are staged in the order they were offered.
    WorkerThreads::shared().post([this] { stageNext(); });
    return true;
}

StagingPool::File StagingPool::takeFinished()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (inFlight.empty() || !inFlight.front()->finished)
        return File();
    File file = inFlight.front();
    inFlight.pop_front();
    return file;
}

bool StagingPool::isEmpty() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return inFlight.empty();
}

void StagingPool::waitForFirst(std::chrono::milliseconds interval)
{
    std::unique_lock<std::mutex> lock(mutex);
    if (inFlight.empty() || inFlight.front()->finished)
        return;
    finished.wait_for(lock, interval);
}

std::deque<StagingPool::File> StagingPool::abandon()
{
    lastOrder = -1;
    std::deque<File> left;
    std::unique_lock<std::mutex> lock(mutex);
    finished.wait(lock, [this] {
        for (const File &file : inFlight) {
            if (!file->finished)
                return false;
        }
        return true;
    });
    left.swap(inFlight);
    return left;
}
