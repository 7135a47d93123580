#include "base/policy.h"

#include <stdexcept>

#include "json/wire.h"

#include <fstream>
#include <sstream>
#include <system_error>

namespace kc::policy {

Value read_file_member(const std::filesystem::path& file, std::string_view member) {
    Value v;
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
        // A folder we may not look into hides a file that may be there: not "no policy".
        if (ec && ec != std::errc::no_such_file_or_directory) {
            v.present = true;
            v.problem = "criterio non leggibile: " + ec.message();
        }
        return v;
    }
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    if (in) content << in.rdbuf();
    if (!in) {
        v.present = true;
        v.problem = "criterio non leggibile";
        return v;
    }
    const auto parsed = kc::json::read_text(content.str());
    if (!parsed || !parsed->is_object()) {
        v.present = true;
        v.problem = "il file dei criteri non è un oggetto JSON";
        return v;
    }
    const auto* m = parsed->get_object().if_contains(member);
    if (m == nullptr || m->is_null()) return v;
    v.present = true;
    if (m->is_string())
        v.text = std::string(m->get_string());
    else
        v.problem = "\"" + std::string(member) + "\" non è un testo";
    return v;
}

AdminSettings admin_settings() {
    AdminSettings a;
    auto take = [&a](const Value& v, std::string_view name, std::optional<std::string>& out) {
        if (!v.present) return;
        if (!v.problem.empty())
            a.problems.push_back(std::string(name) + ": " + v.problem + ", ignorato");
        else if (v.text && !v.text->empty())
            out = *v.text;
    };
    take(machine("api_base", API_BASE_VALUE)(), API_BASE_NAME, a.api_base);
    take(machine("proxy", PROXY_VALUE)(), PROXY_NAME, a.proxy);
    return a;
}

Connection connection(const AdminSettings& admin, const boost::json::object& record,
                      std::string_view default_base) {
    Connection c;
    const auto* base = record.if_contains("api_base");
    c.api_base = admin.api_base              ? *admin.api_base
                 : base && base->is_string() ? std::string(base->get_string())
                                             : std::string(default_base);
    if (admin.proxy) {
        c.proxy = admin.proxy;
    } else if (const auto* p = record.if_contains("proxy"); p && !p->is_null()) {
        if (p->is_string())
            c.proxy = std::string(p->get_string());
        else
            c.problem = "\"proxy\" in config.json non è un testo, ignorato";
    }
    return c;
}

PolicyWrite parse_policy_args(const std::vector<std::string_view>& args) {
    PolicyWrite w;
    if (args.size() == 1 && args[0] == "--remove") {
        w.remove = true;
        return w;
    }
    for (const auto a : args) {
        const auto eq = a.find('=');
        const std::string_view name = a.substr(0, eq);
        if (eq == std::string_view::npos ||
            (name != API_BASE_NAME && name != PROXY_NAME && name != REMOTE_COMMANDS_NAME))
            throw std::invalid_argument("impostazione sconosciuta: " + std::string(a));
        const std::string value(a.substr(eq + 1));
        if (value.empty()) continue;  // not given: what is there stays
        for (const unsigned char c : value)
            if (c < 0x20 || c == 0x7f || c == ' ')
                throw std::invalid_argument(std::string(name) +
                                            ": spazi o caratteri di controllo non ammessi");
        if (name == API_BASE_NAME && !value.starts_with("https://") &&
            !value.starts_with("http://"))
            throw std::invalid_argument("ApiBase: serve un indirizzo http:// o https://, non " +
                                        value);
        if (name == REMOTE_COMMANDS_NAME && value != "allow" && value != "ask" && value != "deny")
            throw std::invalid_argument("RemoteCommands: allow, ask o deny, non " + value);
        for (const auto& [n, v] : w.values)
            if (n == name) throw std::invalid_argument(std::string(name) + " dato due volte");
        w.values.emplace_back(std::string(name), value);
    }
    return w;
}

}  // namespace kc::policy
