// Runs other programs' decoders on our outputs (see external_readers.h).
#include "codecs/external_readers.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "support/test_support.h"

extern char** environ;

namespace imgbatch::testing {

namespace fs = std::filesystem;

std::optional<ProgramRun> RunProgram(const std::vector<std::string>& argv) {
  // Output goes to files rather than pipes: no poll loop, and a reader that prints megabytes
  // cannot block on a full pipe.
  const TempDir folder;
  const std::string outPath = (folder / "out").string();
  const std::string errPath = (folder / "err").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  ::waitpid(pid, &status, 0);
  ProgramRun run;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // A program that exec could not start ends with 127 under glibc's posix_spawnp.
  if (run.status == 127) return std::nullopt;
  run.out = ReadText(outPath);
  run.err = ReadText(errPath);
  return run;
}

bool HasPillow() {
  static const bool has = [] {
    const auto run = RunProgram({"/usr/bin/python3", "-c", "import PIL.Image"});
    return run && run->status == 0;
  }();
  return has;
}

bool HasProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::stringstream folders(path);
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (!folder.empty() && ::access((fs::path(folder) / name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

ProgramRun PillowRgba(const fs::path& path) {
  static const std::string kScript =
      "import sys\n"
      "from PIL import Image\n"
      "with Image.open(sys.argv[1]) as image:\n"
      "    sys.stdout.buffer.write(image.convert('RGBA').tobytes())\n";
  const auto run = RunProgram({"/usr/bin/python3", "-c", kScript, path.string()});
  return run ? *run : ProgramRun{-1, {}, "python3 did not start"};
}

ProgramRun PillowRgbaOfEach(const std::vector<fs::path>& paths) {
  static const std::string kScript =
      "import sys\n"
      "from PIL import Image\n"
      "for path in sys.argv[1:]:\n"
      "    with Image.open(path) as image:\n"
      "        sys.stdout.buffer.write(image.convert('RGBA').tobytes())\n";
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", kScript};
  for (const auto& path : paths) argv.push_back(path.string());
  const auto run = RunProgram(argv);
  return run ? *run : ProgramRun{-1, {}, "python3 did not start"};
}

ProgramRun MagickRgba(const fs::path& path) {
  const auto run = RunProgram({"convert", path.string(), "-depth", "8", "rgba:-"});
  return run ? *run : ProgramRun{-1, {}, "convert did not start"};
}

std::string RgbaBytes(ConstPixelView picture) {
  std::string bytes;
  for (std::int32_t row = 0; row < picture.height(); ++row) {
    const Pixel* pixels = picture.Row(row);
    for (std::int32_t x = 0; x < picture.width(); ++x) {
      bytes += static_cast<char>(pixels[x].red);
      bytes += static_cast<char>(pixels[x].green);
      bytes += static_cast<char>(pixels[x].blue);
      bytes += static_cast<char>(pixels[x].alpha);
    }
  }
  return bytes;
}

}  // namespace imgbatch::testing
