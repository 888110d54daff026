/*
 * Keeps the process's counters, gauges and keepalive histogram, and serves them as text over HTTP
 * beside a health answer. Session events and failures reach the one object behind ProcessMetrics
 * through an observer and small counting functions. ServeMetrics accepts connections and gives
 * each a coroutine that reads a request header, refuses it or answers it, and may go on to the
 * next request. The text is built afresh for each scrape: values are loaded one by one while
 * others may still be adding, and the process figures come from /proc at that moment, so one
 * answer is no exact snapshot.
 */
#include "metrics.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <array>
#include <charconv>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "listen.hpp"
#include "service.hpp"
#include "version.hpp"
#include "vorl/conn.hpp"
#include "vorl/const.hpp"
#include "vorl/link.hpp"

namespace tunnel {

namespace beast = boost::beast;
namespace http = beast::http;

// Counts d in the first bucket whose bound is not below it, so a value equal to a bound belongs to
// that bound. With bounds 0.1 and 0.5, say, 0.1 s goes to index 0, 0.3 s to 1 and 0.7 s to 2:
// counts_ needs one element more than bounds.
void Histogram::Observe(std::chrono::nanoseconds d) {
    const double s = std::chrono::duration<double>(d).count();
    size_t i = 0;
    while (i < bounds.size() && s > bounds[i]) i++;
    // A bucket holds only its own observations; Render adds them up. Count and sum are two
    // separate relaxed steps, so a Render in between may see the one without the other.
    counts_[i].fetch_add(1, std::memory_order_relaxed);
    // A negative duration is still counted but adds 0 here, as it would wrap to a huge number when
    // made unsigned.
    sumNanos_.fetch_add(uint64_t(std::max<int64_t>(d.count(), 0)), std::memory_order_relaxed);
}

// Writes the buckets as the text format wants them, each including all smaller ones: counts of 2,
// 3 and 1 come out as 2, 5 and 6.
void Histogram::Render(std::string& out, const std::string& name) const {
    uint64_t cumulative = 0;
    for (size_t i = 0; i < bounds.size(); i++) {
        cumulative += counts_[i].load(std::memory_order_relaxed);
        fmt::format_to(std::back_inserter(out), "{}_bucket{{le=\"{}\"}} {}\n", name, bounds[i], cumulative);
    }
    cumulative += counts_.back().load(std::memory_order_relaxed);
    fmt::format_to(std::back_inserter(out), "{}_bucket{{le=\"+Inf\"}} {}\n", name, cumulative);
    fmt::format_to(std::back_inserter(out), "{}_sum {}\n", name, double(sumNanos_.load(std::memory_order_relaxed)) / 1e9);
    // Taken from the buckets just read rather than from a counter of its own, so that it equals
    // the +Inf bucket even while observations come in.
    fmt::format_to(std::back_inserter(out), "{}_count {}\n", name, cumulative);
}

namespace {

// What the kernel says of this process in /proc/self/stat.
struct ProcStat {
    double cpuSeconds = 0;      // user and system time
    // The kernel gives this in pages; readProcStat converts it.
    uint64_t residentBytes = 0;
    double startAfterBoot = 0;  // seconds from boot to the process's start
};

// Reads until the end of input, since files under /proc report no useful size. A file that can't
// be opened gives an empty string, which the callers treat as a missing value.
std::string readFile(const char* path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A field of decimal digits; none for anything else.
std::optional<uint64_t> number(const std::string& field) {
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
    // Parsing stops at the first character that is no digit, so "12x" yields 12 with end short of
    // the field's end and is turned down here; an empty or overflowing field sets ec.
    if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
    return v;
}

// Gives all the figures or none: a missing field, a bad number or a failed sysconf drops the whole
// record, so no caller sees it half filled.
std::optional<ProcStat> readProcStat() {
    const std::string text = readFile("/proc/self/stat");
    // The command name, in parentheses, may hold spaces: the fields count from
    // the last ')', where field 3 (the state) begins.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // For "42 (a b) c) S 1 ..." the text after the last ')' is " S 1 ...", so fields[0] is "S"
    // however odd the command name is.
    std::istringstream in(text.substr(close + 1));
    std::vector<std::string> fields{std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
    // Field n is fields[n - 3]: utime 14, stime 15, starttime 22, rss 24.
    if (fields.size() < 22) return std::nullopt;
    const double ticks = double(::sysconf(_SC_CLK_TCK));
    const long page = ::sysconf(_SC_PAGESIZE);
    // sysconf returns -1 when it fails; ticks is also a divisor below.
    if (ticks <= 0 || page <= 0) return std::nullopt;
    // The highest index is 24 - 3 = 21, which the check for 22 fields covers.
    const auto utime = number(fields[11]), stime = number(fields[12]), start = number(fields[19]),
               rss = number(fields[21]);
    if (!utime || !stime || !start || !rss) return std::nullopt;
    ProcStat st;
    // At 100 ticks a second, 250 ticks of user and 50 of system time make 3 seconds.
    st.cpuSeconds = double(*utime + *stime) / ticks;
    st.startAfterBoot = double(*start) / ticks;
    st.residentBytes = *rss * uint64_t(page);
    return st;
}

// The boot time in seconds since the epoch ("btime" of /proc/stat).
std::optional<double> bootTime() {
    std::istringstream in(readFile("/proc/stat"));
    std::string key;
    while (in >> key) {
        if (key == "btime") {
            double t = 0;
            if (in >> t) return t;
            return std::nullopt;
        }
        // Drops the rest of the line, so that key is the first word of a line each time and the
        // numbers after it are not taken for keys.
        in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return std::nullopt;
}

// The process's start from the kernel's record, so that it does not depend
// on when the metrics were first used; now, when /proc can't tell.
double processStartTime() {
    const auto boot = bootTime();
    const auto st = readProcStat();
    // Both parts are needed: a boot time of 1700000000 and a start 12.5 seconds after it give
    // 1700000012.5.
    if (boot && st) return *boot + st->startAfterBoot;
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Descriptors open now, not counting the one that lists them; none when the
// list can't be read.
std::optional<uint64_t> openFds() {
    std::error_code ec;
    std::filesystem::directory_iterator it("/proc/self/fd", ec);
    if (ec) return std::nullopt;
    uint64_t n = 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        n++;
    }
    // The iterator's own descriptor is among the entries, so 8 entries mean 7. The test keeps an
    // empty listing from wrapping round below zero.
    return n > 0 ? n - 1 : 0;
}

}  // namespace

// The start time is read once and kept, so every scrape shows the same value, even when it had to
// fall back on the clock.
Metrics::Metrics() : startTime_(processStartTime()) {}

// Finds the record of localAddr or adds one. The caller uses the reference after the lock is
// released, so services_ must not move or drop its entries; the lock guards the list, not the
// figures in it.
RelayBytes& Metrics::ServiceBytes(const std::string& localAddr) {
    std::lock_guard guard(servicesLock_);
    for (auto& [addr, bytes] : services_) {
        if (addr == localAddr) return bytes;
    }
    // Builds the pair in place, with a default record, so that the record needs neither copy nor
    // move.
    return services_.emplace_back(std::piecewise_construct, std::forward_as_tuple(localAddr), std::tuple<>())
        .second;
}

// Finds or adds a client's record, as ServiceBytes does for a service, under a lock of its own.
// The reference stays valid because clients_ is a deque, whose emplace_back leaves existing
// elements where they are.
ClientFigures& Metrics::Client(const std::string& name) {
    std::lock_guard guard(clientsLock_);
    for (auto& [n, figures] : clients_) {
        if (n == name) return figures;
    }
    return clients_.emplace_back(std::piecewise_construct, std::forward_as_tuple(name), std::tuple<>()).second;
}

namespace {

// A label value with the escapes of the text format.
std::string labelValue(const std::string& v) {
    std::string out;
    for (char c : v) {
        // The escaped character itself is appended further down, so a"b becomes a\"b.
        if (c == '\\' || c == '"') out += '\\';
        // A raw line break would end the sample in the middle of its label, so it is replaced by a
        // backslash and an n and not appended itself.
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

// Starts a family and must come before its samples. help is written as it stands, so it must hold
// no line break or backslash.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// The two samples of one record of relayed bytes; labels follow the direction.
void relayedBytes(std::string& out, const std::string& labels, const RelayBytes& bytes,
                  std::string_view name = "vorl_tunnel_relayed_bytes_total") {
    // labels is empty or brings its own leading comma: ,service="x" gives
    // {direction="to_target",service="x"}.
    fmt::format_to(std::back_inserter(out), "{}{{direction=\"to_target\"{}}} {}\n", name, labels,
                   bytes.toTarget.Get());
    fmt::format_to(std::back_inserter(out), "{}{{direction=\"from_target\"{}}} {}\n", name, labels,
                   bytes.fromTarget.Get());
}

// Indexed by the value of HandshakeFailure, so the order must follow the enumerators: a swapped
// pair would mislabel counts without an error. A new kind without a name here would leave a null
// pointer for labelledCounts to format.
constexpr std::array<const char*, handshakeFailureKinds> handshakeReasons = {"timeout", "protocol", "authentication",
                                                                            "other", "unknown_name"};
// In the order of DialFailure, by the same rule.
constexpr std::array<const char*, dialFailureKinds> dialReasons = {
    "resolve", "refused", "unreachable", "timeout", "closed", "authentication", "tls", "protocol", "other"};
// In the order of the stream open failure kinds, by the same rule.
constexpr std::array<const char*, openFailureKinds> openReasons = {"pool", "open", "target", "gave_up"};

// One sample per label value of a labelled counter family.
template <size_t N>
void labelledCounts(std::string& out, std::string_view name, const std::array<const char*, N>& reasons,
                    const std::array<Counter, N>& counts) {
    // Reasons that have not occurred are written too, as 0, so that each series exists before its
    // first failure. The shared N makes the compiler reject tables of different length.
    for (size_t i = 0; i < N; i++) {
        fmt::format_to(std::back_inserter(out), "{}{{reason=\"{}\"}} {}\n", name, reasons[i], counts[i].Get());
    }
}

// The families of the server's named clients, one sample per client (and direction).
void clientFamilies(std::string& out, const std::deque<std::pair<std::string, ClientFigures>>& clients) {
    // Goes through all the clients for one family before the next begins, because the text format
    // keeps a family's samples together; a single loop over the clients would mix them.
    auto each = [&](std::string_view name, auto value) {
        for (const auto& [client, figures] : clients) {
            fmt::format_to(std::back_inserter(out), "{}{{client=\"{}\"}} {}\n", name, labelValue(client),
                           value(figures));
        }
    };
    family(out, "vorl_tunnel_client_sessions_open", "gauge", "Sessions open now, by named client.");
    each("vorl_tunnel_client_sessions_open", [](const ClientFigures& f) { return f.sessionsOpen.Get(); });
    family(out, "vorl_tunnel_client_streams_opened_total", "counter", "Streams relayed since start, by named client.");
    each("vorl_tunnel_client_streams_opened_total", [](const ClientFigures& f) { return f.streamsOpened.Get(); });
    family(out, "vorl_tunnel_client_relayed_bytes_total", "counter",
           "Bytes relayed, towards the target (to_target) and back (from_target), by named client.");
    for (const auto& [client, figures] : clients) {
        relayedBytes(out, ",client=\"" + labelValue(client) + "\"", figures.bytes,
                     "vorl_tunnel_client_relayed_bytes_total");
    }
}

// The standard process families, as far as /proc tells them.
void processFamilies(std::string& out, double startTime) {
    auto sample = [&out](std::string_view name, auto value) { fmt::format_to(std::back_inserter(out), "{} {}\n", name, value); };
    // When /proc can't tell, the family is left out altogether, since a 0 would read as a measured
    // value.
    if (const auto st = readProcStat()) {
        family(out, "process_cpu_seconds_total", "counter", "User and system CPU time spent, in seconds.");
        sample("process_cpu_seconds_total", st->cpuSeconds);
        family(out, "process_resident_memory_bytes", "gauge", "Resident memory size, in bytes.");
        sample("process_resident_memory_bytes", st->residentBytes);
    }
    if (const auto fds = openFds()) {
        family(out, "process_open_fds", "gauge", "Open file descriptors.");
        sample("process_open_fds", *fds);
    }
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        family(out, "process_max_fds", "gauge", "Most file descriptors the process may open (its soft limit).");
        sample("process_max_fds", uint64_t(limit.rlim_cur));
    }
    family(out, "process_start_time_seconds", "gauge", "Start time of the process since the epoch, in seconds.");
    // Fixed notation with milliseconds, as in 1700000012.500.
    fmt::format_to(std::back_inserter(out), "process_start_time_seconds {:.3f}\n", startTime);
}

}  // namespace

// Builds the whole text in memory. The two list locks are taken one after the other, never nested,
// so they impose no order on other code. A new service or client waits while its list is written;
// a caller that already holds its record needs no lock.
std::string Metrics::Render() const {
    std::string out;
    auto sample = [&out](std::string_view name, auto value) { fmt::format_to(std::back_inserter(out), "{} {}\n", name, value); };

    family(out, "vorl_tunnel_build_info", "gauge", "Always 1; the version label names the build.");
    fmt::format_to(std::back_inserter(out), "vorl_tunnel_build_info{{version=\"{}\"}} 1\n", labelValue(Version));
    family(out, "vorl_tunnel_sessions_open", "gauge", "Multiplexed sessions open now.");
    sample("vorl_tunnel_sessions_open", sessionsOpen.Get());
    family(out, "vorl_tunnel_streams_open", "gauge", "Streams open now.");
    sample("vorl_tunnel_streams_open", streamsOpen.Get());
    family(out, "vorl_tunnel_streams_opened_total", "counter", "Streams opened or accepted since start.");
    sample("vorl_tunnel_streams_opened_total", streamsOpened.Get());

    family(out, "vorl_tunnel_relayed_bytes_total", "counter",
           "Bytes relayed, towards the target (to_target) and back (from_target).");
    {
        std::lock_guard guard(servicesLock_);
        // server_ is shown, without a service label, only while no service has a record; from the
        // first ServiceBytes call on, the services' samples take its place.
        if (services_.empty()) relayedBytes(out, "", server_);
        for (const auto& [addr, bytes] : services_) relayedBytes(out, ",service=\"" + labelValue(addr) + "\"", bytes);
    }

    {
        std::lock_guard guard(clientsLock_);
        // Without named clients the headers of these families are left out as well.
        if (!clients_.empty()) clientFamilies(out, clients_);
    }

    family(out, "vorl_tunnel_target_dial_failures_total", "counter", "Targets the server could not connect to.");
    sample("vorl_tunnel_target_dial_failures_total", targetDialFailures.Get());
    family(out, "vorl_tunnel_white_list_refusals_total", "counter", "Streams refused by the white list.");
    sample("vorl_tunnel_white_list_refusals_total", whiteListRefusals.Get());
    family(out, "vorl_tunnel_session_handshake_failures_total", "counter",
           "Session handshakes that failed, by reason.");
    labelledCounts(out, "vorl_tunnel_session_handshake_failures_total", handshakeReasons, handshakeFailures);
    family(out, "vorl_tunnel_pool_redials_total", "counter", "Sessions the client's pool dialled again.");
    sample("vorl_tunnel_pool_redials_total", poolRedials.Get());
    family(out, "vorl_tunnel_server_dial_failures_total", "counter",
           "Dials of a server by the client's pool that failed, by reason.");
    labelledCounts(out, "vorl_tunnel_server_dial_failures_total", dialReasons, serverDialFailures);
    family(out, "vorl_tunnel_stream_open_failures_total", "counter",
           "Local connections of the client that got no stream to the server, by reason.");
    labelledCounts(out, "vorl_tunnel_stream_open_failures_total", openReasons, streamOpenFailures);
    family(out, "vorl_tunnel_servers_unreachable", "gauge",
           "1 while the client's last dial failed on every server, else 0.");
    sample("vorl_tunnel_servers_unreachable", serversUnreachable.load(std::memory_order_relaxed) ? 1 : 0);
    family(out, "vorl_tunnel_keepalive_rtt_seconds", "histogram", "Round-trip time of keepalive pings.");
    keepaliveRtt.Render(out, "vorl_tunnel_keepalive_rtt_seconds");
    processFamilies(out, startTime_);
    return out;
}

// Made on the first call, which the language lets just one thread do while others wait. That call
// also reads the start time from /proc.
Metrics& ProcessMetrics() {
    static Metrics metrics;
    return metrics;
}

namespace {

// Passes session events on to the process's figures. It has no state of its own, so any number of
// observers add to the same counters.
class Observer final : public vorl::SessionObserver {
public:
    void SessionOpened() override { ProcessMetrics().sessionsOpen.Add(1); }
    void SessionClosed() override { ProcessMetrics().sessionsOpen.Add(-1); }
    void KeepaliveRtt(std::chrono::nanoseconds rtt) override { ProcessMetrics().keepaliveRtt.Observe(rtt); }
    void PoolRedialed() override { ProcessMetrics().poolRedials.Add(); }
    void PoolDialFailed(const error_code& err) override {
        // The enumerator is the index, which must match the order of dialReasons.
        ProcessMetrics().serverDialFailures[size_t(ClassifyDialFailure(err))].Add();
    }
    void PoolDialEnded(bool made) override {
        // Each ended dial overwrites the flag: one that made a session clears it, and Healthy can
        // be true again.
        ProcessMetrics().serversUnreachable.store(!made, std::memory_order_relaxed);
    }
};

}  // namespace

std::shared_ptr<vorl::SessionObserver> MetricsObserver() { return std::make_shared<Observer>(); }

// Counts a failure under the first reason that matches. An unknown name is tested before
// authentication, so it keeps its own label whatever IsAuthenticationFailure says of it.
void CountHandshakeFailure(const error_code& ec) {
    HandshakeFailure kind = HandshakeFailure::other;
    if (ec == vorl::Errc::unknownPskIdentity || ec == Errc::unknownClient) {
        kind = HandshakeFailure::unknownName;
    } else if (ec == vorl::Errc::handshakeTimeout) {
        kind = HandshakeFailure::timeout;
    } else if (vorl::IsAuthenticationFailure(ec)) {
        // Operating system errors, such as a reset connection, and a plain end of input stay
        // "other"; the remaining codes count as a breach of the protocol.
        kind = HandshakeFailure::authentication;
    } else if (ec.category() != boost::system::system_category() && ec != vorl::Errc::eof) {
        kind = HandshakeFailure::protocol;
    }
    ProcessMetrics().handshakeFailures[size_t(kind)].Add();
}

// The first match wins, so codes named one by one come before the tests for a whole category,
// which could otherwise claim them. The errc values are portable conditions: a system error
// ECONNREFUSED equals connection_refused.
DialFailure ClassifyDialFailure(const error_code& ec) {
    namespace errc = boost::system::errc;
    if (ec == errc::connection_refused) return DialFailure::refused;
    // EHOSTDOWN has no errc counterpart, hence the comparison with the raw system code.
    if (ec == errc::host_unreachable || ec == errc::network_unreachable || ec == errc::network_down ||
        ec == boost::system::error_code(EHOSTDOWN, boost::system::system_category())) {
        return DialFailure::unreachable;
    }
    // ioTimeout: no connection within the dial time-out, or no answer to the
    // first ping by then; timeout: the ping's own bound.
    if (ec == vorl::Errc::ioTimeout || ec == vorl::Errc::handshakeTimeout || ec == vorl::Errc::timeout ||
        ec == errc::timed_out) {
        return DialFailure::timeout;
    }
    // The server ended the connection before the session was up.
    if (ec == errc::connection_reset || ec == errc::broken_pipe || ec == vorl::Errc::eof ||
        ec == vorl::Errc::unexpectedEof || ec == vorl::Errc::connectionReset || ec == vorl::Errc::sessionShutdown ||
        ec == boost::asio::error::eof) {
        return DialFailure::closed;
    }
    if (vorl::IsAuthenticationFailure(ec)) return DialFailure::authentication;
    // A server's refusal of this end's pre-shared key (a wrong password).
    if (vorl::ClassifyTlsFailure(ec) == vorl::TlsFailure::keyRefused) return DialFailure::authentication;
    // Stands after both authentication tests, so that a refused key that arrives as an OpenSSL
    // error is not counted as tls.
    if (ec.category() == vorl::openSslCategory() || ec == vorl::Errc::serverSpeaksPlain) return DialFailure::tls;
    if (ec.category() == vorl::category()) return DialFailure::protocol;
    // What is left, such as an operating system error that no test above names.
    return DialFailure::other;
}

// The flag tells how the last ended pool dial went, not whether a server answers at this moment.
bool Healthy() { return ListenersUp() && !ProcessMetrics().serversUnreachable.load(std::memory_order_relaxed); }

namespace {

// How long a request may take to arrive whole, and an answer to be taken.
constexpr auto requestTimeout = std::chrono::seconds(10);
// Connections served at once; one beyond is closed as soon as it is accepted,
// so that the endpoint holds at most this many descriptors.
constexpr size_t maxConnections = 64;
// Bytes of a request's start line and header fields.
constexpr uint32_t headerLimit = 8 * 1024;
// After a refusal, how long and how much of the rest of the request is read
// and dropped, so that closing does not reset the connection under the answer.
constexpr auto drainTimeout = std::chrono::seconds(1);
constexpr size_t drainLimit = 64 * 1024;

// Answers a request that refusal let pass. The target is compared whole, so /metrics?x=1 is not
// found. Version and keep-alive follow the request, and serveConnection reads the latter back to
// decide whether to go on.
http::response<http::string_body> answer(const http::request<http::empty_body>& req) {
    http::response<http::string_body> res;
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    const bool get = req.method() == http::verb::get || req.method() == http::verb::head;
    if (!get) {
        res.result(http::status::method_not_allowed);
        res.set(http::field::allow, "GET, HEAD");
        res.body() = "method not allowed\n";
    } else if (req.target() == "/metrics") {
        res.result(http::status::ok);
        // Replaces the plain type set above; the version is that of the text format, by which a
        // scraper picks its parser.
        res.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
        res.body() = ProcessMetrics().Render();
    } else if (req.target() == "/healthz") {
        // Healthy joins two causes, so the listeners are asked separately to name the right one:
        // with listeners up and Healthy false, the servers are what is missing.
        const bool listening = ListenersUp();
        const bool up = Healthy();
        res.result(up ? http::status::ok : http::status::service_unavailable);
        res.body() = up ? "ok\n" : listening ? "servers unreachable\n" : "listener down\n";
    } else {
        res.result(http::status::not_found);
        res.body() = "not found\n";
    }
    res.prepare_payload();
    // Cleared only after prepare_payload has set the length: HEAD for a healthy /healthz announces
    // 3 bytes, those of "ok\n", and sends none.
    if (req.method() == http::verb::head) res.body().clear();
    return res;
}

// Reads a request's start line and header fields; its body, if any, is left
// unread, since no resource here takes one.
asio::awaitable<beast::error_code> readRequest(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                               http::request_parser<http::empty_body>& parser) {
    parser.header_limit(headerLimit);
    // One deadline for the whole header, not for each read, so a slow trickle does not extend it.
    // It also bounds how long a kept-alive connection may sit idle before its next request.
    stream.expires_after(requestTimeout);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, vorl::asTuple);
    (void)n;
    co_return ec;
}

// Why the request read (with error rec) can't be served, as the status that
// says so; none when it can be served, or when it failed to arrive (cut short,
// too slow) and gets no answer.
std::optional<http::status> refusal(const beast::error_code& rec,
                                    const http::request_parser<http::empty_body>& parser) {
    if (rec == http::error::header_limit) return http::status::request_header_fields_too_large;
    // Can come up although no body is read: the parser compares the announced Content-Length with
    // its limit when the header ends.
    if (rec == http::error::body_limit) return http::status::payload_too_large;
    if (rec) {
        // Any error of the HTTP parser's category is a malformed request, except those that mean
        // the input ended early. Socket errors and the time-out belong to other categories and get
        // no answer.
        const bool malformed = rec.category() == beast::error_code(http::error::bad_method).category() &&
                               rec != http::error::end_of_stream && rec != http::error::partial_message &&
                               rec != http::error::need_more && rec != http::error::short_read;
        return malformed ? std::optional(http::status::bad_request) : std::nullopt;
    }
    const http::verb method = parser.get().method();
    // Tested before the body, so that a POST with a body is told about the method rather than the
    // size.
    if (method != http::verb::get && method != http::verb::head) return http::status::method_not_allowed;
    // After the header the parser is done only if no body follows; a GET with Content-Length 5 is
    // not. Its unread body would otherwise be taken for the start of the next request.
    if (!parser.is_done()) return http::status::payload_too_large;
    return std::nullopt;
}

// The answer to a refused request; the connection closes after it.
http::response<http::string_body> refuse(http::status status) {
    // 11 stands for HTTP/1.1. It is fixed because a malformed request may have no usable version.
    http::response<http::string_body> res{status, 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    if (status == http::status::method_not_allowed) res.set(http::field::allow, "GET, HEAD");
    res.body() = std::string(http::obsolete_reason(status)) + "\n";
    // The rest of the request may still be under way, and nothing marks where a next one would
    // begin.
    res.keep_alive(false);
    res.prepare_payload();
    return res;
}

// Ends the sending, then reads and drops what the client still sends, bounded.
asio::awaitable<void> drain(beast::tcp_stream& stream) {
    beast::error_code ignored;
    // Tells the client that the answer is complete; once it closes in turn, the reads below end
    // with an error and the loop stops.
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // Set once for all the reads, so that a client sending a few bytes at a time can't prolong it.
    stream.expires_after(drainTimeout);
    std::array<char, 4096> sink;
    // 64 KiB are 16 full reads of 4096 bytes. The limit is tested between reads, so up to 4095
    // bytes more may be dropped.
    for (size_t dropped = 0; dropped < drainLimit;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), vorl::asTuple);
        if (ec) break;
        dropped += n;
    }
}

// slot: the connection's place among those served at once, held until it ends.
asio::awaitable<void> serveConnection(tcp::socket socket, [[maybe_unused]] ConnLimit::Slot slot) {
    beast::tcp_stream stream(std::move(socket));
    // Outlives the parsers: a read may fetch bytes beyond one request's header, and the next
    // parser must start with them.
    beast::flat_buffer buffer;
    for (;;) {
        // A parser takes one message only, hence a new one for each request.
        http::request_parser<http::empty_body> parser;
        const beast::error_code rec = co_await readRequest(stream, buffer, parser);
        const std::optional<http::status> refused = refusal(rec, parser);
        if (refused) {
            auto res = refuse(*refused);
            stream.expires_after(requestTimeout);
            co_await http::async_write(stream, res, vorl::asTuple);
            co_await drain(stream);
            break;
        }
        // The request did not arrive whole, or the client closed between two requests: there is
        // nothing to answer.
        if (rec) break;
        auto res = answer(parser.get());
        stream.expires_after(requestTimeout);
        auto [wec, wn] = co_await http::async_write(stream, res, vorl::asTuple);
        (void)wn;
        // keep_alive is false when the client asked to close, or spoke HTTP/1.0 without asking to
        // stay connected.
        if (wec || !res.keep_alive()) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace

// Takes the acceptor by value, so that it lives in this coroutine for as long as AcceptLoop refers
// to it.
asio::awaitable<void> ServeMetrics(tcp::acceptor acceptor) {
    auto served = std::make_shared<ConnLimit>(acceptor.get_executor(), maxConnections);
    // Named: GCC 12 destroys a closure temporary of a co_await expression twice.
    std::function<void(AcceptedConn)> serve = [ex = acceptor.get_executor(), served](AcceptedConn conn) {
        // With 64 connections in use the 65th ends here. Only this loop takes slots, one
        // connection at a time, so the number in use can't rise between this test and Take.
        if (served->Full()) return;  // conn closes here
        auto socket = conn.Bind(ex);
        // A connection that failed to bind is already closed and takes no slot.
        if (socket.is_open()) asio::co_spawn(ex, serveConnection(std::move(socket), served->Take()), asio::detached);
    };
    // With false, StopAccepting does not end this loop, so metrics and health can still be read
    // during a graceful stop. No limit is passed, as AcceptLoop would then leave further
    // connections waiting instead of closing them.
    co_await AcceptLoop(acceptor, std::move(serve), false);
}

}  // namespace tunnel
