#include "config.hpp"

#include <algorithm>
#include <cctype>
#include <boost/json/src.hpp>  // Boost.JSON compiled here, once
#include <cerrno>
#include <fcntl.h>
#include <sstream>
#include <fmt/format.h>
#include <unistd.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "metrics.hpp"
#include "utils.hpp"
#include "vorl/const.hpp"

namespace tunnel {

namespace json = boost::json;

namespace {

// Content that decodes but does not fit the record; text says where and why.
Error invalid(std::string text) { return {Errc::invalidConfig, std::move(text)}; }

// ---- JSON ------------------------------------------------------------------

const char* kindName(const json::value& v) {
    switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
    }
    return "value";
}

bool equalFold(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// The member name among names that key selects: the exact name, or else one
// that differs only in letter case. Empty when none does.
std::string_view pickName(std::string_view key, std::initializer_list<std::string_view> names) {
    for (std::string_view n : names) {
        if (n == key) return n;
    }
    for (std::string_view n : names) {
        if (equalFold(n, key)) return n;
    }
    return {};
}

Error jsonString(const json::value& v, std::string_view name, std::string& out) {
    if (v.is_null()) return {};
    if (!v.is_string()) return invalid(fmt::format("json: {} must be a string, not {}", name, kindName(v)));
    out = v.get_string();
    return {};
}

Error jsonStrings(const json::value& v, std::string_view name, std::vector<std::string>& out) {
    if (v.is_null()) return {};
    if (!v.is_array()) return invalid(fmt::format("json: {} must be an array, not {}", name, kindName(v)));
    out.clear();
    for (const json::value& item : v.get_array()) {
        if (!item.is_string()) {
            return invalid(fmt::format("json: {}[{}] must be a string, not {}", name, out.size(), kindName(item)));
        }
        out.emplace_back(item.get_string());
    }
    return {};
}

Error jsonService(const json::value& v, size_t index, Service& out) {
    if (v.is_null()) return {};
    if (!v.is_object()) return invalid(fmt::format("json: Services[{}] must be an object, not {}", index, kindName(v)));
    for (const auto& member : v.get_object()) {
        std::string_view name = pickName(member.key(), {"LocalAddr", "RemoteAddr"});
        Error err;
        if (name == "LocalAddr") err = jsonString(member.value(), "LocalAddr", out.LocalAddr);
        if (name == "RemoteAddr") err = jsonString(member.value(), "RemoteAddr", out.RemoteAddr);
        if (err) return err;
    }
    return {};
}

Error jsonServices(const json::value& v, std::vector<Service>& out) {
    if (v.is_null()) return {};
    if (!v.is_array()) return invalid(fmt::format("json: Services must be an array, not {}", kindName(v)));
    out.clear();
    for (const json::value& item : v.get_array()) {
        Service s;
        if (auto err = jsonService(item, out.size(), s)) return err;
        out.push_back(std::move(s));
    }
    return {};
}

Error jsonPoolSize(const json::value& v, int64_t& out) {
    if (v.is_null()) return {};
    if (v.is_int64()) {
        out = v.get_int64();
        return {};
    }
    if (v.is_uint64() || v.is_double()) {
        return invalid("json: PoolSize must be a 64-bit integer without fraction or exponent");
    }
    return invalid(fmt::format("json: PoolSize must be an integer, not {}", kindName(v)));
}

// Largest number of seconds a duration setting takes: far beyond any use, and
// well inside what the clocks can add.
constexpr int64_t maxSeconds = 2147483647;

std::string secondsRangeError(std::string_view format, std::string_view name, std::string_view shown) {
    return fmt::format("{}: {} must be a whole number of seconds from 0 to {}, not {}", format, name, maxSeconds,
                       shown);
}

Error jsonSeconds(const json::value& v, std::string_view name, int64_t& out) {
    if (v.is_null()) return {};
    if (!v.is_number()) return invalid(fmt::format("json: {} must be an integer, not {}", name, kindName(v)));
    if (!v.is_int64() || v.get_int64() < 0 || v.get_int64() > maxSeconds) {
        return invalid(secondsRangeError("json", name, json::serialize(v)));
    }
    out = v.get_int64();
    return {};
}

// LogLevel's value, once read as a string: "info" or "debug".
Error checkLogLevel(std::string_view format, std::string_view name, const std::string& level) {
    if (level == "info" || level == "debug") return {};
    return invalid(fmt::format("{}: {} must be \"info\" or \"debug\", not \"{}\"", format, name, level));
}

Error jsonLogLevel(const json::value& v, std::string& out) {
    std::string level = out;
    if (auto err = jsonString(v, "LogLevel", level)) return err;
    if (auto err = checkLogLevel("json", "LogLevel", level)) return err;
    out = std::move(level);
    return {};
}

Error decodeJSONConfig(const json::value& root, Config& cfg) {
    if (root.is_null()) return {};
    if (!root.is_object()) return invalid(fmt::format("json: the configuration must be an object, not {}", kindName(root)));
    for (const auto& member : root.get_object()) {
        const json::value& v = member.value();
        std::string_view name = pickName(
            member.key(), {"ServerAddr", "ServerAddrs", "Cipher", "Password", "PoolSize", "Services", "RedirServerAddr",
                           "MetricsAddr", "HalfCloseTimeout", "ShutdownTimeout", "LogLevel", "Transport", "TLSCert", "TLSKey",
                           "TLSCA", "TLSServerName"});
        Error err;
        if (name == "ServerAddr") err = jsonString(v, name, cfg.ServerAddr);
        if (name == "ServerAddrs") err = jsonStrings(v, name, cfg.ServerAddrs);
        if (name == "Cipher") err = jsonString(v, name, cfg.Cipher);
        if (name == "Password") err = jsonString(v, name, cfg.Password);
        if (name == "PoolSize") err = jsonPoolSize(v, cfg.PoolSize);
        if (name == "Services") err = jsonServices(v, cfg.Services);
        if (name == "RedirServerAddr") err = jsonString(v, name, cfg.RedirServerAddr);
        if (name == "MetricsAddr") err = jsonString(v, name, cfg.MetricsAddr);
        if (name == "HalfCloseTimeout") err = jsonSeconds(v, name, cfg.HalfCloseTimeout);
        if (name == "ShutdownTimeout") err = jsonSeconds(v, name, cfg.ShutdownTimeout);
        if (name == "LogLevel") err = jsonLogLevel(v, cfg.LogLevel);
        if (name == "Transport") err = jsonString(v, name, cfg.Transport);
        if (name == "TLSCert") err = jsonString(v, name, cfg.TLSCert);
        if (name == "TLSKey") err = jsonString(v, name, cfg.TLSKey);
        if (name == "TLSCA") err = jsonString(v, name, cfg.TLSCA);
        if (name == "TLSServerName") err = jsonString(v, name, cfg.TLSServerName);
        if (err) return err;
    }
    return {};
}

// Decodes the first JSON value of text; whatever follows it is ignored.
Error decodeJSON(std::string_view text, Config& cfg) {
    json::parse_options opts;
    opts.max_depth = 10000;  // ignored members may nest deeply
    json::stream_parser p({}, opts);
    error_code ec;
    size_t n = p.write_some(text.data(), text.size(), ec);
    if (!ec && !p.done()) {
        if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return vorl::Errc::eof;
        p.finish(ec);
        if (ec == json::error::incomplete) return vorl::Errc::unexpectedEof;
    }
    if (ec) {
        std::string_view before = text.substr(0, n);
        size_t line = size_t(std::count(before.begin(), before.end(), '\n')) + 1;
        size_t column = n - (before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1) + 1;
        return Error(ec, fmt::format("json: {} at line {}, column {}", ec.message(), line, column));
    }
    return decodeJSONConfig(p.release(), cfg);
}

// ---- YAML ------------------------------------------------------------------

const char* nodeKind(const YAML::Node& n) {
    switch (n.Type()) {
    case YAML::NodeType::Sequence: return "sequence";
    case YAML::NodeType::Map: return "mapping";
    default: return "scalar";
    }
}

Error yamlString(const YAML::Node& n, std::string_view key, std::string& out) {
    if (n.IsNull()) return {};
    if (!n.IsScalar()) return invalid(fmt::format("yaml: {} must be a string, not a {}", key, nodeKind(n)));
    out = n.Scalar();
    return {};
}

Error yamlStrings(const YAML::Node& n, std::string_view key, std::vector<std::string>& out) {
    if (n.IsNull()) return {};
    if (!n.IsSequence()) return invalid(fmt::format("yaml: {} must be a sequence, not a {}", key, nodeKind(n)));
    out.clear();
    for (const YAML::Node& item : n) {
        if (!item.IsScalar()) {
            return invalid(fmt::format("yaml: {}[{}] must be a string, not {}", key, out.size(),
                                         item.IsNull() ? "null" : std::string("a ") + nodeKind(item)));
        }
        out.push_back(item.Scalar());
    }
    return {};
}

Error yamlPoolSize(const YAML::Node& n, int64_t& out) {
    if (n.IsNull()) return {};
    int64_t v = 0;
    // A quoted scalar is text, even when it spells a number.
    if (!n.IsScalar() || n.Tag() == "!" || !YAML::convert<int64_t>::decode(n, v)) {
        std::string shown = n.IsScalar() ? n.Scalar() : std::string("a ") + nodeKind(n);
        return invalid(fmt::format("yaml: pool_size must be an integer, not {}", shown));
    }
    out = v;
    return {};
}

Error yamlSeconds(const YAML::Node& n, std::string_view key, int64_t& out) {
    if (n.IsNull()) return {};
    int64_t v = 0;
    // A quoted scalar is text, even when it spells a number.
    if (!n.IsScalar() || n.Tag() == "!" || !YAML::convert<int64_t>::decode(n, v) || v < 0 || v > maxSeconds) {
        const std::string shown = n.IsScalar() ? n.Scalar() : std::string("a ") + nodeKind(n);
        return invalid(secondsRangeError("yaml", key, shown));
    }
    out = v;
    return {};
}

Error yamlLogLevel(const YAML::Node& n, std::string& out) {
    std::string level = out;
    if (auto err = yamlString(n, "log_level", level)) return err;
    if (auto err = checkLogLevel("yaml", "log_level", level)) return err;
    out = std::move(level);
    return {};
}

Error yamlServices(const YAML::Node& n, std::vector<Service>& out) {
    if (n.IsNull()) return {};
    if (!n.IsSequence()) return invalid(fmt::format("yaml: services must be a sequence, not a {}", nodeKind(n)));
    out.clear();
    for (const YAML::Node& item : n) {
        Service s;
        if (!item.IsNull() && !item.IsMap()) {
            return invalid(fmt::format("yaml: services[{}] must be a mapping, not a {}", out.size(), nodeKind(item)));
        }
        if (item.IsMap()) {
            for (const auto& kv : item) {
                if (!kv.first.IsScalar()) continue;
                const std::string& key = kv.first.Scalar();
                Error err;
                if (key == "local_addr") err = yamlString(kv.second, key, s.LocalAddr);
                if (key == "remote_addr") err = yamlString(kv.second, key, s.RemoteAddr);
                if (err) return err;
            }
        }
        out.push_back(std::move(s));
    }
    return {};
}

Error decodeYAMLConfig(const YAML::Node& root, Config& cfg) {
    if (root.IsNull()) return {};
    if (!root.IsMap()) return invalid(fmt::format("yaml: the configuration must be a mapping, not a {}", nodeKind(root)));
    for (const auto& kv : root) {
        if (!kv.first.IsScalar()) continue;
        const std::string& key = kv.first.Scalar();
        const YAML::Node& v = kv.second;
        Error err;
        if (key == "server_addr") err = yamlString(v, key, cfg.ServerAddr);
        if (key == "server_addrs") err = yamlStrings(v, key, cfg.ServerAddrs);
        if (key == "cipher") err = yamlString(v, key, cfg.Cipher);
        if (key == "password") err = yamlString(v, key, cfg.Password);
        if (key == "pool_size") err = yamlPoolSize(v, cfg.PoolSize);
        if (key == "services") err = yamlServices(v, cfg.Services);
        if (key == "redir_server_addr") err = yamlString(v, key, cfg.RedirServerAddr);
        if (key == "metrics_addr") err = yamlString(v, key, cfg.MetricsAddr);
        if (key == "half_close_timeout") err = yamlSeconds(v, key, cfg.HalfCloseTimeout);
        if (key == "shutdown_timeout") err = yamlSeconds(v, key, cfg.ShutdownTimeout);
        if (key == "log_level") err = yamlLogLevel(v, cfg.LogLevel);
        if (key == "transport") err = yamlString(v, key, cfg.Transport);
        if (key == "tls_cert") err = yamlString(v, key, cfg.TLSCert);
        if (key == "tls_key") err = yamlString(v, key, cfg.TLSKey);
        if (key == "tls_ca") err = yamlString(v, key, cfg.TLSCA);
        if (key == "tls_server_name") err = yamlString(v, key, cfg.TLSServerName);
        if (err) return err;
    }
    return {};
}

// Ignores every event: used to learn whether a stream holds a document at all.
class NoEvents : public YAML::EventHandler {
public:
    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}
};

// Decodes the first YAML document of text; later documents are not read.
Error decodeYAML(std::string_view text, Config& cfg) {
    try {
        std::string s(text);
        std::istringstream in(s);
        YAML::Parser parser(in);
        NoEvents none;
        if (!parser.HandleNextDocument(none)) return vorl::Errc::eof;
        return decodeYAMLConfig(YAML::Load(s), cfg);
    } catch (const YAML::Exception& e) {
        if (e.mark.is_null()) return invalid("yaml: " + e.msg);
        return invalid(fmt::format("yaml: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
    } catch (const std::exception& e) {
        return invalid(fmt::format("yaml: {}", e.what()));
    }
}

// The whole content of the file at path.
Error readFile(const std::string& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return PathError("open", path, errno);
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return PathError("read", path, err);
        }
        if (n == 0) break;
        out.append(buf, size_t(n));
    }
    ::close(fd);
    return {};
}

}  // namespace

