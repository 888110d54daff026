// Per-stream AES-GCM sealing of Data payloads, and the stream key's derivation
// (Config::getKey, declared in mux.hpp, lives in cipher.cpp).
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorl/error.hpp"

namespace vorl {

struct CipherConfig {
    int KeySize;  // AES key length in bytes
};

// The known ciphers, matched by exact name: "aes-128-gcm", "aes-192-gcm", "aes-256-gcm".
const std::map<std::string, CipherConfig, std::less<>>& CipherTable();

// Number of key derivations this process has run (each is 4096 HMAC-SHA1
// rounds); lets tests see that a Config derives its key once.
uint64_t keyDerivations();

// Loads OpenSSL's AES-GCM ciphers and what the key derivation uses, once per
// process: a few megabytes that the first sealed stream would otherwise add.
// Derives no key.
void PrepareCiphers();

class Cipher;
// A stream's cipher, or why it could not be made.
using CipherResult = boost::system::result<std::unique_ptr<Cipher>>;

// Seals and opens the Data payloads of one stream. Every stream of a process
// shares the one derived key, so the key schedule and GCM set-up live in a
// keyed OpenSSL context per thread and direction, made on first use and kept:
// a stream holds only its key bytes and nonce, and a frame costs one seal or
// one open. Any number of Seals and Opens may run at once on different threads.
//
// Every frame of the stream, in both directions, uses the same nonce: the stream
// ID big-endian in bytes 0..3, zeros after. Peers depend on this. There is no
// additional authenticated data; a sealed payload is ciphertext || 16-byte tag.
class Cipher {
public:
    static constexpr size_t nonceSize = 12;
    static constexpr size_t overhead = 16;
    using Nonce = std::array<uint8_t, nonceSize>;

    Cipher(const Cipher&) = delete;
    Cipher& operator=(const Cipher&) = delete;
    ~Cipher();  // wipes the key

    const std::string& cipherType() const { return cipherType_; }
    const Nonce& nonce() const { return nonce_; }
    size_t Overhead() const { return overhead; }

    // Writes plain.size() + 16 bytes to out. out may start at plain.data() (in place)
    // or not overlap plain at all.
    error_code Seal(std::span<const uint8_t> plain, std::span<uint8_t> out);

    // Opens sealed into out; on success out's first plainLen = sealed.size() - 16
    // bytes hold the plaintext. out may start at sealed.data() or not overlap it.
    // On failure those bytes are zeroed: unauthenticated plaintext is never left.
    error_code Open(std::span<const uint8_t> sealed, std::span<uint8_t> out, size_t& plainLen);

    // Opens in place.
    error_code Open(std::span<uint8_t> sealedInOut, size_t& plainLen) {
        return Open(sealedInOut, sealedInOut, plainLen);
    }

    // Allocating forms of Seal and Open.
    error_code Encrypt(std::span<const uint8_t> plain, std::vector<uint8_t>& sealed);
    error_code Decrypt(std::span<const uint8_t> sealed, std::vector<uint8_t>& plain);

private:
    Cipher() = default;
    friend CipherResult NewBlockCipher(std::string_view, std::span<const uint8_t>, uint32_t);

    std::span<const uint8_t> key() const { return {key_.data(), keySize_}; }

    std::string cipherType_;
    const EVP_CIPHER* aes_ = nullptr;
    std::array<uint8_t, 32> key_{};
    size_t keySize_ = 0;
    Nonce nonce_{};
};

// Builds the cipher of one stream from the table name, the derived key (its first
// KeySize bytes are used) and the stream ID. An unknown name gives
// Errc::unknownCipher ("Unknown cipher type").
CipherResult NewBlockCipher(std::string_view cipherType, std::span<const uint8_t> key, uint32_t streamID);

}  // namespace vorl
