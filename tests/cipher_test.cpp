/*
 * Checks the AES-GCM stream ciphers and the password-based key derivation, both against themselves
 * and against Python's implementations, run as child processes. Most cipher tests take the key
 * from SharedKey, build a cipher with MustCipher, and seal and open reproducible bytes from
 * Pattern. The key derivation tests make their own Config objects, because a Config keeps its key
 * after the first getKey, and some of them compare a derivation counter before and after. The
 * comparisons with Python need python3 with the cryptography package and the timeout command on
 * the machine.
 */
#include "vorl/cipher.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <barrier>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "vorl/const.hpp"
#include "vorl/mux.hpp"

namespace vorl {
namespace {

using Bytes = std::vector<uint8_t>;

// The salt built into the program; peers depend on it, so a change must fail here.
constexpr const char* saltText = "173d9d329307cd657310fecb799bcae9";

// Two lower-case digits per byte, high half first (10 gives "0a"): the same form as Python's
// hex(), so results compare as text.
std::string Hex(std::span<const uint8_t> b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t v : b) {
        s += digits[v >> 4];
        s += digits[v & 15];
    }
    return s;
}

Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    // The odd factor 131 gives 256 different values before the product repeats modulo 256, and i
    // >> 7 then shifts the next run by 2, so misplaced blocks show up. With seed 3 the bytes begin
    // 3, 134, 9 (265 modulo 256).
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 131 + (i >> 7));
    return b;
}

// Runs a Python snippet (arguments are hex strings or plain words) under a time
// bound and returns its standard output without the trailing line break.
std::string Python(const std::string& script, const std::vector<std::string>& args) {
    // The script stands between single quotes for the shell, so it must not contain one itself;
    // the snippets below use double quotes for their strings.
    std::string cmd = "timeout 60 python3 -c '" + script + "'";
    // The quotes also keep an empty argument in place, as the hex of an empty password is, so that
    // the positions in sys.argv do not shift.
    for (const auto& a : args) cmd += " '" + a + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        ADD_FAILURE() << "popen failed for: " << cmd;
        return {};
    }
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = pclose(p);
    // A run stopped by the time bound fails here too, since timeout then exits with 124. EXPECT
    // and not ASSERT, because a fatal assertion can't be used in a function that returns a value;
    // callers get whatever output there was.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "python3 failed (is python3-cryptography installed?), status " << status << ", command: " << cmd;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// AES-GCM seal by Python's cryptography package, with the nonce built there from the stream ID.
std::string PythonSeal(std::span<const uint8_t> key, uint32_t streamID, std::span<const uint8_t> plain) {
    // The stream ID travels as a decimal number and the bytes as hex. encrypt() returns the
    // ciphertext with its 16-byte tag appended, which is the layout that Seal has to produce.
    return Python(
        "import sys\n"
        "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
        "key, sid, plain = bytes.fromhex(sys.argv[1]), int(sys.argv[2]), bytes.fromhex(sys.argv[3])\n"
        "nonce = sid.to_bytes(4, \"big\") + bytes(8)\n"
        "print(AESGCM(key).encrypt(nonce, plain, None).hex())\n",
        {Hex(key), std::to_string(streamID), Hex(plain)});
}

std::string PythonPbkdf2(const std::string& password) {
    // The password goes as hex so that zero and non-ASCII bytes survive the command line. The salt
    // is used as the bytes of its text, without decoding the hex digits.
    return Python(
        "import sys, hashlib\n"
        "pw, salt = bytes.fromhex(sys.argv[1]), sys.argv[2].encode()\n"
        "print(hashlib.pbkdf2_hmac(\"sha1\", pw, salt, 4096, 32).hex())\n",
        {Hex(std::span(reinterpret_cast<const uint8_t*>(password.data()), password.size())), saltText});
}

// Returns null after recording a failure instead of ending the test, so callers follow it with
// ASSERT_TRUE before they use the pointer.
std::unique_ptr<Cipher> MustCipher(std::string_view type, std::span<const uint8_t> key, uint32_t streamID) {
    auto made = NewBlockCipher(type, key, streamID);
    EXPECT_TRUE(made) << type << ": " << made.error().message();
    if (!made) return nullptr;
    EXPECT_NE(*made, nullptr);
    return std::move(*made);
}

// One derived key for the whole file; deriving it costs 4096 HMAC rounds.
const Bytes& SharedKey() {
    // The lambda returns by value, so the key is copied out before its Config is destroyed.
    // Initialisation of a local static runs once, even when threads race to it.
    static const Bytes key = [] {
        Config c;
        c.Password = "correct horse battery staple";
        return c.getKey();
    }();
    return key;
}

