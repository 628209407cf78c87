// Digests against the published vectors and against OpenSSL's libcrypto, on every code path.
#include "SymmetricTestUtil.h"

#include "netsdk/crypto/hash.h"

#include <openssl/evp.h>

#include <cstring>

using namespace cryptotest;

namespace {

// Runs the digests and compares them with published values, with OpenSSL and, for Murmur3, with a
// reference written below. Digest feeds a message in one Update and DigestInPieces feeds the same
// bytes in several, so equal results show that buffering between calls does not change the digest.
// Both take their functions from the row CryptoHashGet returns and call Init, Update and Final in
// that order on a local state. A negative outputLength asks Digest for the full size, while a
// shorter one changes only what Final writes, as Init is still given the full size.
Bytes Digest(CryptoHashTypeE type, const Bytes& data, int32_t outputLength = -1) {
    const CryptoHashT* hash = CryptoHashGet(type);
    CryptoHashStateT state;
    if (outputLength < 0) {
        outputLength = hash->hashSize;
    }
    Bytes out(static_cast<size_t>(outputLength));
    hash->Init(&state, hash->hashSize);
    hash->Update(&state, data.data(), static_cast<int32_t>(data.size()));
    hash->Final(&state, out.data(), outputLength);
    return out;
}

// Hashes data with one Update for each cut and a last one for the rest. Cuts are piece lengths,
// not offsets: 100 bytes with cuts 1, 63, 64, 65, 1000 go in as 1, 63, 36, 0, 0 and a final 0.
Bytes DigestInPieces(CryptoHashTypeE type, const Bytes& data, const std::vector<size_t>& cuts) {
    const CryptoHashT* hash = CryptoHashGet(type);
    CryptoHashStateT state;
    Bytes out(static_cast<size_t>(hash->hashSize));
    hash->Init(&state, hash->hashSize);
    size_t at = 0;
    for (size_t cut : cuts) {
        // Limiting the piece to what is left keeps at within data.size(), so the unsigned
        // subtraction cannot wrap. Once the data is used up, the remaining cuts become empty
        // updates, which must not alter the digest.
        size_t piece = std::min(cut, data.size() - at);
        hash->Update(&state, data.data() + at, static_cast<int32_t>(piece));
        at += piece;
    }
    hash->Update(&state, data.data() + at, static_cast<int32_t>(data.size() - at));
    hash->Final(&state, out.data(), hash->hashSize);
    return out;
}

// Murmur3 is absent because OpenSSL offers nothing to compare it with; it has its own test below.
const CryptoHashTypeE kDigestTypes[] = {CRYPTO_HASH_MD5,    CRYPTO_HASH_SHA1,   CRYPTO_HASH_SHA224,
                                        CRYPTO_HASH_SHA256, CRYPTO_HASH_SHA384, CRYPTO_HASH_SHA512};

} // namespace

TEST(CryptoHash, TableRowsAndUnknownTypes) {
    // Digest sizes in bytes, indexed by type - 1. The value 16 appears twice because Murmur3 and
    // MD5 both give 16 bytes.
    const int32_t sizes[] = {16, 16, 20, 28, 32, 48, 64};
    for (int type = 1; type <= 7; type++) {
        const CryptoHashT* hash = CryptoHashGet(static_cast<CryptoHashTypeE>(type));
        ASSERT_NE(hash, nullptr);
        EXPECT_EQ(hash->type, type);
        EXPECT_EQ(hash->hashSize, sizes[type - 1]);
        EXPECT_EQ(CryptoHashGetSize(static_cast<CryptoHashTypeE>(type)), sizes[type - 1]);
    }
    // 0 and 8 are the nearest values outside the valid range 1 to 7, so the lookup has to check
    // both ends.
    for (int type : {0, 8, -1, 100}) {
        EXPECT_EQ(CryptoHashGet(static_cast<CryptoHashTypeE>(type)), nullptr);
        EXPECT_EQ(CryptoHashGetSize(static_cast<CryptoHashTypeE>(type)), -1);
    }
}

