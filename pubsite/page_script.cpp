// The fixed script of the HTML status page. It draws the status tree in the
// browser from the data arrays U, UC, UI, UP, KI and UK. Every text taken
// from the arrays is HTML-escaped (esc) before it is written into the page.
#include "pubsite/page_script.h"

namespace pubsite {

// Holds the drawing script that render_html pastes into every HTML page after the data arrays. It
// reads the expansion state of each of 32 units from a 320-character cookie, recreating it when
// the cookie is missing or the wrong length, and each click flips one flag and reloads the page.
// draw_units draws a row for each unit whose U[8] is 1, then its sections, IP alarms and camera
// links while the row is open and the unit's status is neither 1 nor 10. Every array value arrives
// as a quoted string, which is why the code reads numbers through num, where anything unparsable
// counts as 0.
const char* const kPageLibrary = R"JS(
function num(x) { var n = parseInt(x, 10); return isNaN(n) ? 0 : n; }
function esc(s) {
  if (s === undefined || s === null) return "";
  s = "" + s;
  return s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
}
function two(n) { return (n < 10 ? "0" : "") + n; }

// Expansion state: ten characters per unit ("FFFFFDUSD&"), character 0 the
// unit row, 1-4 Environmentals, IP Alarms, ZezerEdud and Camera.
function cookieValue(name) {
  var parts = document.cookie ? document.cookie.split("; ") : [];
  for (var i = 0; i < parts.length; i++) {
    var eq = parts[i].indexOf("=");
    if (eq < 0) continue;
    if (unescape(parts[i].substring(0, eq)) == name) return unescape(parts[i].substring(eq + 1));
  }
  return null;
}
function store_cookie(value) {
  document.cookie = escape(filesname) + "=" + escape(value) + "; expires=" + expireDate.toGMTString();
}
function create_my_cookie() {
  var v = "";
  for (var u = 0; u < 32; u++) v += "FFFFFDUSD&";
  store_cookie(v);
  return v;
}
function read_cookie() {
  var v = cookieValue(filesname);
  if (v === null || v.length != 320) v = create_my_cookie();
  for (var u = 0; u < 32; u++) exp[u] = v.substring(u * 10, u * 10 + 10);
  return v;
}
function is_open(u, k) { return exp[u] !== undefined && exp[u].charAt(k) == "T"; }
function flip(u, k) {
  read_cookie();
  var g = exp[u];
  exp[u] = g.substring(0, k) + (g.charAt(k) == "T" ? "F" : "T") + g.substring(k + 1);
  store_cookie(exp.join(""));
  window.location.reload();
}
function testjump(u) { flip(u, 0); }
function change(u, k) { flip(u, k); }

// Status words and colours, one vocabulary for channels and IP alarms.
function st_word(s) {
  switch (num(s)) {
    case 0: case 7: return "Normal";
    case 1: return "Pending";
    case 2: case 3: return "Alarm";
    case 4: return "Low";
    case 5: return "High";
    case 6: return "Timed out";
    case 8: return "Trouble";
    case 9: return "IP Down";
  }
  return "not defined";
}
function st_colour(s) {
  var n = num(s);
  if (n == 0 || n == 7) return "#00CC99";
  if (n == 1) return "#FFFF00";
  return "#FF0000";
}
function alarm_status(s) {
  var n = num(s);
  return n == 1 || n == 2 || n == 3 || n == 4 || n == 5 || n == 6 || n == 8 || n == 9;
}
function not_normal(s) { var n = num(s); return n != 0 && n != 1 && n != 7; }

// Unit text, label and how the value is shown (1 value, 0 none, 2 ON/OFF).
function type_info(t) {
  switch (num(t)) {
    case 0: case 10: case 22: return ["&deg;F", "Temp &deg;F", 1];
    case 1: case 11: case 21: return ["&deg;C", "Temp &deg;C", 1];
    case 2: case 9: return [" %", "Humidity", 1];
    case 3: return ["", "Water", 0];
    case 4: return [" V", "Ext. Power", 1];
    case 5: return ["", "N.C.", 0];
    case 6: return ["", "N.O.", 0];
    case 7: return ["", "Smoke", 0];
    case 8: return ["", "PIR", 0];
    case 12: return [" %", "Transducer", 1];
    case 16: return [" V", "Int. Power", 1];
    case 17: return ["", "Int. Power", 2];
    case 18: return [" %", "Battery", 1];
    case 19: return [" db", "Sound", 1];
    case 23: return [" amps", "Current", 1];
    case 24: return [" fpm", "Airflow", 1];
    case 25: return [" ", "Custom", 1];
  }
  return ["", "", 1];
}

function ch_used(c, u) { return UC[5][c][u] !== undefined && num(UC[5][c][u]) == 1; }
function ip_used(u, a) { return UI[7][u][a] !== undefined && num(UI[7][u][a]) == 1; }
function is_any_chs(u) { for (var c = 0; c < 11; c++) if (ch_used(c, u)) return true; return false; }
function is_any_ips(u) { for (var a = 0; a < 64; a++) if (ip_used(u, a)) return true; return false; }
function find_alarms(u) {
  for (var c = 0; c < 11; c++) if (ch_used(c, u) && alarm_status(UC[7][c][u])) return true;
  for (var a = 0; a < 64; a++) if (ip_used(u, a) && alarm_status(UI[6][u][a])) return true;
  if (num(U[7][u]) != 0 && num(U[14][u]) == 1 && (num(U[13][u]) == 1 || num(U[13][u]) == 11)) return true;
  return false;
}
function find_alarms_unit(u) {
  for (var c = 0; c < 11; c++) if (ch_used(c, u) && not_normal(UC[7][c][u])) return true;
  return false;
}
function find_alarms_ip(u) {
  for (var a = 0; a < 64; a++) if (ip_used(u, a) && not_normal(UI[6][u][a])) return true;
  return false;
}
function find_PG_al(u) {
  var s = num(U[13][u]);
  if (s == 1) return " <font color=\"#000000\">Pending</font>";
  if (not_normal(s)) return " <font color=\"#FF0000\">Trouble</font>";
  return "";
}

// Times: seconds since 1970 taken as UTC, shifted by the host's offset (and
// one hour more during daylight saving time; an offset of 0 shifts nothing),
// read back with the UTC getters so the browser's own zone plays no part.
function showTheTime(secs) {
  var t = num(secs) * 1000;
  var tz = num(h_loc_tz);
  if (tz != 0) {
    var m = tz % 60;
    var h = (tz - m) / 60;
    t += h * 3600000 + m * 60000;
    if (num(dsv_time) == 1) t += 3600000;
  }
  return new Date(t);
}
function print_date_time(secs) {
  if (num(secs) == 0) return "";
  var d = showTheTime(secs);
  return two(d.getUTCMonth() + 1) + "/" + two(d.getUTCDate()) + "/" + d.getUTCFullYear() + "  " +
         two(d.getUTCHours()) + ":" + two(d.getUTCMinutes()) + ":" + two(d.getUTCSeconds());
}
function header_time() {
  read_cookie();
  document.write(print_date_time(hgmtTime) + "  " + esc(num(dsv_time) == 1 ? dsv_tz_name : std_tz_name));
}

function icon(open) { return open ? "dash_box-red.gif" : "plus_box-blue.gif"; }
function section(u, k, title, red) {
  document.write("<tr><td colspan=\"4\">&nbsp;&nbsp;&nbsp;<a href=\"javascript:change(" + u + "," + k +
                 ")\"><img border=\"0\" src=\"" + icon(is_open(u, k)) + "\"></a> <b><font color=\"" +
                 (red ? "#FF0000" : "#000000") + "\">" + title + "</font></b></td></tr>");
}
function shown_value(v, c, u) {
  var ti = type_info(UC[6][c][u]);
  if (ti[2] == 0) return "";
  if (ti[2] == 2) return num(UC[7][c][u]) == 0 ? "ON" : "OFF";
  return esc(v) + ti[0];
}

function do_env_exp(u) {
  var s = "<tr><td colspan=\"4\"><table class=\"env\" border=\"1\" cellspacing=\"0\" width=\"100%\"><tr>" +
          "<th>Name</th><th>Value</th><th>Sensor</th><th>Status</th><th>Min</th><th>Max</th>" +
          "<th>Last Alarm</th><th>Last Ack</th></tr>";
  for (var c = 0; c < 11; c++) {
    if (!ch_used(c, u)) continue;
    var ti = type_info(UC[6][c][u]);
    s += "<tr><td>" + esc(UC[8][c][u]) + "</td><td>" + shown_value(UC[0][c][u], c, u) + "</td><td>" + ti[1] +
         "</td><td bgcolor=\"" + st_colour(UC[7][c][u]) + "\">" + st_word(UC[7][c][u]) + "</td><td>" +
         (ti[2] == 1 ? esc(UC[1][c][u]) + ti[0] : "") + "</td><td>" + (ti[2] == 1 ? esc(UC[2][c][u]) + ti[0] : "") +
         "</td><td>" + print_date_time(UC[3][c][u]) + "</td><td>" + print_date_time(UC[4][c][u]) + "</td></tr>";
  }
  document.write(s + "</table></td></tr>");
}

function do_ip_alarms_exp(u) {
  var s = "<tr><td colspan=\"4\"><table class=\"ip\" border=\"1\" cellspacing=\"0\" width=\"100%\"><tr>" +
          "<th>IP</th><th>Status</th><th>Last Resp</th><th>Last Alarm</th><th>Last Ack</th></tr>";
  for (var a = 0; a < 64; a++) {
    if (!ip_used(u, a)) continue;
    var addr = UI[0][u][a] == "0.0.0.0" ? "" : esc(UI[0][u][a]);
    s += "<tr><td>" + esc(UI[2][u][a]) + " " + addr + "</td><td bgcolor=\"" + st_colour(UI[6][u][a]) + "\">" +
         st_word(UI[6][u][a]) + "</td><td>" + print_date_time(UI[1][u][a]) + "</td><td>" +
         print_date_time(UI[3][u][a]) + "</td><td>" + print_date_time(UI[4][u][a]) + "</td></tr>";
  }
  document.write(s + "</table></td></tr>");
}

function outlet_state(s) {
  switch (num(s)) { case 0: return "Off"; case 1: return "On"; case 2: return "Cycle"; }
  return "";
}
function do_outlet_exp(u) {
  var v1 = num(U[12][u]) == 1;
  var s = "<tr><td colspan=\"4\"><table class=\"outlets\" border=\"1\" cellspacing=\"0\" width=\"100%\">";
  if (num(U[12][u]) == 0)
    s += "<tr><td colspan=\"3\">Volts = " + esc(U[15][u]) + "&nbsp;&nbsp;Amps = " + esc(U[16][u]) +
         "&nbsp;&nbsp;Watts = " + esc(U[17][u]) + "</td></tr>";
  s += "<tr><th>Outlet</th><th>Name</th><th>State</th>" + (v1 ? "<th>VOLTS</th><th>AMPS</th><th>WATTS</th>" : "") + "</tr>";
  for (var o = 0; o < 8; o++) {
    if (UP[0][o][u] === undefined) continue;
    s += "<tr><td>" + (o + 1) + "</td><td>" + esc(UP[0][o][u]) + "</td><td>" + outlet_state(UP[1][o][u]) + "</td>" +
         (v1 ? "<td>" + esc(UP[2][o][u]) + "</td><td>" + esc(UP[3][o][u]) + "</td><td>" + esc(UP[4][o][u]) + "</td>" : "") +
         "</tr>";
  }
  document.write(s + "</table></td></tr>");
}

// Cameras: bit 7 of selection byte k is camera 8k, bit 0 camera 8k + 7.
function page_base() {
  var i = filesname.indexOf(".");
  return i < 0 ? filesname : filesname.substring(0, i);
}
function page_dir() {
  var p = "" + window.location.href;
  return p.substring(0, p.lastIndexOf("/") + 1);
}
function pic(letter, m) { return page_dir() + letter + "camera" + m + page_base() + ".jpg"; }
function singwin(m) {
  var w = Math.round(screen.availWidth / 1.2), h = Math.round(screen.availHeight / 1.4);
  var win = window.open("", "camera", "width=" + (w + 40) + ",height=" + (h + 40) + ",resizable=yes");
  win.document.write("<html><head><title>camera</title></head><body><img src=\"" + pic("a", m) +
                     "\" width=\"" + w + "\" height=\"" + h + "\"></body></html>");
  win.document.close();
}
function quadwin(m) {
  var w = Math.round(screen.availWidth / 2.8), h = Math.round(screen.availHeight / 2.8);
  var cell = function(l) {
    return "<td><a href=\"" + pic(l, m) + "\"><img border=\"0\" src=\"" + pic(l, m) + "\" width=\"" + w +
           "\" height=\"" + h + "\"></a></td>";
  };
  var win = window.open("", "camera", "width=" + (2 * w + 60) + ",height=" + (2 * h + 60) + ",resizable=yes");
  win.document.write("<html><head><title>camera</title></head><body><table><tr>" + cell("a") + cell("b") +
                     "</tr><tr>" + cell("c") + cell("d") + "</tr></table></body></html>");
  win.document.close();
}
function do_header2(u, m) {
  var t = num(KI[0][m]);
  var name = "Camera - " + esc(KI[3][m]);
  var link = name;
  if (KI[2][m] !== undefined && num(KI[2][m]) != 0) {
    if (t == 1) link = "<a href=\"javascript:singwin(" + m + ")\">" + name + "</a>";
    else if (t == 2 || t == 18) link = "<a href=\"javascript:quadwin(" + m + ")\">" + name + "</a>";
  }
  document.write("<tr><td colspan=\"4\">&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;" + link + "</td></tr>");
}
function check_for_cam(u) {
  for (var k = 0; k < 16; k++) {
    var b = num(UK[k][u]);
    for (var bit = 0; bit < 8; bit++)
      if (b & (0x80 >> bit)) do_header2(u, 8 * k + bit);
  }
}

// A unit the node link has lost (status 1 or 10): its values are the last
// it sent, so its sections are not drawn and its row tells the last contact
// (U[18], 0 when the publisher has not seen it connected).
function lost_note(u) {
  var t = num(U[18][u]);
  return "<br><small class=\"lost\">Not responding - last contact " + (t == 0 ? "unknown" : print_date_time(t)) +
         "</small>";
}
function unit_row(u) {
  var st = num(U[6][u]);
  var word, colour;
  if (st == 1) { word = "Node Trouble Pending" + lost_note(u); colour = "#FFFF00"; }
  else if (st == 10) { word = "Node Trouble" + lost_note(u); colour = "#FF0000"; }
  else if (find_alarms(u)) { word = "Alarm"; colour = "#FF0000"; }
  else { word = "Okay"; colour = "#00CC99"; }
  document.write("<tr class=\"unit\" id=\"unit" + u + "\"><td><a href=\"javascript:testjump(" + u +
                 ")\"><img border=\"0\" src=\"" + icon(is_open(u, 0)) + "\"></a> " + esc(U[2][u]) + "</td><td>" +
                 esc(U[3][u]) + "</td><td>" + esc(U[4][u]) + "</td><td bgcolor=\"" + colour + "\">" + word +
                 "</td></tr>");
  if (!is_open(u, 0) || st == 1 || st == 10) return;
  if (is_any_chs(u)) {
    section(u, 1, "Environmentals", find_alarms_unit(u));
    if (is_open(u, 1)) do_env_exp(u);
  }
  if (is_any_ips(u)) {
    section(u, 2, "IP Alarms", find_alarms_ip(u));
    if (is_open(u, 2)) do_ip_alarms_exp(u);
  }
  if (num(U[7][u]) == 1) {
    section(u, 3, "ZezerEdud - " + esc(U[5][u]) + find_PG_al(u), false);
    if (is_open(u, 3)) do_outlet_exp(u);
  }
  check_for_cam(u);
}
function draw_units() {
  read_cookie();
  for (var u = 0; u < 32; u++) if (num(U[8][u]) == 1) unit_row(u);
}
)JS";

}  // namespace pubsite
