// The page's drawing script run by node with a minimal document: every
// unit expanded through the cookie, so all sections and tables are drawn.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "common/device_image/molvo_def.h"
#include "common/device_image/text.h"
#include "common/runner.h"
#include "pubsite/pages.h"
#include "tests/unit/sandbox_root.h"

using namespace pubsite;

namespace {

// Runs the page's scripts in order; document.write output is printed with
// one element per line. argv: page, cookie value.
const char* const kDriver = R"JS(
const fs = require('fs');
const html = fs.readFileSync(process.argv[2], 'latin1');
const scripts = [...html.matchAll(/<script[^>]*>([\s\S]*?)<\/script>/g)].map(m => m[1]);
let out = '';
let cookie = process.argv[3] ? 'status.html=' + escape(process.argv[3]) : '';
globalThis.document = {
  write: s => { out += s; },
  get cookie() { return cookie; },
  set cookie(v) { cookie = v.split(';')[0]; },
};
globalThis.window = {location: {href: 'http://example.net/site/status.html', reload: () => {}}};
globalThis.screen = {availWidth: 1200, availHeight: 800};
(0, eval)(scripts.join('\n').replace('<!--', '').replace('//-->', ''));
console.log(out.replace(/></g, '>\n<'));
)JS";

// Writes the rendered page and the driver script into a temporary directory, then runs node on
// them with the cookie value, capturing output and allowing 60 s. A failed run records a test
// failure with its output, but the output is still returned so the checks can run on it.
struct page_run {
  testenv::TempDir tmp{"pagescript"};
  const std::string dir = tmp.path();
  std::string run(dimg::molvo_def* m, std::time_t now, const host_zone& z, const std::string& cookie,
                  const unit_contacts* contacts = nullptr) {
    // The page is written in binary mode so its bytes reach the driver unchanged; the driver reads
    // them as latin1.
    std::ofstream(dir + "/page.html", std::ios::binary) << render_html(m, now, z, contacts);
    std::ofstream(dir + "/driver.js") << kDriver;
    common::RunOptions o;
    o.capture_output = true;
    o.timeout_ms = 60000;
    // An empty cookie string is falsy in the driver, so the document then starts with no cookie at
    // all.
    const common::RunResult r = common::run_command({"node", dir + "/driver.js", dir + "/page.html", cookie}, o);
    EXPECT_TRUE(r.ok()) << r.output;
    return r.output;
  }
};

// Builds the cookie value from the same ten-character group repeated once for each of the 32 unit
// slots. The driver escapes it and stores it under "status.html=", the name SetUp writes into
// web_ftp_html.
std::string all_open() {
  std::string c;
  for (int u = 0; u < 32; ++u) c += "TTTTTDUSD&";
  return c;
}

// True when s occurs anywhere in the node output.
bool has(const std::string& out, const std::string& s) { return out.find(s) != std::string::npos; }

class PageScript : public ::testing::Test {
 protected:
  // Skips the test when node cannot be found. Otherwise it zeroes the whole image so only the
  // fields a test sets are nonzero, and uses a zone of +330 minutes named IST/IDT.
  void SetUp() override {
    if (common::resolve_program("node").empty()) GTEST_SKIP() << "node is not installed";
    m_.reset(new dimg::molvo_def());
    std::memset(m_.get(), 0, sizeof *m_);
    dimg::write_text(m_->system.web_ftp_html, "status.html");
    zone_.offset_min = 330;
    zone_.std_name = "IST";
    zone_.dst_name = "IDT";
  }
  std::unique_ptr<dimg::molvo_def> m_;
  host_zone zone_;
  page_run run_;
};

}  // namespace

