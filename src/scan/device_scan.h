// The LAN scanner: TCP probes of one IPv4 subnet against a table of industrial ports. A probe
// only opens a connection and closes it at once; nothing is sent to the device.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kc::scan {

using namespace std::chrono_literals;

struct PlcPort {
    int port;
    std::string_view type;
    std::string_view plctype;
    std::string_view label;
};

// Probe order within one host, and the order of one host's entries in a result.
inline constexpr std::array<PlcPort, 15> PLC_PORTS{{
    {102, "s7", "", "Siemens S7 (ISO-TCP)"},
    {5007, "mc", "iQ-F", "Mitsubishi MC proto"},
    {5006, "mc", "iQ-F", "Mitsubishi MC proto"},
    {4840, "opcua", "", "OPC UA"},
    {4843, "opcua", "", "OPC UA (TLS)"},
    {2000, "mc", "iQ-R", "Mitsubishi SLMP"},
    {502, "modbus_tcp", "", "Modbus TCP"},
    {1883, "mqtt", "", "MQTT"},
    {8883, "mqtt", "", "MQTT (TLS)"},
    {2404, "iec104", "", "IEC 60870-5-104"},
    {47808, "bacnet", "", "BACnet/IP (UDP)"},
    {44818, "ethernet_ip", "", "EtherNet/IP (Allen-Bradley)"},
    {5050, "saia_sbus", "", "SAIA S-Bus TCP"},
    {9600, "omron_fins", "", "Omron FINS/TCP"},
    {20000, "dnp3", "", "DNP3"},
}};

inline constexpr std::chrono::milliseconds PROBE_TIMEOUT = 400ms;
inline constexpr int MAX_CONCURRENT = 128;
inline constexpr std::array<std::string_view, 5> SKIP_PREFIXES{"127.", "169.254.", "224.",
                                                               "172.17.", "172.18."};
inline constexpr std::uint64_t MAX_HOSTS = 1024;
inline constexpr std::string_view FALLBACK_SUBNET = "192.168.1.0/24";
inline constexpr std::chrono::milliseconds IPCONFIG_TIMEOUT = 5s;

// An IPv4 network with its host bits cleared.
struct Network {
    std::uint32_t address = 0;
    int prefix = 32;
};

// A dotted IPv4 address: four octets 0 to 255, no leading zeros.
std::optional<std::uint32_t> parse_ipv4(std::string_view text);
std::string format_ipv4(std::uint32_t address);
// An address, optionally followed by "/" and a prefix length (0 to 32) or a dotted mask.
std::optional<Network> parse_network(std::string_view text);
// 2^(32-p) - 2 up to /30, 2 for /31, 1 for /32.
std::uint64_t host_count(int prefix);
// The hosts in ascending order (without network and broadcast up to /30).
std::vector<std::uint32_t> hosts_of(const Network& net);

// Milliseconds rounded to one decimal, ties to even.
double round_latency(double ms);

// Code page 850 to UTF-8; bytes that do not decode are dropped.
std::string decode_cp850(std::string_view bytes);
// The IPv4 addresses that `ipconfig /all` output (code page 850 bytes) lists.
std::set<std::string> ips_from_ipconfig_output(std::string_view bytes);
// Runs `ipconfig /all` (Windows; empty elsewhere and on any failure).
std::set<std::string> _ips_from_ipconfig();
// The IPv4 addresses of the classic by-name lookup of this PC's host name.
std::vector<std::string> _host_by_name();

// Where this PC's addresses come from; the defaults ask the system, tests inject their own.
struct AddressSources {
    std::function<std::set<std::string>()> ipconfig;
    // The local address of a UDP socket connected towards the internet (no packet is sent).
    std::function<std::optional<std::string>()> route_address;
    // Resolution of the host name, IPv4 only.
    std::function<std::vector<std::string>()> host_name_addresses;
    // The classic by-name host lookup's address list.
    std::function<std::vector<std::string>()> host_by_name;

    static AddressSources system();
};

// a.b.c.0/24 texts in the order of the sorted addresses; never empty. Blocking.
std::vector<std::string> _all_local_subnets(const AddressSources& sources);

// Latency in milliseconds (connect and close), or absent when the port did not accept within
// the limit. A socket that cannot be had counts as not accepting.
boost::asio::awaitable<std::optional<double>> _tcp_probe(
    std::string host, int port, std::chrono::milliseconds timeout = PROBE_TIMEOUT);

using Probe = std::function<boost::asio::awaitable<std::optional<double>>(
    std::string host, int port, std::chrono::milliseconds timeout)>;

struct ScanOptions {
    AddressSources sources = AddressSources::system();
    std::chrono::milliseconds probe_timeout = PROBE_TIMEOUT;
    // The probe of one host and port; tests that must not touch the network replace it.
    Probe probe = _tcp_probe;
    int max_concurrent = MAX_CONCURRENT;
    // Figures for benchmarks: probes in progress now and at most.
    std::atomic<int>* in_flight = nullptr;
    std::atomic<int>* peak_in_flight = nullptr;
};

// {"subnet", "found"[, "error"]}. Runs on the calling loop; the default-subnet detection runs on
// the blocking pool. A bad subnet gives "error"; it never throws for one.
boost::asio::awaitable<boost::json::object> scan_network(std::string subnet,
                                                         ScanOptions options = {});

}  // namespace kc::scan