TEST(Cipher, NonceIsStreamIdBigEndianThenZeros) {
    struct Case {
        uint32_t id;
        Cipher::Nonce want;
    };
    // 258 is 0x0102, so its bytes 1, 2 tell big-endian from little-endian order; 4294967293 is
    // 0xfffffffd and fills all four ID bytes.
    for (const Case& tc : {Case{1, {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
                           Case{258, {0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0}},
                           Case{4294967293u, {0xff, 0xff, 0xff, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0}}}) {
        auto c = MustCipher("aes-256-gcm", SharedKey(), tc.id);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->nonce(), tc.want) << "stream " << tc.id;
    }
}

TEST(Cipher, TableHoldsExactlyTheThreeNames) {
    const auto& t = CipherTable();
    // The size check together with the three lookups rules out extra names; at() throws on a
    // missing one, which fails the test.
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t.at("aes-128-gcm").KeySize, 16);
    EXPECT_EQ(t.at("aes-192-gcm").KeySize, 24);
    EXPECT_EQ(t.at("aes-256-gcm").KeySize, 32);
}

TEST(Cipher, UnknownNamesAreRefused) {
    // Near misses: names are compared exactly, with no folding of case and no trimming of spaces.
    for (const char* name : {"AES-128-GCM", "aes-128-gcm ", " aes-128-gcm", "", "aes-512-gcm", "aes-128-ctr"}) {
        auto made = NewBlockCipher(name, SharedKey(), 1);
        EXPECT_EQ(made.error(), Errc::unknownCipher) << '"' << name << '"';
        EXPECT_EQ(made.error().message(), "Unknown cipher type");
    }
}

TEST(Cipher, KeyShorterThanTheCipherNeedsIsRefused) {
    const Bytes key16(SharedKey().begin(), SharedKey().begin() + 16);
    // The same 16 bytes are enough for the 128-bit cipher, which shows that the refusals below
    // come from the length alone.
    EXPECT_TRUE(NewBlockCipher("aes-128-gcm", key16, 1));
    for (const char* name : {"aes-192-gcm", "aes-256-gcm"}) {
        EXPECT_EQ(NewBlockCipher(name, key16, 1).error(), Errc::invalidKeySize) << name;
    }
}

TEST(Cipher, SealedSizeIsPlainPlusTag) {
    auto c = MustCipher("aes-128-gcm", SharedKey(), 1);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Overhead(), 16u);
    // Sizes on both sides of the 16-byte AES block, an empty plaintext that seals to the tag
    // alone, and one whose length does not fit in 16 bits.
    for (size_t n : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(17), size_t(70000)}) {
        Bytes sealed, opened;
        ASSERT_FALSE(c->Encrypt(Pattern(n, 3), sealed));
        EXPECT_EQ(sealed.size(), n + 16) << "plaintext of " << n;
        ASSERT_FALSE(c->Decrypt(sealed, opened)) << "plaintext of " << n;
        EXPECT_EQ(opened, Pattern(n, 3));
    }
}

// Each cipher must use the first KeySize bytes of the one derived key, the nonce
// rule, and no additional data; every frame is sealed from a fresh GCM state.
TEST(Cipher, MatchesIndependentAesGcm) {
    const Bytes plain = Pattern(1000, 7);  // 62 blocks and a partial one
    const uint32_t streamID = 258;
    for (auto [name, keySize] : {std::pair{"aes-128-gcm", 16}, {"aes-192-gcm", 24}, {"aes-256-gcm", 32}}) {
        std::span<const uint8_t> keyPrefix(SharedKey().data(), size_t(keySize));
        const std::string want = PythonSeal(keyPrefix, streamID, plain);
        // Two hex digits per byte: 2 * (1000 + 16) = 2032. It must be fatal, because the loop that
        // parses want below would run past the end of a short output.
        ASSERT_EQ(want.size(), 2 * (plain.size() + 16)) << name;

        auto c = MustCipher(name, SharedKey(), streamID);
        ASSERT_TRUE(c);
        // The second frame must come out identical to the first; a counter or hash state carried
        // over from the first would change it.
        for (int frame = 0; frame < 2; ++frame) {
            Bytes sealed(plain.size() + 16);
            ASSERT_FALSE(c->Seal(plain, sealed));
            EXPECT_EQ(Hex(sealed), want) << name << ", frame " << frame;
        }
        // Opening what the other implementation sealed.
        Bytes theirs(plain.size() + 16);
        for (size_t i = 0; i < theirs.size(); ++i) theirs[i] = uint8_t(std::stoi(want.substr(2 * i, 2), nullptr, 16));
        size_t n = 0;
        // Opens in place: the plaintext replaces the ciphertext at the front of theirs, and n
        // receives its length without the tag.
        ASSERT_FALSE(c->Open(theirs, n)) << name;
        EXPECT_EQ(Bytes(theirs.begin(), theirs.begin() + n), plain) << name;
    }
}

