#include "config.hpp"

#include <algorithm>
#include <cctype>
#include <boost/json/src.hpp>  // Boost.JSON compiled here, once
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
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

// ---- The keys --------------------------------------------------------------

using TextField = std::string Config::*;
using TextsField = std::vector<std::string> Config::*;
using NumberField = int64_t Config::*;
using ServicesField = std::vector<Service> Config::*;

// How a key's value is read; the field's type goes with it.
enum class Decoder {
    text,      // a string
    texts,     // a list of strings
    poolSize,  // a 64-bit integer
    seconds,   // a whole number of seconds from 0 to maxSeconds
    window,    // a whole number of bytes from minStreamWindow to maxStreamWindow
    logLevel,  // "info" or "debug"
    services,  // a list of Services entries
    filePath,  // a string; a relative path is taken from the file's directory
};

// One setting of the configuration file. Both readers, the copy in Reload and
// the names in messages come from this table.
struct Key {
    std::string_view json;  // JSON member name; matched regardless of letter case
    std::string_view yaml;  // YAML key; matched exactly
    ConfigField field;
    Decoder decoder;
};

const Key keys[] = {
    {"ServerAddr", "server_addr", &Config::ServerAddr, Decoder::text},
    {"ServerAddrs", "server_addrs", &Config::ServerAddrs, Decoder::texts},
    {"Cipher", "cipher", &Config::Cipher, Decoder::text},
    {"Password", "password", &Config::Password, Decoder::text},
    {"PoolSize", "pool_size", &Config::PoolSize, Decoder::poolSize},
    {"Services", "services", &Config::Services, Decoder::services},
    {"RedirServerAddr", "redir_server_addr", &Config::RedirServerAddr, Decoder::text},
    {"MetricsAddr", "metrics_addr", &Config::MetricsAddr, Decoder::text},
    {"HalfCloseTimeout", "half_close_timeout", &Config::HalfCloseTimeout, Decoder::seconds},
    {"ShutdownTimeout", "shutdown_timeout", &Config::ShutdownTimeout, Decoder::seconds},
    {"StreamWindow", "stream_window", &Config::StreamWindow, Decoder::window},
    {"LogLevel", "log_level", &Config::LogLevel, Decoder::logLevel},
    {"Transport", "transport", &Config::Transport, Decoder::text},
    {"TLSCert", "tls_cert", &Config::TLSCert, Decoder::filePath},
    {"TLSKey", "tls_key", &Config::TLSKey, Decoder::filePath},
    {"TLSCA", "tls_ca", &Config::TLSCA, Decoder::filePath},
    {"TLSServerName", "tls_server_name", &Config::TLSServerName, Decoder::text},
    {"ClientsFile", "clients_file", &Config::ClientsFile, Decoder::filePath},
    {"ClientName", "client_name", &Config::ClientName, Decoder::text},
};

// The keys of one Services entry, all of them text.
struct ServiceKey {
    std::string_view json, yaml;
    std::string Service::*field;
};

const ServiceKey serviceKeys[] = {
    {"LocalAddr", "local_addr", &Service::LocalAddr},
    {"RemoteAddr", "remote_addr", &Service::RemoteAddr},
};

bool equalFold(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// The entry of table whose JSON name a member name selects: the exact name,
// or else one that differs only in letter case. Null when none does.
template <class Entry, size_t n>
const Entry* jsonEntry(const Entry (&table)[n], std::string_view name) {
    for (const Entry& e : table) {
        if (e.json == name) return &e;
    }
    for (const Entry& e : table) {
        if (equalFold(e.json, name)) return &e;
    }
    return nullptr;
}

// The entry of table whose YAML key is name, letter case and all. Null when none is.
template <class Entry, size_t n>
const Entry* yamlEntry(const Entry (&table)[n], std::string_view name) {
    for (const Entry& e : table) {
        if (e.yaml == name) return &e;
    }
    return nullptr;
}

// A name in lower case without '_' and '-': "server_addr" and "ServerAddr"
// both read "serveraddr".
std::string folded(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c != '_' && c != '-') out.push_back(char(std::tolower(static_cast<unsigned char>(c))));
    }
    return out;
}

