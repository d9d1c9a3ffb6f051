/*
 * Exercises minisign key parsing, signature parsing and verification, together with the base64
 * helpers used to build damaged input. Keys and signatures come from a test signer, so their texts
 * are produced while the tests run and then altered in chosen ways. In the table-driven part a
 * signature text is parsed, checked against bytes in memory and again against a temporary file
 * holding the same bytes, and the fault that results is compared with the expected one. The other
 * tests cover the forms a key can take, malformed keys, base64 padding and a file that cannot be
 * read.
 */
#include "common/minisign.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/minisign_signer.h"
#include "support/temp_dir.h"

namespace kestrin_test {
namespace {

namespace ms = kestrin_common::minisign;

// The span points into the caller's text without copying it, so the text must outlive the use of
// the span. A temporary string is fine inside a single call expression, because it lives until the
// end of that expression.
std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Replaces the base64 line `index` of a signature file with `replacement`.
std::string with_line(const std::string& text, std::size_t index, const std::string& replacement) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  // at() throws for an index past the last line, so a wrong index fails the test instead of
  // writing out of bounds.
  lines.at(index) = replacement;
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// The second argument supplies the key id, as 0xa1 shows up below as A1 eight times. The first
// selects the key pair itself, which is how one case gets a different key under the same id.
const MinisignSigner kSigner(0x11, 0xa1);
const std::string kData = "the exact bytes of a package\n";

TEST(Minisign, PublicKeyInItsCompiledInFormIs152Characters) {
  // A key file's text (comment and key line) as base64: the length a build
  // compiles in.
  EXPECT_EQ(kSigner.encoded_public_key().size(), 152u);
  const auto key = ms::parse_encoded_public_key(kSigner.encoded_public_key());
  ASSERT_TRUE(key) << key.error().detail;
  EXPECT_EQ(ms::key_id_text(key->key_id), "A1A1A1A1A1A1A1A1");
  // The key line alone reads the same key.
  const auto text = kSigner.public_key_text();
  // Skips the comment line by starting just after the first newline.
  const auto line_only = ms::parse_public_key(text.substr(text.find('\n') + 1));
  ASSERT_TRUE(line_only);
  EXPECT_EQ(line_only->key, key->key);
}

struct Case {
  const char* name;
  // Held as a function, so signing happens when the case runs and not when the table is built.
  std::function<std::string()> signature;  // the signature file's text
  // The bytes to check, which in the failing cases may differ from the bytes that were signed.
  std::string data;
  std::optional<ms::Fault> fault;          // none: verifies
};

class MinisignVerify : public ::testing::TestWithParam<Case> {};

// A text that fails to parse yields its fault at once and skips verification. Otherwise both entry
// points run, and they must agree on success and on the fault.
TEST_P(MinisignVerify, OverBytesAndOverTheFile) {
  const Case& c = GetParam();
  const auto key = ms::parse_public_key(kSigner.public_key_text()).value();
  const auto parsed = ms::parse_signature(c.signature());
  std::optional<ms::Fault> fault;
  if (!parsed) {
    fault = parsed.error().fault;
  } else {
    const auto result = ms::verify(key, *parsed, bytes(c.data));
    if (!result) fault = result.error().fault;
    TempDir dir;
    const auto file = dir.path() / "data.bin";
    // The temporary stream closes at the end of this statement, so the bytes are flushed before
    // verify_file opens the file. Binary mode keeps them exact.
    std::ofstream(file, std::ios::binary) << c.data;
    const auto from_file = ms::verify_file(key, *parsed, file);
    EXPECT_EQ(from_file.has_value(), result.has_value());
    if (!from_file && !result) {
      EXPECT_EQ(from_file.error().fault, result.error().fault);
    }
  }
  EXPECT_EQ(fault, c.fault);
}

// The last argument turns the name of each case into part of the test name, so names must be
// unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, MinisignVerify,
    ::testing::Values(
        Case{"PrehashedSignature", [] { return kSigner.sign(kData, true); }, kData, std::nullopt},
        Case{"PlainSignature", [] { return kSigner.sign(kData, false); }, kData, std::nullopt},
        Case{"EmptyData", [] { return kSigner.sign("", true); }, "", std::nullopt},
        Case{"OneByteChanged", [] { return kSigner.sign(kData, true); },
             "the exact bytes of a packagf\n", ms::Fault::BadSignature},
        Case{"OneByteChangedPlain", [] { return kSigner.sign(kData, false); },
             "The exact bytes of a package\n", ms::Fault::BadSignature},
        Case{"DataCutShort", [] { return kSigner.sign(kData, true); }, kData.substr(0, 10),
             ms::Fault::BadSignature},
        Case{"AnotherKey", [] { return MinisignSigner(0x22, 0xb2).sign(kData); }, kData,
             ms::Fault::KeyMismatch},
        // A forger who copies the key id still cannot sign.
        Case{"AnotherKeyWithTheSameId", [] { return MinisignSigner(0x22, 0xa1).sign(kData); },
             kData, ms::Fault::BadSignature},
        Case{"TrustedCommentEdited",
             [] {
               const auto text = kSigner.sign(kData);
               return with_line(text, 2, "trusted comment: timestamp:1");
             },
             kData, ms::Fault::BadTrustedComment},
        Case{"NoSignatureAtAll", [] { return std::string(); }, kData,
             ms::Fault::MalformedSignature},
        Case{"NotBase64", [] { return with_line(kSigner.sign(kData), 1, "not base64!"); }, kData,
             ms::Fault::MalformedSignature},
        Case{"UnknownAlgorithm",
             [] {
               // Two letters and 72 more bytes make 74, the size of a real signature blob (2
               // algorithm, 8 key id, 64 signature). The length is therefore right and the unknown
               // algorithm is what gets refused.
               return with_line(kSigner.sign(kData), 1,
                                ms::base64_encode(bytes("XX" + std::string(72, 'a'))));
             },
             kData, ms::Fault::MalformedSignature},
        Case{"CarriageReturnLineEnds",
             [] {
               std::string out;
               for (char ch : kSigner.sign(kData)) {
                 // The trusted comment is signed too, so a carriage return left on the end of it
                 // would break verification.
                 if (ch == '\n') out += "\r\n";
                 else out += ch;
               }
               return out;
             },
             kData, std::nullopt}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Minisign, MalformedKeysAreRefused) {
  // In order: no text, no key line, a key line of only 3 decoded bytes, and one of 42 bytes, the
  // right length, whose first two bytes are not a known algorithm.
  for (const std::string& text :
       {std::string(""), std::string("untrusted comment: x\n"), std::string("untrusted comment: x\nAAAA\n"),
        std::string("untrusted comment: x\n") + ms::base64_encode(bytes(std::string(42, 'x'))) + "\n"}) {
    const auto key = ms::parse_public_key(text);
    ASSERT_FALSE(key) << text;
    EXPECT_EQ(key.error().fault, ms::Fault::MalformedKey);
  }
  EXPECT_FALSE(ms::parse_encoded_public_key("not base64"));
}

TEST(Minisign, Base64RoundTripsAndRefusesBrokenPadding) {
  for (std::string text : {"", "a", "ab", "abc", "abcd", "\xff\x00\x01"}) {
    if (text.empty()) continue;
    // The lengths cover each amount of padding: "a" becomes "YQ==", "ab" becomes "YWI=" and "abc"
    // becomes "YWJj".
    EXPECT_EQ(ms::base64_decode(ms::base64_encode(bytes(text))), text);
  }
  // The three refusals are a character after the padding, padding in the middle, and a length that
  // is not a multiple of four.
  EXPECT_FALSE(ms::base64_decode("YQ=a"));
  EXPECT_FALSE(ms::base64_decode("Y=Q="));
  EXPECT_FALSE(ms::base64_decode("YWJ"));
}

TEST(Minisign, MissingFileIsAReadFailure) {
  const auto key = ms::parse_public_key(kSigner.public_key_text()).value();
  const auto signature = ms::parse_signature(kSigner.sign(kData)).value();
  // Key and signature are both valid here, so the unreadable path is the only thing left to fail,
  // and it must not be reported as a bad signature.
  const auto result = ms::verify_file(key, signature, "/nonexistent/package.tar.gz");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().fault, ms::Fault::Read);
}

}  // namespace
}  // namespace kestrin_test
