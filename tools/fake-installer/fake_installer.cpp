// A stand-in for the update installer: records how it was started and exits at once.
//
// The record goes to the file named by ORVEL_FAKE_INSTALLER_RECORD: the working directory on
// the first line, then one argument per line. Without that variable it records nothing.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char **argv) {
    const char *target = std::getenv("ORVEL_FAKE_INSTALLER_RECORD");
    if (target == nullptr || *target == '\0') {
        return 0;
    }
    const std::string finalPath(target);
    const std::string partPath = finalPath + ".part";
    {
        std::ofstream out(partPath, std::ios::trunc);
        if (!out) {
            std::fprintf(stderr, "fake-installer: cannot write %s\n", partPath.c_str());
            return 2;
        }
        std::error_code ec;
        out << std::filesystem::current_path(ec).string() << '\n';
        for (int i = 1; i < argc; ++i) {
            out << argv[i] << '\n';
        }
    }
    // Readers only ever see a complete record.
    std::error_code ec;
    std::filesystem::rename(partPath, finalPath, ec);
    return ec ? 2 : 0;
}
