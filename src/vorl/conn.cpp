/*
 * Turns the awaitable wait for readability into a callback.
 */
#include "vorl/conn.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace vorl {

namespace {

asio::awaitable<void> tellWhenReadable(Conn& conn, std::function<void()> onReadable) {
    co_await conn.WaitReadable();
    onReadable();
}

}  // namespace

void Conn::OnReadable(std::function<void()> onReadable) {
    // The coroutine keeps only a reference: the connection must outlive the wait.
    asio::co_spawn(GetExecutor(), tellWhenReadable(*this, std::move(onReadable)), asio::detached);
}

}  // namespace vorl
