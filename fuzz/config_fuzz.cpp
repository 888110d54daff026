// The configuration reader of one kind (FUZZ_CONFIG_KIND: fileJSON or fileYAML)
// over arbitrary file contents.
//
// Checks: an error has a text, and a failed load leaves the record as it was.
#include "config.hpp"
#include "fuzz_support.hpp"
#include "vorl/const.hpp"

namespace {

// Fields set before each load; none of them can come out of an empty file.
void preset(tunnel::Config& c) {
    c.ServerAddr = "preset server";
    c.ServerAddrs = {"preset list"};
    c.Cipher = "preset cipher";
    c.Password = "preset password";
    c.PoolSize = -42;
    c.Services = {{"preset local", "preset remote"}};
    c.RedirServerAddr = "preset redir";
}

bool isPreset(const tunnel::Config& c) {
    return c.ServerAddr == "preset server" && c.ServerAddrs == std::vector<std::string>{"preset list"} && c.Cipher == "preset cipher" && c.Password == "preset password" &&
           c.PoolSize == -42 && c.Services.size() == 1 && c.Services[0].LocalAddr == "preset local" &&
           c.Services[0].RemoteAddr == "preset remote" && c.RedirServerAddr == "preset redir";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::MemFile file;
    file.Set({data, size});
    auto cfg = tunnel::NewConfig(file.Path(), tunnel::FUZZ_CONFIG_KIND);
    preset(*cfg);
    if (tunnel::Error err = cfg->Reload()) {
        fuzz::Check(!err.Text().empty(), "an error has a text");
        fuzz::Check(isPreset(*cfg), "a failed load changes nothing");
    }
    return 0;
}
