#include <fcntl.h>
#include <gmock/gmock.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>

#include "base/FileDescriptor.h"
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

// A file system of its own over a new folder, for as long as it exists. The tests' sandbox lets
// them mount one.
class MountedFolder {
 public:
  MountedFolder(std::string path, const char* type, const char* options) : path_(std::move(path)) {
    std::filesystem::create_directory(path_);
    if (::mount(type, path_.c_str(), type, 0, options) != 0) {
      throw std::system_error(errno, std::system_category(), "mount");
    }
  }
  ~MountedFolder() { ::umount(path_.c_str()); }

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // Takes up every free block with one file, and every free inode with empty files.
  void fill(bool blocks, bool inodes) const {
    if (blocks) write_file(*this / "filler", std::string(kFillerSize, 'f'));
    for (int index = 0; inodes && std::ofstream(*this / ("empty" + std::to_string(index)));
         ++index) {
    }
  }

  struct statvfs status() const {
    struct statvfs status {};
    ::statvfs(path_.c_str(), &status);
    return status;
  }

 private:
  static constexpr size_t kFillerSize = 64 * 1024;

  const std::string path_;
};

// The settings as a successful write of them leaves the file.
std::string settings_text(const TemporaryDirectory& folder, const std::string& uuid) {
  const std::string path = folder / "reference.sto";
  PreferenceContainer preferences(path.c_str(), false);
  preferences.set_uuid(uuid);
  preferences.write_to_disk();
  const std::string text = read_file(path);
  std::filesystem::remove(path);
  return text;
}

// Names which of two texts the file holds, or else how many bytes it holds.
std::string held(const std::string& file, const std::string& old_text,
                 const std::string& new_text) {
  const std::string text = read_file(file);
  if (text == old_text) return "old";
  if (text == new_text) return "new";
  return std::to_string(text.size()) + " torn bytes";
}

bool has_draft(const std::string& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() == ".tmp") return true;
  }
  return false;
}

// A disk of two blocks holds 3 KB of settings; the write of new ones fails or succeeds, but either
// way the file holds one set of settings whole.
TEST_F(Preferences, AWriteToAFullDiskLeavesTheOldSettingsOrTheNew) {
  using enum std::filesystem::perms;
  struct Case {
    bool folder_closed;
    bool blocks_full;
    bool inodes_full;
    size_t new_size;
    bool written;
  };
  const Case cases[] = {
      {false, true, false, 6000, false},
      {false, true, true, 6000, false},
      // In place, the old file's block and a free one would hold the new settings, but a file
      // system out of inodes is no reason to risk a write that a crash can tear.
      {false, false, true, 6000, false},
      {true, true, false, 6000, false},
      // In place, more than a page is not written, whatever the room.
      {true, false, false, 6000, false},
      // In place, the old file's own page holds the new settings.
      {true, true, false, 3800, true},
      // Shorter settings need no more room than the old ones hold.
      {true, true, false, 1000, true},
  };
  const std::string old_uuid(3000, 'o');
  const std::string old_text = settings_text(folder, old_uuid);
  for (int index = 0; const auto& [closed, blocks_full, inodes_full, new_size, written] : cases) {
    SCOPED_TRACE(index);
    const MountedFolder disk(folder / std::to_string(index++), "tmpfs",
                             "size=8k,nr_inodes=8,mode=0755");
    const std::string file = disk / "settings.sto";
    {
      PreferenceContainer preferences(file.c_str(), false);
      preferences.set_uuid(old_uuid);
      ASSERT_TRUE(preferences.write_to_disk());
    }
    disk.fill(blocks_full, inodes_full);
    ASSERT_EQ(disk.status().f_bfree == 0, blocks_full);
    ASSERT_EQ(disk.status().f_ffree == 0, inodes_full);
    if (closed) std::filesystem::permissions(disk.path(), owner_read | owner_exec);

    const std::string new_uuid(new_size, 'n');
    {
      const MindingPermissions minding;
      PreferenceContainer preferences(file.c_str(), false);
      preferences.set_uuid(new_uuid);
      EXPECT_EQ(preferences.write_to_disk(), written);
    }
    EXPECT_EQ(held(file, old_text, settings_text(folder, new_uuid)), written ? "new" : "old");
    EXPECT_FALSE(has_draft(disk.path()));
    std::filesystem::permissions(disk.path(), owner_all);
  }
}

