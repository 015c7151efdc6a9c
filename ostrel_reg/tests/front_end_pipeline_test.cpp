#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ostrel_core/channel.hpp"
#include "ostrel_core/log.hpp"
#include "ostrel_metal/map.hpp"
#include "ostrel_reg/pipeline/pipeline.hpp"
#include "pipeline_support.hpp"

namespace ostrel_reg::pipeline {
namespace {

using namespace ostrel_reg::testing;
using namespace std::chrono_literals;
using ostrel_core::PointXYZIT;

// A cloud as the Python module builds it from an array: x, y, z, intensity as FLOAT32 and the
// point time as UINT32 nanoseconds after the header stamp, 20 bytes a point, little-endian.
ostrel_core::PointCloudMessage ouster_cloud(double header, const std::vector<PointXYZIT>& points) {
  ostrel_core::PointCloudMessage message;
  message.stamp_sec = static_cast<std::int32_t>(std::floor(header));
  message.stamp_nanosec = static_cast<std::uint32_t>(std::llround((header - std::floor(header)) * 1e9));
  message.frame_id = "lidar";
  message.width = static_cast<std::uint32_t>(points.size());
  message.height = 1;
  message.fields = {{"x", 0, 7, 1}, {"y", 4, 7, 1}, {"z", 8, 7, 1}, {"intensity", 12, 7, 1}, {"t", 16, 6, 1}};
  message.byte_order = ostrel_core::ByteOrder::Little;
  message.point_step = 20;
  message.row_step = 20 * message.width;
  message.data.resize(20 * points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    const PointXYZIT& p = points[i];
    const auto t = static_cast<std::uint32_t>(std::llround(static_cast<double>(p.timestamp) * 1e9));
    std::uint8_t* record = message.data.data() + 20 * i;
    std::memcpy(record + 0, &p.x, 4);
    std::memcpy(record + 4, &p.y, 4);
    std::memcpy(record + 8, &p.z, 4);
    std::memcpy(record + 12, &p.intensity, 4);
    std::memcpy(record + 16, &t, 4);
  }
  return message;
}

// What the processing thread of a handle has delivered so far.
struct Delivered {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<OdometryOutput> outputs;
  std::size_t insert_only = 0;
  std::string failure;
  bool ended = false;
  // Raised by the test once it has seen enough: the thread then drops its token sender, as a
  // handle's processing thread does when it stops, so that a stalled front end ends too.
  std::atomic<bool> stop{false};
};

// The processing thread of a handle: one token to start, then every frame to registration.
std::thread start_processing(Pipeline& pipeline, ostrel_core::Receiver<tovara::ProcessedCloud> frames,
                             registration::ReadySender ready, Delivered& delivered) {
  return std::thread([&pipeline, &delivered, frames = std::move(frames), ready = std::move(ready)]() mutable {
    std::string failure;
    try {
      ready.send({});
      while (!delivered.stop.load()) {
        ostrel_core::TryRecv<tovara::ProcessedCloud> frame = frames.recv_timeout(20ms);
        if (frame.is_disconnected()) break;  // the front end has ended
        if (frame.is_empty()) continue;
        std::optional<OdometryOutput> output = pipeline.register_processed_cloud(std::move(*frame.item), &ready);
        const std::lock_guard<std::mutex> lock(delivered.mutex);
        if (output) {
          delivered.outputs.push_back(std::move(*output));
        } else {
          ++delivered.insert_only;
        }
        delivered.changed.notify_all();
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
    const std::lock_guard<std::mutex> lock(delivered.mutex);
    delivered.failure = failure;
    delivered.ended = true;
    delivered.changed.notify_all();
  });
}

TEST(FrontEndPipeline, ScriptedSensorThroughFrontEndAndRegistration) {
  constexpr int kRegularScans = 8;
  constexpr int kScans = kInsertOnlyScans + kRegularScans;
  ostrel_metal::cleanup_map();
  const ostrel_core::log::Capture log;
  const ScriptedMotion motion = scripted_motion();
  Pipeline pipeline(scripted_config());
  {
    const ImuInitCallback initialise = pipeline.build_init_callback();
    auto function = initialise->lock();
    (*function)(initial_window(motion));
  }
  {
    auto state = pipeline.lock_state();
    state->iekf().state.pos += Eigen::Vector3d(0.04, 0.03, -0.02);
  }

  auto [ready_sender, ready_receiver] = ostrel_core::channel<registration::ReadyToken>();
  FrontEnd front_end = pipeline.create_tovara(std::move(ready_receiver));
  Delivered delivered;
  std::thread processing = start_processing(pipeline, std::move(front_end.frames), std::move(ready_sender), delivered);

  // Samples and clouds in the order of time, each cloud once its last point is captured.
  std::vector<std::uint64_t> scan_numbers;
  std::size_t points_per_scan = 0;
  const long last_tick = kFirstScanTick + 25L * (kScans - 1) + 24 + 2;
  for (long tick = kFirstScanTick; tick <= last_tick; ++tick) {
    front_end.tovara.add_imu(motion.imu(tick_time(tick)));
    const long since_first = tick - kFirstScanTick - 24;
    if (since_first >= 0 && since_first % 25 == 0 && since_first / 25 < kScans) {
      const double header = scan_header(static_cast<int>(since_first / 25));
      const std::vector<PointXYZIT> scan = motion.scan(header, kScanLast);
      points_per_scan = scan.size();
      scan_numbers.push_back(front_end.tovara.add_pointcloud(ouster_cloud(header, scan)));
    }
  }

  {
    std::unique_lock<std::mutex> lock(delivered.mutex);
    delivered.changed.wait_for(lock, 60s, [&] {
      return delivered.ended || delivered.outputs.size() == static_cast<std::size_t>(kRegularScans);
    });
  }
  delivered.stop = true;
  processing.join();
  // Dropping the front end closes its inputs, and its threads end.
  { const tovara::Tovara released = std::move(front_end.tovara); }

  EXPECT_EQ(delivered.failure, "");
  EXPECT_EQ(delivered.insert_only, static_cast<std::size_t>(kInsertOnlyScans));
  ASSERT_EQ(delivered.outputs.size(), static_cast<std::size_t>(kRegularScans));
  for (int i = 0; i < kRegularScans; ++i) {
    SCOPED_TRACE(i);
    const OdometryOutput& output = delivered.outputs[static_cast<std::size_t>(i)];
    const int k = kInsertOnlyScans + i;
    const double end = scan_header(k) + kScanLast;
    EXPECT_EQ(output.scan_id, scan_numbers[static_cast<std::size_t>(k)]);
    EXPECT_EQ(output.frame_id, "lidar");
    EXPECT_EQ(output.points.size(), points_per_scan);

    // The stamp is the span's last IMU sample, at most one sample before the span's end.
    const double stamp = ostrel_core::stamp_seconds(output.timestamp_sec, output.timestamp_nanosec);
    EXPECT_LE(stamp, end + 1e-6);
    EXPECT_GE(stamp, end - kImuPeriod - 1e-6);
    EXPECT_EQ(output.angular_velocity, motion.imu(stamp).angular_velocity);

    const Eigen::Isometry3d truth = motion.pose(end);
    const Eigen::Isometry3d lidar = isometry_of(output.pose);
    EXPECT_LT((lidar.translation() - truth.translation()).norm(), 2e-3);
    EXPECT_LT(angle_between(lidar.linear(), truth.linear()), 1e-3);
    const Eigen::Vector3d velocity(output.linear_velocity[0], output.linear_velocity[1], output.linear_velocity[2]);
    EXPECT_LT((velocity - motion.velocity(end)).norm(), 0.05);
    EXPECT_TRUE(is_symmetric_and_finite(output.pose_covariance));
    EXPECT_TRUE(is_symmetric_and_finite(output.twist_covariance));
    double worst = 0.0;
    for (const PointXYZIT& p : output.points) {
      worst = std::max(worst, distance_to_room(truth * Eigen::Vector3d(p.x, p.y, p.z)));
    }
    EXPECT_LT(worst, 5e-3);
  }
  EXPECT_TRUE(log.records(ostrel_core::log::Level::Error, "tovara").empty());
  for (const auto& record : log.records()) {
    EXPECT_NE(record.level, ostrel_core::log::Level::Error) << record.target << ": " << record.message;
  }
  ostrel_metal::cleanup_map();
}

}  // namespace
}  // namespace ostrel_reg::pipeline
