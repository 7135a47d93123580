// The demo's viewer page in headless Chromium, against the stand-in cloud, the plant behind the
// stand-in runtime and the real agent: the node online, live values, a write that comes back,
// a LAN scan, a deploy, and the node dropping and coming back.
#include "standins/cloud_standin.h"
#include "standins/plant.h"
#include "standins/runtime_standin.h"
#include "support/agent_home.h"
#include "support/chromium.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

using namespace std::chrono_literals;
using kc::test::Child;
using kc::test::Chromium;

namespace {

// A PLC as a scan sees one: port 502 (Modbus TCP) on 127.0.0.1 takes connections.
struct ModbusPort {
    ModbusPort() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(502);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 16) == 0;
    }
    ~ModbusPort() { ::close(fd); }
    int fd = -1;
    bool bound = false;
};

std::string cell(const std::string& tag) {
    return "(() => { const r = document.querySelector('tr[data-tag=\"" + tag +
           "\"]'); return r ? r.cells[1].textContent : ''; })()";
}

}  // namespace

TEST(ViewerPage, ShowsTheNodeLiveValuesWritesScansAndDeploysThroughTheRealAgent) {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
        GTEST_SKIP() << "no D-Bus session: run through scripts/isolated.sh";
    ModbusPort plc;
    ASSERT_TRUE(plc.bound) << "port 502 on 127.0.0.1 is needed for the scan";
    kc::standins::CloudStandIn cloud;
    cloud.serve_viewers(KC_VIEWER_DIR);
    cloud.accept_refresh_token("rt-viewer", "operatore@example.com");
    cloud.set_device_targets(
        R"([{"host": "127.0.0.1", "port": 502, "driver_name": "PLC linea 1"}])");
    kc::standins::RuntimeStandIn runtime;
    kc::standins::Plant plant(runtime, 300ms);

    kc::test::AgentHome home(cloud.base_url(), runtime.port(), "rt-viewer");
    Child agent(KC_AGENT_EXE,
                {{"HOME", home.home.path().string()}, {"QT_QPA_PLATFORM", "offscreen"}});
    ASSERT_TRUE(agent.started());
    ASSERT_TRUE(cloud.wait_relay_count(1, 20s));
    ASSERT_TRUE(runtime.wait_live(1, 20s));

    Chromium page(cloud.base_url() + "/");
    const std::string online = "document.getElementById('node-status').dataset.online === 'true'";
    ASSERT_TRUE(page.wait_true(online, 20s));
    EXPECT_EQ(page.text("document.getElementById('node-status').textContent"), "Nodo online");
    // The snapshot filled the table and the runtime's details.
    ASSERT_TRUE(page.wait_true("document.querySelectorAll('#tags tbody tr').length === 12", 10s));
    EXPECT_TRUE(page.wait_true(
        "document.getElementById('project-name').textContent === 'Impianto demo'", 10s));
    EXPECT_EQ(page.text("document.getElementById('runtime-version').textContent"), "3.2.1");
    EXPECT_TRUE(page.wait_true(
        "document.getElementById('drivers').textContent.includes('Modbus TCP: connesso')", 10s));
    EXPECT_TRUE(page.wait_true(
        "document.getElementById('devices').textContent.includes('PLC linea 1 · 127.0.0.1:502')",
        20s));

    // A value that moves between two reads.
    const std::string first = page.text(cell("Linea1.Contatore"));
    ASSERT_FALSE(first.empty());
    EXPECT_TRUE(page.wait_true(cell("Linea1.Contatore") + " !== '" + first + "'", 5s));

    // A write goes down to the runtime and its value comes back in the table.
    page.eval(
        "document.getElementById('write-tag').value = 'Linea1.Setpoint';"
        "document.getElementById('write-value').value = '42.5';"
        "document.querySelector('#write-form button').click()");
    EXPECT_TRUE(page.wait_true(cell("Linea1.Setpoint") + " === '42.5'", 10s))
        << page.text(cell("Linea1.Setpoint"));
    EXPECT_EQ(plant.tags().at("Linea1.Setpoint"), 42.5);
    // A name the runtime does not have (a typo) makes no new tag, and the page says why.
    page.eval(
        "document.getElementById('write-tag').value = 'Linea1.Setpont';"
        "document.getElementById('write-value').value = '7';"
        "document.querySelector('#write-form button').click()");
    EXPECT_TRUE(
        page.wait_true("document.getElementById('write-state').textContent === "
                       "'Scrittura di Linea1.Setpont rifiutata: tag sconosciuto: "
                       "Linea1.Setpont'",
                       10s))
        << page.text("document.getElementById('write-state').textContent");
    EXPECT_FALSE(plant.tags().contains("Linea1.Setpont"));
    // A long value is cut with an ellipsis in the table, whole on hover.
    const std::string long_value(160, 'x');
    page.eval(
        "document.getElementById('write-tag').value = 'Linea1.Setpoint';"
        "document.getElementById('write-value').value = '" +
        long_value + "';document.querySelector('#write-form button').click()");
    ASSERT_TRUE(page.wait_true(cell("Linea1.Setpoint") + " === '" + long_value + "'", 10s));
    const std::string value_cell =
        "document.querySelector('#tags tr[data-tag=\"Linea1.Setpoint\"] td.value')";
    EXPECT_EQ(page.text(value_cell + ".title"), long_value);
    EXPECT_EQ(page.text("(" + value_cell + ".scrollWidth > " + value_cell + ".clientWidth) + ''"),
              "true");
    EXPECT_EQ(page.text("getComputedStyle(" + value_cell + ").textOverflow"), "ellipsis");

    // A scan shows that it runs, then its result.
    // (Read in the same turn as the click: a one-host scan may end before the next read.)
    const std::string started = page.text(
        "(() => { document.getElementById('scan-subnet').value = '127.0.0.1/32';"
        "document.getElementById('scan-button').click();"
        "const s = document.getElementById('scan-state');"
        "return s.dataset.state + ': ' + s.textContent; })()");
    EXPECT_EQ(started, "running: Scansione di 127.0.0.1/32 in corso…");
    ASSERT_TRUE(
        page.wait_true("document.getElementById('scan-state').dataset.state === 'done'", 30s));
    const std::string rows = page.text("document.querySelector('#scan-result tbody').textContent");
    EXPECT_NE(rows.find("127.0.0.1502modbus_tcp"), std::string::npos) << rows;
    EXPECT_EQ(page.text("document.getElementById('scan-state').textContent"),
              "Scansione di 127.0.0.1/32 finita: 1 dispositivo trovato");

    // A deploy of the sample project: its result, then the runtime's new project.
    page.eval("document.getElementById('deploy-button').click()");
    EXPECT_TRUE(
        page.wait_true("document.getElementById('deploy-result').dataset.ok === 'true'", 15s))
        << page.text("document.getElementById('deploy-result').textContent");
    EXPECT_TRUE(page.wait_true(
        "document.getElementById('project-id').textContent === 'demo-linea-v4'", 15s));
    EXPECT_EQ(plant.project_id(), "demo-linea-v4");

    page.screenshot(std::filesystem::path(KC_SCREENSHOT_DIR) / "viewer.png");
    EXPECT_GT(std::filesystem::file_size(std::filesystem::path(KC_SCREENSHOT_DIR) / "viewer.png"),
              10000u);

    // A subnet the scanner refuses comes back as an error on the page.
    page.eval(
        "document.getElementById('scan-subnet').value = '300.1.2.0/24';"
        "document.getElementById('scan-button').click()");
    EXPECT_TRUE(page.wait_true("!document.getElementById('scan-error').hidden", 10s));
    EXPECT_NE(page.text("document.getElementById('scan-error').textContent").find("300.1.2.0/24"),
              std::string::npos);

    // The node drops: the page says so, and shows it back once the agent has linked again.
    // Meanwhile (the relay refuses the agent for now) a scan asked for is answered with an
    // error, and the button comes back for the next try.
    cloud.relay_refuse(503);
    cloud.relay_drop(cloud.relay_count() - 1);
    EXPECT_TRUE(
        page.wait_true("document.getElementById('node-status').dataset.online === 'false'", 10s));
    // What stays on screen is greyed and says since when; not as if live.
    EXPECT_EQ(page.text("['tags','drivers','devices','alarms'].every(id => "
                        "document.getElementById(id).classList.contains('stale')) + ''"),
              "true");
    EXPECT_EQ(page.text("getComputedStyle(document.getElementById('tags')).opacity"), "0.5");
    EXPECT_EQ(page.text("document.getElementById('stale-note').textContent")
                  .rfind("Dati non aggiornati dalle ", 0),
              0u)
        << page.text("document.getElementById('stale-note').textContent");
    page.eval(
        "document.getElementById('scan-subnet').value = '127.0.0.1/32';"
        "document.getElementById('scan-button').click()");
    EXPECT_TRUE(
        page.wait_true("!document.getElementById('scan-button').disabled && "
                       "!document.getElementById('scan-error').hidden",
                       10s));
    EXPECT_NE(page.text("document.getElementById('scan-error').textContent").find("offline"),
              std::string::npos);
    cloud.relay_refuse(std::nullopt);
    ASSERT_TRUE(cloud.wait_relay_count(2, 30s));
    EXPECT_TRUE(page.wait_true(online, 10s));
    EXPECT_TRUE(
        page.wait_true("!document.getElementById('tags').classList.contains('stale') && "
                       "document.getElementById('stale-note').hidden",
                       5s));

    agent.signal(SIGTERM);
    EXPECT_TRUE(agent.wait_for(10s).has_value());
}
