// The multiplexing layer over real loopback TCP: bulk throughput of plain and
// sealed streams beside a raw TCP socket pair and OpenSSL's own seal rate, the
// rate of stream open+accept+close, and the memory an idle stream holds.
//
// As in the product, the client session runs on one io_context thread and the
// server session on another, so both cores take part. The main thread only
// starts each round and waits for it; every wait is bounded.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "relay.hpp"
#include "tcp_conn.hpp"
#include "seal_baseline.hpp"
#include "vorl/session.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using vorl::Session;
using vorl::Stream;

// Application writes are the relay's buffer size.
constexpr size_t writeSize = tunnel::relayBufferSize;
// Bound on any one round of a benchmark.
constexpr auto roundLimit = 60s;

[[noreturn]] void fatal(const std::string& what) {
    std::fprintf(stderr, "vorl_bench: %s\n", what.c_str());
    std::abort();
}

// One io_context run by its own thread.
class IoThread {
public:
    asio::io_context io{1};

    ~IoThread() { Join(); }

    void Start() {
        thread_ = std::thread([this] {
            io.run();
            finished_.set_value();
        });
    }

    // Lets run() return once the remaining work is done; stops it after a bound.
    void Join() {
        if (!thread_.joinable()) return;
        work_.reset();
        if (finishedFuture_.wait_for(10s) != std::future_status::ready) io.stop();
        thread_.join();
    }

private:
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io);
    std::promise<void> finished_;
    std::future<void> finishedFuture_ = finished_.get_future();
    std::thread thread_;
};

// Counts the tasks of one round as they end; the main thread waits for all.
class Latch {
public:
    void Reset(size_t n) {
        std::lock_guard l(mu_);
        left_ = n;
        err_.clear();
    }
    void Done(const std::string& err = {}) {
        std::lock_guard l(mu_);
        if (!err.empty() && err_.empty()) err_ = err;
        if (--left_ == 0) cv_.notify_all();
    }
    // The first failure of the round, empty when every task succeeded.
    std::string Wait() {
        std::unique_lock l(mu_);
        if (!cv_.wait_for(l, roundLimit, [&] { return left_ == 0; })) fatal("a round did not finish in time");
        return err_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    size_t left_ = 0;
    std::string err_;
};

// Runs a coroutine on io and returns its result to the calling thread.
template <typename T>
T runOn(asio::io_context& io, asio::awaitable<T> a) {
    std::promise<T> p;
    auto f = p.get_future();
    asio::co_spawn(io, std::move(a), [&p](std::exception_ptr e, T v) {
        if (e) {
            p.set_exception(e);
        } else {
            p.set_value(std::move(v));
        }
    });
    if (f.wait_for(roundLimit) != std::future_status::ready) fatal("a task did not finish in time");
    return f.get();
}

// Waits until everything posted to io before this call has run.
void drain(asio::io_context& io) {
    std::promise<void> p;
    asio::post(io, [&p] { p.set_value(); });
    if (p.get_future().wait_for(roundLimit) != std::future_status::ready) fatal("io_context did not drain");
}

// A connected loopback TCP pair with the product's socket options; the first
// socket belongs to clientIo, the second to serverIo.
std::pair<tcp::socket, tcp::socket> tcpPair(asio::io_context& clientIo, asio::io_context& serverIo) {
    tcp::acceptor acceptor(serverIo, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket c(clientIo), s(serverIo);
    c.connect(acceptor.local_endpoint());
    acceptor.accept(s);
    if (tunnel::SetSocketOptions(c) || tunnel::SetSocketOptions(s)) fatal("socket options");
    return {std::move(c), std::move(s)};
}

// Seconds of CPU time used by the whole process: both io threads and the main one.
double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

struct Usage {
    double cpu;  // seconds, all threads
    long minorFaults;
    long contextSwitches;
};

Usage usageNow() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return {processCpuSeconds(), ru.ru_minflt, ru.ru_nvcsw + ru.ru_nivcsw};
}

// Times the benchmark loop in process CPU time too. On a shared machine the real
// time depends on what else runs; the bytes per CPU second less so. Page faults
// and context switches per MiB moved do not depend on the load at all.
class CpuMeter {
public:
    CpuMeter() : start_(usageNow()) {}
    void Report(benchmark::State& state, double amount, const char* name = "bytes_per_cpu_second") const {
        Usage now = usageNow();
        double cpu = now.cpu - start_.cpu;
        if (cpu > 0) state.counters[name] = benchmark::Counter(amount / cpu);
        if (std::string_view(name) == "bytes_per_cpu_second" && amount > 0) {
            double mib = amount / (1 << 20);
            state.counters["faults_per_MiB"] = double(now.minorFaults - start_.minorFaults) / mib;
            state.counters["ctxsw_per_MiB"] = double(now.contextSwitches - start_.contextSwitches) / mib;
        }
    }

private:
    Usage start_;
};

// ---- byte movers ----

template <typename C>
asio::awaitable<void> writeAll(std::shared_ptr<C> c, std::span<const std::byte> chunk, size_t total, Latch* done) {
    std::string err;
    for (size_t sent = 0; sent < total;) {
        auto [n, ec] = co_await c->Write(chunk.first(std::min(chunk.size(), total - sent)));
        sent += n;
        if (ec) {
            err = "write: " + vorl::ErrorText(ec);
            break;
        }
    }
    done->Done(err);
}

template <typename C>
asio::awaitable<void> readAll(std::shared_ptr<C> c, std::span<std::byte> buf, size_t total, Latch* done) {
    std::string err;
    for (size_t got = 0; got < total;) {
        auto [n, ec] = co_await c->Read(buf.first(std::min(buf.size(), total - got)));
        got += n;
        if (ec) {
            err = "read: " + vorl::ErrorText(ec);
            break;
        }
    }
    done->Done(err);
}

// A bare socket with the Read/Write shape of a connection: one async_write per
// Write, one async_read_some per Read.
struct RawSocket {
    tcp::socket s;

