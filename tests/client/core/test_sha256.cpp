/*
 * Checks SHA-256 digests against known values, with each input fed whole or in pieces, and checks
 * that one object can be used again once its result is taken. Fixed pieces go through addData()
 * and must give the digest of the whole input, while the reuse test also compares with the static
 * hash().
 */
#include "client/core/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using orvel::Sha256;

namespace {

struct Vector {
    const char *name;
    std::string input;
    std::size_t piece; // fed in pieces of this many bytes; 0 means all at once
    const char *digest;
};

// These 56 bytes plus a padding byte and the 8-byte length make 65, one more than a 64-byte block,
// so the padding spills into a second block.
const std::string kTwoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

class KnownDigests : public ::testing::TestWithParam<Vector> {};

TEST_P(KnownDigests, MatchesTheStandardVectors) {
    const Vector &v = GetParam();
    Sha256 digest;
    if (v.piece == 0) {
        digest.addData(v.input.data(), v.input.size());
    } else {
        // The last piece is cut to what is left: a million bytes in pieces of 4093 make 244 full
        // pieces and one of 1308.
        for (std::size_t at = 0; at < v.input.size(); at += v.piece) {
            digest.addData(v.input.data() + at, std::min(v.piece, v.input.size() - at));
        }
    }
    EXPECT_EQ(digest.hexResult(), v.digest);
}

INSTANTIATE_TEST_SUITE_P(
    Sha256, KnownDigests,
    ::testing::Values(
        Vector{"empty", "", 0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        Vector{"abc", "abc", 0, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        Vector{"twoBlocks", kTwoBlocks, 0,
               "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        // Pieces that do not line up with the 64-byte blocks.
        Vector{"twoBlocksByteByByte", kTwoBlocks, 1,
               "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        Vector{"millionA", std::string(1000000, 'a'), 0,
               "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        Vector{"millionAInOddPieces", std::string(1000000, 'a'), 4093,
               "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}),
    [](const ::testing::TestParamInfo<Vector> &info) { return std::string(info.param.name); });

TEST(Sha256, StartsOverAfterAResult) {
    Sha256 digest;
    digest.addData("abc", 3);
    const Sha256::Digest first = digest.result();
    EXPECT_EQ(orvel::toLowerHex(first),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Taking the result put the object back to its start, so with nothing added this is the digest
    // of empty input.
    EXPECT_EQ(digest.hexResult(),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Sha256::hash("abc", 3),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

} // namespace
