#include "vorl/cipher.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <functional>

#include "vorl/const.hpp"
#include "vorl/mux.hpp"

namespace vorl {

namespace {

// Salt of the key derivation. Both ends must use the same value: never change it.
constexpr std::string_view keySalt = "173d9d329307cd657310fecb799bcae9";
constexpr int keyIterations = 4096;
constexpr size_t keyLength = 32;

std::atomic<uint64_t> keyDerivationCount{0};

// The AES-GCM implementations, fetched from OpenSSL's provider once per process.
struct EvpCipherFree {
    void operator()(EVP_CIPHER* c) const noexcept { EVP_CIPHER_free(c); }
};
using EvpCipherPtr = std::unique_ptr<EVP_CIPHER, EvpCipherFree>;

const EVP_CIPHER* aesGcm(int keySize) {
    static const std::array<EvpCipherPtr, 3> fetched = {
        EvpCipherPtr(EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr)),
        EvpCipherPtr(EVP_CIPHER_fetch(nullptr, "AES-192-GCM", nullptr)),
        EvpCipherPtr(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr)),
    };
    switch (keySize) {
    case 16: return fetched[0].get();
    case 24: return fetched[1].get();
    case 32: return fetched[2].get();
    }
    return nullptr;
}

// The output range [out, out+outLen) must either start at in or not meet [in, in+inLen).
bool overlapsPartially(const uint8_t* in, size_t inLen, const uint8_t* out, size_t outLen) {
    auto i = reinterpret_cast<uintptr_t>(in);
    auto o = reinterpret_cast<uintptr_t>(out);
    if (i == o || inLen == 0 || outLen == 0) return false;
    return i < o + outLen && o < i + inLen;
}

// An OpenSSL context keyed for one direction, kept by a thread for every
// stream it seals or opens. It is keyed again only when a stream with another
// key or cipher comes (in a process with one Config, never).
class KeyedContext {
public:
    ~KeyedContext() {
        EVP_CIPHER_CTX_free(ctx_);
        OPENSSL_cleanse(key_.data(), key_.size());
    }

    // The context, keyed with key for aes; null with ec set on failure.
    EVP_CIPHER_CTX* For(const EVP_CIPHER* aes, std::span<const uint8_t> key, bool seal, error_code& ec) {
        if (!ctx_ && !(ctx_ = EVP_CIPHER_CTX_new())) {
            ec = TakeOpenSslError();
            return nullptr;
        }
        if (aes_ == aes && CRYPTO_memcmp(key_.data(), key.data(), key.size()) == 0) return ctx_;
        aes_ = nullptr;
        if (EVP_CipherInit_ex2(ctx_, aes, key.data(), nullptr, seal ? 1 : 0, nullptr) != 1) {
            ec = TakeOpenSslError();
            return nullptr;
        }
        aes_ = aes;
        std::copy(key.begin(), key.end(), key_.begin());
        return ctx_;
    }

private:
    EVP_CIPHER_CTX* ctx_ = nullptr;
    const EVP_CIPHER* aes_ = nullptr;  // what ctx_ is keyed for, with key_
    std::array<uint8_t, 32> key_{};
};

thread_local KeyedContext sealContext;
thread_local KeyedContext openContext;

std::vector<uint8_t> deriveKey(const std::string& password) {
    keyDerivationCount.fetch_add(1, std::memory_order_relaxed);
    std::vector<uint8_t> key(keyLength);
    if (password.size() > size_t(INT_MAX) ||
        PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), reinterpret_cast<const uint8_t*>(keySalt.data()),
                          int(keySalt.size()), keyIterations, EVP_sha1(), int(key.size()), key.data()) != 1) {
        // Leaves the key empty; NewBlockCipher then refuses it.
        ERR_clear_error();
        key.clear();
    }
    return key;
}

}  // namespace

uint64_t keyDerivations() { return keyDerivationCount.load(std::memory_order_relaxed); }