    asio::awaitable<vorl::IoResult> Write(std::span<const std::byte> b) {
        auto [ec, n] = co_await asio::async_write(s, asio::buffer(b.data(), b.size()),
                                                  asio::as_tuple(asio::use_awaitable));
        co_return vorl::IoResult{n, ec};
    }
    asio::awaitable<vorl::IoResult> Read(std::span<std::byte> b) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(b.data(), b.size()), asio::as_tuple(asio::use_awaitable));
        co_return vorl::IoResult{n, ec};
    }
};

// ---- a client and a server session over loopback TCP ----

struct Rig {
    IoThread clientIo;
    IoThread serverIo;
    std::shared_ptr<Session> client;
    std::shared_ptr<Session> server;
    // Stream i of the client is stream i of the server. Filled by Open, on the
    // streams' own threads; read by the main thread after the round.
    std::vector<std::shared_ptr<Stream>> clientStreams;
    std::vector<std::shared_ptr<Stream>> serverStreams;

    explicit Rig(const std::string& cipher) {
        auto cfg = vorl::DefaultConfig();
        cfg->CipherType = cipher;
        cfg->Password = "benchmark";
        auto [c, s] = tcpPair(clientIo.io, serverIo.io);
        auto cs = vorl::ToSessionSocket(std::move(c));
        auto ss = vorl::ToSessionSocket(std::move(s));
        auto madeClient = vorl::Client(cs, cfg);
        auto madeServer = vorl::Server(ss, cfg);
        if (!madeClient || !madeServer) fatal("session set-up");
        client = *madeClient;
        server = *madeServer;
        clientIo.Start();
        serverIo.Start();
    }

    // Streams and sessions are let go only once both threads have ended.
    ~Rig() {
        client->Close();
        server->Close();
        clientIo.Join();
        serverIo.Join();
    }

    // Opens n streams at the client and accepts them at the server. Returns
    // once the client has handled every ACK.
    void Open(size_t n) {
        Latch done;
        done.Reset(2);
        asio::co_spawn(clientIo.io, openN(client, n, &clientStreams, &done), asio::detached);
        asio::co_spawn(serverIo.io, acceptN(server, n, &serverStreams, &done), asio::detached);
        if (auto err = done.Wait(); !err.empty()) fatal(err);
        if (auto ec = runOn(clientIo.io, ping(client))) fatal("ping: " + vorl::ErrorText(ec));
    }

