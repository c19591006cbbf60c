// A stand-in installer for the update tests: writes its arguments and working folder, one per
// line, to "installer-ran.txt" in its working folder, then ends.
#include <filesystem>
#include <fstream>

int main(int argc, char** argv) {
  std::ofstream out("installer-ran.txt.tmp", std::ios::binary);
  for (int i = 1; i < argc; ++i) out << "arg " << argv[i] << "\n";
  out << "cwd " << std::filesystem::current_path().string() << "\n";
  out.close();
  // Renamed once complete, so that a reader never sees half of it.
  std::filesystem::rename("installer-ran.txt.tmp", "installer-ran.txt");
  return 0;
}
