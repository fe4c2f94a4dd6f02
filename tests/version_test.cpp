// The version macros match the build's project version, and qn_version
// names the library and the XML and TLS libraries the process runs with.
#include <gtest/gtest.h>

#include <libxml/xmlversion.h>
#include <openssl/crypto.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quilan/quilan.h"

TEST(Version, MacrosAreTheProjectVersion)
{
    EXPECT_STREQ(QN_VERSION_STRING, QN_TEST_PROJECT_VERSION);
    EXPECT_EQ(std::to_string(QN_VERSION_MAJOR) + "." + std::to_string(QN_VERSION_MINOR) + "." +
                  std::to_string(QN_VERSION_PATCH),
              QN_TEST_PROJECT_VERSION);
    EXPECT_STREQ(TOLVA_VERSION, QN_VERSION_STRING);
    // Major, minor and patch take one byte each from the top down, so 1.2.3 gives 0x010203; a
    // minor or patch above 255 would spill into its neighbour.
    EXPECT_EQ(QUILAN_VERSION_NUM,
              (QN_VERSION_MAJOR << 16) | (QN_VERSION_MINOR << 8) | QN_VERSION_PATCH);
}

TEST(Version, TextNamesTheLibraryAndItsDependencies)
{
    const std::string text = qn_version();
    // The expected libxml2 number is fixed when the test is compiled, while OpenSSL's is asked of
    // the library loaded at run time.
    EXPECT_EQ(text, std::string("quilan ") + QN_VERSION_STRING + " libxml2/" +
                        LIBXML_DOTTED_VERSION + " OpenSSL/" +
                        OpenSSL_version(OPENSSL_VERSION_STRING));
    // The trailing \S* admits a letter suffix, as in 1.1.1w.
    EXPECT_TRUE(std::regex_match(
        text, std::regex(R"(quilan \d+\.\d+\.\d+ libxml2/\d+\.\d+\.\d+ OpenSSL/\d+\.\d+\.\d+\S*)")))
        << text;
}

TEST(Version, OneTextForEveryThread)
{
    std::vector<const char *> seen(8);
    std::vector<std::thread> threads;
    // Each thread writes only its own slot and the vector is never resized, so no lock is needed;
    // i is captured by value because the loop goes on changing it.
    for (size_t i = 0; i < seen.size(); i++)
        threads.emplace_back([&seen, i] { seen[i] = qn_version(); });
    for (std::thread &t : threads)
        t.join();
    // The set compares addresses, not characters, so equal text in separate buffers would fail.
    EXPECT_EQ(std::set<const char *>(seen.begin(), seen.end()).size(), 1u);
    EXPECT_STREQ(seen[0], qn_version());
}