TEST(Cipher, InPlaceAndSeparateBuffersAgree) {
    auto c = MustCipher("aes-256-gcm", SharedKey(), 9);
    ASSERT_TRUE(c);
    const Bytes plain = Pattern(5000, 1);
    Bytes separate(plain.size() + 16);
    ASSERT_FALSE(c->Seal(plain, separate));

    Bytes buf = plain;
    // Grown before the spans are taken, since resizing may move the storage. Input and output then
    // start at the same address, the form of overlap that Seal must accept.
    buf.resize(plain.size() + 16);
    ASSERT_FALSE(c->Seal(std::span(buf.data(), plain.size()), buf));
    EXPECT_EQ(buf, separate);

    Bytes out(plain.size());
    size_t n = 0;
    ASSERT_FALSE(c->Open(separate, out, n));
    EXPECT_EQ(out, plain);
    ASSERT_FALSE(c->Open(buf, n));
    ASSERT_EQ(n, plain.size());
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + n), plain);
}

TEST(Cipher, BadBuffersAreRefused) {
    auto c = MustCipher("aes-128-gcm", SharedKey(), 1);
    ASSERT_TRUE(c);
    // In the second call, the 56 bytes of output are exactly enough for 40 + 16, so only the
    // overlap of bytes 8 to 39 can be the reason for its refusal.
    Bytes buf(100);
    // Output one byte short.
    EXPECT_EQ(c->Seal(std::span(buf.data(), 50), std::span(buf.data() + 50, 50) /* needs 66 */),
              error_code(Errc::shortBuffer));
    // Output shifted into the input.
    EXPECT_EQ(c->Seal(std::span(buf.data(), 40), std::span(buf.data() + 8, 56)),
              error_code(Errc::overlappingBuffers));
    Bytes sealed;
    ASSERT_FALSE(c->Encrypt(Pattern(40, 2), sealed));
    // One byte less than the 40 of plaintext. Starting n at 1 proves that the failing Open resets
    // it.
    Bytes small(39);
    size_t n = 1;
    EXPECT_EQ(c->Open(sealed, small, n), error_code(Errc::shortBuffer));
    EXPECT_EQ(n, 0u);
}

// What must not open: altered bytes, input shorter than the tag, another key,
// another stream's nonce. A failed open leaves no plaintext behind and does not
// disturb the next open.
TEST(Cipher, OpenRefusesWhatDoesNotAuthenticate) {
    Config other;
    other.Password = "another password";
    const Bytes plain = Pattern(300, 5);
    auto c = MustCipher("aes-192-gcm", SharedKey(), 3);
    ASSERT_TRUE(c);
    Bytes good;
    ASSERT_FALSE(c->Encrypt(plain, good));

    // Each of these openers differs from c in one thing: the password, the cipher type (and with
    // it the length of key used), or the stream ID that forms the nonce.
    auto otherKey = MustCipher("aes-192-gcm", other.getKey(), 3);
    auto otherType = MustCipher("aes-256-gcm", SharedKey(), 3);
    auto otherStream = MustCipher("aes-192-gcm", SharedKey(), 5);
    ASSERT_TRUE(otherKey && otherType && otherStream);
    auto flipped = [&](size_t at) {
        Bytes b = good;
        b[at] ^= 0x01;
        return b;
    };
    struct Case {
        const char* what;
        Bytes sealed;
        Cipher* opener;
    };
    // With the tag cut off, 300 bytes remain and the last 16 of them are taken for the tag. The
    // two inputs after that are too short to hold a tag at all.
    const Case cases[] = {
        {"ciphertext bit flipped", flipped(10), c.get()},
        {"tag bit flipped", flipped(good.size() - 1), c.get()},
        {"tag cut off", Bytes(good.begin(), good.end() - 16), c.get()},
        {"15 bytes", Bytes(good.begin(), good.begin() + 15), c.get()},
        {"empty", Bytes{}, c.get()},
        {"other password", good, otherKey.get()},
        {"other cipher type", good, otherType.get()},
        {"other stream", good, otherStream.get()},
    };
    for (const Case& tc : cases) {
        Bytes buf = tc.sealed;
        // A value that no case can produce, so the zero expected below must have been written by
        // Open.
        size_t n = 99;
        EXPECT_EQ(tc.opener->Open(buf, n), error_code(Errc::authFailed)) << tc.what;
        EXPECT_EQ(n, 0u) << tc.what;
        // Everything before the last 16 bytes must have been zeroed. Shorter inputs have no such
        // part, and the subtraction would wrap around.
        if (buf.size() >= 16) {
            EXPECT_EQ(Bytes(buf.begin(), buf.end() - 16), Bytes(buf.size() - 16, 0))
                << tc.what << ": unauthenticated plaintext left in the buffer";
        }
        Bytes out;
        // Uses the sealed bytes of the table, because Open has already overwritten its copy in
        // buf.
        EXPECT_EQ(tc.opener->Decrypt(tc.sealed, out), error_code(Errc::authFailed)) << tc.what;
        EXPECT_TRUE(out.empty()) << tc.what;
    }
    Bytes out;
    ASSERT_FALSE(c->Decrypt(good, out)) << "a good payload after failed opens";
    EXPECT_EQ(out, plain);
}

