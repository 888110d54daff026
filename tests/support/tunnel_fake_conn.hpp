// An in-memory vorl::Conn for tests: its input is a fixed byte sequence handed
// out in chunks, followed by an end (an error, "EOF" by default) or by a wait
// that Close, Abort or EndInput ends.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "vorl/conn.hpp"
#include "vorl/const.hpp"

namespace tunnel::test {

namespace asio = boost::asio;

class FakeConn : public vorl::Conn {
public:
    struct Options {
        size_t chunk = std::numeric_limits<size_t>::max();  // largest piece one Read returns
        vorl::error_code end = vorl::Errc::eof;              // after the input
        bool blockAtEnd = false;                            // wait for Close, Abort or EndInput instead of ending
    };

    FakeConn(asio::any_io_executor ex, std::vector<uint8_t> input, Options opt);
    FakeConn(asio::any_io_executor ex, std::vector<uint8_t> input) : FakeConn(ex, std::move(input), Options{}) {}

    asio::awaitable<vorl::IoResult> Read(std::span<std::byte> buf) override;
    asio::awaitable<vorl::IoResult> Write(std::span<const std::byte> buf) override;
    void WhenReadable(std::function<void()> ready) override { asio::post(GetExecutor(), std::move(ready)); }
    void Close() override;
    void CloseWrite() override;
    void Abort() override;
    void SetReadDeadline(vorl::Clock::time_point) override {}
    void SetWriteDeadline(vorl::Clock::time_point) override {}
    asio::any_io_executor GetExecutor() override { return closed_.get_executor(); }

    size_t Consumed() const { return pos_; }
    const std::vector<uint8_t>& Written() const { return written_; }
    bool Closed() const { return isClosed_; }
    // Ends a blocked input with Options::end.
    void EndInput();

    // Called on every Close ("close"), CloseWrite ("closeWrite") and Abort
    // ("abort"), before anything else happens.
    std::function<void(const char*)> onEvent;

private:
    std::vector<uint8_t> input_;
    Options opt_;
    size_t pos_ = 0;
    std::vector<uint8_t> written_;
    bool isClosed_ = false;
    bool writeClosed_ = false;
    bool inputEnded_ = false;
    asio::steady_timer closed_;  // cancelled by Close: wakes a blocked Read
};

}  // namespace tunnel::test