TEST_F(PageScript, SectionsTablesAndCameras) {
  dimg::unit_def& h = m_->units[0];
  // The markup in the name must come out HTML-escaped in the table cell, never as live tags.
  dimg::write_text(h.name, "Host <b>");
  h.channel[0].in_use = 1;
  h.channel[0].type = 12;
  h.channel[0].sub_type = 3;
  h.channel[0].status = 2;
  h.channel[0].real_value = 4.5f;
  h.channel[0].last_alarm = 1700000000;
  h.channel[1].in_use = 1;
  h.channel[1].type = 17;
  h.ip_alarm[0].in_use = 1;
  h.ip_alarm[0].status = 9;
  h.ip_alarm[1].in_use = 1;
  h.ip_alarm[1].ip_address = 0x0A000001u;
  h.pgate_in_use = 1;
  h.pgate_status = 1;
  dimg::write_text(h.pgate_name, "PG");
  // Byte 2 covers cameras 16..23. Its bits 0 and 7 give 2*8+0 = 16 and 2*8+7 = 23, so camera 17
  // gets no link.
  h.cameras[2] = 0x81;  // cameras 16 and 23
  m_->cameras[16].type = 2;
  m_->cameras[16].ip = 1;
  m_->cameras[23].type = 1;
  m_->cameras[23].ip = 2;
  dimg::write_text(m_->cameras[23].name, "Gate");
  // Node 1: dead; node 2: fine.
  m_->units[1].in_use = 1;
  // Status 10 marks node 1 dead, so its row must report trouble instead of drawing its sections.
  m_->units[1].status = 10;
  m_->units[2].in_use = 1;
  m_->units[2].channel[0].in_use = 1;

  const std::string out = run_.run(m_.get(), 1700000000, zone_, all_open());
  EXPECT_TRUE(has(out, "Host &lt;b&gt;</td>")) << out;
  EXPECT_FALSE(has(out, "Host <b>"));
  EXPECT_TRUE(has(out, "<font color=\"#FF0000\">Environmentals</font>"));
  EXPECT_TRUE(has(out, "<td>4 amps</td>"));
  EXPECT_TRUE(has(out, "<td>Current</td>"));
  EXPECT_TRUE(has(out, "<td>ON</td>"));
  EXPECT_TRUE(has(out, "<td>11/15/2023  03:43:20</td>"));  // 22:13:20 UTC + 5 h 30 min
  EXPECT_TRUE(has(out, "<font color=\"#FF0000\">IP Alarms</font>"));
  EXPECT_TRUE(has(out, "<td bgcolor=\"#FF0000\">IP Down</td>"));
  EXPECT_TRUE(has(out, "<td> 10.0.0.1</td>"));
  // ip_alarm[0] has address 0 after the memset, so its address cell is blank.
  EXPECT_TRUE(has(out, "<td> </td>"));  // address 0 shows empty
  EXPECT_TRUE(has(out, "ZezerEdud - PG <font color=\"#000000\">Pending</font>"));
  EXPECT_TRUE(has(out, "Volts = "));
  EXPECT_TRUE(has(out, "javascript:quadwin(16)"));
  EXPECT_TRUE(has(out, "javascript:singwin(23)\">Camera - Gate</a>"));
  EXPECT_FALSE(has(out, "win(17)"));
  // The dead node's row tells that it is not responding; its sections
  // (the last values it sent) are not drawn.
  EXPECT_TRUE(has(out, "<td bgcolor=\"#FF0000\">Node Trouble<br>\n<small class=\"lost\">Not responding - last contact "
                       "unknown</small>\n</td>")) << out;
  EXPECT_TRUE(has(out, "<td bgcolor=\"#00CC99\">Okay</td>"));
}

// contacts.note runs while both nodes still have status 0, so it stores 1700000000 as the last
// contact for each. The statuses then change to 1 and 10, and the page is drawn 600 s later. Both
// rows must show the noted time (03:43:20 in the +330 zone), and node 1's stale value 71 and
// sections must not appear.
TEST_F(PageScript, LostNodesTellTheirLastContact) {
  m_->units[1].in_use = 1;
  m_->units[1].channel[0].in_use = 1;
  m_->units[1].channel[0].real_value = 71.0f;
  m_->units[2].in_use = 1;
  m_->units[2].channel[0].in_use = 1;
  unit_contacts contacts;
  // Taken before the statuses change, so both nodes count as connected at this time.
  contacts.note(m_.get(), 1700000000);
  m_->units[1].status = 1;
  m_->units[2].status = 10;
  const std::string out = run_.run(m_.get(), 1700000600, zone_, all_open(), &contacts);
  // 22:13:20 UTC + 5 h 30 min.
  EXPECT_TRUE(has(out, "<td bgcolor=\"#FFFF00\">Node Trouble Pending<br>\n<small class=\"lost\">Not responding - last "
                       "contact 11/15/2023  03:43:20</small>\n</td>")) << out;
  EXPECT_TRUE(has(out, "<td bgcolor=\"#FF0000\">Node Trouble<br>\n<small class=\"lost\">Not responding - last "
                       "contact 11/15/2023  03:43:20</small>\n</td>")) << out;
  EXPECT_FALSE(has(out, "<td>71"));
  EXPECT_FALSE(has(out, "Environmentals"));
}

// A DST flag adds one hour to a nonzero offset and switches the name to the DST one: 330 gives
// 03:43:20 IST, and with DST 04:43:20 IDT. Negative offsets subtract: -300 gives 17:13:20 and -330
// gives 16:43:20. With offset 0 the UTC time 22:13:20 is shown even with DST set.
TEST_F(PageScript, ClockOfTheHeader) {
  struct {
    long offset;
    int dst;
    const char* shown;
  } cases[] = {
      {330, 0, "11/15/2023  03:43:20  IST"},
      {330, 1, "11/15/2023  04:43:20  IDT"},
      {0, 1, "11/14/2023  22:13:20  IDT"},  // an offset of 0 shifts nothing
      {-300, 0, "11/14/2023  17:13:20  IST"},
      {-330, 0, "11/14/2023  16:43:20  IST"},
  };
  // zone_ is reused across the cases; each case sets both offset_min and dst_now before rendering.
  for (const auto& c : cases) {
    zone_.offset_min = c.offset;
    zone_.dst_now = c.dst;
    // The empty cookie leaves every unit closed; only the header clock is checked.
    const std::string out = run_.run(m_.get(), 1700000000, zone_, "");
    EXPECT_TRUE(has(out, c.shown)) << c.offset << "/" << c.dst << "\n" << out.substr(0, 200);
  }
}
