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

// GET path from 127.0.0.1:port with "Connection: close"; nothing when no
// whole reply came within 10 s.
std::optional<HttpReply> HttpGet(uint16_t port, const std::string& path);

// The samples of text as parsed by prometheus_client's parser (Debian's
// python3-prometheus-client, run by /usr/bin/python3), keyed
// name{label="value",...} with labels in name order; nothing, with the
// parser's complaint in *error, when it refuses the text.
std::optional<std::map<std::string, double>> ParseMetrics(const std::string& text, std::string* error = nullptr);

}  // namespace testsupport
