// Replays every input kept under fuzz/regressions/<target>/ through the
// same entry as the fuzz target, so that a fixed crash stays fixed. The
// entries abort on a broken invariant; the request framing of quilan-serve
// is replayed against the bundled server instead, which must keep serving.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_entries.h"
#include "support/serve.h"
#include "support/serve_requests.h"

namespace {

namespace fs = std::filesystem;

using Entry = int (*)(const uint8_t *, size_t);

struct Target {
    const char *name;
    Entry entry;  // null: replayed against quilan-serve
};

constexpr Target kTargets[] = {
    {"xml_reader", qn_fuzz::entry_xml_reader},
    {"reply_string", qn_fuzz::entry_reply_string},
    {"reply_socket", qn_fuzz::entry_reply_socket},
    {"reply_chunked", qn_fuzz::entry_reply_chunked},
    {"vorn_execute", qn_fuzz::entry_vorn_execute},
    {"http_head", qn_fuzz::entry_http_head},
    {"http1", qn_fuzz::entry_http1},
    {"qlp_head", qn_fuzz::entry_qlp_head},
    {"url", qn_fuzz::entry_url},
    {"utf8", qn_fuzz::entry_utf8},
    {"hex_decrypt", qn_fuzz::entry_hex_decrypt},
    {"serve_framing", nullptr},
};

fs::path regressions_dir()
{
    return fs::path(__FILE__).parent_path().parent_path() / "fuzz" / "regressions";
}

struct Case {
    const Target *target;
    fs::path file;
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.target->name << "/" << c.file.filename().string();
}

std::vector<Case> all_cases()
{
    std::vector<Case> cases;
    for (const Target &t : kTargets) {
        const fs::path dir = regressions_dir() / t.name;
        std::error_code ec;
        if (!fs::is_directory(dir, ec))
            continue;
        std::vector<fs::path> files;
        for (const auto &f : fs::directory_iterator(dir))
            if (f.is_regular_file())
                files.push_back(f.path());
        std::sort(files.begin(), files.end());
        for (const fs::path &f : files)
            cases.push_back({&t, f});
    }
    return cases;
}

std::string read_file(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sends the framing input (first byte: 0 HTTP, 1 session) to the server
// and reads whatever it answers until it closes.
void replay_framing(qn_test::Serve &s, const std::string &input)
{
    if (input.empty())
        return;
    const bool qlp = input[0] & 1;
    int fd = qn_test::connect_to(s.port(qlp ? "qlp" : "http"));
    ASSERT_GE(fd, 0);
    qn_test::send_all(fd, input.substr(1));
    shutdown(fd, SHUT_WR);
    qn_test::read_to_eof(fd);
    close(fd);
}

class FuzzRegression : public testing::TestWithParam<Case> {};

TEST_P(FuzzRegression, Replays)
{
    const Case &c = GetParam();
    const std::string input = read_file(c.file);
    if (c.target->entry) {
        EXPECT_EQ(c.target->entry(reinterpret_cast<const uint8_t *>(input.data()), input.size()),
                  0);
        return;
    }
    // The server survives the input and still answers a plain request.
    qn_test::Serve s;
    ASSERT_GT(s.port("http"), 0);
    replay_framing(s, input);
    qn_test::CurlResult after =
        qn_test::curl_post(qn_test::url(s.port("http"), qn_test::kTruvoPath),
                           qn_test::api_doc("<server-version/>"), "admin:s3cret");
    EXPECT_EQ(after.code, 200);
}

std::string case_name(const testing::TestParamInfo<Case> &info)
{
    std::string name =
        std::string(info.param.target->name) + "_" + info.param.file.filename().string();
    for (char &ch : name)
        if (!isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Inputs, FuzzRegression, testing::ValuesIn(all_cases()), case_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FuzzRegression);

}  // namespace
