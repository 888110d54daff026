// Reading a metrics endpoint in tests: a blocking HTTP/1.1 GET on loopback,
// and the Prometheus text format checked by the reference parser.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace testsupport {

struct HttpReply {
    int status = 0;
    std::string headers;  // the header lines, as received
    std::string body;
};

// Sends request (raw bytes) to 127.0.0.1:port and reads the reply until the
// connection ends; nothing when no whole reply head came within 10 s.
std::optional<HttpReply> HttpExchange(uint16_t port, const std::string& request);

// A blocking socket to 127.0.0.1:port whose reads and writes give up after
// 10 s; connected tells whether the connect succeeded. -1 when no socket.
int ConnectBounded(uint16_t port, bool* connected);

// GET path from 127.0.0.1:port with "Connection: close"; nothing when no
// whole reply came within 10 s.
std::optional<HttpReply> HttpGet(uint16_t port, const std::string& path);

// The samples of text as parsed by prometheus_client's parser (Debian's
// python3-prometheus-client, run by /usr/bin/python3), keyed
// name{label="value",...} with labels in name order; nothing, with the
// complaint in *error, when the parser refuses the text or it fails the lint
// (a family without HELP or TYPE or declared twice, a counter whose name
// does not end in _total).
std::optional<std::map<std::string, double>> ParseMetrics(const std::string& text, std::string* error = nullptr);

// The sample key (as ParseMetrics keys it) of the endpoint on 127.0.0.1:port,
// or -1 when the scrape failed or lacks it.
double Scrape(uint16_t port, const std::string& key);

// Polls until the sample reaches want, within about 10 s; returns what it last saw.
double ScrapeUntil(uint16_t port, const std::string& key, double want);

}  // namespace testsupport
