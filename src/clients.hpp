// The server's named clients: each with its own pre-shared key or client
// certificate and its own targets, read from the clients file and reloaded
// with the white list.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "config.hpp"
#include "error.hpp"
#include "metrics.hpp"
#include "vorl/conn.hpp"
#include "vorl/session.hpp"

namespace tunnel {

// A client's name: 1 to maxClientNameLength of A-Z a-z 0-9 . _ -
constexpr size_t maxClientNameLength = 64;
bool IsClientName(std::string_view name);

// One entry of the clients file.
struct NamedClient {
    std::string Name;         // [A-Za-z0-9._-]{1,64}, unique in the file
    std::string Password;     // a pre-shared key client: its password; else empty
    bool Certificate = false;  // identified by a client certificate naming it
    std::vector<std::string> Targets;  // white-list entries; empty: any target
};

// Reads and checks the clients file at path (JSON, or YAML when its name ends
// in .yaml or .yml). cfg gives the names of keys in messages and whether
// TLSCA is set, which certificate clients need. An error names the file and
// the entry.
Result<std::vector<NamedClient>> ReadClientsFile(const std::string& path, const Config& cfg);

// A client in force: its entry, its key and its targets.
struct ClientState {
    NamedClient entry;
    std::vector<uint8_t> key;  // a pre-shared key client's; empty otherwise
    std::unordered_set<std::string> targets;
    ClientFigures* figures = nullptr;

    // Whether the client may reach target (which the white list has passed).
    bool Allows(const std::string& target) const { return targets.empty() || targets.contains(target); }
    // Whether other proves itself the same way this one does.
    bool SameCredential(const ClientState& other) const {
        return entry.Certificate == other.entry.Certificate && key == other.key;
    }
};

// Reads the file and, when it is good, puts its clients in force, deriving
// the key of each new or changed pre-shared key client; then closes the
// sessions of clients removed or whose credential changed, and resets the
// streams of the others to targets they may no longer reach. On error
// nothing changes. count, when given, is the number of clients now in force.
Error LoadClients(const std::string& path, const Config& cfg, size_t* count = nullptr);

// The client of that name in force; null when there is none.
std::shared_ptr<const ClientState> FindClient(std::string_view name);

// The lookup of the server's TLS context: the key of a pre-shared key client
// in force by its name.
bool LookupClientKey(std::string_view identity, std::vector<uint8_t>& key);

// The certificate client in force that the first of names (a certificate's
// common names and DNS names) that is one names; null when none is.
std::shared_ptr<const ClientState> FindCertificateClient(const std::vector<std::string>& names);

// A session of a named client, which a reload can reach: it is listed while
// it exists (held by a shared_ptr). Its streams are noted on the session's executor, where
// they are reset.
class ClientSession : public std::enable_shared_from_this<ClientSession> {
public:
    // Made by TrackClientSession.
    ClientSession(std::shared_ptr<const ClientState> client, std::shared_ptr<vorl::Session> session);
    ~ClientSession();
    ClientSession(const ClientSession&) = delete;
    ClientSession& operator=(const ClientSession&) = delete;

    const std::string& Name() const { return client_->entry.Name; }
    ClientFigures& Figures() const { return *client_->figures; }

    // On the session's executor: notes a relayed stream to target, until
    // the returned mark is given to StreamEnded.
    using StreamMark = std::list<std::pair<std::string, std::weak_ptr<vorl::Conn>>>::iterator;
    StreamMark StreamStarted(std::string target, std::weak_ptr<vorl::Conn> stream);
    void StreamEnded(StreamMark mark);

    // After a reload, from any thread: closes the session when its client has
    // gone or proves itself otherwise now, or else resets its streams to
    // targets the client may no longer reach.
    void Review(const std::shared_ptr<const ClientState>& now);

private:
    // On the session's executor.
    void resetStreams(const std::shared_ptr<const ClientState>& now);

    const std::shared_ptr<const ClientState> client_;  // as it authenticated
    std::weak_ptr<vorl::Session> session_;
    boost::asio::any_io_executor ex_;
    std::list<std::pair<std::string, std::weak_ptr<vorl::Conn>>> streams_;  // on ex_ only
};

// A session of client, listed for reloads to review until its last holder
// lets it go; counted in the client's figures meanwhile.
std::shared_ptr<ClientSession> TrackClientSession(std::shared_ptr<const ClientState> client,
                                                  std::shared_ptr<vorl::Session> session);

}  // namespace tunnel
