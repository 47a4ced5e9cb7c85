// Filling a FAT volume in a named order: the volume's entries (mdir's
// listing, in directory order) and clusters (mshowfat) follow the order
// given, not the host's, also past one shell line of files.
#include "tests/support/mtools_fill.h"
#include "tests/support/tool_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Scratch {
    fs::path dir = fs::temp_directory_path() / ("kw-mtools-fill-" + std::to_string(getpid()));
    Scratch() { fs::create_directories(dir); }
    ~Scratch() { fs::remove_all(dir); }
};

void Put(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string NewVolume(const Scratch& s) {
    const std::string image = "'" + (s.dir / "v.img").string() + "'";
    EXPECT_TRUE(kwtest::Run("mkfs.fat -C -F 16 " + image + " 16384 >/dev/null"));
    return image;
}

TEST(MtoolsFill, EntriesAndClustersComeInTheOrderGiven) {
    Scratch s;
    const fs::path host = s.dir / "host";
    for (const char* name : {"z.bin", "a.bin", "Sub Dir/it's.txt", "Sub Dir/Deep/x.bin"})
        Put(host / name, std::string(3000, name[0]));
    fs::create_directories(host / "Empty");
    EXPECT_EQ(kwtest::EntriesByName(host),
              (std::vector<std::string>{"Empty/", "Sub Dir/", "Sub Dir/Deep/", "Sub Dir/Deep/x.bin",
                                        "Sub Dir/it's.txt", "a.bin", "z.bin"}));
    const std::string image = NewVolume(s);
    const std::vector<std::string> order{"z.bin", "Sub Dir/Deep/x.bin", "Empty/", "a.bin",
                                         "Sub Dir/it's.txt"};
    ASSERT_TRUE(kwtest::MtoolsFill(image, host, order, "MTOOLS_SKIP_CHECK=1 "));
    // Each folder's entries, then those of the folders in it.
    EXPECT_EQ(Lines(kwtest::Capture("mdir -/ -b -i " + image + " ::/")),
              (std::vector<std::string>{"::/z.bin", "::/Sub Dir/", "::/Empty/", "::/a.bin",
                                        "::/Sub Dir/Deep/", "::/Sub Dir/it's.txt",
                                        "::/Sub Dir/Deep/x.bin"}));
    // Clusters in the order the entries were made.
    EXPECT_EQ(
        kwtest::Capture("mshowfat -i " + image +
                        " ::/z.bin '::/Sub Dir' '::/Sub Dir/Deep' '::/Sub Dir/Deep/x.bin' "
                        "::/Empty ::/a.bin \"::/Sub Dir/it's.txt\" | sed 's/.*<//;s/[->].*//'"),
        "2\n4\n5\n6\n8\n9\n11\n");
    EXPECT_FALSE(kwtest::MtoolsFill(image, host, {"missing.bin"}));
}

// More files than one shell line holds (long host paths): every one arrives,
// in the order given.
TEST(MtoolsFill, ManyFilesGoInSeveralLines) {
    Scratch s;
    const fs::path host = s.dir / std::string(200, 'h');
    std::vector<std::string> order, listed;
    for (int n = 1200; n-- > 0;) {
        const std::string name = "F" + std::to_string(n) + ".BIN";
        Put(host / "D" / name, "x");
        order.push_back("D/" + name);
        listed.push_back("::/D/" + name);
    }
    const std::string image = NewVolume(s);
    ASSERT_TRUE(kwtest::MtoolsFill(image, host, order));
    listed.insert(listed.begin(), "::/D/");
    EXPECT_EQ(Lines(kwtest::Capture("mdir -/ -b -i " + image + " ::/")), listed);
}

} // namespace