// One seal and one open at the same time on one Cipher, as the stream's writer and
// the session's receive loop do.
TEST(Cipher, SealAndOpenRunConcurrently) {
    auto c = MustCipher("aes-128-gcm", SharedKey(), 11);
    ASSERT_TRUE(c);
    const Bytes plainA = Pattern(4096, 1), plainB = Pattern(4096, 2);
    Bytes sealedB;
    ASSERT_FALSE(c->Encrypt(plainB, sealedB));
    Bytes wantA;
    // Sealed before the thread starts, as the expected result: the same cipher and plaintext give
    // the same bytes every time.
    ASSERT_FALSE(c->Encrypt(plainA, wantA));

    constexpr int rounds = 2000;
    // Each counter is written by one thread, and both are read after the join, so they need no
    // atomics. The output buffers are separate for each thread as well.
    int sealMismatches = 0, openFailures = 0;
    std::thread sealer([&] {
        Bytes out(plainA.size() + 16);
        for (int i = 0; i < rounds; ++i) {
            if (c->Seal(plainA, out) || out != wantA) ++sealMismatches;
        }
    });
    Bytes out(plainB.size());
    for (int i = 0; i < rounds; ++i) {
        size_t n = 0;
        if (c->Open(sealedB, out, n) || out != plainB) ++openFailures;
    }
    sealer.join();
    EXPECT_EQ(sealMismatches, 0);
    EXPECT_EQ(openFailures, 0);
}

// Streams with different keys or ciphers, used in turn on one thread, each
// seal and open under their own key.
TEST(Cipher, InterleavedKeysStayApart) {
    Bytes otherKey = SharedKey();
    // The changed bit lies in the first 16 bytes, the part of the key that aes-128-gcm uses; a
    // change further back would leave a and b with equal keys.
    otherKey[0] ^= 1;
    auto a = MustCipher("aes-128-gcm", SharedKey(), 5);
    auto b = MustCipher("aes-128-gcm", otherKey, 5);
    auto c = MustCipher("aes-256-gcm", SharedKey(), 5);
    ASSERT_TRUE(a && b && c);
    const Bytes plain = Pattern(100, 3);
    Bytes firstA, firstB, firstC;
    ASSERT_FALSE(a->Encrypt(plain, firstA));
    ASSERT_FALSE(b->Encrypt(plain, firstB));
    ASSERT_FALSE(c->Encrypt(plain, firstC));
    EXPECT_NE(firstA, firstB);
    // Compares the 100 bytes of ciphertext without the tag, so that a differing tag alone would
    // not be enough.
    EXPECT_NE(Bytes(firstA.begin(), firstA.begin() + 100), Bytes(firstC.begin(), firstC.begin() + 100));
    for (int round = 0; round < 3; ++round) {
        Bytes sealed, opened;
        ASSERT_FALSE(a->Encrypt(plain, sealed));
        EXPECT_EQ(sealed, firstA);
        // a and b share type and stream ID, so the key alone makes this fail. The seal that
        // follows shows that the failed open left b's own key in use.
        EXPECT_EQ(b->Decrypt(sealed, opened), Errc::authFailed);
        ASSERT_FALSE(b->Encrypt(plain, sealed));
        EXPECT_EQ(sealed, firstB);
        EXPECT_EQ(c->Decrypt(sealed, opened), Errc::authFailed);
        ASSERT_FALSE(c->Decrypt(firstC, opened));
        EXPECT_EQ(opened, plain);
        ASSERT_FALSE(a->Decrypt(firstA, opened));
        EXPECT_EQ(opened, plain);
    }
}