    // Streams in each session's table, counted once a ping has crossed both ways
    // (so every frame sent before it has been handled).
    std::pair<size_t, size_t> TableSizes() {
        if (auto ec = runOn(clientIo.io, ping(client))) fatal("ping: " + vorl::ErrorText(ec));
        if (auto ec = runOn(serverIo.io, ping(server))) fatal("ping: " + vorl::ErrorText(ec));
        size_t c = runOn(clientIo.io, numStreams(client));
        size_t s = runOn(serverIo.io, numStreams(server));
        return {c, s};
    }

private:
    static asio::awaitable<void> openN(std::shared_ptr<Session> s, size_t n, std::vector<std::shared_ptr<Stream>>* out,
                                       Latch* done) {
        std::string err;
        for (size_t i = 0; i < n; i++) {
            auto st = co_await s->OpenStream();
            if (!st) {
                err = "open: " + vorl::ErrorText(st.error());
                break;
            }
            out->push_back(std::move(*st));
        }
        done->Done(err);
    }
    static asio::awaitable<void> acceptN(std::shared_ptr<Session> s, size_t n,
                                         std::vector<std::shared_ptr<Stream>>* out, Latch* done) {
        std::string err;
        for (size_t i = 0; i < n; i++) {
            auto st = co_await s->AcceptStream();
            if (!st) {
                err = "accept: " + vorl::ErrorText(st.error());
                break;
            }
            out->push_back(std::move(*st));
        }
        done->Done(err);
    }
    static asio::awaitable<boost::system::error_code> ping(std::shared_ptr<Session> s) {
        auto rtt = co_await s->Ping();
        co_return rtt ? boost::system::error_code() : rtt.error();
    }
    static asio::awaitable<size_t> numStreams(std::shared_ptr<Session> s) { co_return s->NumStreams(); }
};

// ---- throughput ----

