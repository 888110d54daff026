/*
 * Turns a clients file, JSON or YAML, into a table of named clients that the lookups by name read,
 * and applies a new table to sessions already open. Loading runs in stages: decode the entries,
 * check each one, derive or reuse keys, publish the table, then review the tracked sessions. A
 * failure before publishing leaves the former table in force. The table is replaced whole and
 * handed out through shared pointers, so a reader keeps what it found across a reload. Sessions
 * enter a registry that holds them weakly, and a session's streams are listed and reset on its own
 * executor.
 */
#include "clients.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cctype>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <mutex>
#include <unordered_map>
#include <yaml-cpp/yaml.h>

#include "vorl/link.hpp"
#include "vorl/util.hpp"
#include "whitelist.hpp"

namespace tunnel {

namespace json = boost::json;

// The ranges are spelled out instead of using isalnum, so the locale has no say and bytes of
// non-ASCII letters are refused. The length is therefore also the number of characters.
bool IsClientName(std::string_view name) {
    if (name.empty() || name.size() > maxClientNameLength) return false;
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

namespace {

// The names of an entry's keys in the file's kind: JSON PascalCase, YAML snake_case.
struct EntryKeys {
    std::string_view name, password, certificate, targets;
};
constexpr EntryKeys jsonKeys{"Name", "Password", "Certificate", "Targets"};
constexpr EntryKeys yamlKeys{"name", "password", "certificate", "targets"};

// Content of the file that does not fit; names the file and, from the entry's
// number (counted from 1) and name, the entry.
struct Complaint {
    // A reference: the path string must outlive the complaint.
    const std::string& path;
    size_t number = 0;
    std::string name;

    // With path "c.yml" the three forms read `c.yml: what`, `c.yml: client 2: what` and `c.yml:
    // client 2 "bob": what`. The {:?} format quotes and escapes the name, which may not have
    // passed IsClientName yet, so a line break in it cannot split the message.
    Error operator()(std::string_view what) const {
        if (number == 0) return Error(Errc::invalidConfig, fmt::format("{}: {}", path, what));
        if (name.empty()) return Error(Errc::invalidConfig, fmt::format("{}: client {}: {}", path, number, what));
        return Error(Errc::invalidConfig, fmt::format("{}: client {} {:?}: {}", path, number, name, what));
    }
};

// ---- JSON ----

bool jsonKey(std::string_view member, std::string_view key) {
    // Both ends are given, so a key that is only a prefix, such as "Pass", does not match. The
    // casts are needed because tolower is undefined for negative char values.
    return std::equal(member.begin(), member.end(), key.begin(), key.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
}

// Keys match in any letter case and unknown keys are ignored. An absent key leaves the field as it
// was, for checkEntry to judge. If "Password" and "password" both appear, the later one wins,
// while two spellings of the targets key add up.
Error jsonEntry(const json::value& v, NamedClient& out, Complaint& complain) {
    if (!v.is_object()) return complain("must be an object");
    const json::object& obj = v.get_object();
    // The name first, so that every later complaint names the entry.
    for (const auto& m : obj) {
        if (!jsonKey(m.key(), jsonKeys.name)) continue;
        // Null is refused here, whereas for the other keys it counts as absent.
        if (!m.value().is_string()) return complain(fmt::format("{} must be a string", jsonKeys.name));
        out.Name = m.value().get_string();
        complain.name = out.Name;
    }
    for (const auto& m : obj) {
        const json::value& value = m.value();
        if (jsonKey(m.key(), jsonKeys.password)) {
            if (value.is_null()) continue;
            if (!value.is_string()) return complain(fmt::format("{} must be a string", jsonKeys.password));
            out.Password = value.get_string();
        } else if (jsonKey(m.key(), jsonKeys.certificate)) {
            if (value.is_null()) continue;
            if (!value.is_bool()) return complain(fmt::format("{} must be true or false", jsonKeys.certificate));
            out.Certificate = value.get_bool();
        } else if (jsonKey(m.key(), jsonKeys.targets)) {
            if (value.is_null()) continue;
            if (!value.is_array()) return complain(fmt::format("{} must be an array of strings", jsonKeys.targets));
            for (const json::value& t : value.get_array()) {
                if (!t.is_string()) return complain(fmt::format("{} must be an array of strings", jsonKeys.targets));
                out.Targets.emplace_back(t.get_string());
            }
        }
    }
    return {};
}

Error decodeJSON(const std::string& text, std::vector<NamedClient>& out, Complaint& complain) {
    error_code ec;
    json::value root = json::parse(text, ec);
    if (ec) return complain(fmt::format("json: {}", ec.message()));
    if (!root.is_array()) return complain("json: the clients must be an array of objects");
    for (const json::value& v : root.get_array()) {
        // Entries are appended only once decoded, so the size plus one is this entry's place:
        // after two good entries the third is client 3. Clearing the name keeps the previous
        // entry's name out of this one's complaints.
        complain.number = out.size() + 1;
        complain.name.clear();
        NamedClient c;
        if (auto err = jsonEntry(v, c, complain)) return err;
        out.push_back(std::move(c));
    }
    return {};
}

// ---- YAML ----

Error yamlEntry(const YAML::Node& n, NamedClient& out, Complaint& complain) {
    if (!n.IsMap()) return complain("must be a mapping");
    // Indexing a const node does not add a missing key; it gives a node that tests false. Unlike
    // in JSON, the key must match exactly, and a null name passes here as absent, to be refused by
    // checkEntry as empty.
    if (const YAML::Node name = n[std::string(yamlKeys.name)]; name && !name.IsNull()) {
        if (!name.IsScalar()) return complain(fmt::format("{} must be a string", yamlKeys.name));
        out.Name = name.Scalar();
        complain.name = out.Name;
    }
    if (const YAML::Node pw = n[std::string(yamlKeys.password)]; pw && !pw.IsNull()) {
        if (!pw.IsScalar()) return complain(fmt::format("{} must be a string", yamlKeys.password));
        // Scalar gives the text as written, so an unquoted 12345 is the password "12345" and not a
        // type error.
        out.Password = pw.Scalar();
    }
    if (const YAML::Node cert = n[std::string(yamlKeys.certificate)]; cert && !cert.IsNull()) {
        bool v = false;
        // yaml-cpp tags a quoted scalar "!", so "true" in quotes is refused like a JSON string.
        // Unquoted words such as yes and off do decode as booleans.
        if (!cert.IsScalar() || cert.Tag() == "!" || !YAML::convert<bool>::decode(cert, v)) {
            return complain(fmt::format("{} must be true or false", yamlKeys.certificate));
        }
        out.Certificate = v;
    }
    if (const YAML::Node targets = n[std::string(yamlKeys.targets)]; targets && !targets.IsNull()) {
        if (!targets.IsSequence()) return complain(fmt::format("{} must be a sequence of strings", yamlKeys.targets));
        for (const YAML::Node& t : targets) {
            if (!t.IsScalar()) return complain(fmt::format("{} must be a sequence of strings", yamlKeys.targets));
            out.Targets.push_back(t.Scalar());
        }
    }
    return {};
}

Error decodeYAML(const std::string& text, std::vector<NamedClient>& out, Complaint& complain) {
    try {
        YAML::Node root = YAML::Load(text);
        // An empty document means no clients, not an error; empty text read as JSON fails to parse
        // instead.
        if (root.IsNull()) return {};
        if (!root.IsSequence()) return complain("yaml: the clients must be a sequence of mappings");
        for (const YAML::Node& n : root) {
            complain.number = out.size() + 1;
            complain.name.clear();
            NamedClient c;
            if (auto err = yamlEntry(n, c, complain)) return err;
            out.push_back(std::move(c));
        }
    } catch (const YAML::Exception& e) {
        complain.number = 0;
        if (e.mark.is_null()) return complain("yaml: " + e.msg);
        return complain(fmt::format("yaml: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
    }
    return {};
}

// ---- Checks ----

Error checkEntry(const NamedClient& c, const Config& cfg, bool yaml, const Complaint& complain) {
    // Complaints use the key names of the file's own kind, so they match what its writer typed.
    const EntryKeys& k = yaml ? yamlKeys : jsonKeys;
    if (!IsClientName(c.Name)) {
        return complain(fmt::format("{} must be 1 to {} of the letters A-Z a-z, digits and . _ -", k.name,
                                    maxClientNameLength));
    }
    // Together with the next check this demands exactly one credential. An empty password counts
    // as none given, so it may stand beside a true certificate key but not alone.
    if (c.Certificate && !c.Password.empty()) {
        return complain(fmt::format("both {} and {}: true; give one", k.password, k.certificate));
    }
    if (!c.Certificate && c.Password.empty()) {
        return complain(fmt::format("neither {} nor {}: true; give one", k.password, k.certificate));
    }
    if (c.Certificate && cfg.TLSCA.empty()) {
        return complain(fmt::format("{}: true needs {} in {}", k.certificate, KeyName(cfg, &Config::TLSCA),
                                    cfg.configFile));
    }
    // A server that shows no certificate of its own cannot ask for the client's.
    if (c.Certificate && cfg.TLSCert.empty()) {
        return complain(fmt::format("{}: true needs {} in {}", k.certificate, KeyName(cfg, &Config::TLSCert),
                                    cfg.configFile));
    }
    for (const std::string& t : c.Targets) {
        if (!CanMatchTarget(t)) {
            return complain(fmt::format("{} entry {:?} is no target text (an address and port as in "
                                        "\"10.0.0.5:22\" or \"[2001:db8::1]:443\")",
                                        k.targets, t));
        }
    }
    return {};
}

// The match is case-sensitive, and any other ending, "clients.YAML" included, is read as JSON.
bool yamlFile(const std::string& path) { return path.ends_with(".yaml") || path.ends_with(".yml"); }

// ---- In force ----

using ClientTable = std::unordered_map<std::string, std::shared_ptr<const ClientState>>;

// The clients in force, never modified once published; null before a load.
vorl::SharedCell<const ClientTable> clients;

// The sessions of named clients, for a reload to review.
struct SessionRegistry {
    std::mutex mu;  // held to add, remove or copy the list, never while reviewing
    // Keyed by address so that a destructor can remove its own entry, when its weak pointer has
    // already expired.
    std::unordered_map<const ClientSession*, std::weak_ptr<ClientSession>> sessions;
};

SessionRegistry& registry() {
    static SessionRegistry r;
    return r;
}

}  // namespace

// Stops at the first complaint and publishes nothing, so a file can be checked without touching
// the clients in force.
Result<std::vector<NamedClient>> ReadClientsFile(const std::string& path, const Config& cfg) {
    std::string text;
    if (auto err = ReadWholeFile(path, text)) return err;
    std::vector<NamedClient> out;
    Complaint complain{path, 0, {}};
    const bool yaml = yamlFile(path);
    if (auto err = yaml ? decodeYAML(text, out, complain) : decodeJSON(text, out, complain)) return err;
    // The keys are views into the names held by out, which must not grow or change while this map
    // is in use.
    std::unordered_map<std::string_view, size_t> seen;
    for (size_t i = 0; i < out.size(); i++) {
        const Complaint entry{path, i + 1, out[i].Name};
        if (auto err = checkEntry(out[i], cfg, yaml, entry)) return err;
        // The value is the number of the name's first entry: if clients 2 and 5 are both "bob",
        // client 5 is refused with "the name of client 2 again". "Bob" and "bob" are different
        // names.
        auto [at, fresh] = seen.emplace(out[i].Name, i + 1);
        if (!fresh) return entry(fmt::format("the name of client {} again", at->second));
    }
    return out;
}

Error LoadClients(const std::string& path, const Config& cfg, size_t* count) {
    auto read = ReadClientsFile(path, cfg);
    if (!read) return read.error();
    const auto old = clients.load();
    auto table = std::make_shared<ClientTable>();
    for (NamedClient& c : *read) {
        auto state = std::make_shared<ClientState>();
        state->targets.insert(c.Targets.begin(), c.Targets.end());
        // Kept as a bare pointer and used until the last session of this state is destroyed, so
        // the figures must live at least that long.
        state->figures = &ProcessMetrics().Client(c.Name);
        if (!c.Certificate) {
            // The derivation costs about 100 ms: an unchanged client keeps its key.
            const auto was = old ? old->find(c.Name) : ClientTable::const_iterator();
            // The key depends on the name and password alone, so when both are unchanged the old
            // key is the one a new derivation would give. A former certificate entry has no key to
            // take over.
            if (old && was != old->end() && !was->second->entry.Certificate &&
                was->second->entry.Password == c.Password) {
                state->key = was->second->key;
            } else {
                state->key = vorl::DeriveNamedPsk(c.Name, c.Password);
            }
        }
        // Moves the entry out, so it must follow every use of c above.
        state->entry = std::move(c);
        const std::string name = state->entry.Name;
        table->emplace(name, std::move(state));
    }
    if (count) *count = table->size();
    clients.store(table);

    // Declared outside the guarded block on purpose: if one of these turns out to be the last
    // reference, ~ClientSession locks the same mutex, which would deadlock were it released under
    // the guard.
    std::vector<std::shared_ptr<ClientSession>> open;
    {
        std::lock_guard guard(registry().mu);
        for (const auto& [raw, weak] : registry().sessions) {
            // Null for a session whose destructor has begun but not yet removed its entry.
            if (auto s = weak.lock()) open.push_back(std::move(s));
        }
    }
    for (const auto& s : open) {
        const auto now = table->find(s->Name());
        s->Review(now == table->end() ? nullptr : now->second);
    }
    return {};
}

std::shared_ptr<const ClientState> FindClient(std::string_view name) {
    const auto table = clients.load();
    if (!table) return nullptr;
    const auto it = table->find(std::string(name));
    return it == table->end() ? nullptr : it->second;
}

// Returns false and leaves key alone for an unknown name and for a client that must use a
// certificate, so such a client cannot come in by password.
bool LookupClientKey(std::string_view identity, std::vector<uint8_t>& key) {
    const auto c = FindClient(identity);
    if (!c || c->entry.Certificate) return false;
    key = c->key;
    return true;
}

// The first name in the given order that belongs to a certificate client wins; names of password
// clients are passed over.
std::shared_ptr<const ClientState> FindCertificateClient(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        auto c = FindClient(name);
        if (c && c->entry.Certificate) return c;
    }
    return nullptr;
}

// The body must use client_, because the parameter has been moved from by then. The session must
// not be null, as its executor is read here.
ClientSession::ClientSession(std::shared_ptr<const ClientState> client, std::shared_ptr<vorl::Session> session)
    : client_(std::move(client)), session_(session), ex_(session->GetExecutor()) {
    client_->figures->sessionsOpen.Add(1);
}

ClientSession::~ClientSession() {
    // Goes to the figures that the constructor raised, since client_ is not replaced by a reload.
    client_->figures->sessionsOpen.Add(-1);
    std::lock_guard guard(registry().mu);
    registry().sessions.erase(this);
}

// The registry holds only a weak pointer, so the caller must keep the result for as long as the
// session is to be reviewed.
std::shared_ptr<ClientSession> TrackClientSession(std::shared_ptr<const ClientState> client,
                                                  std::shared_ptr<vorl::Session> session) {
    auto s = std::make_shared<ClientSession>(std::move(client), std::move(session));
    std::lock_guard guard(registry().mu);
    registry().sessions.emplace(s.get(), s);
    return s;
}

// The mark is the entry's position in streams_, which has no lock: call this and StreamEnded on
// the session's executor, where resetStreams runs. Give the mark back at most once and while the
// stream still exists, since resetStreams erases entries whose stream is gone.
ClientSession::StreamMark ClientSession::StreamStarted(std::string target, std::weak_ptr<vorl::Conn> stream) {
    return streams_.emplace(streams_.end(), std::move(target), std::move(stream));
}

void ClientSession::StreamEnded(StreamMark mark) { streams_.erase(mark); }

// Compares with the state the session began with, not the last one reviewed. A removed client or a
// changed credential closes the whole session; otherwise only streams to targets no longer allowed
// are reset. The posted task holds the session object and the new state until it has run.
void ClientSession::Review(const std::shared_ptr<const ClientState>& now) {
    if (!now || !now->SameCredential(*client_)) {
        if (auto s = session_.lock()) s->Close();
        return;
    }
    boost::asio::post(ex_, [self = shared_from_this(), now] { self->resetStreams(now); });
}

void ClientSession::resetStreams(const std::shared_ptr<const ClientState>& now) {
    for (auto it = streams_.begin(); it != streams_.end();) {
        auto stream = it->second.lock();
        if (!stream) {
            // Its relay ended without telling.
            it = streams_.erase(it);
            continue;
        }
        // The entry stays listed until StreamEnded or a later pass removes it. The loop steps on
        // from it afterwards, so Abort must not erase it before returning.
        if (!now->Allows(it->first)) stream->Abort();
        ++it;
    }
}

}  // namespace tunnel
