// Commands through Run and Capture: those the shell would only cut into
// words start without it and must behave as they did through it.
#include "tests/support/tool_run.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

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
        if (c.out != nullptr) {
            EXPECT_EQ(out, c.out);
        }
    }
    const std::string env = kwtest::Capture("KW_TOOL_RUN_A=one KW_TOOL_RUN_B='with blank' env");
    EXPECT_NE(env.find("\nKW_TOOL_RUN_A=one\n"), std::string::npos);
    EXPECT_NE(env.find("\nKW_TOOL_RUN_B=with blank\n"), std::string::npos);
    EXPECT_NE(env.find("\nPATH="), std::string::npos);
    const char* home = std::getenv("HOME");
    if (home != nullptr) {
        EXPECT_EQ(kwtest::Capture("printf '%s' ~"), home);
    }
}

TEST(ToolRun, RunTellsSuccessFromFailure) {
    EXPECT_TRUE(kwtest::Run("true"));
    EXPECT_TRUE(kwtest::Run("test 'a b' = 'a b'"));
    EXPECT_FALSE(kwtest::Run("test 'a b' = 'a  b'"));
    EXPECT_FALSE(kwtest::Run("false"));
    EXPECT_FALSE(kwtest::Run("sh -c 'kill -9 $$'"));
    EXPECT_FALSE(kwtest::Run("no-such-program-anywhere"));
    EXPECT_TRUE(kwtest::Run("false || true"));
    EXPECT_TRUE(kwtest::Run("LC_ALL=C test x = x"));
}

TEST(ToolRun, RunCapturingAllTakesErrorsAndStatus) {
    std::string out;
    EXPECT_TRUE(kwtest::RunCapturingAll("sh -c 'echo out; echo err >&2'", &out));
    EXPECT_EQ(out, "out\nerr\n");
    EXPECT_FALSE(kwtest::RunCapturingAll("ls /no/such/folder/anywhere", &out));
    EXPECT_NE(out.find("/no/such/folder/anywhere"), std::string::npos);
    EXPECT_FALSE(kwtest::RunCapturingAll("echo said; false", &out));
    EXPECT_EQ(out, "said\n");
    EXPECT_FALSE(kwtest::RunCapturingAll("no-such-program-anywhere", &out));
    EXPECT_TRUE(kwtest::RunCapturingAll("sh -c 'echo out; echo err >&2' 2>/dev/null", &out));
    EXPECT_EQ(out, "out\n");
    EXPECT_TRUE(kwtest::RunCapturing("sh -c 'echo out; echo err >&2'", &out));
    EXPECT_EQ(out, "out\n");
    EXPECT_FALSE(kwtest::RunCapturing("sh -c 'echo out; exit 3'", &out));
    EXPECT_EQ(out, "out\n");
}

} // namespace