TEST(KeyDerivation, MatchesIndependentPbkdf2) {
    // The last password has a zero byte in the middle, so its length of 10 is given explicitly;
    // built from the literal alone, the string would end after "ss".
    for (const std::string& pw : {std::string("correct horse battery staple"), std::string(),
                                 std::string("p\xc3\xa4ss\x00word", 10)}) {
        Config cfg;
        cfg.Password = pw;
        const Bytes& key = cfg.getKey();
        ASSERT_EQ(key.size(), 32u) << "password of " << pw.size() << " bytes";
        EXPECT_EQ(Hex(key), PythonPbkdf2(pw)) << "password of " << pw.size() << " bytes";
    }
}

// Loading the algorithms at start-up leaves the key to the first stream.
TEST(KeyDerivation, PreparingCiphersDerivesNoKey) {
    Config cfg;
    cfg.Password = "not yet";
    // Other tests derive keys too, so only the difference from this starting value means anything.
    const uint64_t before = keyDerivations();
    PrepareCiphers();
    PrepareCiphers();
    EXPECT_EQ(keyDerivations(), before);
    auto c = MustCipher("aes-192-gcm", cfg.getKey(), 9);
    ASSERT_TRUE(c);
    EXPECT_EQ(keyDerivations(), before + 1);
    Bytes sealed, opened;
    ASSERT_FALSE(c->Encrypt(Pattern(50, 1), sealed));
    ASSERT_FALSE(c->Decrypt(sealed, opened));
    EXPECT_EQ(opened, Pattern(50, 1));
}

TEST(KeyDerivation, EmptyPasswordKeyInteroperates) {
    // Two separate Configs left at their defaults: opening works only if both arrive at the same
    // key independently.
    Config a, b;
    auto sealer = MustCipher("aes-256-gcm", a.getKey(), 2);
    auto opener = MustCipher("aes-256-gcm", b.getKey(), 2);
    ASSERT_TRUE(sealer && opener);
    Bytes sealed, plain;
    ASSERT_FALSE(sealer->Encrypt(Pattern(1, 0), sealed));
    EXPECT_EQ(sealed.size(), 17u);
    ASSERT_FALSE(opener->Decrypt(sealed, plain));
    EXPECT_EQ(plain, Pattern(1, 0));
}

// Many threads reach getKey of one fresh Config together: PBKDF2 runs once and every
// caller gets the same, complete key.
TEST(KeyDerivation, DerivedOnceUnderConcurrentFirstUse) {
    Config cfg;
    cfg.Password = "shared by every session";
    Config reference;
    reference.Password = cfg.Password;
    // Derived before the counter is read below, so this derivation is not counted among those of
    // cfg.
    const Bytes want = reference.getKey();

    constexpr int threads = 8;
    // Holds the threads until all 8 have arrived, so that their first calls of getKey overlap as
    // far as possible.
    std::barrier start(threads);
    // Both vectors have their full size before the threads start, and each thread writes its own
    // index, so no lock is needed.
    std::vector<const Bytes*> seenAt(threads);
    std::vector<Bytes> seen(threads);
    const uint64_t before = keyDerivations();
    {
        // The threads are joined when this vector goes out of scope, so the checks below read
        // finished results.
        std::vector<std::jthread> ts;
        for (int i = 0; i < threads; ++i) {
            ts.emplace_back([&, i] {
                start.arrive_and_wait();
                const Bytes& k = cfg.getKey();
                // The address is kept as well as the bytes, to show that every caller refers to
                // the one stored key and not to an equal copy.
                seenAt[i] = &k;
                seen[i] = k;
            });
        }
    }
    EXPECT_EQ(keyDerivations() - before, 1u);
    for (int i = 0; i < threads; ++i) {
        EXPECT_EQ(seenAt[i], seenAt[0]) << "thread " << i;
        EXPECT_EQ(seen[i], want) << "thread " << i;
    }
    cfg.getKey();
    EXPECT_EQ(keyDerivations() - before, 1u) << "a later getKey derived again";
}

}  // namespace
}  // namespace vorl
