#include "net/proxy.h"

#include "net/connect.h"
#include "net/percent.h"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>


#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace kc::net {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The address's bytes and family, when `text` is an IP address.
bool address_bytes(std::string_view text, std::uint8_t (&out)[16], bool& v6) {
    boost::system::error_code ec;
    const auto a = boost::asio::ip::make_address(std::string(text), ec);
    if (ec) return false;
    std::memset(out, 0, sizeof out);
    if (a.is_v4()) {
        const auto b = a.to_v4().to_bytes();
        std::copy(b.begin(), b.end(), out);
        v6 = false;
    } else {
        const auto b = a.to_v6().to_bytes();
        std::copy(b.begin(), b.end(), out);
        v6 = true;
    }
    return true;
}

bool same_prefix(const std::uint8_t* a, const std::uint8_t* b, int bits) {
    const int whole = bits / 8;
    if (std::memcmp(a, b, static_cast<std::size_t>(whole)) != 0) return false;
    const int rest = bits % 8;
    if (rest == 0) return true;
    const auto mask = static_cast<std::uint8_t>(0xFFu << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

std::optional<std::string> first_set(const ProxySettings::EnvReader& env, const char* upper,
                                     const char* lower_name) {
    for (const char* name : {upper, lower_name}) {
        auto v = env(name);
        if (v && !trim(*v).empty()) return std::string(trim(*v));
    }
    return std::nullopt;
}

}  // namespace

std::string ProxyServer::shown() const {
    const bool v6 = host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + host + "]" : host) + ":" + port;
}

ProxyServer parse_proxy(std::string_view address) {
    std::string text(trim(address));
    if (text.empty()) throw std::invalid_argument("indirizzo del proxy vuoto");
    if (text.find("://") == std::string::npos) text = "http://" + text;
    auto u = boost::urls::parse_uri(text);
    if (!u) throw std::invalid_argument("indirizzo del proxy non valido");
    const std::string scheme = lower(u->scheme());
    if (scheme != "http")
        throw std::invalid_argument("schema del proxy non supportato: " + scheme +
                                    " (solo http://)");
    ProxyServer p;
    p.host = std::string(u->encoded_host_address());
    if (!p.host.empty() && p.host.front() == '[') p.host = p.host.substr(1, p.host.size() - 2);
    if (p.host.empty()) throw std::invalid_argument("indirizzo del proxy senza host");
    p.port = u->has_port() && !u->port().empty() ? std::string(u->port()) : "80";
    if (u->has_userinfo()) {
        const std::string user = u->user();
        const std::string password = u->has_password() ? u->password() : std::string();
        if (!user.empty() || !password.empty())
            p.authorization = "Basic " + base64(user + ":" + password);
    }
    return p;
}

NoProxy::NoProxy(std::string_view list) : _text(trim(list)) {
    std::size_t i = 0;
    while (i < list.size()) {
        std::size_t j = i;
        while (j < list.size() && list[j] != ',' && !std::isspace(static_cast<unsigned char>(list[j])))
            ++j;
        _add(list.substr(i, j - i), false);
        i = j + 1;
    }
}

NoProxy NoProxy::from_system(std::string_view list) {
    NoProxy n;
    n._text = std::string(trim(list));
    std::size_t i = 0;
    while (i < list.size()) {
        std::size_t j = i;
        while (j < list.size() && list[j] != ';' && list[j] != ',' &&
               !std::isspace(static_cast<unsigned char>(list[j])))
            ++j;
        n._add(list.substr(i, j - i), true);
        i = j + 1;
    }
    return n;
}

void NoProxy::_add(std::string_view raw, bool system_forms) {
    std::string_view item = trim(raw);
    if (item.empty()) return;
    if (item == "*") {
        _all = true;
        return;
    }
    Entry e;
    if (system_forms && lower(item) == "<local>") {
        e.kind = Entry::Local;
        _entries.push_back(std::move(e));
        return;
    }
    // An optional port: "[v6]:port", "name:port", "v4:port"; a bare v6 address has several ':'.
    std::string_view host = item;
    if (item.front() == '[') {
        const auto close = item.find(']');
        if (close == std::string_view::npos) return;
        host = item.substr(1, close - 1);
        std::string_view after = item.substr(close + 1);
        if (!after.empty() && after.front() == '/') {
            // "[v6]/bits": the range applies to the address inside.
            e.bits = std::atoi(std::string(after.substr(1)).c_str());
            after = {};
        }
        if (after.size() > 1 && after.front() == ':') e.port = std::string(after.substr(1));
    } else if (std::count(item.begin(), item.end(), ':') == 1) {
        const auto colon = item.find(':');
        host = item.substr(0, colon);
        e.port = std::string(item.substr(colon + 1));
    }
    std::string_view addr_text = host;
    if (const auto slash = host.find('/'); slash != std::string_view::npos) {
        addr_text = host.substr(0, slash);
        const std::string bits(host.substr(slash + 1));
        if (bits.empty() || !std::all_of(bits.begin(), bits.end(),
                                         [](char c) { return c >= '0' && c <= '9'; }))
            return;
        e.bits = std::atoi(bits.c_str());
    }
    if (address_bytes(addr_text, e.addr, e.v6)) {
        e.kind = Entry::Address;
        const int full = e.v6 ? 128 : 32;
        if (e.bits < 0 || e.bits > full) e.bits = full;
        _entries.push_back(std::move(e));
        return;
    }
    if (e.bits >= 0) return;  // a range of something that is not an address
    std::string name = lower(host);
    if (system_forms && !name.empty() && name.back() == '*') {
        name.pop_back();
        if (name.find('*') != std::string::npos) return;
        e.kind = Entry::Prefix;
        e.name = std::move(name);
        _entries.push_back(std::move(e));
        return;
    }
    if (name.rfind("*.", 0) == 0) name.erase(0, 2);
    while (!name.empty() && name.front() == '.') name.erase(0, 1);
    while (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty() || name.find('*') != std::string::npos) return;
    e.kind = Entry::Name;
    e.name = std::move(name);
    _entries.push_back(std::move(e));
}

