// libFuzzer target over the store protocol's frame reader and decoders: the
// bytes a client can send.  Each input is read twice, whole and cut at a
// point taken from its first byte, and both reads must give the same frames
// and the same end; every frame is decoded as a request and as a reply, and
// every value is printed.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "svc_iproto.h"
#include "svc_msgpack.h"

namespace {

using namespace jorvane::svc;

constexpr uint64_t kMaxFrame = 1 << 16;

struct Read {
  std::vector<std::string> frames;
  std::string error;
};

Read read_all(const uint8_t* data, size_t size, size_t cut) {
  iproto::FrameReader reader(kMaxFrame);
  Read out;
  size_t pieces[2][2] = {{0, cut}, {cut, size}};
  for (auto& piece : pieces) {
    reader.feed(reinterpret_cast<const char*>(data) + piece[0], piece[1] - piece[0]);
    while (true) {
      std::string_view payload;
      Error e;
      iproto::FrameReader::State st = reader.next(&payload, &e);
      if (st == iproto::FrameReader::State::need_more) break;
      if (st == iproto::FrameReader::State::error) {
        out.error = e.text();
        return out;
      }
      out.frames.emplace_back(payload);
    }
  }
  return out;
}

void warn(void*, const std::string&) {}

void decode(const std::string& frame) {
  Result<iproto::Message> m = iproto::decode_message(frame, warn, nullptr);
  if (m.ok()) {
    (void)iproto::request_code(m->header);
    (void)iproto::request_sync(m->header);
    for (const auto& [k, v] : m->body.entries) (void)mp::to_text(v, 256);
  }
  Result<iproto::Reply> r = iproto::decode_reply(frame);
  if (r.ok() && r->data.data != nullptr) (void)mp::to_text(r->data, 256);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  Read whole = read_all(data, size, size);
  Read split = read_all(data, size, cut);
  if (whole.frames != split.frames || whole.error != split.error) std::abort();
  for (const std::string& f : whole.frames) decode(f);
  return 0;
}
