/*
 * Maps each zone number stored in the unit and profile records to a fixed description, zone file,
 * rule, UTC offset and daylight-saving flag. The table is a constant array whose position is the
 * zone number, so inserting, removing or reordering an entry silently changes the meaning of every
 * number already held in the image or in the variable files. time_zone() is the only way in: it
 * checks the range and hands out a pointer into the array, which lives for the whole program and
 * must not be freed.
 */
#include "varstore/timezones.h"

namespace varstore {
namespace {

// Entries are {description, file, rule, minutes, dst}. minutes counts east of UTC as positive,
// while a POSIX rule counts west as positive, so the signs are opposite: Newfoundland has minutes
// -210 (3 h 30 west) and the rule "NST+3:30...", and Pacific has -480 with "PST+8...". Where a
// zone has daylight saving time, minutes holds the standard offset.
constexpr TimeZone kZones[kNumTimeZones] = {
    {"Universal Coordinated Time", "UTC", "UTC", 0, 0},
    {"Eniwetok, Kwajalein", "Kwajalein", "", -720, 0},
    {"Midway Island, Samoa", "Midway", "", -660, 0},
    {"Hawaii", "Hawaii", "HST+10", -600, 0},
    {"Alaska", "Alaska", "AKST+9AKDT,M4.1.0,M10.5.0", -540, 1},
    {"Pacific Time (US & Canada); Tijuana", "Pacific", "PST+8PDT,M4.1.0,M10.5.0", -480, 1},
    {"Arizona", "Arizona", "MST+7", -420, 0},
    {"Mountain Time (US & Canada)", "Mountain", "MST+7MDT,M4.1.0,M10.5.0", -420, 1},
    {"Central Time (US & Canada)", "Central", "CST+6CDT,M4.1.0,M10.5.0", -360, 1},
    {"Mexico City, Tegucigalpa", "Mexico_City", "", -360, 1},
    {"Guatemala; Saskatchewan", "Saskatchewan", "", -360, 0},
    {"Bogota, Lima, Quito", "Bogota", "", -300, 0},
    {"Eastern Time (US & Canada)", "Eastern", "EST+5EDT,M4.1.0,M10.5.0", -300, 1},
    {"Indiana (East)", "East-Indiana", "EST+5", -300, 0},
    {"Caracas", "Caracas", "", -270, 0},
    {"Atlantic Time (Canada)", "Atlantic", "AST+4ADT,M4.1.0,M10.5.0", -240, 1},
    {"La Paz", "La_Paz", "", -240, 0},
    {"Newfoundland", "Newfoundland", "NST+3:30NDT,M4.1.0,M10.5.0", -210, 1},
    {"Brasilia", "Brazil_East", "", -180, 1},
    {"Buenos Aires, Georgetown", "Buenos_Aires", "", -180, 0},
    {"Mid-Atlantic", "GMT+2", "", -120, 0},
    {"Azores, Cape Verde Is.", "Azores", "", -60, 1},
    {"Casablanca, Monrovia", "Casablanca", "", 0, 0},
    {"Greenwich Mean Time: Dublin, Edinburgh, Lisbon, London", "GB", "GMT-0BST,M4.1.0,M10.5.0", 0, 1},
    {"Amsterdam, Berlin, Bern, Rome, Stockholm, Vienna", "Amsterdam", "", 60, 1},
    {"Belgrade, Bratislava, Budapest, Ljubljana, Prague", "Belgrade", "", 60, 1},
    {"Brussels, Copenhagen, Madrid, Paris, Vilnius", "Brussels", "", 60, 1},
    {"Sarajevo, Skopje, Sofija, Warsaw, Zagreb", "Sarajevo", "", 60, 1},
    {"Athens, Istanbul, Minsk", "Athens", "", 120, 1},
    {"Bucharest", "Bucharest", "", 120, 1},
    {"Cairo", "Cairo", "", 120, 1},
    {"Harare, Pretoria", "Harare", "", 120, 0},
    {"Helsinki, Riga, Tallinn", "Helsinki", "", 120, 1},
    {"Israel", "Israel", "", 120, 0},
    {"Baghdad, Kuwait, Riyadh", "Baghdad", "", 180, 0},
    {"Moscow, St. Petersburg, Volgograd", "Moscow", "", 180, 1},
    {"Nairobi", "Nairobi", "", 180, 0},
    {"Tehran", "Tehran", "", 210, 1},
    {"Abu Dhabi, Muscat", "Muscat", "", 240, 0},
    {"Baku, Tbilisi", "Baku", "", 240, 0},
    {"Kabul", "Kabul", "", 270, 0},
    {"Ekaterinburg", "Yekaterinburg", "", 300, 1},
    {"Islamabad, Karachi, Tashkent", "Karachi", "", 300, 0},
    {"Bombay, Calcutta, Madras, New Delhi", "Calcutta", "", 330, 0},
    {"Almaty, Dhaka", "Almaty", "", 360, 0},
    {"Colombo", "Colombo", "", 360, 0},
    {"Bangkok, Hanoi, Jakarta", "Bangkok", "", 420, 0},
    {"Beijing, Chongqing, Hong Kong, Urumqi", "Hongkong", "HKT-8", 480, 0},
    {"Perth", "Perth", "", 480, 0},
    {"Singapore", "Singapore", "", 480, 0},
    {"Taipei", "Taipei", "", 480, 0},
    {"Osaka, Sapporo, Tokyo", "Tokyo", "", 540, 0},
    {"Seoul", "Seoul", "", 540, 0},
    {"Yakutsk", "Yakutsk", "", 540, 1},
    {"Adelaide", "Adelaide", "", 570, 1},
    {"Darwin", "Darwin", "", 570, 0},
    {"Brisbane", "Brisbane", "", 600, 0},
    {"Canberra, Melbourne, Sydney", "Sydney", "", 600, 1},
    {"Guam, Port Moresby", "Guam", "", 600, 0},
    {"Hobart", "Hobart", "", 600, 1},
    {"Vladivostok", "Vladivostok", "", 600, 1},
    {"Magadan, Solomon Is., New Caledonia", "Magadan", "", 660, 0},
    {"Auckland, Wellington", "Auckland", "", 720, 1},
    {"Fiji, Kamchatka, Marshall Is.", "Fiji", "", 720, 0},
};

}  // namespace

// Negative numbers and numbers from kNumTimeZones upward give nullptr, so every caller must test
// the result before using it; 0 gives the UTC entry.
const TimeZone* time_zone(int index) {
  return index >= 0 && index < kNumTimeZones ? &kZones[index] : nullptr;
}

}  // namespace varstore