void PrepareCiphers() {
    aesGcm(16);  // fetches all three
    // Fetched once, algorithms stay in OpenSSL's store for later fetches.
    EVP_MD_free(EVP_MD_fetch(nullptr, "SHA1", nullptr));
    EVP_MAC_free(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    EVP_KDF_free(EVP_KDF_fetch(nullptr, "PBKDF2", nullptr));
    ERR_clear_error();
}

const std::map<std::string, CipherConfig, std::less<>>& CipherTable() {
    static const std::map<std::string, CipherConfig, std::less<>> table = {
        {"aes-128-gcm", {16}},
        {"aes-192-gcm", {24}},
        {"aes-256-gcm", {32}},
    };
    return table;
}

// call_once publishes the complete key to every caller, also to those that waited
// while another thread derived it.
const std::vector<uint8_t>& Config::getKey() {
    std::call_once(keyOnce_, [this] { key_ = deriveKey(Password); });
    return key_;
}

CipherResult NewBlockCipher(std::string_view cipherType, std::span<const uint8_t> key, uint32_t streamID) {
    const auto& table = CipherTable();
    auto it = table.find(cipherType);
    if (it == table.end()) return Errc::unknownCipher;
    const size_t keySize = size_t(it->second.KeySize);
    if (key.size() < keySize) return Errc::invalidKeySize;
    const EVP_CIPHER* aes = aesGcm(it->second.KeySize);
    if (!aes) return TakeOpenSslError();

    std::unique_ptr<Cipher> c(new Cipher);
    c->cipherType_ = it->first;
    c->aes_ = aes;
    c->keySize_ = keySize;
    std::copy_n(key.begin(), keySize, c->key_.begin());
    c->nonce_[0] = uint8_t(streamID >> 24);
    c->nonce_[1] = uint8_t(streamID >> 16);
    c->nonce_[2] = uint8_t(streamID >> 8);
    c->nonce_[3] = uint8_t(streamID);
    return c;
}

Cipher::~Cipher() { OPENSSL_cleanse(key_.data(), key_.size()); }

error_code Cipher::Seal(std::span<const uint8_t> plain, std::span<uint8_t> out) {
    const size_t n = plain.size();
    if (n > size_t(INT_MAX)) return Errc::messageTooLong;
    if (out.size() < n + overhead) return Errc::shortBuffer;
    if (overlapsPartially(plain.data(), n, out.data(), n + overhead)) return Errc::overlappingBuffers;

    error_code ec;
    EVP_CIPHER_CTX* ctx = sealContext.For(aes_, key(), true, ec);
    if (!ctx) return ec;
    int len = 0;
    if (EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce_.data(), nullptr) != 1) return TakeOpenSslError();
    if (n > 0 && EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), int(n)) != 1) return TakeOpenSslError();
    if (EVP_EncryptFinal_ex(ctx, out.data() + len, &len) != 1) return TakeOpenSslError();
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, int(overhead), out.data() + n) != 1) {
        return TakeOpenSslError();
    }
    return {};
}

error_code Cipher::Open(std::span<const uint8_t> sealed, std::span<uint8_t> out, size_t& plainLen) {
    plainLen = 0;
    if (sealed.size() < overhead) return Errc::authFailed;
    const size_t n = sealed.size() - overhead;
    if (n > size_t(INT_MAX)) return Errc::messageTooLong;
    if (out.size() < n) return Errc::shortBuffer;
    if (overlapsPartially(sealed.data(), sealed.size(), out.data(), n)) return Errc::overlappingBuffers;

    // The tag is copied out first: OpenSSL's ctrl takes a mutable pointer.
    std::array<uint8_t, overhead> tag;
    std::memcpy(tag.data(), sealed.data() + n, overhead);

    error_code ec;
    EVP_CIPHER_CTX* ctx = openContext.For(aes_, key(), false, ec);
    if (!ctx) return ec;
    int len = 0;
    if (EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce_.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, int(overhead), tag.data()) != 1) {
        return TakeOpenSslError();
    }
    if (n > 0 && EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), int(n)) != 1) {
        std::fill_n(out.data(), n, uint8_t(0));
        return TakeOpenSslError();
    }
    if (EVP_DecryptFinal_ex(ctx, out.data() + len, &len) != 1) {
        std::fill_n(out.data(), n, uint8_t(0));
        ERR_clear_error();
        return Errc::authFailed;
    }
    plainLen = n;
    return {};
}

error_code Cipher::Encrypt(std::span<const uint8_t> plain, std::vector<uint8_t>& sealed) {
    sealed.resize(plain.size() + overhead);
    auto ec = Seal(plain, sealed);
    if (ec) sealed.clear();
    return ec;
}

error_code Cipher::Decrypt(std::span<const uint8_t> sealed, std::vector<uint8_t>& plain) {
    plain.resize(sealed.size() >= overhead ? sealed.size() - overhead : 0);
    size_t n = 0;
    auto ec = Open(sealed, plain, n);
    plain.resize(n);
    return ec;
}

}  // namespace vorl
