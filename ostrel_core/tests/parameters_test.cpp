#include "ostrel_core/parameters.hpp"

#include <gtest/gtest.h>

namespace ostrel_core {
namespace {

TEST(ImuParameters, DefaultsAreTheEstimatorDefaults) {
  const ImuParameters p;
  EXPECT_FALSE(p.wheel_covariance.has_value());
  EXPECT_EQ(kinematic_model_tag(p.kinematic_model), KinematicModelTag::Differential);
  EXPECT_EQ(p.acc_covariance, Eigen::Vector3d::Constant(0.001));
  EXPECT_EQ(p.gyro_covariance, Eigen::Vector3d::Constant(0.001));
  EXPECT_EQ(p.gyro_bias_covariance, Eigen::Vector3d::Constant(0.0001));
  EXPECT_EQ(p.acc_bias_covariance, Eigen::Vector3d::Constant(0.0001));
  EXPECT_EQ(p.lidar_to_imu_translation, Eigen::Vector3d::Zero());
  EXPECT_EQ(p.lidar_to_imu_rotation, Eigen::Matrix3d::Identity());
  EXPECT_EQ(p.kinematic_constraint_std, 0.05);
}

TEST(KinematicModel, OnlyAckermannHasAnOffset) {
  EXPECT_FALSE(imu_to_rear_axle(kinematic::Full3D{}).has_value());
  EXPECT_FALSE(imu_to_rear_axle(kinematic::Holonomic2D{}).has_value());
  const KinematicModel ackermann = kinematic::Ackermann{Eigen::Vector3d(0.1, 0.0, -0.2)};
  EXPECT_EQ(kinematic_model_tag(ackermann), KinematicModelTag::Ackermann);
  EXPECT_EQ(*imu_to_rear_axle(ackermann), Eigen::Vector3d(0.1, 0.0, -0.2));
}

TEST(Enumerations, CodesSurviveOneByteStorage) {
  for (std::uint8_t code = 0; code <= 4; ++code) {
    EXPECT_EQ(static_cast<std::uint8_t>(static_cast<LidarVendor>(code)), code);
  }
  EXPECT_EQ(static_cast<int>(LidarVendor::Ouster), 3);
  EXPECT_EQ(static_cast<int>(MadgwickSetting::Disable), 3);
  EXPECT_EQ(static_cast<int>(Reliability::SystemDefault), 2);
  static_assert(sizeof(LidarVendor) == 1 && sizeof(MadgwickSetting) == 1 && sizeof(Qos) == 1);
}

TEST(LidarParseError, HasItsMessage) {
  EXPECT_STREQ(LidarParseError().what(), "Unknown LiDAR vendor, can not assume per point timestamp format");
}

}  // namespace
}  // namespace ostrel_core
