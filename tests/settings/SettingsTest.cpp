#include <gmock/gmock.h>
#include <sys/resource.h>

#include <csignal>

#include "settings/DataDirectory.h"
#include "settings/PreferenceContainer.h"
#include "support/Helpers.h"

namespace kelo {
namespace {

using testing::HasSubstr;

TEST(DataDirectory, FollowsTheEnvironment) {
  unsetenv("KELO_HOME");
  unsetenv("APPDATA");
  EXPECT_EQ(default_preference_path(), "./VekeloData.sto");
  setenv("APPDATA", "/data", 1);
  EXPECT_EQ(default_preference_path(), "/data/Vekelo/VekeloData.sto");
  setenv("KELO_HOME", "", 1);
  EXPECT_EQ(default_preference_path(), "/VekeloData.sto");
}

struct Preferences : testing::Test {
  TemporaryDirectory folder;
  const std::string path = folder / "settings.sto";
};

TEST_F(Preferences, TheFileHoldsExactlyThePersistedSettings) {
  const std::string nested = folder / "new/folder/settings.sto";
  PreferenceContainer(nested.c_str(), true).set_uuid("a/\"b\"\n\x01");
  EXPECT_EQ(read_file(nested), R"({
    "headless_enabled": "true",
    "udp_port_range_start": "31400",
    "uuid": "a\/\"b\"\n\u0001",
    "update_speed": "-1",
    "upload_speed": "-1",
    "download_speed": "-1",
    "nat_detection_result": "unknown",
    "upnp_success": "0",
    "has_sourced": "false"
}
)");
}

TEST_F(Preferences, WhatIsMissingOrDoesNotConvertReadsAsTheDefault) {
  write_file(path, R"({"has_sourced": 1, "headless_enabled": "no", "upnp_success": "12x",
                      "upload_speed": "7\n", "uuid": "\u00e9", "port_offset": 5})");
  PreferenceContainer preferences(path.c_str(), false);
  EXPECT_TRUE(preferences.has_sourced());
  EXPECT_TRUE(preferences.headless_enabled());
  EXPECT_EQ(preferences.upnp_success(), 0U);
  EXPECT_EQ(preferences.upload_speed(), 7);
  EXPECT_EQ(preferences.uuid(), "\xC3\xA9");
  EXPECT_EQ(preferences.port_offset(), 0U);

  preferences.set_bytes_sent(9);
  write_file(path, R"({"upload_speed": "8", )");
  EXPECT_TRUE(preferences.read_from_disk());
  EXPECT_EQ(preferences.upload_speed(), -1);
  EXPECT_EQ(preferences.bytes_sent(), 9U);
}

TEST_F(Preferences, EveryByteStringReadsBack) {
  std::string bytes;
  for (int byte = 255; byte >= 0; --byte) bytes += static_cast<char>(byte);
  {
    PreferenceContainer preferences(path.c_str(), true);
    preferences.set_uuid(bytes);
    preferences.set_upload_speed(5);
  }
  PreferenceContainer preferences(path.c_str(), false);
  EXPECT_EQ(preferences.uuid(), bytes);
  EXPECT_EQ(preferences.upload_speed(), 5);
}

TEST_F(Preferences, AutowriteWaitsForTheFirstGetterAfterAPersistedChange) {
  PreferenceContainer preferences(path.c_str(), true);
  preferences.set_port_offset(1);
  preferences.port_offset();
  preferences.set_udp_port_range_start(40000);
  EXPECT_TRUE(folder.names().empty());
  preferences.port_offset();
  EXPECT_THAT(read_file(path), HasSubstr("40000"));
  std::filesystem::remove(path);
  preferences.port_offset();
  EXPECT_TRUE(folder.names().empty());

  PreferenceContainer without_file(nullptr, true);
  EXPECT_FALSE(without_file.read_from_disk());
  EXPECT_FALSE(without_file.write_to_disk());
}

TEST_F(Preferences, AWriteThatRunsOutOfRoomLeavesTheOldFile) {
  PreferenceContainer preferences(path.c_str(), false);
  ASSERT_TRUE(preferences.write_to_disk());
  const std::string before = read_file(path);
  preferences.set_uuid(std::string(5000, 'x'));

  const LogCapture log;
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  const rlimit tight{100, limit.rlim_max};
  std::signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &tight);
  const bool written = preferences.write_to_disk();
  setrlimit(RLIMIT_FSIZE, &limit);

  EXPECT_FALSE(written);
  EXPECT_EQ(log.count("unable to write preferences"), 2U);
  EXPECT_EQ(read_file(path), before);
  EXPECT_THAT(folder.names(), testing::ElementsAre("settings.sto"));
}

}  // namespace
}  // namespace kelo
