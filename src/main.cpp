// vorl-tunnel: start-up. Parses the command line, loads the configuration,
// starts the mode's tasks on the worker threads and then handles signals for
// the rest of the process's life.

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <string>
#include <unistd.h>
#include <vector>

#include "config.hpp"
#include "flags.hpp"
#include "modes.hpp"
#include "profile.hpp"
#include "service.hpp"
#include "heap.hpp"
#include "listen.hpp"
#include "metrics.hpp"
#include "transport.hpp"
#include "utils.hpp"
#include "vorl/cipher.hpp"
#include "vorl/const.hpp"
#include "whitelist.hpp"

namespace {

constexpr const char* version = "1.0";
constexpr const char* profileFileName = "vorl-tunnel.prof";

// Sets up the session link; a configuration error ends the process before
// anything listens.
void prepareTransport(tunnel::Config& cfg, bool server) {
    std::string err = tunnel::PrepareTransport(cfg, server);
    if (err.empty()) return;
    tunnel::Log().Print(err);
    tunnel::Exit(1);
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
        log.Printf("vorl-tunnel Version: {}", version);
        return 0;
    }

    if (opts.Profile) EnableProfile(profileFileName);

    const bool yaml = !opts.YamlFile.empty();
    const std::string& path = yaml ? opts.YamlFile : opts.JsonFile;
    CheckFile(path, usage);
    std::shared_ptr<Config> cfg = NewConfig(path, yaml ? fileYAML : fileJSON);
    if (std::error_code ec = cfg->Reload()) {
        WriteAll(STDERR_FILENO, usage);
        log.Print(vorl::ErrorText(ec));
        Exit(1);
    }

    KeepHeapSlackForRelays();
    if (!cfg->Cipher.empty()) vorl::PrepareCiphers();
    Workers workers;
    if (!cfg->MetricsAddr.empty()) {
        // Before the mode starts: a bad address or a port in use ends the process here.
        auto ex = workers.Next().get_executor();
        auto [acceptor, err] = Listen(ex, cfg->MetricsAddr);
        if (err) {
            log.Printf("Metrics endpoint: {}", err.Text());
            Exit(1);
        }
        asio::co_spawn(ex, ServeMetrics(std::move(acceptor)), asio::detached);
    }
    if (opts.Mode == "s") {
        log.Print("Start Server Mode");
        if (!opts.WhiteListFile.empty()) {
            if (Error err = LoadWhiteListFromFile(opts.WhiteListFile)) {
                log.Print(err.Text());
            } else {
                log.Printf("Load white list from: {}", opts.WhiteListFile);
            }
        }
        prepareTransport(*cfg, true);
        ExpectListeners(1);
        StartServer(cfg, cfg->GetVorlConfig(), workers);
    } else if (opts.Mode == "c") {
        log.Print("Start Client Mode");
        prepareTransport(*cfg, false);
        ExpectListeners(cfg->Services.size());
        for (const Service& service : cfg->Services) StartClient(service, cfg, cfg->GetVorlConfig(), workers);
    } else if (opts.Mode == "r") {
        log.Print("Start Redirect Mode");
        prepareTransport(*cfg, false);
        ExpectListeners(1);
        StartRedirect(cfg, cfg->GetVorlConfig(), workers);
    } else {
        log.Print("Unknown Mode");
        Exit(1);
    }

    // Reads -m and -w when it runs: only the server reloads its white list.
    const std::string& mode = opts.Mode;
    const std::string& whiteList = opts.WhiteListFile;
    auto reload = [&mode, &whiteList, &log] {
        if (mode != "s" || whiteList.empty()) return;
        NotifyService("RELOADING=1");
        if (Error err = LoadWhiteListFromFile(whiteList)) {
            log.Print(err.Text());
        } else {
            log.Printf("Reload white list from: {}", whiteList);
        }
        NotifyService("READY=1");
    };
    WaitSignal(opts.Profile, reload);
}
