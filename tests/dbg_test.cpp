/*
 * Writes 10, 1000, 600000 and 2000000 random bytes in turn over one stream between a client and a
 * server session in the same process, and prints to stderr how many arrived, whether the write
 * finished and the captured log, without asserting anything.
 */
#include "support/mux_fixture.hpp"
namespace vorl::test {
TEST(Dbg, Small) {
    Loop loop;
    auto log = std::make_shared<CaptureLog>();
    auto p = MakeSessionPair(loop.io, TestConfig(log), TestConfig(log));
    auto [a, aerr] = loop.Run(p.client->OpenStream());
    auto [b, berr] = loop.Run(p.server->AcceptStream());
    for (size_t size : {10ul, 1000ul, 600000ul, 2000000ul}) {
        auto data = RandomBytes(size, 1);
        bool wrote = false;
        asio::co_spawn(loop.io, [&]() -> asio::awaitable<void> { auto [n, ec] = co_await a->Write(data); fprintf(stderr, "wrote %zu %s\n", n, ec.message().c_str()); wrote = true; }, asio::detached);
        auto got = loop.Run(ReadAll(*b, size), std::chrono::milliseconds(3000));
        fprintf(stderr, "size %zu got %zu wrote=%d\n", size, got.size(), wrote);
    }
    fprintf(stderr, "%s", log->All().c_str());
}
}