// Where the disk reserves no room ahead of a write, the room for new settings written in place is
// taken after the old ones, and given back if it runs out. This disk has no size, so a limit on
// the size of a file stands in for a full one.
TEST_F(Preferences, AFileSystemThatReservesNoRoomKeepsTheOldSettingsOrTheNew) {
  using enum std::filesystem::perms;
  const std::string old_uuid(3000, 'o');
  const std::string old_text = settings_text(folder, old_uuid);
  const struct {
    rlim_t largest_file;
    std::string new_uuid;
    bool written;
  } cases[] = {
      {3500, std::string(3800, 'n'), false},
      {RLIM_INFINITY, std::string(3800, 'n'), true},
      {RLIM_INFINITY, std::string(1000, 'n'), true},
  };
  std::signal(SIGXFSZ, SIG_IGN);
  for (int index = 0; const auto& [largest_file, new_uuid, written] : cases) {
    SCOPED_TRACE(index);
    const MountedFolder disk(folder / std::to_string(index++), "ramfs", "mode=0755");
    const std::string file = disk / "settings.sto";
    {
      PreferenceContainer preferences(file.c_str(), false);
      preferences.set_uuid(old_uuid);
      ASSERT_TRUE(preferences.write_to_disk());
    }
    std::filesystem::permissions(disk.path(), owner_read | owner_exec);

    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    const rlimit tight{largest_file, limit.rlim_max};
    bool result = false;
    {
      const MindingPermissions minding;
      PreferenceContainer preferences(file.c_str(), false);
      preferences.set_uuid(new_uuid);
      setrlimit(RLIMIT_FSIZE, &tight);
      result = preferences.write_to_disk();
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    EXPECT_EQ(result, written);
    EXPECT_EQ(held(file, old_text, settings_text(folder, new_uuid)), written ? "new" : "old");
    std::filesystem::permissions(disk.path(), owner_all);
  }
}

// Runs an action in a child that is killed as it asks for its `count`th system call, before the
// call is made. Returns whether the action ended first.
bool ends_before_system_call(int count, const std::function<void()>& action) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::raise(SIGSTOP);
    action();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ::ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  int signal = 0;
  for (int entered = 0;;) {
    ::ptrace(PTRACE_SYSCALL, child, nullptr, signal);
    ::waitpid(child, &status, 0);
    if (!WIFSTOPPED(status)) return true;
    signal = WSTOPSIG(status) == (SIGTRAP | 0x80) ? 0 : WSTOPSIG(status);
    __ptrace_syscall_info call{};
    if (signal == 0 && ::ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof call, &call) > 0 &&
        call.op == PTRACE_SYSCALL_INFO_ENTRY && ++entered == count) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return false;
    }
  }
}

// A host killed at any point of a write leaves settings that read back as the old ones or the new;
// a write that ends leaves the new ones, unless it has to fail.
TEST_F(Preferences, AWriteKilledAtAnyStepLeavesTheOldSettingsOrTheNew) {
  using enum std::filesystem::perms;
  const struct {
    const char* type;
    bool folder_closed;
    size_t new_size;
    bool written;
  } cases[] = {
      {"tmpfs", false, 6000, true}, {"tmpfs", true, 6000, false}, {"tmpfs", true, 3800, true},
      {"tmpfs", true, 1000, true},  {"ramfs", true, 6000, false}, {"ramfs", true, 3800, true},
      {"ramfs", true, 1000, true},
  };
  const std::string old_uuid(3000, 'o');
  for (int index = 0; const auto& [type, closed, new_size, written] : cases) {
    SCOPED_TRACE(index);
    const MountedFolder disk(folder / std::to_string(index++), type, "mode=0755");
    const std::string file = disk / "settings.sto";
    const std::string new_uuid(new_size, 'n');
    const auto write_new = [&] {
      const MindingPermissions minding;
      PreferenceContainer preferences(file.c_str(), false);
      preferences.set_uuid(new_uuid);
      preferences.write_to_disk();
    };
    bool ended = false;
    for (int count = 1; !ended && count < 1000; ++count) {
      SCOPED_TRACE(count);
      {
        PreferenceContainer preferences(file.c_str(), false);
        preferences.set_uuid(old_uuid);
        ASSERT_TRUE(preferences.write_to_disk());
      }
      if (closed) std::filesystem::permissions(disk.path(), owner_read | owner_exec);
      ended = ends_before_system_call(count, write_new);
      std::filesystem::permissions(disk.path(), owner_all);
      const std::string uuid = PreferenceContainer(file.c_str(), false).uuid();
      EXPECT_TRUE(ended ? uuid == (written ? new_uuid : old_uuid)
                        : uuid == new_uuid || uuid == old_uuid)
          << "the uuid reads back as " << uuid.size() << " characters";
    }
    EXPECT_TRUE(ended);
  }
}

