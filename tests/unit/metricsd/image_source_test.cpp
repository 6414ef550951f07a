#include "metricsd/image_source.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "common/shm.h"
#include "metricsd/image_metrics.h"
#include "tests/unit/sandbox_root.h"

namespace {

// A segment of the image's size that the test owns; removed when it goes.
struct Segment {
  Segment() : id(common::create_image_segment()) {
    if (id >= 0) image = static_cast<dimg::molvo_def*>(common::attach_image(id));
  }
  ~Segment() {
    common::detach_image(image);
    common::remove_segment(id);
  }
  int id;
  dimg::molvo_def* image = nullptr;
};

float first_value(metrics::ImageSource& source, bool* had) {
  auto copy = std::make_unique<metrics::ImageCopy>();  // most of a megabyte: not on the stack
  *had = source.copy(copy.get());
  return copy->units[0].channel[0].real_value;
}

TEST(ImageSource, FollowsTheControllerThroughARestart) {
  testenv::SandboxRoot root({"/var/tmp"});
  std::vector<std::string> said;
  metrics::AttachedImage source([&](const std::string& line) { said.push_back(line); });
  bool had = true;
  // No controller yet.
  first_value(source, &had);
  EXPECT_FALSE(had);

  auto first = std::make_unique<Segment>();
  ASSERT_NE(first->image, nullptr);
  first->image->units[0].channel[0].real_value = 1.5f;
  ASSERT_TRUE(common::write_shm_id_file(first->id));
  EXPECT_EQ(first_value(source, &had), 1.5f);
  EXPECT_TRUE(had);

  // The controller removes its segment (it stays while attached, marked for
  // removal) and has not named a new one yet: no image.
  common::remove_segment(first->id);
  EXPECT_FALSE(metrics::segment_live(first->id));
  first_value(source, &had);
  EXPECT_FALSE(had);
  EXPECT_FALSE(source.refresh());

  // The new image under a new id.
  Segment second;
  ASSERT_NE(second.image, nullptr);
  ASSERT_NE(second.id, first->id);
  second.image->units[0].channel[0].real_value = -7.0f;
  ASSERT_TRUE(common::write_shm_id_file(second.id));
  EXPECT_EQ(first_value(source, &had), -7.0f);
  EXPECT_TRUE(had);
  first.reset();

  // The id file names another live segment: that one is read.
  Segment third;
  ASSERT_NE(third.image, nullptr);
  third.image->units[0].channel[0].real_value = 3.0f;
  ASSERT_TRUE(common::write_shm_id_file(third.id));
  EXPECT_EQ(first_value(source, &had), 3.0f);
  EXPECT_TRUE(source.refresh());

  // The id file gone (the controller stopped): no image, said once.
  ASSERT_EQ(::unlink(common::shm_id_file_path().c_str()), 0);
  const std::size_t lines = said.size();
  first_value(source, &had);
  EXPECT_FALSE(had);
  first_value(source, &had);
  source.refresh();
  EXPECT_EQ(said.size(), lines + 2) << "one line for the lost image, one for the missing id file";
}

// The image's start time is when its segment was made: a controller that
// restarts under the exporter shows as a new start time.
TEST(ImageSource, TellsWhenTheAttachedImageWasMade) {
  testenv::SandboxRoot root({"/var/tmp"});
  metrics::AttachedImage source([](const std::string&) {});
  auto copy = std::make_unique<metrics::ImageCopy>();
  const int64_t before = ::time(nullptr);
  Segment seg;
  ASSERT_NE(seg.image, nullptr);
  ASSERT_TRUE(common::write_shm_id_file(seg.id));
  ASSERT_TRUE(source.copy(copy.get()));
  const int64_t after = ::time(nullptr);
  EXPECT_GE(copy->started, before);
  EXPECT_LE(copy->started, after);

  // An image of its own (tests, benchmarks) has no known start.
  metrics::FixedImage fixed(seg.image);
  ASSERT_TRUE(fixed.copy(copy.get()));
  EXPECT_EQ(copy->started, 0);
}

TEST(ImageSource, CollectorAnswersOnlyImageUpZeroWithoutAnImage) {
  testenv::SandboxRoot root({"/var/tmp", "/var/log"});
  auto source = std::make_shared<metrics::AttachedImage>([](const std::string&) {});
  metrics::ImageCollector collector(source, root.path("/var/log/webserver-request-time"));
  auto families = collector.Collect();
  ASSERT_EQ(families.size(), 1u);
  EXPECT_EQ(families[0].name, "appliance_image_up");
  ASSERT_EQ(families[0].metric.size(), 1u);
  EXPECT_EQ(families[0].metric[0].gauge.value, 0);

  Segment seg;
  ASSERT_NE(seg.image, nullptr);
  seg.image->units[0].channel[0].in_use = 1;
  ASSERT_TRUE(common::write_shm_id_file(seg.id));
  families = collector.Collect();
  bool up = false, input = false;
  for (const auto& f : families) {
    if (f.name == "appliance_image_up") up = f.metric.at(0).gauge.value == 1;
    if (f.name == "appliance_input_value") input = true;
  }
  EXPECT_TRUE(up);
  EXPECT_TRUE(input);
}

}  // namespace
