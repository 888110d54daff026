/*
 * Plays back a fixed input and records output in memory, with a timer that does not expire by
 * itself as the wake-up signal for a Read waiting at the end. Close, Abort and EndInput set their
 * flag before they cancel the timer, because the woken Read picks its result from the flags.
 */
#include "support/tunnel_fake_conn.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tunnel::test {

FakeConn::FakeConn(asio::any_io_executor ex, std::vector<uint8_t> input, Options opt)
    : input_(std::move(input)), opt_(opt), closed_(ex, asio::steady_timer::time_point::max()) {}

asio::awaitable<vorl::IoResult> FakeConn::Read(std::span<std::byte> buf) {
    if (isClosed_) co_return vorl::IoResult{0, vorl::Errc::streamClosed};
    if (pos_ == input_.size()) {
        if (opt_.blockAtEnd && !inputEnded_) co_await closed_.async_wait(asio::as_tuple(asio::use_awaitable));
        // Looked at again because the flag may have changed during the wait; a close wins over
        // EndInput.
        if (isClosed_) co_return vorl::IoResult{0, vorl::Errc::streamClosed};
        co_return vorl::IoResult{0, opt_.end};
    }
    // With 10 bytes left, a chunk of 4 and a larger buffer, three calls return 4, 4 and 2.
    const size_t n = std::min({buf.size(), opt_.chunk, input_.size() - pos_});
    std::copy_n(reinterpret_cast<const std::byte*>(input_.data() + pos_), n, buf.begin());
    pos_ += n;
    co_return vorl::IoResult{n, {}};
}

asio::awaitable<vorl::IoResult> FakeConn::Write(std::span<const std::byte> buf) {
    if (isClosed_ || writeClosed_) co_return vorl::IoResult{0, vorl::Errc::streamClosed};
    const auto* p = reinterpret_cast<const uint8_t*>(buf.data());
    written_.insert(written_.end(), p, p + buf.size());
    co_return vorl::IoResult{buf.size(), {}};
}

void FakeConn::Close() {
    if (onEvent) onEvent("close");
    isClosed_ = true;
    closed_.cancel();
}

void FakeConn::CloseWrite() {
    if (onEvent) onEvent("closeWrite");
    writeClosed_ = true;
}

void FakeConn::Abort() {
    if (onEvent) onEvent("abort");
    isClosed_ = true;
    closed_.cancel();
}

void FakeConn::EndInput() {
    inputEnded_ = true;
    closed_.cancel();
}

}  // namespace tunnel::test
