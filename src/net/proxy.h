// The HTTP proxy for the connections to the cloud (service, relay, release download). Sites
// whose PCs reach the internet only through a proxy name it in the usual environment
// variables, in config.json, or (on Windows) in the user's system setting. Connections to this
// PC's runtime and to the LAN never use it: their callers simply give no proxy.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kc::net {

struct Target;

struct ProxyServer {
    std::string host;  // without brackets
    std::string port;
    // "Basic ..." from the address's user and password; empty without them. Never logged.
    std::string authorization;
    // scheme://host:port, without the credentials: what logs and errors may show.
    std::string shown() const;
};

// Reads a proxy address: "http://[user[:password]@]host[:port][/]" or "host:port". The user
// and password are percent-decoded. Throws std::invalid_argument with a readable reason
// (which never repeats the credentials).
ProxyServer parse_proxy(std::string_view address);

// The hosts that bypass the proxy, as NO_PROXY lists them: comma- or space-separated host
// names (each matches itself and every name under it; a leading "." or "*." changes nothing),
// IP addresses, CIDR ranges, an optional ":port" on any of them, and "*" for every host.
class NoProxy {
  public:
    NoProxy() = default;
    explicit NoProxy(std::string_view list);
    bool matches(std::string_view host, std::string_view port) const;
    bool empty() const { return _all == false && _entries.empty(); }
    const std::string& text() const { return _text; }

    // The system setting's forms too: "<local>" (names without a dot) and a trailing "*"
    // ("10.*", "192.168.*"), separated by ";".
    static NoProxy from_system(std::string_view list);

  private:
    struct Entry {
        enum Kind { Name, Address, Prefix, Local } kind = Name;
        std::string name;                // Name (lower case, no leading dot) or Prefix text
        std::uint8_t addr[16] = {};      // Address
        bool v6 = false;
        int bits = -1;                   // CIDR length; -1 = the whole address
        std::string port;                // empty = any port
    };
    void _add(std::string_view item, bool system_forms);
    bool _all = false;
    std::vector<Entry> _entries;
    std::string _text;
};

// The user's Windows proxy setting (WinHTTP's reading of the IE setting for this user).
struct SystemProxySetting {
    std::string proxy;   // "host:port" or "http=host:port;https=host:port"
    std::string bypass;  // "<local>;*.corp.example;10.*"
    bool automatic = false;  // a PAC script or auto-detection is set up (not followed)
};
std::optional<SystemProxySetting> system_proxy_setting();

class ProxySettings {
  public:
    // No proxy at all.
    ProxySettings() = default;

    // The settings from, in this order: config.json's "proxy" member (`configured`; "" means
    // never a proxy), the environment (HTTPS_PROXY/https_proxy for https and wss,
    // HTTP_PROXY/http_proxy for http and ws, NO_PROXY/no_proxy), then the system setting.
    // An address that cannot be read is left out and reported in `problems`.
    using EnvReader = std::function<std::optional<std::string>(const char*)>;
    static ProxySettings choose(const std::optional<std::string>& configured, const EnvReader& env,
                                const std::optional<SystemProxySetting>& system,
                                std::vector<std::string>* problems);

    // The proxy for a connection to `target`, or none.
    const ProxyServer* for_target(const Target& target) const;

    // One line for the log: which proxy is used and where it came from, without credentials.
    std::string summary() const;

    std::optional<ProxyServer> secure;  // https and wss
    std::optional<ProxyServer> plain;   // http and ws
    NoProxy bypass;
    std::string source;  // where the addresses came from
};

}  // namespace kc::net
