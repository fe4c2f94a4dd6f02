// quilan-invoke's exit status comes from the library's failure kind, not
// from the words of a reason: a failed result of the server whose reason
// holds any text the client's own failures use exits 1.
#include <gtest/gtest.h>

#include <string>

#include "support/serve.h"

namespace {

using namespace qn_test;

TEST(InvokeExitStatus, AnApiFailureExitsOneWhateverItsReasonSays)
{
    Serve s;
    ASSERT_TRUE(s.ok()) << s.stderr_text();
    const std::string http = "http://127.0.0.1:" + std::to_string(s.port("http"));
    // quilan-serve answers a resize of a missing volume with errno 13042
    // "No such volume: NAME".
    for (const char *word :
         {"deadline", "Timeout", "timed out", "TLS handshake failed", "Bad reply", "in response",
          "Could not read API response", "Parsing error in results", "Reply larger than",
          "Can't connect to host"}) {
        SCOPED_TRACE(word);
        RunResult r = run({invoke_binary(), "-u", kAdminUser, "-T", "10", http, "volume-resize",
                           "volume", word, "new-size", "1"},
                          {std::string("QUILAN_PASSWORD=") + kAdminPassword});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(std::string("failed: errno 13042: No such volume: ") + word + "\n"),
                  std::string::npos)
            << r.err;
    }
    EXPECT_EQ(s.stop(), 0);
}

}  // namespace
