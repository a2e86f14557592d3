#include <gmock/gmock.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <csignal>
#include <optional>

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

// The tests run as root in their sandbox. This makes the calling thread mind the permissions of
// files, as any other user would, for as long as it exists.
class MindingPermissions {
 public:
  MindingPermissions() {
    syscall(SYS_capget, &header_, saved_);
    __user_cap_data_struct minding[2] = {saved_[0], saved_[1]};
    minding[0].effective &= ~(1U << CAP_DAC_OVERRIDE);
    syscall(SYS_capset, &header_, minding);
  }
  ~MindingPermissions() { syscall(SYS_capset, &header_, saved_); }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
};

TEST_F(Preferences, AFileThatMayNotBeWrittenIsRefusedAndOneInAClosedFolderIsWrittenInPlace) {
  using enum std::filesystem::perms;
  const auto writable_by_owner = owner_read | owner_write | group_read;
  const auto read_only = owner_read | group_read;
  const auto folder_open = owner_all | group_read | group_exec;
  const auto folder_closed = owner_read | owner_exec | group_read | group_exec;
  struct Case {
    std::optional<std::filesystem::perms> file;
    std::filesystem::perms folder;
    bool written;
  };
  const Case cases[] = {
      {writable_by_owner, folder_open, true},
      {read_only, folder_open, false},
      {writable_by_owner, folder_closed, true},
      {std::nullopt, folder_closed, false},
  };
  for (int index = 0; const auto& [file_mode, folder_mode, written] : cases) {
    SCOPED_TRACE(index);
    const std::string place = folder / std::to_string(index++);
    const std::string file = place + "/settings.sto";
    std::filesystem::create_directory(place);
    if (file_mode) {
      write_file(file, "{}");
      std::filesystem::permissions(file, *file_mode);
    }
    std::filesystem::permissions(place, folder_mode);
    const LogCapture log;
    {
      const MindingPermissions minding;
      PreferenceContainer preferences(file.c_str(), false);
      preferences.set_uuid("new");
      EXPECT_EQ(preferences.write_to_disk(), written);
    }
    EXPECT_EQ(log.count("unable to write preferences"), written ? 0U : 2U);
    if (file_mode) {
      EXPECT_EQ(std::filesystem::status(file).permissions(), *file_mode);
      EXPECT_EQ(read_file(file).find("\"new\"") != std::string::npos, written);
    }
    EXPECT_EQ(std::filesystem::exists(file), file_mode.has_value());
    std::filesystem::permissions(place, owner_all);
  }
}

}  // namespace
}  // namespace kelo
