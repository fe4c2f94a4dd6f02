// quilan-serve's memory and its storage model's size: after large lists an
// idle server returns to near its size before them, and the model holds a
// million volumes and stops at its limit.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/sanitizer.h"
#include "support/serve.h"
#include "support/serve_requests.h"

namespace {

using namespace qn_test;

constexpr bool kSanitized = QN_ASAN || QN_TSAN;

std::string call(int port, const std::string &calls)
{
    CurlResult r = curl_post(url(port, kTruvoPath), api_doc(calls), "admin:s3cret");
    EXPECT_EQ(r.code, 200) << calls;
    return r.body;
}

TEST(ServeMemory, IdleSizeAfterLargeListsReturnsNearItsSizeBefore)
{
    // Sanitized builds check the path only, on a smaller list.
    constexpr int kVolumes = kSanitized ? 20000 : 200000;
    Serve s({"--populate", std::to_string(kVolumes)});
    const int port = s.port("http");
    ASSERT_GT(port, 0) << s.ports_line();
    // A small call first: the figure before includes a worker's first use.
    EXPECT_NE(call(port, "<server-version/>").find("status=\"passed\""), std::string::npos);
    const long before = qn_test::status_kb("VmRSS", s.pid());
    ASSERT_GT(before, 0);

    // A few lists, one after another: each may run on another worker.
    for (int i = 0; i < (kSanitized ? 1 : 3); ++i) {
        std::string list = call(port, "<volume-list/>");
        ASSERT_NE(list.find("<records>" + std::to_string(kVolumes) + "</records>"),
                  std::string::npos)
            << list.substr(0, 300);
    }
    const long peak = qn_test::status_kb("VmHWM", s.pid());
    // The memory goes back on a thread of the server's own, just after the
    // reply: wait for it a bounded time. Sanitizer runtimes keep freed
    // memory in quarantine (and the pool hands every block to malloc
    // there): their figures mean nothing.
    long after = qn_test::status_kb("VmRSS", s.pid());
    for (int64_t deadline = now_ms() + (kSanitized ? 0 : 5000);
         after > 2 * before && now_ms() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        after = qn_test::status_kb("VmRSS", s.pid());
    }
    std::printf(
        "quilan-serve VmRSS around %d-item lists: %ld kB before, %ld kB peak, %ld kB after\n",
        kVolumes, before, peak, after);
    if (!kSanitized) {
        EXPECT_GT(peak, 2 * before) << "the list should have needed memory of its own";
        EXPECT_LE(after, 2 * before);
    }
}

TEST(ServeModel, HoldsAMillionVolumesAndStopsAtItsLimit)
{
    // The default limit, a million, filled at start-up (well within the
    // start-up wait); sanitized builds run ten times slower, and fill a
    // limit of their own.
    std::vector<std::string> args = {"--populate", "1000000"};
    std::string last = "vol0999999";
    if (kSanitized) {
        args = {"--populate", "100000", "--max-volumes", "100000"};
        last = "vol0099999";
    }
    Serve s(args);
    const int port = s.port("http");
    ASSERT_GT(port, 0) << s.ports_line();
    const std::string only_last = "<volume-list><volume>" + last + "</volume></volume-list>";
    std::string r = call(port, only_last);
    EXPECT_NE(r.find("<name>" + last + "</name><size>1073741824</size><state>online</state>"),
              std::string::npos)
        << r;
    // Full now, until one goes; snapshots need no room of their own.
    r = call(port, "<volume-create><volume>extra</volume><size>5</size></volume-create>");
    EXPECT_NE(r.find("errno=\"13048\""), std::string::npos) << r;
    r = call(port,
             "<volume-snapshot><volume>" + last +
                 "</volume><snapshot>s1</snapshot></volume-snapshot>"
                 "<volume-destroy><volume>vol0000000</volume><force>true</force></volume-destroy>"
                 "<volume-create><volume>extra</volume><size>5</size></volume-create>"
                 "<volume-create><volume>extra2</volume><size>5</size></volume-create>" +
                 only_last);
    EXPECT_NE(r.find("<snapshot-info><name>s1</name>"), std::string::npos) << r;
    // Only extra2 found no room.
    const size_t failed = r.find("status=\"failed\" errno=\"13048\"");
    EXPECT_NE(failed, std::string::npos) << r;
    EXPECT_EQ(failed, r.rfind("status=\"failed\"")) << r;
    EXPECT_NE(r.find("(extra2)", failed), std::string::npos) << r;

    Serve small({"--max-volumes", "2", "--populate", "1"});
    r = call(small.port("http"),
             "<volume-create><volume>a</volume><size>5</size></volume-create>"
             "<volume-create><volume>b</volume><size>5</size></volume-create><volume-list/>");
    EXPECT_NE(r.find("errno=\"13048\""), std::string::npos) << r;
    EXPECT_NE(r.find("<records>2</records>"), std::string::npos) << r;
}

}  // namespace
