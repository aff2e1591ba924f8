// BER checks, encoding and decoding of snacc values of the test module.

#include "services/asn_codec.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/gnl_testutil.h"

using sarn_test::NewTestRequest;

namespace {

size_t ElementLen(const std::string& ber) {
  return SarnBerElementLen(reinterpret_cast<const unsigned char*>(ber.data()), ber.size());
}

// A primitive element inside depth indefinite-length constructed ones.
std::string Nested(int depth) {
  std::string ber = std::string("\x04\x01x", 3);
  for (int i = 0; i < depth; ++i) ber = std::string("\x24\x80", 2) + ber + std::string("\0\0", 2);
  return ber;
}

TEST(SarnBerElementLenTest, FindsOneCompleteElementOrNothing) {
  struct Case {
    const char* what;
    std::string ber;
    size_t len;
  };
  const Case cases[] = {
      {"primitive", std::string("\x02\x01\x05", 3), 3},
      {"trailing bytes are not part of it", std::string("\x02\x01\x05\xff\xff", 5), 3},
      {"constructed", std::string("\x30\x06\x02\x01\x01\x04\x01x", 8), 8},
      {"long-form length", std::string("\x04\x81\x02xy", 5), 5},
      {"indefinite with end-of-contents", std::string("\x30\x80\x02\x01\x01\x00\x00", 7), 7},
      {"high tag number", std::string("\x1f\x81\x01\x01z", 5), 5},
      {"empty", "", 0},
      {"tag only", std::string("\x30", 1), 0},
      {"cut in the contents", std::string("\x30\x06\x02\x01\x01\x04\x01", 7), 0},
      {"length past the end", std::string("\x04\x84\x7f\xff\xff\xff", 6), 0},
      {"five length bytes", std::string("\x04\x85\x00\x00\x00\x00\x01x", 8), 0},
      {"child longer than its parent", std::string("\x30\x03\x04\x05xxxxx", 9), 0},
      {"indefinite primitive", std::string("\x04\x80\x00\x00", 4), 0},
      {"empty OCTET STRING and NULL", std::string("\x30\x04\x04\x00\x05\x00", 6), 6},
      {"empty INTEGER", std::string("\x30\x04\x02\x00\x04\x00", 6), 0},
      {"empty ENUMERATED", std::string("\x0a\x00", 2), 0},
      {"empty BOOLEAN", std::string("\x01\x00", 2), 0},
      {"empty BIT STRING", std::string("\x03\x00", 2), 0},
      {"indefinite without end-of-contents", std::string("\x30\x80\x02\x01\x01", 5), 0},
      {"indefinite nested 65 deep", Nested(SARN_BER_MAX_DEPTH + 1), 0},
      {"tag of five bytes", std::string("\x1f\x81\x81\x81\x01\x00", 6), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.len, ElementLen(c.ber));
  }
  EXPECT_EQ(0u, SarnBerElementLen(nullptr, 4));
}

TEST(SarnAsnCodecTest, EncodesWithinTheLimitAndDecodesWhatItEncoded) {
  std::unique_ptr<TestRequest> req(NewTestRequest(-5, "abc", {1, 2}));
  char* buf = nullptr;
  int len = 0;
  ASSERT_TRUE(SarnAsnEncode(*req, buf, len));
  ASSERT_NE(nullptr, buf);
  TestRequest back;
  EXPECT_TRUE(SarnAsnDecode(back, reinterpret_cast<unsigned char*>(buf), static_cast<size_t>(len)));
  EXPECT_EQ(-5, static_cast<int>(back.id));
  EXPECT_EQ("abc", sarn_test::OctsText(back.data));
  delete[] buf;

  // One byte short of the encoding: refused, nothing allocated.
  EXPECT_FALSE(SarnAsnEncode(*req, buf, len, static_cast<size_t>(len) - 1));
  EXPECT_EQ(nullptr, buf);
  EXPECT_EQ(0, len);
  std::unique_ptr<TestRequest> big(NewTestRequest(1, std::string(SARN_ASN_ENCODE_LIMIT, 'x'), {}));
  EXPECT_FALSE(SarnAsnEncode(*big, buf, len));
}

// The runtime's decoder long-jumps out on an error; the jump ends inside
// SarnAsnDecode and the value can still be deleted.
TEST(SarnAsnCodecTest, DecodingErrorsAreResultsNotJumpsOrReadsPastTheData) {
  std::unique_ptr<TestRequest> req(NewTestRequest(7, "data", {1, 2, 3}));
  const std::string ber = sarn_test::Ber(*req);
  struct Case {
    const char* what;
    std::string ber;
  };
  const Case cases[] = {
      {"wrong outer tag", std::string("\x31", 1) + ber.substr(1)},
      {"wrong inner tag", ber.substr(0, 2) + std::string("\x04", 1) + ber.substr(3)},
      {"cut short", ber.substr(0, ber.size() - 1)},
      // An empty INTEGER whose next bytes read as an indefinite primitive
      // once a content byte is taken anyway.
      {"empty INTEGER", std::string("\x30\x80\x02\x00\x00\x04\x80\x30\x00\x02\x00\x00", 12)},
      {"a response where a request is expected",
       sarn_test::Ber(*std::unique_ptr<TestResponse>(sarn_test::NewTestResponse(0, 1, 2, "x")))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Exactly as long as the data: a read past it is a heap overflow.
    std::unique_ptr<unsigned char[]> exact(new unsigned char[c.ber.size()]);
    std::memcpy(exact.get(), c.ber.data(), c.ber.size());
    std::unique_ptr<TestRequest> value(new TestRequest);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(SarnAsnDecode(*value, exact.get(), c.ber.size()));
    testing::internal::GetCapturedStderr();
  }
}

}  // namespace

namespace {

// A request whose data is a constructed OCTET STRING of two segments.
std::string SegmentedRequest(char tag) {
  std::string ber("\x30\x80\x02\x01", 4);
  ber += tag;
  ber += std::string("\x24\x80\x04\x02", 4) + tag + tag + std::string("\x04\x02", 2) + tag + tag;
  ber += std::string("\x00\x00\x30\x00\x00\x00", 6);
  return ber;
}

// Workers decode at the same time; the runtime's shared string stack must
// not mix their segments.
TEST(SarnAsnCodecTest, ConstructedStringsDecodeCorrectlyOnSeveralThreadsAtOnce) {
  const int kThreads = 4;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      const char tag = static_cast<char>('a' + t);
      const std::string ber = SegmentedRequest(tag);
      for (int i = 0; i < 2000; ++i) {
        TestRequest value;
        if (!SarnAsnDecode(value, reinterpret_cast<const unsigned char*>(ber.data()), ber.size()) ||
            sarn_test::OctsText(value.data) != std::string(4, tag) || value.id != tag) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, wrong.load());
}

}  // namespace