bool NoProxy::matches(std::string_view host_in, std::string_view port) const {
    if (_all) return true;
    std::string host = lower(host_in);
    if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
    while (!host.empty() && host.back() == '.') host.pop_back();
    std::uint8_t addr[16];
    bool v6 = false;
    const bool is_address = address_bytes(host, addr, v6);
    for (const Entry& e : _entries) {
        if (!e.port.empty() && e.port != port) continue;
        switch (e.kind) {
            case Entry::Address:
                if (is_address && v6 == e.v6 && same_prefix(addr, e.addr, e.bits)) return true;
                break;
            case Entry::Name:
                if (host == e.name) return true;
                if (host.size() > e.name.size() &&
                    host.compare(host.size() - e.name.size(), e.name.size(), e.name) == 0 &&
                    host[host.size() - e.name.size() - 1] == '.')
                    return true;
                break;
            case Entry::Prefix:
                if (host.rfind(e.name, 0) == 0) return true;
                break;
            case Entry::Local:
                if (!is_address && host.find('.') == std::string::npos) return true;
                break;
        }
    }
    return false;
}

ProxySettings ProxySettings::choose(const std::optional<std::string>& configured,
                                    const EnvReader& env,
                                    const std::optional<SystemProxySetting>& system,
                                    std::vector<std::string>* problems) {
    auto report = [problems](std::string text) {
        if (problems) problems->push_back(std::move(text));
    };
    auto read = [&](const std::string& address, const std::string& where)
        -> std::optional<ProxyServer> {
        try {
            return parse_proxy(address);
        } catch (const std::invalid_argument& e) {
            report(where + ": " + e.what() + ", proxy non usato");
            return std::nullopt;
        }
    };
    ProxySettings s;
    const auto no_proxy = first_set(env, "NO_PROXY", "no_proxy");
    if (configured) {
        s.source = "config.json";
        if (trim(*configured).empty()) return s;  // never a proxy, whatever the environment says
        s.secure = read(*configured, "config.json \"proxy\"");
        s.plain = s.secure;
        if (no_proxy) s.bypass = NoProxy(*no_proxy);
        return s;
    }
    const auto https = first_set(env, "HTTPS_PROXY", "https_proxy");
    const auto http = first_set(env, "HTTP_PROXY", "http_proxy");
    if (https || http) {
        if (https) {
            s.secure = read(*https, "HTTPS_PROXY");
            s.source = "HTTPS_PROXY";
        }
        if (http) {
            s.plain = read(*http, "HTTP_PROXY");
            s.source += std::string(s.source.empty() ? "" : ", ") + "HTTP_PROXY";
        }
        if (no_proxy) s.bypass = NoProxy(*no_proxy);
        return s;
    }
    if (!system) return s;
    if (system->automatic)
        report("configurazione automatica del proxy di sistema (script PAC o rilevamento) "
               "ignorata");
    const std::string_view setting = trim(system->proxy);
    if (setting.empty()) return s;
    s.source = "impostazioni di sistema";
    if (setting.find('=') == std::string_view::npos) {
        s.secure = read(std::string(setting), "proxy di sistema");
        s.plain = s.secure;
    } else {
        // "http=host:port;https=host:port;ftp=..." (other schemes do not concern us)
        std::size_t i = 0;
        while (i < setting.size()) {
            std::size_t j = setting.find_first_of("; ", i);
            if (j == std::string_view::npos) j = setting.size();
            const std::string_view item = setting.substr(i, j - i);
            const auto eq = item.find('=');
            if (eq != std::string_view::npos) {
                const std::string scheme = lower(item.substr(0, eq));
                const std::string address(item.substr(eq + 1));
                if (scheme == "https") s.secure = read(address, "proxy di sistema (https)");
                if (scheme == "http") s.plain = read(address, "proxy di sistema (http)");
            }
            i = j + 1;
        }
    }
    s.bypass = NoProxy::from_system(system->bypass);
    return s;
}

const ProxyServer* ProxySettings::for_target(const Target& target) const {
    const auto& p = target.secure ? secure : plain;
    if (!p || bypass.matches(target.host, target.port)) return nullptr;
    return &*p;
}

std::string ProxySettings::summary() const {
    if (!secure && !plain) {
        if (source == "config.json") return "Proxy: nessuno (\"proxy\" vuoto in config.json)";
        return "Proxy: nessuno, connessioni dirette";
    }
    std::string line = "Proxy: ";
    if (secure && plain && secure->shown() == plain->shown()) {
        line += secure->shown() + " per https e http";
    } else {
        line += "https " + (secure ? secure->shown() : std::string("diretto")) + ", http " +
                (plain ? plain->shown() : std::string("diretto"));
    }
    line += " (da " + source + ")";
    if (!bypass.empty()) line += "; esclusi: " + bypass.text();
    return line;
}

}  // namespace kc::net
