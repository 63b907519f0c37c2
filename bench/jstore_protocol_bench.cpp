// The store protocol server over one loopback connection: pipelined pings,
// and pipelined calls carrying 1 KB each, through the same server code the
// jstore binary runs (in process, on its own thread).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "in_process_store.h"
#include "svc_iproto.h"
#include "svc_msgpack.h"

namespace {

using namespace jorvane;
namespace iproto = svc::iproto;

// The store with a procedure that accepts anything.
class Store : public jstore::testing::InProcessStore {
 public:
  Store()
      : InProcessStore([](jstore::Config& c) { c.service.log_level = "info"; }, [](jstore::Service& s) {
          s.dispatcher().add("bench.accept", [](const jstore::CallRequest&) -> jstore::ProcedureResult {
            return std::optional<std::string>();
          });
        }) {}
};

// Returns a connected socket with the greeting already read, or -1.
int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  // Keeps the kernel from holding back small writes while it waits for acknowledgements, which
  // would distort the batches of one.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  char greeting[128];
  size_t got = 0;
  // A read may return only part of the 128 bytes. The whole greeting must be consumed here, or the
  // frame reader would take its rest for the start of a reply.
  while (got < sizeof greeting) {
    ssize_t n = ::read(fd, greeting + got, sizeof greeting - got);
    if (n <= 0) return -1;
    got += static_cast<size_t>(n);
  }
  return fd;
}

// Sends `batch` copies of `frame`, then reads as many replies.
void run_batches(benchmark::State& state, const std::string& one_frame) {
  Store store;
  int fd = connect_to(store.port());
  if (fd < 0) {
    state.SkipWithError("cannot connect");
    return;
  }
  const int batch = static_cast<int>(state.range(0));
  std::string frames;
  // The frames are exact copies with the same request number, so replies are counted and not
  // matched to requests.
  for (int i = 0; i < batch; ++i) frames += one_frame;
  iproto::FrameReader reader(1 << 24);
  char buf[65536];
  for (auto _ : state) {
    size_t sent = 0;
    // The whole batch goes out before a reply is read, and write may accept only part of it at a
    // time.
    while (sent < frames.size()) {
      ssize_t n = ::write(fd, frames.data() + sent, frames.size() - sent);
      if (n <= 0) return state.SkipWithError("write failed");
      sent += static_cast<size_t>(n);
    }
    int replies = 0;
    while (replies < batch) {
      std::string_view payload;
      svc::Error e;
      // Frames already buffered are used up before the socket is read again. One read can bring
      // many replies, and another read after the last of them would block with nothing left to
      // come.
      auto st = reader.next(&payload, &e);
      if (st == iproto::FrameReader::State::frame) {
        ++replies;
        continue;
      }
      if (st == iproto::FrameReader::State::error) return state.SkipWithError("bad reply");
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return state.SkipWithError("read failed");
      reader.feed(buf, static_cast<size_t>(n));
    }
  }
  // Items are requests, so 100 iterations with a batch of 64 count as 6,400. Bytes cover what was
  // sent, not the replies.
  state.SetItemsProcessed(state.iterations() * batch);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frames.size()));
  ::close(fd);
}

void BM_PipelinedPings(benchmark::State& state) {
  std::string frame;
  // The byte 0x80 is an empty MessagePack map, so the ping has a body without keys.
  iproto::append_request(frame, iproto::kPing, 1, "\x80");
  run_batches(state, frame);
}
// The server works on another thread, so wall time is needed to include its share.
BENCHMARK(BM_PipelinedPings)->Arg(1)->Arg(64)->Arg(512)->UseRealTime();

void BM_PipelinedCalls1KB(benchmark::State& state) {
  std::string tuple;
  // The argument list is an array of one string of 1,024 bytes.
  svc::mp::Writer(tuple).array(1).str(std::string(1024, 'r'));
  std::string frame;
  iproto::append_request(frame, iproto::kCall, 1, iproto::call_body("bench.accept", tuple));
  run_batches(state, frame);
}
BENCHMARK(BM_PipelinedCalls1KB)->Arg(1)->Arg(64)->Arg(512)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
