// vorl-tunnel: start-up. Parses the command line, loads the configuration,
// starts the mode's tasks on the worker threads and then handles signals for
// the rest of the process's life.

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <string>
#include <unistd.h>
#include <vector>

#include "clients.hpp"
#include "config.hpp"
#include "flags.hpp"
#include "modes.hpp"
#include "profile.hpp"
#include "service.hpp"
#include "shutdown.hpp"
#include "heap.hpp"
#include "listen.hpp"
#include "metrics.hpp"
#include "startup.hpp"
#include "stream_log.hpp"
#include "transport.hpp"
#include "utils.hpp"
#include "version.hpp"
#include "vorl/cipher.hpp"
#include "vorl/const.hpp"
#include "whitelist.hpp"

namespace {

constexpr const char* profileFileName = "vorl-tunnel.prof";

void printAll(const vorl::Logger& log, const std::vector<std::string>& lines) {
    for (const std::string& line : lines) log.Print(line);
}

// Client and redirect mode dial ServerAddr, or each of ServerAddrs, for
// every connection: a malformed address, or both keys set, ends the process
// now rather than failing each connection.
void checkServerAddr(const vorl::Logger& log, const tunnel::Config& cfg) {
    using tunnel::KeyName;
    if (!cfg.ServerAddr.empty() && !cfg.ServerAddrs.empty()) {
        log.Printf("{}: {}: set together with {}; use one of them", cfg.configFile,
                   KeyName(cfg, &tunnel::Config::ServerAddrs), KeyName(cfg, &tunnel::Config::ServerAddr));
        tunnel::Exit(1);
    }
    if (cfg.ServerAddrs.empty() && cfg.ServerAddr.empty()) return;  // a warning of its own
    for (const std::string& addr : cfg.ServerList()) {
        if (tunnel::Error err = tunnel::CheckDialAddress(addr)) {
            log.Print(err.Text());
            tunnel::Exit(1);
        }
    }
}

// Client and redirect mode: a pool larger than the maximum ends the process.
void checkPoolSize(const vorl::Logger& log, const tunnel::Config& cfg) {
    if (tunnel::Error err = tunnel::CheckPoolSize(cfg)) {
        log.Print(err.Text());
        tunnel::Exit(1);
    }
}

// Sets up the session link; a configuration error ends the process before
// anything listens.
void prepareTransport(tunnel::Config& cfg, bool server) {
    std::string err = tunnel::PrepareTransport(cfg, server);
    if (err.empty()) return;
    tunnel::Log().Print(err);
    tunnel::Exit(1);
}

// The server's named clients, when it has a clients file; a file that does not
// load ends the process before anything listens.
void loadClients(const tunnel::Config& cfg) {
    if (cfg.ClientsFile.empty()) return;
    const vorl::Logger& log = tunnel::Log();
    size_t count = 0;
    if (tunnel::Error err = tunnel::LoadClients(cfg.ClientsFile, cfg, &count)) {
        log.Print(err.Text());
        tunnel::Exit(1);
    }
    log.Printf("Load clients from: {} ({} clients)", cfg.ClientsFile, count);
    if (!cfg.Password.empty()) {
        log.Printf("Warning: {} is set beside {}: the server accepts it from no client",
                   tunnel::KeyName(cfg, &tunnel::Config::Password), tunnel::KeyName(cfg, &tunnel::Config::ClientsFile));
    }
}

// The metrics endpoint, when one is configured; a bad address or a port in
// use ends the process before the mode starts.
void startMetrics(const tunnel::Config& cfg, tunnel::Workers& workers) {
    if (cfg.MetricsAddr.empty()) return;
    auto ex = workers.Next().get_executor();
    auto acceptor = tunnel::ListenOrExit(ex, cfg.MetricsAddr, "Metrics endpoint: ");
    boost::asio::co_spawn(ex, tunnel::ServeMetrics(std::move(acceptor)), boost::asio::detached);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tunnel;

    IgnoreSigpipe();
    const vorl::Logger& log = Log();

    const std::string program = argc > 0 ? argv[0] : "vorl-tunnel";
    const std::string usage = Usage(program);
    const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    const ParseOutcome parsed = ParseOptions(args);
    switch (parsed.result) {
    case FlagSet::Result::help:
        WriteAll(STDERR_FILENO, usage);
        return 0;
    case FlagSet::Result::error:
        WriteAll(STDERR_FILENO, parsed.error + "\n" + usage);
        return 2;
    case FlagSet::Result::ok: break;
    }
    const Options& opts = parsed.options;

    if (opts.Version) {
        log.Printf("vorl-tunnel Version: {}", tunnel::Version);
        return 0;
    }

    if (opts.Profile) EnableProfile(profileFileName);

    const bool yaml = !opts.YamlFile.empty();
    const std::string& path = yaml ? opts.YamlFile : opts.JsonFile;
    CheckFile(path, usage);
    std::shared_ptr<Config> cfg = NewConfig(path, yaml ? fileYAML : fileJSON);
    if (Error err = cfg->Reload()) {
        WriteAll(STDERR_FILENO, usage);
        log.Print(err.Text());
        printAll(log, cfg->FileWarnings);
        Exit(1);
    }
    printAll(log, cfg->FileWarnings);

    SetStreamLog(cfg->LogLevel == "debug");
    KeepHeapSlackForRelays();
    if (!cfg->Cipher.empty()) vorl::PrepareCiphers();
    Workers workers;
    if (opts.Mode == "s") {
        log.Print("Start Server Mode");
        bool whiteListInForce = false;
        if (!opts.WhiteListFile.empty()) {
            WhiteListSummary summary;
            if (Error err = LoadWhiteListFromFile(opts.WhiteListFile, &summary)) {
                // An access control that the operator named is never silently off.
                log.Print(err.Text());
                Exit(1);
            }
            log.Printf("Load white list from: {}", opts.WhiteListFile);
            printAll(log, summary.Warnings());
            whiteListInForce = summary.entries > 0;
        }
        prepareTransport(*cfg, true);
        loadClients(*cfg);
        printAll(log, SettingsWarnings(*cfg, RunMode::server, whiteListInForce));
        startMetrics(*cfg, workers);
        ExpectListeners(1);
        StartServer(cfg, cfg->GetVorlConfig(), workers);
    } else if (opts.Mode == "c") {
        log.Print("Start Client Mode");
        checkServerAddr(log, *cfg);
        checkPoolSize(log, *cfg);
        prepareTransport(*cfg, false);
        printAll(log, SettingsWarnings(*cfg, RunMode::client, false));
        startMetrics(*cfg, workers);
        ExpectListeners(cfg->Services.size());
        for (const Service& service : cfg->Services) StartClient(service, cfg, cfg->GetVorlConfig(), workers);
    } else if (opts.Mode == "r") {
        log.Print("Start Redirect Mode");
        checkServerAddr(log, *cfg);
        checkPoolSize(log, *cfg);
        prepareTransport(*cfg, false);
        printAll(log, SettingsWarnings(*cfg, RunMode::redirect, false));
        startMetrics(*cfg, workers);
        ExpectListeners(1);
        StartRedirect(cfg, cfg->GetVorlConfig(), workers);
    } else {
        log.Print("Unknown Mode");
        Exit(1);
    }

    // Reads -m and -w when it runs: only the server reloads its white list
    // and its clients file.
    const std::string& mode = opts.Mode;
    const std::string& whiteList = opts.WhiteListFile;
    // A failed reload keeps the list in force.
    auto reload = [&mode, &whiteList, &log, cfg] {
        const std::string& clientsFile = cfg->ClientsFile;
        if (mode != "s" || (whiteList.empty() && clientsFile.empty())) return;
        NotifyService("RELOADING=1");
        if (!whiteList.empty()) {
            WhiteListSummary summary;
            if (Error err = LoadWhiteListFromFile(whiteList, &summary)) {
                log.Print(err.Text());
            } else {
                log.Printf("Reload white list from: {}", whiteList);
                printAll(log, summary.Warnings());
            }
        }
        if (!clientsFile.empty()) {
            size_t count = 0;
            if (Error err = LoadClients(clientsFile, *cfg, &count)) {
                log.Print(err.Text());
            } else {
                log.Printf("Reload clients from: {} ({} clients)", clientsFile, count);
            }
        }
        NotifyService("READY=1");
    };
    // SIGTERM: no new connections or streams; the open ones may finish.
    auto stop = [bound = std::chrono::seconds(cfg->ShutdownTimeout)] { StopGracefully(bound); };
    WaitSignal(opts.Profile, reload, stop);
}
