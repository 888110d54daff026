/*
 * Fetches a metrics page over a raw loopback socket and turns it into a map of sample values.
 * ScrapeUntil repeats Scrape, which passes the body from HttpGet to ParseMetrics, and HttpGet
 * rides on HttpExchange and ConnectBounded. Failures travel up as an empty optional until Scrape
 * folds them into -1. No state is kept between calls, so each poll opens a connection and runs the
 * parser afresh.
 */
#include "support/scrape.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <chrono>
#include <sstream>
#include <thread>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace testsupport {

int ConnectBounded(uint16_t port, bool* connected) {
    // The descriptor is returned even when the connect fails, so the caller must close anything
    // that is not negative.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    *connected = false;
    if (fd < 0) return fd;
    // On Linux the send timeout bounds the connect too, which is why both options are set before
    // it.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    *connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    return fd;
}

std::optional<HttpReply> HttpExchange(uint16_t port, const std::string& req) {
    bool connected = false;
    const int fd = ConnectBounded(port, &connected);
    if (fd < 0) return std::nullopt;
    std::string raw;
    if (connected) {
        // MSG_NOSIGNAL turns a peer that has already gone into an error return, where SIGPIPE
        // would end the test process. After a short send nothing is read, and raw stays empty.
        if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size())) {
            char buf[65536];
            for (int reads = 0; reads < 100000; reads++) {
                ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                // Zero is the peer's end of stream, a negative value an error or the timeout; in
                // both cases the bytes gathered so far are judged below.
                if (n <= 0) break;
                raw.append(buf, size_t(n));
            }
        }
    }
    ::close(fd);
    const size_t end = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return std::nullopt;
    HttpReply r;
    // The prefix is 9 characters long, so "HTTP/1.1 200 OK" is read from "200 OK", and atoi stops
    // at the space.
    r.status = std::atoi(raw.c_str() + 9);
    // Two of the four bytes at end close the last header line and stay with the headers; the other
    // two are the blank line and are dropped.
    r.headers = raw.substr(0, end + 2);
    r.body = raw.substr(end + 4);
    return r;
}

std::optional<HttpReply> HttpGet(uint16_t port, const std::string& path) {
    return HttpExchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

std::optional<std::map<std::string, double>> ParseMetrics(const std::string& text, std::string* error) {
    // Beside the parser, the lint a Prometheus server's tooling applies:
    // every family declared once with HELP and TYPE, counters named _total.
    static constexpr const char* script = R"(
import sys
from prometheus_client.parser import text_string_to_metric_families
text = open(sys.argv[1]).read()
declared = {}
for line in text.splitlines():
    if line.startswith("# HELP ") or line.startswith("# TYPE "):
        key = (line.split()[1], line.split()[2])
        if key in declared:
            sys.exit("%s %s declared twice" % (key[1], key[0]))
        declared[key] = line
        if key[0] == "TYPE" and line.split()[3] == "counter" and not key[1].endswith("_total"):
            sys.exit("counter %s is not named _total" % key[1])
for family in text_string_to_metric_families(text):
    if family.type == "unknown":
        sys.exit("%s has no TYPE" % family.name)
    if not family.documentation:
        sys.exit("%s has no HELP" % family.name)
    for s in family.samples:
        labels = ",".join('%s="%s"' % (k, s.labels[k]) for k in sorted(s.labels))
        print("%s{%s} %r" % (s.name, labels, s.value))
)";
    TempDir dir;
    const auto result = RunProcess("/usr/bin/python3", {"-c", script, dir.Write("metrics.txt", text)});
    if (!result.status.Exited(0)) {
        if (error) *error = result.status.String() + ": " + result.err;
        return std::nullopt;
    }
    std::map<std::string, double> samples;
    std::istringstream lines(result.out);
    std::string line;
    while (std::getline(lines, line)) {
        // Label values may hold spaces but the printed number does not, so the last space is the
        // divider: a{b="x y"} 3.0 gives the key a{b="x y"} and the value 3.
        const size_t space = line.rfind(' ');
        if (space == std::string::npos) continue;
        samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return samples;
}

double Scrape(uint16_t port, const std::string& key) {
    auto reply = HttpGet(port, "/metrics");
    if (!reply || reply->status != 200) return -1;
    auto samples = ParseMetrics(reply->body);
    if (!samples || !samples->contains(key)) return -1;
    return samples->at(key);
}

double ScrapeUntil(uint16_t port, const std::string& key, double want) {
    double seen = -1;
    for (int i = 0; i < 100 && seen != want; i++) {
        // The first try comes at once; 99 pauses of 100 ms make up the 9.9 s of waiting.
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        seen = Scrape(port, key);
    }
    return seen;
}

}  // namespace testsupport
