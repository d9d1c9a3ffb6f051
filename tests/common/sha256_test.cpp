// SHA-256: known digests, pieces against the whole, files and cancellation.
#include <gtest/gtest.h>

#include <string>

#include "common/sha256.h"
#include "support/temp_dir.h"

namespace {

namespace sha256 = kestrin_common::sha256;
using kestrin_test::TempDir;
using kestrin_test::write_file;

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string input;
    std::string digest;
  };
  // The third input is 56 bytes long. With the 0x80 byte and the 8-byte length it needs 65 bytes,
  // one more than a block, so the padding spills into a second block.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Case& c : cases) {
    sha256::Hasher hasher;
    hasher.update(c.input);
    EXPECT_EQ(hasher.hex_digest(), c.digest) << c.input;
  }
}

TEST(Sha256, PiecesGiveTheDigestOfTheWholeAndDigestDoesNotEndTheHasher) {
  std::string whole;
  // The cast keeps the low byte. As 31 is odd, the sequence runs through all 256 byte values
  // before it repeats.
  for (int i = 0; i < 100000; ++i) whole.push_back(static_cast<char>(i * 31));
  sha256::Hasher once;
  once.update(whole);
  sha256::Hasher pieces;
  pieces.update(std::string_view(whole).substr(0, 1));
  const std::string early = pieces.hex_digest();  // must not disturb the running state
  // The pieces are 1, 65535 and 34464 bytes. The first leaves a partly filled block, and the
  // second starts inside it and ends on a block boundary at 65536.
  pieces.update(std::string_view(whole).substr(1, 65535));
  pieces.update(std::string_view(whole).substr(65536));
  EXPECT_EQ(pieces.hex_digest(), once.hex_digest());
  EXPECT_NE(early, once.hex_digest());
  // After a reset the digest is that of empty input, so no earlier bytes remain.
  pieces.reset();
  EXPECT_EQ(pieces.hex_digest(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha256, FilesHashAsTheirBytesAndCancellationStopsEarlyWithoutAnError) {
  TempDir dir;
  // Three full reads and a tail of 5 bytes, so the last read is a short one.
  const std::string bytes(3 * sha256::kFileReadBytes + 5, 'k');
  write_file(dir / "big.bin", bytes);
  sha256::Hasher expected;
  expected.update(bytes);
  auto digest = sha256::hash_file(dir / "big.bin");
  ASSERT_TRUE(digest.has_value()) << digest.error();
  EXPECT_EQ(*digest, expected.hex_digest());

  kestrin_common::CancelFlag cancel;
  // Set before the call, so no bytes are hashed. The result is still a value, a count of 0, and
  // callers cannot take success to mean that the whole file was hashed.
  cancel.cancel();
  sha256::Hasher stopped;
  auto count = sha256::hash_file_into(dir / "big.bin", stopped, cancel);
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 0u);

  EXPECT_FALSE(sha256::hash_file(dir / "missing.bin").has_value());
}

}  // namespace