// Settings written in place in a closed folder, from a text of one size to one of another. Only
// what one write of one page changes is written; anything more fails and leaves the old file.
TEST_F(Preferences, AWriteInPlaceTakesOnePageAtMost) {
  using enum std::filesystem::perms;
  const struct {
    size_t old_size;
    size_t new_size;
    bool written;
  } cases[] = {
      {200, 300, true},    {3000, 1000, true},  {9000, 20000, false},
      {6000, 1000, false}, {1000, 6000, false},
  };
  for (int index = 0; const auto& [old_size, new_size, written] : cases) {
    SCOPED_TRACE(index);
    const std::string place = folder / std::to_string(index++);
    const std::string file = place + "/settings.sto";
    std::filesystem::create_directory(place);
    const std::string old_uuid(old_size, 'o');
    const std::string new_uuid(new_size, 'n');
    {
      PreferenceContainer preferences(file.c_str(), false);
      preferences.set_uuid(old_uuid);
      ASSERT_TRUE(preferences.write_to_disk());
    }
    std::filesystem::permissions(place, owner_read | owner_exec);
    bool result = false;
    {
      const MindingPermissions minding;
      PreferenceContainer preferences(file.c_str(), false);
      preferences.set_uuid(new_uuid);
      result = preferences.write_to_disk();
    }
    std::filesystem::permissions(place, owner_all);
    EXPECT_EQ(result, written);
    EXPECT_EQ(held(file, settings_text(folder, old_uuid), settings_text(folder, new_uuid)),
              written ? "new" : "old");
  }
}

// While one thread writes the settings in place, again and again, another reads them: every read
// gives the one settings or the other, never the defaults of a file caught half written.
TEST_F(Preferences, AReaderWaitsForAWriteInPlace) {
  using enum std::filesystem::perms;
  const std::array uuids = {std::string(100, 'a'), std::string(3000, 'b')};
  {
    PreferenceContainer preferences(path.c_str(), false);
    preferences.set_uuid(uuids[0]);
    ASSERT_TRUE(preferences.write_to_disk());
  }
  std::filesystem::permissions(folder / "", owner_read | owner_exec);
  std::atomic<bool> writing = true;
  std::atomic<size_t> writes = 0;
  std::atomic<size_t> failed_writes = 0;
  std::thread writer([&] {
    const MindingPermissions minding;
    for (size_t at = 0; writing; ++at) {
      PreferenceContainer preferences(path.c_str(), false);
      preferences.set_uuid(uuids[at % 2]);
      ++(preferences.write_to_disk() ? writes : failed_writes);
    }
  });
  size_t reads = 0;
  size_t defaults = 0;
  const auto end = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < end) {
    const std::string uuid = PreferenceContainer(path.c_str(), false).uuid();
    ++reads;
    if (uuid != uuids[0] && uuid != uuids[1]) ++defaults;
  }
  writing = false;
  writer.join();
  std::filesystem::permissions(folder / "", owner_all);
  EXPECT_GT(writes, 100U);
  EXPECT_EQ(failed_writes, 0U);
  EXPECT_GT(reads, 100U);
  EXPECT_EQ(defaults, 0U) << "of " << reads << " reads";
}

