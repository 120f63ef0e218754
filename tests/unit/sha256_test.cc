#include "core/sha256.h"

#include <gtest/gtest.h>

namespace varo {
namespace {

// FIPS 180-4 examples (NIST CSRC "SHA256.pdf", "SHA2_Additional.pdf").
TEST(Sha256, FipsVectors) {
  struct Case {
    const char* name;
    std::string input;
    const char* digest;
  } cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"896 bits",
       "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {"one million a", std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {"55 bytes (padding fits one block)", std::string(55, 'a'),
       "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {"56 bytes (padding needs a second block)", std::string(56, 'a'),
       "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {"binary with NUL", std::string("\0\xff\0", 3),
       "2c8d07cd986f58eb210bd800133d6645c7340c59865377c8ea431cebca0b3113"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sha256_hex(c.input), c.digest);
  }
}

// Fed piece by piece, as a download is, the digest is the one of the whole: pieces that split
// a 64-byte block anywhere, empty pieces, and one byte at a time.
TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
  std::string input;
  for (int i = 0; i < 1000; ++i) input += static_cast<char>(i * 31 + 7);
  const std::string whole = sha256_hex(input);
  for (size_t piece : {size_t{1}, size_t{3}, size_t{63}, size_t{64}, size_t{65}, size_t{999}, size_t{4096}}) {
    SCOPED_TRACE(piece);
    Sha256 hash;
    hash.update("");
    for (size_t at = 0; at < input.size(); at += piece) hash.update(std::string_view(input).substr(at, piece));
    EXPECT_EQ(hash.finish_hex(), whole);
  }
}

}  // namespace
}  // namespace varo
