// Started by the external-command tests: writes its arguments after the first, each
// followed by a NUL byte, to the file named by the first, and its open descriptors (one
// number a line) to that name + ".fds". Each file appears whole (written, then renamed).
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

void WriteWhole(const std::string& Path, const std::string& Text) {
  const std::string part = Path + ".part";
  {
    std::ofstream file(part, std::ios::binary);
    file << Text;
  }
  std::rename(part.c_str(), Path.c_str());
}

} // namespace

int main(int Argc, char** Argv) {
  if (Argc < 2) return 2;
  std::string fds;
  if (DIR* folder = opendir("/proc/self/fd")) {
    const int own = dirfd(folder);
    while (const dirent* entry = readdir(folder)) {
      const std::string name = entry->d_name;
      if (name == "." || name == ".." || std::stoi(name) == own) continue;
      fds += name + "\n";
    }
    closedir(folder);
  }
  WriteWhole(std::string(Argv[1]) + ".fds", fds);
  std::string arguments;
  for (int i = 2; i < Argc; ++i) {
    arguments += Argv[i];
    arguments += '\0';
  }
  WriteWhole(Argv[1], arguments);
  return 0;
}