// A file that stands open with a lock on it, as a live writer's draft does.
class HeldFile {
 public:
  explicit HeldFile(const std::string& path) : file_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (!file_ || ::flock(file_.get(), LOCK_EX) != 0) {
      throw std::system_error(errno, std::system_category(), "flock");
    }
  }

 private:
  const FileDescriptor file_;
};

// A lock on the settings file that is never given back, as by a process stopped while it holds it,
// in a folder that takes no new file: a write waits for it once, up to the patience of a lock, and
// fails saying that the file is locked, both when it is flushed and when its store goes; a read
// waits once too, and reads anyway.
TEST_F(Preferences, ALockThatIsNeverGivenBackHoldsUpACallOnceAndIsNamed) {
  using enum std::filesystem::perms;
  {
    PreferenceContainer preferences(path.c_str(), false);
    preferences.set_uuid("old");
    ASSERT_TRUE(preferences.write_to_disk());
  }
  PreferenceContainer preferences(path.c_str(), false);
  std::filesystem::permissions(folder / "", owner_read | owner_exec);
  const HeldFile stopped_writer(path);
  const LogCapture log;
  const auto timed = [](const std::function<void()>& call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  bool written = true;
  const double writing = timed([&] {
    const MindingPermissions minding;
    preferences.set_uuid("new");
    written = preferences.write_to_disk();
  });
  std::string uuid;
  const double reading = timed([&] { uuid = PreferenceContainer(path.c_str(), false).uuid(); });
  std::filesystem::permissions(folder / "", owner_all);

  EXPECT_FALSE(written);
  EXPECT_LT(writing, 3.0);
  EXPECT_EQ(log.count("unable to write preferences"), 2U);
  EXPECT_EQ(log.count("locked"), 2U) << testing::PrintToString(log.lines());
  EXPECT_EQ(uuid, "old");
  EXPECT_LT(reading, 3.0);
}

// On a disk whose last blocks a killed writer's draft holds, the next write removes that draft
// and succeeds. An empty draft that nobody holds goes once it is older than any writer takes to
// lock the draft it has made; until then it may be a live writer's. A draft that a live writer
// holds, even one named as this writer would once have named its own, and the files of other
// names, are left as they are.
TEST_F(Preferences, AWriteRemovesTheDraftsThatNoWriterHolds) {
  const std::string live_name = "settings.sto." + std::to_string(::gettid()) + ".tmp";
  const struct {
    const char* name;
    size_t size;
    std::chrono::minutes age;
    bool held;
    bool kept;
  } drafts[] = {
      {"settings.sto.4242.tmp", 8192, 0min, false, false},
      {"settings.sto.1a2b3c.tmp", 0, 2min, false, false},
      {"settings.sto.4d5e6f.tmp", 0, 0min, false, true},
      {live_name.c_str(), 100, 0min, true, true},
      {"settings.sto.backup", 0, 0min, false, true},
      {"other.sto.4242.tmp", 0, 2min, false, true},
      {"settings.sto..tmp", 0, 2min, false, true},
  };
  const MountedFolder disk(folder / "disk", "tmpfs", "size=16k,nr_inodes=16,mode=0755");
  const std::string file = disk / "settings.sto";
  {
    PreferenceContainer preferences(file.c_str(), false);
    ASSERT_TRUE(preferences.write_to_disk());
  }
  std::vector<std::unique_ptr<HeldFile>> held_files;
  for (const auto& draft : drafts) {
    write_file(disk / draft.name, std::string(draft.size, 'd'));
    std::filesystem::last_write_time(disk / draft.name,
                                     std::filesystem::file_time_type::clock::now() - draft.age);
    if (draft.held) held_files.push_back(std::make_unique<HeldFile>(disk / draft.name));
  }
  ASSERT_EQ(disk.status().f_bfree, 0U);

  PreferenceContainer preferences(file.c_str(), false);
  preferences.set_uuid("new");
  EXPECT_TRUE(preferences.write_to_disk());
  EXPECT_EQ(PreferenceContainer(file.c_str(), false).uuid(), "new");
  for (const auto& draft : drafts) {
    SCOPED_TRACE(draft.name);
    EXPECT_EQ(std::filesystem::exists(disk / draft.name), draft.kept);
    if (draft.kept) {
      EXPECT_EQ(read_file(disk / draft.name), std::string(draft.size, 'd'));
    }
  }
}

// What became of the drafts in a folder, as its watcher saw them made, renamed and removed.
struct DraftEvents {
  size_t made = 0;
  size_t renamed = 0;
  size_t removed = 0;
  bool overflowed = false;

  void take(const FileDescriptor& watch) {
    alignas(inotify_event) std::array<char, 64 * 1024> buffer;
    for (ssize_t size; (size = ::read(watch.get(), buffer.data(), buffer.size())) > 0;) {
      for (ssize_t at = 0; at < size;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if ((event->mask & IN_Q_OVERFLOW) != 0) overflowed = true;
        if (event->len == 0 || !std::string_view(event->name).ends_with(".tmp")) continue;
        if ((event->mask & IN_CREATE) != 0) ++made;
        if ((event->mask & IN_MOVED_FROM) != 0) ++renamed;
        if ((event->mask & IN_DELETE) != 0) ++removed;
      }
    }
  }
};

// Writers in processes of their own, each with threads of its own, all write one file at once.
// Every write succeeds, and every draft ends by taking the file's place: no writer removes a draft
// that another one has just made and not yet locked.
TEST_F(Preferences, WritersAtOnceTakeNoneOfEachOthersDrafts) {
  constexpr int kProcesses = 8;
  constexpr int kThreads = 4;
  constexpr int kWrites = 100;
  const MountedFolder disk(folder / "disk", "tmpfs", "mode=0755");
  const std::string file = disk / "settings.sto";
  ASSERT_TRUE(PreferenceContainer(file.c_str(), false).write_to_disk());

  std::array<int, 2> start{};
  ASSERT_EQ(::pipe2(start.data(), O_CLOEXEC), 0);
  std::vector<pid_t> writers;
  for (int process = 0; process < kProcesses; ++process) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(start[1]);
      char go = 0;
      [[maybe_unused]] const ssize_t started = ::read(start[0], &go, 1);
      std::atomic<int> failed = 0;
      std::vector<std::thread> threads;
      for (int thread = 0; thread < kThreads; ++thread) {
        threads.emplace_back([&, thread] {
          PreferenceContainer preferences(file.c_str(), false);
          for (int write = 0; write < kWrites; ++write) {
            preferences.set_upnp_success((process * kThreads + thread) * kWrites + write);
            if (!preferences.write_to_disk()) ++failed;
          }
        });
      }
      for (auto& thread : threads) thread.join();
      ::_exit(std::min(failed.load(), 100));
    }
    writers.push_back(child);
  }
  ::close(start[0]);
  const FileDescriptor watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_GE(
      ::inotify_add_watch(watch.get(), disk.path().c_str(), IN_CREATE | IN_MOVED_FROM | IN_DELETE),
      0);
  ::close(start[1]);

  DraftEvents drafts;
  int failed = 0;
  for (size_t ended = 0; ended < writers.size();) {
    pollfd ready{watch.get(), POLLIN, 0};
    ::poll(&ready, 1, 10);
    drafts.take(watch);
    int status = 0;
    for (const pid_t writer : writers) {
      if (::waitpid(writer, &status, WNOHANG) == writer) {
        ++ended;
        failed += WIFEXITED(status) ? WEXITSTATUS(status) : 1000;
      }
    }
  }
  drafts.take(watch);

  ASSERT_FALSE(drafts.overflowed);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(drafts.made, size_t{kProcesses * kThreads * kWrites});
  EXPECT_EQ(drafts.renamed, drafts.made);
  EXPECT_EQ(drafts.removed, 0U) << "of " << drafts.made << " drafts";
}

}  // namespace
}  // namespace kelo
