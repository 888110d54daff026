// The link's own TLS 1.3 records against OpenSSL's: a handshake between two
// OpenSSL ends in memory, then one end's records are ours, built from the
// traffic secrets, while the other end stays OpenSSL. Every byte each way,
// key updates both ways, tickets and padding, alerts, and records that are
// damaged, too long or cut short. No sockets.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/mux_fixture.hpp"
#include "support/pki.hpp"
#include "vorl/records.hpp"

namespace vorl::test {
namespace {

// The traffic secrets a handshake's key log gave, by label.
struct Secrets {
    std::vector<uint8_t> client, server;
};

std::vector<uint8_t> fromHex(std::string_view hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

void keyLog(const SSL* ssl, const char* line) {
    auto* s = static_cast<Secrets*>(SSL_get_app_data(ssl));
    const std::string_view text(line);
    const auto secret = fromHex(text.substr(text.rfind(' ') + 1));
    if (text.starts_with("CLIENT_TRAFFIC_SECRET_0 ")) s->client = secret;
    if (text.starts_with("SERVER_TRAFFIC_SECRET_0 ")) s->server = secret;
}

struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

const char* const suites[] = {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384"};

// An OpenSSL client and server over a pair of memory pipes, handshake done;
// then our records take the client's place, and the test moves the bytes.
class RecordsTest : public ::testing::TestWithParam<const char*> {
protected:
    static void SetUpTestSuite() { pki = new testsupport::TestPki(); }
    static void TearDownTestSuite() { delete pki; }

    void SetUp() override { ASSERT_TRUE(pki->Ok()) << pki->Error(); }

    // Runs the handshake; the server sends tickets tickets after it, and our
    // records update their keys after keyLimit records.
    void Start(int tickets = 0, uint64_t keyLimit = RecordLayer::recordsPerKey) {
        clientCtx.reset(SSL_CTX_new(TLS_client_method()));
        serverCtx.reset(SSL_CTX_new(TLS_server_method()));
        for (SSL_CTX* c : {clientCtx.get(), serverCtx.get()}) {
            SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
            SSL_CTX_set_ciphersuites(c, GetParam());
            SSL_CTX_set_keylog_callback(c, keyLog);
        }
        SSL_CTX_set_num_tickets(serverCtx.get(), size_t(tickets));
        ASSERT_EQ(SSL_CTX_use_certificate_chain_file(serverCtx.get(), pki->ServerCert().c_str()), 1);
        ASSERT_EQ(SSL_CTX_use_PrivateKey_file(serverCtx.get(), pki->ServerKey().c_str(), SSL_FILETYPE_PEM), 1);
        ASSERT_EQ(SSL_CTX_load_verify_file(clientCtx.get(), pki->CA().c_str()), 1);
        SSL_CTX_set_verify(clientCtx.get(), SSL_VERIFY_PEER, nullptr);

        client.reset(SSL_new(clientCtx.get()));
        server.reset(SSL_new(serverCtx.get()));
        SSL_set_app_data(client.get(), &clientSecrets);
        SSL_set_app_data(server.get(), &serverSecrets);
        // One pipe each way, large enough for every test's bytes at once.
        BIO* serverSide = nullptr;
        ASSERT_EQ(BIO_new_bio_pair(&net, 1 << 22, &serverSide, 1 << 22), 1);
        SSL_set_bio(server.get(), serverSide, serverSide);
        BIO_up_ref(net);
        SSL_set_bio(client.get(), net, net);
        SSL_set_connect_state(client.get());
        SSL_set_accept_state(server.get());
        for (int i = 0; i < 20 && !(SSL_is_init_finished(client.get()) && SSL_is_init_finished(server.get())); i++) {
            SSL_do_handshake(client.get());
            SSL_do_handshake(server.get());
        }
        ASSERT_EQ(SSL_is_init_finished(client.get()), 1);
        ASSERT_EQ(SSL_is_init_finished(server.get()), 1);
        ASSERT_FALSE(clientSecrets.client.empty());
        ASSERT_FALSE(clientSecrets.server.empty());

        const SSL_CIPHER* suite = SSL_get_current_cipher(client.get());
        auto made = RecordLayer::New(EVP_get_cipherbynid(SSL_CIPHER_get_cipher_nid(suite)),
                                     SSL_CIPHER_get_handshake_digest(suite), clientSecrets.client,
                                     clientSecrets.server, keyLimit);
        ASSERT_TRUE(made) << made.error().message();
        ours = std::move(*made);
    }
    void TearDown() override {
        if (net) BIO_free(net);
    }

    // Our sealed records go to the server.
    void Send(ByteBuffer& out) {
        ASSERT_EQ(BIO_write(net, out.Data(), int(out.Size())), int(out.Size()));
        out.Consume(out.Size());
    }
    // What the server's TLS reads of it.
    std::vector<uint8_t> ServerReads(size_t n) {
        std::vector<uint8_t> got(n);
        size_t have = 0;
        while (have < n) {
            size_t r = 0;
            if (SSL_read_ex(server.get(), got.data() + have, n - have, &r) != 1) break;
            have += r;
        }
        got.resize(have);
        return got;
    }
    // The server's records, as they arrived.
    std::vector<uint8_t> FromServer() {
        std::vector<uint8_t> bytes(size_t(BIO_ctrl_pending(net)));
        if (!bytes.empty()) BIO_read(net, bytes.data(), int(bytes.size()));
        return bytes;
    }
    void ServerWrites(const std::vector<uint8_t>& data) {
        size_t n = 0;
        ASSERT_EQ(SSL_write_ex(server.get(), data.data(), data.size(), &n), 1);
        ASSERT_EQ(n, data.size());
    }

    // Opens every whole record of in, into a reader's buffers of bufSize
    // bytes each (two of them, as the session reads), the way the link does.
    struct Read {
        std::vector<uint8_t> plain;
        size_t used = 0;
        error_code ec;
    };
    Read OpenAll(std::span<const uint8_t> in, size_t bufSize = 20000) {
        Read r;
        std::vector<uint8_t> a(bufSize), b(bufSize);
        while (!r.ec) {
            const RecordLayer::Front front = ours->Peek(in.subspan(r.used));
            if (front.ec) r.ec = front.ec;
            if (front.ec || front.total == 0) break;
            const std::array bufs{asio::buffer(a), asio::buffer(b)};
            EXPECT_LE(front.inner, 2 * bufSize);
            const RecordLayer::Opened opened = ours->Open(in.subspan(r.used, front.total), Scatter(bufs));
            r.used += front.total;
            r.ec = opened.ec;
            const size_t inA = std::min(opened.plain, a.size());
            r.plain.insert(r.plain.end(), a.begin(), a.begin() + ptrdiff_t(inA));
            r.plain.insert(r.plain.end(), b.begin(), b.begin() + ptrdiff_t(opened.plain - inA));
        }
        return r;
    }

    static std::string text(const error_code& ec) { return ec.message(); }

    static testsupport::TestPki* pki;
    std::unique_ptr<SSL_CTX, SslFree> clientCtx, serverCtx;
    std::unique_ptr<SSL, SslFree> client, server;
    Secrets clientSecrets, serverSecrets;
    BIO* net = nullptr;  // the client's end of the pipes
    std::unique_ptr<RecordLayer> ours;
};

testsupport::TestPki* RecordsTest::pki = nullptr;

std::vector<uint8_t> Bytes(size_t n, uint32_t seed) {
    auto r = RandomBytes(n, seed);
    return {reinterpret_cast<const uint8_t*>(r.data()), reinterpret_cast<const uint8_t*>(r.data()) + n};
}

// Frames as the session's writer gathers them (a header, then a body) go
// out in full records that span the pieces; what TLS sends comes back whole,
// each record opened across the two buffers of a reader.
TEST_P(RecordsTest, EveryByteCrossesEachWay) {
    Start();
    const auto data = Bytes(300000, 1);
    constexpr size_t bodies[] = {1, 700, 16372, 70000};
    std::vector<asio::const_buffer> pieces;
    for (size_t at = 0, i = 0; at < data.size(); i++) {
        const size_t n = std::min(i % 2 == 0 ? size_t(12) : bodies[i / 2 % 4], data.size() - at);
        pieces.emplace_back(data.data() + at, n);
        at += n;
    }
    ByteBuffer out;
    size_t sealed = 0;
    for (size_t next = 0; sealed < data.size();) {
        error_code ec;
        const size_t n = ours->Seal(std::span(pieces).subspan(next), 100000, out, ec);
        ASSERT_FALSE(ec) << text(ec);
        ASSERT_GT(n, 0u);
        EXPECT_LE(out.Size(), RecordLayer::SealedSize(n));
        sealed += n;
        for (size_t left = n; left > 0;) {
            const size_t take = std::min(left, pieces[next].size());
            pieces[next] += take;
            left -= take;
            if (pieces[next].size() == 0) next++;
        }
        Send(out);
    }
    EXPECT_TRUE(ServerReads(data.size()) == data);

    const auto back = Bytes(200001, 2);
    for (size_t at = 0; at < back.size(); at += 50000) {
        ServerWrites({back.begin() + ptrdiff_t(at), back.begin() + ptrdiff_t(std::min(at + 50000, back.size()))});
    }
    const Read r = OpenAll(FromServer(), 9000);
    EXPECT_FALSE(r.ec) << text(r.ec);
    EXPECT_TRUE(r.plain == back) << r.plain.size() << " of " << back.size() << " bytes";
}

// A record is taken only once all of it has arrived, whatever the split.
TEST_P(RecordsTest, ARecordIsWholeOnlyOnceAllOfItHasArrived) {
    Start();
    ServerWrites(Bytes(100, 3));
    ServerWrites(Bytes(20000, 4));
    const auto wire = FromServer();
    const size_t first = RecordLayer::headerSize + 100 + 1 + RecordLayer::tagSize;
    for (size_t cut = 0; cut <= wire.size(); cut++) {
        const RecordLayer::Front f = ours->Peek(std::span(wire).first(cut));
        ASSERT_FALSE(f.ec) << cut;
        ASSERT_EQ(f.total, cut < first ? 0 : first) << cut;
    }
    const Read r = OpenAll(wire);
    EXPECT_FALSE(r.ec);
    EXPECT_EQ(r.plain.size(), 20100u);
}

// The server updates its keys and asks for ours to follow: we read on under
// its new keys and answer before our next data, which it reads under ours.
// Our own key limit updates our keys unasked, as often as it is reached.
TEST_P(RecordsTest, KeyUpdatesEachWay) {
    Start(0, 3);
    ASSERT_EQ(SSL_key_update(server.get(), SSL_KEY_UPDATE_REQUESTED), 1);
    const auto after = Bytes(40000, 5);
    ServerWrites(after);
    const Read r = OpenAll(FromServer());
    EXPECT_FALSE(r.ec) << text(r.ec);
    EXPECT_TRUE(r.plain == after);
    EXPECT_TRUE(ours->OwesKeyUpdate());

    // Ten records: our update owed, then three more of our own limit's.
    const auto data = Bytes(10 * RecordLayer::maxPlain, 6);
    const asio::const_buffer piece(data.data(), data.size());
    ByteBuffer out;
    error_code ec;
    EXPECT_EQ(ours->Seal(std::span(&piece, 1), data.size(), out, ec), data.size());
    ASSERT_FALSE(ec);
    EXPECT_FALSE(ours->OwesKeyUpdate());
    Send(out);
    EXPECT_EQ(ServerReads(data.size()), data);
}

// Session tickets are skipped; records the server pads are read to their content.
TEST_P(RecordsTest, TicketsAndPaddingAreTakenInStride) {
    Start(2);
    // The tickets wait in the pipe, unread by the client's TLS.
    ASSERT_GT(BIO_ctrl_pending(net), 0u);
    ASSERT_EQ(SSL_set_block_padding(server.get(), 512), 1);
    const auto data = Bytes(1000, 7);
    ServerWrites(data);
    const Read r = OpenAll(FromServer());
    EXPECT_FALSE(r.ec) << text(r.ec);
    EXPECT_TRUE(r.plain == data);
}

// close_notify ends the input; ours reaches the server as its end.
TEST_P(RecordsTest, CloseNotifyEachWay) {
    Start();
    ServerWrites(Bytes(10, 8));
    ASSERT_GE(SSL_shutdown(server.get()), 0);
    const Read r = OpenAll(FromServer());
    EXPECT_EQ(r.ec, Errc::eof);
    EXPECT_EQ(r.plain.size(), 10u);

    ByteBuffer out;
    ours->SealAlert(out);
    Send(out);
    uint8_t byte;
    size_t n = 0;
    const int ret = SSL_read_ex(server.get(), &byte, 1, &n);
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(SSL_get_error(server.get(), ret), SSL_ERROR_ZERO_RETURN);
}

// A record changed on the way fails with TLS's own error and leaves nothing
// readable where it was opened; the alert we answer with tells the server
// why, and an alert of the server's is ours to read with its reason.
TEST_P(RecordsTest, DamagedRecordsFailBothWays) {
    Start();
    ServerWrites(Bytes(3000, 9));
    auto wire = FromServer();
    wire[wire.size() / 2] ^= 1;
    std::vector<uint8_t> into(4000, 0xee);
    const RecordLayer::Front f = ours->Peek(wire);
    ASSERT_EQ(f.total, wire.size());
    const asio::mutable_buffer buf = asio::buffer(into);
    const RecordLayer::Opened opened = ours->Open(wire, Scatter(std::span(&buf, 1)));
    EXPECT_EQ(text(opened.ec), "decryption failed or bad record mac");
    EXPECT_TRUE(std::all_of(into.begin(), into.begin() + ptrdiff_t(f.inner), [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(ours->OwesAlert());
    ByteBuffer out;
    ours->SealAlert(out);
    Send(out);
    uint8_t byte;
    size_t n = 0;
    ERR_clear_error();
    EXPECT_EQ(SSL_read_ex(server.get(), &byte, 1, &n), 0);
    EXPECT_EQ(ERR_GET_REASON(ERR_peek_error()), SSL_R_SSLV3_ALERT_BAD_RECORD_MAC);
    ERR_clear_error();
    // After the alert nothing more is sealed.
    const asio::const_buffer piece(&byte, 1);
    error_code sealEc;
    EXPECT_EQ(ours->Seal(std::span(&piece, 1), 1, out, sealEc), 0u);
    EXPECT_TRUE(sealEc);
}

// Our damaged record: the server refuses it and answers with its alert,
// which we read as the reason.
TEST_P(RecordsTest, ThePeersAlertIsTheReason) {
    Start();
    const auto data = Bytes(500, 10);
    const asio::const_buffer piece(data.data(), data.size());
    ByteBuffer out;
    error_code ec;
    ours->Seal(std::span(&piece, 1), data.size(), out, ec);
    out.Data()[out.Size() - 1] ^= 0x80;
    Send(out);
    uint8_t byte;
    size_t n = 0;
    EXPECT_EQ(SSL_read_ex(server.get(), &byte, 1, &n), 0);
    ERR_clear_error();
    const Read r = OpenAll(FromServer());
    EXPECT_EQ(text(r.ec), "sslv3 alert bad record mac");
}

// Headers that no record of the connection has, and a record cut short by
// the end of the input, never reach the cipher.
TEST_P(RecordsTest, BadHeadersAreRefusedAsTlsRefusesThem) {
    Start();
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* error;  // empty: not whole yet
    };
    const Case cases[] = {
        {"a plaintext alert", {21, 3, 3, 0, 2, 2, 40}, "bad record type"},
        {"a handshake record", {22, 3, 3, 0, 4, 1, 0, 0, 0}, "bad record type"},
        {"longer than TLS allows", {23, 3, 3, 0x41, 0x01}, "encrypted length too long"},
        {"shorter than a tag", {23, 3, 3, 0, 16}, "decryption failed or bad record mac"},
        {"cut short", {23, 3, 3, 0, 100, 1, 2, 3}, ""},
        {"a header cut short", {23, 3, 3, 0}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RecordLayer::Front f = ours->Peek(c.bytes);
        EXPECT_EQ(f.total, 0u);
        EXPECT_EQ(f.ec ? text(f.ec) : "", c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(Suites, RecordsTest, ::testing::ValuesIn(suites),
                         [](const auto& info) { return info.index == 0 ? "aes128" : "aes256"; });

}  // namespace
}  // namespace vorl::test
