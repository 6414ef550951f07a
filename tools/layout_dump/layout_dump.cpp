// Prints the device image layout as text: the size of the image and of every
// record structure, the sections table and the field table, one line each.
// tools/schema/gen_schema.py reads the field lines (section, size, api, text,
// secret and the type) for the kinds and widths of the command schema.
//
// The build compiles this program twice, natively and as 32-bit x86 (the
// controller's target), and a test compares the two outputs byte for byte:
// any member whose size or alignment depends on the target shows up as a
// difference.
#include <cstdio>

#include "common/device_image/layout.h"
#include "common/device_image/molvo_def.h"

namespace {

const char* type_name(int type) {
  switch (type) {
    case dimg::kTypeText: return "text";
    case dimg::kTypeFloat: return "float";
    case dimg::kTypeU8: return "uint8";
    case dimg::kTypeU16: return "uint16";
    case dimg::kTypeU32: return "uint32";
    case dimg::kTypeBytes: return "bytes";
    default: return "-";
  }
}

const char* or_dash(const char* s) { return s ? s : "-"; }

}  // namespace

int main() {
  using namespace dimg;
  std::printf("image size=%zu\n", sizeof(molvo_def));
#define DIMG_SIZE(rec) std::printf("struct %s size=%zu\n", #rec, sizeof(rec))
  DIMG_SIZE(molvo_def);
  DIMG_SIZE(system_def);
  DIMG_SIZE(datalog_def);
  DIMG_SIZE(unit_def);
  DIMG_SIZE(outlet_def);
  DIMG_SIZE(channel_def);
  DIMG_SIZE(ip_alarm_def);
  DIMG_SIZE(network_def);
  DIMG_SIZE(class_def);
  DIMG_SIZE(profile_def);
  DIMG_SIZE(contact_def);
  DIMG_SIZE(holiday_def);
  DIMG_SIZE(camera_def);
  DIMG_SIZE(security_def);
  DIMG_SIZE(input_template_def);
  DIMG_SIZE(report_def);
  DIMG_SIZE(enterprise_def);
#undef DIMG_SIZE

  for (int s = 0; s < kNumSections; ++s) {
    const SectionInfo* si = section_info(s);
    std::printf(
        "section %d name=%s start=%u record_size=%u count=%d bounds=%u,%u "
        "strides=%u,%u parent=%d offset_in_parent=%u fields=%d\n",
        si->number, si->name, si->start, si->record_size, si->count, si->bound1, si->bound2,
        si->stride1, si->stride2, si->parent, si->offset_in_parent, registry_field_count(s));
  }
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    const FieldDef& f = kFields[i];
    std::printf("field section=%u offset=%u size=%u type=%s access=%d registry=%s api=%s text=%d secret=%d\n",
                f.section, f.offset, f.width, type_name(f.type), f.access, or_dash(f.registry),
                or_dash(f.api), f.text ? 1 : 0, f.secret ? 1 : 0);
  }
  return std::ferror(stdout) ? 1 : 0;
}
