// The persistent file queue (queueManager.engine "file"): enqueues of one
// request (as add_request gives them) and of 150 (add_requests' largest
// batch), and a take of 100 with 10,000 and 100,000 items queued -- a take
// renumbers every item left, so its cost grows with the queue.  The file is
// in /dev/shm, as the default path puts it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "jstore_config.h"
#include "queue/file_queue.h"

namespace {

using namespace jorvane;
using jorvane::jstore::model::RequestMeta;
using jorvane::jstore::queue::FileQueue;
using jorvane::jstore::queue::QueueFile;

struct Bench {
  Bench() {
    path = "/dev/shm/jstore-file-queue-bench-" + std::to_string(::getpid());
    std::filesystem::remove(path);
    file = std::move(QueueFile::Open(path, jstore::kDefaultQueueFileMaxBytes, svc::Logger())).value();
    queue = std::move(FileQueue::NewFileQueue(file, "bench", jstore::model::QueueOptions{}, nullptr, nullptr)).value();
  }
  ~Bench() {
    queue.reset();
    (void)file->Close();
    file.reset();
    std::filesystem::remove(path);
  }
  std::vector<RequestMeta> metas(size_t n) {
    std::vector<RequestMeta> out(n);
    for (RequestMeta& m : out) {
      m.RequestID = ++next;
      m.RequestSize = 2000;
    }
    return out;
  }
  std::string path;
  std::shared_ptr<QueueFile> file;
  jstore::queue::QueuePtr queue;
  uint64_t next = 0;
};

void BM_Enqueue(benchmark::State& state) {
  Bench b;
  const size_t n = static_cast<size_t>(state.range(0));
  uint64_t queued = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<RequestMeta> in = b.metas(n);
    if (queued > 200000) {  // keep the queue (and the renumbering of the drain) bounded
      while (b.queue->Dequeue(100000, 0).ok()) {
      }
      queued = 0;
    }
    state.ResumeTiming();
    if (!b.queue->Enqueue(in).ok()) state.SkipWithError("enqueue failed");
    queued += n;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_Enqueue)->Arg(1)->Arg(150)->Unit(benchmark::kMicrosecond);

// A take of 100 with range(0) items queued; the queue is filled back
// outside the timing.
void BM_Take100(benchmark::State& state) {
  Bench b;
  const size_t queued = static_cast<size_t>(state.range(0));
  for (size_t done = 0; done < queued; done += 1000) (void)b.queue->Enqueue(b.metas(1000));
  for (auto _ : state) {
    auto taken = b.queue->Dequeue(100, 0);
    if (!taken.ok() || taken->size() != 100) state.SkipWithError("take failed");
    state.PauseTiming();
    (void)b.queue->Enqueue(b.metas(100));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 100));
}
BENCHMARK(BM_Take100)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