// Baseline: the same 32 KiB writes and reads over a bare loopback TCP pair.
void BM_RawTcp(benchmark::State& state) {
    const size_t total = size_t(state.range(0));
    IoThread clientIo, serverIo;
    auto [c, s] = tcpPair(clientIo.io, serverIo.io);
    auto writer = std::make_shared<RawSocket>(RawSocket{std::move(c)});
    auto reader = std::make_shared<RawSocket>(RawSocket{std::move(s)});
    clientIo.Start();
    serverIo.Start();
    std::vector<std::byte> payload(writeSize, std::byte{0x5a}), buf(writeSize);
    Latch round;
    CpuMeter cpu;
    for (auto _ : state) {
        round.Reset(2);
        asio::co_spawn(clientIo.io, writeAll(writer, payload, total, &round), asio::detached);
        asio::co_spawn(serverIo.io, readAll(reader, buf, total, &round), asio::detached);
        if (auto err = round.Wait(); !err.empty()) {
            state.SkipWithError(err.c_str());
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
    cpu.Report(state, double(state.iterations()) * double(total));
    clientIo.Join();
    serverIo.Join();
}

// range(0) streams, each moving range(1) bytes client to server per round in
// 32 KiB writes, all at once.
void BM_Streams(benchmark::State& state, const char* cipher) {
    const size_t streams = size_t(state.range(0));
    const size_t perStream = size_t(state.range(1));
    Latch round;
    std::vector<std::byte> payload(writeSize, std::byte{0x5a});
    std::vector<std::vector<std::byte>> bufs(streams, std::vector<std::byte>(writeSize));
    Rig rig(cipher);
    rig.Open(streams);
    CpuMeter cpu;
    for (auto _ : state) {
        round.Reset(2 * streams);
        for (size_t i = 0; i < streams; i++) {
            asio::co_spawn(rig.clientIo.io, writeAll(rig.clientStreams[i], payload, perStream, &round),
                           asio::detached);
            asio::co_spawn(rig.serverIo.io, readAll(rig.serverStreams[i], std::span(bufs[i]), perStream, &round),
                           asio::detached);
        }
        if (auto err = round.Wait(); !err.empty()) {
            state.SkipWithError(err.c_str());
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(streams * perStream));
    cpu.Report(state, double(state.iterations()) * double(streams * perStream));
}

void BM_OpensslSeal(benchmark::State& state, const char* evpName) {
    bench::OpensslSeal(state, evpName, writeSize);
}

// ---- stream set-up ----

// Accepts streams until the session ends, closing each at once.
asio::awaitable<void> acceptAndClose(std::shared_ptr<Session> s, Latch* closed) {
    for (;;) {
        auto st = co_await s->AcceptStream();
        if (!st) co_return;
        (*st)->Close();
        closed->Done();
    }
}

asio::awaitable<void> openAndClose(std::shared_ptr<Session> s, size_t n, Latch* done) {
    std::string err;
    for (size_t i = 0; i < n; i++) {
        auto st = co_await s->OpenStream();
        if (!st) {
            err = "open: " + vorl::ErrorText(st.error());
            break;
        }
        (*st)->Close();
    }
    done->Done(err);
}

// Per round the client opens and closes range(0) streams one after another and
// the server accepts and closes each; the round ends when the server has
// closed them all. Items are streams.
void BM_OpenAcceptClose(benchmark::State& state) {
    const size_t batch = size_t(state.range(0));
    Latch round;
    Rig rig("");
    asio::co_spawn(rig.serverIo.io, acceptAndClose(rig.server, &round), asio::detached);
    CpuMeter cpu;
    for (auto _ : state) {
        round.Reset(batch + 1);
        asio::co_spawn(rig.clientIo.io, openAndClose(rig.client, batch, &round), asio::detached);
        if (auto err = round.Wait(); !err.empty()) {
            state.SkipWithError(err.c_str());
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(batch));
    cpu.Report(state, double(state.iterations()) * double(batch), "streams_per_cpu_second");
    // Both FINs of every stream have crossed: nothing may stay registered.
    if (auto [c, s] = rig.TableSizes(); c != 0 || s != 0) {
        state.SkipWithError(("streams left registered: client " + std::to_string(c) + ", server " +
                             std::to_string(s)).c_str());
    }
}

// ---- idle memory ----

// Heap bytes in use (every arena, mmapped blocks included).
size_t heapInUse() {
    struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

size_t rssBytes() {
    std::ifstream statm("/proc/self/statm");
    size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * size_t(sysconf(_SC_PAGESIZE));
}

// Parks a reader as the relay's idle direction does: a callback, no coroutine.
void parkReader(asio::io_context& io, std::shared_ptr<Stream> s, Latch* done) {
    asio::post(io, [s = std::move(s), done] { s->WhenReadable([done] { done->Done(); }); });
}

asio::awaitable<size_t> closeAll(std::vector<std::shared_ptr<Stream>>* streams) {
    for (auto& s : *streams) s->Close();
    co_return streams->size();
}

// Memory held per open idle stream with range(0) streams open. Both ends live in
// this process, so a figure covers the client's and the server's stream. The
// counters: heap bytes per stream pair; the same once every stream at both ends
// has a reader parked in WhenReadable (as the relay's idle direction is); and
// the resident set's growth per stream pair.
void BM_IdleStreamMemory(benchmark::State& state, const char* cipher) {
    const size_t n = size_t(state.range(0));
    for (auto _ : state) {
        Rig rig(cipher);
        rig.clientStreams.reserve(n);
        rig.serverStreams.reserve(n);
        Latch parked;
        parked.Reset(2 * n);
        drain(rig.clientIo.io);
        drain(rig.serverIo.io);

        size_t heap0 = heapInUse(), rss0 = rssBytes();
        rig.Open(n);
        size_t heap1 = heapInUse(), rss1 = rssBytes();
        for (size_t i = 0; i < n; i++) {
            parkReader(rig.clientIo.io, rig.clientStreams[i], &parked);
            parkReader(rig.serverIo.io, rig.serverStreams[i], &parked);
        }
        for (int i = 0; i < 3; i++) {
            drain(rig.clientIo.io);
            drain(rig.serverIo.io);
        }
        size_t heap2 = heapInUse();

        // Closing wakes the parked readers.
        runOn(rig.clientIo.io, closeAll(&rig.clientStreams));
        runOn(rig.serverIo.io, closeAll(&rig.serverStreams));
        if (auto err = parked.Wait(); !err.empty()) fatal(err);

        auto perStream = [n](size_t a, size_t b) { return b > a ? double(b - a) / double(n) : 0.0; };
        state.counters["heap_B_per_stream_pair"] = perStream(heap0, heap1);
        state.counters["heap_B_per_stream_pair_parked"] = perStream(heap0, heap2);
        state.counters["rss_B_per_stream_pair"] = perStream(rss0, rss1);
    }
}

}  // namespace

BENCHMARK(BM_RawTcp)->Arg(8 << 20)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Streams, plain, "")
    ->Args({1, 8 << 20})
    ->Args({64, 256 << 10})
    ->ArgNames({"streams", "bytes"})
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Streams, aes128, "aes-128-gcm")
    ->Args({1, 8 << 20})
    ->ArgNames({"streams", "bytes"})
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Streams, aes192, "aes-192-gcm")
    ->Args({1, 8 << 20})
    ->ArgNames({"streams", "bytes"})
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Streams, aes256, "aes-256-gcm")
    ->Args({1, 8 << 20})
    ->ArgNames({"streams", "bytes"})
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpensslSeal, aes128, "AES-128-GCM");
BENCHMARK_CAPTURE(BM_OpensslSeal, aes192, "AES-192-GCM");
BENCHMARK_CAPTURE(BM_OpensslSeal, aes256, "AES-256-GCM");
BENCHMARK(BM_OpenAcceptClose)->Arg(256)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_IdleStreamMemory, plain, "")->Arg(10000)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_IdleStreamMemory, aes128, "aes-128-gcm")->Arg(10000)->Iterations(1)->UseRealTime();

BENCHMARK_MAIN();