// Edits (insert, delete, replace a letter) that turn a into b.
size_t editDistance(std::string_view a, std::string_view b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++) row[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); j++) {
            size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The name of the format's column of table that name likely misspells: the
// same but for letter case, '_' and '-', or at most two edits from it. Empty
// when none is that close.
template <class Entry, size_t n>
std::string_view likelyMeant(const Entry (&table)[n], std::string_view name, bool yaml) {
    const std::string f = folded(name);
    std::string_view best;
    size_t bestDistance = 3;
    for (const Entry& e : table) {
        const std::string_view candidate = yaml ? e.yaml : e.json;
        const size_t d = editDistance(f, folded(candidate));
        if (d < bestDistance) {
            best = candidate;
            bestDistance = d;
        }
    }
    return best;
}

// The part of an unknown-key warning after "unknown key ": the name, where it
// was, and the key it likely misspells.
template <class Entry, size_t n>
std::string unknownKey(const Entry (&table)[n], std::string_view name, std::string_view where, bool yaml) {
    std::string text = fmt::format("{:?}", name);
    if (!where.empty()) text += fmt::format(" in {}", where);
    text += " ignored";
    if (std::string_view meant = likelyMeant(table, name, yaml); !meant.empty()) {
        text += fmt::format(" (did you mean {:?}?)", meant);
    }
    return text;
}

std::string& textOf(Config& cfg, const Key& key) { return cfg.*std::get<TextField>(key.field); }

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

Error jsonService(const json::value& v, size_t index, Service& out, std::vector<std::string>& unknown) {
    if (v.is_null()) return {};
    if (!v.is_object()) return invalid(fmt::format("json: Services[{}] must be an object, not {}", index, kindName(v)));
    for (const auto& member : v.get_object()) {
        const ServiceKey* key = jsonEntry(serviceKeys, member.key());
        if (!key) {
            unknown.push_back(unknownKey(serviceKeys, member.key(), fmt::format("Services[{}]", index), false));
            continue;
        }
        if (auto err = jsonString(member.value(), key->json, out.*key->field)) return err;
    }
    return {};
}

Error jsonServices(const json::value& v, std::vector<Service>& out, std::vector<std::string>& unknown) {
    if (v.is_null()) return {};
    if (!v.is_array()) return invalid(fmt::format("json: Services must be an array, not {}", kindName(v)));
    out.clear();
    for (const json::value& item : v.get_array()) {
        Service s;
        if (auto err = jsonService(item, out.size(), s, unknown)) return err;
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

// The range of a whole-number setting and what its numbers count.
struct WholeRange {
    int64_t lo, hi;
    std::string_view unit;
};

constexpr WholeRange secondsRange{0, maxSeconds, "seconds"};
constexpr WholeRange windowRange{minStreamWindow, maxStreamWindow, "bytes"};

std::string rangeError(std::string_view format, std::string_view name, const WholeRange& r, std::string_view shown) {
    return fmt::format("{}: {} must be a whole number of {} from {} to {}, not {}", format, name, r.unit, r.lo, r.hi,
                       shown);
}

Error jsonWhole(const json::value& v, std::string_view name, const WholeRange& r, int64_t& out) {
    if (v.is_null()) return {};
    if (!v.is_number()) return invalid(fmt::format("json: {} must be an integer, not {}", name, kindName(v)));
    if (!v.is_int64() || v.get_int64() < r.lo || v.get_int64() > r.hi) {
        return invalid(rangeError("json", name, r, json::serialize(v)));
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

Error jsonValue(const Key& key, const json::value& v, Config& cfg, std::vector<std::string>& unknown) {
    switch (key.decoder) {
    case Decoder::text:
    case Decoder::filePath: return jsonString(v, key.json, textOf(cfg, key));
    case Decoder::texts: return jsonStrings(v, key.json, cfg.*std::get<TextsField>(key.field));
    case Decoder::poolSize: return jsonPoolSize(v, cfg.*std::get<NumberField>(key.field));
    case Decoder::seconds: return jsonWhole(v, key.json, secondsRange, cfg.*std::get<NumberField>(key.field));
    case Decoder::window: return jsonWhole(v, key.json, windowRange, cfg.*std::get<NumberField>(key.field));
    case Decoder::logLevel: return jsonLogLevel(v, textOf(cfg, key));
    case Decoder::services: return jsonServices(v, cfg.*std::get<ServicesField>(key.field), unknown);
    }
    return {};
}

// Members that match no key are ignored and noted in unknown.
Error decodeJSONConfig(const json::value& root, Config& cfg, std::vector<std::string>& unknown) {
    if (root.is_null()) return {};
    if (!root.is_object()) return invalid(fmt::format("json: the configuration must be an object, not {}", kindName(root)));
    for (const auto& member : root.get_object()) {
        const Key* key = jsonEntry(keys, member.key());
        if (!key) {
            unknown.push_back(unknownKey(keys, member.key(), "", false));
            continue;
        }
        if (auto err = jsonValue(*key, member.value(), cfg, unknown)) return err;
    }
    return {};
}

// The first JSON value of text; whatever follows it is ignored.
boost::system::result<json::value, Error> parseJSON(std::string_view text) {
    json::parse_options opts;
    opts.max_depth = 10000;  // ignored members may nest deeply
    json::stream_parser p({}, opts);
    error_code ec;
    size_t n = p.write_some(text.data(), text.size(), ec);
    if (!ec && !p.done()) {
        if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Error(vorl::Errc::eof);
        p.finish(ec);
        if (ec == json::error::incomplete) return Error(vorl::Errc::unexpectedEof);
    }
    if (ec) {
        std::string_view before = text.substr(0, n);
        size_t line = size_t(std::count(before.begin(), before.end(), '\n')) + 1;
        size_t column = n - (before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1) + 1;
        return Error(ec, fmt::format("json: {} at line {}, column {}", ec.message(), line, column));
    }
    return p.release();
}

Error decodeJSON(std::string_view text, Config& cfg, std::vector<std::string>& unknown) {
    auto root = parseJSON(text);
    if (!root) return root.error();
    return decodeJSONConfig(*root, cfg, unknown);
}

// Whether text, read as YAML, is a JSON object that names a JSON key: given
// as YAML, its settings go unread.
bool looksLikeJSON(std::string_view text) {
    auto root = parseJSON(text);
    if (!root || !root->is_object()) return false;
    for (const auto& member : root->get_object()) {
        if (!yamlEntry(keys, member.key()) && jsonEntry(keys, member.key())) return true;
    }
    return false;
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

Error yamlWhole(const YAML::Node& n, std::string_view key, const WholeRange& r, int64_t& out) {
    if (n.IsNull()) return {};
    int64_t v = 0;
    // A quoted scalar is text, even when it spells a number.
    if (!n.IsScalar() || n.Tag() == "!" || !YAML::convert<int64_t>::decode(n, v) || v < r.lo || v > r.hi) {
        const std::string shown = n.IsScalar() ? n.Scalar() : std::string("a ") + nodeKind(n);
        return invalid(rangeError("yaml", key, r, shown));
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

Error yamlServices(const YAML::Node& n, std::vector<Service>& out, std::vector<std::string>& unknown) {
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
                const std::string& name = kv.first.Scalar();
                const ServiceKey* key = yamlEntry(serviceKeys, name);
                if (!key) {
                    unknown.push_back(unknownKey(serviceKeys, name, fmt::format("services[{}]", out.size()), true));
                    continue;
                }
                if (auto err = yamlString(kv.second, key->yaml, s.*key->field)) return err;
            }
        }
        out.push_back(std::move(s));
    }
    return {};
}

Error yamlValue(const Key& key, const YAML::Node& v, Config& cfg, std::vector<std::string>& unknown) {
    switch (key.decoder) {
    case Decoder::text:
    case Decoder::filePath: return yamlString(v, key.yaml, textOf(cfg, key));
    case Decoder::texts: return yamlStrings(v, key.yaml, cfg.*std::get<TextsField>(key.field));
    case Decoder::poolSize: return yamlPoolSize(v, cfg.*std::get<NumberField>(key.field));
    case Decoder::seconds: return yamlWhole(v, key.yaml, secondsRange, cfg.*std::get<NumberField>(key.field));
    case Decoder::window: return yamlWhole(v, key.yaml, windowRange, cfg.*std::get<NumberField>(key.field));
    case Decoder::logLevel: return yamlLogLevel(v, textOf(cfg, key));
    case Decoder::services: return yamlServices(v, cfg.*std::get<ServicesField>(key.field), unknown);
    }
    return {};
}

// Keys that match no setting are ignored and noted in unknown.
Error decodeYAMLConfig(const YAML::Node& root, Config& cfg, std::vector<std::string>& unknown) {
    if (root.IsNull()) return {};
    if (!root.IsMap()) return invalid(fmt::format("yaml: the configuration must be a mapping, not a {}", nodeKind(root)));
    for (const auto& kv : root) {
        if (!kv.first.IsScalar()) continue;
        const std::string& name = kv.first.Scalar();
        const Key* key = yamlEntry(keys, name);
        if (!key) {
            unknown.push_back(unknownKey(keys, name, "", true));
            continue;
        }
        if (auto err = yamlValue(*key, kv.second, cfg, unknown)) return err;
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
Error decodeYAML(std::string_view text, Config& cfg, std::vector<std::string>& unknown) {
    try {
        std::string s(text);
        std::istringstream in(s);
        YAML::Parser parser(in);
        NoEvents none;
        if (!parser.HandleNextDocument(none)) return vorl::Errc::eof;
        return decodeYAMLConfig(YAML::Load(s), cfg, unknown);
    } catch (const YAML::Exception& e) {
        if (e.mark.is_null()) return invalid("yaml: " + e.msg);
        return invalid(fmt::format("yaml: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
    } catch (const std::exception& e) {
        return invalid(fmt::format("yaml: {}", e.what()));
    }
}

// Whether text, which did not decode as JSON, is a YAML mapping that names a
// YAML key: given as JSON, it can't be read.
bool looksLikeYAML(std::string_view text) {
    try {
        YAML::Node root = YAML::Load(std::string(text));
        if (!root.IsMap()) return false;
        for (const auto& kv : root) {
            if (!kv.first.IsScalar()) continue;
            const std::string& name = kv.first.Scalar();
            if (yamlEntry(keys, name) && !jsonEntry(keys, name)) return true;
        }
    } catch (const std::exception&) {
    }
    return false;
}

// A relative path taken from the directory of the file at configFile.
void besideFile(const std::string& configFile, std::string& path) {
    if (path.empty() || path.front() == '/') return;
    const std::filesystem::path dir = std::filesystem::path(configFile).parent_path();
    if (dir.empty()) return;
    path = (dir / path).string();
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

Error ReadWholeFile(const std::string& path, std::string& out) { return readFile(path, out); }

std::shared_ptr<Config> NewConfig(std::string path, int ftype) {
    auto cfg = std::make_shared<Config>();
    cfg->configFile = std::move(path);
    cfg->ftype = ftype;
    return cfg;
}

Error Config::Reload() {
    FileWarnings.clear();
    std::string text;
    if (auto err = readFile(configFile, text)) return err;

    Config read;
    std::vector<std::string> unknown;
    Error err;
    if (ftype == fileJSON) {
        err = decodeJSON(text, read, unknown);
        if (err && looksLikeYAML(text)) {
            FileWarnings.push_back(fmt::format("Warning: {}: read as JSON (-c) but looks like YAML: give it with -y",
                                               configFile));
        }
    } else if (ftype == fileYAML) {
        err = decodeYAML(text, read, unknown);
        if (looksLikeJSON(text)) {
            FileWarnings.push_back(fmt::format(
                "Warning: {}: read as YAML (-y) but looks like JSON: give it with -c",
                configFile));
        }
    } else {
        err = Errc::unknownFileType;
    }
    for (const std::string& what : unknown) {
        FileWarnings.push_back(fmt::format("Warning: {}: unknown key {}", configFile, what));
    }
    if (err) return err;

    for (const Key& key : keys) {
        if (key.decoder == Decoder::filePath) besideFile(configFile, textOf(read, key));
        std::visit([&](auto field) { this->*field = std::move(read.*field); }, key.field);
    }
    return {};
}

std::shared_ptr<vorl::Config> Config::GetVorlConfig() {
    if (!vorlCfg) {
        vorlCfg = vorl::DefaultConfig();
        vorlCfg->CipherType = Cipher;
        vorlCfg->Password = Password;
        vorlCfg->MaxStreamWindowSize = uint32_t(StreamWindow);
        vorlCfg->Observer = MetricsObserver();
    }
    return vorlCfg;
}

std::vector<std::string> Config::ServerList() const {
    if (!ServerAddrs.empty()) return ServerAddrs;
    return {ServerAddr};
}

std::string KeyName(const Config& cfg, ConfigField field) {
    for (const Key& key : keys) {
        if (key.field == field) return std::string(cfg.ftype == fileYAML ? key.yaml : key.json);
    }
    return "?";
}

}  // namespace tunnel
