// Commands through Run and Capture: those the shell would only cut into
// words start without it and must behave as they did through it.
#include "tests/support/tool_run.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// Commands SplitPlain accepts are captured through CapturePlain without a shell, the rest through
// popen with errors dropped; a null expected output marks a case whose output depends on this
// process's environment, checked after the loop.
TEST(ToolRun, CaptureGivesWhatTheShellWouldGive) {
    const struct {
        const char* command;
        const char* out;
    } cases[] = {
        {"printf '%s|' 'two words' plain", "two words|plain|"},
        {"printf '%s' 'it'x'ab'", "itxab"},
        {"printf '%s' ''", ""},
        {"printf '%s' 2>/dev/null a '2>/dev/null'", "a2>/dev/null"},
        {"printf a >/dev/null", ""},
        // Longer than a string keeps in place, ending in a word shorter
        // than a redirection: nothing past the command's end is read.
        {"printf '%s' abcdefghijklmnopqrstuvwxyz a", "abcdefghijklmnopqrstuvwxyza"},
        {"printf a 2>/dev/null | tr a b", "b"},
        {"KW_TOOL_RUN_A=one KW_TOOL_RUN_B='with blank' env", nullptr},
        {"echo a; echo b", "a\nb\n"},
        {"printf x | tr x y", "y"},
        {"echo $((1 + 2)) 'quoted $HOME'", "3 quoted $HOME\n"},
        {"printf '%s' ~", nullptr},
        {"no-such-program-anywhere arg", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const std::string out = kwtest::Capture(c.command);
        // The command still runs for a null case, so a crash or hang in its path shows up here
        // even when its output is not compared.
        if (c.out != nullptr) {
            EXPECT_EQ(out, c.out);
        }
    }
    // EnvironmentWith appends the assignments after every inherited entry, so each is preceded by
    // a newline whenever the inherited environment is not empty.
    const std::string env = kwtest::Capture("KW_TOOL_RUN_A=one KW_TOOL_RUN_B='with blank' env");
    EXPECT_NE(env.find("\nKW_TOOL_RUN_A=one\n"), std::string::npos);
    EXPECT_NE(env.find("\nKW_TOOL_RUN_B=with blank\n"), std::string::npos);
    // PATH must survive: the assignments are laid over this process's environment, not put in its
    // place.
    EXPECT_NE(env.find("\nPATH="), std::string::npos);
    const char* home = std::getenv("HOME");
    if (home != nullptr) {
        // '~' is not a plain character, so this command goes to /bin/sh, which expands it to HOME.
        EXPECT_EQ(kwtest::Capture("printf '%s' ~"), home);
    }
}

// Run is true only for exit status 0; a command spawned without a shell must report the same
// statuses as one run through it.
TEST(ToolRun, RunTellsSuccessFromFailure) {
    EXPECT_TRUE(kwtest::Run("true"));
    EXPECT_TRUE(kwtest::Run("test 'a b' = 'a b'"));
    EXPECT_FALSE(kwtest::Run("test 'a b' = 'a  b'"));
    EXPECT_FALSE(kwtest::Run("false"));
    // The child is killed by a signal, so WaitFor gives 128 + 9, not 0.
    EXPECT_FALSE(kwtest::Run("sh -c 'kill -9 $$'"));
    // posix_spawnp fails, SpawnPlain gives -1, and Run is false, as for the shell's "not found".
    EXPECT_FALSE(kwtest::Run("no-such-program-anywhere"));
    EXPECT_TRUE(kwtest::Run("false || true"));
    EXPECT_TRUE(kwtest::Run("LC_ALL=C test x = x"));
}

// RunCapturingAll puts the child's errors on the same pipe as its output, in the order they were
// written.
TEST(ToolRun, RunCapturingAllTakesErrorsAndStatus) {
    std::string out;
    EXPECT_TRUE(kwtest::RunCapturingAll("sh -c 'echo out; echo err >&2'", &out));
    EXPECT_EQ(out, "out\nerr\n");
    EXPECT_FALSE(kwtest::RunCapturingAll("ls /no/such/folder/anywhere", &out));
    EXPECT_NE(out.find("/no/such/folder/anywhere"), std::string::npos);
    EXPECT_FALSE(kwtest::RunCapturingAll("echo said; false", &out));
    EXPECT_EQ(out, "said\n");
    EXPECT_FALSE(kwtest::RunCapturingAll("no-such-program-anywhere", &out));
    // A 2>/dev/null word makes RunCapturingAll hand the whole command to /bin/sh -c, so the shell
    // drops the errors.
    EXPECT_TRUE(kwtest::RunCapturingAll("sh -c 'echo out; echo err >&2' 2>/dev/null", &out));
    EXPECT_EQ(out, "out\n");
    EXPECT_TRUE(kwtest::RunCapturing("sh -c 'echo out; echo err >&2'", &out));
    EXPECT_EQ(out, "out\n");
    // A nonzero status gives false, but the output read before the child ended is still returned.
    EXPECT_FALSE(kwtest::RunCapturing("sh -c 'echo out; exit 3'", &out));
    EXPECT_EQ(out, "out\n");
}

// The file helpers that stand in for dd give the bytes dd gives, over
// volumes with holes, zeros and data, into images shorter and longer than
// what is written; WriteChanged leaves exactly the bytes asked.
TEST(ToolRun, FileCopiesGiveWhatDdGives) {
    // mkdtemp replaces the XXXXXX in place, so folder holds the directory's real name afterwards.
    std::string folder = (std::filesystem::temp_directory_path() / "kwtoolrun.XXXXXX").string();
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    const std::filesystem::path dir = folder;
    auto bytes = [](const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    auto dd = [](const std::string& args) {
        ASSERT_TRUE(kwtest::Run("dd " + args + " status=none"));
    };
    // 3 MiB: data, a hole, 4 KiB of written zeros, data, a hole to the end.
    const std::filesystem::path vol = dir / "vol";
    kwtest::MakeSparse(vol, 3u << 20);
    kwtest::WriteAt(vol, 1000, std::vector<uint8_t>(70000, 0xA5));
    kwtest::WriteAt(vol, 1u << 20, std::vector<uint8_t>(4096, 0));
    kwtest::WriteAt(vol, (1u << 20) + 4096, std::vector<uint8_t>(513, 0x5A));
    const std::string path = vol.string(), a = (dir / "a").string(), b = (dir / "b").string();
    // Offset 5 MiB lies past the 3 MiB volume, where CopyRange cuts count to 0, as dd does; the 8
    // MiB count runs past the end in every case.
    for (uint64_t offset : {0ull, 512ull, 1ull << 20, 5ull << 20})
        for (uint64_t count : {0ull, 4096ull, 2ull << 20, 8ull << 20}) {
            SCOPED_TRACE(std::to_string(offset) + "+" + std::to_string(count));
            kwtest::CopyRange(vol, offset, count, a);
            dd("if=" + path + " of=" + b + " bs=512 iflag=skip_bytes,count_bytes skip=" +
               std::to_string(offset) + " count=" + std::to_string(count));
            EXPECT_TRUE(bytes(a) == bytes(b));
        }
    for (uint32_t sector : {0u, 7u, 8192u})
        for (uint64_t image : {0ull, 2ull << 20, 9ull << 20}) {
            SCOPED_TRACE(std::to_string(sector) + " into " + std::to_string(image));
            for (const std::string& p : {a, b}) {
                // The file is cut to 0 before being sized, so no bytes from the previous round
                // remain; the 3000 bytes at its end show whether Splice leaves the image's tail as
                // dd does.
                kwtest::MakeSparse(p, 0);
                kwtest::MakeSparse(p, image);
                if (image != 0)
                    kwtest::WriteAt(p, image - 3000, std::vector<uint8_t>(3000, 0x11));
            }
            kwtest::Splice(a, sector, vol);
            dd("if=" + path + " of=" + b + " bs=512 seek=" + std::to_string(sector) +
               " conv=notrunc,sparse");
            EXPECT_TRUE(bytes(a) == bytes(b));
        }
    const std::string before = bytes(vol);
    // Cases: shorter (cut), equal, first 6000 bytes changed, longer, and empty (size set to 0).
    for (const std::string& want :
         {before.substr(0, 5000), before, std::string(6000, 'x') + before.substr(6000),
          before + std::string(100, 'y'), std::string()}) {
        kwtest::WriteChanged(a, want);
        EXPECT_TRUE(bytes(a) == want);
    }
    std::filesystem::remove_all(dir);
}

} // namespace
