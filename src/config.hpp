// The tunnel configuration, read once from a JSON or YAML file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.hpp"
#include "vorl/const.hpp"
#include "vorl/mux.hpp"

namespace tunnel {

// Kinds of configuration file.
constexpr int fileJSON = 1;
constexpr int fileYAML = 2;

// The bounds of StreamWindow: the window every stream starts with, and the
// largest whose every frame stays within the frame length a peer takes.
constexpr int64_t minStreamWindow = vorl::initialStreamWindow;
constexpr int64_t maxStreamWindow = 4194304;
static_assert(maxStreamWindow <= vorl::maxFrameLength, "a frame that fills a whole window must be one a peer takes");

struct Service {
    std::string LocalAddr;   // where the client accepts connections for this service
    std::string RemoteAddr;  // host:port the server connects to for each of them
};

struct Config {
    std::string ServerAddr;
    // Client, redirect: the servers to spread the pool over, in place of
    // ServerAddr (setting both is an error); the server ignores it.
    std::vector<std::string> ServerAddrs;
    std::string Cipher;  // empty: streams are not sealed
    std::string Password;
    int64_t PoolSize = 0;  // 0 means 100
    std::vector<Service> Services;
    std::string RedirServerAddr;
    std::string MetricsAddr;  // host:port of the metrics endpoint; empty: none
    // Seconds a relay whose one direction has ended may stay without moving a
    // byte the other way; 0 means no bound.
    int64_t HalfCloseTimeout = 60;
    // Seconds open streams may run on after SIGTERM before the process exits.
    int64_t ShutdownTimeout = 30;
    // Bytes each stream may receive ahead of what its reader has taken, from
    // minStreamWindow (the default) to maxStreamWindow: more keeps one fast
    // stream moving while window updates are on their way, at more memory per
    // busy stream. Read at start.
    int64_t StreamWindow = minStreamWindow;
    // "info", or "debug": a line for each stream at its end as well.
    std::string LogLevel = "info";
    // The session link: "" plain (the default), "tls" TLS 1.3.
    std::string Transport;
    std::string TLSCert;        // this end's certificate chain (PEM)
    std::string TLSKey;         // its private key (PEM)
    std::string TLSCA;          // CA bundle the peer's certificate must chain to
    std::string TLSServerName;  // client: name checked in the server's certificate
    // Server: the file of named clients, each with its own key or
    // certificate and its own targets; empty: none (today's shared key).
    std::string ClientsFile;
    // Client, redirect: the name this end gives the server with its Password.
    std::string ClientName;

    std::string configFile;
    std::shared_ptr<vorl::Config> vorlCfg;  // the process's one mux Config, made on first request
    int ftype = 0;
    // Lines beginning with "Warning:" about the file last read, also when it
    // failed to decode: members or keys that match no setting, and a file that
    // looks like the other kind.
    std::vector<std::string> FileWarnings;

    // Reads configFile with the reader ftype names. The fields read from the
    // file change only when the whole file decoded. TLSCert, TLSKey, TLSCA and
    // ClientsFile given as relative paths are taken relative to the file's
    // directory.
    Error Reload();

    // The mux Config of the process: the layer's defaults with this record's
    // Cipher, Password and StreamWindow. Every call returns the same object.
    std::shared_ptr<vorl::Config> GetVorlConfig();

    // The servers a client dials: ServerAddrs, or else ServerAddr as a list of one.
    std::vector<std::string> ServerList() const;
};

// A field of Config that the configuration file sets.
using ConfigField = std::variant<std::string Config::*, std::vector<std::string> Config::*, int64_t Config::*,
                                 std::vector<Service> Config::*>;

// The key of field as cfg's kind of file spells it ("TLSCert" or "tls_cert").
std::string KeyName(const Config& cfg, ConfigField field);

// The whole content of the file at path; the error names the operation and path.
Error ReadWholeFile(const std::string& path, std::string& out);

// A record for the file at path of the given kind, with no settings read yet.
std::shared_ptr<Config> NewConfig(std::string path, int ftype);

}  // namespace tunnel