std::shared_ptr<Config> NewConfig(std::string path, int ftype) {
    auto cfg = std::make_shared<Config>();
    cfg->configFile = std::move(path);
    cfg->ftype = ftype;
    return cfg;
}

Error Config::Reload() {
    std::string text;
    if (auto err = readFile(configFile, text)) return err;

    Config read;
    Error err;
    if (ftype == fileJSON) {
        err = decodeJSON(text, read);
    } else if (ftype == fileYAML) {
        err = decodeYAML(text, read);
    } else {
        err = Errc::unknownFileType;
    }
    if (err) return err;

    ServerAddr = std::move(read.ServerAddr);
    ServerAddrs = std::move(read.ServerAddrs);
    Cipher = std::move(read.Cipher);
    Password = std::move(read.Password);
    PoolSize = read.PoolSize;
    Services = std::move(read.Services);
    RedirServerAddr = std::move(read.RedirServerAddr);
    MetricsAddr = std::move(read.MetricsAddr);
    HalfCloseTimeout = read.HalfCloseTimeout;
    ShutdownTimeout = read.ShutdownTimeout;
    LogLevel = std::move(read.LogLevel);
    Transport = std::move(read.Transport);
    TLSCert = std::move(read.TLSCert);
    TLSKey = std::move(read.TLSKey);
    TLSCA = std::move(read.TLSCA);
    TLSServerName = std::move(read.TLSServerName);
    return {};
}

std::shared_ptr<vorl::Config> Config::GetVorlConfig() {
    if (!vorlCfg) {
        vorlCfg = vorl::DefaultConfig();
        vorlCfg->CipherType = Cipher;
        vorlCfg->Password = Password;
        vorlCfg->Observer = MetricsObserver();
    }
    return vorlCfg;
}

std::vector<std::string> Config::ServerList() const {
    if (!ServerAddrs.empty()) return ServerAddrs;
    return {ServerAddr};
}

std::string KeyName(const Config& cfg, std::string_view json, std::string_view yaml) {
    return std::string(cfg.ftype == fileYAML ? yaml : json);
}

}  // namespace tunnel
