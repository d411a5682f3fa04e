// The paths a media job is handed: how FFmpeg is told them, which of them
// name one file, and which argument file a job may delete.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "helper/src/media/argument_file.h"
#include "helper/src/media/ffmpeg_paths.h"
#include "helper/src/media/path_checks.h"
#include "tests/support/media/media_test_support.h"

namespace tolvo::helper::media {
namespace {

using test::media::read_text;
using test::media::TempDir;
using test::media::write_text;
namespace fs = std::filesystem;

// Pins three guards on the paths of a job. The first test takes a string through
// ffmpeg_local_path, ffmpeg_protocol and tool_path_argument, to show that it reaches the tools as
// a file name. The next two put real files, links and a FIFO in a temporary folder, then ask
// whether a path is one of the inputs and whether an input is a regular file. The last runs
// delete_argument_file in a new folder for each case and looks at what is left on disk.
TEST(FfmpegPaths, NothingReachesTheToolsAsAnOptionOrAProtocol) {
  struct Case {
    const char* path;
    const char* local;     // the file FFmpeg opens
    const char* protocol;  // what FFmpeg would take it for; "" for a file
    // Built from the local path, not from the given one: "file:-y" first loses its prefix, then
    // "-y" gains "./" because a leading dash would be read as an option. Absolute and empty paths
    // stay as they are.
    const char* argument;  // what the tools are told for that file
  };
  // A protocol needs at least one character before the colon and no slash there, so ":x" and
  // "./take:2.mov" are plain files. Only the lower-case "file:" is taken off. A relative path
  // gains "./" even when it already has one, which still names the same file.
  const Case cases[] = {
      {"/media/in.mov", "/media/in.mov", "", "/media/in.mov"},
      {"clip.mov", "clip.mov", "", "./clip.mov"},
      {"-report", "-report", "", "./-report"},
      {"-h", "-h", "", "./-h"},
      {"file:/media/in.mov", "/media/in.mov", "", "/media/in.mov"},
      {"file:-y", "-y", "", "./-y"},
      {"pipe:1", "pipe:1", "pipe", "./pipe:1"},
      {"http://127.0.0.1:9/x.mkv", "http://127.0.0.1:9/x.mkv", "http", "./http://127.0.0.1:9/x.mkv"},
      {"concat:a.mp4|b.mp4", "concat:a.mp4|b.mp4", "concat", "./concat:a.mp4|b.mp4"},
      {"rtp+udp:x", "rtp+udp:x", "rtp+udp", "./rtp+udp:x"},
      {"FILE:/x", "FILE:/x", "FILE", "./FILE:/x"},
      {"./take:2.mov", "./take:2.mov", "", "././take:2.mov"},
      {"/abs/take:2.mov", "/abs/take:2.mov", "", "/abs/take:2.mov"},
      {":x", ":x", "", "./:x"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ffmpeg_local_path(c.path), c.local);
    EXPECT_EQ(ffmpeg_protocol(c.path).value_or(""), c.protocol);
    EXPECT_EQ(tool_path_argument(ffmpeg_local_path(c.path)), c.argument);
  }
}

TEST(PathChecks, EverySpellingOfAnInputIsThatInput) {
  TempDir dir;
  write_text(dir / "in.mp4", "the user's clip");
  write_text(dir / "other.mp4", "another clip");
  fs::create_directory(dir / "sub");
  // The symbolic link can be found by resolving the path, but the hard link is an equal second
  // name. Only the identity of the file on disk shows that it is the input.
  fs::create_symlink(dir / "in.mp4", dir / "link.mp4");
  fs::create_hard_link(dir / "in.mp4", dir / "hard.mp4");
  const std::string in = (dir / "in.mp4").string();
  // The second field is the path as given and the third the local file. Comparison has to use the
  // third, while the clash message quotes the second, "file:" included.
  const std::vector<JobPath> inputs{{"input", "file:" + in, in}};

  const std::string same[] = {in, (dir / "sub/../in.mp4").string(), (dir / "./in.mp4").string(),
                              (dir / "link.mp4").string(), (dir / "hard.mp4").string()};
  for (const auto& spelling : same) {
    SCOPED_TRACE(spelling);
    EXPECT_TRUE(is_input(spelling, inputs));
    EXPECT_EQ(input_clash({{"status_path", spelling, spelling}}, inputs),
              "status_path " + spelling + " is the same file as input file:" + in);
  }
  // An output that does not exist yet is the normal case and must not count as a clash; neither
  // may an empty path or a folder.
  const std::string other[] = {(dir / "other.mp4").string(), (dir / "new.mp4").string(), "", (dir / "sub").string()};
  for (const auto& path : other) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(is_input(path, inputs));
  }
  // The first written path that is an input is the one named.
  EXPECT_EQ(
      input_clash({{"output", "a", (dir / "new.mp4").string()}, {"result_path", "r", (dir / "link.mp4").string()}},
                  inputs),
      "result_path r is the same file as input file:" + in);
  // An input that does not exist is no file anything could be written over.
  EXPECT_EQ(
      input_clash({{"output", "o", (dir / "gone.mp4").string()}}, {{"input", "gone", (dir / "gone.mp4").string()}}),
      std::nullopt);
}

TEST(PathChecks, InputsThatAreNoRegularFile) {
  TempDir dir;
  write_text(dir / "in.mp4", "clip");
  fs::create_directory(dir / "folder");
  const test::media::Fifo fifo(dir / "pipe");
  fs::create_symlink(fifo.path(), dir / "link-to-pipe");
  struct Case {
    std::string path;
    bool refused;
  };
  // A missing input passes this check, so its absence is left for the tool to report. Links are
  // followed: the one to the FIFO is refused for what it points at.
  const Case cases[] = {
      {(dir / "in.mp4").string(), false},      {(dir / "missing.mp4").string(), false}, {fifo.str(), true},
      {(dir / "link-to-pipe").string(), true}, {(dir / "folder").string(), true},       {"/dev/zero", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The regular file in front makes the check go on past a good input to the second one.
    const auto refused = non_regular_input({{"input", "given", (dir / "in.mp4").string()}, {"input", c.path, c.path}});
    EXPECT_EQ(refused,
              c.refused ? std::optional<std::string>("input " + c.path + " is not a regular file") : std::nullopt);
  }
}

TEST(ArgumentFile, OnlyTheFileTheJobWasStartedWithIsDeleted) {
  struct Case {
    const char* name;
    std::string args_path;                     // relative to the folder
    std::optional<std::string> argument_file;  // relative to the folder
    bool args_deleted;
  };
  // Deletion needs args_path to name the very file given as argument_file, and that file to be no
  // folder. A hard link qualifies and loses only its own name; a symbolic link does not, since the
  // link itself is what would be removed.
  const Case cases[] = {
      {"the argument file", "args.json", "args.json", true},
      {"through ..", "sub/../args.json", "args.json", true},
      {"a hard link to it", "hard.json", "args.json", true},
      {"a user's file", "notes.txt", "args.json", false},
      {"a link to the argument file", "link.json", "args.json", false},
      {"no argument file known", "args.json", std::nullopt, false},
      {"a folder", "sub", "sub", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, because a deletion would change what the next case finds.
    TempDir dir;
    write_text(dir / "args.json", "{}");
    write_text(dir / "notes.txt", "the user's notes");
    fs::create_directory(dir / "sub");
    fs::create_symlink(dir / "args.json", dir / "link.json");
    fs::create_hard_link(dir / "args.json", dir / "hard.json");
    const fs::path named = dir / c.args_path;
    delete_argument_file(named.string(),
                         c.argument_file ? std::optional((dir / *c.argument_file).string()) : std::nullopt);
    // symlink_status looks at the link itself. With a plain exists, a link left behind after its
    // target was deleted would look deleted too.
    EXPECT_EQ(!fs::exists(fs::symlink_status(named)), c.args_deleted);
    EXPECT_EQ(read_text(dir / "notes.txt"), "the user's notes");
    EXPECT_TRUE(fs::is_directory(dir / "sub"));
    // The link surviving is not enough: its target must not have been deleted through it either.
    if (c.args_path == "link.json") {
      EXPECT_EQ(read_text(dir / "args.json"), "{}");
    }
  }
  delete_argument_file(std::nullopt, "args.json");  // nothing named: nothing to do
}

}  // namespace
}  // namespace tolvo::helper::media