TEST(CryptoHash, PublishedVectors) {
    struct Vector {
        CryptoHashTypeE type;
        std::string message;
        std::string digest;
    };
    // 1000000 is 15625 * 64, so for SHA-1 and SHA-256 the message ends on a block boundary and the
    // padding takes a block of its own.
    const std::string million(1000000, 'a');
    // 112 bytes. With the 0x80 byte and the 16-byte length field that makes 129, one more than the
    // 128-byte block of SHA-384 and SHA-512, so the padding spills into a second block.
    const std::string two = "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopq"
                            "klmnopqrlmnopqrsmnopqrstnopqrstu";
    const Vector vectors[] = {
        // RFC 1321 appendix A.5
        {CRYPTO_HASH_MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {CRYPTO_HASH_MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {CRYPTO_HASH_MD5, "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        // FIPS 180-4 examples
        {CRYPTO_HASH_SHA1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {CRYPTO_HASH_SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {CRYPTO_HASH_SHA1, million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {CRYPTO_HASH_SHA224, "", "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
        {CRYPTO_HASH_SHA224, "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
        {CRYPTO_HASH_SHA256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {CRYPTO_HASH_SHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {CRYPTO_HASH_SHA256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {CRYPTO_HASH_SHA256, million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {CRYPTO_HASH_SHA384, "",
         "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
        {CRYPTO_HASH_SHA384, "abc",
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {CRYPTO_HASH_SHA384, two,
         "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
        {CRYPTO_HASH_SHA512, "",
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b"
         "931bd4741"
         "7a81a538327af927da3e"},
        {CRYPTO_HASH_SHA512, "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454"
         "d4423643c"
         "e80e2a9ac94fa54ca49f"},
        {CRYPTO_HASH_SHA512, two,
         "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d"
         "329eeb6dd"
         "26545e96e55b874be909"},
    };
    for (const CodePath& path : CodePaths()) {
        PathScope scope(path);
        for (const Vector& v : vectors) {
            // The trace gives the message length and not the text, which may be a million
            // characters long.
            SCOPED_TRACE(std::to_string(v.type) + " over " + std::to_string(v.message.size()) + " bytes");
            EXPECT_EQ(ToHex(Digest(v.type, Ascii(v.message))), v.digest);
        }
    }
}

TEST(CryptoHash, Md5TextForms) {
    CryptoMd5T state;
    char text[40];
    std::memset(text, 'x', sizeof(text));
    CryptoMd5Init(&state, 16);
    CryptoMd5Update(&state, "abc", 3);
    // With 40 bytes of room, Final writes 32 hex digits and a NUL instead of the 16 raw bytes.
    CryptoMd5Final(&state, text, 40);
    EXPECT_STREQ(text, "900150983cd24fb0d6963f7d28e17f72");
    // The NUL lands in text[32], so this is the first byte that must stay untouched.
    EXPECT_EQ(text[33], 'x');

    // a negative length counts a NUL-terminated string
    uint8_t counted[16];
    CryptoMd5Init(&state, 16);
    // The terminating NUL is not hashed: the digest equals the one for an explicit length of 3.
    CryptoMd5Update(&state, "abc", -1);
    CryptoMd5Final(&state, counted, 16);
    EXPECT_EQ(ToHex(counted, 16), "900150983cd24fb0d6963f7d28e17f72");

    // up to 32 bytes of output the binary digest is truncated
    uint8_t shortOut[8];
    uint8_t wide[32];
    std::memset(wide, 0xee, sizeof(wide));
    CryptoMd5Init(&state, 16);
    CryptoMd5Update(&state, "abc", 3);
    CryptoMd5Final(&state, shortOut, 8);
    EXPECT_EQ(ToHex(shortOut, 8), "900150983cd24fb0");
    CryptoMd5Init(&state, 16);
    CryptoMd5Update(&state, "abc", 3);
    CryptoMd5Final(&state, wide, 32);
    EXPECT_EQ(ToHex(wide, 16), "900150983cd24fb0d6963f7d28e17f72");
    // The digest has only 16 bytes, so a request for 32 stops there and the rest of the buffer is
    // not cleared.
    EXPECT_EQ(wide[16], 0xee);
}

TEST(CryptoHash, MatchesOpenSslForAllLengthsAndSplits) {
    std::mt19937 rng(1234);
    // 55 and 111 are the longest messages whose padding still fits in one block: 55 + 1 + 8 = 64
    // and 111 + 1 + 16 = 128. One byte more needs another block.
    const std::vector<size_t> lengths = InterestingLengths(rng);
    for (const CodePath& path : CodePaths()) {
        PathScope scope(path);
        for (CryptoHashTypeE type : kDigestTypes) {
            for (size_t length : lengths) {
                SCOPED_TRACE("type " + std::to_string(type) + " length " + std::to_string(length));
                Bytes data = RandomBytes(rng, length);
                Bytes expected = OpenSslHash(type, data);
                ASSERT_EQ(Digest(type, data), expected);
                // The pieces probe the block buffer: 1 + 63 fills 64 bytes exactly, adding 64
                // reaches 128, and 65 then leaves one byte over.
                EXPECT_EQ(DigestInPieces(type, data, {1, 63, 64, 65, 1000}), expected);
                std::vector<size_t> cuts;
                for (int i = 0; i < 6; i++) {
                    // length + 1 avoids a remainder by zero for empty data and allows a cut of the
                    // whole length. The sum of the cuts may exceed the data, since DigestInPieces
                    // limits each piece.
                    cuts.push_back(rng() % (length + 1));
                }
                EXPECT_EQ(DigestInPieces(type, data, cuts), expected);
            }
        }
    }
}

TEST(CryptoHash, ShortOutputIsPrefix) {
    Bytes data = Ascii("abc");
    for (CryptoHashTypeE type : kDigestTypes) {
        Bytes full = Digest(type, data);
        // 12 is below the smallest digest here, the 16 bytes of MD5, so each type is really
        // truncated.
        Bytes part = Digest(type, data, 12);
        EXPECT_EQ(part, Bytes(full.begin(), full.begin() + 12));
    }
}

namespace {

// Straight one-shot MurmurHash3_x64_128 with separate lane seeds, written from the published algorithm.
Bytes MurmurReference(const Bytes& data, uint64_t h1, uint64_t h2) {
    const uint64_t c1 = 0x87c37b91114253d5ull, c2 = 0x4cf5ad432745937full;
    // r must lie between 1 and 63, because r = 0 would shift by 64, which is undefined. The
    // callers use 27, 31 and 33.
    auto rotl = [](uint64_t x, int r) { return (x << r) | (x >> (64 - r)); };
    auto fmix = [](uint64_t k) {
        k ^= k >> 33;
        k *= 0xff51afd7ed558ccdull;
        k ^= k >> 33;
        k *= 0xc4ceb9fe1a85ec53ull;
        k ^= k >> 33;
        return k;
    };
    // Whole 16-byte blocks go through the loop and the remaining 0 to 15 bytes through the switch:
    // 37 bytes are two blocks and a tail of 5.
    const size_t blocks = data.size() / 16;
    for (size_t i = 0; i < blocks; i++) {
        uint64_t k1, k2;
        // memcpy allows any alignment and reads in the byte order of the host. The switch below
        // assembles its words with the low byte first, so the two agree on little-endian machines.
        std::memcpy(&k1, data.data() + 16 * i, 8);
        std::memcpy(&k2, data.data() + 16 * i + 8, 8);
        k1 *= c1, k1 = rotl(k1, 31), k1 *= c2, h1 ^= k1;
        // h1 takes in the old h2, and h2 further down takes in the new h1, so the two halves of
        // the round cannot be swapped.
        h1 = rotl(h1, 27), h1 += h2, h1 = h1 * 5 + 0x52dce729;
        k2 *= c2, k2 = rotl(k2, 33), k2 *= c1, h2 ^= k2;
        h2 = rotl(h2, 31), h2 += h1, h2 = h2 * 5 + 0x38495ab5;
    }
    const uint8_t* tail = data.data() + 16 * blocks;
    uint64_t k1 = 0, k2 = 0;
    // Enters at the number of leftover bytes and falls through to case 1. With 10 left, cases 10
    // and 9 build k2 and mix it into h2, then cases 8 to 1 build k1 for h1. With none left, no
    // case matches and tail is not read.
    switch (data.size() & 15) {
    case 15:
        k2 ^= uint64_t(tail[14]) << 48;
        [[fallthrough]];
    case 14:
        k2 ^= uint64_t(tail[13]) << 40;
        [[fallthrough]];
    case 13:
        k2 ^= uint64_t(tail[12]) << 32;
        [[fallthrough]];
    case 12:
        k2 ^= uint64_t(tail[11]) << 24;
        [[fallthrough]];
    case 11:
        k2 ^= uint64_t(tail[10]) << 16;
        [[fallthrough]];
    case 10:
        k2 ^= uint64_t(tail[9]) << 8;
        [[fallthrough]];
    case 9:
        k2 ^= uint64_t(tail[8]);
        k2 *= c2, k2 = rotl(k2, 33), k2 *= c1, h2 ^= k2;
        [[fallthrough]];
    case 8:
        k1 ^= uint64_t(tail[7]) << 56;
        [[fallthrough]];
    case 7:
        k1 ^= uint64_t(tail[6]) << 48;
        [[fallthrough]];
    case 6:
        k1 ^= uint64_t(tail[5]) << 40;
        [[fallthrough]];
    case 5:
        k1 ^= uint64_t(tail[4]) << 32;
        [[fallthrough]];
    case 4:
        k1 ^= uint64_t(tail[3]) << 24;
        [[fallthrough]];
    case 3:
        k1 ^= uint64_t(tail[2]) << 16;
        [[fallthrough]];
    case 2:
        k1 ^= uint64_t(tail[1]) << 8;
        [[fallthrough]];
    case 1:
        k1 ^= uint64_t(tail[0]);
        k1 *= c1, k1 = rotl(k1, 31), k1 *= c2, h1 ^= k1;
    }
    // Mixing in the length separates inputs that differ only in trailing zero bytes, which would
    // otherwise give the same tail words.
    h1 ^= data.size(), h2 ^= data.size();
    h1 += h2, h2 += h1;
    h1 = fmix(h1), h2 = fmix(h2);
    h1 += h2, h2 += h1;
    Bytes out(16);
    std::memcpy(out.data(), &h1, 8);
    std::memcpy(out.data() + 8, &h2, 8);
    return out;
}

} // namespace

TEST(CryptoHash, Murmur3MatchesReferenceAndSplits) {
    // with both lanes zero the algorithm is the plain seed-0 MurmurHash3: empty input hashes to zero
    CryptoMurmur3T state;
    // One byte more than the digest, so that the length 17 tried below still lies within the
    // buffer.
    uint8_t out[17];
    CryptoMurmur3Init(&state, 16);
    // Init loads nonzero lanes, so they have to be cleared after it and not before.
    state.h1 = state.h2 = 0;
    CryptoMurmur3Final(&state, out, 16);
    EXPECT_EQ(ToHex(out, 16), std::string(32, '0'));

    std::mt19937 rng(99);
    for (size_t length : InterestingLengths(rng)) {
        SCOPED_TRACE(length);
        Bytes data = RandomBytes(rng, length);
        // The two seeds are the lanes that Init is expected to start from.
        Bytes expected = MurmurReference(data, 0x67452301efcdab89ull, 0x98badcfe10325476ull);
        EXPECT_EQ(Digest(CRYPTO_HASH_MURMUR3, data), expected);
        // The pieces straddle the 16-byte block: 1 + 15 fills it, 16 passes through whole, 17
        // leaves one byte waiting and 7 makes that 8.
        EXPECT_EQ(DigestInPieces(CRYPTO_HASH_MURMUR3, data, {1, 15, 16, 17, 7}), expected);
    }

    // output lengths outside 1..16 write nothing
    for (int32_t bad : {0, 17, -1}) {
        std::memset(out, 0xab, sizeof(out));
        CryptoMurmur3Init(&state, 16);
        CryptoMurmur3Update(&state, "abc", 3);
        CryptoMurmur3Final(&state, out, bad);
        // Unlike MD5, which caps a larger request at its 16 bytes, Murmur3 writes nothing when
        // asked for 17.
        EXPECT_EQ(out[0], 0xab);
    }
    Bytes full = Digest(CRYPTO_HASH_MURMUR3, Ascii("abc"));
    EXPECT_EQ(Digest(CRYPTO_HASH_MURMUR3, Ascii("abc"), 4), Bytes(full.begin(), full.begin() + 4));
}

TEST(CryptoHash, StateMovesBetweenCodePaths) {
    // a digest started on one code path and finished on another is the same digest
    std::mt19937 rng(17);
    Bytes data = RandomBytes(rng, 1000);
    Bytes expected = OpenSslHash(CRYPTO_HASH_SHA256, data);
    const std::vector<CodePath> paths = CodePaths();
    for (const CodePath& first : paths) {
        for (const CodePath& second : paths) {
            CryptoSha2T sha;
            CryptoCpuSetMask(first.mask);
            CryptoSha2Init(&sha, 32);
            // 300 is 4 * 64 + 44, so the second path takes over a partly filled block as well as
            // the running hash words.
            CryptoSha2Update(&sha, data.data(), 300);
            // The scope has to open between the two updates, since that is where the path changes.
            PathScope scope(second);
            CryptoSha2Update(&sha, data.data() + 300, 700);
            uint8_t digest[32];
            CryptoSha2Final(&sha, digest, 32);
            EXPECT_EQ(Bytes(digest, digest + 32), expected) << first.name;
        }
    }
}
