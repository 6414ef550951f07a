// Default input templates of the channels.
#include "nodelink/input_template.h"

#include <cstring>
#include <string>

#include "nodelink/log.h"
#include "nodelink/record_command.h"
#include "nodelink/state.h"

namespace nl {

// Copies the template field by field into the unit's channel. The save, the level-3 re-add request
// and the schedule flag run whether or not the type was valid.
void load_input_template(int unit, int chan, int type) {
  dimg::unit_def& u = g.img->units[unit];
  dimg::channel_def& ch = u.channel[chan];
  NLK_SCREEN("Loading default template type %d for unit %d channel %i", type, unit, chan);
  // Out-of-range types leave nothing to copy from, so every setting is zeroed and the name and
  // custom voice become empty strings.
  if (type < 0 || type >= dimg::kNumInputTemplates) {
    nlk_log("Attempted to load invalid input_template for type %d, slave %d channel %d. Setting values 0 instead",
            type, unit, chan);
    ch.calibration = ch.alarm_low = ch.alarm_high = 0.0f;
    ch.rec_time = ch.reset_time = 0;
    ch.alarm_on_clear = ch.io_class = ch.datalog = 0;
    std::memset(ch.schedule, 0, sizeof ch.schedule);
    ch.priority = 0;
    std::memset(ch.response, 0, sizeof ch.response);
    ch.name[0] = 0;
    ch.custom_voice[0] = 0;
  } else {
    const dimg::input_template_def& t = g.img->input_templates[type];
    ch.calibration = t.calibration;
    ch.alarm_low = t.alarm_low;
    ch.alarm_high = t.alarm_high;
    ch.rec_time = t.rec_time;
    ch.reset_time = t.reset_time;
    ch.alarm_on_clear = t.alarm_on_clear;
    ch.io_class = t.io_class;
    ch.datalog = t.datalog;
    std::memcpy(ch.schedule, t.schedule, sizeof ch.schedule);
    ch.priority = t.priority;
    std::memcpy(ch.custom_voice, t.custom_voice, sizeof ch.custom_voice);
    std::memcpy(ch.response, t.response, sizeof ch.response);
    // Units below or above level 3 always take the template name. Level-3 units keep an existing
    // name unless it is empty or starts with "Unconfigured".
    if (u.node_support_level != 3) {
      std::memcpy(ch.name, t.name, sizeof ch.name);
    } else if (ch.name[0] == 0 || std::strncmp(ch.name, "Unconfigured", 12) == 0) {
      std::memcpy(ch.name, t.name, sizeof ch.name);
      NLK_SCREEN(" Overwriting wireless ch %d on unit %d name with %s", chan, unit,
                 std::string(ch.name, strnlen(ch.name, sizeof ch.name)).c_str());
    } else {
      NLK_SCREEN(" NOT changing wireless ch %d on unit %d name, already set to: %s", chan, unit,
                 std::string(ch.name, strnlen(ch.name, sizeof ch.name)).c_str());
    }
  }
  const std::string u_s = std::to_string(unit), c_s = std::to_string(chan);
  const char* args[3] = {"inp", u_s.c_str(), c_s.c_str()};
  save_args(args, 3);
  if (u.node_support_level == 3) {
    // The value 2 marks the channel to be added to the node again.
    ch.wireless_adding = 2;
    NLK_SCREEN("Requesting wireless channel %d for unit %d get re-added to node.", chan, unit);
  }
  // Set after every load, including the zeroing path.
  g.img->system.schedule_change = 1;
  NLK_SCREEN("Set schedule_change flag because template loaded.");
}

}  // namespace nl
