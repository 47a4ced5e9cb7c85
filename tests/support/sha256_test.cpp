// The SHA-256 of kwfs and the tree hashes (the processor's SHA instructions
// where it has them) against sha256sum: lengths on both sides of the block
// and padding boundaries and across many blocks, fed whole and in pieces.
#include "tests/support/tool_run.h"
#include "tests/tools/kwfs/sha256.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

TEST(Sha256Digest, AgreesWithSha256sumWholeAndInPieces) {
    std::string bytes(300000, '\0');
    uint32_t x = 12345;
    for (char& c : bytes) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    const std::string file =
        (std::filesystem::temp_directory_path() / ("kwsha." + std::to_string(getpid()))).string();
    for (size_t n : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 4097u, 299999u}) {
        SCOPED_TRACE(n);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes.substr(0, n);
        const std::string tool = kwtest::Capture("sha256sum '" + file + "'").substr(0, 64);
        Sha256 whole;
        whole.Update(bytes.data(), n);
        EXPECT_EQ(whole.HexDigest(), tool);
        Sha256 pieces;
        for (size_t at = 0, step = 1; at < n; at += step, step = step * 3 % 97 + 1)
            pieces.Update(bytes.data() + at, std::min(step, n - at));
        EXPECT_EQ(pieces.HexDigest(), tool);
    }
    std::remove(file.c_str());
}

} // namespace
