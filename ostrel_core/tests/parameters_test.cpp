/*
 * Pins the parameter defaults, the kinematic model variants and the numeric codes of the
 * enumerations, so a changed default, a reordered enumerator or a reworded error message fails
 * here. kinematic_model_tag maps each model variant to its tag. imu_to_rear_axle yields an offset
 * only for a variant that carries one.
 */
#include "ostrel_core/parameters.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <type_traits>

namespace ostrel_core {
namespace {

TEST(ImuParameters, DefaultsAreTheEstimatorDefaults) {
  const ImuParameters p;
  EXPECT_FALSE(p.wheel_covariance.has_value());
  // The default kinematic model is the differential one, and no wheel covariance is set by
  // default.
  EXPECT_EQ(kinematic_model_tag(p.kinematic_model), KinematicModelTag::Differential);
  EXPECT_EQ(p.acc_covariance, Eigen::Vector3d::Constant(0.001));
  EXPECT_EQ(p.gyro_covariance, Eigen::Vector3d::Constant(0.001));
  EXPECT_EQ(p.gyro_bias_covariance, Eigen::Vector3d::Constant(0.0001));
  EXPECT_EQ(p.acc_bias_covariance, Eigen::Vector3d::Constant(0.0001));
  // The LiDAR-to-IMU extrinsic defaults to no translation and an identity rotation.
  EXPECT_EQ(p.lidar_to_imu_translation, Eigen::Vector3d::Zero());
  EXPECT_EQ(p.lidar_to_imu_rotation, Eigen::Matrix3d::Identity());
  EXPECT_EQ(p.kinematic_constraint_std, 0.05);
}

TEST(KinematicModel, OnlyAckermannHasAnOffset) {
  // Full3D and Holonomic2D give no offset; Ackermann gives back exactly the vector it was built
  // with.
  EXPECT_FALSE(imu_to_rear_axle(kinematic::Full3D{}).has_value());
  EXPECT_FALSE(imu_to_rear_axle(kinematic::Holonomic2D{}).has_value());
  const KinematicModel ackermann = kinematic::Ackermann{Eigen::Vector3d(0.1, 0.0, -0.2)};
  EXPECT_EQ(kinematic_model_tag(ackermann), KinematicModelTag::Ackermann);
  EXPECT_EQ(*imu_to_rear_axle(ackermann), Eigen::Vector3d(0.1, 0.0, -0.2));
}

// The codes that configurations, the Python module (vendor 3 for a generic cloud) and the
// branches of the engine share: every enumerator against its written code.
TEST(Enumerations, EveryEnumeratorHasItsWrittenCode) {
  // Each of these enumerations must stay one byte wide.
  static_assert(std::is_same_v<std::underlying_type_t<LidarVendor>, std::uint8_t>);
  static_assert(std::is_same_v<std::underlying_type_t<MadgwickSetting>, std::uint8_t>);
  static_assert(std::is_same_v<std::underlying_type_t<Qos>, std::uint8_t>);
  // Widens any enumerator or tag to one integer type, so that codes of different enumerations fit
  // in one table.
  const auto code = [](auto value) { return static_cast<std::uint64_t>(value); };
  struct Case {
    const char* name;
    std::uint64_t code;
    std::uint64_t written;
  };
  // Each row pairs an enumerator with its written code. The kinematic models are checked through
  // the tags of default-built variants, since the model itself is a variant and not an
  // enumeration.
  const Case cases[] = {
      {"Velodyne", code(LidarVendor::Velodyne), 0},
      {"Livox", code(LidarVendor::Livox), 1},
      {"LivoxMid360", code(LidarVendor::LivoxMid360), 2},
      {"Ouster", code(LidarVendor::Ouster), 3},
      {"Robosense", code(LidarVendor::Robosense), 4},
      {"CreateOrientationOnly", code(MadgwickSetting::CreateOrientationOnly), 0},
      {"FilterAccelerationOnly", code(MadgwickSetting::FilterAccelerationOnly), 1},
      {"FilterAccelerationAndCreateOrientation", code(MadgwickSetting::FilterAccelerationAndCreateOrientation), 2},
      {"Disable", code(MadgwickSetting::Disable), 3},
      {"Reliable", code(Reliability::Reliable), 0},
      {"BestEffort", code(Reliability::BestEffort), 1},
      {"SystemDefault", code(Reliability::SystemDefault), 2},
      {"Full3D", code(kinematic_model_tag(kinematic::Full3D{})), 0},
      {"Differential", code(kinematic_model_tag(kinematic::Differential{})), 1},
      {"Holonomic2D", code(kinematic_model_tag(kinematic::Holonomic2D{})), 2},
      {"Ackermann", code(kinematic_model_tag(kinematic::Ackermann{})), 3},
  };
  for (const Case& c : cases) EXPECT_EQ(c.code, c.written) << c.name;
}

TEST(LidarParseError, HasItsMessage) {
  // The message is compared character for character.
  EXPECT_STREQ(LidarParseError().what(), "Unknown LiDAR vendor, can not assume per point timestamp format");
}

}  // namespace
}  // namespace ostrel_core
