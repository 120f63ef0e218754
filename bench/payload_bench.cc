// The footer reader must cost the same whatever the size of the executable it sits on: it reads
// the last 24 bytes and the JSON, never the whole file. This measures reading the footer of a
// small and of a very large (virtual) executable in one run and prints the ratio of the two,
// along with the bytes each read actually touched.
//   build/native/payload_bench
#include <chrono>
#include <cstdio>
#include <string>

#include "startup/payload.h"

namespace {

// An executable of `size` bytes whose content is generated on demand, with a real footer.
class VirtualExe : public varo::ReadableFile {
 public:
  VirtualExe(uint64_t body_size, std::string footer) : body_(body_size), footer_(std::move(footer)) {}
  varo::Result<uint64_t> size() override { return body_ + footer_.size(); }
  varo::Result<std::string> read_at(int64_t offset, size_t length) override {
    if (offset < 0) return varo::fail("negative seek");
    bytes_read += length;
    std::string out(length, 'M');
    for (size_t i = 0; i < length; ++i) {
      uint64_t pos = static_cast<uint64_t>(offset) + i;
      if (pos >= body_) out[i] = footer_[pos - body_];
    }
    return out;
  }
  uint64_t bytes_read = 0;

 private:
  uint64_t body_;
  std::string footer_;
};

struct Sample {
  double seconds_per_read;
  uint64_t bytes_per_read;
};

Sample measure(uint64_t body_size, int rounds) {
  std::string json = R"({"server_url":"https://portal.example","site_id":"s","enrollment_key":"k"})";
  VirtualExe exe(body_size, varo::encode_footer(json));
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    auto payload = varo::read_payload_footer(exe);
    if (!payload || !*payload) {
      std::fprintf(stderr, "footer not read\n");
      std::exit(1);
    }
  }
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return {elapsed.count() / rounds, exe.bytes_read / static_cast<uint64_t>(rounds)};
}

}  // namespace

int main() {
  const int rounds = 20000;
  Sample small = measure(64 * 1024, rounds);
  Sample large = measure(uint64_t{8} * 1024 * 1024 * 1024, rounds);
  std::printf("footer of a 64 KiB exe: %.3f us, %llu bytes read\n", small.seconds_per_read * 1e6,
              static_cast<unsigned long long>(small.bytes_per_read));
  std::printf("footer of an 8 GiB exe: %.3f us, %llu bytes read\n", large.seconds_per_read * 1e6,
              static_cast<unsigned long long>(large.bytes_per_read));
  std::printf("time ratio large/small: %.2f (goal: about 1)\n",
              large.seconds_per_read / small.seconds_per_read);
  std::printf("bytes ratio large/small: %.2f (goal: exactly 1)\n",
              static_cast<double>(large.bytes_per_read) / static_cast<double>(small.bytes_per_read));
  return large.bytes_per_read == small.bytes_per_read ? 0 : 1;
}
